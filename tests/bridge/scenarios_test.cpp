// Runtime search scenarios, one host process each, in a tree of its own:
//   <root>/a/b/       the host executable (and runtimes beside it)
//   <root>/s/x/y      the source directory the host is told to use
//   <root>/log        what the fake runtimes received
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/loader.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace p = vd::platform;

namespace {

// Nests the calls: join(root, {"a", "b"}) is join_path(join_path(root, "a"), "b").
std::string join(std::string dir, std::initializer_list<std::string_view> parts) {
    for (std::string_view part : parts) dir = p::join_path(dir, part);
    return dir;
}

// Owns one temporary tree and the settings its host is started with. A test places runtimes and
// sets variables, then calls run, then reads received. Members initialise in declaration order, so
// root must stay ahead of exe_dir, log and cwd, exe_dir ahead of host, and log ahead of env.
struct Scenario {
    std::string root = vt::make_temp_dir("bridge_scenario");
    std::string exe_dir = join(root, {"a", "b"});
    std::string host;
    std::string log = p::join_path(root, "log");
    std::vector<vt::EnvChange> env = {{vd::kRuntimeLibraryPathVar, std::nullopt},
                                      {vd::kRuntimeDllPathVar, std::nullopt},
                                      {"VELMOR_FAKE_RUNTIME_LOG", log}};
    std::string cwd = root;

    // host_name: the scenario host, or its twin whose loader records no source directory.
    explicit Scenario(const char* host_name = VELMOR_SCENARIO_HOST_NAME) : host(p::join_path(exe_dir, host_name)) {
        // The host is copied into the tree because the search starts from the running executable's
        // directory. Two levels below root leave room for a runtime build under the parent
        // directory a.
        EXPECT_TRUE(vt::make_dirs(exe_dir));
        EXPECT_TRUE(vt::copy_file(p::join_path(vt::this_executable_dir(), host_name), host));
    }
    // Runs on a failed ASSERT too, since that returns from the test body. The log goes with the
    // tree, so received must be called before this.
    ~Scenario() { vt::remove_tree(root); }

    // Copies a fake runtime variant to dir under the runtime's file name.
    std::string place(const std::string& variant, const std::string& dir) {
        EXPECT_TRUE(vt::make_dirs(dir));
        // The variants all take the same file name, the one the search looks for. Tests tell them
        // apart by the tag the host prints and by the variant name that starts each log line.
        std::string to = p::join_path(dir, p::kRuntimeFileName);
        EXPECT_TRUE(vt::copy_file(vt::fake_runtime(variant), to)) << variant;
        return to;
    }

    // Appends and does not replace: env already has a nullopt entry for both path variables, so
    // the tests count on the later entry for a name winning.
    void set(const char* name, const std::string& value) { env.push_back({name, value}); }

    // While true, run points the host at s/x/y inside the tree, so that a runtime built in the
    // real repository cannot be picked up through the recorded directory.
    bool override_source_dir = true;

    std::vector<std::string> run(std::vector<std::string> steps) {
        // The host runs its steps in order, so the directory has to be set before any step that
        // searches. steps is a by-value copy, so the insertion does not reach the caller.
        if (override_source_dir) steps.insert(steps.begin(), {"--source-dir", join(root, {"s", "x", "y"})});
        vt::ProcessResult r = vt::run_process(host, steps, env, cwd);
        // Holds for failed searches as well: the host prints those on standard output and still
        // exits with 0. A misspelled step makes it exit with 2.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return vt::text_lines(r.out);
    }

