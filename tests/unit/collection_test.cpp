#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/fnv.h"
#include "storage/collection.h"
#include "storage/scalars.h"
#include "velmor_dynload.h"

namespace {

constexpr int32_t kBase = 0x3B000000;

TEST(Collection, CompanionIdsContinueTheNameHash) {
    const int32_t buf = vd::fnv1a_id("buf");
    ASSERT_EQ(buf, 1926597602);
    const struct {
        int32_t field;
        int32_t id;
    } fields[] = {{1, -1147457432}, {2, -1137560553}, {3, 1948814205}};
    for (const auto& f : fields) {
        EXPECT_EQ(vd::fnv1a_id(f.field == 1 ? "buf.length" : f.field == 2 ? "buf.max_length" : "buf.char_length"), f.id);
        // The global must not exist before the store, which shows that the store itself creates it
        // under the hashed id.
        EXPECT_FALSE(vd::i32_global_exists(f.id));
        velmor_jit_collection_i32_store(buf, f.field, 40 + f.field);
        EXPECT_EQ(velmor_jit_global_i32_load(f.id), 40 + f.field) << f.field;
        // The aliasing is checked both ways: for field 2, 42 goes in through the collection and
        // comes out of the global, then 72 takes the opposite path.
        velmor_jit_global_i32_store(f.id, 70 + f.field);
        EXPECT_EQ(velmor_jit_collection_i32_load(buf, f.field), 70 + f.field) << f.field;
    }
}

// Field ids are worked out from a table of the id's low byte; they must be
// the hash continued over the suffix for every low byte and any high bits.
TEST(Collection, FieldIdsMatchTheContinuedHash) {
    // The order must follow the field numbers, because the loop below picks the suffix with field
    // - 1.
    const std::string_view suffixes[] = {vd::kLengthSuffix, vd::kMaxLengthSuffix, vd::kCharLengthSuffix};
    // These are the upper 24 bits of the id. 0x7FFFFF with low byte 0xFF gives the largest
    // positive id, and 0xFFFFFF gives negative ones.
    for (uint32_t high : {0u, 1u, 0x7FFFFFu, 0xFFFFFFu, 0x3B0000u, 0x123457u}) {
        for (uint32_t low = 0; low < 256; ++low) {
            const auto id = static_cast<int32_t>(high << 8 | low);
            for (int32_t field = 1; field <= 3; ++field) {
                ASSERT_EQ(vd::collection_field_id(id, field), vd::companion_id(id, suffixes[field - 1]))
                    << id << " field " << field;
            }
        }
    }
}

// A field id's collection, found by running the hash backwards, for every
// low byte and field.
TEST(Collection, FieldIdsLeadBackToTheirCollection) {
    for (uint32_t high : {0u, 1u, 0xFFFFFFu, 0x3B0000u, 0x9E3779u}) {
        for (uint32_t low = 0; low < 256; ++low) {
            const auto id = static_cast<int32_t>(high << 8 | low);
            for (int32_t field = 1; field <= 3; ++field) {
                ASSERT_EQ(vd::collection_of_field(vd::collection_field_id(id, field), field), id) << id << " field " << field;
            }
        }
    }
}

// A collection's .length is read through a slot of its own, made by its
// first load; a registration of the field's id must move that slot too,
// from a held value to a host cell and from one host cell to the next, and
// no load may answer what the host writes into a cell it replaced.
TEST(Collection, LengthFollowsEveryRegistrationOfItsField) {
    const int32_t id = 0x3B100001;
    const int32_t field_id = vd::collection_field_id(id, 1);
    velmor_jit_collection_i32_store(id, 1, 5);
    EXPECT_EQ(velmor_jit_collection_i32_load(id, 1), 5);
    velmor_jit_global_i32_store(field_id, 6);  // the held value, in place
    EXPECT_EQ(velmor_jit_collection_i32_load(id, 1), 6);

    static int32_t cells[3] = {10, 20, 30};
    for (int i = 0; i < 3; ++i) {
        velmor_jit_register_global_i32_ptr(field_id, &cells[i]);
        if (i > 0) cells[i - 1] = -1;  // the host reuses the cell it replaced
        EXPECT_EQ(velmor_jit_collection_i32_load(id, 1), (i + 1) * 10) << i;
        velmor_jit_collection_i32_store(id, 1, (i + 1) * 10 + 1);
        EXPECT_EQ(cells[i], (i + 1) * 10 + 1);
        EXPECT_EQ(velmor_jit_collection_i32_load(id, 1), (i + 1) * 10 + 1);
    }
    // A field first registered, then read as a collection's length.
    static int32_t host = 7;
    const int32_t other = 0x3B200001;
    velmor_jit_register_global_i32_ptr(vd::collection_field_id(other, 1), &host);
    EXPECT_EQ(velmor_jit_collection_i32_load(other, 1), 7);
    host = 8;
    EXPECT_EQ(velmor_jit_collection_i32_load(other, 1), 8);
}

// Collection loads racing registrations of the field: each answers a value
// some bound cell held (never the guard the host writes into a replaced
// cell once the registration returned). More readers than processors.
TEST(Collection, LengthLoadsRacingRegistrationsNeverReadAReplacedCell) {
    constexpr int kRounds = 200;
    constexpr int32_t kGuard = -1;
    const int32_t id = 0x3B300001;
    const int32_t field_id = vd::collection_field_id(id, 1);
    std::vector<int32_t> cells(kRounds + 1, 3);
    velmor_jit_register_global_i32_ptr(field_id, &cells[0]);
    ASSERT_EQ(velmor_jit_collection_i32_load(id, 1), 3);
    std::atomic<bool> stop{false};
    std::atomic<int64_t> late{0}, wrong{0};
    const int threads = static_cast<int>(std::max(4u, std::thread::hardware_concurrency() + 4));
    std::vector<std::thread> readers;
    for (int t = 0; t < threads; ++t) {
        readers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                const int32_t v = velmor_jit_collection_i32_load(id, 1);
                if (v == kGuard) late.fetch_add(1);
                else if (v != 3) wrong.fetch_add(1);
            }
        });
    }
    for (int round = 1; round <= kRounds; ++round) {
        velmor_jit_register_global_i32_ptr(field_id, &cells[round]);
        std::atomic_ref<int32_t>(cells[round - 1]).store(kGuard);
    }
    stop.store(true);
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(late.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(velmor_jit_collection_i32_load(id, 1), 3);
}

