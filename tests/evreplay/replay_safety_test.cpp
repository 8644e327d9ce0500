// velmor-evidence replay given files nobody checked: the names its dumps get,
// the paths it refuses, its budgets and the manifest it writes. The tool's
// own functions as unit cases, then the tool as a user runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "field_text.h"
#include "manifest.h"
#include "replay.h"
#include "replay_budget.h"
#include "replay_paths.h"
#include "runtime_test_util.h"
#include "evidence_lines.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

using evr::hex;
using evr::record;

vt::ProcessResult tool(const std::vector<std::string>& args, const std::string& cwd = "") {
    return vt::run_process(EVR_TOOL, args, {}, cwd);
}

// A manifest that does not parse is reported here without ending the test, and the answer is an
// empty list. Callers therefore assert the number of entries before they index it.
std::vector<ve::ManifestEntry> manifest_of(const std::string& out) {
    std::string why;
    auto entries = ve::parse_manifest(vt::read_file(vt::path_join(out, std::string(ve::kManifestName))), why);
    EXPECT_TRUE(entries.has_value()) << why;
    return entries.value_or(std::vector<ve::ManifestEntry>{});
}

// Every hostile form a dump path takes, and names that are safe already.
TEST(DumpName, ReducesEveryPathToASafeNameAndKeepsSafeOnes) {
    const std::string ten_kb(10000, 'a');
    // The path as recorded, the format of the dump (true for PNG, false for BMP), and the file
    // name expected from the two.
    struct Case {
        std::string path;
        bool png;
        std::string want;
    } cases[] = {
        {"frame.png", true, "frame.png"},
        {"/work/build/demo/native/frame.png", true, "frame.png"},
        {"C:\\shots\\sprite-01_a.bmp", false, "sprite-01_a.bmp"},
        {"/c/shot", true, "shot"},
        {"Z:victim.txt", true, "victim.txt.png"},
        {"C:evil.png", true, "evil.png"},
        {"dir\\C:D:evil.bmp", false, "evil.bmp"},
        {"..\\..\\x", true, "x"},
        {"a/b/../c", true, "c"},
        {"\x1b]0;title\x07.png", true, "_0_title_.png"},
        {"\x1b]52;c;ZXZpbA==\x07", true, "_52_c_ZXZpbA_.png"},
        {"a\r\nb.png", true, "a_b.png"},
        {std::string("nul\0byte.png", 12), true, "nul_byte.png"},
        {"NUL", true, "_NUL.png"},
        {"con.png", true, "_con.png"},
        {"/x/COM1", false, "_COM1.bmp"},
        {"lpt9.txt", true, "_lpt9.txt.png"},
        {"aux", true, "_aux.png"},
        {"conout$", true, "conout_.png"},
        {"COM\xc2\xb9.png", true, "COM_.png"},
        {".bashrc", true, "bashrc.png"},
        {"frame.png.", true, "frame.png"},
        {"frame.png:stream", true, "frame.png_stream.png"},
        {"\xd0\xba\xd0\xb0\xd0\xb4\xd1\x80.png", true, "_.png"},
        {"", true, "dump.png"},
        {"", false, "dump.bmp"},
        {"...", true, "dump.png"},
        {"x/", true, "dump.png"},
        {"C:", true, "dump.png"},
        {ten_kb + ".png", true, std::string(ve::kMaxSafeNameBytes - 4, 'a') + ".png"},
        {"/" + ten_kb, true, std::string(ve::kMaxSafeNameBytes - 4, 'a') + ".png"},
    };
    // A new set for each case, so no name gets a number for clashing with an earlier one. The
    // table fixes the order of the rules: folders and drive prefixes go first, a run of unwanted
    // bytes becomes one underscore, a device name gets an underscore in front, and a missing image
    // extension is added. So "/x/COM1" as BMP becomes "_COM1.bmp". A path with nothing left
    // becomes "dump".
    for (const Case& c : cases) {
        std::set<std::string> used;
        const std::string name = ve::dump_name(c.path, c.png, used);
        EXPECT_EQ(name, c.want) << ve::printable(c.path);
        EXPECT_TRUE(ve::is_safe_file_name(name)) << ve::printable(c.path) << " -> " << name;
    }
}

