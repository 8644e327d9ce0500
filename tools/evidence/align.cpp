#include "align.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>

namespace ve {

namespace {

// Equal records get equal numbers, so that the search compares numbers,
// whatever the records' lengths. Sorted by hash; only a run of equal hashes
// holding different texts (records made to collide) is sorted by text, so
// that collisions cost a sort, not a scan.
void number_records(std::span<const std::string_view> a, std::span<const std::string_view> b,
                    std::vector<uint32_t>& na, std::vector<uint32_t>& nb) {
    struct Key {
        uint64_t hash;
        size_t at;  // in a, then in b
    };
    const auto text = [&](size_t at) { return at < a.size() ? a[at] : b[at - a.size()]; };
    std::vector<Key> keys(a.size() + b.size());
    for (size_t i = 0; i < keys.size(); ++i) keys[i] = {std::hash<std::string_view>{}(text(i)), i};
    std::sort(keys.begin(), keys.end(), [](const Key& x, const Key& y) { return x.hash < y.hash; });
    na.resize(a.size());
    nb.resize(b.size());
    uint32_t number = 0;  // fewer than 2^32 records: each one's text is in memory
    for (size_t i = 0, end = 0; i < keys.size(); i = end) {
        bool one_text = true;
        for (end = i + 1; end < keys.size() && keys[end].hash == keys[i].hash; ++end) {
            one_text = one_text && text(keys[end].at) == text(keys[i].at);
        }
        if (!one_text) {
            std::sort(keys.begin() + static_cast<ptrdiff_t>(i), keys.begin() + static_cast<ptrdiff_t>(end),
                      [&](const Key& x, const Key& y) { return text(x.at) < text(y.at); });
        }
        for (size_t k = i; k < end; ++k) {
            if (k > i && !one_text && text(keys[k].at) != text(keys[k - 1].at)) ++number;
            (keys[k].at < a.size() ? na[keys[k].at] : nb[keys[k].at - a.size()]) = number;
        }
        ++number;
    }
}

struct Aligner {
    std::vector<uint32_t> a, b;  // record numbers of a[base, ...) and b[base, ...)
    size_t base = 0;
    std::vector<int64_t> vf, vb;  // furthest x per diagonal, forward and backward
    int64_t center = 0;
    int64_t half_limit = 0;  // forward and backward steps explored per search
    uint64_t work_left = 0;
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

    bool eq(int64_t i, int64_t j) const {
        return a[static_cast<size_t>(i) - base] == b[static_cast<size_t>(j) - base];
    }

    struct Snake {
        int64_t x0, y0, x1, y1;  // a[x0, x1) matches b[y0, y1)
    };

    // The middle snake of a[a0, a1) against b[b0, b1), both non-empty;
    // false when their distance exceeds twice half_limit or the work left
    // runs out first.
    bool middle(int64_t a0, int64_t a1, int64_t b0, int64_t b1, Snake& snake) {
        const int64_t n = a1 - a0, m = b1 - b0, delta = n - m;
        const int64_t dmax = std::min((n + m + 1) / 2, half_limit);
        const bool odd = (delta & 1) != 0;
        int64_t* f = vf.data() + center;
        int64_t* r = vb.data() + center;
        f[1] = 0;
        r[1] = 0;
        for (int64_t d = 0; d <= dmax; ++d) {
            for (int64_t k = -d; k <= d; k += 2) {
                int64_t x = (k == -d || (k != d && f[k - 1] < f[k + 1])) ? f[k + 1] : f[k - 1] + 1;
                int64_t y = x - k;
                const int64_t sx = x, sy = y;
                while (x < n && y < m && eq(a0 + x, b0 + y)) ++x, ++y;
                f[k] = x;
                if (!spend(x - sx)) return false;
                const int64_t c = delta - k;
                if (odd && c >= -(d - 1) && c <= d - 1 && f[k] + r[c] >= n) {
                    snake = {a0 + sx, b0 + sy, a0 + x, b0 + y};
                    return true;
                }
            }
            for (int64_t k = -d; k <= d; k += 2) {
                int64_t x = (k == -d || (k != d && r[k - 1] < r[k + 1])) ? r[k + 1] : r[k - 1] + 1;
                int64_t y = x - k;
                const int64_t sx = x, sy = y;
                while (x < n && y < m && eq(a1 - x - 1, b1 - y - 1)) ++x, ++y;
                r[k] = x;
                if (!spend(x - sx)) return false;
                const int64_t c = delta - k;
                if (!odd && c >= -d && c <= d && r[k] + f[c] >= n) {
                    snake = {a1 - x, b1 - y, a1 - sx, b1 - sy};
                    return true;
                }
            }
        }
        return false;  // only when bounded: the paths meet by (n + m + 1) / 2
    }

