// Element loads, stores and pointer requests of array globals, and the test
// whether an id names an integer array or a collection.
#pragma once

#include "storage/tables.h"

namespace vd {

// True when id's .max_length global exists, when (id, 0) has a u8 or i32
// binding, or when the i32 fallback table holds an element of (id, 0).
// Constant time: the fallback table keeps its elements per array.
bool is_array_global(GlobalId id);

}  // namespace vd
