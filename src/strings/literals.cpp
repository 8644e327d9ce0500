#include "strings/literals.h"

#include <cstring>

#include "core/fatal.h"
#include "velmor_dynload.h"

namespace vd {

bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t tail;
        // Bounds of the first continuation byte; the others are 80..BF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            tail = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            tail = 2;
            if (b == 0xE0) lo = 0xA0;       // overlong
            else if (b == 0xED) hi = 0x9F;  // surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            tail = 3;
            if (b == 0xF0) lo = 0x90;       // overlong
            else if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            return false;  // continuation byte, C0, C1, F5..FF
        }
        if (n - i - 1 < tail) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (size_t k = 2; k <= tail; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
        }
        i += tail + 1;
    }
    return true;
}

LiteralTable& jit_string_literal_table() { return process_wide<LiteralTable>(); }

std::optional<std::string> copy_literal(int32_t id) {
    return with_literal(id, [](const std::string* text) -> std::optional<std::string> {
        if (text == nullptr) return std::nullopt;
        return *text;
    });
}

namespace {

void upsert_literal(int32_t id, const char* text) {
    if (text == nullptr) return;
    std::string_view bytes(text, std::strlen(text));
    if (!is_valid_utf8(bytes)) return;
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
