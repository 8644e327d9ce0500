// The scalar globals' table (storage/scalars.cpp), for the callers that
// read a global on their own hot path without a call in between.
#pragma once

#include <atomic>
#include <cstdint>

#include "storage/tables.h"

namespace vd {

// One table per scalar type, holding both of the design's tables for it: an
// id's entry carries its registered host cell (the registered T ptr table)
// and its held value (the T jit global table), so a load looks the id up
// once. The owned scalar tables of the design are omitted: nothing creates an
// owned cell, so registration has nothing to remove and never copies a held
// value into the host cell.
//
// An entry exists once the id has been registered or stored, and never goes
// away; a registered cell is never unbound, only replaced. Loads take no lock
// and write nothing: the cell is swapped atomically by a registration and the
// held value is one atomic word. Stores of ids that exist take no lock
// either; a store through the host cell runs inside a read section
// (core/reclaim.h), and a re-registration waits for those sections, so that
// once it returns the old cell is never written again. Only a registration or
// the first store of an id takes the table's lock.
template <class T>
struct alignas(64) ScalarEntry {  // a line each: stores to different ids share none
    int32_t key;
    // The cell and the held value sit at the end of the line, where a bucket
    // of the map (core/bucket_map.h) has neither keys nor entry pointers: the
    // processor matches a load against earlier stores by the low 12 address
    // bits, and a held value whose bits met those of its own bucket's keys
    // made a loop of stores to that id three times slower.
    unsigned char gap[44];
    // The host cell; `value` itself while unbound, so that a load is the same
    // two loads either way. Set before the entry is published.
    std::atomic<T*> cell{nullptr};
    alignas(std::atomic_ref<T>::required_alignment) T value{};  // the held value, accessed atomically

    bool holds(const T* c) const { return c == &value; }
};

template <class T>
inline constinit IdReadTable<ScalarEntry<T>> g_scalar_table;

// The host cell is the host's memory: read and written as one atomic access,
// since a load and a store of the same global may run at once. A load
// checks that the cell it read is still the bound one, else reads again: a
// registration that replaces the cell swaps it first (then a full fence),
// so a load that read the old cell after that answers nothing from it, and
// the host may write the old cell as soon as the registration returns
// (stores through a cell run in a read section for the same reason). The
// held value is never replaced and needs no check.
template <class T>
[[gnu::always_inline]] inline T load_cell(const ScalarEntry<T>* e) noexcept {
    for (;;) {
        T* const c = e->cell.load(std::memory_order_acquire);
        const T v = std::atomic_ref<T>(*c).load(std::memory_order_relaxed);
        if (e->holds(c)) return v;
        std::atomic_thread_fence(std::memory_order_acquire);
        if (__builtin_expect(e->cell.load(std::memory_order_relaxed) == c, 1)) return v;
    }
}

// The i32 global's value, else absent(a, b): the home bucket inline, the
// rest out of line (storage/scalars.cpp). The arguments ride along so that
// neither path needs a frame of its own.
int32_t load_global_i32_on(GlobalId id, int32_t (*absent)(int32_t, int32_t), int32_t a, int32_t b) noexcept;

[[gnu::always_inline]] inline int32_t load_global_i32_or(GlobalId id, int32_t (*absent)(int32_t, int32_t), int32_t a,
                                                         int32_t b) noexcept {
    const ScalarEntry<int32_t>* e = read_find_near(g_scalar_table<int32_t>, id);
    if (__builtin_expect(e == nullptr, 0)) return load_global_i32_on(id, absent, a, b);
    return load_cell(e);
}

}  // namespace vd
