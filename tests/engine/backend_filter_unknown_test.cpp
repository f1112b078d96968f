// TALVO_BACKENDS with an unknown name for the whole process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "backend.h"
#include "support/log_capture.h"

namespace {

using talvo::test::LogCapture;

// Set before anything can ask the filter, which keeps its first answer.
const bool kBackendsSet = (::setenv("TALVO_BACKENDS", "gpu,cpu", 1), true);

TEST(BackendFilterUnknown, MessageOnFirstQuestionAndOnlyCpuAllowed) {
    LogCapture log;
    EXPECT_TRUE(talvo::backend_reg_filter("CPU"));
    EXPECT_FALSE(talvo::backend_reg_filter("MTL"));
    EXPECT_FALSE(talvo::backend_reg_filter("Vulkan"));
    EXPECT_FALSE(talvo::backend_reg_filter("SYCL"));
    // The mask was computed once: one message, whatever was asked after.
    EXPECT_EQ(log.count("unknown backend name(s) ignored"), 1) << log.dump();
    EXPECT_TRUE(
        log.contains("TALVO_BACKENDS='gpu,cpu': unknown backend name(s) ignored; it now "
                     "allows: cpu (valid: cpu, metal, vulkan, cuda, rocm, other, all)",
                     TALVO_LOG_ERROR))
        << log.dump();
}

}  // namespace
