// The hash map behind every table. tsl::robin_map (header-only, Debian's
// robin-map-dev) measured faster than std::unordered_map for the tables'
// small integer keys (see bench/), with entries held inline.
#pragma once

#include <cstdint>

#include <tsl/robin_map.h>

namespace vd {

// Integer keys here are FNV hashes and small indices; the map needs good
// low bits, so keys are mixed (the 64-bit finaliser of MurmurHash3).
constexpr uint64_t mix64(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

struct MixHash {
    size_t operator()(uint64_t key) const noexcept { return static_cast<size_t>(mix64(key)); }
};

template <class K, class V, class Hash = MixHash>
using HashMap = tsl::robin_map<K, V, Hash>;

}  // namespace vd
