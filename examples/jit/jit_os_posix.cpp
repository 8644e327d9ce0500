// Linux: dlopen/dlsym, DWARF call-frame information for __register_frame,
// and the stack walk of the unwinder that uses it.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>
#include <unwind.h>

#include <cstring>

#include "jit_os.h"

extern "C" void __register_frame(void*);
extern "C" void __deregister_frame(void*);
struct dwarf_eh_bases {
    void* tbase;
    void* dbase;
    void* func;
};
extern "C" const void* _Unwind_Find_FDE(void* pc, dwarf_eh_bases* bases);

namespace jit_os {

std::string exe_dir() {
    std::vector<char> buf(4096);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    std::string s(buf.data(), n > 0 ? static_cast<size_t>(n) : 0);
    return s.substr(0, s.find_last_of('/'));
}

std::string library_path() { return exe_dir() + "/../lib/libvelmor_dynload.so"; }

void* load_library(const std::string& path, std::string& error) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) error = dlerror();
    return h;
}

void* symbol(void* lib, const char* name) { return dlsym(lib, name); }

void binary_stdout() {}

std::vector<uint8_t> unwind_record_in_code(const FrameMarks&) { return {}; }

namespace {

struct Bytes {
    std::vector<uint8_t> b;
    void u8(uint8_t v) { b.push_back(v); }
    void u32(uint32_t v) { for (int i = 0; i < 4; ++i) u8(uint8_t(v >> (8 * i))); }
    void u64(uint64_t v) { for (int i = 0; i < 8; ++i) u8(uint8_t(v >> (8 * i))); }
    void put32(size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i)); }
    void pad8() { while (b.size() % 8 != 0) u8(0); }  // DW_CFA_nop
};

// DWARF register numbers of x86-64.
constexpr uint8_t kRbx = 3, kRbp = 6, kRsp = 7, kRa = 16;
constexpr uint8_t kAdvanceLoc4 = 0x04, kDefCfa = 0x0c, kDefCfaOffset = 0x0e;
uint8_t advance(uint32_t delta) { return uint8_t(0x40 | delta); }  // DW_CFA_advance_loc, delta < 64
uint8_t offset_of(uint8_t reg) { return uint8_t(0x80 | reg); }      // DW_CFA_offset, factored by -8

}  // namespace

// One CIE, one FDE and the zero terminator libgcc's __register_frame reads
// up to. The CFA is RSP plus what the prologue pushed and took so far, as the
// epilogue gives it back.
void* register_unwind(uintptr_t code, const FrameMarks& m, uint32_t) {
    Bytes e;
    e.u32(0);  // CIE length, patched
    e.u32(0);  // CIE id
    e.u8(1);   // version
    e.u8('z'); e.u8('R'); e.u8(0);
    e.u8(1);     // code alignment
    e.u8(0x78);  // data alignment -8
    e.u8(kRa);
    e.u8(1);     // augmentation data: one byte
    e.u8(0x00);  // FDE addresses absolute, 8 bytes
    e.u8(kDefCfa); e.u8(kRsp); e.u8(8);
    e.u8(offset_of(kRa)); e.u8(1);
    e.pad8();
    e.put32(0, uint32_t(e.b.size() - 4));
    size_t fde = e.b.size();
    e.u32(0);                    // FDE length, patched
    e.u32(uint32_t(fde + 4));    // back to the CIE
    e.u64(code);
    e.u64(m.code_size);
    e.u8(0);  // no augmentation data
    const uint8_t body = uint8_t(24 + m.frame_bytes);
    e.u8(advance(m.after_push_rbp));
    e.u8(kDefCfaOffset); e.u8(16);
    e.u8(offset_of(kRbp)); e.u8(2);
    e.u8(advance(m.after_push_rbx - m.after_push_rbp));
    e.u8(kDefCfaOffset); e.u8(24);
    e.u8(offset_of(kRbx)); e.u8(3);
    e.u8(advance(m.after_sub_rsp - m.after_push_rbx));
    e.u8(kDefCfaOffset); e.u8(body);
    e.u8(kAdvanceLoc4); e.u32(m.after_add_rsp - m.after_sub_rsp);
    e.u8(kDefCfaOffset); e.u8(24);
    e.u8(advance(m.after_pop_rbx - m.after_add_rsp));
    e.u8(kDefCfaOffset); e.u8(16);
    e.u8(advance(m.after_pop_rbp - m.after_pop_rbx));
    e.u8(kDefCfaOffset); e.u8(8);
    e.pad8();
    e.put32(fde, uint32_t(e.b.size() - fde - 4));
    e.u32(0);  // terminator
    auto* frame = new uint8_t[e.b.size()];
    std::memcpy(frame, e.b.data(), e.b.size());
    __register_frame(frame);
    return frame;
}

void unregister_unwind(void* handle) {
    __deregister_frame(handle);
    delete[] static_cast<uint8_t*>(handle);
}

bool unwind_data_found(uintptr_t pc) {
    dwarf_eh_bases bases{};
    return _Unwind_Find_FDE(reinterpret_cast<void*>(pc), &bases) != nullptr;
}

// Hints from 64 MiB past `target` on: the kernel takes a free hint as given.
void* alloc_code_near(const void* target, size_t size) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(target) & ~uintptr_t(0xfffff);
    for (uintptr_t step = 64u << 20; step < (1u << 30); step += 64u << 20) {
        void* hint = reinterpret_cast<void*>(base + step);
        void* p = mmap(hint, size, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) continue;
        const intptr_t d = reinterpret_cast<intptr_t>(p) - reinterpret_cast<intptr_t>(target);
        if (d > -(intptr_t(1) << 31) + (intptr_t(1) << 24) && d < (intptr_t(1) << 31) - (intptr_t(1) << 24)) return p;
        munmap(p, size);
    }
    return nullptr;
}

void free_code(void* code, size_t size) { munmap(code, size); }

namespace {
_Unwind_Reason_Code collect(_Unwind_Context* ctx, void* arg) {
    auto* out = static_cast<std::vector<uintptr_t>*>(arg);
    out->push_back(static_cast<uintptr_t>(_Unwind_GetIP(ctx)));
    return out->size() < 64 ? _URC_NO_REASON : _URC_END_OF_STACK;
}
}  // namespace

std::vector<uintptr_t> stack_walk() {
    std::vector<uintptr_t> pcs;
    _Unwind_Backtrace(collect, &pcs);
    return pcs;
}

}  // namespace jit_os
