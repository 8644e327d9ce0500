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

// Reads element `index` through the entry's binding, if it has one, without
// the table's lock: the caller holds a ReadSection. The result says whether
// a binding decided; out-of-range indices read 0.
template <class E, class R>
bool load_bound_entry(const BindingEntry<E>& e, int32_t index, R& out) {
    const ArrayBinding<E> b = read_binding(e);
    if (b.data == nullptr) return false;
    out = static_cast<uint64_t>(index) < b.count ? static_cast<R>(read_element(b.data, static_cast<uint64_t>(index))) : R{};
    return true;
}

// A key with no binding of type E at the moment of a lock-free look goes on
// without the key's lock: a binding made meanwhile counts as made after
// this store (a fallback store of E looks again under that lock).
template <class E, class R>
bool load_bound(ArrayKey key, int32_t index, R& out) {
    const BindingEntry<E>* e = find_entry<E>(key);
    return e != nullptr && load_bound_entry(*e, index, out);
}

template <class E, class R>
bool store_bound(ArrayKey key, int32_t index, R value) {
    const BindingEntry<E>* e = find_entry<E>(key);
    if (e == nullptr || e->data.load(std::memory_order_acquire) == nullptr) return false;
    return with_array_binding<E>(key, [&](const ArrayBinding<E>* b) {
        if (b == nullptr) return false;
        if (static_cast<uint64_t>(index) < b->count) write_element(b->data, static_cast<uint64_t>(index), static_cast<E>(value));
        return true;
    });
}

// The binding of a registered entry (null: none, as for no entry).
template <class V>
ArrayBinding<V> binding_of(const BindingEntry<V>* b) {
    return b != nullptr ? read_binding(*b) : ArrayBinding<V>{nullptr, 0};
}

// Under the key's lock of type V: a store that finds the key bound (since a
// lock-free look said otherwise) goes through the binding.
template <class V>
bool store_through_binding(const BindingEntry<V>* b, int32_t index, V value) {
    const ArrayBinding<V> now = binding_of(b);
    if (now.data == nullptr) return false;
    if (static_cast<uint64_t>(index) < now.count) write_element(now.data, static_cast<uint64_t>(index), value);
    return true;
}

// Under the registered V table's lock and the key's, for an unbound key:
// element `index`, past the key's block, in a grown block, which the slot
// then offers. The slot is closed and the sections waited for first, so the
// fast stores into the old block have all landed when it is copied; later
// stores find the slot closed and wait for the key's lock.
template <class V>
void grow_fallback(FallbackTable<V>& f, FallbackEntry<V>& e, ArrayKey key, uint32_t size, int32_t index, V value) {
    BindingEntry<V>& b = binding_entry<V>(key);
    withdraw_block(b);
    FallbackBlock<V>* block = grow_block(f.arrays, e, size, static_cast<uint32_t>(index), value);
    offer_block(b, block->elements(), block->size);
}

// Under the key's lock, for an unbound key: stores element `index` into the
// key's block or cells. With may_grow (the registered table's lock is held
// too) a block that should grow grows; without, that answers false and
// stores nothing.
template <class V>
bool put_unbound(FallbackTable<V>& f, ArrayKey key, int32_t index, V value, bool may_grow) {
    FallbackEntry<V>& e = fallback_entry(f, key);
    if (put_held(e, index, value)) return true;
    if (const uint32_t size = block_growth(e, static_cast<uint32_t>(index)); size == 0) {
        add_fallback(f.arrays, e, index, value);
    } else if (may_grow) {
        grow_fallback(f, e, key, size, index, value);
    } else {
        return false;
    }
    return true;
}

// The store holds the key's lock of type V, which every writer of the key's
// V fallback elements and every change of its V binding holds (migration
// included): a V binding made since store_bound looked takes the store
// itself, so no element lands in the fallback table while the key is bound
// to V, where no migration would look for it. Stores to other arrays take
// other locks and run beside it; the table's lock is taken only to enter an
// array that never held an element, and the registered table's only to grow
// a block (which writes the slot).
template <class V>
void store_fallback(ArrayKey key, int32_t index, V value) {
    FallbackTable<V>& f = fallback_table<V>();
    {
        HoldKey h(key_lock<V>(key));
        BindingEntry<V>* b = find_entry<V>(key);
        if (store_through_binding(b, index, value)) return;
        mark_array_id(key.id);  // before the element is put (array_marks.h)
        if (put_unbound(f, key, index, value, false)) {
            note_fallback_element(b);
            return;
        }
    }
    Hold r(registered_arrays<V>().lock());
    HoldKey h(key_lock<V>(key));
    BindingEntry<V>* b = find_entry<V>(key);
    if (store_through_binding(b, index, value)) return;
    put_unbound(f, key, index, value, true);
    note_fallback_element(find_entry<V>(key));
}

