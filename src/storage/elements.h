// Element loads, stores and pointer requests of array globals, and the test
// whether an id names an integer array or a collection.
#pragma once

#include "storage/tables.h"

namespace vd {

// True when id's .max_length global exists, when (id, 0) has a u8 or i32
// binding, or when the i32 fallback table holds an element of (id, 0).
// Constant time: the fallback table keeps its elements per array.
bool is_array_global(GlobalId id);

// What the element exports do, for callers inside the library. A pointer
// request may provision the array's storage, as the export does.
int32_t global_i32_array_load(ArrayKey key, int32_t index);
void global_i32_array_store(ArrayKey key, int32_t index, int32_t value);
void global_f32_array_store(ArrayKey key, int32_t index, float value);
int32_t* global_i32_array_ptr(ArrayKey key, int32_t count);
float* global_f32_array_ptr(ArrayKey key, int32_t count);

// Block access to a run of elements at positions start, start + 1, ... with
// the index saturating at INT32_MAX. The results are those of `count` single
// element operations in order, but each lock is taken at most once for the
// whole run (a fallback run load takes none). The i32 runs use the first of the key's i32, u8 and u16
// bindings, else the i32 fallback table, exactly as the single i32
// operations do.
void load_i32_run(ArrayKey key, int32_t start, int32_t count, int32_t* out);
void store_i32_run(ArrayKey key, int32_t start, int32_t count, const int32_t* values);
void load_f32_run(ArrayKey key, int32_t start, int32_t count, float* out);
void store_f32_run(ArrayKey key, int32_t start, int32_t count, const float* values);

// The offsets [lo, hi) of a run that land inside storage of `count`
// elements. Saturated positions sit at INT32_MAX, which no storage reaches
// (counts come from int32 lengths), so the stretch is contiguous.
struct RunStretch {
    int64_t lo, hi;
};

constexpr RunStretch run_stretch(int32_t start, int32_t run, uint64_t count) {
    int64_t lo = start < 0 ? -static_cast<int64_t>(start) : 0;
    int64_t hi = static_cast<int64_t>(count) - start;
    if (hi > run) hi = run;
    if (lo > run) lo = run;
    if (hi < lo) hi = lo;
    return {lo, hi};
}

// start + i, clamped to INT32_MAX instead of wrapping (i >= 0).
constexpr int32_t saturating_position(int32_t start, int32_t i) {
    int64_t p = static_cast<int64_t>(start) + i;
    return p > INT32_MAX ? INT32_MAX : static_cast<int32_t>(p);
}

}  // namespace vd
