#include "jit_emit.h"

#include <cstring>
#include <fstream>
#include <sstream>

namespace jit {

using namespace asmjit;

namespace {

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(s);
    while (std::getline(in, field, sep)) out.push_back(field);
    if (!s.empty() && s.back() == sep) out.push_back("");
    return out;
}

bool type_id(const std::string& c, TypeId& t) {
    if (c == "void") t = TypeId::kVoid;
    else if (c == "int32_t") t = TypeId::kInt32;
    else if (c == "int64_t") t = TypeId::kInt64;
    else if (c == "float") t = TypeId::kFloat32;
    else if (c == "double") t = TypeId::kFloat64;
    else if (!c.empty() && c.back() == '*') t = TypeId::kUIntPtr;
    else return false;
    return true;
}

// Which argument kinds a C parameter type takes.
bool fits(const std::string& c, ArgKind k) {
    if (c == "int32_t" || c == "int64_t") return k == ArgKind::I32 || k == ArgKind::SlotI32;
    if (c == "float") return k == ArgKind::F32 || k == ArgKind::SlotF32;
    if (c == "double") return k == ArgKind::F64 || k == ArgKind::SlotF64;
    return !c.empty() && c.back() == '*' && k == ArgKind::Ptr;
}

std::string gp_name(uint32_t id, bool wide) {
    static const char* q[] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                              "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15"};
    static const char* d[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi",
                              "r8d", "r9d", "r10d", "r11d", "r12d", "r13d", "r14d", "r15d"};
    return id < 16 ? (wide ? q[id] : d[id]) : "?";
}

uint32_t f32_bits(double v) {
    float f = static_cast<float>(v);
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

uint64_t f64_bits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return b;
}

// RSP moves only in the prologue and epilogue: the body's calls find their
// shadow space and stack arguments at [rsp], below the saved RBX.
constexpr uint32_t kFrameBytes = 56;  // entry RSP is 8 mod 16: 8 + 8 + 8 + 56 = 80, a multiple of 16

void load_register_arg(x86::Assembler& a, const Arg& arg, const FuncValue& v) {
    const x86::Mem slot = x86::ptr(x86::rbx, int32_t(8 * arg.i));
    if (v.regType() == RegType::kX86_Xmm) {
        x86::Xmm x = x86::xmm(v.regId());
        switch (arg.kind) {
        case ArgKind::F32: a.mov(x86::eax, f32_bits(arg.f)); a.movd(x, x86::eax); break;
        case ArgKind::F64: a.mov(x86::rax, f64_bits(arg.f)); a.movq(x, x86::rax); break;
        case ArgKind::SlotF32: a.movss(x, slot); break;
        case ArgKind::SlotF64: a.movsd(x, slot); break;
        default: break;
        }
        return;
    }
    switch (arg.kind) {
    case ArgKind::I32: a.mov(x86::gpd(v.regId()), int32_t(arg.i)); break;
    case ArgKind::SlotI32: a.mov(x86::gpd(v.regId()), slot); break;
    case ArgKind::Ptr: a.mov(x86::gpq(v.regId()), uint64_t(arg.i)); break;
    default: break;
    }
}

void store_stack_arg(x86::Assembler& a, const Arg& arg, int32_t offset) {
    const x86::Mem slot = x86::ptr(x86::rbx, int32_t(8 * arg.i));
    switch (arg.kind) {
    case ArgKind::I32: a.mov(x86::dword_ptr(x86::rsp, offset), int32_t(arg.i)); break;
    case ArgKind::F32: a.mov(x86::dword_ptr(x86::rsp, offset), int32_t(f32_bits(arg.f))); break;
    case ArgKind::F64: a.mov(x86::rax, f64_bits(arg.f)); a.mov(x86::qword_ptr(x86::rsp, offset), x86::rax); break;
    case ArgKind::Ptr: a.mov(x86::rax, uint64_t(arg.i)); a.mov(x86::qword_ptr(x86::rsp, offset), x86::rax); break;
    case ArgKind::SlotI32:
    case ArgKind::SlotF32: a.mov(x86::eax, slot); a.mov(x86::dword_ptr(x86::rsp, offset), x86::eax); break;
    case ArgKind::SlotF64: a.mov(x86::rax, slot); a.mov(x86::qword_ptr(x86::rsp, offset), x86::rax); break;
    }
}

void store_result(x86::Assembler& a, const std::string& ret, int slot_index) {
    const x86::Mem slot = x86::ptr(x86::rbx, 8 * slot_index);
    if (ret == "int32_t") a.mov(slot, x86::eax);
    else if (ret == "float") a.movss(slot, x86::xmm0);
    else if (ret == "double") a.movsd(slot, x86::xmm0);
    else a.mov(slot, x86::rax);  // int64_t and pointers
}

}  // namespace

SignatureTable read_signature_table(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return {};
    }
    SignatureTable table;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        auto f = split(line, '\t');
        if (f.size() != 4 || f[0].empty()) {
            error = path + ":" + std::to_string(number) + ": not 4 tab-separated fields";
            return {};
        }
        Signature s{f[1], {}, f[3]};
        if (f[2] != "void") s.params = split(f[2], ',');
        table[f[0]] = s;
    }
    if (table.empty()) error = path + ": no exports";
    return table;
}

