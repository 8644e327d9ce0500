#include "storage/collection.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/fatal.h"
#include "core/fnv.h"
#include "storage/literal_table.h"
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

// A literal has no field globals; its fields fall back to its own length.
int32_t literal_field(int32_t id, int32_t field) {
    return with_literal(id, [field](const std::string* text) -> int32_t {
        if (text == nullptr) return 0;
        uint64_t n = text->size();
        if (field == kCharLengthField) {
            n = static_cast<uint64_t>(std::count_if(text->begin(), text->end(), [](char c) {
                return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
            }));
        }
        return static_cast<int32_t>(std::min<uint64_t>(n, INT32_MAX));
    });
}

}  // namespace

int32_t collection_load(int32_t id, int32_t field) {
    std::string_view suffix = collection_field_suffix(field);
    if (suffix.empty()) return 0;
    const int32_t field_id = companion_id(id, suffix);
    if (i32_global_exists(field_id)) return global_i32_load(field_id);
    return literal_field(id, field);
}

void collection_store(int32_t id, int32_t field, int32_t value) {
    std::string_view suffix = collection_field_suffix(field);
    if (suffix.empty()) return;
    global_i32_store(companion_id(id, suffix), value);
}

}  // namespace vd

using namespace vd;

extern "C" {

int32_t velmor_jit_collection_i32_load(int32_t id, int32_t field) noexcept {
    return guarded([&] { return collection_load(id, field); });
}

void velmor_jit_collection_i32_store(int32_t id, int32_t field, int32_t value) noexcept {
    guarded([&] { collection_store(id, field, value); });
}

}  // extern "C"