TEST(DumpName, StaysUniqueWithoutCaseAndWithinTheBound) {
    // The manifest's name counts as taken from the start, so a dump recorded as MANIFEST.TSV gets
    // a number instead of replacing the manifest, also where file names ignore case.
    std::set<std::string> used{std::string(ve::kManifestName)};
    const std::string long_name(200, 'b');
    // The steps share one set, so their order matters. Frame.PNG clashes with frame.png in spite
    // of its case and takes the number 3, as 2 is gone. A path that really is frame-2.png then
    // clashes with the name made for the second step and becomes frame-2-2.png. At the length
    // bound the stem gives way: ".png" costs it 4 bytes, "-2.png" costs 6.
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"frame.png", "frame.png"},
        {"/a/frame.png", "frame-2.png"},
        {"Frame.PNG", "Frame-3.PNG"},
        {"frame-2.png", "frame-2-2.png"},
        {"MANIFEST.TSV", "MANIFEST-2.TSV"},
        {long_name, std::string(ve::kMaxSafeNameBytes - 4, 'b') + ".png"},
        {long_name, std::string(ve::kMaxSafeNameBytes - 6, 'b') + "-2.png"},
        {"NUL", "_NUL.png"},
        {"nul", "_nul-2.png"},
    };
    for (const auto& [path, want] : steps) {
        const std::string name = ve::dump_name(path, true, used);
        EXPECT_EQ(name, want);
        EXPECT_TRUE(ve::is_safe_file_name(name)) << name;
    }
    // Many clashes of a name at the bound: every answer is new and safe.
    std::set<std::string> seen;
    // 200 clashes need numbers of more than one digit, so the stem has to shrink further as the
    // suffix grows. The separate set checks uniqueness without relying on the one dump_name keeps.
    for (int k = 0; k < 200; ++k) {
        const std::string name = ve::dump_name(long_name, false, used);
        EXPECT_TRUE(ve::is_safe_file_name(name)) << name;
        EXPECT_TRUE(seen.insert(name).second) << name;
    }
}

TEST(AssetPath, WindowsRulesRefuseRemoteAndDevicePathsByTheirText) {
    // The two flags tell three groups apart. Remote paths are true, false, as permission lifts the
    // refusal; device paths are true, true; ordinary paths are false, false.
    struct Case {
        std::string path;
        bool refused, refused_when_remote_allowed;
    } cases[] = {
        {"\\\\host\\share\\x.png", true, false},
        {"//host/share/x.png", true, false},
        {"\\/host\\share", true, false},
        {"\\\\.\\NUL", true, true},
        {"\\\\.\\pipe\\x", true, true},
        {"//./pipe/x", true, true},
        {"\\\\?\\C:\\fonts\\a.ttf", true, true},
        {"\\\\?\\UNC\\host\\share\\x.png", true, true},
        {"//?/C:/x.png", true, true},
        {"\\??\\C:\\x.png", true, true},
        {"\\\\.", true, true},
        {"NUL", true, true},
        {"C:\\dir\\nul.png", true, true},
        {"C:\\x\\COM1.txt", true, true},
        {"con", true, true},
        {"LPT1:", true, true},
        {"aux .txt", true, true},
        {"D:\\CON\\x.png", true, true},
        {"C:\\fonts\\a.ttf", false, false},
        {"Z:\\tmp\\x.png", false, false},
        {"C:x.png", false, false},
        {"relative\\x.png", false, false},
        {"/tmp/x.png", false, false},
        {"console.png", false, false},
        {"COM10.png", false, false},
        {"nul_.png", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ve::path_text_refusal(c.path, true, false).has_value(), c.refused) << c.path;
        EXPECT_EQ(ve::path_text_refusal(c.path, true, true).has_value(), c.refused_when_remote_allowed) << c.path;
        // POSIX has no such forms: every one is a plain path there.
        EXPECT_FALSE(ve::path_text_refusal(c.path, false, false).has_value()) << c.path;
    }
}

// Each test gets a new directory of its own, removed afterwards even when an assertion ends the
// test early.
class AssetFiles : public ::testing::Test {
protected:
    void SetUp() override { dir = vt::make_temp_dir("evassets"); }
    void TearDown() override { vt::remove_tree(dir); }
    std::string dir;
};

