// The shared-memory steps of the read-section protocol (core/reclaim.h) and
// of a fast binding's change (storage/arrays.h) are written once, against an
// access policy: SharedAccess here, which is the plain std::atomic operation
// and compiles to the same code, or the model test's memory, which runs the
// same functions under every interleaving (tests/model). A policy offers:
//   load, store, fetch_add, fetch_sub, compare_exchange  on std::atomic<T>
//   fence         a full fence
//   signal_fence  a compiler barrier
//   barrier       the process-wide barrier
//   Lock          the reclamation lock, held by a guard object
//   pause         one turn of a spin loop
//   thread_word, claimed, new_record   the thread's record and its keeping
//   wait_for_readers, reclaim_retired   the calls of the protocol's entry points
// The steps that the protocol's safety rests on carry a Step, so that the
// model can leave one out (a fence, a store, a call) or weaken a release to
// relaxed and show that the protocol then fails; here every step is kept.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace vd {

struct ReaderRecord;
void wait_for_readers();
bool reclaim_retired();

// ThreadSanitizer draws no order from this fence, and the protocol needs
// none from it (see reclaim.h); GCC warns that the tool ignores fences.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
[[gnu::always_inline]] inline void full_fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic pop
#endif

enum class Step : uint8_t {
    any,            // not one the model leaves out
    claim_fence,    // claim_reader_record: the claim visible before the first section
    look_fence,     // other_readers: the fence before looking at the records
    open_fence,     // open_section: the section's loads after the record's store
    barrier,        // the process-wide barrier before reading the records
    own_section,    // retire: the caller's own open section counts
    close_zero,     // close_fast_binding: the count zeroed
    close_wait,     // close_fast_binding: the wait when storage changes
    publish_count,  // a fast binding's count published with release
};

struct SharedAccess {
    static constexpr bool kept(Step) { return true; }

    template <class T>
    [[gnu::always_inline]] static T load(const std::atomic<T>& a, std::memory_order o) {
        return a.load(o);
    }
    template <class T>
    [[gnu::always_inline]] static void store(std::atomic<T>& a, T v, std::memory_order o, Step = Step::any) {
        a.store(v, o);
    }
    template <class T>
    [[gnu::always_inline]] static T fetch_add(std::atomic<T>& a, T v, std::memory_order o) {
        return a.fetch_add(v, o);
    }
    template <class T>
    [[gnu::always_inline]] static T fetch_sub(std::atomic<T>& a, T v, std::memory_order o) {
        return a.fetch_sub(v, o);
    }
    template <class T>
    [[gnu::always_inline]] static bool compare_exchange(std::atomic<T>& a, T& expected, T desired, std::memory_order success,
                                                        std::memory_order failure) {
        return a.compare_exchange_strong(expected, desired, success, failure);
    }
    [[gnu::always_inline]] static void signal_fence(Step) { std::atomic_signal_fence(std::memory_order_seq_cst); }
    [[gnu::always_inline]] static void fence(Step) { full_fence(); }
    static void barrier(Step) { platform::process_wide_barrier(); }

    struct Lock {
        std::lock_guard<std::mutex> guard;
        explicit Lock(platform::TableLock& l) : guard(l.mutex) {}
    };

    static void pause(unsigned spins) {
        if (spins >= 64) std::this_thread::yield();
    }

    static ReaderRecord* thread_word() { return static_cast<ReaderRecord*>(platform::thread_word()); }
    static void claimed(ReaderRecord* r);  // reclaim.cpp: the thread's word, released at thread exit
    static void* new_record(size_t bytes);  // reclaim.cpp: kept memory, a line of its own
    static void wait_for_readers() { vd::wait_for_readers(); }
    static void reclaim_retired() { vd::reclaim_retired(); }
};

}  // namespace vd