// Element i of the entry's binding into out when the binding holds it: the
// copy of BindingEntry taken as try_read_binding takes it, with one test for
// all of: a binding at all, no writer at work, none meanwhile, i in range
// (the count reads 0 unless the first two hold). A negative index,
// sign-extended, is past every count.
template <class E, class R>
[[gnu::always_inline]] inline bool load_held(const BindingEntry<E>& e, uint64_t i, R& out, uint64_t& word) {
    const uint64_t w = e.seq_count.load(std::memory_order_acquire);
    const E* data = e.data.load(std::memory_order_acquire);
    const uint64_t again = e.seq_count.load(std::memory_order_relaxed);
    word = w;
    if (__builtin_expect((again != w) | (i >= (w & kCountMask)), 0)) return false;
    out = static_cast<R>(read_element(data, i));
    return true;
}

inline uint64_t wide_index(int32_t index) { return static_cast<uint64_t>(static_cast<int64_t>(index)); }

// Element `index` through the slot's fast binding (arrays.h) when it holds
// it: one test for a binding, no writer at work and the index in range (a
// negative index, taken unsigned, is past every count).
template <class E, class R>
[[gnu::always_inline]] inline bool load_fast(const FastBinding<E>& f, int32_t index, R& out) {
    const uint32_t count = f.count.load(std::memory_order_acquire);
    const E* data = static_cast<const E*>(f.data.load(std::memory_order_relaxed));
    const auto i = static_cast<uint32_t>(index);
    if (__builtin_expect(i >= count, 0)) return false;
    out = static_cast<R>(read_element(data, i));
    return true;
}

// The out-of-line rest of a load whose fast path found no answer, with the
// fast path's section still open (this closes it): no entry, out-of-range
// and negative indices, a writer at work, other bindings, the fallback
// table. It looks again from the start, which answers as one later lookup
// would.
// Inside a read section, for a key that had no binding of type T: the
// fallback element, else the binding once more. Migration publishes the
// binding before it removes the elements it copied there, so an element
// missing from the fallback table because it moved is found in the binding.
template <class T>
void load_unbound(ArrayKey key, int32_t index, T& out) {
    if (!read_fallback(key, index, out)) load_bound<T>(key, index, out);
}

template <class T>
[[gnu::noinline]] T load_element_miss(int32_t id, int32_t field, int32_t index, ReaderRecord* r) noexcept {
    const ArrayKey key{id, field};
    T out{};
    if (index >= 0 && !load_bound<T>(key, index, out)) load_unbound(key, index, out);
    close_section(r);
    return out;
}

// First use on a thread, or a nested section: every lookup is lock-free and
// cannot throw, but claiming the thread's record may.
template <class T>
[[gnu::noinline]] T load_element_slow(int32_t id, int32_t field, int32_t index) noexcept {
    const ArrayKey key{id, field};
    return guarded([&] {
        T out{};
        ReadSection section;
        if (index >= 0 && !load_bound<T>(key, index, out)) load_unbound(key, index, out);
        return out;
    });
}

// The common case inline: this thread's record is ready and the key has a
// binding of the load's own type. The fast path cannot throw, so the exports
// run it outside `guarded`, and the rest is a tail call: the fast path needs
// no stack frame. The out-of-line parts take the export's own arguments,
// so that the tail calls pass them on as they came.
template <class T>
[[gnu::always_inline]] inline T load_element(int32_t id, int32_t field, int32_t index) noexcept {
    ReaderRecord* r = idle_reader();
    if (__builtin_expect(r == nullptr, 0)) return load_element_slow<T>(id, field, index);
    open_section(r);
    return visit_slot<T>(
        id, field,
        [&](const BindingSlot<T>& s) {
            T out;
            if (__builtin_expect(load_fast(s.fast, index, out), 1)) {
                close_section(r);
                return out;
            }
            return load_element_miss<T>(id, field, index, r);
        },
        [&] { return load_element_miss<T>(id, field, index, r); });
}

