// Console output of guest programs: every print is one write to standard
// output, under one process-wide lock, flushed at once and never translated.
#pragma once

#include <string_view>

namespace vd {

// A failed write to standard output is a fatal error.
void console_write(std::string_view bytes);

}  // namespace vd
