/*
 * Checks the evidence recorder and the parser for its lines: a tag, an event name and rendered
 * fields, separated by tabs. Plain calls cover rendering and parsing, while the EvidenceFile
 * fixture points the environment variable at a fresh temporary file and reads back what was
 * appended. The variable belongs to the whole process, so the fixture clears it after each test.
 * Failed opens run in a child process, because their result is text on standard error.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "bridge/evidence.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace {

// The final newline ends the last line and does not add an empty one. An unfinished last line
// would still be returned, so exact file contents are compared as whole strings elsewhere.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string l;
    while (std::getline(ss, l)) out.push_back(l);
    return out;
}

// Floats are written as the decimal value of their 32 bits, which keeps cases that decimal text
// could lose: -0.0f has only the top bit set and gives 2147483648.
TEST(EvidenceRendering, DecHexBits) {
    EXPECT_EQ(vd::render_dec(0), "0");
    EXPECT_EQ(vd::render_dec(-1), "-1");
    EXPECT_EQ(vd::render_dec(INT32_MIN), "-2147483648");
    EXPECT_EQ(vd::render_hex(""), "");
    EXPECT_EQ(vd::render_hex("a.png"), "612e706e67");
    // The length is passed because the text begins with a zero byte, where a plain C string would
    // end.
    EXPECT_EQ(vd::render_hex(std::string("\x00\xff\x10", 3)), "00ff10");
    EXPECT_EQ(vd::render_bits(18.75f), "1100349440");
    EXPECT_EQ(vd::render_bits(44.5f), "1110573056");
    EXPECT_EQ(vd::render_bits(12.25f), "1094975488");
    EXPECT_EQ(vd::render_bits(-0.0f), "2147483648");
}

// Uses INT32_MIN, a zero byte and the largest 32-bit pattern, where a parser that is one step too
// narrow would fail.
TEST(EvidenceParse, ReadsBackEveryRenderingAtItsEdges) {
    std::string reason;
    auto r = vd::parse_evidence_line("velmor.asset_extern.v1\tmeasure_text\t-2147483648\t00ff\t4294967295", reason);
    ASSERT_TRUE(r) << reason;
    EXPECT_EQ(r->event->name, "measure_text");
    ASSERT_EQ(r->values.size(), 3u);
    EXPECT_EQ(r->values[0].dec, INT32_MIN);
    EXPECT_EQ(r->values[1].bytes, std::string("\x00\xff", 2));
    // All bits set is a NaN when read as a float and would not compare equal to itself, so the
    // check compares the rendered bits.
    EXPECT_EQ(vd::render_bits(r->values[2].bits), "4294967295");
    // Two tabs in a row enclose an empty field, which is a valid byte string of length 0 and must
    // still count as a field.
    r = vd::parse_evidence_line("velmor.asset_extern.v1\tdump_bmp\t\t11", reason);
    ASSERT_TRUE(r) << reason;
    EXPECT_EQ(r->values[0].bytes, "");
    EXPECT_EQ(r->values[1].dec, 11);
}

// Each value has one accepted spelling, so uppercase hex, "011", "-0" and "+1" are refused even
// though their meaning is clear. The numeric cases sit one past each limit, such as 2147483648 for
// an int32.
TEST(EvidenceParse, RefusesWhatTheRecorderNeverWrites) {
    const std::string tag = "velmor.asset_extern.v1\t";
    const struct {
        std::string line;
        const char* reason;  // a part of the reason
    } cases[] = {
        {"", "wrong tag"},
        {"velmor.asset_extern.v2\tdump_bmp\t\t11", "wrong tag"},
        {"velmor.asset_extern.v1", "no event"},
        {tag + "draw_sprite\t1", "unknown event 'draw_sprite'"},
        {tag + std::string("dump\x01", 5), "unknown event"},
        {tag + "dump_bmp\t11", "dump_bmp has 1 fields, expected 2"},
        {tag + "dump_bmp\t\t11\t12", "dump_bmp has 3 fields, expected 2"},
        {tag + "dump_bmp", "dump_bmp has 0 fields, expected 2"},
        {tag + "dump_bmp\t612\t11", "odd number of hex digits in field 1"},
        {tag + "dump_bmp\t6G\t11", "not a lowercase hex digit in field 1"},
        {tag + "dump_bmp\t6A\t11", "not a lowercase hex digit in field 1"},
        {tag + "dump_bmp\t\t011", "not a decimal int32 in field 2"},
        {tag + "dump_bmp\t\t-0", "not a decimal int32 in field 2"},
        {tag + "dump_bmp\t\t+1", "not a decimal int32 in field 2"},
        {tag + "dump_bmp\t\t2147483648", "not a decimal int32 in field 2"},
        {tag + "dump_bmp\t\t-2147483649", "not a decimal int32 in field 2"},
        {tag + "dump_bmp\t\t", "tab at the end"},
        {tag + "dump_bmp\t\t11\r", "carriage return"},
        {tag + "measure_text_cached\t1\t4294967296", "not a decimal uint32 bit pattern in field 2"},
        {tag + "measure_text_cached\t1\t", "tab at the end"},
    };
    for (const auto& c : cases) {
        // Fresh for each case, so a reason left by the previous line cannot satisfy the search
        // below.
        std::string reason;
        EXPECT_FALSE(vd::parse_evidence_line(c.line, reason)) << c.line;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.line << " gave: " << reason;
    }
}

// Gives each test its own directory, with recording switched on before the body runs. The file
// itself does not exist until a test writes it or a record is appended.
class EvidenceFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = vt::make_temp_dir("evidence");
        path_ = vt::path_join(dir_, "evidence.tsv");
        vt::set_env(vd::kEvidenceVariable, path_);
    }
    void TearDown() override {
        // Cleared before the directory goes, so later code in this process does not record into a
        // removed path.
        vt::unset_env(vd::kEvidenceVariable);
        vt::remove_tree(dir_);
    }
    std::string dir_, path_;
};

TEST_F(EvidenceFile, AppendsWholeLinesAfterOldContent) {
    vt::write_file(path_, "old\n");
    // The recorder takes fields that are already rendered: 612e706e67 is "a.png" in hex and is
    // written as given. The tag, tabs and newline are added by the call.
    EXPECT_EQ(vd::append_evidence_record("load_sprite", {"612e706e67", "16", "8", "101"}),
              vd::RecordOutcome::written);
    EXPECT_EQ(vd::append_evidence_record("dump_bmp", {"", "11"}), vd::RecordOutcome::written);
    EXPECT_EQ(vt::read_file(path_),
              "old\n"
              "velmor.asset_extern.v1\tload_sprite\t612e706e67\t16\t8\t101\n"
              "velmor.asset_extern.v1\tdump_bmp\t\t11\n");
}

// A path remembered from the first record would send this one to the old file, and a remembered on
// state would still report written after the variable is gone.
TEST_F(EvidenceFile, VariableReadAfreshForEveryRecord) {
    EXPECT_TRUE(vd::evidence_mode_on());
    std::string other = vt::path_join(dir_, "other.tsv");
    vt::set_env(vd::kEvidenceVariable, other);
    EXPECT_EQ(vd::append_evidence_record("poll_reload", {"101", "1"}), vd::RecordOutcome::written);
    EXPECT_EQ(vt::read_file(other), "velmor.asset_extern.v1\tpoll_reload\t101\t1\n");
    vt::unset_env(vd::kEvidenceVariable);
    EXPECT_FALSE(vd::evidence_mode_on());
    EXPECT_EQ(vd::append_evidence_record("poll_reload", {"1", "0"}), vd::RecordOutcome::not_enabled);
}

// Each record must open the path again. A handle kept open would follow the renamed file, and the
// second record would land in moved.tsv.
TEST_F(EvidenceFile, FileMayBeRenamedOrDeletedBetweenRecords) {
    ASSERT_EQ(vd::append_evidence_record("dump_png", {"", "12"}), vd::RecordOutcome::written);
    std::string moved = vt::path_join(dir_, "moved.tsv");
    ASSERT_EQ(std::rename(path_.c_str(), moved.c_str()), 0);
    ASSERT_EQ(vd::append_evidence_record("dump_png", {"61", "12"}), vd::RecordOutcome::written);
    ASSERT_EQ(std::remove(path_.c_str()), 0);
    ASSERT_EQ(vd::append_evidence_record("dump_png", {"62", "12"}), vd::RecordOutcome::written);
    EXPECT_EQ(vt::read_file(path_), "velmor.asset_extern.v1\tdump_png\t62\t12\n");
    // Only the first record is there; the second went to a new file at the old path, which was
    // then deleted before the third.
    EXPECT_EQ(lines_of(vt::read_file(moved)).size(), 1u);
}

TEST_F(EvidenceFile, ConcurrentRecordsStayWholeAndNoneIsLost) {
    constexpr int kThreads = 8, kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, since the loop changes it while the threads are running.
        threads.emplace_back([t] {
            std::string tid = vd::render_dec(t);
            for (int i = 0; i < kEach; ++i) {
                // Forty copies of one letter per thread make a field of 80 hex digits, so text
                // mixed in from another thread would show as foreign digits.
                vd::append_evidence_record("load_font", {vd::render_hex(std::string(40, char('a' + t))), tid,
                                                         vd::render_dec(i)});
            }
        });
    }
    // All writers must be done before the file is read, or the line count below would depend on
    // timing.
    for (auto& th : threads) th.join();
    std::vector<std::string> lines = lines_of(vt::read_file(path_));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
    std::set<std::string> seen;
    for (const std::string& l : lines) {
        // tag, event, 80 hex digits of one letter, thread, index
        std::stringstream ss(l);
        std::string tag, event, hex, tid, idx, extra;
        std::getline(ss, tag, '\t');
        std::getline(ss, event, '\t');
        std::getline(ss, hex, '\t');
        std::getline(ss, tid, '\t');
        std::getline(ss, idx, '\t');
        // A sixth field would mean that two records ran together on one line.
        EXPECT_FALSE(std::getline(ss, extra, '\t'));
        ASSERT_EQ(tag, "velmor.asset_extern.v1");
        ASSERT_EQ(event, "load_font");
        int t = std::stoi(tid);
        // Rebuilds the letter from the thread number in the same line, so both fields must come
        // from one record.
        ASSERT_EQ(hex, vd::render_hex(std::string(40, char('a' + t))));
        // The set drops duplicates, so reaching 1600 entries means that each thread and index pair
        // was written, not just that the number of lines is right.
        seen.insert(tid + "/" + idx);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

// Runs in a child process so its standard error can be read.
TEST(EvidenceChild, RecordIntoUnopenablePath) {
    // In a normal run the variable is absent and the test is skipped; the parent tests select it
    // by filter and set the variable.
    if (!vd::platform::read_env("VELMOR_TEST_CHILD")) GTEST_SKIP() << "runs as a child only";
    bool failed = vd::append_evidence_record("dump_bmp", {"", "11"}) == vd::RecordOutcome::failed;
    // Hands the outcome to the parent as the exit code, 0 meaning that the record failed as
    // expected.
    std::exit(failed ? 0 : 1);
}

TEST(EvidenceOpenFailure, PrintsTheLineWithTheOsMessage) {
    std::string dir = vt::make_temp_dir("evidence_fail");
    // The paths fail in different ways, among them a file under a missing directory and a path
    // that is itself a directory, so the error text differs between them.
    struct Case {
        std::string path;
    } cases[] = {{vt::path_join(vt::path_join(dir, "missing"), "e.tsv")}, {""}, {dir}};
    for (const Case& c : cases) {
        vt::ProcessResult r =
            vt::run_process(vt::this_executable(), {"--gtest_filter=EvidenceChild.*"},
                            {{"VELMOR_TEST_CHILD", "1"}, {vd::kEvidenceVariable, c.path}});
        EXPECT_EQ(r.exit_code, 0) << c.path;
        // The OS text depends on the error; check the fixed parts and its shape.
        std::string prefix = "asset extern seam recorder failed to open " + c.path + ": ";
        // Fatal, because the substr and back calls below need the text to be at least this long.
        ASSERT_GE(r.err.size(), prefix.size()) << r.err;
        EXPECT_EQ(r.err.substr(0, prefix.size()), prefix);
        EXPECT_NE(r.err.find(" (os error "), std::string::npos) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
    }
    vt::remove_tree(dir);
}

// Opens the same path here first to learn the platform's error code, then expects the child to
// print exactly the text made from it. The test above checks only the fixed parts.
TEST(EvidenceOpenFailure, MissingDirectoryTextMatchesThePlatformMessage) {
    std::string dir = vt::make_temp_dir("evidence_fail2");
    std::string path = vt::path_join(vt::path_join(dir, "missing"), "e.tsv");
    vd::platform::AppendOpen probe = vd::platform::open_for_append(path);
    // If the open worked there would be no error to describe, so the test stops before starting
    // the child.
    ASSERT_FALSE(probe.ok);
    vt::ProcessResult r = vt::run_process(vt::this_executable(), {"--gtest_filter=EvidenceChild.*"},
                                          {{"VELMOR_TEST_CHILD", "1"}, {vd::kEvidenceVariable, path}});
    // Searched for inside the output rather than compared with all of it, so other text on
    // standard error does not matter.
    EXPECT_NE(r.err.find("asset extern seam recorder failed to open " + path + ": " +
                         vd::platform::describe_os_error(probe.error) + "\n"),
              std::string::npos)
        << r.err;
    vt::remove_tree(dir);
}

}  // namespace
