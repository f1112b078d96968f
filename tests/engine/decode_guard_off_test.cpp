// TALVO_NO_REPETITION_GUARD is read once per process: this executable sets it
// before the first guard call.
#include <gtest/gtest.h>

#include <vector>

#include "graph/decode.h"
#include "support/env_guard.h"
#include "support/log_capture.h"

namespace {

TEST(RepetitionGuardSwitch, LatchedOffForTheProcess) {
    talvo::test::LogCapture log;
    std::vector<int32_t> repeats(200, 5);
    {
        talvo::test::EnvGuard env("TALVO_NO_REPETITION_GUARD", "1");
        EXPECT_FALSE(talvo::repetition_guard_enabled());
        EXPECT_FALSE(talvo::repetition_guard(repeats, "tag", 2));
        talvo::trim_repetition_tail(repeats, "tag", 2);
        EXPECT_EQ(repeats.size(), 200u);
    }
    // Unsetting it later changes nothing.
    talvo::test::EnvGuard env;
    env.unset("TALVO_NO_REPETITION_GUARD");
    EXPECT_FALSE(talvo::repetition_guard_enabled());
    EXPECT_FALSE(talvo::repetition_guard(repeats, "tag", 2));
    talvo::trim_repetition_tail(repeats, "tag", 2);
    EXPECT_EQ(repeats.size(), 200u);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

}  // namespace
