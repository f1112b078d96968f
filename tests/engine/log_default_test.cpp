// No log callback is ever installed in this process: messages go to stderr.
#include <gtest/gtest.h>

#include "ggml.h"
#include "log.h"

namespace {

TEST(LogDefault, WritesTextAndOneNewlineToStderr) {
    testing::internal::CaptureStderr();
    talvo::log_printf(TALVO_LOG_ERROR, "a%sc", "b");
    talvo::log_printf(TALVO_LOG_DEBUG, "kept newline\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "abc\nkept newline\n\n");
}

TEST(LogDefault, BridgeAlsoWritesToStderrWithoutCallback) {
    testing::internal::CaptureStderr();
    talvo::ggml_log_bridge(GGML_LOG_LEVEL_WARN, "from ggml\n", nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "from ggml\n");
    EXPECT_FALSE(talvo::log_callback_installed());
}

}  // namespace
