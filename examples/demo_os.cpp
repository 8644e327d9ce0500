/*
 * Wraps the platform calls behind the demo: finding and loading the library, looking up symbols,
 * changing the environment and building paths. The library is located relative to the running
 * executable, not the current directory, so the demo can be started from anywhere. On Windows,
 * paths and environment strings are UTF-8 at the interface and are converted to UTF-16 just before
 * each system call.
 */
#include "demo_os.h"

#include <vector>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace demo_os {

namespace {

std::string exe_dir() {
#if defined(_WIN32)
    wchar_t buf[32768];
    DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    std::wstring w(buf, n);
    w = w.substr(0, w.find_last_of(L"\\/"));
    // The first call measures and the second converts. Passing an explicit length keeps a
    // terminating NUL out of the count.
    int len = WideCharToMultiByte(CP_UTF8, 0, w.data(), (int)w.size(), nullptr, 0, nullptr, nullptr);
    std::string s(len, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), (int)w.size(), s.data(), len, nullptr, nullptr);
    return s;
#else
    std::vector<char> buf(4096);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    // readlink adds no terminator, so the string is built from the returned length; a failure, -1,
    // gives an empty string.
    std::string s(buf.data(), n > 0 ? (size_t)n : 0);
    return s.substr(0, s.find_last_of('/'));
#endif
}

#if defined(_WIN32)
std::wstring wide(const std::string& s) {
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), nullptr, 0);
    std::wstring w(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), w.data(), n);
    return w;
}
#endif

}  // namespace

std::string library_name() {
#if defined(_WIN32)
    return join(exe_dir(), "velmor_dynload.dll");
#else
    return exe_dir() + "/../lib/libvelmor_dynload.so";
#endif
}

void* load_dynload(std::string& error) {
#if defined(_WIN32)
    HMODULE m = LoadLibraryW(wide(library_name()).c_str());
    if (!m) error = "LoadLibraryW failed with " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(m);
#else
    // RTLD_NOW reports unresolved functions here instead of at their first call, and RTLD_LOCAL
    // keeps the library's symbols out of global lookup.
    void* h = dlopen(library_name().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) error = dlerror();
    return h;
#endif
}

void* symbol(void* lib, const char* name) {
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name));
#else
    return dlsym(lib, name);
#endif
}

std::string default_font_path() {
#if defined(_WIN32)
    return "Z:\\usr\\share\\fonts\\truetype\\dejavu\\DejaVuSans.ttf";  // the Linux root under Wine
#else
    return "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
#endif
}

void set_env(const std::string& name, const std::string& value) {
#if defined(_WIN32)
    // This changes the process environment held by Windows; the copy that the C runtime's getenv
    // reads is not updated.
    SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
#else
    // The final 1 replaces an existing value.
    setenv(name.c_str(), value.c_str(), 1);
#endif
}

void unset_env(const std::string& name) {
#if defined(_WIN32)
    // A null value deletes the variable instead of leaving it empty.
    SetEnvironmentVariableW(wide(name).c_str(), nullptr);
#else
    unsetenv(name.c_str());
#endif
}

void make_dir(const std::string& path) {
#if defined(_WIN32)
    CreateDirectoryW(wide(path).c_str(), nullptr);
#else
    // The result is ignored, so a directory that already exists is no obstacle on a repeated run.
    mkdir(path.c_str(), 0755);
#endif
}

std::string join(const std::string& a, const std::string& b) {
#if defined(_WIN32)
    return a + "\\" + b;
#else
    return a + "/" + b;
#endif
}

}  // namespace demo_os
