// Every interleaving of the read-section protocol of core/reclaim.{h,cpp},
// explored exhaustively: two reader threads and one writer on an x86-64
// (TSO) machine, each thread with its own store buffer, so that a plain
// store may stay invisible to the other threads until its buffer drains,
// one entry at a time at any moment, or a fence, locked instruction or the
// process-wide barrier drains it. Loads read the thread's own newest
// buffered store, else memory. A depth-first search with a set of seen
// states visits every reachable state and fails on the first schedule in
// which a thread dereferences the object after it was freed.
//
// The steps, as the code takes them:
//  reader (claim_reader_record, then two sections, then thread exit):
//    claim      in_use = 1 (a plain store for a new record; a reused one's
//               CAS drains at once, one of the schedules), then the list CAS
//               and full_fence: the buffer drains
//    open       load the global epoch; store it into the record (relaxed;
//               the signal fence keeps the section's loads after it)
//    reach      load the published pointer (old or new object)
//    deref      use what it reached: fails if it is the freed old object
//    close      store 0 into the record (a release store: plain on x86)
//    exit       release_record: in_use = 0
//  writer, retire() of the old object (optionally inside its own section,
//  which reaches the old object first and uses it after retire() returns):
//    unpublish  store the new object into the published pointer (under the
//               table lock: a plain store)
//    lock       the reclamation lock (a locked instruction: drains)
//    fast path  own record idle?; full fence; load each in_use; none in
//               use: free at once
//    advance    tag = epoch, epoch + 1 (a locked add)
//    look       take_reclaimable: own epoch; full fence; load each in_use;
//               none: compare with the own epoch only; else the barrier,
//               load each record, free when tag < oldest open epoch
//    then reclaim_retired() (lock, look) until the object is freed
//  writer, wait_for_readers() for unbound host memory:
//    unpublish; full fence and in_use loads (none: return); advance;
//    barrier; spin on each record until it is 0 or above the tag; then the
//    host frees the memory.
//  writer, a change of an element fast binding (storage/arrays.h: the
//  slot's data and count, no sequence word), with readers that load the
//  count, then the data, and use the data when the count is not 0:
//    zero the count (a plain store); wait_for_readers() as above, after
//    which the old storage may go; store the new data; store the new count
//    (a release store: plain on x86). A reader must never use a count with
//    data that did not come with it, nor the old storage once it went.
// The barrier drains every thread's buffer in one step. The real barrier
// drains each thread at its own moment during the call, but the writer does
// nothing meanwhile, and a reader past its moment only loads the epoch and
// the published pointer, which nobody stores meanwhile: its steps commute
// with the other reader's up to that one's moment, so one moment for all
// reaches the same states.
//
// Not modelled: nesting of sections, several writers, the retired list's
// order and slack, retire() waiting past the bound, records reused by a new
// thread, and processors weaker than TSO (the library targets x86-64).
//
// Broken variants of the protocol must each be caught; the shipped one must
// pass with every schedule ending in the object freed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace {

enum Loc : uint8_t { kEpoch, kPublished, kRec0, kRec1, kRecW, kInUse0, kInUse1, kData, kLocs };
constexpr uint8_t kOld = 1, kNew = 2;  // values of kPublished
constexpr int kReaders = 2, kWriter = 2, kThreads = 3;
constexpr int kSections = 2;  // per reader
constexpr int kMaxPending = 8;

enum class Mode { retire, retire_in_own_section, wait, rebind };

struct Variant {
    const char* name;
    Mode mode;
    bool barrier = true;
    bool claim_fence = true;
    bool fast_path_checks_own = true;
    bool free_at_tag = false;     // frees when tag <= oldest instead of tag < oldest
    bool advance_first = false;   // advances the epoch before unpublishing
    bool rebind_waits = true;     // rebind: waits between the zero and the new data
    bool count_last = true;       // rebind: publishes the count after the data
};

enum ReaderPc : uint8_t { rClaim, rClaimFence, rLoadEpoch, rStoreRec, rReach, rReachData, rDeref, rClose, rExit, rDone };

