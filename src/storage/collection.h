// Collection length fields (.length, .max_length, .char_length): ordinary i32
// scalar globals named by the collection's name plus the field's suffix, so
// their ids are the collection id's FNV-1a hash continued over the suffix.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/fnv.h"
#include "storage/tables.h"

namespace vd {

inline constexpr std::string_view kLengthSuffix = ".length";
inline constexpr std::string_view kMaxLengthSuffix = ".max_length";
inline constexpr std::string_view kCharLengthSuffix = ".char_length";

// Field number 1, 2 or 3 -> its suffix; empty for any other number.
std::string_view collection_field_suffix(int32_t field);

// Companion ids without the byte loop. An XOR with a byte changes only the
// low 8 bits, and the low 8 bits of a product depend only on the low 8 bits
// of its factors, so each step is state + d times the prime, with d
// depending only on the id's low byte: the hash is id * prime^n plus a term
// of the low byte alone, kept in a table of 256.
// Each step of the hash is a bijection (an XOR, a product with an odd
// prime), so a field id has exactly one collection: the low byte's term is
// found from the field id's low byte, and the power is inverted.
struct CompanionHash {
    uint32_t power;                   // prime^n
    uint32_t inverse;                 // power * inverse == 1
    std::array<uint32_t, 256> term;   // the low byte's term
    std::array<uint8_t, 256> origin;  // the id's low byte, by the field id's
};

constexpr CompanionHash make_companion_hash(std::string_view suffix) {
    CompanionHash h{1, 1, {}, {}};
    for (size_t i = 0; i < suffix.size(); ++i) h.power *= kFnvPrime;
    for (int i = 0; i < 5; ++i) h.inverse *= 2 - h.power * h.inverse;  // Newton: doubles the right bits
    for (uint32_t b = 0; b < 256; ++b) {
        h.term[b] = fnv1a_continue(b, suffix) - b * h.power;
        h.origin[fnv1a_continue(b, suffix) & 0xFF] = static_cast<uint8_t>(b);
    }
    return h;
}

inline constexpr CompanionHash kFieldHashes[3] = {
    make_companion_hash(kLengthSuffix),
    make_companion_hash(kMaxLengthSuffix),
    make_companion_hash(kCharLengthSuffix),
};
static_assert(kFieldHashes[0].power * kFieldHashes[0].inverse == 1 && kFieldHashes[1].power * kFieldHashes[1].inverse == 1 &&
              kFieldHashes[2].power * kFieldHashes[2].inverse == 1);

// The id of field 1, 2 or 3 of the collection `id`: its companion id for the
// field's suffix.
inline int32_t collection_field_id(int32_t id, int32_t field) {
    const CompanionHash& h = kFieldHashes[field - 1];
    const auto u = static_cast<uint32_t>(id);
    return static_cast<int32_t>(u * h.power + h.term[u & 0xFF]);
}

// The collection whose field 1, 2 or 3 is the id `field_id`.
inline int32_t collection_of_field(int32_t field_id, int32_t field) {
    const CompanionHash& h = kFieldHashes[field - 1];
    const auto u = static_cast<uint32_t>(field_id);
    return static_cast<int32_t>((u - h.term[h.origin[u & 0xFF]]) * h.inverse);
}

// What the collection exports do, for callers inside the library.
int32_t collection_load(int32_t id, int32_t field) noexcept;
void collection_store(int32_t id, int32_t field, int32_t value);

// Points the .length slot of the collection whose .length is `field_id`
// at its new cell (a registration, under the i32 table's lock).
void rebind_length_cells(int32_t field_id, void* cell);

}  // namespace vd