TEST(Collection, InvalidFieldNumbersReadZeroAndIgnoreStores) {
    for (int32_t field : {0, 4, -1}) {
        velmor_jit_collection_i32_store(kBase + 1, field, 9);
        EXPECT_EQ(velmor_jit_collection_i32_load(kBase + 1, field), 0);
    }
    // The valid fields must still be zero, so none of the refused stores slipped into a
    // neighbouring field.
    for (int32_t field : {1, 2, 3}) EXPECT_EQ(velmor_jit_collection_i32_load(kBase + 1, field), 0);
}

TEST(Collection, LiteralFallbackCountsBytesAndCharacters) {
    velmor_jit_upsert_string_literal(kBase + 2, "h\xC3\xA9llo");
    // The accented letter takes two bytes in UTF-8, so fields 1 and 2 count 6 bytes and field 3
    // counts 5 characters.
    EXPECT_EQ(velmor_jit_collection_i32_load(kBase + 2, 1), 6);
    EXPECT_EQ(velmor_jit_collection_i32_load(kBase + 2, 2), 6);
    EXPECT_EQ(velmor_jit_collection_i32_load(kBase + 2, 3), 5);
    velmor_jit_upsert_string_literal(kBase + 3, "\xF0\x9F\x98\x80!");
    // One character of four bytes plus the exclamation mark makes 5 bytes but 2 characters.
    EXPECT_EQ(velmor_jit_collection_i32_load(kBase + 3, 1), 5);
    EXPECT_EQ(velmor_jit_collection_i32_load(kBase + 3, 3), 2);
    velmor_jit_upsert_string_literal(kBase + 4, "");
    EXPECT_EQ(velmor_jit_collection_i32_load(kBase + 4, 1), 0);
}

// The counts are kept with each text: a replaced or cleared literal has the
// new one's.
TEST(Collection, LiteralFallbackFollowsReplacement) {
    velmor_jit_upsert_string_literal(kBase + 7, "h\xC3\xA9llo");
    EXPECT_EQ(velmor_jit_collection_i32_load(kBase + 7, 3), 5);
    velmor_jit_upsert_string_literal(kBase + 7, "\xE2\x82\xAC");
    EXPECT_EQ(velmor_jit_collection_i32_load(kBase + 7, 1), 3);
    EXPECT_EQ(velmor_jit_collection_i32_load(kBase + 7, 3), 1);
    // This empties the whole table, not just this id, so no test may rely on a literal set by
    // another.
    velmor_jit_clear_string_literal_table();
    EXPECT_EQ(velmor_jit_collection_i32_load(kBase + 7, 3), 0);
}

TEST(Collection, StoredFieldShadowsTheLiteral) {
    velmor_jit_upsert_string_literal(kBase + 5, "h\xC3\xA9llo");
    velmor_jit_collection_i32_store(kBase + 5, 1, 3);
    // Shadowing works per field: field 1 gives the stored 3 instead of 6 bytes, while field 3
    // still comes from the literal.
    EXPECT_EQ(velmor_jit_collection_i32_load(kBase + 5, 1), 3);
    EXPECT_EQ(velmor_jit_collection_i32_load(kBase + 5, 3), 5);
}

TEST(Collection, ArrayWithoutFieldGlobalsReadsZero) {
    velmor_jit_global_i32_array_store(kBase + 6, 0, 0, 5);
    // Storing an array element does not create any length, so the fields have no source and read
    // zero.
    for (int32_t field : {1, 2, 3}) EXPECT_EQ(velmor_jit_collection_i32_load(kBase + 6, field), 0);
}

}  // namespace
