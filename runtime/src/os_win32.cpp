#include "os.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <thread>

namespace vg::os {

namespace {
std::atomic<unsigned> g_temp_counter{0};

// Invalid UTF-8 gives an empty result, which every caller treats as failure.
std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    // The first call measures and the second converts. With an explicit length the count has no
    // terminator: the two bytes of "é" give n = 1.
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), (int)s.size(), nullptr, 0);
    if (n <= 0) return {};
    std::wstring w((size_t)n, L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), (int)s.size(), w.data(), n);
    return w;
}

std::string narrow(const std::wstring& w) {
    if (w.empty()) return {};
    // Flags of 0 replace an unpaired surrogate instead of failing, so this direction is more
    // lenient than wide.
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), (int)w.size(), nullptr, 0, nullptr, nullptr);
    std::string s((size_t)n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), (int)w.size(), s.data(), n, nullptr, nullptr);
    return s;
}

bool write_all(HANDLE h, const uint8_t* p, size_t len) {
    while (len > 0) {
        // WriteFile counts in 32 bits, so larger buffers go out in pieces of at most 1 GiB: 3 GiB
        // takes at least three calls.
        DWORD chunk = len > (1u << 30) ? (1u << 30) : (DWORD)len, done = 0;
        // A write that succeeds with no progress counts as failure, or the loop could spin
        // forever.
        if (!WriteFile(h, p, chunk, &done, nullptr) || done == 0) return false;
        p += done;
        len -= done;
    }
    return true;
}

wchar_t lower(wchar_t c) { return c >= L'A' && c <= L'Z' ? (wchar_t)(c - L'A' + L'a') : c; }

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// A reserved device name (con, nul, com1, conin$, ...) as Win32 finds one in
// a path's last component: before any extension or stream name, with
// trailing spaces and dots ignored, in any case. Such a name opens the
// device in every directory.
bool is_device_component(std::wstring_view name) {
    if (name.size() >= 2 && name[1] == L':') name.remove_prefix(2);  // a drive-relative "c:nul"
    name = name.substr(0, std::min(name.find(L'.'), name.find(L':')));
    while (!name.empty() && (name.back() == L' ' || name.back() == L'.')) name.remove_suffix(1);
    std::wstring n;
    for (wchar_t c : name) n += lower(c);
    for (const wchar_t* d : {L"con", L"prn", L"aux", L"nul", L"conin$", L"conout$"})
        if (n == d) return true;
    if (n.size() != 4 || (n.compare(0, 3, L"com") != 0 && n.compare(0, 3, L"lpt") != 0)) return false;
    wchar_t digit = n[3];
    return (digit >= L'0' && digit <= L'9') || digit == L'\u00B9' || digit == L'\u00B2' || digit == L'\u00B3';
}

// Paths that reach something other than a file of a file system, refused
// before any open: the device namespaces (\\.\, \\?\, \??\, with either
// separator; named pipes, volumes and consoles live there) and reserved
// device names. Shares (\\host\share\...) stay allowed: hosts may keep
// their assets on one.
bool names_device(const std::wstring& w) {
    if (w.size() >= 4 && is_separator(w[0]) && is_separator(w[3]) &&
        ((is_separator(w[1]) && (w[2] == L'.' || w[2] == L'?')) || (w[1] == L'?' && w[2] == L'?')))
        return true;
    size_t last = w.find_last_of(L"\\/");
    std::wstring_view name(w);
    return is_device_component(last == std::wstring::npos ? name : name.substr(last + 1));
}

// Another process may hold the clipboard for a moment.
bool open_clipboard() {
    // Twenty tries with 5 ms pauses wait roughly 100 ms before giving up.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (OpenClipboard(nullptr)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}
}  // namespace

std::optional<std::vector<uint8_t>> read_file(const std::string& path, size_t max_bytes) {
    std::wstring w = wide(path);
    if (w.empty() || names_device(w)) return std::nullopt;
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    // Only a file on a disk: no pipe, console or character device, whatever
    // name led to it, and no directory. One standard-information query
    // answers both the directory flag and the size: the full handle
    // information also asks for the volume's serial number, which under Wine
    // takes about half a millisecond: more than the open, read and close.
    FILE_STANDARD_INFO info{};
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info) ||
        info.Directory || (uint64_t)info.EndOfFile.QuadPart > max_bytes) {
        CloseHandle(h);
        return std::nullopt;
    }
    std::vector<uint8_t> out((size_t)info.EndOfFile.QuadPart);
    size_t got = 0;
    while (got < out.size()) {
        DWORD n = 0;
        DWORD want = (DWORD)std::min<size_t>(out.size() - got, 1u << 30);
        if (!ReadFile(h, out.data() + got, want, &n, nullptr) || n == 0) break;
        got += n;
    }
    CloseHandle(h);
    out.resize(got);
    return out;
}

