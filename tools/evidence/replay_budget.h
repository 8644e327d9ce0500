// What one replay may hold. The runtime keeps every sprite, font and cached
// run a replay loads (fonts and runs have no release), so the replay counts
// them itself and refuses the records past each limit.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace ve {

struct ReplayLimits {
    uint64_t sprite_pixels = uint64_t{256} << 20;  // decoded pixels of the live sprites
    uint64_t text_runs = 4096;                     // distinct cached runs
    uint64_t fonts = 256;                          // distinct (path, height) fonts
    int64_t font_height = 2048;                    // pixels
    uint64_t dump_bytes = uint64_t{1} << 30;       // frames written into the directory
    bool allow_remote = false;                     // UNC paths (Windows)
};

// The runtime shows its first 64 live sprites; later ones are never drawn.
inline constexpr size_t kShownSprites = 64;

// The pixels a sprite load decodes to: width x height when both are above
// 0, else the image's own size from its header (PNG, BMP, JPEG, else TGA's
// fields); 0 when the file cannot be read. Reads the header only.
uint64_t sprite_pixels(const std::string& path, int32_t width, int32_t height);

// The sprites, fonts and runs a replay's runtime holds.
struct ReplayHoldings {
    struct Sprite {
        uint64_t pixels = 0;
        uint64_t references = 0;
        std::pair<std::string, std::pair<int32_t, int32_t>> key;
    };
    std::map<int32_t, Sprite> sprites;
    std::map<std::pair<std::string, std::pair<int32_t, int32_t>>, int32_t> sprite_by_key;
    std::set<int32_t> shown;  // the first kShownSprites handles, never released
    uint64_t live_pixels = 0;
    std::set<std::pair<std::string, int32_t>> fonts;
    std::set<std::pair<int32_t, std::string>> runs;
    uint64_t dump_bytes = 0;
};

// The runtime's key for a sprite load: a size only when both sides are set.
std::pair<std::string, std::pair<int32_t, int32_t>> sprite_key(const std::string& path, int32_t width, int32_t height);

// Why each kind of call may not be made now; nothing when it may.
std::optional<std::string> sprite_refusal(const ReplayHoldings& h, const ReplayLimits& l, const std::string& path,
                                          int32_t width, int32_t height, uint64_t& pixels);
std::optional<std::string> font_refusal(const ReplayHoldings& h, const ReplayLimits& l, const std::string& path,
                                        int32_t param);
std::optional<std::string> run_refusal(const ReplayHoldings& h, const ReplayLimits& l, int32_t font,
                                       const std::string& text);
std::optional<std::string> dump_refusal(const ReplayHoldings& h, const ReplayLimits& l);

// Records a load's answer (0 holds nothing). A sprite load that answers
// another handle than `previous` supersedes it: when `previous` is not one
// the canvas shows, nothing can reach it any more, and the answer is the
// handle to release (its references times); 0 otherwise.
struct Release {
    int32_t sprite = 0;
    uint64_t times = 0;
};
Release add_sprite(ReplayHoldings& h, const std::string& path, int32_t width, int32_t height, uint64_t pixels,
                   int32_t answer, int32_t previous);
void add_font(ReplayHoldings& h, const std::string& path, int32_t param, int32_t answer);
void add_run(ReplayHoldings& h, int32_t font, const std::string& text, int32_t answer);

}  // namespace ve
