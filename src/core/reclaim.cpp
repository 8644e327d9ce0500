#include "core/reclaim.h"

#include "core/lazy.h"
#include "core/read_map.h"
#include "core/reclaim_protocol.h"

namespace vd {

namespace {

using reclaim::ReclaimState;

ReclaimState& state() { return process_wide<ReclaimState>(); }

// Gives the record back when its thread ends (a platform thread-exit slot).
void release_record(void* r) {
    platform::set_thread_word(nullptr);
    reclaim::release_record<SharedAccess>(static_cast<ReaderRecord*>(r));
}

}  // namespace

// Inline here, the one place that uses them, as when claim_reader_record
// made these calls itself.
inline void SharedAccess::claimed(ReaderRecord* r) {
    static const platform::ThreadExitSlot exit_slot = platform::make_thread_exit_slot(release_record);
    platform::set_thread_exit_value(exit_slot, r);
    platform::set_thread_word(r);
}

inline void* SharedAccess::new_record(size_t bytes) { return allocate_kept_line_aligned(bytes); }

ReaderRecord* claim_reader_record() { return reclaim::claim_reader_record<SharedAccess>(state()); }

void retire(void* object, void (*free_fn)(void*), size_t bytes) { reclaim::retire<SharedAccess>(state(), object, free_fn, bytes); }

void wait_for_readers() { reclaim::wait_for_readers<SharedAccess>(state()); }

uint32_t reader_waiters() { return state().waiters.load(std::memory_order_relaxed); }

bool reclaim_retired() { return reclaim::reclaim_retired<SharedAccess>(state()); }

RetiredCounts retired_counts() {
    ReclaimState& s = state();
    std::lock_guard<std::mutex> g(s.lock.mutex);
    return {s.retired.size(), s.retired_bytes};
}

}  // namespace vd
