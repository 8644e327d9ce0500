// UTF-8 as RFC 3629 defines it: no overlong forms, no UTF-16 surrogates,
// nothing above U+10FFFF, no truncated sequences.
#pragma once

#include <string>
#include <string_view>

namespace vd {

bool utf8_is_valid(std::string_view bytes);

// Replaces each maximal subpart of an ill-formed sequence with U+FFFD, as the
// Unicode Standard recommends and the WHATWG decoder does.
std::string utf8_replace_invalid(std::string_view bytes);

}  // namespace vd