TEST_F(AssetFiles, OnlyRegularFilesAndMissingOnesPass) {
    const std::string file = vt::path_join(dir, "a.png"), sub = vt::path_join(dir, "sub");
    vt::write_file(file, "x");
    vt::make_dirs(sub);
    EXPECT_FALSE(ve::asset_path_refusal(file, false).has_value());
    // A missing file is no reason to refuse, and neither is a path below a regular file, which
    // cannot exist, nor an empty path. Only something that exists and is not a regular file is
    // turned down by this check.
    EXPECT_FALSE(ve::asset_path_refusal(vt::path_join(dir, "missing.png"), false).has_value());
    EXPECT_FALSE(ve::asset_path_refusal(vt::path_join(file, "below"), false).has_value());
    EXPECT_FALSE(ve::asset_path_refusal("", false).has_value());
    auto why = ve::asset_path_refusal(sub, false);
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(*why, "not a regular file: a directory");
    // The Windows build checks its own path forms and leaves here, since the rest needs mkfifo and
    // /dev.
    if (ve::kWindowsPaths) {
        EXPECT_EQ(ve::asset_path_refusal("\\\\host\\share\\x.png", false).value_or(""),
                  "a remote (UNC) path; --allow-remote allows it");
        EXPECT_EQ(ve::asset_path_refusal("\\\\.\\NUL", true).value_or(""), "a device-namespace path");
        return;
    }
    const std::string fifo = vt::path_join(dir, "fifo"), link = vt::path_join(dir, "link");
    ASSERT_EQ(vt::run_process("/usr/bin/mkfifo", {fifo}).exit_code, 0);
    // The link itself is no FIFO, but its target is. Expecting the same reason for both shows that
    // the check follows links; otherwise a link would bring the replay to a file whose opening or
    // reading can block.
    fs::create_symlink(fs::path(fifo), fs::path(link));
    EXPECT_EQ(ve::asset_path_refusal(fifo, false).value_or(""), "not a regular file: a FIFO");
    EXPECT_EQ(ve::asset_path_refusal(link, false).value_or(""), "not a regular file: a FIFO");
    EXPECT_EQ(ve::asset_path_refusal("/dev/zero", false).value_or(""), "not a regular file: a device");
}

TEST_F(AssetFiles, SpritePixelsComeFromTheRequestOrTheHeader) {
    // The file does not exist, so the number can only come from the requested size: 8192 * 8191 =
    // 67100672. Without a request, a file or directory that yields no image header counts 0
    // pixels.
    EXPECT_EQ(ve::sprite_pixels("/none", 8192, 8191), 8192ull * 8191);
    EXPECT_EQ(ve::sprite_pixels("/none", 0, 0), 0u);
    EXPECT_EQ(ve::sprite_pixels(dir, 0, 0), 0u);
    const rt::ImageFormat formats[] = {rt::ImageFormat::png, rt::ImageFormat::bmp, rt::ImageFormat::tga,
                                       rt::ImageFormat::jpg};
    for (rt::ImageFormat f : formats) {
        // The names have no extension, so the format has to be found from the contents. The sides
        // differ and give 37 * 21 = 777 pixels, the same for all four formats.
        const std::string path = vt::path_join(dir, "s" + std::to_string(int(f)));
        vt::write_file(path, rt::encode(rt::solid(37, 21, {1, 2, 3, 255}), f));
        EXPECT_EQ(ve::sprite_pixels(path, 0, 0), 37u * 21) << int(f);
        EXPECT_EQ(ve::sprite_pixels(path, 5, 0), 37u * 21) << "one side alone keeps the natural size";
    }
}

