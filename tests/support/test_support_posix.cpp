// The OS side of the test helpers on Linux and other POSIX systems.
#include "support/test_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vt {

void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }

std::string shared_library_suffix() { return ".so"; }

// The link is resolved on each call; the filesystem library throws if it cannot be read.
std::string this_executable() { return fs::read_symlink("/proc/self/exe").string(); }

// The child writes its streams to two scratch files instead of pipes, so it can fill both with any
// amount of output while the parent simply blocks in waitpid. The files are read only after the
// child has ended, and then removed with their directory.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<EnvChange>& env, const std::string& cwd,
                          const std::string& stdin_path) {
    ProcessResult r;
    std::string dir = make_temp_dir("proc");
    std::string out_path = path_join(dir, "out"), err_path = path_join(dir, "err");
    pid_t pid = fork();
    if (pid == 0) {
        int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        // Opened before the chdir below, so a relative stdin_path is resolved against the caller's
        // directory, whereas a relative program path is resolved against cwd.
        if (!stdin_path.empty()) {
            int i = ::open(stdin_path.c_str(), O_RDONLY);
            if (i < 0) _exit(126);
            dup2(i, 0);
        }
        // Applied after the fork, so the parent's environment stays as it was; execv hands the
        // changed one to the program.
        for (const auto& c : env) {
            if (c.value) ::setenv(c.name.c_str(), c.value->c_str(), 1);
            else ::unsetenv(c.name.c_str());
        }
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails. A setup failure ends the child with 126 instead, and
        // _exit skips the exit handlers and stdio buffers copied from the parent.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A normal exit gives its own code and a death by signal gives 128 plus the signal number, so
    // SIGKILL (9) becomes 137. Otherwise exit_code keeps its initial -1.
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) r.exit_code = 128 + WTERMSIG(status);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    remove_tree(dir);
    return r;
}

StdoutCapture::StdoutCapture() : dir_(make_temp_dir("stdout")) {
    // Text buffered earlier belongs to the old standard output, so it must leave before descriptor
    // 1 is redirected.
    std::fflush(stdout);
    std::string path = path_join(dir_, "out");
    // Close-on-exec applies to this descriptor, but not to the copy dup2 puts on descriptor 1, so
    // programs started meanwhile still write into the capture.
    file_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    saved_ = ::dup(1);
    ::dup2(static_cast<int>(file_), 1);
}

StdoutCapture::~StdoutCapture() {
    // Must come before descriptor 1 is restored, or text still buffered would show up on the real
    // standard output.
    std::fflush(stdout);
    ::dup2(static_cast<int>(saved_), 1);
    ::close(static_cast<int>(saved_));
    ::close(static_cast<int>(file_));
    remove_tree(dir_);
}

// Reads the file from its start, then empties it, so the next call sees only newer output.
std::string StdoutCapture::take() {
    std::fflush(stdout);
    std::string out;
    char buf[4096];
    int fd = static_cast<int>(file_);
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    if (::ftruncate(fd, 0) != 0) out += "<truncate failed>";
    ::lseek(fd, 0, SEEK_SET);  // the offset is shared with descriptor 1
    return out;
}

// The reader thread alone appends to data until finish() joins it; only after that may another
// thread read it.
struct StdoutPipe::State {
    std::string data;
    std::thread reader;
    bool finished = false;
    int read_end = -1, write_end = -1, saved = -1;
};

StdoutPipe::StdoutPipe() : state_(new State) {
    std::fflush(stdout);
    State& s = *state_;
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    s.read_end = fds[0];
    s.write_end = fds[1];
    s.saved = ::dup(1);
    ::dup2(fds[1], 1);
    s.reader = std::thread([&s] {
        char buf[4096];
        for (ssize_t n; (n = ::read(s.read_end, buf, sizeof buf)) != 0;) {
            // An interrupted read is retried; any other error ends the loop, as does a return of 0
            // at end of file.
            if (n > 0) s.data.append(buf, static_cast<size_t>(n));
            else if (errno != EINTR) break;
        }
    });
}

std::string StdoutPipe::finish() {
    State& s = *state_;
    // Later calls, including the one from the destructor, skip the teardown and return the same
    // data.
    if (!s.finished) {
        s.finished = true;
        // Flushed while descriptor 1 is still the pipe and the reader is still draining it, so a
        // large buffer cannot block here.
        std::fflush(stdout);
        // The reader sees the end once no writing end is left.
        ::dup2(s.saved, 1);
        ::close(s.saved);
        ::close(s.write_end);
        s.reader.join();
        ::close(s.read_end);
    }
    return s.data;
}

StdoutPipe::~StdoutPipe() {
    finish();
    delete state_;
}

bool set_read_only(const std::string& path, bool read_only) {
    // Replaces the whole mode, so execute bits are lost too.
    return ::chmod(path.c_str(), read_only ? 0444 : 0644) == 0;
}

