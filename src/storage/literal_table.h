// The jit string literal table: literal id -> UTF-8 text, filled by the
// guest's upserts (strings/literals.cpp). It lives with the storage tables
// because collection fields and byte copies read it as well as the strings
// modules.
//
// Readers take no lock: an id's entry never goes away and points at an
// immutable text, which an upsert or a clear replaces (or empties) by
// swapping the pointer and retiring the old text (core/reclaim.h), so a
// reader inside a read section keeps a whole, live text. Writers hold the
// table's lock; console printing holds it too, so that the text it writes
// stays the table's until the write is done.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "core/reclaim.h"
#include "core/table.h"

namespace vd {

// What an upsert checked, kept with the bytes so that readers need not look
// again: the bytes are valid UTF-8 and hold no NUL (an upsert stops at the
// first NUL and refuses invalid bytes).
struct LiteralText {
    std::string bytes;
    int32_t char_length;  // UTF-8 characters, at most INT32_MAX
};

struct LiteralEntry {
    int32_t key;
    std::atomic<const LiteralText*> text{nullptr};  // null: absent (never upserted, or cleared)
    LiteralEntry* next_listed = nullptr;             // writers only: every entry, for a clear
};

struct LiteralTable {
    IdReadTable<LiteralEntry> read;
    LiteralEntry* listed = nullptr;  // under read.lock()
};

extern constinit LiteralTable g_literal_table;

// Inserts or replaces id's text; bytes must be valid UTF-8 without NUL.
void put_literal(int32_t id, std::string bytes);
void clear_literal_table();

// Calls f(const LiteralText* text) inside a read section; text is null when
// the id has no literal. f must be short and take no lock.
template <class F>
[[gnu::always_inline]] inline decltype(auto) read_literal(int32_t id, F&& f) {
    ReadSection section;
    const LiteralEntry* e = read_find_near(g_literal_table.read, id);
    if (__builtin_expect(e == nullptr, 0)) e = read_find(g_literal_table.read, id);
    return f(e != nullptr ? e->text.load(std::memory_order_acquire) : nullptr);
}

// The id's text when its entry is in its home bucket, else null (absent, or
// further along: read_literal finds it). The caller has a section open.
[[gnu::always_inline]] inline const LiteralText* find_literal_near(int32_t id) {
    const LiteralEntry* e = read_find_near(g_literal_table.read, id);
    return e != nullptr ? e->text.load(std::memory_order_acquire) : nullptr;
}

// Calls f(const std::string* text) under the table's lock; text is null when
// the id has no literal. f must take no other lock than the console's.
template <class F>
decltype(auto) with_literal(int32_t id, F&& f) {
    Hold h(g_literal_table.read.lock());
    const LiteralEntry* e = read_find(g_literal_table.read, id);
    const LiteralText* t = e != nullptr ? e->text.load(std::memory_order_relaxed) : nullptr;
    return f(t != nullptr ? &t->bytes : static_cast<const std::string*>(nullptr));
}

// A copy of the literal's bytes, or nullopt when the id has none.
std::optional<std::string> copy_literal(int32_t id);

}  // namespace vd