TEST(ReplayBudget, SpritesPastTheBudgetAreRefusedAndUnreachableOnesReleased) {
    ve::ReplayHoldings h;
    ve::ReplayLimits l;
    // A cap of 100 pixels makes the sums easy to follow: one 8 x 8 sprite takes 64 and leaves 36.
    l.sprite_pixels = 100;
    uint64_t px = 0;
    // The check only answers whether the load fits and puts its cost in px; the holdings change
    // when add_sprite is called. The last two arguments there are the new handle and the one it
    // supersedes, 0 for none.
    EXPECT_FALSE(ve::sprite_refusal(h, l, "a", 8, 8, px));
    EXPECT_EQ(px, 64u);
    EXPECT_EQ(ve::add_sprite(h, "a", 8, 8, px, 1, 0).sprite, 0);
    EXPECT_FALSE(ve::sprite_refusal(h, l, "a", 8, 8, px)) << "held already: free";
    EXPECT_EQ(px, 0u);
    // 64 + 64 = 128 is past the cap and refused. 64 + 36 = 100 meets it exactly and is accepted,
    // so the limit itself still fits.
    EXPECT_TRUE(ve::sprite_refusal(h, l, "b", 8, 8, px));
    EXPECT_FALSE(ve::sprite_refusal(h, l, "b", 6, 6, px));
    // Past the shown sprites, a superseded one is released.
    for (int32_t k = 2; k <= int32_t(ve::kShownSprites); ++k) ve::add_sprite(h, "s", k, 1, 0, k, k - 1);
    EXPECT_EQ(h.shown.size(), ve::kShownSprites);
    EXPECT_EQ(ve::add_sprite(h, "t", 1, 1, 1, 65, 64).sprite, 0) << "64 is shown";
    // The same handle again, superseding itself: nothing is released, but the sprite has now been
    // loaded twice.
    ve::add_sprite(h, "t", 1, 1, 1, 65, 65);
    const ve::Release r = ve::add_sprite(h, "u", 1, 1, 1, 66, 65);
    EXPECT_EQ(r.sprite, 65);
    // Both loads of 65 have to be given back, so the release asks for two.
    EXPECT_EQ(r.times, 2u);
    // The 64 pixels of "a" and the 1 of "u" remain; those of "t" are returned to the budget. Its
    // key is gone too, so a later load of "t" is charged again and not taken for a held sprite.
    EXPECT_EQ(h.live_pixels, 64u + 1);
    EXPECT_FALSE(h.sprite_by_key.count(ve::sprite_key("t", 1, 1)));
}

class ReplayFiles : public ::testing::Test {
protected:
    void SetUp() override { dir = vt::make_temp_dir("evsafety"); }
    void TearDown() override { vt::remove_tree(dir); }
    // Returns the full path, so a test can write its evidence and pass it to the tool in one
    // expression.
    std::string write(const std::string& name, const std::string& text) {
        std::string path = vt::path_join(dir, name);
        vt::write_file(path, text);
        return path;
    }
    std::string dir;
};

TEST_F(ReplayFiles, WritesAManifestOfEveryRecordBesideTheFrames) {
    // One record of each kind the manifest treats differently: a load, a plain dump, a dump that
    // asks for the manifest's own name, and a measurement. The last value, 1110573056, is
    // 0x42320000, the bits of the float 44.5, and the manifest shows it as 44.5.
    std::string file = write("e.tsv", record({"load_font", hex(rt::font_path()), "24", "202"}) +
                                          record({"dump_png", hex("/x/frame.png"), "12"}) +
                                          record({"dump_png", hex("/x/manifest.tsv"), "12"}) +
                                          record({"measure_text_cached", "303", "1110573056"}));
    std::string out = vt::path_join(dir, "out");
    auto r = tool({"replay", file, "--out", out, "--runtime", EVR_RUNTIME});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto m = manifest_of(out);
    ASSERT_EQ(m.size(), 4u);
    // Event, file, recorded answer and real answer. Only dumps name a file. No text was cached
    // before handle 303 is measured, so the real width is 0.
    const std::vector<std::vector<std::string>> want = {{"load_font", "", "202", "1"},
                                                        {"dump_png", "frame.png", "12", "1"},
                                                        {"dump_png", "manifest-2.tsv", "12", "1"},
                                                        {"measure_text_cached", "", "44.5", "0"}};
    for (size_t k = 0; k < want.size(); ++k) {
        // Record numbers start at 1, the index at 0.
        EXPECT_EQ(m[k].record, k + 1);
        EXPECT_EQ((std::vector<std::string>{m[k].event, m[k].file, m[k].recorded, m[k].real}), want[k]) << k;
    }
    EXPECT_TRUE(fs::exists(fs::path(vt::path_join(out, "manifest-2.tsv"))));
}

}  // namespace

