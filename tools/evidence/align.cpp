/*
 * Builds an edit script between two record sequences by divide and conquer. The solver trims equal
 * ends, finds a matching stretch in the middle of a shortest path, and recurses on both sides,
 * appending runs from left to right. Those runs are then regrouped so that removals precede
 * insertions, and can be expanded into one edit per record. All recursion levels share the same
 * two diagonal arrays.
 */
#include "align.h"

#include <cstdint>
#include <utility>

namespace ve {

namespace {

struct Aligner {
    std::span<const std::string_view> a, b;
    // Diagonal k holds the points with x - y = k, and k can be negative, so entries are reached
    // through center. The backward array counts x from the end of the range.
    std::vector<int64_t> vf, vb;  // furthest x per diagonal, forward and backward
    int64_t center = 0;
    std::vector<EditRun> out;

    void emit(Edit::Kind kind, size_t x, size_t y, size_t length) {
        if (length == 0) return;
        // Extends the last run when the new one starts exactly where it ends. An inserted run does
        // not advance in a, nor a removed run in b: removed (2, 1) of length 2 joins removed (4,
        // 1).
        if (!out.empty()) {
            EditRun& last = out.back();
            if (last.kind == kind && last.a + (kind == Edit::inserted ? 0 : last.length) == x &&
                last.b + (kind == Edit::removed ? 0 : last.length) == y) {
                last.length += length;
                return;
            }
        }
        out.push_back({kind, x, y, length});
    }

    bool eq(int64_t i, int64_t j) const { return a[static_cast<size_t>(i)] == b[static_cast<size_t>(j)]; }

    struct Snake {
        int64_t x0, y0, x1, y1;  // a[x0, x1) matches b[y0, y1)
    };

    // The middle snake of a[a0, a1) against b[b0, b1), both non-empty.
    Snake middle(int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
        const int64_t n = a1 - a0, m = b1 - b0, delta = n - m, dmax = (n + m + 1) / 2;
        // The parity of delta is that of the edit distance. An odd distance is detected in the
        // forward pass, as 2d - 1 edits, and an even one in the backward pass, as 2d.
        const bool odd = (delta & 1) != 0;
        int64_t* f = vf.data() + center;
        int64_t* r = vb.data() + center;
        // Seeds round d = 0, where k == -d makes x = f[1] = 0. Later rounds read only entries
        // written by the round before, so leftovers from other calls do no harm.
        f[1] = 0;
        r[1] = 0;
        for (int64_t d = 0; d <= dmax; ++d) {
            for (int64_t k = -d; k <= d; k += 2) {
                // Arrives from diagonal k + 1 by an insertion, which keeps x, or from k - 1 by a
                // removal, which adds one. With f[k - 1] = 3 and f[k + 1] = 4 the insertion wins
                // and x = 4; on a tie at 3 the removal gives 4.
                int64_t x = (k == -d || (k != d && f[k - 1] < f[k + 1])) ? f[k + 1] : f[k - 1] + 1;
                int64_t y = x - k;
                const int64_t sx = x, sy = y;
                while (x < n && y < m && eq(a0 + x, b0 + y)) ++x, ++y;
                f[k] = x;
                // The same diagonal as numbered from the other end. The backward pass has finished
                // only d - 1 rounds here, hence the tighter bounds on c; the two paths overlap
                // once their x counts add up to n.
                const int64_t c = delta - k;
                if (odd && c >= -(d - 1) && c <= d - 1 && f[k] + r[c] >= n) return {a0 + sx, b0 + sy, a0 + x, b0 + y};
            }
            for (int64_t k = -d; k <= d; k += 2) {
                int64_t x = (k == -d || (k != d && r[k - 1] < r[k + 1])) ? r[k + 1] : r[k - 1] + 1;
                int64_t y = x - k;
                const int64_t sx = x, sy = y;
                while (x < n && y < m && eq(a1 - x - 1, b1 - y - 1)) ++x, ++y;
                r[k] = x;
                const int64_t c = delta - k;
                // Turns distances from the end back into forward positions: a1 = 10, sx = 2 and x
                // = 5 give the stretch a[5, 8).
                if (!odd && c >= -d && c <= d && r[k] + f[c] >= n) return {a1 - x, b1 - y, a1 - sx, b1 - sy};
            }
        }
        return {a0, b0, a0, b0};  // not reached: the paths meet by d = dmax
    }

