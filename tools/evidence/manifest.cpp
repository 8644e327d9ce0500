/*
 * Turns replay entries into tab-separated lines and reads such text back strictly. Writing checks
 * nothing, so the rules are enforced on reading: after the tag, each line must pass the field
 * count, the number check, field_ok and, when it names a file, is_safe_file_name. One bad line
 * rejects the whole text, so a caller gets either all entries or none plus a reason.
 */
#include "manifest.h"

#include <array>
#include <charconv>

namespace ve {

namespace {

// ASCII only, so the comparison of device names does not depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool same_without_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool reserved_device_stem(std::string_view stem) {
    static constexpr std::array<std::string_view, 4> plain{"con", "prn", "aux", "nul"};
    for (std::string_view d : plain)
        if (same_without_case(stem, d)) return true;
    // Exactly one digit must follow: com1 is reserved, com and com10 are not.
    if (stem.size() == 4 && (same_without_case(stem.substr(0, 3), "com") || same_without_case(stem.substr(0, 3), "lpt")) &&
        stem[3] >= '0' && stem[3] <= '9')
        return true;
    return same_without_case(stem, "conin$") || same_without_case(stem, "conout$");
}

bool field_ok(std::string_view f) {
    // Read as unsigned, because UTF-8 bytes from 0x80 up would be negative in a signed char and
    // fail the test against 0x20.
    for (unsigned char c : f)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace

bool is_safe_file_name(std::string_view name) {
    // The empty test comes first: front and back may not be called on an empty view.
    if (name.empty() || name.size() > kMaxSafeNameBytes || name.front() == '.' || name.back() == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
        if (!ok) return false;
    }
    // Only the part before the first dot counts, so nul.tar.png is refused for its stem nul.
    // Without a dot, find gives npos and the whole name is the stem.
    return !reserved_device_stem(name.substr(0, name.find('.')));
}

std::string manifest_header() { return std::string(kManifestTag) + "\n"; }

std::string manifest_line(const ManifestEntry& e) {
    std::string out = std::to_string(e.record);
    // parse_manifest reads these fields by position, so a change of order here needs the same
    // change there.
    for (const std::string* f : {&e.event, &e.file, &e.recorded, &e.real}) {
        out += '\t';
        out += *f;
    }
    out += '\n';
    return out;
}

std::optional<std::vector<ManifestEntry>> parse_manifest(std::string_view text, std::string& why) {
    std::vector<ManifestEntry> entries;
    uint64_t number = 0;
    bool tagged = false;
    while (!text.empty()) {
        ++number;
        const size_t end = text.find('\n');
        // A last line without its line feed may have been cut short, so it is refused even if it
        // would parse.
        if (end == std::string_view::npos) {
            why = "line " + std::to_string(number) + ": no final line feed";
            return std::nullopt;
        }
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (!tagged) {
            if (line != kManifestTag) {
                why = "line 1: not a replay manifest";
                return std::nullopt;
            }
            tagged = true;
            continue;
        }
        std::array<std::string_view, 5> f;
        size_t count = 0, at = 0;
        // Splits at tabs and keeps empty fields. A fifth tab brings the loop round with the array
        // full; count then becomes 6, which the check below rejects, and nothing is written past
        // f.
        for (;;) {
            const size_t tab = line.find('\t', at);
            if (count == f.size()) {
                count = f.size() + 1;
                break;
            }
            f[count++] = line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at);
            if (tab == std::string_view::npos) break;
            at = tab + 1;
        }
        ManifestEntry e;
        const auto [ptr, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), e.record);
        // The number must fill its field: 12x stops at the x and is refused, and a value beyond 64
        // bits sets ec.
        bool ok = count == f.size() && ec == std::errc() && ptr == f[0].data() + f[0].size() && !f[0].empty();
        for (size_t i = 1; ok && i < f.size(); ++i) ok = field_ok(f[i]);
        if (ok && !f[2].empty()) ok = is_safe_file_name(f[2]);
        if (!ok) {
            why = "line " + std::to_string(number) + ": malformed entry";
            return std::nullopt;
        }
        e.event = f[1];
        e.file = f[2];
        e.recorded = f[3];
        e.real = f[4];
        entries.push_back(std::move(e));
    }
    // Only a text of no bytes gets here untagged; a wrong first line has already returned.
    if (!tagged) {
        why = "empty manifest";
        return std::nullopt;
    }
    return entries;
}

}  // namespace ve
