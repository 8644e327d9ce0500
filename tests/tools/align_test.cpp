// The bounded alignment: minimal within its bounds, a valid script beyond
// them, checked against the plain table on random inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "align.h"

namespace ve {
void PrintTo(const EditRun& r, std::ostream* os) {
    *os << "{" << "=-+"[r.kind] << " a" << r.a << " b" << r.b << " x" << r.length << "}";
}
}  // namespace ve

namespace {

using Texts = std::vector<std::string>;

size_t lcs_length(const Texts& a, const Texts& b) {
    std::vector<std::vector<size_t>> t(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
    for (size_t i = a.size(); i-- > 0;) {
        for (size_t j = b.size(); j-- > 0;) {
            t[i][j] = a[i] == b[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
        }
    }
    return t[0][0];
}

std::vector<ve::EditRun> runs_of(const Texts& a, const Texts& b, const ve::AlignLimits* limits) {
    const std::vector<std::string_view> va(a.begin(), a.end()), vb(b.begin(), b.end());
    return limits ? ve::align_runs(va, vb, *limits) : ve::align_runs(va, vb);
}

// Checks that the runs turn a into b, in order, with at most one removed
// and then one inserted run between two same runs; answers the number of
// records removed plus inserted.
size_t check_script(const Texts& a, const Texts& b, const std::vector<ve::EditRun>& runs) {
    size_t ia = 0, ib = 0, changed = 0;
    for (size_t r = 0; r < runs.size(); ++r) {
        const ve::EditRun& run = runs[r];
        EXPECT_GT(run.length, 0u);
        EXPECT_EQ(run.a, ia);
        EXPECT_EQ(run.b, ib);
        if (r > 0) {
            const ve::Edit::Kind before = runs[r - 1].kind;
            const bool after_change = before != ve::Edit::same;
            const bool follows = run.kind == ve::Edit::same ? after_change
                                 : run.kind == ve::Edit::inserted ? before != ve::Edit::inserted
                                                                   : !after_change;
            EXPECT_TRUE(follows) << "run " << r;
        }
        for (size_t k = 0; k < run.length && run.kind == ve::Edit::same; ++k) {
            if (ia + k >= a.size() || ib + k >= b.size()) break;
            EXPECT_EQ(a[ia + k], b[ib + k]) << "same run " << r;
        }
        if (run.kind != ve::Edit::inserted) ia += run.length;
        if (run.kind != ve::Edit::removed) ib += run.length;
        if (run.kind != ve::Edit::same) changed += run.length;
    }
    EXPECT_EQ(ia, a.size());
    EXPECT_EQ(ib, b.size());
    return changed;
}

// Given up as a whole: the records shared at both ends, and between them
// the rest of a removed, then the rest of b inserted.
std::vector<ve::EditRun> given_up(const Texts& a, const Texts& b) {
    size_t p = 0, s = 0;
    while (p < a.size() && p < b.size() && a[p] == b[p]) ++p;
    while (p + s < a.size() && p + s < b.size() && a[a.size() - 1 - s] == b[b.size() - 1 - s]) ++s;
    std::vector<ve::EditRun> out;
    if (p > 0) out.push_back({ve::Edit::same, 0, 0, p});
    if (a.size() > p + s) out.push_back({ve::Edit::removed, p, p, a.size() - p - s});
    if (b.size() > p + s) out.push_back({ve::Edit::inserted, a.size() - s, p, b.size() - p - s});
    if (s > 0) out.push_back({ve::Edit::same, a.size() - s, b.size() - s, s});
    return out;
}

// Random texts over a few letters (the empty text among them), and texts
// that are a few edits of them, so that distances small and large come up.
void random_pair(std::mt19937& rng, size_t most, Texts& a, Texts& b) {
    static const std::string letters[] = {"", "p", "q", "pq", "a much longer record that shares its start"};
    const size_t alphabet = 2 + rng() % 4;
    const auto letter = [&] { return letters[rng() % alphabet]; };
    a.assign(rng() % most, "");
    for (std::string& s : a) s = letter();
    if (rng() % 3 == 0) {
        b.assign(rng() % most, "");
        for (std::string& s : b) s = letter();
        return;
    }
    b = a;
    for (unsigned k = rng() % 12; k > 0; --k) {
        if (!b.empty() && rng() % 2 == 0) b.erase(b.begin() + static_cast<ptrdiff_t>(rng() % b.size()));
        else b.insert(b.begin() + static_cast<ptrdiff_t>(rng() % (b.size() + 1)), letter());
    }
}

constexpr size_t kUnbounded = SIZE_MAX;

TEST(BoundedAlign, MinimalWithinItsBoundsAndOneRangeBeyondThem) {
    constexpr size_t never = kUnbounded;
    const struct {
        ve::AlignLimits limits;
        size_t minimal_up_to;     // distance
        size_t given_up_beyond;   // distance
    } cases[] = {
        {{0, never, 0}, 0, 0},      {{1, never, 0}, 1, 2},      {{2, never, 0}, 2, 3},
        {{3, never, 0}, 3, 4},      {{6, never, 0}, 6, 7},      {{11, never, 0}, 11, 12},
        {{never, 0, 0}, 0, 0},  // no work at all: any difference is one range
        {{never, 3, 0}, 0, never},  {{never, 40, 0}, 0, never}, {{never, 0, 2}, 0, never},
        {{4, 200, 1}, 0, 5},        {{}, never, never},
    };
    std::mt19937 rng(22);
    for (int round = 0; round < 2000; ++round) {
        Texts a, b;
        random_pair(rng, 30, a, b);
        const size_t distance = a.size() + b.size() - 2 * lcs_length(a, b);
        for (size_t c = 0; c < std::size(cases); ++c) {
            SCOPED_TRACE(::testing::Message() << "round " << round << ", case " << c << ", distance " << distance);
            const std::vector<ve::EditRun> runs = runs_of(a, b, &cases[c].limits);
            const size_t changed = check_script(a, b, runs);
            if (distance <= cases[c].minimal_up_to) EXPECT_EQ(changed, distance);
            if (distance > cases[c].given_up_beyond) EXPECT_EQ(runs, given_up(a, b));
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// Records that differ, each pair apart from the next by a shared one: the
// minimal script keeps the shared ones, a search out of work does not.
TEST(BoundedAlign, SearchOutOfWorkGivesTheRestUpAsOneRange) {
    Texts a, b;
    for (int i = 0; i < 40; ++i) {
        a.push_back("a" + std::to_string(i));
        b.push_back("b" + std::to_string(i));
        a.push_back("shared");
        b.push_back("shared");
    }
    constexpr size_t never = kUnbounded;
    const struct {
        ve::AlignLimits limits;
        bool minimal;
    } cases[] = {
        {{never, 0, 0}, false}, {{never, 3, 0}, false},   {{never, 300, 0}, false},
        {{never, 0, 1}, false}, {{never, never, 0}, true}, {{never, 0, 1000}, true},
        {{}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.limits.work_base << " + " << c.limits.work_per_record << " per record");
        const std::vector<ve::EditRun> runs = runs_of(a, b, &c.limits);
        const size_t changed = check_script(a, b, runs);
        if (c.minimal) {
            EXPECT_EQ(changed, 80u);
        } else {
            EXPECT_EQ(runs, given_up(a, b));
        }
    }
}

// Long runs of one record give many diagonals long snakes that each search
// step extends again: the default limits still find a minimal script.
TEST(BoundedAlign, RepetitiveInputsStayMinimalUnderTheDefaultLimits) {
    std::mt19937 rng(7);
    const auto runs_of_letters = [&](size_t most) {
        Texts t;
        while (t.size() < most) t.insert(t.end(), 1 + rng() % 24, std::string(1, static_cast<char>('p' + rng() % 2)));
        return t;
    };
    for (int round = 0; round < 300; ++round) {
        const Texts a = runs_of_letters(1 + rng() % 200);
        Texts b = a;
        for (unsigned k = rng() % 6; k > 0; --k) {
            const Texts piece = runs_of_letters(1 + rng() % 30);
            const size_t at = rng() % (b.size() + 1);
            if (rng() % 2 == 0) b.insert(b.begin() + static_cast<ptrdiff_t>(at), piece.begin(), piece.end());
            else b.erase(b.begin() + static_cast<ptrdiff_t>(at / 2),
                         b.begin() + static_cast<ptrdiff_t>(std::min(b.size(), at / 2 + piece.size())));
        }
        if (round % 4 == 0) b = runs_of_letters(1 + rng() % 200);
        SCOPED_TRACE(round);
        EXPECT_EQ(check_script(a, b, runs_of(a, b, nullptr)), a.size() + b.size() - 2 * lcs_length(a, b));
        if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace
