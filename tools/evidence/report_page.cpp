// The report's page, written as it goes: the inputs are read again for the
// rows (in step with the alignment when there are two), frames one at a time.
#include <fstream>

#include "align.h"
#include "evidence_reader.h"
#include "field_text.h"
#include "image_file.h"
#include "os/tool_os.h"
#include "report.h"

namespace ve {

namespace {

namespace fs = std::filesystem;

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

const char kHex[] = "0123456789abcdef";

void append_html(std::string& out, std::string_view s) {
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
}

// shown_text's escaping of one byte; `next` is the byte after it (-1: none
// known yet).
void append_shown(std::string& out, char c) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n' || (u >= 0x20 && u != 0x7f)) {
        append_html(out, std::string_view(&c, 1));
    } else if (c == '\t') {
        out += "\\t";
    } else if (c == '\r') {
        out += "\\r";
    } else {
        out += "\\x";
        out += kHex[u >> 4];
        out += kHex[u & 15];
    }
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string out;
    char block[1 << 16];
    while (in.read(block, sizeof block) || in.gcount() > 0) out.append(block, (size_t)in.gcount());
    return out;
}

std::string mime(const std::string& bytes) { return bytes.compare(0, 2, "BM") == 0 ? "image/bmp" : "image/png"; }

void put_img(PageOut& out, const std::string& bytes, const std::string& alt) {
    put(out, "<img src=\"data:" + mime(bytes) + ";base64,");
    put(out, base64(bytes));
    put(out, "\" alt=\"" + html(alt) + "\">");
}

const char* side_letter(size_t i) { return i ? "B" : "A"; }

// An input read again, record by record, checked against the first reading.
struct Rereading {
    const ReportSide* side = nullptr;
    EvidenceReader reader;
    vd::ParsedRecord rec;
    uint64_t index = 0;  // records read so far
};

uint64_t text_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

bool changed(Rereading& r, std::string& message) {
    message = r.side->path + " changed while the report read it";
    return false;
}

// The next record; false with a message when there is none where the first
// reading had one, or it differs from what was read then.
bool next(Rereading& r, std::string& message) {
    if (r.index >= r.side->records) return changed(r, message);
    const ReadStatus status = next_record(r.reader, r.rec, message);
    if (status == ReadStatus::error) return false;
    if (status == ReadStatus::end) return changed(r, message);
    if (!r.side->hashes.empty() && text_hash(r.reader.text) != r.side->hashes[r.index]) return changed(r, message);
    ++r.index;
    return true;
}

bool at_end(Rereading& r, std::string& message) {
    const ReadStatus status = next_record(r.reader, r.rec, message);
    if (status == ReadStatus::error) return false;
    return status == ReadStatus::end || changed(r, message);
}

void append_cells(std::string& row, const Rereading* r) {
    if (!r) {
        row += "<td></td><td></td><td></td><td></td>";
        return;
    }
    row += "<td>" + std::to_string(r->reader.line) + "</td><td>";
    append_html(row, r->rec.event->name);
    row += "</td><td class=\"args\">";
    append_html(row, argument_text(r->rec));
    row += "</td><td>";
    append_html(row, value_text(r->rec.values.back()));
    row += "</td>";
}

void put_pair_row(PageOut& out, std::string& row, Edit::Kind kind, const Rereading* a, const Rereading* b) {
    const char* name = kind == Edit::same ? "same" : kind == Edit::removed ? "removed" : "inserted";
    const char* mark = kind == Edit::same ? "" : kind == Edit::removed ? "-" : "+";
    row = std::string("<tr class=\"") + name + "\"><td class=\"side\">" + mark + "</td>";
    append_cells(row, a);
    append_cells(row, b);
    row += "</tr>\n";
    put(out, row);
}

