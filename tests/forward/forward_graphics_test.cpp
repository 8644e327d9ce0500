// The graphics and text exports in one process against the complete fake
// runtime in echo mode (integer results are an argument, measurements its
// bit pattern), which records every call it receives.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/guest_exports.h"
#include "bridge/evidence.h"
#include "bridge/loader.h"
#include "core/fnv.h"
#include "platform/platform.h"
#include "aliases.h"
#include "call_table.h"
#include "support/guest_texts.h"
#include "support/test_support.h"

namespace p = vd::platform;

namespace {

// Offsets from kBase name both texts and stores, and state persists from test to test, so each
// keeps one use: texts lie between 1 and 60, slots start at 300, and 97 to 99 stay unregistered as
// unknown handles.
constexpr int32_t kBase = 0x47000000;
// These four keys select a member's array under the id of its owner, as in array_load(runs,
// kHandleKey, 2). They are written out as numbers, so the array checks fail if the loaders begin
// to store under different keys.
constexpr int32_t kHandleKey = 0x2E7FCBD3;
// The value lies above 0x7FFFFFFF, so it needs the cast and is negative as an int32.
constexpr int32_t kWidthKey = static_cast<int32_t>(0x95876E1Fu);
constexpr int32_t kHeightKey = static_cast<int32_t>(0xD5BDBB42u);
constexpr int32_t kFontKey = 0x274E1290;

// Holds the runtime log and the evidence files, and is removed with them when the tests end.
std::string g_dir;
vt::CallLog g_calls;

// Set before the first forwarding call of the process.
struct FakeRuntime : testing::Environment {
    // Runs once, ahead of the first test, and leaves evidence switched off; the Evidence fixture
    // turns it on for its own tests.
    void SetUp() override {
        g_dir = vt::make_temp_dir("forward_graphics");
        g_calls.path = vt::path_join(g_dir, "runtime.log");
        vt::set_env(vd::kRuntimeLibraryPathVar, vt::fake_runtime("complete"));
        vt::unset_env(vd::kRuntimeDllPathVar);
        vt::set_env("VELMOR_FAKE_RUNTIME_LOG", g_calls.path);
        // In echo mode a result is derived from an argument, so one check covers both directions:
        // what went in must come back unchanged.
        vt::set_env("VELMOR_FAKE_ECHO", "1");
        vt::unset_env(vd::kEvidenceVariable);
    }
    void TearDown() override { vt::remove_tree(g_dir); }
};
testing::Environment* const g_fake_runtime = testing::AddGlobalTestEnvironment(new FakeRuntime);

// The runtime calls that arrived since the previous call of this function.
std::vector<std::string> runtime_calls() { return g_calls.fresh(); }

// Ends the text at its first NUL, so texts with a NUL inside are made with buffer.
int32_t literal(int32_t n, const char* text) { return vt::guest_literal(kBase + n, text); }
int32_t buffer(int32_t n, const std::string& bytes) { return vt::guest_buffer(kBase + n, bytes); }

// Keeps the exact bits, which a numeric conversion of the integer would not.
float from_bits(uint32_t b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

// Renders a float as the decimal value of its 32 bits, so 1.0 becomes "bits 1065353216". Compared
// as text, a NaN equals itself and -0.0 differs from 0.0, neither of which holds for a float
// comparison.
std::string bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return "bits " + std::to_string(b);
}

// Reads the same 32 bits as signed, so 0x80000000 becomes -2147483648.
int32_t as_i32(uint32_t b) { return static_cast<int32_t>(b); }

// Results are turned into strings so that integers, floats and exports without a result fit one
// table. The fake echoes the font size or handle for most integer results, while the dumps and the
// sprite load answer the fixed numbers 11, 12 and 101.
TEST(GraphicsForward, ArgumentsAndResultsPassUnchanged) {
    const int32_t font_path = literal(1, "fonts/a.ttf");
    const int32_t word = literal(2, "h\xc3\xa9llo");
    const int32_t sprite_path = buffer(3, "a.png");
    const int32_t shot = literal(4, "shot.bmp");
    // Two patterns that arithmetic or a float comparison could lose. The first is sent as the font
    // argument 2143363909 and must return as the same NaN, payload included.
    const uint32_t nan_payload = 0x7fc12345u, minus_zero = 0x80000000u;
    vt::check_calls<std::string>(g_calls, {
        {"poll_reload", [] { return std::to_string(velmor_jit_gfx_poll_reload(-5)); }, "-5",
         {"complete velmor_gfx_poll_reload -5"}},
        {"load_font", [&] { return std::to_string(velmor_jit_load_font(font_path, -3)); }, "-3",
         {"complete velmor_load_font fonts/a.ttf -3"}},
        {"cache_text", [&] { return std::to_string(velmor_jit_gfx_cache_text(-9, word)); }, "-9",
         {"complete velmor_gfx_cache_text -9 h\xc3\xa9llo"}},
        {"measure_text", [&] { return bits(velmor_jit_measure_text(as_i32(nan_payload), word)); },
         bits(from_bits(nan_payload)), {"complete velmor_measure_text 2143363909 h\xc3\xa9llo"}},
        {"measured", [&] { return bits(velmor_jit_gfx_measure_text_cached(as_i32(minus_zero))); },
         bits(from_bits(minus_zero)), {"complete velmor_gfx_measure_text_cached -2147483648"}},
        {"measured_height", [] { return bits(velmor_jit_gfx_measure_text_cached_height(1)); }, "bits 1",
         {"complete velmor_gfx_measure_text_cached_height 1"}},
        {"dump_bmp", [&] { return std::to_string(velmor_jit_gfx_dump_bmp(shot)); }, "11",
         {"complete velmor_gfx_dump_bmp shot.bmp"}},
        {"dump_png", [&] { return std::to_string(velmor_jit_gfx_dump_png(sprite_path)); }, "12",
         {"complete velmor_gfx_dump_png a.png"}},
        {"release_sprite", [] { velmor_jit_gfx_release_sprite(-4); return std::string(); }, "",
         {"complete velmor_gfx_release_sprite -4"}},
        {"load_sprite", [&] { return std::to_string(velmor_jit_gfx_load_sprite(sprite_path, 16, -8)); }, "101",
         {"complete velmor_gfx_load_sprite a.png 16 -8"}},
        // The shorter names behave as their targets.
        {"alias poll_reload", [] { return std::to_string(vt::alias_poll_reload(-6)); }, "-6",
         {"complete velmor_gfx_poll_reload -6"}},
        {"alias cache_text", [&] { return std::to_string(vt::alias_cache_text(8, word)); }, "8",
         {"complete velmor_gfx_cache_text 8 h\xc3\xa9llo"}},
        {"alias measured", [] { return bits(vt::alias_measure_text_cached(7)); }, "bits 7",
         {"complete velmor_gfx_measure_text_cached 7"}},
        {"alias measured_height", [] { return bits(vt::alias_measure_text_cached_height(9)); }, "bits 9",
         {"complete velmor_gfx_measure_text_cached_height 9"}},
    });
}

// Each export here answers zero when its text is unknown or holds a NUL; for the measurement that
// is "bits 0", which is +0.0. The empty lists require that no runtime call is made.
TEST(GraphicsForward, TextsThatAreNoCStringAnswerDefaultsWithoutACall) {
    const int32_t unknown = kBase + 99;
    // The explicit length of 3 keeps the NUL and the b; a plain C string would stop after the a
    // and be accepted.
    const int32_t with_nul = buffer(10, std::string("a\0b", 3));
    for (int32_t text : {unknown, with_nul}) {
        vt::check_calls<std::string>(g_calls, {
            {"dump_bmp", [&] { return std::to_string(velmor_jit_gfx_dump_bmp(text)); }, "0", {}},
            {"dump_png", [&] { return std::to_string(velmor_jit_gfx_dump_png(text)); }, "0", {}},
            {"load_font", [&] { return std::to_string(velmor_jit_load_font(text, 1)); }, "0", {}},
            {"measure_text", [&] { return bits(velmor_jit_measure_text(1, text)); }, "bits 0", {}},
            {"cache_text", [&] { return std::to_string(velmor_jit_gfx_cache_text(1, text)); }, "0", {}},
        });
    }
}

// Equal addresses show that a shorter name is the target itself and not a wrapper around it. This
// is checked twice, for the addresses this program was linked with and for the symbols looked up
// by name in the shared library.
TEST(GraphicsAliases, AreTheSameFunctions) {
#if defined(_WIN32)
    // On Windows the library is looked for beside the test program.
    std::string shared = p::join_path(vt::this_executable_dir(), VELMOR_DYNLOAD_FILE_NAME);
#else
    // Elsewhere it is looked for in the lib directory next to the one that holds the test program.
    std::string shared = p::join_path(p::join_path(p::parent_directory(vt::this_executable_dir()).value(), "lib"),
                                      VELMOR_DYNLOAD_FILE_NAME);
#endif
    vd::LibraryLoad lib = vd::load_dynamic_library(shared);
    ASSERT_NE(lib.handle, nullptr) << lib.failure;
    for (const vt::AliasPair& pair : vt::kAliases) {
        EXPECT_EQ(pair.alias_address, pair.target_address) << pair.alias;
        void* alias = vd::resolve_symbol(lib.handle, pair.alias).address;
        // Without this check, two names that are both missing would compare equal as null
        // pointers.
        ASSERT_NE(alias, nullptr) << pair.alias;
        EXPECT_EQ(alias, vd::resolve_symbol(lib.handle, pair.target).address) << pair.alias;
    }
}

// Covers both forms of the loaders: index -1 with count 0 stores into separate scalar members,
// while an index below count stores into one element of each member array. Both forms must make
// the same runtime calls.
TEST(CompositeLoaders, StoreWhatTheRuntimeAnswered) {
    const int32_t path = literal(20, "s.png");
    const int32_t text = literal(21, "hi");
    // The bits 0x42280000 are 1109917696 as an integer and 42.0 as a float. The fake returns the
    // font as the cached handle, then returns that handle's bits as width and height, so a single
    // value can be followed through the three calls.
    const int32_t font = static_cast<int32_t>(0x42280000u);  // echoed: handle, and 42.0 as each measurement
    // Drops calls still unread from earlier tests, so the exact lists below start clean.
    runtime_calls();

    // Scalar text run: members named by continuing the base's hash.
    const int32_t run = kBase + 300;
    // The order of the calls matters: the text is cached first, and both measurements use the
    // handle that this returned.
    ASSERT_EQ(velmor_jit_text_run_load_from(run, -1, 0, font, text), 1);
    EXPECT_EQ(velmor_jit_global_i32_load(vd::companion_id(run, ".font")), font);
    EXPECT_EQ(velmor_jit_global_i32_load(vd::companion_id(run, ".handle")), font);
    EXPECT_EQ(velmor_jit_global_f32_load(vd::companion_id(run, ".width")), 42.0f);
    EXPECT_EQ(velmor_jit_global_f32_load(vd::companion_id(run, ".height")), 42.0f);
    const std::vector<std::string> text_calls = {"complete velmor_gfx_cache_text 1109917696 hi",
                                                 "complete velmor_gfx_measure_text_cached 1109917696",
                                                 "complete velmor_gfx_measure_text_cached_height 1109917696"};
    EXPECT_EQ(runtime_calls(), text_calls);

    // Array text run: element `index` of the arrays keyed by member name.
    const int32_t runs = kBase + 301;
    // Index 2 is the last valid one for a count of 3.
    ASSERT_EQ(velmor_jit_text_run_load_from(runs, 2, 3, font, text), 1);
    EXPECT_EQ(velmor_jit_global_i32_array_load(runs, kFontKey, 2), font);
    EXPECT_EQ(velmor_jit_global_i32_array_load(runs, kHandleKey, 2), font);
    EXPECT_EQ(velmor_jit_global_f32_array_load(runs, kWidthKey, 2), 42.0f);
    EXPECT_EQ(velmor_jit_global_f32_array_load(runs, kHeightKey, 2), 42.0f);
    EXPECT_EQ(runtime_calls(), text_calls);

    // A sprite slot loaded twice: the runtime answers 101 both times, and the
    // first load's reference is released once, after the second load.
    const int32_t slot = kBase + 302;
    // Both rounds use the same slot, so the second finds handle 101 already stored. The members
    // are checked each time, since the release must not clear what the second load has just
    // written.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(velmor_jit_sprite_load_from(slot, -1, 0, path, 16, 8), 1);
        EXPECT_EQ(velmor_jit_global_i32_load(vd::companion_id(slot, ".handle")), 101);
        EXPECT_EQ(velmor_jit_global_i32_load(vd::companion_id(slot, ".width")), 16);
        EXPECT_EQ(velmor_jit_global_i32_load(vd::companion_id(slot, ".height")), 8);
    }
    // Two loads but one release: the first round found no earlier handle in the slot to give back.
    EXPECT_EQ(runtime_calls(),
              (std::vector<std::string>{"complete velmor_gfx_load_sprite s.png 16 8",
                                        "complete velmor_gfx_load_sprite s.png 16 8",
                                        "complete velmor_gfx_release_sprite 101"}));

