// Finding, loading and checking the graphics runtime library. The search
// runs once per process, inside graphics_runtime() (dispatch.h); nothing
// here prints, and every failure is a text for the caller to keep.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/dispatch.h"

namespace vd {

inline constexpr int32_t GRAPHICS_RUNTIME_ABI_VERSION = 3;

inline constexpr const char* kRuntimeLibraryPathVar = "VELMOR_RUNTIME_LIBRARY_PATH";
inline constexpr const char* kRuntimeDllPathVar = "VELMOR_RUNTIME_DLL_PATH";
inline constexpr int kUpwardSearchDirectories = 6;
inline constexpr std::string_view kNoRuntimeFound =
    "failed to load velmor_graphics runtime library for asset calls";

// What the candidate list is built from; runtime_library_candidates() fills
// it from the process.
struct CandidateInputs {
    std::optional<std::string> library_path;  // VELMOR_RUNTIME_LIBRARY_PATH
    std::optional<std::string> dll_path;      // VELMOR_RUNTIME_DLL_PATH
    std::optional<std::string> executable;    // full path of the main module
    std::optional<std::string> source_dir;    // the loader's source directory, if recorded
};

using ExistsTest = bool (*)(const std::string& path);

// Which step of the search a candidate comes from, for a reader of the list.
enum class CandidateOrigin { beside_executable, library_path_var, dll_path_var, build_tree, bare_name, source_tree };

struct Candidate {
    std::string path;
    CandidateOrigin origin;
};

std::vector<Candidate> runtime_search_candidates(const CandidateInputs& in, ExistsTest exists);
// The same list, paths only.
std::vector<std::string> runtime_library_candidates(const CandidateInputs& in, ExistsTest exists);
std::vector<std::string> runtime_library_candidates();

// The loader's source directory as the build recorded it, empty when it
// records none. An object of its own, so the recorded path lies in the
// binary as one string, for a look into a shipped file to find.
extern const char kRecordedSourceDir[];

// The inputs as this process gives them. Release builds record no source
// directory: a shipped binary never looks into the build machine's tree.
CandidateInputs process_candidate_inputs();

// Test hosts only, before the first search: look for the repository's own
// runtime build relative to `dir` instead of the recorded source directory.
void set_runtime_source_dir_for_testing(std::string dir);

struct LibraryLoad {
    void* handle = nullptr;  // null on failure
    std::string failure;
};

struct SymbolLookup {
    void* address = nullptr;  // null on failure
    std::string failure;
};

LibraryLoad load_dynamic_library(const std::string& path);
SymbolLookup resolve_symbol(void* library, std::string_view name);

// nullopt when the library answers GRAPHICS_RUNTIME_ABI_VERSION.
std::optional<std::string> check_runtime_abi(void* library, const std::string& path);

// One candidate: existence test, load, ABI check, entry points.
struct CandidateAttempt {
    enum Outcome { skipped, failed, loaded } outcome = skipped;
    std::string failure;      // failed only
    GraphicsRuntime runtime;  // loaded only
};

CandidateAttempt try_runtime_candidate(const std::string& path);

// Told of each candidate tried (by its index) and what became of it; the
// winner's library belongs to the result, not to the observer.
using AttemptObserver = std::function<void(size_t index, const CandidateAttempt& attempt)>;

// Tries the candidates in order; the first that loads wins, else the last
// failure text, else kNoRuntimeFound.
RuntimeLoadResult load_graphics_runtime(const std::vector<std::string>& candidates,
                                        const AttemptObserver& observe = {});
RuntimeLoadResult load_graphics_runtime();

}  // namespace vd
