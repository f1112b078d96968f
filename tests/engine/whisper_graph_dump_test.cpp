// Dumps switched on for the whole process (the switch is latched per process).
#include <gtest/gtest.h>

#include <string>

#include "arch/whisper/context.h"
#include "arch/whisper/graph.h"
#include "dump.h"
#include "support/dump_dir.h"
#include "support/temp_dir.h"
#include "support/whisper_graph_fixture.h"

namespace {

namespace wh = talvo::whisper;
namespace tt = talvo::test;

// Initialised at namespace scope, so `enable_dumps` runs before any test body; the first assertion
// in the test checks that it took effect.
const auto* const g_env = tt::enable_dumps();

// A null tensor counts as not an output, so a missing handle fails the expectation instead of
// being dereferenced.
bool is_output(const ggml_tensor* t) {
    return t != nullptr && (t->flags & GGML_TENSOR_FLAG_OUTPUT) != 0;
}

TEST(WhisperGraphDump, DecoderOverCacheDumpsOnlyThePromptPass) {
    ASSERT_TRUE(talvo::dump_enabled());
    tt::TempDir dir;
    tt::TinyWhisper m;
    m.layout = tt::TinyWhisper::Layout::Compact;
    tt::LoadedWhisper lm(m, dir.file("m.gguf"));
    ASSERT_EQ(lm.status, TALVO_STATUS_OK);
    wh::KvCache kv;
    // A cache of 32 self rows and 100 audio frames with F16 storage, enough for the two-token
    // passes below.
    ASSERT_TRUE(wh::kv_cache_init(kv, lm.w().backend.primary, 32, 100, 8, 2, GGML_TYPE_F16));
    tt::WhisperGraphRunner run(lm.w());
    const char* const names[] = {"dec.token_emb",   "dec.pos_emb",     "dec.embed_sum",
                                 "dec.block.0.out", "dec.block.1.out", "dec.out_before_head",
                                 "dec.logits_raw",  "dec.logits"};
    // At n_past 0 the graph is the prompt pass and every listed dump point must be an output; at
    // n_past 3 only the two logits tensors may stay outputs.
    for (int n_past : {0, 3}) {
        SCOPED_TRACE("n_past " + std::to_string(n_past));
        const wh::DecoderGraph g = wh::build_decoder_kv_graph(
            run.fresh(), lm.w().weights, lm.w().hparams, kv, 2, n_past, 100, 1, false, true);
        ASSERT_NE(g.graph, nullptr);
        const bool first = n_past == 0;
        for (const char* name : names) {
            const ggml_tensor* t = ggml_graph_get_tensor(g.graph, name);
            ASSERT_NE(t, nullptr) << name;
            // Both logits are read back by the runs, so they stay outputs.
            const bool read_back = std::string(name).rfind("dec.logits", 0) == 0;
            EXPECT_EQ(is_output(t), first || read_back) << name;
        }
        // The handles to intermediate dump points are filled only in the prompt pass; over a cache
        // they stay null and `blocks` is empty.
        EXPECT_EQ(g.token_emb != nullptr, first);
        EXPECT_EQ(g.pos_emb != nullptr, first);
        EXPECT_EQ(g.embed_sum != nullptr, first);
        EXPECT_EQ(g.before_head != nullptr, first);
        EXPECT_EQ(g.blocks.size(), first ? 2u : 0u);
        EXPECT_NE(g.logits_raw, nullptr);
        EXPECT_NE(g.logits, nullptr);
    }

    // The encoder's dump points are outputs while dumps are on.
    const wh::EncoderGraph e =
        wh::build_encoder_graph(run.fresh(), lm.w().weights, lm.w().hparams, 40, true);
    ASSERT_NE(e.graph, nullptr);
    for (const ggml_tensor* t :
         {e.mel_in, e.conv1, e.conv2, e.pos_emb, e.embed, e.first_block, e.last_block, e.out}) {
        EXPECT_TRUE(is_output(t)) << ggml_get_name(t);
    }
    wh::kv_cache_free(kv);
}

}  // namespace
