/*
 * Rewrites paths into one spelling so that they can be compared as text. Rules and paths both go
 * through path_separators, so the two sides of a match have the same form. add_path_map keeps the
 * rules sorted, which lets normalise_path stop at the first one that fits.
 */
#include "normalise.h"

#include <algorithm>

namespace ve {

std::string path_separators(std::string_view path) {
    std::string out(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    if (out.size() >= 2 && out[1] == ':' && ((out[0] >= 'a' && out[0] <= 'z') || (out[0] >= 'A' && out[0] <= 'Z'))) {
        out.erase(0, 2);
    }
    return out;
}

bool add_path_map(PathRules& rules, std::string_view spec) {
    const size_t eq = spec.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    PathMap map{path_separators(spec.substr(0, eq)), path_separators(spec.substr(eq + 1))};
    while (map.from.size() > 1 && map.from.back() == '/') map.from.pop_back();
    // An OLD of just "C:" is empty once the drive is dropped, and an empty prefix would match
    // every path.
    if (map.from.empty()) return false;
    while (map.to.size() > 1 && map.to.back() == '/') map.to.pop_back();
    rules.maps.push_back(std::move(map));
    // Stable, so of two rules with an equally long OLD the earlier one stays in front.
    std::stable_sort(rules.maps.begin(), rules.maps.end(),
                     [](const PathMap& x, const PathMap& y) { return x.from.size() > y.from.size(); });
    return true;
}

std::string normalise_path(std::string_view path, const PathRules& rules) {
    std::string out = path_separators(path);
    for (const PathMap& map : rules.maps) {
        const bool prefix = out.compare(0, map.from.size(), map.from) == 0;
        // The match must end at a component: /src/a fits /src/a/x but not /src/ab. A rule for "/"
        // already ends in its slash.
        const bool whole = prefix && (out.size() == map.from.size() || out[map.from.size()] == '/' || map.from == "/");
        if (whole) {
            out.replace(0, map.from.size(), map.to);
            break;
        }
    }
    if (rules.last_component) {
        const size_t slash = out.rfind('/');
        if (slash != std::string::npos) out.erase(0, slash + 1);
    }
    return out;
}

}  // namespace ve
