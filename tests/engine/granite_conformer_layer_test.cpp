/*
 * Compares the granite_conformer graph builders with plain-loop references from granite_reference.
 * Each test builds inputs with GraphHarness, runs the ggml graph through h.run1 or h.run, and
 * checks the result against the matching ref:: function at F32 tolerance. MatchesPlainLoops fills
 * a LayerGeometry the same way for every case: block mask, optional zero pad, position rows and
 * frame mask. The cases therefore differ only in length, batch, stride, depthwise path and
 * raggedness. The last test checks stack_mel_pairs on a small band-major table.
 */
#include <gtest/gtest.h>

#include <vector>

#include "arch/granite_conformer/conformer_layer.h"
#include "arch/granite_conformer/mel_pairs.h"
#include "support/granite_reference.h"
#include "support/graph_harness.h"

namespace {

namespace gc = talvo::granite_conformer;
namespace ref = talvo::test::ref;
using talvo::test::all_close;
using talvo::test::GraniteDims;
using talvo::test::GraphHarness;
using talvo::test::RandomGraniteLayer;
using talvo::test::Tol;

// One layer configuration: T frames, B utterances, the stride given to both graph and reference,
// and dw_direct, the flag for the depthwise path named in each case label.
struct Case {
    const char* what;
    int64_t T, B;
    int stride;
    bool dw_direct;
    bool ragged;  // second utterance 3 frames shorter: frame mask and -1e30 key masks
};

TEST(GraniteConformerLayer, MatchesPlainLoops) {
    const Case cases[] = {
        {"stride 1, conv1d_dw", 7, 1, 1, false, false},
        {"stride 1, direct depthwise", 7, 1, 1, true, false},
        {"stride 2, even T", 8, 1, 2, true, false},
        {"stride 2, odd T", 9, 1, 2, true, false},
        {"stride 1, ragged batch", 7, 2, 1, false, true},
        {"stride 2, ragged batch, odd T", 9, 2, 2, true, true},
    };
    // Attention works in blocks of ctx = 4 frames.
    const int64_t ctx = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GraphHarness h(11u);
        GraniteDims d;
        RandomGraniteLayer m(h, d);
        // The ragged second utterance is T - 3 frames long: 4 of 7, or 6 of 9.
        const std::vector<int64_t> lengths =
            c.B == 2 ? std::vector<int64_t>{c.T, c.T - 3} : std::vector<int64_t>{c.T};
        const ref::BlockMask mask = ref::length_mask(ctx, lengths);
        // Blocks round up: T 7 gives 2, T 8 gives 2, T 9 gives 3.
        const int64_t n_blocks = (c.T + ctx - 1) / ctx;
        std::vector<float> mv, fm;
        // The block mask is flattened with j fastest, then i, block and utterance, matching the
        // {ctx, ctx, n_blocks * B} tensor below. The frame mask is 1 for t < length and 0 after.
        for (int64_t b = 0; b < c.B; ++b) {
            for (int64_t n = 0; n < n_blocks; ++n)
                for (int64_t i = 0; i < ctx; ++i)
                    for (int64_t j = 0; j < ctx; ++j)
                        mv.push_back(static_cast<float>(mask(b, n, i, j)));
            for (int64_t t = 0; t < c.T; ++t) fm.push_back(t < lengths[b] ? 1.0f : 0.0f);
        }
        const std::vector<float> xv = h.uniform(static_cast<size_t>(d.d_model * c.T * c.B), 1.0f);
        ggml_tensor* x = h.tensor(GGML_TYPE_F32, {d.d_model, c.T, c.B}, xv);
        gc::LayerGeometry g;
        g.n_head = static_cast<int32_t>(d.n_head);
        g.head_dim = static_cast<int32_t>(d.head_dim);
        g.ctx = static_cast<int32_t>(ctx);
        g.n_blocks = static_cast<int32_t>(n_blocks);
        g.T = static_cast<int32_t>(c.T);
        g.kernel_size = static_cast<int32_t>(d.kernel);
        g.block_mask = h.tensor(GGML_TYPE_F32, {ctx, ctx, n_blocks * c.B}, mv);
        // Frames short of a whole block need a zero pad: 1 frame for T 7, 3 for T 9, none for T 8.
        if (n_blocks * ctx > c.T) {
            g.zero_pad = h.zeros(GGML_TYPE_F32, {d.d_model, n_blocks * ctx - c.T, c.B});
        }
        // The table has 2 * ctx - 1 = 7 entries, widened to int64 for h.ints.
        const std::vector<int32_t> rows = gc::shaw_pos_rows(g.ctx, static_cast<int32_t>(d.max_pos));
        g.pos_rows =
            h.ints(GGML_TYPE_I32, {2 * ctx - 1}, std::vector<int64_t>(rows.begin(), rows.end()));
        // The frame mask is given only for ragged batches, and the reference receives fmask under
        // the same condition.
        if (c.ragged) g.frame_mask = h.tensor(GGML_TYPE_F32, {1, c.T, c.B}, fm);
        g.stride = c.stride;
        g.dw_direct = c.dw_direct ? 1 : 0;
        m.load(h);
        const std::vector<float> got = h.run1(
            [&](ggml_context* cx, ggml_cgraph*) { return gc::conformer_layer(cx, x, m.w, g); });
        const ref::Array fmask({c.T, c.B, 1, 1}, fm);
        const ref::Array want = ref::granite_layer(m, ref::Array({d.d_model, c.T, c.B, 1}, xv), ctx,
                                                   mask, c.ragged ? &fmask : nullptr, c.stride);
        ASSERT_EQ(got.size(), want.v.size());
        EXPECT_TRUE(all_close(got, want.v, Tol::F32));
    }
}

