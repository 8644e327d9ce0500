// Reading an evidence file record by record, in constant memory: a file
// path or "-" for standard input. Every refusal names the line and why.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/evidence_format.h"

namespace ve {

// Longer lines are refused: no record the library writes comes near it.
inline constexpr size_t kMaxLineBytes = size_t{64} << 20;

struct EvidenceReader {
    std::FILE* file = nullptr;
    bool owns_file = false;
    std::string name;       // as given, for messages
    uint64_t line = 0;      // number of the last line read, from 1
    std::string_view text;  // the last line read, without its line feed; valid until the next read
    // Bytes read ahead: buffer[at, size) are unread. Left uninitialised.
    std::unique_ptr<char[]> buffer;
    size_t capacity = 0, size = 0, at = 0;
    bool end = false;       // the file has no more bytes
};

enum class ReadStatus { record, end, error };

// False with a message when the file cannot be opened.
bool open_evidence(const std::string& path, EvidenceReader& r, std::string& message);
void close_evidence(EvidenceReader& r);

// The next record into out (its line in r.text, its number in r.line). On
// error, message is "NAME:LINE: reason" (a read error, an empty file, a line
// without its final line feed, a line too long, or what the parser refused).
ReadStatus next_record(EvidenceReader& r, vd::ParsedRecord& out, std::string& message);

}  // namespace ve
