// A host linked to the shared library, as a real one is, for the re-entry
// scenarios: the calls_back fake runtime (tests/fixtures) calls the
// library's exports from inside the first search and from an entry point.
// Prints what the host's own calls answered; a hang ends the process with
// vt::kHangExitCode.
#include <cstdio>

#include "bridge/hang_guard.h"
#include "velmor_dynload.h"

int main() {
    vt::end_process_after(20, "the first search");
    velmor_jit_upsert_string_literal(0x4A000001, "nested.png");
    velmor_jit_upsert_string_literal(0x4A000002, "outer.png");
    // The first forwarding call runs the search.
    std::printf("load_sprite %d\n", velmor_jit_gfx_load_sprite(0x4A000002, 4, 4));
    std::printf("poll_reload %d\n", velmor_jit_gfx_poll_reload(0));
    std::fflush(stdout);
    return 0;
}
