// parakeet multitalker debug dumps: the diarizer's probabilities and each
// speaker's offline-run dumps under their own prefixes; the result stays the
// one the dumps do not touch.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/parakeet/model.h"
#include "support/dump_dir.h"
#include "support/env_guard.h"
#include "support/parakeet_fixtures.h"
#include "support/temp_dir.h"
#include "talvo.h"

namespace {

namespace fs = std::filesystem;
using talvo::test::EnvGuard;
using talvo::test::LoadedParakeet;
using talvo::test::TempDir;

const auto* const g_env = talvo::test::enable_dumps("dumps");

TEST(ParakeetMultitalkerDump, DiarizerAndSpeakerDumps) {
    TempDir dir;
    LoadedParakeet l;
    ASSERT_NO_FATAL_FAILURE(
        talvo::test::load_parakeet_session(talvo::test::constant_multitalker(), dir, l));
    const std::vector<float> pcm = talvo::test::pcm_noise(16000, 5);
    talvo_run_params plain;
    talvo_run_params_init(&plain);
    ASSERT_EQ(talvo_run(l.session, pcm.data(), 16000, &plain), TALVO_STATUS_OK);
    const std::string single = l.pk().text;
    ASSERT_FALSE(single.empty());

    EnvGuard env("TALVO_MULTITALKER_OFFLINE", "1");
    env.set("TALVO_MULTITALKER_MODE", "masked");
    talvo_run_params p = plain;
    p.diarize = 2;
    ASSERT_EQ(talvo_run(l.session, pcm.data(), 16000, &p), TALVO_STATUS_OK);

    // F x 4 probabilities: sigmoid(+-8) by the head's bias.
    const std::vector<float> probs = talvo::test::read_dump("mt.diar.probs");
    ASSERT_FALSE(probs.empty());
    ASSERT_EQ(probs.size() % 4, 0u);
    const float hi = 1.0f / (1.0f + std::exp(-8.0f));
    for (size_t i = 0; i < probs.size(); ++i) {
        EXPECT_NEAR(probs[i], i % 2 == 0 ? hi : 1.0f - hi, 1e-5f) << i;
    }
    EXPECT_TRUE(fs::exists(talvo::test::dump_path() / "mt.diar.probs.json"));
    // Each active speaker's run dumps under its own prefix; the silent ones not.
    for (int g : {0, 2}) {
        const std::string mel = "mt.spk" + std::to_string(g) + ".enc.mel.in";
        EXPECT_FALSE(talvo::test::read_dump(mel).empty()) << mel;
    }
    EXPECT_TRUE(talvo::test::read_dump("mt.spk1.enc.mel.in").empty());
    // Masked features give this constant-encoder model the plain result.
    ASSERT_EQ(l.pk().segments.size(), 2u);
    EXPECT_EQ(l.pk().text, single + " " + single);
}

}  // namespace