    const int32_t slots = kBase + 303;
    // The array form with a single element. The slot was empty, so the load is the only call.
    ASSERT_EQ(velmor_jit_sprite_load_from(slots, 0, 1, path, 4, 2), 1);
    EXPECT_EQ(velmor_jit_global_i32_array_load(slots, kHandleKey, 0), 101);
    EXPECT_EQ(velmor_jit_global_i32_array_load(slots, kWidthKey, 0), 4);
    EXPECT_EQ(velmor_jit_global_i32_array_load(slots, kHeightKey, 0), 2);
    EXPECT_EQ(runtime_calls(), (std::vector<std::string>{"complete velmor_gfx_load_sprite s.png 4 2"}));
}

// Arguments are checked before anything happens, so each case must answer 0, make no runtime call
// and leave the members as they were. An index equal to count is already out of range, and sizes
// must be above zero.
TEST(CompositeLoaders, RejectedArgumentsStoreAndCallNothing) {
    const int32_t path = literal(30, "s.png");
    const int32_t text = literal(31, "hi");
    // One base serves both loaders and each case, because no case may store anything under it.
    const int32_t base = kBase + 400;
    struct Case {
        const char* what;
        std::function<int32_t()> run;
    } cases[] = {
        {"sprite index = count", [&] { return velmor_jit_sprite_load_from(base, 2, 2, path, 4, 4); }},
        {"sprite width 0", [&] { return velmor_jit_sprite_load_from(base, -1, 0, path, 0, 4); }},
        {"sprite height < 0", [&] { return velmor_jit_sprite_load_from(base, 0, 1, path, 4, -1); }},
        {"text font 0", [&] { return velmor_jit_text_run_load_from(base, -1, 0, 0, text); }},
        {"text index > count", [&] { return velmor_jit_text_run_load_from(base, 3, 2, 5, text); }},
        {"text unknown", [&] { return velmor_jit_text_run_load_from(base, 0, 1, 5, kBase + 98); }},
    };
    // Clears the log once here; the loop then reads it after each case, so a stray call is
    // reported against the case that made it.
    runtime_calls();
    for (const Case& c : cases) {
        EXPECT_EQ(c.run(), 0) << c.what;
        EXPECT_EQ(runtime_calls(), std::vector<std::string>{}) << c.what;
    }
    // Members that were not stored read as 0, so a nonzero value here would mean that a refused
    // load had written something.
    EXPECT_EQ(velmor_jit_global_i32_load(vd::companion_id(base, ".handle")), 0);
    EXPECT_EQ(velmor_jit_global_i32_load(vd::companion_id(base, ".font")), 0);
    EXPECT_EQ(velmor_jit_global_i32_array_load(base, kHandleKey, 0), 0);
    EXPECT_EQ(velmor_jit_global_i32_array_load(base, kFontKey, 0), 0);
}

