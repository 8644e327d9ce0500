// Replay's handling of the paths an evidence file names, on arbitrary
// records: every dump name is safe and new, and a file written under it
// lands in the output folder and nowhere else (the folder and its parent
// are listed after every input); the asset path refusals hold their rules
// under both platforms' forms; every step's manifest line reads back as its
// entry.
//
// Input: lines. A line the record parser takes gives its event and path;
// any other line is a path, its first byte choosing dump or asset, PNG or
// BMP, and whether remote paths are allowed.
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/evidence_format.h"
#include "field_text.h"
#include "fuzz/fuzz_input.h"
#include "manifest.h"
#include "replay.h"
#include "replay_paths.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

std::string g_parent, g_out;

std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(fs::path(dir))) out.insert(e.path().filename().string());
    return out;
}

bool separator(char c) { return c == '/' || c == '\\'; }

void check_asset_rules(std::string_view path) {
    const auto strict = ve::path_text_refusal(path, true, false);
    const auto allowed = ve::path_text_refusal(path, true, true);
    vf::check(!ve::path_text_refusal(path, false, false), "a POSIX path refused by its text");
    vf::check(!allowed || strict, "allowing remote paths refused more");
    const bool two = path.size() >= 2 && separator(path[0]) && separator(path[1]);
    vf::check(!two || strict, "a UNC or device path passed");
    const bool device = two && path.size() >= 3 && (path[2] == '.' || path[2] == '?') &&
                        (path.size() == 3 || separator(path[3]));
    vf::check(!device || allowed, "a device-namespace path passed with remote paths allowed");
    for (const auto& why : {strict, allowed})
        if (why) vf::check(ve::printable(*why) == *why, "a refusal with control bytes");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_parent = vt::make_temp_dir("fuzz_replay_paths");
    g_out = vt::path_join(g_parent, "out");
    vt::make_dirs(g_out);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::set<std::string> used{std::string(ve::kManifestName)}, written;
    std::vector<ve::ManifestEntry> entries;
    std::string manifest = ve::manifest_header();
    vd::ParsedRecord rec;
    std::string reason;
    for (uint64_t number = 1; !input.empty() && number <= 512; ++number) {
        const size_t end = input.find('\n');
        const std::string_view line = input.substr(0, end);
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);

        std::string event, path;
        bool dump = false, png = false, allow = false;
        if (vd::parse_evidence_line(line, rec, reason)) {
            event = rec.event->name;
            if (rec.values.empty() || rec.values[0].rendering != vd::Rendering::hex) continue;
            path = rec.values[0].bytes;
            dump = event == "dump_png" || event == "dump_bmp";
            png = event == "dump_png";
            if (!dump && event != "load_sprite" && event != "load_font") continue;
        } else {
            const auto mode = static_cast<unsigned char>(line.empty() ? 0 : line[0]);
            path = line.empty() ? "" : std::string(line.substr(1));
            dump = mode & 1;
            png = mode & 2;
            allow = mode & 4;
            event = dump ? (png ? "dump_png" : "dump_bmp") : (mode & 2 ? "load_sprite" : "load_font");
        }

        ve::ManifestEntry e{number, event, "", ve::quoted_text(path), "1"};
        if (dump) {
            const size_t before = used.size();
            e.file = ve::dump_name(path, png, used);
            vf::check(ve::is_safe_file_name(e.file), "an unsafe dump name");
            vf::check(used.size() == before + 1, "a dump name used already");
            const fs::path target = fs::path(g_out) / fs::path(e.file);
            vf::check(target.parent_path() == fs::path(g_out) && target.filename() == fs::path(e.file),
                      "a dump name that leaves the folder");
            std::ofstream(target, std::ios::binary) << 'x';
            written.insert(e.file);
        } else {
            check_asset_rules(path);
            if (ve::asset_path_refusal(std::string(path.c_str()), allow)) e.real = "refused";
        }
        entries.push_back(e);
        manifest += ve::manifest_line(e);
    }

    std::string why;
    const auto back = ve::parse_manifest(manifest, why);
    vf::check(back.has_value(), "the manifest does not read back");
    vf::check(back->size() == entries.size(), "the manifest lost entries");
    for (size_t k = 0; k < entries.size(); ++k) {
        const ve::ManifestEntry &a = entries[k], &b = (*back)[k];
        vf::check(a.record == b.record && a.event == b.event && a.file == b.file && a.recorded == b.recorded &&
                      a.real == b.real,
                  "a manifest entry reads back different");
    }
    vf::check(names_in(g_out) == written, "the folder holds other files than the dumps");
    vf::check(names_in(g_parent) == std::set<std::string>{"out"}, "a file beside the folder");
    for (const std::string& name : written) fs::remove(fs::path(g_out) / fs::path(name));
    return 0;
}
