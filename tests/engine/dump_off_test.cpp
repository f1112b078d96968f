// The dump switch is latched by the first dump_enabled call in a process;
// this executable only ever sees it off.
#include <gtest/gtest.h>

#include <filesystem>

#include "dump.h"
#include "ggml.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace {

TEST(DumpOff, NothingHappensUntilEnabledAndTheSwitchIsLatched) {
    talvo::test::TempDir dir;
    talvo::test::EnvGuard env("TALVO_DUMP_DIR", dir.path().string());

    ggml_init_params params{ggml_tensor_overhead() * 2, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    const float data[4] = {1, 2, 3, 4};
    const int64_t shape[1] = {4};

    auto expect_inert = [&](const char* when) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(talvo::mark_dump_output(t), t) << when;
        EXPECT_EQ(t->flags & GGML_TENSOR_FLAG_OUTPUT, 0) << when;
        talvo::dump_push_name("seg.1.");
        EXPECT_EQ(talvo::dump_file_name("x"), "x") << when;
        talvo::dump_pop_name();
        talvo::dump_host_f32("x", data, 4, shape, 1, "stage");
        talvo::dump_host_f32("bad/name", nullptr, 0, nullptr, 0);
        talvo::dump_tensor("x", nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << when;
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << when;
        EXPECT_FALSE(talvo::dump_active()) << when;
    };

    // Set but never read: dump_active does not look at the environment.
    expect_inert("before dump_enabled");

    env.set("TALVO_DUMP_DIR", "");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(talvo::dump_enabled());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(talvo::dump_dir.empty());

    // Setting it afterwards changes nothing.
    env.set("TALVO_DUMP_DIR", dir.path().string());
    EXPECT_FALSE(talvo::dump_enabled());
    expect_inert("after the switch was read");

    EXPECT_FALSE(talvo::dump_all_layers());
    EXPECT_EQ(talvo::dump_layer_list(), nullptr);
    ggml_free(ctx);
}

}  // namespace
