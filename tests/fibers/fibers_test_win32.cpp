// Per-thread state under fibers. The reader record and the code-swap reason
// belong to a thread, not to a fiber: deleting a fiber (from any thread),
// running it on another thread, or ending a thread inside a fiber must
// neither free what a live thread still uses nor leak what an ended thread
// held.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "core/reclaim.h"
#include "diag/code_swap.h"
#include "velmor_dynload.h"

namespace {

constexpr int32_t kArray = 0x3F000001;

// A crash ends the test at once (Wine would otherwise wait for a debugger).
const LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = SetUnhandledExceptionFilter([](EXCEPTION_POINTERS* e) -> LONG {
    std::fprintf(stderr, "crashed: exception %08lx\n", e->ExceptionRecord->ExceptionCode);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
});

// A plain Win32 thread (a fiber's thread may end inside a fiber, which a
// std::thread cannot).
struct Thread {
    std::function<void()> body;
    HANDLE handle = nullptr;

    explicit Thread(std::function<void()> fn) : body(std::move(fn)) {
        handle = CreateThread(nullptr, 0, [](void* self) -> DWORD {
            static_cast<Thread*>(self)->body();
            return 0;
        }, this, 0, nullptr);
    }
    void join() {
        WaitForSingleObject(handle, INFINITE);
        CloseHandle(handle);
        handle = nullptr;
    }
    ~Thread() {
        if (handle != nullptr) join();
    }
};

struct Event {
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~Event() { CloseHandle(h); }
    void set() { SetEvent(h); }
    void wait() { WaitForSingleObject(h, INFINITE); }
};

// Sets the event when the test leaves early, so that its threads can end.
struct SetOnLeave {
    Event& event;
    ~SetOnLeave() { event.set(); }
};

// What a thread (or the fiber running on it) holds after touching the library.
struct Held {
    vd::ReaderRecord* record = nullptr;
    bool has_reason = false;
};

Held use_library() {
    (void)velmor_jit_global_i32_array_load(kArray, 0, 1);
    velmor_jit_reject_code_swap();
    const std::string* reason = vd::code_swap_reason_of_this_thread();
    return {vd::this_reader(), reason != nullptr && *reason == vd::kCodeSwapRejectionReason};
}

// A fiber whose body runs fn and then hands control back to `back`.
struct FiberBody {
    std::function<void()> fn;
    void* back = nullptr;
};

void* make_fiber(FiberBody& body) {
    return CreateFiber(0, [](void* p) {
        auto* b = static_cast<FiberBody*>(p);
        b->fn();
        SwitchToFiber(b->back);  // never resumed
    }, &body);
}

TEST(Fibers, DeletingAFiberFromAnotherThreadLeavesItsThreadsStateAlone) {
    const int64_t base = vd::code_swap_reasons_alive();
    Held in_fiber, after;
    void* fiber = nullptr;
    Event parked, deleted, checked, may_end;
    Thread a([&] {
        FiberBody body{[&] { in_fiber = use_library(); }, ConvertThreadToFiber(nullptr)};
        fiber = make_fiber(body);
        SwitchToFiber(fiber);
        parked.set();
        deleted.wait();
        after = use_library();  // the thread goes on with what it holds
        checked.set();
        may_end.wait();
        ConvertFiberToThread();
    });
    SetOnLeave leave{may_end};
    parked.wait();
    Thread b([&] { DeleteFiber(fiber); });
    b.join();
    deleted.set();
    checked.wait();
    ASSERT_NE(in_fiber.record, nullptr);
    EXPECT_TRUE(in_fiber.has_reason);
    EXPECT_EQ(after.record, in_fiber.record);
    EXPECT_TRUE(after.record->in_use.load());  // nobody else may claim it
    EXPECT_TRUE(after.has_reason);
    EXPECT_EQ(vd::code_swap_reasons_alive(), base + 1);
    may_end.set();
    a.join();
    EXPECT_FALSE(in_fiber.record->in_use.load());  // released once, at the thread's end
    EXPECT_EQ(vd::code_swap_reasons_alive(), base);
}

TEST(Fibers, AFiberMovedToAnotherThreadUsesThatThreadsState) {
    const int64_t base = vd::code_swap_reasons_alive();
    Held on_a, on_b, a_after;
    void* fiber = nullptr;
    FiberBody body;
    Event parked, moved_back, a_done, may_end;
    Thread a([&] {
        body.back = ConvertThreadToFiber(nullptr);
        body.fn = [&] {
            on_a = use_library();
            SwitchToFiber(body.back);  // park; resumed on thread b
            on_b = use_library();
        };
        fiber = make_fiber(body);
        SwitchToFiber(fiber);
        parked.set();
        moved_back.wait();
        a_after = use_library();
        a_done.set();
        may_end.wait();
        ConvertFiberToThread();
    });
    SetOnLeave leave{may_end};
    parked.wait();
    Thread b([&] {
        body.back = ConvertThreadToFiber(nullptr);
        SwitchToFiber(fiber);  // the fiber goes on here and comes back
        DeleteFiber(fiber);
        ConvertFiberToThread();
    });
    b.join();
    EXPECT_EQ(vd::code_swap_reasons_alive(), base + 1);  // b's went with b
    moved_back.set();
    a_done.wait();
    ASSERT_NE(on_a.record, nullptr);
    ASSERT_NE(on_b.record, nullptr);
    EXPECT_NE(on_b.record, on_a.record);
    EXPECT_TRUE(on_a.has_reason && on_b.has_reason);
    EXPECT_EQ(a_after.record, on_a.record);
    EXPECT_TRUE(a_after.record->in_use.load());
    may_end.set();
    a.join();
    EXPECT_FALSE(on_a.record->in_use.load());
    EXPECT_EQ(vd::code_swap_reasons_alive(), base);
}

TEST(Fibers, AThreadEndingInsideAFiberReleasesWhatItHeld) {
    const int64_t base = vd::code_swap_reasons_alive();
    Held held;
    FiberBody body;
    Thread a([&] {
        body.back = ConvertThreadToFiber(nullptr);
        held = use_library();  // on the thread's first fiber
        body.fn = [] { ExitThread(0); };  // the thread ends in another fiber
        SwitchToFiber(make_fiber(body));
    });
    a.join();
    ASSERT_NE(held.record, nullptr);
    EXPECT_FALSE(held.record->in_use.load());
    EXPECT_EQ(vd::code_swap_reasons_alive(), base);
    // Another thread then works as usual.
    Thread c([&] { held = use_library(); });
    c.join();
    EXPECT_TRUE(held.has_reason);
    EXPECT_EQ(vd::code_swap_reasons_alive(), base);
}

}  // namespace
