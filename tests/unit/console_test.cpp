#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "support/test_support.h"
#include "velmor_dynload.h"

namespace {

constexpr int32_t kBase = 0x3C000000;

// The child half runs before the test framework starts (so nothing else is
// on its standard output): prints a fixed sequence and exits. The parent
// compares that output byte for byte.
void print_sequence() {
    velmor_jit_print_i32(0);
    velmor_jit_print_i32(-42);
    velmor_jit_print_i32(INT32_MIN);
    velmor_jit_print_i32(INT32_MAX);
    velmor_jit_upsert_string_literal(kBase + 1, "line\n");
    velmor_jit_print_string(kBase + 1);
    velmor_jit_print_string(kBase + 1);
    velmor_jit_print_string(kBase + 2);  // names nothing
    velmor_jit_upsert_string_literal(kBase + 3, "");
    velmor_jit_print_string(kBase + 3);
    const int32_t bytes[] = {0x48, 0xFF, 0x49};
    for (int i = 0; i < 3; ++i) velmor_jit_global_i32_array_store(kBase + 4, 0, i, bytes[i]);
    velmor_jit_collection_i32_store(kBase + 4, 1, 3);
    velmor_jit_print_string(kBase + 4);
    velmor_jit_upsert_string_literal(kBase + 5, "caf\xC3\xA9\r\n");
    velmor_jit_print_string(kBase + 5);
}

// The host's own stdio, fully buffered as it is on a file or pipe, with bytes
// still in its buffer at each print: the library's text must come after them.
void print_after_host_bytes() {
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    velmor_jit_upsert_string_literal(kBase + 6, "x");
    std::fputs("A", stdout);
    velmor_jit_print_i32(1);
    std::fputs("B", stdout);
    velmor_jit_print_string(kBase + 6);
    std::fputs("C", stdout);  // left for exit to flush
}

const int kChild = [] {
    const std::string child = vd::platform::read_env("VELMOR_TEST_CHILD").value_or("");
    if (child == "console") print_sequence();
    if (child == "after_host") print_after_host_bytes();
    if (!child.empty()) std::exit(0);
    return 0;
}();

TEST(Console, OutputIsByteExact) {
    vt::ProcessResult r = vt::run_process(vt::this_executable(), {}, {{"VELMOR_TEST_CHILD", "console"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "0-42-21474836482147483647line\nline\nH\xEF\xBF\xBDI" "caf\xC3\xA9\r\n");
}

TEST(Console, OutputFollowsWhatTheHostBufferedBefore) {
    vt::ProcessResult r = vt::run_process(vt::this_executable(), {}, {{"VELMOR_TEST_CHILD", "after_host"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "A1BxC");
}

}  // namespace
