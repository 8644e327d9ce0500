// Runs each suite of forward_child in a process of its own, from a
// directory tree where no runtime can be found unless the scenario names
// one, and checks the suite passed and what it wrote to standard error.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/evidence.h"
#include "bridge/loader.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace p = vd::platform;

namespace {

// Each test builds one of these, adds the variables its case needs, and calls run, which starts
// the named suite in a child process and returns what the child wrote to standard error for an
// exact or line-by-line comparison. The environment begins with the runtime and evidence variables
// unset, so settings inherited from the developer's shell cannot change a result. Everything a
// scenario writes lives under its own temporary root, which goes away with it.
struct Scenario {
    std::string root = vt::make_temp_dir("forward_scenario");
    // Members are initialised in declaration order: log needs root, and env needs log, so these
    // three must keep their order.
    std::string log = vt::path_join(root, "log");
    std::vector<vt::EnvChange> env = {{vd::kRuntimeLibraryPathVar, std::nullopt},
                                      {vd::kRuntimeDllPathVar, std::nullopt},
                                      {vd::kEvidenceVariable, std::nullopt},
                                      {"VELMOR_FAKE_SPRITE_HANDLES", std::nullopt},
                                      {"VELMOR_FAKE_ECHO", std::nullopt},
                                      {"VELMOR_FAKE_RUNTIME_LOG", log}};

    ~Scenario() { vt::remove_tree(root); }

    // Appends after the default that unsets the same variable, so the later entry has to win when
    // the child's environment is built.
    void use_runtime(const std::string& variant) { env.push_back({vd::kRuntimeLibraryPathVar, vt::fake_runtime(variant)}); }
    void set(const char* name, const std::string& value) { env.push_back({name, value}); }

    // The suite's standard error; the suite itself must pass.
    std::string run(const std::string& suite) {
        // A copy of the child far from any runtime build, told to look for
        // the repository's runtime in a directory that does not exist.
        const std::string dir = p::join_path(p::join_path(root, "a"), "b");
        EXPECT_TRUE(vt::make_dirs(dir));
        const std::string child = p::join_path(dir, VELMOR_FORWARD_CHILD_NAME);
        EXPECT_TRUE(vt::copy_file(p::join_path(vt::this_executable_dir(), VELMOR_FORWARD_CHILD_NAME), child));
        vt::ProcessResult r = vt::run_process(
            child, {"--source-dir", vt::path_join(root, "s"), "--gtest_filter=" + suite + ".*"}, env, root);
        // Non-fatal checks, because a gtest ASSERT cannot be used in a function that returns a
        // value; the caller still compares the output after a failure here.
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        // A filter that matches nothing also exits with 0, so the count proves that exactly one
        // test ran.
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
        return r.err;
    }
};

TEST(ForwardScenarios, NoRuntime) {
    Scenario s;
    const std::string line = "gfx_load_sprite failed: " + std::string(vd::kNoRuntimeFound) + "\n";
    EXPECT_EQ(s.run("Missing"), line + line + line);
}

TEST(ForwardScenarios, RefusedCallsAreLazy) {
    Scenario s;
    s.use_runtime("complete");
    EXPECT_EQ(s.run("Lazy"), "gfx_load_sprite failed: unknown string handle 7\n");
}

TEST(ForwardScenarios, EmptyPushStartsTheSearch) {
    Scenario s;
    s.use_runtime("complete");
    EXPECT_EQ(s.run("EmptyPush"), "");
}

TEST(ForwardScenarios, RuntimeWithoutChannelQuery) {
    Scenario s;
    s.use_runtime("no_channels");
    EXPECT_EQ(s.run("NoChannels"), "");
}

TEST(ForwardScenarios, RuntimeWithRequiredEntryPointsOnly) {
    Scenario s;
    s.use_runtime("required_only");
    EXPECT_EQ(s.run("RequiredOnly"), "");
}

TEST(ForwardScenarios, EvidenceModeFromTheFirstCall) {
    Scenario s;
    s.use_runtime("complete");
    s.set(vd::kEvidenceVariable, vt::path_join(s.root, "evidence.tsv"));
    EXPECT_EQ(s.run("EvidenceFirst"), "");
}

TEST(ForwardScenarios, EvidenceFileThatCannotBeOpened) {
    const std::string missing_dir = vt::path_join(vt::path_join("no", "such"), "evidence.tsv");
    for (const std::string& value : {missing_dir, std::string()}) {
        // A fresh scenario per value, since env only grows.
        Scenario s;
        s.use_runtime("complete");
        s.set(vd::kEvidenceVariable, value);
        const std::vector<std::string> lines = vt::text_lines(s.run("EvidenceUnwritable"));
        EXPECT_EQ(lines.size(), 10u) << "value \"" << value << "\"";
        const std::string head = "asset extern seam recorder failed to open " + value + ": ";
        for (const std::string& line : lines) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. The system's wording in between is left open.
            EXPECT_EQ(line.rfind(head, 0), 0u) << line;
            EXPECT_NE(line.find(" (os error "), std::string::npos) << line;
            EXPECT_EQ(line.back(), ')') << line;
        }
        // The guards keep front and back off an empty vector, where they are undefined.
        EXPECT_EQ(lines.empty() ? "" : lines.front(), lines.empty() ? "" : lines.back());
    }
}

TEST(ForwardScenarios, SpriteLoadsTheRuntimeRefuses) {
    Scenario s;
    s.use_runtime("complete");
    s.set("VELMOR_FAKE_SPRITE_HANDLES", "0,0,5");
    // The three escaped bytes are U+FFFD in UTF-8. The literal is split after them because a hex
    // escape would otherwise swallow the b of b.png as another digit. The two zeros above match
    // these two lines; the 5 adds none.
    EXPECT_EQ(s.run("SpriteFails"),
              "gfx_load_sprite failed for a\xef\xbf\xbd" "b.png\n"
              "gfx_load_sprite failed for s.png\n");
}

}  // namespace
