// velmor-evidence probe: the library's own runtime search, as it runs for a
// host whose executable lies in a given folder, told candidate by candidate.
#pragma once

#include <string>

#include "bridge/loader.h"

namespace ve {

struct ProbeResult {
    std::string text;    // one line per candidate tried, then the outcome
    bool found = false;  // a runtime loaded (and was unloaded again)
};

// Builds the candidates from `in` and tries them as the library does: the
// existing ones are loaded (their initialisers run), checked and unloaded.
ProbeResult probe_runtime_search(const vd::CandidateInputs& in);

// The process's own inputs with the executable placed in `exe_dir`; only
// the executable's folder enters the search.
vd::CandidateInputs probe_inputs(const std::string& exe_dir);

}  // namespace ve
