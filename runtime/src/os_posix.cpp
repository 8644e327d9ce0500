/*
 * Implements the runtime's file, environment and data-directory services with POSIX calls.
 * Failures come back as an empty optional, false, a null pointer, an empty string or a default
 * stamp. Reading checks the opened descriptor before taking bytes from it, while writing goes
 * through a temporary sibling that replaces the target by rename. The only state shared between
 * calls is the counter that keeps temporary names apart.
 */
#include "os.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vg::os {

namespace {
std::atomic<unsigned> g_temp_counter{0};

// write may take fewer bytes than asked, so the loop advances by what was accepted and retries
// when a signal interrupts it.
bool write_all(int fd, const uint8_t* p, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= (size_t)n;
    }
    return true;
}

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
std::string parent_dir(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}
}  // namespace

std::optional<std::vector<uint8_t>> read_file(const std::string& path, size_t max_bytes) {
    // Non-blocking, so that opening a FIFO or a device returns at once (a
    // FIFO without a writer would block the open itself); the type is
    // checked on the descriptor, so nothing can be swapped in between. A
    // terminal never becomes the controlling one.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    int flags = 0;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (flags = fcntl(fd, F_GETFL)) < 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // The limit applies to bytes actually read, not to st_size, so a file that grows meanwhile
        // stays bounded; exactly max_bytes still passes.
        if (n < 0 || out.size() + (size_t)n > max_bytes) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
}

FileStamp stat_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {true, (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec, (int64_t)st.st_size};
}

bool write_file_atomic(const std::string& path, const void* data, size_t len) {
    std::string temp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(g_temp_counter++);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // The data must reach the disk before the rename, or a crash could leave path naming
    // incomplete content.
    bool ok = write_all(fd, static_cast<const uint8_t*>(data), len) && ::fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is released even after a failed
    // write.
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // The rename itself must survive a crash too.
    int dir = ::open(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

bool make_dirs(const std::string& path) {
    if (path.empty()) return false;
    std::string partial;
    size_t pos = 0;
    // Creates each prefix in turn: "/a/b" makes "/a", then "/a/b".
    while (pos != std::string::npos) {
        size_t next = path.find('/', pos + 1);
        partial = path.substr(0, next);
        pos = next;
        if (partial.empty() || partial == "/") continue;
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    // EEXIST also arises when a plain file has the name, so the final stat decides.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

FILE* open_for_write(const std::string& path) { return std::fopen(path.c_str(), "wb"); }

std::optional<std::string> get_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

std::string user_data_dir() {
    // A relative XDG_DATA_HOME is passed over in favour of HOME; indexing is valid because get_env
    // never yields an empty string.
    if (auto xdg = get_env("XDG_DATA_HOME"); xdg && (*xdg)[0] == '/') return *xdg + "/velmor";
    if (auto home = get_env("HOME")) return *home + "/.local/share/velmor";
    return {};
}

char path_separator() { return '/'; }

bool has_system_clipboard() { return false; }
std::optional<std::string> clipboard_read() { return std::nullopt; }
bool clipboard_write(const std::string&) { return false; }

}  // namespace vg::os
