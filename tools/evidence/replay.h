// Replaying an evidence file against a real graphics runtime: the recorded
// calls in order, the fixed handles of evidence mode mapped to the real
// ones, dumps written into one directory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "replay_budget.h"
#include "replay_paths.h"

namespace ve {

// The fixed handles evidence mode answers.
inline constexpr int32_t kEvidenceSprite = 101;
inline constexpr int32_t kEvidenceFont = 202;
inline constexpr int32_t kEvidenceText = 303;

struct ReplayStep {
    uint64_t line = 0;
    std::string event;
    std::string arguments;  // decoded, mapped handles as "202->1"
    std::string recorded;   // the recorded result, decoded
    std::string real;       // the runtime's result, the same way
    std::string dump;       // dump records: the file name inside the directory
    std::string refused;    // why the call was not made (real is then "refused")
};

enum class ReplayOutcome { done, bad_input, no_runtime };

struct ReplayResult {
    ReplayOutcome outcome = ReplayOutcome::done;
    std::string message;  // bad_input, no_runtime: why
};

// Streams `file` ("-" for standard input), calling `each` after every call
// and writing out_dir's manifest as it goes. The runtime is `runtime` when
// given, else the one the library's search finds.
ReplayResult replay_evidence(const std::string& file, const std::string& out_dir,
                             const std::optional<std::string>& runtime, const ReplayLimits& limits,
                             const std::function<void(const ReplayStep&)>& each);

// One line per step, as `replay` prints it (printable).
std::string step_line(const ReplayStep& step);

// The text with every control byte as \xNN: nothing replay prints moves a
// terminal's cursor or starts an escape sequence.
std::string printable(std::string_view text);

}  // namespace ve
