// Windows: LoadLibraryW/GetProcAddress, UNWIND_INFO for RtlAddFunctionTable,
// and the stack walk of the unwinder that uses it.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "jit_os.h"

namespace jit_os {

std::string exe_dir() {
    wchar_t buf[32768];
    DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    std::wstring w(buf, n);
    w = w.substr(0, w.find_last_of(L"\\/"));
    int len = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(len, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), len, nullptr, nullptr);
    return s;
}

std::string library_path() { return exe_dir() + "\\velmor_dynload.dll"; }

void* load_library(const std::string& path, std::string& error) {
    int n = MultiByteToWideChar(CP_UTF8, 0, path.data(), int(path.size()), nullptr, 0);
    std::wstring w(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.data(), int(path.size()), w.data(), n);
    HMODULE m = LoadLibraryW(w.c_str());
    if (!m) error = "LoadLibraryW failed with " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(m);
}

void* symbol(void* lib, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name));
}

// The library writes LF; the host's text-mode stdout would write CR LF.
void binary_stdout() { _setmode(_fileno(stdout), _O_BINARY); }

// UNWIND_INFO, version 1, no frame register (RSP stays fixed in the body):
// the codes in reverse order of the prologue.
std::vector<uint8_t> unwind_record_in_code(const FrameMarks& m) {
    constexpr uint8_t kPushNonvol = 0, kAllocSmall = 2, kRbx = 3, kRbp = 5;
    std::vector<uint8_t> u = {1, uint8_t(m.after_sub_rsp), 3, 0};
    auto code = [&](uint32_t at, uint8_t op, uint8_t info) {
        u.push_back(uint8_t(at));
        u.push_back(uint8_t(op | (info << 4)));
    };
    code(m.after_sub_rsp, kAllocSmall, uint8_t((m.frame_bytes - 8) / 8));
    code(m.after_push_rbx, kPushNonvol, kRbx);
    code(m.after_push_rbp, kPushNonvol, kRbp);
    code(0, 0, 0);  // the code array has an even length
    return u;
}

void* register_unwind(uintptr_t code, const FrameMarks& m, uint32_t record_offset) {
    auto* fn = new RUNTIME_FUNCTION{};
    fn->BeginAddress = 0;
    fn->EndAddress = m.code_size;
    fn->UnwindData = record_offset;
    if (!RtlAddFunctionTable(fn, 1, static_cast<DWORD64>(code))) {
        delete fn;
        return nullptr;
    }
    return fn;
}

void unregister_unwind(void* handle) {
    auto* fn = static_cast<RUNTIME_FUNCTION*>(handle);
    RtlDeleteFunctionTable(fn);
    delete fn;
}

bool unwind_data_found(uintptr_t pc) {
    DWORD64 base = 0;
    return RtlLookupFunctionEntry(static_cast<DWORD64>(pc), &base, nullptr) != nullptr;
}

// VirtualAlloc at a given address fails unless that range is free: try
// 64 MiB steps on either side of `target`.
void* alloc_code_near(const void* target, size_t size) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(target) & ~uintptr_t(0xffff);
    for (uintptr_t step = 64u << 20; step < (1u << 30); step += 64u << 20) {
        for (uintptr_t at : {base + step, base - step}) {
            void* p = VirtualAlloc(reinterpret_cast<void*>(at), size, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE);
            if (p) return p;
        }
    }
    return nullptr;
}

void free_code(void* code, size_t) { VirtualFree(code, 0, MEM_RELEASE); }

std::vector<uintptr_t> stack_walk() {
    void* frames[64];
    USHORT n = RtlCaptureStackBackTrace(0, 64, frames, nullptr);
    std::vector<uintptr_t> pcs;
    for (USHORT i = 0; i < n; ++i) pcs.push_back(reinterpret_cast<uintptr_t>(frames[i]));
    return pcs;
}

}  // namespace jit_os
