// A single-use count-down latch on a mutex and a condition variable.
// std::latch waits through std::atomic wait, which in the MinGW-w64 GCC 12
// runtime can miss a notification and leave a waiter blocked for good (seen
// as a rare hang of a Windows test under load); this one cannot.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace vt {

class Latch {
public:
    explicit Latch(std::ptrdiff_t count) : count_(count) {}
    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;

    void count_down() {
        std::lock_guard<std::mutex> hold(mutex_);
        if (count_ > 0 && --count_ == 0) zero_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> hold(mutex_);
        zero_.wait(hold, [this] { return count_ == 0; });
    }
    void arrive_and_wait() {
        count_down();
        wait();
    }

private:
    std::mutex mutex_;
    std::condition_variable zero_;
    std::ptrdiff_t count_;
};

}  // namespace vt