bool put_rows(PageOut& out, const std::vector<ReportSide>& sides, std::string& message) {
    Rereading in[2];
    for (size_t i = 0; i < sides.size(); ++i) {
        in[i].side = &sides[i];
        if (!open_evidence(sides[i].path, in[i].reader, message)) return false;
    }
    auto close = [&] {
        for (size_t i = 0; i < sides.size(); ++i) close_evidence(in[i].reader);
    };
    std::string row;
    bool ok = true;
    if (sides.size() == 1) {
        for (uint64_t k = 0; ok && k < sides[0].records; ++k) {
            ok = !os::interrupted() && next(in[0], message);
            if (!ok) break;
            row = "<tr>";
            append_cells(row, &in[0]);
            row += "</tr>\n";
            put(out, row);
        }
    } else {
        // The alignment compares the records' hashes, 8 bytes each; a "same"
        // pair whose texts differ after all shows as removed and inserted.
        std::vector<std::string_view> keys[2];
        for (int i = 0; i < 2; ++i) {
            keys[i].reserve(sides[i].hashes.size());
            for (const uint64_t& h : sides[i].hashes)
                keys[i].emplace_back(reinterpret_cast<const char*>(&h), sizeof h);
        }
        const std::vector<EditRun> runs = align_runs(keys[0], keys[1]);
        keys[0] = {};
        keys[1] = {};
        for (const EditRun& run : runs) {
            for (size_t k = 0; ok && k < run.length; ++k) {
                ok = !os::interrupted();
                if (ok && run.kind != Edit::inserted) ok = next(in[0], message);
                if (ok && run.kind != Edit::removed) ok = next(in[1], message);
                if (!ok) break;
                if (run.kind == Edit::same && in[0].reader.text != in[1].reader.text) {
                    put_pair_row(out, row, Edit::removed, &in[0], nullptr);
                    put_pair_row(out, row, Edit::inserted, nullptr, &in[1]);
                } else {
                    put_pair_row(out, row, run.kind, run.kind == Edit::inserted ? nullptr : &in[0],
                                 run.kind == Edit::removed ? nullptr : &in[1]);
                }
            }
            if (!ok) break;
        }
    }
    for (size_t i = 0; ok && i < sides.size(); ++i) ok = at_end(in[i], message);
    close();
    return ok;
}

void put_frames(PageOut& out, const ReportSide& side) {
    std::string why;
    for_each_frame(
        side,
        [&](const std::string& name) {
            if (os::interrupted()) return;
            const std::string bytes = read_all(frame_path(side, name));
            if (bytes.empty()) return;
            put(out, "<figure>");
            put_img(out, bytes, name);
            put(out, "<figcaption>" + html(name) + "</figcaption></figure>\n");
        },
        why);
}

void put_last_frames(PageOut& out, const std::vector<ReportSide>& sides) {
    put(out, "<h2>Last frames</h2>\n");
    if (sides[0].frames == 0 || sides[1].frames == 0) {
        put(out, "<p class=\"note\">no frame to compare: a side has no replayed frame</p>\n");
        return;
    }
    const std::string a = read_all(frame_path(sides[0], sides[0].last_frame));
    const std::string b = read_all(frame_path(sides[1], sides[1].last_frame));
    const auto ia = decode_image(a), ib = decode_image(b);
    put(out, "<figure>");
    put_img(out, a, "A");
    put(out, "<figcaption>A: " + html(sides[0].last_frame) + "</figcaption></figure>");
    put(out, "<figure>");
    put_img(out, b, "B");
    put(out, "<figcaption>B: " + html(sides[1].last_frame) + "</figcaption></figure>");
    if (ia && ib) {
        uint64_t differing = 0;
        const RgbImage d = difference_image(*ia, *ib, differing);
        put(out, "<figure id=\"difference\">");
        put_img(out, encode_png(d), "difference");
        put(out, "<figcaption>difference: " + std::to_string(differing) + " pixels differ</figcaption></figure>");
    } else {
        put(out, "<p class=\"note\">a frame could not be decoded for the difference image</p>");
    }
    put(out, "\n");
}

}  // namespace

