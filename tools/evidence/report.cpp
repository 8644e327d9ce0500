// velmor-evidence report: one self-contained HTML page of one or two
// evidence files, with their replayed frames. Each file is replayed by a
// child process of this tool, so the two replays never share a runtime's
// tables. The page is written as it goes to a temporary name beside the
// output and renamed at the end; an interrupt removes it and the replays'
// temporary folder.
#include <charconv>
#include <cstdio>
#include <fstream>
#include <random>

#include "commands.h"
#include "evidence_reader.h"
#include "os/tool_os.h"
#include "report.h"

namespace ve {

namespace {

namespace fs = std::filesystem;

constexpr unsigned kDefaultTimeout = 60;

// Counts per event and, for two inputs, a hash of every record's text.
bool scan_side(ReportSide& side, bool hashes, std::string& message) {
    EvidenceReader reader;
    if (!open_evidence(side.path, reader, message)) return false;
    vd::ParsedRecord rec;
    for (;;) {
        const ReadStatus status = next_record(reader, rec, message);
        if (status == ReadStatus::end) break;
        if (status == ReadStatus::error) {
            close_evidence(reader);
            return false;
        }
        ++side.records;
        const std::string_view event = rec.event->name;
        auto it = side.counts.find(event);
        if (it == side.counts.end()) it = side.counts.emplace(std::string(event), 0).first;
        ++it->second;
        if (hashes) side.hashes.push_back(std::hash<std::string_view>{}(reader.text));
    }
    close_evidence(reader);
    return true;
}

uint64_t random_number() {
    std::random_device seed;
    std::mt19937_64 gen(((uint64_t)seed() << 32) ^ seed());
    return gen() % 1000000000;
}

fs::path fresh_temp_dir() {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return {};
    for (;;) {
        fs::path p = base / ("velmor-evidence-report-" + std::to_string(random_number()));
        if (fs::create_directory(p, ec)) return p;
        if (ec) return {};
    }
}

// What an interrupt or the end leaves behind: nothing of the tool's own.
struct Leftovers {
    fs::path temp_dir, partial_page;
};

void remove_leftovers(Leftovers& left) {
    std::error_code ec;
    if (!left.temp_dir.empty()) fs::remove_all(left.temp_dir, ec);
    if (!left.partial_page.empty()) fs::remove(left.partial_page, ec);
    left = {};
}

[[noreturn]] void end_interrupted(Leftovers& left) {
    remove_leftovers(left);
    std::fputs("velmor-evidence report: interrupted\n", stderr);
    os::exit_interrupted();
}

bool parse_seconds(const std::string& text, unsigned& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty() && out <= 1000000;
}

}  // namespace

int run_report(const Args& args) {
    std::vector<ReportSide> sides;
    std::optional<std::string> output, runtime;
    unsigned timeout = kDefaultTimeout;
    bool replay = true;
    for (size_t i = 0; i < args.size(); ++i) {
        if ((args[i] == "-o" || args[i] == "--runtime") && i + 1 < args.size()) {
            (args[i] == "-o" ? output : runtime) = args[i + 1];
            ++i;
        } else if (args[i] == "--timeout" && i + 1 < args.size()) {
            if (!parse_seconds(args[i + 1], timeout)) {
                std::fprintf(stderr, "velmor-evidence report: --timeout takes whole seconds (0 for none), not '%s'\n",
                             args[i + 1].c_str());
                return 2;
            }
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
        std::fputs("usage: velmor-evidence report A [B] -o REPORT.html [--no-replay] [--runtime PATH] "
                   "[--timeout SECONDS]\n",
                   stderr);
        return 2;
    }
    for (ReportSide& s : sides) {
        if (s.path == "-") {
            std::fputs("velmor-evidence report: files only (each is read twice)\n", stderr);
            return 2;
        }
        std::string message;
        if (!scan_side(s, sides.size() == 2, message)) {
            std::fprintf(stderr, "velmor-evidence report: %s\n", message.c_str());
            return 2;
        }
    }
    // From here on the tool leaves files behind until it ends: an interrupt
    // is only noted, and acted on where the work checks for it.
    os::catch_interrupts();
    Leftovers left;
    if (replay) {
        left.temp_dir = fresh_temp_dir();
        if (os::interrupted()) end_interrupted(left);
        for (size_t i = 0; i < sides.size(); ++i) {
            if (left.temp_dir.empty()) {
                sides[i].note = "replay not run: no temporary directory";
                continue;
            }
            sides[i].dir = left.temp_dir / (i ? "b" : "a");
            std::error_code ec;
            fs::create_directories(sides[i].dir, ec);
            if (!replay_side(sides[i], runtime, timeout) || os::interrupted()) end_interrupted(left);
        }
    } else {
        for (ReportSide& s : sides) s.note = "not replayed (--no-replay)";
    }
    const fs::path target(*output);
    left.partial_page = target;
    left.partial_page += ".partial-" + std::to_string(random_number());
    std::string message;
    bool written = false;
    {
        std::ofstream file(left.partial_page, std::ios::binary | std::ios::trunc);
        PageOut out{&file};
        if (file) {
            if (!write_page(out, sides, message)) {
                if (os::interrupted()) {
                    file.close();
                    end_interrupted(left);
                }
            } else {
                file.close();
                written = !out.failed && file;
            }
        }
        if (message.empty() && !written) message = "cannot write " + *output;
    }
    std::error_code ec;
    if (written) {
        fs::rename(left.partial_page, target, ec);
        if (ec) {
            written = false;
            message = "cannot write " + *output + ": " + ec.message();
        } else {
            left.partial_page.clear();
        }
    }
    if (os::interrupted()) end_interrupted(left);
    remove_leftovers(left);
    if (!written) {
        std::fprintf(stderr, "velmor-evidence report: %s\n", message.c_str());
        return 2;
    }
    std::printf("%s\n", output->c_str());
    return 0;
}

}  // namespace ve