    void solve(int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
        int64_t prefix = 0;
        while (a0 + prefix < a1 && b0 + prefix < b1 && eq(a0 + prefix, b0 + prefix)) ++prefix;
        emit(Edit::same, static_cast<size_t>(a0), static_cast<size_t>(b0), static_cast<size_t>(prefix));
        a0 += prefix;
        b0 += prefix;
        int64_t suffix = 0;
        while (a0 < a1 - suffix && b0 < b1 - suffix && eq(a1 - suffix - 1, b1 - suffix - 1)) ++suffix;
        a1 -= suffix;
        b1 -= suffix;
        if (a0 == a1) {
            emit(Edit::inserted, static_cast<size_t>(a0), static_cast<size_t>(b0), static_cast<size_t>(b1 - b0));
        } else if (b0 == b1) {
            emit(Edit::removed, static_cast<size_t>(a0), static_cast<size_t>(b0), static_cast<size_t>(a1 - a0));
        } else {
            // After trimming, both ranges are non-empty and differ at both ends, so at least two
            // edits remain. Each side of the snake takes at least one of them, so the recursion
            // ends even when the snake is empty.
            const Snake s = middle(a0, a1, b0, b1);
            solve(a0, s.x0, b0, s.y0);
            emit(Edit::same, static_cast<size_t>(s.x0), static_cast<size_t>(s.y0), static_cast<size_t>(s.x1 - s.x0));
            solve(s.x1, a1, s.y1, b1);
        }
        emit(Edit::same, static_cast<size_t>(a1), static_cast<size_t>(b1), static_cast<size_t>(suffix));
    }
};

}  // namespace

std::vector<EditRun> align_runs(std::span<const std::string_view> a, std::span<const std::string_view> b) {
    Aligner al{a, b, {}, {}, 0, {}};
    const auto n = static_cast<int64_t>(a.size()), m = static_cast<int64_t>(b.size());
    const int64_t dmax = (n + m + 1) / 2;
    // Leaves a spare slot on each side of diagonals -dmax to dmax. For n = 3 and m = 2, dmax is 3,
    // center 4 and the size 9. Subranges need no more than this.
    al.center = dmax + 1;
    al.vf.assign(static_cast<size_t>(2 * dmax + 3), 0);
    al.vb.assign(static_cast<size_t>(2 * dmax + 3), 0);
    al.solve(0, n, 0, m);
    // Between two same runs, the removed records form one range of a and the
    // inserted ones one range of b: show the removal first, as diffs do.
    std::vector<EditRun> out;
    for (size_t i = 0; i < al.out.size();) {
        if (al.out[i].kind == Edit::same) {
            out.push_back(al.out[i++]);
            continue;
        }
        // Removed 1 at (3, 5), inserted 2 at (4, 5) and removed 1 at (4, 7) become removed 2 at
        // (3, 5) and inserted 2 at (5, 5).
        const size_t a0 = al.out[i].a, b0 = al.out[i].b;
        size_t removed = 0, inserted = 0;
        for (; i < al.out.size() && al.out[i].kind != Edit::same; ++i) {
            (al.out[i].kind == Edit::removed ? removed : inserted) += al.out[i].length;
        }
        if (removed != 0) out.push_back({Edit::removed, a0, b0, removed});
        if (inserted != 0) out.push_back({Edit::inserted, a0 + removed, b0, inserted});
    }
    return out;
}

std::vector<Edit> align(std::span<const std::string> a, std::span<const std::string> b) {
    // The views borrow the caller's strings, while the result holds only indexes and may outlive
    // them.
    const std::vector<std::string_view> va(a.begin(), a.end()), vb(b.begin(), b.end());
    std::vector<Edit> out;
    for (const EditRun& run : align_runs(va, vb)) {
        for (size_t i = 0; i < run.length; ++i) {
            const size_t x = run.a + (run.kind == Edit::inserted ? 0 : i);
            const size_t y = run.b + (run.kind == Edit::removed ? 0 : i);
            out.push_back({run.kind, x, y});
        }
    }
    return out;
}

}  // namespace ve
