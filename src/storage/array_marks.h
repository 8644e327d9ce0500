// Which ids may name an array global: the text path's negative check, so
// that a literal resolves without probing the array tables first.
//
// One bit per bucket of ids, set before anything that makes an id of the
// bucket an array is published, and never cleared: a registration or a
// provisioning of any of the id's arrays, a fallback element, and the i32
// scalar that is the id's .max_length (whose first store or registration
// marks the id it belongs to). A clear bit says that none of these was ever
// made for an id of the bucket; a set bit only says "look". Unbinding leaves
// the bit set, which only costs the look.
//
// The bit is set in the thread that publishes, before it publishes, so any
// call ordered after the publication (by the caller's own synchronisation,
// or by having seen what was published) reads it set: relaxed accesses
// suffice, by coherence. A call racing the first publication may read it
// clear and answer as the id did before: it counts as coming before that
// publication, as the other lock-free reads do.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace vd {

struct alignas(64) ArrayMarks {
    static constexpr uint32_t kBits = 16;  // 8 KiB: a few thousand marked ids leave most literals clear
    std::atomic<uint64_t> words[(uint32_t{1} << kBits) / 64];
};

inline constinit ArrayMarks g_array_marks{};

constexpr uint32_t array_mark_bucket(int32_t id) {
    return (static_cast<uint32_t>(id) * 0x9E3779B9u) >> (32 - ArrayMarks::kBits);
}

[[gnu::always_inline]] inline bool may_be_array(int32_t id) {
    const uint32_t b = array_mark_bucket(id);
    return ((g_array_marks.words[b >> 6].load(std::memory_order_relaxed) >> (b & 63)) & 1) != 0;
}

// Called on the slow paths that make an array, before they publish it; the
// read first keeps a bucket marked already from taking its line exclusively.
inline void mark_array_id(int32_t id) {
    const uint32_t b = array_mark_bucket(id);
    std::atomic<uint64_t>& w = g_array_marks.words[b >> 6];
    const uint64_t bit = uint64_t{1} << (b & 63);
    if ((w.load(std::memory_order_relaxed) & bit) == 0) w.fetch_or(bit, std::memory_order_relaxed);
}

// The collection id whose .max_length global is `scalar_id`, marked.
void mark_max_length_owner(int32_t scalar_id);

// For the scalar table, before it publishes a new scalar entry: an i32
// global may be some id's .max_length.
template <class T>
inline void mark_scalar_global(int32_t id) {
    if constexpr (std::is_same_v<T, int32_t>) mark_max_length_owner(id);
}

}  // namespace vd
