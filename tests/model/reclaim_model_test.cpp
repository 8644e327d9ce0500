// Every interleaving of the library's read-section protocol, as it ships:
// the functions of core/reclaim_protocol.h, open_section and close_section
// of core/reclaim.h, and a fast binding's change of storage/arrays.h
// (close_i32_slot, wait_if, publish_i32_slot) run in the model memory of
// model_memory.h (x86-64 store buffers, stores the compiler may hold back),
// two reader threads and one writer, explored exhaustively. The search
// fails on the first schedule in which a thread uses an object after it was
// freed, or a binding's count with data that did not come with it.
//
// Readers: claim_reader_record (a reader that starts after the other one
// ended takes its record), a section, then the thread's exit
// (release_record). A section reaches the published object and uses it,
// or, against a fast binding, loads the count (acquire) and the data and
// uses the data when the count is not 0, as the element fast paths do.
// Writers:
//   retire    unpublish (a store under the table lock), retire(), then
//             reclaim_retired() once more;
//   own       the same inside the writer's own section, which reached the
//             old object first and uses it after retire() returns (the
//             writer's record claimed before the readers start);
//   wait      unpublish, wait_for_readers(), then the host frees the memory;
//   rebind    an i32 binding's slot closed for new storage and waited for,
//             the old storage goes, the new one published.
//
// Each step the protocol rests on (core/shared_access.h: Step) is then left
// out in turn, or its release weakened, and must fail. The fence at the end
// of claim_reader_record is not among them: on x86-64 the locked
// instruction that ends every claim (the list's or the record's
// compare-exchange) already orders the claim before the first section, so
// without the fence no schedule fails.
//
// Not modelled: nested sections, a reader's second section, several
// writers, the retired list's slack and bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/reclaim_protocol.h"
#include "model/model_memory.h"
#include "storage/arrays.h"

