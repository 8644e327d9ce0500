// The helpers that need nothing of the OS beyond the standard library; the
// rest live in test_support_posix.cpp and test_support_win32.cpp.
#include "support/test_support.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace vt {

namespace {
// Atomic, so that threads asking for a directory at the same time draw different numbers.
std::atomic<int> g_counter{0};
}  // namespace

// The process id keeps parallel test programs apart and the counter keeps calls within one apart:
// tag "proc" in process 4242 gives velmor_proc_4242_0, then the next number. create_directories
// answers false for a directory that already exists, so a leftover of an earlier process with the
// same id is passed over.
std::string make_temp_dir(const std::string& tag) {
    fs::path base = fs::temp_directory_path();
    const unsigned long pid = process_id();
    for (;;) {
        fs::path p = base / ("velmor_" + tag + "_" + std::to_string(pid) + "_" + std::to_string(g_counter++));
        std::error_code ec;
        if (fs::create_directories(p, ec)) return p.string();
    }
}

std::string path_join(const std::string& a, const std::string& b) { return (fs::path(a) / b).string(); }

std::string read_file(const std::string& path) {
    std::ifstream in(fs::path(path), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(fs::path(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}

bool copy_file(const std::string& from, const std::string& to) {
    std::error_code ec;
    return fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
}

// Asks is_directory at the end because create_directories also answers false when the directory
// was there before, which counts as success here.
bool make_dirs(const std::string& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    return fs::is_directory(path, ec);
}

// A path that does not exist is no error to remove_all, so the answer is then true.
bool remove_tree(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    return !ec;
}

std::string this_executable_dir() { return fs::path(this_executable()).parent_path().string(); }

std::string fake_runtime(const std::string& variant) {
    fs::path build = fs::path(this_executable_dir()).parent_path();
    return (build / "fixtures" / ("fake_runtime_" + variant + shared_library_suffix())).string();
}

std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Only one CR is dropped; an empty line stays in the result as an empty string.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

std::vector<std::string> CallLog::fresh() {
    std::vector<std::string> all = text_lines(read_file(path));
    std::vector<std::string> out;
    for (size_t i = seen; i < all.size(); ++i) {
        const std::string& line = all[i];
        // The text after the first space is the call. Without a space, npos + 1 wraps to 0 and the
        // whole line is compared.
        const std::string call = line.substr(line.find(' ') + 1);
        if (call != "load" && call != "velmor_graphics_runtime_abi_version") out.push_back(line);
    }
    // Counts the skipped loading lines too, and does not step back if the log has become shorter.
    seen = std::max(seen, all.size());
    return out;
}

}  // namespace vt
