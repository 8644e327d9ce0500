// The JIT example: compiles a tiny guest routine to x86-64 machine code at run
// time with asmjit, calls velmor_dynload's exports from it (resolved by name,
// their signatures read from the installed exports.tsv, their arguments
// placed by asmjit for the host's calling convention: Win64 or System V),
// then checks what the calls did.
//
//   velmor_jit_example [exports.tsv] [--placements]
//
// The table defaults to exports.tsv beside the executable. --placements also
// prints where each argument went (it differs by platform).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "jit_emit.h"
#include "jit_os.h"

namespace {

constexpr int32_t fnv(const char* s) {
    uint32_t h = 2166136261u;
    for (; *s; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 16777619u;
    return static_cast<int32_t>(h);
}

// Result slots of the guest routine.
enum Slot {
    kLibI32, kLibF32, kLibF64,
    kHostI32, kHostF32, kHostF64,
    kBoundLoad, kHeldF32, kHeldF64, kU8Load, kCopied,
    kTrace, kReturnAddress, kSlots
};
uint64_t slots[kSlots];

// Host memory the guest binds.
int32_t host_i32 = 0;
float host_f32 = 0;
double host_f64 = 0;
int32_t grid[8] = {10, 11, 12, 13, 14, 15, 16, 17};
int32_t grid_copy[8] = {};
uint8_t bytes[4] = {'j', 'i', 't', 0};

// A version-5 draw list of the demo's layout: a frame record, two kind-1
// items, one kind-3 item with the bytes "JIT".
struct DrawList {
    std::vector<int32_t> header = std::vector<int32_t>(34608);
    std::vector<float> values = std::vector<float>(125060);
    std::vector<uint8_t> bytes = std::vector<uint8_t>(65536);
};
DrawList draw;

void fill_draw_list() {
    draw.header[0] = 0x47584631;
    draw.header[1] = 5;
    draw.header[2] = 3;
    draw.header[3] = 2;
    draw.header[7] = 1;
    draw.header[9] = 64;
    draw.values[0] = 320.0f;
    draw.values[1] = 240.0f;
    draw.values[2] = 1.0f;
    for (int i = 0; i < 16; ++i) draw.values[4 + i] = static_cast<float>(i) * 0.5f;
    std::memcpy(draw.bytes.data(), "JIT", 3);
    draw.header[12320] = 7;
    draw.header[12321] = 0;
    draw.header[12322] = 3;
}

// Called from the generated code: walks the stack with the platform's
// unwinder, which must find the routine's unwind data for the return address
// into it and walk on to the routine's own return address (the routine noted
// it in its slot).
uintptr_t routine_start = 0, routine_end = 0;
bool walked_through = false, data_found = false;
void host_walk_stack() {
    auto pcs = jit_os::stack_walk();
    for (uintptr_t pc : pcs) {
        if (pc > routine_start && pc <= routine_end) data_found = jit_os::unwind_data_found(pc - 1);
        if (pc == static_cast<uintptr_t>(slots[kReturnAddress])) walked_through = true;
    }
}

int32_t i32_of(int s) { int32_t v; std::memcpy(&v, &slots[s], 4); return v; }
float f32_of(int s) { float v; std::memcpy(&v, &slots[s], 4); return v; }
double f64_of(int s) { double v; std::memcpy(&v, &slots[s], 8); return v; }

int failures = 0;
void check(bool ok, const char* what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
    if (!ok) ++failures;
}

std::vector<jit::Call> guest_routine() {
    using namespace jit;
    const int32_t count = fnv("jit.count"), speed = fnv("jit.speed"), ratio = fnv("jit.ratio");
    const int32_t lives = fnv("jit.lives"), gain = fnv("jit.gain"), scale = fnv("jit.scale");
    const int32_t g = fnv("jit.grid"), gc = fnv("jit.grid_copy"), samples = fnv("jit.samples");
    const int32_t weights = fnv("jit.weights"), b = fnv("jit.bytes");
    const int32_t th = fnv("jit.frame.header"), tv = fnv("jit.frame.values"), tb = fnv("jit.frame.bytes");
    static const char hello[] = "Hello from generated code!\n";
    static const char newline[] = "\n";
    return {
        {"velmor_jit_upsert_string_literal", {i32(1), ptr(hello)}},
        {"velmor_jit_upsert_string_literal", {i32(2), ptr(newline)}},
        {"velmor_jit_print_string", {i32(1)}},
        // Scalars held by the library.
        {"velmor_jit_global_i32_store", {i32(count), i32(42)}},
        {"velmor_jit_global_i32_load", {i32(count)}, kLibI32},
        {"velmor_jit_global_f32_store", {i32(speed), f32(2.5f)}},
        {"velmor_jit_global_f32_load", {i32(speed)}, kLibF32},
        {"velmor_jit_global_f64_store", {i32(ratio), f64(0.125)}},
        {"velmor_jit_global_f64_load", {i32(ratio)}, kLibF64},
        {"velmor_jit_print_i32", {slot_i32(kLibI32)}},
        {"velmor_jit_print_string", {i32(2)}},
        // Scalars in host memory.
        {"velmor_jit_register_global_i32_ptr", {i32(lives), ptr(&host_i32)}},
        {"velmor_jit_register_global_f32_ptr", {i32(gain), ptr(&host_f32)}},
        {"velmor_jit_register_global_f64_ptr", {i32(scale), ptr(&host_f64)}},
        {"velmor_jit_global_i32_store", {i32(lives), i32(3)}},
        {"velmor_jit_global_f32_store", {i32(gain), f32(0.75f)}},
        {"velmor_jit_global_f64_store", {i32(scale), f64(-6.5)}},
        {"velmor_jit_global_i32_load", {i32(lives)}, kHostI32},
        {"velmor_jit_global_f32_load", {i32(gain)}, kHostF32},
        {"velmor_jit_global_f64_load", {i32(scale)}, kHostF64},
        // Elements: bound host memory, library-held storage, u8.
        {"velmor_jit_register_global_i32_array", {i32(g), i32(0), ptr(grid), i32(8)}},
        {"velmor_jit_global_i32_array_store", {i32(g), i32(0), i32(5), i32(1234)}},
        {"velmor_jit_global_i32_array_load", {i32(g), i32(0), i32(5)}, kBoundLoad},
        {"velmor_jit_global_f32_array_store", {i32(samples), i32(0), i32(2), f32(0.5f)}},
        {"velmor_jit_global_f32_array_load", {i32(samples), i32(0), i32(2)}, kHeldF32},
        {"velmor_jit_global_f64_array_store", {i32(weights), i32(0), i32(1), slot_f64(kLibF64)}},
        {"velmor_jit_global_f64_array_load", {i32(weights), i32(0), i32(1)}, kHeldF64},
        {"velmor_jit_register_global_u8_array", {i32(b), i32(0), ptr(bytes), i32(4)}},
        {"velmor_jit_global_i32_array_load", {i32(b), i32(0), i32(1)}, kU8Load},
        {"velmor_jit_global_i32_array_store", {i32(b), i32(0), i32(0), i32('J')}},
        // Five arguments: the fifth on the stack on Win64.
        {"velmor_jit_register_global_i32_array", {i32(gc), i32(0), ptr(grid_copy), i32(8)}},
        {"velmor_jit_sys_memcpy_i32", {i32(gc), i32(1), i32(g), i32(4), i32(3)}},
        {"velmor_jit_global_i32_array_load", {i32(gc), i32(0), i32(2)}, kCopied},
        // The render trace of a small draw list: six arguments.
        {"velmor_jit_register_global_i32_array", {i32(th), i32(0), ptr(draw.header.data()), i32(34608)}},
        {"velmor_jit_register_global_f32_array", {i32(tv), i32(0), ptr(draw.values.data()), i32(125060)}},
        {"velmor_jit_register_global_u8_array", {i32(tb), i32(0), ptr(draw.bytes.data()), i32(65536)}},
        {"velmor_jit_render_v2_trace", {i32(th), i32(34608), i32(tv), i32(125060), i32(tb), i32(65536)}, kTrace},
        // The unwind check: a host function walks the stack from here.
        {"host_walk_stack", {}},
    };
}

}  // namespace

int main(int argc, char** argv) {
    jit_os::binary_stdout();
    std::string table_path = jit_os::exe_dir() + "/exports.tsv";
    bool show_placements = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--placements") == 0) show_placements = true;
        else table_path = argv[i];
    }
    std::string error;
    jit::SignatureTable table = jit::read_signature_table(table_path, error);
    if (table.empty()) {
        std::fprintf(stderr, "velmor_jit_example: %s\n", error.c_str());
        return 2;
    }
    void* lib = jit_os::load_library(jit_os::library_path(), error);
    if (lib == nullptr) {
        std::fprintf(stderr, "velmor_jit_example: cannot load velmor_dynload: %s\n", error.c_str());
        return 1;
    }
    std::vector<jit::Call> calls = guest_routine();
    std::map<std::string, void*> resolve;
    for (const auto& c : calls) {
        if (table.count(c.name)) resolve[c.name] = jit_os::symbol(lib, c.name.c_str());
    }
    // The host's own callees, not exports: their signatures join the table.
    table["host_walk_stack"] = {"void", {}, "host"};
    resolve["host_walk_stack"] = reinterpret_cast<void*>(&host_walk_stack);
    std::printf("[host] %zu signatures read, %zu exports resolved by name\n", table.size() - 1, resolve.size());
    fill_draw_list();

