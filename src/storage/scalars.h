// Scalar globals (i32, f32, f64): bound to a host cell, or held by the
// library in its jit global tables.
#pragma once

#include <cstdint>

#include "storage/tables.h"

namespace vd {

// True when the id is bound in the registered i32 ptr table or has a value in
// the i32 jit global table.
bool i32_global_exists(GlobalId id);

// What the scalar load and store exports do, for callers inside the library.
int32_t global_i32_load(GlobalId id);
void global_i32_store(GlobalId id, int32_t value);
void global_f32_store(GlobalId id, float value);

}  // namespace vd
