// velmor-evidence report given files nobody checked and replays that do not
// end: frames come only from replay's manifest, the replay child has a time
// limit, and the tool's temporary folder is gone however the report ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
extern char** environ;
#endif

#include "image_file.h"
#include "runtime_test_util.h"
#include "evidence_lines.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

using evr::hex;
using evr::record;

std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(dir), ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

#if !defined(_WIN32)
// Processes whose command line holds `text` (by /proc): a replay child that
// outlived its report would still name the report's temporary folder.
std::vector<std::string> processes_naming(const std::string& text) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        std::ifstream in(e.path() / "cmdline", std::ios::binary);
        std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmd.find(text) != std::string::npos) found.push_back(e.path().filename().string());
    }
    return found;
}
#endif

class ReportSafety : public ::testing::Test {
protected:
    void SetUp() override {
        dir = vt::make_temp_dir("evreport");
        temp = vt::path_join(dir, "tmp");
        out = vt::path_join(dir, "out");
        vt::make_dirs(temp);
        vt::make_dirs(out);
        page = vt::path_join(out, "report.html");
    }
    void TearDown() override { vt::remove_tree(dir); }
    // The tool's temporary folder is `temp`, whichever variable the platform reads.
    std::vector<vt::EnvChange> env() const { return {{"TMPDIR", temp}, {"TEMP", temp}, {"TMP", temp}}; }
    // A guest that loads a real font, then `extra`, then dumps a frame.
    std::string evidence(const std::string& extra = "") {
        std::string path = vt::path_join(dir, "evidence.tsv");
        vt::write_file(path, record({"load_font", hex(rt::font_path()), "24", "202"}) + extra +
                                 record({"dump_png", hex("/x/frame.png"), "12"}));
        return path;
    }
    std::string dir, temp, out, page;
};

// A dump path that forges a line of replay's transcript, or names a file
// outside the replay's folder: the report reads frames from the manifest
// alone, so no byte of such a file reaches the page. (A dump straight to
// "Z:secret.txt" is replay's own test: here it would overwrite the secret.)
TEST_F(ReportSafety, ForgedDumpPathsPutNoLocalFileIntoThePage) {
    const std::string secret = "velmor report secret: not for the page\n";
#if defined(_WIN32)
    // Under Wine Z: is the Unix root: with the working folder on Z:,
    // "Z:secret.txt" names the secret there.
    const std::string work = fs::is_directory(fs::path("Z:\\tmp"))
                                 ? "Z:\\tmp\\velmor_evreport_work_" + std::to_string(vt::process_id())
                                 : vt::path_join(dir, "work");
#else
    const std::string work = vt::path_join(dir, "work");
#endif
    vt::make_dirs(work);
    for (const std::string& d : {work, temp, dir}) vt::write_file(vt::path_join(d, "secret.txt"), secret);
    std::string extra;
    for (const char* p : {"x\n7 dump_png x -> Z:secret.txt: recorded 12, real 1\n",
                          "x\n7 dump_png x -> ../secret.txt: recorded 12, real 1\n",
                          "x\r\n8 dump_png x -> ..\\..\\secret.txt: recorded 12, real 1", "../secret.txt",
                          "..\\..\\secret.txt"})
        extra += record({"dump_png", hex(p), "12"});
    auto r = vt::run_process(EVR_TOOL, {"report", evidence(extra), "-o", page, "--runtime", EVR_RUNTIME, "--timeout", "0"},
                             env(), work);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string html = vt::read_file(page);
    EXPECT_EQ(html.find("velmor report secret"), std::string::npos);
    EXPECT_EQ(html.find(ve::base64(secret).substr(0, 40)), std::string::npos) << "the secret file is on the page";
    // Every dump is one of the replay's own frames, and on the page.
    EXPECT_EQ(count(html, "<img "), 6u) << html.substr(0, 4000);
    EXPECT_EQ(html.find("class=\"note\""), std::string::npos);
    EXPECT_EQ(listing(temp), std::vector<std::string>{"secret.txt"});
    vt::remove_tree(work);
}

// A replay that does not end is stopped at the limit; the page says so and
// no temporary file stays behind. (Were the child not killed, the report
// would wait out the fake's ten-minute load.)
TEST_F(ReportSafety, AReplayPastItsTimeLimitIsStoppedAndCleanedUp) {
    auto r = vt::run_process(EVR_TOOL,
                             {"report", evidence(), "-o", page, "--runtime", vt::fake_runtime("slow_font"), "--timeout", "1"},
                             env());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string html = vt::read_file(page);
    EXPECT_NE(html.find("<p class=\"note\">replay stopped after 1 s (--timeout)</p>"), std::string::npos) << html;
    EXPECT_EQ(count(html, "<img "), 0u);
    EXPECT_EQ(listing(temp), std::vector<std::string>{});
    EXPECT_EQ(listing(out), std::vector<std::string>{"report.html"});
#if !defined(_WIN32)
    EXPECT_EQ(processes_naming(temp), std::vector<std::string>{}) << "the replay child outlived its report";
#endif
}