enum WriterPc : uint8_t {
    wOwnLoadEpoch, wOwnStoreRec, wOwnReach, wUnpublish,
    wLock, wFastCheck, wFastInUse0, wFastInUse1, wAdvance,
    wLookOwn, wLookInUse0, wLookInUse1, wBarrier, wLookRec0, wLookRec1, wLookDecide,
    wOwnDeref, wOwnClose, wReclaim,
    wWaitFence, wWaitInUse0, wWaitInUse1, wWaitAdvance, wWaitBarrier, wWaitRec0, wWaitRec1,
    wPublishFirst, wPublishSecond, wDone
};

struct Thread {
    uint8_t pc, e, p, d, sections, pending;  // rebind: p the count reached, d the data
    uint8_t loc[kMaxPending], val[kMaxPending];
};

// Plain bytes, compared and hashed as such (zeroed, no padding).
struct State {
    uint8_t mem[kLocs];
    Thread t[kThreads];
    uint8_t tag, oldest, in_use_seen, phase, advanced, freed;
};
static_assert(std::is_trivially_copyable_v<State> && std::has_unique_object_representations_v<State>);

bool operator==(const State& a, const State& b) { return std::memcmp(&a, &b, sizeof(State)) == 0; }

struct StateHash {
    size_t operator()(const State& s) const {
        return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(&s), sizeof s));
    }
};

constexpr uint8_t kNoEpoch = 255;  // "no open section" as an oldest epoch

uint8_t load(const State& s, int t, Loc l) {
    const Thread& th = s.t[t];
    for (int i = th.pending - 1; i >= 0; --i) {
        if (th.loc[i] == l) return th.val[i];
    }
    return s.mem[l];
}

void store(State& s, int t, Loc l, uint8_t v) {
    Thread& th = s.t[t];
    if (th.pending == kMaxPending) throw std::logic_error("store buffer overflow in the model");
    th.loc[th.pending] = l;
    th.val[th.pending] = v;
    ++th.pending;
}

void drain_one(State& s, int t) {
    Thread& th = s.t[t];
    s.mem[th.loc[0]] = th.val[0];
    std::memmove(th.loc, th.loc + 1, kMaxPending - 1);
    std::memmove(th.val, th.val + 1, kMaxPending - 1);
    --th.pending;
}

void drain(State& s, int t) {
    while (s.t[t].pending != 0) drain_one(s, t);
}

Loc rec(int t) { return t == 0 ? kRec0 : t == 1 ? kRec1 : kRecW; }
Loc in_use(int t) { return t == 0 ? kInUse0 : kInUse1; }

struct Result {
    bool violation = false;
    std::vector<std::string> schedule;  // of the violation
    size_t states = 0;
    size_t terminal = 0;
    bool every_terminal_freed = true;
    bool deref_old_after_advance = false;  // the dangerous overlap was explored
};

class Explorer {
public:
    explicit Explorer(const Variant& v) : v_(v) {}

    Result run() {
        State s;
        std::memset(&s, 0, sizeof s);
        s.mem[kEpoch] = 1;
        s.mem[kPublished] = kOld;  // rebind: the count that came with kData's kOld
        s.mem[kData] = kOld;
        for (int r = 0; r < kReaders; ++r) s.t[r].pc = rClaim;
        s.t[kWriter].pc = v_.mode == Mode::retire_in_own_section ? wOwnLoadEpoch : wUnpublish;
        explore(s);
        return std::move(result_);
    }

private:
    void explore(const State& s) {
        if (result_.violation) return;
        if (!seen_.insert(s).second) return;
        ++result_.states;
        bool any = false;
        for (int t = 0; t < kThreads; ++t) {
            if (s.t[t].pending != 0) {
                State n = s;
                drain_one(n, t);
                follow(n, "drain " + name(t));
                any = true;
            }
            const bool done = t == kWriter ? s.t[t].pc == wDone : s.t[t].pc == rDone;
            if (!done) {
                State n = s;
                std::string label;
                const bool ok = t == kWriter ? writer_step(n, label) : reader_step(n, t, label);
                if (!ok) {
                    fail(label);
                    return;
                }
                follow(n, label);
                any = true;
            }
        }
        if (!any) {
            ++result_.terminal;
            if (!s.freed) result_.every_terminal_freed = false;
        }
    }