namespace {

// Every entry of a directory, with its size.
std::set<std::pair<std::string, uintmax_t>> listing(const std::string& dir) {
    // A set, as directory order is not fixed. Anything but a regular file counts with size 0,
    // which gives directories a value that can be compared. A file rewritten at the same size
    // looks unchanged here and has to be checked by its contents.
    std::set<std::pair<std::string, uintmax_t>> out;
    for (const auto& e : fs::directory_iterator(fs::path(dir)))
        out.insert({e.path().filename().string(), e.is_regular_file() ? e.file_size() : 0});
    return out;
}

// True when every byte is printable but the line ends (LF, or CR LF from
// the Windows C library's text mode).
bool printable_lines(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // A carriage return passes only directly before a line feed; alone it could move the
        // cursor back over printed text.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        // Tabs, escapes and DEL all fail. Bytes from 0x80 up pass, so UTF-8 text is not rejected.
        if ((c < 0x20 && c != '\n') || c == 0x7f) return false;
    }
    return true;
}

// The position decides the format: even entries are replayed as PNG, odd ones as BMP. Entry 0
// therefore ends as victim.txt.png, and NUL, entry 9, as _NUL.bmp. Inserting an entry in the
// middle shifts these and the fixed indexes checked below. The string with a zero byte needs its
// length given, or it would end at "nul".
const std::vector<std::string> kHostileDumps = {
    "Z:victim.txt", "C:evil.png", "..\\..\\x", "a/b/../c", "\x1b]0;title\x07", "\x1b[2J\x1b[H.png",
    "\x1b]52;c;ZXZpbA==\x07", "a\rb\nc.png", std::string("nul\0byte", 8), "NUL", "con.png", "COM1",
    std::string(10000, 'L') + ".png", "\xd0\xba\xd0\xb0\xd0\xb4\xd1\x80.png", "", "C:\\Windows\\win.ini",
    "/etc/passwd", "..", "manifest.tsv"};

