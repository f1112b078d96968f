/*
 * Checks the relative-position multi-head attention builders in the conformer namespace against
 * host reference code. Each test loads random weights and inputs into a GraphHarness, builds
 * rel_shift or rel_pos_mhsa inside h.run, and compares the results with ref:: computations at a
 * tolerance chosen per path. Positional vectors come from a PosTable keyed by relative distance.
 * The full, narrowed, windowed and rectangular column layouts therefore read the same vector for
 * the same distance and can be checked against each other. Geometry and length tests only build
 * graphs in a scratch context, then check for a null result and the exact stderr message.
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

namespace {

using talvo::test::all_close;
using talvo::test::ConformerDims;
using talvo::test::GraphHarness;
using talvo::test::RandomConformer;
using talvo::test::Tol;
namespace ref = talvo::test::ref;
namespace cf = talvo::conformer;

// Large, finite additive value for hidden keys; the reference masks receive it as a double.
constexpr float kHidden = -1e30f;

// Copies a graph tensor into a four-dimensional reference array using all four ne extents, so
// trailing size-1 dimensions are kept.
ref::Array host(GraphHarness& h, ggml_tensor* t) {
    return ref::Array({t->ne[0], t->ne[1], t->ne[2], t->ne[3]}, h.read(t));
}

// Positional vectors by relative distance (query frame minus key frame).
struct PosTable {
    int64_t D;
    // One random vector of length D for each distance in [lo, hi]. at() in columns throws
    // std::out_of_range for any other distance, so each test sizes lo and hi to cover every column
    // it requests.
    std::map<int64_t, std::vector<float>> by_dist;
    PosTable(GraphHarness& h, int64_t d_model, int64_t lo, int64_t hi) : D(d_model) {
        for (int64_t dist = lo; dist <= hi; ++dist) by_dist[dist] = h.uniform(D, 1.0f);
    }
    // [D, count] with column p holding distance first - p.
    std::vector<float> columns(int64_t first, int64_t count) const {
        // For example, columns(T - 1, 2T - 1) with T = 6 yields distances 5, 4, ..., -5 laid end
        // to end.
        std::vector<float> out;
        for (int64_t p = 0; p < count; ++p) {
            const auto& v = by_dist.at(first - p);
            out.insert(out.end(), v.begin(), v.end());
        }
        return out;
    }
};

// Only the model width, head count and kernel size are set; every other LayerContext field keeps
// its default.
cf::LayerContext context(const ConformerDims& d) {
    cf::LayerContext lc;
    lc.d_model = static_cast<int32_t>(d.D);
    lc.n_head = static_cast<int32_t>(d.H);
    lc.kernel_size = static_cast<int32_t>(d.K);
    return lc;
}

// Additive [T_kv, 1, 1, B] padding mask for the given lengths.
std::vector<float> padding_mask(int64_t T, const std::vector<int64_t>& lengths) {
    // Batch-major with keys fastest: lengths {6, 4} and T = 6 give six zeros, then four zeros and
    // two kHidden values.
    std::vector<float> m;
    for (int64_t len : lengths)
        for (int64_t j = 0; j < T; ++j) m.push_back(j < len ? 0.0f : kHidden);
    return m;
}

// Both a 4-D tensor and a [7, 4] plane (2T - 1 rows for T = 4) must match the reference bit for
// bit.
TEST(ConformerAttention, RelShiftMatchesTorchDefinitionExactly) {
    GraphHarness h;
    ggml_tensor* x = h.random(GGML_TYPE_F32, {5, 3, 2, 2});
    ggml_tensor* sq = h.random(GGML_TYPE_F32, {7, 4, 1, 1});
    std::vector<std::vector<float>> out = h.run([&](ggml_context* ctx, ggml_cgraph*) {
        return std::vector<ggml_tensor*>{cf::rel_shift(ctx, x), cf::rel_shift(ctx, sq)};
    });
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(all_close(out[0], ref::rel_shift(host(h, x)).v, Tol::Exact));
    const ref::Array want = ref::rel_shift(host(h, sq));
    EXPECT_TRUE(all_close(out[1], want.v, Tol::Exact));
    // For a [2T - 1, T] score plane the shift aligns distance 0 on column T - 1:
    // out[j, i] = x[j - i + T - 1, i] for j < T.
    const ref::Array in = host(h, sq);
    // For i and j in 0..3, j - i + 3 stays within 0..6, so every read lands inside the seven rows.
    for (int64_t i = 0; i < 4; ++i)
        for (int64_t j = 0; j < 4; ++j) EXPECT_EQ(want.at(j, i), in.at(j - i + 3, i));
}

TEST(ConformerAttention, FullPathMatchesReference) {
    const ConformerDims dims;
    const int64_t T = 6, B = 2;
    // The pad tensor is created in both passes so the random draws stay aligned, but it is
    // attached only when with_pad is set.
    for (bool with_pad : {false, true}) {
        GraphHarness h;
        RandomConformer m(h, dims);
        PosTable table(h, dims.D, -(T - 1), T - 1);
        ggml_tensor* x = h.random(GGML_TYPE_F32, {dims.D, T, B}, 1.0f);
        ggml_tensor* pos =
            h.tensor(GGML_TYPE_F32, {dims.D, 2 * T - 1}, table.columns(T - 1, 2 * T - 1));
        // Batch 0 sees all six keys; batch 1 hides keys 4 and 5.
        const std::vector<int64_t> lengths = {T, 4};
        ggml_tensor* pad = h.tensor(GGML_TYPE_F32, {T, 1, 1, B}, padding_mask(T, lengths));
        m.load(h);
        cf::LayerContext lc = context(dims);
        if (with_pad) lc.pad_mask = pad;
        const std::vector<float> got = h.run1([&](ggml_context* ctx, ggml_cgraph*) {
            return cf::rel_pos_mhsa(ctx, x, pos, m.w, lc);
        });
        const ref::Array X = host(h, x);
        // Column j - i + T - 1 holds distance T - 1 - (j - i + T - 1) = i - j, the query minus the
        // key frame; e.g. T = 6, i = 2, j = 0 reads column 3, distance 2.
        const ref::Array want = ref::rel_attention_x(
            m, X, X, host(h, pos), [&](int64_t i, int64_t j) { return j - i + T - 1; },
            [&](int64_t, int64_t j, int64_t b) {
                return (with_pad && j >= lengths[b]) ? double(kHidden) : 0.0;
            });
        EXPECT_TRUE(all_close(got, want.v, Tol::F32)) << "pad " << with_pad;
    }
}

TEST(ConformerAttention, FlashMatchesReferenceForEveryKvType) {
    const ConformerDims dims;
    const int64_t T = 5, B = 2;
    // Each case pairs a weight type with a flash key/value type and optional padding;
    // kFlashKvAuto, 0, 1 and the unlisted 9999 must all match the reference.
    const struct {
        ggml_type weights;
        int32_t kv_type;
        bool pad;
    } cases[] = {
        {GGML_TYPE_F32, cf::kFlashKvAuto, false},
        {GGML_TYPE_F16, cf::kFlashKvAuto, false},
        {GGML_TYPE_F32, 0, false},
        {GGML_TYPE_F32, 1, true},
        {GGML_TYPE_F32, cf::kFlashKvAuto, true},
        {GGML_TYPE_F32, 9999, false},
    };
    for (const auto& c : cases) {
        GraphHarness h;
        RandomConformer m(h, dims, c.weights);
        PosTable table(h, dims.D, -(T - 1), T - 1);
        ggml_tensor* x = h.random(GGML_TYPE_F32, {dims.D, T, B}, 1.0f);
        ggml_tensor* pos =
            h.tensor(GGML_TYPE_F32, {dims.D, 2 * T - 1}, table.columns(T - 1, 2 * T - 1));
        // With padding, batch 0 hides keys 3 and 4 while batch 1 sees all five.
        const std::vector<int64_t> lengths = {3, T};
        ggml_tensor* pad = h.tensor(GGML_TYPE_F32, {T, 1, 1, B}, padding_mask(T, lengths));
        m.load(h);
        cf::LayerContext lc = context(dims);
        lc.flash = 1;
        lc.flash_kv_type = c.kv_type;
        if (c.pad) lc.pad_mask = pad;
        // The flash result and a copy of the context with flash cleared share one graph, so both
        // read identical weights and inputs.
        std::vector<std::vector<float>> out = h.run([&](ggml_context* ctx, ggml_cgraph*) {
            cf::LayerContext plain = lc;
            plain.flash = 0;
            return std::vector<ggml_tensor*>{cf::rel_pos_mhsa(ctx, x, pos, m.w, lc),
                                             cf::rel_pos_mhsa(ctx, x, pos, m.w, plain)};
        });
        ASSERT_EQ(out.size(), 2u);
        const ref::Array X = host(h, x);
        const ref::Array want = ref::rel_attention_x(
            m, X, X, host(h, pos), [&](int64_t i, int64_t j) { return j - i + T - 1; },
            [&](int64_t, int64_t j, int64_t b) {
                return (c.pad && j >= lengths[b]) ? double(kHidden) : 0.0;
            });
        // Flash output is always held to the F16 tolerance; the plain path moves to F16 only when
        // the weights themselves are F16.
        const Tol plain_tol = c.weights == GGML_TYPE_F16 ? Tol::F16 : Tol::F32;
        EXPECT_TRUE(all_close(out[0], want.v, Tol::F16)) << "kv " << c.kv_type << " pad " << c.pad;
        EXPECT_TRUE(all_close(out[1], want.v, plain_tol)) << "kv " << c.kv_type;
        EXPECT_TRUE(all_close(out[0], out[1], Tol::F16));
    }
}

// The narrowed window (positions +left .. -right only) equals the full path
// with a band mask, whether -inf columns are added (long T) or dropped (short T).
TEST(ConformerAttention, NarrowedWindowEqualsBandMaskedFullPath) {
    const ConformerDims dims;
    const struct {
        int64_t T;
        int32_t left, right;
    } cases[] = {{7, 2, 1}, {3, 4, 3}, {4, 0, 0}, {5, 1, 6}};
    for (const auto& c : cases) {
        for (uint8_t flash : {0, 1}) {
            GraphHarness h;
            RandomConformer m(h, dims);
            const int64_t T = c.T;
            // The table must cover both the full path's ±(T - 1) and the window's +left .. -right;
            // e.g. T = 3, left 4, right 3 needs distances -3 .. 4.
            const int64_t lo = -std::max<int64_t>(T - 1, c.right);
            const int64_t hi = std::max<int64_t>(T - 1, c.left);
            PosTable table(h, dims.D, lo, hi);
            ggml_tensor* x = h.random(GGML_TYPE_F32, {dims.D, T, 1}, 1.0f);
            // The narrowed positions run from distance left down to -right, one column per allowed
            // offset.
            const int64_t P = c.left + c.right + 1;
            ggml_tensor* narrow_pos =
                h.tensor(GGML_TYPE_F32, {dims.D, P}, table.columns(c.left, P));
            ggml_tensor* full_pos =
                h.tensor(GGML_TYPE_F32, {dims.D, 2 * T - 1}, table.columns(T - 1, 2 * T - 1));
            std::vector<float> band;
            for (int64_t i = 0; i < T; ++i)
                for (int64_t j = 0; j < T; ++j) {
                    // Key j is visible from query i only when it lies at most left frames before i
                    // and at most right frames after it; keys are the fastest index, matching the
                    // [T, T] mask.
                    band.push_back((i - j <= c.left && j - i <= c.right) ? 0.0f : kHidden);
                }
            ggml_tensor* band_mask = h.tensor(GGML_TYPE_F32, {T, T, 1, 1}, band);
            m.load(h);
            cf::LayerContext lc = context(dims);
            lc.flash = flash;
            lc.att_left = c.left;
            lc.att_right = c.right;
            std::vector<std::vector<float>> out = h.run([&](ggml_context* ctx, ggml_cgraph*) {
                cf::LayerContext full = lc;
                // The comparison path gets all 2T - 1 positions plus the band as a chunk mask, so
                // both outputs must agree with the reference.
                full.chunked_mask_mode = 1;
                full.chunk_mask = band_mask;
                return std::vector<ggml_tensor*>{cf::rel_pos_mhsa(ctx, x, narrow_pos, m.w, lc),
                                                 cf::rel_pos_mhsa(ctx, x, full_pos, m.w, full)};
            });
            ASSERT_EQ(out.size(), 2u) << "T " << T;
            const ref::Array X = host(h, x);
            const ref::Array want = ref::rel_attention_x(
                m, X, X, host(h, full_pos), [&](int64_t i, int64_t j) -> int64_t {
                    // Returning -1 hides the pair in the reference.
                    return (i - j <= c.left && j - i <= c.right) ? j - i + T - 1 : -1;
                });
            const Tol tol = flash ? Tol::F16 : Tol::F32;
            EXPECT_TRUE(all_close(out[0], want.v, tol)) << "T " << T << " flash " << int(flash);
            EXPECT_TRUE(all_close(out[1], want.v, tol)) << "T " << T << " flash " << int(flash);
        }
    }
}

// Windowed (chunked) attention equals full attention with the matching chunk
// mask and returns exactly T frames when T is not a multiple of the chunk.
TEST(ConformerAttention, WindowedEqualsChunkMaskedFullPath) {
    const ConformerDims dims;
    const struct {
        int64_t T;
        int32_t left, right;
    } cases[] = {{7, 3, 1}, {8, 3, 1}, {5, 2, 0}, {9, 5, 2}, {4, 0, 3}};
    for (const auto& c : cases) {
        for (uint8_t flash : {0, 1}) {
            GraphHarness h;
            RandomConformer m(h, dims);
            const int64_t T = c.T;
            // C is right + 1 and lcn counts the whole chunks that fit into left, so W spans those
            // chunks plus the current one; T = 7, left 3, right 1 gives C = 2, lcn = 1, W = 4 and
            // N = 4 chunks covering 8 frames.
            const int64_t C = c.right + 1;
            const int64_t lcn = c.left / C;
            const int64_t W = (lcn + 1) * C;
            const int64_t N = (T + C - 1) / C;
            // Window positions run from distance W - 1 down to -(C - 1), so the table also covers
            // that range beyond ±(T - 1).
            PosTable table(h, dims.D, -std::max(T - 1, C - 1), std::max(T - 1, W - 1));
            ggml_tensor* x = h.random(GGML_TYPE_F32, {dims.D, T, 1}, 1.0f);
            ggml_tensor* win_pos =
                h.tensor(GGML_TYPE_F32, {dims.D, W + C - 1}, table.columns(W - 1, W + C - 1));
            ggml_tensor* full_pos =
                h.tensor(GGML_TYPE_F32, {dims.D, 2 * T - 1}, table.columns(T - 1, 2 * T - 1));
            // A key is visible if it is a real frame in the query's chunk or in one of the lcn
            // chunks before it.
            auto visible = [&](int64_t q, int64_t k) {
                return k >= 0 && k < T && k / C <= q / C && k / C >= q / C - lcn;
            };
            std::vector<float> win, full;
            for (int64_t n = 0; n < N; ++n)
                for (int64_t r = 0; r < C; ++r)
                    for (int64_t w = 0; w < W; ++w) {
                        // Window column w of chunk n is key frame (n - lcn) * C + w, which is
                        // negative for early chunks. Rows with q >= T pad the last chunk and keep
                        // only column 0 open.
                        const int64_t q = n * C + r, k = (n - lcn) * C + w;
                        const bool open = q < T ? visible(q, k) : w == 0;
                        win.push_back(open ? 0.0f : kHidden);
                    }
            for (int64_t q = 0; q < T; ++q)
                for (int64_t k = 0; k < T; ++k) full.push_back(visible(q, k) ? 0.0f : kHidden);
            // Layout [W, C, 1, N]: window columns fastest, then the row within the chunk, then the
            // chunk.
            ggml_tensor* win_mask = h.tensor(GGML_TYPE_F32, {W, C, 1, N}, win);
            ggml_tensor* full_mask = h.tensor(GGML_TYPE_F32, {T, T, 1, 1}, full);
            m.load(h);
            cf::LayerContext lc = context(dims);
            lc.flash = flash;
            lc.att_left = c.left;
            lc.att_right = c.right;
            lc.chunked_mask_mode = 1;
            ggml_tensor* node = nullptr;
            std::vector<std::vector<float>> out = h.run([&](ggml_context* ctx, ggml_cgraph*) {
                cf::LayerContext windowed = lc;
                windowed.windowed = 1;
                windowed.chunk_mask = win_mask;
                cf::LayerContext masked = lc;
                masked.chunk_mask = full_mask;
                node = cf::rel_pos_mhsa(ctx, x, win_pos, m.w, windowed);
                return std::vector<ggml_tensor*>{node,
                                                 cf::rel_pos_mhsa(ctx, x, full_pos, m.w, masked)};
            });
            ASSERT_EQ(out.size(), 2u) << "T " << T;
            // node is captured during the run; its second extent must be T even when N * C is
            // larger, e.g. 7 rather than 8.
            EXPECT_EQ(node->ne[1], T);
            const ref::Array X = host(h, x);
            const ref::Array want = ref::rel_attention_x(
                m, X, X, host(h, full_pos), [&](int64_t i, int64_t j) -> int64_t {
                    return visible(i, j) ? j - i + T - 1 : -1;
                });
            const Tol tol = flash ? Tol::F16 : Tol::F32;
            EXPECT_TRUE(all_close(out[0], want.v, tol)) << "T " << T << " flash " << int(flash);
            EXPECT_TRUE(all_close(out[1], want.v, tol)) << "T " << T << " flash " << int(flash);
        }
    }
}

// The graphs are only built in a scratch context and never computed, so the tensors need no data.
TEST(ConformerAttention, WindowedGeometryFailuresReturnNull) {
    const ConformerDims dims;
    GraphHarness h;
    RandomConformer m(h, dims);
    ggml_context* ctx = h.scratch();
    ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, dims.D, 7, 1);
    ggml_tensor* x2 = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, dims.D, 7, 2);
    ggml_tensor* pos5 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, dims.D, 5);
    ggml_tensor* pos4 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, dims.D, 4);
    // good has the [W, C, 1, N] = [4, 2, 1, 4] shape that T = 7, left 3 and right 1 require; bad
    // has three chunks instead of four.
    ggml_tensor* good = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 4, 2, 1, 4);
    ggml_tensor* bad = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 4, 2, 1, 3);
    cf::LayerContext lc = context(dims);
    lc.att_left = 3;
    lc.att_right = 1;
    lc.chunked_mask_mode = 1;
    lc.windowed = 1;
    lc.chunk_mask = good;
    // This baseline, with five positions (W + C - 1) and the good mask, must build, so each case
    // below changes one input from it.
    EXPECT_NE(cf::rel_pos_mhsa(ctx, x, pos5, m.w, lc), nullptr);
    // The cases give too few positions, a mask with the wrong chunk count, no mask, a batch of 2,
    // or right = -1 (which makes C zero). The message prints the geometry, not which check failed.
    const struct {
        ggml_tensor* x;
        ggml_tensor* pos;
        ggml_tensor* mask;
        int32_t right;
        const char* want;
    } cases[] = {
        {x, pos4, good, 1, "(T=7 C=2 W=4 N=4 pos=4)"},
        {x, pos5, bad, 1, "(T=7 C=2 W=4 N=4 pos=5)"},
        {x, pos5, nullptr, 1, "(T=7 C=2 W=4 N=4 pos=5)"},
        {x2, pos5, good, 1, "(T=7 C=2 W=4 N=4 pos=5)"},
        {x, pos5, good, -1, "(T=7 C=0 W=0 N=0 pos=5)"},
    };
    for (const auto& c : cases) {
        cf::LayerContext bad_lc = lc;
        bad_lc.chunk_mask = c.mask;
        bad_lc.att_right = c.right;
        // Stderr is captured around each call so the whole message, trailing newline included, can
        // be compared.
        testing::internal::CaptureStderr();
        EXPECT_EQ(cf::rel_pos_mhsa(ctx, c.x, c.pos, m.w, bad_lc), nullptr);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, std::string("conformer rel_pos_mhsa: invalid windowed chunk geometry ") +
                           c.want + "\n");
    }
}

TEST(ConformerAttention, RectangularAttentionMatchesReference) {
    const ConformerDims dims;
    const int64_t Tq = 3, Tkv = 7;
    for (int mode : {0, 1, 2}) {  // distinct x_q; given K and V; precomputed positions
        GraphHarness h;
        RandomConformer m(h, dims);
        // Query i sits at frame i + Tkv - Tq of the key sequence, so the distances needed run from
        // -(Tq - 1) to Tkv - 1.
        PosTable table(h, dims.D, -(Tq - 1), Tkv - 1);
        ggml_tensor* xkv = h.random(GGML_TYPE_F32, {dims.D, Tkv, 1}, 1.0f);
        ggml_tensor* xq = h.random(GGML_TYPE_F32, {dims.D, Tq, 1}, 1.0f);
        const int64_t P = Tq + Tkv - 1;
        // P = 9 columns, from distance 6 down to -2.
        ggml_tensor* pos = h.tensor(GGML_TYPE_F32, {dims.D, P}, table.columns(Tkv - 1, P));
        ggml_tensor* k = h.random(GGML_TYPE_F32, {dims.D, Tkv, 1}, 1.0f);
        ggml_tensor* v = h.random(GGML_TYPE_F32, {dims.D, Tkv, 1}, 1.0f);
        m.load(h);
        cf::LayerContext lc = context(dims);
        lc.flash = 1;  // rectangular attention never takes the flash path
        std::vector<float> got = h.run1([&](ggml_context* ctx, ggml_cgraph*) -> ggml_tensor* {
            if (mode == 1) return cf::rel_pos_mhsa(ctx, xq, pos, m.w, lc, nullptr, k, v);
            cf::LayerContext pl = lc;
            if (mode == 2) {
                // Mode 2 projects the positions itself, hands them over as pos_proj shaped [D / H,
                // P, H] after swapping the middle axes, and passes pos as null.
                ggml_tensor* r = ggml_mul_mat(ctx, m.w.pos_w, pos);
                r = ggml_reshape_3d(ctx, r, dims.D / dims.H, dims.H, P);
                pl.pos_proj = ggml_cont(ctx, ggml_permute(ctx, r, 0, 2, 1, 3));
            }
            return cf::rel_pos_mhsa(ctx, xkv, mode == 2 ? nullptr : pos, m.w, pl, xq);
        });
        // Column j - i + Tq - 1 holds distance 6 - (j - i + 2) = i + 4 - j; e.g. query 0 and key 0
        // read column 2, distance 4, the query's offset into the keys.
        auto col = [&](int64_t i, int64_t j) { return j - i + Tq - 1; };
        // Mode 1 supplies keys and values directly, so its reference attends with those arrays and
        // projected positions instead of projecting x_kv.
        const ref::Array want =
            mode == 1 ? ref::rel_attention(m, host(h, xq), host(h, k), host(h, v),
                                           ref::matmul(m["pos_w"], host(h, pos)), col)
                      : ref::rel_attention_x(m, host(h, xq), host(h, xkv), host(h, pos), col);
        EXPECT_TRUE(all_close(got, want.v, Tol::F32)) << "mode " << mode;
    }
}

TEST(ConformerAttention, PositionalLengthChecks) {
    const ConformerDims dims;
    GraphHarness h;
    RandomConformer m(h, dims);
    ggml_context* ctx = h.scratch();
    ggml_tensor* xkv = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, dims.D, 7, 1);
    ggml_tensor* xq = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, dims.D, 3, 1);
    auto pos = [&](int64_t P) { return ggml_new_tensor_2d(ctx, GGML_TYPE_F32, dims.D, P); };
    const cf::LayerContext lc = context(dims);

    testing::internal::CaptureStderr();
    // With distinct queries the length must be T_q + T_kv - 1 = 3 + 7 - 1.
    EXPECT_EQ(cf::rel_pos_mhsa(ctx, xkv, pos(8), m.w, lc, xq), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "conformer rel_pos_mhsa: rectangular pos_emb length 8 != T_q + T_kv - 1 = 9\n");
    EXPECT_NE(cf::rel_pos_mhsa(ctx, xkv, pos(9), m.w, lc, xq), nullptr);

    // x_q identical to x_kv is square attention: P must be 2T - 1.
    EXPECT_NE(cf::rel_pos_mhsa(ctx, xkv, pos(13), m.w, lc, xkv), nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cf::rel_pos_mhsa(ctx, xkv, pos(12), m.w, lc, xkv), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "conformer rel_pos_mhsa: pos_emb length 12 != 2 * T - 1 = 13\n");

    cf::LayerContext narrow = lc;
    narrow.att_left = 2;
    narrow.att_right = 1;
    // Narrowing to left 2, right 1 makes the required length four, and the square length 13 is
    // then rejected.
    EXPECT_NE(cf::rel_pos_mhsa(ctx, xkv, pos(4), m.w, narrow), nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cf::rel_pos_mhsa(ctx, xkv, pos(13), m.w, narrow), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "conformer rel_pos_mhsa: narrowed pos_emb length 13 != left + right + 1 = 4\n");

    cf::LayerContext odd = lc;
    // Three heads over the default dims must fail; only the "does not split" part of the message
    // is checked.
    odd.n_head = 3;
    testing::internal::CaptureStderr();
    EXPECT_EQ(cf::rel_pos_mhsa(ctx, xkv, pos(13), m.w, odd), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("does not split"), std::string::npos);
}

}  // namespace
