// Narrowing of a text buffer's i32 elements to its bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vd {

struct Narrowed {
    bool in_range = true;  // every value, taken as unsigned, at most 255
    bool has_nul = false;  // some value was 0
};

// Writes each value's low byte to out and tells whether the values are
// bytes and whether one was 0; while any is out of range, what out holds is
// unspecified. Each value is read exactly once (a guest may rewrite its
// buffer meanwhile), and nothing past count.
Narrowed narrow_to_bytes(const int32_t* values, size_t count, char* out);

// The rule itself, one value at a time (and the form the thread checker
// runs, since its reads are atomic ones).
Narrowed narrow_to_bytes_scalar(const int32_t* values, size_t count, char* out);

// memcpy of n bytes, cheaper for the short texts most are: src must not
// change meanwhile (a byte may be read twice).
void copy_text_bytes(char* dst, const char* src, size_t n);

}  // namespace vd
