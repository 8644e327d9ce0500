// Calls from generated code: loops assembled with asmjit call a scalar load
// or store, or a bound i32 element load or store, for each of 200 ids sampled
// from populations of 1,000 live ids, against a generated loop calling a
// one-load function (the floor seen from JIT code). Each loop calls in two
// forms: a rel32 call (the code placed within +-2 GiB of the callees) and an
// indirect call through a table of addresses at the code's end. The same
// operations from C++ loops are printed beside them. Rows report the median
// and 99th percentile over ids ("Jit<form><row>/p50", "/p99").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "jit_emit.h"
#include "jit_os.h"
#include "ratios.h"
#include "velmor_dynload.h"
#include "velmor_ids.h"

// The noinline attribute keeps this a real call from C++ too, and volatile keeps the load. Its
// address has to lie within rel32 reach of the generated code as well, or emit_loop gives up on
// the floor row.
extern "C" [[gnu::noinline]] int32_t vb_jit_floor_load(const volatile int32_t* cell) { return *cell; }

namespace {

using namespace asmjit;

// Ids set up per kind, all live while the sample is timed.
constexpr int kPopulation = 1000;
constexpr int kSample = 200;
constexpr int kLength = 16;
// Calls per timed run; the result is divided by it. It must be at least 4, since the warm-up runs
// a quarter of it and a generated loop cannot run zero times.
constexpr int64_t kLoop = 16384;
constexpr int kRepeats = 5;

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Generated code reads these fields at byte offsets 0, 4 and 8, so their order and sizes must
// change together with the loads in emit_loop.
struct Key {
    int32_t id;
    int32_t index;
    const volatile int32_t* cell;  // the floor's
};

// Sixteen 4-byte cells make a row of 64 bytes, so the floor cells of two sampled keys lie a cache
// line's length apart.
int32_t g_floor_cells[kSample][16];
int32_t g_scalar_cells[kPopulation];
int32_t g_bound[kPopulation][kLength];
uint8_t g_bound_u8[kPopulation][kLength];

// The values index kPrefix and the populations in sample(); kKinds must stay last because it
// serves as their count.
enum Kind { kHeld, kRegistered, kBound, kProvisioned, kFallback, kBoundU8, kCollection, kKinds };
constexpr const char* kPrefix[kKinds] = {"held", "cell", "grid", "tiles", "scores", "bytes", "party"};

// Ids named like a program's globals, distinct, in shuffled order.
std::vector<Key> make_sample(Kind kind) {
    // Shared by all kinds: an id that is already taken, in this kind or an earlier one, is skipped
    // and the next number tried. Otherwise two kinds could set up the same id in different ways.
    static std::set<int32_t> used;
    // A fixed seed per kind makes the choice of ids and indices repeatable from run to run.
    std::mt19937 rng(20270102 + kind);
    std::vector<int32_t> ids;
    for (int n = 0; static_cast<int>(ids.size()) < kPopulation; ++n) {
        const std::string name = std::string(kPrefix[kind]) + "_" + std::to_string(n) + "_x";
        const int32_t id = velmor_global_id(name.c_str());
        if (used.insert(id).second) ids.push_back(id);
    }
    // Setup happens in shuffled order, not in the order of the numbers in the names.
    std::shuffle(ids.begin(), ids.end(), rng);
    for (int i = 0; i < kPopulation; ++i) {
        switch (kind) {
            case kHeld: velmor_jit_global_i32_store(ids[i], i); break;
            case kRegistered: velmor_jit_register_global_i32_ptr(ids[i], &g_scalar_cells[i]); break;
            case kBound: velmor_jit_register_global_i32_array(ids[i], 0, g_bound[i], kLength); break;
            case kProvisioned: velmor_jit_global_i32_array_ptr(ids[i], 0, kLength); break;
            case kFallback:
                // These ids are never registered or provisioned here; storing all 16 elements
                // means a sampled index from 0 to 15 finds a stored one.
                for (int e = 0; e < kLength; ++e) velmor_jit_global_i32_array_store(ids[i], 0, e, e);
                break;
            case kBoundU8: velmor_jit_register_global_u8_array(ids[i], 0, g_bound_u8[i], kLength); break;
            // Stores under 1, the same second argument that the collection load row passes as
            // Src::One.
            case kCollection: velmor_jit_collection_i32_store(ids[i], 1, 64); break;
            case kKinds: break;
        }
    }
    // Shuffled again, so that the 200 ids taken below are not simply the first 200 set up.
    std::shuffle(ids.begin(), ids.end(), rng);
    std::vector<Key> keys;
    // The remainder by kLength keeps the index in 0 to 15, inside the arrays set up above. The
    // cell belongs to the sample position, not to the id.
    for (int s = 0; s < kSample; ++s) keys.push_back({ids[s], static_cast<int32_t>(rng() % kLength), &g_floor_cells[s][0]});
    return keys;
}

// The first call builds all seven populations together, so 7,000 ids are live whichever kind is
// asked for. The returned reference stays valid for the life of the process.
const std::vector<Key>& sample(Kind kind) {
    static const std::vector<std::vector<Key>> all = [] {
        std::vector<std::vector<Key>> out;
        for (int k = 0; k < kKinds; ++k) out.push_back(make_sample(Kind(k)));
        return out;
    }();
    return all[kind];
}

// What a generated loop passes: the key's id, index or floor cell, a zero
// field, or the loop counter as the stored value.
enum class Src { Id, Index, Cell, Zero, One, Counter };
// One row of the table: the function to call and how to fill its parameters. args[i] supplies
// parameter i of sig, so the two lists must agree in length and order.
struct Op {
    const char* row;
    Kind kind;
    void* callee;
    jit::Signature sig;
    std::vector<Src> args;
};

// The floor row must stay first, because BM_JitCalls divides by entry 0, and kCxx must follow the
// same order. The floor's kind merely picks a set of keys, since it passes the cell and not the
// id.
std::vector<Op> ops() {
    return {
        {"CallFloorLoad", kHeld, reinterpret_cast<void*>(&vb_jit_floor_load), {"int32_t", {"const int32_t*"}, ""}, {Src::Cell}},
        {"HeldI32Load", kHeld, reinterpret_cast<void*>(&velmor_jit_global_i32_load), {"int32_t", {"int32_t"}, ""}, {Src::Id}},
        {"HeldI32Store", kHeld, reinterpret_cast<void*>(&velmor_jit_global_i32_store), {"void", {"int32_t", "int32_t"}, ""}, {Src::Id, Src::Counter}},
        {"RegisteredI32Load", kRegistered, reinterpret_cast<void*>(&velmor_jit_global_i32_load), {"int32_t", {"int32_t"}, ""}, {Src::Id}},
        {"RegisteredI32Store", kRegistered, reinterpret_cast<void*>(&velmor_jit_global_i32_store), {"void", {"int32_t", "int32_t"}, ""}, {Src::Id, Src::Counter}},
        {"BoundI32ArrayLoad", kBound, reinterpret_cast<void*>(&velmor_jit_global_i32_array_load), {"int32_t", {"int32_t", "int32_t", "int32_t"}, ""}, {Src::Id, Src::Zero, Src::Index}},
        {"BoundI32ArrayStore", kBound, reinterpret_cast<void*>(&velmor_jit_global_i32_array_store), {"void", {"int32_t", "int32_t", "int32_t", "int32_t"}, ""}, {Src::Id, Src::Zero, Src::Index, Src::Counter}},
        {"ProvisionedI32ArrayLoad", kProvisioned, reinterpret_cast<void*>(&velmor_jit_global_i32_array_load), {"int32_t", {"int32_t", "int32_t", "int32_t"}, ""}, {Src::Id, Src::Zero, Src::Index}},
        {"ProvisionedI32ArrayStore", kProvisioned, reinterpret_cast<void*>(&velmor_jit_global_i32_array_store), {"void", {"int32_t", "int32_t", "int32_t", "int32_t"}, ""}, {Src::Id, Src::Zero, Src::Index, Src::Counter}},
        {"FallbackI32ArrayLoad", kFallback, reinterpret_cast<void*>(&velmor_jit_global_i32_array_load), {"int32_t", {"int32_t", "int32_t", "int32_t"}, ""}, {Src::Id, Src::Zero, Src::Index}},
        {"FallbackI32ArrayStore", kFallback, reinterpret_cast<void*>(&velmor_jit_global_i32_array_store), {"void", {"int32_t", "int32_t", "int32_t", "int32_t"}, ""}, {Src::Id, Src::Zero, Src::Index, Src::Counter}},
        {"BoundU8ArrayLoad", kBoundU8, reinterpret_cast<void*>(&velmor_jit_global_i32_array_load), {"int32_t", {"int32_t", "int32_t", "int32_t"}, ""}, {Src::Id, Src::Zero, Src::Index}},
        {"CollectionI32Load", kCollection, reinterpret_cast<void*>(&velmor_jit_collection_i32_load), {"int32_t", {"int32_t", "int32_t"}, ""}, {Src::Id, Src::One}},
    };
}

using Loop = void (*)(const Key*, int64_t);
// Space for one loop with its address table; emit_loop refuses code that is larger.
constexpr size_t kCodeBytes = 4096;

// void loop(const Key* key, int64_t n): the key in callee-saved registers
// (ebx id, r12d index, r13 cell), r14 counts down; each call's arguments are
// placed where asmjit's FuncDetail puts them for the host convention.
bool emit_loop(const Op& op, bool rel32, uint8_t* mem, Loop& out) {
    // Assembles one loop into mem and returns it through out. It returns false, leaving out unset,
    // if the signature is not accepted, an argument would go on the stack, the callee is out of
    // rel32 reach or the code does not fit.
    CodeHolder code;
    code.init(Environment::host(), reinterpret_cast<uint64_t>(mem));
    x86::Assembler a(&code);
    // The loop's own two arguments also arrive where the host convention puts them: rdi and rsi on
    // System V, rcx and rdx on Win64.
    FuncSignatureBuilder self;
    self.addArg(TypeId::kUIntPtr);
    self.addArg(TypeId::kInt64);
    FuncDetail fd_self;
    fd_self.init(self, code.environment());
    const x86::Gp key = x86::gpq(fd_self.arg(0).regId()), n = x86::gpq(fd_self.arg(1).regId());
    a.push(x86::rbx);
    a.push(x86::r12);
    a.push(x86::r13);
    a.push(x86::r14);
    // r15 is not used by the loop; as the fifth push it makes the 40 bytes that the stack
    // alignment below counts on.
    a.push(x86::r15);
    a.sub(x86::rsp, 32);  // 8 + 40 + 32: RSP a multiple of 16 at each call; Win64's shadow space
    a.mov(x86::ebx, x86::dword_ptr(key, 0));
    a.mov(x86::r12d, x86::dword_ptr(key, 4));
    a.mov(x86::r13, x86::qword_ptr(key, 8));
    // The key and count registers may be overwritten by the first call, so both must be copied out
    // before the loop starts.
    a.mov(x86::r14, n);
    FuncSignatureBuilder sig;
    std::string error;
    if (!jit::to_func_signature(op.sig, sig, error)) return false;
    FuncDetail fd;
    if (fd.init(sig, code.environment()) != kErrorOk) return false;
    Label top = a.newLabel(), table = a.newLabel();
    // The loop head starts on a 64-byte boundary in each loop, so rows do not differ in how their
    // first instructions are aligned.
    a.align(AlignMode::kCode, 64);
    a.bind(top);
    // Arguments are set again on each pass because a callee may change its argument registers.
    // Their sources are callee-saved registers or constants, so filling one argument cannot
    // destroy the source of another.
    for (size_t i = 0; i < op.args.size(); ++i) {
        const FuncValue& v = fd.arg(i);
        // Stack arguments are not supported. The rows pass at most four integers or pointers,
        // which both conventions take in registers.
        if (!v.isReg()) return false;
        const x86::Gp r = x86::gpq(v.regId());
        switch (op.args[i]) {
            case Src::Id: a.mov(r.r32(), x86::ebx); break;
            case Src::Index: a.mov(r.r32(), x86::r12d); break;
            case Src::Cell: a.mov(r, x86::r13); break;
            case Src::Zero: a.xor_(r.r32(), r.r32()); break;
            case Src::One: a.mov(r.r32(), 1); break;
            // The low half of the countdown, so the stored value changes from pass to pass: n
            // first, 1 last.
            case Src::Counter: a.mov(r.r32(), x86::r14d); break;
        }
    }
    if (rel32) {
        // A rel32 call counts from the end of its own 5 bytes, the opcode and a 4-byte
        // displacement. A call at mem + 0x50 has next = mem + 0x55, so a callee at mem + 0x1055
        // gets the displacement 0x1000.
        const int64_t next = int64_t(reinterpret_cast<uintptr_t>(mem)) + int64_t(a.offset()) + 5;
        const int64_t disp = int64_t(reinterpret_cast<uintptr_t>(op.callee)) - next;
        // The value must survive the trip through 32 bits; a callee farther than about 2 GiB away
        // would otherwise be called at a wrong address.
        if (disp != int64_t(int32_t(disp))) return false;
        // Writing the bytes by hand fixes the call form, so the row measures a direct call.
        a.embedUInt8(0xE8);
        a.embedInt32(int32_t(disp));
    } else {
        a.call(x86::qword_ptr(table));
    }
    // The test comes after the body, so n must be at least 1; starting from 0, the counter would
    // wrap and run on.
    a.dec(x86::r14);
    a.jnz(top);
    // Undoes the entry sequence in reverse; a register popped out of order would hand the caller a
    // wrong value.
    a.add(x86::rsp, 32);
    a.pop(x86::r15);
    a.pop(x86::r14);
    a.pop(x86::r13);
    a.pop(x86::r12);
    a.pop(x86::rbx);
    a.ret();
    // The table lies behind the return, so it is never executed, and is aligned for its 8-byte
    // address.
    a.align(AlignMode::kData, 8);
    a.bind(table);
    a.embedUInt64(uint64_t(reinterpret_cast<uintptr_t>(op.callee)));
    // The order matters: sections get their final offsets, the references to the table are
    // resolved, the code is fixed to the address of mem, and the bytes are copied last. Size is
    // checked before the copy because mem offers kCodeBytes.
    code.flatten();
    code.resolveUnresolvedLinks();
    if (code.codeSize() > kCodeBytes || code.relocateToBase(reinterpret_cast<uint64_t>(mem)) != kErrorOk) return false;
    code.copyFlattenedData(mem, kCodeBytes);
    out = reinterpret_cast<Loop>(mem);
    return true;
}

// The same operations from C++ (the compiler's calls), for the side-by-side.
template <class F>
[[gnu::noinline, gnu::aligned(64)]] void cxx_loop(const Key* key, int64_t n) {
    // A local copy lets the compiler keep the fields in registers, much as the generated loop
    // does, instead of reloading them through the pointer.
    const Key k = *key;
    for (int64_t i = 0; i < n; ++i) F::once(k, i);
}
struct CFloor { static void once(const Key& k, int64_t) { benchmark::DoNotOptimize(vb_jit_floor_load(k.cell)); } };
struct CLoad { static void once(const Key& k, int64_t) { benchmark::DoNotOptimize(velmor_jit_global_i32_load(k.id)); } };
// Stores the counter going up, while the generated loop stores it going down; both change the
// value on each call.
struct CStore { static void once(const Key& k, int64_t i) { velmor_jit_global_i32_store(k.id, int32_t(i)); } };
struct CElemLoad { static void once(const Key& k, int64_t) { benchmark::DoNotOptimize(velmor_jit_global_i32_array_load(k.id, 0, k.index)); } };
struct CElemStore { static void once(const Key& k, int64_t i) { velmor_jit_global_i32_array_store(k.id, 0, k.index, int32_t(i)); } };
struct CLengthLoad { static void once(const Key& k, int64_t) { benchmark::DoNotOptimize(velmor_jit_collection_i32_load(k.id, 1)); } };
// In the order of ops().
const Loop kCxx[] = {&cxx_loop<CFloor>,     &cxx_loop<CLoad>,      &cxx_loop<CStore>,     &cxx_loop<CLoad>,
                     &cxx_loop<CStore>,     &cxx_loop<CElemLoad>,  &cxx_loop<CElemStore>, &cxx_loop<CElemLoad>,
                     &cxx_loop<CElemStore>, &cxx_loop<CElemLoad>,  &cxx_loop<CElemStore>, &cxx_loop<CElemLoad>,
                     &cxx_loop<CLengthLoad>};

// Seconds per call for one key, loop overhead included. The floor row carries the same kind of
// overhead. A best run of 32.768 us over 16,384 calls gives 2 ns.
double time_key(Loop run, const Key& key) {
    // An untimed run of 4,096 calls first, so that caches and branch predictors have seen this
    // key.
    run(&key, kLoop / 4);
    double best = 1e30;
    for (int r = 0; r < kRepeats; ++r) {
        const double t0 = now_seconds();
        run(&key, kLoop);
        // The fastest of five runs is kept, since interruptions can only lengthen a run.
        best = std::min(best, now_seconds() - t0);
    }
    return best / static_cast<double>(kLoop);
}

struct Quantiles {
    double p50, p99;
};
Quantiles over_ids(Loop run, const std::vector<Key>& keys) {
    std::vector<double> t;
    for (const Key& k : keys) t.push_back(time_key(run, k));
    std::sort(t.begin(), t.end());
    // Nearest rank, rounded up: with 200 keys p50 is the 100th smallest time (index 99) and p99
    // the 198th (index 197). The list must not be empty, or the subtraction would wrap.
    auto rank = [&](double q) { return t[static_cast<size_t>(q * static_cast<double>(t.size()) + 0.999999) - 1]; };
    return {rank(0.50), rank(0.99)};
}

void BM_JitCalls(benchmark::State& state) {
    const std::vector<Op> all = ops();
    // Sets up the ids before code memory is requested and before timing starts.
    for (int k = 0; k < kKinds; ++k) sample(Kind(k));
    // One page per loop and form, all near the callees.
    const size_t pages = 2 * all.size();
    // Thirteen rows in two forms take 26 pages, 106,496 bytes. The block is placed near one
    // callee; emit_loop still checks the distance to each row's own callee.
    auto* mem = static_cast<uint8_t*>(jit_os::alloc_code_near(reinterpret_cast<const void*>(&velmor_jit_global_i32_load), pages * kCodeBytes));
    if (mem == nullptr) {
        state.SkipWithError("no code memory within +-2 GiB of the library");
        return;
    }
    std::vector<Loop> rel(all.size()), table(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        // Row i uses page 2i for the rel32 form and 2i + 1 for the table form, so row 3 has pages
        // 6 and 7.
        if (!emit_loop(all[i], true, mem + 2 * i * kCodeBytes, rel[i]) ||
            !emit_loop(all[i], false, mem + (2 * i + 1) * kCodeBytes, table[i])) {
            state.SkipWithError("a loop could not be assembled");
            // The code memory has no owning object, so this early exit has to release it itself.
            jit_os::free_code(mem, pages * kCodeBytes);
            return;
        }
    }
    for (auto _ : state) {
        std::vector<Quantiles> r(all.size()), t(all.size()), c(all.size());
        for (size_t i = 0; i < all.size(); ++i) {
            // The three forms of a row run one after another over the same 200 keys, so their
            // figures differ by the call form and not by the ids.
            r[i] = over_ids(rel[i], sample(all[i].kind));
            t[i] = over_ids(table[i], sample(all[i].kind));
            c[i] = over_ids(kCxx[i], sample(all[i].kind));
        }
        std::printf("\nfloor (median over ids): rel32 %.3f ns, through a table %.3f ns, from C++ %.3f ns\n",
                    r[0].p50 * 1e9, t[0].p50 * 1e9, c[0].p50 * 1e9);
        std::printf("%-20s %15s %15s %15s   (median / p99, x the floor of the same form)\n", "row", "JIT rel32", "JIT table", "C++");
        // Both columns are divided by the floor's median, p99 included, so p99 shows the slow ids
        // against a typical floor call. A row at 4 ns over a floor of 2 ns prints 2.00.
        for (size_t i = 0; i < all.size(); ++i) {
            std::printf("%-20s %7.2f / %5.2f %7.2f / %5.2f %7.2f / %5.2f\n", all[i].row, r[i].p50 / r[0].p50,
                        r[i].p99 / r[0].p50, t[i].p50 / t[0].p50, t[i].p99 / t[0].p50, c[i].p50 / c[0].p50,
                        c[i].p99 / c[0].p50);
            const std::string row = all[i].row;
            // These names must match the strings JIT_ROW builds. The costs are in seconds, and a
            // ratio of two of them has no unit.
            vb::add_cost(("JitRel" + row + "/p50").c_str(), r[i].p50);
            vb::add_cost(("JitRel" + row + "/p99").c_str(), r[i].p99);
            vb::add_cost(("JitTable" + row + "/p50").c_str(), t[i].p50);
            vb::add_cost(("JitTable" + row + "/p99").c_str(), t[i].p99);
            vb::add_cost(("JitCxx" + row + "/p50").c_str(), c[i].p50);
            vb::add_cost(("JitCxx" + row + "/p99").c_str(), c[i].p99);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    // Must come after the last timed call: the pointers in rel and table lead into this memory.
    jit_os::free_code(mem, pages * kCodeBytes);
}
// One iteration already times the whole table, and the figures come from time_key, not from the
// benchmark library's clock.
BENCHMARK(BM_JitCalls)->Iterations(1);

// Context rows: each row against its own form's floor; the two call forms
// and C++ against each other.
#define JIT_ROW(row)                                                        \
    VB_RATIO("JitRel" row "/p50", "JitRelCallFloorLoad/p50");               \
    VB_RATIO("JitRel" row "/p99", "JitRelCallFloorLoad/p50");               \
    VB_RATIO("JitTable" row "/p50", "JitTableCallFloorLoad/p50");           \
    VB_RATIO("JitTable" row "/p99", "JitTableCallFloorLoad/p50");           \
    VB_RATIO("JitCxx" row "/p50", "JitCxxCallFloorLoad/p50");               \
    VB_RATIO("JitCxx" row "/p99", "JitCxxCallFloorLoad/p50")
// Compares the call forms themselves, floor against floor, which the rows divided by their own
// form's floor cannot show.
VB_RATIO("JitTableCallFloorLoad/p50", "JitRelCallFloorLoad/p50");
VB_RATIO("JitCxxCallFloorLoad/p50", "JitRelCallFloorLoad/p50");
// The row names are joined to the prefixes as string literals and must equal those in ops(). The
// floor row is left out, as it would be divided by itself.
JIT_ROW("HeldI32Load");
JIT_ROW("HeldI32Store");
JIT_ROW("RegisteredI32Load");
JIT_ROW("RegisteredI32Store");
JIT_ROW("BoundI32ArrayLoad");
JIT_ROW("BoundI32ArrayStore");
JIT_ROW("ProvisionedI32ArrayLoad");
JIT_ROW("ProvisionedI32ArrayStore");
JIT_ROW("FallbackI32ArrayLoad");
JIT_ROW("FallbackI32ArrayStore");
JIT_ROW("BoundU8ArrayLoad");
JIT_ROW("CollectionI32Load");

}  // namespace
