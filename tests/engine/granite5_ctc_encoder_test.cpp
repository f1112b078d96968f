/*
 * Compares the encoder graph against a host-side reference that recomputes the logits from the
 * tiny model's own tensors. It also checks that a padded batch matches separate encodes on valid
 * frames, that the per-block frame plan holds, and that the host-side mask and length tables are
 * right. In each case a TinyGranite5Ctc describes the model and Loaded loads it with a session.
 * encode_logits puts features into that session, calls g5::encode and reads back the logits.
 * reference_logits rebuilds the same result with ref:: operations, and worst_diff measures the
 * largest gap between the two.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "support/granite_reference.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_ecapa.h"
#include "support/tiny_granite.h"
#include "weights.h"

namespace {

namespace g5 = talvo::granite5_ctc;
namespace ref = talvo::test::ref;
using talvo::test::GraniteLayerHost;
using talvo::test::TinyGranite5Ctc;
using talvo::test::TinyTensor;

// Pads the tensor shape to four dimensions with 1s, so shape {8, 3} becomes {8, 3, 1, 1}; the
// values come from effective_values.
ref::Array as_array(const TinyTensor& t) {
    std::array<int64_t, 4> ne{1, 1, 1, 1};
    for (size_t i = 0; i < t.shape.size(); ++i) ne[i] = t.shape[i];
    return ref::Array(ne, talvo::test::effective_values(t));
}

// The whole encoder from its definition: logits [V, frames, B].
ref::Array reference_logits(const TinyGranite5Ctc& t, const ref::Array& feats,
                            const std::vector<int32_t>& lengths) {
    // Top-level tensors are looked up by name in top, while block tensors are taken by position
    // from list further down.
    const std::vector<TinyTensor> list = t.tensors();
    std::map<std::string, ref::Array> top;
    for (const TinyTensor& x : list) top[x.name] = as_array(x);
    // feats is laid out as [input_dim, T, B], so ne[1] gives the frame count and ne[2] the batch
    // size.
    const int64_t T = feats.ne[1], B = feats.ne[2], C = t.context_size;
    std::vector<int64_t> cur(lengths.begin(), lengths.end());
    // With no lengths given there is one utterance, and it uses all T frames.
    if (cur.empty()) cur = {T};
    bool ragged = false;
    // The batch is ragged when any utterance is shorter than T; frame masking happens only in that
    // case.
    for (int64_t l : cur) ragged = ragged || l < T;
    // Builds a [Tg, B] mask holding 1 for frames below min(length, Tg) and 0 elsewhere; with cur
    // {10, 7} and Tg 10, utterance 1 has 0 at frames 7 to 9.
    auto frame_array = [&](int64_t Tg) {
        ref::Array a({Tg, B, 1, 1});
        for (int64_t b = 0; b < B; ++b)
            for (int64_t i = 0; i < Tg; ++i) a.at(i, b) = i < std::min(cur[b], Tg) ? 1.0 : 0.0;
        return a;
    };
    ref::Array x = ref::add_bias(ref::matmul(top["enc.input_linear.weight"], feats),
                                 top["enc.input_linear.bias"]);
    int64_t Tg = T;
    // Pad frames of the input projection are zeroed before the first block, so only real frames
    // feed into it.
    if (ragged && t.n_layers > 0) {
        const ref::Array fm = frame_array(T);
        for (int64_t b = 0; b < B; ++b)
            for (int64_t i = 0; i < T; ++i)
                for (int64_t c = 0; c < x.ne[0]; ++c) x.at(c, i, b) *= fm.at(i, b);
    }
    const auto& roles = talvo::test::granite_block_roles();
    for (int b = 0; b < t.n_layers; ++b) {
        GraniteLayerHost h;
        h.dims = {t.enc.hidden, t.enc.n_heads,   t.enc.head_dim, t.enc.intermediate,
                  t.enc.kernel, t.enc.expansion, t.enc.max_pos};
        // Assumes block tensors start after the first six tensors in list and that each block adds
        // roles.size() entries in granite_block_roles order.
        const size_t first = 6 + static_cast<size_t>(b) * roles.size();
        for (size_t k = 0; k < roles.size(); ++k) h.host[roles[k]] = as_array(list[first + k]);
        // The conv batch norm has hidden * expansion channels. Its statistics are folded into a
        // scale and shift with eps 1e-5, the bn_scale and bn_shift inputs that granite_layer
        // reads.
        const int64_t E = t.enc.hidden * t.enc.expansion;
        std::vector<float> sc(E), sh(E);
        std::vector<float> bw(h["bn_w"].v.begin(), h["bn_w"].v.end()),
            bb(h["bn_b"].v.begin(), h["bn_b"].v.end()),
            bm(h["bn_mean"].v.begin(), h["bn_mean"].v.end()),
            bv(h["bn_var"].v.begin(), h["bn_var"].v.end());
        talvo::batch_norm_scale_shift(bw.data(), bb.data(), bm.data(), bv.data(), E, 1e-5f,
                                      sc.data(), sh.data());
        h.host["bn_scale"] = ref::Array({E, 1, 1, 1}, sc);
        h.host["bn_shift"] = ref::Array({E, 1, 1, 1}, sh);
        // A block subsamples when its index is listed, and it then runs with stride 2.
        const bool sub = std::count(t.subsample_layers.begin(), t.subsample_layers.end(), b) > 0;
        const ref::Array fm = frame_array(Tg);
        // The length mask follows the current lengths, and the frame mask is passed only for
        // ragged batches.
        x = ref::granite_layer(h, x, C, ref::length_mask(C, cur), ragged ? &fm : nullptr,
                               sub ? 2 : 1);
        // After a subsampling block, lengths and Tg halve with integer division: 10 becomes 5 and
        // 7 becomes 3.
        if (sub) {
            for (int64_t& l : cur) l /= 2;
            Tg /= 2;
        }
        // self_cond_layer counts from 1, so a value of 2 applies after block index 1, and 0 never
        // matches, which turns self-conditioning off.
        if (b + 1 == t.self_cond_layer) {
            x = ref::self_condition(x, top["enc.ctc_proj.weight"], top["enc.ctc_proj.bias"],
                                    top["enc.ctc_bypass.weight"], top["enc.ctc_bypass.bias"]);
        }
    }
    return ref::add_bias(ref::matmul(top["enc.ctc_proj.weight"], x), top["enc.ctc_proj.bias"]);
}

// Wraps LoadedGranite5Ctc with a fixed second argument of 2, so each test builds it from the tiny
// model alone.
struct Loaded : talvo::test::LoadedGranite5Ctc {
    explicit Loaded(const TinyGranite5Ctc& t) : LoadedGranite5Ctc(t, 2) {}
};

// A linear congruential generator whose seed is first mixed by a multiply. The top 24 bits of each
// state are scaled into [-1, 1), so a given seed always yields the same values.
std::vector<float> seeded(size_t n, uint32_t seed) {
    std::vector<float> v(n);
    uint32_t x = seed * 2654435761u + 1u;
    for (float& f : v) {
        x = x * 1664525u + 1013904223u;
        f = static_cast<float>(x >> 8) / 16777216.0f * 2.0f - 1.0f;
    }
    return v;
}

// A size mismatch gives infinity so the caller's tolerance check fails; otherwise the result is
// the largest absolute difference.
double worst_diff(const std::vector<float>& got, const std::vector<double>& want) {
    if (got.size() != want.size()) return INFINITY;
    double w = 0.0;
    for (size_t i = 0; i < got.size(); ++i) w = std::max(w, std::fabs(got[i] - want[i]));
    return w;
}

// Logits of one encode of `feats` (B x T x input_dim, frame-major).
std::vector<float> encode_logits(Loaded& l, const std::vector<float>& feats, int32_t T,
                                 const std::vector<int32_t>& lengths, g5::EncoderGraph& g) {
    // encode reads its input from the session's features. A null logits tensor gives an empty
    // result, which worst_diff turns into infinity.
    l.s().features = feats;
    EXPECT_EQ(g5::encode(l.s(), l.m(), T, lengths, g), TALVO_STATUS_OK);
    if (g.logits == nullptr) return {};
    std::vector<float> out(static_cast<size_t>(ggml_nelements(g.logits)));
    ggml_backend_tensor_get(g.logits, out.data(), 0, out.size() * sizeof(float));
    return out;
}

TEST(Granite5CtcEncoder, MatchesReference) {
    struct Case {
        const char* what;
        int n_layers;
        std::vector<int32_t> sub;
        int self_cond;
        int32_t T;
        std::vector<int32_t> lengths;
    };
    const Case cases[] = {
        {"3 blocks, subsampling 1, self-conditioning after 2", 3, {1}, 2, 10, {}},
        {"self-conditioning after the last block", 2, {0}, 2, 9, {}},
        {"no subsampling, no self-conditioning", 2, {}, 0, 7, {}},
        {"ragged batch", 3, {1}, 2, 10, {10, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TinyGranite5Ctc t;
        t.n_layers = c.n_layers;
        t.subsample_layers = c.sub;
        t.self_cond_layer = c.self_cond;
        Loaded l(t);
        ASSERT_TRUE(l.session);
        // An empty lengths list means a single utterance.
        const int32_t B = std::max<int32_t>(static_cast<int32_t>(c.lengths.size()), 1);
        const std::vector<float> feats =
            seeded(static_cast<size_t>(B) * c.T * t.input_dim(), 3u + c.T);
        g5::EncoderGraph g;
        const std::vector<float> got = encode_logits(l, feats, c.T, c.lengths, g);
        const ref::Array want =
            reference_logits(t, ref::Array({t.input_dim(), c.T, B, 1}, feats), c.lengths);
        // Both sides use the layout [V, frames, B], so a flat comparison lines up element by
        // element.
        EXPECT_LE(worst_diff(got, want.v), 1e-4);
        // The lengths encode uploads are the frame plan's.
        for (const g5::BlockGeometry& geo : g.geometries) {
            EXPECT_EQ(g5::upload_lengths(c.T, geo.T, g.B, c.lengths), geo.lengths) << geo.T;
        }
    }
}

// Packs two utterances, zero-padded to the longer length, into one batch and checks each one
// against its own unbatched encode.
TEST(Granite5CtcEncoder, BatchEqualsSerialOnValidFrames) {
    for (const std::vector<int32_t>& lengths :
         {std::vector<int32_t>{10, 7}, std::vector<int32_t>{9, 4}}) {
        TinyGranite5Ctc t;
        t.n_layers = 3;
        t.self_cond_layer = 2;
        Loaded l(t);
        ASSERT_TRUE(l.session);
        const int32_t T = lengths[0], W = t.input_dim(), V = t.output_dim;
        std::vector<float> batch(2 * static_cast<size_t>(T) * W, 0.0f);
        std::vector<std::vector<float>> single(2);
        for (size_t u = 0; u < 2; ++u) {
            single[u] = seeded(static_cast<size_t>(lengths[u]) * W, 11u + static_cast<uint32_t>(u));
            // Utterance u begins at offset u * T * W; the rest of its slot stays zero.
            std::copy(single[u].begin(), single[u].end(), batch.begin() + u * T * W);
        }
        g5::EncoderGraph gb;
        const std::vector<float> both = encode_logits(l, batch, T, lengths, gb);
        ASSERT_EQ(gb.valid.size(), 2u);
        for (size_t u = 0; u < 2; ++u) {
            g5::EncoderGraph gs;
            const std::vector<float> one = encode_logits(l, single[u], lengths[u], {}, gs);
            // Only frames that are both in the output and valid for this utterance are compared,
            // and their count must equal what the single encode produces.
            const int32_t n = std::min(gb.frames, gb.valid[u]);
            EXPECT_EQ(n, gs.frames);
            for (int32_t f = 0; f < n; ++f)
                for (int32_t v = 0; v < V; ++v) {
                    // Batched logits are utterance-major: index (u * frames + f) * V + v.
                    EXPECT_NEAR(both[(u * gb.frames + f) * V + v], one[f * V + v], 1e-4)
                        << "utterance " << u << " frame " << f;
                }
        }
    }
}

// Five blocks with subsampling at 1 and 3 on 10 frames: block 1 takes 10 frames in and gives 5
// out, and block 3 takes 5 in and gives 2 out, which explains the expected rate list.
TEST(Granite5CtcEncoder, FramePlan) {
    TinyGranite5Ctc t;
    t.n_layers = 5;
    t.subsample_layers = {1, 3};
    t.self_cond_layer = 0;
    Loaded l(t);
    ASSERT_TRUE(l.model);
    g5::Hparams hp = l.m().hparams;
    // 64 MiB of metadata with no_alloc set, so the graph's tensors get no data buffers.
    ggml_init_params ip{64u << 20, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    g5::EncoderGraph g = g5::build_encoder_graph(ctx, l.m().weights, hp, 10, {});
    ASSERT_NE(g.graph, nullptr);
    std::vector<int32_t> rates;
    // block_geometry maps each block index to its entry in geometries.
    for (size_t gi : g.block_geometry) rates.push_back(g.geometries[gi].T);
    EXPECT_EQ(rates, (std::vector<int32_t>{10, 10, 5, 5, 2}));
    EXPECT_EQ(g.frames, 2);
    EXPECT_EQ(g.geometries[1].T, 5);  // 5 frames into a subsampling block leave 2
    // With self_cond_layer 0 no mid-encoder logits are registered as a dump.
    for (const auto& [name, tensor] : g.dumps) EXPECT_NE(name, "enc.ctc.mid_logits");

    // C above T: one block, its pad columns masked, a zero pad of C - T frames.
    hp.subsample_layers.clear();
    g = g5::build_encoder_graph(ctx, l.m().weights, hp, 3, {});
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.geometries[0].n_blocks, 1);
    ASSERT_NE(g.geometries[0].zero_pad, nullptr);
    EXPECT_EQ(g.geometries[0].zero_pad->ne[1], 1);

    talvo::test::LogCapture log;
    hp.subsample_layers = {1};
    // One frame survives block 0 but halves to 0 at block 1, so no graph is built and a level-3
    // message names the block.
    g = g5::build_encoder_graph(ctx, l.m().weights, hp, 1, {});
    EXPECT_EQ(g.graph, nullptr);
    EXPECT_TRUE(
        log.contains("granite5_ctc encoder: audio too short — the sequence collapses to 0 "
                     "frames at subsampling block 1 (T_enc=1)",
                     3))
        << log.dump();
    // The context is freed here because encode below builds its own graph.
    ggml_free(ctx);

    // encode answers 4 for it.
    l.s().features.assign(static_cast<size_t>(t.input_dim()), 0.0f);
    g5::EncoderGraph ge;
    EXPECT_EQ(g5::encode(l.s(), l.m(), 1, {}, ge), TALVO_STATUS_GGUF_LOAD_ERROR);
}

TEST(Granite5CtcEncoder, HostTables) {
    // The expected row indices run down by one over five entries, ending at 3.
    EXPECT_EQ(g5::shaw_pos_rows(3, 5), (std::vector<int32_t>{7, 6, 5, 4, 3}));
    // Lengths 6 and 2 at T_g 6, C 4: two blocks each.
    const std::vector<float> m = g5::block_pad_mask(4, 6, {6, 2});
    ASSERT_EQ(m.size(), 2u * 2u * 16u);
    auto row = [&](int u, int blk, int q) {
        const float* r = m.data() + ((u * 2 + blk) * 16 + q * 4);
        return std::vector<float>(r, r + 4);
    };
    const float X = -1e30f;
    // For utterance 0 (length 6), block 0 is fully valid, while in block 1 only keys 4 and 5 are
    // real and 6 and 7 are pad.
    EXPECT_EQ(row(0, 0, 3), (std::vector<float>{0, 0, 0, 0}));
    EXPECT_EQ(row(0, 1, 0), (std::vector<float>{0, 0, X, X}));
    EXPECT_EQ(row(1, 0, 2), (std::vector<float>{0, 0, X, X}));
    // For utterance 1 (length 2), every key in block 1 lies past its end.
    EXPECT_EQ(row(1, 1, 1), (std::vector<float>{X, X, X, X}));
    // With no lengths, 3 frames at C 4 make one block whose column 3 is masked in every row.
    EXPECT_EQ(g5::block_pad_mask(4, 3, {}),
              std::vector<float>({0, 0, 0, X, 0, 0, 0, X, 0, 0, 0, X, 0, 0, 0, X}));
    // Lengths are clipped to T 3, giving rows 1 1 1, then 1 0 0, then 1 1 1.
    EXPECT_EQ(g5::frame_mask(3, {3, 1, 9}), (std::vector<float>{1, 1, 1, 1, 0, 0, 1, 1, 1}));
    // Lengths are halved down to the block's rate: 7 becomes 3 at T 5, then 1 at T 2. With no
    // lengths, each utterance gets the full rate.
    EXPECT_EQ(g5::upload_lengths(10, 5, 2, {10, 7}), (std::vector<int32_t>{5, 3}));
    EXPECT_EQ(g5::upload_lengths(10, 2, 2, {10, 7}), (std::vector<int32_t>{2, 1}));
    EXPECT_EQ(g5::upload_lengths(10, 5, 2, {}), (std::vector<int32_t>{5, 5}));
}

}  // namespace
