// Bulk copies between array globals (plain arrays, field key 0). The whole
// source run is read before anything is written, so overlapping runs in one
// array copy correctly; positions saturate instead of wrapping. Each run is
// read, and written, under one acquisition of its table's lock.
#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "core/fatal.h"
#include "storage/arrays.h"
#include "storage/elements.h"
#include "storage/literal_table.h"
#include "velmor_dynload.h"

namespace vd {

namespace {

// Moves n elements from src to dst in the direction that reads each source
// element before an overlapping destination overwrites it. Bound storage is
// read and written beside lock-free element loads, and beside stores through
// other keys that the host bound to the same memory (each under its own key
// lock), so every element is read and written atomically: two 4-byte
// elements at a time as one aligned 8-byte access (still atomic for each of
// them) where both runs allow it, since single accesses cost 3x a memmove.
using Word = uint64_t __attribute__((may_alias));

template <class E>
void move_elements(E* dst, const E* src, size_t n) {
    auto aligned = [](const void* p) { return (reinterpret_cast<uintptr_t>(p) & 7) == 0; };
    // Pairs when the runs can be aligned together: from the front (forward)
    // or from the back (backward), one element alone first if needed.
    const bool pairs = sizeof(E) == 4 && aligned(dst) == aligned(src);
    if (dst < src) {
        size_t i = 0;
        if (pairs) {
            if (!aligned(dst) && n > 0) write_element(dst, 0, read_element(src, 0)), i = 1;
#pragma GCC unroll 8
            for (; i + 2 <= n; i += 2) {
                const Word w = __atomic_load_n(reinterpret_cast<const Word*>(src + i), __ATOMIC_RELAXED);
                __atomic_store_n(reinterpret_cast<Word*>(dst + i), w, __ATOMIC_RELAXED);
            }
        }
        for (; i < n; ++i) write_element(dst, i, read_element(src, i));
    } else if (dst > src) {
        size_t i = n;
        if (pairs) {
            if (i > 0 && !aligned(dst + i)) --i, write_element(dst, i, read_element(src, i));
#pragma GCC unroll 8
            for (; i >= 2; i -= 2) {
                const Word w = __atomic_load_n(reinterpret_cast<const Word*>(src + i - 2), __ATOMIC_RELAXED);
                __atomic_store_n(reinterpret_cast<Word*>(dst + i - 2), w, __ATOMIC_RELAXED);
            }
        }
        while (i-- > 0) write_element(dst, i, read_element(src, i));
    }
}

// Holds the key locks of both keys (one when they share it), in index order.
template <class E>
struct HoldKeys {
    KeyLock* first;
    KeyLock* second;
    HoldKeys(ArrayKey a, ArrayKey b) {
        size_t i = KeyLocks::index_of(binding_hash(a.word())), j = KeyLocks::index_of(binding_hash(b.word()));
        if (i > j) std::swap(i, j);
        first = &g_array_key_locks<E>.at(i);
        second = i != j ? &g_array_key_locks<E>.at(j) : nullptr;
        first->lock();
        if (second != nullptr) second->lock();
    }
    ~HoldKeys() {
        if (second != nullptr) second->unlock();
        first->unlock();
    }
    HoldKeys(const HoldKeys&) = delete;
    HoldKeys& operator=(const HoldKeys&) = delete;
};

// Both arrays bound in E's registered table: both keys' locks cover the run.
template <class E>
bool copy_between_bindings(int32_t dst_id, int32_t dst_start, int32_t src_id, int32_t src_start, int32_t count) {
    HoldKeys<E> h(ArrayKey{src_id, 0}, ArrayKey{dst_id, 0});
    const ArrayBinding<E> src = find_binding<E>(ArrayKey{src_id, 0});
    const ArrayBinding<E> dst = find_binding<E>(ArrayKey{dst_id, 0});
    if (src.data == nullptr || dst.data == nullptr) return false;
    RunStretch ds = run_stretch(dst_start, count, dst.count), ss = run_stretch(src_start, count, src.count);
    int64_t lo = std::max(ds.lo, ss.lo), hi = std::min(ds.hi, ss.hi);
    if (lo < hi) {
        move_elements(dst.data + (dst_start + lo), src.data + (src_start + lo), static_cast<size_t>(hi - lo));
    } else {
        lo = hi = ds.lo;
    }
    // Destination positions whose source lies outside the source read 0.
    for (int64_t i = ds.lo; i < std::min(lo, ds.hi); ++i) write_element(dst.data, static_cast<uint64_t>(dst_start + i), E{});
    for (int64_t i = std::max(hi, ds.lo); i < ds.hi; ++i) write_element(dst.data, static_cast<uint64_t>(dst_start + i), E{});
    return true;
}

template <class E>
std::unique_ptr<E[]> run_buffer(int32_t count) {
    return std::unique_ptr<E[]>(new E[static_cast<size_t>(count)]);
}

// Through the element runs when the two arrays are not both bound in E's
// table (fallback storage, or one of them unbound).
template <class E, void (*LoadRun)(ArrayKey, int32_t, int32_t, E*), void (*StoreRun)(ArrayKey, int32_t, int32_t, const E*)>
void copy_run(int32_t dst_id, int32_t dst_start, int32_t src_id, int32_t src_start, int32_t count) {
    if (count <= 0) return;
    if (copy_between_bindings<E>(dst_id, dst_start, src_id, src_start, count)) return;
    auto run = run_buffer<E>(count);
    LoadRun(ArrayKey{src_id, 0}, src_start, count, run.get());
    StoreRun(ArrayKey{dst_id, 0}, dst_start, count, run.get());
}

constexpr auto copy_i32 = copy_run<int32_t, load_i32_run, store_i32_run>;
constexpr auto copy_f32 = copy_run<float, load_f32_run, store_f32_run>;

// Bytes come from the source array when it is one, else from a literal of
// that id, else (no literal either) from the array path after all.
void copy_u8(int32_t dst_id, int32_t dst_start, int32_t src_id, int32_t src_start, int32_t count) {
    if (count <= 0) return;
    if (is_array_global(src_id)) return copy_i32(dst_id, dst_start, src_id, src_start, count);
    std::optional<std::string> literal = copy_literal(src_id);
    if (!literal) return copy_i32(dst_id, dst_start, src_id, src_start, count);
    auto run = run_buffer<int32_t>(count);
    for (int32_t i = 0; i < count; ++i) {
        int32_t p = saturating_position(src_start, i);
        run[i] = p >= 0 && static_cast<size_t>(p) < literal->size() ? static_cast<unsigned char>((*literal)[p]) : 0;
    }
    store_i32_run(ArrayKey{dst_id, 0}, dst_start, count, run.get());
}

}  // namespace

}  // namespace vd

