#include "strings/text_handles.h"

#include <algorithm>
#include <cstring>

#include "storage/collection.h"
#include "storage/elements.h"
#include "storage/literal_table.h"

namespace vd {

TextBytes::TextBytes(TextBytes&& other) noexcept
    : length(other.length), heap_capacity(other.heap_capacity), heap(std::move(other.heap)) {
    if (!heap) std::memcpy(in_place, other.in_place, length + 1);
    other.length = other.heap_capacity = 0;
    other.in_place[0] = '\0';
}

TextBytes::TextBytes(const TextBytes& other) : TextBytes() {
    std::memcpy(make_room(other.length), other.data(), other.length);
    end_at(other.length);
}

TextBytes& TextBytes::operator=(TextBytes other) noexcept {
    length = other.length;
    heap_capacity = other.heap_capacity;
    heap = std::move(other.heap);
    if (!heap) std::memcpy(in_place, other.in_place, length + 1);
    return *this;
}

char* TextBytes::make_room(size_t n) {
    length = 0;
    if (n <= kInline) {
        heap.reset();
        heap_capacity = 0;
        return in_place;
    }
    if (!heap || heap_capacity < n) {
        heap.reset(new char[n + 1]);
        heap_capacity = n;
    }
    return heap.get();
}

char* TextBytes::grow(size_t n, size_t keep) {
    if (heap ? n <= heap_capacity : n <= kInline) return heap ? heap.get() : in_place;
    std::unique_ptr<char[]> bigger(new char[n + 1]);
    std::memcpy(bigger.get(), data(), keep);
    heap = std::move(bigger);
    heap_capacity = n;
    return heap.get();
}

namespace {

// Elements are read a run at a time into this many i32s on the stack.
constexpr int32_t kBlock = 1024;
// Room is made for at most this many bytes before any is read: a length
// far beyond the buffer's bytes usually ends at a bad element.
constexpr int32_t kFirstRoom = 1 << 16;

struct Resolved {
    bool found = false;
    bool has_nul = false;  // a 0 byte among the bytes
};

// The buffer's .length read once and exactly that many elements read, each
// narrowed to a byte and range-checked in the same pass.
Resolved resolve_buffer(TextHandle handle, TextBytes& out) {
    const int32_t n = collection_load(handle, 1);
    if (n < 0) return {};
    int32_t room = std::min(n, kFirstRoom);
    char* dst = out.make_room(static_cast<size_t>(room));
    int32_t block[kBlock];
    bool has_nul = false;
    for (int32_t done = 0; done < n;) {
        const int32_t m = std::min(kBlock, n - done);
        if (done + m > room) {
            room = static_cast<int32_t>(std::min<int64_t>(int64_t{room} * 2, n));
            dst = out.grow(static_cast<size_t>(room), static_cast<size_t>(done));
        }
        load_i32_run(ArrayKey{handle, 0}, done, m, block);
        // Any value above 255, taken as unsigned, sets a bit above the low 8.
        uint32_t bits = 0;
        bool zero = false;
        for (int32_t i = 0; i < m; ++i) {
            const auto v = static_cast<uint32_t>(block[i]);
            bits |= v;
            zero |= v == 0;
            dst[done + i] = static_cast<char>(v);
        }
        if (bits > 255) return {};
        has_nul |= zero;
        done += m;
    }
    out.end_at(static_cast<size_t>(n));
    return {true, has_nul};
}

// A literal holds no NUL: its upsert stopped at the first one.
bool resolve_literal(TextHandle handle, TextBytes& out) {
    return read_literal(handle, [&out](const LiteralText* text) {
        if (text == nullptr) return false;
        const size_t n = text->bytes.size();
        std::memcpy(out.make_room(n), text->bytes.data(), n);
        out.end_at(n);
        return true;
    });
}

Resolved resolve(TextHandle handle, TextBytes& out) {
    if (is_array_global(handle)) {
        if (Resolved r = resolve_buffer(handle, out); r.found) return r;
    }
    return {resolve_literal(handle, out), false};
}

}  // namespace

std::optional<std::string> resolve_text_handle(TextHandle handle) {
    TextBytes bytes;
    if (!resolve(handle, bytes).found) return std::nullopt;
    return std::string(bytes.data(), bytes.size());
}

CString text_handle_to_c_string(TextHandle handle) {
    CString out;
    const Resolved r = resolve(handle, out.text);
    if (!r.found) {
        out.text.end_at(0);
        out.failure = "missing jit text handle for id=" + std::to_string(handle) +
                      " (neither literal nor utf8 buffer)";
        return out;
    }
    if (r.has_nul) {
        out.text.end_at(0);
        out.failure = "string contains interior NUL byte; cannot pass to C runtime";
        return out;
    }
    out.ok = true;
    return out;
}

}  // namespace vd