void put(PageOut& out, std::string_view bytes) {
    if (out.failed) return;
    out.stream->write(bytes.data(), (std::streamsize)bytes.size());
    if (!*out.stream) out.failed = true;
}

std::string html(std::string_view s) {
    std::string out;
    append_html(out, s);
    return out;
}

std::string shown_text(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) append_shown(out, s[i]);
    return out;
}

bool put_shown_file(PageOut& out, const fs::path& path, uint64_t most, const char* open, const char* close) {
    std::ifstream in(path, std::ios::binary);
    char block[1 << 16];
    std::string text;
    bool opened = false, carriage = false;  // carriage: a CR waits for what follows it
    while (most > 0 && !os::interrupted()) {
        in.read(block, (std::streamsize)std::min<uint64_t>(sizeof block, most));
        const auto n = (size_t)in.gcount();
        if (n == 0) break;
        most -= n;
        text.clear();
        for (size_t i = 0; i < n; ++i) {
            if (carriage && block[i] != '\n') append_shown(text, '\r');
            carriage = block[i] == '\r';
            if (!carriage) append_shown(text, block[i]);
        }
        if (!text.empty() && !opened) {
            put(out, open);
            opened = true;
        }
        put(out, text);
    }
    if (carriage) {
        if (!opened) put(out, open);
        opened = true;
        put(out, "\\r");
    }
    if (opened) put(out, close);
    return opened;
}

bool write_page(PageOut& out, const std::vector<ReportSide>& sides, std::string& message) {
    const bool two = sides.size() == 2;
    put(out, "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Evidence report</title><style>");
    put(out, kStyle);
    put(out, "</style>");
    put(out, kScript);
    put(out, "</head><body>\n<h1>Evidence report</h1>\n<ul id=\"errors\"></ul>\n<ul>");
    for (size_t i = 0; i < sides.size(); ++i)
        put(out, "<li>" + std::string(side_letter(i)) + ": " + html(sides[i].path) + " (" +
                     std::to_string(sides[i].records) + " records)</li>");
    put(out, "</ul>\n<h2>Counts per event</h2>\n<table id=\"counts\"><tr><th>event</th>");
    for (size_t i = 0; i < sides.size(); ++i) put(out, std::string("<th>") + side_letter(i) + "</th>");
    put(out, "</tr>");
    std::map<std::string, std::vector<uint64_t>> counts;
    for (size_t i = 0; i < sides.size(); ++i)
        for (const auto& [event, n] : sides[i].counts) {
            auto& c = counts[event];
            c.resize(sides.size());
            c[i] = n;
        }
    for (const auto& [event, c] : counts) {
        std::string row = "<tr><td>" + html(event) + "</td>";
        for (uint64_t n : c) row += "<td>" + std::to_string(n) + "</td>";
        put(out, row + "</tr>");
    }
    put(out, "</table>\n<h2>Records</h2>\n<table id=\"records\"><tr>");
    const std::string head = "<th>#</th><th>event</th><th>arguments</th><th>result</th>";
    put(out, two ? "<th class=\"side\"></th>" + head + head : head);
    put(out, "</tr>\n");
    if (!put_rows(out, sides, message)) return false;
    put(out, "</table>\n<h2>Replayed frames</h2>\n");
    for (size_t i = 0; i < sides.size(); ++i) {
        const ReportSide& s = sides[i];
        put(out, "<h3>" + std::string(side_letter(i)) + ": " + html(s.path) + "</h3>\n");
        if (!s.note.empty()) put(out, "<p class=\"note\">" + shown_text(s.note) + "</p>\n");
        if (s.frames != 0) put_frames(out, s);
        if (!s.dir.empty()) put_shown_file(out, s.dir / "replay.out", UINT64_MAX, "<pre>", "</pre>\n");
    }
    if (two) put_last_frames(out, sides);
    put(out, "</body></html>\n");
    return !os::interrupted();
}

}  // namespace ve
