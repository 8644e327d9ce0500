/*
 * Starts a child in a process group of its own and polls, so that one loop can watch for its end,
 * an interrupt and the time limit. The signal handler only records a number in g_signal, and the
 * loop acts on it. Nothing clears that number, so after an interrupt a later run_child also kills
 * its child unless that has already ended.
 */
#include "os/tool_os.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace ve::os {

namespace {

// The first signal caught, 0 until then. Later ones do not replace it, so exit_interrupted ends
// the process by the one that came first. A handler may write this type while the program reads
// it.
volatile sig_atomic_t g_signal = 0;
constexpr int kCaught[] = {SIGINT, SIGTERM, SIGHUP};

void on_signal(int sig) {
    if (g_signal == 0) g_signal = sig;
}

void kill_and_wait(pid_t pid) {
    // The child leads a process group of its own: whatever it started dies too.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    int status = 0;
    // Collects the killed child so that no zombie stays behind; a signal arriving meanwhile only
    // repeats the wait.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

ChildRun run_child(const std::string& program, const std::vector<std::string>& args, const std::string& out_path,
                   const std::string& err_path, unsigned limit_seconds) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return {};
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 means a new group numbered like the child, which is why kill_and_wait can address it
    // as -pid. A terminal's Ctrl-C then reaches only this process, which has to end the child
    // itself.
    posix_spawnattr_setpgroup(&attr, 0);
    // The child starts with the default dispositions and nothing blocked,
    // whatever this process has set.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : kCaught) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return {};
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(limit_seconds);
    for (;;) {
        int status = 0;
        // The child's end is looked at before the interrupt and the limit, so one that finished
        // just in time still reports its own status.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status)) return {ChildRun::exited, WEXITSTATUS(status)};
            // The shell's convention: a child killed by signal 9 gives 137.
            return {ChildRun::exited, 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0)};
        }
        if (done < 0 && errno != EINTR) return {ChildRun::exited, -1};
        if (g_signal != 0) {
            kill_and_wait(pid);
            return {ChildRun::interrupted, 0};
        }
        if (limit_seconds != 0 && clock::now() >= deadline) {
            kill_and_wait(pid);
            return {ChildRun::timed_out, 0};
        }
        // A signal cuts the nap short.
        const timespec nap{0, 10 * 1000 * 1000};
        nanosleep(&nap, nullptr);
    }
}

void catch_interrupts() {
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // Interrupted reads and writes resume instead of failing with EINTR; nanosleep is cut short
    // all the same.
    sa.sa_flags = SA_RESTART;
    for (int sig : kCaught) sigaction(sig, &sa, nullptr);
}

bool interrupted() { return g_signal != 0; }

void exit_interrupted() {
    const int sig = g_signal != 0 ? g_signal : SIGTERM;
    // The default action must be back before raise, or on_signal would swallow the signal again.
    // Ending by the signal itself lets the parent see why; _exit is for the case that raise
    // returns.
    signal(sig, SIG_DFL);
    raise(sig);
    _exit(128 + sig);
}

}  // namespace ve::os