// u8 and u16 arrays are reached through the i32 element operations: the
// first binding among i32, u8, u16 decides, found from the key's i32 entry.
// Inside a read section.
void load_i32_inside(ArrayKey key, int32_t index, int32_t& out) {
    if (index < 0) return;
    if (const BindingEntry<int32_t>* e = find_entry<int32_t>(key)) {
        if (load_bound_entry(*e, index, out)) return;
        const BindingEntry<uint8_t>* n8 = e->narrow_u8.load(std::memory_order_acquire);
        if (n8 != nullptr && load_bound_entry(*n8, index, out)) return;
        const BindingEntry<uint16_t>* n16 = e->narrow_u16.load(std::memory_order_acquire);
        if (n16 != nullptr && load_bound_entry(*n16, index, out)) return;
    }
    load_unbound(key, index, out);  // i32 storage is the only one elements migrate into
}

[[gnu::noinline]] int32_t load_i32_element_miss(int32_t id, int32_t field, int32_t index, ReaderRecord* r) noexcept {
    int32_t out = 0;
    load_i32_inside({id, field}, index, out);
    close_section(r);
    return out;
}

[[gnu::noinline]] int32_t load_i32_element_slow(int32_t id, int32_t field, int32_t index) noexcept {
    return guarded([&] {
        int32_t out = 0;
        ReadSection section;
        load_i32_inside({id, field}, index, out);
        return out;
    });
}

// The i32 entry had no answer: a key bound as u8 or u16 is read through the
// entry's links when the entry has no binding of its own (or one being
// written), else as any miss. The section is open; this closes it.
[[gnu::noinline]] int32_t load_i32_entry_miss(const BindingEntry<int32_t>* e, int32_t index, ReaderRecord* r) noexcept {
    if ((e->seq_count.load(std::memory_order_acquire) & kCountMask) == 0) {
        const uint64_t i = wide_index(index);
        int32_t out;
        uint64_t w;
        const BindingEntry<uint8_t>* n8 = e->narrow_u8.load(std::memory_order_acquire);
        if (n8 != nullptr && load_held(*n8, i, out, w)) {
            close_section(r);
            return out;
        }
        const BindingEntry<uint16_t>* n16 = e->narrow_u16.load(std::memory_order_acquire);
        if (n16 != nullptr && load_held(*n16, i, out, w)) {
            close_section(r);
            return out;
        }
    }
    return load_i32_element_miss(e->key.id, e->key.field, index, r);
}

// The i32 count turned the load away: the narrow binding the slot offers,
// else the entry's way. Out of line and reached by a jump whose arguments
// sit where the i32 path holds them already (the id, unused, where it came;
// the slot last, where the probe left it), so that the i32 path keeps its
// registers and gains no instruction (noipa: no copy with fewer
// arguments). The section is open; this closes it.
// It begins at byte 32 of its line (the bytes before it are never run):
// u8 and u16 loads measured 1.50 / 1.54 times the floor there, 1.76 / 1.78
// at byte 0 and 1.84 / 1.91 at 16, with the same code.
[[gnu::noipa, gnu::aligned(64), gnu::patchable_function_entry(32, 32)]] int32_t load_i32_slot_miss(int32_t, uint64_t i, ReaderRecord* r, const BindingSlot<int32_t>* s) noexcept {
    const uint32_t word = s->fast.narrow.load(std::memory_order_acquire);
    // Each width returns on its own, u8 straight through. The data is
    // acquired with the word, which the writer published after it.
    if (__builtin_expect(!narrow_is_u16(word), 1)) {
        if (__builtin_expect(i < word, 1)) {
            const int32_t out = read_element(static_cast<const uint8_t*>(s->fast.data.load(std::memory_order_relaxed)), i);
            close_section(r);
            return out;
        }
    } else if (__builtin_expect(i < (word & ~kNarrowU16), 1)) {
        const int32_t out = read_element(static_cast<const uint16_t*>(s->fast.data.load(std::memory_order_relaxed)), i);
        close_section(r);
        return out;
    }
    // The key matched before its entry was published: a later lookup decides.
    if (const BindingEntry<int32_t>* e = s->entry.load(std::memory_order_acquire)) return load_i32_entry_miss(e, static_cast<int32_t>(i), r);
    const auto key = std::bit_cast<ArrayKey>(s->key.load(std::memory_order_relaxed));
    return load_i32_element_miss(key.id, key.field, static_cast<int32_t>(i), r);
}

