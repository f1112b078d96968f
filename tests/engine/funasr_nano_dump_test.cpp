// funasr_nano with dumps on for the whole process (TALVO_DUMP_DIR is latched
// at the first use): the features, encoder, adaptor and decoder taps of one
// run and the eighth step's logits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/funasr_nano/funasr_nano.h"
#include "support/dump_dir.h"
#include "support/temp_dir.h"
#include "support/tiny_funasr_nano.h"
#include "support/tiny_qwen3_asr.h"

namespace talvo::funasr_nano {
namespace {

// Set at namespace scope so dumps are switched on before any model in this process loads.
const auto* const g_env = test::enable_dumps("dumps");

TEST(FunAsrNanoDump, OneRunWritesEveryTap) {
    test::TinyFunAsrNano t;
    t.hidden = 12;  // room for eight forced tokens
    t.head_dim = 6;
    t.ad_heads = 3;
    const auto& tok = t.tokenizer();
    std::vector<int32_t> ids;
    // Eight forced tokens, so the run reaches the eighth generation step whose logits are dumped
    // as gen8.
    for (const char* w : {"Hello", " world", ".", "Alice", "Bob", "system", "user", "assistant"})
        ids.push_back(tok.id(w));
    t.set_forced(test::ForcedOutput::sequence(ids, t.eos()));
    test::TempDir dir;
    talvo_status st = TALVO_STATUS_OK;
    test::FunAsrModelPtr model = test::load_funasr_nano(t.write(dir.file("f.gguf")), &st);
    ASSERT_EQ(st, TALVO_STATUS_OK);
    test::FunAsrSessionPtr session = test::funasr_nano_session(model.get());
    ASSERT_NE(session, nullptr);
    const std::vector<float> x = test::qwen_test_audio(16000);
    ASSERT_EQ(talvo_run(session.get(), x.data(), static_cast<int>(x.size()), nullptr),
              TALVO_STATUS_OK);
    // The forced pieces decode verbatim, joined with no separators.
    EXPECT_STREQ(talvo_full_text(session.get()), "Hello world.AliceBobsystemuserassistant");

    const auto& s = *static_cast<const FunAsrNanoSession*>(session.get());
    // Taps the session also keeps in memory must match the dumped files exactly.
    EXPECT_EQ(test::read_dump("frontend.fbank.lfr.cmvn.out"), s.features);
    EXPECT_EQ(test::read_dump("enc.tp_norm.out"), s.encoder_out);
    EXPECT_EQ(test::read_dump("adaptor.out"), s.adaptor_out);
    // Expected float counts: D is the encoder width, H the decoder width set above, T the encoder
    // frame count of this clip and V the vocabulary size; 24 is the feature width.
    const size_t D = 8, H = 12, T = 49, V = static_cast<size_t>(t.vocab());
    // Decoder taps span Tp positions, read back from the cache's filled count after the run.
    const size_t Tp = static_cast<size_t>(s.kv.n_filled);
    const std::pair<const char*, size_t> sizes[] = {
        {"enc.embed.out", 24 * T},        {"enc.encoders0.0.out", D * T},
        {"enc.encoders.0.out", D * T},    {"enc.after_norm.out", D * T},
        {"enc.tp_encoders.0.out", D * T}, {"adaptor.linear1.out", 16 * T},
        {"adaptor.linear2.out", H * T},   {"adaptor.blocks.0.out", H * T},
        {"dec.token_emb", H * Tp},        {"dec.inputs_embeds.with_audio", H * Tp},
        {"dec.block.0.out", H * Tp},      {"dec.block.1.out", H * Tp},
        {"dec.out_before_head", H * Tp},  {"dec.logits_raw.prefill", V},
        {"dec.logits_raw.gen8", V},
    };
    // Every listed tap must exist and hold exactly n floats.
    for (const auto& [name, n] : sizes) EXPECT_EQ(test::read_dump(name).size(), n) << name;
}

}  // namespace
}  // namespace talvo::funasr_nano
