// Evidence records written by hand, as the library writes them.
#pragma once

#include <string>
#include <vector>

namespace evr {

inline std::string hex(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// The tag, then the items, tab-separated, and the line feed.
inline std::string record(const std::vector<std::string>& items) {
    std::string line = "velmor.asset_extern.v1";
    for (const auto& i : items) line += "\t" + i;
    return line + "\n";
}

}  // namespace evr
