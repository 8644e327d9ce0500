/*
 * Slow paths of the table locks: creating a ReadTable's lock once and waiting for a held KeyLock.
 */
#include "core/table.h"

#include <atomic>
#include <thread>

namespace vd {

platform::TableLock& make_table_lock(std::atomic<platform::TableLock*>& made) {
    auto* fresh = new platform::TableLock();
    platform::TableLock* expected = nullptr;
    if (made.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) return *fresh;
    delete fresh;  // another writer made it first
    return *expected;
}

void KeyLock::lock_contended() {
    for (unsigned spins = 0;; ++spins) {
        // The plain load lets waiters spin without claiming the cache line until the lock looks
        // free.
        if (held.load(std::memory_order_relaxed) == 0 && held.exchange(1, std::memory_order_acquire) == 0) return;
        if (spins >= 64) std::this_thread::yield();
    }
}

}  // namespace vd
