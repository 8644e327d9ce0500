// A runtime that calls the library's forwarding exports back, on the thread
// that runs the first search (from its load-time code or its ABI function)
// or from an entry point afterwards. One host process per case, each with
// its own first search; a host that hangs ends itself (hang_guard.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bridge/dispatch.h"
#include "bridge/hang_guard.h"
#include "bridge/loader.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace p = vd::platform;

namespace {

struct HostRun {
    std::vector<std::string> out;  // the host's answers
    std::string err;
    std::vector<std::string> log;  // what the runtime did and got back
};

HostRun run_host(const std::string& call_back) {
    const std::string root = vt::make_temp_dir("bridge_reentry");
    const std::string log = p::join_path(root, "log");
    // Far from any runtime build: only the variable finds one.
    const std::string host = p::join_path(root, VELMOR_REENTRY_HOST_NAME);
    EXPECT_TRUE(vt::copy_file(p::join_path(vt::this_executable_dir(), VELMOR_REENTRY_HOST_NAME), host));
#if defined(_WIN32)
    EXPECT_TRUE(vt::copy_file(p::join_path(vt::this_executable_dir(), VELMOR_DYNLOAD_FILE_NAME),
                              p::join_path(root, VELMOR_DYNLOAD_FILE_NAME)));
#endif
    vt::ProcessResult r = vt::run_process(host, {},
                                          {{vd::kRuntimeLibraryPathVar, vt::fake_runtime("calls_back")},
                                           {vd::kRuntimeDllPathVar, std::nullopt},
                                           {"VELMOR_ASSET_EXTERN_SEAM_EVIDENCE", std::nullopt},
                                           {"VELMOR_FAKE_RUNTIME_LOG", log},
                                           {"VELMOR_FAKE_CALL_BACK", call_back}},
                                          root);
    EXPECT_NE(r.exit_code, vt::kHangExitCode) << call_back << ": " << r.err;
    EXPECT_EQ(r.exit_code, 0) << call_back << ": " << r.err;
    HostRun run{vt::text_lines(r.out), r.err, vt::text_lines(vt::read_file(log))};
    vt::remove_tree(root);
    return run;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

const std::vector<std::string> kHostAnswers = {"load_sprite 109", "poll_reload 9"};  // the runtime's tag is 9

// Inside the search the runtime is not there yet: every nested call answers
// its default, the sprite loader reports that like any failed search, and
// the outer search goes on to load the runtime.
TEST(Reentry, CallsFromInsideTheSearchAnswerTheirDefaults) {
    for (const char* place : {"load", "abi"}) {
        HostRun r = run_host(place);
        EXPECT_EQ(r.out, kHostAnswers) << place;
        EXPECT_EQ(r.err, "gfx_load_sprite failed: " + std::string(vd::kSearchInProgress) + "\n") << place;
        EXPECT_TRUE(contains(r.log, "calls_back calls back from " + std::string(place) +
                                        ": poll_reload 0 channels 0 load_sprite 0"))
            << place;
        // Nothing nested reached the runtime; the host's calls did.
        EXPECT_FALSE(contains(r.log, "calls_back velmor_gfx_poll_reload 5")) << place;
        EXPECT_FALSE(contains(r.log, "calls_back velmor_gfx_load_sprite nested.png 2 3")) << place;
        EXPECT_TRUE(contains(r.log, "calls_back velmor_gfx_load_sprite outer.png 4 4")) << place;
    }
}

// The search calls no entry point besides the ABI function, so the first
// one a runtime can call back from runs after the search: the nested calls
// find the runtime and reach it.
TEST(Reentry, CallsFromAnEntryPointReachTheRuntime) {
    HostRun r = run_host("entry");
    EXPECT_EQ(r.out, kHostAnswers);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(contains(r.log, "calls_back calls back from entry: poll_reload 9 channels 2 load_sprite 109"));
    EXPECT_TRUE(contains(r.log, "calls_back velmor_gfx_load_sprite nested.png 2 3"));
}

// Only the searching thread is answered early: another thread's first call,
// made while the search runs, waits for the runtime. The runtime starts that
// thread before its own nested calls, so the call normally lands inside the
// search; landing after it is no false failure, only a weaker run.
TEST(Reentry, OtherThreadsStillWaitForTheSearch) {
    HostRun r = run_host("abi,thread");
    EXPECT_EQ(r.out, kHostAnswers);
    EXPECT_TRUE(contains(r.log, "calls_back other thread: poll_reload 9"));
    EXPECT_TRUE(contains(r.log, "calls_back velmor_gfx_poll_reload 6"));
    EXPECT_TRUE(contains(r.log, "calls_back calls back from abi: poll_reload 0 channels 0 load_sprite 0"));
}

}  // namespace