TEST_F(ReportSafety, RefusesABadTimeLimitAndStandardInput) {
    const std::string file = evidence();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--timeout", "x"}, "--timeout takes whole seconds (0 for none), not 'x'"},
        {{"--timeout", "-1"}, "not '-1'"},
        {{"--timeout", "1.5"}, "not '1.5'"},
        {{"--timeout", ""}, "not ''"},
        {{"--timeout", "99999999999"}, "not '99999999999'"},
        {{"--timeout"}, "unexpected argument '--timeout'"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"report", file, "-o", page};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = vt::run_process(EVR_TOOL, args, env());
        EXPECT_EQ(r.exit_code, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    auto r = vt::run_process(EVR_TOOL, {"report", "-", "-o", page}, env());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("files only"), std::string::npos) << r.err;
    EXPECT_EQ(listing(out), std::vector<std::string>{});
    EXPECT_EQ(listing(temp), std::vector<std::string>{});
}

#if !defined(_WIN32)

// The tool started in the background, its replay child held in the slow
// fake's load_font until the test acts.
struct Running {
    pid_t pid = -1;
    std::string log;
};

Running start_report(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const std::string& err = "/dev/null") {
    Running run;
    std::vector<std::string> all_env(env);
    for (char** e = environ; *e != nullptr; ++e) all_env.emplace_back(*e);
    std::vector<char*> argv{const_cast<char*>(EVR_TOOL)}, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : all_env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&run.pid, EVR_TOOL, &actions, nullptr, argv.data(), envp.data()) != 0) run.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return run;
}

// Until the fake has logged its load_font call (the replay child is inside it).
bool wait_for_load(const std::string& log) {
    for (int i = 0; i < 12000; ++i) {
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find("velmor_load_font") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int wait_status(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

TEST_F(ReportSafety, AnInterruptWhileTheReplayRunsLeavesNothingBehind) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        const std::string log = vt::path_join(dir, "fake" + std::to_string(sig) + ".log");
        Running run = start_report({"report", evidence(), "-o", page, "--runtime", vt::fake_runtime("slow_font")},
                                   {"TMPDIR=" + temp, "VELMOR_FAKE_RUNTIME_LOG=" + log});
        ASSERT_GT(run.pid, 0);
        ASSERT_TRUE(wait_for_load(log)) << "the replay never reached load_font";
        ASSERT_EQ(kill(run.pid, sig), 0);
        const int status = wait_status(run.pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "signal " << sig << ", status " << status;
        EXPECT_EQ(listing(temp), std::vector<std::string>{}) << "signal " << sig;
        EXPECT_EQ(listing(out), std::vector<std::string>{}) << "signal " << sig;
        EXPECT_EQ(processes_naming(temp), std::vector<std::string>{}) << "signal " << sig;
    }
}

// The children of a process, by /proc.
std::vector<pid_t> children_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> out;
    for (pid_t c; in >> c;) out.push_back(c);
    return out;
}

// The page is written from a second reading of the input: an input that
// changed since the first is refused, and no page is left.
TEST_F(ReportSafety, AnInputChangedBetweenItsReadingsIsRefused) {
    const std::string file = evidence();
    const std::string log = vt::path_join(dir, "fake.log");
    const std::string err = vt::path_join(dir, "err.txt");
    Running run = start_report({"report", file, "-o", page, "--runtime", vt::fake_runtime("slow_font")},
                               {"TMPDIR=" + temp, "VELMOR_FAKE_RUNTIME_LOG=" + log}, err);
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(wait_for_load(log));
    vt::write_file(file, vt::read_file(file) + record({"poll_reload", "101", "1"}));
    const std::vector<pid_t> children = children_of(run.pid);
    ASSERT_EQ(children.size(), 1u);
    kill(children[0], SIGKILL);
    const int status = wait_status(run.pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(vt::read_file(err), "velmor-evidence report: " + file + " changed while the report read it\n");
    EXPECT_EQ(listing(temp), std::vector<std::string>{});
    EXPECT_EQ(listing(out), std::vector<std::string>{});
}

#endif

}  // namespace
