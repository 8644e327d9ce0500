#include "output.h"

#include "platform/platform.h"

namespace ve {

namespace {
constexpr size_t kBlock = 1 << 16;
}

void put_line(Output& out, const std::string& line) {
    out.pending += line;
    out.pending.push_back('\n');
    if (out.pending.size() >= kBlock) flush_output(out);
}

bool flush_output(Output& out) {
    if (!out.pending.empty() && !vd::platform::write_stdout(out.pending.data(), out.pending.size())) out.failed = true;
    out.pending.clear();
    return !out.failed;
}

void print_error(const std::string& message) {
    const std::string line = "velmor-evidence: " + message + "\n";
    vd::platform::write_stderr(line.data(), line.size());
}

}  // namespace ve
