// The report's replay child and what it leaves: the manifest names the
// frames; the transcript is only ever shown, never read for names.
#include <algorithm>
#include <charconv>
#include <fstream>

#include "manifest.h"
#include "os/tool_os.h"
#include "platform/platform.h"
#include "report.h"

namespace ve {

namespace {

namespace fs = std::filesystem;

// The first `most` bytes of a file.
std::string read_start(const fs::path& p, size_t most) {
    std::ifstream in(p, std::ios::binary);
    std::string out(most, '\0');
    in.read(out.data(), (std::streamsize)most);
    out.resize((size_t)in.gcount());
    return out;
}

// parse_manifest numbers the lines of what it was given; a later part of
// the manifest was given with the tag line in front of it.
std::string renumbered(const std::string& why, uint64_t lines_before) {
    if (lines_before == 0 || why.rfind("line ", 0) != 0) return why;
    uint64_t n = 0;
    const char* b = why.data() + 5;
    const auto [end, ec] = std::from_chars(b, why.data() + why.size(), n);
    if (ec != std::errc() || n < 2) return why;
    return "line " + std::to_string(lines_before + n - 1) + std::string(end);
}

}  // namespace

fs::path frame_path(const ReportSide& side, const std::string& name) { return side.dir / "frames" / name; }

bool for_each_frame(const ReportSide& side, const std::function<void(const std::string&)>& each, std::string& why) {
    std::ifstream in(side.dir / "frames" / std::string(kManifestName), std::ios::binary);
    if (!in) {
        why = "the replay wrote no manifest";
        return false;
    }
    // Read and checked a block of whole lines at a time: a manifest has a
    // line per record, so it is never held whole.
    constexpr size_t kBlock = size_t{1} << 20;
    std::string pending;
    uint64_t lines_before = 0;
    for (bool end = false; !end;) {
        const size_t had = pending.size();
        pending.resize(had + kBlock);
        in.read(pending.data() + had, (std::streamsize)kBlock);
        pending.resize(had + (size_t)in.gcount());
        end = !in;
        size_t cut = pending.size();
        if (!end) {
            const size_t last = pending.rfind('\n');
            if (last == std::string::npos) {
                if (pending.size() > kBlock) {
                    why = "line " + std::to_string(lines_before + 1) + ": too long";
                    return false;
                }
                continue;
            }
            cut = last + 1;
        }
        if (cut == 0 && lines_before != 0) break;
        const std::string_view part(pending.data(), cut);
        const std::string text = lines_before == 0 ? std::string(part) : manifest_header() + std::string(part);
        const auto entries = parse_manifest(text, why);
        if (!entries) {
            why = "manifest " + renumbered(why, lines_before);
            return false;
        }
        for (const ManifestEntry& e : *entries)
            if (!e.file.empty() && e.real == "1") each(e.file);
        lines_before += (uint64_t)std::count(part.begin(), part.end(), '\n');
        pending.erase(0, cut);
    }
    return true;
}

bool replay_side(ReportSide& side, const std::optional<std::string>& runtime, unsigned limit_seconds) {
    auto self = vd::platform::executable_path();
    if (!self) {
        side.note = "replay not run: this program's own path is unknown";
        return true;
    }
    const fs::path frames = side.dir / "frames", out = side.dir / "replay.out", err = side.dir / "replay.err";
    std::vector<std::string> args{"replay", side.path, "--out", frames.string()};
    if (runtime) {
        args.push_back("--runtime");
        args.push_back(*runtime);
    }
    // A program of its own, started without a shell: the paths reach it as
    // they are, whatever they hold.
    std::fflush(nullptr);
    const os::ChildRun run = os::run_child(*self, args, out.string(), err.string(), limit_seconds);
    if (run.kind == os::ChildRun::interrupted) return false;
    if (run.kind == os::ChildRun::timed_out) {
        side.note = "replay stopped after " + std::to_string(limit_seconds) + " s (--timeout)";
        return true;
    }
    if (run.kind == os::ChildRun::not_started || run.status != 0) {
        std::string why = read_start(err, 64 * 1024);
        if (why.empty())
            why = run.kind == os::ChildRun::exited ? "exit status " + std::to_string(run.status)
                                                   : std::string("could not be started");
        side.note = "replay failed: " + why;
        return true;
    }
    std::string why;
    const bool listed = for_each_frame(
        side,
        [&](const std::string& name) {
            std::error_code ec;
            const auto size = fs::file_size(frame_path(side, name), ec);
            if (ec || size == 0) return;
            ++side.frames;
            side.last_frame = name;
        },
        why);
    if (!listed) {
        side.frames = 0;
        side.last_frame.clear();
        side.note = "no frames: " + why;
    } else if (side.frames == 0) {
        side.note = "the replay wrote no frames";
    }
    return true;
}

}  // namespace ve
