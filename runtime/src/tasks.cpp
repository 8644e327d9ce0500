// Asset tasks: sprites and sounds decoded on the worker threads.
#include <map>
#include <mutex>

#include "internal.h"
#include "velmor_graphics.h"

namespace vg {

namespace {

// Poll answers.
constexpr int32_t kTaskUnknown = 0;
constexpr int32_t kTaskPending = 1;
constexpr int32_t kTaskReady = 2;
constexpr int32_t kTaskFailed = 3;

enum class AssetKind { sprite, sound };

struct Task {
    AssetKind kind = AssetKind::sprite;
    int32_t state = kTaskPending;
    int32_t handle = 0;  // once ready
};

// One mutex guards the map, the task states and the id counter. Ids start at 1, which leaves 0
// free to mean that no task was started.
struct TaskTable {
    std::mutex mu;
    std::map<int32_t, Task> tasks;
    int32_t next = 1;
};

// Not deleted, because detached workers may still settle tasks while the process exits.
TaskTable& table() {
    static TaskTable* t = new TaskTable;
    return *t;
}

void release_asset(AssetKind kind, int32_t handle) {
    if (kind == AssetKind::sprite) release_sprite(handle);
    else release_sound(handle);
}

// Only saves a pointless decode. A cancel can still arrive while the load runs, so finish looks
// the task up again.
bool still_wanted(int32_t id) {
    TaskTable& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    return t.tasks.count(id) != 0;
}

// Settles a finished decode; an asset whose task was cancelled meanwhile is
// released again at once.
void finish(int32_t id, AssetKind kind, int32_t handle) {
    TaskTable& t = table();
    {
        std::lock_guard<std::mutex> lock(t.mu);
        auto it = t.tasks.find(id);
        if (it != t.tasks.end()) {
            // A loader reports failure as handle 0. Otherwise the table entry now owns the asset's
            // reference until take_handle or cancel removes it.
            it->second.state = handle ? kTaskReady : kTaskFailed;
            it->second.handle = handle;
            return;
        }
    }
    // Runs after the lock is dropped, so the asset tables' own locks are not taken while the task
    // lock is held.
    if (handle) release_asset(kind, handle);
}

int32_t start_task(AssetKind kind, std::function<int32_t()> load) {
    TaskTable& t = table();
    int32_t id;
    {
        std::lock_guard<std::mutex> lock(t.mu);
        // Ids are not reused; once they run out, requests answer 0.
        if (t.next == INT32_MAX) return 0;
        id = t.next++;
        // The entry must exist before the job is posted: a quick worker would otherwise find no
        // task in still_wanted and drop the job as cancelled.
        t.tasks.emplace(id, Task{kind, kTaskPending, 0});
    }
    post_background([id, kind, load = std::move(load)] {
        if (!still_wanted(id)) return;  // cancelled before it started
        finish(id, kind, load());
    });
    return id;
}

}  // namespace

}  // namespace vg

using namespace vg;

extern "C" {

int32_t velmor_asset_request_sprite(const char* path, int32_t first, int32_t second) {
    if (!path || !*path) return 0;
    // Copied because the job runs later on a worker, when the caller's pointer may no longer be
    // valid.
    std::string p = path;
    return start_task(AssetKind::sprite, [p, first, second]() -> int32_t {
        os::FileStamp stamp;
        auto image = load_image_file(p, first, second, &stamp);
        return image ? register_sprite(p, first, second, std::move(*image), stamp) : 0;
    });
}

int32_t velmor_asset_request_audio(const char* path) {
    if (!path || !*path) return 0;
    std::string p = path;
    return start_task(AssetKind::sound, [p]() -> int32_t {
        auto data = load_sound_file(p.c_str(), true);
        return data ? register_sound(SoundKind::sound, std::move(*data)) : 0;
    });
}

int32_t velmor_asset_task_poll(int32_t task) {
    TaskTable& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.tasks.find(task);
    return it == t.tasks.end() ? kTaskUnknown : it->second.state;
}

int32_t velmor_asset_task_take_handle(int32_t task) {
    TaskTable& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.tasks.find(task);
    // A pending task stays in the table and can be asked again. Its 0 looks the same as that of an
    // unknown or failed task, so poll first to tell them apart.
    if (it == t.tasks.end() || it->second.state == kTaskPending) return 0;
    int32_t handle = it->second.handle;  // 0 for a failed task, which ends here too
    // Ownership of the handle passes to the caller, and a later poll of this id answers
    // kTaskUnknown.
    t.tasks.erase(it);
    return handle;
}

void velmor_asset_task_cancel(int32_t task) {
    TaskTable& t = table();
    Task gone;
    {
        std::lock_guard<std::mutex> lock(t.mu);
        auto it = t.tasks.find(task);
        if (it == t.tasks.end()) return;
        gone = it->second;
        t.tasks.erase(it);
    }
    // Only a ready task holds an asset. If it was still pending, the worker's finish finds no
    // entry and releases the asset itself.
    if (gone.state == kTaskReady) release_asset(gone.kind, gone.handle);
}

}  // extern "C"