    void follow(const State& n, std::string label) {
        trace_.push_back(std::move(label));
        explore(n);
        trace_.pop_back();
    }

    void fail(const std::string& label) {
        result_.violation = true;
        result_.schedule = trace_;
        result_.schedule.push_back(label + "  <-- freed");
    }

    static std::string name(int t) { return t == kWriter ? "writer" : "reader " + std::to_string(t); }

    // False when the step dereferences freed memory.
    bool reader_step(State& s, int r, std::string& label) {
        Thread& th = s.t[r];
        const std::string who = name(r) + ": ";
        switch (th.pc) {
        case rClaim:
            store(s, r, in_use(r), 1);
            label = who + "claim";
            th.pc = rClaimFence;
            break;
        case rClaimFence:
            if (v_.claim_fence) drain(s, r);
            label = who + "fence";
            th.pc = rLoadEpoch;
            break;
        case rLoadEpoch:
            th.e = load(s, r, kEpoch);
            label = who + "load epoch " + std::to_string(th.e);
            th.pc = rStoreRec;
            break;
        case rStoreRec:
            store(s, r, rec(r), th.e);
            label = who + "store record " + std::to_string(th.e);
            th.pc = rReach;
            break;
        case rReach:
            th.p = load(s, r, kPublished);
            label = who + (th.p == kOld ? "reach old" : th.p == kNew ? "reach new" : "count 0");
            th.pc = v_.mode == Mode::rebind ? rReachData : rDeref;
            break;
        case rReachData:
            th.d = load(s, r, kData);
            label = who + (th.d == kOld ? "load old data" : "load new data");
            th.pc = rDeref;
            break;
        case rDeref:
            if (v_.mode == Mode::rebind) {
                if (th.p == 0) {
                    label = who + "count 0: slow path";
                    th.pc = rClose;
                    break;
                }
                label = who + "use data with count";
                if (th.p != th.d) return false;  // a count with data that did not come with it
                if (th.d == kOld && s.freed) return false;
                if (th.d == kOld && s.advanced) result_.deref_old_after_advance = true;
                th.pc = rClose;
                break;
            }
            label = who + "use it";
            if (th.p == kOld && s.freed) return false;
            if (th.p == kOld && s.advanced) result_.deref_old_after_advance = true;
            th.pc = rClose;
            break;
        case rClose:
            store(s, r, rec(r), 0);
            label = who + "close";
            th.pc = ++th.sections < kSections ? rLoadEpoch : rExit;
            break;
        case rExit:
            store(s, r, in_use(r), 0);
            label = who + "exit";
            th.pc = rDone;
            break;
        }
        return true;
    }

    void advance(State& s) {
        drain(s, kWriter);
        s.tag = s.mem[kEpoch];
        s.mem[kEpoch] = static_cast<uint8_t>(s.tag + 1);
        s.advanced = 1;
    }

    void free_if_unreached(State& s) {
        if (v_.free_at_tag ? s.tag <= s.oldest : s.tag < s.oldest) s.freed = 1;
    }

    // After a look: back into retire()'s caller, or the next reclamation.
    WriterPc after_look(const State& s) const {
        if (s.phase == 1) return wReclaim;
        return v_.mode == Mode::retire_in_own_section ? wOwnDeref : wReclaim;
    }

