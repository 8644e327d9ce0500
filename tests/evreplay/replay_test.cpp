// velmor-evidence replay against the reference runtime: what it prints,
// which handles it maps and where the dumps land. Every tool run is a
// process of its own, so each runtime search runs once.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime_test_util.h"
#include "evidence_lines.h"
#include "support/test_support.h"
#include "velmor_graphics.h"

namespace {

using rt::Rgba;

// Opaque and flat, so any pixel of the sprite can be compared exactly; PNG is lossless and the
// colour survives the encoding.
constexpr Rgba kRed{220, 20, 30, 255};

using evr::hex;
using evr::record;

// Without a precision argument to_chars gives the shortest text that reads back as the same float,
// so 18.75 becomes "18.75" with no padding zeros. The expected lines match only while the tool
// prints floats in this form too.
std::string float_text(float f) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    return std::string(buf, r.ptr);
}

// A path as the tool quotes it: backslashes doubled.
std::string tool_quoted(const std::string& path) {
    std::string out = "\"";
    // Only backslashes change: C:\a becomes "C:\\a". A quote or control character would pass
    // through unescaped, so use this for plain paths such as the font's and the sprite's.
    for (char c : path) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out + "\"";
}

vt::ProcessResult tool(const std::vector<std::string>& args, const std::vector<vt::EnvChange>& env = {}) {
    return vt::run_process(EVR_TOOL, args, env);
}

class Replay : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own folder, so the fixed file names used below cannot collide between
        // tests.
        dir = vt::make_temp_dir("evreplay");
        sprite = vt::path_join(dir, "red.png");
        vt::write_file(sprite, rt::encode(rt::solid(8, 8, kRed), rt::ImageFormat::png));
    }
    // gtest runs this even after a failed ASSERT has left the test body early, so the folder goes
    // in that case too.
    void TearDown() override { vt::remove_tree(dir); }
    // The evidence file of a guest that loads a font, caches and measures a
    // run, loads the sprite and dumps a frame.
    std::string evidence(const std::string& extra = "") {
        std::string path = vt::path_join(dir, "evidence.tsv");
        vt::write_file(path, record({"load_font", hex(rt::font_path()), "24", "202"}) +
                                 record({"cache_text", "202", hex("Hi"), "303"}) +
                                 record({"load_sprite", hex(sprite), "0", "0", "101"}) +
                                 record({"dump_png", hex("/elsewhere/frame.png"), "12"}) +
                                 record({"measure_text", "202", hex("Velmor"), "1100349440"}) +
                                 record({"measure_text_cached", "303", "1110573056"}) + extra);
        return path;
    }
    std::string dir, sprite;
};

TEST_F(Replay, RunsTheCallsMapsTheHandlesAndShowsBothResults) {
    std::string out = vt::path_join(dir, "out");
    auto r = tool({"replay", evidence(), "--out", out, "--runtime", EVR_RUNTIME});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // This process's own runtime measures what the replay's should.
    int32_t font = velmor_load_font(rt::font_path().c_str(), 24);
    // Both expected measurements below depend on this handle, so a failed load ends the test here.
    // Its value is not compared with the replay's handle, since the two processes each have a
    // runtime of their own.
    ASSERT_GT(font, 0);
    const std::string velmor = float_text(velmor_measure_text(font, "Velmor"));
    const std::string hi = float_text(velmor_measure_text(font, "Hi"));
    auto lines = vt::text_lines(r.out);
    // An ASSERT, because the next checks index lines[0] to lines[5].
    ASSERT_EQ(lines.size(), 6u) << r.out;
    // Fonts, cached texts and sprites are numbered separately: the first of each kind comes back
    // as 1, here and in the next two lines.
    EXPECT_EQ(lines[0], "1 load_font path=" + tool_quoted(rt::font_path()) + " param=24: recorded 202, real 1");
    EXPECT_EQ(lines[1], "2 cache_text font=202->1 text=\"Hi\": recorded 303, real 1");
    EXPECT_EQ(lines[2], "3 load_sprite path=" + tool_quoted(sprite) + " width=0 height=0: recorded 101, real 1");
    EXPECT_EQ(lines[3], "4 dump_png path=\"/elsewhere/frame.png\" -> frame.png: recorded 12, real 1");
    EXPECT_EQ(lines[4], "5 measure_text font=202->1 text=\"Velmor\": recorded 18.75, real " + velmor);
    // The record carries no text, only handle 303. Getting the width of "Hi" shows that 303 was
    // mapped to the run cached by the second record, in the font mapped from 202.
    EXPECT_EQ(lines[5], "6 measure_text_cached handle=303->1: recorded 44.5, real " + hi);

    // The frame shows the sprite in cell 0 and the run in cell 1.
    rt::Pixels frame = rt::decode(vt::read_file(vt::path_join(out, "frame.png")));
    // The cell checks below rely on the full canvas size, so a frame of another width stops the
    // test first.
    ASSERT_EQ(frame.width, rt::kCanvas);
    EXPECT_EQ(rt::cell_pixel(frame, 0, 0, 0), kRed);
    EXPECT_GT(rt::ink_in(frame, 1).white, 0);
    // Cell 2 stays untouched: one sprite and one cached run were loaded, and the measuring calls
    // add nothing to the frame.
    EXPECT_EQ(rt::ink_in(frame, 2).changed, 0);
}

