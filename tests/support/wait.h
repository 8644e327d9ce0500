// Waiting for a state another thread reaches, instead of sleeping and
// hoping it got there: a loaded machine may run that thread late, never
// early, so the limit only decides when a state that never comes fails.
#pragma once

#include <chrono>
#include <thread>

namespace vt {

inline constexpr std::chrono::seconds kStateLimit{60};

// True as soon as pred holds; false once limit has passed without it.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = kStateLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (unsigned spins = 0;; ++spins) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        if (spins < 64) std::this_thread::yield();
        else std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

}  // namespace vt
