// Sprites: decoding, the handle table with reference counts, reload polling.
#include <map>
#include <mutex>
#include <tuple>

#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>

#include "canvas.h"
#include "internal.h"
#include "velmor_graphics.h"

namespace vg {

namespace {

struct Sprite {
    std::string path;
    int32_t width = 0;   // as requested (0 for the natural size)
    int32_t height = 0;
    int32_t refs = 1;
    Image image;
    os::FileStamp stamp;         // of the file the pixels came from
    os::FileStamp failed_stamp;  // last change that did not decode
};

using SpriteKey = std::tuple<std::string, int32_t, int32_t>;

struct SpriteTable {
    std::mutex mu;
    std::map<int32_t, Sprite> sprites;  // ordered: the canvas lays them out by handle
    std::map<SpriteKey, int32_t> by_key;
    int32_t next = 1;
};

// Never destroyed: worker threads may still register sprites at exit.
SpriteTable& table() {
    static SpriteTable* t = new SpriteTable;
    return *t;
}

// A request resamples only when both sides are positive.
void normalise_size(int32_t& width, int32_t& height) {
    if (width <= 0 || height <= 0) width = height = 0;
}

std::optional<Image> decode(const std::vector<uint8_t>& bytes, int32_t width, int32_t height) {
    if (bytes.empty() || bytes.size() > (size_t)INT32_MAX) return std::nullopt;
    int w = 0, h = 0, comp = 0;
    if (!stbi_info_from_memory(bytes.data(), (int)bytes.size(), &w, &h, &comp)) return std::nullopt;
    if (w <= 0 || h <= 0 || (int64_t)w * h > kMaxSpritePixels) return std::nullopt;
    stbi_uc* pixels = stbi_load_from_memory(bytes.data(), (int)bytes.size(), &w, &h, &comp, 4);
    if (!pixels) return std::nullopt;
    Image img;
    if (width > 0) {
        img.width = width;
        img.height = height;
        img.rgba.resize((size_t)width * height * 4);
        int ok = stbir_resize_uint8(pixels, w, h, 0, img.rgba.data(), width, height, 0, 4);
        stbi_image_free(pixels);
        if (!ok) return std::nullopt;
    } else {
        img.width = w;
        img.height = h;
        img.rgba.assign(pixels, pixels + (size_t)w * h * 4);
        stbi_image_free(pixels);
    }
    return img;
}

}  // namespace

std::optional<Image> load_image_file(const std::string& path, int32_t width, int32_t height, os::FileStamp* stamp) {
    normalise_size(width, height);
    if (path.empty() || width > kMaxSpriteSide || height > kMaxSpriteSide ||
        (int64_t)width * height > kMaxSpritePixels)
        return std::nullopt;
    os::FileStamp before = os::stat_file(path);
    auto bytes = os::read_file(path, kMaxAssetFileBytes);
    if (!bytes) return std::nullopt;
    if (stamp) *stamp = before;
    return decode(*bytes, width, height);
}

int32_t register_sprite(const std::string& path, int32_t width, int32_t height, Image image,
                        const os::FileStamp& stamp) {
    normalise_size(width, height);
    SpriteTable& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    if (auto it = t.by_key.find({path, width, height}); it != t.by_key.end()) {
        t.sprites[it->second].refs++;
        return it->second;
    }
    if (t.next == INT32_MAX) return 0;
    int32_t handle = t.next++;
    Sprite s;
    s.path = path;
    s.width = width;
    s.height = height;
    s.image = std::move(image);
    s.stamp = stamp;
    t.sprites.emplace(handle, std::move(s));
    t.by_key.emplace(SpriteKey{path, width, height}, handle);
    return handle;
}

void release_sprite(int32_t sprite) {
    SpriteTable& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.sprites.find(sprite);
    if (it == t.sprites.end() || --it->second.refs > 0) return;
    t.by_key.erase({it->second.path, it->second.width, it->second.height});
    t.sprites.erase(it);
}

std::vector<uint8_t> render_canvas() {
    std::vector<uint8_t> canvas((size_t)kCanvasWidth * kCanvasHeight * 4);
    for (size_t i = 0; i < canvas.size(); i += 4) {
        canvas[i] = kCanvasBackground[0];
        canvas[i + 1] = kCanvasBackground[1];
        canvas[i + 2] = kCanvasBackground[2];
        canvas[i + 3] = 255;
    }
    SpriteTable& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    int cell = 0;
    for (const auto& [handle, s] : t.sprites) {
        if (cell >= kCanvasColumns * kCanvasRows) break;
        int x0 = (cell % kCanvasColumns) * kCanvasCell, y0 = (cell / kCanvasColumns) * kCanvasCell;
        ++cell;
        int w = std::min(s.image.width, kCanvasCell), h = std::min(s.image.height, kCanvasCell);
        for (int y = 0; y < h; ++y) {
            const uint8_t* src = s.image.rgba.data() + ((size_t)y * s.image.width) * 4;
            uint8_t* dst = canvas.data() + ((size_t)(y0 + y) * kCanvasWidth + x0) * 4;
            for (int x = 0; x < w; ++x, src += 4, dst += 4) {
                unsigned a = src[3];
                for (int c = 0; c < 3; ++c) dst[c] = (uint8_t)((src[c] * a + dst[c] * (255 - a) + 127) / 255);
            }
        }
    }
    return canvas;
}

}  // namespace vg

using namespace vg;

extern "C" {

int32_t velmor_gfx_load_sprite(const char* path, int32_t width, int32_t height) {
    if (!path || !*path) return 0;
    normalise_size(width, height);
    SpriteTable& t = table();
    {
        std::lock_guard<std::mutex> lock(t.mu);
        if (auto it = t.by_key.find({path, width, height}); it != t.by_key.end()) {
            t.sprites[it->second].refs++;
            return it->second;
        }
    }
    // Decoding runs unlocked; register_sprite settles a race with another
    // loader of the same key.
    os::FileStamp stamp;
    auto image = load_image_file(path, width, height, &stamp);
    if (!image) return 0;
    return register_sprite(path, width, height, std::move(*image), stamp);
}

void velmor_gfx_release_sprite(int32_t sprite) { release_sprite(sprite); }

int32_t velmor_gfx_poll_reload(int32_t sprite) {
    SpriteTable& t = table();
    std::string path;
    int32_t width = 0, height = 0;
    os::FileStamp loaded, failed;
    {
        std::lock_guard<std::mutex> lock(t.mu);
        auto it = t.sprites.find(sprite);
        if (it == t.sprites.end()) return 0;
        path = it->second.path;
        width = it->second.width;
        height = it->second.height;
        loaded = it->second.stamp;
        failed = it->second.failed_stamp;
    }
    os::FileStamp now = os::stat_file(path);
    // A file that vanished keeps its last pixels; a broken change is tried
    // again only once the file changes once more.
    if (!now.exists || now == loaded || now == failed) return 0;
    os::FileStamp stamp;
    auto image = load_image_file(path, width, height, &stamp);
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.sprites.find(sprite);
    if (it == t.sprites.end()) return 0;
    if (!image) {
        it->second.failed_stamp = now;
        return 0;
    }
    if (it->second.stamp == stamp) return 0;  // another poller got there first
    it->second.image = std::move(*image);
    it->second.stamp = stamp;
    return 1;
}

}  // extern "C"