// Switches evidence on around each test. The exports then answer fixed results and append a record
// to a file instead of calling the runtime, apart from the sprite release, which still goes there.
class Evidence : public testing::Test {
protected:
    void SetUp() override {
        // The test's name is part of the path, so each test starts with a file of its own and can
        // compare the whole content.
        path_ = vt::path_join(g_dir, std::string("evidence_") + testing::UnitTest::GetInstance()->current_test_info()->name());
        vt::set_env(vd::kEvidenceVariable, path_);
        // Leaves the log empty, so a test can require that no runtime call was made.
        runtime_calls();
    }
    // The environment belongs to the process. Left set, it would keep the forwarding tests from
    // reaching the runtime if they ran afterwards.
    void TearDown() override { vt::unset_env(vd::kEvidenceVariable); }

    // Builds the expected file content: each line gets the tag and a tab in front and a newline at
    // the end, so the arguments hold just the event name and its fields.
    static std::string records(std::initializer_list<std::string> lines) {
        std::string out;
        for (const std::string& l : lines) out += "velmor.asset_extern.v1\t" + l + "\n";
        return out;
    }
    std::string path_;
};

// Checks the answers, the exact bytes of the file, and that the library's own parser reads each
// record back to the same line.
TEST_F(Evidence, EveryRecordedExportByteForByte) {
    const int32_t png = literal(40, "a.png");
    // Empty text is valid and leaves an empty field, seen as two tabs in a row in the dump_bmp
    // record.
    const int32_t empty = literal(41, "");
    // Evidence mode accepts a NUL inside a text and records it as 610062, whereas the forwarding
    // path refuses such a text.
    const int32_t nul = buffer(42, std::string("a\0b", 3));
    const int32_t font = literal(43, "f.ttf");
    const int32_t hi = buffer(44, "hi");
    const int32_t unknown = kBase + 97;
    // The exports run while this table is being built. Braced lists are evaluated from left to
    // right, so the records land in the file in row order; moving a row means moving its expected
    // line as well.
    struct Case {
        std::string result;
        std::string expected;
    } cases[] = {
        {std::to_string(velmor_jit_gfx_load_sprite(png, 16, 8)), "101"},
        {std::to_string(velmor_jit_gfx_dump_bmp(empty)), "11"},
        {std::to_string(velmor_jit_gfx_dump_png(nul)), "12"},
        {std::to_string(velmor_jit_gfx_poll_reload(101)), "1"},
        {std::to_string(velmor_jit_gfx_poll_reload(-7)), "0"},
        {std::to_string(vt::alias_poll_reload(101)), "1"},
        {std::to_string(velmor_jit_load_font(font, -1)), "202"},
        {bits(velmor_jit_measure_text(INT32_MIN, hi)), bits(18.75f)},
        {std::to_string(velmor_jit_gfx_cache_text(3, nul)), "303"},
        {bits(velmor_jit_gfx_measure_text_cached(303)), bits(44.5f)},
        {bits(velmor_jit_gfx_measure_text_cached_height(-303)), bits(12.25f)},
        // Handles that name nothing: the default, and no record.
        {std::to_string(velmor_jit_gfx_load_sprite(unknown, 1, 1)), "0"},
        {std::to_string(velmor_jit_gfx_dump_bmp(unknown)), "0"},
        {bits(velmor_jit_measure_text(1, unknown)), "bits 0"},
        {std::to_string(velmor_jit_gfx_cache_text(1, unknown)), "0"},
    };
    // Only compares strings; the calls themselves have already been made.
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].result, cases[i].expected) << "case " << i;
    // Texts are written as the hex of their bytes, so "a.png" becomes 612e706e67, and floats as
    // the decimal of their bits, so 18.75 becomes 1100349440. The fifteen calls leave eleven
    // lines, because the four with an unknown handle are not recorded. The alias is recorded under
    // its target's name.
    EXPECT_EQ(vt::read_file(path_), records({
                                        "load_sprite\t612e706e67\t16\t8\t101",
                                        "dump_bmp\t\t11",
                                        "dump_png\t610062\t12",
                                        "poll_reload\t101\t1",
                                        "poll_reload\t-7\t0",
                                        "poll_reload\t101\t1",
                                        "load_font\t662e747466\t-1\t202",
                                        "measure_text\t-2147483648\t6869\t1100349440",
                                        "cache_text\t3\t610062\t303",
                                        "measure_text_cached\t303\t1110573056",
                                        "measure_text_cached_height\t-303\t1094975488",
                                    }));
    EXPECT_EQ(runtime_calls(), std::vector<std::string>{});
    // What the tools read back is what the library wrote: each record parses
    // and renders again to the same line.
    std::istringstream lines(vt::read_file(path_));
    // getline drops the newline, so the line rebuilt below is compared without one.
    for (std::string line; std::getline(lines, line);) {
        std::string reason;
        std::optional<vd::ParsedRecord> r = vd::parse_evidence_line(line, reason);
        // Stops at the first line that fails to parse, since r is dereferenced right after, and
        // prints the parser's reason.
        ASSERT_TRUE(r.has_value()) << line << ": " << reason;
        std::string again = std::string(vd::kEvidenceTag) + "\t" + std::string(r->event->name);
        for (const vd::EvidenceValue& v : r->values) {
            again += '\t';
            // The rendering tells which member of the value is the one to print.
            switch (v.rendering) {
                case vd::Rendering::dec: again += vd::render_dec(v.dec); break;
                case vd::Rendering::hex: again += vd::render_hex(v.bytes); break;
                case vd::Rendering::bits: again += vd::render_bits(v.bits); break;
            }
        }
        EXPECT_EQ(again, line);
    }
}

