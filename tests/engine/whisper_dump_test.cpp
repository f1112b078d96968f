// whisper run with TALVO_DUMP_DIR set: the encoder's intermediates of the
// first window, the decoder's of the first attempt of the first window and the
// 20th step's logits; nothing of later windows; dumps force the per-step path
// even on a GPU-class device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/whisper/context.h"
#include "support/device_kind_seam.h"
#include "support/dump_dir.h"
#include "support/temp_dir.h"
#include "support/whisper_scripted.h"

namespace {

const auto* const g_env = talvo::test::enable_dumps("dumps");

using talvo::test::ScriptedWhisper;

TEST(WhisperDump, FirstWindowAndFirstAttemptOnly) {
    ScriptedWhisper s;
    for (int p = 3; p < 19; ++p) s.aim(p, 'a' + p % 16);  // never end-of-text
    talvo::test::TempDir dir;
    talvo_model* model = nullptr;
    {
        talvo::test::ScopedDeviceKind cuda(talvo::DEVICE_KIND_CUDA);
        ASSERT_EQ(talvo::test::load_whisper(s.spec().write(dir.file("m.gguf")), &model), 0);
    }
    talvo_session* session = nullptr;
    talvo_session_params sp;
    talvo_session_params_init(&sp);
    sp.n_threads = 1;
    ASSERT_EQ(talvo_session_init(model, &sp, &session), 0);
    talvo_run_params p;
    talvo_run_params_init(&p);
    p.timestamps = TALVO_TIMESTAMPS_NONE;
    p.language = "en";
    talvo_whisper_run_ext ext;
    talvo_whisper_run_ext_init(&ext);
    ext.seed = 1;
    ext.temperature_inc = 0.0f;
    p.extension = &ext;
    std::vector<float> pcm(32000 + 160, 0.01f);  // two windows
    ASSERT_EQ(talvo_run(session, pcm.data(), static_cast<int>(pcm.size()), &p), 0);
    auto& ws = *static_cast<talvo::whisper::WhisperSession*>(session);
    ASSERT_EQ(ws.chunk_traces.size(), 2u);
    EXPECT_GT(ws.perf.step_build.count, 0);  // the per-step path, though CUDA-class

    for (const char* name :
         {"enc.mel.in", "enc.conv1.out", "enc.conv2.out", "enc.pos_emb", "enc.embed.out",
          "enc.block.0.out", "enc.final", "dec.token_emb", "dec.pos_emb", "dec.embed_sum",
          "dec.block.0.out", "dec.out_before_head", "dec.logits_raw", "dec.logits",
          "dec.logits_raw.gen20"}) {
        EXPECT_FALSE(talvo::test::read_dump(name).empty()) << name;
    }
    // The mel dumped is the first window's, not the second (mostly padding).
    const std::vector<float> mel = talvo::test::read_dump("enc.mel.in");
    const size_t n = static_cast<size_t>(8 * 200);
    ASSERT_EQ(mel.size(), n);
    EXPECT_EQ(std::vector<float>(ws.mel.begin(), ws.mel.begin() + n), mel);
    // The prompt pass's logits: four prompt positions.
    EXPECT_EQ(talvo::test::read_dump("dec.logits_raw").size(), size_t{51865} * 4);
    EXPECT_EQ(talvo::test::read_dump("dec.logits_raw.gen20").size(), size_t{51865});
    talvo_session_free(session);
    talvo_model_free(model);
}

}  // namespace
