// The scalar globals' table (storage/scalars.cpp), for the callers that
// read a global on their own hot path without a call in between.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/cell_map.h"
#include "storage/tables.h"

namespace vd {

// One table per scalar type, holding both of the design's tables for it: an
// id's slot (core/cell_map.h) points at its registered host cell (the
// registered T ptr table) or at its held value (the T jit global table), so
// a load or a store looks the id up once and reads or writes through the
// slot's cell. The owned scalar tables of the design are omitted: nothing
// creates an owned cell, so registration has nothing to remove and never
// copies a held value into the host cell.
//
// A slot exists once the id has been registered or stored, and never goes
// away; a registered cell is never unbound, only replaced, and a held value
// is never read again once its id is registered. Loads take no lock and
// write nothing. Stores of ids that exist take no lock either: a held value
// is written in place; a store through a host cell runs inside a read
// section (core/reclaim.h), and a re-registration waits for those sections,
// so that once it returns the old cell is never written again. Only a
// registration or the first store of an id takes the table's lock.
template <class T>
struct alignas(64) HeldCell {  // a line each: stores to different ids share none
    // At the start of the line, where a bucket of the map has nothing the
    // fast paths read (see CellBucket): a held value whose low address bits
    // met those of its own bucket's keys made a loop of stores to that id
    // three times slower.
    alignas(std::atomic_ref<T>::required_alignment) T value{};  // accessed atomically
    // In the first cell of a chunk: the chunk made before it. Cells live as
    // long as the process and a registration drops the map's pointer to its
    // id's cell, so the chunks keep each other.
    HeldCell* older_chunk = nullptr;
};
static_assert(sizeof(HeldCell<double>) == 64 && offsetof(HeldCell<double>, value) + sizeof(double) <= offsetof(CellBucket, host),
              "held values clear of what the fast paths read of the buckets");

template <class T>
struct ScalarTable {
    static constexpr size_t kChunk = 64;
    CellMap map;
    HeldCell<T>* chunk = nullptr;  // writers only, under the map's lock
    size_t chunk_used = kChunk;
};

template <class T>
inline constinit ScalarTable<T> g_scalar_table;

// Collections' .length fields by the collection's own id, so that the
// collection load probes as a held load does, without working out the
// field's id first (storage/collection.cpp). A slot is the same cell as the
// field global's slot in the i32 table, added by the first collection load
// that finds the field there; a registration of the field's id rewrites it
// with the i32 table's slot, before its fence. Writers hold the i32 table's
// lock.
inline constinit CellMap g_length_cells;

// The host cell is the host's memory: read and written as one atomic access,
// since a load and a store of the same global may run at once. A load
// checks that the slot still holds the cell it read, else answers false (the
// caller looks again): a registration that replaces a cell writes the slot
// first (then a full fence), so a load that read the old cell after that
// answers nothing from it, and the host may write the old cell as soon as
// the registration returns (stores through a cell run in a read section for
// the same reason). A held value's cell never changes, so the check passes.
template <class T>
[[gnu::always_inline]] inline bool load_slot(const CellSlot& s, T& out) noexcept {
    T* const c = static_cast<T*>(load_after(s.cell()));
#if defined(__SANITIZE_THREAD__)
    const T v = std::atomic_ref<T>(*c).load(std::memory_order_acquire);  // the checker takes no order from fences
#else
    const T v = std::atomic_ref<T>(*c).load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);  // the check stays after the value's load
#endif
    if (__builtin_expect(load_after(s.cell()) != c, 0)) return false;
    out = v;
    return true;
}

// Where an export that the population benchmark measures begins on its
// 64-byte line: it moved by a whole cycle with it, so these exports are
// pinned where they measured best, and no unrelated change moves them. The
// bytes before an entry are never run.
#define VD_ENTRY_AT(offset) [[gnu::aligned(64), gnu::patchable_function_entry(offset, offset)]]

// The i32 global's value, else absent(a, b): the home bucket inline, the
// rest out of line (storage/scalars.cpp). The arguments ride along so that
// neither path needs a frame of its own.
int32_t load_global_i32_on(GlobalId id, int32_t (*absent)(int32_t, int32_t), int32_t a, int32_t b) noexcept;

[[gnu::always_inline]] inline int32_t load_global_i32_or(GlobalId id, int32_t (*absent)(int32_t, int32_t), int32_t a,
                                                         int32_t b) noexcept {
    CellSlot s;
    int32_t v;
    if (__builtin_expect(cell_find_near(g_scalar_table<int32_t>.map, id, s) && load_slot(s, v), 1)) return v;
    return load_global_i32_on(id, absent, a, b);
}

}  // namespace vd
