/*
 * Starts a detached timer thread that reports a hang and kills the process, unless the process
 * ends first.
 */
#include "bridge/hang_guard.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace vt {

void end_process_now(int code);  // hang_guard_<platform>.cpp

void end_process_after(int seconds, const char* what) {
    // what is captured as a pointer, so its text must outlive the wait.
    std::thread([seconds, what] {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        std::fprintf(stderr, "hang: %s did not finish within %d s\n", what, seconds);
        std::fflush(stderr);
        end_process_now(kHangExitCode);
    }).detach();
}

}  // namespace vt