// The variable is looked up while the program runs, not just once: setting, clearing or changing
// it takes effect at the next call.
TEST_F(Evidence, SwitchedOnAndOffWhileRunning) {
    // Evidence answers 0 for handle 55, whereas the echoing runtime answers 55, so the result
    // alone shows which path was taken.
    EXPECT_EQ(velmor_jit_gfx_poll_reload(55), 0);
    vt::unset_env(vd::kEvidenceVariable);
    EXPECT_EQ(velmor_jit_gfx_poll_reload(55), 55);
    EXPECT_EQ(runtime_calls(), (std::vector<std::string>{"complete velmor_gfx_poll_reload 55"}));
    std::string other = path_ + ".2";
    // A changed path starts a second file. The first keeps its single record, and the call made in
    // between appears in neither.
    vt::set_env(vd::kEvidenceVariable, other);
    EXPECT_EQ(velmor_jit_gfx_poll_reload(101), 1);
    EXPECT_EQ(vt::read_file(path_), records({"poll_reload\t55\t0"}));
    EXPECT_EQ(vt::read_file(other), records({"poll_reload\t101\t1"}));
    EXPECT_EQ(runtime_calls(), std::vector<std::string>{});
}

// The loader goes through the same recorded steps as direct calls, with font 9 and handle 303 now
// distinct. This catches a mix-up of the two members that the echo test cannot see, since there
// both hold one value.
TEST_F(Evidence, TextRunStoresTheFixedResultsAndRecordsThreeCalls) {
    const int32_t text = literal(50, "hi");
    const int32_t run = kBase + 500, runs = kBase + 501;
    ASSERT_EQ(velmor_jit_text_run_load_from(run, -1, 0, 9, text), 1);
    EXPECT_EQ(velmor_jit_global_i32_load(vd::companion_id(run, ".font")), 9);
    EXPECT_EQ(velmor_jit_global_i32_load(vd::companion_id(run, ".handle")), 303);
    EXPECT_EQ(velmor_jit_global_f32_load(vd::companion_id(run, ".width")), 44.5f);
    EXPECT_EQ(velmor_jit_global_f32_load(vd::companion_id(run, ".height")), 12.25f);
    // The same load into element 1 of 2, to show that the array form stores the same four values.
    ASSERT_EQ(velmor_jit_text_run_load_from(runs, 1, 2, 9, text), 1);
    EXPECT_EQ(velmor_jit_global_i32_array_load(runs, kFontKey, 1), 9);
    EXPECT_EQ(velmor_jit_global_i32_array_load(runs, kHandleKey, 1), 303);
    EXPECT_EQ(velmor_jit_global_f32_array_load(runs, kWidthKey, 1), 44.5f);
    EXPECT_EQ(velmor_jit_global_f32_array_load(runs, kHeightKey, 1), 12.25f);
    // Width 44.5 has the bits 1110573056 and height 12.25 has 1094975488. Both measurements are
    // recorded with handle 303, the answer to the first call, and not with the font.
    const std::initializer_list<std::string> three = {"cache_text\t9\t6869\t303", "measure_text_cached\t303\t1110573056",
                                                      "measure_text_cached_height\t303\t1094975488"};
    // The scalar and the array load leave identical records, as neither the slot nor the index is
    // written down.
    EXPECT_EQ(vt::read_file(path_), records(three) + records(three));
    EXPECT_EQ(runtime_calls(), std::vector<std::string>{});
}