TEST_F(Replay, DumpNamesStayInsideTheDirectoryAndNeverClash) {
    std::string out = vt::path_join(dir, "out");
    std::string extra;
    // These follow the frame.png that the fixed evidence already dumps. Both slash styles are cut
    // to the last part, so the first two become frame-2.png and frame-3.png. The literal
    // frame-2.png is then taken and becomes frame-2-2.png. An empty name and ".." fall back to
    // dump.png and dump-2.png, and shot keeps its missing extension.
    for (const char* p : {"/a/frame.png", "C:\\b\\frame.png", "frame-2.png", "", "..", "/c/shot"})
        extra += record({"dump_png", hex(p), "12"});
    // A dump of the other kind draws on the same set of names and keeps the .png of its path, so
    // it becomes frame-4.png.
    extra += record({"dump_bmp", hex("/d/frame.png"), "11"});
    auto r = tool({"replay", evidence(extra), "--out", out, "--runtime", EVR_RUNTIME});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto lines = vt::text_lines(r.out);
    // Six fixed records, six dump_png and one dump_bmp.
    ASSERT_EQ(lines.size(), 13u) << r.out;
    const std::vector<std::string> want = {"frame.png", "frame-2.png", "frame-3.png", "frame-2-2.png", "dump.png",
                                           "dump-2.png", "shot", "frame-4.png"};
    for (size_t k = 0; k < want.size(); ++k) {
        // The first dump is record 4, at index 3. The added ones start after the six fixed
        // records: k = 1 gives index 6 and k = 7 gives index 12.
        const std::string& line = lines[k == 0 ? 3 : 5 + k];
        EXPECT_NE(line.find(" -> " + want[k] + ": recorded "), std::string::npos) << line;
        EXPECT_NE(line.find(", real 1"), std::string::npos) << line;
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(vt::path_join(out, want[k])))) << want[k];
    }
}

TEST_F(Replay, FindsTheRuntimeByTheLibrarysSearch) {
    std::string out = vt::path_join(dir, "out");
    // No --runtime here: the environment variable is the only hint the test gives. The successful
    // dump checked below shows that a runtime was found and ran.
    auto r = tool({"replay", evidence(), "--out", out}, {{"VELMOR_RUNTIME_LIBRARY_PATH", std::string(EVR_RUNTIME)}});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("4 dump_png path=\"/elsewhere/frame.png\" -> frame.png: recorded 12, real 1"),
              std::string::npos)
        << r.out;
}

