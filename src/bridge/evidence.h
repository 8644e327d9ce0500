// Evidence mode: with VELMOR_ASSET_EXTERN_SEAM_EVIDENCE set, the graphics and
// text exports append one tab-separated record per call to the file it names
// and answer fixed results without touching the graphics runtime.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "bridge/evidence_format.h"

namespace vd {

inline constexpr const char* kEvidenceVariable = "VELMOR_ASSET_EXTERN_SEAM_EVIDENCE";

enum class RecordOutcome { not_enabled, failed, written };

// Present in the environment at this moment (an empty value counts).
bool evidence_mode_on();

// Appends tag, event and fields as one line. Reads the variable afresh;
// prints the open-failure line on standard error when the file won't open.
RecordOutcome append_evidence_record(std::string_view event, std::initializer_list<std::string_view> fields);

}  // namespace vd
