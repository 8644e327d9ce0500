// The exports that fill and empty the jit string literal table
// (storage/literal_table.h).
#include <cstring>

#include "core/fatal.h"
#include "storage/literal_table.h"
#include "strings/utf8.h"
#include "velmor_dynload.h"

namespace vd {

namespace {

void upsert_literal(int32_t id, const char* text) {
    if (text == nullptr) return;
    // Checked in the copy: the host may rewrite its text meanwhile, and what
    // is kept must be what was checked.
    std::string copy(text, std::strlen(text));
    if (!utf8_is_valid(copy)) return;
    put_literal(id, std::move(copy));
}

}  // namespace

}  // namespace vd

using namespace vd;

extern "C" {

void velmor_jit_upsert_string_literal(int32_t id, const char* text) noexcept {
    guarded([&] { upsert_literal(id, text); });
}

void velmor_jit_clear_string_literal_table(void) noexcept {
    guarded([] { clear_literal_table(); });
}

}  // extern "C"