// As load_element; a key bound as u8 or u16 is read through the narrow
// word of its i32 slot, or goes on from its i32 entry.
[[gnu::always_inline]] inline int32_t load_i32_element(int32_t id, int32_t field, int32_t index) noexcept {
    ReaderRecord* r = idle_reader();
    if (__builtin_expect(r == nullptr, 0)) return load_i32_element_slow(id, field, index);
    open_section(r);
    return visit_slot<int32_t>(
        id, field,
        [&](const BindingSlot<int32_t>& s) {
            int32_t out;
            if (__builtin_expect(load_fast(s.fast, index, out), 1)) {
                close_section(r);
                return out;
            }
            return load_i32_slot_miss(id, static_cast<uint32_t>(index), r, &s);  // a negative index: past every count
        },
        [&] { return load_i32_element_miss(id, field, index, r); });
}

// The common case of a store inline, without a lock (see arrays.h): this
// thread's record is ready, and the key's E fast binding holds the element.
// The store writes inside a read section: a writer that closes the binding
// to copy the storage, or to change it, waits for that section to end.
template <class E>
[[gnu::always_inline]] inline bool store_bound_fast(ArrayKey key, int32_t index, E value) noexcept {
    ReaderRecord* r = idle_reader();
    if (__builtin_expect(r == nullptr, 0)) return false;
    open_section(r);
    const bool done = visit_slot<E>(
        key.id, key.field,
        [&](const BindingSlot<E>& s) {
            const uint32_t count = s.fast.count.load(std::memory_order_acquire);
            E* data = static_cast<E*>(s.fast.data.load(std::memory_order_relaxed));
            const auto at = static_cast<uint32_t>(index);  // negative: past every count
            if (__builtin_expect(at < count, 1)) {
                write_element(data, at, value);
                return true;
            }
            return false;
        },
        [] { return false; });
    close_section(r);
    return done;
}

template <class T>
void store_element(ArrayKey key, int32_t index, T value) {
    if (index < 0) return;
    if (store_bound<T>(key, index, value)) return;
    store_fallback<T>(key, index, value);
}

template <class T>
[[gnu::noinline]] void store_element_slow(int32_t id, int32_t field, int32_t index, T value) noexcept {
    guarded([&] {
        this_reader();  // claims this thread's record: its next stores take the fast path
        store_element<T>(ArrayKey{id, field}, index, value);
    });
}

// The fast path inline, the rest a tail call with the export's own
// arguments: the fast path needs no stack frame.
template <class T>
[[gnu::always_inline]] inline void store_element_export(int32_t id, int32_t field, int32_t index, T value) noexcept {
    if (__builtin_expect(store_bound_fast<T>(ArrayKey{id, field}, index, value), 1)) return;
    return store_element_slow<T>(id, field, index, value);
}

void store_i32_element(ArrayKey key, int32_t index, int32_t value) {
    if (index < 0) return;
    if (store_bound<int32_t>(key, index, value)) return;
    if (store_bound<uint8_t>(key, index, value)) return;   // low 8 bits
    if (store_bound<uint16_t>(key, index, value)) return;  // low 16 bits
    store_fallback<int32_t>(key, index, value);
}

// As store_bound_fast, with the narrow binding the i32 slot offers in the
// branch the i32 count turns away: the low 8 or 16 bits, as
// store_i32_element writes them.
[[gnu::always_inline]] inline bool store_i32_fast(ArrayKey key, int32_t index, int32_t value) noexcept {
    ReaderRecord* r = idle_reader();
    if (__builtin_expect(r == nullptr, 0)) return false;
    open_section(r);
    const bool done = visit_slot<int32_t>(
        key.id, key.field,
        [&](const BindingSlot<int32_t>& slot) {
            const BindingSlot<int32_t>* s = &slot;
            const uint32_t count = s->fast.count.load(std::memory_order_acquire);
            auto* data = static_cast<int32_t*>(s->fast.data.load(std::memory_order_relaxed));
            const auto at = static_cast<uint32_t>(index);  // negative: past every count
            if (__builtin_expect(at < count, 1)) {
                write_element(data, at, value);
                return true;
            }
            if (const uint32_t word = s->fast.narrow.load(std::memory_order_acquire); narrow_offers(word, at)) {
                asm("" : "+r"(s));  // the address below is made here, not in the i32 path
                void* narrow = s->fast.data.load(std::memory_order_relaxed);
                if (narrow_is_u16(word)) {
                    write_element(static_cast<uint16_t*>(narrow), at, static_cast<uint16_t>(value));
                } else {
                    write_element(static_cast<uint8_t*>(narrow), at, static_cast<uint8_t>(value));
                }
                return true;
            }
            return false;
        },
        [] { return false; });
    close_section(r);
    return done;
}

