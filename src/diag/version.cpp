// The version a host asks of a library it loaded by path. The numbers come
// from project() through the generated build configuration, so the answer is
// the built library's, whatever header the host was compiled with.
#include "velmor_build_config.h"
#include "velmor_dynload.h"

namespace {

// Minor and patch get 8 bits each; major the 15 bits left of a positive int32_t.
static_assert(VELMOR_BUILD_VERSION_MINOR < 256 && VELMOR_BUILD_VERSION_PATCH < 256 &&
              VELMOR_BUILD_VERSION_MAJOR < 32768);

constexpr int32_t kPacked =
    VELMOR_BUILD_VERSION_MAJOR << 16 | VELMOR_BUILD_VERSION_MINOR << 8 | VELMOR_BUILD_VERSION_PATCH;

}  // namespace

extern "C" int32_t velmor_dynload_version(const char** text) noexcept {
    if (text != nullptr) *text = VELMOR_BUILD_VERSION_TEXT;
    return kPacked;
}
