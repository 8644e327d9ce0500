// POSIX (Linux) implementation of the platform layer.
#include "platform/platform.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/membarrier.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <vector>

namespace vd::platform {

const char kPathSeparator = '/';
const char* const kRuntimeFileName = "libvelmor_graphics.so";

namespace {

void trim_trailing_space(std::string& s) {
    // Testing for empty first matters: back() on an empty string is undefined, and a string of
    // nothing but blanks shrinks to empty here.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n' ||
                          s.back() == '\v' || s.back() == '\f')) {
        s.pop_back();
    }
}

// Loops because write may take only part of the data. True means every byte was accepted, and size
// 0 is true without a system call. On false, a leading part may already have been written.
bool write_fd(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            // An interrupted call transferred nothing, so p and size still describe what is left.
            if (errno == EINTR) continue;
            return false;
        }
        // Without this, a descriptor that keeps accepting 0 bytes would loop forever.
        if (n == 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<std::string> read_env(const char* name) {
    const char* v = ::getenv(name);
    // Only an unset variable gives nullopt; one set to nothing gives an empty string.
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> executable_path() {
    std::vector<char> buf(4096);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        // readlink neither terminates the text nor reports truncation, so a completely filled
        // buffer counts as cut off: 4096 bytes returned into 4096 means another try with 8192.
        if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
        // Bounds the doubling: the last size tried is 2 MiB.
        if (buf.size() > (1u << 20)) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

// Works on the text alone, without resolving links or "..". "/usr/lib//" first loses its trailing
// slashes, then its last name, then the slashes before that name, giving "/usr"; "/usr" gives "/",
// since the last two loops never cut the root slash.
std::optional<std::string> parent_directory(std::string_view path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    if (end == 0 || (end == 1 && path[0] == '/')) return std::nullopt;  // empty or root
    size_t i = end;
    while (i > 0 && path[i - 1] != '/') --i;
    if (i == 0) return std::nullopt;  // bare name
    size_t cut = i;
    while (cut > 1 && path[cut - 1] == '/') --cut;
    return std::string(path.substr(0, cut));
}

std::string join_path(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

bool path_exists(const std::string& path) {
    struct stat st;
    // stat follows links, so a dangling link counts as absent, as does a path that can't be
    // searched.
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

LibraryOpen open_library(const std::string& path) {
    LibraryOpen r;
    ::dlerror();
    // RTLD_NOW makes an unresolved function fail here, where it can be reported, instead of at its
    // first call. RTLD_LOCAL keeps the library's symbols out of the lookups of libraries loaded
    // later.
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        // Reading the message also clears it, so it is fetched once and kept in e; a second call
        // would return null.
        const char* e = ::dlerror();
        r.os_error = e != nullptr ? e : "unknown dlopen error";
        return r;
    }
    r.handle = h;
    return r;
}

void* find_symbol(void* library, const char* name) {
    return ::dlsym(library, name);
}

void close_library(void* library) {
    if (library != nullptr) ::dlclose(library);
}

std::string os_error_message(uint32_t code) {
    char buf[256];
    buf[0] = '\0';
    // GNU strerror_r may return a static string instead of filling buf.
    const char* msg = ::strerror_r(static_cast<int>(code), buf, sizeof buf);
    std::string out = msg != nullptr ? msg : buf;
    trim_trailing_space(out);
    return out;
}

std::string describe_os_error(uint32_t code) {
    return os_error_message(code) + " (os error " + std::to_string(code) + ")";
}

uint64_t wall_clock_ticks() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // Seconds from 1601-01-01 to 1970-01-01: 11644473600.
    int64_t secs = static_cast<int64_t>(ts.tv_sec) + 11644473600LL;
    // A clock set before 1601 would otherwise wrap to a huge unsigned value.
    if (secs < 0) return 0;
    // Ticks are 100 ns long: 1.5 s after the start of 1970 gives 11644473601 * 10000000 + 5000000
    // = 116444736015000000.
    return static_cast<uint64_t>(secs) * 10000000u + static_cast<uint64_t>(ts.tv_nsec) / 100u;
}

AppendOpen open_for_append(const std::string& path) {
    AppendOpen r;
    // O_APPEND moves each write to the current end of the file, so several writers don't overwrite
    // one another. O_CLOEXEC keeps the descriptor out of programs the host executes, and the umask
    // narrows 0666.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        r.error = static_cast<uint32_t>(errno);
        return r;
    }
    r.file.handle = fd;
    r.ok = true;
    return r;
}

bool append_bytes(AppendFile file, const void* data, size_t size) {
    return write_fd(static_cast<int>(file.handle), data, size);
}

void close_file(AppendFile file) {
    // The handle is passed by value, so the caller's copy keeps its number after the close and
    // must not be used again.
    if (file.handle >= 0) ::close(static_cast<int>(file.handle));
}

bool write_stdout(const void* data, size_t size) {
    // Keep order with what the host printed through stdio.
    ::fflush(stdout);
    return write_fd(STDOUT_FILENO, data, size);
}

void write_stderr(const void* data, size_t size) {
    ::fflush(stderr);
    write_fd(STDERR_FILENO, data, size);
}

void set_stdin_binary() {}

[[noreturn]] void terminate_process() {
    ::abort();
}

// ---- Reader support ----------------------------------------------------

void set_thread_word(void* value) { t_thread_word = value; }

// The system calls fn on an ending thread with that thread's value, after resetting it to null,
// and skips threads whose value is null.
ThreadExitSlot make_thread_exit_slot(void (*fn)(void*)) {
    pthread_key_t k;
    if (pthread_key_create(&k, fn) != 0) {
        static const char msg[] = "fatal: no thread-specific key for thread exit\n";
        write_stderr(msg, sizeof msg - 1);
        terminate_process();
    }
    return ThreadExitSlot{static_cast<uint32_t>(k)};
}

void set_thread_exit_value(ThreadExitSlot slot, void* value) {
    pthread_setspecific(static_cast<pthread_key_t>(slot.index), value);
}

void* thread_exit_value(ThreadExitSlot slot) { return pthread_getspecific(static_cast<pthread_key_t>(slot.index)); }

namespace {

long membarrier(int cmd) { return ::syscall(SYS_membarrier, cmd, 0, 0); }

// Without membarrier (kernels before 4.14, filtered system calls): taking
// write access away from a page that every thread may have cached in its TLB
// makes the kernel interrupt each processor running one of them (kernels that
// invalidate TLBs by broadcast instead all have membarrier).
void protection_barrier() {
    // Held over the store and both protection changes: a second thread storing while the page is
    // read-only would fault.
    static std::mutex m;
    // Mapped once and kept for the life of the process; MAP_FAILED is not null, hence the
    // translation.
    static char* page = [] {
        void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
    }();
    if (page == nullptr) {
        static const char msg[] = "fatal: no page for the process-wide barrier\n";
        write_stderr(msg, sizeof msg - 1);
        terminate_process();
    }
    std::lock_guard<std::mutex> g(m);
    *reinterpret_cast<volatile char*>(page) = 1;  // present and dirty
    ::mprotect(page, 4096, PROT_READ);
    ::mprotect(page, 4096, PROT_READ | PROT_WRITE);
}

std::atomic<bool> g_force_fallback{false};
std::atomic<uint64_t> g_barriers{0}, g_fallbacks{0};

}  // namespace

void process_wide_barrier() {
    g_barriers.fetch_add(1, std::memory_order_relaxed);
    // The kernel refuses the expedited command to a process that hasn't registered, so this runs
    // first, once.
    static const bool expedited = membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
    // A forced fallback, a failed registration or a failed command all end in the page protection
    // path below.
    if (!g_force_fallback.load(std::memory_order_relaxed) && expedited &&
        membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) {
        return;
    }
    g_fallbacks.fetch_add(1, std::memory_order_relaxed);
    protection_barrier();
}

void force_fallback_barrier(bool on) { g_force_fallback.store(on, std::memory_order_relaxed); }

BarrierCounts barrier_counts() {
    // Two separate loads, so barriers running meanwhile may show in one count and not the other.
    return {g_barriers.load(std::memory_order_relaxed), g_fallbacks.load(std::memory_order_relaxed)};
}

}  // namespace vd::platform
