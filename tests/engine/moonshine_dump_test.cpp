// moonshine run with debug dumps on (own process: the dump switch is read
// once): the encoder and first-pass decoder taps, the raw logits of the pass
// at position 20, and dumps forcing the per-token path and serial batches on
// a GPU-class model.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arch/moonshine/model.h"
#include "backend.h"
#include "graph/ops.h"
#include "session.h"
#include "support/device_kind_seam.h"
#include "support/dump_dir.h"
#include "support/temp_dir.h"
#include "support/tiny_moonshine.h"

namespace talvo::moonshine {
namespace {

const auto* const g_env = test::enable_dumps("dumps");

std::vector<float> noise(int n) {
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) x = d(rng);
    return v;
}

TEST(MoonshineDump, EncoderAndDecoderTaps) {
    test::TempDir dir;
    test::TinyMoonshine m;
    const int32_t b = m.id("b");
    m.counting({{m.start, b}, {b, b}});  // "b" until the position cap
    talvo_model* raw = nullptr;
    {
        test::ScopedDeviceKind cuda(DEVICE_KIND_CUDA);
        ASSERT_EQ(test::load_moonshine(m.write(dir.file("m.gguf")), &raw), TALVO_STATUS_OK);
    }
    std::unique_ptr<MoonshineModel> model(static_cast<MoonshineModel*>(raw));
    talvo_session_params sp{};
    sp.struct_size = sizeof sp;
    sp.n_threads = 1;
    talvo_session* s = nullptr;
    ASSERT_EQ(init_context(model.get(), &sp, &s), TALVO_STATUS_OK);
    std::unique_ptr<MoonshineSession> session(static_cast<MoonshineSession*>(s));
    const std::vector<float> pcm = noise(1000);
    ASSERT_EQ(run(session.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr),
              TALVO_STATUS_OUTPUT_TRUNCATED);
    end_run(session.get());
    EXPECT_EQ(session->text, "b");

    EXPECT_EQ(test::read_dump("enc.audio.in").size(), 1000u);
    EXPECT_EQ(test::read_dump("enc.conv1.out").size(), 16u * 250u);
    EXPECT_EQ(test::read_dump("enc.groupnorm.out").size(), 16u * 250u);
    EXPECT_EQ(test::read_dump("enc.conv2.out").size(), 8u * 124u);
    EXPECT_EQ(test::read_dump("enc.conv3.out").size(), 16u * 61u);
    EXPECT_EQ(test::read_dump("enc.block.0.out").size(), 16u * 61u);
    EXPECT_EQ(test::read_dump("enc.final").size(), 16u * 61u);
    // One-hot embeddings: the first pass reads the start token.
    const std::vector<float> emb = test::read_dump("dec.token_emb");
    ASSERT_EQ(emb.size(), 16u);
    EXPECT_EQ(argmax_first(emb.data(), 16), m.start);
    EXPECT_EQ(test::read_dump("dec.embed_sum"), emb);
    EXPECT_EQ(test::read_dump("dec.block.0.out").size(), 16u);
    EXPECT_EQ(test::read_dump("dec.out_before_head").size(), 16u);
    for (const char* name : {"dec.logits_raw", "dec.logits", "dec.logits_raw.gen20"}) {
        SCOPED_TRACE(name);
        const std::vector<float> v = test::read_dump(name);
        ASSERT_EQ(v.size(), 16u);
        EXPECT_EQ(argmax_first(v.data(), 16), b);
    }

    // Dumps keep a GPU-class batch serial.
    const float* items[] = {pcm.data(), pcm.data()};
    const int counts[] = {1000, 1000};
    ASSERT_EQ(run_batch(session.get(), items, counts, 2, nullptr), TALVO_STATUS_OK);
    end_run(session.get());
    EXPECT_EQ(session->kv.n_seq, 1);
    ASSERT_EQ(session->batch_results.size(), 2u);
    EXPECT_EQ(session->batch_results[1].status, TALVO_STATUS_OUTPUT_TRUNCATED);
}

}  // namespace
}  // namespace talvo::moonshine
