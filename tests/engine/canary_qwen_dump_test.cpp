// canary_qwen with dumps on for the whole process (TALVO_DUMP_DIR is latched
// at the first use): the spectrogram, position table, encoder and decoder taps
// of one run, the eighth step's logits, and the audio rows of the prompt.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/canary_qwen/canary_qwen.h"
#include "support/dump_dir.h"
#include "support/temp_dir.h"
#include "support/tiny_canary_qwen.h"
#include "support/tiny_qwen3_asr.h"

namespace talvo::canary_qwen {
namespace {

const auto* const g_env = test::enable_dumps("dumps");

TEST(CanaryQwenDump, OneRunWritesEveryTap) {
    test::TinyCanaryQwen t;
    t.encoder.n_layers = 2;
    t.hidden = 12;  // room for nine forced tokens
    t.head_dim = 6;
    const auto& tok = t.tokenizer();
    // Eight tokens and the end of text: the eighth step runs.
    std::vector<int32_t> ids;
    for (const char* w :
         {"Hello", " world", ".", "Transcribe", " the", " following", ":", "user"}) {
        ids.push_back(tok.id(w));
    }
    t.set_forced(test::ForcedOutput::sequence(ids, t.eos()));
    test::TempDir dir;
    talvo_status st = TALVO_STATUS_OK;
    test::CanaryModelPtr model = test::load_canary_qwen(t.write(dir.file("c.gguf")), &st);
    ASSERT_EQ(st, TALVO_STATUS_OK);
    test::CanarySessionPtr session = test::canary_qwen_session(model.get());
    ASSERT_NE(session, nullptr);
    const std::vector<float> x = test::qwen_test_audio(16000);
    ASSERT_EQ(talvo_run(session.get(), x.data(), static_cast<int>(x.size()), nullptr),
              TALVO_STATUS_OK);
    EXPECT_STREQ(talvo_full_text(session.get()), "Hello world.Transcribe the following:user");

    const auto& s = *static_cast<const CanaryQwenSession*>(session.get());
    EXPECT_EQ(test::read_dump("enc.mel.in"), s.mel);
    EXPECT_EQ(test::read_dump("enc.pos_emb"), s.pos_table);
    EXPECT_EQ(test::read_dump("perception.proj.out"), s.audio_emb);
    const size_t D = 8, H = 12, Ta = 32, T = 8 + Ta + 5, V = static_cast<size_t>(t.vocab());
    const std::pair<const char*, size_t> sizes[] = {
        {"enc.pre_encode.out", D * Ta}, {"enc.block.0.out", D * Ta},    {"enc.block.1.out", D * Ta},
        {"enc.final", D * Ta},          {"dec.audio_injected", H * T},  {"dec.block.0.out", H * T},
        {"dec.block.1.out", H * T},     {"dec.out_before_head", H * T}, {"dec.logits_raw.gen0", V},
        {"dec.logits_raw.gen8", V},
    };
    for (const auto& [name, n] : sizes) EXPECT_EQ(test::read_dump(name).size(), n) << name;
    const std::vector<float> injected = test::read_dump("dec.audio_injected");
    const std::vector<float> audio(injected.begin() + 8 * H, injected.begin() + (8 + Ta) * H);
    EXPECT_EQ(audio, s.audio_emb);
}

}  // namespace
}  // namespace talvo::canary_qwen
