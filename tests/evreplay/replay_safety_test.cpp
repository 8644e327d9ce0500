// velmor-evidence replay given files nobody checked: the names its dumps get,
// the paths it refuses, its budgets and the manifest it writes. The tool's
// own functions as unit cases, then the tool as a user runs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "manifest.h"
#include "replay.h"
#include "runtime_test_util.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

std::string hex(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::string record(const std::vector<std::string>& items) {
    std::string line = "velmor.asset_extern.v1";
    for (const auto& i : items) line += "\t" + i;
    return line + "\n";
}

vt::ProcessResult tool(const std::vector<std::string>& args, const std::string& cwd = "") {
    return vt::run_process(EVR_TOOL, args, {}, cwd);
}

std::vector<ve::ManifestEntry> manifest_of(const std::string& out) {
    std::string why;
    auto entries = ve::parse_manifest(vt::read_file(vt::path_join(out, std::string(ve::kManifestName))), why);
    EXPECT_TRUE(entries.has_value()) << why;
    return entries.value_or(std::vector<ve::ManifestEntry>{});
}

class ReplayFiles : public ::testing::Test {
protected:
    void SetUp() override { dir = vt::make_temp_dir("evsafety"); }
    void TearDown() override { vt::remove_tree(dir); }
    std::string write(const std::string& name, const std::string& text) {
        std::string path = vt::path_join(dir, name);
        vt::write_file(path, text);
        return path;
    }
    std::string dir;
};

TEST_F(ReplayFiles, WritesAManifestOfEveryRecordBesideTheFrames) {
    std::string file = write("e.tsv", record({"load_font", hex(rt::font_path()), "24", "202"}) +
                                          record({"dump_png", hex("/x/frame.png"), "12"}) +
                                          record({"dump_png", hex("/x/manifest.tsv"), "12"}) +
                                          record({"measure_text_cached", "303", "1110573056"}));
    std::string out = vt::path_join(dir, "out");
    auto r = tool({"replay", file, "--out", out, "--runtime", EVR_RUNTIME});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto m = manifest_of(out);
    ASSERT_EQ(m.size(), 4u);
    const std::vector<std::vector<std::string>> want = {{"load_font", "", "202", "1"},
                                                        {"dump_png", "frame.png", "12", "1"},
                                                        {"dump_png", "manifest-2.tsv", "12", "1"},
                                                        {"measure_text_cached", "", "44.5", "0"}};
    for (size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(m[k].record, k + 1);
        EXPECT_EQ((std::vector<std::string>{m[k].event, m[k].file, m[k].recorded, m[k].real}), want[k]) << k;
    }
    EXPECT_TRUE(fs::exists(fs::path(vt::path_join(out, "manifest-2.tsv"))));
}

}  // namespace
