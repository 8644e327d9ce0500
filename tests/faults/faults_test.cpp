// The evidence file and standard output failing under the library. Each case
// runs in a child process (this executable again, before the test framework
// starts): the child breaks its surroundings, calls the library, and says on
// standard output what each call answered; the parent reads that, standard
// error and the evidence file.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/evidence.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "velmor_dynload.h"

namespace p = vd::platform;

namespace {

constexpr int32_t kBase = 0x49000000;

std::string env_or_empty(const char* name) { return p::read_env(name).value_or(""); }

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string item; std::getline(in, item, sep);) out.push_back(item);
    return out;
}

// One evidence record: 11 when it was written, 0 otherwise.
int record() { return velmor_jit_gfx_dump_bmp(kBase + 2); }

// Steps from VELMOR_TEST_STEPS, on the directory VELMOR_TEST_DIR and the
// evidence path: mkdir, rmdir, ro, rw (the file's permission), romount,
// rwmount (the directory as a read-only bind mount), record.
void run_evidence_steps() {
    std::string dir = env_or_empty("VELMOR_TEST_DIR");
    std::string path = env_or_empty(vd::kEvidenceVariable);
    velmor_jit_upsert_string_literal(kBase + 2, "a.bmp");
    for (const std::string& step : split(env_or_empty("VELMOR_TEST_STEPS"), ',')) {
        if (step == "mkdir") vt::make_dirs(dir);
        else if (step == "rmdir") vt::remove_tree(dir);
        else if (step == "ro") vt::set_read_only(path, true);
        else if (step == "rw") vt::set_read_only(path, false);
        else if (step == "romount" || step == "rwmount") {
            if (!vt::set_read_only_mount(dir, step == "romount")) {
                std::printf("unsupported\n");
                std::exit(0);
            }
        }
        else if (step == "record") std::printf("%d\n", record());
        std::fflush(stdout);
    }
}

// Breaks standard output as VELMOR_TEST_BREAK says, then prints.
void run_broken_stdout() {
    std::string how = env_or_empty("VELMOR_TEST_BREAK");
    velmor_jit_upsert_string_literal(kBase + 1, "hi");
    if (!vt::break_stdout(how)) {
        std::fputs("could not break standard output\n", stderr);
        std::exit(90);
    }
    // Each print finds bytes in the C runtime's stream, which the library
    // flushes first: with flush_fails that flush fails every time.
    std::fputs("pending", stdout);
    velmor_jit_print_i32(42);
    std::fputs("pending", stdout);
    velmor_jit_print_string(kBase + 1);
    // Reached only when the writes went through.
    std::fputs("pending", stdout);
    bool flush_still_fails = std::fflush(stdout) != 0;
    std::fprintf(stderr, "survived, flush %s\n", flush_still_fails ? "fails" : "works");
    std::exit(0);
}

const int kChild = [] {
    std::string mode = env_or_empty("VELMOR_TEST_CHILD");
    if (mode == "evidence") {
        run_evidence_steps();
        std::exit(0);
    }
    if (mode == "stdout") run_broken_stdout();
    return 0;
}();

struct EvidenceRun {
    std::vector<std::string> answers;
    std::vector<std::string> errors;  // standard error, line by line
    std::string file;                 // the evidence file afterwards
};

