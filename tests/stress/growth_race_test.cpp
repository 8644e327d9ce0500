// The race of stores against growth copies (growth_race.h) run for long
// enough to catch a store that a copy left behind in every run (a second
// catches it about half the time; eight seconds caught it in 3 of 3 runs).
// VELMOR_STRESS_SECONDS overrides the run time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "stress/growth_race.h"

namespace {

std::chrono::milliseconds stress_time() {
    const char* env = std::getenv("VELMOR_STRESS_SECONDS");
    const double seconds = env != nullptr ? std::atof(env) : 10.0;
    return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

TEST(GrowthRace, StoresRacingGrowthAreNeverLost) {
    const vt::GrowthRace r = vt::race_stores_against_growth(0x4A000000, 200, 8000, stress_time());
    EXPECT_EQ(r.lost, 0) << "in " << r.rounds << " rounds";
    EXPECT_GT(r.stores, 0);
}

TEST(GrowthRace, StoresRacingBlockGrowthAreNeverLost) {
    const vt::GrowthRace r = vt::race_stores_against_block_growth(0x4C000000, 200, 8000, stress_time());
    EXPECT_EQ(r.lost, 0) << "in " << r.rounds << " rounds";
    EXPECT_GT(r.stores, 0);
}

}  // namespace