[[gnu::noinline]] void store_i32_element_slow(int32_t id, int32_t field, int32_t index, int32_t value) noexcept {
    guarded([&] {
        this_reader();  // as store_element_slow
        store_i32_element(ArrayKey{id, field}, index, value);
    });
}

// As store_i32_element_slow, with the key as the fast path left it.
[[gnu::noinline]] void store_i32_word_slow(uint64_t word, int32_t index, int32_t value) noexcept {
    const auto key = std::bit_cast<ArrayKey>(word);
    store_i32_element_slow(key.id, key.field, index, value);
}

template <class T>
T* element_pointer(ArrayKey key, int32_t count) {
    if (count <= 0) return nullptr;
    const uint64_t n = static_cast<uint64_t>(count);
    if (T* p = bound_storage<T>(key, n)) return p;
    if (!provision_array_storage(element_type_of<T>(), key.id, key.field, n).ok) return nullptr;
    return bound_storage<T>(key, 0);
}

// One run through the key's binding of type E, read as single loads read:
// without a lock, in one read section, through one copy of the binding
// (element stores take no lock either, so a lock would not make the run a
// snapshot). False when the key has no such binding.
template <class E, class V>
bool load_bound_run(ArrayKey key, int32_t start, int32_t count, V* out) {
    ReadSection section;
    const ArrayBinding<E> b = find_binding<E>(key);
    if (b.data == nullptr) return false;
    RunStretch s = run_stretch(start, count, b.count);
    for (int64_t i = 0; i < s.lo; ++i) out[i] = V{};
    // Atomically: stores and other keys bound to the same memory write beside it.
    for (int64_t i = s.lo; i < s.hi; ++i) out[i] = static_cast<V>(read_element(b.data, static_cast<uint64_t>(start + i)));
    for (int64_t i = s.hi; i < count; ++i) out[i] = V{};
    return true;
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

// Lock-free, in one read section: the key's entry, block and cells are
// looked up once for the whole run (again if a growth moved a cell it
// missed). Each element reads as a single load would. False when an element
// was missing and the key is bound now: the caller reads the run again
// through the binding (see load_unbound).
template <class V>
bool load_fallback_run(ArrayKey key, int32_t start, int32_t count, V* out) {
    ReadSection section;
    const FallbackTable<V>* f = g_fallback_made<V>.load(std::memory_order_acquire);
    const FallbackEntry<V>* e = f != nullptr ? find_fallback_entry(*f, key) : nullptr;
    bool missing = false;
    for (bool again = true; again;) {
        const FallbackBlock<V>* b = e != nullptr ? e->block.load(std::memory_order_acquire) : nullptr;
        FallbackCells<V>* c = e != nullptr ? e->cells.load(std::memory_order_acquire) : nullptr;
        const uint32_t size = b != nullptr ? b->size : 0;
        bool lost = false;
        missing = false;
        for (int32_t i = 0; i < count; ++i) {
            const int32_t p = saturating_position(start, i);
            if (p < 0) {
                out[i] = V{};
            } else if (static_cast<uint32_t>(p) < size) {
                out[i] = block_read(b, static_cast<uint32_t>(p));
                missing = missing || !is_held(out[i]);
            } else if (const FallbackCell<V>* cell = find_fallback_cell(c, p)) {
                out[i] = cell->value.load(std::memory_order_relaxed);
            } else {
                out[i] = V{};
                missing = lost = true;
            }
        }
        again = lost && e != nullptr && e->block.load(std::memory_order_acquire) != b;
    }
    return !(missing && is_bound<V>(key));
}

// Under the registered V table's lock and the key's once for the whole run,
// as store_fallback when it grows a block.
template <class V>
void store_fallback_run(ArrayKey key, int32_t start, int32_t count, const V* values) {
    Hold r(registered_arrays<V>().lock());
    HoldKey h(key_lock<V>(key));
    if (const ArrayBinding<V> now = binding_of(find_entry<V>(key)); now.data != nullptr) {
        const RunStretch s = run_stretch(start, count, now.count);
        for (int64_t i = s.lo; i < s.hi; ++i) write_element(now.data, static_cast<uint64_t>(start + i), values[i]);
        return;
    }
    mark_array_id(key.id);  // before the element is put (array_marks.h)
    FallbackTable<V>& f = fallback_table<V>();
    bool stored = false;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t p = saturating_position(start, i);
        if (p < 0) continue;
        put_unbound(f, key, p, values[i], true);
        stored = true;
    }
    if (stored) note_fallback_element(find_entry<V>(key));
}

}  // namespace

