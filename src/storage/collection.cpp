#include "storage/collection.h"

#include <algorithm>
#include <array>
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

// Companion ids without the byte loop. An XOR with a byte changes only the
// low 8 bits, and the low 8 bits of a product depend only on the low 8 bits
// of its factors, so each step is state + d times the prime, with d
// depending only on the id's low byte: the hash is id * prime^n plus a term
// of the low byte alone, kept in a table of 256.
struct CompanionHash {
    uint32_t power;                   // prime^n
    std::array<uint32_t, 256> term;   // the low byte's term
};

constexpr CompanionHash make_companion_hash(std::string_view suffix) {
    CompanionHash h{1, {}};
    for (size_t i = 0; i < suffix.size(); ++i) h.power *= kFnvPrime;
    for (uint32_t b = 0; b < 256; ++b) h.term[b] = fnv1a_continue(b, suffix) - b * h.power;
    return h;
}

constexpr CompanionHash kFieldHashes[3] = {
    make_companion_hash(kLengthSuffix),
    make_companion_hash(kMaxLengthSuffix),
    make_companion_hash(kCharLengthSuffix),
};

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

int32_t collection_field_id(int32_t id, int32_t field) {
    const CompanionHash& h = kFieldHashes[field - 1];
    const auto u = static_cast<uint32_t>(id);
    return static_cast<int32_t>(u * h.power + h.term[u & 0xFF]);
}

namespace {

// Inlined into the export as well, which then makes no call of its own on the
// common path (the field's global exists).
[[gnu::always_inline]] inline int32_t load_field(int32_t id, int32_t field) noexcept {
    if (static_cast<uint32_t>(field) - 1 > 2) return 0;
    return load_global_i32_or(collection_field_id(id, field), literal_field, id, field);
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
