// Subcommands still to come answer 2 with a message.
#include <cstdio>

#include "commands.h"

namespace ve {

namespace {
int not_built(const char* name) {
    std::fprintf(stderr, "velmor-evidence: %s is not available in this build\n", name);
    return 2;
}
}  // namespace

int run_replay(const Args&) { return not_built("replay"); }
int run_report(const Args&) { return not_built("report"); }

}  // namespace ve