// The load is answered by evidence mode, yet releasing its handle still reaches the runtime. The
// file therefore holds loads alone and the runtime log holds releases alone.
TEST_F(Evidence, SpriteReleaseIsNotRecordedAndGoesToTheRuntime) {
    const int32_t path = literal(60, "a.png");
    const int32_t slot = kBase + 600;
    ASSERT_EQ(velmor_jit_sprite_load_from(slot, -1, 0, path, 16, 8), 1);
    EXPECT_EQ(velmor_jit_global_i32_load(vd::companion_id(slot, ".handle")), 101);
    EXPECT_EQ(runtime_calls(), std::vector<std::string>{});  // nothing held before
    // The slot now holds 101, so this load releases it once; the explicit call after it accounts
    // for the second line in the log.
    ASSERT_EQ(velmor_jit_sprite_load_from(slot, -1, 0, path, 16, 8), 1);
    velmor_jit_gfx_release_sprite(101);
    EXPECT_EQ(runtime_calls(), (std::vector<std::string>{"complete velmor_gfx_release_sprite 101",
                                                         "complete velmor_gfx_release_sprite 101"}));
    // Two loads give two records, and neither release adds one.
    EXPECT_EQ(vt::read_file(path_), records({"load_sprite\t612e706e67\t16\t8\t101", "load_sprite\t612e706e67\t16\t8\t101"}));
}

}  // namespace
