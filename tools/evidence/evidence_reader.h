// Reading an evidence file record by record, in constant memory: a file
// path or "-" for standard input. Every refusal names the line and why.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "bridge/evidence_format.h"

namespace ve {

// Longer lines are refused: no record the library writes comes near it.
inline constexpr size_t kMaxLineBytes = size_t{64} << 20;

struct EvidenceReader {
    std::FILE* file = nullptr;
    bool owns_file = false;
    std::string name;       // as given, for messages
    uint64_t line = 0;      // number of the last line read, from 1
    std::string text;       // the last line read, without its line feed
    std::string buffer;     // bytes read ahead
    size_t at = 0;          // next unread byte of buffer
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
