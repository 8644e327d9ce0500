/*
 * Shows which runtime a host in a given folder would load. The candidates and the loading come
 * from the library's own functions, so the probe follows the same search; this code supplies the
 * inputs and turns each attempt into text through a callback. The text is collected whole and
 * printed at the end by run_probe, which answers 0 when a runtime loaded, 1 when none did and 2
 * for bad arguments or a failed write.
 */
#include "probe.h"

#include <filesystem>
#include <system_error>

#include "commands.h"
#include "output.h"
#include "platform/platform.h"
#include "strings/utf8.h"

namespace ve {

namespace {

namespace fs = std::filesystem;
namespace p = vd::platform;

const char kProbeUsage[] = "usage: velmor-evidence probe [DIR]";

const char* origin_text(vd::CandidateOrigin origin) {
    switch (origin) {
        case vd::CandidateOrigin::beside_executable: return "beside the executable";
        case vd::CandidateOrigin::library_path_var: return vd::kRuntimeLibraryPathVar;
        case vd::CandidateOrigin::dll_path_var: return vd::kRuntimeDllPathVar;
        case vd::CandidateOrigin::build_tree: return "build tree above the executable";
        case vd::CandidateOrigin::bare_name: return "bare name, tried when the current directory has it";
        case vd::CandidateOrigin::source_tree: return "the source tree that built this library";
    }
    return "";
}

// UTF-8 both ways, also on Windows, where a narrow path is the ANSI code page.
std::string absolute_folder(const std::string& dir) {
    std::error_code ec;
    const fs::path abs = fs::absolute(fs::path(std::u8string(dir.begin(), dir.end())), ec);
    // On failure the folder is used as it was typed.
    if (ec) return dir;
    // Works on the text alone: /a/b/../c becomes /a/c even if b is a symbolic link to somewhere
    // else.
    const std::u8string text = abs.lexically_normal().u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace

vd::CandidateInputs probe_inputs(const std::string& exe_dir) {
    vd::CandidateInputs in = vd::process_candidate_inputs();
    // The name only completes the path, since the search wants an executable and not a folder; no
    // file called host has to exist.
    in.executable = p::join_path(absolute_folder(exe_dir), "host");
    return in;
}

ProbeResult probe_runtime_search(const vd::CandidateInputs& in) {
    const std::vector<vd::Candidate> candidates = vd::runtime_search_candidates(in, p::path_exists);
    std::vector<std::string> paths;
    // Same order and length as candidates, so the index given to the callback finds both the path
    // and its origin.
    for (const vd::Candidate& c : candidates) paths.push_back(c.path);

    ProbeResult r;
    const std::optional<std::string> exe_dir = in.executable ? p::parent_directory(*in.executable) : std::nullopt;
    r.text = "runtime search for an executable in " +
             (exe_dir ? vd::utf8_replace_invalid(*exe_dir) : std::string("(no folder)"));
    // A mistyped folder would show only missing candidates.
    r.text += exe_dir && !p::path_exists(*exe_dir) ? " (no such folder)\n" : "\n";
    // Stays empty unless an attempt loaded, and an empty optional never equals source_tree in the
    // test further down.
    std::optional<vd::CandidateOrigin> winner;
    const vd::RuntimeLoadResult result =
        vd::load_graphics_runtime(paths, [&](size_t i, const vd::CandidateAttempt& a) {
            // The three words are padded to seven characters, so the paths line up, and the eight
            // spaces before a failure text put it under its path.
            const char* status = a.outcome == vd::CandidateAttempt::skipped  ? "missing"
                                 : a.outcome == vd::CandidateAttempt::failed ? "failed "
                                                                             : "loaded ";
            r.text += std::string(status) + " " + vd::utf8_replace_invalid(paths[i]) + "  (" +
                      origin_text(candidates[i].origin) + ")\n";
            if (a.outcome == vd::CandidateAttempt::failed) r.text += "        " + a.failure + "\n";
            if (a.outcome == vd::CandidateAttempt::loaded) winner = candidates[i].origin;
        });
    r.found = result.loaded;
    if (!result.loaded) {
        r.text += "no runtime: every graphics call answers its default; velmor_jit_gfx_load_sprite reports \"" +
                  result.failure + "\"\n";
        return r;
    }
    // The probe only needed to learn that the runtime loads. After this the function pointers in
    // result.runtime must not be called.
    p::close_library(result.runtime.library);
    r.text += "the graphics calls go to the runtime loaded above\n";
    if (winner == vd::CandidateOrigin::source_tree) {
        r.text +=
            "note: only the machine that built this library has that file; a host shipped without a runtime "
            "beside it finds none\n";
    }
    return r;
}

int run_probe(const Args& args) {
    // A leading dash is taken for a mistyped option, so a folder named -x has to be given as ./-x.
    if (args.size() > 1 || (args.size() == 1 && args[0].rfind("-", 0) == 0)) {
        print_error(kProbeUsage);
        return 2;
    }
    // Without a folder the process's own inputs stand unchanged, so the search runs as for this
    // tool's executable.
    const vd::CandidateInputs in = args.empty() ? vd::process_candidate_inputs() : probe_inputs(args[0]);
    const ProbeResult r = probe_runtime_search(in);
    if (!p::write_stdout(r.text.data(), r.text.size())) {
        print_error("probe: cannot write to standard output");
        return 2;
    }
    return r.found ? 0 : 1;
}

}  // namespace ve
