// Fields as people read them: texts quoted with escapes, floats as the
// shortest decimal that reads back to the same float, integers as they are.
#pragma once

#include <string>
#include <string_view>

#include "bridge/evidence_format.h"
#include "decoded.h"

namespace ve {

// The quoted text of decode (append_quoted_text); float_text is decode's too.
std::string quoted_text(std::string_view bytes);
std::string value_text(const vd::EvidenceValue& value);

// "name=value name=value ..." for every field but the result.
std::string argument_text(const vd::ParsedRecord& record);

}  // namespace ve
