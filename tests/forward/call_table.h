// A table of export calls, each with the result it must answer and the
// runtime calls it must cause, checked in order against a fake's call log.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace vt {

template <class R>
struct Call {
    const char* what;
    std::function<R()> run;
    R result;
    std::vector<std::string> received;  // by the runtime, in order
};

template <class R>
void check_calls(CallLog& log, const std::vector<Call<R>>& calls) {
    log.fresh();
    for (const Call<R>& c : calls) {
        EXPECT_EQ(c.run(), c.result) << c.what;
        EXPECT_EQ(log.fresh(), c.received) << c.what;
    }
}

}  // namespace vt