    bool writer_step(State& s, std::string& label) {
        const int w = kWriter;
        Thread& th = s.t[w];
        auto to = [&](WriterPc pc, std::string text) {
            th.pc = pc;
            label = "writer: " + std::move(text);
        };
        switch (th.pc) {
        case wOwnLoadEpoch:
            th.e = load(s, w, kEpoch);
            to(wOwnStoreRec, "own section: load epoch");
            break;
        case wOwnStoreRec:
            store(s, w, kRecW, th.e);
            to(wOwnReach, "own section: store record");
            break;
        case wOwnReach:
            th.p = load(s, w, kPublished);
            to(wUnpublish, "own section: reach old");
            break;
        case wUnpublish:
            if (v_.advance_first && !s.advanced) {
                advance(s);
                to(wUnpublish, "advance epoch (tag " + std::to_string(s.tag) + ")");
                break;
            }
            if (v_.mode == Mode::rebind) {
                store(s, w, kPublished, 0);
                to(v_.rebind_waits ? wWaitFence : wPublishFirst, "zero the count");
                break;
            }
            store(s, w, kPublished, kNew);
            to(v_.mode == Mode::wait ? wWaitFence : wLock, "unpublish");
            break;
        case wLock:
            drain(s, w);
            to(s.phase == 0 ? wFastCheck : wLookOwn, "lock");
            break;
        case wFastCheck:
            if (v_.fast_path_checks_own && load(s, w, kRecW) != 0) {
                to(wAdvance, "own section open: no fast path");
                break;
            }
            drain(s, w);
            s.in_use_seen = 0;
            to(wFastInUse0, "fast path: fence");
            break;
        case wFastInUse0:
        case wFastInUse1: {
            const int r = th.pc == wFastInUse0 ? 0 : 1;
            const uint8_t u = load(s, w, in_use(r));
            s.in_use_seen |= u;
            if (r == 0) {
                to(wFastInUse1, "fast path: in_use 0 = " + std::to_string(u));
            } else if (s.in_use_seen == 0) {
                s.freed = 1;
                to(after_look(s), "fast path: in_use 1 = 0, free at once");
            } else {
                to(wAdvance, "fast path: in_use 1 = " + std::to_string(u));
            }
            break;
        }
        case wAdvance:
            if (s.advanced) {
                to(wLookOwn, "(epoch advanced already)");
                break;
            }
            advance(s);
            to(wLookOwn, "advance epoch (tag " + std::to_string(s.tag) + ")");
            break;
        case wLookOwn: {
            const uint8_t own = load(s, w, kRecW);
            s.oldest = own != 0 ? own : kNoEpoch;
            drain(s, w);
            s.in_use_seen = 0;
            to(wLookInUse0, "look: own epoch, fence");
            break;
        }
        case wLookInUse0:
        case wLookInUse1: {
            const int r = th.pc == wLookInUse0 ? 0 : 1;
            const uint8_t u = load(s, w, in_use(r));
            s.in_use_seen |= u;
            if (r == 0) {
                to(wLookInUse1, "look: in_use 0 = " + std::to_string(u));
            } else if (s.in_use_seen == 0) {
                free_if_unreached(s);
                to(after_look(s), std::string("look: no other reader") + (s.freed ? ", free" : ""));
            } else {
                to(wBarrier, "look: in_use 1 = " + std::to_string(u));
            }
            break;
        }
        case wBarrier:
            if (v_.barrier) {
                for (int t = 0; t < kThreads; ++t) drain(s, t);
            }
            to(wLookRec0, "barrier");
            break;
        case wLookRec0:
        case wLookRec1: {
            const int r = th.pc == wLookRec0 ? 0 : 1;
            const uint8_t e = load(s, w, rec(r));
            if (e != 0 && e < s.oldest) s.oldest = e;
            to(r == 0 ? wLookRec1 : wLookDecide, "look: record " + std::to_string(r) + " = " + std::to_string(e));
            break;
        }
        case wLookDecide:
            free_if_unreached(s);
            to(after_look(s), s.freed ? "look: free" : "look: keep");
            break;
        case wOwnDeref:
            label = "writer: own section: use it";
            if (s.freed) return false;
            th.pc = wOwnClose;
            break;
        case wOwnClose:
            store(s, w, kRecW, 0);
            to(wReclaim, "own section: close");
            break;
        case wReclaim:
            s.phase = 1;
            to(s.freed ? wDone : wLock, s.freed ? "done" : "reclaim_retired");
            break;
        case wWaitFence:
            drain(s, w);
            s.in_use_seen = 0;
            to(wWaitInUse0, "wait: fence");
            break;
        case wWaitInUse0:
        case wWaitInUse1: {
            const int r = th.pc == wWaitInUse0 ? 0 : 1;
            const uint8_t u = load(s, w, in_use(r));
            s.in_use_seen |= u;
            if (r == 0) {
                to(wWaitInUse1, "wait: in_use 0 = " + std::to_string(u));
            } else if (s.in_use_seen == 0) {
                s.freed = 1;
                to(v_.mode == Mode::rebind ? wPublishFirst : wDone, "wait: no other reader, host frees");
            } else {
                to(wWaitAdvance, "wait: in_use 1 = " + std::to_string(u));
            }
            break;
        }
        case wWaitAdvance:
            advance(s);
            to(wWaitBarrier, "wait: advance epoch (tag " + std::to_string(s.tag) + ")");
            break;
        case wWaitBarrier:
            if (v_.barrier) {
                for (int t = 0; t < kThreads; ++t) drain(s, t);
            }
            to(wWaitRec0, "wait: barrier");
            break;
        case wWaitRec0:
        case wWaitRec1: {
            const int r = th.pc == wWaitRec0 ? 0 : 1;
            const uint8_t e = load(s, w, rec(r));
            const bool passed = e == 0 || e > s.tag;
            const std::string text = "wait: record " + std::to_string(r) + " = " + std::to_string(e);
            if (!passed) {
                to(static_cast<WriterPc>(th.pc), text + ", spin");
            } else if (r == 0) {
                to(wWaitRec1, text);
            } else {
                s.freed = 1;
                to(v_.mode == Mode::rebind ? wPublishFirst : wDone, text + ", host frees");
            }
            break;
        }
        case wPublishFirst:
        case wPublishSecond: {
            const bool data_now = (th.pc == wPublishFirst) == v_.count_last;
            store(s, w, data_now ? kData : kPublished, kNew);
            const bool last = th.pc == wPublishSecond;
            if (last && !v_.rebind_waits) s.freed = 1;  // the old storage goes once the change returns
            to(last ? wDone : wPublishSecond, data_now ? "store new data" : "publish new count");
            break;
        }
        }
        return true;
    }