    // One diagonal tried and its comparisons.
    bool spend(int64_t compared) {
        const auto cost = static_cast<uint64_t>(compared) + 1;
        if (cost > work_left) {
            work_left = 0;
            return false;
        }
        work_left -= cost;
        return true;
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
        } else if (Snake s; !middle(a0, a1, b0, b1, s)) {
            // Beyond the bounds: these ranges differ, as a whole.
            emit(Edit::removed, static_cast<size_t>(a0), static_cast<size_t>(b0), static_cast<size_t>(a1 - a0));
            emit(Edit::inserted, static_cast<size_t>(a1), static_cast<size_t>(b0), static_cast<size_t>(b1 - b0));
        } else {
            solve(a0, s.x0, b0, s.y0);
            emit(Edit::same, static_cast<size_t>(s.x0), static_cast<size_t>(s.y0), static_cast<size_t>(s.x1 - s.x0));
            solve(s.x1, a1, s.y1, b1);
        }
        emit(Edit::same, static_cast<size_t>(a1), static_cast<size_t>(b1), static_cast<size_t>(suffix));
    }
};

}  // namespace

std::vector<EditRun> align_runs(std::span<const std::string_view> a, std::span<const std::string_view> b) {
    return align_runs(a, b, AlignLimits{});
}

std::vector<EditRun> align_runs(std::span<const std::string_view> a, std::span<const std::string_view> b,
                                const AlignLimits& limits) {
    Aligner al;
    size_t prefix = 0, suffix = 0;
    while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
    while (prefix + suffix < a.size() && prefix + suffix < b.size() &&
           a[a.size() - suffix - 1] == b[b.size() - suffix - 1]) {
        ++suffix;
    }
    const auto n = static_cast<int64_t>(a.size() - suffix), m = static_cast<int64_t>(b.size() - suffix);
    number_records(a.subspan(prefix, a.size() - prefix - suffix), b.subspan(prefix, b.size() - prefix - suffix), al.a,
                   al.b);
    al.base = prefix;
    // Distances up to 2 * half_limit are found; the paths meet by (n+m+1)/2.
    const size_t records = al.a.size() + al.b.size();
    const size_t half = limits.max_distance / 2 + limits.max_distance % 2;
    al.half_limit = static_cast<int64_t>(std::min(half, (records + 1) / 2));
    const uint64_t per_record = std::min<uint64_t>(limits.work_per_record, UINT64_MAX / 4 / (records + 1));
    al.work_left = std::min<uint64_t>(limits.work_base, UINT64_MAX / 4) + per_record * records;
    al.center = al.half_limit + 1;
    al.vf.assign(static_cast<size_t>(2 * al.half_limit + 3), 0);
    al.vb.assign(static_cast<size_t>(2 * al.half_limit + 3), 0);
    al.emit(Edit::same, 0, 0, prefix);
    al.solve(static_cast<int64_t>(prefix), n, static_cast<int64_t>(prefix), m);
    al.emit(Edit::same, a.size() - suffix, b.size() - suffix, suffix);
    // Between two same runs, the removed records form one range of a and the
    // inserted ones one range of b: show the removal first, as diffs do.
    std::vector<EditRun> out;
    for (size_t i = 0; i < al.out.size();) {
        if (al.out[i].kind == Edit::same) {
            out.push_back(al.out[i++]);
            continue;
        }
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
