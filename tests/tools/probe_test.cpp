// velmor-evidence probe: the library's runtime search told candidate by
// candidate, in-process from given inputs (no variable or recorded tree of
// this build gets in the way), then the tool itself run as a user runs it.
// Trees of their own:
//   <exe root>/a/b/                      the executable's folder
//   <exe root>/a/runtime/build/bin/Debug/ a build tree above it
//   <source root>/src/bridge             the recorded source directory
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/loader.h"
#include "platform/platform.h"
#include "probe.h"
#include "support/test_support.h"

namespace p = vd::platform;

namespace {

std::string join(std::string dir, std::initializer_list<std::string_view> parts) {
    for (std::string_view part : parts) dir = p::join_path(dir, part);
    return dir;
}

std::string random_bytes() {
    std::string bytes(4096, '\0');
    uint32_t x = 20270102;
    for (char& c : bytes) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

const std::string kNoneLine = "no runtime: every graphics call answers its default; ";

struct Trees {
    std::string exe_root = vt::make_temp_dir("probe_exe");
    std::string source_root = vt::make_temp_dir("probe_src");
    std::string exe_dir = join(exe_root, {"a", "b"});
    std::string beside = p::join_path(exe_dir, p::kRuntimeFileName);
    std::string above = join(exe_root, {"a", "runtime", "build", "bin", "Debug", p::kRuntimeFileName});
    std::string source_dir = join(source_root, {"src", "bridge"});
    std::string in_source = join(source_dir, {"..", "..", "runtime", "build", "bin", p::kRuntimeFileName});

    Trees() {
        EXPECT_TRUE(vt::make_dirs(exe_dir));
        EXPECT_TRUE(vt::make_dirs(source_dir));
    }
    ~Trees() {
        vt::remove_tree(exe_root);
        vt::remove_tree(source_root);
    }
    void put(const std::string& path, const std::string& bytes) {
        EXPECT_TRUE(vt::make_dirs(p::parent_directory(path).value()));
        vt::write_file(path, bytes);
    }
    void put_runtime(const std::string& path, const std::string& variant) {
        put(path, vt::read_file(vt::fake_runtime(variant)));
    }
    vd::CandidateInputs inputs(std::optional<std::string> library_path = std::nullopt,
                               std::optional<std::string> dll_path = std::nullopt) const {
        return {std::move(library_path), std::move(dll_path), p::join_path(exe_dir, "host"), source_dir};
    }
};

// The lines that are not "missing ...", and whether the search went through
// to the end (the bare name, the last candidate here, was listed).
struct Told {
    std::vector<std::string> lines;
    bool listed_bare_name = false;
    size_t missing = 0;
};

Told told(const std::string& text) {
    Told t;
    for (const std::string& line : vt::text_lines(text)) {
        if (line.rfind("missing ", 0) == 0) {
            ++t.missing;
            if (line.rfind(std::string("missing ") + p::kRuntimeFileName + "  (", 0) == 0) t.listed_bare_name = true;
        } else {
            t.lines.push_back(line);
        }
    }
    return t;
}

TEST(Probe, EachCandidateAndWhyItFailed) {
    Trees t;
    const std::string head = "runtime search for an executable in " + t.exe_dir;
    const std::string abi2 = vt::fake_runtime("abi2");

    {  // Nothing anywhere: every candidate missing, the search's own failure text.
        vd::CandidateInputs in = t.inputs();
        ve::ProbeResult r = ve::probe_runtime_search(in);
        Told got = told(r.text);
        EXPECT_FALSE(r.found);
        EXPECT_TRUE(got.listed_bare_name);
        EXPECT_EQ(vt::text_lines(r.text).at(1), "missing " + t.beside + "  (beside the executable)");
        EXPECT_EQ(got.lines, (std::vector<std::string>{
                                 head, kNoneLine + "velmor_jit_gfx_load_sprite reports \"" +
                                           std::string(vd::kNoRuntimeFound) + "\""}));
    }
    {  // A variable naming a runtime of another ABI: named, with the check's text.
        ve::ProbeResult r = ve::probe_runtime_search(t.inputs("", abi2));
        const std::string why = "incompatible velmor graphics runtime " + abi2 + ": expected ABI 3, found 2";
        EXPECT_FALSE(r.found);
        EXPECT_EQ(told(r.text).lines,
                  (std::vector<std::string>{head, "failed  " + abi2 + "  (VELMOR_RUNTIME_DLL_PATH)", "        " + why,
                                            kNoneLine + "velmor_jit_gfx_load_sprite reports \"" + why + "\""}));
        EXPECT_EQ(vt::text_lines(r.text).at(2), "missing   (VELMOR_RUNTIME_LIBRARY_PATH)");
    }

    // A file beside the executable that is no library.
    t.put(t.beside, random_bytes());
    {
        ve::ProbeResult r = ve::probe_runtime_search(t.inputs());
        Told got = told(r.text);
        EXPECT_FALSE(r.found);
        ASSERT_EQ(got.lines.size(), 4u) << r.text;
        EXPECT_EQ(got.lines[1], "failed  " + t.beside + "  (beside the executable)");
        const std::string load_failure = "failed to load dynamic library " + t.beside + ": ";
        EXPECT_EQ(got.lines[2].rfind("        " + load_failure, 0), 0u) << got.lines[2];
        EXPECT_EQ(got.lines[3], kNoneLine + "velmor_jit_gfx_load_sprite reports \"" + got.lines[2].substr(8) + "\"");
    }

    // A working runtime in the recorded source tree only: found last, and said to be the build machine's.
    t.put_runtime(t.in_source, "complete");
    {
        ve::ProbeResult r = ve::probe_runtime_search(t.inputs());
        Told got = told(r.text);
        EXPECT_TRUE(r.found);
        EXPECT_TRUE(got.listed_bare_name);
        ASSERT_EQ(got.lines.size(), 6u) << r.text;
        EXPECT_EQ(got.lines[1], "failed  " + t.beside + "  (beside the executable)");
        EXPECT_EQ(got.lines[3], "loaded  " + t.in_source + "  (the source tree that built this library)");
        EXPECT_EQ(got.lines[4], "the graphics calls go to the runtime loaded above");
        EXPECT_EQ(got.lines[5].rfind("note: only the machine that built this library has that file", 0), 0u);
    }

    // One in a build tree above the executable comes first; the search stops there.
    t.put_runtime(t.above, "complete");
    {
        ve::ProbeResult r = ve::probe_runtime_search(t.inputs());
        Told got = told(r.text);
        EXPECT_TRUE(r.found);
        EXPECT_FALSE(got.listed_bare_name);
        ASSERT_EQ(got.lines.size(), 5u) << r.text;
        EXPECT_EQ(got.lines[3], "loaded  " + t.above + "  (build tree above the executable)");
        EXPECT_EQ(got.lines[4], "the graphics calls go to the runtime loaded above");
        // The three of the executable's own folder, then a/runtime/build/bin and its Release.
        EXPECT_EQ(got.missing, 5u) << r.text;
    }

    // A working one beside the executable: the first candidate wins.
    t.put_runtime(t.beside, "complete");
    {
        ve::ProbeResult r = ve::probe_runtime_search(t.inputs(abi2));
        EXPECT_TRUE(r.found);
        EXPECT_EQ(r.text, head + "\nloaded  " + t.beside + "  (beside the executable)\n" +
                              "the graphics calls go to the runtime loaded above\n");
    }
}

// The command: the folder may be relative (to the current directory), the
// process's variables count, the output is the text above, byte for byte.
TEST(Probe, TheCommand) {
    Trees t;
    const std::string tool = p::join_path(vt::this_executable_dir(), VELMOR_EVIDENCE_TOOL_NAME);
    const std::vector<vt::EnvChange> no_vars = {{vd::kRuntimeLibraryPathVar, std::nullopt},
                                                {vd::kRuntimeDllPathVar, std::nullopt}};
    const std::string head = "runtime search for an executable in " + t.exe_dir + "\n";

    t.put_runtime(t.beside, "complete");
    vt::ProcessResult r = vt::run_process(tool, {"probe", p::join_path("a", "b")}, no_vars, t.exe_root);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, head + "loaded  " + t.beside + "  (beside the executable)\n" +
                         "the graphics calls go to the runtime loaded above\n");

    // Beside it a runtime of another ABI; the variable names a working one.
    t.put_runtime(t.beside, "abi2");
    const std::string good = vt::fake_runtime("complete");
    r = vt::run_process(tool, {"probe", t.exe_dir}, {{vd::kRuntimeLibraryPathVar, good}, no_vars[1]});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, head + "failed  " + t.beside + "  (beside the executable)\n        incompatible velmor graphics runtime " +
                         t.beside + ": expected ABI 3, found 2\nloaded  " + good +
                         "  (VELMOR_RUNTIME_LIBRARY_PATH)\nthe graphics calls go to the runtime loaded above\n");

    // No runtime: exit 1 (unless this machine's own source tree has one).
    t.put(t.beside, "");
    r = vt::run_process(tool, {"probe", t.exe_dir}, {{vd::kRuntimeLibraryPathVar, ""}, no_vars[1]});
    EXPECT_EQ(r.exit_code, r.out.find("(the source tree that built this library)") == std::string::npos ? 1 : 0)
        << r.out;
    EXPECT_NE(r.out.find("failed  " + t.beside + "  (beside the executable)\n        failed to load dynamic library "),
              std::string::npos)
        << r.out;

    const std::string nowhere = p::join_path(t.exe_root, "nowhere");
    r = vt::run_process(tool, {"probe", nowhere}, {{vd::kRuntimeLibraryPathVar, good}, no_vars[1]});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("runtime search for an executable in " + nowhere + " (no such folder)\nmissing ", 0), 0u)
        << r.out;

    for (const std::vector<std::string>& bad : {std::vector<std::string>{"probe", "a", "b"}, {"probe", "--x"}}) {
        r = vt::run_process(tool, bad);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("usage: velmor-evidence probe [DIR]"), std::string::npos) << r.err;
    }
}

}  // namespace
