// Contiguous storage of at least a requested length for an array: created or
// grown as library-owned storage (taking over the array's fallback elements),
// or found as host memory, which is never grown.
#pragma once

#include <cstdint>
#include <string>

#include "storage/tables.h"

namespace vd {

struct ProvisionResult {
    bool ok = true;
    std::string failure;  // why, when !ok
};

// type is u8, i32, f32 or f64 (u16 arrays get storage only by registration);
// len is at least 1.
// On success the registered table of `type` binds (id, field) to at least
// `len` elements; the caller looks the binding up itself.
ProvisionResult provision_array_storage(ElementType type, GlobalId id, int32_t field, uint64_t len);

}  // namespace vd
