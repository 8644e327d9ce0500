// Asset paths that name something other than a regular file: every loader
// refuses them at once, and none of them opens a FIFO, pipe or device in a
// way that could block.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "runtime_test_util.h"
#include "support/test_support.h"
#include "velmor_graphics.h"

namespace {

using namespace std::chrono_literals;

// Far above any load's real cost, even on a loaded machine.
constexpr auto kDeadline = 30s;

struct Loader {
    const char* name;
    std::function<int32_t(const std::string&)> load;  // the handle, or 0
};

// A task's handle once it settles (0 when it failed); a task still pending
// after twice the deadline answers -1 and is cancelled. The caller's own
// deadline comes first, so a blocked worker is unblocked before.
int32_t settled_task(int32_t task) {
    if (task == 0) return 0;
    if (!rt::wait_for([&] { return velmor_asset_task_poll(task) != 1; }, 2 * kDeadline)) {
        velmor_asset_task_cancel(task);
        return -1;
    }
    return velmor_asset_task_take_handle(task);
}

const std::vector<Loader>& loaders() {
    static const std::vector<Loader> all = {
        {"sprite", [](const std::string& p) { return velmor_gfx_load_sprite(p.c_str(), 0, 0); }},
        {"resampled sprite", [](const std::string& p) { return velmor_gfx_load_sprite(p.c_str(), 8, 8); }},
        {"font", [](const std::string& p) { return velmor_load_font(p.c_str(), 12); }},
        {"sound", [](const std::string& p) { return velmor_audio_load_wav(p.c_str()); }},
        {"effect", [](const std::string& p) { return velmor_audio_load_effect(p.c_str()); }},
        {"music", [](const std::string& p) { return velmor_audio_load_music(p.c_str()); }},
        {"sprite task",
         [](const std::string& p) { return settled_task(velmor_asset_request_sprite(p.c_str(), 0, 0)); }},
        {"audio task", [](const std::string& p) { return settled_task(velmor_asset_request_audio(p.c_str())); }},
    };
    return all;
}

// Runs load on a thread of its own and answers its result, or nothing when
// it has not returned by the deadline. Then unblock is called (it must make
// a blocked open return, so that no thread is left hanging) and the thread
// is waited for.
std::optional<int32_t> load_within_deadline(const Loader& loader, const std::string& path,
                                            const std::function<void()>& unblock) {
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        int32_t result = 0;
    };
    auto state = std::make_shared<State>();
    std::thread worker([state, load = loader.load, path] {
        int32_t r = load(path);
        std::lock_guard<std::mutex> lock(state->mu);
        state->result = r;
        state->done = true;
        state->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(state->mu);
    bool in_time = state->cv.wait_for(lock, kDeadline, [&] { return state->done; });
    lock.unlock();
    if (!in_time && unblock) unblock();
    lock.lock();
    bool finished = state->cv.wait_for(lock, kDeadline, [&] { return state->done; });
    lock.unlock();
    if (finished) worker.join();
    else worker.detach();  // the failure is reported; the process ends with the suite
    if (!in_time) return std::nullopt;
    return state->result;
}

void expect_every_loader_refuses(const std::string& path, const std::function<void()>& unblock = {}) {
    for (const Loader& loader : loaders()) {
        SCOPED_TRACE(std::string(loader.name) + " from " + path);
        std::optional<int32_t> got = load_within_deadline(loader, path, unblock);
        ASSERT_TRUE(got) << "the load blocked";
        EXPECT_EQ(*got, 0);
    }
}

class RuntimeFiles : public ::testing::Test {
protected:
    void SetUp() override { dir = vt::make_temp_dir("rt_files"); }
    void TearDown() override { vt::remove_tree(dir); }
    std::string dir;
};

// A regular file of each kind loads, so the refusals below are about the
// file's type, not about the loaders or their fixtures.
TEST_F(RuntimeFiles, RegularFilesStillLoad) {
    std::string image = vt::path_join(dir, "a.png");
    vt::write_file(image, rt::encode(rt::solid(3, 2, rt::Rgba{1, 2, 3, 255}), rt::ImageFormat::png));
    std::string wav = vt::path_join(dir, "a.wav");
    vt::write_file(wav, rt::wav_file(1, 16, 1, 8000, std::string(64, '\x10')));
    const std::string sources[] = {image, image, rt::font_path(), wav, wav, wav, image, wav};
    ASSERT_EQ(std::size(sources), loaders().size());
    for (size_t i = 0; i < loaders().size(); ++i) {
        SCOPED_TRACE(loaders()[i].name);
        EXPECT_GT(loaders()[i].load(sources[i]), 0);
    }
}

TEST_F(RuntimeFiles, DirectoriesAreRefused) {
    expect_every_loader_refuses(dir);
    std::string sub = vt::path_join(dir, "sub.png");
    ASSERT_TRUE(vt::make_dirs(sub));
    expect_every_loader_refuses(sub);
}

#if !defined(_WIN32)

// A FIFO without a writer: a plain open of it would wait for one for ever.
// Should a load block all the same, a writer comes and goes, which ends it.
TEST_F(RuntimeFiles, FifosAreRefusedWithoutBlocking) {
    std::string fifo = vt::path_join(dir, "asset.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto unblock = [&] {
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    };
    expect_every_loader_refuses(fifo, unblock);
    // Nothing kept it open: a writer finds no reader.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_LT(fd, 0);
    if (fd >= 0) ::close(fd);
}

TEST_F(RuntimeFiles, DevicesAreRefused) {
    for (const char* device : {"/dev/null", "/dev/zero", "/dev/urandom"}) expect_every_loader_refuses(device);
}

#else

// A named pipe waiting for its client: a load opening it would connect (and
// could then block reading); the refusal comes before any open, so the
// pipe is still listening afterwards.
TEST_F(RuntimeFiles, NamedPipesAreRefusedBeforeAnyOpen) {
    std::wstring name = L"\\\\.\\pipe\\velmor-rt-files-" + std::to_wstring(GetCurrentProcessId());
    HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_NOWAIT,
                                   PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    std::string narrow(name.begin(), name.end());
    std::string forward = narrow;
    for (char& c : forward)
        if (c == '\\') c = '/';
    std::string verbatim = "\\\\?\\" + narrow.substr(4);
    for (const std::string& path : {narrow, forward, verbatim})
        for (const Loader& loader : loaders()) {
            SCOPED_TRACE(std::string(loader.name) + " from " + path);
            // A client that connected is dropped, which ends a blocked read.
            std::optional<int32_t> got = load_within_deadline(loader, path, [&] { DisconnectNamedPipe(pipe); });
            ASSERT_TRUE(got) << "the load blocked";
            EXPECT_EQ(*got, 0);
            // In no-wait mode this answers at once: still listening, no
            // client came (connected or gone would tell of an open).
            EXPECT_FALSE(ConnectNamedPipe(pipe, nullptr));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_PIPE_LISTENING);
            DisconnectNamedPipe(pipe);
        }
    CloseHandle(pipe);
}

// Device names and the device namespace, in the forms Win32 accepts, and a
// character device reached through an ordinary drive path (Wine's Z:).
TEST_F(RuntimeFiles, DevicePathsAreRefused) {
    const std::string paths[] = {
        "NUL", "nul", "CON", "con.png", "NUL.ttf", "Nul .wav", "nul...", "COM1", "com9.ogg", "LPT1", "lpt0",
        "AUX", "PRN", "CONIN$", "conout$", "COM\xC2\xB9", vt::path_join(dir, "nul"),
        vt::path_join(dir, "CON.png"), vt::path_join(dir, "AUX.font.ttf"),
        "C:nul", "\\\\.\\NUL", "//./NUL", "\\\\?\\NUL", "//?/NUL", "\\\\.\\CON", "\\\\.\\C:", "\\\\.\\PhysicalDrive0",
        "\\??\\NUL", "Z:\\dev\\null", "Z:\\dev\\zero", "Z:\\dev\\urandom",
    };
    for (const std::string& path : paths) expect_every_loader_refuses(path);
}

// Names that only resemble a device are ordinary files.
TEST_F(RuntimeFiles, NamesLikeDevicesAreFiles) {
    std::string font = vt::read_file(rt::font_path());
    for (const char* name : {"nul1.ttf", "conx.ttf", "com10.ttf", "lpt.ttf", "xcon.ttf", "con_.ttf"}) {
        SCOPED_TRACE(name);
        std::string path = vt::path_join(dir, name);
        vt::write_file(path, font);
        EXPECT_GT(velmor_load_font(path.c_str(), 12), 0);
    }
}

#endif

}  // namespace
