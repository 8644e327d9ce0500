// The JIT example's code generator: call signatures from the installed
// signature table, and a guest routine of export calls assembled with asmjit,
// its arguments placed by asmjit's model of the host's calling convention.
#pragma once

#include <asmjit/x86.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "jit_os.h"

namespace jit {

// One line of exports.tsv: C types as the header spells them.
struct Signature {
    std::string ret;
    std::vector<std::string> params;  // empty for (void)
    std::string family;
};
using SignatureTable = std::map<std::string, Signature>;

// Reads the table; on failure returns an empty map and says why in `error`.
SignatureTable read_signature_table(const std::string& path, std::string& error);
// The assembler's signature of a table entry; `out` is a fresh builder for
// the host's calling convention.
bool to_func_signature(const Signature& s, asmjit::FuncSignatureBuilder& out, std::string& error);

// An argument of a generated call: a constant, or the result of an earlier
// call (a slot of the routine's result array).
enum class ArgKind { I32, F32, F64, Ptr, SlotI32, SlotF32, SlotF64 };
struct Arg {
    ArgKind kind;
    int64_t i = 0;      // I32, Ptr (an address), Slot* (slot index)
    double f = 0;       // F32, F64
};
inline Arg i32(int32_t v) { return {ArgKind::I32, v, 0}; }
inline Arg f32(float v) { return {ArgKind::F32, 0, v}; }
inline Arg f64(double v) { return {ArgKind::F64, 0, v}; }
inline Arg ptr(const void* p) { return {ArgKind::Ptr, static_cast<int64_t>(reinterpret_cast<uintptr_t>(p)), 0}; }
inline Arg slot_i32(int s) { return {ArgKind::SlotI32, s, 0}; }
inline Arg slot_f32(int s) { return {ArgKind::SlotF32, s, 0}; }
inline Arg slot_f64(int s) { return {ArgKind::SlotF64, s, 0}; }

// A call of the guest routine; its result, if any, goes to `result_slot`.
struct Call {
    std::string name;
    std::vector<Arg> args;
    int result_slot = -1;
};

// Where asmjit placed one argument: "rdi", "xmm3", "[rsp+32]".
struct Placement {
    std::string name;
    std::vector<std::string> args;
};

// A finished routine `void routine(void)`: results in `slots` (8 bytes each).
struct Routine {
    void (*entry)() = nullptr;
    uintptr_t start = 0;
    size_t size = 0;
    void* unwind = nullptr;
    std::vector<Placement> placements;
};

// Assembles the calls into one routine with the fixed frame of
// jit_os::FrameMarks, calls through a table of addresses at its end, and
// registers its unwind data. `resolve` gives each callee's address (the
// exports by name; the host's own functions too, with signatures in `table`).
// The routine's own return address goes to slot `return_address_slot`.
bool build_routine(asmjit::JitRuntime& rt, const SignatureTable& table,
                   const std::map<std::string, void*>& resolve, const std::vector<Call>& calls,
                   uint64_t* slots, int return_address_slot, Routine& out, std::string& error);
void release_routine(asmjit::JitRuntime& rt, Routine& r);

}  // namespace jit
