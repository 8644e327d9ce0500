// The runtime loader's pieces in-process: candidate order from given inputs,
// load attempts on the fake runtimes, failure texts. Nothing here runs the
// once-per-process search (tests/bridge does, one process per scenario).
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "bridge/dispatch.h"
#include "bridge/loader.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace p = vd::platform;

namespace {

std::string join(std::string dir, std::initializer_list<std::string_view> parts) {
    for (std::string_view part : parts) dir = p::join_path(dir, part);
    return dir;
}

// The order counts: callers compare whole lists and also pick entries by position, [0] for the
// plain bin directory and [2] for Debug.
std::vector<std::string> build_outputs(const std::string& root) {
    std::string bin = join(root, {"runtime", "build", "bin"});
    return {p::join_path(bin, p::kRuntimeFileName), join(bin, {"Release", p::kRuntimeFileName}),
            join(bin, {"Debug", p::kRuntimeFileName})};
}

// These functions take the place of the file system check, so the candidate lists can be tested
// with paths that need not exist.
bool everything_exists(const std::string&) { return true; }
bool nothing_exists(const std::string&) { return false; }
bool only_debug_exists(const std::string& path) {
    // The separator after the name makes Debug the end of a directory name, so a directory such as
    // Debugger would not match.
    return path.find(std::string("Debug") + p::kPathSeparator) != std::string::npos;
}

#if defined(_WIN32)
const char* const kExe = "C:\\a\\b\\host.exe";
// The directories above kExe from the nearest up to the root, in the order the search visits them.
// There are only three, so the walk ends at the root and not at its limit of six.
const char* const kRoots[] = {"C:\\a\\b", "C:\\a", "C:\\"};
// Seven directories deep, so the limit of six ends the walk before the top is reached.
const char* const kDeepExe = "C:\\1\\2\\3\\4\\5\\6\\7\\host.exe";
const char* const kSource = "C:\\src\\repo\\src\\bridge";
#else
const char* const kExe = "/a/b/host";
const char* const kRoots[] = {"/a/b", "/a", "/"};
const char* const kDeepExe = "/1/2/3/4/5/6/7/host";
const char* const kSource = "/src/repo/src/bridge";
#endif

TEST(RuntimeCandidates, OrderWithExecutableDirectory) {
    vd::CandidateInputs in{"lib-path", "dll-path", kExe, kSource};
    // The executable's own directory comes first, followed by the two variable values in the order
    // they are given.
    std::vector<std::string> want = {p::join_path(kRoots[0], p::kRuntimeFileName), "lib-path", "dll-path"};
    for (const char* root : kRoots) {
        // All three build outputs of one directory come before those of its parent, so a nearer
        // Debug build wins over a more distant Release build.
        for (const std::string& c : build_outputs(root)) want.push_back(c);
    }
    want.push_back(p::kRuntimeFileName);
    // The path keeps its two .. parts as text. The strings are compared exactly, so resolving them
    // in the loader would break this test.
    for (const std::string& c : build_outputs(join(kSource, {"..", ".."}))) want.push_back(c);
    EXPECT_EQ(vd::runtime_library_candidates(in, everything_exists), want);
}

TEST(RuntimeCandidates, SixDirectoriesAtMostAndTwentyFiveEntries) {
    vd::CandidateInputs in{"x", "y", kDeepExe, kSource};
    std::vector<std::string> got = vd::runtime_library_candidates(in, everything_exists);
    // 25 is 3 leading entries, 6 directories with 3 build outputs each, the bare file name and 3
    // entries from the source directory.
    ASSERT_EQ(got.size(), 25u);
    std::string dir = p::parent_directory(kDeepExe).value();
    for (int level = 0; level < 6; ++level) {
        // Each level takes 3 entries after the first 3, so level 5 starts at index 18 and the bare
        // name follows at 3 + 18 = 21.
        EXPECT_EQ(got[static_cast<size_t>(3 + 3 * level)], build_outputs(dir)[0]) << level;
        dir = p::parent_directory(dir).value();
    }
    EXPECT_EQ(got[21], p::kRuntimeFileName);
}

// With nothing_exists the variables and the bare name are still listed while the source directory
// entries vanish, so the existence test must not be applied to the former.
TEST(RuntimeCandidates, WithoutExecutableOrVariables) {
    struct Case {
        vd::CandidateInputs in;
        vd::ExistsTest exists;
        std::vector<std::string> want;
    } cases[] = {
        // No executable directory: the variables (empty ones included), then the bare name.
        {{"", "dll", std::nullopt, kSource}, nothing_exists, {"", "dll", p::kRuntimeFileName}},
        // A bare executable name has no parent either.
        {{std::nullopt, "dll", "host", kSource}, nothing_exists, {"dll", p::kRuntimeFileName}},
        // Only the source-directory candidates that exist are listed.
        {{std::nullopt, std::nullopt, std::nullopt, kSource},
         only_debug_exists,
         {p::kRuntimeFileName, build_outputs(join(kSource, {"..", ".."}))[2]}},
        // No source directory recorded: nothing after the bare name, whatever exists.
        {{std::nullopt, std::nullopt, std::nullopt, std::nullopt}, everything_exists, {p::kRuntimeFileName}},
    };
    for (const Case& c : cases) EXPECT_EQ(vd::runtime_library_candidates(c.in, c.exists), c.want);
}

TEST(RuntimeCandidates, FromTheProcess) {
    std::vector<std::string> got = vd::runtime_library_candidates();
    ASSERT_FALSE(got.empty());
    // Only the first entry and the presence of the bare name are checked, since the rest depends
    // on the environment and on where the test program lies.
    EXPECT_EQ(got[0], p::join_path(p::parent_directory(*p::executable_path()).value(), p::kRuntimeFileName));
    EXPECT_TRUE(std::find(got.begin(), got.end(), std::string(p::kRuntimeFileName)) != got.end());
}

TEST(LoadDynamicLibrary, FailureTextCarriesPathAndOsMessage) {
    std::string dir = vt::make_temp_dir("bridge_loader");
    // Two different failures are tried, a file that does not exist and a directory, and both must
    // give the same form of text.
    for (const std::string& path : {p::join_path(dir, "missing.bin"), dir}) {
        vd::LibraryLoad r = vd::load_dynamic_library(path);
        EXPECT_EQ(r.handle, nullptr);
        std::string prefix = "failed to load dynamic library " + path + ": ";
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        ASSERT_EQ(r.failure.rfind(prefix, 0), 0u) << r.failure;
        std::string os = r.failure.substr(prefix.size());
#if defined(_WIN32)
        std::smatch m;
        ASSERT_TRUE(std::regex_search(os, m, std::regex(R"( \(os error (\d+)\)$)"))) << os;
        // The wording depends on the system and its language, so the error number is taken from
        // the text and the full message is rebuilt from it for comparison.
        EXPECT_EQ(os, p::describe_os_error(static_cast<uint32_t>(std::stoul(m[1].str()))));
#else
        EXPECT_FALSE(os.empty());
#endif
    }
    vt::remove_tree(dir);
}

// Keeps a fake runtime open for one scope. Addresses resolved from the handle must not be called
// after the object is gone, and tests check the handle first because a failed load leaves it null.
struct Loaded {
    void* handle;
    explicit Loaded(const std::string& variant) : handle(vd::load_dynamic_library(vt::fake_runtime(variant)).handle) {}
    ~Loaded() { p::close_library(handle); }
};

TEST(ResolveSymbol, FoundMissingAndInteriorNul) {
    Loaded lib("complete");
    ASSERT_NE(lib.handle, nullptr);
    vd::SymbolLookup found = vd::resolve_symbol(lib.handle, "velmor_audio_init");
    EXPECT_NE(found.address, nullptr);
    EXPECT_EQ(found.failure, "");
    vd::SymbolLookup missing = vd::resolve_symbol(lib.handle, "velmor_no_such_entry");
    EXPECT_EQ(missing.address, nullptr);
    EXPECT_EQ(missing.failure, "failed to resolve symbol velmor_no_such_entry");
    // Cut at the NUL the name would find velmor_audio_init; it must be refused.
    std::string nul_name("velmor_audio_init\0x", 19);
    // The name is 19 bytes long: 17 for velmor_audio_init, the NUL and the x. The length is passed
    // explicitly because a plain C string would end at the NUL, and the failure text must hold all
    // of them.
    vd::SymbolLookup refused = vd::resolve_symbol(lib.handle, nul_name);
    EXPECT_EQ(refused.address, nullptr);
    EXPECT_EQ(refused.failure, "symbol name contains interior NUL byte: " + nul_name);
}

TEST(CheckRuntimeAbi, VersionTexts) {
    struct Case {
        const char* variant;
        // No value means that the check must pass. Otherwise this is the end of the message, after
        // the path.
        std::optional<std::string> tail;
    } cases[] = {{"complete", std::nullopt}, {"abi2", ": expected ABI 3, found 2"}, {"no_abi", ": missing ABI version"}};
    for (const Case& c : cases) {
        Loaded lib(c.variant);
        ASSERT_NE(lib.handle, nullptr) << c.variant;
        // The path is used only for the message and need not be the one loaded. Its 0xFF byte is
        // not valid UTF-8 and must come out as U+FFFD, the bytes EF BF BD.
        std::optional<std::string> got = vd::check_runtime_abi(lib.handle, "shown\xFFpath");
        if (!c.tail) {
            EXPECT_FALSE(got.has_value()) << *got;
        } else {
            EXPECT_EQ(got.value_or(""), "incompatible velmor graphics runtime shown\xEF\xBF\xBDpath" + *c.tail);
        }
    }
}

TEST(DispatchTable, RequiredAndOptionalEntryPoints) {
    {
        Loaded lib("complete");
        vd::GraphicsRuntime rt;
        // An empty result means success. Required entries are plain function pointers, while
        // optional ones sit in a wrapper and are reached through fn.
        EXPECT_EQ(vd::resolve_entry_points(lib.handle, rt), std::nullopt);
        EXPECT_NE(rt.velmor_gfx_load_sprite, nullptr);
        EXPECT_NE(rt.velmor_storage_save_i32.fn, nullptr);  // the last one
        EXPECT_EQ(rt.velmor_gfx_poll_reload(0), 1);
        EXPECT_EQ(rt.velmor_audio_get_channels.fn(), 2);
    }
    {
        Loaded lib("required_only");
        vd::GraphicsRuntime rt;
        // Missing optional entries are no failure: they stay null, so callers have to test fn
        // before a call.
        EXPECT_EQ(vd::resolve_entry_points(lib.handle, rt), std::nullopt);
        EXPECT_EQ(rt.velmor_gfx_poll_reload(0), 5);
        EXPECT_NE(rt.velmor_gfx_measure_text_cached_height, nullptr);
        EXPECT_EQ(rt.velmor_audio_init.fn, nullptr);
        EXPECT_EQ(rt.velmor_gfx_dump_png.fn, nullptr);
        EXPECT_EQ(rt.velmor_storage_save_i32.fn, nullptr);
    }
    {
        Loaded lib("no_dump_bmp");
        vd::GraphicsRuntime rt;
        EXPECT_EQ(vd::resolve_entry_points(lib.handle, rt).value_or(""),
                  "failed to resolve symbol velmor_gfx_dump_bmp");
        EXPECT_EQ(rt.velmor_gfx_poll_reload, nullptr);  // after the missing name: not looked up
    }
    int required = 0;
    for (const vd::EntryPointName& e : vd::kEntryPoints) required += e.required ? 1 : 0;
    // Marking an entry as required makes runtimes without it fail to load, so a change to this
    // number should be deliberate.
    EXPECT_EQ(required, 9);
}

TEST(LoadGraphicsRuntime, CandidateLoop) {
    std::string dir = vt::make_temp_dir("bridge_loop");
    std::string missing = p::join_path(dir, "missing.bin");
    std::string abi2 = vt::fake_runtime("abi2"), no_abi = vt::fake_runtime("no_abi"), complete = vt::fake_runtime("complete");
    {
        vd::RuntimeLoadResult r = vd::load_graphics_runtime({missing, abi2, missing, no_abi, missing});
        // Files that cannot be opened do not overwrite the reason. Two candidates are incompatible
        // here, and the later one, no_abi, is reported.
        EXPECT_FALSE(r.loaded);
        EXPECT_EQ(r.failure, "incompatible velmor graphics runtime " + no_abi + ": missing ABI version");
    }
    {
        vd::RuntimeLoadResult r = vd::load_graphics_runtime({"", missing});
        EXPECT_FALSE(r.loaded);
        EXPECT_EQ(r.failure, vd::kNoRuntimeFound);
        EXPECT_EQ(vd::load_graphics_runtime({}).failure, vd::kNoRuntimeFound);
    }
    {
        // The loop goes on past the incompatible abi2, stops at the first usable runtime and drops
        // the earlier rejection from the failure text.
        vd::RuntimeLoadResult r = vd::load_graphics_runtime({abi2, complete, vt::fake_runtime("tagged")});
        ASSERT_TRUE(r.loaded);
        EXPECT_EQ(r.failure, "");
        EXPECT_EQ(r.runtime.velmor_gfx_poll_reload(0), 1);
        // A successful load hands over an open library, so the caller has to close it.
        p::close_library(r.runtime.library);
    }
    // Calling the loop directly must not touch the state of the once-per-process search.
    EXPECT_EQ(vd::runtime_init_state(), vd::RuntimeInitState::not_started);
    vt::remove_tree(dir);
}

}  // namespace
