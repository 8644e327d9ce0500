#include "strings/text_handles.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/reclaim.h"
#include "storage/array_marks.h"
#include "storage/collection.h"
#include "storage/elements.h"
#include "storage/literal_table.h"
#include "storage/scalar_table.h"
#include "storage/text_blocks.h"
#include "strings/narrow.h"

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

// The buffer's .length read once and exactly that many elements read, each
// narrowed to a byte, range-checked and looked at for a NUL in the same pass.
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
        const Narrowed r = narrow_to_bytes(block, static_cast<size_t>(m), dst + done);
        if (!r.in_range) return {};
        has_nul = has_nul || r.has_nul;
        done += m;
    }
    out.end_at(static_cast<size_t>(n));
    return {true, has_nul};
}

enum class Bound { unbound, text, text_with_nul, not_text };

// The common case in one read section: an i32 buffer bound (or provisioned)
// with at least .length elements, narrowed straight from its storage. A
// longer length, whose tail reads as 0, goes the general way.
[[gnu::always_inline]] inline Bound resolve_bound(TextHandle handle, TextBytes& out) {
    return with_bound_i32_storage(ArrayKey{handle, 0}, [&](const int32_t* data, uint64_t count) {
        if (data == nullptr) return Bound::unbound;
        const int32_t n = collection_load(handle, 1);
        if (n < 0) return Bound::not_text;
        if (static_cast<uint64_t>(n) > count || n > kFirstRoom) return Bound::unbound;
        const auto m = static_cast<size_t>(n);
        const Narrowed r = narrow_to_bytes(data, m, out.make_room(m));
        if (!r.in_range) return Bound::not_text;
        out.end_at(m);
        return r.has_nul ? Bound::text_with_nul : Bound::text;
    });
}

// A literal holds no NUL: its upsert stopped at the first one.
[[gnu::always_inline]] inline bool resolve_literal(TextHandle handle, TextBytes& out) {
    return read_literal(handle, [&out](const LiteralText* text) {
        if (text == nullptr) return false;
        const size_t n = text->bytes.size();
        copy_text_bytes(out.make_room(n), text->bytes.data(), n);
        out.end_at(n);
        return true;
    });
}

