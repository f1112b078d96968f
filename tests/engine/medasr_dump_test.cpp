// Debug dumps of the medasr runs. TALVO_DUMP_DIR is latched per process, so
// this runs in its own executable.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/medasr/model.h"
#include "arch/medasr/run.h"
#include "dump.h"
#include "support/dump_dir.h"
#include "support/tiny_medasr.h"
#include "talvo.h"

namespace talvo::medasr {
namespace {

// This runs during static initialisation, so dumps are switched on before any test's first run
// reads the setting.
const auto* const g_env = test::enable_dumps("dumps");

// The seed fixes the sequence of Gaussian samples (mean 0, standard deviation 0.2), so each run
// and its dumps repeat exactly.
std::vector<float> pcm(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 0.2f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// Three layers with the CTC bias lowered by 3 on ids 0 to 3. This pushes the argmax towards other
// ids, so the decode emits tokens and ids is not empty.
test::TinyMedasr emitting() {
    test::TinyMedasr m;
    m.n_layers = 3;
    m.scale = 0.6f;
    m.fill = [](const std::string& name, const std::vector<int64_t>&, std::vector<float>& v) {
        if (name == "ctc.proj.bias")
            for (size_t i = 0; i < 4; ++i) v[i] -= 3.0f;  // blank and control ids
    };
    return m;
}

TEST(MedasrDump, SingleRunWritesEveryStage) {
    ASSERT_TRUE(dump_enabled());
    test::LoadedMedasr l(emitting(), test::dump_temp_dir().file("m.gguf"));
    // 39 * 160 + 400 = 6640 samples: one 400-sample frame plus 39 hops of 160 gives the 40 frames.
    const std::vector<float> x = pcm(static_cast<size_t>(39) * 160 + 400, 1);  // 40 mel frames
    ASSERT_EQ(talvo_run(l.session, x.data(), static_cast<int>(x.size()), nullptr), TALVO_STATUS_OK);
    // With kernel 3 and stride 2 on each convolution, (40 - 3) / 2 + 1 = 19 and (19 - 3) / 2 + 1 =
    // 9. Hidden size, mel count and vocabulary are all 8 in this tiny model.
    const size_t D = 8, T = 9, M = 8, F = 40, V = 8;  // 40 -> 19 -> 9
    struct Want {
        const char* name;
        size_t floats;
    };
    for (const Want& w : {Want{"mel.in", M * F}, Want{"enc.subsampling.out", D * T},
                          Want{"enc.block.0.post_ff1", D * T}, Want{"enc.block.0.post_attn", D * T},
                          Want{"enc.block.0.post_conv", D * T}, Want{"enc.block.0.post_ff2", D * T},
                          Want{"enc.block.0.out", D * T}, Want{"enc.block.1.out", D * T},
                          Want{"enc.block.2.out", D * T}, Want{"enc.out_norm.out", D * T},
                          Want{"enc.ctc_logits", V * T}, Want{"dec.enc_out", D * T}}) {
        SCOPED_TRACE(w.name);
        EXPECT_EQ(test::read_dump(w.name).size(), w.floats);
    }
    // The mel dump equals the session's stored mel exactly. Both the decoder input dump and the
    // encoder's final-norm dump equal the stored enc_out.
    EXPECT_EQ(test::read_dump("mel.in"), l.s().mel);
    EXPECT_EQ(test::read_dump("dec.enc_out"), l.s().enc_out);
    EXPECT_EQ(test::read_dump("enc.out_norm.out"), l.s().enc_out);
    // "enc.ctc_logits" is the transpose of the logits the decode read, and
    // the stored result is their decode.
    const std::vector<float> lt = test::read_dump("enc.ctc_logits");
    ASSERT_EQ(l.s().logits.size(), V * T);
    for (size_t t = 0; t < T; ++t) {
        // The dump is laid out vocab-major as [V][T], while the session keeps its logits
        // frame-major as [T][V].
        for (size_t v = 0; v < V; ++v) EXPECT_EQ(lt[v * T + t], l.s().logits[t * V + v]);
    }
    std::vector<int32_t> ids, frames;
    // Decoding the stored logits again must give exactly the session's tokens, with each token's
    // start set at 40 ms per encoder frame.
    decode_ctc(l.s().logits.data(), static_cast<int32_t>(V), static_cast<int32_t>(T), 0, ids,
               frames);
    EXPECT_FALSE(ids.empty());
    ASSERT_EQ(ids.size(), l.s().tokens.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(l.s().tokens[i].id, ids[i]);
        EXPECT_EQ(l.s().tokens[i].t0_ms, 40 * frames[i]);
    }
}

TEST(MedasrDump, BatchWritesEachUtterance) {
    test::LoadedMedasr l(emitting(), test::dump_temp_dir().file("b.gguf"));
    const std::vector<float> a = pcm(static_cast<size_t>(39) * 160 + 400, 2),
                             b = pcm(static_cast<size_t>(29) * 160 + 400, 3);
    // The single runs first: a batch's records equal them.
    std::vector<std::vector<TokenEntry>> singles;
    for (const auto* x : {&a, &b}) {
        ASSERT_EQ(talvo_run(l.session, x->data(), static_cast<int>(x->size()), nullptr),
                  TALVO_STATUS_OK);
        singles.push_back(l.s().tokens);
    }
    const float* p[] = {a.data(), b.data()};
    const int n[] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
    // Clearing first means the size check sees only the two entries this batch adds.
    l.s().batch_results.clear();
    // Both utterance dumps hold 8 x 9 floats, the length of the longer one. b alone has 30 frames,
    // which would give 30 -> 14 -> 6, so its dump covers the padded length.
    ASSERT_EQ(find_arch_ops("medasr")->run_batch(l.session, p, n, 2, nullptr), TALVO_STATUS_OK);
    EXPECT_EQ(test::read_dump("dec.enc_out.b0").size(), 8u * 9u);
    EXPECT_EQ(test::read_dump("dec.enc_out.b1").size(), 8u * 9u);
    ASSERT_EQ(l.s().batch_results.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        // Batched decoding, padding included, must give the same token ids as each utterance run
        // on its own.
        ASSERT_EQ(l.s().batch_results[i].tokens.size(), singles[i].size());
        for (size_t k = 0; k < singles[i].size(); ++k)
            EXPECT_EQ(l.s().batch_results[i].tokens[k].id, singles[i][k].id);
    }
}

}  // namespace
}  // namespace talvo::medasr
