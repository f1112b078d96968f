/*
 * Runs one tiny granite_nar model end to end with dumps enabled and checks which intermediate
 * tensors were written and how two of them relate. The BPE head is set so every frame picks the
 * same class, letting the run reach the decoder. After the session is freed, each dump is read
 * back by name with read_dump.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/granite_nar/granite_nar.h"
#include "support/dump_dir.h"
#include "support/temp_dir.h"
#include "support/tiny_ecapa.h"
#include "support/tiny_granite_nar.h"

namespace {

namespace gn = talvo::granite_nar;
using talvo::test::read_dump;
using talvo::test::TinyGraniteNar;

// Set at namespace scope, so dumping is on before any test in this file runs.
const auto* const g_env = talvo::test::enable_dumps("dumps");

TEST(GraniteNarDump, NamesAndUnscaledAudio) {
    TinyGraniteNar t;
    // A multiplier other than 1 makes the scaling between proj.out and dec.flat_embeds visible.
    t.embedding_multiplier = 2.0f;
    t.fill = [](const std::string& name, std::vector<float>& v) {
        // Every frame pools to BPE class 3, so the run reaches the decoder.
        if (name == "enc.ctc_bpe.weight") std::fill(v.begin(), v.end(), 0.0f);
        // With zero weights the BPE logits equal the bias, so class 3's 20 wins every frame.
        if (name == "enc.ctc_bpe.bias") v[3] = 20.0f;
    };
    talvo::test::TempDir dir;
    talvo_status st = TALVO_STATUS_OK;
    talvo::test::ModelPtr model = talvo::test::load_model_file(t.write(dir.file("m.gguf")), &st);
    ASSERT_EQ(st, TALVO_STATUS_OK);
    talvo_session* s = nullptr;
    talvo_session_params sp;
    talvo_session_params_init(&sp);
    sp.n_threads = 1;
    ASSERT_EQ(talvo_session_init(model.get(), &sp, &s), TALVO_STATUS_OK);
    std::vector<float> pcm(4000);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.05f * i);
    talvo_run_params rp;
    talvo_run_params_init(&rp);
    ASSERT_EQ(talvo_run(s, pcm.data(), static_cast<int>(pcm.size()), &rp), TALVO_STATUS_OK);
    // Na is read from the session before it is freed.
    const int32_t Na = static_cast<gn::GraniteNarSession*>(s)->Na;
    talvo_session_free(s);

    // Two blocks: mid - 1 = 0, mid = n_layers - 1 = 1.
    for (const char* name :
         {"enc.mel.in", "enc.input_linear.out", "enc.block.0.post_ff1", "enc.block.0.post_attn",
          "enc.block.0.post_conv", "enc.block.0.post_ff2", "enc.block.0.out", "enc.block.1.out",
          "enc.ctc_logits", "proj.qformer.out", "proj.out", "dec.flat_embeds", "dec.text_logits"}) {
        EXPECT_FALSE(read_dump(name).empty()) << name;
    }
    const std::vector<float> flat = read_dump("dec.flat_embeds");
    const std::vector<float> projected = read_dump("proj.out");
    ASSERT_GT(Na, 0);
    ASSERT_GE(flat.size(), static_cast<size_t>(Na) * 16);
    ASSERT_GE(projected.size(), static_cast<size_t>(Na) * 16);
    // Each of the first Na * 16 dumped values times embedding_multiplier 2 equals proj.out, so the
    // audio rows of dec.flat_embeds are the projector output divided by the multiplier.
    for (size_t i = 0; i < static_cast<size_t>(Na) * 16; ++i) {
        EXPECT_FLOAT_EQ(flat[i] * 2.0f, projected[i]) << i;
    }
    // After the Na audio rows come 8 more rows of 16 values.
    EXPECT_EQ(flat.size(), static_cast<size_t>(Na + 8) * 16);
}

}  // namespace
