// A child process that must not hang: after `seconds` the guard says so on
// standard error and ends the process at once, whatever its threads hold
// (a thread stuck inside a library's load-time code holds the loader lock,
// so an ordinary exit could wait for it too).
#pragma once

namespace vt {

inline constexpr int kHangExitCode = 124;

void end_process_after(int seconds, const char* what);

}  // namespace vt