bool permissions_are_ignored() {
    std::string dir = make_temp_dir("probe");
    std::string path = path_join(dir, "ro");
    write_file(path, "x");
    set_read_only(path, true);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    bool opened = fd >= 0;
    if (opened) ::close(fd);
    set_read_only(path, false);
    remove_tree(dir);
    return opened;
}

bool set_read_only_mount(const std::string& dir, bool read_only) {
#if defined(__linux__)
    // Runs once per process, and a failure is remembered. Making every mount private, recursively,
    // keeps later mounts from propagating back to the original namespace.
    static bool entered = ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (!entered) return false;
    static std::string bound;
    // Repeated calls for the same directory reuse its bind mount and only change its flags.
    if (bound != dir) {
        if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
        bound = dir;
    }
    // Linux ignores MS_RDONLY when a bind mount is first made, so it takes this remount. With
    // MS_BIND the change affects this mount alone, not the underlying file system.
    unsigned long flags = MS_REMOUNT | MS_BIND | (read_only ? MS_RDONLY : 0);
    return ::mount(nullptr, dir.c_str(), nullptr, flags, nullptr) == 0;
#else
    (void)dir;
    (void)read_only;
    return false;
#endif
}

bool break_stdout(const std::string& how) {
    std::fflush(stdout);
    if (how == "closed") return ::close(1) == 0;
    if (how == "broken_pipe" || how == "broken_pipe_ignored") {
        // Set either way: an ignored signal is inherited from the parent.
        ::signal(SIGPIPE, how == "broken_pipe_ignored" ? SIG_IGN : SIG_DFL);
        int fds[2];
        if (::pipe(fds) != 0) return false;
        ::close(fds[0]);
        bool ok = ::dup2(fds[1], 1) == 1;
        ::close(fds[1]);
        return ok;
    }
    if (how == "flush_fails") {
        // stdout becomes a stream on a device that refuses every write;
        // descriptor 1 is untouched.
        FILE* full = std::fopen("/dev/full", "w");
        if (full == nullptr) return false;
        // Static because the stream keeps using it after this function returns.
        static char buf[256];
        setvbuf(full, buf, _IOFBF, sizeof buf);
        // Fits in the buffer, so nothing is written until the flush below, whose failure is the
        // success reported here.
        std::fputs("pending", full);
        stdout = full;
        return std::fflush(stdout) != 0;
    }
    return false;
}

void* guarded_alloc(size_t bytes) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages. With 4096-byte pages, 5000 bytes give a span of 8192 and a result
    // at base + 3192, so the last byte is base + 8191 and the guard starts right after it. The
    // result is therefore aligned only as far as the size allows.
    const size_t span = (bytes + page - 1) / page * page;
    void* base = ::mmap(nullptr, span + kGuardBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED || ::mprotect(base, span, PROT_READ | PROT_WRITE) != 0) std::abort();
    return static_cast<char*>(base) + span - bytes;
}

bool run_on_thread(size_t stack_bytes, void (*fn)(void*), void* arg) {
    // Lives on this function's stack, which is sound because the thread is joined before
    // returning.
    struct Call {
        void (*fn)(void*);
        void* arg;
    } call{fn, arg};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_t thread;
    // A stack size the system rejects, such as one below its minimum, stops here and no thread is
    // created; ok then also keeps the join from using an unset thread.
    bool ok = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
              pthread_create(
                  &thread, &attr,
                  [](void* c) -> void* {
                      static_cast<Call*>(c)->fn(static_cast<Call*>(c)->arg);
                      return nullptr;
                  },
                  &call) == 0;
    pthread_attr_destroy(&attr);
    return ok && pthread_join(thread, nullptr) == 0;
}

namespace {
rlimit g_saved_as{};
bool g_as_limited = false;
}  // namespace

bool limit_address_space_growth(size_t bytes) {
    // The size of every mapping, in pages: the first field of statm.
    FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    bool read = f && std::fscanf(f, "%lu", &pages) == 1;
    if (f) std::fclose(f);
    // A second limit is refused before getrlimit runs; otherwise the lowered limit would overwrite
    // the saved one and lifting could not restore it.
    if (!read || g_as_limited || ::getrlimit(RLIMIT_AS, &g_saved_as) != 0) return false;
    rlimit lim = g_saved_as;
    // For example, 1000 pages of 4096 bytes plus 1048576 give a limit of 5144576. Only the soft
    // limit moves, so an unprivileged process can raise it again.
    lim.rlim_cur = (rlim_t)pages * (rlim_t)::sysconf(_SC_PAGESIZE) + bytes;
    if (g_saved_as.rlim_max != RLIM_INFINITY && lim.rlim_cur > g_saved_as.rlim_max) lim.rlim_cur = g_saved_as.rlim_max;
    g_as_limited = ::setrlimit(RLIMIT_AS, &lim) == 0;
    return g_as_limited;
}

void lift_address_space_limit() {
    if (g_as_limited) ::setrlimit(RLIMIT_AS, &g_saved_as);
    g_as_limited = false;
}

size_t peak_resident_bytes() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    // Linux reports ru_maxrss in kilobytes.
    return (size_t)ru.ru_maxrss * 1024;
}

}  // namespace vt