TEST(GraniteConformerLayer, SelfConditioning) {
    GraphHarness h;
    const int64_t D = 6, V = 5, T = 4;
    const std::vector<float> xv = h.uniform(D * T, 1.0f), cw = h.uniform(D * V), cb = h.uniform(V),
                             bw = h.uniform(V * D), bb = h.uniform(D);
    ggml_tensor* x = h.tensor(GGML_TYPE_F32, {D, T}, xv);
    ggml_tensor* ctc_w = h.tensor(GGML_TYPE_F32, {D, V}, cw);
    ggml_tensor* ctc_b = h.tensor(GGML_TYPE_F32, {V}, cb);
    ggml_tensor* by_w = h.tensor(GGML_TYPE_F32, {V, D}, bw);
    ggml_tensor* by_b = h.tensor(GGML_TYPE_F32, {D}, bb);
    const auto out = h.run([&](ggml_context* c, ggml_cgraph*) {
        const gc::SelfCondition s = gc::self_condition(c, x, ctc_w, ctc_b, by_w, by_b);
        // Outputs come back in the order listed: out, logits, probs.
        return std::vector<ggml_tensor*>{s.out, s.logits, s.probs};
    });
    // Expected logits: ctc_w ({D, V}) against x ({D, T}) gives {V, T}, plus ctc_b per class. probs
    // must equal ref::softmax of these logits.
    const ref::Array logits =
        ref::add_bias(ref::matmul(ref::Array({D, V, 1, 1}, cw), ref::Array({D, T, 1, 1}, xv)),
                      ref::Array({V, 1, 1, 1}, cb));
    const ref::Array want = ref::self_condition(
        ref::Array({D, T, 1, 1}, xv), ref::Array({D, V, 1, 1}, cw), ref::Array({V, 1, 1, 1}, cb),
        ref::Array({V, D, 1, 1}, bw), ref::Array({D, 1, 1, 1}, bb));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(all_close(out[0], want.v, Tol::F32));
    EXPECT_TRUE(all_close(out[1], logits.v, Tol::F32));
    EXPECT_TRUE(all_close(out[2], ref::softmax(logits).v, Tol::F32));
}

TEST(GraniteConformerLayer, WindowAttention) {
    GraphHarness h;
    // P values per row, 3 query rows and 5 key rows in each of 2 windows; the final argument 2
    // goes unchanged to both builder and reference.
    const int64_t P = 8, n_q = 3, n_k = 5, n_w = 2;
    const std::vector<float> qv = h.uniform(P * n_q * n_w, 1.0f),
                             kv = h.uniform(P * n_k * n_w, 1.0f),
                             vv = h.uniform(P * n_k * n_w, 1.0f);
    ggml_tensor* q = h.tensor(GGML_TYPE_F32, {P, n_q, n_w}, qv);
    ggml_tensor* k = h.tensor(GGML_TYPE_F32, {P, n_k, n_w}, kv);
    ggml_tensor* v = h.tensor(GGML_TYPE_F32, {P, n_k, n_w}, vv);
    const std::vector<float> got =
        h.run1([&](ggml_context* c, ggml_cgraph*) { return gc::window_attention(c, q, k, v, 2); });
    const ref::Array want =
        ref::window_attention(ref::Array({P, n_q, n_w, 1}, qv), ref::Array({P, n_k, n_w, 1}, kv),
                              ref::Array({P, n_k, n_w, 1}, vv), 2);
    EXPECT_TRUE(all_close(got, want.v, Tol::F32));
}

}  // namespace

namespace {

TEST(GraniteMelPairs, StacksBandsOfTwoFrames) {
    const int32_t mels = 3, F = 5;  // band-major; value = 10 * band + frame
    std::vector<float> mel;
    for (int m = 0; m < mels; ++m)
        for (int t = 0; t < F; ++t) mel.push_back(10.0f * m + t);
    // out starts non-empty to check that stack_mel_pairs replaces its contents.
    std::vector<float> out = {42.0f};
    talvo::granite_conformer::stack_mel_pairs(mel.data(), mels, F, out);
    // Each output row joins two consecutive frames, all bands of frame 2k then all of frame 2k+1.
    // Frames 0 and 1 give {0,10,20,1,11,21}, and frame 4 has no partner and is dropped.
    EXPECT_EQ(out, (std::vector<float>{0, 10, 20, 1, 11, 21, 2, 12, 22, 3, 13, 23}));
    // With F 1 no pair exists, so out ends empty.
    talvo::granite_conformer::stack_mel_pairs(mel.data(), mels, 1, out);
    EXPECT_TRUE(out.empty());
}

}  // namespace