bool to_func_signature(const Signature& s, FuncSignatureBuilder& out, std::string& error) {
    // `out` is a fresh builder (kHost): a copied one would point at the
    // original's argument array.
    TypeId t;
    if (!type_id(s.ret, t)) {
        error = "unknown return type " + s.ret;
        return false;
    }
    out.setRet(t);
    for (const auto& p : s.params) {
        if (!type_id(p, t) || t == TypeId::kVoid) {
            error = "unknown parameter type " + p;
            return false;
        }
        out.addArg(t);
    }
    return true;
}

bool build_routine(JitRuntime& rt, const SignatureTable& table, const std::map<std::string, void*>& resolve,
                   const std::vector<Call>& calls, uint64_t* slots, int return_address_slot, Routine& out,
                   std::string& error) {
    CodeHolder code;
    code.init(rt.environment());
    x86::Assembler a(&code);
    Label address_table = a.newLabel();
    std::vector<void*> targets;
    std::map<std::string, size_t> target_index;

    jit_os::FrameMarks m{};
    m.frame_bytes = kFrameBytes;
    a.push(x86::rbp);
    m.after_push_rbp = uint32_t(a.offset());
    a.push(x86::rbx);
    m.after_push_rbx = uint32_t(a.offset());
    a.sub(x86::rsp, kFrameBytes);
    m.after_sub_rsp = uint32_t(a.offset());
    // RBX: the result slots; RBP: the address table, no frame pointer, so
    // a walk through this frame needs its unwind data.
    a.mov(x86::rbx, uint64_t(reinterpret_cast<uintptr_t>(slots)));
    a.lea(x86::rbp, x86::ptr(address_table));
    a.mov(x86::rax, x86::qword_ptr(x86::rsp, int32_t(kFrameBytes + 16)));
    a.mov(x86::qword_ptr(x86::rbx, 8 * return_address_slot), x86::rax);

    for (const auto& call : calls) {
        auto sig_it = table.find(call.name);
        auto addr_it = resolve.find(call.name);
        if (sig_it == table.end() || addr_it == resolve.end() || addr_it->second == nullptr) {
            error = call.name + ": not in the signature table or not resolved";
            return false;
        }
        const Signature& s = sig_it->second;
        FuncSignatureBuilder sig;
        if (!to_func_signature(s, sig, error)) return false;
        FuncDetail fd;
        if (fd.init(sig, rt.environment()) != kErrorOk) {
            error = call.name + ": the assembler refused its signature";
            return false;
        }
        if (call.args.size() != s.params.size()) {
            error = call.name + ": " + std::to_string(call.args.size()) + " arguments for " +
                    std::to_string(s.params.size()) + " parameters";
            return false;
        }
        Placement placed{call.name, {}};
        for (size_t i = 0; i < call.args.size(); ++i) {
            if (!fits(s.params[i], call.args[i].kind)) {
                error = call.name + ": argument " + std::to_string(i + 1) + " is no " + s.params[i];
                return false;
            }
            const FuncValue& v = fd.arg(i);
            if (v.isReg()) {
                load_register_arg(a, call.args[i], v);
                placed.args.push_back(v.regType() == RegType::kX86_Xmm
                                          ? "xmm" + std::to_string(v.regId())
                                          : gp_name(v.regId(), s.params[i] != "int32_t"));
            } else {
                if (uint32_t(v.stackOffset()) + 8 > kFrameBytes) {
                    error = call.name + ": stack arguments beyond the frame";
                    return false;
                }
                store_stack_arg(a, call.args[i], v.stackOffset());
                placed.args.push_back("[rsp+" + std::to_string(v.stackOffset()) + "]");
            }
        }
        auto [it, fresh] = target_index.emplace(call.name, targets.size());
        if (fresh) targets.push_back(addr_it->second);
        a.call(x86::qword_ptr(x86::rbp, int32_t(8 * it->second)));
        if (call.result_slot >= 0 && s.ret != "void") store_result(a, s.ret, call.result_slot);
        out.placements.push_back(placed);
    }

    a.add(x86::rsp, kFrameBytes);
    m.after_add_rsp = uint32_t(a.offset());
    a.pop(x86::rbx);
    m.after_pop_rbx = uint32_t(a.offset());
    a.pop(x86::rbp);
    m.after_pop_rbp = uint32_t(a.offset());
    a.ret();
    m.code_size = uint32_t(a.offset());

    std::vector<uint8_t> record = jit_os::unwind_record_in_code(m);
    uint32_t record_offset = 0;
    if (!record.empty()) {
        a.align(AlignMode::kData, 4);
        record_offset = uint32_t(a.offset());
        a.embed(record.data(), record.size());
    }
    a.align(AlignMode::kData, 8);
    a.bind(address_table);
    for (void* t : targets) a.embedUInt64(uint64_t(reinterpret_cast<uintptr_t>(t)));

    if (rt.add(&out.entry, &code) != kErrorOk) {
        error = "the runtime could not place the code";
        return false;
    }
    out.start = reinterpret_cast<uintptr_t>(out.entry);
    out.size = m.code_size;
    out.unwind = jit_os::register_unwind(out.start, m, record_offset);
    if (out.unwind == nullptr) {
        error = "unwind registration failed";
        return false;
    }
    return true;
}

void release_routine(JitRuntime& rt, Routine& r) {
    if (r.unwind) jit_os::unregister_unwind(r.unwind);
    if (r.entry) rt.release(r.entry);
    r = Routine{};
}

}  // namespace jit
