// Aligning two record sequences: a minimal edit script (longest common
// subsequence), so that one inserted record shows as one insertion.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace ve {

struct Edit {
    enum Kind { same, removed, inserted } kind;
    size_t a;  // index into a (same, removed)
    size_t b;  // index into b (same, inserted)
};

// Records are compared as whole strings (callers pass normalised texts).
std::vector<Edit> align(std::span<const std::string> a, std::span<const std::string> b);

}  // namespace ve
