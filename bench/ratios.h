// Ratios printed after a benchmark run: each figure's cost beside a baseline
// measured in the same run. Cost is time per item (items_per_second when the
// benchmark sets it, else real time per iteration).
#pragma once

namespace vb {

// Registers "figure costs N x baseline"; limit > 0 adds the goal to the line.
int add_ratio(const char* figure, const char* baseline, double limit = 0.0);

}  // namespace vb

#define VB_CAT2(a, b) a##b
#define VB_CAT(a, b) VB_CAT2(a, b)
#define VB_RATIO(...) static const int VB_CAT(vb_ratio_, __LINE__) = ::vb::add_ratio(__VA_ARGS__)
