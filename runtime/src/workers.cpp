// Worker threads for asset decoding and scheduled screenshots.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal.h"

namespace vg {

namespace {

constexpr int kWorkers = 2;

struct WorkQueue {
    std::mutex mu;
    std::condition_variable ready;
    std::deque<std::function<void()>> jobs;
    bool started = false;
};

// Never destroyed and the threads are detached: the process may end with
// jobs still queued, and nothing must be torn down under a running worker.
WorkQueue& queue() {
    static WorkQueue* q = new WorkQueue;
    return *q;
}

void worker_loop(WorkQueue* q) {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(q->mu);
            q->ready.wait(lock, [q] { return !q->jobs.empty(); });
            job = std::move(q->jobs.front());
            q->jobs.pop_front();
        }
        job();
    }
}

}  // namespace

void post_background(std::function<void()> job) {
    WorkQueue& q = queue();
    {
        std::lock_guard<std::mutex> lock(q.mu);
        q.jobs.push_back(std::move(job));
        if (!q.started) {
            q.started = true;
            for (int i = 0; i < kWorkers; ++i) std::thread(worker_loop, &q).detach();
        }
    }
    q.ready.notify_one();
}

}  // namespace vg
