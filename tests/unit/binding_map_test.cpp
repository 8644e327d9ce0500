// The registered array tables' map: every key is found within its bounded
// probe, whatever the keys and the order they came in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "storage/binding_map.h"
#include "storage/tables.h"

namespace {

// The slot's copy of a key's binding: must follow the key through growth,
// and be closed where readers of an old array would find it.
struct TestFast {
    int value = 0;
};
void fast_move(TestFast& to, const TestFast& from) { to.value = from.value; }
void fast_close(TestFast& f) { f.value = -1; }

struct TestEntry {
    using Fast = TestFast;
    vd::ArrayKey key{0, 0};
    int tag = 0;
};

vd::ArrayKey key_of(uint64_t word) { return std::bit_cast<vd::ArrayKey>(word); }

// Keys whose hashes share their top `bits` bits: one home slot in every
// array of up to 2^bits slots.
std::vector<uint64_t> colliding_words(unsigned bits, size_t n) {
    std::vector<uint64_t> words;
    const uint64_t top = vd::binding_hash(1) >> (64 - bits);
    for (uint64_t w = 1; words.size() < n; ++w) {
        if (vd::binding_hash(w) >> (64 - bits) == top) words.push_back(w);
    }
    return words;
}

TEST(BindingMap, EveryKeyIsFoundWithinItsProbeAcrossGrowth) {
    struct Case {
        const char* name;
        std::vector<uint64_t> words;
    };
    std::mt19937_64 rng(7);
    std::vector<uint64_t> random_words(3000);
    for (uint64_t& w : random_words) w = rng();
    std::vector<uint64_t> program;  // ids of a program's globals, fields 0..3, in shuffled order
    for (int32_t id = 0; id < 500; ++id) {
        for (int32_t f = 0; f < 4; ++f) program.push_back(vd::ArrayKey{id * 7919 + 13, f}.word());
    }
    std::shuffle(program.begin(), program.end(), rng);
    const Case cases[] = {{"random", random_words}, {"program", program}, {"one home", colliding_words(10, 12)}, {"key zero", {0, 1, 2}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        static auto* kept = new std::vector<vd::BindingMap<TestEntry>*>();  // maps, like their arrays and entries, are never freed
        auto* m = kept->emplace_back(new vd::BindingMap<TestEntry>());
        std::vector<TestEntry*> made;
        for (size_t i = 0; i < c.words.size(); ++i) {
            ASSERT_EQ(vd::binding_find(*m, c.words[i]), nullptr);
            const uintptr_t before = m->table.load();
            made.push_back(vd::binding_insert(*m, key_of(c.words[i]), [&](TestEntry& e) { e.tag = static_cast<int>(i); }));
            auto* slot = vd::binding_find_slot(*m, c.words[i]);
            ASSERT_NE(slot, nullptr) << "key " << i << " just inserted";
            slot->fast.value = static_cast<int>(i) + 1;
            // Every key so far, through any growth this insert made: the same
            // entry, its fast copy moved along, the old array's copies closed.
            if (i % 97 == 0 || i + 1 == c.words.size()) {
                for (size_t j = 0; j <= i; ++j) {
                    ASSERT_EQ(vd::binding_find(*m, c.words[j]), made[j]) << "key " << j << " after " << i;
                    ASSERT_EQ(vd::binding_find_slot(*m, c.words[j])->fast.value, static_cast<int>(j) + 1);
                }
            }
            if (before != 0 && m->table.load() != before) {
                const auto* old = reinterpret_cast<const vd::BindingMap<TestEntry>::Slot*>(before & ~uintptr_t{63});
                const size_t slots = (size_t{1} << (64 - (before & 63))) + 3;
                for (size_t j = 0; j < slots; ++j) {
                    if (old[j].entry.load() != nullptr) ASSERT_EQ(old[j].fast.value, -1) << "slot " << j << " of the old array";
                }
            }
        }
        for (size_t j = 0; j < made.size(); ++j) EXPECT_EQ(made[j]->tag, static_cast<int>(j));
        EXPECT_EQ(vd::binding_find(*m, ~uint64_t{0} - 5), nullptr);
    }
}

// The probe compares keys alone: no absent word may find a slot, whatever
// the word is (the words empty slots hold included, and 0), in arrays of
// every size a growth passes through, and a key that is some slot's empty
// word is stored and found as any other.
TEST(BindingMap, AnAbsentWordFindsNoSlot) {
    using Map = vd::BindingMap<TestEntry>;
    static auto* m = new Map();  // never freed, as above
    std::vector<uint64_t> present;
    std::mt19937_64 rng(11);
    auto check = [&] {
        const uintptr_t t = m->table.load();
        const auto* slots = reinterpret_cast<const Map::Slot*>(t & ~uintptr_t{63});
        const size_t n = (size_t{1} << (64 - (t & 63))) + Map::kProbe;
        size_t empty = 0;
        for (size_t j = 0; j < n; ++j) {
            if (slots[j].entry.load() != nullptr) continue;
            ++empty;
            const uint64_t w = slots[j].key.load();  // may be a key, one an earlier array's empty words gave
            if (std::find(present.begin(), present.end(), w) == present.end()) {
                ASSERT_EQ(vd::binding_find_slot(*m, w), nullptr) << "the empty word of slot " << j << " of " << n;
            }
        }
        ASSERT_GT(empty, 0u);
        ASSERT_EQ(vd::binding_find_slot(*m, 0), nullptr);
        for (uint64_t w : present) ASSERT_EQ(vd::binding_find_slot(*m, w)->key.load(), w);
    };
    while (present.size() < 600) {
        const uintptr_t before = m->table.load();
        // Half the keys are the empty words of the current array's slots.
        uint64_t w = rng();
        if (before != 0 && present.size() % 2 == 0) {
            const auto* slots = reinterpret_cast<const Map::Slot*>(before & ~uintptr_t{63});
            w = slots[rng() % (size_t{1} << (64 - (before & 63)))].key.load();
        }
        if (w == 0 || vd::binding_find(*m, w) != nullptr) continue;
        vd::binding_insert(*m, key_of(w), [](TestEntry&) {});
        present.push_back(w);
        if (m->table.load() != before || present.size() % 50 == 0) ASSERT_NO_FATAL_FAILURE(check());
    }
}

}  // namespace
