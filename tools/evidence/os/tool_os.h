// What velmor-evidence alone needs from the OS (the library's own calls
// live in src/platform): a child process with a time limit, and Ctrl-C or
// a termination request turned into a flag the tool checks, so it can
// remove its temporary files before it ends.
#pragma once

#include <string>
#include <vector>

namespace ve::os {

struct ChildRun {
    enum Kind { exited, timed_out, interrupted, not_started } kind = not_started;
    int status = 0;  // exited: the exit status
};

// Runs program with args (no shell sees them), its standard output and
// error written to out_path and err_path, and waits for it: at most
// limit_seconds (0: no limit), and no longer than until an interrupt
// arrives. On either the child and whatever it started are killed, and
// waited for, before this returns.
ChildRun run_child(const std::string& program, const std::vector<std::string>& args, const std::string& out_path,
                   const std::string& err_path, unsigned limit_seconds);

// From now on SIGINT, SIGTERM and SIGHUP (on Windows the console's control
// events) only mark the process as interrupted.
void catch_interrupts();
// Whether an interrupt arrived since catch_interrupts.
bool interrupted();
// Ends the process as the interrupt would have ended it, once the caller
// has cleaned up.
[[noreturn]] void exit_interrupted();

}  // namespace ve::os
