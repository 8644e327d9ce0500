// What replay does with the paths an evidence file names: a dump path
// becomes a safe file name inside the output directory, and an asset path
// is refused unless it names a regular local file.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace ve {

// Windows' path rules (drives, UNC, device names) apply to asset paths.
#if defined(_WIN32)
inline constexpr bool kWindowsPaths = true;
#else
inline constexpr bool kWindowsPaths = false;
#endif

// The file name a recorded dump path gets inside the output directory; it
// always passes is_safe_file_name. A name that is safe already stays as it
// is. Otherwise: the last component (after '/' or '\'), without drive
// prefixes, each run of other bytes than [A-Za-z0-9._-] as one '_', no
// leading or trailing dots, a device stem prefixed by '_', the event's
// extension added when it lacks it, and cut to the bound (the extension
// kept). Nothing left gives "dump.png" / "dump.bmp". Unique without case
// against `used` (lowercase names) by "-2", "-3", ... before the extension;
// adds the answer's lowercase form to `used`.
std::string dump_name(std::string_view recorded_path, bool png, std::set<std::string>& used);

// Why the path may not be opened, by its text alone: on Windows rules, a
// device-namespace path (\\.\, \\?\, \??\ with either separator), a UNC
// path (\\server\share, unless allow_remote) or a component naming a
// device (NUL, CON, COM1.txt ...). Nothing when it may be looked at.
std::optional<std::string> path_text_refusal(std::string_view path, bool windows, bool allow_remote);

// path_text_refusal under this platform's rules, then the file's type from
// its status (nothing is opened): a directory, FIFO, socket or device is
// refused. A missing file is not: the runtime answers it as it always has.
std::optional<std::string> asset_path_refusal(const std::string& path, bool allow_remote);

}  // namespace ve
