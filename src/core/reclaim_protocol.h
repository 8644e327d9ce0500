// The writer's side of read sections (core/reclaim.h), written against an
// access policy (core/shared_access.h): reclaim.cpp runs it with
// SharedAccess on the process's state, the model test with its own memory
// on a state of its own, so that the test explores the code that ships.
// The entry points are inlined into reclaim.cpp's functions, which so
// compile to the code they had when written there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/reclaim.h"

namespace vd::reclaim {

struct Retired {
    void* object;
    void (*free_fn)(void*);
    size_t bytes;
    uint64_t tag;  // the epoch when it was retired
};

struct ReclaimState {
    std::atomic<ReaderRecord*> readers{nullptr};
    platform::TableLock lock;      // a leaf: taken under table locks, takes none
    std::vector<Retired> retired;  // tags ascending
    size_t retired_bytes = 0;
    std::atomic<uint32_t> waiters{0};  // threads held up in wait_for_readers
};

// Gives the record back when its thread ends.
template <class A>
void release_record(ReaderRecord* record) {
    A::store(record->epoch, uint64_t{0}, std::memory_order_release);
    A::store(record->in_use, false, std::memory_order_release);
}

// Whether a thread other than the caller holds a record. A thread without
// one has no open section; a thread claiming one now fences after the claim,
// and this fences before looking, so either it is seen here or its first
// section sees what the caller unpublished before the call.
template <class A>
[[gnu::always_inline]] inline bool other_readers(const ReclaimState& s, const ReaderRecord* mine) {
    A::fence(Step::look_fence);
    for (ReaderRecord* r = A::load(s.readers, std::memory_order_acquire); r != nullptr;
         r = A::load(r->next, std::memory_order_relaxed)) {
        if (r != mine && A::load(r->in_use, std::memory_order_acquire)) return true;
    }
    return false;
}

// The oldest epoch an open section holds; max when none is open, 0 when
// other threads hold records and `look` is false (the barrier is not
// worth running yet).
template <class A>
[[gnu::always_inline]] inline uint64_t oldest_open_epoch(const ReclaimState& s, const ReaderRecord* mine, bool look) {
    uint64_t oldest = std::numeric_limits<uint64_t>::max();
    if (mine != nullptr) {
        const uint64_t e = A::load(mine->epoch, std::memory_order_relaxed);
        if (e != 0) oldest = e;
    }
    if (!other_readers<A>(s, mine)) return oldest;
    if (!look) return 0;
    A::barrier(Step::barrier);  // makes every open section's record visible here
    for (ReaderRecord* r = A::load(s.readers, std::memory_order_acquire); r != nullptr;
         r = A::load(r->next, std::memory_order_relaxed)) {
        const uint64_t e = A::load(r->epoch, std::memory_order_acquire);
        if (e != 0 && e < oldest) oldest = e;
    }
    return oldest;
}

// Moves what no open section can reach out of the list, under the state
// lock; the caller frees it after dropping the lock. Without `look`, only
// when no other thread holds a record.
template <class A>
std::vector<Retired> take_reclaimable(ReclaimState& s, bool look = true) {
    std::vector<Retired> out;
    if (s.retired.empty()) return out;
    const uint64_t oldest = oldest_open_epoch<A>(s, A::thread_word(), look);
    size_t n = 0;
    while (n < s.retired.size() && s.retired[n].tag < oldest) ++n;
    if (n == s.retired.size()) {
        out.swap(s.retired);
        s.retired_bytes = 0;
        return out;
    }
    out.assign(s.retired.begin(), s.retired.begin() + static_cast<std::ptrdiff_t>(n));
    s.retired.erase(s.retired.begin(), s.retired.begin() + static_cast<std::ptrdiff_t>(n));
    for (const Retired& r : out) s.retired_bytes -= r.bytes;
    return out;
}

inline void free_all(const std::vector<Retired>& items) {
    for (const Retired& r : items) r.free_fn(r.object);
}

template <class A>
[[gnu::always_inline]] inline ReaderRecord* claim_reader_record(ReclaimState& s) {
    ReaderRecord* mine = nullptr;
    for (ReaderRecord* r = A::load(s.readers, std::memory_order_acquire); r != nullptr;
         r = A::load(r->next, std::memory_order_relaxed)) {
        bool expected = false;
        if (!A::load(r->in_use, std::memory_order_relaxed) &&
            A::compare_exchange(r->in_use, expected, true, std::memory_order_acq_rel, std::memory_order_acquire)) {
            mine = r;
            break;
        }
    }
    if (mine == nullptr) {
        mine = new (A::new_record(sizeof(ReaderRecord))) ReaderRecord();
        A::store(mine->in_use, true, std::memory_order_relaxed);
        ReaderRecord* head = A::load(s.readers, std::memory_order_relaxed);
        do {
            A::store(mine->next, head, std::memory_order_relaxed);
        } while (!A::compare_exchange(s.readers, head, mine, std::memory_order_release, std::memory_order_relaxed));
    }
    A::fence(Step::claim_fence);  // the claim is visible before this thread's first section reads (other_readers)
    A::claimed(mine);
    return mine;
}

template <class A>
[[gnu::always_inline]] inline void wait_for_readers(ReclaimState& s) {
    const ReaderRecord* mine = A::thread_word();
    if (!other_readers<A>(s, mine)) return;
    // Sections opened from here on read a later epoch and cannot reach what
    // the caller unpublished; wait for those at or below tag.
    const uint64_t tag = A::fetch_add(g_epoch.value, uint64_t{1}, std::memory_order_seq_cst);
    A::barrier(Step::barrier);
    for (ReaderRecord* r = A::load(s.readers, std::memory_order_acquire); r != nullptr;
         r = A::load(r->next, std::memory_order_relaxed)) {
        if (r == mine) continue;
        bool held_up = false;
        for (unsigned spins = 0;; ++spins) {
            const uint64_t e = A::load(r->epoch, std::memory_order_acquire);
            if (e == 0 || e > tag) break;
            if (!held_up) {
                held_up = true;
                A::fetch_add(s.waiters, uint32_t{1}, std::memory_order_relaxed);
            }
            A::pause(spins);
        }
        if (held_up) A::fetch_sub(s.waiters, uint32_t{1}, std::memory_order_relaxed);
    }
}

template <class A>
[[gnu::always_inline]] inline bool reclaim_retired(ReclaimState& s) {
    std::vector<Retired> freed;
    bool empty;
    {
        typename A::Lock g(s.lock);
        freed = take_reclaimable<A>(s);
        empty = s.retired.empty();
    }
    free_all(freed);
    return empty;
}

template <class A>
[[gnu::always_inline]] inline void retire(ReclaimState& s, void* object, void (*free_fn)(void*), size_t bytes) {
    const ReaderRecord* mine = A::thread_word();
    // The caller's own open section may hold the object (or anything retired).
    const bool in_section =
        A::kept(Step::own_section) && mine != nullptr && A::load(mine->epoch, std::memory_order_relaxed) != 0;
    std::vector<Retired> freed;
    bool over_limit;
    {
        typename A::Lock g(s.lock);
        if (!in_section && s.retired.empty() && !other_readers<A>(s, mine)) {
            // No thread can be reading, the caller included: free at once.
            free_fn(object);
            return;
        }
        const uint64_t tag = A::fetch_add(g_epoch.value, uint64_t{1}, std::memory_order_seq_cst);
        s.retired.push_back({object, free_fn, bytes, tag});
        s.retired_bytes += bytes;
        freed = take_reclaimable<A>(s, s.retired.size() > kRetiredSlackCount || s.retired_bytes > kRetiredSlackBytes);
        over_limit = s.retired_bytes > kRetiredLimitBytes;
    }
    free_all(freed);
    if (over_limit && !in_section) {
        // A section has stayed open while much was retired (its thread was
        // preempted, say): wait for it rather than let retired memory grow.
        // Never inside the caller's own section (see reclaim.h).
        A::wait_for_readers();
        A::reclaim_retired();
    }
}

}  // namespace vd::reclaim
