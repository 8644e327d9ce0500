#include "core/fatal.h"

#include <cstring>

#include "platform/platform.h"

namespace vd {

void fatal_error(std::string_view what) noexcept {
    // Built on the stack: the heap may be what ran out.
    char line[512];
    static const char kPrefix[] = "velmor_dynload: fatal error: ";
    size_t n = sizeof kPrefix - 1;
    std::memcpy(line, kPrefix, n);
    size_t m = what.size() < sizeof line - n - 1 ? what.size() : sizeof line - n - 1;
    std::memcpy(line + n, what.data(), m);
    n += m;
    line[n++] = '\n';
    platform::write_stderr(line, n);
    platform::terminate_process();
}

}  // namespace vd
