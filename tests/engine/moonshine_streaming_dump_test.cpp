// moonshine_streaming with debug dumps on (own process: the dump switch is read
// once): the encoder, adapter and first-pass decoder taps of a run, the raw
// logits of the pass at position 20, and a GPU-class batch kept serial.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/moonshine_streaming/run.h"
#include "backend.h"
#include "graph/ops.h"
#include "session.h"
#include "support/dump_dir.h"
#include "support/moonshine_streaming_fixtures.h"
#include "support/temp_dir.h"
#include "support/tiny_moonshine_streaming.h"

namespace talvo::moonshine_streaming {
namespace {

const auto* const g_env = test::enable_dumps("dumps");

TEST(MoonshineStreamingDump, RunTaps) {
    test::TempDir dir;
    test::TinyMoonshineStreaming m;
    m.counting({{m.start, 7}, {7, 7}});  // "b" to the budget
    test::LoadedStreaming l = test::open_streaming(m, dir.file("m.gguf"), DEVICE_KIND_CUDA);
    const std::vector<float> pcm = test::noise(3200, 2);  // 40 frames, 10 encoder frames
    ASSERT_EQ(run(l.session.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr),
              TALVO_STATUS_OUTPUT_TRUNCATED);
    end_run(l.session.get());
    EXPECT_EQ(l.session->text, std::string(25, 'b'));  // the budget: 10 * 80 * 13 / 8000 + 24

    EXPECT_EQ(test::read_dump("enc.audio.in").size(), 3200u);
    for (const char* name : {"enc.embedder.cmvn.out", "enc.embedder.comp.out"}) {
        EXPECT_EQ(test::read_dump(name).size(), 80u * 40u) << name;
    }
    EXPECT_EQ(test::read_dump("enc.embedder.linear.out").size(), 16u * 40u);
    EXPECT_EQ(test::read_dump("enc.embedder.conv1.out").size(), 32u * 20u);
    EXPECT_EQ(test::read_dump("enc.embedder.conv2.out").size(), 16u * 10u);
    EXPECT_EQ(test::read_dump("enc.block.0.out").size(), 16u * 10u);
    EXPECT_EQ(test::read_dump("enc.block.1.out").size(), 16u * 10u);
    EXPECT_EQ(test::read_dump("enc.final").size(), 16u * 10u);
    EXPECT_EQ(test::read_dump("adapter.pos_emb").size(), 16u * 10u);
    EXPECT_EQ(test::read_dump("adapter.out").size(), 16u * 10u);
    const std::vector<float> emb = test::read_dump("dec.token_emb");
    ASSERT_EQ(emb.size(), 16u);
    EXPECT_EQ(argmax_first(emb.data(), 16), m.start);
    for (const char* name : {"dec.logits_raw", "dec.logits", "dec.logits_raw.gen20"}) {
        SCOPED_TRACE(name);
        const std::vector<float> v = test::read_dump(name);
        ASSERT_EQ(v.size(), 16u);
        EXPECT_EQ(argmax_first(v.data(), 16), 7);
    }

    // Dumps keep a GPU-class batch serial.
    const float* items[] = {pcm.data(), pcm.data()};
    const int counts[] = {3200, 3200};
    ASSERT_EQ(run_batch(l.session.get(), items, counts, 2, nullptr), TALVO_STATUS_OK);
    end_run(l.session.get());
    EXPECT_EQ(l.session->kv.n_seq, 1);
    ASSERT_EQ(l.session->batch_results.size(), 2u);
    EXPECT_EQ(l.session->batch_results[1].text, std::string(25, 'b'));
}

}  // namespace
}  // namespace talvo::moonshine_streaming
