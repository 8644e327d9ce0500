// Bytes shown as text: what is not valid UTF-8 becomes U+FFFD, one per
// maximal invalid subpart, so paths and texts from the guest or the file
// system can be put into messages safely.
#pragma once

#include <string>
#include <string_view>

namespace vd {

std::string lossy_utf8(std::string_view bytes);

}  // namespace vd