// read_back: false for a device, whose reading never ends.
EvidenceRun run_evidence(const std::string& dir, const std::string& path, const std::string& steps,
                         bool read_back = true) {
    vt::ProcessResult r = vt::run_process(vt::this_executable(), {},
                                          {{"VELMOR_TEST_CHILD", "evidence"},
                                           {"VELMOR_TEST_DIR", dir},
                                           {"VELMOR_TEST_STEPS", steps},
                                           {vd::kEvidenceVariable, path}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EvidenceRun out;
    for (std::string& line : split(r.out, '\n')) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.answers.push_back(line);
    }
    out.errors = split(r.err, '\n');
    if (read_back) out.file = vt::read_file(path);
    return out;
}

const std::string kLine = std::string(vd::kEvidenceTag) + "\tdump_bmp\t612e626d70\t11\n";

// "asset extern seam recorder failed to open {path}: {message} (os error {code})",
// with the message the system gives for the code.
void expect_open_failure(const std::string& line, const std::string& path) {
    std::string prefix = "asset extern seam recorder failed to open " + path + ": ";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    std::smatch m;
    std::string tail = line.substr(prefix.size());
    ASSERT_TRUE(std::regex_search(tail, m, std::regex(R"(\(os error (\d+)\)$)"))) << line;
    EXPECT_EQ(tail, p::describe_os_error(static_cast<uint32_t>(std::stoul(m[1].str()))));
}

TEST(EvidenceFaults, DirectoryRemovedBetweenRecords) {
    std::string root = vt::make_temp_dir("faults_evidence");
    std::string dir = p::join_path(root, "d");
    std::string path = p::join_path(dir, "evidence.tsv");
    EvidenceRun r = run_evidence(dir, path, "mkdir,record,record,rmdir,record,record,mkdir,record");
    EXPECT_EQ(r.answers, (std::vector<std::string>{"11", "11", "0", "0", "11"}));
    ASSERT_EQ(r.errors.size(), 2u);
    for (const std::string& e : r.errors) expect_open_failure(e, path);
    // The directory went with its file; the record after it came back lands.
    EXPECT_EQ(r.file, kLine);
    vt::remove_tree(root);
}

TEST(EvidenceFaults, ReadOnlyFileKeepsItsContent) {
    // A process that permissions do not stop (root) gets a read-only file
    // system under the file instead: the open fails just the same.
    const bool privileged = vt::permissions_are_ignored();
    std::string root = vt::make_temp_dir("faults_evidence");
    std::string path = p::join_path(root, "evidence.tsv");
    vt::write_file(path, "earlier content\n");
    EvidenceRun r = run_evidence(root, path,
                                 privileged ? "record,romount,record,record,rwmount,record" : "record,ro,record,record,rw,record");
    if (privileged && r.answers.size() >= 2 && r.answers[1] == "unsupported") {
        vt::remove_tree(root);
        GTEST_SKIP() << "permissions do not stop this process (root) and it cannot mount a read-only file system "
                        "either; the directory case covers a failing open";
    }
    EXPECT_EQ(r.answers, (std::vector<std::string>{"11", "0", "0", "11"}));
    ASSERT_EQ(r.errors.size(), 2u);
    for (const std::string& e : r.errors) expect_open_failure(e, path);
    EXPECT_EQ(r.file, "earlier content\n" + kLine + kLine);
    vt::remove_tree(root);
}

TEST(EvidenceFaults, PathNamingADirectory) {
    std::string root = vt::make_temp_dir("faults_evidence");
    std::string path = p::join_path(root, "evidence.tsv");
    ASSERT_TRUE(vt::make_dirs(path));
    // VELMOR_TEST_DIR is the directory of that name: once it is gone the
    // path can be a file.
    EvidenceRun r = run_evidence(path, path, "record,record,rmdir,record");
    EXPECT_EQ(r.answers, (std::vector<std::string>{"0", "0", "11"}));
    ASSERT_EQ(r.errors.size(), 2u);
    for (const std::string& e : r.errors) expect_open_failure(e, path);
    EXPECT_EQ(r.file, kLine);
    vt::remove_tree(root);
}

// A device that takes the open and refuses every byte, as a full disk does:
// each record fails, silently, and the export answers its default.
TEST(EvidenceFaults, FailedWriteAnswersTheDefault) {
#if defined(_WIN32)
    const std::string full = "Z:\\dev\\full";  // Wine's drive Z: is the Linux root
#else
    const std::string full = "/dev/full";
#endif
    EvidenceRun r = run_evidence("", full, "record,record", false);
    if (!r.errors.empty() && r.errors.front().find("failed to open") != std::string::npos) {
        // Windows itself has no such device.
        GTEST_SKIP() << r.errors.front() << ": nothing here makes a write fail after its open";
    }
    EXPECT_EQ(r.answers, (std::vector<std::string>{"0", "0"}));
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
}

vt::ProcessResult run_broken(const std::string& how) {
    return vt::run_process(vt::this_executable(), {}, {{"VELMOR_TEST_CHILD", "stdout"}, {"VELMOR_TEST_BREAK", how}});
}

TEST(StdoutFaults, FailedWriteIsFatal) {
    for (const char* how : {"closed", "broken_pipe_ignored"}) {
        vt::ProcessResult r = run_broken(how);
        EXPECT_NE(r.exit_code, 0) << how;
        EXPECT_NE(r.exit_code, 90) << how << ": " << r.err;
        // The library's message, and nothing after it: the first write ended
        // the process.
        EXPECT_EQ(r.err, "velmor_dynload: fatal error: failed to write to standard output\n") << how;
    }
}

TEST(StdoutFaults, BrokenPipeFollowsTheHostsSignalDisposition) {
    vt::ProcessResult r = run_broken("broken_pipe");
#if defined(_WIN32)
    // No signal: the write fails and the library says so.
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.err, "velmor_dynload: fatal error: failed to write to standard output\n");
#else
    // SIGPIPE left at its default ends the process at the first write, as it
    // would for any write of the host's own; the library does not override
    // the host's choice.
    EXPECT_EQ(r.exit_code, 128 + SIGPIPE);
    EXPECT_EQ(r.err, "");
#endif
}

TEST(StdoutFaults, FlushFailureIsIgnored) {
    vt::ProcessResult r = run_broken("flush_fails");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string err = r.err;
    std::erase(err, '\r');  // the child's stderr is a text stream on Windows
    EXPECT_EQ(err, "survived, flush fails\n");
    // The bytes stuck in the C runtime's stream never arrive; the library's do.
    EXPECT_EQ(r.out, "42hi");
}

}  // namespace