TEST_F(ReplayFiles, HostileDumpPathsWriteOnlyInsideAFreshDirectory) {
    // This record comes first, so dump k is entry k + 1 of the manifest and of the transcript.
    std::string text = record({"load_font", hex(rt::font_path()), "24", "202"});
    for (size_t k = 0; k < kHostileDumps.size(); ++k)
        text += record({k % 2 ? "dump_bmp" : "dump_png", hex(kHostileDumps[k]), "12"});
    const std::string file = write("hostile.tsv", text);
    // Under Wine the working directory is on drive Z: (the Unix root), the
    // output directory on C:, so "Z:victim.txt" would land in it.
    const bool wine_z = ve::kWindowsPaths && fs::is_directory(fs::path("Z:\\tmp"));
    // The process id keeps parallel runs apart, because this folder lies outside the test's own
    // temporary directory.
    const std::string cwd = wine_z ? "Z:\\tmp\\velmor_evreplay_cwd_" + std::to_string(vt::process_id())
                                   : vt::path_join(dir, "cwd");
    const std::string out = vt::path_join(dir, "out");
    vt::make_dirs(cwd);
    // Removes the folder on drive Z: even when an assertion returns early. In the other case the
    // folder is inside dir, which TearDown removes, so the path stays empty.
    struct Remove {
        std::string path;
        ~Remove() { vt::remove_tree(path); }
    } remove_cwd{wine_z ? cwd : ""};
    vt::write_file(vt::path_join(cwd, "victim.txt"), "keep");
    // Taken after the evidence, the working directory and victim.txt exist, so any difference
    // afterwards comes from the tool.
    const auto parent_before = listing(dir), cwd_before = listing(cwd);
    auto r = tool({"replay", file, "--out", out, "--runtime", EVR_RUNTIME}, cwd);
    ASSERT_EQ(r.exit_code, 0) << ve::printable(r.out) << ve::printable(r.err);
    EXPECT_EQ(listing(cwd), cwd_before) << "nothing is written relative to a drive's current directory";
    auto parent_after = listing(dir);
    // The output directory is the one addition allowed beside the evidence file; listing gives it
    // the size 0.
    parent_after.erase({"out", 0});
    EXPECT_EQ(parent_after, parent_before);
    // The sizes in the listing would miss an overwrite with four other bytes, so the contents are
    // compared too.
    EXPECT_TRUE(vt::read_file(vt::path_join(cwd, "victim.txt")) == "keep") << "victim.txt was overwritten";

    // Every file in the directory is a frame the manifest names, or the manifest.
    const auto m = manifest_of(out);
    ASSERT_EQ(m.size(), kHostileDumps.size() + 1);
    std::set<std::string> named{std::string(ve::kManifestName)};
    for (size_t k = 1; k < m.size(); ++k) {
        EXPECT_EQ(m[k].real, "1") << ve::printable(kHostileDumps[k - 1]);
        EXPECT_TRUE(ve::is_safe_file_name(m[k].file)) << m[k].file;
        // insert answers false for a name already present, which would mean that two dumps, or a
        // dump and the manifest, share a file.
        EXPECT_TRUE(named.insert(m[k].file).second) << m[k].file;
    }
    std::set<std::string> written;
    for (const auto& e : fs::directory_iterator(fs::path(out))) {
        EXPECT_TRUE(e.is_regular_file()) << e.path();
        written.insert(e.path().filename().string());
    }
    // Equal sets check both directions: no file is left out of the manifest, and no name in it
    // lacks its file.
    EXPECT_EQ(written, named);
    EXPECT_EQ(m[1].file, "victim.txt.png");
    EXPECT_EQ(m[10].file, "_NUL.bmp");
    // The transcript: one printable line per record, the names as written.
    EXPECT_TRUE(printable_lines(r.out)) << ve::printable(r.out);
    const auto lines = vt::text_lines(r.out);
    ASSERT_EQ(lines.size(), m.size());
    for (size_t k = 1; k < m.size(); ++k)
        EXPECT_NE(lines[k].find(" -> " + m[k].file + ": recorded 12, real 1"), std::string::npos) << lines[k];
}

TEST_F(ReplayFiles, ControlBytesInAnyFieldOrMessageAreEscaped) {
    // A title sequence, a line break and a clear-screen sequence, put in turn into a font path, a
    // sprite path, two texts, a dump path and an event name, as each is printed in a different
    // place.
    const std::string esc = "\x1b]0;owned\x07\r\n\x1b[2J";
    const std::string file = write("c.tsv", record({"load_font", hex("/none" + esc), "24", "202"}) +
                                                record({"load_sprite", hex(esc), "0", "0", "101"}) +
                                                record({"cache_text", "202", hex(esc), "303"}) +
                                                record({"measure_text", "202", hex(esc), "0"}) +
                                                record({"dump_png", hex(esc), "12"}) +
                                                record({hex(esc).substr(0, 4) + "\x1b[2J", "1"}));
    auto r = tool({"replay", file, "--out", vt::path_join(dir, "out"), "--runtime", EVR_RUNTIME});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(printable_lines(r.out)) << ve::printable(r.out);
    EXPECT_TRUE(printable_lines(r.err)) << ve::printable(r.err);
    // The five records before the bad one still get one line each. An unescaped line break in a
    // field would raise the count.
    EXPECT_EQ(vt::text_lines(r.out).size(), 5u) << ve::printable(r.out);
    EXPECT_NE(r.err.find(":6: "), std::string::npos) << ve::printable(r.err);
}

