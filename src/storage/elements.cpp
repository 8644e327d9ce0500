#include "storage/elements.h"

#include "core/fatal.h"
#include "core/fnv.h"
#include "storage/arrays.h"
#include "storage/collection.h"
#include "storage/provision.h"
#include "storage/scalars.h"
#include "velmor_dynload.h"

namespace vd {

namespace {

// Reads element `index` through the key's binding of type E, if there is one,
// without the table's lock: the caller holds a ReadSection. The result says
// whether a binding decided; out-of-range indices read 0.
template <class E, class R>
bool load_bound(ArrayKey key, int32_t index, R& out) {
    const ArrayBinding<E> b = find_binding<E>(key);
    if (b.data == nullptr) return false;
    out = static_cast<uint64_t>(index) < b.count ? static_cast<R>(read_element(b.data, static_cast<uint64_t>(index))) : R{};
    return true;
}

// A key with no binding of type E at the moment of a lock-free look goes on
// without the key's lock: a binding made meanwhile counts as made after
// this store (a fallback store of E looks again under that lock).
template <class E, class R>
bool store_bound(ArrayKey key, int32_t index, R value) {
    const BindingEntry<E>* e = read_find(registered_arrays<E>(), key);
    if (e == nullptr || e->data.load(std::memory_order_acquire) == nullptr) return false;
    return with_array_binding<E>(key, [&](const ArrayBinding<E>* b) {
        if (b == nullptr) return false;
        if (static_cast<uint64_t>(index) < b->count) write_element(b->data, static_cast<uint64_t>(index), static_cast<E>(value));
        return true;
    });
}

// Inside a read section: the cells it finds stay readable until the section
// ends, so no lock is taken.
template <class V>
V load_fallback(ArrayKey key, int32_t index) {
    V out{};
    read_fallback(key, index, out);
    return out;
}

// The binding of a registered entry (null: none, as for no entry).
template <class V>
ArrayBinding<V> binding_of(const BindingEntry<V>* b) {
    return b != nullptr ? read_binding(*b) : ArrayBinding<V>{nullptr, 0};
}

// The store holds the key's lock of type V, which every writer of the key's
// V fallback cells and every change of its V binding holds (migration
// included): a V binding made since store_bound looked takes the store
// itself, so no element lands in the fallback table while the key is bound
// to V, where no migration would look for it. Stores to other arrays take
// other locks and run beside it; the table's lock is taken only to enter an
// array that never held an element.
template <class V>
void store_fallback(ArrayKey key, int32_t index, V value) {
    HoldKey h(key_lock<V>(key));
    BindingEntry<V>* b = read_find(registered_arrays<V>(), key);
    if (const ArrayBinding<V> now = binding_of(b); now.data != nullptr) {
        if (static_cast<uint64_t>(index) < now.count) write_element(now.data, static_cast<uint64_t>(index), value);
        return;
    }
    FallbackTable<V>& f = fallback_table<V>();
    put_fallback(f.arrays, fallback_entry(f, key), index, value);
    note_fallback_element(b);
}

// The common case inline: this thread's record is ready and the key has a
// binding of the load's own type. Everything else (first use on a thread, a
// nested section, other bindings, the fallback table) is out of line and
// looks again from the start, which answers as one later lookup would. The
// fast path cannot throw, so the exports run it outside `guarded` and the
// slow path, which guards itself, is a tail call: the fast path needs no
// stack frame.
template <class E, class R>
[[gnu::always_inline]] inline bool load_bound_fast(ArrayKey key, int32_t index, R& out) {
    ReaderRecord* r = idle_reader();
    if (__builtin_expect(r == nullptr, 0)) return false;
    open_section(r);
    const BindingEntry<E>* e = read_find_near(registered_arrays<E>(), key);
    bool bound = false;
    if (__builtin_expect(e != nullptr, 1)) {
        // The binding as try_read_binding takes it, with one branch for all
        // of: no writer at work, none meanwhile, a binding at all.
        const uint64_t w = e->seq_count.load(std::memory_order_acquire);
        const E* data = e->data.load(std::memory_order_acquire);
        const uint64_t again = e->seq_count.load(std::memory_order_relaxed);
        bound = ((w & kWriterAtWork) == 0) & (again == w) & (data != nullptr);
        if (__builtin_expect(bound, 1)) {
            const uint64_t count = static_cast<uint32_t>(w);
            // A negative index, sign-extended, is past every count: it
            // loads 0 and the fallback table is not consulted.
            const uint64_t i = static_cast<uint64_t>(static_cast<int64_t>(index));
            out = __builtin_expect(i < count, 1) ? static_cast<R>(read_element(data, i)) : R{};
        }
    }
    close_section(r);
    return bound;
}

// Every lookup below is lock-free and cannot throw, so with this thread's
// record ready the section is opened by hand, as on the fast path.
template <class T>
[[gnu::noinline]] T load_element_slow(ArrayKey key, int32_t index) noexcept {
    if (index < 0) return T{};
    if (ReaderRecord* r = idle_reader()) {
        open_section(r);
        T out{};
        if (!load_bound<T>(key, index, out)) read_fallback(key, index, out);
        close_section(r);
        return out;
    }
    return guarded([&] {
        T out{};
        {
            ReadSection section;
            if (load_bound<T>(key, index, out)) return out;
            return load_fallback<T>(key, index);
        }
    });
}

template <class T>
[[gnu::always_inline]] inline T load_element(ArrayKey key, int32_t index) noexcept {
    T out{};
    if (__builtin_expect(load_bound_fast<T>(key, index, out), 1)) return out;
    return load_element_slow<T>(key, index);
}

template <class T>
void store_element(ArrayKey key, int32_t index, T value) {
    if (index < 0) return;
    if (store_bound<T>(key, index, value)) return;
    store_fallback<T>(key, index, value);
}

// u8 and u16 arrays are reached through the i32 element operations: the
// first binding among i32, u8, u16 decides, each looked up on its own.
[[gnu::noinline]] int32_t load_i32_element_slow(ArrayKey key, int32_t index) noexcept {
    if (index < 0) return 0;
    if (ReaderRecord* r = idle_reader()) {
        open_section(r);
        int32_t out = 0;
        if (!load_bound<int32_t>(key, index, out) && !load_bound<uint8_t>(key, index, out) &&
            !load_bound<uint16_t>(key, index, out)) {
            read_fallback(key, index, out);
        }
        close_section(r);
        return out;
    }
    return guarded([&] {
        int32_t out = 0;
        {
            ReadSection section;
            if (load_bound<int32_t>(key, index, out)) return out;
            if (load_bound<uint8_t>(key, index, out)) return out;
            if (load_bound<uint16_t>(key, index, out)) return out;
            return load_fallback<int32_t>(key, index);
        }
    });
}

[[gnu::always_inline]] inline int32_t load_i32_element(ArrayKey key, int32_t index) noexcept {
    int32_t out = 0;
    if (__builtin_expect(load_bound_fast<int32_t>(key, index, out), 1)) return out;
    return load_i32_element_slow(key, index);
}

void store_i32_element(ArrayKey key, int32_t index, int32_t value) {
    if (index < 0) return;
    if (store_bound<int32_t>(key, index, value)) return;
    if (store_bound<uint8_t>(key, index, value)) return;   // low 8 bits
    if (store_bound<uint16_t>(key, index, value)) return;  // low 16 bits
    store_fallback<int32_t>(key, index, value);
}

template <class T>
T* element_pointer(ArrayKey key, int32_t count) {
    if (count <= 0) return nullptr;
    const uint64_t n = static_cast<uint64_t>(count);
    if (T* p = bound_storage<T>(key, n)) return p;
    if (!provision_array_storage(element_type_of<T>(), key.id, key.field, n).ok) return nullptr;
    return bound_storage<T>(key, 0);
}

// One run through the key's binding of type E under one lock acquisition.
// False when the key has no such binding.
template <class E, class V>
bool load_bound_run(ArrayKey key, int32_t start, int32_t count, V* out) {
    return with_array_binding<E>(key, [&](const ArrayBinding<E>* b) {
        if (b == nullptr) return false;
        RunStretch s = run_stretch(start, count, b->count);
        for (int64_t i = 0; i < s.lo; ++i) out[i] = V{};
        const E* src = b->data;
        // Atomically: other keys may be bound to the same memory.
        for (int64_t i = s.lo; i < s.hi; ++i) out[i] = static_cast<V>(read_element(src, static_cast<uint64_t>(start + i)));
        for (int64_t i = s.hi; i < count; ++i) out[i] = V{};
        return true;
    });
}

template <class E, class V>
bool store_bound_run(ArrayKey key, int32_t start, int32_t count, const V* values) {
    return with_array_binding<E>(key, [&](const ArrayBinding<E>* b) {
        if (b == nullptr) return false;
        RunStretch s = run_stretch(start, count, b->count);
        E* dst = b->data;
        for (int64_t i = s.lo; i < s.hi; ++i) write_element(dst, static_cast<uint64_t>(start + i), static_cast<E>(values[i]));
        return true;
    });
}

// Lock-free, in one read section: the key's entry and cells are looked up
// once for the whole run. Each element reads as a single load would.
template <class V>
void load_fallback_run(ArrayKey key, int32_t start, int32_t count, V* out) {
    ReadSection section;
    const FallbackTable<V>* f = g_fallback_made<V>.load(std::memory_order_acquire);
    const FallbackEntry<V>* e = f != nullptr ? find_fallback_entry(*f, key) : nullptr;
    FallbackCells<V>* c = e != nullptr ? e->cells.load(std::memory_order_acquire) : nullptr;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t p = saturating_position(start, i);
        const FallbackCell<V>* cell = p >= 0 ? find_fallback_cell(c, p) : nullptr;
        out[i] = cell != nullptr ? cell->value.load(std::memory_order_relaxed) : V{};
    }
}

// Under the key's lock once for the whole run, as store_fallback.
template <class V>
void store_fallback_run(ArrayKey key, int32_t start, int32_t count, const V* values) {
    HoldKey h(key_lock<V>(key));
    BindingEntry<V>* b = read_find(registered_arrays<V>(), key);
    if (const ArrayBinding<V> now = binding_of(b); now.data != nullptr) {
        const RunStretch s = run_stretch(start, count, now.count);
        for (int64_t i = s.lo; i < s.hi; ++i) write_element(now.data, static_cast<uint64_t>(start + i), values[i]);
        return;
    }
    FallbackTable<V>& f = fallback_table<V>();
    FallbackEntry<V>* e = nullptr;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t p = saturating_position(start, i);
        if (p < 0) continue;
        if (e == nullptr) e = &fallback_entry(f, key);
        put_fallback(f.arrays, *e, p, values[i]);
    }
    if (e != nullptr) note_fallback_element(b);
}

}  // namespace

