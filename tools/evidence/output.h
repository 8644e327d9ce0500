// Buffered standard output for the subcommands: bytes go out unchanged (no
// newline translation), in blocks, so a long decode streams.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace ve {

struct Output {
    std::unique_ptr<char[]> block;  // block[0, used) waits to be written
    size_t used = 0, capacity = 0;
    bool failed = false;
};

// Appends a line (adds the line feed) and writes when the block is full.
void put_line(Output& out, std::string_view line);
// Room for `most` bytes at the end of what is pending; output_used says how
// far they were written.
char* output_room(Output& out, size_t most);
void output_used(Output& out, const char* end);
// Writes what is pending; false when any write failed.
bool flush_output(Output& out);

// "velmor-evidence: " + message + "\n" on standard error.
void print_error(const std::string& message);

}  // namespace ve
