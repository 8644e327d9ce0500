#include "storage/scalars.h"

#include "storage/scalar_table.h"

#include <atomic>
#include <cstddef>

#include "core/fatal.h"
#include "core/reclaim.h"
#include "velmor_dynload.h"

namespace vd {

namespace {

static_assert(sizeof(MapBucket) == 64 && sizeof(ScalarEntry<double>) == 64 &&
                  offsetof(ScalarEntry<int32_t>, cell) >= offsetof(MapBucket, older) &&
                  offsetof(ScalarEntry<double>, value) + sizeof(double) <= sizeof(MapBucket),
              "held values clear of the buckets' keys and entry pointers");

template <class T>
void register_scalar(GlobalId id, T* cell) {
    if (cell == nullptr) return;  // not an unregistration
    IdReadTable<ScalarEntry<T>>& t = g_scalar_table<T>;
    if (!direct_slots_exist()) {
        // Bound to this very cell already: nothing to change, no need of the
        // guard (this counts as coming before a registration holding it).
        const ScalarEntry<T>* e = read_find(t, id);
        if (e != nullptr && e->cell.load(std::memory_order_acquire) == cell) return;
    }
    if (!acquire_rebinding_guard()) return;
    bool rebound = false;
    // The cell of a published entry is written only here, under the guard:
    // the table's lock is needed only to insert.
    if (ScalarEntry<T>* e = read_find(t, id)) {
        const T* old = e->cell.load(std::memory_order_relaxed);
        e->cell.store(cell, std::memory_order_release);
        // Before the host's own later writes to the old cell: a load that
        // reads one of them sees the swap when it checks the cell again.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        rebound = !e->holds(old) && old != cell;
    } else {
        mark_scalar_global<T>(id);  // before the entry is published (array_marks.h)
        Hold h(t.lock());
        if (ScalarEntry<T>* again = read_find(t, id)) {
            again->cell.store(cell, std::memory_order_release);  // inserted by a first store meanwhile
        } else {
            read_insert(t, id, [cell](ScalarEntry<T>& fresh) { fresh.cell.store(cell, std::memory_order_relaxed); });
        }
    }
    update_direct_storage_slot(StorageSlotKey{element_type_of<T>(), id, 0}, cell, 1);
    if (rebound) wait_for_readers();  // stores through the old host cell have ended
    release_rebinding_guard();
}

template <class T>
[[gnu::noinline]] T load_scalar_on(GlobalId id) noexcept {
    const ScalarEntry<T>* e = read_find(g_scalar_table<T>, id);
    return e != nullptr ? load_cell(e) : T{};
}

// The id's first probes inline; anything else is a tail call. Inlined into
// each export, so that the export is the function the guest calls and not a
// jump to a shared copy.
template <class T>
[[gnu::always_inline]] inline T load_scalar(GlobalId id) noexcept {
    const ScalarEntry<T>* e = read_find_near(g_scalar_table<T>, id);
    if (__builtin_expect(e == nullptr, 0)) return load_scalar_on<T>(id);
    return load_cell(e);
}

// Every case: a record to claim, an entry off its home slot, a first store.
template <class T>
void store_scalar_anyhow(GlobalId id, T value) {
    IdReadTable<ScalarEntry<T>>& t = g_scalar_table<T>;
    if (ScalarEntry<T>* e = read_find(t, id)) {
        ReadSection section;
        std::atomic_ref<T>(*e->cell.load(std::memory_order_acquire)).store(value, std::memory_order_relaxed);
        return;
    }
    mark_scalar_global<T>(id);  // before the entry is published (array_marks.h)
    Hold h(t.lock());
    if (ScalarEntry<T>* e = read_find(t, id)) {
        std::atomic_ref<T>(*e->cell.load(std::memory_order_acquire)).store(value, std::memory_order_relaxed);
        return;
    }
    read_insert(t, id, [value](ScalarEntry<T>& e) {
        e.value = value;
        e.cell.store(&e.value, std::memory_order_relaxed);
    });
}

template <class T>
[[gnu::noinline]] void store_scalar_slow(GlobalId id, T value) noexcept {
    guarded([&] { store_scalar_anyhow(id, value); });
}

// A held value is written in place; a store through the host cell reads the
// cell inside a read section (see above). Inlined like the load.
template <class T>
[[gnu::always_inline]] inline void store_scalar(GlobalId id, T value) noexcept {
    if (ScalarEntry<T>* e = read_find_near(g_scalar_table<T>, id)) {
        if (e->holds(e->cell.load(std::memory_order_acquire))) {
            std::atomic_ref<T>(e->value).store(value, std::memory_order_relaxed);  // a racing registration wins either way
            return;
        }
        if (ReaderRecord* r = idle_reader()) {
            open_section(r);
            std::atomic_ref<T>(*e->cell.load(std::memory_order_acquire)).store(value, std::memory_order_relaxed);
            close_section(r);
            return;
        }
    }
    store_scalar_slow(id, value);
}

}  // namespace

bool i32_global_exists(GlobalId id) { return read_find(g_scalar_table<int32_t>, id) != nullptr; }

int32_t load_global_i32_on(GlobalId id, int32_t (*absent)(int32_t, int32_t), int32_t a, int32_t b) noexcept {
    const ScalarEntry<int32_t>* e = read_find(g_scalar_table<int32_t>, id);
    return e != nullptr ? load_cell(e) : absent(a, b);
}

int32_t global_i32_load(GlobalId id) { return load_scalar<int32_t>(id); }
void global_i32_store(GlobalId id, int32_t value) { store_scalar(id, value); }
void global_f32_store(GlobalId id, float value) { store_scalar(id, value); }

}  // namespace vd

using namespace vd;

extern "C" {

void velmor_jit_register_global_i32_ptr(int32_t id, int32_t* cell) noexcept {
    guarded([&] { register_scalar(id, cell); });
}
void velmor_jit_register_global_f32_ptr(int32_t id, float* cell) noexcept {
    guarded([&] { register_scalar(id, cell); });
}
void velmor_jit_register_global_f64_ptr(int32_t id, double* cell) noexcept {
    guarded([&] { register_scalar(id, cell); });
}
int32_t velmor_jit_global_i32_load(int32_t id) noexcept {
    return load_scalar<int32_t>(id);  // reads only: nothing to guard
}
float velmor_jit_global_f32_load(int32_t id) noexcept {
    return load_scalar<float>(id);  // reads only: nothing to guard
}
double velmor_jit_global_f64_load(int32_t id) noexcept {
    return load_scalar<double>(id);  // reads only: nothing to guard
}
void velmor_jit_global_i32_store(int32_t id, int32_t value) noexcept {
    store_scalar(id, value);  // its slow path guards itself
}
void velmor_jit_global_f32_store(int32_t id, float value) noexcept {
    store_scalar(id, value);  // its slow path guards itself
}
void velmor_jit_global_f64_store(int32_t id, double value) noexcept {
    store_scalar(id, value);  // its slow path guards itself
}

}  // extern "C"
