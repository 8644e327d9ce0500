// Asset tasks, storage and the clipboard, through the entry points.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "runtime_test_util.h"
#include "support/test_support.h"
#include "velmor_graphics.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Values that velmor_asset_task_poll returns. kUnknown also covers tasks that have ended, by a
// take or by a cancel, not just ids that were never issued.
constexpr int32_t kUnknown = 0, kPending = 1, kReady = 2, kFailed = 3;
// Returned by the ascii loads in place of a length. It cannot be mistaken for one, because
// capacities are int32_t and so a real length is at most 2147483647.
constexpr uint32_t kLoadFailed = 0xFFFFFFFFu;

// Each test gets its own directory, with the storage root as a child of it. Test files are written
// beside the root, so a stored item that climbed out of the root would show up in dir.
class RuntimeData : public ::testing::Test {
protected:
    void SetUp() override {
        dir = vt::make_temp_dir("rt_data");
        root = vt::path_join(dir, "store");
        vt::set_env("VELMOR_STORAGE_DIR", root);
    }
    void TearDown() override {
        // The variable belongs to the whole process; left set, it would point later tests at a
        // removed directory.
        vt::unset_env("VELMOR_STORAGE_DIR");
        vt::remove_tree(dir);
    }
    std::string file(const std::string& name, const std::string& bytes) {
        std::string p = vt::path_join(dir, name);
        vt::write_file(p, bytes);
        return p;
    }
    // Returns the loaded text, or an empty string when the load failed. An empty item gives the
    // same string, so callers tell the two apart by *count. The buffer has at least one byte even
    // for capacity 0.
    std::string load_ascii(const char* a, const char* b, int32_t capacity, uint32_t* count) {
        std::string buf((size_t)std::max(capacity, 1), '#');
        *count = velmor_storage_load_ascii(a, b, reinterpret_cast<uint8_t*>(buf.data()), capacity);
        // kLoadFailed, 4294967295, is above any non-negative capacity and so takes the empty
        // branch. The capacity must not be negative here: -1 would convert to that same number.
        // Tests of negative capacities call the entry point directly.
        return *count <= (uint32_t)capacity ? buf.substr(0, *count) : std::string();
    }
    std::string dir, root;
};

// Polls until the task leaves kPending and returns the state it reached. After 10 s without a
// change it returns kPending, which fails the caller's comparison with kReady or kFailed.
int32_t settle(int32_t task) {
    int32_t state = kPending;
    rt::wait_for([&] { return (state = velmor_asset_task_poll(task)) != kPending; }, 10s);
    return state;
}

// Follows one sprite reference from the task to the caller. Polling a ready task changes nothing,
// while taking ends the task.
TEST_F(RuntimeData, SpriteTaskHandsItsHandleOverOnce) {
    std::string path = file("t.png", rt::encode(rt::solid(3, 2, {1, 2, 3, 255}), rt::ImageFormat::png));
    int32_t task = velmor_asset_request_sprite(path.c_str(), 0, 0);
    ASSERT_GT(task, 0);
    ASSERT_EQ(settle(task), kReady);
    EXPECT_EQ(velmor_asset_task_poll(task), kReady);
    int32_t sprite = velmor_asset_task_take_handle(task);
    ASSERT_GT(sprite, 0);
    EXPECT_EQ(velmor_asset_task_take_handle(task), 0) << "only once";
    EXPECT_EQ(velmor_asset_task_poll(task), kUnknown);
    EXPECT_EQ(velmor_gfx_load_sprite(path.c_str(), 0, 0), sprite) << "same key as a direct load";
    // Two references are held here, one taken from the task and one from the direct load. After
    // this release the far corner (2, 1) of the 3 x 2 image must still be drawn; the second
    // release empties the canvas.
    velmor_gfx_release_sprite(sprite);
    rt::Pixels c = rt::dump_canvas(dir);
    EXPECT_EQ(rt::cell_pixel(c, 0, 2, 1), (rt::Rgba{1, 2, 3, 255}));
    velmor_gfx_release_sprite(sprite);
    EXPECT_TRUE(rt::canvas_is_empty(rt::dump_canvas(dir)));

    // The canvas is empty again, so the resized sprite lands in cell 0. Its far corner is (6, 4)
    // for 7 x 5, well outside the natural 3 x 2.
    int32_t resized = velmor_asset_request_sprite(path.c_str(), 7, 5);
    ASSERT_EQ(settle(resized), kReady);
    int32_t big = velmor_asset_task_take_handle(resized);
    EXPECT_EQ(rt::cell_pixel(rt::dump_canvas(dir), 0, 6, 4), (rt::Rgba{1, 2, 3, 255}));
    velmor_gfx_release_sprite(big);
}

