/*
 * Repeats recorded graphics calls against a real runtime and sets the recorded results beside the
 * real ones. For each record replay_evidence makes the matching call or refuses it, writes a
 * manifest line and hands the step to a callback; run_replay parses the options and prints those
 * steps. Two things carry over between records: HandleMap, which turns recorded handles into this
 * run's, and ReplayHoldings, which the budget checks consult. Records must therefore be replayed
 * in file order.
 */
#include "replay.h"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bridge/loader.h"
#include "commands.h"
#include "evidence_reader.h"
#include "field_text.h"
#include "manifest.h"
#include "replay_paths.h"

namespace ve {

namespace {

namespace fs = std::filesystem;

const char kReplayUsage[] =
    "usage: velmor-evidence replay FILE --out DIR [--runtime PATH] [--allow-remote]\n"
    "       [--max-sprite-pixels N] [--max-text-runs N] [--max-fonts N] [--max-font-height N]\n"
    "       [--max-dump-bytes N]\n";

// A given path is the only candidate; the library's own search runs only without one.
vd::RuntimeLoadResult load_runtime(const std::optional<std::string>& path) {
    if (path) return vd::load_graphics_runtime({*path});
    return vd::load_graphics_runtime();
}

// The real handles of the most recent call that produced each fixed one.
// A fixed handle nothing has produced yet names nothing (0); other values
// are passed as recorded.
struct HandleMap {
    // Empty until a call of that kind is replayed, then its latest result, which is 0 after a
    // refusal.
    std::optional<int32_t> sprite, font, text;
    // With fixed 5 and real 12, a recorded 5 becomes 12 and a recorded 3 stays 3; while real is
    // empty, 5 becomes 0.
    int32_t map(int32_t recorded, int32_t fixed, const std::optional<int32_t>& real) const {
        return recorded == fixed ? real.value_or(0) : recorded;
    }
};

// Shows the real handle only where it differs: font=5->12, but plain font=5 when both are 5.
std::string mapped(const char* name, int32_t recorded, int32_t real) {
    std::string out = std::string(name) + "=" + std::to_string(recorded);
    if (real != recorded) out += "->" + std::to_string(real);
    return out;
}

// The runtime takes C strings: a recorded text stops at its first NUL.
std::string c_text(const std::string& bytes) { return bytes.c_str(); }

// On a refusal the real result is ignored, so callers may pass the 0 that stands in for a handle,
// or an empty text.
void refuse_or(ReplayStep& step, const std::optional<std::string>& why, const std::string& real) {
    if (why) {
        step.real = "refused";
        step.refused = *why;
    } else {
        step.real = real;
    }
}

}  // namespace

// Gives lines such as "12 load_font ARGS: recorded 3, real 7"; an empty argument or dump part
// drops out. Escaping comes last and covers the whole line, so no field can bring in a line break
// or a terminal control sequence.
std::string step_line(const ReplayStep& s) {
    std::string out = std::to_string(s.line) + " " + s.event;
    if (!s.arguments.empty()) out += " " + s.arguments;
    if (!s.dump.empty()) out += " -> " + s.dump;
    out += ": recorded " + s.recorded;
    return printable(out + (s.refused.empty() ? ", real " + s.real : ", refused: " + s.refused));
}

// A line feed, byte 0x0a, comes out as a backslash and x0a, high half first. Backslashes already
// in the text are not doubled, so the result is for reading and cannot be turned back with
// certainty. Bytes from 0x80 up pass unchanged, which keeps UTF-8 intact.
std::string printable(std::string_view text) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += d[c >> 4];
            out += d[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

// Evidence, folder, runtime and manifest are opened in that order, before the first call is made.
// Once the reader is open, each way out has to close it. A replay that runs to the end never
// assigns outcome: it keeps the default of ReplayResult.
ReplayResult replay_evidence(const std::string& file, const std::string& out_dir,
                             const std::optional<std::string>& runtime, const ReplayLimits& limits,
                             const std::function<void(const ReplayStep&)>& each) {
    ReplayResult result;
    EvidenceReader reader;
    if (!open_evidence(file, reader, result.message)) {
        result.outcome = ReplayOutcome::bad_input;
        return result;
    }
    std::error_code ec;
    fs::create_directories(fs::path(out_dir), ec);
    if (ec || !fs::is_directory(fs::path(out_dir))) {
        close_evidence(reader);
        result.outcome = ReplayOutcome::bad_input;
        result.message = "cannot create " + out_dir + ": " + ec.message();
        return result;
    }
    const vd::RuntimeLoadResult loaded = load_runtime(runtime);
    if (!loaded.loaded) {
        close_evidence(reader);
        result.outcome = ReplayOutcome::no_runtime;
        result.message = loaded.failure;
        return result;
    }
    // Written as the replay goes, a line at a time, so a replay that is
    // stopped leaves a manifest of what it did.
    std::ofstream manifest(fs::path(out_dir) / kManifestName, std::ios::binary | std::ios::trunc);
    // Flushed and tested at once, so a manifest that cannot be written stops the replay before any
    // graphics call. The stream is binary because parse_manifest would not accept a tag line
    // ending in a carriage return.
    manifest << manifest_header() << std::flush;
    if (!manifest) {
        close_evidence(reader);
        result.outcome = ReplayOutcome::bad_input;
        result.message = "cannot write " + (fs::path(out_dir) / kManifestName).string();
        return result;
    }
    const vd::GraphicsRuntime& rt = loaded.runtime;
    HandleMap handles;
    ReplayHoldings held;
    // Names already taken in the output folder, for dump_name; the manifest's own is among them
    // from the start.
    std::set<std::string> used{std::string(kManifestName)};
    vd::ParsedRecord rec;
    for (;;) {
        std::string message;
        ReadStatus status = next_record(reader, rec, message);
        if (status == ReadStatus::end) break;
        // The steps before the bad record stay in the manifest and have already gone to the
        // callback.
        if (status == ReadStatus::error) {
            result.outcome = ReplayOutcome::bad_input;
            result.message = message;
            break;
        }
        ReplayStep step;
        std::string file;  // the manifest's: a dump the runtime was asked to write
        step.line = reader.line;
        step.event = std::string(rec.event->name);
        // The last value of a record is its result; the ones before it are the call's arguments.
        step.recorded = value_text(rec.values.back());
        const auto& v = rec.values;
        const std::string_view e = rec.event->name;
        if (e == "load_sprite") {
            const std::string path = c_text(v[0].bytes);
            step.arguments = argument_text(rec);
            uint64_t pixels = 0;
            // The path is judged before the budget. If it is refused, sprite_refusal is not called
            // and pixels stays 0.
            auto why = asset_path_refusal(path, limits.allow_remote);
            if (!why) why = sprite_refusal(held, limits, path, v[1].dec, v[2].dec, pixels);
            const int32_t h = why ? 0 : rt.velmor_gfx_load_sprite(path.c_str(), v[1].dec, v[2].dec);
            // Has to run before handles.sprite is overwritten, because it needs the handle of the
            // sprite before this one. Its answer says which sprite to release and how often; with
            // times at 0 the loop does nothing.
            const Release gone = add_sprite(held, path, v[1].dec, v[2].dec, pixels, h, handles.sprite.value_or(0));
            for (uint64_t k = 0; k < gone.times; ++k) rt.velmor_gfx_release_sprite(gone.sprite);
            // Taken over even when it is the 0 of a refusal, so later records do not quietly use
            // the sprite of an earlier load.
            handles.sprite = h;
            refuse_or(step, why, std::to_string(h));
        } else if (e == "dump_bmp" || e == "dump_png") {
            const bool png = e == "dump_png";
            step.arguments = argument_text(rec);
            if (auto why = dump_refusal(held, limits)) {
                refuse_or(step, why, "");
            } else {
                step.dump = dump_name(v[0].bytes, png, used);
                const fs::path target = fs::path(out_dir) / fs::path(step.dump);
                // dump_png is optional in a runtime. The name has been chosen by now and shows in
                // the printed step, but file stays empty, so the manifest names no frame that was
                // never asked for.
                if (png && !rt.velmor_gfx_dump_png.fn) {
                    step.real = "absent";
                } else {
                    const std::string name = target.string();
                    step.real = std::to_string(png ? rt.velmor_gfx_dump_png.fn(name.c_str())
                                                   : rt.velmor_gfx_dump_bmp(name.c_str()));
                    file = step.dump;
                    std::error_code size_ec;
                    const uintmax_t bytes = fs::file_size(target, size_ec);
                    // The size is known only once the file is written, so it is counted here, for
                    // the check before the next dump. A file that cannot be measured adds nothing.
                    if (!size_ec) held.dump_bytes += bytes;
                }
            }
        } else if (e == "poll_reload") {
            int32_t s = handles.map(v[0].dec, kEvidenceSprite, handles.sprite);
            step.arguments = mapped("sprite", v[0].dec, s);
            step.real = std::to_string(rt.velmor_gfx_poll_reload(s));
        } else if (e == "load_font") {
            const std::string path = c_text(v[0].bytes);
            step.arguments = argument_text(rec);
            // Same order as for a sprite: path, budget, then the call, with 0 as the handle of a
            // refused font.
            auto why = asset_path_refusal(path, limits.allow_remote);
            if (!why) why = font_refusal(held, limits, path, v[1].dec);
            const int32_t h = why ? 0 : rt.velmor_load_font(path.c_str(), v[1].dec);
            add_font(held, path, v[1].dec, h);
            handles.font = h;
            refuse_or(step, why, std::to_string(h));
        } else if (e == "measure_text" || e == "cache_text") {
            int32_t f = handles.map(v[0].dec, kEvidenceFont, handles.font);
            const std::string text = c_text(v[1].bytes);
            // Quoted from all the recorded bytes, while the call gets text, which ends at the
            // first NUL.
            step.arguments = mapped("font", v[0].dec, f) + " text=" + quoted_text(v[1].bytes);
            if (e == "measure_text") {
                step.real = float_text(rt.velmor_measure_text(f, text.c_str()));
            } else {
                // Caching is checked against the limits first; measure_text above has no such
                // check and is called each time.
                auto why = run_refusal(held, limits, f, text);
                const int32_t h = why ? 0 : rt.velmor_gfx_cache_text(f, text.c_str());
                add_run(held, f, text, h);
                handles.text = h;
                refuse_or(step, why, std::to_string(h));
            }
        } else {  // measure_text_cached, measure_text_cached_height
            // Whatever event matched no branch above ends here, and any name but
            // measure_text_cached is replayed as the height query. A new event needs its own
            // branch before this one.
            int32_t h = handles.map(v[0].dec, kEvidenceText, handles.text);
            step.arguments = mapped("handle", v[0].dec, h);
            step.real = float_text(e == "measure_text_cached" ? rt.velmor_gfx_measure_text_cached(h)
                                                             : rt.velmor_gfx_measure_text_cached_height(h));
        }
        // Written and flushed before the callback, so the manifest already holds a step when it is
        // shown. For a refusal it records only the word refused; the reason is in the printed
        // line.
        manifest << manifest_line({step.line, step.event, file, step.recorded, step.real}) << std::flush;
        each(step);
    }
    close_evidence(reader);
    return result;
}

namespace {

// The whole text must be a number: an empty text, -1 and 10k all fail. A failure can still change
// out, as 10k leaves 10 in it, so the caller must not go on with the value.
bool read_count(const std::string& text, uint64_t& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The limit an option names, or nothing.
uint64_t* limit_option(ReplayLimits& l, const std::string& name, uint64_t& height) {
    if (name == "--max-sprite-pixels") return &l.sprite_pixels;
    if (name == "--max-text-runs") return &l.text_runs;
    if (name == "--max-fonts") return &l.fonts;
    if (name == "--max-dump-bytes") return &l.dump_bytes;
    // Not a pointer into the limits like the others: run_replay checks the range of this separate
    // number and converts it after the loop.
    if (name == "--max-font-height") return &height;
    return nullptr;
}

void print_replay_error(const std::string& message) {
    // The line feed is added after escaping, since printable would turn it into visible text.
    const std::string line = printable("velmor-evidence replay: " + message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

// Answers 0 when the replay ran to its end, even if real results differ from the recorded ones,
// and 2 for bad arguments or a replay that stopped.
int run_replay(const Args& args) {
    std::optional<std::string> file, out, runtime;
    ReplayLimits limits;
    // Starts at the default, which therefore stands when the option is not given.
    uint64_t height = uint64_t(limits.font_height);
    for (size_t i = 0; i < args.size(); ++i) {
        // An --out or --runtime with nothing after it fails this test and ends as an unexpected
        // argument. If one is repeated, the last value counts.
        if ((args[i] == "--out" || args[i] == "--runtime") && i + 1 < args.size()) {
            (args[i] == "--out" ? out : runtime) = args[i + 1];
            ++i;
        } else if (args[i] == "--allow-remote") {
            limits.allow_remote = true;
        } else if (uint64_t* limit = limit_option(limits, args[i], height)) {
            // Tested in this order so that args[i + 1] is read only when it exists.
            if (i + 1 == args.size() || !read_count(args[i + 1], *limit) || height > INT32_MAX) {
                print_replay_error(args[i] + " takes a count");
                return 2;
            }
            ++i;
        } else if (!file && (args[i] == "-" || args[i].rfind("--", 0) != 0)) {
            // Only the first bare argument is the file; a second one is an error. A lone dash is
            // let through as a file name.
            file = args[i];
        } else {
            print_replay_error("unexpected argument '" + args[i] + "'");
            return 2;
        }
    }
    limits.font_height = int64_t(height);
    if (!file || !out) {
        std::fputs(kReplayUsage, stderr);
        return 2;
    }
    ReplayResult r = replay_evidence(*file, *out, runtime, limits, [](const ReplayStep& s) {
        std::string line = step_line(s) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
    });
    // Sends the buffered steps out first, so an error message comes after the steps that led to
    // it.
    std::fflush(stdout);
    if (r.outcome != ReplayOutcome::done) {
        print_replay_error(r.message);
        return 2;
    }
    return 0;
}

}  // namespace ve