// Inlined into both callers: the C-string path is every text argument's first
// step, and a frame of its own costs it a tenth.
[[gnu::always_inline]] inline Resolved resolve(TextHandle handle, TextBytes& out) {
    // An id that nothing ever made an array of is a literal or nothing.
    if (__builtin_expect(!may_be_array(handle), 1)) return {resolve_literal(handle, out), false};
    switch (resolve_bound(handle, out)) {
        case Bound::text: return {true, false};
        case Bound::text_with_nul: return {true, true};
        case Bound::not_text: return {resolve_literal(handle, out), false};
        case Bound::unbound: break;
    }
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

namespace {

// Every way, into out.
[[gnu::always_inline]] inline void resolve_every_way(CString& out, TextHandle handle) {
    out.ok = false;
    if (__builtin_expect(!out.failure.empty(), 0)) out.failure.clear();
    const Resolved r = resolve(handle, out.text);
    if (__builtin_expect(!r.found, 0)) {
        fail_missing(out, handle);
    } else if (__builtin_expect(r.has_nul, 0)) {
        fail_nul(out);
    } else {
        out.ok = true;
    }
}

// The common case without a frame of its own: the literal of an id that no
// array was ever made of, found in its home bucket and short enough for the
// room in place. Answered with the section still open (r), so that a
// by-value caller makes its result only once it knows which way it goes;
// a size past the room, with no section open, for the general way.
struct ShortLiteral {
    const char* bytes;
    size_t size;  // past TextBytes::kInline: the general way

    bool taken() const { return size <= TextBytes::kInline; }
};
inline constexpr ShortLiteral kGeneralWay{nullptr, SIZE_MAX};

[[gnu::always_inline]] inline ShortLiteral open_short_literal(TextHandle handle, ReaderRecord*& r) {
    if (__builtin_expect(may_be_array(handle), 0)) return kGeneralWay;
    r = idle_reader();
    if (__builtin_expect(r == nullptr, 0)) return kGeneralWay;
    open_section(r);
    const LiteralText* const text = find_literal_near(handle);
    if (__builtin_expect(text == nullptr, 0)) {
        close_section(r);
        return kGeneralWay;
    }
    const ShortLiteral found{text->bytes.data(), text->bytes.size()};
    if (__builtin_expect(!found.taken(), 0)) close_section(r);
    return found;
}

// The text copied into out's room in place (no heap block: the caller has
// checked), and the section closed.
[[gnu::always_inline]] inline void put_short_literal(ReaderRecord* r, ShortLiteral text, CString& out) {
    const size_t n = text.size;
    if (n > TextBytes::kInline) __builtin_unreachable();  // no call to memcpy
    copy_text_bytes(out.text.in_place, text.bytes, n);
    close_section(r);
    out.text.in_place[n] = '\0';
    out.text.length = n;
    out.ok = true;
}

// The result made with the literal's length and ok, so that no field is
// written twice.
[[gnu::always_inline]] inline CString short_literal_result(ReaderRecord* r, ShortLiteral text) {
    const size_t n = text.size;
    if (n > TextBytes::kInline) __builtin_unreachable();
    CString out(TextBytes::InPlace{n});
    copy_text_bytes(out.text.in_place, text.bytes, n);
    close_section(r);
    out.text.in_place[n] = '\0';
    return out;
}

// The collection's .length when its own slot is in its home bucket, as
// collection_load answers then (no field id to work out first, whose table
// load would come before the probe); false for the rest (absent, a
// literal's length, not loaded yet, a racing insert), which the general
// way answers, collection_load adding the slot for the next time.
[[gnu::always_inline]] inline bool length_near(TextHandle handle, int32_t& n) {
    CellSlot c;
    return cell_find_near(g_length_cells, handle, c) && load_slot(c, n);
}

// The common case of a buffer: one lookup of the key's slot, whose offer
// (a binding, provisioned storage or a fallback block) holds at least the
// .length elements, a .length found near that fits the room in place, and
// bytes without a NUL. Narrowed straight into out's room (no heap block:
// the caller has checked) inside one section, as resolve_bound reads the
// binding: the slot offers what the entry binds, or the block resolve_bound
// falls back to. Anything else answers false, with out's bytes unspecified,
// for the general way. It calls nothing, so it needs no frame.
[[gnu::always_inline]] inline bool put_short_buffer(TextHandle handle, CString& out) {
    ReaderRecord* r = idle_reader();
    if (__builtin_expect(r == nullptr, 0)) return false;
    open_section(r);
    bool done = false;
    if (const BindingSlot<int32_t>* s = find_slot<int32_t>(handle, 0)) {
        const uint32_t count = s->fast.count.load(std::memory_order_acquire);
        const auto* data = static_cast<const int32_t*>(s->fast.data.load(std::memory_order_relaxed));
        int32_t n;
        if (__builtin_expect(length_near(handle, n), 1)) {
            const auto m = static_cast<uint32_t>(n);  // negative: past every count
            if (__builtin_expect(m <= count && count != 0 && m <= TextBytes::kInline, 1)) {
                const Narrowed v = narrow_to_bytes_inline(data, m, out.text.in_place);
                done = v.in_range && !v.has_nul;
                out.text.in_place[m] = '\0';
                out.text.length = m;
            }
        }
    }
    close_section(r);
    if (__builtin_expect(!done, 0)) return false;
    out.ok = true;
    return true;
}

// Out of line, one call from either caller, so that the literal's fast
// path keeps to the scratch registers: a buffer's fast path, then every
// way. out comes first, where a by-value caller has its result's address
// already.
[[gnu::noinline, gnu::aligned(64)]] void resolve_into(CString& out, TextHandle handle) {
    const bool room = out.failure.empty() && out.text.heap == nullptr;
    if (__builtin_expect(!(room && may_be_array(handle) && put_short_buffer(handle, out)), 0)) resolve_every_way(out, handle);
}

[[gnu::noinline, gnu::aligned(64)]] CString resolved(TextHandle handle) {
    CString out(TextBytes::InPlace{0});  // every way ends the text
    if (__builtin_expect(!(may_be_array(handle) && put_short_buffer(handle, out)), 0)) resolve_every_way(out, handle);
    return out;
}

}  // namespace

// Both results are made in the caller's room; the literal's fast path calls
// nothing and keeps to the scratch registers.
[[gnu::aligned(64)]] CString text_handle_to_c_string(TextHandle handle) {
    ReaderRecord* r = nullptr;
    const ShortLiteral text = open_short_literal(handle, r);
    if (__builtin_expect(!text.taken(), 0)) return resolved(handle);
    return short_literal_result(r, text);
}

[[gnu::aligned(64)]] void text_handle_to_c_string(TextHandle handle, CString& out) {
    ReaderRecord* r = nullptr;
    const ShortLiteral text = out.failure.empty() && out.text.heap == nullptr ? open_short_literal(handle, r) : kGeneralWay;
    if (__builtin_expect(!text.taken(), 0)) return resolve_into(out, handle);
    put_short_literal(r, text, out);
}

}  // namespace vd
