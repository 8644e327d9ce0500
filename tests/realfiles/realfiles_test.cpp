// Real files from Debian's packages (installed by ./dev setup, not part of the
// tree) through the runtime's entry points, against independent decoders run
// by reference.py:
// - images (Pillow): decoded pixels as the canvas shows them, exact for PNG,
//   within 3 levels per channel for JPEG. The canvas shows the top-left 64 x 64
//   pixels of each sprite and the background around smaller ones, so the size
//   is checked up to 64 pixels a side;
// - fonts (hb-shape, the hhea table): text widths within 0.01 %, the line
//   height of cached runs within 0.01 %;
// - sounds (Python's wave, oggdec): each file is played looped at its own rate
//   into the capture file, so the capture repeats the decoded sound exactly
//   when the rate, the channels and the frame count are right (frames exact;
//   samples within 2 steps of 16 bits, the reference's precision).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "velmor_graphics.h"

namespace fs = std::filesystem;

namespace {

// ---- Files and the reference --------------------------------------------

std::vector<std::string> files_in(const std::string& dir, const std::string& ext, bool recursive) {
    // A missing or unreadable directory gives an empty list instead of an error; the image and
    // font tests then see too few files and skip.
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return out;
    auto add = [&](const fs::directory_entry& e) {
        // The extension is compared with its dot and case, so ".PNG" does not match ".png".
        // is_regular_file follows symbolic links, hence the separate test that leaves out linked
        // names of a file.
        if (e.is_regular_file() && !e.is_symlink() && e.path().extension() == ext) out.push_back(e.path().string());
    };
    if (recursive)
        for (const auto& e : fs::recursive_directory_iterator(dir)) add(e);
    else
        for (const auto& e : fs::directory_iterator(dir)) add(e);
    // Directory iteration has no fixed order. Sorting keeps the list, and with it the sample
    // every() picks, the same from run to run for the same installed files.
    std::sort(out.begin(), out.end());
    return out;
}

// Every step-th entry, so a large set is sampled evenly and always the same way.
std::vector<std::string> every(const std::vector<std::string>& v, size_t step) {
    // The first entry is taken whenever there is one: 161 entries with step 80 give those at 0, 80
    // and 160. The step must not be 0, or the loop would never end on a non-empty list.
    std::vector<std::string> out;
    for (size_t i = 0; i < v.size(); i += step) out.push_back(v[i]);
    return out;
}

// Makes one shell word of any path. Nothing is special inside single quotes except the quote
// itself, so that one closes the word, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The tests take tool_missing as a reason to skip and print output as the explanation; otherwise
// output holds the lines to parse.
struct Reference {
    bool tool_missing = false;
    std::string output;  // stdout, or the missing tool's message
};

// Runs reference.py through the shell and collects its standard output. Each argument goes through
// quote(), because popen hands the whole string to a shell. Standard error is not captured and
// goes wherever the test's own does.
Reference run_reference(const std::vector<std::string>& args) {
    std::string cmd = quote(VELMOR_REFERENCE_PYTHON) + " " + quote(VELMOR_REFERENCE_SCRIPT);
    for (const auto& a : args) cmd += " " + quote(a);
    Reference r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {true, "cannot run " VELMOR_REFERENCE_PYTHON};
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    // Called only after reading to the end of the output, so the child cannot block on a full pipe
    // while this waits for it. The exit code has a meaning only if the process exited by itself,
    // hence WIFEXITED first.
    int status = pclose(p);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        r.tool_missing = true;
        // A shell that cannot find the interpreter reports it on standard error, so the output is
        // empty here and needs a message of its own.
        if (r.output.empty()) r.output = "reference.py failed (is " VELMOR_REFERENCE_PYTHON " there?)";
    }
    return r;
}

