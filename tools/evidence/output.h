// Buffered standard output for the subcommands: bytes go out unchanged (no
// newline translation), in blocks, so a long decode streams.
#pragma once

#include <string>

namespace ve {

struct Output {
    std::string pending;
    bool failed = false;
};

// Appends a line (adds the line feed) and writes when the block is full.
void put_line(Output& out, const std::string& line);
// Writes what is pending; false when any write failed.
bool flush_output(Output& out);

// "velmor-evidence: " + message + "\n" on standard error.
void print_error(const std::string& message);

}  // namespace ve