// A bad file still gets a task id and fails through the poll, whereas a null or empty path is
// refused by the request itself with 0.
TEST_F(RuntimeData, FailedTasksAndBadRequests) {
    int32_t missing = velmor_asset_request_sprite(vt::path_join(dir, "none.png").c_str(), 0, 0);
    // The path is a temporary that dies with this statement, so the task has to manage without the
    // caller's pointer.
    int32_t junk = velmor_asset_request_audio(file("junk.wav", "RIFFxxxxWAVEjunk").c_str());
    ASSERT_GT(missing, 0);
    ASSERT_NE(junk, missing);
    EXPECT_EQ(settle(missing), kFailed);
    EXPECT_EQ(settle(junk), kFailed);
    EXPECT_EQ(velmor_asset_task_take_handle(missing), 0);
    EXPECT_EQ(velmor_asset_task_poll(missing), kUnknown) << "taking ends a failed task";
    velmor_asset_task_cancel(junk);
    EXPECT_EQ(velmor_asset_task_poll(junk), kUnknown);
    EXPECT_EQ(velmor_asset_request_sprite(nullptr, 0, 0), 0);
    EXPECT_EQ(velmor_asset_request_audio(""), 0);
    // Zero, a negative id and a positive id that no task here was given: each call has to tolerate
    // them, the cancel by doing nothing.
    for (int32_t bogus : {0, -1, 777777}) {
        EXPECT_EQ(velmor_asset_task_poll(bogus), kUnknown);
        EXPECT_EQ(velmor_asset_task_take_handle(bogus), 0);
        velmor_asset_task_cancel(bogus);
    }
}

TEST_F(RuntimeData, CancelWorksInEveryState) {
    // Enough large decodes that most are still queued when cancelled.
    rt::Pixels big = rt::solid(256, 256, {200, 1, 1, 255});
    std::string path = file("big.png", rt::encode(big, rt::ImageFormat::png));
    std::vector<int32_t> tasks;
    for (int i = 0; i < 12; ++i) tasks.push_back(velmor_asset_request_sprite(path.c_str(), 0, 0));
    // No poll comes between request and cancel, so tasks may be queued, decoding or done at this
    // point. Each must read as kUnknown straight away, even if its decode is still running.
    for (int32_t t : tasks) velmor_asset_task_cancel(t);
    for (int32_t t : tasks) EXPECT_EQ(velmor_asset_task_poll(t), kUnknown);

    // Cancelling a ready task releases its sprite.
    int32_t ready = velmor_asset_request_sprite(path.c_str(), 16, 16);
    ASSERT_EQ(settle(ready), kReady);
    velmor_asset_task_cancel(ready);
    EXPECT_EQ(velmor_asset_task_poll(ready), kUnknown);
    EXPECT_EQ(velmor_asset_task_take_handle(ready), 0);

    // Cancelling after the take leaves the taken handle alone.
    int32_t taken = velmor_asset_request_sprite(path.c_str(), 8, 8);
    ASSERT_EQ(settle(taken), kReady);
    int32_t sprite = velmor_asset_task_take_handle(taken);
    velmor_asset_task_cancel(taken);
    EXPECT_EQ(rt::cell_pixel(rt::dump_canvas(dir), 0, 0, 0), (rt::Rgba{200, 1, 1, 255}));
    velmor_gfx_release_sprite(sprite);

    // Every decode that a cancel overtook lets go of its sprite as well.
    EXPECT_TRUE(rt::wait_for([&] { return rt::canvas_is_empty(rt::dump_canvas(dir)); }, 10s));
}

// The sound is loaded before the audio init and released after the shutdown, so its handle has to
// be valid without a running output.
TEST_F(RuntimeData, AudioTaskGivesAPlayableSound) {
    // 400 bytes of 0x10, which read as 200 samples of 16 bits with the value 0x1010 = 4112.
    std::string samples(200 * 2, '\x10');
    int32_t task = velmor_asset_request_audio(file("s.wav", rt::wav_file(1, 16, 1, 48000, samples)).c_str());
    ASSERT_EQ(settle(task), kReady);
    int32_t sound = velmor_asset_task_take_handle(task);
    ASSERT_GT(sound, 0);
    ASSERT_EQ(velmor_audio_init(48000, 1, 256), 1);
    EXPECT_GT(velmor_audio_play(sound, 0, 1, 0), 0);
    velmor_audio_shutdown();
    velmor_audio_release(sound);
}

