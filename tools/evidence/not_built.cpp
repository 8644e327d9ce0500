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

int run_decode(const Args&) { return not_built("decode"); }
int run_diff(const Args&) { return not_built("diff"); }
int run_stats(const Args&) { return not_built("stats"); }

}  // namespace ve
