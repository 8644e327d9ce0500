// Exhausted memory inside an export: this executable replaces the global
// operator new so that a child can make every allocation fail from a chosen
// moment on. The export must end the process with the library's fatal error
// message; an exception must never unwind out of it into the caller.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "platform/platform.h"
#include "support/test_support.h"
#include "velmor_dynload.h"

namespace {

std::atomic<bool> g_fail_allocations{false};

void* allocate(std::size_t n) {
    if (g_fail_allocations.load(std::memory_order_relaxed)) throw std::bad_alloc();
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int32_t kBase = 0x4A000000;
const char kLongText[] = "a literal long enough that no string keeps it inline";

// Each export that allocates on its way: a fresh literal, a table that grows
// for new ids, storage for a pointer request, a text resolved for printing.
void call_export(const std::string& which) {
    if (which == "upsert") velmor_jit_upsert_string_literal(kBase + 1, kLongText);
    if (which == "store") {
        for (int32_t i = 0; i < (1 << 22); ++i) velmor_jit_global_i32_store(kBase + 100 + i, i);
    }
    if (which == "pointer") velmor_jit_global_f64_array_ptr(kBase + 3, 0, 1000);
    if (which == "print") velmor_jit_print_string(kBase + 4);
}

const int kChild = [] {
    std::string which = vd::platform::read_env("VELMOR_TEST_ALLOC_FAILS_IN").value_or("");
    if (which.empty()) return 0;
    // The library's tables exist already, as in a process that has run a while.
    velmor_jit_upsert_string_literal(kBase + 4, kLongText);
    velmor_jit_global_i32_store(kBase + 5, 1);
    std::set_terminate([] {
        std::fputs("terminate called\n", stderr);
        std::_Exit(71);
    });
    try {
        g_fail_allocations = true;
        call_export(which);
        g_fail_allocations = false;
        std::fputs("returned\n", stderr);
    } catch (...) {
        g_fail_allocations = false;
        std::fputs("exception reached the caller\n", stderr);
    }
    std::_Exit(0);
}();

TEST(AllocationFailure, ExportEndsTheProcessWithFatalError) {
    for (const char* which : {"upsert", "store", "pointer", "print"}) {
        vt::ProcessResult r =
            vt::run_process(vt::this_executable(), {}, {{"VELMOR_TEST_ALLOC_FAILS_IN", which}});
        EXPECT_NE(r.exit_code, 0) << which;
        EXPECT_NE(r.exit_code, 71) << which;
        EXPECT_EQ(r.err, "velmor_dynload: fatal error: out of memory\n") << which;
    }
}

}  // namespace
