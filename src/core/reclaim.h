// Read sections and safe reclamation for memory that lock-free readers may
// still be using (epoch-based reclamation with asymmetric fences).
//
// Readers. A reader wraps its lock-free reads in a section: it copies the
// global epoch into its thread's record and clears the record again at the
// end. Sections are a few loads long, take no lock and call nothing.
//
// Writers. A writer first unpublishes an object (so that no new section can
// reach it), then either
//  - hands it to retire(), which tags it with the current epoch and advances
//    the epoch; it is freed once no open section has an epoch at or below
//    its tag (a section that might hold it read the epoch before the
//    advance); or
//  - calls wait_for_readers(), which returns once every section that was open
//    at the call has ended (for memory the library does not own and so cannot
//    defer: host memory that a registration unbinds).
//
// Cost. Opening a section is a plain store into a line that only its thread
// writes. That store may still sit in the processor's store buffer while the
// section's loads run, so before a writer looks at the records it runs a
// process-wide barrier (platform::process_wide_barrier), after which every
// open section's record is visible. The barrier costs microseconds; it is
// skipped when no other thread holds a record, and reclamation runs only once
// kRetiredSlackCount objects or kRetiredSlackBytes bytes wait.
//
// ThreadSanitizer runs this same protocol, the real barrier included, and
// is told nothing about the barrier. What the barrier guarantees: every
// other thread runs a full barrier at some moment during the call, so the
// look that follows reads no record older than that moment. What the tool
// is told: nothing, which cannot claim more than the guarantee. Nothing
// more is needed, because the barrier rules executions out (those in which
// the look reads a record older than a section that reached the object)
// instead of ordering those that remain, and the tool judges only runs that
// happened. In each of them a writer frees, or lets the host reuse memory,
// only after reading past the barrier a record's close (a release store it
// acquires) or a later store of the same thread (which the tool, like C++
// before C++20 and like the processors, counts in the close's release
// sequence): each access a section made is ordered before the free, and a
// section access that is not (after a close, say) is reported. The fences of
// claim_reader_record and other_readers are alike: the tool takes no order
// from fences and no run needs any. That the barrier is enough, the model
// test tests/model/reclaim_model_test.cpp shows for every interleaving.
//
// Own sections. A thread may retire, or reclaim, inside its own section:
// what that section may hold stays until it ends (its epoch counts like any
// other). wait_for_readers() inside a section waits for the other threads'
// sections only; it cannot wait for the caller's, whose use of what it
// reached before the unpublish is the caller's to end. Two threads waiting
// inside their sections would wait for each other, so the library waits
// outside sections, and retire() does not wait inside one.
//
// Bound. Retired memory never exceeds kRetiredLimitBytes (plus the object
// being retired): past it, retire() waits for the open sections to end.
// Retiring inside the caller's own section does not wait, so the bound
// holds again once that section ends.
//
// Lock order: the reclamation lock is a leaf, taken under table locks.
// Waiting (retire past the bound, wait_for_readers) may happen under table
// locks, since sections never take one; it must not happen inside a section.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/shared_access.h"
#include "platform/platform.h"

namespace vd {

inline constexpr size_t kRetiredSlackBytes = size_t{1} << 20;
inline constexpr size_t kRetiredSlackCount = 256;
inline constexpr size_t kRetiredLimitBytes = size_t{16} << 20;

// One per thread that has read; reused once its thread has ended.
struct alignas(64) ReaderRecord {
    std::atomic<uint64_t> epoch{0};  // 0: no open section
    std::atomic<bool> in_use{false};
    std::atomic<ReaderRecord*> next{nullptr};  // registry list, never unlinked; set before the record is linked
};

// Starts at 1 and only grows; retire() and wait_for_readers() advance it.
// Read by every section; alone on its line.
struct alignas(64) GlobalEpoch {
    std::atomic<uint64_t> value{1};
};
inline constinit GlobalEpoch g_epoch;

// This thread's record, claimed on first use and released at thread exit.
ReaderRecord* claim_reader_record();

inline ReaderRecord* this_reader() {
    void* r = platform::thread_word_fast();
    if (r == nullptr) r = platform::thread_word();
    return r != nullptr ? static_cast<ReaderRecord*>(r) : claim_reader_record();
}

// This thread's record when it has one and no section is open: hot paths
// open their section by hand and leave every other case to a ReadSection.
inline ReaderRecord* idle_reader() {
    auto* r = static_cast<ReaderRecord*>(platform::thread_word_fast());
    return r != nullptr && r->epoch.load(std::memory_order_relaxed) == 0 ? r : nullptr;
}

template <class A = SharedAccess>
inline void open_section(ReaderRecord* r) {
    const uint64_t e = A::load(g_epoch.value, std::memory_order_acquire);
    A::store(r->epoch, e, std::memory_order_relaxed);
    A::signal_fence(Step::open_fence);  // the section's loads stay after the store
}

template <class A = SharedAccess>
inline void close_section(ReaderRecord* r) {
    A::store(r->epoch, uint64_t{0}, std::memory_order_release);
}

// Scoped section. Nests: an inner section keeps the outer epoch.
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

// Frees object with free_fn once no open section can reach it, the
// caller's own included. The caller has already unpublished it. bytes counts
// towards the slack and the bound.
void retire(void* object, void (*free_fn)(void*), size_t bytes);

template <class T>
void retire_object(T* object, size_t bytes = sizeof(T)) {
    retire(object, [](void* p) { delete static_cast<T*>(p); }, bytes);
}

// Returns once every other thread's section open at the call has ended
// (see Own sections above). The caller has already unpublished what those
// sections might reach.
void wait_for_readers();

// Threads that wait_for_readers() (or retire() past the bound) holds up on
// an open section now: lets a test see a thread blocked there.
uint32_t reader_waiters();

// Frees what can be freed now; true when nothing is left waiting.
bool reclaim_retired();

// Objects and bytes waiting to be freed.
struct RetiredCounts {
    size_t objects;
    size_t bytes;
};
RetiredCounts retired_counts();

}  // namespace vd
