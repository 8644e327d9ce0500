// Runs the demo host as a newcomer would and checks its transcript and the
// files it leaves: the frame, the captured tone and the evidence records,
// decoded and reported by velmor-evidence as ./dev demo does.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "image_file.h"
#include "support/test_support.h"

namespace {

#if defined(_WIN32)
const char* kDemo = "velmor_demo.exe";
#else
const char* kDemo = "velmor_demo";
#endif

// getline drops the line feed and gives no empty entry after a final one, so "a\nb\n" becomes two
// lines. The tests rely on this when they count records. A carriage return before the line feed
// would stay in the line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
}

// A prefix match, so callers can leave out a varying tail such as a handle or a hash. compare
// clips the range to the line's length, so a line shorter than the prefix is unequal rather than
// an error.
bool has_line(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& l : lines) {
        if (l.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

// Builds the value from the highest byte, at + 3, down to the lowest: the bytes 80 BB 00 00 give
// 0xBB80, which is 48000. The cast keeps a byte of 0x80 or more from being sign-extended. The
// caller makes sure that four bytes exist at the offset.
uint32_t le32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

// The demo runs once for the whole suite, and the tests share its output folder and its process
// result. They may run in any order or alone, so none may change the demo's own files; the report
// test only adds report.html beside them.
class Demo : public ::testing::Test {
protected:
    // Nothing is asserted here. A demo that fails to run shows up in the tests that check
    // result_.exit_code, and in the others through the files they miss.
    static void SetUpTestSuite() {
        out_ = vt::make_temp_dir("demo");
        result_ = vt::run_process(vt::path_join(vt::this_executable_dir(), kDemo), {out_});
    }
    static std::string out_;
    static vt::ProcessResult result_;
};
std::string Demo::out_;
vt::ProcessResult Demo::result_;

TEST_F(Demo, TranscriptShowsTheGuestProgram) {
    // Fatal, with both streams in the message: if the demo failed, the line checks below would
    // only repeat that. Stderr must also be empty, so a warning fails the test even when the exit
    // code is 0.
    ASSERT_EQ(result_.exit_code, 0) << result_.out << result_.err;
    EXPECT_EQ(result_.err, "");
    auto lines = lines_of(result_.out);
    EXPECT_TRUE(has_line(lines, "Hello from Velmor!"));
    EXPECT_TRUE(has_line(lines, "score: 60"));
    EXPECT_TRUE(has_line(lines, "player: Ada"));
    EXPECT_TRUE(has_line(lines, "[host] host cell holds 60"));
    EXPECT_TRUE(has_line(lines, "[host] sprite_load_from -> 1, player.handle = "));
    EXPECT_TRUE(has_line(lines, "[host] storage save -> 1, load -> 60"));
    EXPECT_TRUE(has_line(lines, "[host] audio at 48000 Hz, pushed 12000 frames"));
    EXPECT_TRUE(has_line(lines, "[host] render trace 0x"));
    EXPECT_TRUE(has_line(lines, "[host] dump_png -> 1"));
    // Evidence mode answers the fixed results without the runtime.
    EXPECT_TRUE(has_line(lines, "[host] sprite_load_from -> 1, player.handle = 101, player.width = 32"));
    EXPECT_TRUE(has_line(lines, "[host] load_font -> 202"));
    EXPECT_TRUE(has_line(lines, "[host] measure_text(\"Velmor\") -> 18.75"));
    EXPECT_TRUE(has_line(lines, "[host] text_run_load_from -> 1, title.handle = 303, title.width = 44.5"));
    EXPECT_TRUE(has_line(lines, "[host] poll_reload -> 1"));
    EXPECT_TRUE(has_line(lines, "[host] dump_png -> 12"));
    EXPECT_TRUE(has_line(lines, "Goodbye!"));
}

TEST_F(Demo, FrameIsAPngOfTheCanvas) {
    std::string png = vt::read_file(vt::path_join(out_, "frame.png"));
    // 33 bytes are the 8-byte signature and the 25-byte IHDR chunk (length 4, type 4, data 13,
    // checksum 4). More than that means something follows the header, and it keeps the fixed
    // offsets below in range.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // IHDR: 512 x 512.
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(static_cast<unsigned char>(png[18]), 2u);  // width 0x200, big-endian
    // The height sits in bytes 20 to 23, so the 2 of 0x00000200 is at offset 22.
    EXPECT_EQ(static_cast<unsigned char>(png[22]), 2u);
}

// The canvas: the sprite in cell 0, the title run in white in cell 1,
// nothing after.
TEST_F(Demo, FrameShowsTheSpriteAndTheTitle) {
    auto frame = ve::decode_image(vt::read_file(vt::path_join(out_, "frame.png")));
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->width, 512);
    // Three bytes a pixel, rows from the top, with a fixed stride of 512; that is why the width is
    // asserted first. Pixel (0, 31) starts at byte 31 * 512 * 3 = 47616.
    auto pixel = [&](int x, int y) {
        const uint8_t* p = &frame->rgb[(static_cast<size_t>(y) * 512 + x) * 3];
        return std::vector<int>{p[0], p[1], p[2]};
    };
    const std::vector<int> background{0x20, 0x30, 0x40};
    // The 32 x 32 gradient: bottom-left is pure blue in the BMP's first row.
    EXPECT_EQ(pixel(0, 31), (std::vector<int>{0, 0, 255}));
    EXPECT_EQ(pixel(32, 0), background);
    // The scan starts at x = 64, the left edge of cell 1, so the sprite's column of cells is left
    // out. The title may only touch x 64 to 127 and y 0 to 63.
    int white = 0, other = 0;
    for (int y = 0; y < 512; ++y)
        for (int x = 64; x < 512; ++x) {
            auto p = pixel(x, y);
            if (p == background) continue;
            bool in_title_cell = x < 128 && y < 64;
            // Smoothed glyph edges blend the background with white, so no channel may fall below
            // the background's. Such a pixel is accepted as ink, but counts as white only when all
            // three channels reach 240.
            bool toward_white = p[0] >= background[0] && p[1] >= background[1] && p[2] >= background[2];
            if (in_title_cell && toward_white) {
                white += p[0] >= 240 && p[1] >= 240 && p[2] >= 240;
            } else {
                ++other;
            }
        }
    EXPECT_GT(white, 20) << "the title's ink";
    EXPECT_EQ(other, 0) << "pixels outside the sprite's and the title's cells";
}

std::string tool_path() { return vt::path_join(vt::this_executable_dir(), VELMOR_EVIDENCE_TOOL); }

TEST_F(Demo, EvidenceIsDecoded) {
    auto r = vt::run_process(tool_path(), {"decode", vt::path_join(out_, "evidence.tsv")});
    // A build without the decoder is told apart by exit code 2 together with its message. Any
    // other exit with 2 falls through to the assertion and fails.
    if (r.exit_code == 2 && r.err.find("not available in this build") != std::string::npos)
        GTEST_SKIP() << "velmor-evidence decode is not in this build";
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 8u) << r.out;
    EXPECT_NE(lines[0].find("load_sprite"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("sprite.bmp"), std::string::npos) << "paths shown as text: " << lines[0];
    EXPECT_NE(lines[3].find("High score"), std::string::npos) << lines[3];
}

TEST_F(Demo, EvidenceReportShowsTheRecordsAndTheReplayedFrame) {
    std::string html = vt::path_join(out_, "report.html");
    auto r = vt::run_process(tool_path(), {"report", vt::path_join(out_, "evidence.tsv"), "-o", html});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string page = vt::read_file(html);
    // The end tag is searched from the table's start, so another table earlier in the page does
    // not matter. If the start is missing, both are npos and the assertion stops the test before
    // substr could throw.
    size_t from = page.find("<table id=\"records\">"), to = page.find("</table>", from);
    ASSERT_NE(from, std::string::npos);
    std::string records = page.substr(from, to - from);
    size_t rows = 0;
    for (size_t at = records.find("<tr"); at != std::string::npos; at = records.find("<tr", at + 1)) ++rows;
    // One heading row and one row for each of the eight records.
    EXPECT_EQ(rows, 1u + 8u);
    EXPECT_NE(records.find("text=&quot;High score&quot;"), std::string::npos);
    // The replay's frame, and its dump beside the recorded result.
    EXPECT_NE(page.find("<img src=\"data:image/png;base64,"), std::string::npos);
    EXPECT_NE(page.find("-&gt; frame.png: recorded 12, real 1"), std::string::npos);
}

TEST_F(Demo, ToneWasCaptured) {
    std::string wav = vt::read_file(vt::path_join(out_, "tone.wav"));
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 4), "WAVE");
    // The chunk is searched for rather than expected at a fixed offset, as other chunks may come
    // before it. Its size follows the four-letter name, and the samples start 8 bytes after it.
    size_t data = wav.find("data");
    ASSERT_NE(data, std::string::npos);
    uint32_t bytes = le32(wav, data + 4);
    ASSERT_GE(bytes, 12000u * 2 * 4);  // at least the pushed frames, stereo float
    // The tone is audible: some sample is near its 0.25 amplitude.
    float peak = 0;
    // memcpy reads the float without an aligned pointer into the string, and the bound drops an
    // incomplete last sample. Only positive peaks are tracked, which is enough for a tone that
    // swings both ways.
    for (size_t at = data + 8; at + 4 <= wav.size(); at += 4) {
        float f;
        std::memcpy(&f, wav.data() + at, 4);
        if (f > peak) peak = f;
    }
    EXPECT_GT(peak, 0.2f);
    EXPECT_LE(peak, 0.26f);
}

