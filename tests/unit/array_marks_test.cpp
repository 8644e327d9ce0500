// The text path answers a literal without looking at the array tables when
// nothing ever made its id an array: every way an id becomes one must be
// seen by the texts resolved after it, whichever came first.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage/array_marks.h"
#include "storage/collection.h"
#include "storage/elements.h"
#include "strings/text_handles.h"
#include "velmor_dynload.h"

namespace {

constexpr int32_t kBase = 0x3D000000;
constexpr int32_t kBuf[3] = {'b', 'u', 'f'};

struct Answer {
    std::optional<std::string> text;  // resolve_text_handle
    std::string c;                    // the C string, or the failure
    bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Answer& a) {
    return o << (a.text ? "\"" + *a.text + "\"" : "none") << " / " << a.c;
}

// All three forms, which must agree: by value, into a room that held a
// long heap text, and as bytes.
Answer answer(int32_t id) {
    const vd::CString c = vd::text_handle_to_c_string(id);
    vd::CString reused;
    const std::string long_text(vd::TextBytes::kInline + 40, 'L');
    velmor_jit_upsert_string_literal(kBase - 1, long_text.c_str());
    vd::text_handle_to_c_string(kBase - 1, reused);
    EXPECT_TRUE(reused.ok && reused.text == long_text);
    vd::text_handle_to_c_string(id, reused);
    EXPECT_EQ(reused.ok, c.ok) << id;
    EXPECT_EQ(std::string(reused.c_str()), std::string(c.c_str())) << id;
    EXPECT_EQ(reused.failure, c.failure) << id;
    return {vd::resolve_text_handle(id), c.ok ? std::string(c.c_str()) : c.failure};
}

const Answer kLiteral{"lit", "lit"};
const Answer kBuffer{"buf", "buf"};
// A .max_length alone makes an array of no elements whose length falls
// back to the literal's: three zero bytes.
const Answer kZeros{std::string(3, '\0'), "string contains interior NUL byte; cannot pass to C runtime"};

// Each way an id becomes an array the text path reads.
struct Route {
    const char* what;
    std::function<void(int32_t)> make;
    Answer as_array;
};

void set_length(int32_t id) { velmor_jit_collection_i32_store(id, 1, 3); }

const std::vector<Route>& routes() {
    static const std::vector<Route> r = {
        {"element stores",
         [](int32_t id) {
             for (int32_t i = 0; i < 3; ++i) velmor_jit_global_i32_array_store(id, 0, i, kBuf[i]);
             set_length(id);
         },
         kBuffer},
        {"a run of stores",
         [](int32_t id) {
             vd::store_i32_run(vd::ArrayKey{id, 0}, 0, 3, kBuf);
             set_length(id);
         },
         kBuffer},
        {"i32 registration",
         [](int32_t id) {
             auto* cells = new int32_t[3]{'b', 'u', 'f'};  // host memory for the rest of the run
             velmor_jit_register_global_i32_array(id, 0, cells, 3);
             set_length(id);
         },
         kBuffer},
        {"u8 registration",
         [](int32_t id) {
             auto* cells = new uint8_t[3]{'b', 'u', 'f'};
             velmor_jit_register_global_u8_array(id, 0, cells, 3);
             set_length(id);
         },
         kBuffer},
        {"provisioning",
         [](int32_t id) {
             int32_t* cells = velmor_jit_global_i32_array_ptr(id, 0, 3);
             ASSERT_NE(cells, nullptr);
             std::memcpy(cells, kBuf, sizeof kBuf);
             set_length(id);
         },
         kBuffer},
        {".max_length stored", [](int32_t id) { velmor_jit_collection_i32_store(id, 2, 3); }, kZeros},
        {".max_length registered",
         [](int32_t id) { velmor_jit_register_global_i32_ptr(vd::collection_field_id(id, 2), new int32_t{3}); }, kZeros},
    };
    return r;
}

TEST(ArrayMarks, ALiteralThatBecomesAnArrayAnswersAsOneAndTheReverse) {
    int32_t id = kBase;
    for (const Route& route : routes()) {
        const int32_t first_literal = ++id;
        velmor_jit_upsert_string_literal(first_literal, "lit");
        ASSERT_EQ(answer(first_literal), kLiteral) << route.what;
        route.make(first_literal);
        EXPECT_EQ(answer(first_literal), route.as_array) << route.what << ", literal first";

        const int32_t first_array = ++id;
        route.make(first_array);
        velmor_jit_upsert_string_literal(first_array, "lit");
        EXPECT_EQ(answer(first_array), route.as_array) << route.what << ", array first";
    }
}

// A literal whose bucket another id marked answers as before; so does an
// array id's literal once its buffer no longer reads as text.
TEST(ArrayMarks, AMarkOnlySendsTheLookTheGeneralWay) {
    const int32_t lit = kBase + 100;
    int32_t other = kBase - 2;  // below every other id here
    while (vd::array_mark_bucket(other) != vd::array_mark_bucket(lit)) --other;
    velmor_jit_upsert_string_literal(lit, "lit");
    velmor_jit_global_i32_array_store(other, 0, 0, 'x');
    EXPECT_TRUE(vd::may_be_array(lit));
    EXPECT_EQ(answer(lit), kLiteral);

    const int32_t spoiled = kBase + 200;
    velmor_jit_upsert_string_literal(spoiled, "lit");
    routes()[0].make(spoiled);
    velmor_jit_global_i32_array_store(spoiled, 0, 1, 300);  // no byte: the literal answers
    EXPECT_EQ(answer(spoiled), kLiteral);
}

// Readers resolve literal ids while a writer makes them arrays one by one:
// each answer is the literal or the array, and once the writer has said an
// id is done, every reader sees the array.
TEST(ArrayMarks, ArraysMadeWhileLiteralsAreResolved) {
    constexpr int32_t kIds = 200;
    const int32_t base = kBase + 0x10000;
    for (int32_t i = 0; i < kIds; ++i) velmor_jit_upsert_string_literal(base + i, "lit");
    std::atomic<int32_t> done{0};
    std::atomic<int64_t> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            vd::CString c;
            for (int64_t round = 0;; ++round) {
                const int32_t made = done.load(std::memory_order_acquire);
                const int32_t i = static_cast<int32_t>(round % kIds);
                vd::text_handle_to_c_string(base + i, c);
                const std::string_view t = c.text;
                const bool is_array = t == "buf" || (!c.ok && c.failure == kZeros.c);
                if (i < made ? !is_array : !is_array && t != "lit") bad.fetch_add(1);
                if (made == kIds && round >= kIds) return;
            }
        });
    }
    for (int32_t i = 0; i < kIds; ++i) {
        routes()[size_t(i) % routes().size()].make(base + i);
        done.store(i + 1, std::memory_order_release);
    }
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
