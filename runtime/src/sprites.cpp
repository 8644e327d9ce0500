// Sprites: decoding, the handle table with reference counts, reload polling.
#include <map>
#include <mutex>
#include <string_view>
#include <tuple>

#include <stb/stb_image_resize.h>

#include "canvas.h"
#include "image_decode.h"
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
// Keys are looked up by view, without copying the path (so without
// allocating).
using SpriteKeyView = std::tuple<std::string_view, int32_t, int32_t>;
SpriteKeyView key_view(std::string_view path, int32_t width, int32_t height) { return {path, width, height}; }
SpriteKeyView key_view(const SpriteKey& k) { return {std::get<0>(k), std::get<1>(k), std::get<2>(k)}; }
SpriteKeyView key_view(const SpriteKeyView& k) { return k; }

struct SpriteKeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        return key_view(a) < key_view(b);
    }
};

struct SpriteTable {
    std::mutex mu;
    std::map<int32_t, Sprite> sprites;  // ordered: the canvas lays them out by handle
    std::map<SpriteKey, int32_t, SpriteKeyLess> by_key;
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

// Natural size unless both sides are positive, then resampled to them.
std::optional<Image> decode(const std::vector<uint8_t>& bytes, int32_t width, int32_t height) {
    auto img = decode_image(bytes.data(), bytes.size());
    if (!img || width <= 0) return img;
    Image out;
    out.width = width;
    out.height = height;
    out.rgba.resize((size_t)width * height * 4);
    if (!stbir_resize_uint8(img->rgba.data(), img->width, img->height, 0, out.rgba.data(), width, height, 0, 4))
        return std::nullopt;
    return out;
}

}  // namespace

std::optional<Image> load_image_file(const std::string& path, int32_t width, int32_t height,
                                     os::FileStamp* stamp) {
    normalise_size(width, height);
    if (path.empty() || width > kMaxSpriteSide || height > kMaxSpriteSide ||
        (int64_t)width * height > kMaxSpritePixels)
        return std::nullopt;
    try {
        // The size is known before a byte is read: empty and oversized
        // files are not read at all.
        os::FileStamp before = os::stat_file(path);
        if (!before.exists || before.size <= 0 || (uint64_t)before.size > kMaxAssetFileBytes) return std::nullopt;
        auto bytes = os::read_file(path, kMaxAssetFileBytes);
        if (!bytes) return std::nullopt;
        if (stamp) *stamp = before;
        return decode(*bytes, width, height);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

int32_t register_sprite(const std::string& path, int32_t width, int32_t height, Image image,
                        const os::FileStamp& stamp) {
    normalise_size(width, height);
    try {
        SpriteKey key{path, width, height};
        Sprite s;
        s.path = path;
        s.width = width;
        s.height = height;
        s.image = std::move(image);
        s.stamp = stamp;
        SpriteTable& t = table();
        std::lock_guard<std::mutex> lock(t.mu);
        if (auto it = t.by_key.find(key); it != t.by_key.end()) {
            t.sprites[it->second].refs++;
            return it->second;
        }
        if (t.next == INT32_MAX) return 0;
        // Both tables gain their entry or neither does.
        auto [at, added] = t.sprites.emplace(t.next, std::move(s));
        try {
            t.by_key.emplace(std::move(key), t.next);
        } catch (...) {
            t.sprites.erase(at);
            throw;
        }
        return t.next++;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

void release_sprite(int32_t sprite) {
    SpriteTable& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.sprites.find(sprite);
    if (it == t.sprites.end() || --it->second.refs > 0) return;
    t.by_key.erase(t.by_key.find(key_view(it->second.path, it->second.width, it->second.height)));
    t.sprites.erase(it);
}

int draw_sprite_cells(std::vector<uint8_t>& canvas) {
    SpriteTable& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    int cell = 0;
    for (const auto& [handle, s] : t.sprites) {
        if (cell >= kCanvasCells) break;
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
    return cell;
}

}  // namespace vg

using namespace vg;

extern "C" {

int32_t velmor_gfx_load_sprite(const char* path, int32_t width, int32_t height) try {
    if (!path || !*path) return 0;
    normalise_size(width, height);
    SpriteTable& t = table();
    {
        std::lock_guard<std::mutex> lock(t.mu);
        if (auto it = t.by_key.find(key_view(path, width, height)); it != t.by_key.end()) {
            t.sprites[it->second].refs++;
            return it->second;
        }
    }
    // Decoding runs unlocked; register_sprite settles a race with another
    // loader of the same key.
    std::string p = path;
    os::FileStamp stamp;
    auto image = load_image_file(p, width, height, &stamp);
    if (!image) return 0;
    return register_sprite(p, width, height, std::move(*image), stamp);
} catch (const std::bad_alloc&) {
    return 0;
}

void velmor_gfx_release_sprite(int32_t sprite) { release_sprite(sprite); }

int32_t velmor_gfx_poll_reload(int32_t sprite) try {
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
} catch (const std::bad_alloc&) {
    return 0;
}

}  // extern "C"
