// Scalar globals (i32, f32, f64): bound to a host cell, or held by the
// library in its jit global tables.
#pragma once

#include <cstdint>

#include "storage/tables.h"

namespace vd {

// True when the id is bound in the registered i32 ptr table or has a value in
// the i32 jit global table.
bool i32_global_exists(GlobalId id);

}  // namespace vd
