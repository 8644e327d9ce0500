#pragma once

#include <optional>
#include <string>

namespace vg {

// One path component for a guest-chosen name, the same on every platform:
// a-z, 0-9, '-' and '_' stay, every other byte becomes %XX (upper-case hex),
// the empty name becomes "%00", and a Windows device name (con, prn, aux,
// nul, com0-9, lpt0-9) gets its first letter escaped. Distinct names give
// distinct components, none of which is ".", "..", has a separator or needs
// case to tell it apart. Nothing when the component would exceed
// kMaxEncodedName characters.
constexpr size_t kMaxEncodedName = 120;
std::optional<std::string> encode_storage_name(const std::string& name);

}  // namespace vg
