// The few operating-system services the runtime needs, with one
// implementation per platform (os_posix.cpp, os_win32.cpp). Paths are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace vg::os {

// What poll_reload compares: a file counts as changed when either differs.
struct FileStamp {
    bool exists = false;
    int64_t mtime_ns = 0;
    int64_t size = 0;
    bool operator==(const FileStamp&) const = default;
};

// The whole file, or nothing when it cannot be read, exceeds max_bytes or is
// not a regular file. A FIFO, device, pipe or directory is refused without
// an open that could block (on Windows, device paths and reserved device
// names are not opened at all).
std::optional<std::vector<uint8_t>> read_file(const std::string& path, size_t max_bytes);
// Does not exist for the paths read_file refuses by their name alone.
FileStamp stat_file(const std::string& path);

// Writes a sibling temporary file, flushes it to disk and renames it over
// path, so readers see either the old or the new content, never a mix.
bool write_file_atomic(const std::string& path, const void* data, size_t len);

bool make_dirs(const std::string& path);
// A file opened for binary writing (truncated), or null.
FILE* open_for_write(const std::string& path);

// Value of an environment variable; unset and empty both give nothing.
std::optional<std::string> get_env(const char* name);
// The platform's per-user data directory joined with "velmor", or "".
std::string user_data_dir();
char path_separator();

// The system clipboard as CF_TEXT bytes; has_system_clipboard() is false
// where there is none and the caller keeps its own.
bool has_system_clipboard();
std::optional<std::string> clipboard_read();
bool clipboard_write(const std::string& text);

}  // namespace vg::os
