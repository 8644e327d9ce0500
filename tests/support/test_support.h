// Helpers for tests: environment changes, scratch directories, child
// processes and guarded memory, on both platforms. test_support.cpp holds
// the portable ones; test_support_posix.cpp and test_support_win32.cpp the
// ones that call the OS (CMake builds one of the two).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vt {

void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

// This process's id.
unsigned long process_id();

// The file name suffix of a shared library: ".so" or ".dll".
std::string shared_library_suffix();

// A fresh, empty directory under the system's temporary directory.
std::string make_temp_dir(const std::string& tag);

std::string path_join(const std::string& a, const std::string& b);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool copy_file(const std::string& from, const std::string& to);
bool make_dirs(const std::string& path);
bool remove_tree(const std::string& path);

// Full path of the running test executable and of its directory.
std::string this_executable();
std::string this_executable_dir();

// The file of a fake graphics runtime variant built by tests/fixtures.
std::string fake_runtime(const std::string& variant);

// The lines of a text, without their line ends (LF or CR LF).
std::vector<std::string> text_lines(const std::string& text);

// A fake runtime's call log, read in steps: fresh() answers the lines
// logged since its previous call, without the runtime's own loading
// ("<variant> load" and the ABI query).
struct CallLog {
    std::string path;
    size_t seen = 0;
    std::vector<std::string> fresh();
};

struct ProcessResult {
    int exit_code = -1;
    std::string out;  // standard output, byte for byte
    std::string err;  // standard error
};

struct EnvChange {
    std::string name;
    std::optional<std::string> value;  // nullopt removes the variable
};

// Runs program with args, waits for it, and captures both streams; with
// stdin_path, its standard input reads that file.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<EnvChange>& env = {}, const std::string& cwd = "",
                          const std::string& stdin_path = "");

// Standard output (the descriptor, or the process's standard handle) sent to
// a private file while the object lives; take() returns what arrived since
// the last take. For one thread at a time.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    std::string take();

private:
    std::string dir_;
    intptr_t file_ = -1, saved_ = -1;
};

// Standard output sent into a pipe that a thread of this object drains while
// it lives; finish() puts standard output back and returns everything that
// went through the pipe.
class StdoutPipe {
public:
    StdoutPipe();
    ~StdoutPipe();
    StdoutPipe(const StdoutPipe&) = delete;
    StdoutPipe& operator=(const StdoutPipe&) = delete;
    std::string finish();

private:
    struct State;
    State* state_;
};

// Clears or sets the file's write permission (read-only attribute on
// Windows). False when that could not be done.
bool set_read_only(const std::string& path, bool read_only);

// Whether this process can still open a read-only file for writing (as
// root can on POSIX); such a process cannot be shown a permission failure.
bool permissions_are_ignored();

// For a process that permissions do not stop (root): makes dir a read-only
// bind mount of itself, or writable again, inside a mount namespace of this
// process's own (entered on first use; nothing outside it changes). False
// where that cannot be done (no privilege, not Linux).
bool set_read_only_mount(const std::string& dir, bool read_only);

// Breaks this process's standard output for the rest of its life.
//   closed:      no standard output at all
//   broken_pipe: a pipe whose reading end is gone, with SIGPIPE at its
//                default on POSIX (a write there ends the process)
//   broken_pipe_ignored: the same, with SIGPIPE ignored on POSIX, as many
//                hosts have it: the write itself then fails
//   flush_fails: the C runtime's stdout stream fails every flush of bytes
//                put into it (it cannot write them anywhere), while the
//                standard output descriptor or handle itself still works
bool break_stdout(const std::string& how);

// `bytes` of zeroed, writable memory whose last byte is the last one before
// kGuardBytes that fault on any access (PROT_NONE, PAGE_NOACCESS), so that a
// read or write past the end crashes at once, even one that overshoots by
// far. Never freed: memory bound to a global stays valid for the process.
inline constexpr size_t kGuardBytes = size_t{1} << 20;
void* guarded_alloc(size_t bytes);

// Runs fn(arg) on a new thread whose stack is stack_bytes and waits for it;
// false when no such thread could be made.
bool run_on_thread(size_t stack_bytes, void (*fn)(void*), void* arg);

// While the limit is set, the whole process can map at most `bytes` more
// address space than it maps now (an address-space limit). False where that
// cannot be done (Windows). Lifting restores the old limit.
bool limit_address_space_growth(size_t bytes);
void lift_address_space_limit();

// The most memory this process has had resident so far, in bytes.
size_t peak_resident_bytes();

template <class T>
T* guarded_array(size_t count) {
    return static_cast<T*>(guarded_alloc(count * sizeof(T)));
}

}  // namespace vt
