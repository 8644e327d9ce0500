#include "storage/collection.h"

#include <algorithm>
#include <cstdint>

#include "core/fatal.h"
#include "core/fnv.h"
#include "storage/literal_table.h"
#include "storage/scalar_table.h"
#include "storage/scalars.h"
#include "velmor_dynload.h"

namespace vd {

std::string_view collection_field_suffix(int32_t field) {
    switch (field) {
        case 1: return kLengthSuffix;
        case 2: return kMaxLengthSuffix;
        case 3: return kCharLengthSuffix;
        default: return {};
    }
}

namespace {

constexpr int32_t kCharLengthField = 3;

// A literal has no field globals; its fields fall back to its own length,
// counted when it was upserted.
[[gnu::noinline]] int32_t literal_field(int32_t id, int32_t field) noexcept {
    return guarded([&] {
        return read_literal(id, [field](const LiteralText* text) -> int32_t {
            if (text == nullptr) return 0;
            if (field == kCharLengthField) return text->char_length;
            return static_cast<int32_t>(std::min<uint64_t>(text->bytes.size(), INT32_MAX));
        });
    });
}

}  // namespace

namespace {

template <int32_t kField>
[[gnu::always_inline]] inline int32_t load_field_of(int32_t id) noexcept {
    return load_global_i32_or(collection_field_id(id, kField), literal_field, id, kField);
}

// Inlined into the export as well, which then makes no call of its own on the
// common path (the field's global exists). One case per field, so that each
// hashes with constants; .length, the one text resolution reads, first.
[[gnu::always_inline]] inline int32_t load_field(int32_t id, int32_t field) noexcept {
    if (__builtin_expect(field == 1, 1)) return load_field_of<1>(id);
    switch (field) {
        case 2: return load_field_of<2>(id);
        case 3: return load_field_of<3>(id);
        default: return 0;
    }
}

}  // namespace

int32_t collection_load(int32_t id, int32_t field) noexcept { return load_field(id, field); }

void collection_store(int32_t id, int32_t field, int32_t value) {
    if (static_cast<uint32_t>(field) - 1 > 2) return;
    global_i32_store(collection_field_id(id, field), value);
}

}  // namespace vd

using namespace vd;

extern "C" {

int32_t velmor_jit_collection_i32_load(int32_t id, int32_t field) noexcept {
    return load_field(id, field);  // its literal path guards itself
}

void velmor_jit_collection_i32_store(int32_t id, int32_t field, int32_t value) noexcept {
    guarded([&] { collection_store(id, field, value); });
}

}  // extern "C"
