// The subcommands of velmor-evidence. Each takes the arguments after its
// name and answers the process exit code: 0 success (for diff: equal), 1 for
// diff: different, 2 unreadable or malformed input or bad usage.
#pragma once

#include <string>
#include <vector>

namespace ve {

using Args = std::vector<std::string>;

int run_decode(const Args& args);
int run_diff(const Args& args);
int run_stats(const Args& args);
int run_replay(const Args& args);
int run_report(const Args& args);
int run_probe(const Args& args);

}  // namespace ve
