#include "replay.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bridge/loader.h"
#include "commands.h"
#include "evidence_reader.h"
#include "field_text.h"
#include "manifest.h"

namespace ve {

namespace {

namespace fs = std::filesystem;

vd::RuntimeLoadResult load_runtime(const std::optional<std::string>& path) {
    if (path) return vd::load_graphics_runtime({*path});
    return vd::load_graphics_runtime();
}

// The real handles of the most recent call that produced each fixed one.
// A fixed handle nothing has produced yet names nothing (0); other values
// are passed as recorded.
struct HandleMap {
    std::optional<int32_t> sprite, font, text;
    int32_t map(int32_t recorded, int32_t fixed, const std::optional<int32_t>& real) const {
        return recorded == fixed ? real.value_or(0) : recorded;
    }
};

std::string mapped(const char* name, int32_t recorded, int32_t real) {
    std::string out = std::string(name) + "=" + std::to_string(recorded);
    if (real != recorded) out += "->" + std::to_string(real);
    return out;
}

// The runtime takes C strings: a recorded text stops at its first NUL.
const char* c_text(const std::string& bytes) { return bytes.c_str(); }

}  // namespace

std::string dump_name(const std::string& recorded_path, bool png, std::set<std::string>& used) {
    size_t cut = recorded_path.find_last_of("/\\");
    std::string name = cut == std::string::npos ? recorded_path : recorded_path.substr(cut + 1);
    if (name.empty() || name == "." || name == "..") name = png ? "dump.png" : "dump.bmp";
    std::string candidate = name;
    size_t dot = name.find_last_of('.');
    if (dot == 0 || dot == std::string::npos) dot = name.size();
    for (int k = 2; used.count(candidate); ++k)
        candidate = name.substr(0, dot) + "-" + std::to_string(k) + name.substr(dot);
    used.insert(candidate);
    return candidate;
}

std::string step_line(const ReplayStep& s) {
    std::string out = std::to_string(s.line) + " " + s.event;
    if (!s.arguments.empty()) out += " " + s.arguments;
    if (!s.dump.empty()) out += " -> " + s.dump;
    return out + ": recorded " + s.recorded + ", real " + s.real;
}

ReplayResult replay_evidence(const std::string& file, const std::string& out_dir,
                             const std::optional<std::string>& runtime,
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
    manifest << manifest_header() << std::flush;
    if (!manifest) {
        close_evidence(reader);
        result.outcome = ReplayOutcome::bad_input;
        result.message = "cannot write " + (fs::path(out_dir) / kManifestName).string();
        return result;
    }
    const vd::GraphicsRuntime& rt = loaded.runtime;
    HandleMap handles;
    std::set<std::string> used{std::string(kManifestName)};
    vd::ParsedRecord rec;
    for (;;) {
        std::string message;
        ReadStatus status = next_record(reader, rec, message);
        if (status == ReadStatus::end) break;
        if (status == ReadStatus::error) {
            result.outcome = ReplayOutcome::bad_input;
            result.message = message;
            break;
        }
        ReplayStep step;
        step.line = reader.line;
        step.event = std::string(rec.event->name);
        step.recorded = value_text(rec.values.back());
        const auto& v = rec.values;
        const std::string_view e = rec.event->name;
        if (e == "load_sprite") {
            int32_t h = rt.velmor_gfx_load_sprite(c_text(v[0].bytes), v[1].dec, v[2].dec);
            handles.sprite = h;
            step.arguments = argument_text(rec);
            step.real = std::to_string(h);
        } else if (e == "dump_bmp" || e == "dump_png") {
            const bool png = e == "dump_png";
            step.dump = dump_name(v[0].bytes, png, used);
            const std::string target = (fs::path(out_dir) / step.dump).string();
            step.arguments = argument_text(rec);
            if (png && !rt.velmor_gfx_dump_png.fn) {
                step.real = "absent";
            } else {
                step.real = std::to_string(png ? rt.velmor_gfx_dump_png.fn(target.c_str())
                                               : rt.velmor_gfx_dump_bmp(target.c_str()));
            }
        } else if (e == "poll_reload") {
            int32_t s = handles.map(v[0].dec, kEvidenceSprite, handles.sprite);
            step.arguments = mapped("sprite", v[0].dec, s);
            step.real = std::to_string(rt.velmor_gfx_poll_reload(s));
        } else if (e == "load_font") {
            int32_t h = rt.velmor_load_font(c_text(v[0].bytes), v[1].dec);
            handles.font = h;
            step.arguments = argument_text(rec);
            step.real = std::to_string(h);
        } else if (e == "measure_text" || e == "cache_text") {
            int32_t f = handles.map(v[0].dec, kEvidenceFont, handles.font);
            step.arguments = mapped("font", v[0].dec, f) + " text=" + quoted_text(v[1].bytes);
            if (e == "measure_text") {
                step.real = float_text(rt.velmor_measure_text(f, c_text(v[1].bytes)));
            } else {
                int32_t h = rt.velmor_gfx_cache_text(f, c_text(v[1].bytes));
                handles.text = h;
                step.real = std::to_string(h);
            }
        } else {  // measure_text_cached, measure_text_cached_height
            int32_t h = handles.map(v[0].dec, kEvidenceText, handles.text);
            step.arguments = mapped("handle", v[0].dec, h);
            step.real = float_text(e == "measure_text_cached" ? rt.velmor_gfx_measure_text_cached(h)
                                                             : rt.velmor_gfx_measure_text_cached_height(h));
        }
        manifest << manifest_line({step.line, step.event, step.dump, step.recorded, step.real}) << std::flush;
        each(step);
    }
    close_evidence(reader);
    return result;
}

int run_replay(const Args& args) {
    std::optional<std::string> file, out, runtime;
    for (size_t i = 0; i < args.size(); ++i) {
        if ((args[i] == "--out" || args[i] == "--runtime") && i + 1 < args.size()) {
            (args[i] == "--out" ? out : runtime) = args[i + 1];
            ++i;
        } else if (!file && (args[i] == "-" || args[i].rfind("--", 0) != 0)) {
            file = args[i];
        } else {
            std::fprintf(stderr, "velmor-evidence replay: unexpected argument '%s'\n", args[i].c_str());
            return 2;
        }
    }
    if (!file || !out) {
        std::fputs("usage: velmor-evidence replay FILE --out DIR [--runtime PATH]\n", stderr);
        return 2;
    }
    ReplayResult r = replay_evidence(*file, *out, runtime, [](const ReplayStep& s) {
        std::string line = step_line(s) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
    });
    std::fflush(stdout);
    if (r.outcome != ReplayOutcome::done) {
        std::fprintf(stderr, "velmor-evidence replay: %s\n", r.message.c_str());
        return 2;
    }
    return 0;
}

}  // namespace ve
