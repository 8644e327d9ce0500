// The library's only window onto the operating system. One implementation
// file per platform (platform_win32.cpp, platform_posix.cpp); everything else
// in src/ is portable C++ and includes no OS header.
//
// Texts crossing this interface are UTF-8. Paths are UTF-8 on the library's
// side; the Windows layer converts to UTF-16 and back (invalid sequences
// become U+FFFD).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#if defined(_WIN32)
#include <intrin.h>
#endif

namespace vd::platform {

// ---- Environment and process -------------------------------------------

// Reads the live process environment. nullopt when the variable is absent;
// an empty string when it is present with an empty value.
std::optional<std::string> read_env(const char* name);

// Full path of the process's main executable, or nullopt.
std::optional<std::string> executable_path();

// ---- Paths -------------------------------------------------------------

extern const char kPathSeparator;       // '\\' on Windows, '/' elsewhere
extern const char* const kRuntimeFileName;  // "velmor_graphics.dll" / "libvelmor_graphics.so"

// The path with its last component removed; nullopt for a root or a bare name.
std::optional<std::string> parent_directory(std::string_view path);

// dir + separator + name, without doubling a separator dir already ends in.
std::string join_path(std::string_view dir, std::string_view name);

// Metadata query that follows links; a directory passes.
bool path_exists(const std::string& path);

// ---- Dynamic libraries -------------------------------------------------

struct LibraryOpen {
    void* handle = nullptr;   // null on failure
    std::string os_error;     // failure only: the OS part of the failure text
};

LibraryOpen open_library(const std::string& path);
void* find_symbol(void* library, const char* name);  // null when missing
void close_library(void* library);

// ---- Errors ------------------------------------------------------------

// The system's message text for an error code, trailing white space removed.
std::string os_error_message(uint32_t code);

// "<message> (os error <code>)".
std::string describe_os_error(uint32_t code);

// ---- Clock -------------------------------------------------------------

// Wall clock as 100-nanosecond ticks since 1601-01-01 00:00:00 UTC.
uint64_t wall_clock_ticks();

// ---- Files -------------------------------------------------------------

// Append-only handle: no read access, no truncation, created when missing,
// shared with other openers for reading, writing and deletion.
struct AppendFile {
    intptr_t handle = -1;
};

struct AppendOpen {
    AppendFile file;
    bool ok = false;
    uint32_t error = 0;  // OS error code when !ok
};

AppendOpen open_for_append(const std::string& path);
bool append_bytes(AppendFile file, const void* data, size_t size);
void close_file(AppendFile file);

// ---- Standard streams --------------------------------------------------

// Writes all bytes unchanged (no newline translation). False on failure.
bool write_stdout(const void* data, size_t size);
void write_stderr(const void* data, size_t size);

// Standard input read byte for byte from here on (no newline translation,
// no end-of-file byte), as tools reading files from it need.
void set_stdin_binary();

// Ends the process at once, without running static destructors or unwinding.
[[noreturn]] void terminate_process();

// ---- Locks -------------------------------------------------------------

// Exclusive lock for one table. Chosen by measurement (bench/locks_bench):
// on Windows std::mutex (winpthreads) beat SRWLOCK by 3.7x uncontended and
// 8.6x with 8 threads under Wine; on Linux it is the pthread mutex. It is
// constant-initialised, so tables need no start-up code.
struct TableLock {
    std::mutex mutex;
};

inline void lock_acquire(TableLock& lock) { lock.mutex.lock(); }
inline bool lock_try_acquire(TableLock& lock) { return lock.mutex.try_lock(); }
inline void lock_release(TableLock& lock) { lock.mutex.unlock(); }

// ---- Reader support ----------------------------------------------------

// One pointer per thread, null until set, read on every lock-free storage
// read. thread_local would do on Linux, but MinGW emulates it through a
// function call; on Windows this is the thread's TLS slot read straight from
// the thread environment block (what TlsGetValue does, without the call).
// thread_word_fast is for hot paths: null also when the word cannot be read
// that way (the slot is not allocated yet, or lies past the block's inline
// slots), and the caller then takes its slow path, which uses thread_word.
#if defined(_WIN32)
// gs offset of the slot in the thread environment block; 0 until allocated,
// or when the slot index lies past the block's inline slots.
inline constinit std::atomic<uint32_t> g_thread_word_offset{0};
inline void* thread_word_fast() {
    const uint32_t offset = g_thread_word_offset.load(std::memory_order_relaxed);
    return offset != 0 ? reinterpret_cast<void*>(__readgsqword(offset)) : nullptr;
}
void* thread_word();
#else
// initial-exec: one fs-relative load, also once the library is loaded late.
inline thread_local void* t_thread_word __attribute__((tls_model("initial-exec"))) = nullptr;
inline void* thread_word_fast() { return t_thread_word; }
inline void* thread_word() { return t_thread_word; }
#endif
void set_thread_word(void* value);

// Per-thread values handed to a function when their thread ends (the
// reclamation records, the code-swap reasons), on that thread. POSIX: a
// thread-specific key's destructor. Windows: a TLS slot that the image's TLS
// callback reads at thread detach. Not fiber-local storage, whose callback
// runs wherever a fiber is deleted (from any thread) and misses the thread's
// other fibers when it ends; not thread_local destructors, which MinGW may
// run after its emulated TLS block is freed.
// A slot is made once per user and lives as long as the process; fn is
// called only for a non-null value, and the slot reads null from then on.
// The library must outlive every such call, so on Windows making the first
// slot pins the DLL against FreeLibrary (the Linux build is linked with
// -z nodelete, which does the same from load on).
struct ThreadExitSlot {
    uint32_t index;
};
ThreadExitSlot make_thread_exit_slot(void (*fn)(void*));
void set_thread_exit_value(ThreadExitSlot slot, void* value);
void* thread_exit_value(ThreadExitSlot slot);

// Makes every other thread of the process execute a full memory barrier
// before returning: afterwards, each thread's stores made before that point
// are visible here, and none of its later loads can see memory older than
// what this thread wrote before the call. Costs microseconds (it interrupts
// the processors running the process's threads).
void process_wide_barrier();

// For tests: makes process_wide_barrier use its fallback (the page-protection
// trick) even where the system's own barrier works, and counts what ran.
void force_fallback_barrier(bool on);
struct BarrierCounts {
    uint64_t barriers;   // process_wide_barrier calls
    uint64_t fallbacks;  // of those, the ones that used the fallback
};
BarrierCounts barrier_counts();

}  // namespace vd::platform