TEST_F(RuntimeData, StorageRoundTripsAndLayout) {
    EXPECT_EQ(velmor_storage_load_i32("game", "best", 77), 77) << "missing: fallback";
    ASSERT_EQ(velmor_storage_save_i32("game", "best", 1234), 1);
    EXPECT_EQ(velmor_storage_load_i32("game", "best", 77), 1234);
    // An item is the file <root>/<group>/<item>.dat, and an i32 is stored as bare decimal text
    // without a newline.
    EXPECT_EQ(vt::read_file(vt::path_join(vt::path_join(root, "game"), "best.dat")), "1234");
    // None of these equals the fallback 77, so a failed load cannot pass for a good one. INT32_MAX
    // comes last and stays in the file; the ascii load of "best" further down reads it back.
    for (int32_t v : {0, -1, INT32_MIN, INT32_MAX}) {
        ASSERT_EQ(velmor_storage_save_i32("game", "best", v), 1);
        EXPECT_EQ(velmor_storage_load_i32("game", "best", 77), v);
    }

    const char hello[] = "Hello, World ~!";
    // The length 15 leaves out the literal's terminator. The text includes a space and a tilde,
    // the two ends of the printable range.
    ASSERT_EQ(velmor_storage_save_ascii("game", "name", reinterpret_cast<const uint8_t*>(hello), 15), 1);
    uint32_t n = 0;
    EXPECT_EQ(load_ascii("game", "name", 64, &n), hello);
    EXPECT_EQ(n, 15u);
    // A capacity equal to the length is enough since no terminator is stored. One byte less fails
    // outright; the text is not cut to fit.
    EXPECT_EQ(load_ascii("game", "name", 15, &n), hello);
    load_ascii("game", "name", 14, &n);
    EXPECT_EQ(n, kLoadFailed) << "does not fit";
    load_ascii("game", "nothing", 64, &n);
    EXPECT_EQ(n, kLoadFailed) << "missing";
    // A null pointer is accepted with length 0. The empty item then loads with count 0, unlike a
    // missing one, which gives kLoadFailed.
    ASSERT_EQ(velmor_storage_save_ascii("game", "empty", nullptr, 0), 1);
    EXPECT_EQ(load_ascii("game", "empty", 8, &n), "");
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(load_ascii("game", "best", 16, &n), std::to_string(INT32_MAX)) << "an i32 item is its decimal text";

    const uint8_t tab[] = {'a', '\t', 'b'};
    EXPECT_EQ(velmor_storage_save_ascii("game", "name", tab, 3), 0) << "printable ASCII only";
    EXPECT_EQ(velmor_storage_save_ascii("game", "name", tab, -1), 0);
    EXPECT_EQ(velmor_storage_save_ascii("game", "name", nullptr, 2), 0);
    EXPECT_EQ(load_ascii("game", "name", 64, &n), hello) << "refused saves change nothing";
    EXPECT_EQ(velmor_storage_save_i32(nullptr, "x", 1), 0);
    EXPECT_EQ(velmor_storage_load_i32("x", nullptr, 5), 5);
    EXPECT_EQ(velmor_storage_load_ascii("game", "name", nullptr, 64), kLoadFailed);
    // A real buffer, so that the negative capacity is the sole reason for the failure.
    uint8_t one = 0;
    EXPECT_EQ(velmor_storage_load_ascii("game", "name", &one, -1), kLoadFailed);
}

TEST_F(RuntimeData, DamagedItemsLoadAsFallbackOrFailure) {
    ASSERT_EQ(velmor_storage_save_i32("d", "v", 5), 1);
    std::string item = vt::path_join(vt::path_join(root, "d"), "v.dat");
    // The whole file has to be one int32 in decimal. 2147483648 is INT32_MAX + 1, and " 12" and
    // "12\n" hold a number that a lenient parser would accept. The fallback -9 appears in none of
    // them.
    for (const char* damaged : {"12x", "", "-", "99999999999", "2147483648", " 12", "12\n", "\x01\x02"}) {
        vt::write_file(item, damaged);
        EXPECT_EQ(velmor_storage_load_i32("d", "v", -9), -9) << damaged;
    }
    vt::write_file(item, "-2147483648");
    EXPECT_EQ(velmor_storage_load_i32("d", "v", -9), INT32_MIN);
    // The explicit length 5 keeps the embedded NUL in the file. It shows that loading checks the
    // bytes too, not just saving.
    vt::write_file(item, std::string("ab\0cd", 5));
    uint32_t n = 0;
    load_ascii("d", "v", 64, &n);
    EXPECT_EQ(n, kLoadFailed);
}

