/*
 * Finds the graphics runtime on disk and turns it into a table of entry points. Process inputs
 * (two environment variables, the executable's path, a source directory) become an ordered list of
 * candidate paths, which are then tried one by one until a library opens, reports the expected ABI
 * version and yields its entry points. Failures travel as text in the results, and the last one is
 * kept for the caller. The only state held here is the test override of the source directory,
 * which must be set before the inputs are gathered.
 */
#include "bridge/loader.h"

#include <utility>

#include "strings/utf8.h"
#include "core/lazy.h"
#include "platform/platform.h"
#include "velmor_build_config.h"

namespace vd {

namespace {

namespace p = platform;

// Written once by a test host before any search starts.
std::optional<std::string>& source_dir_override() { return process_wide<std::optional<std::string>>(); }

std::string join_all(std::string path, std::initializer_list<std::string_view> parts) {
    for (std::string_view part : parts) path = p::join_path(path, part);
    return path;
}

// <root>/runtime/build/bin[/<config>]/<file> for no configuration, Release, Debug.
void append_build_outputs(std::vector<Candidate>& out, const std::string& root, CandidateOrigin origin) {
    std::string bin = join_all(root, {"runtime", "build", "bin"});
    out.push_back({p::join_path(bin, p::kRuntimeFileName), origin});
    out.push_back({join_all(bin, {"Release", p::kRuntimeFileName}), origin});
    out.push_back({join_all(bin, {"Debug", p::kRuntimeFileName}), origin});
}

}  // namespace

const char kRecordedSourceDir[] = VELMOR_LOADER_SOURCE_DIR;

// Order is priority, since the first candidate that loads wins. For an executable /a/b/app the
// list is the file in /a/b, the two variables' paths, the build outputs under /a/b, then under /a,
// and so on upwards, then the bare name. Without an executable directory the variables come first.
// Duplicates are not removed.
std::vector<Candidate> runtime_search_candidates(const CandidateInputs& in, ExistsTest exists) {
    std::vector<Candidate> env;
    if (in.library_path) env.push_back({*in.library_path, CandidateOrigin::library_path_var});
    if (in.dll_path) env.push_back({*in.dll_path, CandidateOrigin::dll_path_var});

    std::vector<Candidate> out;
    std::optional<std::string> exe_dir;
    if (in.executable) exe_dir = p::parent_directory(*in.executable);
    if (exe_dir) {
        out.push_back({p::join_path(*exe_dir, p::kRuntimeFileName), CandidateOrigin::beside_executable});
        out.insert(out.end(), env.begin(), env.end());
        std::optional<std::string> dir = exe_dir;
        // The executable's own directory counts as the first level; the climb ends early when
        // there is no parent left.
        for (int level = 0; level < kUpwardSearchDirectories && dir; ++level) {
            append_build_outputs(out, *dir, CandidateOrigin::build_tree);
            dir = p::parent_directory(*dir);
        }
    } else {
        out.insert(out.end(), env.begin(), env.end());
    }
    out.push_back({p::kRuntimeFileName, CandidateOrigin::bare_name});

    if (!in.source_dir) return out;
    // The ".." stay unresolved in the text, as the candidate is shown.
    std::vector<Candidate> own_build;
    append_build_outputs(own_build, join_all(*in.source_dir, {"..", ".."}), CandidateOrigin::source_tree);
    // Only these candidates are tested for existence while the list is built; the earlier ones are
    // listed regardless and tested when tried.
    for (Candidate& candidate : own_build) {
        if (exists(candidate.path)) out.push_back(std::move(candidate));
    }
    return out;
}

std::vector<std::string> runtime_library_candidates(const CandidateInputs& in, ExistsTest exists) {
    std::vector<std::string> out;
    for (Candidate& candidate : runtime_search_candidates(in, exists)) out.push_back(std::move(candidate.path));
    return out;
}

CandidateInputs process_candidate_inputs() {
    CandidateInputs in;
    // Both variables are read before anything else is looked at.
    in.library_path = p::read_env(kRuntimeLibraryPathVar);
    in.dll_path = p::read_env(kRuntimeDllPathVar);
    in.executable = p::executable_path();
    const std::optional<std::string>& override_dir = source_dir_override();
    const std::string_view recorded = kRecordedSourceDir;
    // An override wins over the recorded directory. With neither, source_dir stays unset and the
    // list ends at the bare name.
    if (override_dir) {
        in.source_dir = *override_dir;
    } else if (!recorded.empty()) {
        in.source_dir = std::string(recorded);
    }
    return in;
}

std::vector<std::string> runtime_library_candidates() {
    return runtime_library_candidates(process_candidate_inputs(), p::path_exists);
}

void set_runtime_source_dir_for_testing(std::string dir) { source_dir_override() = std::move(dir); }

// The path is opened as given; only the message gets the UTF-8 replacement. On success the caller
// has the handle to close or keep.
LibraryLoad load_dynamic_library(const std::string& path) {
    p::LibraryOpen opened = p::open_library(path);
    LibraryLoad r;
    if (opened.handle == nullptr) {
        r.failure = "failed to load dynamic library " + utf8_replace_invalid(path) + ": " + opened.os_error;
        return r;
    }
    r.handle = opened.handle;
    return r;
}

SymbolLookup resolve_symbol(void* library, std::string_view name) {
    SymbolLookup r;
    // c_str() would end at an interior NUL, so "ab\0c" would silently look up "ab".
    if (name.find('\0') != std::string_view::npos) {
        r.failure = "symbol name contains interior NUL byte: " + std::string(name);
        return r;
    }
    const std::string terminated(name);
    r.address = p::find_symbol(library, terminated.c_str());
    if (r.address == nullptr) r.failure = "failed to resolve symbol " + terminated;
    return r;
}

// Answers nullopt when the version matches, otherwise the failure text. It calls into the library,
// which must still be open.
std::optional<std::string> check_runtime_abi(void* library, const std::string& path) {
    SymbolLookup abi = resolve_symbol(library, "velmor_graphics_runtime_abi_version");
    if (abi.address == nullptr) {
        return "incompatible velmor graphics runtime " + utf8_replace_invalid(path) + ": missing ABI version";
    }
    using AbiFn = int32_t (*)();
    const int32_t found = reinterpret_cast<AbiFn>(abi.address)();
    if (found != GRAPHICS_RUNTIME_ABI_VERSION) {
        return "incompatible velmor graphics runtime " + utf8_replace_invalid(path) + ": expected ABI " +
               std::to_string(GRAPHICS_RUNTIME_ABI_VERSION) + ", found " + std::to_string(found);
    }
    return std::nullopt;
}

CandidateAttempt try_runtime_candidate(const std::string& path) {
    CandidateAttempt a;
    if (!p::path_exists(path)) return a;  // skipped silently
    LibraryLoad lib = load_dynamic_library(path);
    if (lib.handle == nullptr) {
        a.outcome = CandidateAttempt::failed;
        a.failure = std::move(lib.failure);
        return a;
    }
    // The version is checked first, so entry points are looked up only in a library with the
    // matching ABI.
    std::optional<std::string> failure = check_runtime_abi(lib.handle, path);
    if (!failure) failure = resolve_entry_points(lib.handle, a.runtime);
    if (failure) {
        p::close_library(lib.handle);
        a.outcome = CandidateAttempt::failed;
        a.failure = std::move(*failure);
        // Some entry points may already be filled in, and their addresses die with the closed
        // library.
        a.runtime = GraphicsRuntime{};
        return a;
    }
    a.outcome = CandidateAttempt::loaded;
    // From here the library stays open, as the table's addresses point into it.
    a.runtime.library = lib.handle;
    return a;
}

// Stops at the first success. Absent files leave no failure behind: for absent, failed A, failed
// B, absent, the result carries B's text, and if all are absent, kNoRuntimeFound.
RuntimeLoadResult load_graphics_runtime(const std::vector<std::string>& candidates, const AttemptObserver& observe) {
    std::optional<std::string> last_failure;
    for (size_t i = 0; i < candidates.size(); ++i) {
        CandidateAttempt a = try_runtime_candidate(candidates[i]);
        // The observer runs before the failure text is moved out below, so it sees the attempt
        // whole.
        if (observe) observe(i, a);
        if (a.outcome == CandidateAttempt::loaded) {
            RuntimeLoadResult r;
            r.loaded = true;
            r.runtime = a.runtime;
            return r;
        }
        if (a.outcome == CandidateAttempt::failed) last_failure = std::move(a.failure);
    }
    RuntimeLoadResult r;
    r.failure = last_failure ? std::move(*last_failure) : std::string(kNoRuntimeFound);
    return r;
}

RuntimeLoadResult load_graphics_runtime() { return load_graphics_runtime(runtime_library_candidates()); }

}  // namespace vd
