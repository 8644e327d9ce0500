#include "align.h"

#include <algorithm>

namespace ve {

// Plain dynamic programming over the whole table: quadratic in time and
// memory, for small inputs only.
std::vector<Edit> align(std::span<const std::string> a, std::span<const std::string> b) {
    const size_t n = a.size(), m = b.size();
    std::vector<std::vector<size_t>> lcs(n + 1, std::vector<size_t>(m + 1, 0));
    for (size_t i = n; i-- > 0;) {
        for (size_t j = m; j-- > 0;) lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
    std::vector<Edit> out;
    size_t i = 0, j = 0;
    while (i < n || j < m) {
        if (i < n && j < m && a[i] == b[j]) {
            out.push_back({Edit::same, i++, j++});
        } else if (j < m && (i == n || lcs[i][j + 1] >= lcs[i + 1][j])) {
            out.push_back({Edit::inserted, i, j++});
        } else {
            out.push_back({Edit::removed, i++, j});
        }
    }
    return out;
}

}  // namespace ve