// The process id keeps test processes running side by side apart. A directory left by an earlier
// process with the same id is emptied first, so no stale file can pass for a fresh result. A
// second call with the same name in one process also clears the first one's files.
std::string temp_dir(const char* what) {
    std::string d = (fs::temp_directory_path() / ("velmor-realfiles-" + std::string(what) + "-" +
                                                   std::to_string(getpid()))).string();
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// A file that cannot be opened gives an empty vector; callers detect that by checking the size.
std::vector<uint8_t> read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The top byte is cast before its shift: as a plain int, a value of 0x80 or more would be shifted
// into the sign bit. The bytes 00 02 00 00 give 512.
uint32_t u32le(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// ---- Images ---------------------------------------------------------------

constexpr int kCanvas = 512, kCell = 64, kColumns = 8, kCellsPerCanvas = 64;
// Expected around a sprite smaller than its cell and blended under transparent pixels, so it has
// to equal the colour the runtime's canvas shows there.
constexpr uint8_t kBackground[3] = {0x20, 0x30, 0x40};

// The canvas as RGB rows from the top, from a dump of it.
std::vector<uint8_t> dumped_canvas(const std::string& path) {
    // Every failure, from the dump itself to an unexpected format, returns an empty vector, which
    // the caller asserts against.
    if (!velmor_gfx_dump_bmp(path.c_str())) return {};
    auto f = read_all(path);
    // 54 bytes are the BMP file header (14) and the basic info header (40), so the fixed offsets
    // read below lie inside the file.
    if (f.size() < 54 || f[0] != 'B' || f[1] != 'M') return {};
    uint32_t data = u32le(&f[10]);
    // The height is signed: positive means the rows are stored from the bottom up, negative from
    // the top down.
    int32_t w = (int32_t)u32le(&f[18]), h = (int32_t)u32le(&f[22]);
    int bpp = f[28] | f[29] << 8;
    if (w != kCanvas || std::abs(h) != kCanvas || (bpp != 24 && bpp != 32)) return {};
    // BMP rows are padded to a multiple of 4 bytes. At 512 pixels the row is 1536 bytes with 24
    // bits and 2048 with 32, both multiples already.
    size_t stride = ((size_t)w * bpp / 8 + 3) & ~(size_t)3;
    // Checked once for the whole picture, so the row and pixel reads below need no bounds checks.
    if (f.size() < data + stride * kCanvas) return {};
    std::vector<uint8_t> rgb((size_t)kCanvas * kCanvas * 3);
    for (int y = 0; y < kCanvas; ++y) {
        // In a bottom-up file the top row is stored last: y = 0 reads stored row 511.
        const uint8_t* row = &f[data + stride * (h > 0 ? kCanvas - 1 - y : y)];
        // BMP stores blue, green, red, so 2 - c turns the order round; with 32 bits the fourth
        // byte is skipped.
        for (int x = 0; x < kCanvas; ++x)
            for (int c = 0; c < 3; ++c) rgb[((size_t)y * kCanvas + x) * 3 + c] = row[x * bpp / 8 + 2 - c];
    }
    return rgb;
}

// One file as reference.py decoded it: four bytes a pixel, rows from the top, colours not
// multiplied by alpha. The test checks that rgba holds width * height * 4 bytes before
// cell_difference() indexes it.
struct RefImage {
    std::string path;
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
    bool jpeg = false;
};

// Largest difference of one channel between the cell and the reference drawn
// into it as the canvas draws sprites.
int cell_difference(const std::vector<uint8_t>& canvas, int cell, const RefImage& ref) {
    // Cells run left to right, then down: cell 10 is column 2 of row 1, so its corner is at x =
    // 128, y = 64.
    int x0 = (cell % kColumns) * kCell, y0 = (cell / kColumns) * kCell, worst = 0;
    for (int y = 0; y < kCell; ++y)
        for (int x = 0; x < kCell; ++x) {
            const uint8_t* got = &canvas[((size_t)(y0 + y) * kCanvas + x0 + x) * 3];
            for (int c = 0; c < 3; ++c) {
                // Pixels beyond the reference's size must show the background, so a sprite drawn
                // too large is noticed as well as one drawn too small.
                int want = kBackground[c];
                if (x < ref.width && y < ref.height) {
                    const uint8_t* src = &ref.rgba[((size_t)y * ref.width + x) * 4];
                    // Blends over the background, rounding to the nearest level. Colour 200 with
                    // alpha 128 over 32 gives (25600 + 4064 + 127) / 255 = 116. Alpha 255 yields
                    // the source exactly and alpha 0 the background, so the formula itself adds no
                    // error there.
                    want = (src[c] * src[3] + kBackground[c] * (255 - src[3]) + 127) / 255;
                }
                worst = std::max(worst, std::abs(got[c] - want));
            }
        }
    return worst;
}

// A file's position in this list is its identity later: reference.py's output lines begin with it
// and its .rgba files are named after it.
std::vector<std::string> image_files() {
    const std::string doc = "/usr/share/doc/imagemagick-6-common/html/images";
    std::vector<std::string> files = files_in(doc, ".png", true);
    auto jpegs = files_in(doc, ".jpg", true);
    files.insert(files.end(), jpegs.begin(), jpegs.end());
    std::vector<std::string> icons;
    for (const char* size : {"8x8", "16x16", "22x22", "24x24", "32x32", "48x48", "64x64", "96x96"}) {
        std::string d = std::string("/usr/share/icons/Adwaita/") + size;
        auto v = files_in(d, ".png", true);
        icons.insert(icons.end(), v.begin(), v.end());
    }
    // Sampled after all sizes are joined, so the step runs on across the size directories instead
    // of starting again in each.
    auto sampled = every(icons, 80);
    files.insert(files.end(), sampled.begin(), sampled.end());
    return files;
}

// Decodes all files with the reference first, then loads them into the runtime in batches that
// fill one canvas, dumps that canvas and compares it cell by cell.
TEST(RealImages, PixelsMatchAnIndependentDecoder) {
    auto files = image_files();
    if (files.size() < 100) GTEST_SKIP() << "imagemagick-6-doc and adwaita-icon-theme are not installed (./dev setup)";
    std::string dir = temp_dir("images");
    std::vector<std::string> args{"images", dir};
    args.insert(args.end(), files.begin(), files.end());
    Reference r = run_reference(args);
    if (r.tool_missing) GTEST_SKIP() << r.output;

    std::vector<RefImage> refs;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        // A line is an index followed by width and height, or by the word error and a message. The
        // second field is therefore read as text and converted only once it is known to be a
        // number.
        std::istringstream in(line);
        size_t i;
        std::string w;
        in >> i >> w;
        ASSERT_LT(i, files.size()) << line;
        if (w == "error") {
            ADD_FAILURE() << files[i] << ": the reference cannot read it:" << line.substr(line.find("error") + 5);
            // The image is left out of refs, so the size check after the loop ends the test before
            // any canvas is drawn; all unreadable files are still listed first.
            continue;
        }
        RefImage ref;
        ref.path = files[i];
        ref.width = std::stoi(w);
        in >> ref.height;
        ref.rgba = read_all(dir + "/" + std::to_string(i) + ".rgba");
        ASSERT_EQ(ref.rgba.size(), (size_t)ref.width * ref.height * 4) << ref.path;
        ref.jpeg = fs::path(ref.path).extension() == ".jpg";
        refs.push_back(std::move(ref));
    }
    ASSERT_EQ(refs.size(), files.size());

    int matched = 0;
    // 130 images make batches of 64, 64 and 2.
    for (size_t first = 0; first < refs.size(); first += kCellsPerCanvas) {
        size_t end = std::min(refs.size(), first + kCellsPerCanvas);
        std::vector<int32_t> handles;
        std::vector<const RefImage*> shown;
        for (size_t i = first; i < end; ++i) {
            // Loaded with 0 for both sizes and compared below at the reference's own width and
            // height, so the sprite must keep the file's size. A handle of 0 means the load
            // failed.
            int32_t h = velmor_gfx_load_sprite(refs[i].path.c_str(), 0, 0);
            if (!h) {
                ADD_FAILURE() << refs[i].path << " (" << refs[i].width << " x " << refs[i].height << "): did not load";
                continue;
            }
            handles.push_back(h);
            // Only loaded sprites are listed, so k below is the cell number even when a file
            // before it failed: the canvas is expected to show the loaded sprites in load order
            // without gaps.
            shown.push_back(&refs[i]);
        }
        auto canvas = dumped_canvas(dir + "/canvas.bmp");
        ASSERT_FALSE(canvas.empty()) << "the canvas dump is not a 512 x 512 BMP";
        for (size_t k = 0; k < shown.size(); ++k) {
            int diff = cell_difference(canvas, (int)k, *shown[k]);
            int allowed = shown[k]->jpeg ? 3 : 0;
            if (diff <= allowed) ++matched;
            else
                ADD_FAILURE() << shown[k]->path << " (" << shown[k]->width << " x " << shown[k]->height
                              << "): a channel differs by " << diff << " (allowed " << allowed << ")";
        }
        // Released before the next batch, whose sprites are again expected from cell 0 on.
        for (int32_t h : handles) velmor_gfx_release_sprite(h);
    }
    // Resampling decodes the same files: every one loads at another size too.
    for (const auto& ref : refs) {
        int32_t h = velmor_gfx_load_sprite(ref.path.c_str(), 40, 24);
        EXPECT_NE(h, 0) << ref.path << ": did not load resampled to 40 x 24";
        velmor_gfx_release_sprite(h);
    }
    std::printf("images: %d of %zu match\n", matched, refs.size());
    fs::remove_all(dir);
}

// ---- Fonts ----------------------------------------------------------------

// One script a line: shaping engines take the script of a run from its text.
const char* const kFontTexts[] = {
    "AVATAR Wave To; Type fi ffl Yo. 0123456789",
    "\xD0\xA1\xD1\x8A\xD0\xB5\xD1\x88\xD1\x8C \xD0\xB6\xD0\xB5 \xD0\xB5\xD1\x89\xD1\x91 \xD1\x8D\xD1\x82\xD0\xB8\xD1\x85",
    "\xCE\x91\xCE\xA5\xCE\xA4\xCE\x9F\xCE\x9A\xCE\x99\xCE\x9D\xCE\x97\xCE\xA4\xCE\x9F \xCE\xB3\xCE\xB1\xCE\xBB\xCE\xAE\xCE\xBD\xCE\xB7",
};
constexpr int32_t kPixelHeight = 24;

TEST(RealFonts, WidthsMatchAShapingEngine) {
    std::vector<std::string> files = files_in("/usr/share/fonts/truetype/dejavu", ".ttf", false);
    // Only what fonts-dejavu-core ships (fonts-dejavu-extra shares the directory).
    files.erase(std::remove_if(files.begin(), files.end(), [](const std::string& f) {
        // The whole name must match, so other styles such as DejaVuSans-Oblique are dropped.
        std::string n = fs::path(f).stem().string();
        return n != "DejaVuSans" && n != "DejaVuSans-Bold" && n != "DejaVuSansMono" && n != "DejaVuSansMono-Bold" &&
               n != "DejaVuSerif" && n != "DejaVuSerif-Bold";
    }), files.end());
    auto ttf = files_in("/usr/share/fonts/truetype/liberation2", ".ttf", false);
    auto otf = files_in("/usr/share/fonts/opentype/urw-base35", ".otf", false);
    files.insert(files.end(), ttf.begin(), ttf.end());
    files.insert(files.end(), otf.begin(), otf.end());
    if (files.size() < 40)
        GTEST_SKIP() << "fonts-dejavu-core, fonts-liberation2 and fonts-urw-base35 are not installed (./dev setup)";

    std::string dir = temp_dir("fonts");
    {
        // The inner block closes the stream, and so writes the text out, before reference.py opens
        // the file.
        std::ofstream t(dir + "/texts.txt");
        for (const char* s : kFontTexts) t << s << "\n";
    }
    std::vector<std::string> args{"fonts", dir + "/texts.txt"};
    args.insert(args.end(), files.begin(), files.end());
    Reference r = run_reference(args);
    if (r.tool_missing) GTEST_SKIP() << r.output;

    int fonts_matched = 0, fonts_seen = 0;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        size_t i;
        std::string first;
        in >> i >> first;
        ASSERT_LT(i, files.size()) << line;
        ++fonts_seen;
        const std::string& path = files[i];
        if (first == "error") {
            ADD_FAILURE() << path << ": the reference cannot read it:" << line.substr(line.find("error") + 5);
            continue;
        }
        // The three numbers are in font units. The descent is negative below the baseline, so
        // ascent - descent is the full height.
        double ascent = std::stod(first), descent, gap;
        in >> descent >> gap;
        std::vector<double> units;
        for (double u; in >> u;) units.push_back(u);
        // Widths come in the order of the text lines; equal counts let units[k] pair with
        // kFontTexts[k].
        ASSERT_EQ(units.size(), std::size(kFontTexts)) << line;

        int32_t font = velmor_load_font(path.c_str(), kPixelHeight);
        if (!font) {
            ADD_FAILURE() << path << ": did not load";
            continue;
        }
        // The pixel height spans ascent to descent, not the em square. With ascent 1900 and
        // descent -500 the scale is 24 / 2400 = 0.01, and a width of 12000 units becomes 120
        // pixels.
        double scale = kPixelHeight / (ascent - descent);
        bool all = true;
        for (size_t k = 0; k < units.size(); ++k) {
            double want = units[k] * scale;
            float got = velmor_measure_text(font, kFontTexts[k]);
            int32_t run = velmor_gfx_cache_text(font, kFontTexts[k]);
            // The measured width may differ from the reference by the tolerance, but the cached
            // run must return exactly the same float as the direct measurement.
            bool ok = std::fabs(got - want) <= 1e-4 * want && run != 0 &&
                      velmor_gfx_measure_text_cached(run) == got;
            // The line height includes the line gap: with the numbers above and a gap of 100 it is
            // 25 pixels, more than the pixel height of 24.
            double height = (ascent - descent + gap) * scale;
            ok = ok && std::fabs(velmor_gfx_measure_text_cached_height(run) - height) <= 1e-4 * height;
            if (!ok) {
                all = false;
                ADD_FAILURE() << path << ", text " << k << ": width " << got << " (cached "
                              << velmor_gfx_measure_text_cached(run) << "), shaped " << want << " ("
                              << (got / want - 1) * 100 << " %); line height "
                              << velmor_gfx_measure_text_cached_height(run) << ", hhea " << height;
            }
        }
        if (all) ++fonts_matched;
    }
    // Catches a reference that exits successfully but leaves out fonts.
    EXPECT_EQ((size_t)fonts_seen, files.size());
    std::printf("fonts: %d of %zu within 0.01 %%\n", fonts_matched, files.size());
    fs::remove_all(dir);
}

