// Windows implementation of the platform layer (Win32 API, UTF-16 inside).
#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>

#include <cstdio>
#include <vector>

namespace vd::platform {

const char kPathSeparator = '\\';
const char* const kRuntimeFileName = "velmor_graphics.dll";

namespace {

// Invalid UTF-8 becomes U+FFFD (MultiByteToWideChar does so without
// MB_ERR_INVALID_CHARS).
std::wstring to_wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// Unpaired surrogates become U+FFFD.
std::string to_utf8(const wchar_t* wide, size_t len) {
    if (len == 0) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(len), out.data(), n, nullptr, nullptr);
    return out;
}

void trim_trailing_space(std::string& s) {
    while (!s.empty()) {
        char c = s.back();
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') {
            s.pop_back();
        } else {
            break;
        }
    }
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

// Length of the root prefix ("C:\", "\\server\share\", "\") or 0.
size_t root_length(std::string_view p) {
    if (p.size() >= 2 && p[1] == ':') {
        return (p.size() >= 3 && is_separator(p[2])) ? 3 : 2;
    }
    if (p.size() >= 2 && is_separator(p[0]) && is_separator(p[1])) {
        size_t i = 2, parts = 0;
        while (i < p.size() && parts < 2) {
            while (i < p.size() && !is_separator(p[i])) ++i;
            ++parts;
            if (i < p.size()) ++i;
        }
        return i;
    }
    if (!p.empty() && is_separator(p[0])) return 1;
    return 0;
}

bool write_handle(HANDLE h, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(h, p, chunk, &written, nullptr)) return false;
        if (written == 0) return false;
        p += written;
        size -= written;
    }
    return true;
}

}  // namespace

std::optional<std::string> read_env(const char* name) {
    std::wstring wname = to_wide(name);
    std::vector<wchar_t> buf(256);
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            // 0 with ERROR_SUCCESS is a variable present with an empty value.
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < buf.size()) return to_utf8(buf.data(), n);
        buf.resize(n);  // n includes the terminator when the buffer was short
    }
}

std::optional<std::string> executable_path() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::nullopt;
        if (n < buf.size()) return to_utf8(buf.data(), n);
        if (buf.size() >= 32768 * 2) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

std::optional<std::string> parent_directory(std::string_view path) {
    size_t root = root_length(path);
    size_t end = path.size();
    while (end > root && is_separator(path[end - 1])) --end;
    if (end <= root) return std::nullopt;  // a root, or empty
    size_t i = end;
    while (i > root && !is_separator(path[i - 1])) --i;
    if (i == 0) return std::nullopt;  // bare name
    size_t cut = i;
    while (cut > root && is_separator(path[cut - 1])) --cut;
    if (cut < root) cut = root;
    return std::string(path.substr(0, cut));
}

std::string join_path(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && !is_separator(out.back()) && !(out.size() == 2 && out[1] == ':')) {
        out.push_back('\\');
    }
    out.append(name);
    return out;
}

bool path_exists(const std::string& path) {
    std::wstring w = to_wide(path);
    if (w.empty()) return false;
    // FILE_FLAG_BACKUP_SEMANTICS opens directories; without
    // FILE_FLAG_OPEN_REPARSE_POINT the open follows links.
    HANDLE h = CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    return ok;
}

LibraryOpen open_library(const std::string& path) {
    LibraryOpen r;
    std::wstring w = to_wide(path);
    HMODULE m = LoadLibraryW(w.c_str());
    if (m == nullptr) {
        DWORD code = GetLastError();
        r.os_error = describe_os_error(code);
        return r;
    }
    r.handle = reinterpret_cast<void*>(m);
    return r;
}

void* find_symbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void close_library(void* library) {
    if (library != nullptr) FreeLibrary(static_cast<HMODULE>(library));
}

std::string os_error_message(uint32_t code) {
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (n != 0 && text != nullptr) out = to_utf8(text, n);
    if (text != nullptr) LocalFree(text);
    trim_trailing_space(out);
    return out;
}

std::string describe_os_error(uint32_t code) {
    return os_error_message(code) + " (os error " + std::to_string(code) + ")";
}

uint64_t wall_clock_ticks() {
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

AppendOpen open_for_append(const std::string& path) {
    AppendOpen r;
    std::wstring w = to_wide(path);
    HANDLE h = CreateFileW(w.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        r.error = GetLastError();
        return r;
    }
    r.file.handle = reinterpret_cast<intptr_t>(h);
    r.ok = true;
    return r;
}

bool append_bytes(AppendFile file, const void* data, size_t size) {
    return write_handle(reinterpret_cast<HANDLE>(file.handle), data, size);
}

void close_file(AppendFile file) {
    if (file.handle != -1) CloseHandle(reinterpret_cast<HANDLE>(file.handle));
}

bool write_stdout(const void* data, size_t size) {
    // Keep order with what the host printed through the C runtime.
    std::fflush(stdout);
    if (size == 0) return true;
    HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
    return write_handle(h, data, size);
}

void write_stderr(const void* data, size_t size) {
    std::fflush(stderr);
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE || size == 0) return;
    write_handle(h, data, size);
}

void set_stdin_binary() { _setmode(_fileno(stdin), _O_BINARY); }

[[noreturn]] void terminate_process() {
    TerminateProcess(GetCurrentProcess(), 3);
    for (;;) {
    }
}

// ---- Reader support ----------------------------------------------------

