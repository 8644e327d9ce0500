// A model of x86-64 memory in which the library's own protocol functions
// run, instantiated with ModelAccess as their access policy
// (core/shared_access.h), and a depth-first search over every interleaving.
//
// Memory. Each thread has a store buffer (TSO): a store stays invisible to
// the other threads until it drains, oldest first, at any moment. Before
// that, the compiler may keep a relaxed or release store back: it waits in
// the thread's compiler buffer, from which it is issued into the store
// buffer at any moment, in any order among stores to other places, except
// that a release store is issued only after every store before it. A
// signal fence waits until the compiler has issued what it held back; a
// full fence, locked instruction, lock, unlock or the barrier call also
// until the store buffer has drained (each issue and drain a step of its
// own). The barrier then drains every other thread's store buffer, not what
// their compilers hold back. Loads read the thread's own newest held or
// buffered store to the place, else memory.
//
// Threads. A thread is a function run from its start each time it steps:
// its accesses up to its history answer from the history (the code is
// deterministic given what its accesses returned), and the first one past
// it is captured as the thread's next access and the function unwound (an
// exception). A step applies that access to the memory, appends its result
// to the history and runs the function again to find the next one. So a
// state is plain data: memory, the buffers and each thread's history (and
// phase, see thread()), and a set of seen states cuts every path that
// reaches one again. A spin loop calls pause each turn; a turn that made
// the same accesses with the same results as the one before it is cut from
// the history (it changed nothing the thread's future depends on), so that
// spinning reaches a seen state.
//
// Not modelled: the compiler moving a load above an earlier load or a later
// access above a locked instruction; processors weaker than TSO.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/reclaim_protocol.h"

namespace model {

using vd::Step;

enum class Op : uint8_t { load, store, rmw, fence, signal_fence, barrier, lock, unlock, pause, free, use };

struct Access {
    Op op;
    uint8_t loc = 0;
    uint8_t order = 0;  // std::memory_order, as stored
    bool dropped = false;
    uint64_t value = 0;     // store, rmw: what is written (rmw: computed from the old value)
    uint64_t expected = 0;  // rmw compare-exchange: the value compared with
    uint8_t rmw = 0;        // 0 add, 1 sub, 2 compare-exchange
};

struct Held {
    uint8_t loc;
    bool release;
    uint64_t value;
};

// A few entries in place: states are copied at every step.
template <class T, size_t N>
struct Small {
    T items[N];
    uint8_t n = 0;
    bool empty() const { return n == 0; }
    size_t size() const { return n; }
    const T* begin() const { return items; }
    const T* end() const { return items + n; }
    T* begin() { return items; }
    T* end() { return items + n; }
    const T& front() const { return items[0]; }
    const T& operator[](size_t i) const { return items[i]; }
    void clear() { n = 0; }
    template <class... A>
    void emplace_back(A&&... a) {
        if (n == N) throw std::logic_error("a buffer of the model overflowed");
        items[n++] = T{std::forward<A>(a)...};
    }
    void push_back(const T& x) { emplace_back(x); }
    void erase(T* at) {
        std::move(at + 1, end(), at);
        --n;
    }
};

constexpr size_t kMaxHeld = 8;
constexpr size_t kMaxPlaces = 32;

struct ThreadState {
    std::vector<uint64_t> history;  // results of the accesses made
    std::vector<uint16_t> kinds;    // op << 8 | loc of each, to check that a run repeats itself
    Access next{};
    bool done = false;
    Small<Held, kMaxHeld> held;                                 // kept back by the compiler
    Small<std::pair<uint8_t, uint64_t>, kMaxHeld> buffered;     // the store buffer
    uint32_t turn_start = 0, prev_turn_start = UINT32_MAX;
    uint32_t phase = 0;
    std::vector<uint64_t> carry;  // what the phase started from
};

constexpr int kMaxThreads = 3;

struct State {
    uint64_t mem[kMaxPlaces];
    ThreadState t[kMaxThreads];
};

struct Verdict {
    bool violation = false;
    std::string what;
    std::vector<std::string> schedule;  // of the violation
    size_t states = 0;
    size_t terminal = 0;
};

// Thrown out of a thread's function at its next access.
struct Captured {};

class Model;
inline Model* g_model = nullptr;

class Model {
public:
    // One place of the memory: a std::atomic the code under test uses, or a
    // flag of the model's own (address null).
    uint8_t place(const void* address, uint64_t initial, std::string name) {
        if (addresses_.size() == kMaxPlaces) throw std::logic_error("too many places for the model");
        addresses_.push_back(address);
        initial_.push_back(initial);
        names_.push_back(std::move(name));
        return static_cast<uint8_t>(addresses_.size() - 1);
    }
    uint8_t loc_of(const void* address) const {
        for (size_t i = 0; i < addresses_.size(); ++i) {
            if (addresses_[i] == address) return static_cast<uint8_t>(i);
        }
        throw std::logic_error("an access to memory the model does not know");
    }

    // A thread: its code in phases, run one after the other. A phase starts
    // from what the one before left in `carry` (and puts back from it what
    // it keeps outside the model's memory) and leaves there what the next
    // needs. At the end of a phase its history is dropped: paths that reach
    // the same carry and memory by different accesses meet again.
    using Carry = std::vector<uint64_t>;
    int thread(std::string name, std::vector<std::function<void(Carry&)>> phases) {
        threads_.push_back({std::move(name), std::move(phases)});
        return static_cast<int>(threads_.size() - 1);
    }