TEST_F(Demo, EvidenceRecordsTheGraphicsCalls) {
    auto lines = lines_of(vt::read_file(vt::path_join(out_, "evidence.tsv")));
    std::vector<std::string> events;
    for (const auto& l : lines) {
        // The tag is 22 characters and its tab the 23rd, so the event name starts at offset 23.
        // For a line without a second tab, substr clips the huge length and takes the rest.
        ASSERT_EQ(l.compare(0, 23, "velmor.asset_extern.v1\t"), 0) << l;
        size_t tab = l.find('\t', 23);
        events.push_back(l.substr(23, tab - 23));
    }
    const std::vector<std::string> want = {"load_sprite", "load_font", "measure_text", "cache_text",
                                           "measure_text_cached", "measure_text_cached_height", "poll_reload",
                                           "dump_png"};
    EXPECT_EQ(events, want);
    // The comparison above does not stop the test, so at() turns a missing line into a reported
    // exception instead of a read past the vector.
    EXPECT_NE(lines.at(1).find("\t24\t202"), std::string::npos) << lines.at(1);
    EXPECT_NE(lines.at(6).find("poll_reload\t101\t1"), std::string::npos) << lines.at(6);
}

// Two runs record their own folders in their paths (as the native and the
// Windows demo do): equal once the diff maps one folder onto the other, as
// README shows it, and not without.
TEST_F(Demo, RunsInTwoFoldersDiffEqualWithOneFolderMapped) {
    ASSERT_EQ(result_.exit_code, 0);
    const std::string other = vt::make_temp_dir("demo_other");
    const vt::ProcessResult again = vt::run_process(vt::path_join(vt::this_executable_dir(), kDemo), {other});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    const std::string a = vt::path_join(out_, "evidence.tsv"), b = vt::path_join(other, "evidence.tsv");
    const vt::ProcessResult plain = vt::run_process(tool_path(), {"diff", a, b});
    EXPECT_EQ(plain.exit_code, 1);
    // The records that carry the output folder differ as text, and each counts once as removed and
    // once as inserted.
    EXPECT_NE(plain.out.find("2 removed, 2 inserted"), std::string::npos) << plain.out;
    const vt::ProcessResult mapped = vt::run_process(tool_path(), {"diff", a, b, "--map", other + "=" + out_});
    EXPECT_EQ(mapped.exit_code, 0) << mapped.out << mapped.err;
    EXPECT_EQ(mapped.out, "");
    // Only the second run's folder goes; out_ still serves the other tests.
    vt::remove_tree(other);
}

}  // namespace
