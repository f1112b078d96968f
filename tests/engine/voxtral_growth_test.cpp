// voxtral with the repetition guard off for the process (read once): an
// instruction run on random decoder weights decodes to its budget; a session
// whose cache starts at 1024 rows grows it with kv_grow as the step width
// doubles and gives the same tokens as one with a 4096-row cache.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "arch/voxtral/voxtral.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_voxtral.h"

namespace talvo::voxtral {
namespace {

const int g_guard_off = setenv("TALVO_NO_REPETITION_GUARD", "1", 1);

TEST(VoxtralGrowth, GrownCacheGivesTheTokensOfALargeOne) {
    ASSERT_EQ(g_guard_off, 0);
    test::TinyVoxtral t;
    t.max_positions = 4096;
    const int32_t eos = t.eos(), H = t.hidden;
    t.edit_tensors = [eos, H](std::vector<test::TinyTensor>& ts) {
        std::mt19937 rng(17);
        std::uniform_real_distribution<float> u(-0.5f, 0.5f);
        for (test::TinyTensor& x : ts) {
            if (x.name.rfind("dec.", 0) != 0 || x.name.find("norm") != std::string::npos) continue;
            for (float& v : x.values) v = u(rng);
            if (x.name == "dec.output.weight") {
                for (int32_t i = 0; i < H; ++i) x.values[static_cast<size_t>(eos * H + i)] = 0.0f;
            }
        }
    };
    test::TempDir dir;
    talvo_status st = TALVO_STATUS_OK;
    test::VoxtralModelPtr model = test::load_voxtral(t.write(dir.file("v.gguf")), &st);
    ASSERT_EQ(st, TALVO_STATUS_OK);
    const std::vector<float> x(3200, 0.02f);
    talvo_run_params p;
    talvo_run_params_init(&p);
    p.task = TALVO_TASK_INSTRUCT;
    p.prompt = " Hello";
    std::string texts[2];
    for (int i = 0; i < 2; ++i) {
        test::VoxtralSessionPtr s = test::voxtral_session(model.get(), 2048);
        ASSERT_NE(s, nullptr);
        auto& vs = *static_cast<VoxtralSession*>(s.get());
        const VoxtralModel& m = *static_cast<const VoxtralModel*>(model.get());
        if (i == 0) {
            causal_lm::kv_free(vs.kv);
            ASSERT_TRUE(causal_lm::kv_init(vs.kv, m.backends.primary, 1024, m.hparams.dec_head_dim,
                                           m.hparams.dec_n_kv_heads, m.hparams.dec_n_layers, 1));
        }
        test::LogCapture log;
        EXPECT_EQ(talvo_run(s.get(), x.data(), static_cast<int>(x.size()), &p),
                  TALVO_STATUS_OUTPUT_TRUNCATED);
        EXPECT_EQ(vs.kv.n_ctx, i == 0 ? 2048 : 4096);
        // The budget is the whole context after the prompt.
        const int T_prompt = 3 + 25 + 1 + 1;  // " Hello" is one token
        EXPECT_TRUE(
            log.contains("output truncated at " + std::to_string(2048 - T_prompt) + " tokens", 2))
            << log.dump();
        texts[i] = talvo_raw_text(s.get());
    }
    EXPECT_FALSE(texts[0].empty());
    EXPECT_EQ(texts[0], texts[1]);
}

}  // namespace
}  // namespace talvo::voxtral