namespace {

using model::ModelAccess;
using model::State;
using vd::ReaderRecord;
using vd::Step;
namespace reclaim = vd::reclaim;

enum class Mode { retire, own, wait, rebind, retire_before_unpublish };

constexpr int kReaders = 2, kWriter = 2;
constexpr int kSections = 1;  // per reader
constexpr uint32_t kOldCount = 4, kNewCount = 8;

// What the threads keep outside the model's memory, and the places.
struct World {
    reclaim::ReclaimState state;
    alignas(64) unsigned char records[3][sizeof(ReaderRecord)];
    ReaderRecord* word[3] = {};
    ReaderRecord* first_word[3] = {};  // at the thread's start
    std::atomic<const int*> published;
    vd::FastBinding<int32_t> binding;
    int old_object = 0, new_object = 0;
    int32_t old_data[kOldCount] = {}, new_data[kNewCount] = {};
    uint8_t epoch_place = 0, old_freed = 0, new_freed = 0, count_place = 0;
};
World* g_world = nullptr;

// A section's read, as the mode's readers make it.
void read_in_section(Mode mode) {
    World& w = *g_world;
    if (mode == Mode::rebind) {
        const uint32_t count = ModelAccess::load(w.binding.count, std::memory_order_acquire);
        const void* data = ModelAccess::load(w.binding.data, std::memory_order_relaxed);
        if (count != 0) ModelAccess::use(data == w.old_data ? w.old_freed : w.new_freed, count);
        return;
    }
    const int* p = ModelAccess::load(w.published, std::memory_order_acquire);
    ModelAccess::use(p == &w.old_object ? w.old_freed : w.new_freed);
}

void free_old(void*) { ModelAccess::free(g_world->old_freed); }

// What a thread keeps outside the model's memory from one phase to the
// next (model_memory.h): its thread word, what its own section reached,
// and the reclamation state's retired list (the writer's alone).
using Carry = model::Model::Carry;
struct Locals {
    ReaderRecord* word;
    const int* reached;
};

std::function<void(Carry&)> phase(int t, std::function<void(Locals&)> body) {
    return [t, body](Carry& c) {
        World& w = *g_world;
        Locals l{w.first_word[t], nullptr};
        if (!c.empty()) l = {model::from_word<ReaderRecord*>(c[0]), model::from_word<const int*>(c[1])};
        w.word[t] = l.word;
        if (t == kWriter) {
            w.state.retired.clear();
            w.state.retired_bytes = c.empty() ? 0 : c[2];
            for (size_t i = 3; i + 4 <= c.size(); i += 4) {
                w.state.retired.push_back({model::from_word<void*>(c[i]), model::from_word<void (*)(void*)>(c[i + 1]), c[i + 2], c[i + 3]});
            }
        }
        body(l);
        c = {model::to_word(w.word[t]), model::to_word(l.reached), w.state.retired_bytes};
        if (t == kWriter) {
            for (const reclaim::Retired& r : w.state.retired) {
                c.insert(c.end(), {model::to_word(r.object), model::to_word(r.free_fn), r.bytes, r.tag});
            }
        }
    };
}

std::vector<std::function<void(Carry&)>> reader(int t, Mode mode) {
    std::vector<std::function<void(Carry&)>> phases;
    phases.push_back(phase(t, [](Locals& l) { l.word = reclaim::claim_reader_record<ModelAccess>(g_world->state); }));
    for (int i = 0; i < kSections; ++i) {
        phases.push_back(phase(t, [mode](Locals& l) {
            vd::open_section<ModelAccess>(l.word);
            read_in_section(mode);
            vd::close_section<ModelAccess>(l.word);
        }));
    }
    phases.push_back(phase(t, [](Locals& l) { reclaim::release_record<ModelAccess>(l.word); }));
    return phases;
}

vd::SlotOffer new_offer() { return {g_world->new_data, kNewCount, 0}; }

std::vector<std::function<void(Carry&)>> writer(Mode mode) {
    const auto unpublish = [](Locals&) {
        ModelAccess::store(g_world->published, static_cast<const int*>(&g_world->new_object), std::memory_order_release);
    };
    const auto retire = [](Locals&) { reclaim::retire<ModelAccess>(g_world->state, &g_world->old_object, free_old, sizeof(int)); };
    // One more look, at any moment: each look that frees is some schedule's
    // only one, so more looks would reach no other use of freed memory.
    const auto reclaim_once = [](Locals&) { reclaim::reclaim_retired<ModelAccess>(g_world->state); };
    const auto free_now = [](Locals&) { ModelAccess::free(g_world->old_freed); };
    std::vector<std::function<void(Locals&)>> steps;
    switch (mode) {
    case Mode::retire:
        steps = {unpublish, retire, reclaim_once};
        break;
    case Mode::own:
        steps = {[](Locals& l) {
                     vd::open_section<ModelAccess>(l.word);
                     l.reached = ModelAccess::load(g_world->published, std::memory_order_acquire);
                 },
                 unpublish, retire,
                 [](Locals& l) {
                     ModelAccess::use(l.reached == &g_world->old_object ? g_world->old_freed : g_world->new_freed);
                     vd::close_section<ModelAccess>(l.word);
                 },
                 reclaim_once};
        break;
    case Mode::wait:
        steps = {unpublish, [](Locals&) { reclaim::wait_for_readers<ModelAccess>(g_world->state); }, free_now};
        break;
    case Mode::rebind:
        // As write_binding changes an i32 binding, the entry's change
        // replaced by the old storage going.
        steps = {[](Locals&) { vd::wait_if<ModelAccess>(vd::close_i32_slot<ModelAccess>(g_world->binding, new_offer(), false)); },
                 free_now, [](Locals&) { vd::publish_i32_slot<ModelAccess>(g_world->binding, new_offer()); }};
        break;
    case Mode::retire_before_unpublish:
        steps = {retire, unpublish, reclaim_once};
        break;
    }
    std::vector<std::function<void(Carry&)>> phases;
    for (auto& body : steps) phases.push_back(phase(kWriter, body));
    return phases;
}

struct Outcome {
    model::Verdict verdict;
    bool overlap = false;  // a thread used the old object after the writer advanced the epoch
};

Outcome explore(Mode mode, std::initializer_list<Step> dropped = {}) {
    World w;
    g_world = &w;
    model::Model m;
    m.dropped.assign(dropped.begin(), dropped.end());
    w.epoch_place = m.place(&vd::g_epoch.value, 1, "epoch");
    // The model holds the records' values: they are never constructed here.
    auto record = [&w](int t) { return reinterpret_cast<ReaderRecord*>(w.records[t]); };
    const bool writer_has_record = mode == Mode::own;
    m.place(&w.state.readers, writer_has_record ? model::to_word(record(kWriter)) : 0, "reader list");
    m.place(&w.state.waiters, 0, "waiters");
    for (int t = 0; t < 3; ++t) {
        const std::string who = t == kWriter ? "writer's" : "reader " + std::to_string(t) + "'s";
        m.place(&record(t)->epoch, 0, who + " epoch");
        m.place(&record(t)->in_use, t == kWriter && writer_has_record, who + " in_use");
        m.place(&record(t)->next, 0, who + " next");
    }
    m.place(&w.published, model::to_word(static_cast<const int*>(&w.old_object)), "published");
    m.place(&w.binding.data, model::to_word(static_cast<void*>(w.old_data)), "binding's data");
    w.count_place = m.place(&w.binding.count, kOldCount, "binding's count");
    m.place(&w.binding.narrow, 0, "binding's narrow word");
    w.old_freed = m.place(nullptr, 0, mode == Mode::rebind ? "old storage" : "old object");
    w.new_freed = m.place(nullptr, 0, mode == Mode::rebind ? "new storage" : "new object");

    if (writer_has_record) w.first_word[kWriter] = record(kWriter);
    for (int t = 0; t < kReaders; ++t) m.thread("reader " + std::to_string(t), reader(t, mode));
    m.thread("writer", writer(mode));

    Outcome out;
    m.check_use = [&w](const State& s, uint8_t object, uint64_t with, std::string& what) {
        if (s.mem[object] != 0) {
            what = "used after it was freed";
            return false;
        }
        if (with != 0 && with != (object == w.old_freed ? kOldCount : kNewCount)) {
            what = "a count with data that did not come with it";
            return false;
        }
        return true;
    };
    m.on_use = [&w, &out](const State& s, uint8_t object, uint64_t) {
        if (object == w.old_freed && s.mem[w.epoch_place] != 1) out.overlap = true;
    };
    m.check_end = [&w, mode](const State& s, std::string& what) {
        if ((mode == Mode::wait || mode == Mode::rebind) && s.mem[w.old_freed] == 0) {
            what = "the old memory never went";
            return false;
        }
        if (mode == Mode::rebind && s.mem[w.count_place] != kNewCount) {
            what = "the new binding was never published";
            return false;
        }
        return true;
    };
    out.verdict = m.explore();
    g_world = nullptr;
    return out;
}

std::string schedule_text(const model::Verdict& v) {
    std::string out;
    for (const std::string& step : v.schedule) out += "  " + step + "\n";
    return out;
}

}  // namespace