// True if the stem, in any case, is a Windows device name. The whole stem must match: "com1" does,
// "com10" and "console" do not. The cast to unsigned char is needed because tolower is undefined
// for negative values.
bool is_device_stem(std::string stem) {
    for (char& c : stem) c = (char)std::tolower((unsigned char)c);
    static const std::regex device("(con|prn|aux|nul|com[0-9]|lpt[0-9])");
    return std::regex_match(stem, device);
}

TEST_F(RuntimeData, HostileNamesStayInsideTheRootAndApart) {
    // Pairs such as "A" and "a" or "con" and "CON" would meet on a case-insensitive file system,
    // and "%41" would meet an escaped "A" if the percent sign were not escaped itself.
    std::vector<std::string> names = {"", ".", "..", "...", "../escape", "..\\escape", "/abs", "C:\\x", "C:",
                                      "a/b", "a\\b", "con", "CON", "Con.txt", "nul", "NUL ", "aux", "prn",
                                      "com1", "COM9", "lpt1", "conin$", "x.", "x ", "a:b", "*?<>|\"", "%41", "A",
                                      "a", "%", "caf\xC3\xA9", "\xC2\xB9", "tab\there", std::string(40, '.')};
    // All saves come before the first load, so two names that share a file show up as a wrong
    // number: the groups hold 100 to 133, the items under "plain" 1000 to 1033.
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(velmor_storage_save_i32(names[i].c_str(), names[i].c_str(), (int32_t)i + 100), 1);
        ASSERT_EQ(velmor_storage_save_i32("plain", names[i].c_str(), (int32_t)i + 1000), 1);
    }
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(velmor_storage_load_i32(names[i].c_str(), names[i].c_str(), -1), (int32_t)i + 100);
        EXPECT_EQ(velmor_storage_load_i32("plain", names[i].c_str(), -1), (int32_t)i + 1000);
    }
    // Nothing outside the root, and nothing inside that a file system could
    // read as a device, a parent or a case variant.
    std::vector<std::string> outside;
    for (const auto& e : fs::directory_iterator(dir)) outside.push_back(e.path().filename().string());
    EXPECT_EQ(outside, std::vector<std::string>{"store"});
    // Upper-case letters, dots, spaces and separators may appear only as a percent escape with
    // upper-case hex digits. The suffix is optional because the walk meets group directories as
    // well as items.
    static const std::regex safe("([a-z0-9_-]|%[0-9A-F]{2})+(\\.dat)?");
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string leaf = e.path().filename().string();
        EXPECT_TRUE(std::regex_match(leaf, safe)) << leaf;
        EXPECT_FALSE(is_device_stem(e.path().stem().string())) << leaf;
        if (e.is_regular_file()) ++files;
    }
    // 34 names, saved twice, give 68 files. A collision would lower the count and a leftover
    // temporary would raise it.
    EXPECT_EQ(files, names.size() * 2);

    // An upper-case letter needs an escape of three characters, so this name would take 600, more
    // than the 255 that common file systems allow. It must be refused, not shortened.
    std::string too_long(200, 'Z');
    EXPECT_EQ(velmor_storage_save_i32("plain", too_long.c_str(), 1), 0);
    EXPECT_EQ(velmor_storage_load_i32("plain", too_long.c_str(), 4), 4);
}

