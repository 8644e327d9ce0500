// Every change of binding that lets host memory go (a scalar cell replaced,
// an array rebound, evicted by another integer type's registration or by a
// pointer request) returns only once the read sections open at the call
// have ended: the host may reuse the memory as soon as the call returns, and
// a load or store that found the old binding is inside such a section. A
// section held open by hand shows that wait every time, where a race of
// real stores against the change hits it only now and then.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "core/reclaim.h"
#include "support/wait.h"
#include "velmor_dynload.h"

namespace {

constexpr int32_t kBase = 0x3C000000;

// A thread whose read section stays open until close().
struct OpenSection {
    std::atomic<bool> open{false}, close_now{false};
    std::thread thread{[this] {
        vd::ReadSection section;
        open.store(true);
        while (!close_now.load()) std::this_thread::yield();
    }};
    OpenSection() { while (!open.load()) std::this_thread::yield(); }
    void close() {
        close_now.store(true);
        if (thread.joinable()) thread.join();
    }
    ~OpenSection() { close(); }
};

int32_t g_i32_cells[2] = {1, 2};
float g_f32_cells[2] = {1, 2};
double g_f64_cells[2] = {1, 2};
int32_t g_words[2][16];
float g_floats[2][16];
uint8_t g_bytes[16];
uint16_t g_halves[16];

struct Change {
    const char* what;
    std::function<void(int32_t id)> bind;    // binds host memory first
    std::function<void(int32_t id)> change;  // then lets it go
};

const Change kChanges[] = {
    {"i32 cell replaced", [](int32_t id) { velmor_jit_register_global_i32_ptr(id, &g_i32_cells[0]); },
     [](int32_t id) { velmor_jit_register_global_i32_ptr(id, &g_i32_cells[1]); }},
    {"f32 cell replaced", [](int32_t id) { velmor_jit_register_global_f32_ptr(id, &g_f32_cells[0]); },
     [](int32_t id) { velmor_jit_register_global_f32_ptr(id, &g_f32_cells[1]); }},
    {"f64 cell replaced", [](int32_t id) { velmor_jit_register_global_f64_ptr(id, &g_f64_cells[0]); },
     [](int32_t id) { velmor_jit_register_global_f64_ptr(id, &g_f64_cells[1]); }},
    {"i32 array rebound", [](int32_t id) { velmor_jit_register_global_i32_array(id, 0, g_words[0], 16); },
     [](int32_t id) { velmor_jit_register_global_i32_array(id, 0, g_words[1], 16); }},
    {"f32 array rebound", [](int32_t id) { velmor_jit_register_global_f32_array(id, 0, g_floats[0], 16); },
     [](int32_t id) { velmor_jit_register_global_f32_array(id, 0, g_floats[1], 16); }},
    {"i32 array evicted by u8", [](int32_t id) { velmor_jit_register_global_i32_array(id, 0, g_words[0], 16); },
     [](int32_t id) { velmor_jit_register_global_u8_array(id, 0, g_bytes, 16); }},
    {"u16 array evicted by i32", [](int32_t id) { velmor_jit_register_global_u16_array(id, 0, g_halves, 16); },
     [](int32_t id) { velmor_jit_register_global_i32_array(id, 0, g_words[0], 16); }},
    {"u8 array evicted by an i32 pointer", [](int32_t id) { velmor_jit_register_global_u8_array(id, 0, g_bytes, 16); },
     [](int32_t id) { velmor_jit_global_i32_array_ptr(id, 0, 16); }},
    {"u8 array evicted by u16", [](int32_t id) { velmor_jit_register_global_u8_array(id, 0, g_bytes, 16); },
     [](int32_t id) { velmor_jit_register_global_u16_array(id, 0, g_halves, 16); }},
};

TEST(BindingWaits, LettingHostMemoryGoWaitsForOpenSections) {
    int32_t id = kBase;
    for (const Change& c : kChanges) {
        SCOPED_TRACE(c.what);
        ++id;
        c.bind(id);
        OpenSection section;
        std::atomic<bool> returned{false};
        std::thread changer([&] {
            c.change(id);
            returned.store(true);
        });
        // Either the change returns (too early: the section is still open)
        // or it is seen held up by the section.
        ASSERT_TRUE(vt::wait_until([&] { return returned.load() || vd::reader_waiters() > 0; }));
        EXPECT_FALSE(returned.load());
        section.close();
        changer.join();
        EXPECT_TRUE(returned.load());
    }
}

}  // namespace
