// Decoded forms of evidence records: the text line of `decode`, its JSON
// object, and the pieces they are made of.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/evidence_format.h"

namespace ve {

// Bytes as a double-quoted text: `"` and `\` escaped, \t \n \r, other control
// bytes and each byte of a malformed UTF-8 sequence as \xNN; valid UTF-8
// characters as they are.
void append_quoted_text(std::string& out, std::string_view bytes);

// Bytes as a JSON string: control bytes as \u00NN; each malformed UTF-8
// byte as U+FFFD (callers add the hex beside it). Answers whether the bytes
// were valid UTF-8.
bool append_json_string(std::string& out, std::string_view bytes);

// The shortest decimal that reads back to the same float; "inf", "-inf",
// "nan" (the quiet NaN the hardware makes) or "nan(0xXXXXXXXX)" otherwise.
std::string float_text(float value);

// Length of the well-formed UTF-8 character starting at bytes[i], or 0.
size_t utf8_char_length(std::string_view bytes, size_t i);

// "N event name=value ..." (no line feed).
void append_record_text(std::string& out, uint64_t number, const vd::ParsedRecord& r);
// The same for writers with their own room: write_record_text needs
// record_text_most(r) bytes at p and answers where the text ended.
size_t record_text_most(const vd::ParsedRecord& r);
char* write_record_text(char* p, uint64_t number, const vd::ParsedRecord& r);
// {"record":N,"event":"...","name":value,...} (no line feed). A text field
// that is not valid UTF-8 also gets "<name>_hex" with its bytes.
void append_record_json(std::string& out, uint64_t number, const vd::ParsedRecord& r);
// ... and with its own room (record_json_most(r) bytes at p).
size_t record_json_most(const vd::ParsedRecord& r);
char* write_record_json(char* p, uint64_t number, const vd::ParsedRecord& r);

}  // namespace ve
