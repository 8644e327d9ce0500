#include "replay_paths.h"

#include <filesystem>
#include <system_error>

#include "manifest.h"

namespace ve {

namespace {

namespace fs = std::filesystem;

bool plain_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool separator(char c) { return c == '/' || c == '\\'; }

std::string lowercase(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// A stem Windows takes for a device: what is_safe_file_name refuses only
// for that reason, and COM/LPT with a superscript digit.
bool device_stem(std::string_view stem) {
    if (stem.empty()) return false;
    if (!is_safe_file_name(stem) && is_safe_file_name("_" + std::string(stem))) return true;
    if (stem.size() != 5) return false;
    const std::string head = lowercase(stem.substr(0, 3)), tail(stem.substr(3));
    return (head == "com" || head == "lpt") && (tail == "\xc2\xb9" || tail == "\xc2\xb2" || tail == "\xc2\xb3");
}

bool ends_with_without_case(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && lowercase(s.substr(s.size() - tail.size())) == tail;
}

// Whatever is left of a hostile name, reduced to the safe alphabet.
std::string reduced(std::string_view path, bool png) {
    const size_t cut = path.find_last_of("/\\");
    std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
    while (name.size() >= 2 && letter(name[0]) && name[1] == ':') name.remove_prefix(2);
    std::string out;
    for (char c : name) {
        if (plain_byte(c)) {
            out += c;
        } else if (out.empty() || out.back() != '_') {
            out += '_';
        }
    }
    const size_t first = out.find_first_not_of('.');
    if (first == std::string::npos) return {};
    out.erase(0, first);
    out.erase(out.find_last_not_of('.') + 1);
    const std::string_view ext = png ? ".png" : ".bmp";
    if (!ends_with_without_case(out, ext)) out += ext;
    // A device stem keeps its meaning with any extension ("NUL.png").
    if (device_stem(out.substr(0, out.find('.')))) out.insert(0, "_");
    return out;
}

// stem + suffix + ext cut to the bound, the stem giving way.
std::string bounded(const std::string& stem, const std::string& suffix, const std::string& ext) {
    const size_t room = kMaxSafeNameBytes - std::min(kMaxSafeNameBytes - 1, suffix.size() + ext.size());
    std::string s = stem.substr(0, room);
    return s + suffix + ext;
}

}  // namespace

std::string dump_name(std::string_view recorded_path, bool png, std::set<std::string>& used) {
    std::string name = std::string(recorded_path);
    if (!is_safe_file_name(name)) {
        const size_t cut = name.find_last_of("/\\");
        const std::string last = cut == std::string::npos ? name : name.substr(cut + 1);
        name = is_safe_file_name(last) ? last : reduced(recorded_path, png);
    }
    if (name.empty()) name = png ? "dump.png" : "dump.bmp";
    // The extension: from the last dot that is not the first byte, at most
    // a sixth of the bound (a longer one is part of the stem).
    size_t dot = name.find_last_of('.');
    if (dot == 0 || dot == std::string::npos || name.size() - dot > kMaxSafeNameBytes / 6) dot = name.size();
    const std::string stem = name.substr(0, dot), ext = name.substr(dot);
    std::string candidate = bounded(stem, "", ext);
    for (int k = 2; used.count(lowercase(candidate)) || !is_safe_file_name(candidate); ++k) {
        candidate = bounded(stem, "-" + std::to_string(k), ext);
        // A cut that leaves no safe stem (it ends up a device name, say).
        if (!is_safe_file_name(candidate)) candidate = bounded("dump", "-" + std::to_string(k), png ? ".png" : ".bmp");
    }
    used.insert(lowercase(candidate));
    return candidate;
}

std::optional<std::string> path_text_refusal(std::string_view path, bool windows, bool allow_remote) {
    if (!windows) return std::nullopt;
    if (path.size() >= 4 && separator(path[0]) && path[1] == '?' && path[2] == '?' && separator(path[3]))
        return "a device-namespace path";
    if (path.size() >= 2 && separator(path[0]) && separator(path[1])) {
        // "\\.\" and "\\?\" (a long local path or a device, alike) and their
        // bare forms.
        if (path.size() >= 3 && (path[2] == '.' || path[2] == '?') && (path.size() == 3 || separator(path[3])))
            return "a device-namespace path";
        if (!allow_remote) return "a remote (UNC) path; --allow-remote allows it";
    }
    // Any component whose stem Windows takes for a device, whatever follows
    // it (NUL, con.png, COM1:, "aux .txt").
    size_t at = 0;
    if (path.size() >= 2 && letter(path[0]) && path[1] == ':') at = 2;
    while (at <= path.size()) {
        size_t end = at;
        while (end < path.size() && !separator(path[end])) ++end;
        std::string_view part = path.substr(at, end - at);
        part = part.substr(0, part.find_first_of(".:"));
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (device_stem(part)) return "a device name";
        at = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> asset_path_refusal(const std::string& path, bool allow_remote) {
    if (auto why = path_text_refusal(path, kWindowsPaths, allow_remote)) return why;
    if (path.empty()) return std::nullopt;
    std::error_code ec;
    fs::file_status st;
    try {
        st = fs::status(fs::path(path), ec);
    } catch (const std::exception&) {  // not a name this system can convert
        return "not a file name this system reads";
    }
    switch (st.type()) {
        case fs::file_type::regular:
        case fs::file_type::not_found: return std::nullopt;
        case fs::file_type::directory: return "not a regular file: a directory";
        case fs::file_type::fifo: return "not a regular file: a FIFO";
        case fs::file_type::socket: return "not a regular file: a socket";
        case fs::file_type::block:
        case fs::file_type::character: return "not a regular file: a device";
        case fs::file_type::none: return "not a regular file: its type cannot be read (" + ec.message() + ")";
        default: return "not a regular file";
    }
}

}  // namespace ve