// What is not a regular local file never reaches the runtime: the line
// says why, the manifest says "refused", the replay goes on.
TEST_F(ReplayFiles, RefusesPathsThatAreNotRegularLocalFiles) {
    // A directory is refused on both platforms; the rest of the list depends on which special
    // paths the platform has.
    std::vector<std::string> paths = {dir};
    if (ve::kWindowsPaths) {
        for (const char* p : {"\\\\host\\share\\x.png", "//host/share/font.ttf", "\\\\.\\NUL", "\\\\.\\pipe\\evr",
                              "\\\\?\\UNC\\host\\share\\x", "NUL", "C:\\x\\con.ttf"})
            paths.push_back(p);
    } else {
        const std::string fifo = vt::path_join(dir, "fifo");
        ASSERT_EQ(vt::run_process("/usr/bin/mkfifo", {fifo}).exit_code, 0);
        paths.push_back(fifo);
        paths.push_back("/dev/zero");
    }
    std::string text;
    // Two records for each path, so even lines are fonts with the recorded answer 202 and odd ones
    // sprites with 101. The checks below rely on this alternation.
    for (const std::string& p : paths)
        text += record({"load_font", hex(p), "24", "202"}) + record({"load_sprite", hex(p), "0", "0", "101"});
    text += record({"load_font", hex(rt::font_path()), "24", "202"});
    const std::string file = write("paths.tsv", text), out = vt::path_join(dir, "out");
    std::vector<std::string> args = {"replay", file, "--out", out, "--runtime", EVR_RUNTIME};
    // A replay that blocks on the FIFO fails here instead of hanging.
    auto r = ve::kWindowsPaths ? tool(args) : [&] {
        args.insert(args.begin(), {"120", EVR_TOOL});
        return vt::run_process("/usr/bin/timeout", args);
    }();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto lines = vt::text_lines(r.out);
    const auto m = manifest_of(out);
    ASSERT_EQ(lines.size(), 2 * paths.size() + 1) << r.out;
    ASSERT_EQ(m.size(), lines.size());
    // Stops before the last line, the real font, which has to load in spite of the refusals.
    for (size_t k = 0; k + 1 < lines.size(); ++k) {
        EXPECT_NE(lines[k].find(k % 2 ? ": recorded 101, refused: " : ": recorded 202, refused: "), std::string::npos)
            << lines[k];
        EXPECT_EQ(m[k].real, "refused") << lines[k];
    }
    EXPECT_EQ(lines.back(), std::to_string(lines.size()) + " load_font path=" + ve::quoted_text(rt::font_path()) +
                                " param=24: recorded 202, real 1")
        << "a font after the refusals still loads";
}

