// Linked into the concurrency suites. With VELMOR_TEST_FALLBACK_BARRIER set
// (by their second ctest entry) every process-wide barrier of the run takes
// the fallback, and the run checks at its end that each one did.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

namespace {

class FallbackBarrierRun : public ::testing::Environment {
public:
    void TearDown() override {
        const vd::platform::BarrierCounts c = vd::platform::barrier_counts();
        std::printf("process-wide barriers: %llu, by the fallback: %llu\n",
                    static_cast<unsigned long long>(c.barriers), static_cast<unsigned long long>(c.fallbacks));
        EXPECT_EQ(c.fallbacks, c.barriers);
    }
};

const bool g_forced = [] {
    const char* v = std::getenv("VELMOR_TEST_FALLBACK_BARRIER");
    if (v == nullptr || *v == '\0') return false;
    vd::platform::force_fallback_barrier(true);
    ::testing::AddGlobalTestEnvironment(new FallbackBarrierRun);
    return true;
}();

}  // namespace
