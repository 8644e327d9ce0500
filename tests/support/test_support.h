// Helpers for tests: environment changes, scratch directories and child
// processes, on both platforms.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vt {

void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

// A fresh, empty directory under the system's temporary directory.
std::string make_temp_dir(const std::string& tag);

std::string path_join(const std::string& a, const std::string& b);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool copy_file(const std::string& from, const std::string& to);
bool make_dirs(const std::string& path);
bool remove_tree(const std::string& path);

// Full path of the running test executable and of its directory.
std::string this_executable();
std::string this_executable_dir();

// The file of a fake graphics runtime variant built by tests/fixtures.
std::string fake_runtime(const std::string& variant);

// The lines of a text, without their line ends (LF or CR LF).
std::vector<std::string> text_lines(const std::string& text);

// A fake runtime's call log, read in steps: fresh() answers the lines
// logged since its previous call, without the runtime's own loading
// ("<variant> load" and the ABI query).
struct CallLog {
    std::string path;
    size_t seen = 0;
    std::vector<std::string> fresh();
};

struct ProcessResult {
    int exit_code = -1;
    std::string out;  // standard output, byte for byte
    std::string err;  // standard error
};

struct EnvChange {
    std::string name;
    std::optional<std::string> value;  // nullopt removes the variable
};

// Runs program with args, waits for it, and captures both streams.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<EnvChange>& env = {}, const std::string& cwd = "");

}  // namespace vt