    // Checks run when a thread uses an object: false is a violation.
    std::function<bool(const State&, uint8_t object, uint64_t with, std::string& what)> check_use;
    std::function<void(const State&, uint8_t object, uint64_t with)> on_use;
    // Checked in every state where all threads have ended: false is a violation.
    std::function<bool(const State&, std::string& what)> check_end;
    std::vector<Step> dropped;  // steps of the code under test left out

    Verdict explore();

    // For ModelAccess: the access of the running thread.
    uint64_t access(Access a);
    int running() const { return running_; }
    const State& state() const { return *current_; }

private:
    struct Thread {
        std::string name;
        std::vector<std::function<void(Carry&)>> phases;
    };

    void run_thread(State& s, int t);
    // One move of a schedule, described only when a schedule is shown.
    struct Move {
        enum Kind : uint8_t { access, drain, issue, end } kind;
        int8_t thread;
        uint8_t loc;
        Access a;
        uint64_t result;
    };

    void step(State& s, int t, Move& move, bool& ok);
    struct Transition;
    std::vector<Transition> transitions(const State& s) const;
    static bool independent(const Transition& a, const Transition& b);
    void fire(const State& s, const Transition& x, uint32_t sleep);
    void search(const State& s, const std::pair<uint64_t, uint64_t>& print, uint32_t sleep);
    void fail(const Move& last, std::string what);
    std::string describe(const Move& m) const;
    std::pair<uint64_t, uint64_t> fingerprint(const State& s) const;
    uint64_t read(const State& s, int t, uint8_t loc) const;
    bool enabled(const State& s, int t) const;
    bool local(const State& s, int t) const;
    std::string describe(int t, const Access& a, uint64_t result) const;

    std::vector<const void*> addresses_;
    std::vector<uint64_t> initial_;
    std::vector<std::string> names_;
    std::vector<Thread> threads_;

    State* current_ = nullptr;
    int running_ = -1;
    size_t replayed_ = 0;
    Access captured_{};

    // The states seen, by a 128-bit fingerprint, and the sleep set each was
    // explored with: open addressing, the key 0,0 never a fingerprint.
    struct Seen {
        struct Slot {
            uint64_t a = 0, b = 0;
            uint32_t sleep = 0;
        };
        std::vector<Slot> slots = std::vector<Slot>(size_t{1} << 16);
        size_t used = 0;
        Slot* find(uint64_t a, uint64_t b, bool& fresh);  // inserts when absent
        bool contains(uint64_t a, uint64_t b) const {
            const size_t mask = slots.size() - 1;
            for (size_t i = a & mask;; i = (i + 1) & mask) {
                if (slots[i].a == a && slots[i].b == b) return true;
                if (slots[i].a == 0) return false;
            }
        }
    };
    Seen seen_;
    std::vector<Move> trace_;
    Verdict verdict_;
};

template <class T>
uint64_t to_word(T v) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<uintptr_t>(v);
    } else {
        return static_cast<uint64_t>(v);
    }
}
template <class T>
T from_word(uint64_t w) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<T>(static_cast<uintptr_t>(w));
    } else {
        return static_cast<T>(w);
    }
}

// The access policy of the code under test inside the model.
struct ModelAccess {
    static bool kept(Step s) {
        for (Step d : g_model->dropped) {
            if (d == s) return false;
        }
        return true;
    }
    template <class T>
    static T load(const std::atomic<T>& a, std::memory_order o) {
        return from_word<T>(g_model->access({Op::load, g_model->loc_of(&a), static_cast<uint8_t>(o)}));
    }
    template <class T>
    static void store(std::atomic<T>& a, T v, std::memory_order o, Step s = Step::any) {
        g_model->access({Op::store, g_model->loc_of(&a), static_cast<uint8_t>(o), !kept(s), to_word(v)});
    }
    template <class T>
    static T fetch_add(std::atomic<T>& a, T v, std::memory_order o) {
        return from_word<T>(g_model->access({Op::rmw, g_model->loc_of(&a), static_cast<uint8_t>(o), false, to_word(v), 0, 0}));
    }
    template <class T>
    static T fetch_sub(std::atomic<T>& a, T v, std::memory_order o) {
        return from_word<T>(g_model->access({Op::rmw, g_model->loc_of(&a), static_cast<uint8_t>(o), false, to_word(v), 0, 1}));
    }
    template <class T>
    static bool compare_exchange(std::atomic<T>& a, T& expected, T desired, std::memory_order success, std::memory_order) {
        const uint64_t old = g_model->access(
            {Op::rmw, g_model->loc_of(&a), static_cast<uint8_t>(success), false, to_word(desired), to_word(expected), 2});
        if (old == to_word(expected)) return true;
        expected = from_word<T>(old);
        return false;
    }
    static void fence(Step s) { g_model->access({Op::fence, 0, 0, !kept(s)}); }
    static void signal_fence(Step s) { g_model->access({Op::signal_fence, 0, 0, !kept(s)}); }
    static void barrier(Step s) { g_model->access({Op::barrier, 0, 0, !kept(s)}); }
    struct Lock {
        explicit Lock(vd::platform::TableLock&) { g_model->access({Op::lock}); }
        ~Lock() noexcept(false) { g_model->access({Op::unlock}); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
    };
    static void pause(unsigned) { g_model->access({Op::pause}); }

    // Outside the memory: the thread's word and its record, one per thread.
    static vd::ReaderRecord* thread_word();
    static void claimed(vd::ReaderRecord* r);
    static void* new_record(size_t bytes);
    static void wait_for_readers();
    static void reclaim_retired();

    // The model's own steps: an object goes, or is used (`with`: what came
    // with it, for the checks).
    static void free(uint8_t object) { g_model->access({Op::free, object}); }
    static void use(uint8_t object, uint64_t with = 0) { g_model->access({Op::use, object, 0, false, with}); }
};

}  // namespace model
