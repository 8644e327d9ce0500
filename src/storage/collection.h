// Collection length fields (.length, .max_length, .char_length): ordinary i32
// scalar globals named by the collection's name plus the field's suffix, so
// their ids are the collection id's FNV-1a hash continued over the suffix.
#pragma once

#include <cstdint>
#include <string_view>

#include "storage/tables.h"

namespace vd {

inline constexpr std::string_view kLengthSuffix = ".length";
inline constexpr std::string_view kMaxLengthSuffix = ".max_length";
inline constexpr std::string_view kCharLengthSuffix = ".char_length";

// Field number 1, 2 or 3 -> its suffix; empty for any other number.
std::string_view collection_field_suffix(int32_t field);

// The id of field 1, 2 or 3 of the collection `id`: its companion id for the
// field's suffix.
int32_t collection_field_id(int32_t id, int32_t field);

// What the collection exports do, for callers inside the library.
int32_t collection_load(int32_t id, int32_t field) noexcept;
void collection_store(int32_t id, int32_t field, int32_t value);

}  // namespace vd
