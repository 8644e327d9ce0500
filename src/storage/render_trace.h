// The render trace: a guest draw list (header, value and byte arrays) checked
// and reduced to a 32-bit FNV-1a fingerprint.
#pragma once

#include <cstdint>
#include <optional>

namespace vd {

inline constexpr int32_t kDrawListMagic = 0x47584631;  // "GXF1"
inline constexpr int32_t kDrawListBytes = 65536;

struct DrawList {
    const int32_t* header;
    const float* values;
    const uint8_t* bytes;  // at least kDrawListBytes
    int32_t header_len;
    int32_t values_len;
};

// True when (version, header_len, values_len) is a known layout.
bool draw_list_layout_known(int32_t version, int32_t header_len, int32_t values_len);

// The trace of the list, or nullopt when it breaks a rule. Each header word
// that bounds a later read is read once and checked against the lengths and
// limits, so nothing outside the arrays is read even if the guest rewrites
// the header meanwhile (the trace is then meaningless, but defined).
std::optional<uint32_t> trace_draw_list(const DrawList& list);

}  // namespace vd
