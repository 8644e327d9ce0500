// Files named like the graphics runtime that are no library the platform can
// load: random bytes, an empty file, and a real library built for another
// machine. Each is a candidate that fails with the load failure text, after
// which the search goes on. One host process per search, in a tree of its own:
//   <root>/a/b/                           the host and the broken file
//   <root>/a/runtime/build/bin/Debug/     a working runtime, when there is one
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/loader.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace p = vd::platform;

namespace {

std::string join(std::string dir, std::initializer_list<std::string_view> parts) {
    for (std::string_view part : parts) dir = p::join_path(dir, part);
    return dir;
}

// The working fake runtime with its machine field rewritten to 64-bit ARM:
// a well-formed library that this machine cannot run.
std::string other_machine_library() {
    std::string lib = vt::read_file(vt::fake_runtime("complete"));
    auto put16 = [&](size_t at, uint16_t v) {
        lib[at] = static_cast<char>(v & 0xFF);
        lib[at + 1] = static_cast<char>(v >> 8);
    };
#if defined(_WIN32)
    // PE: e_lfanew at 0x3C; the COFF header's Machine follows "PE\0\0".
    size_t pe = static_cast<unsigned char>(lib.at(0x3C)) | (static_cast<unsigned char>(lib.at(0x3D)) << 8);
    EXPECT_EQ(lib.substr(pe, 4), std::string("PE\0\0", 4));
    put16(pe + 4, 0xAA64);
#else
    // ELF: e_machine at offset 18.
    EXPECT_EQ(lib.substr(0, 4), "\x7f" "ELF");
    put16(18, 183);
#endif
    return lib;
}

std::string broken_file(const std::string& kind) {
    if (kind == "random") {
        std::mt19937 gen(20261222);
        std::string bytes(8192, '\0');
        for (char& c : bytes) c = static_cast<char>(gen() & 0xFF);
        return bytes;
    }
    if (kind == "empty") return "";
    return other_machine_library();
}

struct Search {
    std::string root = vt::make_temp_dir("faults_runtime");
    std::string exe_dir = join(root, {"a", "b"});
    std::string broken = p::join_path(exe_dir, p::kRuntimeFileName);

    explicit Search(const std::string& kind) {
        EXPECT_TRUE(vt::make_dirs(exe_dir));
        EXPECT_TRUE(vt::copy_file(p::join_path(vt::this_executable_dir(), VELMOR_SCENARIO_HOST_NAME),
                                  p::join_path(exe_dir, VELMOR_SCENARIO_HOST_NAME)));
        vt::write_file(broken, broken_file(kind));
    }
    ~Search() { vt::remove_tree(root); }

    void add_working_runtime() {
        std::string dir = join(root, {"a", "runtime", "build", "bin", "Debug"});
        EXPECT_TRUE(vt::make_dirs(dir));
        EXPECT_TRUE(vt::copy_file(vt::fake_runtime("complete"), p::join_path(dir, p::kRuntimeFileName)));
    }

    std::string run() {
        std::vector<std::string> args = {"--source-dir", join(root, {"s", "x", "y"}), "search"};
        vt::ProcessResult r = vt::run_process(p::join_path(exe_dir, VELMOR_SCENARIO_HOST_NAME), args,
                                              {{vd::kRuntimeLibraryPathVar, std::nullopt},
                                               {vd::kRuntimeDllPathVar, std::nullopt},
                                               {"VELMOR_FAKE_RUNTIME_LOG", p::join_path(root, "log")}},
                                              root);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::string out = r.out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }
};

const char* const kKinds[] = {"random", "empty", "other_machine"};

TEST(RuntimeFiles, BrokenFileFailsWithTheLoadFailureText) {
    for (const char* kind : kKinds) {
        Search s(kind);
        std::string out = s.run();
        std::string prefix = "failed failed to load dynamic library " + s.broken + ": ";
        ASSERT_EQ(out.rfind(prefix, 0), 0u) << kind << ": " << out;
        std::string os_part = out.substr(prefix.size());
#if defined(_WIN32)
        std::smatch m;
        ASSERT_TRUE(std::regex_search(os_part, m, std::regex(R"(\(os error (\d+)\)$)"))) << kind << ": " << out;
        EXPECT_EQ(os_part, p::describe_os_error(static_cast<uint32_t>(std::stoul(m[1].str())))) << kind;
#else
        EXPECT_FALSE(os_part.empty()) << kind;
#endif
        EXPECT_EQ(out.find('\n'), std::string::npos) << kind << ": " << out;
    }
}

TEST(RuntimeFiles, SearchGoesOnPastABrokenFile) {
    for (const char* kind : kKinds) {
        Search s(kind);
        s.add_working_runtime();
        EXPECT_EQ(s.run(), "loaded tag 1") << kind;
    }
}

}  // namespace
