#include "storage/collection.h"

#include <algorithm>
#include <cstdint>

#include "core/fatal.h"
#include "core/fnv.h"
#include "storage/literal_table.h"
#include "storage/scalar_table.h"
#include "storage/scalars.h"
#include "velmor_dynload.h"

namespace vd {

std::string_view collection_field_suffix(int32_t field) {
    switch (field) {
        case 1: return kLengthSuffix;
        case 2: return kMaxLengthSuffix;
        case 3: return kCharLengthSuffix;
        default: return {};
    }
}

namespace {

constexpr int32_t kCharLengthField = 3;

// A literal has no field globals; its fields fall back to its own length,
// counted when it was upserted.
[[gnu::noinline]] int32_t literal_field(int32_t id, int32_t field) noexcept {
    return guarded([&] {
        return read_literal(id, [field](const LiteralText* text) -> int32_t {
            if (text == nullptr) return 0;
            if (field == kCharLengthField) return text->char_length;
            return static_cast<int32_t>(std::min<uint64_t>(text->bytes.size(), INT32_MAX));
        });
    });
}

// The .length slot of a collection whose field global exists, so that its
// next loads find it inline. Under the i32 table's lock, against a
// registration rewriting the field's cell meanwhile; no holder of that lock
// waits for readers, so a caller inside a read section may take it.
void add_length_cell(int32_t id, int32_t field_id) {
    Hold h(g_scalar_table<int32_t>.map.lock());
    CellSlot s;
    if (cell_find(g_length_cells, id, s) || !cell_find(g_scalar_table<int32_t>.map, field_id, s)) return;
    cell_insert(g_length_cells, id, s.cell().load(std::memory_order_relaxed), s.is_host());
}

// Everything but a collection's own slot in its home bucket.
[[gnu::noinline]] int32_t load_length_on(int32_t id) noexcept {
    for (;;) {
        CellSlot s;
        int32_t v;
        if (!cell_find(g_length_cells, id, s)) break;
        if (load_slot(s, v)) return v;
    }
    const int32_t field_id = collection_field_id(id, 1);
    if (i32_global_exists(field_id)) guarded([&] { add_length_cell(id, field_id); });
    return load_global_i32_on(field_id, literal_field, id, 1);
}

}  // namespace

void rebind_length_cells(int32_t field_id, void* cell) {
    if (g_length_cells.size == 0) return;
    cell_rebind(g_length_cells, collection_of_field(field_id, 1), cell);
}

namespace {

template <int32_t kField>
[[gnu::always_inline]] inline int32_t load_field_of(int32_t id) noexcept {
    return load_global_i32_or(collection_field_id(id, kField), literal_field, id, kField);
}

// The collection's own .length slot: a held load's probe.
[[gnu::always_inline]] inline int32_t load_length(int32_t id) noexcept {
    CellSlot s;
    int32_t v;
    if (__builtin_expect(cell_find_near(g_length_cells, id, s) && load_slot(s, v), 1)) return v;
    return load_length_on(id);
}

// Inlined into the export as well, which then makes no call of its own on the
// common path (the field's global exists). .length, the one text resolution
// reads, first; the others one case each, so that each hashes with constants.
[[gnu::always_inline]] inline int32_t load_field(int32_t id, int32_t field) noexcept {
    if (__builtin_expect(field == 1, 1)) return load_length(id);
    switch (field) {
        case 2: return load_field_of<2>(id);
        case 3: return load_field_of<3>(id);
        default: return 0;
    }
}

}  // namespace

int32_t collection_load(int32_t id, int32_t field) noexcept { return load_field(id, field); }

void collection_store(int32_t id, int32_t field, int32_t value) {
    if (static_cast<uint32_t>(field) - 1 > 2) return;
    global_i32_store(collection_field_id(id, field), value);
}

}  // namespace vd

using namespace vd;

extern "C" {

// Pinned as the scalar loads are (storage/scalar_table.h): at byte 0 of its
// line the population benchmark measured 1.25 times the floor, at 11, 16 and
// 48 1.00.
VD_ENTRY_AT(16) int32_t velmor_jit_collection_i32_load(int32_t id, int32_t field) noexcept {
    return load_field(id, field);  // its literal path guards itself
}

void velmor_jit_collection_i32_store(int32_t id, int32_t field, int32_t value) noexcept {
    guarded([&] { collection_store(id, field, value); });
}

}  // extern "C"
