/*
 * Tests of a block-local attention graph with Shaw-style relative positions. The sequence is cut
 * into blocks of ctx frames, attention stays inside each block, and a position table looked up by
 * query-minus-key distance feeds the scores. make_inputs builds the graph inputs the call needs: a
 * block mask, zero padding when T is not a multiple of ctx, and row indices into the position
 * table. run_block evaluates shaw_block_attn through the harness. Results are compared with plain
 * reference loops, stored numpy goldens, and hand-built cases for distance sign, block isolation,
 * partial blocks, absent biases, null padding and the host tables.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "arch/granite_conformer/shaw_block.h"
#include "support/granite_reference.h"
#include "support/graph_harness.h"
#include "support/log_capture.h"
#include "support/raw_file.h"

namespace {

namespace gc = talvo::granite_conformer;
namespace ref = talvo::test::ref;
using talvo::test::all_close;
using talvo::test::GraniteDims;
using talvo::test::GraniteLayerOptions;
using talvo::test::GraphHarness;
using talvo::test::RandomGraniteLayer;
using talvo::test::Tol;

// The graph inputs of one Shaw block call.
struct ShawInputs {
    // Stays null when T fills whole blocks.
    ggml_tensor* zero_pad = nullptr;
    ggml_tensor* mask = nullptr;
    ggml_tensor* pos_rows = nullptr;
    int64_t n_blocks = 0;
};

ShawInputs make_inputs(GraphHarness& h, int64_t D, int64_t ctx, int64_t T, int64_t B, int64_t M,
                       const ref::BlockMask& mask) {
    ShawInputs in;
    // Ceiling division: T 9 with ctx 4 gives 3 blocks.
    in.n_blocks = (T + ctx - 1) / ctx;
    std::vector<float> m;
    // The mask is laid out as ctx keys (innermost) × ctx queries × blocks × batch. An empty mask
    // function gives all zeros, so nothing is masked.
    for (int64_t b = 0; b < B; ++b)
        for (int64_t n = 0; n < in.n_blocks; ++n)
            for (int64_t i = 0; i < ctx; ++i)
                for (int64_t j = 0; j < ctx; ++j)
                    m.push_back(mask ? static_cast<float>(mask(b, n, i, j)) : 0.0f);
    in.mask = h.tensor(GGML_TYPE_F32, {ctx, ctx, in.n_blocks * B}, m);
    // Zero frames extend each utterance to n_blocks × ctx; for example, T 9 with ctx 4 pads 3
    // frames.
    if (in.n_blocks * ctx > T) in.zero_pad = h.zeros(GGML_TYPE_F32, {D, in.n_blocks * ctx - T, B});
    // 2 × ctx − 1 table rows, one for each query-minus-key distance from ctx − 1 down to −(ctx −
    // 1), as HostTables shows.
    const std::vector<int32_t> rows =
        gc::shaw_pos_rows(static_cast<int32_t>(ctx), static_cast<int32_t>(M));
    in.pos_rows =
        h.ints(GGML_TYPE_I32, {2 * ctx - 1}, std::vector<int64_t>(rows.begin(), rows.end()));
    return in;
}

std::vector<float> run_block(GraphHarness& h, const gc::ShawAttnWeights& w, const GraniteDims& d,
                             ggml_tensor* x, int64_t ctx, const ShawInputs& in) {
    return h.run1([&](ggml_context* c, ggml_cgraph*) {
        // The last length argument is the unpadded T, read from x.
        return gc::shaw_block_attn(c, x, in.zero_pad, in.mask, w, static_cast<int32_t>(d.n_head),
                                   static_cast<int32_t>(d.head_dim), 1e-5f,
                                   static_cast<int32_t>(ctx), static_cast<int32_t>(in.n_blocks),
                                   static_cast<int32_t>(x->ne[1]), in.pos_rows);
    });
}

struct Case {
    const char* what;
    int64_t ctx, T, B, max_pos;
    bool biases;
    ggml_type table;
    bool length_masks;  // -1e30 past each utterance's length instead of -inf in the last block
};

TEST(GraniteShawBlock, MatchesPlainLoops) {
    // In "two utterances" the lengths are T and T − 3, and "ctx 1" gives one-frame blocks.
    const Case cases[] = {
        {"whole blocks", 4, 4, 1, 6, true, GGML_TYPE_F32, false},
        {"T below ctx", 4, 3, 1, 6, true, GGML_TYPE_F32, false},
        {"partial last block", 4, 9, 1, 3, true, GGML_TYPE_F32, false},
        {"last block of one frame", 4, 5, 1, 3, false, GGML_TYPE_F32, false},
        {"two utterances, pad masks", 4, 9, 2, 5, true, GGML_TYPE_F32, true},
        {"ctx 1", 1, 3, 1, 2, false, GGML_TYPE_F32, false},
        {"F16 table", 4, 9, 1, 4, true, GGML_TYPE_F16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GraphHarness h(7u);
        GraniteDims d;  // d_model 6, two heads of 4: inner != d_model
        d.max_pos = c.max_pos;
        GraniteLayerOptions o;
        o.attn_norm_bias = o.attn_out_bias = c.biases;
        o.table_type = c.table;
        RandomGraniteLayer m(h, d, o);
        const std::vector<float> xv = h.uniform(static_cast<size_t>(d.d_model * c.T * c.B), 1.0f);
        ggml_tensor* x = h.tensor(GGML_TYPE_F32, {d.d_model, c.T, c.B}, xv);
        // Either length masks for lengths T and T − 3, or a mask on the padded tail of the last
        // block only.
        ref::BlockMask mask = c.length_masks ? ref::length_mask(c.ctx, {c.T, c.T - 3})
                                             : ref::last_block_mask(c.ctx, c.T);
        const ShawInputs in = make_inputs(h, d.d_model, c.ctx, c.T, c.B, c.max_pos, mask);
        m.load(h);
        const std::vector<float> got = run_block(h, m.w.attn, d, x, c.ctx, in);
        const ref::Array want =
            ref::shaw_block(m, ref::Array({d.d_model, c.T, c.B, 1}, xv), c.ctx, mask);
        ASSERT_EQ(got.size(), want.v.size());
        EXPECT_TRUE(all_close(got, want.v, Tol::F32));
    }
}

// Goldens of scripts/make_granite_goldens.py (d_model 6, two heads of 4).
TEST(GraniteShawBlock, MatchesNumpyGoldens) {
    struct Golden {
        const char* name;
        int64_t ctx, T, B, max_pos;
        bool biases, f16_table, pad_masks;
    };
    const Golden goldens[] = {
        {"whole", 4, 4, 1, 6, true, false, false},
        {"short", 4, 3, 1, 6, true, false, false},
        {"partial", 4, 9, 1, 3, true, false, false},
        {"one_frame", 4, 5, 1, 3, false, false, false},
        {"batch", 4, 9, 2, 5, true, false, true},
        {"ctx1", 1, 3, 1, 2, false, false, false},
        {"no_bias", 4, 9, 1, 4, false, false, false},
        {"f16_table", 4, 9, 1, 4, true, true, false},
    };
    const int64_t D = 6, inner = 8;
    for (const Golden& g : goldens) {
        SCOPED_TRACE(g.name);
        // The position table has 2 × max_pos + 1 rows of 4 values.
        const int64_t rows = 2 * g.max_pos + 1;
        // Golden file layout, in order: x, norm weight, norm bias, q, kv, position table, out
        // weight, out bias, expected output. The bias slices are present even when a case does not
        // use them, so the offsets stay fixed.
        const int64_t sizes[] = {D * g.T * g.B, D,         D, D * inner,    D * 2 * inner,
                                 4 * rows,      inner * D, D, D * g.T * g.B};
        int64_t total = 0;
        for (int64_t s : sizes) total += s;
        const std::vector<float> all = talvo::test::read_f32_golden(
            std::string("granite/shaw_") + g.name + ".f32", static_cast<size_t>(total));
        std::vector<std::vector<float>> part;
        int64_t at = 0;
        for (int64_t s : sizes) {
            part.emplace_back(all.begin() + at, all.begin() + at + s);
            at += s;
        }
        GraphHarness h;
        GraniteDims d;
        d.max_pos = g.max_pos;
        gc::ShawAttnWeights w;
        ggml_tensor* x = h.tensor(GGML_TYPE_F32, {D, g.T, g.B}, part[0]);
        w.norm_w = h.tensor(GGML_TYPE_F32, {D}, part[1]);
        // Without biases, the stored bias slices are read but not attached.
        if (g.biases) w.norm_b = h.tensor(GGML_TYPE_F32, {D}, part[2]);
        w.q_w = h.tensor(GGML_TYPE_F32, {D, inner}, part[3]);
        w.kv_w = h.tensor(GGML_TYPE_F32, {D, 2 * inner}, part[4]);
        // The F16 table is built from the same float slice.
        w.rel_pos = h.tensor(g.f16_table ? GGML_TYPE_F16 : GGML_TYPE_F32, {4, rows}, part[5]);
        w.out_w = h.tensor(GGML_TYPE_F32, {inner, D}, part[6]);
        if (g.biases) w.out_b = h.tensor(GGML_TYPE_F32, {D}, part[7]);
        const ShawInputs in_t = make_inputs(h, D, g.ctx, g.T, g.B, g.max_pos,
                                            g.pad_masks ? ref::length_mask(g.ctx, {g.T, g.T - 3})
                                                        : ref::last_block_mask(g.ctx, g.T));
        // part[8] holds the golden output.
        EXPECT_TRUE(all_close(run_block(h, w, d, x, g.ctx, in_t), part[8], Tol::F32));
    }
}

// Query i >= 1 takes key i - 1 (query minus key = +1), never i + 1.
TEST(GraniteShawBlock, DistanceIsQueryMinusKey) {
    GraphHarness h;
    const int64_t D = 6, ctx = 4, T = 8, M = 5;
    GraniteDims d;
    d.d_model = D;
    d.n_head = 1;
    d.head_dim = 4;
    d.max_pos = M;
    // After the norm channels 0 and 1 are the same in every frame and 2 .. 5
    // turn with the frame index.
    std::vector<float> xv;
    for (int64_t t = 0; t < T; ++t) {
        const float c = std::cos(0.7f * t), s = std::sin(0.7f * t);
        // After layer norm each frame has mean 0 and variance 4 / 6, so channel 0 is the same
        // constant, about 1.22, in every frame.
        for (float v : {1.0f, -1.0f, c, s, -c, -s}) xv.push_back(v);
    }
    std::vector<float> q(D * 4, 0.0f), kv(D * 8, 0.0f), table(4 * (2 * M + 1), 0.0f);
    std::vector<float> out(4 * D, 0.0f);
    q[0] = 40.0f;  // q = (40 h0, 0, 0, 0), the same in every frame
    for (int e = 0; e < 4; ++e) {
        // Output columns 0 .. 3 of kv (K) stay zero, so content scores vanish. Columns 4 .. 7 (V)
        // copy normalised channels 2 .. 5.
        kv[(4 + e) * D + 2 + e] = 1.0f;  // V = h[2 .. 5]; K rows stay zero
        out[e * 4 + e] = 1.0f;           // output channel e = O[e]
    }
    // Row M + 1 of the 2M + 1 rows is distance +1. Its first entry meets q's only nonzero element,
    // giving key i − 1 a large score and every other key 0, so the softmax weight falls almost
    // entirely on key i − 1.
    table[(M + 1) * 4] = 1.0f;  // only distance +1 scores
    gc::ShawAttnWeights w;
    w.norm_w = h.tensor(GGML_TYPE_F32, {D}, std::vector<float>(D, 1.0f));
    w.q_w = h.tensor(GGML_TYPE_F32, {D, 4}, q);
    w.kv_w = h.tensor(GGML_TYPE_F32, {D, 8}, kv);
    w.rel_pos = h.tensor(GGML_TYPE_F32, {4, 2 * M + 1}, table);
    w.out_w = h.tensor(GGML_TYPE_F32, {4, D}, out);
    ggml_tensor* x = h.tensor(GGML_TYPE_F32, {D, T}, xv);
    // Whole blocks (T 8, ctx 4), with no mask.
    const ShawInputs in = make_inputs(h, D, ctx, T, 1, M, {});
    const std::vector<float> got = run_block(h, w, d, x, ctx, in);
    const ref::Array hn = ref::layer_norm(ref::Array({D, T, 1, 1}, xv), nullptr, nullptr, 1e-5);
    for (int64_t t = 0; t < T; ++t) {
        if (t % ctx == 0) continue;  // no earlier key inside the block
        for (int e = 0; e < 4; ++e) {
            // The 1e-3 tolerance leaves room for the small weight the softmax still gives to the
            // other keys.
            EXPECT_NEAR(got[t * D + e], hn.at(2 + e, t - 1), 1e-3) << "frame " << t;
        }
    }
}

TEST(GraniteShawBlock, BlocksNeverExchangeInformation) {
    GraphHarness h;
    GraniteDims d;
    RandomGraniteLayer m(h, d);
    const int64_t ctx = 4, T = 8;
    std::vector<float> xv = h.uniform(static_cast<size_t>(d.d_model * T), 1.0f);
    ggml_tensor* x = h.tensor(GGML_TYPE_F32, {d.d_model, T}, xv);
    const ShawInputs in = make_inputs(h, d.d_model, ctx, T, 1, d.max_pos, {});
    const std::vector<float> before = run_block(h, m.w.attn, d, x, ctx, in);
    for (int64_t c = 0; c < d.d_model; ++c)
        xv[4 * d.d_model + c] += 3.0f;  // first frame of block 1
    h.write(x, xv);
    const std::vector<float> after = run_block(h, m.w.attn, d, x, ctx, in);
    // Block 0's outputs must be bitwise unchanged.
    for (int64_t i = 0; i < 4 * d.d_model; ++i) EXPECT_EQ(before[i], after[i]) << i;
    bool changed = false;
    // At least one block-1 output must change, showing that the perturbation reached the graph.
    for (size_t i = 4 * d.d_model; i < before.size(); ++i) changed |= before[i] != after[i];
    EXPECT_TRUE(changed);
}

TEST(GraniteShawBlock, PartialBlockEqualsItsFramesAlone) {
    GraphHarness h;
    GraniteDims d;
    RandomGraniteLayer m(h, d);
    // ctx 4 with T 6 gives one full block and then a two-frame block.
    const int64_t ctx = 4, T = 6;
    const std::vector<float> xv = h.uniform(static_cast<size_t>(d.d_model * T), 1.0f);
    ggml_tensor* x = h.tensor(GGML_TYPE_F32, {d.d_model, T}, xv);
    ggml_tensor* tail = h.tensor(GGML_TYPE_F32, {d.d_model, 2},
                                 std::vector<float>(xv.begin() + 4 * d.d_model, xv.end()));
    const ShawInputs whole =
        make_inputs(h, d.d_model, ctx, T, 1, d.max_pos, ref::last_block_mask(ctx, T));
    const ShawInputs alone =
        make_inputs(h, d.d_model, ctx, 2, 1, d.max_pos, ref::last_block_mask(ctx, 2));
    const std::vector<float> got = run_block(h, m.w.attn, d, x, ctx, whole);
    const std::vector<float> want = run_block(h, m.w.attn, d, tail, ctx, alone);
    // Only the last two frames of the whole run are compared.
    EXPECT_TRUE(
        all_close(std::vector<float>(got.begin() + 4 * d.d_model, got.end()), want, Tol::F32));
}

TEST(GraniteShawBlock, AbsentBiasesEqualZeroBiases) {
    GraphHarness h;
    GraniteDims d;
    GraniteLayerOptions o;
    o.attn_norm_bias = o.attn_out_bias = false;
    RandomGraniteLayer m(h, d, o);
    gc::ShawAttnWeights zeros = m.w.attn;
    zeros.norm_b = h.zeros(GGML_TYPE_F32, {d.d_model});
    zeros.out_b = h.zeros(GGML_TYPE_F32, {d.d_model});
    const int64_t ctx = 4, T = 7;
    ggml_tensor* x = h.random(GGML_TYPE_F32, {d.d_model, T}, 1.0f);
    const ShawInputs in =
        make_inputs(h, d.d_model, ctx, T, 1, d.max_pos, ref::last_block_mask(ctx, T));
    // The two runs must match exactly, not merely within tolerance.
    EXPECT_TRUE(all_close(run_block(h, m.w.attn, d, x, ctx, in), run_block(h, zeros, d, x, ctx, in),
                          Tol::Exact));
}

TEST(GraniteShawBlock, MissingZeroPadIsRefusedWithoutNodes) {
    GraphHarness h;
    GraniteDims d;
    RandomGraniteLayer m(h, d);
    talvo::test::LogCapture log;
    ggml_context* c = h.scratch();
    // T 5 in 2 blocks of 4 pads to 8, yet zero_pad is passed as null.
    ggml_tensor* x = ggml_new_tensor_2d(c, GGML_TYPE_F32, d.d_model, 5);
    ggml_tensor* mask = ggml_new_tensor_3d(c, GGML_TYPE_F32, 4, 4, 2);
    ggml_tensor* rows = ggml_new_tensor_1d(c, GGML_TYPE_I32, 7);
    auto count = [c] {
        int n = 0;
        for (ggml_tensor* t = ggml_get_first_tensor(c); t != nullptr;
             t = ggml_get_next_tensor(c, t))
            ++n;
        return n;
    };
    const int before = count();
    EXPECT_EQ(gc::shaw_block_attn(c, x, nullptr, mask, m.w.attn, 2, 4, 1e-5f, 4, 2, 5, rows),
              nullptr);
    // The refusal must happen before any tensor is added to the context.
    EXPECT_EQ(count(), before);
    EXPECT_TRUE(
        log.contains("granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc", 3))
        << log.dump();
}

TEST(GraniteShawBlock, HostTables) {
    // ctx 3 with M 5 gives rows M + 2 down to M − 2.
    EXPECT_EQ(gc::shaw_pos_rows(3, 5), (std::vector<int32_t>{7, 6, 5, 4, 3}));
    // ctx 1 gives only row M, and ctx 0 gives no rows.
    EXPECT_EQ(gc::shaw_pos_rows(1, 0), (std::vector<int32_t>{0}));
    EXPECT_TRUE(gc::shaw_pos_rows(0, 4).empty());
    const float inf = std::numeric_limits<float>::infinity();
    // With rem 2, in each of the 4 query rows keys 0 and 1 stay open and keys 2 and 3 get −inf.
    const std::vector<float> m = gc::shaw_block_mask(4, 2);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(std::vector<float>(m.begin() + 4 * i, m.begin() + 4 * i + 4),
                  (std::vector<float>{0, 0, -inf, -inf}));
    }
    // rem 0, rem equal to ctx, and out-of-range values each give an all-zero mask.
    for (int rem : {0, 4, -1, 5}) {
        EXPECT_EQ(gc::shaw_block_mask(4, rem), std::vector<float>(16, 0.0f)) << rem;
    }
    // 9 frames in blocks of 4 give two full blocks of 16 zeros, then a last block holding 1 frame.
    const std::vector<float> last = gc::last_block_mask(4, 9);  // blocks 4, 4, 1
    ASSERT_EQ(last.size(), 48u);
    EXPECT_EQ(std::vector<float>(last.begin(), last.begin() + 32), std::vector<float>(32, 0.0f));
    EXPECT_EQ(std::vector<float>(last.begin() + 32, last.end()), gc::shaw_block_mask(4, 1));
    // 8 frames fill two whole blocks, so nothing is masked.
    EXPECT_EQ(gc::last_block_mask(4, 8), std::vector<float>(32, 0.0f));
}

}  // namespace
