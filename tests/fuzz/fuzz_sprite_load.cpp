// Sprite decoding through the runtime's entry points: the input is an image
// file, loaded at its natural size and resampled to a size derived from its
// bytes, then released, so memory stays flat across inputs.
//
// Both loads decode the same bytes, so they succeed or fail together.
#include "fuzz/fuzz_asset_file.h"
#include "velmor_graphics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vf::AssetFile file("sprite", data, size);
    uint32_t d = vf::digest(data, size);
    int32_t width = 1 + static_cast<int32_t>(d % 96), height = 1 + static_cast<int32_t>((d >> 8) % 96);

    int32_t natural = velmor_gfx_load_sprite(file.path(), 0, 0);
    int32_t resampled = velmor_gfx_load_sprite(file.path(), width, height);
    vf::check((natural != 0) == (resampled != 0), "natural and resampled loads of one file disagree");
    vf::check(natural == 0 || natural != resampled, "a resampled load answered the natural sprite");
    velmor_gfx_release_sprite(natural);
    velmor_gfx_release_sprite(resampled);
    return 0;
}