namespace {

// The x64 thread environment block keeps TLS slots 0 to 63 inline here.
constexpr uint32_t kTebTlsSlots = 0x1480;
constexpr DWORD kInlineTlsSlots = 64;

DWORD thread_word_index() {
    static const DWORD index = [] {
        DWORD i = TlsAlloc();
        if (i == TLS_OUT_OF_INDEXES) terminate_process();
        if (i < kInlineTlsSlots) g_thread_word_offset.store(kTebTlsSlots + 8 * i, std::memory_order_relaxed);
        return i;
    }();
    return index;
}

}  // namespace

void* thread_word() { return TlsGetValue(thread_word_index()); }

void set_thread_word(void* value) { TlsSetValue(thread_word_index(), value); }

// ---- Thread exit -------------------------------------------------------

namespace {

// A user's TLS slot and the function its values go to; fn is published
// last, so the TLS callback only sees complete entries.
struct ExitSlot {
    DWORD index = 0;
    std::atomic<void (*)(void*)> fn{nullptr};
};
constexpr int kThreadExitSlots = 4;
ExitSlot g_exit_slots[kThreadExitSlots];
std::atomic<int> g_exit_slots_made{0};

// Runs on the ending thread, whatever fiber it is running, both in the DLL
// and in an executable that links these objects statically. Threads that
// never used the library find every slot null. At process exit the other
// threads are ended without this, and nothing needs releasing then.
void NTAPI on_tls_event(void*, DWORD reason, void*) {
    if (reason != DLL_THREAD_DETACH) return;
    for (ExitSlot& s : g_exit_slots) {
        void (*fn)(void*) = s.fn.load(std::memory_order_acquire);
        if (fn == nullptr) continue;
        void* value = TlsGetValue(s.index);
        if (value == nullptr) continue;
        TlsSetValue(s.index, nullptr);
        fn(value);
    }
}

// An entry of the image's TLS callback list, which MinGW's CRT gathers from
// the .CRT$XL? sections in name order: this one runs after the CRT's and
// winpthread's (.CRT$XLF), so a thread_local destructor of the same image
// that still calls the library is done before the release.
[[gnu::section(".CRT$XLY"), gnu::used]] const PIMAGE_TLS_CALLBACK kThreadExitCallback = on_tls_event;

// Keeps the module mapped for the rest of the process: the callback above
// and the release functions must outlive a host's FreeLibrary. Done by the
// first slot rather than at load, since loading runs no code of the
// library's; before that nothing of it is left behind by an unload.
// Pinning an executable (the static link of the tests) changes nothing.
void pin_library() {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<LPCWSTR>(&on_tls_event), &self);
}

[[noreturn]] void no_thread_exit_slot() {
    static const char msg[] = "fatal: no TLS slot for thread exit\n";
    write_stderr(msg, sizeof msg - 1);
    terminate_process();
}

}  // namespace

ThreadExitSlot make_thread_exit_slot(void (*fn)(void*)) {
    static const bool pinned = (pin_library(), true);
    (void)pinned;
    const int n = g_exit_slots_made.fetch_add(1);
    if (n >= kThreadExitSlots) no_thread_exit_slot();
    const DWORD i = TlsAlloc();
    if (i == TLS_OUT_OF_INDEXES) no_thread_exit_slot();
    g_exit_slots[n].index = i;
    g_exit_slots[n].fn.store(fn, std::memory_order_release);
    return ThreadExitSlot{static_cast<uint32_t>(i)};
}

void set_thread_exit_value(ThreadExitSlot slot, void* value) { TlsSetValue(slot.index, value); }

void* thread_exit_value(ThreadExitSlot slot) { return TlsGetValue(slot.index); }

namespace {

// Wine (8.0 at least) makes FlushProcessWriteBuffers a no-op. There, taking
// write access away from a page that every thread may hold in its TLB makes
// the kernel interrupt each processor running one of them, which is the
// barrier (it relies on those interrupts: kernels that invalidate TLBs by
// broadcast instead, as Linux 6.15 and later may on AMD processors that offer
// it, need a Wine whose FlushProcessWriteBuffers is real).
bool running_under_wine() {
    static const bool wine = [] {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
}

void protection_barrier() {
    static CRITICAL_SECTION* cs = [] {
        auto* c = new CRITICAL_SECTION;
        InitializeCriticalSection(c);
        return c;
    }();
    static char* page = static_cast<char*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (page == nullptr) {
        static const char msg[] = "fatal: no page for the process-wide barrier\n";
        write_stderr(msg, sizeof msg - 1);
        terminate_process();
    }
    EnterCriticalSection(cs);
    *reinterpret_cast<volatile char*>(page) = 1;  // present and dirty
    DWORD old;
    VirtualProtect(page, 4096, PAGE_READONLY, &old);
    VirtualProtect(page, 4096, PAGE_READWRITE, &old);
    LeaveCriticalSection(cs);
}

std::atomic<bool> g_force_fallback{false};
std::atomic<uint64_t> g_barriers{0}, g_fallbacks{0};

}  // namespace

void process_wide_barrier() {
    g_barriers.fetch_add(1, std::memory_order_relaxed);
    if (g_force_fallback.load(std::memory_order_relaxed)) {
        g_fallbacks.fetch_add(1, std::memory_order_relaxed);
        protection_barrier();
        return;
    }
    FlushProcessWriteBuffers();
    if (running_under_wine()) {
        g_fallbacks.fetch_add(1, std::memory_order_relaxed);
        protection_barrier();
    }
}

void force_fallback_barrier(bool on) { g_force_fallback.store(on, std::memory_order_relaxed); }

BarrierCounts barrier_counts() {
    return {g_barriers.load(std::memory_order_relaxed), g_fallbacks.load(std::memory_order_relaxed)};
}

}  // namespace vd::platform
