// The table machinery every module's process-wide tables are built from: a
// map with its lock (Table), a map read without its lock (ReadTable), key
// locks for writers of one key, and scoped holds of either kind of lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/hash_map.h"
#include "core/lazy.h"
#include "core/bucket_map.h"
#include "core/read_map.h"
#include "platform/platform.h"

namespace vd {

struct IdHash {
    size_t operator()(int32_t id) const noexcept { return static_cast<size_t>(mix64(static_cast<uint32_t>(id))); }
};

// One process-wide table: a map and the lock that guards it.
template <class K, class V, class Hash>
struct Table {
    platform::TableLock lock;
    HashMap<K, V, Hash> map;
};

template <class V>
using IdTable = Table<int32_t, V, IdHash>;

// Makes the lock of a ReadTable once, even when writers arrive together.
platform::TableLock& make_table_lock(std::atomic<platform::TableLock*>& made);

// A table read without its lock (core/read_map.h, or core/bucket_map.h for
// the id tables, IdReadTable); the lock orders its writers. Constant-initialised and trivially destructible, so readers reach
// the map with no first-use check and nothing is torn down at exit. The lock
// cannot be constant-initialised everywhere (MinGW's std::mutex is not), so
// the first writer makes it.
template <class Entry, template <class> class Map = ReadMap>
struct ReadTable {
    Map<Entry> map;
    std::atomic<platform::TableLock*> made{nullptr};

    platform::TableLock& lock() {
        platform::TableLock* l = made.load(std::memory_order_acquire);
        return l != nullptr ? *l : make_table_lock(made);
    }
};

// A key lock (below): its critical sections are tiny (a run copied, one
// element written again after it raced a copy) and only rarely long (an
// array's storage copied as it grows, a registration), so a
// test-and-test-and-set lock, one exchange to take and one store to give
// back, which yields to other threads while it waits. Constant-initialised.
struct KeyLock {
    std::atomic<uint32_t> held{0};
    void lock() {
        if (held.exchange(1, std::memory_order_acquire) != 0) lock_contended();
    }
    void unlock() { held.store(0, std::memory_order_release); }
    void lock_contended();
};

// Locks by key for one table (lock striping): the writes that must not
// overlap a change of a key's binding (runs of element stores into bound
// storage; single stores take none, storage/arrays.h) take only their key's
// lock, so that stores to different keys run side by side; whoever changes
// a key's binding holds its table's lock and then the key's lock. One line
// per lock.
struct KeyLocks {
    static constexpr size_t kCount = 64;
    struct alignas(64) Line {
        KeyLock lock;
    };
    Line lines[kCount];

    static constexpr size_t index_of(uint64_t hash) { return static_cast<size_t>(hash >> 58); }
    KeyLock& at(size_t i) { return lines[i].lock; }
};

// Scoped hold of one key lock.
struct HoldKey {
    KeyLock& lock;
    explicit HoldKey(KeyLock& l) : lock(l) { lock.lock(); }
    ~HoldKey() { lock.unlock(); }
    HoldKey(const HoldKey&) = delete;
    HoldKey& operator=(const HoldKey&) = delete;
};

// A key's hash in a ReadTable. Other key types declare their overload next
// to the type (storage/tables.h), found by argument-dependent lookup.
constexpr uint64_t read_hash(int32_t id) { return read_map_hash(static_cast<uint32_t>(id)); }

template <class Entry, class K>
inline Entry* read_find(const ReadTable<Entry>& t, K key) {
    return read_map_find(t.map, key, read_hash(key));
}

// The first probes only (read_map_find_near): null may also mean "look on".
template <class Entry, class K>
[[gnu::always_inline]] inline Entry* read_find_near(const ReadTable<Entry>& t, K key) {
    return read_map_find_near(t.map, key, read_hash(key));
}

// Under t's lock, for an absent key.
template <class Entry, class K, class Init>
Entry* read_insert(ReadTable<Entry>& t, const K& key, Init&& init) {
    return read_map_insert(t.map, key, [](const K& k) { return read_hash(k); }, init);
}

// A table of int32 ids whose every id the inline lookup finds.
template <class Entry>
using IdReadTable = ReadTable<Entry, BucketMap>;

template <class Entry>
inline Entry* read_find(const IdReadTable<Entry>& t, int32_t key) {
    return bucket_map_find(t.map, key, read_hash(key));
}

// The home bucket only: null may also mean "look on" (an id placed past the
// sparse cap, or racing its insert).
template <class Entry>
[[gnu::always_inline]] inline Entry* read_find_near(const IdReadTable<Entry>& t, int32_t key) {
    return bucket_map_find_near(t.map, key, read_hash(key));
}

template <class Entry, class Init>
Entry* read_insert(IdReadTable<Entry>& t, int32_t key, Init&& init) {
    return bucket_map_insert(t.map, key, init);
}

// Scoped hold of one table lock.
struct Hold {
    platform::TableLock& lock;
    explicit Hold(platform::TableLock& l) : lock(l) { platform::lock_acquire(lock); }
    ~Hold() { platform::lock_release(lock); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
};

}  // namespace vd
