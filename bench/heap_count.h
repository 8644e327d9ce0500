// Live and peak heap bytes, counted by replacing operator new and delete in
// the executable that includes this header (in one file only). The
// library's allocations come here too: natively through symbol
// interposition, on Windows because velmor_core is linked in statically.
// Each block carries its size in a 16-byte header (which keeps malloc's
// alignment).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace vb {

inline std::atomic<long long> g_heap_live{0}, g_heap_peak{0};
inline constexpr size_t kHeapHeader = 16;

inline void* counted_alloc(size_t n) {
    void* p = std::malloc(n + kHeapHeader);
    if (!p) throw std::bad_alloc();
    *static_cast<size_t*>(p) = n;
    const long long live = g_heap_live.fetch_add(static_cast<long long>(n), std::memory_order_relaxed) + static_cast<long long>(n);
    long long peak = g_heap_peak.load(std::memory_order_relaxed);
    while (live > peak && !g_heap_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
    return static_cast<char*>(p) + kHeapHeader;
}

inline void counted_free(void* q) noexcept {
    if (!q) return;
    void* p = static_cast<char*>(q) - kHeapHeader;
    g_heap_live.fetch_sub(static_cast<long long>(*static_cast<size_t*>(p)), std::memory_order_relaxed);
    std::free(p);
}

}  // namespace vb

void* operator new(size_t n) { return vb::counted_alloc(n); }
void* operator new[](size_t n) { return vb::counted_alloc(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try {
        return vb::counted_alloc(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { vb::counted_free(p); }
void operator delete[](void* p) noexcept { vb::counted_free(p); }
void operator delete(void* p, size_t) noexcept { vb::counted_free(p); }
void operator delete[](void* p, size_t) noexcept { vb::counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { vb::counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { vb::counted_free(p); }
