// Path normalisation for diff, so that the records of two checkouts, and of
// the Linux and Windows builds of one guest run, compare equal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ve {

struct PathMap {
    std::string from;  // normalised, no trailing slash
    std::string to;
};

struct PathRules {
    std::vector<PathMap> maps;  // longest `from` first
    bool last_component = false;
};

// Backslashes become slashes and a leading drive letter ("C:") is dropped.
std::string path_separators(std::string_view path);

// Adds an OLD=NEW rule; false when the text has no '=' or OLD is empty.
bool add_path_map(PathRules& rules, std::string_view spec);

// The path as diff compares it: separators, then the longest map whose OLD
// is a whole leading part of it (up to a slash or the end), then, with
// last_component, only what follows the last slash.
std::string normalise_path(std::string_view path, const PathRules& rules);

}  // namespace ve
