/*
 * Checks the conformer layer pieces against host reference code: the half-step feed-forward, the
 * convolution module, the full layer with its tap points, and chunked streaming. Each test loads
 * random weights through RandomConformer, builds graphs inside GraphHarness runs, and compares
 * with ref:: results at F32 or F16 tolerance. Convolution cases cover the pointwise and depthwise
 * path flags, padding sides, time masks and cache write-back. Failure cases expect a null result
 * plus a logged error. The streaming test feeds fixed-size chunks through build_layer, copying
 * each cache output into the next chunk's input, and requires the joined output to equal one
 * masked full run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "graph/conformer.h"
#include "support/conformer_reference.h"
#include "support/graph_harness.h"
#include "support/graph_reference.h"
#include "support/log_capture.h"
#include "talvo.h"

namespace {

using talvo::test::all_close;
using talvo::test::ConformerDims;
using talvo::test::GraphHarness;
using talvo::test::LogCapture;
using talvo::test::RandomConformer;
using talvo::test::Tol;
namespace ref = talvo::test::ref;
namespace cf = talvo::conformer;

// Large, finite additive value for hidden keys.
constexpr float kHidden = -1e30f;

// Copies a graph tensor into a four-dimensional reference array with its full ne shape.
ref::Array host(GraphHarness& h, ggml_tensor* t) {
    return ref::Array({t->ne[0], t->ne[1], t->ne[2], t->ne[3]}, h.read(t));
}

cf::LayerContext context(const ConformerDims& d) {
    cf::LayerContext lc;
    lc.d_model = static_cast<int32_t>(d.D);
    lc.n_head = static_cast<int32_t>(d.H);
    lc.kernel_size = static_cast<int32_t>(d.K);
    return lc;
}

// [D, count] columns for distances first, first - 1, ... from one table.
std::vector<float> pos_columns(const std::map<int64_t, std::vector<float>>& table, int64_t first,
                               int64_t count) {
    // Column p holds the vector for distance first - p; at() throws if the table lacks that
    // distance.
    std::vector<float> out;
    for (int64_t p = 0; p < count; ++p) {
        const auto& v = table.at(first - p);
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

TEST(ConformerLayer, HalfStepFeedForwardMatchesReference) {
    GraphHarness h;
    RandomConformer m(h, ConformerDims{});
    ggml_tensor* x = h.random(GGML_TYPE_F32, {8, 5, 2}, 1.0f);
    m.load(h);
    // The second call drops the norm bias and both linear biases, so the builder has to cope with
    // null bias tensors.
    std::vector<std::vector<float>> out = h.run([&](ggml_context* ctx, ggml_cgraph*) {
        const cf::LayerWeights& w = m.w;
        return std::vector<ggml_tensor*>{
            cf::half_step_ffn(ctx, x, w.ff1_norm_w, w.ff1_norm_b, w.ff1_w1, w.ff1_b1, w.ff1_w2,
                              w.ff1_b2),
            cf::half_step_ffn(ctx, x, w.ff2_norm_w, nullptr, w.ff2_w1, nullptr, w.ff2_w2, nullptr)};
    });
    ASSERT_EQ(out.size(), 2u);
    const ref::Array X = host(h, x);
    EXPECT_TRUE(all_close(out[0], ref::half_step_ffn(m, X, 1).v, Tol::F32));
    // Absent biases are skipped.
    ref::Array hh = ref::layer_norm(X, &m["ff2_norm_w"], nullptr, 1e-5);
    hh = ref::matmul(m["ff2_w2"], ref::silu(ref::matmul(m["ff2_w1"], hh)));
    // Half step: the input plus 0.5 times the feed-forward output.
    EXPECT_TRUE(all_close(out[1], ref::add(X, ref::scale(hh, 0.5)).v, Tol::F32));
}

TEST(ConformerLayer, ConvModulePathsMatchReference) {
    // Each case picks the pointwise and depthwise path flags, optional layer norm, batch size,
    // padding sides (-1 for unset), a time mask, a cache and the weight type.
    const struct {
        uint8_t pw_matmul, dw_direct;
        bool layer_norm;
        int64_t B;
        int32_t left, right;
        bool time_mask, cache;
        ggml_type weights;
    } cases[] = {
        {1, 0, false, 1, -1, -1, false, false, GGML_TYPE_F32},
        {0, 0, false, 1, -1, -1, false, false, GGML_TYPE_F32},
        {0, 1, true, 3, -1, -1, true, false, GGML_TYPE_F32},  // B = 3, convolution mode
        {0, 0, true, 3, -1, 2, true, false, GGML_TYPE_F32},   // a negative side: symmetric
        {1, 1, false, 2, -1, -1, true, false, GGML_TYPE_F32},
        {1, 0, true, 1, 2, 0, false, false, GGML_TYPE_F32},  // causal, zeros prepended
        {0, 1, false, 1, 2, 0, false, true, GGML_TYPE_F32},  // causal, cache prepended
        {1, 0, false, 1, 1, 1, false, true, GGML_TYPE_F32},  // equal sides ignore the cache
        {0, 0, false, 1, 0, 2, false, true, GGML_TYPE_F32},  // zeros appended only
        {1, 1, true, 2, 2, 0, true, false, GGML_TYPE_F16},
        {0, 0, false, 2, -1, -1, false, false, GGML_TYPE_F16},
    };
    const ConformerDims dims;
    for (const auto& c : cases) {
        GraphHarness h;
        RandomConformer m(h, dims, c.weights);
        const int64_t T = 6;
        ggml_tensor* x = h.random(GGML_TYPE_F32, {dims.D, T, c.B}, 1.0f);
        // Batch b zeroes its last b frames, so batch 0 is never masked and batch 2 masks frames 4
        // and 5.
        std::vector<float> mask_v;
        for (int64_t b = 0; b < c.B; ++b)
            for (int64_t t = 0; t < T; ++t) mask_v.push_back(t < T - b ? 1.0f : 0.0f);
        ggml_tensor* mask = h.tensor(GGML_TYPE_F32, {T, 1, c.B}, mask_v);
        // The cache holds two frames per channel, [2, D]. cache_out starts at zero so an untouched
        // write-back can be detected.
        ggml_tensor* cache = h.random(GGML_TYPE_F32, {2, dims.D}, 1.0f);
        ggml_tensor* cache_out = h.zeros(GGML_TYPE_F32, {2, dims.D});
        m.load(h);
        cf::LayerContext lc = context(dims);
        lc.conv.pw_matmul = c.pw_matmul;
        lc.conv.dw_direct = c.dw_direct;
        lc.conv_norm = c.layer_norm ? 1 : 0;
        lc.conv_left = c.left;
        lc.conv_right = c.right;
        if (c.time_mask) lc.conv_time_mask = mask;
        if (c.cache) {
            lc.conv_cache = cache;
            lc.conv_cache_out = cache_out;
        }
        const std::vector<float> got = h.run1([&](ggml_context* ctx, ggml_cgraph* gf) {
            cf::LayerContext l = lc;
            l.graph = gf;
            return cf::conv_module(ctx, x, m.w, l);
        });
        const ref::Array M = host(h, mask);
        const ref::Array C = host(h, cache);
        ref::ConvRef rc;
        rc.left = c.left;
        rc.right = c.right;
        rc.layer_norm = c.layer_norm;
        rc.time_mask = c.time_mask ? &M : nullptr;
        rc.cache = c.cache ? &C : nullptr;
        ref::Array extended;
        // extended receives the reference's extended input sequence, from which the expected
        // write-back is taken below.
        const ref::Array want = ref::conv_module(m, host(h, x), rc, &extended);
        EXPECT_TRUE(all_close(got, want.v, c.weights == GGML_TYPE_F16 ? Tol::F16 : Tol::F32))
            << "pw " << int(c.pw_matmul) << " dw " << int(c.dw_direct) << " B " << c.B << " left "
            << c.left << " right " << c.right;
        if (c.cache && c.left >= 1 && c.left != c.right) {
            // The write-back holds the last `left` frames of [cache; gated input].
            const std::vector<float> back = h.read(cache_out);
            std::vector<float> want_back;
            // n leaves out the right padding, so the write-back is frames n - left .. n - 1 of
            // each channel, channel-major like the [left, D] cache.
            const int64_t n = extended.ne[0] - c.right;
            for (int64_t ch = 0; ch < dims.D; ++ch)
                for (int64_t t = n - c.left; t < n; ++t) {
                    want_back.push_back(static_cast<float>(extended.at(t, ch)));
                }
            EXPECT_TRUE(all_close(back, want_back, Tol::F32));
        } else if (c.cache) {
            // Equal sides, or a left side of zero, must leave cache_out at zero.
            EXPECT_EQ(h.read(cache_out), std::vector<float>(2 * dims.D, 0.0f));
        }
    }
}

TEST(ConformerLayer, EvenKernelOrWrongCacheGivesNull) {
    ConformerDims dims;
    // A kernel of 4 with the default sides yields 5 frames for 6, which the error message reports.
    dims.K = 4;
    GraphHarness h;
    RandomConformer m(h, dims);
    ggml_context* ctx = h.scratch();
    ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, dims.D, 6, 1);
    LogCapture log;
    cf::LayerContext lc = context(dims);
    EXPECT_EQ(cf::conv_module(ctx, x, m.w, lc), nullptr);
    EXPECT_TRUE(log.contains("depthwise convolution gives 5 frames for 6", TALVO_LOG_ERROR))
        << log.dump();
    // Causal padding of K - 1 = 3 gives 6 + 3 - 4 + 1 = 6 frames, so the same kernel now builds.
    lc.conv_left = 3;
    lc.conv_right = 0;
    EXPECT_NE(cf::conv_module(ctx, x, m.w, lc), nullptr);
    // This cache has the right three frames but D + 1 channels, and must be rejected with a log
    // error that mentions the convolution cache.
    lc.conv_cache = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, dims.D + 1);
    EXPECT_EQ(cf::conv_module(ctx, x, m.w, lc), nullptr);
    EXPECT_TRUE(log.contains("convolution cache", TALVO_LOG_ERROR)) << log.dump();
}

TEST(ConformerLayer, LayerMatchesReferenceAndReportsTaps) {
    const ConformerDims dims;
    const int64_t T = 5, B = 2;
    GraphHarness h;
    RandomConformer m(h, dims);
    ggml_tensor* x = h.random(GGML_TYPE_F32, {dims.D, T, B}, 1.0f);
    ggml_tensor* pos = h.random(GGML_TYPE_F32, {dims.D, 2 * T - 1}, 1.0f);
    m.load(h);
    // Collects tap names and tensors in call order; the captureless lambda reaches them through
    // user_data.
    struct Taps {
        std::vector<std::string> names;
        std::vector<ggml_tensor*> tensors;
    } taps;
    cf::TapCallback tap;
    tap.user_data = &taps;
    tap.fn = [](void* user, const char* point, ggml_tensor* t) {
        auto* tp = static_cast<Taps*>(user);
        tp->names.push_back(point);
        tp->tensors.push_back(t);
    };
    const cf::LayerContext lc = context(dims);
    std::vector<std::vector<float>> out = h.run([&](ggml_context* ctx, ggml_cgraph*) {
        // Taps fire while build_layer constructs the graph, so taps.tensors is already filled when
        // it is appended to the outputs.
        ggml_tensor* y = cf::build_layer(ctx, x, pos, m.w, lc, &tap);
        std::vector<ggml_tensor*> all = {y};
        all.insert(all.end(), taps.tensors.begin(), taps.tensors.end());
        return all;
    });
    // One layer output plus five taps.
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(taps.names, (std::vector<std::string>{"after_ff1", "after_attn", "after_conv",
                                                    "after_ff2", "out"}));
    const ref::Array X = host(h, x);
    // Reference order: first half-step FFN; attention on layer-normed x1 with a residual;
    // convolution on layer-normed x2 with a residual; second half-step FFN; then the output layer
    // norm.
    const ref::Array x1 = ref::half_step_ffn(m, X, 1);
    const ref::Array hn = ref::layer_norm(x1, &m["attn_norm_w"], &m["attn_norm_b"], 1e-5);
    const ref::Array x2 =
        ref::add(x1, ref::rel_attention_x(m, hn, hn, host(h, pos),
                                          [&](int64_t i, int64_t j) { return j - i + T - 1; }));
    const ref::Array cn = ref::layer_norm(x2, &m["conv_norm_w"], &m["conv_norm_b"], 1e-5);
    const ref::Array x3 = ref::add(x2, ref::conv_module(m, cn, {}));
    const ref::Array x4 = ref::half_step_ffn(m, x3, 2);
    const ref::Array y = ref::layer_norm(x4, &m["out_norm_w"], &m["out_norm_b"], 1e-5);
    EXPECT_TRUE(all_close(out[0], y.v, Tol::F32));
    EXPECT_TRUE(all_close(out[1], x1.v, Tol::F32));
    EXPECT_TRUE(all_close(out[2], x2.v, Tol::F32));
    EXPECT_TRUE(all_close(out[3], x3.v, Tol::F32));
    EXPECT_TRUE(all_close(out[4], x4.v, Tol::F32));
    // The out tap must equal the final output exactly.
    EXPECT_EQ(out[5], out[0]);

    // A failed attention step stops the layer instead of reaching the residual add.
    ggml_context* ctx = h.scratch();
    // 2T - 2 columns is one short of the square length, so attention fails and build_layer must
    // return null.
    ggml_tensor* short_pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, dims.D, 2 * T - 2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cf::build_layer(ctx, x, short_pos, m.w, lc, nullptr), nullptr);
    EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
}

// Running chunk by chunk with the attention (key/value or input) and
// convolution caches equals one full run with the matching limited-context
// mask, for chunks shorter and longer than the attention cache.
TEST(ConformerLayer, StreamingWithCachesEqualsMaskedFullRun) {
    const ConformerDims dims;
    // L is the attention cache length and Lc = K - 1 the convolution cache length; chunks of 3 are
    // shorter than L and chunks of 6 longer.
    const int64_t total = 12, L = 4, Lc = dims.K - 1;
    for (int64_t Tc : {3, 6}) {
        for (bool kv_mode : {true, false}) {
            GraphHarness h;
            RandomConformer m(h, dims);
            std::map<int64_t, std::vector<float>> table;
            for (int64_t dist = -(total - 1); dist <= total - 1; ++dist) {
                table[dist] = h.uniform(dims.D, 1.0f);
            }
            ggml_tensor* x = h.random(GGML_TYPE_F32, {dims.D, total, 1}, 1.0f);
            ggml_tensor* full_pos = h.tensor(GGML_TYPE_F32, {dims.D, 2 * total - 1},
                                             pos_columns(table, total - 1, 2 * total - 1));
            std::vector<float> full_mask;
            for (int64_t q = 0; q < total; ++q)
                for (int64_t k = 0; k < total; ++k) {
                    // Query q sees its own chunk plus the L frames before that chunk's start; Tc =
                    // 3, q = 7 gives start 6 and keys 2..8.
                    const int64_t start = q / Tc * Tc;
                    full_mask.push_back(k >= start - L && k < start + Tc ? 0.0f : kHidden);
                }
            ggml_tensor* fmask = h.tensor(GGML_TYPE_F32, {total, total, 1, 1}, full_mask);

            // Each chunk attends over L cached frames plus its own Tc, with rectangular positions
            // of Tc + Tkv - 1 columns starting at distance Tkv - 1.
            const int64_t Tkv = L + Tc, P = Tc + Tkv - 1;
            ggml_tensor* chunk = h.zeros(GGML_TYPE_F32, {dims.D, Tc, 1});
            ggml_tensor* cpos =
                h.tensor(GGML_TYPE_F32, {dims.D, P}, pos_columns(table, Tkv - 1, P));
            ggml_tensor* cmask = h.zeros(GGML_TYPE_F32, {Tkv, Tc, 1, 1});
            ggml_tensor* attn_in = h.zeros(GGML_TYPE_F32, {dims.D, L});
            ggml_tensor* attn_out = h.zeros(GGML_TYPE_F32, {dims.D, L});
            ggml_tensor* k_in = h.zeros(GGML_TYPE_F32, {dims.D, L});
            ggml_tensor* k_out = h.zeros(GGML_TYPE_F32, {dims.D, L});
            ggml_tensor* v_in = h.zeros(GGML_TYPE_F32, {dims.D, L});
            ggml_tensor* v_out = h.zeros(GGML_TYPE_F32, {dims.D, L});
            ggml_tensor* conv_in = h.zeros(GGML_TYPE_F32, {Lc, dims.D});
            ggml_tensor* conv_out = h.zeros(GGML_TYPE_F32, {Lc, dims.D});
            m.load(h);

            cf::LayerContext lc = context(dims);
            lc.chunked_mask_mode = 1;
            // Left-only padding of Lc frames in the full run matches the streamed run, whose
            // convolution cache starts at zero.
            lc.conv_left = static_cast<int32_t>(Lc);
            lc.conv_right = 0;
            // The full run uses the same context with the limited-context mask and no caches.
            const std::vector<float> full = h.run1([&](ggml_context* ctx, ggml_cgraph*) {
                cf::LayerContext l = lc;
                l.chunk_mask = fmask;
                return cf::build_layer(ctx, x, full_pos, m.w, l);
            });
            ASSERT_EQ(full.size(), static_cast<size_t>(dims.D * total));

            const std::vector<float> xv = h.read(x);
            std::vector<float> streamed;
            for (int64_t n = 0; n < total / Tc; ++n) {
                h.write(chunk, std::vector<float>(xv.begin() + n * Tc * dims.D,
                                                  xv.begin() + (n + 1) * Tc * dims.D));
                std::vector<float> mv;
                for (int64_t i = 0; i < Tc; ++i)
                    for (int64_t j = 0; j < Tkv; ++j) {
                        // Window key j is absolute frame n * Tc - L + j. Negative frames come from
                        // the zero-filled cache before the stream starts and are hidden; e.g.
                        // chunk 1 with Tc = 3 hides only j = 0.
                        mv.push_back(n * Tc - L + j >= 0 ? 0.0f : kHidden);
                    }
                h.write(cmask, mv);
                const std::vector<float> y = h.run1([&](ggml_context* ctx, ggml_cgraph* gf) {
                    cf::LayerContext l = lc;
                    l.chunk_mask = cmask;
                    l.graph = gf;
                    l.attn_cache = attn_in;
                    l.attn_cache_out = attn_out;
                    l.conv_cache = conv_in;
                    l.conv_cache_out = conv_out;
                    if (kv_mode) {
                        l.k_cache = k_in;
                        l.v_cache = v_in;
                        l.k_cache_out = k_out;
                        l.v_cache_out = v_out;
                    }
                    return cf::build_layer(ctx, chunk, cpos, m.w, l);
                });
                ASSERT_EQ(y.size(), static_cast<size_t>(dims.D * Tc));
                streamed.insert(streamed.end(), y.begin(), y.end());
                // Each cache output becomes the next chunk's input: the convolution cache always,
                // then either the key/value caches or the input cache, by mode.
                h.write(conv_in, h.read(conv_out));
                if (kv_mode) {
                    h.write(k_in, h.read(k_out));
                    h.write(v_in, h.read(v_out));
                    // Key/value mode leaves the input cache alone.
                    EXPECT_EQ(h.read(attn_out), std::vector<float>(dims.D * L, 0.0f));
                } else {
                    h.write(attn_in, h.read(attn_out));
                }
            }
            // Chunk outputs are appended in time order, so their concatenation lines up with the
            // full run's D-by-total buffer.
            EXPECT_TRUE(all_close(streamed, full, Tol::F32)) << "chunk " << Tc << " kv " << kv_mode;
        }
    }
}

}  // namespace
