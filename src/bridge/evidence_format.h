// The evidence record format, for the recorder and for the tools that read
// its files: the renderings, the events with their fields, and a parser of
// one line.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vd {

inline constexpr std::string_view kEvidenceTag = "velmor.asset_extern.v1";

enum class Rendering { dec, hex, bits };

// One field of an event: how it is rendered, and its name in decoded output.
struct EvidenceField {
    std::string_view name;
    Rendering rendering;
};

// No event has more fields, and no event or field name is longer (readers
// size their tables and their room by them).
inline constexpr size_t kMaxEvidenceFields = 4;
inline constexpr size_t kMaxEvidenceNameBytes = 30;

// An event: its name (the export's name without its prefix) and its fields,
// the fixed result last.
struct EvidenceEvent {
    std::string_view name;
    std::span<const EvidenceField> fields;
};

// Every recorded event, in a fixed order.
std::span<const EvidenceEvent> evidence_events();
const EvidenceEvent* find_evidence_event(std::string_view name);

// Renderings.
std::string render_dec(int32_t value);
std::string render_hex(std::string_view bytes);
std::string render_bits(float value);

// A field as read back: the integer of a dec field, the bytes of a hex
// field, the float of a bits field.
struct EvidenceValue {
    Rendering rendering;
    int32_t dec = 0;
    std::string bytes;
    float bits = 0;
};

struct ParsedRecord {
    const EvidenceEvent* event = nullptr;
    std::vector<EvidenceValue> values;  // one per field of the event
};

// The value of a lowercase hex digit, -1 for any other byte.
inline int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads one field of rendering r into out; false (with a reason) when text is
// not what that rendering writes.
bool parse_evidence_value(std::string_view text, Rendering r, EvidenceValue& out, std::string& reason);

// Parses one line without its line feed. On failure answers nullopt and
// sets `reason` to a short text ("wrong tag", "unknown event 'x'",
// "load_sprite has 3 fields, expected 4", "odd number of hex digits in field 1", ...).
std::optional<ParsedRecord> parse_evidence_line(std::string_view line, std::string& reason);
// The same into out, reusing its storage (for readers of long files).
bool parse_evidence_line(std::string_view line, ParsedRecord& out, std::string& reason);

// The fast way for readers of long files: true exactly when
// parse_evidence_line accepts the line, with the same values; false gives
// no reason (ask parse_evidence_line for it).
bool scan_evidence_line(std::string_view line, ParsedRecord& out);
// The same for the record at begin whose line ends at the first line feed
// before end: the line feed's address, or null (not well formed, or no line
// feed before end).
const char* scan_evidence_record(const char* begin, const char* end, ParsedRecord& out);

}  // namespace vd
