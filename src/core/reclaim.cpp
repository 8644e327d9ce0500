#include "core/reclaim.h"

#include <limits>
#include <thread>
#include <vector>

#include "core/lazy.h"
#include "core/read_map.h"

namespace vd {

namespace {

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

ReclaimState& state() { return process_wide<ReclaimState>(); }

// ThreadSanitizer draws no order from this fence, and the protocol needs
// none from it (see reclaim.h); GCC warns that the tool ignores fences.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
inline void full_fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// Makes every open section's record visible here (see reclaim.h).
void see_open_sections() { platform::process_wide_barrier(); }

// Gives the record back when its thread ends (a platform thread-exit slot).
void release_record(void* r) {
    auto* record = static_cast<ReaderRecord*>(r);
    platform::set_thread_word(nullptr);
    record->epoch.store(0, std::memory_order_release);
    record->in_use.store(false, std::memory_order_release);
}

ReaderRecord* current_record() { return static_cast<ReaderRecord*>(platform::thread_word()); }

// Whether a thread other than the caller holds a record. A thread without
// one has no open section; a thread claiming one now fences after the claim,
// and this fences before looking, so either it is seen here or its first
// section sees what the caller unpublished before the call.
bool other_readers(const ReclaimState& s, const ReaderRecord* mine) {
    full_fence();
    for (ReaderRecord* r = s.readers.load(std::memory_order_acquire); r != nullptr; r = r->next) {
        if (r != mine && r->in_use.load(std::memory_order_acquire)) return true;
    }
    return false;
}

// The oldest epoch an open section holds; max when none is open, 0 when
// other threads hold records and `look` is false (the barrier is not
// worth running yet).
uint64_t oldest_open_epoch(const ReclaimState& s, const ReaderRecord* mine, bool look) {
    uint64_t oldest = std::numeric_limits<uint64_t>::max();
    if (mine != nullptr) {
        const uint64_t e = mine->epoch.load(std::memory_order_relaxed);
        if (e != 0) oldest = e;
    }
    if (!other_readers(s, mine)) return oldest;
    if (!look) return 0;
    see_open_sections();
    for (ReaderRecord* r = s.readers.load(std::memory_order_acquire); r != nullptr; r = r->next) {
        const uint64_t e = r->epoch.load(std::memory_order_acquire);
        if (e != 0 && e < oldest) oldest = e;
    }
    return oldest;
}

// Moves what no open section can reach out of the list, under the state
// lock; the caller frees it after dropping the lock. Without `look`, only
// when no other thread holds a record.
std::vector<Retired> take_reclaimable(ReclaimState& s, bool look = true) {
    std::vector<Retired> out;
    if (s.retired.empty()) return out;
    const uint64_t oldest = oldest_open_epoch(s, current_record(), look);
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

void free_all(const std::vector<Retired>& items) {
    for (const Retired& r : items) r.free_fn(r.object);
}

}  // namespace

ReaderRecord* claim_reader_record() {
    ReclaimState& s = state();
    ReaderRecord* mine = nullptr;
    for (ReaderRecord* r = s.readers.load(std::memory_order_acquire); r != nullptr; r = r->next) {
        bool expected = false;
        if (!r->in_use.load(std::memory_order_relaxed) &&
            r->in_use.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
            mine = r;
            break;
        }
    }
    if (mine == nullptr) {
        mine = new (allocate_kept_line_aligned(sizeof(ReaderRecord))) ReaderRecord();
        mine->in_use.store(true, std::memory_order_relaxed);
        ReaderRecord* head = s.readers.load(std::memory_order_relaxed);
        do {
            mine->next = head;
        } while (!s.readers.compare_exchange_weak(head, mine, std::memory_order_release, std::memory_order_relaxed));
    }
    full_fence();  // the claim is visible before this thread's first section reads (other_readers)
    static const platform::ThreadExitSlot exit_slot = platform::make_thread_exit_slot(release_record);
    platform::set_thread_exit_value(exit_slot, mine);
    platform::set_thread_word(mine);
    return mine;
}

void retire(void* object, void (*free_fn)(void*), size_t bytes) {
    ReclaimState& s = state();
    const ReaderRecord* mine = current_record();
    // The caller's own open section may hold the object (or anything retired).
    const bool in_section = mine != nullptr && mine->epoch.load(std::memory_order_relaxed) != 0;
    std::vector<Retired> freed;
    bool over_limit;
    {
        std::lock_guard<std::mutex> g(s.lock.mutex);
        if (!in_section && s.retired.empty() && !other_readers(s, mine)) {
            // No thread can be reading, the caller included: free at once.
            free_fn(object);
            return;
        }
        const uint64_t tag = g_epoch.value.fetch_add(1, std::memory_order_seq_cst);
        s.retired.push_back({object, free_fn, bytes, tag});
        s.retired_bytes += bytes;
        freed = take_reclaimable(s, s.retired.size() > kRetiredSlackCount || s.retired_bytes > kRetiredSlackBytes);
        over_limit = s.retired_bytes > kRetiredLimitBytes;
    }
    free_all(freed);
    if (over_limit && !in_section) {
        // A section has stayed open while much was retired (its thread was
        // preempted, say): wait for it rather than let retired memory grow.
        // Never inside the caller's own section (see reclaim.h).
        wait_for_readers();
        reclaim_retired();
    }
}

void wait_for_readers() {
    ReclaimState& s = state();
    const ReaderRecord* mine = current_record();
    if (!other_readers(s, mine)) return;
    // Sections opened from here on read a later epoch and cannot reach what
    // the caller unpublished; wait for those at or below tag.
    const uint64_t tag = g_epoch.value.fetch_add(1, std::memory_order_seq_cst);
    see_open_sections();
    for (ReaderRecord* r = s.readers.load(std::memory_order_acquire); r != nullptr; r = r->next) {
        if (r == mine) continue;
        bool held_up = false;
        for (unsigned spins = 0;; ++spins) {
            const uint64_t e = r->epoch.load(std::memory_order_acquire);
            if (e == 0 || e > tag) break;
            if (!held_up) {
                held_up = true;
                s.waiters.fetch_add(1, std::memory_order_relaxed);
            }
            if (spins >= 64) std::this_thread::yield();
        }
        if (held_up) s.waiters.fetch_sub(1, std::memory_order_relaxed);
    }
}

uint32_t reader_waiters() { return state().waiters.load(std::memory_order_relaxed); }

bool reclaim_retired() {
    ReclaimState& s = state();
    std::vector<Retired> freed;
    bool empty;
    {
        std::lock_guard<std::mutex> g(s.lock.mutex);
        freed = take_reclaimable(s);
        empty = s.retired.empty();
    }
    free_all(freed);
    return empty;
}

RetiredCounts retired_counts() {
    ReclaimState& s = state();
    std::lock_guard<std::mutex> g(s.lock.mutex);
    return {s.retired.size(), s.retired_bytes};
}

}  // namespace vd
