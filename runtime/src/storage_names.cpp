/*
 * Turns a name into a path component byte by byte, escaping what is not plain and giving up once
 * the result is too long.
 */
#include "storage_names.h"

namespace vg {

namespace {

bool is_device_name(const std::string& s) {
    static const char* const kNames[] = {"con", "prn", "aux", "nul"};
    for (const char* n : kNames)
        if (s == n) return true;
    // The exact size keeps "com10" from matching.
    return s.size() == 4 && (s.compare(0, 3, "com") == 0 || s.compare(0, 3, "lpt") == 0) && s[3] >= '0' &&
           s[3] <= '9';
}

void escape(std::string& out, unsigned char c) {
    static const char kHex[] = "0123456789ABCDEF";
    out += '%';
    // High nibble first: 'A' is 0x41 and becomes %41.
    out += kHex[c >> 4];
    out += kHex[c & 15];
}

}  // namespace

std::optional<std::string> encode_storage_name(const std::string& name) {
    if (name.empty()) return std::string("%00");
    std::string out;
    bool device = is_device_name(name);
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = (unsigned char)name[i];
        bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        // "aux" becomes "%61ux".
        if (plain && !(device && i == 0)) out += (char)c;
        else escape(out, c);
        // Counts escaped length: 40 escaped bytes fit, a 41st fails.
        if (out.size() > kMaxEncodedName) return std::nullopt;
    }
    return out;
}

}  // namespace vg