using namespace vd;

extern "C" {

void velmor_jit_sys_memcpy_f32(int32_t dst_id, int32_t dst_start, int32_t src_id, int32_t src_start, int32_t count) noexcept {
    guarded([&] { copy_f32(dst_id, dst_start, src_id, src_start, count); });
}
void velmor_jit_sys_memcpy_i32(int32_t dst_id, int32_t dst_start, int32_t src_id, int32_t src_start, int32_t count) noexcept {
    guarded([&] { copy_i32(dst_id, dst_start, src_id, src_start, count); });
}
void velmor_jit_sys_memcpy_u8(int32_t dst_id, int32_t dst_start, int32_t src_id, int32_t src_start, int32_t count) noexcept {
    guarded([&] { copy_u8(dst_id, dst_start, src_id, src_start, count); });
}
// The moves are the copies under a second name: copies already handle overlap.
void velmor_jit_sys_memmove_f32(int32_t dst_id, int32_t dst_start, int32_t src_id, int32_t src_start, int32_t count) noexcept {
    guarded([&] { copy_f32(dst_id, dst_start, src_id, src_start, count); });
}
void velmor_jit_sys_memmove_i32(int32_t dst_id, int32_t dst_start, int32_t src_id, int32_t src_start, int32_t count) noexcept {
    guarded([&] { copy_i32(dst_id, dst_start, src_id, src_start, count); });
}
void velmor_jit_sys_memmove_u8(int32_t dst_id, int32_t dst_start, int32_t src_id, int32_t src_start, int32_t count) noexcept {
    guarded([&] { copy_u8(dst_id, dst_start, src_id, src_start, count); });
}

}  // extern "C"