void load_i32_run(ArrayKey key, int32_t start, int32_t count, int32_t* out) {
    if (count <= 0) return;
    if (load_bound_run<int32_t>(key, start, count, out)) return;
    if (load_bound_run<uint8_t>(key, start, count, out)) return;
    if (load_bound_run<uint16_t>(key, start, count, out)) return;
    load_fallback_run<int32_t>(key, start, count, out);
}

void store_i32_run(ArrayKey key, int32_t start, int32_t count, const int32_t* values) {
    if (count <= 0) return;
    if (store_bound_run<int32_t>(key, start, count, values)) return;
    if (store_bound_run<uint8_t>(key, start, count, values)) return;
    if (store_bound_run<uint16_t>(key, start, count, values)) return;
    store_fallback_run<int32_t>(key, start, count, values);
}

void load_f32_run(ArrayKey key, int32_t start, int32_t count, float* out) {
    if (count <= 0) return;
    if (load_bound_run<float>(key, start, count, out)) return;
    load_fallback_run<float>(key, start, count, out);
}

void store_f32_run(ArrayKey key, int32_t start, int32_t count, const float* values) {
    if (count <= 0) return;
    if (store_bound_run<float>(key, start, count, values)) return;
    store_fallback_run<float>(key, start, count, values);
}

