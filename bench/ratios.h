// Ratios printed after a benchmark run: each figure's cost beside a baseline
// measured in the same run. Cost is time per item (items_per_second when the
// benchmark sets it, else real time per iteration); a run's counter is a
// figure too, named "<run>:<counter>".
#pragma once

namespace vb {

// Registers "figure costs N x baseline"; limit > 0 adds the goal to the line.
// An empty baseline judges the figure itself (a counter against a limit).
int add_ratio(const char* figure, const char* baseline, double limit = 0.0);

// Records a figure measured outside the harness's own timing (seconds per
// item, or any value judged against a limit).
void add_cost(const char* figure, double value);

}  // namespace vb

#define VB_CAT2(a, b) a##b
#define VB_CAT(a, b) VB_CAT2(a, b)
#define VB_RATIO(...) static const int VB_CAT(vb_ratio_, __COUNTER__) = ::vb::add_ratio(__VA_ARGS__)
#define VB_LIMIT(figure, limit) VB_RATIO(figure, "", limit)