// ---- Sounds ---------------------------------------------------------------

constexpr int32_t kPeriod = 1024;
constexpr float kSampleTolerance = 2.0f / 32768;
// Fits a WAV header with an 18-byte format chunk: 12 + 8 + 18 = 38 bytes, then the fact chunk with
// its value at 46, then the data chunk's 8-byte header from 50 on.
constexpr long kCaptureData = 58;  // the capture's header size

// Existence is not checked here, since the list is built when the tests are registered; each test
// skips for its own missing file.
std::vector<std::string> sound_files() {
    const char* ogg[] = {"audio-channel-front-left", "audio-test-signal", "audio-volume-change", "bell",
                         "camera-shutter", "complete", "device-added", "device-removed", "dialog-information",
                         "dialog-warning", "message-new-instant", "message", "phone-incoming-call",
                         "phone-outgoing-calling", "service-login", "service-logout", "suspend-error",
                         "trash-empty"};
    std::vector<std::string> out;
    for (const char* n : ogg) out.push_back(std::string("/usr/share/sounds/freedesktop/stereo/") + n + ".oga");
    for (const char* n : {"Front_Center", "Noise", "Rear_Left"})
        out.push_back(std::string("/usr/share/sounds/alsa/") + n + ".wav");
    return out;
}

// Opens the file anew on each call because the mixer is still writing it. Until a complete header
// is there the answer is 0, which the waiting loop takes as nothing captured yet.
uint32_t captured_frames(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    uint8_t h[kCaptureData] = {};
    if (!f.read(reinterpret_cast<char*>(h), sizeof h)) return 0;
    return u32le(h + 46);  // the fact chunk: frames written so far
}