bool is_array_global(GlobalId id) {
    if (i32_global_exists(collection_field_id(id, 2))) return true;
    const ArrayKey key{id, 0};
    if (is_bound<uint8_t>(key)) return true;
    if (is_bound<int32_t>(key)) return true;
    return has_fallback_elements<int32_t>(key);
}

int32_t global_i32_array_load(ArrayKey key, int32_t index) { return load_i32_element(key, index); }
void global_i32_array_store(ArrayKey key, int32_t index, int32_t value) { store_i32_element(key, index, value); }
void global_f32_array_store(ArrayKey key, int32_t index, float value) { store_element<float>(key, index, value); }
int32_t* global_i32_array_ptr(ArrayKey key, int32_t count) { return element_pointer<int32_t>(key, count); }
float* global_f32_array_ptr(ArrayKey key, int32_t count) { return element_pointer<float>(key, count); }

}  // namespace vd

using namespace vd;

extern "C" {

float velmor_jit_global_f32_array_load(int32_t id, int32_t field, int32_t index) noexcept {
    return load_element<float>({id, field}, index);  // guards its slow path itself
}
void velmor_jit_global_f32_array_store(int32_t id, int32_t field, int32_t index, float value) noexcept {
    guarded([&] { store_element<float>({id, field}, index, value); });
}
float* velmor_jit_global_f32_array_ptr(int32_t id, int32_t field, int32_t count) noexcept {
    return guarded([&] { return element_pointer<float>({id, field}, count); });
}
double velmor_jit_global_f64_array_load(int32_t id, int32_t field, int32_t index) noexcept {
    return load_element<double>({id, field}, index);  // guards its slow path itself
}
void velmor_jit_global_f64_array_store(int32_t id, int32_t field, int32_t index, double value) noexcept {
    guarded([&] { store_element<double>({id, field}, index, value); });
}
double* velmor_jit_global_f64_array_ptr(int32_t id, int32_t field, int32_t count) noexcept {
    return guarded([&] { return element_pointer<double>({id, field}, count); });
}
int32_t velmor_jit_global_i32_array_load(int32_t id, int32_t field, int32_t index) noexcept {
    return load_i32_element({id, field}, index);  // guards its slow path itself
}
void velmor_jit_global_i32_array_store(int32_t id, int32_t field, int32_t index, int32_t value) noexcept {
    guarded([&] { store_i32_element({id, field}, index, value); });
}
int32_t* velmor_jit_global_i32_array_ptr(int32_t id, int32_t field, int32_t count) noexcept {
    return guarded([&] { return element_pointer<int32_t>({id, field}, count); });
}

}  // extern "C"
