// The version is compared once per process, so this check has a process of its own.
#include <gtest/gtest.h>

#include "fake_engine.h"
#include "fake_models.h"
#include "kit.h"
#include "support/env_guard.h"

namespace {

TEST(KitVersion, MismatchFailsEveryLoadOfTheProcess) {
    talvo::test::TempDir dir;
    const std::string path = voice_test::vad_model(dir);
    const std::string want =
        "native library version mismatch: loaded talvo library is 0.4.1, but these bindings "
        "were generated for 0.4.0 (base versions must match pre-1.0)";
    {
        talvo::test::EnvGuard env("TALVO_FAKE_VERSION", "0.4.1");
        auto m = quelo::KitModel::load(path, {});
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().kind(), quelo::KitError::Kind::VersionMismatch);
        EXPECT_EQ(m.error().display(), want);
    }
    // The engine would now report 0.4.0, but the first outcome stands.
    auto again = quelo::KitModel::load(path, {});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), want);
    for (const auto& call : fake_engine::calls()) EXPECT_NE(call["call"], "model_load");
}

}  // namespace
