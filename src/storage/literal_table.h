// The jit string literal table: literal id -> UTF-8 text, filled by the
// guest's upserts (strings/literals.cpp). Readers either copy a text out or
// work on it in place while holding the table's lock (console printing must
// keep the lock while it writes). It lives with the storage tables because
// collection fields and byte copies read it as well as the strings modules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/table.h"

namespace vd {

struct LiteralTable {
    platform::TableLock lock;
    HashMap<int32_t, std::string, IdHash> map;
};

LiteralTable& jit_string_literal_table();

// Calls f(const std::string* text) under the table's lock; text is null when
// the id has no literal. f must take no other lock than the console's.
template <class F>
decltype(auto) with_literal(int32_t id, F&& f) {
    LiteralTable& t = jit_string_literal_table();
    Hold h(t.lock);
    auto it = t.map.find(id);
    return f(it != t.map.end() ? &it->second : static_cast<const std::string*>(nullptr));
}

// A copy of the literal's bytes, or nullopt when the id has none.
std::optional<std::string> copy_literal(int32_t id);

}  // namespace vd