FileStamp stat_file(const std::string& path) {
    std::wstring w = wide(path);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // Asking a named pipe for its attributes can take one of its instances.
    if (w.empty() || names_device(w) || !GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data)) return {};
    int64_t t = ((int64_t)data.ftLastWriteTime.dwHighDateTime << 32) | data.ftLastWriteTime.dwLowDateTime;
    int64_t size = ((int64_t)data.nFileSizeHigh << 32) | data.nFileSizeLow;
    return {true, t * 100, size};
}

bool write_file_atomic(const std::string& path, const void* data, size_t len) {
    std::wstring target = wide(path);
    if (target.empty()) return false;
    std::wstring temp = target + L".tmp." + std::to_wstring(GetCurrentProcessId()) + L"." +
                        std::to_wstring(g_temp_counter++);
    // CREATE_NEW refuses a name already in use, and share mode 0 keeps other openers out until the
    // handle closes.
    HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = write_all(h, static_cast<const uint8_t*>(data), len) && FlushFileBuffers(h);
    // The handle must close before the move, since it shares no delete access; CloseHandle stands
    // first so it also runs after a failed write.
    ok = CloseHandle(h) && ok;
    // Write-through makes the move return only after it has reached the disk.
    if (ok) ok = MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!ok) DeleteFileW(temp.c_str());
    return ok;
}

bool make_dirs(const std::string& path) {
    std::wstring w = wide(path);
    if (w.empty()) return false;
    // Each separator, and the end of the string, closes a prefix: "C:\a\b" gives "C:", "C:\a" and
    // "C:\a\b". Starting at 1 avoids an empty prefix for a leading separator.
    for (size_t i = 1; i <= w.size(); ++i) {
        if (i < w.size() && w[i] != L'\\' && w[i] != L'/') continue;
        std::wstring partial = w.substr(0, i);
        if (partial.size() == 2 && partial[1] == L':') continue;  // drive
        DWORD attrs = GetFileAttributesW(partial.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES) continue;
        // Another thread or process may create the directory after the attribute check, so
        // "already exists" is no failure.
        if (!CreateDirectoryW(partial.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
    }
    // Existing prefixes were accepted without asking their kind; this check rejects a path that
    // ends in a plain file.
    DWORD attrs = GetFileAttributesW(w.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

FILE* open_for_write(const std::string& path) {
    std::wstring w = wide(path);
    return w.empty() ? nullptr : _wfopen(w.c_str(), L"wb");
}

// The process environment itself, not the C runtime's copy of it.
std::optional<std::string> get_env(const char* name) {
    std::wstring w = wide(name);
    DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
    // The sizing call counts the terminator: 0 means unset, 1 means empty. For "abc" it gives 4,
    // and the second call gives 3, which resize uses to drop the terminator.
    if (n <= 1) return std::nullopt;
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(w.c_str(), value.data(), n);
    value.resize(n);
    if (value.empty()) return std::nullopt;
    return narrow(value);
}

std::string user_data_dir() {
    PWSTR dir = nullptr;
    std::string out;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &dir)) && dir) out = narrow(dir) + "\\velmor";
    // The shell allocates the string, so it is released here after narrow has copied it; a null
    // pointer is accepted.
    CoTaskMemFree(dir);
    return out;
}

char path_separator() { return '\\'; }

bool has_system_clipboard() { return true; }

std::optional<std::string> clipboard_read() {
    if (!open_clipboard()) return std::nullopt;
    // Without a CF_TEXT handle this empty string is the answer; nothing is returned when opening
    // or locking fails.
    std::optional<std::string> out = std::string();
    if (HANDLE data = GetClipboardData(CF_TEXT)) {
        if (const char* text = static_cast<const char*>(GlobalLock(data))) {
            // GlobalSize bounds the search for the terminator, as the block may lack one. The copy
            // is made before the block is unlocked.
            out = std::string(text, strnlen(text, GlobalSize(data)));
            GlobalUnlock(data);
        } else {
            out.reset();
        }
    }
    CloseClipboard();
    return out;
}

bool clipboard_write(const std::string& text) {
    // SetClipboardData needs a movable block, and CF_TEXT needs the extra byte for its terminator.
    // Filling it first keeps the clipboard open only briefly.
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, text.size() + 1);
    if (!mem) return false;
    char* dst = static_cast<char*>(GlobalLock(mem));
    memcpy(dst, text.data(), text.size());
    dst[text.size()] = '\0';
    GlobalUnlock(mem);
    if (!open_clipboard()) {
        GlobalFree(mem);
        return false;
    }
    bool ok = EmptyClipboard() && SetClipboardData(CF_TEXT, mem) != nullptr;
    CloseClipboard();
    if (!ok) GlobalFree(mem);  // on success the clipboard owns it
    return ok;
}

}  // namespace vg::os
