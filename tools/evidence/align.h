// Aligning two record sequences: a minimal edit script (fewest removed plus
// inserted records), so that one inserted record shows as one insertion.
// Myers' O((N+M)D) algorithm with its linear-space divide and conquer:
// memory grows with N+M, time with (N+M) times the number of differences.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ve {

struct Edit {
    enum Kind { same, removed, inserted } kind;
    size_t a;  // index into a (same, removed)
    size_t b;  // index into b (same, inserted)
};

// A run of `length` edits of one kind starting at a and b (for a removed
// run b is where it stands in b, and the other way round).
struct EditRun {
    Edit::Kind kind;
    size_t a;
    size_t b;
    size_t length;
};

// Consecutive runs, covering both inputs in order; between two same runs at
// most one removed run, then at most one inserted run.
std::vector<EditRun> align_runs(std::span<const std::string_view> a, std::span<const std::string_view> b);

// Records are compared as whole strings (callers pass normalised texts).
std::vector<Edit> align(std::span<const std::string> a, std::span<const std::string> b);

}  // namespace ve
