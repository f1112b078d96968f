// sortformer debug dumps: the offline forward and the cache compression
// write their tensors, and neither changes the diarization.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/sortformer/sortformer.h"
#include "support/diarize_driver.h"
#include "support/dump_dir.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"
#include "support/tiny_sortformer.h"

namespace {

namespace fs = std::filesystem;
using talvo::test::DiarizeDriver;
using talvo::test::EnvGuard;
using talvo::test::TempDir;
using talvo::test::TinySortformer;

// This runs during static initialisation, so the dump setting is in place before any test reads
// it.
const auto* const g_env = talvo::test::enable_dumps("dumps");

struct ModelFree {
    void operator()(talvo_model* m) const { talvo_model_free(m); }
};

// One second of a 0.3-amplitude sine at 16 kHz.
std::vector<float> audio() {
    std::vector<float> pcm(16000);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.03f * i);
    return pcm;
}

TEST(SortformerDump, OfflineForwardAndCompressionDumps) {
    TempDir dir;
    TinySortformer fx;
    // A 4-row cache with a 2-frame FIFO updated every 2 frames fills quickly enough to force
    // compressions.
    fx.spkcache_len = 4;  // compressions within one second of audio
    fx.fifo_len = 2;
    fx.update_period = 2;
    talvo_model* raw = nullptr;
    ASSERT_EQ(talvo::test::load_sortformer(fx.write(dir.file("m.gguf")), &raw), TALVO_STATUS_OK);
    std::unique_ptr<talvo_model, ModelFree> model(raw);
    const std::vector<float> pcm = audio();
    // 16000 samples give 100 mel frames; the offline forward needs a multiple of 8.
    const int n = 160 * 96;

    DiarizeDriver drv(model.get(), {.n_threads = 1});
    talvo::DiarizeOutput plain, dumped;
    {
        EnvGuard env;
        // With both switches off, the first run writes the probabilities but no offline
        // predictions.
        env.unset("TALVO_SORTFORMER_OFFLINE_DUMP").unset("TALVO_SORTFORMER_COMPRESS_DUMP");
        ASSERT_EQ(drv.diarize(pcm.data(), n, nullptr, plain), TALVO_STATUS_OK);
    }
    const fs::path d = talvo::test::dump_path();
    EXPECT_FALSE(talvo::test::read_dump("diar.probs").empty());
    EXPECT_TRUE(talvo::test::read_dump("diar.preds_offline").empty());
    {
        // An empty value turns the offline switch on, as the offline dump appearing afterwards
        // shows.
        EnvGuard env("TALVO_SORTFORMER_OFFLINE_DUMP", "");
        env.set("TALVO_SORTFORMER_COMPRESS_DUMP", "1");
        ASSERT_EQ(drv.diarize(pcm.data(), n, nullptr, dumped), TALVO_STATUS_OK);
    }
    // Dumping must leave the diarization bit-identical.
    EXPECT_EQ(plain.probs, dumped.probs);
    // 96 mel frames of 16 values. Subsampling by 8 leaves 96 / 8 = 12 frames: 16 wide out of the
    // encoder, 8 after projection, and 2 speakers at the head.
    EXPECT_EQ(talvo::test::read_dump("enc.mel.in").size(), 96u * 16u);
    EXPECT_EQ(talvo::test::read_dump("enc.fastconformer.out").size(), 12u * 16u);
    EXPECT_EQ(talvo::test::read_dump("enc.encoder_proj.out").size(), 12u * 8u);
    EXPECT_EQ(talvo::test::read_dump("enc.transformer.out").size(), 12u * 8u);
    EXPECT_EQ(talvo::test::read_dump("diar.preds_offline").size(), 12u * 2u);
    EXPECT_EQ(talvo::test::read_dump("diar.probs").size(), 12u * 2u);
    // Compressions run inside a chunk, under its dump name.
    EXPECT_EQ(talvo::test::read_dump("stream.chunkcompress.000.frame_idx").size(), 4u);
    EXPECT_EQ(talvo::test::read_dump("stream.chunkcompress.000.is_disabled").size(), 4u);
    EXPECT_EQ(talvo::test::read_dump("stream.chunkcompress.000.spkcache_preds").size(), 8u);
    EXPECT_FALSE(talvo::test::read_dump("stream.chunkcompress.000.input_preds").empty());
}

}  // namespace
