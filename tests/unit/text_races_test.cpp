// Texts resolved while other threads replace them: every result is one of
// the texts that were there, whole, and nothing freed or unchecked is read
// (the sanitizer builds check the latter).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "storage/literal_table.h"
#include "strings/text_handles.h"
#include "velmor_dynload.h"

namespace {

constexpr int32_t kBase = 0x3C000000;
constexpr int kRounds = 3000;
constexpr int kReaders = 3;

const std::string kMissing(int32_t id) {
    return "missing jit text handle for id=" + std::to_string(id) + " (neither literal nor utf8 buffer)";
}

TEST(TextRaces, LiteralReplacedAndClearedWhileResolved) {
    const int32_t id = kBase + 1;
    const std::string short_text(40, 's');
    const std::string long_text(vd::TextBytes::kInline + 60, 'L');
    velmor_jit_upsert_string_literal(id, short_text.c_str());
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            // Reads at least kRounds times, and on until the writer ends.
            for (int i = 0; i < kRounds || !done.load(std::memory_order_acquire); ++i) {
                vd::CString c = vd::text_handle_to_c_string(id);
                if (c.ok ? c.text != short_text && c.text != long_text : c.failure != kMissing(id)) ++bad;
                const int32_t n = velmor_jit_collection_i32_load(id, 3);
                if (n != 0 && n != int32_t(short_text.size()) && n != int32_t(long_text.size())) ++bad;
                std::optional<std::string> copy = vd::copy_literal(id);
                if (copy && *copy != short_text && *copy != long_text) ++bad;
            }
        });
    }
    for (int i = 0; i < kRounds; ++i) {
        velmor_jit_upsert_string_literal(id, (i % 2 ? long_text : short_text).c_str());
        if (i % 97 == 0) velmor_jit_clear_string_literal_table();
    }
    done.store(true, std::memory_order_release);
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
}

// A buffer in two shapes: 10 bytes of 'a' or a long run of 'b', each element
// stored before its length grows to cover it; sometimes one element is
// spoiled, and the literal of the same id answers instead.
void race_buffer(int32_t id) {
    constexpr int32_t kLong = int32_t(vd::TextBytes::kInline) + 90;
    for (int32_t i = 0; i < kLong; ++i) velmor_jit_global_i32_array_store(id, 0, i, 'a');
    velmor_jit_collection_i32_store(id, 1, 10);
    velmor_jit_upsert_string_literal(id, "lit");
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            for (int i = 0; i < kRounds || !done.load(std::memory_order_acquire); ++i) {
                vd::CString c = vd::text_handle_to_c_string(id);
                if (!c.ok) {
                    ++bad;
                    continue;
                }
                const std::string_view t = c.text;
                if (t == "lit") continue;
                if (t.size() != 10 && t.size() != size_t(kLong)) ++bad;
                if (t.find_first_not_of("ab") != std::string_view::npos) ++bad;
            }
        });
    }
    for (int i = 0; i < kRounds; ++i) {
        const bool grow = i % 2 == 0;
        const int32_t byte = grow ? 'b' : 'a';
        if (!grow) velmor_jit_collection_i32_store(id, 1, 10);
        for (int32_t k = 0; k < kLong; k += 7) velmor_jit_global_i32_array_store(id, 0, k, byte);
        if (i % 50 == 0) {
            velmor_jit_global_i32_array_store(id, 0, 3, -1);
            velmor_jit_global_i32_array_store(id, 0, 3, byte);
        }
        if (grow) velmor_jit_collection_i32_store(id, 1, kLong);
    }
    done.store(true, std::memory_order_release);
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(TextRaces, FallbackBufferChangedWhileResolved) { race_buffer(kBase + 2); }

TEST(TextRaces, HostBufferChangedWhileResolved) {
    static int32_t cells[vd::TextBytes::kInline + 90];
    velmor_jit_register_global_i32_array(kBase + 3, 0, cells, int32_t(std::size(cells)));
    race_buffer(kBase + 3);
}


// Host memory a registration lets go is never read once it returns: each
// array let go is spoiled at once (a value out of byte range, which would
// answer the literal) and mended only before it is bound again, so every
// result is one whole text of the array bound, by either form of the call.
TEST(TextRaces, HostBufferLetGoIsNeverRead) {
    const int32_t id = kBase + 4;
    constexpr int32_t kText = int32_t(vd::TextBytes::kInline);  // the longest a result holds in place
    static int32_t cells[2][kText];
    const int32_t letters[2] = {'a', 'b'};
    for (int k = 0; k < 2; ++k) std::fill(std::begin(cells[k]), std::end(cells[k]), letters[k]);
    velmor_jit_register_global_i32_array(id, 0, cells[0], kText);
    velmor_jit_collection_i32_store(id, 1, kText);
    velmor_jit_upsert_string_literal(id, "lit");
    std::atomic<bool> done{false};
    std::atomic<int> bad{0}, started{0};
    const std::string texts[2] = {std::string(kText, 'a'), std::string(kText, 'b')};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            vd::CString reused;
            started.fetch_add(1);
            for (int i = 0; i < kRounds || !done.load(std::memory_order_acquire); ++i) {
                vd::CString fresh;
                vd::CString& c = (i + r) % 2 ? reused : fresh;
                if (&c == &reused) {
                    vd::text_handle_to_c_string(id, reused);
                } else {
                    fresh = vd::text_handle_to_c_string(id);
                }
                if (!c.ok || (c.text != texts[0] && c.text != texts[1])) ++bad;
            }
        });
    }
    while (started.load() < kReaders) std::this_thread::yield();
    for (int i = 1; i <= kRounds; ++i) {
        int32_t* bind = cells[i % 2];
        int32_t* let_go = cells[(i + 1) % 2];
        std::fill(bind, bind + kText, letters[i % 2]);
        velmor_jit_register_global_i32_array(id, 0, bind, kText);
        std::fill(let_go, let_go + kText, -1);
    }
    done.store(true, std::memory_order_release);
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