// Whether capture (stereo) from frame `at` on repeats ref (interleaved,
// `channels` wide, `frames` long) for `length` frames.
bool repeats(const std::vector<float>& capture, size_t at, const std::vector<float>& ref, int channels,
             size_t frames, size_t length) {
    // A start too near the end of the capture is a mismatch, not a read past it. frames must not
    // be 0, as it is the divisor of the wrap below.
    if ((at + length) * 2 > capture.size()) return false;
    for (size_t t = 0; t < length; ++t) {
        // The reference wraps round at its end: with 1000 frames, t = 1003 expects frame 3.
        const float* want = &ref[(t % frames) * channels];
        for (int c = 0; c < 2; ++c) {
            // A mono reference is expected unchanged on both sides; a stereo one is compared
            // channel by channel.
            float w = std::clamp(want[channels == 2 ? c : 0], -1.0f, 1.0f);
            if (std::fabs(capture[(at + t) * 2 + c] - w) > kSampleTolerance) return false;
        }
    }
    return true;
}

class RealSounds : public ::testing::TestWithParam<std::string> {};

// Plays the file looped while the mixer writes the capture, waits until enough frames are there,
// stops, then searches the capture for the reference at each block start where the voice may have
// begun.
TEST_P(RealSounds, RateChannelsAndFramesMatch) {
    const std::string path = GetParam();
    if (!fs::exists(path)) GTEST_SKIP() << path << " is missing (sound-theme-freedesktop, alsa-utils: ./dev setup)";
    std::string dir = temp_dir("sound");
    Reference r = run_reference({"sound", path, dir + "/ref.raw"});
    if (r.tool_missing) GTEST_SKIP() << r.output;
    std::istringstream in(r.output);
    int rate = 0, channels = 0;
    size_t frames = 0;
    in >> rate >> channels >> frames;
    ASSERT_TRUE(rate > 0 && (channels == 1 || channels == 2) && frames > 0) << "reference: " << r.output;
    auto raw = read_all(dir + "/ref.raw");
    ASSERT_EQ(raw.size(), frames * channels * 2);
    std::vector<float> ref(frames * channels);
    // The low byte comes first, and the cast to int16_t restores the sign: FF FF is 65535, then
    // -1, then -1 / 32768.
    for (size_t i = 0; i < ref.size(); ++i) ref[i] = (float)(int16_t)(raw[2 * i] | raw[2 * i + 1] << 8) / 32768.0f;

    bool wav = fs::path(path).extension() == ".wav";
    int32_t sound = wav ? velmor_audio_load_wav(path.c_str()) : velmor_audio_load_music(path.c_str());
    ASSERT_NE(sound, 0) << path << " did not load";

    // The second time round must start over at the first loud frame, so a
    // sound with leading silence is checked past it.
    size_t loud = 0;
    while (loud < frames * channels && std::fabs(ref[loud]) < 64.0f / 32768) ++loud;
    // The search counted samples; this turns it into a frame. In stereo, sample 2401 belongs to
    // frame 1200. A sound that is quiet throughout gives the frame count.
    loud /= channels;
    // One full round plus enough of the second to show where it starts over, never more than two
    // rounds. For 100000 frames: loud at 1200 gives 108192, loud at 20000 gives 122048. A sound of
    // 5000 frames is checked for 10000.
    size_t length = frames + std::min(frames, std::max<size_t>(8192, loud + 2048));

    std::string capture_path = dir + "/capture.wav";
    // Set before the audio starts and removed after it has shut down, so later tests do not
    // inherit the capture.
    setenv("VELMOR_AUDIO_CAPTURE", capture_path.c_str(), 1);
    // The output runs at the sound's own rate, so captured frames can be compared one to one with
    // the decoded ones.
    ASSERT_EQ(velmor_audio_init(rate, 2, kPeriod), 1);
    int played = wav ? (velmor_audio_play(sound, 1, 1.0f, 0.0f) != 0) : velmor_audio_play_music(sound, 1, 1.0f);
    // Read after the play call, while the mixer runs on, so the voice may have started somewhat
    // before this count; the search below therefore begins earlier.
    uint32_t at_play = captured_frames(capture_path);
    EXPECT_EQ(played, 1);
    // Leaves three blocks beyond the compared length for a voice that starts late.
    size_t target = at_play + length + 3 * kPeriod;
    // Waits for the mixer, which runs in real time, with room for a slow machine.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60) +
                   std::chrono::milliseconds(4000 * (long)target / rate);
    // Also ends when playing failed or time ran out. The deadline is a minute plus four times the
    // playing time; missing it shows in the size check below.
    while (played && captured_frames(capture_path) < target && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The audio stops before the sound it plays is released and before the capture is read back.
    velmor_audio_shutdown();
    velmor_audio_release(sound);
    unsetenv("VELMOR_AUDIO_CAPTURE");

    auto bytes = read_all(capture_path);
    ASSERT_GE(bytes.size(), (size_t)kCaptureData);
    std::vector<float> capture((bytes.size() - kCaptureData) / 4);
    // Copied instead of read through a float pointer, because the data begins at byte 58, which is
    // not a multiple of 4.
    std::memcpy(capture.data(), bytes.data() + kCaptureData, capture.size() * 4);
    ASSERT_GE(capture.size() / 2, target) << "the mixer did not get far enough";

    // The voice starts at the beginning of a block.
    size_t first_block = at_play > 2 * kPeriod ? at_play - 2 * kPeriod : 0;
    // Rounded down to a block boundary: at_play = 5000 gives 2952, then 2048. Near the start of
    // the capture the search begins at 0, as the unsigned subtraction would wrap.
    first_block -= first_block % kPeriod;
    bool ok = false;
    size_t start = first_block;
    for (; !ok && start <= at_play + 4 * kPeriod; start += kPeriod)
        ok = repeats(capture, start, ref, channels, frames, length);
    if (!ok) {
        // Say what the runtime made of it: where a first round starts, and
        // after how many frames it starts over.
        size_t head = std::min<size_t>(frames, 2048), found = 0, runtime_frames = 0;
        // Holds the start plus one, so that 0 can mean not found although block 0 is a valid
        // start.
        for (size_t s = first_block; !found && s <= at_play + 4 * kPeriod; s += kPeriod)
            if (repeats(capture, s, ref, channels, frames, head)) found = s + 1;
        // Looks for the point where the sound begins again, up to 8192 frames before or after the
        // expected length, comparing only the head. For 20000 frames it tries 11808 to 28192,
        // except 20000 itself, and keeps the shortest that fits.
        for (size_t p = frames > 8192 ? frames - 8192 : 1; found && !runtime_frames && p <= frames + 8192; ++p)
            if (p != frames && repeats(capture, found - 1 + p, ref, channels, frames, head)) runtime_frames = p;
        ADD_FAILURE() << path << ": the capture does not repeat the reference (" << rate << " Hz, " << channels
                      << " channels, " << frames << " frames): "
                      << (!found ? "no block starts with it (rate, channels or samples differ)"
                          : runtime_frames ? "it starts over after " + std::to_string(runtime_frames) + " frames"
                                           : "its first round differs");
    }
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Debian, RealSounds, ::testing::ValuesIn(sound_files()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // bell.oga becomes bell_ogg and dashes turn into underscores. The
                             // cast is needed because isalnum is undefined for negative values.
                             std::string n = fs::path(info.param).stem().string();
                             for (char& c : n)
                                 if (!std::isalnum((unsigned char)c)) c = '_';
                             return n + (fs::path(info.param).extension() == ".wav" ? "_wav" : "_ogg");
                         });

}  // namespace
