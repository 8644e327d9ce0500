// A host that loads the library at run time, as an application does, and
// unloads it while its threads still hold per-thread state. One scenario per
// process (the library's tables live as long as the process):
//
//   threads-exit LIB  worker threads use every kind of per-thread state, the
//                     library is unloaded, then the threads end; a fresh
//                     load and thread afterwards still work
//   reload LIB        store, unload, load again: the values are still there
//   version LIB       the loaded library answers its version, the numbers
//                     and text of the header it was built with
//
// Exits 0 when every check holds; a crash at thread exit is the failure
// this guards against.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "support/latch.h"
#include <thread>
#include <vector>

#include "host_os.h"
#include "velmor_dynload.h"

namespace {

constexpr int32_t kCell = 0x55A00001;    // bound to a host cell
constexpr int32_t kHeld = 0x55A00002;    // a library-held value
constexpr int32_t kArray = 0x55A00003;   // a library-held array

struct Exports {
    void (*register_i32_ptr)(int32_t, int32_t*);
    int32_t (*load)(int32_t);
    void (*store)(int32_t, int32_t);
    int32_t (*element_load)(int32_t, int32_t, int32_t);
    void (*element_store)(int32_t, int32_t, int32_t, int32_t);
    void (*reject_code_swap)();
};

int failures = 0;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

template <class F>
void resolve(void* lib, const char* name, F& out) {
    out = reinterpret_cast<F>(uh::find_export(lib, name));
    if (out == nullptr) {
        std::fprintf(stderr, "missing export %s\n", name);
        std::exit(2);
    }
}

Exports resolve_all(void* lib) {
    Exports x{};
    resolve(lib, "velmor_jit_register_global_i32_ptr", x.register_i32_ptr);
    resolve(lib, "velmor_jit_global_i32_load", x.load);
    resolve(lib, "velmor_jit_global_i32_store", x.store);
    resolve(lib, "velmor_jit_global_i32_array_load", x.element_load);
    resolve(lib, "velmor_jit_global_i32_array_store", x.element_store);
    resolve(lib, "velmor_jit_reject_code_swap", x.reject_code_swap);
    return x;
}

void* open_or_exit(const char* path) {
    void* lib = uh::open_library(path);
    if (lib == nullptr) std::exit(2);
    return lib;
}

// Every kind of per-thread state: a reader record (loads and stores through
// a host cell, element access) and the code-swap reason.
void use_per_thread_state(const Exports& x, int32_t salt) {
    x.store(kCell, salt);
    (void)x.load(kCell);
    x.element_store(kArray, 0, salt, salt);
    (void)x.element_load(kArray, 0, salt);
    x.reject_code_swap();
}

int threads_exit(const char* path) {
    void* lib = open_or_exit(path);
    Exports x = resolve_all(lib);
    static int32_t cell = 0;
    x.register_i32_ptr(kCell, &cell);

    constexpr int kWorkers = 4;
    vt::Latch used(kWorkers + 1);
    std::atomic<bool> unloaded{false};
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i) {
        workers.emplace_back([&, i] {
            use_per_thread_state(x, i + 1);
            used.count_down();
            while (!unloaded.load()) std::this_thread::yield();
            // Ends here, with its per-thread state, after the unload.
        });
    }
    use_per_thread_state(x, 9);
    used.arrive_and_wait();
    uh::close_library(lib);
    unloaded.store(true);
    for (std::thread& t : workers) t.join();
    check(uh::still_mapped(path), "the library stays mapped after its unload");

    // A later load is the same library, and new threads work with it.
    void* again = open_or_exit(path);
    Exports y = resolve_all(again);
    check(y.load == x.load, "a later load finds the same code");
    std::thread fresh([&] {
        use_per_thread_state(y, 20);
        check(y.element_load(kArray, 0, 20) == 20, "a fresh thread reads what it stored");
    });
    fresh.join();
    check(y.element_load(kArray, 0, 3) == 3, "values stored before the unload are kept");
    uh::close_library(again);
    return failures == 0 ? 0 : 1;
}

int reload(const char* path) {
    void* lib = open_or_exit(path);
    Exports x = resolve_all(lib);
    x.store(kHeld, 4242);
    x.element_store(kArray, 0, 5, 77);
    check(x.element_load(kArray, 0, 5) == 77, "an element reads back");  // and the thread has a reader record
    uh::close_library(lib);

    void* again = open_or_exit(path);
    Exports y = resolve_all(again);
    check(y.load(kHeld) == 4242, "a held value survives unload and reload");
    check(y.element_load(kArray, 0, 5) == 77, "a held array survives unload and reload");
    uh::close_library(again);
    return failures == 0 ? 0 : 1;
}

// Only the version macros of the header are used: the library is not linked.
int version(const char* path) {
    void* lib = open_or_exit(path);
    int32_t (*query)(const char**) = nullptr;
    resolve(lib, "velmor_dynload_version", query);
    constexpr int32_t want = VELMOR_DYNLOAD_VERSION_MAJOR << 16 | VELMOR_DYNLOAD_VERSION_MINOR << 8 |
                             VELMOR_DYNLOAD_VERSION_PATCH;
    const char* text = nullptr;
    const int32_t packed = query(&text);
    check(packed == want, "the packed version is major << 16 | minor << 8 | patch");
    check(text != nullptr && std::strcmp(text, VELMOR_DYNLOAD_VERSION_STRING) == 0, "the text is MAJOR.MINOR.PATCH");
    const char* again = nullptr;
    check(query(&again) == packed && again == text, "every call answers the same static text");
    check(query(nullptr) == packed, "a null text pointer asks for the number only");
    if (failures != 0) std::fprintf(stderr, "answered 0x%06x \"%s\"\n", static_cast<unsigned>(packed), text ? text : "(null)");
    return failures == 0 ? 0 : 1;  // the text stays valid while loaded: no unload here
}

}  // namespace

int main(int argc, char** argv) {
    uh::report_crashes();
    if (argc == 3 && std::strcmp(argv[1], "threads-exit") == 0) return threads_exit(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "reload") == 0) return reload(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "version") == 0) return version(argv[2]);
    std::fprintf(stderr, "usage: unload_host threads-exit|reload|version LIBRARY\n");
    return 2;
}
