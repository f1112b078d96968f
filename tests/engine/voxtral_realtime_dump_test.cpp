// voxtral_realtime with dumps on for the whole process: the spectrogram,
// encoder taps and the teacher-forced decoder pass of one offline run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "graph/ops.h"
#include "support/dump_dir.h"
#include "support/temp_dir.h"
#include "support/tiny_voxtral_realtime.h"

namespace talvo::voxtral_realtime {
namespace {

// Dumping is switched on during static initialisation, before any test body runs, so every run in
// this process writes its taps.
const auto* const g_env = test::enable_dumps("dumps");

TEST(VoxtralRealtimeDump, OneRunWritesEveryTap) {
    test::TinyVoxtralRealtime t;
    const int32_t hello = t.id(" Hello"), world = t.id(" world");
    t.set_forced(test::ForcedOutput::sequence({hello, world}, t.eos()));
    test::TempDir dir;
    talvo_status st = TALVO_STATUS_OK;
    test::VrModelPtr model = test::load_voxtral_realtime(t.write(dir.file("vr.gguf")), &st);
    ASSERT_EQ(st, TALVO_STATUS_OK);
    test::VrSessionPtr session = test::voxtral_realtime_session(model.get());
    const std::vector<float> x = test::vr_test_audio(4000);
    ASSERT_EQ(talvo_run(session.get(), x.data(), static_cast<int>(x.size()), nullptr),
              TALVO_STATUS_OK);
    EXPECT_STREQ(talvo_full_text(session.get()), "Hello world");
    const Session& s = *static_cast<const Session*>(session.get());
    // The mel tap must match the spectrogram kept on the session exactly, and the projector tap
    // must match the session's audio embeddings exactly.
    EXPECT_EQ(test::read_dump("enc.mel.in"), s.mel);
    EXPECT_EQ(test::read_dump("proj.out"), s.audio_embd);
    // h is the decoder width and d the encoder width, and n_audio comes from the projector output
    // size. Encoder taps hold d values for each of 2 * n_audio encoder frames, decoder taps hold h
    // values per audio position, and each logits tap holds one vocabulary row.
    const size_t h = 16, d = 8, n_audio = s.audio_embd.size() / h, V = t.vocab();
    const std::pair<const char*, size_t> sizes[] = {
        {"enc.embedder.out", d * 2 * n_audio},
        {"enc.block.0.out", d * 2 * n_audio},
        {"enc.out", d * 2 * n_audio},
        {"dec.token_emb", h * n_audio},
        {"dec.audio_injected", h * n_audio},
        {"dec.block.0.out", h * n_audio},
        {"dec.block.1.out", h * n_audio},
        {"dec.out_before_head", h * n_audio},
        {"dec.logits_raw", V},
        {"dec.logits_raw.gen8", V},
    };
    // Each tap's element count is checked against its expected size; the tap name is printed on
    // failure.
    for (const auto& [name, n] : sizes) EXPECT_EQ(test::read_dump(name).size(), n) << name;
    // Row P - 1 predicts the first token; row P + 7 the token after seven
    // fillers (the output was extended with id 11).
    const std::vector<float> first = test::read_dump("dec.logits_raw");
    EXPECT_EQ(argmax_first(first.data(), static_cast<int64_t>(first.size())), hello);
    const std::vector<float> gen8 = test::read_dump("dec.logits_raw.gen8");
    EXPECT_EQ(argmax_first(gen8.data(), static_cast<int64_t>(gen8.size())), hello);
}

}  // namespace
}  // namespace talvo::voxtral_realtime
