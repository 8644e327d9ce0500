// Aligning two record sequences: a minimal edit script (fewest removed plus
// inserted records), so that one inserted record shows as one insertion.
// Myers' O((N+M)D) algorithm with its linear-space divide and conquer, on
// numbers that stand for the records (equal records, equal numbers).
//
// Files come from anyone, so the search is bounded: it explores edit
// distances up to max_distance and takes at most work_base +
// work_per_record * (N+M) steps (a step: one diagonal tried or one pair of
// records compared). A part of the inputs it cannot align within those
// bounds is given, after the records it shares at its start and end, as one
// removed run of all its records in a followed by one inserted run of all
// its records in b: still a script that turns a into b, just not a minimal
// one. Whenever a and b differ by at most max_distance records (removed
// plus inserted) and the steps suffice (they take about max_distance^2 / 2
// plus a few times N+M, more only for highly repetitive inputs), the script
// is minimal. With the default limits 1,000,000 records against 1,000,000
// others align in well under a second.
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
    bool operator==(const EditRun&) const = default;
};

struct AlignLimits {
    size_t max_distance = 20000;
    size_t work_base = size_t{400} * 1000 * 1000;
    size_t work_per_record = 64;
};

// Consecutive runs, covering both inputs in order; between two same runs at
// most one removed run, then at most one inserted run.
std::vector<EditRun> align_runs(std::span<const std::string_view> a, std::span<const std::string_view> b);
std::vector<EditRun> align_runs(std::span<const std::string_view> a, std::span<const std::string_view> b,
                                const AlignLimits& limits);

// Records are compared as whole strings (callers pass normalised texts).
std::vector<Edit> align(std::span<const std::string> a, std::span<const std::string> b);

}  // namespace ve
