// Text handles: an int32 naming either a UTF-8 buffer (an integer array
// global whose elements hold bytes, with its length in the .length
// companion global) or a string literal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vd {

using TextHandle = int32_t;

// The handle's bytes: the buffer's when it is an array global with a usable
// length and bytes, else the literal's; nullopt when it names neither.
std::optional<std::string> resolve_text_handle(TextHandle handle);

// The handle's text as a C string for the graphics runtime.
struct CString {
    bool ok = false;
    std::string text;     // the bytes (std::string keeps the terminating NUL)
    std::string failure;  // why not, when !ok
    const char* c_str() const { return text.c_str(); }
};

CString text_handle_to_c_string(TextHandle handle);

}  // namespace vd
