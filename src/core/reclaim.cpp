#include "core/reclaim.h"

#include <limits>
#include <vector>

#include "core/lazy.h"

namespace vd {

namespace {

struct Retired {
    void* object;
    void (*free_fn)(void*);
    size_t bytes;
    uint64_t tag;  // the epoch when it was retired
};

struct ReclaimState {
    std::atomic<uint64_t>& epoch = g_epoch;
    std::atomic<ReaderRecord*> readers{nullptr};
    platform::TableLock lock;  // a leaf: taken under table locks, takes none
    std::vector<Retired> retired;  // tags ascending
    size_t retired_bytes = 0;
};

ReclaimState& state() { return process_wide<ReclaimState>(); }

// Gives the record back when its thread ends.
struct RecordRelease {
    ReaderRecord* record = nullptr;
    ~RecordRelease() {
        if (record == nullptr) return;
        platform::set_thread_word(nullptr);
        record->epoch.store(0, std::memory_order_release);
        record->in_use.store(false, std::memory_order_release);
    }
};
thread_local RecordRelease t_record_release;

// The oldest epoch an open section holds; max when none is open. Called
// under the state lock, after the barrier.
uint64_t oldest_open_epoch(ReclaimState& s) {
    if constexpr (kStrictReaders) {
        s.epoch.fetch_add(1, std::memory_order_seq_cst);
    } else {
        platform::process_wide_barrier();
    }
    uint64_t oldest = std::numeric_limits<uint64_t>::max();
    for (ReaderRecord* r = s.readers.load(std::memory_order_acquire); r != nullptr; r = r->next) {
        const uint64_t e = r->epoch.load(std::memory_order_acquire);
        if (e != 0 && e < oldest) oldest = e;
    }
    return oldest;
}

// Moves what no open section can reach out of the list; the caller frees it
// after dropping the lock.
std::vector<Retired> take_reclaimable(ReclaimState& s) {
    std::vector<Retired> out;
    if (s.retired.empty()) return out;
    const uint64_t oldest = oldest_open_epoch(s);
    size_t n = 0;
    while (n < s.retired.size() && s.retired[n].tag < oldest) ++n;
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
        mine = new ReaderRecord();
        mine->in_use.store(true, std::memory_order_relaxed);
        ReaderRecord* head = s.readers.load(std::memory_order_relaxed);
        do {
            mine->next = head;
        } while (!s.readers.compare_exchange_weak(head, mine, std::memory_order_release, std::memory_order_relaxed));
    }
    t_record_release.record = mine;
    platform::set_thread_word(mine);
    return mine;
}

void retire(void* object, void (*free_fn)(void*), size_t bytes) {
    ReclaimState& s = state();
    std::vector<Retired> freed;
    {
        std::lock_guard<std::mutex> g(s.lock.mutex);
        const uint64_t tag = s.epoch.fetch_add(1, std::memory_order_seq_cst);
        s.retired.push_back({object, free_fn, bytes, tag});
        s.retired_bytes += bytes;
        if (s.retired.size() > kRetiredSlackCount || s.retired_bytes > kRetiredSlackBytes) {
            freed = take_reclaimable(s);
        }
    }
    free_all(freed);
}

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