// Each budget refuses the records past it and only those.
TEST_F(ReplayFiles, BudgetsRefuseTheRecordsPastThem) {
    const std::string sprite = vt::path_join(dir, "red.png");
    vt::write_file(sprite, rt::encode(rt::solid(8, 8, {220, 20, 30, 255}), rt::ImageFormat::png));
    const std::string font = hex(rt::font_path());
    // Each case gives one option, the records to replay and the real answer expected for each.
    // With 100 pixels, the natural 8 x 8 load costs 64 and its repeat nothing; the same size by
    // request is a separate sprite, so 128 is refused; 6 x 6 makes exactly 100. Repeated fonts and
    // texts are free in the same way. After a refused text, measuring 303 answers 0 and not an
    // earlier text's width. The dump budget lets the first file through, as nothing was written
    // before it.
    struct Case {
        std::string option, value, records;
        std::vector<std::string> real;  // per record
    } cases[] = {
        {"--max-sprite-pixels", "100",
         record({"load_sprite", hex(sprite), "0", "0", "101"}) + record({"load_sprite", hex(sprite), "0", "0", "101"}) +
             record({"load_sprite", hex(sprite), "8", "8", "101"}) + record({"load_sprite", hex(sprite), "6", "6", "101"}),
         {"1", "1", "refused", "2"}},
        {"--max-fonts", "2",
         record({"load_font", font, "10", "202"}) + record({"load_font", font, "11", "202"}) +
             record({"load_font", font, "10", "202"}) + record({"load_font", font, "12", "202"}),
         {"1", "2", "1", "refused"}},
        {"--max-font-height", "30",
         record({"load_font", font, "30", "202"}) + record({"load_font", font, "31", "202"}),
         {"1", "refused"}},
        {"", "",  // the default height cap
         record({"load_font", font, "1024", "202"}) + record({"load_font", font, "1025", "202"}),
         {"1", "refused"}},
        {"--max-text-runs", "2",
         record({"load_font", font, "24", "202"}) + record({"cache_text", "202", hex("a"), "303"}) +
             record({"cache_text", "202", hex("b"), "303"}) + record({"cache_text", "202", hex("a"), "303"}) +
             record({"cache_text", "202", hex("c"), "303"}) + record({"measure_text_cached", "303", "0"}),
         {"1", "1", "2", "1", "refused", "0"}},
        {"--max-dump-bytes", "1",
         record({"dump_png", hex("a.png"), "12"}) + record({"dump_bmp", hex("b.bmp"), "11"}),
         {"1", "refused"}},
    };
    for (const Case& c : cases) {
        // The evidence file is written anew for each case, but each has its own output directory,
        // so no case finds frames or a manifest of another.
        const std::string file = write("budget.tsv", c.records), out = vt::path_join(dir, "out" + c.option);
        std::vector<std::string> args = {"replay", file, "--out", out, "--runtime", EVR_RUNTIME};
        // The case without an option runs on the default height cap: 1024 is accepted and 1025
        // refused.
        if (!c.option.empty()) args.insert(args.end(), {c.option, c.value});
        auto r = tool(args);
        ASSERT_EQ(r.exit_code, 0) << c.option << "\n" << r.out << r.err;
        const auto m = manifest_of(out);
        const auto lines = vt::text_lines(r.out);
        ASSERT_EQ(m.size(), c.real.size()) << r.out;
        for (size_t k = 0; k < m.size(); ++k) {
            EXPECT_EQ(m[k].real, c.real[k]) << c.option << ": " << lines[k];
            if (c.real[k] == "refused") {
                EXPECT_NE(lines[k].find(", refused: "), std::string::npos) << lines[k];
                // The reason has to name the option that sets the limit, so a user knows which one
                // to raise. For the default cap that is --max-font-height.
                EXPECT_NE(lines[k].find(c.option.empty() ? "--max-font-height" : c.option), std::string::npos)
                    << lines[k];
                // A refused dump must not name a file in the manifest, as none was written.
                EXPECT_EQ(m[k].file, "");
            }
        }
    }
    // A value that is not a number ends the run with exit code 2 and a message naming the option.
    auto r = tool({"replay", write("e.tsv", record({"dump_png", hex("a.png"), "12"})), "--out", dir,
                   "--max-fonts", "many"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("--max-fonts takes a count"), std::string::npos) << r.err;
}

// Past the sprites the canvas shows, one that a later load supersedes is
// released: loading it again makes a new sprite instead of answering the
// old handle.
TEST_F(ReplayFiles, ReleasesSupersededSpritesTheCanvasNeverShows) {
    const std::string sprite = vt::path_join(dir, "red.png");
    vt::write_file(sprite, rt::encode(rt::solid(8, 8, {220, 20, 30, 255}), rt::ImageFormat::png));
    std::string text;
    // The requested size is part of a sprite's identity, so one small file can stand for many
    // sprites. All loads record the handle 101, so each one supersedes the load before it.
    const auto load = [&](int w, int h) { text += record({"load_sprite", hex(sprite), std::to_string(w), std::to_string(h), "101"}); };
    for (int k = 1; k <= int(ve::kShownSprites); ++k) load(k, 1);
    // The shown places are full with handles 1 to 64. 1 x 2 becomes 65, and 1 x 3 becomes 66 and
    // releases it. The second 1 x 2 therefore cannot answer 65 and becomes 67.
    load(1, 2);
    load(1, 3);
    load(1, 2);
    load(1, 1);  // shown: never released, still held
    const std::string out = vt::path_join(dir, "out");
    auto r = tool({"replay", write("s.tsv", text), "--out", out, "--runtime", EVR_RUNTIME});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto m = manifest_of(out);
    ASSERT_EQ(m.size(), ve::kShownSprites + 4);
    EXPECT_EQ(m[ve::kShownSprites - 1].real, "64");
    EXPECT_EQ(m[ve::kShownSprites].real, "65");
    EXPECT_EQ(m[ve::kShownSprites + 1].real, "66");
    EXPECT_EQ(m[ve::kShownSprites + 2].real, "67") << "65 was released when 66 superseded it";
    // The first sprite was superseded long ago but is still held because the canvas shows it, so
    // its old handle comes back.
    EXPECT_EQ(m[ve::kShownSprites + 3].real, "1");
}

}  // namespace
