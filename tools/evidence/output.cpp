/*
 * Gathers output in one heap block and passes it on in large writes. A writer asks output_room for
 * space, fills it and reports the end through output_used before asking again. A failed write sets
 * a flag that stays set, so a caller can check flush_output once at the end.
 */
#include "output.h"

#include <algorithm>
#include <cstring>

#include "platform/platform.h"

namespace ve {

namespace {
constexpr size_t kBlock = 1 << 16;
}

char* output_room(Output& out, size_t most) {
    if (out.used + most > out.capacity) {
        flush_output(out);
        // Nothing is pending after the flush, so the old block is dropped without copying.
        if (most > out.capacity) {
            out.capacity = std::max(kBlock, most);
            out.block = std::make_unique_for_overwrite<char[]>(out.capacity);
        }
    }
    return out.block.get() + out.used;
}

void output_used(Output& out, const char* end) {
    out.used = static_cast<size_t>(end - out.block.get());
    if (out.used >= kBlock) flush_output(out);
}

void put_line(Output& out, std::string_view line) {
    char* p = output_room(out, line.size() + 1);
    std::memcpy(p, line.data(), line.size());
    p[line.size()] = '\n';
    output_used(out, p + line.size() + 1);
}

bool flush_output(Output& out) {
    if (out.used != 0 && !vd::platform::write_stdout(out.block.get(), out.used)) out.failed = true;
    // Emptied after a failure too: those bytes are lost, not tried again.
    out.used = 0;
    return !out.failed;
}

void print_error(const std::string& message) {
    const std::string line = "velmor-evidence: " + message + "\n";
    vd::platform::write_stderr(line.data(), line.size());
}

}  // namespace ve
