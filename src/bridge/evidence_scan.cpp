// The fast reader of well-formed evidence lines: one pass over the line,
// hex texts 32 digits at a time. It only says yes or no; the plain
// parser says why a line is refused, and the two agree on every line (the
// fuzz target holds them to it).
#include <algorithm>
#include <array>
#include <cstring>

#include "bridge/evidence_format.h"
#include "core/byte_words.h"

namespace vd {

namespace {

// Where a field can end: in a line, at a tab or at the end; in a buffer of
// lines, at a tab or a line feed (reaching the buffer's end is a failure:
// the line is not all there).
enum class Mode { line, buffer };

enum class Stop { tab, line_end, other };

template <Mode M>
Stop stop_at(const char* p, const char* end) {
    if (p == end) return M == Mode::line ? Stop::line_end : Stop::other;
    if (*p == '\t') return Stop::tab;
    if (M == Mode::buffer && *p == '\n') return Stop::line_end;
    return Stop::other;
}

// A hex field from p up to where it stops; false when it is not one.
template <Mode M>
bool scan_hex(const char*& p, const char* end, std::string& bytes) {
    bytes.resize(std::max(bytes.capacity(), size_t{64}));
    size_t n = 0;  // bytes decoded
    for (;;) {
        if (n + 16 > bytes.size()) bytes.resize(bytes.size() * 2);
        // Each step has room for the sixteen bytes it may write.
        if (end - p < 32) {
            if (end - p >= 16) {
                const int digits = words::decode_hex16(p, bytes.data() + n);
                n += static_cast<size_t>(digits / 2);
                p += digits & ~1;
            }
            break;
        }
        const int digits = words::decode_hex32(p, bytes.data() + n);
        n += static_cast<size_t>(digits / 2);
        p += digits & ~1;
        if (digits < 32) break;
    }
    // Fewer than sixteen bytes left, or a byte that is no digit within the
    // next two: at most seven more pairs (room for eight is there).
    char* to = bytes.data() + n;
    while (stop_at<M>(p, end) == Stop::other) {
        if (end - p < 2) return false;
        const int hi = hex_digit_value(p[0]), lo = hex_digit_value(p[1]);
        if ((hi | lo) < 0 || to == bytes.data() + bytes.size()) return false;
        *to++ = static_cast<char>(hi << 4 | lo);
        p += 2;
    }
    bytes.resize(static_cast<size_t>(to - bytes.data()));
    return p != end || M == Mode::line;
}

// Decimal digits as the renderings write them, at most `limit`, up to where
// the field stops; false when they are not.
template <Mode M>
[[gnu::always_inline]] inline bool scan_digits(const char*& p, const char* end, uint64_t limit, uint64_t& out) {
    const char* const from = p;
    uint64_t v = 0;
    if (end - p >= 16) {
        // Two words: the count of leading digits, then the number without
        // a chain of multiplications.
        const uint64_t a = words::load8(p), b = words::load8(p + 8);
        int count = words::leading_in_mask(words::decimal_digit_bytes(a));
        if (count == 8) count += words::leading_in_mask(words::decimal_digit_bytes(b));
        if (count == 0 || count > 10) return false;
        const auto digit = [a](int k) { return a >> (8 * k) & 0x0f; };
        if (count <= 3) {
            // Short numbers, the most common, without the multiplications.
            v = count == 1 ? digit(0) : count == 2 ? digit(0) * 10 + digit(1) : digit(0) * 100 + digit(1) * 10 + digit(2);
        } else if (count <= 8) {
            v = words::parse_decimal8(a << (8 * (8 - count)));
        } else {
            v = uint64_t{words::parse_decimal8(a)} * (count == 9 ? 10 : 100) +
                (count == 9 ? (b & 0x0f) : (b & 0x0f) * 10 + (b >> 8 & 0x0f));
        }
        p += count;
    } else {
        const char* const stop = end - from > 11 ? from + 11 : end;
        while (p != stop && static_cast<unsigned char>(*p - '0') < 10) v = v * 10 + static_cast<uint64_t>(*p++ - '0');
    }
    const ptrdiff_t n = p - from;
    if (n == 0 || n > 10 || (n > 1 && *from == '0') || v > limit) return false;
    out = v;
    return stop_at<M>(p, end) != Stop::other;
}

template <Mode M>
bool scan_value(const char*& p, const char* end, EvidenceValue& v) {
    uint64_t n = 0;
    switch (v.rendering) {
        case Rendering::hex: return scan_hex<M>(p, end, v.bytes);
        case Rendering::dec: {
            const bool negative = p != end && *p == '-';
            p += negative;
            if (!scan_digits<M>(p, end, negative ? 2147483648u : 2147483647u, n) || (negative && n == 0)) return false;
            v.dec = negative ? static_cast<int32_t>(-static_cast<int64_t>(n)) : static_cast<int32_t>(n);
            return true;
        }
        case Rendering::bits: {
            if (!scan_digits<M>(p, end, UINT32_MAX, n)) return false;
            const auto bits = static_cast<uint32_t>(n);
            std::memcpy(&v.bits, &bits, 4);
            return true;
        }
    }
    return false;
}

// The tag and its tab as three words, the last overlapping the second.
constexpr size_t kTagBytes = kEvidenceTag.size() + 1;
static_assert(kTagBytes >= 16 && kTagBytes <= 24);

constexpr uint64_t tag_word(size_t at) {
    uint64_t w = 0;
    for (size_t i = 0; i < 8; ++i) {
        const char c = at + i < kEvidenceTag.size() ? kEvidenceTag[at + i] : '\t';
        w |= uint64_t{static_cast<unsigned char>(c)} << (8 * i);
    }
    return w;
}

constexpr uint64_t kTagWords[3] = {tag_word(0), tag_word(8), tag_word(kTagBytes - 8)};

bool starts_with_tag(const char* p) {
    return words::load8(p) == kTagWords[0] && words::load8(p + 8) == kTagWords[1] &&
           words::load8(p + kTagBytes - 8) == kTagWords[2];
}

// The events by the length of their names, for lookups by length.
struct NamedEvent {
    uint64_t head = 0;  // the name's first eight bytes
    const EvidenceEvent* event = nullptr;
};

struct EventsByLength {
    std::array<std::array<NamedEvent, 4>, 33> of{};  // lists ended by a null event
    bool complete = true;                             // every event is in one
};

const EventsByLength& events_by_length() {
    static const EventsByLength table = [] {
        EventsByLength t;
        for (const EvidenceEvent& e : evidence_events()) {
            const size_t n = e.name.size();
            bool placed = false;
            for (size_t k = 0; n >= 8 && n < t.of.size() && k + 1 < t.of[n].size() && !placed; ++k) {
                if (t.of[n][k].event == nullptr) {
                    t.of[n][k] = NamedEvent{words::load8(e.name.data()), &e};
                    placed = true;
                }
            }
            t.complete = t.complete && placed;
        }
        return t;
    }();
    return table;
}

// Whether the n >= 8 bytes at p are name, word by word.
bool same_name(const char* p, std::string_view name) {
    const size_t n = name.size();
    if (words::load8(p) != words::load8(name.data()) || words::load8(p + n - 8) != words::load8(name.data() + n - 8)) {
        return false;
    }
    for (size_t k = 8; k + 8 < n; k += 8) {
        if (words::load8(p + k) != words::load8(name.data() + k)) return false;
    }
    return true;
}

// The event whose name and a tab start at p; p moves past them.
const EvidenceEvent* scan_event(const char*& p, const char* end) {
    const size_t left = static_cast<size_t>(end - p);
    const EventsByLength& table = events_by_length();
    if (left >= 32 && table.complete) {
        const auto n = static_cast<size_t>(words::find_byte32(p, '\t'));
        if (n >= table.of.size()) return nullptr;
        const uint64_t head = words::load8(p);
        for (const NamedEvent& e : table.of[n]) {
            if (e.event == nullptr) return nullptr;
            if (e.head == head && same_name(p, e.event->name)) {
                p += n + 1;
                return e.event;
            }
        }
        return nullptr;
    }
    for (const EvidenceEvent& e : evidence_events()) {
        const size_t n = e.name.size();
        if (n >= 8 && left > n && p[n] == '\t' && same_name(p, e.name)) {
            p += n + 1;
            return &e;
        }
    }
    return nullptr;
}

// The record at begin up to where its line ends (end, or the first line
// feed before end): that place, or null when it is not a well-formed record.
template <Mode M>
const char* scan_record(const char* begin, const char* end, ParsedRecord& out) {
    if (end - begin <= static_cast<ptrdiff_t>(kTagBytes) || !starts_with_tag(begin)) return nullptr;
    const char* p = begin + kTagBytes;
    const EvidenceEvent* event = scan_event(p, end);  // every event has fields, so a tab follows
    if (event == nullptr) return nullptr;
    out.event = event;
    out.values.resize(event->fields.size());
    for (size_t i = 0; i < event->fields.size(); ++i) {
        EvidenceValue& v = out.values[i];
        if (v.rendering != event->fields[i].rendering) {
            v.rendering = event->fields[i].rendering;
            v.bytes.clear();
        }
        if (!scan_value<M>(p, end, v)) return nullptr;
        const bool last = i + 1 == event->fields.size();
        if (last != (stop_at<M>(p, end) == Stop::line_end)) return nullptr;  // too few or too many fields
        if (!last) ++p;                                                       // the tab
    }
    // A line ending in a tab or a carriage return is refused whatever its
    // event; an empty last text would otherwise pass.
    if (p[-1] == '\t' || p[-1] == '\r') return nullptr;
    return p;
}

}  // namespace

bool scan_evidence_line(std::string_view line, ParsedRecord& out) {
    return scan_record<Mode::line>(line.data(), line.data() + line.size(), out) != nullptr;
}

const char* scan_evidence_record(const char* begin, const char* end, ParsedRecord& out) {
    return scan_record<Mode::buffer>(begin, end, out);
}

}  // namespace vd