TEST_F(Replay, RefusesBadInputAndAMissingRuntime) {
    std::string out = vt::path_join(dir, "out");
    std::string bad = vt::path_join(dir, "bad.tsv");
    vt::write_file(bad, record({"load_font", hex("x"), "24", "202"}) + record({"no_such_event", "1"}));
    // `message` is a part of the expected error text, not the whole of it.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"replay", bad, "--out", out, "--runtime", EVR_RUNTIME}, bad + ":2: unknown event"},
        {{"replay", evidence(), "--out", out, "--runtime", vt::path_join(dir, "none.so")},
         "failed to load velmor_graphics runtime library for asset calls"},
        {{"replay", evidence()}, "usage: velmor-evidence replay"},
        {{"replay", vt::path_join(dir, "missing.tsv"), "--out", out}, "missing.tsv"},
    };
    for (const Case& c : cases) {
        auto r = tool(c.args);
        EXPECT_EQ(r.exit_code, 2) << c.args.back() << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace

namespace {

// Two runs of a guest that differ in one cached text, plus a record only B has.
struct ReportFiles {
    std::string a, b;
};

// `dir` must exist already. Both guests record the same handles and results, so the cached text
// and B's extra record are the only differences: A has four records, B five. The angle brackets in
// B's text test the page's escaping.
ReportFiles report_files(const std::string& dir) {
    auto guest = [](const std::string& text, const std::string& extra) {
        return record({"load_font", hex(rt::font_path()), "24", "202"}) + record({"cache_text", "202", hex(text), "303"}) +
               extra + record({"measure_text_cached", "303", "1110573056"}) +
               record({"dump_png", hex("/x/frame.png"), "12"});
    };
    ReportFiles f{vt::path_join(dir, "a.tsv"), vt::path_join(dir, "b.tsv")};
    vt::write_file(f.a, guest("Hi", ""));
    vt::write_file(f.b, guest("Ho <b>", record({"measure_text", "202", hex("x"), "1100349440"})));
    return f;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after each match, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The records table's rows, header included.
size_t record_rows(const std::string& page) {
    size_t from = page.find("<table id=\"records\">");
    size_t to = page.find("</table>", from);
    // A page without the table gives 0, and testing that first keeps substr from throwing on npos.
    // Matching "<tr" without its closing bracket also counts rows that carry a class.
    return from == std::string::npos ? 0 : count(page.substr(from, to - from), "<tr");
}

using Report = Replay;

TEST_F(Report, OneSelfContainedPageOfRecordsCountsAndFrames) {
    ReportFiles f = report_files(dir);
    std::string html = vt::path_join(dir, "report.html");
    auto r = tool({"report", f.a, f.b, "-o", html, "--runtime", EVR_RUNTIME});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::string page = vt::read_file(html);
    // Nothing is fetched: every image is inline, no stylesheet or script is linked.
    EXPECT_EQ(count(page, "src=\""), count(page, "src=\"data:image/png;base64,"));
    EXPECT_EQ(count(page, "<link"), 0u);
    EXPECT_EQ(count(page, "http"), 0u);
    // Aligned: load_font same, one cache_text removed and one inserted, the
    // inserted measure_text, then two same.
    EXPECT_EQ(record_rows(page), 1u + 6u);
    EXPECT_EQ(count(page, "<tr class=\"removed\">"), 1u);
    EXPECT_EQ(count(page, "<tr class=\"inserted\">"), 2u);
    EXPECT_NE(page.find("text=&quot;Ho &lt;b&gt;&quot;"), std::string::npos) << "texts are decoded and escaped";
    // The count table gives the event, then A's count and B's: no measure_text in A, one in B.
    EXPECT_NE(page.find("<tr><td>measure_text</td><td>0</td><td>1</td></tr>"), std::string::npos);
    // Each side's frame, then both again beside their difference.
    EXPECT_EQ(count(page, "<img "), 5u);
    size_t caption = page.find("difference: ");
    ASSERT_NE(caption, std::string::npos);
    // The count is the tool's own decoding of both frames: the same as
    // stb's decoding of the frames replay writes.
    rt::Pixels frames[2];
    for (int i = 0; i < 2; ++i) {
        // Both replays name their dump frame.png, so each needs its own folder or the second would
        // overwrite the first.
        std::string out = vt::path_join(dir, i ? "frames_b" : "frames_a");
        ASSERT_EQ(tool({"replay", i ? f.b : f.a, "--out", out, "--runtime", EVR_RUNTIME}).exit_code, 0);
        frames[i] = rt::decode(vt::read_file(vt::path_join(out, "frame.png")));
        ASSERT_EQ(frames[i].width, rt::kCanvas);
    }
    int differing = 0;
    for (int y = 0; y < rt::kCanvas; ++y)
        for (int x = 0; x < rt::kCanvas; ++x) differing += !(frames[0].at(x, y) == frames[1].at(x, y));
    // Without this, a replay that drew the same frame for both files would let the comparison
    // below pass at zero.
    EXPECT_GT(differing, 0) << "the texts differ, so do the frames";
    // The caption's text runs from "difference: " up to the next tag.
    EXPECT_EQ(page.substr(caption, page.find('<', caption) - caption),
              "difference: " + std::to_string(differing) + " pixels differ");

    // The same file twice: no difference anywhere.
    ASSERT_EQ(tool({"report", f.a, f.a, "-o", html, "--runtime", EVR_RUNTIME}).exit_code, 0);
    page = vt::read_file(html);
    // All four of A's records pair up with themselves.
    EXPECT_EQ(count(page, "<tr class=\"same\">"), 4u);
    EXPECT_NE(page.find("difference: 0 pixels differ"), std::string::npos);
}

// The replay runs as a program of its own: paths reach it as they are, with
// characters a shell or cmd.exe would take for its own.
TEST_F(Report, ReplaysFilesWhosePathsHoldShellCharacters) {
    // The evidence and the page both lie in this folder, so the odd characters are in the input
    // path and the output path alike.
    const std::string odd = vt::path_join(dir, "it's $(echo x) %PATH% & ;more");
    vt::make_dirs(odd);
    ReportFiles f = report_files(odd);
    std::string html = vt::path_join(odd, "report.html");
    auto r = tool({"report", f.a, "-o", html, "--runtime", EVR_RUNTIME});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::string page = vt::read_file(html);
    // The exit code alone proves little: a report whose replay failed still ends with 0 and puts a
    // note on the page.
    EXPECT_EQ(page.find("replay failed"), std::string::npos);
    EXPECT_GE(count(page, "<img "), 1u) << "the replayed frame is on the page";
}

TEST_F(Report, WithoutARuntimeThePageSaysSo) {
    ReportFiles f = report_files(dir);
    std::string html = vt::path_join(dir, "report.html");
    auto r = tool({"report", f.a, "-o", html, "--runtime", vt::path_join(dir, "none")});
    // Unlike replay, which exits with 2 when the runtime cannot be loaded, report still writes the
    // records and succeeds.
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::string page = vt::read_file(html);
    EXPECT_EQ(record_rows(page), 1u + 4u);
    EXPECT_NE(page.find("replay failed: velmor-evidence replay: failed to load velmor_graphics runtime"),
              std::string::npos);
    EXPECT_EQ(count(page, "<img "), 0u);
}

TEST_F(Report, RefusesMalformedInputAndWritesNothing) {
    std::string bad = vt::path_join(dir, "bad.tsv"), html = vt::path_join(dir, "report.html");
    vt::write_file(bad, record({"load_font", hex("x"), "24", "202"}) + "velmor.asset_extern.v1\tdump_png\t0g\t12\n");
    auto r = tool({"report", bad, "-o", html});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find(bad + ":2: "), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(html)));
}

// The page in a real browser (Linux only: Debian's chromium, headless). The
// page's own script marks each image's decoded width and any script error.
TEST_F(Report, RendersInAHeadlessBrowser) {
#if defined(_WIN32)
    GTEST_SKIP() << "the browser test runs on Linux only";
#else
    const std::string chromium = "/usr/bin/chromium";
    if (!std::filesystem::exists(chromium)) GTEST_SKIP() << "chromium is not installed (./dev setup installs it)";
    ReportFiles f = report_files(dir);
    std::string html = vt::path_join(dir, "report.html");
    ASSERT_EQ(tool({"report", f.a, f.b, "-o", html, "--runtime", EVR_RUNTIME}).exit_code, 0);
    // `timeout` ends a hung browser after 120 seconds with a nonzero exit code. The profile lies
    // in the test's folder and goes with it, and logging to stderr is what lets console messages
    // be checked in `err`.
    auto browse = [&](const std::string& page, const std::string& mode) {
        return vt::run_process("/usr/bin/timeout", {"120", chromium, "--headless", "--disable-gpu", "--no-sandbox",
                                                    "--user-data-dir=" + vt::path_join(dir, "profile"),
                                                    "--enable-logging=stderr", "--v=0", "--window-size=1200,3000",
                                                    mode, "file://" + page});
    };
    // The dump is the document after its scripts ran, so it holds the attributes they set, which
    // the file on disk lacks.
    auto dom = browse(html, "--dump-dom");
    ASSERT_EQ(dom.exit_code, 0) << dom.err;
    EXPECT_NE(dom.out.find("data-loaded=\"yes\""), std::string::npos);
    EXPECT_NE(dom.out.find("<ul id=\"errors\"></ul>"), std::string::npos) << "script errors in the page";
    EXPECT_EQ(dom.err.find("CONSOLE"), std::string::npos) << dom.err;
    EXPECT_EQ(record_rows(dom.out), 1u + 6u);
    EXPECT_EQ(count(dom.out, "data-natural-width=\"512\""), 5u) << "every frame decoded at the canvas size";

    // The same check sees an image that does not decode.
    std::string broken = vt::read_file(html);
    size_t data = broken.find(";base64,");
    ASSERT_NE(data, std::string::npos);
    // The 8 skips ";base64," itself. Slashes are valid base64, so the text still decodes, but to
    // 30 bytes of 0xFF in place of the PNG signature. The length is unchanged and only the first
    // image is hit, which leaves four good ones and one of width 0.
    broken.replace(data + 8, 40, std::string(40, '/'));
    std::string broken_path = vt::path_join(dir, "broken.html");
    vt::write_file(broken_path, broken);
    dom = browse(broken_path, "--dump-dom");
    EXPECT_EQ(count(dom.out, "data-natural-width=\"512\""), 4u);
    EXPECT_EQ(count(dom.out, "data-natural-width=\"0\""), 1u);

    std::string shot = vt::path_join(dir, "shot.png");
    auto r = browse(html, "--screenshot=" + shot);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string png = vt::read_file(shot);
    // A PNG starts with an 8-byte signature, then the header chunk's length and type; width and
    // height fill bytes 16 to 23.
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // The width is big-endian in bytes 16 to 19, and the low two are enough: 4 * 256 + 176 = 1200,
    // the window width given to the browser.
    EXPECT_EQ(static_cast<unsigned char>(png[18]) * 256 + static_cast<unsigned char>(png[19]), 1200);
#endif
}

}  // namespace
