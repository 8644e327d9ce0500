#include "bridge/dispatch.h"

#include <condition_variable>
#include <mutex>

#include "bridge/loader.h"
#include "core/fatal.h"
#include "core/lazy.h"

namespace vd {

const EntryPointName kEntryPoints[kEntryPointCount] = {
#define VD_REQUIRED_NAME(name) {#name, true},
#define VD_OPTIONAL_NAME(name) {#name, false},
    VD_GRAPHICS_ENTRY_POINTS(VD_REQUIRED_NAME, VD_OPTIONAL_NAME)
#undef VD_REQUIRED_NAME
#undef VD_OPTIONAL_NAME
};

namespace {

template <class Fn>
Fn as_entry(void* address) {
    return reinterpret_cast<Fn>(address);
}

template <class Fn>
std::optional<std::string> bind(void* library, const char* name, Fn& slot) {
    SymbolLookup s = resolve_symbol(library, name);
    if (s.address == nullptr) return std::move(s.failure);
    slot = as_entry<Fn>(s.address);
    return std::nullopt;
}

template <class Fn>
void bind(void* library, const char* name, Optional<Fn>& slot) {
    slot.fn = as_entry<Fn>(resolve_symbol(library, name).address);  // null: absent
}

// Waiters of the first search; the fast path never touches it.
struct FirstUseWait {
    std::mutex mutex;
    std::condition_variable done;
};

// What a forwarding export called back from inside the search (by the
// runtime's load-time code or its ABI function) gets: the runtime is not
// there yet, and waiting would be waiting for itself.
const RuntimeLoadResult& search_in_progress() {
    static const RuntimeLoadResult* const result =
        new RuntimeLoadResult{.loaded = false, .runtime = {}, .failure = std::string(kSearchInProgress)};
    return *result;
}

}  // namespace

std::optional<std::string> resolve_entry_points(void* library, GraphicsRuntime& out) {
#define VD_BIND_REQUIRED(name) \
    if (auto failure = bind(library, #name, out.name)) return failure;
#define VD_BIND_OPTIONAL(name) bind(library, #name, out.name);
    VD_GRAPHICS_ENTRY_POINTS(VD_BIND_REQUIRED, VD_BIND_OPTIONAL)
#undef VD_BIND_REQUIRED
#undef VD_BIND_OPTIONAL
    return std::nullopt;
}

namespace detail {

constinit std::atomic<int> g_runtime_state{static_cast<int>(RuntimeInitState::not_started)};
constinit RuntimeResultStorage g_runtime_storage{};

namespace {

// Set on the thread that runs the search, for as long as it runs. Only the
// slow path reads it.
constinit thread_local bool t_running_search = false;

const RuntimeLoadResult& run_or_wait() {
    constexpr int not_started = static_cast<int>(RuntimeInitState::not_started);
    constexpr int running = static_cast<int>(RuntimeInitState::running);
    constexpr int complete = static_cast<int>(RuntimeInitState::complete);
    FirstUseWait& wait = process_wide<FirstUseWait>();

    int expected = not_started;
    if (g_runtime_state.compare_exchange_strong(expected, running, std::memory_order_acq_rel)) {
        t_running_search = true;
        RuntimeLoadResult result = load_graphics_runtime();
        t_running_search = false;
        {
            std::lock_guard<std::mutex> hold(wait.mutex);
            new (g_runtime_storage.bytes) RuntimeLoadResult(std::move(result));
            g_runtime_state.store(complete, std::memory_order_release);
        }
        wait.done.notify_all();
        return stored_runtime_result();
    }
    if (t_running_search) return search_in_progress();  // waiting would be waiting for itself
    std::unique_lock<std::mutex> hold(wait.mutex);
    wait.done.wait(hold, [] { return g_runtime_state.load(std::memory_order_acquire) == complete; });
    return stored_runtime_result();
}

}  // namespace

// Any exception (out of memory) ends the process: waiters must never be left
// behind a search that will not finish.
const RuntimeLoadResult& graphics_runtime_first_use() noexcept {
    return guarded([]() -> const RuntimeLoadResult& { return run_or_wait(); });
}

}  // namespace detail

RuntimeInitState runtime_init_state() noexcept {
    return static_cast<RuntimeInitState>(detail::g_runtime_state.load(std::memory_order_acquire));
}

}  // namespace vd
