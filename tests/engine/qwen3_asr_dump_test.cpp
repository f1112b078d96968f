// qwen3_asr with dumps on for the whole process (TALVO_DUMP_DIR is latched at
// the first use): the spectrogram, encoder and decoder taps of one run, the
// prefill's head over every row, and the same transcript as without dumps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "support/dump_dir.h"
#include "support/temp_dir.h"
#include "support/tiny_qwen3_asr.h"

namespace talvo::qwen3_asr {
namespace {

const auto* const g_env = test::enable_dumps("dumps");

TEST(Qwen3AsrDump, OneRunWritesEveryTap) {
    test::TinyQwen3Asr t;
    t.enc_layers = 2;
    t.set_forced(test::ForcedOutput::sequence({t.tokenizer().id("Hello")}, t.eos()));
    test::TempDir dir;
    talvo_status st = TALVO_STATUS_OK;
    test::QwenModelPtr model = test::load_qwen3_asr(t.write(dir.file("q.gguf")), &st);
    ASSERT_EQ(st, TALVO_STATUS_OK);
    test::QwenSessionPtr session = test::qwen3_asr_session(model.get());
    ASSERT_NE(session, nullptr);
    const std::vector<float> x = test::qwen_test_audio(8000);
    ASSERT_EQ(talvo_run(session.get(), x.data(), static_cast<int>(x.size()), nullptr),
              TALVO_STATUS_OK);
    EXPECT_STREQ(talvo_full_text(session.get()), "Hello");

    const auto& s = *static_cast<const QwenAsrSession*>(session.get());
    EXPECT_EQ(test::read_dump("enc.mel.in"), s.mel);
    EXPECT_EQ(test::read_dump("enc.proj.out"), s.audio_embd);
    const size_t D = 8, valid = 32, T = 15 + valid;
    const std::pair<const char*, size_t> sizes[] = {
        {"enc.subsample.out", D * 2 * 16},
        {"enc.pos_add.out", D * valid},
        {"enc.block.0.out", D * valid},
        {"enc.block.1.out", D * valid},
        {"enc.ln_post.out", D * valid},
        {"dec.token_emb", D * T},
        {"dec.audio_injected", D * T},
        {"dec.block.0.out", D * T},
        {"dec.block.1.out", D * T},
        {"dec.out_before_head", D * T},
        {"dec.logits_raw", static_cast<size_t>(t.vocab())},
    };
    for (const auto& [name, n] : sizes) EXPECT_EQ(test::read_dump(name).size(), n) << name;
    // The audio rows of the injected prompt are the encoder's output.
    const std::vector<float> injected = test::read_dump("dec.audio_injected");
    const std::vector<float> audio(injected.begin() + 9 * D, injected.begin() + (9 + valid) * D);
    EXPECT_EQ(audio, s.audio_embd);
}

}  // namespace
}  // namespace talvo::qwen3_asr