void load_i32_run(ArrayKey key, int32_t start, int32_t count, int32_t* out) {
    if (count <= 0) return;
    if (load_bound_run<int32_t>(key, start, count, out)) return;
    if (load_bound_run<uint8_t>(key, start, count, out)) return;
    if (load_bound_run<uint16_t>(key, start, count, out)) return;
    if (!load_fallback_run<int32_t>(key, start, count, out)) load_bound_run<int32_t>(key, start, count, out);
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
    if (!load_fallback_run<float>(key, start, count, out)) load_bound_run<float>(key, start, count, out);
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

int32_t global_i32_array_load(ArrayKey key, int32_t index) { return load_i32_element(key.id, key.field, index); }
void global_i32_array_store(ArrayKey key, int32_t index, int32_t value) { store_i32_element(key, index, value); }
void global_f32_array_store(ArrayKey key, int32_t index, float value) { store_element<float>(key, index, value); }
int32_t* global_i32_array_ptr(ArrayKey key, int32_t count) { return element_pointer<int32_t>(key, count); }
float* global_f32_array_ptr(ArrayKey key, int32_t count) { return element_pointer<float>(key, count); }

}  // namespace vd

using namespace vd;

extern "C" {

// The f32 and f64 loads begin a line: where a load falls on its line moves its
// cost by a cycle, and unrelated changes had moved the f32 and f64 loads to
// worse places (1.24 times the i32 load; at a line's start the f64 load
// costs what the i32 load does, the f32 load about 1.2 times).
[[gnu::aligned(64)]] float velmor_jit_global_f32_array_load(int32_t id, int32_t field, int32_t index) noexcept {
    return load_element<float>(id, field, index);  // guards its slow path itself
}
void velmor_jit_global_f32_array_store(int32_t id, int32_t field, int32_t index, float value) noexcept {
    store_element_export<float>(id, field, index, value);
}
float* velmor_jit_global_f32_array_ptr(int32_t id, int32_t field, int32_t count) noexcept {
    return guarded([&] { return element_pointer<float>({id, field}, count); });
}
[[gnu::aligned(64)]] double velmor_jit_global_f64_array_load(int32_t id, int32_t field, int32_t index) noexcept {
    return load_element<double>(id, field, index);  // guards its slow path itself
}
void velmor_jit_global_f64_array_store(int32_t id, int32_t field, int32_t index, double value) noexcept {
    store_element_export<double>(id, field, index, value);
}
double* velmor_jit_global_f64_array_ptr(int32_t id, int32_t field, int32_t count) noexcept {
    return guarded([&] { return element_pointer<double>({id, field}, count); });
}
// Starts 16 bytes into its line. At the line's start, one call that takes
// the home slot's miss branch (a key one slot along, an absent id) left the
// loads of keys at home 2.5 cycles slower for several milliseconds after it
// (measured: 16-57 of 200 keys over the next 200 loops; none from here);
// under Windows its 99th percentile over ids went from 1.28 to 1.52 times
// the call floor at the line's start.
[[gnu::aligned(64), gnu::patchable_function_entry(16, 16)]] int32_t velmor_jit_global_i32_array_load(int32_t id, int32_t field,
                                                                                                  int32_t index) noexcept {
    return load_i32_element(id, field, index);  // guards its slow path itself
}
// no-crossjumping: the store of the slot after home keeps its own copy
// rather than a jump to the home slot's (one taken branch fewer). It begins
// a line: 32 bytes in, where it had come to lie, its 99th percentile over
// library-owned and fallback ids under Windows was 1.58-1.74 times the call
// floor, at a line's start 1.34-1.36 (natively the same at both).
[[gnu::optimize("no-crossjumping"), gnu::aligned(64)]] void velmor_jit_global_i32_array_store(int32_t id, int32_t field, int32_t index,
                                                                          int32_t value) noexcept {
    // The slow path takes the key's word, which the fast path keeps anyway,
    // not id and field: under Win64, whose calls leave fewer scratch
    // registers, the fast path then needs no callee-saved one.
    const uint64_t word = ArrayKey{id, field}.word();
    if (__builtin_expect(store_i32_fast(std::bit_cast<ArrayKey>(word), index, value), 1)) return;
    return store_i32_word_slow(word, index, value);
}
int32_t* velmor_jit_global_i32_array_ptr(int32_t id, int32_t field, int32_t count) noexcept {
    return guarded([&] { return element_pointer<int32_t>({id, field}, count); });
}

}  // extern "C"
