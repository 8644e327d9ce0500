// Comparing two evidence files (the work of `velmor-evidence diff`).
#pragma once

#include <string>

#include "normalise.h"

namespace ve {

// 0 equal after normalisation, 1 different (the hunks printed to standard
// output when print is set), 2 unreadable or malformed (a message printed).
int diff_evidence(const std::string& a, const std::string& b, const PathRules& rules, bool print);

}  // namespace ve
