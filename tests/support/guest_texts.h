// Texts as guest code makes them: string literals and UTF-8 buffer globals
// (an i32 array of bytes with its .length companion), for tests that hand
// text handles to the exports.
#pragma once

#include <cstdint>
#include <string>

#include "bridge/guest_exports.h"

namespace vt {

inline int32_t guest_literal(int32_t id, const char* text) {
    velmor_jit_upsert_string_literal(id, text);
    return id;
}

// Any bytes, NUL included.
inline int32_t guest_buffer(int32_t id, const std::string& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        velmor_jit_global_i32_array_store(id, 0, static_cast<int32_t>(i), static_cast<unsigned char>(bytes[i]));
    }
    velmor_jit_collection_i32_store(id, 1, static_cast<int32_t>(bytes.size()));
    return id;
}

}  // namespace vt
