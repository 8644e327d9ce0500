/*
 * Runs the built evidence tool as a child process on files in a temporary directory and compares
 * its exit code and output with the expected text. Tool owns that directory and starts the
 * program; rec and numbered build the record files, and one test lets the library write its own.
 * The tests expect exit code 0 for success or equal files, 1 for files that differ and 2 for bad
 * input or usage. The last test calls ve::align in this process and checks it against a plain
 * longest common subsequence table.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "align.h"
#include "bridge/evidence.h"
#include "support/guest_texts.h"
#include "support/test_support.h"

namespace {

const std::string kTag = "velmor.asset_extern.v1\t";

// Builds one well-formed line: tag, tab, fields, line feed. Cases that need a wrong line ending
// start from kTag instead.
std::string rec(const std::string& rest) { return kTag + rest + "\n"; }

struct Tool {
    std::string dir = vt::make_temp_dir("evidence_tool");
    ~Tool() { vt::remove_tree(dir); }

    std::string file(const std::string& name, const std::string& bytes) {
        const std::string path = vt::path_join(dir, name);
        vt::write_file(path, bytes);
        return path;
    }
    vt::ProcessResult run(const std::vector<std::string>& args, const std::string& stdin_path = "") {
        // The tool is looked up beside the test executable. The empty environment list changes
        // nothing, so the child inherits this process's variables.
        return vt::run_process(vt::path_join(vt::this_executable_dir(), VELMOR_EVIDENCE_TOOL_NAME), args, {}, "",
                               stdin_path);
    }
};

// Splits at line feeds without adding an empty line after a final one, while an empty line in the
// middle is kept as an empty string.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t lf = text.find('\n', at);
        out.push_back(text.substr(at, lf - at));
        at = lf == std::string::npos ? text.size() : lf + 1;
    }
    return out;
}

TEST(EvidenceDecode, EachRenderingDecodedAsTextAndJson) {
    // Paths and texts are stored in hex, floats as the decimal value of their 32 bits: 1100349440
    // is 0x41960000, which reads as 18.75, and 2147483648 is the sign bit alone, which reads as
    // -0.
    const struct {
        std::string record;
        std::string text;
        // JSON has no infinities or NaNs, so these are expected as strings. A text with malformed
        // bytes also carries text_hex, since its replacement characters no longer tell which bytes
        // were there.
        std::string json;
    } cases[] = {
        {"load_sprite\t612e706e67\t16\t-8\t101", R"(1 load_sprite path="a.png" width=16 height=-8 result=101)",
         R"({"record":1,"event":"load_sprite","path":"a.png","width":16,"height":-8,"result":101})"},
        // Quote, backslash, tab, line feed, carriage return, NUL, DEL.
        {"cache_text\t202\t225c090a0d007f\t303", R"(1 cache_text font=202 text="\"\\\t\n\r\x00\x7f" result=303)",
         R"({"record":1,"event":"cache_text","font":202,"text":"\"\\\t\n\r\u0000\u007f","result":303})"},
        // Valid UTF-8 (é, €, U+1F600) as it is; a lone continuation byte, a
        // truncated sequence, an overlong form and a surrogate byte by byte.
        {"cache_text\t1\tc3a9e282acf09f9880\t303", "1 cache_text font=1 text=\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\" result=303",
         "{\"record\":1,\"event\":\"cache_text\",\"font\":1,\"text\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",\"result\":303}"},
        {"cache_text\t1\t80e282c0afeda080\t303", R"(1 cache_text font=1 text="\x80\xe2\x82\xc0\xaf\xed\xa0\x80" result=303)",
         "{\"record\":1,\"event\":\"cache_text\",\"font\":1,\"text\":\"" + std::string(8 * 3 / 3, 'X') + "\",\"text_hex\":\"80e282c0afeda080\",\"result\":303}"},
        {"dump_png\t\t12", R"(1 dump_png path="" result=12)", R"({"record":1,"event":"dump_png","path":"","result":12})"},
        // Floats: shortest round trip, signed zero, subnormal, infinities, NaNs.
        {"measure_text\t202\t61\t1100349440", R"(1 measure_text font=202 text="a" result=18.75)",
         R"({"record":1,"event":"measure_text","font":202,"text":"a","result":18.75})"},
        {"measure_text_cached\t303\t1036831949", "1 measure_text_cached handle=303 result=0.1",
         R"({"record":1,"event":"measure_text_cached","handle":303,"result":0.1})"},
        {"measure_text_cached\t303\t2147483648", "1 measure_text_cached handle=303 result=-0",
         R"({"record":1,"event":"measure_text_cached","handle":303,"result":-0})"},
        {"measure_text_cached\t303\t1", "1 measure_text_cached handle=303 result=1e-45",
         R"({"record":1,"event":"measure_text_cached","handle":303,"result":1e-45})"},
        {"measure_text_cached_height\t303\t4286578688", "1 measure_text_cached_height handle=303 result=-inf",
         R"({"record":1,"event":"measure_text_cached_height","handle":303,"result":"-inf"})"},
        {"measure_text_cached\t303\t2143289344", "1 measure_text_cached handle=303 result=nan",
         R"({"record":1,"event":"measure_text_cached","handle":303,"result":"nan"})"},
        {"measure_text_cached\t303\t4286578689", "1 measure_text_cached handle=303 result=nan(0xff800001)",
         R"j({"record":1,"event":"measure_text_cached","handle":303,"result":"nan(0xff800001)"})j"},
    };
    Tool tool;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        const std::string path = tool.file("d" + std::to_string(n++), rec(c.record));
        vt::ProcessResult r = tool.run({"decode", path});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.text + "\n");
        r = tool.run({"decode", path, "--json"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::string want = c.json;
        // Each malformed byte is U+FFFD in the JSON text.
        const size_t x = want.find("XXXXXXXX");
        // The run of X stands for the eight malformed bytes of one case and becomes eight
        // replacement characters of three bytes each. Cases without it are compared as they are.
        if (x != std::string::npos) {
            std::string fffd;
            for (int i = 0; i < 8; ++i) fffd += "\xef\xbf\xbd";
            want.replace(x, 8, fffd);
        }
        EXPECT_EQ(r.out, want + "\n");
    }
}

TEST(EvidenceDecode, NumbersRecordsAndDecodesWhatTheLibraryRecords) {
    Tool tool;
    const std::string path = vt::path_join(tool.dir, "library.tsv");
    // The recorder is switched on for just these three calls. The variable is cleared before the
    // tool runs, because a child inherits it and later tests in this process would see it too.
    vt::set_env(vd::kEvidenceVariable, path);
    // The path holds a backslash, a tab and a byte that is not valid UTF-8, each of which has to
    // come back escaped in the first output line.
    velmor_jit_gfx_load_sprite(vt::guest_buffer(0x5e710001, "dir\\a\tb\xff.png"), 16, 8);
    velmor_jit_measure_text(202, vt::guest_literal(0x5e710002, "Hi"));
    velmor_jit_gfx_measure_text_cached_height(303);
    vt::unset_env(vd::kEvidenceVariable);
    const vt::ProcessResult r = tool.run({"decode", path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "1 load_sprite path=\"dir\\\\a\\tb\\xff.png\" width=16 height=8 result=101\n"
              "2 measure_text font=202 text=\"Hi\" result=18.75\n"
              "3 measure_text_cached_height handle=303 result=12.25\n");
}

TEST(EvidenceDecode, MalformedInputNamesLineAndReasonAndExitsTwo) {
    const std::string good = rec("dump_bmp\t61\t11");
    const struct {
        // Cases with NUL bytes pass their length, 11 or 10, because a string built from a bare
        // literal ends at the first NUL. The 0x7f literal is split before ELF because E would
        // otherwise count as a further hex digit.
        std::string bytes;
        std::string message;  // after "velmor-evidence: NAME:"
    } cases[] = {
        {good + "velmor.asset_extern.v2\tdump_bmp\t61\t11\n", "2: wrong tag (expected velmor.asset_extern.v1)"},
        {good + rec("draw_sprite\t1"), "2: unknown event 'draw_sprite'"},
        {good + rec("load_sprite\t61\t1\t101"), "2: load_sprite has 3 fields, expected 4"},
        {good + rec("dump_bmp\t616\t11"), "2: odd number of hex digits in field 1 (path)"},
        {good + rec("dump_bmp\t6G\t11"), "2: not a lowercase hex digit in field 1 (path)"},
        {good + rec("dump_bmp\t6A\t11"), "2: not a lowercase hex digit in field 1 (path)"},
        {good + kTag + "dump_bmp\t61\t11\r\n", "2: carriage return at the end of the line"},
        {good + rec("dump_bmp\t61\t11\t"), "2: tab at the end of the line"},
        {good + kTag + "dump_bmp\t61\t11", "2: no line feed at the end of the file"},
        {good + std::string("\x7f" "ELF\x02\x01\x00\x00\n\x00\xff", 11), "2: wrong tag (expected velmor.asset_extern.v1)"},
        {std::string("\x00\x01\x02\xfe\xff junk", 10), "1: no line feed at the end of the file"},
        {"\n", "1: wrong tag (expected velmor.asset_extern.v1)"},
    };
    Tool tool;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string path = tool.file("m" + std::to_string(n++), c.bytes);
        for (const char* command : {"decode", "stats"}) {
            const vt::ProcessResult r = tool.run({command, path});
            EXPECT_EQ(r.exit_code, 2) << command;
            EXPECT_EQ(r.err, "velmor-evidence: " + path + ":" + c.message + "\n") << command;
            // stats must print nothing at all for a bad file; what decode prints before the error
            // is left open here.
            if (std::string(command) == "stats") EXPECT_EQ(r.out, "");
        }
        const vt::ProcessResult d = tool.run({"diff", tool.file("good", good), path});
        EXPECT_EQ(d.exit_code, 2);
        EXPECT_EQ(d.out, "");
    }
}

TEST(EvidenceDecode, EmptyOrMissingFileOrBadUsageExitTwo) {
    Tool tool;
    // The recorder creates the file with its first record: an empty file is
    // not one it wrote.
    const std::string empty = tool.file("empty", "");
    vt::ProcessResult r = tool.run({"decode", empty});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "velmor-evidence: " + empty + ":1: empty file: no records\n");
    for (const char* command : {"stats", "diff"}) {
        std::vector<std::string> args{command, empty};
        if (std::string(command) == "diff") args.push_back(empty);
        EXPECT_EQ(tool.run(args).exit_code, 2) << command;
    }

    const std::string missing = vt::path_join(tool.dir, "missing");
    r = tool.run({"decode", missing});
    EXPECT_EQ(r.exit_code, 2);
    // rfind with position 0 tests for a prefix. The text after it is the system's own reason,
    // which differs between platforms.
    EXPECT_EQ(r.err.rfind("velmor-evidence: " + missing + ": cannot open: ", 0), 0u) << r.err;
    // Bad usage: a missing operand, an unknown option or command, a mapping without an equals sign
    // and one with nothing before it.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"decode"}, {"decode", empty, "--yaml"}, {"stats"}, {"diff", empty}, {"diff", empty, empty, "--map", "x"},
             {"diff", empty, empty, "--map", "=y"}, {"frobnicate"}}) {
        r = tool.run(args);
        EXPECT_EQ(r.exit_code, 2) << args[0];
        EXPECT_NE(r.err.find("velmor-evidence: "), std::string::npos);
    }
}

TEST(EvidenceDecode, StandardInputIsReadAsBytes) {
    Tool tool;
    const std::string good = rec("dump_bmp\t61\t11");
    vt::ProcessResult r = tool.run({"decode", "-"}, tool.file("in", good + good));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "1 dump_bmp path=\"a\" result=11\n2 dump_bmp path=\"a\" result=11\n");
    // No newline translation and no end-of-file byte on any platform.
    r = tool.run({"decode", "-"}, tool.file("crlf", good + kTag + "dump_bmp\t61\t11\r\n"));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "velmor-evidence: <stdin>:2: carriage return at the end of the line\n");
    r = tool.run({"stats", "-"}, tool.file("eof", good + "\x1a" + good));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "velmor-evidence: <stdin>:2: wrong tag (expected velmor.asset_extern.v1)\n");
    const std::string a = tool.file("a", good);
    EXPECT_EQ(tool.run({"diff", a, "-"}, a).exit_code, 0);
    EXPECT_EQ(tool.run({"diff", "-", a}, tool.file("b", good + good)).exit_code, 1);
}

TEST(EvidenceDecode, HugeFileFailsOnItsFirstBadLine) {
    Tool tool;
    const std::string path = tool.file("huge", rec("dump_bmp\t61\t11"));
    // Sparse: 2 GiB of zero bytes after the first record, never read whole.
    std::filesystem::resize_file(path, uint64_t{2} << 30);
    const vt::ProcessResult r = tool.run({"decode", path});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "velmor-evidence: " + path + ":2: line longer than 64 MiB\n");
    std::filesystem::remove(path);
}

// A file of n dump_bmp records numbered 0.. n-1, each with its own path.
std::string numbered(int n, const std::vector<std::pair<int, std::string>>& replace = {}) {
    // The tool counts records from 1, so index i is record i + 1: r7 is shown as record 8. An
    // entry in replace swaps the path at its index and leaves the number of records alone.
    std::string out;
    for (int i = 0; i < n; ++i) {
        std::string path = "r" + std::to_string(i);
        for (const auto& [at, with] : replace) {
            if (at == i) path = with;
        }
        out += rec("dump_bmp\t" + vd::render_hex(path) + "\t11");
    }
    return out;
}

TEST(EvidenceDiff, InsertedRecordIsOneInsertionWithContext) {
    Tool tool;
    const std::string a = tool.file("a", numbered(20));
    std::string inserted = numbered(20);
    const std::string extra = rec("poll_reload\t101\t1");
    inserted.insert(inserted.find(rec("dump_bmp\t" + vd::render_hex("r10") + "\t11")), extra);
    const std::string b = tool.file("b", inserted);
    const vt::ProcessResult r = tool.run({"diff", a, b});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // Three records of context on each side make records 8 to 13 of a, six in all, and seven in b.
    // Context lines carry a's numbers, so 11 appears twice: for the inserted record of b and for
    // r10 of a.
    EXPECT_EQ(r.out, "--- " + a + "\n+++ " + b +
                         "\n@@ -8,6 +8,7 @@\n"
                         "  8 dump_bmp path=\"r7\" result=11\n"
                         "  9 dump_bmp path=\"r8\" result=11\n"
                         "  10 dump_bmp path=\"r9\" result=11\n"
                         "+ 11 poll_reload sprite=101 result=1\n"
                         "  11 dump_bmp path=\"r10\" result=11\n"
                         "  12 dump_bmp path=\"r11\" result=11\n"
                         "  13 dump_bmp path=\"r12\" result=11\n"
                         "0 removed, 1 inserted\n");
}

TEST(EvidenceDiff, ReplacedRecordsShowRemovalsFirst) {
    Tool tool;
    // The record same splits the changes into two groups, which still share one hunk because only
    // one record lies between them.
    const std::string same = rec("measure_text\t202\t61\t1100349440"), last = rec("cache_text\t202\t61\t303");
    const std::string a = tool.file("a", rec("dump_bmp\t6131\t11") + rec("dump_bmp\t6132\t11") + same +
                                             rec("poll_reload\t101\t1") + last);
    const std::string b = tool.file("b", rec("dump_png\t6231\t12") + rec("dump_png\t6232\t12") + same + last);
    const vt::ProcessResult r = tool.run({"diff", a, b});
    EXPECT_EQ(r.exit_code, 1);
    // Removed lines are numbered by a and inserted ones by b. The last record is 5 in a and 4 in b
    // and is shown as 5.
    EXPECT_EQ(r.out, "--- " + a + "\n+++ " + b +
                         "\n@@ -1,5 +1,4 @@\n"
                         "- 1 dump_bmp path=\"a1\" result=11\n"
                         "- 2 dump_bmp path=\"a2\" result=11\n"
                         "+ 1 dump_png path=\"b1\" result=12\n"
                         "+ 2 dump_png path=\"b2\" result=12\n"
                         "  3 measure_text font=202 text=\"a\" result=18.75\n"
                         "- 4 poll_reload sprite=101 result=1\n"
                         "  5 cache_text font=202 text=\"a\" result=303\n"
                         "3 removed, 2 inserted\n");
}

TEST(EvidenceDiff, HunksJoinWhenTheirContextsMeet) {
    Tool tool;
    const std::string a = tool.file("a", numbered(40));
    // Context is three records. Changes at indexes 10 and 16 are records 11 and 17 with contexts
    // 8-14 and 14-20, joined as 8-20, 13 records. At 17 the second context starts at 15, right
    // after 14, and still joins. At 18 it starts at 16, record 15 is left out, and there are two
    // hunks.
    const struct {
        std::vector<std::pair<int, std::string>> changes;
        std::vector<std::string> headers;
    } cases[] = {
        {{{0, "x"}}, {"@@ -1,4 +1,4 @@"}},
        {{{39, "x"}}, {"@@ -37,4 +37,4 @@"}},
        {{{10, "x"}, {16, "y"}}, {"@@ -8,13 +8,13 @@"}},        // 5 same records between
        {{{10, "x"}, {17, "y"}}, {"@@ -8,14 +8,14 @@"}},        // 6: still one
        {{{10, "x"}, {18, "y"}}, {"@@ -8,7 +8,7 @@", "@@ -16,7 +16,7 @@"}},  // 7: two
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers[0]);
        const vt::ProcessResult r = tool.run({"diff", a, tool.file("b" + std::to_string(n++), numbered(40, c.changes))});
        EXPECT_EQ(r.exit_code, 1);
        std::vector<std::string> headers;
        for (const std::string& l : lines_of(r.out)) {
            if (l.rfind("@@", 0) == 0) headers.push_back(l);
        }
        EXPECT_EQ(headers, c.headers);
        EXPECT_NE(r.out.find(std::to_string(c.changes.size()) + " removed, " + std::to_string(c.changes.size()) +
                             " inserted\n"),
                  std::string::npos);
    }
}

TEST(EvidenceDiff, LinuxAndWindowsRunsCompareEqualOncePathsAreMapped) {
    Tool tool;
    // Both runs record the same events and results; only root and separator differ, so any
    // remaining difference comes from the paths.
    const auto run_of = [](const std::string& root, char sep) {
        std::string assets = root + sep + "assets" + sep;
        return rec("load_sprite\t" + vd::render_hex(assets + "x.png") + "\t16\t8\t101") +
               rec("load_font\t" + vd::render_hex(assets + "f.ttf") + "\t18\t202") + rec("cache_text\t202\t4869\t303") +
               rec("dump_png\t" + vd::render_hex(root + sep + "out.png") + "\t12");
    };
    const std::string linux_run = tool.file("linux", run_of("/home/a/checkout", '/'));
    const std::string windows_run = tool.file("windows", run_of("C:\\work\\checkout", '\\'));
    const std::string other = tool.file("other", run_of("/srv/other", '/'));
    // Mapping one side to ROOT leaves the other unmapped and different; mapping both makes them
    // equal although the separators differ. /home/a/check is a textual prefix of the root but ends
    // inside a component, so it does not apply. With two mappings, applying /home first would give
    // /x/a/checkout and no match.
    const struct {
        std::vector<std::string> options;
        int exit_code;
    } cases[] = {
        {{}, 1},
        {{"--map", "/home/a/checkout=ROOT"}, 1},
        {{"--map", "/home/a/checkout=ROOT", "--map", "C:\\work\\checkout=ROOT"}, 0},
        {{"--map", "/home/a/checkout=/work/checkout"}, 0},  // the drive letter is dropped
        {{"--map=/home/a/checkout/=c:/work/checkout/"}, 0},
        {{"--map", "/home/a/check=/work/check"}, 1},        // only whole components
        {{"--map", "/home=/x", "--map", "/home/a/checkout=/work/checkout"}, 0},  // longest first
        {{"--ignore-paths"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "no options" : c.options.back());
        std::vector<std::string> args = {"diff", linux_run, windows_run};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const vt::ProcessResult r = tool.run(args);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        // Equal files print nothing, not even the two header lines with the file names.
        if (c.exit_code == 0) EXPECT_EQ(r.out, "");
    }
    // Differences are shown with the paths as recorded.
    const vt::ProcessResult r = tool.run({"diff", linux_run, other, "--map", "/home/a/checkout=R"});
    EXPECT_EQ(r.exit_code, 1);
    const size_t removed = r.out.find("- 1 load_sprite path=\"/home/a/checkout/assets/x.png\"");
    const size_t inserted = r.out.find("+ 1 load_sprite path=\"/srv/other/assets/x.png\"");
    EXPECT_NE(removed, std::string::npos) << r.out;
    EXPECT_NE(inserted, std::string::npos) << r.out;
    EXPECT_LT(removed, inserted) << "removals come first";
    EXPECT_NE(r.out.find("  3 cache_text"), std::string::npos) << r.out;
    EXPECT_EQ(tool.run({"diff", linux_run, other, "--ignore-paths"}).exit_code, 0);
}

// Past the alignment's distance bound the differing middle of two files is
// one range removed and one inserted, in order, however their records pair.
TEST(EvidenceDiff, FilesBeyondTheDistanceBoundDifferAsOneRange) {
    Tool tool;
    const auto dump = [](const char* event, const std::string& name) {
        // Index 5 is the first letter after the underscore, b in dump_bmp and p in dump_png, and
        // picks the result 11 or 12.
        return std::string(event) + "\t" + vd::render_hex(name) + (event[5] == 'b' ? "\t11" : "\t12");
    };
    const auto shown = [](char mark, size_t number, const char* event, const std::string& name) {
        return std::string{mark, ' '} + std::to_string(number) + " " + event + " path=\"" + name + "\" result=" +
               (event[5] == 'b' ? "11" : "12");
    };
    // Each differing pair costs one removal and one insertion, so this is the smallest count whose
    // distance passes the bound: a bound of 10 would give 6 pairs and a distance of 12.
    const size_t pairs = ve::AlignLimits{}.max_distance / 2 + 1;
    const struct {
        const char* name;
        size_t records;
        bool shared_between;  // every other record the same in both
    } cases[] = {{"entirely different", pairs + pairs / 5, false}, {"a shared record between", pairs, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string a_text, b_text;
        std::vector<std::string> removed, inserted;
        for (size_t i = 0; i < c.records; ++i) {
            const std::string n = std::to_string(i);
            a_text += rec(dump("dump_bmp", "a" + n));
            b_text += rec(dump("dump_png", "b" + n));
            if (c.shared_between) {
                a_text += rec("poll_reload\t101\t1");
                b_text += rec("poll_reload\t101\t1");
            }
        }
        // With shared records between, both files end in the same one, which stays outside the
        // given-up range: 3 pairs make 6 records, of which 5 change.
        const size_t per = c.shared_between ? 2 : 1, length = c.records * per, changed = length - (per - 1);
        const std::string count = std::to_string(length);
        std::vector<std::string> expected = {"--- " + tool.file("a", a_text), "+++ " + tool.file("b", b_text),
                                             "@@ -1," + count + " +1," + count + " @@"};
        const auto shared = [](char mark, size_t number) {
            return std::string{mark, ' '} + std::to_string(number) + " poll_reload sprite=101 result=1";
        };
        for (char mark : {'-', '+'}) {
            // k counts records and k / per counts pairs. With per at 2, k = 3 is the shared record
            // number 4 and k = 4 is record 5, from pair 2. With per at 1, k % per is never 1.
            for (size_t k = 0; k < changed; ++k) {
                const std::string n = std::to_string(k / per);
                expected.push_back(k % per == 1 ? shared(mark, k + 1)
                                   : mark == '-' ? shown('-', k + 1, "dump_bmp", "a" + n)
                                                 : shown('+', k + 1, "dump_png", "b" + n));
            }
        }
        if (c.shared_between) expected.push_back(shared(' ', length));
        expected.push_back(std::to_string(changed) + " removed, " + std::to_string(changed) + " inserted");

        const vt::ProcessResult r = tool.run({"diff", vt::path_join(tool.dir, "a"), vt::path_join(tool.dir, "b")});
        EXPECT_EQ(r.exit_code, 1) << r.err;
        const std::vector<std::string> lines = lines_of(r.out);
        // Only the first unequal line is reported. If one list is a prefix of the other, the loop
        // stops at the shorter end and the checks below tell them apart.
        size_t first = 0;
        while (first < lines.size() && first < expected.size() && lines[first] == expected[first]) ++first;
        EXPECT_EQ(first, expected.size()) << "first difference, line " << first + 1 << ": "
                                          << (first < lines.size() ? lines[first] : "(none)");
        EXPECT_EQ(lines.size(), expected.size());
    }
}

TEST(EvidenceStats, CountsEventsPathsFontsAndTextsInOrder) {
    Tool tool;
    // b.ttf counts 4 among the paths, three loads and one dump_png, while fonts are keyed by path
    // and param together, so its loads split into 12 once and 18 twice. Texts are counted across
    // cache_text and measure_text. Paths, fonts and texts come sorted, not in file order: a.ttf is
    // loaded second and printed first.
    const std::string path = tool.file(
        "s", rec("load_font\t" + vd::render_hex("b.ttf") + "\t18\t202") + rec("load_font\t" + vd::render_hex("a.ttf") + "\t9\t202") +
                 rec("load_font\t" + vd::render_hex("b.ttf") + "\t18\t202") + rec("load_font\t" + vd::render_hex("b.ttf") + "\t12\t202") +
                 rec("cache_text\t202\t" + vd::render_hex("zz") + "\t303") + rec("measure_text\t202\t" + vd::render_hex("a\n") + "\t1100349440") +
                 rec("cache_text\t202\t" + vd::render_hex("zz") + "\t303") + rec("dump_png\t" + vd::render_hex("b.ttf") + "\t12"));
    const vt::ProcessResult r = tool.run({"stats", path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "records 8\n"
              "events:\n"
              "  dump_png 1\n  load_font 4\n  measure_text 1\n  cache_text 2\n"
              "paths 2:\n  \"a.ttf\" 1\n  \"b.ttf\" 4\n"
              "fonts 3:\n  \"a.ttf\" param=9 1\n  \"b.ttf\" param=12 1\n  \"b.ttf\" param=18 2\n"
              "texts 2:\n  \"a\\n\" 1\n  \"zz\" 2\n");
}

// The length of a longest common subsequence, by the plain table.
size_t lcs_length(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // t[i][j] is the length for the tails of a from i and of b from j; the extra row and column of
    // zeros stand for empty tails. Filling from the end means the cells a step reads are ready.
    std::vector<std::vector<size_t>> t(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
    for (size_t i = a.size(); i-- > 0;) {
        for (size_t j = b.size(); j-- > 0;) t[i][j] = a[i] == b[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
    }
    return t[0][0];
}

TEST(EvidenceAlign, ScriptRebuildsBothSidesAndIsMinimal) {
    std::mt19937 rng(16);
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::string> a(rng() % 14), b;
        // Three letters over at most 13 records make equal records common, so that several scripts
        // can be equally short.
        for (std::string& s : a) s = std::string(1, static_cast<char>('a' + rng() % 3));
        if (round % 2 == 0) {
            b.resize(rng() % 14);
            for (std::string& s : b) s = std::string(1, static_cast<char>('a' + rng() % 3));
        } else {
            b = a;  // a few edits of a
            for (unsigned k = rng() % 4; k > 0; --k) {
                if (!b.empty() && rng() % 2 == 0) b.erase(b.begin() + rng() % b.size());
                else b.insert(b.begin() + rng() % (b.size() + 1), std::string(1, static_cast<char>('a' + rng() % 3)));
            }
        }
        SCOPED_TRACE(round);
        std::vector<std::string> ra, rb;
        size_t same = 0, ia = 0, ib = 0;
        for (const ve::Edit& e : ve::align(a, b)) {
            if (e.kind != ve::Edit::inserted) {
                // Indexes must rise by one from 0 on each side, so no record is skipped, repeated
                // or out of order.
                ASSERT_EQ(e.a, ia++);
                ra.push_back(a[e.a]);
            }
            if (e.kind != ve::Edit::removed) {
                ASSERT_EQ(e.b, ib++);
                rb.push_back(b[e.b]);
            }
            if (e.kind == ve::Edit::same) {
                ASSERT_EQ(a[e.a], b[e.b]);
                ++same;
            }
        }
        ASSERT_EQ(ra, a);
        ASSERT_EQ(rb, b);
        // Removals plus insertions are a.size() + b.size() - 2 * same, so keeping as many records
        // as the longest common subsequence makes the script minimal.
        ASSERT_EQ(same, lcs_length(a, b));
    }
}

}  // namespace
