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
    std::string_view bytes(text, std::strlen(text));
    if (!utf8_is_valid(bytes)) return;
    std::string copy(bytes);  // allocated before the lock is taken
    LiteralTable& t = jit_string_literal_table();
    Hold h(t.lock);
    t.map.insert_or_assign(id, std::move(copy));
}

void clear_literals() {
    HashMap<int32_t, std::string, IdHash> old;
    {
        LiteralTable& t = jit_string_literal_table();
        Hold h(t.lock);
        old.swap(t.map);
    }
    // The texts are released after the lock is given back.
}

}  // namespace

}  // namespace vd

using namespace vd;

extern "C" {

void velmor_jit_upsert_string_literal(int32_t id, const char* text) noexcept {
    guarded([&] { upsert_literal(id, text); });
}

void velmor_jit_clear_string_literal_table(void) noexcept {
    guarded([] { clear_literals(); });
}

}  // extern "C"
