/*
 * Implements the unload host's system calls on Win32, turning UTF-8 paths into wide strings before
 * each load or lookup.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <string>

#include "host_os.h"

namespace uh {

namespace {

std::wstring wide(const char* s) {
    // Length -1 makes the count include the terminator, which the final resize drops: "abc" gives
    // n = 4 and a string of 3. A failed conversion gives n = 0 and an empty string.
    int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
    w.resize(static_cast<size_t>(n > 0 ? n - 1 : 0));
    return w;
}

}  // namespace

void report_crashes() {
    // Under Wine an unhandled fault would otherwise wait for a debugger.
    SetUnhandledExceptionFilter([](EXCEPTION_POINTERS* e) -> LONG {
        std::fprintf(stderr, "crashed: exception %08lx\n", e->ExceptionRecord->ExceptionCode);
        std::fflush(stderr);
        // Ends the process without running library detach code, which could fault again; the
        // nonzero status marks the run as failed.
        TerminateProcess(GetCurrentProcess(), 3);
        return EXCEPTION_EXECUTE_HANDLER;
    });
}

void* open_library(const char* path) {
    HMODULE m = LoadLibraryW(wide(path).c_str());
    if (m == nullptr) std::fprintf(stderr, "LoadLibraryW: error %lu\n", GetLastError());
    return reinterpret_cast<void*>(m);
}

void* find_export(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void close_library(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }

bool still_mapped(const char* path) { return GetModuleHandleW(wide(path).c_str()) != nullptr; }

}  // namespace uh
