// Deferred freeing for memory that lock-free readers may still be using
// (epoch-based reclamation).
//
// A reader wraps its lock-free reads in a ReadSection: it copies the global
// epoch into its thread's record and clears it again at the end. A writer
// first unpublishes an object (so no new reader can reach it), then hands it
// to retire(), which tags it with the current epoch and advances the epoch.
// The object is freed once every thread's record is clear or newer than the
// tag: a reader that might hold the object read the epoch before the advance.
//
// Readers stay cheap: entering is a plain store into a cache line that only
// this thread writes. The store may still sit in the processor's store buffer
// when the reader's loads run, so reclaim first runs a process-wide barrier,
// after which every open section's record is visible. ThreadSanitizer does
// not model that barrier, so its builds use the strict form of the same
// protocol: a sequentially consistent exchange on the reader's side and a
// sequentially consistent read-modify-write before the scan (kStrictReaders).
//
// Retired memory stays small: retire() reclaims whenever more than
// kRetiredSlackBytes or kRetiredSlackCount are waiting, and sections last for
// a few loads, so what stays waiting is what the open sections may reach.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace vd {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kStrictReaders = true;
#else
inline constexpr bool kStrictReaders = false;
#endif

inline constexpr size_t kRetiredSlackBytes = size_t{1} << 20;
inline constexpr size_t kRetiredSlackCount = 256;

// One per thread that has read; reused once its thread has ended.
struct alignas(64) ReaderRecord {
    std::atomic<uint64_t> epoch{0};  // 0: no open section
    std::atomic<bool> in_use{false};
    ReaderRecord* next = nullptr;    // registry list, never unlinked
};

// Starts at 1, only grows; retire() advances it.
inline constinit std::atomic<uint64_t> g_epoch{1};
inline std::atomic<uint64_t>& global_epoch() { return g_epoch; }

// This thread's record, claimed on first use and released at thread exit.
ReaderRecord* claim_reader_record();

inline ReaderRecord* this_reader() {
    void* r = platform::thread_word();
    return r != nullptr ? static_cast<ReaderRecord*>(r) : claim_reader_record();
}

// This thread's record when it has one and no section is open: the hot path
// opens its section by hand and leaves every other case to a ReadSection.
inline ReaderRecord* idle_reader() {
    auto* r = static_cast<ReaderRecord*>(platform::thread_word());
    return r != nullptr && r->epoch.load(std::memory_order_relaxed) == 0 ? r : nullptr;
}

inline void open_section(ReaderRecord* r) {
    const uint64_t e = global_epoch().load(std::memory_order_acquire);
    if constexpr (kStrictReaders) {
        r->epoch.exchange(e, std::memory_order_seq_cst);
    } else {
        r->epoch.store(e, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);  // reads stay after the store
    }
}

inline void close_section(ReaderRecord* r) { r->epoch.store(0, std::memory_order_release); }

// Scoped lock-free read. Nests: an inner section keeps the outer epoch.
struct ReadSection {
    ReaderRecord* record;
    bool outer;
    ReadSection() : record(this_reader()) {
        outer = record->epoch.load(std::memory_order_relaxed) == 0;
        if (outer) open_section(record);
    }
    ~ReadSection() {
        if (outer) close_section(record);
    }
    ReadSection(const ReadSection&) = delete;
    ReadSection& operator=(const ReadSection&) = delete;
};

// Frees object with free_fn once no open section can reach it. The caller
// has already unpublished it. bytes counts towards the slack.
void retire(void* object, void (*free_fn)(void*), size_t bytes);

template <class T>
void retire_object(T* object, size_t bytes = sizeof(T)) {
    retire(object, [](void* p) { delete static_cast<T*>(p); }, bytes);
}

// Frees what can be freed now; true when nothing is left waiting.
bool reclaim_retired();

// Objects and bytes waiting to be freed.
struct RetiredCounts {
    size_t objects;
    size_t bytes;
};
RetiredCounts retired_counts();

}  // namespace vd