    const Variant v_;
    Result result_;
    std::unordered_set<State, StateHash> seen_;
    std::vector<std::string> trace_;
};

std::string schedule_text(const Result& r) {
    std::string out;
    for (const std::string& step : r.schedule) out += "  " + step + "\n";
    return out;
}

TEST(ReclaimModel, ShippedProtocolIsSafeInEveryInterleaving) {
    const Variant variants[] = {
        {"retire", Mode::retire},
        {"retire inside the writer's own section", Mode::retire_in_own_section},
        {"wait_for_readers", Mode::wait},
        {"change of a fast binding", Mode::rebind},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        const Result r = Explorer(v).run();
        EXPECT_FALSE(r.violation) << "use after free:\n" << schedule_text(r);
        EXPECT_GT(r.terminal, 0u);
        EXPECT_TRUE(r.every_terminal_freed);
        // Not vacuous: some schedule has a reader use the old object while
        // the writer is retiring it.
        EXPECT_TRUE(r.deref_old_after_advance);
    }
}

TEST(ReclaimModel, EachBrokenVariantHasAFailingSchedule) {
    Variant no_barrier{"retire without the barrier", Mode::retire};
    no_barrier.barrier = false;
    Variant wait_no_barrier{"wait_for_readers without the barrier", Mode::wait};
    wait_no_barrier.barrier = false;
    Variant own_ignored{"fast path that ignores the caller's own section", Mode::retire_in_own_section};
    own_ignored.fast_path_checks_own = false;
    Variant no_claim_fence{"claim without the fence", Mode::retire};
    no_claim_fence.claim_fence = false;
    Variant at_tag{"frees with a section open at the tag's epoch", Mode::retire};
    at_tag.free_at_tag = true;
    Variant advance_first{"advances the epoch before unpublishing", Mode::retire};
    advance_first.advance_first = true;
    Variant rebind_no_wait{"fast binding changed without the wait", Mode::rebind};
    rebind_no_wait.rebind_waits = false;
    Variant rebind_count_first{"fast binding's count published before its data", Mode::rebind};
    rebind_count_first.count_last = false;
    Variant rebind_no_barrier{"fast binding changed with a wait without the barrier", Mode::rebind};
    rebind_no_barrier.barrier = false;
    for (const Variant& v : {no_barrier, wait_no_barrier, own_ignored, no_claim_fence, at_tag, advance_first, rebind_no_wait,
                             rebind_count_first, rebind_no_barrier}) {
        SCOPED_TRACE(v.name);
        const Result r = Explorer(v).run();
        EXPECT_TRUE(r.violation);
    }
}

}  // namespace