// The access policy's parts outside the memory: one record and one thread
// word per model thread.
ReaderRecord* model::ModelAccess::thread_word() { return g_world->word[g_model->running()]; }
void model::ModelAccess::claimed(ReaderRecord* r) { g_world->word[g_model->running()] = r; }
void* model::ModelAccess::new_record(size_t) { return g_world->records[g_model->running()]; }
void model::ModelAccess::wait_for_readers() { reclaim::wait_for_readers<ModelAccess>(g_world->state); }
void model::ModelAccess::reclaim_retired() { reclaim::reclaim_retired<ModelAccess>(g_world->state); }

namespace {

TEST(ReclaimModel, ShippedProtocolIsSafeInEveryInterleaving) {
    const struct {
        const char* name;
        Mode mode;
    } cases[] = {
        {"retire", Mode::retire},
        {"retire inside the writer's own section", Mode::own},
        {"wait_for_readers", Mode::wait},
        {"change of a fast binding", Mode::rebind},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = explore(c.mode);
        EXPECT_FALSE(o.verdict.violation) << o.verdict.what << ":\n" << schedule_text(o.verdict);
        EXPECT_GT(o.verdict.terminal, 0u);
        // Not vacuous: some schedule has a thread use the old memory while
        // the writer is letting it go.
        EXPECT_TRUE(o.overlap);
    }
}

TEST(ReclaimModel, EachStepLeftOutHasAFailingSchedule) {
    const struct {
        const char* name;
        Mode mode;
        Step step;
    } cases[] = {
        {"other_readers without its fence, waiting", Mode::wait, Step::look_fence},
        {"other_readers without its fence, changing a binding", Mode::rebind, Step::look_fence},
        {"open_section without its signal fence, retiring", Mode::retire, Step::open_fence},
        {"open_section without its signal fence, waiting", Mode::wait, Step::open_fence},
        {"open_section without its signal fence, changing a binding", Mode::rebind, Step::open_fence},
        {"retire without the barrier", Mode::retire, Step::barrier},
        {"wait_for_readers without the barrier", Mode::wait, Step::barrier},
        {"binding change with a wait without the barrier", Mode::rebind, Step::barrier},
        {"retire that ignores the caller's own section", Mode::own, Step::own_section},
        {"a binding change that does not zero the count", Mode::rebind, Step::close_zero},
        {"a binding change without the wait", Mode::rebind, Step::close_wait},
        {"count published without release", Mode::rebind, Step::publish_count},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(explore(c.mode, {c.step}).verdict.violation);
    }
}

TEST(ReclaimModel, CallerThatRetiresBeforeUnpublishingFails) {
    EXPECT_TRUE(explore(Mode::retire_before_unpublish).verdict.violation);
}

}  // namespace
