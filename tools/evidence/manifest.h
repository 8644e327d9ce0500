// The replay manifest: what replay did, one line per record, written beside
// the dumped frames. Readers (report) trust the manifest, never replay's
// printed transcript, and take a frame's file name from it only when it is a
// safe file name: one component, no drive, no control byte, no device name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ve {

inline constexpr std::string_view kManifestName = "manifest.tsv";
inline constexpr std::string_view kManifestTag = "velmor-evidence.replay.v1";
// A safe name is at most this long (bytes).
inline constexpr size_t kMaxSafeNameBytes = 96;

// One replayed record. `file` is the dump's name inside the output directory
// (empty for other events and for refused dumps); `recorded` and `real` are
// the results as replay prints them ("absent" when the runtime lacks the
// entry point, "refused" when a budget or path rule stopped the call).
struct ManifestEntry {
    uint64_t record = 0;  // the record's line number in the evidence file
    std::string event;
    std::string file;
    std::string recorded;
    std::string real;
};

// Printable ASCII letters, digits, '-', '_' and '.', 1 to kMaxSafeNameBytes
// bytes, not starting with '.', not ending with '.', and no stem (the part
// before the first '.') that Windows reserves for a device (CON, PRN, AUX,
// NUL, COM0-9, LPT0-9, CONIN$, CONOUT$), compared without case.
bool is_safe_file_name(std::string_view name);

// The first line of a manifest, with its line feed.
std::string manifest_header();
// One entry as a line with its line feed: tab-separated record, event,
// file, recorded, real. Fields other than `record` must hold no tab, line
// feed or carriage return (the callers' texts are escaped already).
std::string manifest_line(const ManifestEntry& entry);

// A manifest's whole text into entries; nothing when the tag is missing, a
// line is malformed (field count, record number, a control byte), or a
// non-empty file field is not a safe file name. `why` says which line.
std::optional<std::vector<ManifestEntry>> parse_manifest(std::string_view text, std::string& why);

}  // namespace ve
