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

char* TextBytes::make_room_anyhow(size_t n) {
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

// Narrows each value to its low byte. bits gathers the OR of the values
// (any value above 255, taken as unsigned, sets a bit above the low 8) and
// zeros whether one was 0. Whole groups of 16 first: a fixed count over
// memory that cannot overlap, which the compiler turns into vector code.
struct Narrowed {
    uint32_t bits = 0;
    uint32_t zeros = 0;
};

void narrow_bytes(const int32_t* __restrict values, int32_t count, char* __restrict out, Narrowed& n) {
    uint32_t bits = 0, zeros = 0;
    int32_t i = 0;
    for (; i + 16 <= count; i += 16) {
        for (int32_t j = 0; j < 16; ++j) {
            const auto v = static_cast<uint32_t>(values[i + j]);
            bits |= v;
            zeros |= v == 0 ? 1u : 0u;
            out[i + j] = static_cast<char>(v);
        }
    }
    for (; i < count; ++i) {
        const auto v = static_cast<uint32_t>(values[i]);
        bits |= v;
        zeros |= v == 0 ? 1u : 0u;
        out[i] = static_cast<char>(v);
    }
    n.bits |= bits;
    n.zeros |= zeros;
}

// The buffer's .length read once and exactly that many elements read, each
// narrowed to a byte, range-checked and looked at for a NUL in the same pass.
Resolved resolve_buffer(TextHandle handle, TextBytes& out) {
    const int32_t n = collection_load(handle, 1);
    if (n < 0) return {};
    int32_t room = std::min(n, kFirstRoom);
    char* dst = out.make_room(static_cast<size_t>(room));
    int32_t block[kBlock];
    Narrowed seen;
    for (int32_t done = 0; done < n;) {
        const int32_t m = std::min(kBlock, n - done);
        if (done + m > room) {
            room = static_cast<int32_t>(std::min<int64_t>(int64_t{room} * 2, n));
            dst = out.grow(static_cast<size_t>(room), static_cast<size_t>(done));
        }
        load_i32_run(ArrayKey{handle, 0}, done, m, block);
        narrow_bytes(block, m, dst + done, seen);
        if (seen.bits > 255) return {};
        done += m;
    }
    out.end_at(static_cast<size_t>(n));
    return {true, seen.zeros != 0};
}

// A literal holds no NUL: its upsert stopped at the first one.
[[gnu::always_inline]] inline bool resolve_literal(TextHandle handle, TextBytes& out) {
    return read_literal(handle, [&out](const LiteralText* text) {
        if (text == nullptr) return false;
        const size_t n = text->bytes.size();
        std::memcpy(out.make_room(n), text->bytes.data(), n);
        out.end_at(n);
        return true;
    });
}

// Inlined into both callers: the C-string path is every text argument's first
// step, and a frame of its own costs it a tenth.
[[gnu::always_inline]] inline Resolved resolve(TextHandle handle, TextBytes& out) {
    if (is_array_global(handle)) {
        if (Resolved r = resolve_buffer(handle, out); r.found) return r;
    }
    return {resolve_literal(handle, out), false};
}

// The failures stay out of the way of the common path, whose frame is then
// a small one.
[[gnu::noinline, gnu::cold]] void fail_missing(CString& out, TextHandle handle) {
    out.text.end_at(0);
    out.failure = "missing jit text handle for id=" + std::to_string(handle) + " (neither literal nor utf8 buffer)";
}

[[gnu::noinline, gnu::cold]] void fail_nul(CString& out) {
    out.text.end_at(0);
    out.failure = "string contains interior NUL byte; cannot pass to C runtime";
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
    if (__builtin_expect(!r.found, 0)) {
        fail_missing(out, handle);
    } else if (__builtin_expect(r.has_nul, 0)) {
        fail_nul(out);
    } else {
        out.ok = true;
    }
    return out;
}

}  // namespace vd