    std::vector<std::string> received() { return vt::text_lines(vt::read_file(log)); }
};

// EXPECT and not ASSERT, because ASSERT needs a function returning void. With no output the empty
// string is returned, so the caller's comparison fails instead of reading past the end.
std::string only_result(const std::vector<std::string>& out) {
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? "" : out[0];
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// An absent line gives lines.size(), which compares greater than the index of any line present.
size_t index_of(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

TEST(RuntimeSearch, ExecutableDirectoryWinsOverFirstVariable) {
    Scenario s;
    s.place("complete", s.exe_dir);
    s.set(vd::kRuntimeLibraryPathVar, s.place("tagged", p::join_path(s.root, "env")));
    EXPECT_EQ(only_result(s.run({"search"})), "loaded tag 1");
    // rfind with position 0 is a prefix test. The variable's runtime must not have logged a single
    // line, so it was not even loaded and then passed over.
    for (const std::string& line : s.received()) EXPECT_EQ(line.rfind("tagged", 0), std::string::npos) << line;
}

// The tagged variant answers 7, so that number shows the second variable's file was the one
// loaded.
TEST(RuntimeSearch, SecondVariableUsedWhenFirstNamesMissingFile) {
    Scenario s;
    s.set(vd::kRuntimeLibraryPathVar, p::join_path(s.root, "missing.bin"));
    s.set(vd::kRuntimeDllPathVar, s.place("tagged", p::join_path(s.root, "env")));
    EXPECT_EQ(only_result(s.run({"search"})), "loaded tag 7");
}

TEST(RuntimeSearch, EmptyAndMissingPathsLeaveNoText) {
    Scenario s;
    s.set(vd::kRuntimeLibraryPathVar, "");
    s.set(vd::kRuntimeDllPathVar, p::join_path(s.root, "missing.bin"));
    // The first "failed" is the host's own word for the outcome; the failure text starts at the
    // second. It is the general text because neither path left a more specific one.
    EXPECT_EQ(only_result(s.run({"search"})), "failed failed to load velmor_graphics runtime library for asset calls");
}

// A directory exists, so unlike a missing file it is handed to the loader, and the loader's error
// is kept together with the path.
TEST(RuntimeSearch, DirectoryCandidateGivesLoadFailure) {
    Scenario s;
    std::string dir = p::join_path(s.root, "adir");
    ASSERT_TRUE(vt::make_dirs(dir));
    s.set(vd::kRuntimeLibraryPathVar, dir);
    std::string out = only_result(s.run({"search"}));
    std::string prefix = "failed failed to load dynamic library " + dir + ": ";
    ASSERT_EQ(out.rfind(prefix, 0), 0u) << out;
#if defined(_WIN32)
    // The error number is read back from the message and the whole tail is rebuilt from it, so the
    // check depends on neither a particular code nor the system's language.
    std::smatch m;
    std::string tail = out.substr(prefix.size());
    ASSERT_TRUE(std::regex_search(tail, m, std::regex(R"(\(os error (\d+)\)$)"))) << out;
    EXPECT_EQ(tail, p::describe_os_error(static_cast<uint32_t>(std::stoul(m[1].str()))));
#else
    // The wording belongs to the platform's loader, so the test asks just that some text follows
    // the path.
    EXPECT_GT(out.size(), prefix.size());
#endif
}

TEST(RuntimeSearch, WrongAbiRejectedUnloadedAndSearchGoesOn) {
    Scenario s;
    std::string rejected = s.place("abi2", s.exe_dir);
    // From a/b this is reached through the parent directory a, and it is tried after the
    // executable's own directory.
    s.place("complete", join(s.root, {"a", "runtime", "build", "bin", "Debug"}));
    EXPECT_EQ(only_result(s.run({"search"})), "loaded tag 1");
    std::vector<std::string> got = s.received();
    ASSERT_TRUE(contains(got, "abi2 unload"));
    // The two comparisons fix the order: the version is asked, the runtime is unloaded, and then
    // the next candidate is loaded.
    EXPECT_LT(index_of(got, "abi2 velmor_graphics_runtime_abi_version"), index_of(got, "abi2 unload"));
    EXPECT_LT(index_of(got, "abi2 unload"), index_of(got, "complete load"));
    // The host's poll_reload(0), which prints the tag, must reach the accepted runtime alone.
    EXPECT_FALSE(contains(got, "abi2 velmor_gfx_poll_reload 0"));
}

TEST(RuntimeSearch, RejectionTextsAndTheLaterOneIsKept) {
    struct Case {
        const char* variant;
        // Empty marks the variant that fails on a missing symbol: that text names the symbol and
        // not the candidate's path.
        std::string expected;  // after the candidate's path
    } cases[] = {
        {"abi2", ": expected ABI 3, found 2"},
        {"no_abi", ": missing ABI version"},
        {"no_dump_bmp", ""},
    };
    // Each case gets its own tree, so neither a placed runtime nor a log line carries over to the
    // next.
    for (const Case& c : cases) {
        Scenario s;
        std::string path = s.place(c.variant, s.exe_dir);
        std::string want = c.expected.empty() ? "failed failed to resolve symbol velmor_gfx_dump_bmp"
                                              : "failed incompatible velmor graphics runtime " + path + c.expected;
        EXPECT_EQ(only_result(s.run({"search"})), want) << c.variant;
        EXPECT_TRUE(contains(s.received(), std::string(c.variant) + " unload")) << c.variant;
    }
    // Two failures: the later candidate's text is the one kept.
    Scenario s;
    s.place("abi2", s.exe_dir);
    std::string later = s.place("no_abi", join(s.root, {"a", "runtime", "build", "bin", "Release"}));
    EXPECT_EQ(only_result(s.run({"search"})),
              "failed incompatible velmor graphics runtime " + later + ": missing ABI version");
}

TEST(RuntimeSearch, CandidatesFromTheProcessAndTheSourceDirectory) {
    Scenario s;
    // s/x/y/../.. is s, so a build under s/runtime is what the search finds from the source
    // directory.
    std::string own = s.place("tagged", join(s.root, {"s", "runtime", "build", "bin", "Debug"}));
    // POSIX resolves ".." through real directories, so x/y must exist for the candidate's path to
    // open.
    ASSERT_TRUE(vt::make_dirs(join(s.root, {"s", "x", "y"})));  // a source directory exists
    s.set(vd::kRuntimeLibraryPathVar, "first");
    s.set(vd::kRuntimeDllPathVar, "second");
    std::vector<std::string> out = s.run({"where", "candidates", "search"});
    // Guards the fixed indexes 0 to 4 and those counted from the end.
    ASSERT_GE(out.size(), 6u);
    // Taken from the host's answer and not from s.exe_dir, as the library may spell the same
    // directory differently.
    std::string exe_dir = out[0].substr(std::string("exe-dir ").size());
    EXPECT_EQ(out[1], "candidate " + p::join_path(exe_dir, p::kRuntimeFileName));
    EXPECT_EQ(out[2], "candidate first");
    EXPECT_EQ(out[3], "candidate second");
    EXPECT_EQ(out[4], "candidate " + join(exe_dir, {"runtime", "build", "bin", p::kRuntimeFileName}));
    // The source directory's candidate keeps its ".." and comes after the bare name.
    std::string source = join(s.root, {"s", "x", "y", "..", "..", "runtime", "build", "bin", "Debug", p::kRuntimeFileName});
    // Counted from the end: the search result is last, the source directory's candidate before it,
    // the bare name before that. Just the Debug file was placed, so the bin and Release paths are
    // not listed, whereas "first" and "second" are listed without existing.
    ASSERT_EQ(out[out.size() - 3], std::string("candidate ") + p::kRuntimeFileName);
    EXPECT_EQ(out[out.size() - 2], "candidate " + source);
    EXPECT_EQ(out.back(), "loaded tag 7");
    EXPECT_TRUE(p::path_exists(own));
}

TEST(RuntimeSearch, SourceDirectoryCandidatesOnlyWhereTheBuildRecordsOne) {
    struct Case {
        const char* host;
        std::string recorded;  // empty: none
    } cases[] = {
        {VELMOR_SCENARIO_HOST_NAME, VELMOR_TEST_RECORDED_SOURCE_DIR},
        {VELMOR_UNRECORDED_HOST_NAME, ""},
    };
    for (const Case& c : cases) {
        Scenario s(c.host);
        s.override_source_dir = false;
        // With every file taken to exist, the list does not depend on what is on disk.
        std::vector<std::string> out = s.run({"candidates-any"});
        std::vector<std::string> want_tail = {std::string("candidate ") + p::kRuntimeFileName};
        // A recorded directory makes the expected tail four entries long. Without one it is the
        // bare name alone, which proves that nothing follows it.
        if (!c.recorded.empty()) {
            std::string bin = join(c.recorded, {"..", "..", "runtime", "build", "bin"});
            for (std::string file : {p::join_path(bin, p::kRuntimeFileName), join(bin, {"Release", p::kRuntimeFileName}),
                                     join(bin, {"Debug", p::kRuntimeFileName})}) {
                want_tail.push_back("candidate " + file);
            }
        }
        // Keeps the iterator subtraction below from going before begin().
        ASSERT_GE(out.size(), want_tail.size()) << c.host;
        EXPECT_EQ(std::vector<std::string>(out.end() - static_cast<std::ptrdiff_t>(want_tail.size()), out.end()),
                  want_tail)
            << c.host;
    }
}

// No other place the search looks at holds a runtime, so the outcome rests on how the platform's
// loader treats a bare name.
TEST(RuntimeSearch, RuntimeOnlyInWorkingDirectory) {
    Scenario s;
    s.cwd = p::join_path(s.root, "cwd");
    s.place("tagged", s.cwd);
    std::string out = only_result(s.run({"search"}));
#if defined(_WIN32)
    // The bare name passes its existence test and the loader finds it there.
    EXPECT_EQ(out, "loaded tag 7");
#else
    // dlopen does not look in the working directory for a bare name.
    std::string prefix = std::string("failed failed to load dynamic library ") + p::kRuntimeFileName + ": ";
    EXPECT_EQ(out.rfind(prefix, 0), 0u) << out;
    EXPECT_GT(out.size(), prefix.size());
#endif
}

TEST(RuntimeSearch, ConcurrentFirstCallsRunOneSearch) {
    Scenario s;
    s.place("complete", s.exe_dir);
    // The host compares the addresses of the results its 8 threads got, so "same result" means one
    // shared object.
    EXPECT_EQ(s.run({"race"}), (std::vector<std::string>{"same result", "loaded tag 1"}));
    std::vector<std::string> got = s.received();
    // A shared result would not rule out a second load, so the runtime's own log is counted too.
    EXPECT_EQ(std::count(got.begin(), got.end(), "complete load"), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), "complete velmor_graphics_runtime_abi_version"), 1);
}

TEST(RuntimeSearch, FailureIsFinalEvenWhenRuntimeAppears) {
    Scenario s;
    std::string dest = p::join_path(s.exe_dir, p::kRuntimeFileName);
    // The runtime is put beside the executable, the first place searched, after the first search
    // has failed. Both later steps run in the same process and must still give the old failure.
    std::vector<std::string> out = s.run({"search", "place", vt::fake_runtime("complete"), dest, "search", "report"});
    std::string failed = "failed failed to load velmor_graphics runtime library for asset calls";
    std::string reported = "reported failed to load velmor_graphics runtime library for asset calls";
    // report makes two calls, and each one reports the failure anew before answering its fallback
    // 0.
    EXPECT_EQ(out, (std::vector<std::string>{failed, "placed", failed, reported, "answer 0", reported, "answer 0"}));
    EXPECT_TRUE(s.received().empty());
}

// The skipped call answers its fallback -5 and leaves the state at not_started. The next call then
// searches and gets 2, which shows that a runtime was there to be found all along.
TEST(Forwarding, ConversionFailureDoesNotStartSearch) {
    Scenario s;
    s.place("complete", s.exe_dir);
    EXPECT_EQ(s.run({"convert-fails"}),
              (std::vector<std::string>{"skipped -5 state not_started", "channels 2 state complete"}));
}

TEST(Forwarding, RequiredAndOptionalEntryPoints) {
    // Where required_only lacks an entry point, the plain calls answer 0, storage_load_i32 answers
    // the 7 it was given as fallback, and try_call reports "absent". dump_bmp and measure answer
    // the same in both variants.
    struct Case {
        const char* variant;
        std::vector<std::string> out;
    } cases[] = {
        {"complete",
         {"audio_init 1", "dump_bmp 11", "dump_png 12", "try_channels 2", "stop called", "measure 18.750000",
          "storage_load_i32 42"}},
        {"required_only",
         {"audio_init 0", "dump_bmp 11", "dump_png 0", "try_channels absent", "stop absent", "measure 18.750000",
          "storage_load_i32 7"}},
    };
    for (const Case& c : cases) {
        Scenario s;
        s.place(c.variant, s.exe_dir);
        EXPECT_EQ(s.run({"entries"}), c.out) << c.variant;
        std::vector<std::string> got = s.received();
        std::string v = c.variant;
        EXPECT_TRUE(contains(got, v + " velmor_gfx_dump_bmp shot.bmp")) << v;
        EXPECT_TRUE(contains(got, v + " velmor_gfx_release_sprite 77")) << v;
        EXPECT_TRUE(contains(got, v + " velmor_measure_text 3 hi")) << v;
        // Comparing two bools checks both directions: the line must be there for complete and must
        // be missing for required_only.
        EXPECT_EQ(contains(got, v + " velmor_audio_init 1 2 3"), v == "complete");
        EXPECT_EQ(contains(got, v + " velmor_audio_stop 9"), v == "complete");
    }
}

}  // namespace
