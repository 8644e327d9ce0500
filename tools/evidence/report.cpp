// velmor-evidence report: one self-contained HTML page of one or two
// evidence files, with their replayed frames. Each file is replayed by a
// child process of this tool, so the two replays never share a runtime's
// tables.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>

#include "align.h"
#include "commands.h"
#include "evidence_reader.h"
#include "field_text.h"
#include "image_file.h"
#include "platform/platform.h"

namespace ve {

namespace {

namespace fs = std::filesystem;

struct Row {
    uint64_t line = 0;
    std::string event, arguments, result, text;
};

struct Side {
    std::string path;
    std::vector<Row> rows;
    std::map<std::string, uint64_t> counts;
    bool replayed = false;
    std::string replay_note;                                   // why there are no frames
    std::string transcript;                                    // replay's output
    std::vector<std::pair<std::string, std::string>> frames;  // name, file bytes
};

std::string html(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool read_side(Side& side, std::string& message) {
    EvidenceReader reader;
    if (!open_evidence(side.path, reader, message)) return false;
    vd::ParsedRecord rec;
    for (;;) {
        ReadStatus status = next_record(reader, rec, message);
        if (status == ReadStatus::end) break;
        if (status == ReadStatus::error) {
            close_evidence(reader);
            return false;
        }
        Row row{reader.line, std::string(rec.event->name), argument_text(rec), value_text(rec.values.back()),
                std::string(reader.text)};
        side.counts[row.event]++;
        side.rows.push_back(std::move(row));
    }
    close_evidence(reader);
    return true;
}

// Replays side.path into dir with this very executable and collects the
// frames it dumped, in the order written.
void replay_side(Side& side, const fs::path& dir, const std::optional<std::string>& runtime) {
    auto self = vd::platform::executable_path();
    if (!self) {
        side.replay_note = "replay not run: this program's own path is unknown";
        return;
    }
    const fs::path frames = dir / "frames", out = dir / "replay.out", err = dir / "replay.err";
    std::vector<std::string> args{"replay", side.path, "--out", frames.string()};
    if (runtime) {
        args.push_back("--runtime");
        args.push_back(*runtime);
    }
    // A program of its own, started without a shell: the paths reach it as
    // they are, whatever they hold.
    std::fflush(nullptr);
    const std::optional<int> status = vd::platform::run_program(*self, args, out.string(), err.string());
    side.transcript = read_all(out);
    // Windows' text-mode standard output ends lines with CR LF.
    std::erase(side.transcript, '\r');
    if (status != 0) {
        std::string why = read_all(err);
        if (why.empty()) why = status ? "exit status " + std::to_string(*status) : std::string("could not be started");
        side.replay_note = "replay failed: " + why;
        return;
    }
    side.replayed = true;
    std::istringstream lines(side.transcript);
    for (std::string line; std::getline(lines, line);) {
        // "N dump_png ... -> NAME: recorded R, real 1"
        size_t sp = line.find(' ');
        if (sp == std::string::npos || line.compare(sp + 1, 5, "dump_") != 0) continue;
        size_t arrow = line.rfind(" -> "), colon = line.rfind(": recorded ");
        if (arrow == std::string::npos || colon == std::string::npos || colon < arrow) continue;
        if (line.size() < 8 || line.compare(line.size() - 8, 8, ", real 1") != 0) continue;
        std::string name = line.substr(arrow + 4, colon - arrow - 4);
        std::string bytes = read_all(frames / name);
        if (!bytes.empty()) side.frames.emplace_back(name, std::move(bytes));
    }
    if (side.frames.empty()) side.replay_note = "the replay wrote no frames";
}

std::string mime(const std::string& bytes) {
    return bytes.compare(0, 2, "BM") == 0 ? "image/bmp" : "image/png";
}

std::string img(const std::string& bytes, const std::string& alt) {
    return "<img src=\"data:" + mime(bytes) + ";base64," + base64(bytes) + "\" alt=\"" + html(alt) + "\">";
}

void cells(std::string& out, const Row* row) {
    if (!row) {
        out += "<td></td><td></td><td></td><td></td>";
        return;
    }
    out += "<td>" + std::to_string(row->line) + "</td><td>" + html(row->event) + "</td><td class=\"args\">" +
           html(row->arguments) + "</td><td>" + html(row->result) + "</td>";
}

const char kStyle[] =
    "body{font:14px sans-serif;margin:1em 2em;color:#222}"
    "table{border-collapse:collapse;margin:.5em 0}"
    "td,th{border:1px solid #ccc;padding:2px 6px;text-align:left;vertical-align:top}"
    "td.args{font-family:monospace;word-break:break-all}"
    "tr.removed td{background:#fdd}tr.inserted td{background:#dfd}"
    "tr.removed td.side,tr.inserted td.side{font-weight:bold}"
    "figure{display:inline-block;margin:0 1em 1em 0}figure img{border:1px solid #888;image-rendering:pixelated}"
    "pre{background:#f4f4f4;padding:.5em;overflow:auto}.note{color:#a00}";

// Marks each image's decoded width into the page and records script errors,
// so a headless browser's DOM dump shows both.
const char kScript[] =
    "<script>window.onerror=function(m){var e=document.getElementById('errors');"
    "if(e){var li=document.createElement('li');li.textContent=String(m);e.appendChild(li);}};"
    "window.addEventListener('load',function(){var im=document.images;"
    "for(var i=0;i<im.length;i++)im[i].setAttribute('data-natural-width',String(im[i].naturalWidth));"
    "document.body.setAttribute('data-loaded','yes');});</script>";

std::string page(const std::vector<Side>& sides) {
    const bool two = sides.size() == 2;
    std::string out = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Evidence report</title><style>";
    out += kStyle;
    out += "</style>";
    out += kScript;
    out += "</head><body>\n<h1>Evidence report</h1>\n<ul id=\"errors\"></ul>\n<ul>";
    for (size_t i = 0; i < sides.size(); ++i)
        out += "<li>" + std::string(i ? "B" : "A") + ": " + html(sides[i].path) + " (" +
               std::to_string(sides[i].rows.size()) + " records)</li>";
    out += "</ul>\n<h2>Counts per event</h2>\n<table id=\"counts\"><tr><th>event</th>";
    for (size_t i = 0; i < sides.size(); ++i) out += std::string("<th>") + (i ? "B" : "A") + "</th>";
    out += "</tr>";
    std::map<std::string, std::vector<uint64_t>> counts;
    for (size_t i = 0; i < sides.size(); ++i)
        for (const auto& [event, n] : sides[i].counts) {
            auto& c = counts[event];
            c.resize(sides.size());
            c[i] = n;
        }
    for (const auto& [event, c] : counts) {
        out += "<tr><td>" + html(event) + "</td>";
        for (uint64_t n : c) out += "<td>" + std::to_string(n) + "</td>";
        out += "</tr>";
    }
    out += "</table>\n<h2>Records</h2>\n<table id=\"records\"><tr>";
    const char* head = "<th>#</th><th>event</th><th>arguments</th><th>result</th>";
    out += two ? std::string("<th class=\"side\"></th>") + head + head : std::string(head);
    out += "</tr>\n";
    if (!two) {
        for (const Row& r : sides[0].rows) {
            out += "<tr>";
            cells(out, &r);
            out += "</tr>\n";
        }
    } else {
        std::vector<std::string> a, b;
        for (const Row& r : sides[0].rows) a.push_back(r.text);
        for (const Row& r : sides[1].rows) b.push_back(r.text);
        for (const Edit& e : align(a, b)) {
            const Row* ra = e.kind == Edit::inserted ? nullptr : &sides[0].rows[e.a];
            const Row* rb = e.kind == Edit::removed ? nullptr : &sides[1].rows[e.b];
            const char* kind = e.kind == Edit::same ? "same" : e.kind == Edit::removed ? "removed" : "inserted";
            const char* mark = e.kind == Edit::same ? "" : e.kind == Edit::removed ? "-" : "+";
            out += std::string("<tr class=\"") + kind + "\"><td class=\"side\">" + mark + "</td>";
            cells(out, ra);
            cells(out, rb);
            out += "</tr>\n";
        }
    }
    out += "</table>\n<h2>Replayed frames</h2>\n";
    for (size_t i = 0; i < sides.size(); ++i) {
        const Side& s = sides[i];
        out += "<h3>" + std::string(i ? "B" : "A") + ": " + html(s.path) + "</h3>\n";
        if (!s.replay_note.empty()) out += "<p class=\"note\">" + html(s.replay_note) + "</p>\n";
        for (const auto& [name, bytes] : s.frames)
            out += "<figure>" + img(bytes, name) + "<figcaption>" + html(name) + "</figcaption></figure>\n";
        if (!s.transcript.empty()) out += "<pre>" + html(s.transcript) + "</pre>\n";
    }
    if (two) {
        out += "<h2>Last frames</h2>\n";
        const auto* fa = sides[0].frames.empty() ? nullptr : &sides[0].frames.back();
        const auto* fb = sides[1].frames.empty() ? nullptr : &sides[1].frames.back();
        if (!fa || !fb) {
            out += "<p class=\"note\">no frame to compare: a side has no replayed frame</p>\n";
        } else {
            auto ia = decode_image(fa->second), ib = decode_image(fb->second);
            out += "<figure>" + img(fa->second, "A") + "<figcaption>A: " + html(fa->first) + "</figcaption></figure>";
            out += "<figure>" + img(fb->second, "B") + "<figcaption>B: " + html(fb->first) + "</figcaption></figure>";
            if (ia && ib) {
                uint64_t differing = 0;
                RgbImage d = difference_image(*ia, *ib, differing);
                out += "<figure id=\"difference\">" + img(encode_png(d), "difference") +
                       "<figcaption>difference: " + std::to_string(differing) + " pixels differ</figcaption></figure>";
            } else {
                out += "<p class=\"note\">a frame could not be decoded for the difference image</p>";
            }
            out += "\n";
        }
    }
    out += "</body></html>\n";
    return out;
}

fs::path fresh_temp_dir() {
    std::random_device seed;
    std::mt19937_64 gen(((uint64_t)seed() << 32) ^ seed());
    std::error_code ec;
    for (;;) {
        fs::path p = fs::temp_directory_path(ec) / ("velmor-evidence-report-" + std::to_string(gen() % 1000000000));
        if (fs::create_directory(p, ec)) return p;
        if (ec) return {};
    }
}

}  // namespace

int run_report(const Args& args) {
    std::vector<Side> sides;
    std::optional<std::string> output, runtime;
    bool replay = true;
    for (size_t i = 0; i < args.size(); ++i) {
        if ((args[i] == "-o" || args[i] == "--runtime") && i + 1 < args.size()) {
            (args[i] == "-o" ? output : runtime) = args[i + 1];
            ++i;
        } else if (args[i] == "--no-replay") {
            replay = false;
        } else if (sides.size() < 2 && (args[i] == "-" || args[i].rfind("-", 0) != 0)) {
            sides.emplace_back().path = args[i];
        } else {
            std::fprintf(stderr, "velmor-evidence report: unexpected argument '%s'\n", args[i].c_str());
            return 2;
        }
    }
    if (sides.empty() || !output) {
        std::fputs("usage: velmor-evidence report A [B] -o REPORT.html [--no-replay] [--runtime PATH]\n", stderr);
        return 2;
    }
    for (Side& s : sides) {
        if (s.path == "-") {
            std::fputs("velmor-evidence report: files only (each is read twice)\n", stderr);
            return 2;
        }
        std::string message;
        if (!read_side(s, message)) {
            std::fprintf(stderr, "velmor-evidence report: %s\n", message.c_str());
            return 2;
        }
    }
    fs::path temp;
    if (replay) {
        temp = fresh_temp_dir();
        for (size_t i = 0; i < sides.size(); ++i) {
            if (temp.empty()) {
                sides[i].replay_note = "replay not run: no temporary directory";
                continue;
            }
            fs::path dir = temp / (i ? "b" : "a");
            std::error_code ec;
            fs::create_directories(dir, ec);
            replay_side(sides[i], dir, runtime);
        }
    } else {
        for (Side& s : sides) s.replay_note = "not replayed (--no-replay)";
    }
    if (!temp.empty()) {
        std::error_code ec;
        fs::remove_all(temp, ec);
    }
    const std::string text = page(sides);
    std::ofstream out(fs::path(*output), std::ios::binary | std::ios::trunc);
    out.write(text.data(), (std::streamsize)text.size());
    out.close();
    if (!out) {
        std::fprintf(stderr, "velmor-evidence report: cannot write %s\n", output->c_str());
        return 2;
    }
    std::printf("%s\n", output->c_str());
    return 0;
}

}  // namespace ve