    asmjit::JitRuntime rt;
    jit::Routine routine;
    if (!jit::build_routine(rt, table, resolve, calls, slots, kReturnAddress, routine, error)) {
        std::fprintf(stderr, "velmor_jit_example: %s\n", error.c_str());
        return 1;
    }
    std::printf("[host] guest routine: %zu calls\n", calls.size());
    if (show_placements) {
        std::printf("[host]   %zu bytes of code at %p\n", routine.size, reinterpret_cast<void*>(routine.start));
        for (const auto& p : routine.placements) {
            std::printf("[host]   %s(", p.name.c_str());
            for (size_t i = 0; i < p.args.size(); ++i) std::printf("%s%s", i ? ", " : "", p.args[i].c_str());
            std::printf(")\n");
        }
    }
    routine_start = routine.start;
    routine_end = routine.start + routine.size;
    std::fflush(stdout);
    routine.entry();
    std::fflush(stdout);

    check(i32_of(kLibI32) == 42, "library i32: stored 42, loaded 42");
    check(f32_of(kLibF32) == 2.5f, "library f32: stored 2.5, loaded 2.5");
    check(f64_of(kLibF64) == 0.125, "library f64: stored 0.125, loaded 0.125");
    check(host_i32 == 3 && i32_of(kHostI32) == 3, "host i32 cell: 3");
    check(host_f32 == 0.75f && f32_of(kHostF32) == 0.75f, "host f32 cell: 0.75");
    check(host_f64 == -6.5 && f64_of(kHostF64) == -6.5, "host f64 cell: -6.5");
    check(grid[5] == 1234 && i32_of(kBoundLoad) == 1234, "bound i32 element 5: 1234, in host memory");
    check(f32_of(kHeldF32) == 0.5f, "library-held f32 element 2: 0.5 (integer and float arguments mixed)");
    check(f64_of(kHeldF64) == 0.125, "library-held f64 element 1: 0.125, from an earlier result");
    check(i32_of(kU8Load) == 'i' && bytes[0] == 'J', "u8 element 1: 'i'; element 0 stored 'J' into host memory");
    check(grid_copy[1] == 14 && grid_copy[2] == 1234 && grid_copy[3] == 16 && i32_of(kCopied) == 1234,
          "memcpy_i32 of 3 elements (5 arguments): 14 1234 16");
    char trace[64];
    std::snprintf(trace, sizeof trace, "render trace (6 arguments): 0x%08X", static_cast<uint32_t>(i32_of(kTrace)));
    check(i32_of(kTrace) != 0 && i32_of(kTrace) != -1, trace);
    check(data_found && walked_through, "a stack walk from a callee finds the generated frame's unwind data and passes through");

    jit::release_routine(rt, routine);
    std::printf("[host] %s\n", failures == 0 ? "all results as expected" : "some results are wrong");
    return failures == 0 ? 0 : 1;
}
