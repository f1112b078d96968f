// TALVO_BACKENDS holding only a separator for the whole process: mask 0.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "backend.h"
#include "support/env_guard.h"
#include "support/log_capture.h"

namespace {

using talvo::test::EnvGuard;
using talvo::test::LogCapture;

// Set before anything can ask the filter, which keeps its first answer.
const bool kBackendsSet = (::setenv("TALVO_BACKENDS", ",", 1), true);

// Runs first: no log callback has been installed in this process yet.
TEST(BackendFilterSeparators, ExclusionNeverReachesStderr) {
    ::testing::internal::CaptureStderr();
    const bool vulkan = talvo::backend_reg_filter("Vulkan");
    const bool cpu = talvo::backend_reg_filter("CPU");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(vulkan);
    EXPECT_TRUE(cpu);
    EXPECT_EQ(err, "");
}

TEST(BackendFilterSeparators, ExclusionGoesToARealCallback) {
    LogCapture log;
    EXPECT_FALSE(talvo::backend_reg_filter("Vulkan"));
    EXPECT_FALSE(talvo::backend_reg_filter(nullptr));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << log.dump();
    EXPECT_EQ(lines[0].level, TALVO_LOG_DEBUG);
    EXPECT_EQ(lines[0].text, "backend 'Vulkan' not registered: excluded by allowed-backend mask");
    EXPECT_EQ(lines[1].text, "backend '' not registered: excluded by allowed-backend mask");

    // Formatted into 160 bytes.
    log.clear();
    const std::string long_name(300, 'x');
    EXPECT_FALSE(talvo::backend_reg_filter(long_name.c_str()));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, ("backend '" + long_name).substr(0, 159));
    // No separator-only message: the value held no unknown name.
    EXPECT_FALSE(log.contains("unknown backend name"));
}

TEST(BackendFilterSeparators, MaskIsKeptForTheProcess) {
    EXPECT_FALSE(talvo::backend_reg_filter("Metal"));  // the mask is taken here at the latest
    EnvGuard env("TALVO_BACKENDS", "all");
    EXPECT_EQ(talvo::parse_backend_mask(), 0xFFFFFFFFu);
    EXPECT_FALSE(talvo::backend_reg_filter("Metal"));
    EXPECT_TRUE(talvo::backend_reg_filter("cpu"));
}

}  // namespace
