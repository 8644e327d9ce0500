// The replay manifest, the one channel from replay to report: what it
// accepts as a frame's file name and how it round-trips.
#include <gtest/gtest.h>

#include <string>

#include "manifest.h"

namespace {

// Each row pairs a name with the expected verdict, and many refusals sit next to an accepted near
// miss. Device names are refused in either letter case and with extensions after them, so
// "Con.txt.png" fails, while "COM10.png" and "console.png" pass because the part before the first
// dot must match whole. A name of exactly kMaxSafeNameBytes passes and one byte more fails.
TEST(SafeFileName, RefusesEveryFormThatLeavesTheDirectoryOrNamesADevice) {
    struct Case {
        // A std::string keeps the embedded NUL of the row built with length 8; a plain literal
        // would end at "nul" and be refused as a device name instead.
        std::string name;
        bool safe;
    };
    const Case cases[] = {
        {"frame.png", true}, {"frame-2.png", true}, {"a_b.c.bmp", true}, {"x", true},
        {"", false}, {".", false}, {"..", false}, {".hidden.png", false}, {"trailing.", false},
        {"a/b.png", false}, {"a\\b.png", false}, {"Z:victim.txt", false}, {"C:evil.png", false},
        {"sp ace.png", false}, {"tab\t.png", false}, {"esc\x1b]0;x\x07.png", false}, {"lf\n.png", false},
        {std::string("nul\0.png", 8), false}, {"caf\xc3\xa9.png", false},
        {"NUL", false}, {"nul.png", false}, {"Con.txt.png", false}, {"aux", false}, {"PRN.bmp", false},
        {"COM1.png", false}, {"lpt9", false}, {"CONIN$", false}, {"conout$.png", false},
        {"COM10.png", true}, {"console.png", true}, {"nul_.png", true}, {"lpt.png", true},
        {std::string(ve::kMaxSafeNameBytes, 'a'), true},
        {std::string(ve::kMaxSafeNameBytes + 1, 'a'), false},
    };
    for (const Case& c : cases) EXPECT_EQ(ve::is_safe_file_name(c.name), c.safe) << c.name;
}

TEST(Manifest, RoundTripsAndRefusesWhatReplayNeverWrites) {
    std::string text = ve::manifest_header();
    // Two rows leave the file empty, so an empty field between two tabs must survive the round
    // trip.
    const ve::ManifestEntry written[] = {
        {3, "dump_png", "frame.png", "12", "1"},
        {4, "load_font", "", "202", "refused"},
        {9, "dump_bmp", "", "11", "absent"},
    };
    for (const auto& e : written) text += ve::manifest_line(e);
    std::string why;
    auto read = ve::parse_manifest(text, why);
    // Stops here on a refusal, since the lines below dereference the result and index three
    // entries.
    ASSERT_TRUE(read) << why;
    ASSERT_EQ(read->size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*read)[i].record, written[i].record);
        EXPECT_EQ((*read)[i].event, written[i].event);
        EXPECT_EQ((*read)[i].file, written[i].file);
        EXPECT_EQ((*read)[i].recorded, written[i].recorded);
        EXPECT_EQ((*read)[i].real, written[i].real);
    }
    // After the two untagged texts, each row spoils one thing in an otherwise well-formed
    // five-field line; for example, dropping the last field leaves four and "extra" makes six.
    const std::string bad[] = {
        "",                                                       // no tag
        "7\tdump_png\tframe.png\t12\t1\n",                        // no tag
        ve::manifest_header() + "7\tdump_png\tframe.png\t12\t1",  // no final line feed
        ve::manifest_header() + "7\tdump_png\tZ:secret.txt\t12\t1\n",
        ve::manifest_header() + "7\tdump_png\t../x.png\t12\t1\n",
        ve::manifest_header() + "7\tdump_png\tframe.png\t12\n",
        ve::manifest_header() + "7\tdump_png\tframe.png\t12\t1\textra\n",
        ve::manifest_header() + "x7\tdump_png\tframe.png\t12\t1\n",
        ve::manifest_header() + "\tdump_png\tframe.png\t12\t1\n",
        ve::manifest_header() + "7\tdump_png\tframe.png\t12\t1\r\n",
        ve::manifest_header() + "7\tdump\x1b_png\tframe.png\t12\t1\n",
    };
    for (const std::string& t : bad) EXPECT_FALSE(ve::parse_manifest(t, why)) << t;
}

}  // namespace
