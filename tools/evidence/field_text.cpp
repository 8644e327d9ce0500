/*
 * Turns field values into readable text by their rendering, using the same quoting and float
 * conversion as the decoded records.
 */
#include "field_text.h"

namespace ve {

std::string quoted_text(std::string_view bytes) {
    std::string out;
    append_quoted_text(out, bytes);
    return out;
}

std::string value_text(const vd::EvidenceValue& value) {
    switch (value.rendering) {
        case vd::Rendering::dec: return std::to_string(value.dec);
        case vd::Rendering::hex: return quoted_text(value.bytes);
        case vd::Rendering::bits: return float_text(value.bits);
    }
    return {};
}

std::string argument_text(const vd::ParsedRecord& record) {
    std::string out;
    // Stops before the last value, the result; written as i + 1 because size() - 1 would wrap
    // around for no values.
    for (size_t i = 0; i + 1 < record.values.size(); ++i) {
        if (!out.empty()) out += ' ';
        out += record.event->fields[i].name;
        out += '=';
        out += value_text(record.values[i]);
    }
    return out;
}

}  // namespace ve
