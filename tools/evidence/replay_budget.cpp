#include "replay_budget.h"

#include <filesystem>
#include <fstream>

namespace ve {

namespace {

uint32_t be16(const unsigned char* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be32(const unsigned char* p) { return be16(p) << 16 | be16(p + 2); }
uint32_t le16(const unsigned char* p) { return uint32_t(p[1]) << 8 | p[0]; }
uint32_t le32(const unsigned char* p) { return le16(p + 2) << 16 | le16(p); }

uint64_t area(uint64_t w, uint64_t h) { return w * h; }

// A JPEG's frame header: the segments are walked by their lengths, a
// bounded number of them.
uint64_t jpeg_pixels(std::ifstream& in) {
    in.seekg(2);
    for (int segments = 0; segments < 256; ++segments) {
        unsigned char m[9];
        if (!in.read(reinterpret_cast<char*>(m), 4) || m[0] != 0xff) return 0;
        const unsigned marker = m[1];
        const uint32_t length = be16(m + 2);
        const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (frame) {
            if (!in.read(reinterpret_cast<char*>(m), 5)) return 0;
            return area(be16(m + 3), be16(m + 1));
        }
        if (length < 2) return 0;
        in.seekg(length - 2, std::ios::cur);
    }
    return 0;
}

}  // namespace

uint64_t sprite_pixels(const std::string& path, int32_t width, int32_t height) {
    if (width > 0 && height > 0) return area(uint64_t(width), uint64_t(height));
    std::ifstream in;
    try {
        in.open(std::filesystem::path(path), std::ios::binary);
    } catch (const std::exception&) {
        return 0;
    }
    unsigned char h[26] = {};
    if (!in.read(reinterpret_cast<char*>(h), sizeof h)) {
        if (in.gcount() < 18) return 0;
        in.clear();
    }
    if (h[0] == 0x89 && h[1] == 'P' && h[2] == 'N' && h[3] == 'G') return area(be32(h + 16), be32(h + 20));
    if (h[0] == 'B' && h[1] == 'M') {
        const uint32_t w = le32(h + 18), ht = le32(h + 22);
        return area(w, ht & 0x80000000u ? 0u - ht : ht);
    }
    if (h[0] == 0xff && h[1] == 0xd8) return jpeg_pixels(in);
    return area(le16(h + 12), le16(h + 14));
}

std::pair<std::string, std::pair<int32_t, int32_t>> sprite_key(const std::string& path, int32_t width, int32_t height) {
    if (width > 0 && height > 0) return {path, {width, height}};
    return {path, {0, 0}};
}

std::optional<std::string> sprite_refusal(const ReplayHoldings& h, const ReplayLimits& l, const std::string& path,
                                          int32_t width, int32_t height, uint64_t& pixels) {
    pixels = 0;
    if (h.sprite_by_key.count(sprite_key(path, width, height))) return std::nullopt;  // held already
    pixels = sprite_pixels(path, width, height);
    if (h.live_pixels + pixels > l.sprite_pixels)
        return "over the sprite budget (" + std::to_string(h.live_pixels) + " + " + std::to_string(pixels) +
               " pixels, --max-sprite-pixels " + std::to_string(l.sprite_pixels) + ")";
    return std::nullopt;
}

std::optional<std::string> font_refusal(const ReplayHoldings& h, const ReplayLimits& l, const std::string& path,
                                        int32_t param) {
    if (param > l.font_height)
        return "font height " + std::to_string(param) + " over --max-font-height " + std::to_string(l.font_height);
    if (h.fonts.count({path, param > 0 ? param : 0}) || h.fonts.size() < l.fonts) return std::nullopt;
    return "over the font budget (--max-fonts " + std::to_string(l.fonts) + ")";
}

std::optional<std::string> run_refusal(const ReplayHoldings& h, const ReplayLimits& l, int32_t font,
                                       const std::string& text) {
    if (h.runs.count({font, text}) || h.runs.size() < l.text_runs) return std::nullopt;
    return "over the text run budget (--max-text-runs " + std::to_string(l.text_runs) + ")";
}

std::optional<std::string> dump_refusal(const ReplayHoldings& h, const ReplayLimits& l) {
    if (h.dump_bytes < l.dump_bytes) return std::nullopt;
    return "over the dump budget (" + std::to_string(h.dump_bytes) + " bytes written, --max-dump-bytes " +
           std::to_string(l.dump_bytes) + ")";
}

Release add_sprite(ReplayHoldings& h, const std::string& path, int32_t width, int32_t height, uint64_t pixels,
                   int32_t answer, int32_t previous) {
    if (answer > 0) {
        auto [it, fresh] = h.sprites.try_emplace(answer);
        ++it->second.references;
        if (fresh) {
            it->second.pixels = pixels;
            it->second.key = sprite_key(path, width, height);
            h.sprite_by_key[it->second.key] = answer;
            h.live_pixels += pixels;
            if (h.shown.size() < kShownSprites) h.shown.insert(answer);
        }
    }
    Release r;
    auto old = h.sprites.find(previous);
    if (previous == answer || old == h.sprites.end() || h.shown.count(previous)) return r;
    r = {previous, old->second.references};
    h.live_pixels -= old->second.pixels;
    h.sprite_by_key.erase(old->second.key);
    h.sprites.erase(old);
    return r;
}

void add_font(ReplayHoldings& h, const std::string& path, int32_t param, int32_t answer) {
    if (answer > 0) h.fonts.insert({path, param > 0 ? param : 0});
}

void add_run(ReplayHoldings& h, int32_t font, const std::string& text, int32_t answer) {
    if (answer > 0) h.runs.insert({font, text});
}

}  // namespace ve