TEST_F(RuntimeData, SavesReplaceTheItemWholeAndLeaveNoTemporaries) {
    ASSERT_EQ(velmor_storage_save_i32("atomic", "item", 1), 1);
    std::string item = vt::path_join(vt::path_join(root, "atomic"), "item.dat");
    std::string peek = vt::path_join(dir, "peek");
    std::error_code ec;
    // The second link keeps the first file reachable after its name is reused. Rewriting in place
    // would show "22222" through both paths; a replacement leaves "1" here.
    fs::create_hard_link(item, peek, ec);
    ASSERT_FALSE(ec) << "hard links are needed to see the old file: " << ec.message();
    ASSERT_EQ(velmor_storage_save_i32("atomic", "item", 22222), 1);
    EXPECT_EQ(vt::read_file(peek), "1") << "the old file was replaced, not rewritten in place";
    EXPECT_EQ(vt::read_file(item), "22222");

    // Writers and readers together: every load sees one whole value.
    std::string a(3000, 'A'), b(3000, 'B');
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    // The thread number is captured by value because the loop changes it. The other captures are
    // references, which stay valid because the threads are joined before the test ends.
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            const std::string& text = t ? b : a;
            for (int i = 0; i < 20; ++i)
                velmor_storage_save_ascii("atomic", "text", reinterpret_cast<const uint8_t*>(text.data()), 3000);
        });
    threads.emplace_back([&] {
        std::string buf(4096, '\0');
        for (int i = 0; i < 40; ++i) {
            uint32_t n = velmor_storage_load_ascii("atomic", "text", reinterpret_cast<uint8_t*>(buf.data()), 4096);
            if (n == kLoadFailed) continue;  // not written yet
            std::string got = buf.substr(0, n);
            if (got != a && got != b) torn = true;
        }
    });
    for (auto& th : threads) th.join();
    EXPECT_FALSE(torn);
    // This runs after the joins, when no save is in progress, so a temporary found now was left
    // behind.
    for (const auto& e : fs::recursive_directory_iterator(root))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(RuntimeData, WithoutStorageDirItemsGoToTheUserDataDirectory) {
    vt::unset_env("VELMOR_STORAGE_DIR");
#if defined(_WIN32)
    // The test's own Wine prefix or profile: the known folder LocalAppData.
    const char* local = std::getenv("LOCALAPPDATA");
    ASSERT_NE(local, nullptr);
    std::string base = vt::path_join(local, "velmor");
#else
    vt::set_env("XDG_DATA_HOME", vt::path_join(dir, "xdg"));
    std::string base = vt::path_join(vt::path_join(dir, "xdg"), "velmor");
#endif
    // The clock count makes the group new on each run. On Windows the base directory is the real
    // profile, where items of an earlier run could otherwise answer.
    std::string group = "runtime-test-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    ASSERT_EQ(velmor_storage_save_i32(group.c_str(), "dir", 31), 1);
    EXPECT_EQ(vt::read_file(vt::path_join(vt::path_join(base, group), "dir.dat")), "31");
    EXPECT_EQ(velmor_storage_load_i32(group.c_str(), "dir", 0), 31);
    // Just the test's own group is removed, because the base directory may hold other data.
    vt::remove_tree(vt::path_join(base, group));
#if !defined(_WIN32)
    vt::unset_env("XDG_DATA_HOME");
#endif
}

TEST_F(RuntimeData, ClipboardRoundTrips) {
    const char text[] = "Velmor clip 42";
    ASSERT_EQ(velmor_clipboard_save_ascii(reinterpret_cast<const uint8_t*>(text), 14), 1);
    // The filler shows which bytes the load wrote: 14 for the text, with byte 14 untouched.
    std::string buf(64, '#');
    EXPECT_EQ(velmor_clipboard_load_ascii(reinterpret_cast<uint8_t*>(buf.data()), 64), 14u);
    EXPECT_EQ(buf.substr(0, 14), text);
    EXPECT_EQ(buf[14], '#') << "no terminator written";
    EXPECT_EQ(velmor_clipboard_load_ascii(reinterpret_cast<uint8_t*>(buf.data()), 13), kLoadFailed);
    EXPECT_EQ(velmor_clipboard_load_ascii(nullptr, 64), kLoadFailed);

    // The length counts, not a terminator, so the NUL is part of the text and gets it refused.
    EXPECT_EQ(velmor_clipboard_save_ascii(reinterpret_cast<const uint8_t*>("a\0b"), 3), 0);
    EXPECT_EQ(velmor_clipboard_save_ascii(nullptr, 3), 0);
    EXPECT_EQ(velmor_clipboard_save_ascii(reinterpret_cast<const uint8_t*>(text), -2), 0);
    EXPECT_EQ(velmor_clipboard_load_ascii(reinterpret_cast<uint8_t*>(buf.data()), 64), 14u) << "refusals keep the text";
    // Null with length 0 clears the clipboard, while null with 3 was refused above. The load then
    // answers 0 and not kLoadFailed.
    ASSERT_EQ(velmor_clipboard_save_ascii(nullptr, 0), 1);
    EXPECT_EQ(velmor_clipboard_load_ascii(reinterpret_cast<uint8_t*>(buf.data()), 64), 0u);
}

}  // namespace
