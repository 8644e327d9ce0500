// Text handles: an int32 naming either a UTF-8 buffer (an integer array
// global whose elements hold bytes, with its length in the .length
// companion global) or a string literal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vd {

using TextHandle = int32_t;

// The handle's bytes: the buffer's when it is an array global with a usable
// length and bytes, else the literal's; nullopt when it names neither.
std::optional<std::string> resolve_text_handle(TextHandle handle);

// Resolved bytes followed by a NUL: held in place up to kInline bytes (the
// labels, names and paths texts are), on the heap past that.
struct TextBytes {
    static constexpr size_t kInline = 256;

    size_t length = 0;
    size_t heap_capacity = 0;     // bytes the heap block holds, NUL aside
    std::unique_ptr<char[]> heap;  // null while the bytes are in place
    char in_place[kInline + 1];

    TextBytes() noexcept { in_place[0] = '\0'; }
    // n bytes in place (n <= kInline) that the caller writes, then ends.
    struct InPlace {
        size_t n;
    };
    explicit TextBytes(InPlace room) noexcept : length(room.n) {}
    TextBytes(TextBytes&& other) noexcept;
    TextBytes(const TextBytes& other);
    TextBytes& operator=(TextBytes other) noexcept;

    const char* data() const { return heap ? heap.get() : in_place; }
    const char* c_str() const { return data(); }
    size_t size() const { return length; }
    operator std::string_view() const { return {data(), length}; }
    size_t find(char c) const { return std::string_view(*this).find(c); }
    friend bool operator==(const TextBytes& a, std::string_view b) { return std::string_view(a) == b; }

    // Room for n bytes (and the NUL); what was held before is dropped.
    char* make_room(size_t n) {
        length = 0;
        return n <= kInline && !heap ? in_place : make_room_anyhow(n);
    }
    char* make_room_anyhow(size_t n);
    // Room for n bytes keeping the first `keep` held now.
    char* grow(size_t n, size_t keep);
    // Ends the text after n bytes.
    void end_at(size_t n) {
        (heap ? heap.get() : in_place)[n] = '\0';
        length = n;
    }
};

// The handle's text as a C string for the graphics runtime.
struct CString {
    bool ok = false;
    TextBytes text;       // the bytes, with the terminating NUL
    std::string failure;  // why not, when !ok

    CString() = default;
    // A text of n bytes in place, which the caller writes and ends.
    explicit CString(TextBytes::InPlace room) noexcept : ok(true), text(room) {}
    const char* c_str() const { return text.c_str(); }
};

CString text_handle_to_c_string(TextHandle handle);
// The same into out, whose room is reused: what a caller that resolves one
// text after another calls.
void text_handle_to_c_string(TextHandle handle, CString& out);

}  // namespace vd
