/*
 * Exercises the platform layer against the real operating system: environment, paths, library
 * loading, clocks, file appends, locks, thread exit slots and the process-wide barrier. File tests
 * work in a temporary directory that they remove at the end. The threading tests share static
 * state with their workers and join them before checking the final results. Expected paths differ
 * between Windows and other systems, while the checks that use them are common to both.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <string>

#include "platform/platform.h"
#include "support/test_support.h"

namespace p = vd::platform;

namespace {

TEST(Platform, EnvironmentAbsentEmptyAndLive) {
    vt::unset_env("VELMOR_TEST_ENV_A");
    EXPECT_FALSE(p::read_env("VELMOR_TEST_ENV_A").has_value());
    vt::set_env("VELMOR_TEST_ENV_A", "");
    ASSERT_TRUE(p::read_env("VELMOR_TEST_ENV_A").has_value());
    EXPECT_EQ(*p::read_env("VELMOR_TEST_ENV_A"), "");
    // With the two bytes of é the value is 1002 bytes long, so a reader that cuts values off at a
    // small fixed buffer fails the comparison.
    std::string longv(1000, 'x');
    longv += "\xc3\xa9";  // é survives the UTF-16 round trip
    vt::set_env("VELMOR_TEST_ENV_A", longv);
    // value_or turns a missing variable into an ordinary mismatch instead of dereferencing an
    // empty optional.
    EXPECT_EQ(p::read_env("VELMOR_TEST_ENV_A").value_or("?"), longv);
    vt::unset_env("VELMOR_TEST_ENV_A");
    EXPECT_FALSE(p::read_env("VELMOR_TEST_ENV_A").has_value());
}

TEST(Platform, ExecutablePathAndExistence) {
    auto exe = p::executable_path();
    ASSERT_TRUE(exe.has_value());
    EXPECT_TRUE(p::path_exists(*exe));
    auto dir = p::parent_directory(*exe);
    ASSERT_TRUE(dir.has_value());
    EXPECT_TRUE(p::path_exists(*dir));  // directories pass
    EXPECT_FALSE(p::path_exists(p::join_path(*dir, "no_such_file.velmor")));
    EXPECT_FALSE(p::path_exists(""));
}

struct PathCase {
    const char* path;
    const char* parent;  // nullptr: none
};

TEST(Platform, ParentDirectories) {
#if defined(_WIN32)
    // A root keeps its trailing separator and has no parent, a bare file name has none either, and
    // a trailing separator is ignored: "C:\\a\\b\\" gives "C:\\a". A network share counts as a
    // root, so its separator stays too.
    const PathCase cases[] = {{"C:\\a\\b", "C:\\a"}, {"C:\\a", "C:\\"}, {"C:\\", nullptr},
                              {"velmor_graphics.dll", nullptr}, {"\\\\srv\\share\\x", "\\\\srv\\share\\"},
                              {"C:\\a\\b\\", "C:\\a"}};
    EXPECT_EQ(p::join_path("C:\\", "x"), "C:\\x");
    EXPECT_EQ(p::join_path("C:\\a", "x"), "C:\\a\\x");
#else
    const PathCase cases[] = {{"/a/b", "/a"}, {"/a", "/"}, {"/", nullptr}, {"libx.so", nullptr}, {"/a/b/", "/a"}};
    EXPECT_EQ(p::join_path("/", "x"), "/x");
    EXPECT_EQ(p::join_path("/a", "x"), "/a/x");
#endif
    for (const PathCase& c : cases) {
        auto got = p::parent_directory(c.path);
        if (c.parent == nullptr) {
            EXPECT_FALSE(got.has_value()) << c.path;
        } else {
            EXPECT_EQ(got.value_or("<none>"), c.parent) << c.path;
        }
    }
}

TEST(Platform, LibraryLoadFailureCarriesOsText) {
    std::string dir = vt::make_temp_dir("platform");
    std::string bogus = p::join_path(dir, "not_a_library.bin");
    // The file exists, so the load fails because of its content and not because the path is
    // missing.
    vt::write_file(bogus, "definitely not a library");
    p::LibraryOpen r = p::open_library(bogus);
    EXPECT_EQ(r.handle, nullptr);
    EXPECT_FALSE(r.os_error.empty());
    vt::remove_tree(dir);
}

TEST(Platform, ErrorMessagesAreTrimmed) {
    std::string m = p::os_error_message(2);  // file not found on both platforms
    EXPECT_FALSE(m.empty());
    EXPECT_NE(m.back(), '\n');
    EXPECT_NE(m.back(), ' ');
    EXPECT_EQ(p::describe_os_error(2), m + " (os error 2)");
}

TEST(Platform, WallClockMatchesTheSystemClock) {
    uint64_t ticks = p::wall_clock_ticks();
    auto now = std::chrono::system_clock::now().time_since_epoch();
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    // Dividing by 10000 gives milliseconds, so one tick is 100 ns. The constant moves the origin
    // of the ticks to the epoch of system_clock and has to be subtracted before the division.
    int64_t ours = static_cast<int64_t>((ticks - 116444736000000000ULL) / 10000);
    // The two clocks are read one after the other, so up to two seconds of difference is allowed
    // for a slow machine.
    EXPECT_LT(std::llabs(ours - ms), 2000);
}

TEST(Platform, AppendNeverTruncatesAndReportsOpenErrors) {
    std::string dir = vt::make_temp_dir("append");
    std::string path = p::join_path(dir, "log.txt");
    vt::write_file(path, "old\n");
    // Reopens the file for each line. An open that truncated would lose "old\n" or the line
    // written in the round before.
    for (const char* line : {"a\n", "bc\n"}) {
        p::AppendOpen o = p::open_for_append(path);
        ASSERT_TRUE(o.ok);
        EXPECT_TRUE(p::append_bytes(o.file, line, std::char_traits<char>::length(line)));
        p::close_file(o.file);
    }
    EXPECT_EQ(vt::read_file(path), "old\na\nbc\n");
    // The directory "missing" was never created, so the open cannot create the file and must
    // report an error code.
    p::AppendOpen bad = p::open_for_append(p::join_path(p::join_path(dir, "missing"), "x.txt"));
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.error, 0u);
    vt::remove_tree(dir);
}

TEST(Platform, TableLockExcludes) {
    static p::TableLock lock;
    // A plain integer on purpose: ++counter is a separate read and write, so without mutual
    // exclusion increments could be lost and the sum fall below 2 * 100000.
    static int64_t counter = 0;
    auto work = [] {
        for (int i = 0; i < 100000; ++i) {
            p::lock_acquire(lock);
            ++counter;
            p::lock_release(lock);
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 200000);
}

TEST(Platform, ThreadExitSlotsReleaseEachThreadsValueOnce) {
    static std::atomic<int> released{0};
    static std::atomic<void*> last{nullptr};
    static std::atomic<bool> null_while_released{true};
    // The callback captures nothing; it can reach the slot and the counters because they are
    // static.
    static const p::ThreadExitSlot slot = p::make_thread_exit_slot([](void* value) {
        // The slot must already be cleared when the callback runs. The result is stored in a flag
        // and checked on the main thread at the end.
        if (p::thread_exit_value(slot) != nullptr) null_while_released.store(false);
        last.store(value);
        released.fetch_add(1);
    });
    int values[3];
    for (int i = 0; i < 3; ++i) {
        void* before = &values[0];  // anything but null
        void* after = nullptr;
        // Joined at once, so the threads run one after another and the release count after round i
        // is exactly i + 1.
        std::thread([&, i] {
            before = p::thread_exit_value(slot);
            p::set_thread_exit_value(slot, &values[i]);
            after = p::thread_exit_value(slot);
        }).join();
        EXPECT_EQ(before, nullptr);  // a thread starts without a value
        EXPECT_EQ(after, &values[i]);
        EXPECT_EQ(released.load(), i + 1);  // released before join returns
        EXPECT_EQ(last.load(), &values[i]);
    }
    std::thread([] {}).join();  // a thread that never set one
    // A slot set back to null has nothing to release, so the count stays at the 3 from the loop.
    std::thread([&] {
        p::set_thread_exit_value(slot, &values[0]);
        p::set_thread_exit_value(slot, nullptr);  // taken back
    }).join();
    EXPECT_EQ(released.load(), 3);
    EXPECT_TRUE(null_while_released.load());
}

TEST(Platform, TheBarrierFallbackCanBeForced) {
    // Threads running elsewhere are what the barrier interrupts.
    std::atomic<bool> stop{false};
    std::thread spinner([&] {
        while (!stop.load(std::memory_order_relaxed)) {
        }
    });
    // The counts keep running for the whole process, so only differences between snapshots mean
    // anything. They are compared exactly, so nothing else may issue a barrier in between.
    const p::BarrierCounts before = p::barrier_counts();
    p::force_fallback_barrier(true);
    p::process_wide_barrier();
    p::process_wide_barrier();
    p::force_fallback_barrier(false);
    const p::BarrierCounts forced = p::barrier_counts();
    // Only the barrier count is checked for this call, so the test passes whichever path an
    // unforced barrier takes.
    p::process_wide_barrier();
    const p::BarrierCounts after = p::barrier_counts();
    stop.store(true);
    spinner.join();
    EXPECT_EQ(forced.barriers, before.barriers + 2);
    EXPECT_EQ(forced.fallbacks, before.fallbacks + 2);
    EXPECT_EQ(after.barriers, forced.barriers + 1);
}

}  // namespace
