/*
 * Checks the causal language model's block builders against a double-precision reference layer:
 * full prefill, last-row-only prefill, single-token steps, chunks, and the batched prefill and
 * step that serve several sequences from one cache. Each test builds inputs in a GraphHarness,
 * loads a random layer, runs the builder's graph, and compares the outputs and the cache rows with
 * the reference token by token. Masks come from prefill_mask, and positions and cache rows come
 * from iota, so a wrong row, position or mask shows up as a numeric mismatch. A final test checks
 * that builders given inconsistent geometry return null and log the reason.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "graph/causal_lm.h"
#include "support/causal_lm_reference.h"
#include "support/graph_harness.h"
#include "support/graph_reference.h"
#include "support/log_capture.h"

namespace {

using talvo::test::all_close;
using talvo::test::GraphHarness;
using talvo::test::LogCapture;
using talvo::test::Tol;
namespace ref = talvo::test::ref;
namespace lm = talvo::causal_lm;

// This tiny geometry is shared by every test; each cache row holds kHkv * kHd = 8 values per layer
// position.
constexpr int64_t kD = 16, kH = 4, kHkv = 2, kHd = 4, kI = 12;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Reads a device tensor back as a reference array, the input form that token_out and kv take.
ref::Array host(GraphHarness& h, ggml_tensor* t) { return h.read_array(t); }

// Returns the default attention parameters; tests copy them and override attn_scale or
// residual_scale where needed.
lm::AttnParams params() { return talvo::test::attn_params({}); }

// Fixes the random layer to the shared geometry, leaving the weight type and the qk and extra_norm
// switches to each test.
struct Model : talvo::test::RandomCausalLmLayer {
    Model(GraphHarness& h, ggml_type type, bool qk, bool extra_norm)
        : RandomCausalLmLayer(h, {kD, kH, kHkv, kHd, kI}, type, qk, extra_norm) {}
};

// Builds an n_kv-by-T mask through prefill_mask and returns it as floats for h.tensor. The buffer
// is prefilled with a nonzero pattern, so any entry prefill_mask leaves unwritten shows up rather
// than passing as zero. The tests rely on row r admitting columns up to n_past + r; for example,
// causal_mask(6, 1, 4) admits columns 0 to 4, the same pattern the batched test builds by hand.
std::vector<float> causal_mask(int32_t n_kv, int32_t T, int32_t n_past) {
    std::vector<ggml_fp16_t> m(size_t(n_kv) * T, 0x1234);
    lm::prefill_mask(m.data(), n_kv, T, n_past);
    std::vector<float> f(m.size());
    for (size_t i = 0; i < m.size(); ++i) f[i] = ggml_fp16_to_fp32(m[i]);
    return f;
}

// Returns n consecutive values starting at from, which serve as both positions and cache rows.
std::vector<int64_t> iota(int64_t from, int64_t n) {
    std::vector<int64_t> v(n);
    for (int64_t i = 0; i < n; ++i) v[i] = from + i;
    return v;
}

// Frees the cache when the scope ends, including when an ASSERT returns early from the test.
struct CacheGuard {
    lm::KvCache c;
    ~CacheGuard() { lm::kv_free(c); }
};

// Uses a two-layer cache but writes only layer 1, so both the block output and the exact cache
// rows it touched can be checked.
TEST(CausalLmBlock, PrefillMatchesReference) {
    // Each case sets the weight type, the cache type, flash attention, and the layer's qk and
    // extra_norm switches.
    const struct {
        ggml_type weights;
        int32_t kv_type;
        bool flash, qk, extra;
    } cases[] = {
        {GGML_TYPE_F32, 0, false, false, false}, {GGML_TYPE_F32, 0, false, true, true},
        {GGML_TYPE_F32, 0, true, true, false},   {GGML_TYPE_F32, 1, false, false, true},
        {GGML_TYPE_F32, 1, true, true, true},    {GGML_TYPE_F16, 1, true, false, false},
        {GGML_TYPE_F16, 0, false, true, true},
    };
    const int32_t T = 5, layers = 2, layer = 1;
    for (const auto& c : cases) {
        GraphHarness h;
        Model m(h, c.weights, c.qk, c.extra);
        ggml_tensor* x = h.random(GGML_TYPE_F32, {kD, T}, 1.0f);
        ggml_tensor* pos = h.ints(GGML_TYPE_I32, {T}, iota(0, T));
        ggml_tensor* mask = h.tensor(GGML_TYPE_F16, {T, T}, causal_mask(T, T, 0));
        m.load(h);
        CacheGuard cache;
        // The capacity is 8 rows per layer, so layer 1 owns rows 8 to 15 and the T = 5 tokens fill
        // rows 8 to 12.
        ASSERT_TRUE(lm::kv_init(cache.c, h.backend(), 8, kHd, kHkv, layers, c.kv_type));
        const lm::AttnParams p = params();
        const std::vector<float> got = h.run1([&](ggml_context* ctx, ggml_cgraph* gf) {
            return lm::block_prefill(ctx, gf, x, m.w, p, cache.c, layer, T, mask, pos,
                                     c.flash ? lm::kPrefillFlash : 0);
        });
        // Reference outputs are concatenated token by token, in the same column order as the graph
        // output.
        const ref::Array X = host(h, x);
        std::vector<double> want;
        for (int64_t i = 0; i < T; ++i) {
            const ref::Array o = m.token_out(X, i);
            want.insert(want.end(), o.v.begin(), o.v.end());
        }
        // Only F32 weights with cache type 0 and no flash are held to the F32 tolerance; F16
        // weights, cache type 1 or the flash path are compared at the F16 tolerance.
        const bool exact = c.weights == GGML_TYPE_F32 && c.kv_type == 0 && !c.flash;
        EXPECT_TRUE(all_close(got, want, exact ? Tol::F32 : Tol::F16))
            << "weights " << c.weights << " kv " << c.kv_type << " flash " << c.flash << " qk "
            << c.qk << " extra " << c.extra;

        // The rotated keys and the values landed in rows 0..T-1 of layer 1.
        const std::vector<float> kc = h.read(cache.c.k);
        const std::vector<float> vc = h.read(cache.c.v);
        const int64_t row = kHkv * kHd;
        // Walks every row of both layers. Rows 8 * layer to 8 * layer + T - 1 must match the
        // reference keys and values; every other row must still hold zero keys.
        for (int64_t t = 0; t < 8 * layers; ++t) {
            const bool written = t >= 8 * layer && t < 8 * layer + T;
            ref::Array kr, vr;
            if (written) {
                // The literal 8 equals 8 * layer here, so row t holds token t - 8; for example,
                // row 10 comes from input column 2 at position 2.
                ref::Array xt({kD, 1, 1, 1}, std::vector<double>(X.v.begin() + (t - 8) * kD,
                                                                 X.v.begin() + (t - 7) * kD));
                m.kv(xt, static_cast<int32_t>(t - 8), kr, vr);
            }
            std::vector<float> gk(kc.begin() + t * row, kc.begin() + (t + 1) * row);
            std::vector<float> gv(vc.begin() + t * row, vc.begin() + (t + 1) * row);
            if (written) {
                EXPECT_TRUE(all_close(
                    gk, kr.v, c.kv_type == 0 && c.weights == GGML_TYPE_F32 ? Tol::F32 : Tol::F16))
                    << "row " << t;
                EXPECT_TRUE(all_close(gv, vr.v, Tol::F16)) << "row " << t;
            } else {
                // Only keys are checked on unwritten rows; zero key rows show that the prefill
                // stayed within layer 1's first T rows.
                EXPECT_EQ(gk, std::vector<float>(row, 0.0f)) << "row " << t;
            }
        }
    }
}

// A score scale other than 1 / sqrt(head_dim) and a residual multiplier on
// both branches, in the prefill (with and without flash) and in a step.
TEST(CausalLmBlock, ScoreAndResidualScales) {
    // x holds T + 1 tokens: the first T go through the prefill, and the last goes through a step
    // that reads the T rows the prefill cached.
    const int32_t T = 4, n_ctx = 6;
    for (bool flash : {false, true}) {
        GraphHarness h;
        Model m(h, GGML_TYPE_F32, true, false);
        // The reference layer gets the same scales as the AttnParams below, so a builder that
        // ignored either scale would drift from it.
        m.attn_scale = 0.3;
        m.residual_scale = 1.7;
        ggml_tensor* x = h.random(GGML_TYPE_F32, {kD, T + 1}, 1.0f);
        ggml_tensor* pos = h.ints(GGML_TYPE_I32, {T}, iota(0, T));
        ggml_tensor* mask = h.tensor(GGML_TYPE_F16, {T, T}, causal_mask(T, T, 0));
        // The step token uses position 4 and cache row 4, and its mask row over the 6 slots admits
        // columns 0 to 4.
        ggml_tensor* pos1 = h.ints(GGML_TYPE_I32, {1}, {T});
        ggml_tensor* row1 = h.ints(GGML_TYPE_I64, {1}, {T});
        ggml_tensor* mask1 = h.tensor(GGML_TYPE_F16, {n_ctx, 1}, causal_mask(n_ctx, 1, T));
        m.load(h);
        lm::AttnParams p = params();
        p.attn_scale = 0.3f;
        p.residual_scale = 1.7f;
        CacheGuard cache;
        ASSERT_TRUE(lm::kv_init(cache.c, h.backend(), n_ctx, kHd, kHkv, 1, 0));
        const std::vector<float> got = h.run1([&](ggml_context* ctx, ggml_cgraph* gf) {
            // ggml_view_2d selects columns of x without copying, so the prefill and the step read
            // the same input buffer.
            return lm::block_prefill(ctx, gf, ggml_view_2d(ctx, x, kD, T, x->nb[1], 0), m.w, p,
                                     cache.c, 0, T, mask, pos, flash ? lm::kPrefillFlash : 0);
        });
        // This graph must run after the prefill graph, because the step attends to the rows the
        // prefill wrote into cache.c.
        const std::vector<float> step = h.run1([&](ggml_context* ctx, ggml_cgraph* gf) {
            return lm::block_step(ctx, gf, ggml_view_2d(ctx, x, kD, 1, x->nb[1], T * x->nb[1]), m.w,
                                  p, cache.c, 0, n_ctx, mask1, pos1, row1, flash);
        });
        const ref::Array X = host(h, x);
        std::vector<double> want;
        for (int64_t i = 0; i < T; ++i) {
            const ref::Array o = m.token_out(X, i);
            want.insert(want.end(), o.v.begin(), o.v.end());
        }
        EXPECT_TRUE(all_close(got, want, flash ? Tol::F16 : Tol::F32)) << "flash " << flash;
        EXPECT_TRUE(all_close(step, m.token_out(X, T).v, flash ? Tol::F16 : Tol::F32))
            << "flash " << flash;
    }
}

// The default scale equals an explicit 1 / sqrt(head_dim), bit for bit.
TEST(CausalLmBlock, ExplicitDefaultScaleChangesNothing) {
    const int32_t T = 3;
    GraphHarness h;
    Model m(h, GGML_TYPE_F32, false, false);
    ggml_tensor* x = h.random(GGML_TYPE_F32, {kD, T}, 1.0f);
    ggml_tensor* pos = h.ints(GGML_TYPE_I32, {T}, iota(0, T));
    ggml_tensor* mask = h.tensor(GGML_TYPE_F16, {T, T}, causal_mask(T, T, 0));
    m.load(h);
    std::vector<std::vector<float>> outs;
    // Here 0 stands for the default scale. With kHd = 4 the explicit value is 1 / 2 = 0.5, and
    // EXPECT_EQ below demands identical bits, not closeness.
    for (float scale : {0.0f, 1.0f / std::sqrt(static_cast<float>(kHd))}) {
        lm::AttnParams p = params();
        p.attn_scale = scale;
        // Each pass gets a fresh cache, so the second run cannot see rows left by the first.
        CacheGuard cache;
        ASSERT_TRUE(lm::kv_init(cache.c, h.backend(), T, kHd, kHkv, 1, 0));
        outs.push_back(h.run1([&](ggml_context* ctx, ggml_cgraph* gf) {
            return lm::block_prefill(ctx, gf, x, m.w, p, cache.c, 0, T, mask, pos, 0);
        }));
    }
    EXPECT_EQ(outs[0], outs[1]);
}

// Prefill then steps, a chunk, and the last-row flag all agree with one full
// prefill; this catches cache row, mask and position errors.
TEST(CausalLmBlock, PrefillStepChunkAndLastRowAgree) {
    // T = 7 tokens are split into a head of 4 and a tail of k = 3 inside a 10-row cache; each
    // variant runs with and without flash and for cache types 0 and 1.
    const int32_t T = 7, k = 3, n_ctx = 10;
    for (bool flash : {false, true}) {
        for (int32_t kv_type : {0, 1}) {
            GraphHarness h;
            Model m(h, GGML_TYPE_F32, true, false);
            ggml_tensor* x = h.random(GGML_TYPE_F32, {kD, T}, 1.0f);
            ggml_tensor* pos_full = h.ints(GGML_TYPE_I32, {T}, iota(0, T));
            ggml_tensor* mask_full = h.tensor(GGML_TYPE_F16, {T, T}, causal_mask(T, T, 0));
            ggml_tensor* pos_head = h.ints(GGML_TYPE_I32, {T - k}, iota(0, T - k));
            ggml_tensor* mask_head =
                h.tensor(GGML_TYPE_F16, {T - k, T - k}, causal_mask(T - k, T - k, 0));
            ggml_tensor* pos_tail = h.ints(GGML_TYPE_I32, {k}, iota(T - k, k));
            ggml_tensor* rows_tail = h.ints(GGML_TYPE_I64, {k}, iota(T - k, k));
            // The tail mask has 3 rows over 10 columns with 4 tokens already cached, so row j
            // admits columns 0 to 4 + j.
            ggml_tensor* mask_tail =
                h.tensor(GGML_TYPE_F16, {n_ctx, k}, causal_mask(n_ctx, k, T - k));
            m.load(h);
            const lm::AttnParams p = params();
            const int32_t fl = flash ? lm::kPrefillFlash : 0;
            const std::vector<float> xv = h.read(x);
            // These column views of x let the head, the tail and the single steps reuse exactly
            // the full prefill's inputs.
            auto slice = [&](ggml_context* ctx, int64_t from, int64_t n) {
                return ggml_view_2d(ctx, x, kD, n, x->nb[1], from * x->nb[1]);
            };

            CacheGuard full;
            ASSERT_TRUE(lm::kv_init(full.c, h.backend(), n_ctx, kHd, kHkv, 1, kv_type));
            std::vector<std::vector<float>> a = h.run([&](ggml_context* ctx, ggml_cgraph* gf) {
                return std::vector<ggml_tensor*>{
                    lm::block_prefill(ctx, gf, x, m.w, p, full.c, 0, T, mask_full, pos_full, fl)};
            });
            ASSERT_EQ(a.size(), 1u);
            // The last kD floats are token 6's output, the target for both the last-row prefill
            // and the final step.
            const std::vector<float> last_full(a[0].end() - kD, a[0].end());

            CacheGuard last;
            ASSERT_TRUE(lm::kv_init(last.c, h.backend(), n_ctx, kHd, kHkv, 1, kv_type));
            const std::vector<float> last_only = h.run1([&](ggml_context* ctx, ggml_cgraph* gf) {
                // kPrefillLastRow keeps only the final token's output, which must equal the last
                // column of the full run.
                return lm::block_prefill(ctx, gf, x, m.w, p, last.c, 0, T, mask_full, pos_full,
                                         fl | lm::kPrefillLastRow);
            });
            EXPECT_TRUE(all_close(last_only, last_full, Tol::F32));

            // Head by prefill, then the tail one step at a time.
            CacheGuard stepped;
            ASSERT_TRUE(lm::kv_init(stepped.c, h.backend(), n_ctx, kHd, kHkv, 1, kv_type));
            // The head prefill fills rows 0 to 3; its output is only required to be non-empty, not
            // compared.
            ASSERT_FALSE(h.run1([&](ggml_context* ctx, ggml_cgraph* gf) {
                              return lm::block_prefill(ctx, gf, slice(ctx, 0, T - k), m.w, p,
                                                       stepped.c, 0, T - k, mask_head, pos_head,
                                                       fl);
                          }).empty());
            std::vector<float> step_out;
            // Step j writes cache row 4 + j at position 4 + j, so after the loop rows 0 to 6
            // mirror the full prefill; only the last step's output is compared.
            for (int32_t j = 0; j < k; ++j) {
                ggml_tensor* pos1 = h.ints(GGML_TYPE_I32, {1}, {T - k + j});
                ggml_tensor* row1 = h.ints(GGML_TYPE_I64, {1}, {T - k + j});
                ggml_tensor* mask1 =
                    h.tensor(GGML_TYPE_F16, {n_ctx, 1}, causal_mask(n_ctx, 1, T - k + j));
                step_out = h.run1([&](ggml_context* ctx, ggml_cgraph* gf) {
                    return lm::block_step(ctx, gf, slice(ctx, T - k + j, 1), m.w, p, stepped.c, 0,
                                          n_ctx, mask1, pos1, row1, flash);
                });
                ASSERT_EQ(step_out.size(), static_cast<size_t>(kD));
            }
            EXPECT_TRUE(all_close(step_out, last_full, Tol::F32))
                << "flash " << flash << " kv " << kv_type;

            // Head by prefill, then the tail as one chunk.
            CacheGuard chunked;
            ASSERT_TRUE(lm::kv_init(chunked.c, h.backend(), n_ctx, kHd, kHkv, 1, kv_type));
            ASSERT_FALSE(h.run1([&](ggml_context* ctx, ggml_cgraph* gf) {
                              return lm::block_prefill(ctx, gf, slice(ctx, 0, T - k), m.w, p,
                                                       chunked.c, 0, T - k, mask_head, pos_head,
                                                       fl);
                          }).empty());
            const std::vector<float> chunk_out = h.run1([&](ggml_context* ctx, ggml_cgraph* gf) {
                return lm::block_chunk(ctx, gf, ggml_cont(ctx, slice(ctx, T - k, k)), m.w, p,
                                       chunked.c, 0, k, n_ctx, mask_tail, pos_tail, rows_tail,
                                       flash);
            });
            // The chunk returns all k tail outputs, which are compared with the last 3 * kD floats
            // of the full run.
            const std::vector<float> tail_full(a[0].end() - k * kD, a[0].end());
            EXPECT_TRUE(all_close(chunk_out, tail_full, Tol::F32));
            // Both caches now hold the same rows as the full prefill.
            EXPECT_TRUE(all_close(h.read(chunked.c.k), h.read(full.c.k), Tol::F32));
            // The stepped cache's values must also equal the full prefill's, so each step wrote
            // its row at the same index.
            EXPECT_TRUE(all_close(h.read(stepped.c.v), h.read(full.c.v), Tol::F32));
        }
    }
}

// The batched builders with three sequences at different positions equal
// per-sequence runs.
TEST(CausalLmBlock, BatchedBuildersEqualSingleSequences) {
    // Three sequences of T = 4 tokens share a 6-slot, two-layer batched cache, with only layer 1
    // written; positions and rows run 0 to 3 in every sequence.
    const int32_t T = 4, N = 3, n_ctx = 6, layers = 2, layer = 1;
    for (int32_t kv_type : {0, 1}) {
        GraphHarness h;
        Model m(h, GGML_TYPE_F32, true, true);
        ggml_tensor* x = h.random(GGML_TYPE_F32, {kD, T, N}, 1.0f);
        std::vector<int64_t> pos_tn, rows_tn;
        for (int32_t s = 0; s < N; ++s)
            for (int32_t t = 0; t < T; ++t) {
                pos_tn.push_back(t);
                rows_tn.push_back(t);
            }
        // Positions are flat over T * N in sequence-major order, while rows keep a T-by-N shape.
        ggml_tensor* pos = h.ints(GGML_TYPE_I32, {T * N}, pos_tn);
        ggml_tensor* rows = h.ints(GGML_TYPE_I64, {T, N}, rows_tn);
        std::vector<float> pm;
        for (int32_t s = 0; s < N; ++s) {
            const std::vector<float> one = causal_mask(T, T, 0);
            pm.insert(pm.end(), one.begin(), one.end());
        }
        // Stacks one T-by-T causal mask per sequence along the fourth dimension.
        ggml_tensor* mask = h.tensor(GGML_TYPE_F16, {T, T, 1, N}, pm);
        // One step per sequence: positions 4, 2 and 3 (sequence 1 rewrites row 2).
        const std::vector<int64_t> step_pos = {4, 2, 3};
        ggml_tensor* xs = h.random(GGML_TYPE_F32, {kD, N}, 1.0f);
        ggml_tensor* spos = h.ints(GGML_TYPE_I32, {N}, step_pos);
        ggml_tensor* srows = h.ints(GGML_TYPE_I64, {N}, step_pos);
        std::vector<float> sm;
        for (int32_t s = 0; s < N; ++s) {
            // Sequence s's step mask admits columns 0 to step_pos[s]; for sequence 1 this hides
            // prefilled row 3, so its step sees tokens 0 and 1 plus itself at row 2.
            for (int32_t c = 0; c < n_ctx; ++c) sm.push_back(c <= step_pos[s] ? 0.0f : kNegInf);
        }
        ggml_tensor* smask = h.tensor(GGML_TYPE_F16, {n_ctx, N}, sm);
        m.load(h);
        const lm::AttnParams p = params();

        CacheGuard batched;
        ASSERT_TRUE(
            lm::kv_init_batched(batched.c, h.backend(), n_ctx, kHd, kHkv, layers, N, kv_type));
        // kv_init_batched records the sequence count, which the batched builders check against N.
        EXPECT_EQ(batched.c.n_seq, N);
        // Both batched builders get flash set to true; the refusal test shows they reject the
        // non-flash path.
        const std::vector<float> pre = h.run1([&](ggml_context* ctx, ggml_cgraph* gf) {
            return lm::block_prefill_batched(ctx, gf, x, m.w, p, batched.c, layer, T, N, mask, pos,
                                             rows, true);
        });
        ASSERT_EQ(pre.size(), static_cast<size_t>(kD * T * N));
        // The step runs on the cache the batched prefill just filled, so each sequence's step must
        // read only its own rows.
        const std::vector<float> step = h.run1([&](ggml_context* ctx, ggml_cgraph* gf) {
            return lm::block_step_batched(ctx, gf, xs, m.w, p, batched.c, layer, n_ctx, N, smask,
                                          spos, srows, true);
        });
        ASSERT_EQ(step.size(), static_cast<size_t>(kD * N));

        const ref::Array X = host(h, x), XS = host(h, xs);
        for (int32_t s = 0; s < N; ++s) {
            // Reference: the sequence's first step_pos tokens, then the step token.
            ref::Array seq({kD, T, 1, 1}, std::vector<double>(X.v.begin() + s * T * kD,
                                                              X.v.begin() + (s + 1) * T * kD));
            std::vector<double> pre_want;
            for (int64_t i = 0; i < T; ++i) {
                const ref::Array o = m.token_out(seq, i);
                pre_want.insert(pre_want.end(), o.v.begin(), o.v.end());
            }
            const std::vector<float> pre_got(pre.begin() + s * T * kD,
                                             pre.begin() + (s + 1) * T * kD);
            EXPECT_TRUE(all_close(pre_got, pre_want, Tol::F16)) << "seq " << s;

            // For sequence 0 (step_pos 4) this keeps all four prefilled tokens; for sequence 1
            // (step_pos 2) it drops tokens 2 and 3, matching the rewritten row.
            ref::Array with_step({kD, step_pos[s] + 1, 1, 1});
            for (int64_t i = 0; i < step_pos[s]; ++i)
                for (int64_t e = 0; e < kD; ++e) with_step.at(e, i) = seq.at(e, i);
            for (int64_t e = 0; e < kD; ++e) with_step.at(e, step_pos[s]) = XS.at(e, s);
            const ref::Array sw = m.token_out(with_step, step_pos[s]);
            const std::vector<float> step_got(step.begin() + s * kD, step.begin() + (s + 1) * kD);
            EXPECT_TRUE(all_close(step_got, sw.v, Tol::F16)) << "seq " << s;

            // The same step through a single-sequence cache.
            CacheGuard single;
            ASSERT_TRUE(lm::kv_init(single.c, h.backend(), n_ctx, kHd, kHkv, layers, kv_type));
            ggml_tensor* sx =
                h.tensor(GGML_TYPE_F32, {kD, T}, std::vector<float>(seq.v.begin(), seq.v.end()));
            ggml_tensor* sp = h.ints(GGML_TYPE_I32, {T}, iota(0, T));
            ggml_tensor* smk = h.tensor(GGML_TYPE_F16, {T, T}, causal_mask(T, T, 0));
            ggml_tensor* p1 = h.ints(GGML_TYPE_I32, {1}, {step_pos[s]});
            ggml_tensor* r1 = h.ints(GGML_TYPE_I64, {1}, {step_pos[s]});
            // Takes sequence s's row of the batched step mask, so both paths see the same visible
            // columns.
            ggml_tensor* m1 =
                h.tensor(GGML_TYPE_F16, {n_ctx, 1},
                         std::vector<float>(sm.begin() + s * n_ctx, sm.begin() + (s + 1) * n_ctx));
            std::vector<float> xcol(kD);
            for (int64_t e = 0; e < kD; ++e) xcol[e] = static_cast<float>(XS.at(e, s));
            ggml_tensor* x1 = h.tensor(GGML_TYPE_F32, {kD, 1}, xcol);
            // Prefills with flash, as the batched path does, before the single step.
            ASSERT_FALSE(h.run1([&](ggml_context* ctx, ggml_cgraph* gf) {
                              return lm::block_prefill(ctx, gf, sx, m.w, p, single.c, layer, T, smk,
                                                       sp, lm::kPrefillFlash);
                          }).empty());
            const std::vector<float> one = h.run1([&](ggml_context* ctx, ggml_cgraph* gf) {
                return lm::block_step(ctx, gf, x1, m.w, p, single.c, layer, n_ctx, m1, p1, r1,
                                      true);
            });
            EXPECT_TRUE(all_close(step_got, one, Tol::F32)) << "seq " << s;
        }
    }
}

// Builds graphs from uninitialised tensors of chosen shapes and never runs them; only the null or
// non-null returns and the logged errors are checked.
TEST(CausalLmBlock, RefusedGeometryReturnsNull) {
    GraphHarness h;
    Model m(h, GGML_TYPE_F32, false, false);
    h.commit();
    CacheGuard cache, batched;
    // Both caches have 4 rows per layer and 2 layers; the batched one serves 3 sequences.
    ASSERT_TRUE(lm::kv_init(cache.c, h.backend(), 4, kHd, kHkv, 2, 0));
    ASSERT_TRUE(lm::kv_init_batched(batched.c, h.backend(), 4, kHd, kHkv, 2, 3, 0));
    ggml_context* ctx = h.scratch();
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 4096, false);
    auto f32 = [&](int64_t a, int64_t b, int64_t c = 1) {
        return ggml_new_tensor_3d(ctx, GGML_TYPE_F32, a, b, c);
    };
    auto f16 = [&](int64_t a, int64_t b, int64_t c = 1, int64_t d = 1) {
        return ggml_new_tensor_4d(ctx, GGML_TYPE_F16, a, b, c, d);
    };
    auto i32 = [&](int64_t n) { return ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n); };
    auto i64 = [&](int64_t a, int64_t b = 1) {
        return ggml_new_tensor_2d(ctx, GGML_TYPE_I64, a, b);
    };
    const lm::AttnParams p = params();
    // Captures log output so the refusal messages can be checked.
    LogCapture log;

    // A prefill longer than the cache would overwrite the next layer's rows.
    EXPECT_EQ(lm::block_prefill(ctx, gf, f32(kD, 5), m.w, p, cache.c, 0, 5, f16(5, 5), i32(5), 0),
              nullptr);
    EXPECT_TRUE(log.contains("causal_lm block_prefill: T=5", TALVO_LOG_ERROR)) << log.dump();
    // T = 4 exactly fills layer 1's rows and is accepted, which bounds the refusal from above.
    EXPECT_NE(lm::block_prefill(ctx, gf, f32(kD, 4), m.w, p, cache.c, 1, 4, f16(4, 4), i32(4), 0),
              nullptr);
    EXPECT_EQ(lm::block_prefill(ctx, gf, f32(kD, 4), m.w, p, cache.c, 2, 4, f16(4, 4), i32(4), 0),
              nullptr);  // layer outside the cache
    EXPECT_EQ(lm::block_prefill(ctx, gf, f32(kD, 4), m.w, p, cache.c, 0, 4, f16(4, 4), i32(3), 0),
              nullptr);  // one position short
    // A step over n_kv = 5 slots exceeds the 4-row cache.
    EXPECT_EQ(
        lm::block_step(ctx, gf, f32(kD, 1), m.w, p, cache.c, 0, 5, f16(5, 1), i32(1), i64(1), true),
        nullptr);
    EXPECT_EQ(lm::block_chunk(ctx, gf, f32(kD, 2), m.w, p, cache.c, 0, 2, 4, f16(3, 2), i32(2),
                              i64(2), true),
              nullptr);  // mask narrower than n_kv
    // Single-sequence chunks accept the non-flash path, unlike the batched builders below.
    EXPECT_NE(lm::block_chunk(ctx, gf, f32(kD, 2), m.w, p, cache.c, 0, 2, 4, f16(4, 2), i32(2),
                              i64(2), false),
              nullptr);

    // The batched builders need flash attention and a batched cache.
    log.clear();
    // The log was just cleared, so the message check below sees only what this call logged.
    EXPECT_EQ(lm::block_step_batched(ctx, gf, f32(kD, 3), m.w, p, batched.c, 0, 4, 3, f16(4, 3),
                                     i32(3), i64(3), false),
              nullptr);
    EXPECT_TRUE(
        log.contains("causal_lm block_step_batched: non-flash path unsupported", TALVO_LOG_ERROR));
    EXPECT_EQ(lm::block_prefill_batched(ctx, gf, f32(kD, 2, 3), m.w, p, batched.c, 0, 2, 3,
                                        f16(2, 2, 1, 3), i32(6), i64(2, 3), false),
              nullptr);
    EXPECT_TRUE(
        log.contains("causal_lm block_prefill_batched: non-flash unsupported", TALVO_LOG_ERROR));
    // With flash set and a matching sequence count, the batched step is accepted.
    EXPECT_NE(lm::block_step_batched(ctx, gf, f32(kD, 3), m.w, p, batched.c, 0, 4, 3, f16(4, 3),
                                     i32(3), i64(3), true),
              nullptr);
    EXPECT_EQ(lm::block_step_batched(ctx, gf, f32(kD, 2), m.w, p, batched.c, 0, 4, 2, f16(4, 2),
                                     i32(2), i64(2), true),
              nullptr);  // two sequences against a three-sequence cache
    // A batched prefill of 5 tokens overflows the 4-row cache even with flash set.
    EXPECT_EQ(lm::block_prefill_batched(ctx, gf, f32(kD, 5, 3), m.w, p, batched.c, 0, 5, 3,
                                        f16(5, 5, 1, 3), i32(15), i64(5, 3), true),
              nullptr);
}

}  // namespace
