#include "model/model_memory.h"

namespace model {

namespace {

uint16_t kind_of(const Access& a) { return static_cast<uint16_t>(static_cast<unsigned>(a.op) << 8 | a.loc); }

constexpr uint8_t order(std::memory_order o) { return static_cast<uint8_t>(o); }

struct Hasher {
    uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
    void add(uint64_t w) {
        a = (a ^ w) * 0x100000001b3ull;
        b = (b + w) * 0xff51afd7ed558ccdull;
        b ^= b >> 29;
    }
    static uint64_t mix(uint64_t x) {
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ull;
        x ^= x >> 33;
        return x;
    }
};

}  // namespace

uint64_t Model::read(const State& s, int t, uint8_t loc) const {
    const ThreadState& th = s.t[t];
    for (size_t i = th.held.size(); i-- > 0;) {
        if (th.held[i].loc == loc) return th.held[i].value;
    }
    for (size_t i = th.buffered.size(); i-- > 0;) {
        if (th.buffered[i].first == loc) return th.buffered[i].second;
    }
    return s.mem[loc];
}

uint64_t Model::access(Access a) {
    if (std::uncaught_exceptions() > 0) return 0;  // unwinding out of a capture: no effects
    ThreadState& th = current_->t[running_];
    if (replayed_ < th.history.size()) {
        if (th.kinds[replayed_] != kind_of(a)) {
            throw std::logic_error(threads_[running_].name + " did not repeat its run at access " + std::to_string(replayed_));
        }
        return th.history[replayed_++];
    }
    captured_ = a;
    throw Captured{};
}

void Model::run_thread(State& s, int t) {
    ThreadState& th = s.t[t];
    const Thread& code = threads_[t];
    for (;;) {
        current_ = &s;
        running_ = t;
        replayed_ = 0;
        Carry carry = th.carry;
        try {
            code.phases[th.phase](carry);
        } catch (const Captured&) {
            th.next = captured_;
            running_ = -1;
            return;
        }
        if (replayed_ != th.history.size()) throw std::logic_error(code.name + " ended a phase before its history");
        th.history.clear();
        th.kinds.clear();
        th.turn_start = 0;
        th.prev_turn_start = UINT32_MAX;
        th.carry = std::move(carry);
        if (++th.phase == code.phases.size()) {
            th.done = true;
            running_ = -1;
            return;
        }
    }
}

std::string Model::describe(int t, const Access& a, uint64_t result) const {
    std::string who = threads_[t].name + ": ";
    const std::string& place = names_[a.loc];
    const std::string left_out = a.dropped ? " (left out)" : "";
    switch (a.op) {
    case Op::load: return who + "load " + place + " = " + std::to_string(result);
    case Op::store: return who + "store " + place + " = " + std::to_string(a.value) + (a.order == order(std::memory_order_release) ? " (release)" : "") + left_out;
    case Op::rmw: return who + "locked update of " + place + ", was " + std::to_string(result);
    case Op::fence: return who + "fence" + left_out;
    case Op::signal_fence: return who + "signal fence" + left_out;
    case Op::barrier: return who + "process-wide barrier" + left_out;
    case Op::lock: return who + "lock";
    case Op::unlock: return who + "unlock";
    case Op::pause: return who + "pause";
    case Op::free: return who + "free " + place;
    case Op::use: return who + "use " + place + " with " + std::to_string(a.value);
    }
    return who;
}

// Whether thread t's next access can run now: a fence, a locked
// instruction, the lock and the barrier wait until the thread's own stores
// have drained (each drain a step of its own), a signal fence until the
// compiler has issued what it held back.
bool Model::enabled(const State& s, int t) const {
    const ThreadState& th = s.t[t];
    if (th.done) return false;
    const Access& a = th.next;
    switch (a.op) {
    case Op::store:
        return a.order != order(std::memory_order_seq_cst) || a.dropped || (th.held.empty() && th.buffered.empty());
    case Op::rmw:
    case Op::lock:
    case Op::unlock:
        return th.held.empty() && th.buffered.empty();
    case Op::fence:
    case Op::barrier:
        return a.dropped || (th.held.empty() && th.buffered.empty());
    case Op::signal_fence:
        return a.dropped || th.held.empty();
    default:
        return true;
    }
}

// Whether thread t's next access touches nothing another thread can see
// (its own compiler buffer at most), so that it commutes with every other
// step and may run at once, before anything else.
bool Model::local(const State& s, int t) const {
    const Access& a = s.t[t].next;
    switch (a.op) {
    case Op::store:
        return a.order != order(std::memory_order_seq_cst) || a.dropped;
    case Op::fence:
    case Op::signal_fence:
    case Op::lock:
    case Op::unlock:
    case Op::pause:
        return true;
    default:
        return false;
    }
}

// Applies thread t's next access (enabled); ok false on a violation.
void Model::step(State& s, int t, Move& move, bool& ok) {
    ThreadState& th = s.t[t];
    const Access a = th.next;
    uint64_t result = 0;
    switch (a.op) {
    case Op::load:
        result = read(s, t, a.loc);
        break;
    case Op::store: {
        uint8_t o = a.order;
        if (a.dropped) {
            if (o != order(std::memory_order_release)) break;  // the store is left out
            o = order(std::memory_order_relaxed);              // the release is
        }
        if (o == order(std::memory_order_seq_cst)) {
            s.mem[a.loc] = a.value;
        } else {
            th.held.push_back({a.loc, o == order(std::memory_order_release), a.value});
        }
        break;
    }
    case Op::rmw: {
        const uint64_t old = s.mem[a.loc];
        result = old;
        if (a.rmw == 0) {
            s.mem[a.loc] = old + a.value;
        } else if (a.rmw == 1) {
            s.mem[a.loc] = old - a.value;
        } else if (old == a.expected) {
            s.mem[a.loc] = a.value;
        }
        break;
    }
    case Op::barrier:
        if (!a.dropped) {
            // Every thread runs a full barrier at some moment during the
            // call. One moment for all: the caller does nothing meanwhile,
            // and each reader's steps between its moment and another's
            // commute with that one's (they touch what the others do not
            // write then), so the states reached are the same.
            for (int u = 0; u < static_cast<int>(threads_.size()); ++u) {
                for (const auto& [loc, value] : s.t[u].buffered) s.mem[loc] = value;
                s.t[u].buffered.clear();
            }
        }
        break;
    case Op::fence:
    case Op::signal_fence:
    case Op::lock:
    case Op::unlock:
    case Op::pause:
        break;  // what they order, enabled() waited for
    case Op::free:
        s.mem[a.loc] = 1;
        break;
    case Op::use: {
        std::string what;
        if (check_use && !check_use(s, a.loc, a.value, what)) {
            ok = false;
            verdict_.what = what;
        }
        if (on_use) on_use(s, a.loc, a.value);
        break;
    }
    }
    move = {Move::access, static_cast<int8_t>(t), a.loc, a, result};
    th.history.push_back(result);
    th.kinds.push_back(kind_of(a));
    if (a.op == Op::pause) {
        const auto n = static_cast<uint32_t>(th.history.size());
        const uint32_t len = n - th.turn_start;
        const bool same = th.prev_turn_start != UINT32_MAX && th.turn_start - th.prev_turn_start == len &&
                          std::equal(th.history.begin() + th.turn_start, th.history.end(), th.history.begin() + th.prev_turn_start) &&
                          std::equal(th.kinds.begin() + th.turn_start, th.kinds.end(), th.kinds.begin() + th.prev_turn_start);
        if (same) {
            th.history.resize(th.turn_start);
            th.kinds.resize(th.turn_start);
        } else {
            th.prev_turn_start = th.turn_start;
            th.turn_start = n;
        }
    }
    if (ok) run_thread(s, t);
}

std::pair<uint64_t, uint64_t> Model::fingerprint(const State& s) const {
    Hasher h;
    for (size_t i = 0; i < addresses_.size(); ++i) h.add(s.mem[i]);
    for (size_t t = 0; t < threads_.size(); ++t) {
        const ThreadState& th = s.t[t];
        h.add(th.done | uint64_t{th.turn_start} << 8 | uint64_t{th.prev_turn_start} << 32);
        h.add(th.phase);
        h.add(th.carry.size());
        for (uint64_t w : th.carry) h.add(w);
        h.add(th.history.size());
        for (uint64_t w : th.history) h.add(w);
        h.add(th.held.size());
        for (const Held& x : th.held) {
            h.add(x.loc | uint64_t{x.release} << 8);
            h.add(x.value);
        }
        h.add(th.buffered.size());
        for (const auto& [loc, value] : th.buffered) {
            h.add(loc);
            h.add(value);
        }
    }
    return {Hasher::mix(h.a) | 1, Hasher::mix(h.b ^ h.a)};
}

std::string Model::describe(const Move& m) const {
    switch (m.kind) {
    case Move::access: return describe(m.thread, m.a, m.result);
    case Move::drain: return threads_[m.thread].name + ": " + names_[m.loc] + " drains";
    case Move::issue: return threads_[m.thread].name + ": held store to " + names_[m.loc] + " issued";
    case Move::end: return "every thread has ended";
    }
    return {};
}

void Model::fail(const Move& last, std::string what) {
    verdict_.violation = true;
    verdict_.what = std::move(what);
    for (const Move& m : trace_) verdict_.schedule.push_back(describe(m));
    verdict_.schedule.push_back(describe(last) + "  <-- " + verdict_.what);
}

Model::Seen::Slot* Model::Seen::find(uint64_t a, uint64_t b, bool& fresh) {
    if (2 * (used + 1) > slots.size()) {
        std::vector<Slot> old(slots.size() * 2);
        old.swap(slots);
        used = 0;
        for (const Slot& x : old) {
            if (x.a == 0) continue;
            bool f;
            *find(x.a, x.b, f) = x;
        }
    }
    const size_t mask = slots.size() - 1;
    for (size_t i = a & mask;; i = (i + 1) & mask) {
        Slot& x = slots[i];
        if (x.a == a && x.b == b) {
            fresh = false;
            return &x;
        }
        if (x.a == 0) {
            x.a = a;
            x.b = b;
            ++used;
            fresh = true;
            return &x;
        }
    }
}

// One transition from a state: a thread's access, the drain of its oldest
// buffered store, or the issue of one store its compiler holds back; with
// what it reads and writes, to tell which transitions commute.
struct Model::Transition {
    Move::Kind kind;
    int t;
    size_t held_index;
    uint64_t reads, writes;
    bool barrier;  // drains every thread: commutes with nothing of theirs
    uint32_t bit;  // in a sleep set; 0 when it cannot sleep
};

std::vector<Model::Transition> Model::transitions(const State& s) const {
    std::vector<Transition> out;
    for (int t = 0; t < static_cast<int>(threads_.size()); ++t) {
        const ThreadState& th = s.t[t];
        const uint32_t base = 1u << (t * 10);
        if (!th.buffered.empty()) out.push_back({Move::drain, t, 0, 0, uint64_t{1} << th.buffered.front().first, false, base});
        for (size_t i = 0; i < th.held.size(); ++i) {
            bool free_to_go = !th.held[i].release || i == 0;
            for (size_t j = 0; j < i && free_to_go; ++j) free_to_go = th.held[j].loc != th.held[i].loc;
            if (free_to_go) out.push_back({Move::issue, t, i, 0, 0, false, i < 8 ? base << (2 + i) : 0});
        }
        if (enabled(s, t)) {
            const Access& a = th.next;
            Transition x{Move::access, t, 0, 0, 0, false, base << 1};
            const uint64_t place = uint64_t{1} << a.loc;
            switch (a.op) {
            case Op::load:
            case Op::use: x.reads = place; break;
            case Op::rmw: x.reads = x.writes = place; break;
            case Op::free: x.writes = place; break;
            case Op::store:
                if (a.order == order(std::memory_order_seq_cst) && !a.dropped) x.writes = place;
                break;
            case Op::barrier: x.barrier = !a.dropped; break;
            default: break;
            }
            out.push_back(x);
        }
    }
    return out;
}

bool Model::independent(const Transition& a, const Transition& b) {
    if (a.t == b.t) return false;
    if (a.barrier || b.barrier) return false;
    return (a.writes & (b.reads | b.writes)) == 0 && (b.writes & a.reads) == 0;
}

void Model::fire(const State& s, const Transition& x, uint32_t sleep) {
    State n = s;
    Move m{x.kind, static_cast<int8_t>(x.t), 0, {}, 0};
    ThreadState& nt = n.t[x.t];
    if (x.kind == Move::drain) {
        m.loc = nt.buffered.front().first;
        n.mem[m.loc] = nt.buffered.front().second;
        nt.buffered.erase(nt.buffered.begin());
    } else if (x.kind == Move::issue) {
        m.loc = nt.held[x.held_index].loc;
        nt.buffered.emplace_back(nt.held[x.held_index].loc, nt.held[x.held_index].value);
        nt.held.erase(nt.held.begin() + x.held_index);
    } else {
        bool ok = true;
        step(n, x.t, m, ok);
        if (!ok) {
            fail(m, verdict_.what);
            return;
        }
    }
    trace_.push_back(m);
    search(n, fingerprint(n), sleep);
    trace_.pop_back();
}

// Partial-order reduction. A thread's local access (local()) runs alone:
// it commutes with every other step. Else every transition, with sleep
// sets: a transition explored from a state is not explored again after
// one that commutes with it, whose order against it the first branch
// already covered. A state seen before is explored again only for the
// transitions asleep on its earlier visit and awake now.
void Model::search(const State& s, const std::pair<uint64_t, uint64_t>& print, uint32_t sleep) {
    if (verdict_.violation) return;
    bool fresh;
    Seen::Slot* seen = seen_.find(print.first, print.second, fresh);
    if (fresh) {
        seen->sleep = sleep;
        ++verdict_.states;
    } else {
        if ((seen->sleep & ~sleep) == 0) return;
        sleep &= seen->sleep;
        seen->sleep = sleep;
    }
    const int n_threads = static_cast<int>(threads_.size());
    for (int t = 0; t < n_threads; ++t) {
        if (!enabled(s, t) || !local(s, t)) continue;
        State n = s;
        Move m{};
        bool ok = true;
        step(n, t, m, ok);
        const auto next = fingerprint(n);
        if (seen_.contains(next.first, next.second)) break;  // a cycle could leave the other threads behind
        trace_.push_back(m);
        search(n, next, sleep & ~(0x3ffu << (t * 10)));
        trace_.pop_back();
        return;
    }
    const std::vector<Transition> all = transitions(s);
    if (all.empty()) {
        ++verdict_.terminal;
        std::string what;
        if (check_end && !check_end(s, what)) fail({Move::end, 0, 0, {}, 0}, what);
        return;
    }
    std::vector<const Transition*> done;
    for (const Transition& x : all) {
        if (verdict_.violation) return;
        if (x.bit != 0 && (sleep & x.bit) != 0) continue;
        uint32_t next_sleep = 0;
        for (const Transition& y : all) {
            if (y.bit == 0 || &y == &x) continue;
            const bool asleep = (sleep & y.bit) != 0 || std::find(done.begin(), done.end(), &y) != done.end();
            if (asleep && independent(x, y)) next_sleep |= y.bit;
        }
        fire(s, x, next_sleep);
        done.push_back(&x);
    }
}

Verdict Model::explore() {
    g_model = this;
    State s{};
    std::copy(initial_.begin(), initial_.end(), s.mem);
    for (int t = 0; t < static_cast<int>(threads_.size()); ++t) run_thread(s, t);
    search(s, fingerprint(s), 0);
    g_model = nullptr;
    return std::move(verdict_);
}

}  // namespace model
