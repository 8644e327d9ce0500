#include "storage/literal_table.h"

#include <algorithm>
#include <memory>

namespace vd {

constinit LiteralTable g_literal_table;

namespace {

int32_t count_characters(const std::string& bytes) {
    const auto n = static_cast<uint64_t>(std::count_if(bytes.begin(), bytes.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
    return static_cast<int32_t>(std::min<uint64_t>(n, INT32_MAX));
}

void retire_text(const LiteralText* old) {
    if (old == nullptr) return;
    retire_object(const_cast<LiteralText*>(old), sizeof(LiteralText) + old->bytes.capacity());
}

}  // namespace

void put_literal(int32_t id, std::string bytes) {
    // Made before the lock is taken; published whole (release) in one store.
    auto fresh = std::make_unique<LiteralText>(LiteralText{std::move(bytes), 0});
    fresh->char_length = count_characters(fresh->bytes);
    LiteralTable& t = g_literal_table;
    Hold h(t.read.lock());
    LiteralEntry* e = read_find(t.read, id);
    if (e == nullptr) {
        e = read_insert(t.read, id, [](LiteralEntry&) {});
        e->next_listed = t.listed;
        t.listed = e;
    }
    // Readers that loaded the old text are inside sections that the
    // retirement waits out.
    retire_text(e->text.exchange(fresh.release(), std::memory_order_acq_rel));
}

void clear_literal_table() {
    LiteralTable& t = g_literal_table;
    Hold h(t.read.lock());
    for (LiteralEntry* e = t.listed; e != nullptr; e = e->next_listed) {
        retire_text(e->text.exchange(nullptr, std::memory_order_acq_rel));
    }
}

std::optional<std::string> copy_literal(int32_t id) {
    // Copied inside the section: an allocation waits for no reader.
    return read_literal(id, [](const LiteralText* text) -> std::optional<std::string> {
        if (text == nullptr) return std::nullopt;
        return text->bytes;
    });
}

}  // namespace vd
