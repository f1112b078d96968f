/*
 * Checks the whisper graph builders against a double-precision reference and pins down their input
 * shapes and refusals. Each test loads a tiny compact model from a temporary file, builds a graph
 * on a fresh context from `WhisperGraphRunner`, allocates it, uploads inputs, computes, and
 * compares downloaded logits column by column. The decoder is exercised on five paths: cache-free,
 * over the KV cache in several window shapes, the persistent step graph, and the batched step
 * graph. Every path over the cache first runs the cross_kv graph, which fills the cross K/V rows
 * that later decoder graphs only read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arch/whisper/context.h"
#include "arch/whisper/graph.h"
#include "arch/whisper/model.h"
#include "backend.h"
#include "support/device_kind_seam.h"
#include "support/graph_harness.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_whisper.h"
#include "support/whisper_graph_fixture.h"
#include "support/whisper_reference.h"

namespace {

using talvo::test::LoadedWhisper;
using talvo::test::LogCapture;
using talvo::test::TempDir;
using talvo::test::TinyWhisper;
using talvo::test::Tol;
using talvo::test::WhisperGraphRunner;
namespace ref = talvo::test::ref;
namespace wh = talvo::whisper;
namespace wr = talvo::test::whisper_ref;
namespace tt = talvo::test;

// `kD` is the row count of every mel and encoder column here (`mel_in` has ne[0] 8), and `kV` is
// the row count of each logits column, used as the column stride.
constexpr int kD = 8;
constexpr int kV = 367;

// With the compact layout, `n_audio` sets the encoder position rows; the encoder test uses it to
// choose between reusing the weight and building a derived position tensor.
TinyWhisper tiny(int n_audio = 100, ggml_type conv = GGML_TYPE_F32) {
    TinyWhisper m;
    m.layout = TinyWhisper::Layout::Compact;
    m.n_audio = n_audio;
    m.conv_type = conv;
    return m;
}

// Seeded so the graph and the reference receive identical inputs on every run; values are uniform
// in [-scale, scale).
std::vector<float> uniform(size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// The reference array is column-major with ne[0] rows, so column `col` spans [col*rows,
// (col+1)*rows); with 367 rows, column 2 is elements 734 through 1100.
std::vector<double> ref_column(const ref::Array& a, int64_t col) {
    const int64_t rows = a.ne[0];
    return {a.v.begin() + col * rows, a.v.begin() + (col + 1) * rows};
}

// Subtracting the maximum before `exp` keeps the sum finite for large logits; each entry becomes x
// - max - log(sum exp(x - max)). Expects a non-empty vector.
std::vector<double> log_softmax(std::vector<double> v) {
    double mx = v[0];
    for (double x : v) mx = std::max(mx, x);
    double s = 0.0;
    for (double x : v) s += std::exp(x - mx);
    for (double& x : v) x = x - mx - std::log(s);
    return v;
}

// ---------------------------------------------------------------- encoder

TEST(WhisperGraphs, EncoderMatchesReference) {
    TempDir dir;
    const int frames = 40;
    const std::vector<float> mel = uniform(static_cast<size_t>(kD * frames), 7);
    // With 40 mel frames the encoder yields 20, so `n_audio` 20 matches the position table exactly
    // and 100 forces the derived tensor checked below.
    for (int n_audio : {100, 20}) {
        for (ggml_type conv : {GGML_TYPE_F32, GGML_TYPE_F16}) {
            const TinyWhisper tw = tiny(n_audio, conv);
            LoadedWhisper lm(tw, dir.file("m.gguf"));
            ASSERT_EQ(lm.status, TALVO_STATUS_OK);
            const ref::Array want =
                wr::encoder(wr::from_tiny(tw), ref::Array({kD, frames, 1, 1}, mel));
            for (bool flash : {true, false}) {
                SCOPED_TRACE(std::to_string(n_audio) + " " + ggml_type_name(conv) +
                             (flash ? " flash" : " plain"));
                WhisperGraphRunner run(lm.w());
                wh::EncoderGraph g = wh::build_encoder_graph(run.fresh(), lm.w().weights,
                                                             lm.w().hparams, frames, flash);
                ASSERT_NE(g.graph, nullptr);
                EXPECT_EQ(g.out->ne[0], kD);
                // The stride-2 second convolution halves the frame count, 40 to 20.
                EXPECT_EQ(g.out->ne[1], frames / 2);
                EXPECT_EQ(g.blocks.size(), 2u);
                if (n_audio == frames / 2) {
                    EXPECT_EQ(g.pos_emb, lm.w().weights.enc_pos_emb);
                } else {
                    EXPECT_STREQ(ggml_get_name(g.pos_emb), "enc.pos_emb");
                }
                ASSERT_TRUE(run.alloc(g.graph));
                tt::upload(g.mel_in, mel);
                ASSERT_TRUE(run.compute(g.graph));
                // F16 convolution weights lose precision, so the tolerance follows the conv type.
                EXPECT_TRUE(tt::all_close(tt::download(g.out), want.v,
                                          conv == GGML_TYPE_F16 ? Tol::F16 : Tol::F32));
            }
        }
    }
}

// ---------------------------------------------------------------- decoder paths

struct DecoderSetup {
    // kind 0: the machine's device; otherwise the model is loaded reporting it.
    explicit DecoderSetup(int32_t kind = 0)
        : seam(kind != 0 ? std::make_unique<tt::ScopedDeviceKind>(kind) : nullptr) {}
    TempDir dir;
    TinyWhisper tw = tiny();
    // Members initialise in declaration order, so the device-kind seam exists before `lm` loads
    // the model and the model sees the reported kind; `dir` and `tw` must likewise precede `lm`.
    std::unique_ptr<tt::ScopedDeviceKind> seam;
    LoadedWhisper lm{tw, dir.file("m.gguf")};
    wr::Model rm = wr::from_tiny(tw);
    const wh::Weights& w() const { return lm.w().weights; }
    const wh::Hparams& hp() const { return lm.w().hparams; }
    ggml_backend_t backend() const { return lm.w().backend.primary; }
};

// Frees the cache and the encoder output on every scope exit, including the early returns taken by
// failed ASSERTs.
struct CacheGuard {
    wh::KvCache kv;
    wh::EncoderOutput eo;
    ~CacheGuard() {
        wh::kv_cache_free(kv);
        wh::enc_out_free(eo);
    }
};

struct PathCase {
    bool flash;
    ggml_type cache;
    bool stale;  // cache rows outside the masks hold large values
};

std::string describe(const PathCase& c) {
    return std::string(c.flash ? "flash " : "plain ") + ggml_type_name(c.cache) +
           (c.stale ? " stale" : "");
}

class WhisperDecoderPaths : public testing::TestWithParam<PathCase> {};

// The logits of every position of one token sequence agree across the
// cache-free graph, the decoder over the cache (whole sequence, prompt then
// steps, padded windows) and the persistent step graph, and with the
// reference.
TEST_P(WhisperDecoderPaths, AgreeWithReference) {
    const PathCase c = GetParam();
    DecoderSetup s;
    ASSERT_EQ(s.lm.status, TALVO_STATUS_OK);
    // n_ctx 32 equals the model's max_target_positions, which the refusal test shows is 32.
    const int T_enc = 30, n = 7, n_ctx = 32;
    const std::vector<int32_t> tokens = {258, 259, 262, 265, 40, 300, 101};
    const std::vector<int64_t> ids(tokens.begin(), tokens.end());
    const std::vector<float> enc = uniform(static_cast<size_t>(kD * T_enc), 11);
    const ref::Array want = wr::decoder(s.rm, tokens, ref::Array({kD, T_enc, 1, 1}, enc));
    // The tolerance follows the cache type, since F16 cache rows round the keys and values.
    const Tol tol = c.cache == GGML_TYPE_F16 ? Tol::F16 : Tol::F32;
    auto expect_column = [&](const std::vector<float>& got, int64_t got_col, int pos) {
        EXPECT_TRUE(tt::all_close(tt::column(got, kV, got_col), ref_column(want, pos), tol))
            << "position " << pos;
    };
    WhisperGraphRunner run(s.lm.w());

    {  // (a) the cache-free graph with its causal mask
        wh::DecoderGraph g = wh::build_decoder_graph(run.fresh(), s.w(), s.hp(), n, T_enc, c.flash);
        ASSERT_NE(g.graph, nullptr);
        ASSERT_TRUE(run.alloc(g.graph));
        tt::upload_ints(g.token_ids, ids);
        tt::upload(g.encoder_out, enc);
        // `causal_mask(width, rows, offset)`; here a square 7 by 7 mask with no past tokens.
        tt::upload(g.causal_mask, tt::causal_mask(n, n, 0));
        ASSERT_TRUE(run.compute(g.graph));
        const std::vector<float> raw = tt::download(g.logits_raw);
        const std::vector<float> lp = tt::download(g.logits);
        for (int i = 0; i < n; ++i) {
            // Raw logits stay raw: the in-place softmax does not reach them.
            EXPECT_TRUE(tt::all_close(tt::column(raw, kV, i), ref_column(want, i), Tol::F32));
            // The log-softmax output is compared against the reference logits passed through the
            // local `log_softmax`.
            EXPECT_TRUE(
                tt::all_close(tt::column(lp, kV, i), log_softmax(ref_column(want, i)), Tol::F32));
        }
    }

    CacheGuard cg;
    ASSERT_TRUE(wh::kv_cache_init(cg.kv, s.backend(), n_ctx, T_enc, kD, 2, c.cache));
    wh::KvCache& kv = cg.kv;
    // The cross rows are rounded up: 30 encoder frames get 256 rows, so rows 30 through 255 exist
    // but must be masked.
    ASSERT_EQ(kv.n_audio_cap, 256);
    ASSERT_TRUE(wh::enc_out_init(cg.eo, s.backend(), kD, T_enc));
    tt::upload(cg.eo.tensor, enc);
    // Stale cross rows are written before the cross_kv graph, so rows past T_enc keep plus or
    // minus 1000 and only the cross mask keeps them out of attention.
    if (c.stale) {
        tt::fill(kv.k_cross, 1000.0f, 0, ggml_nelements(kv.k_cross));
        tt::fill(kv.v_cross, -1000.0f, 0, ggml_nelements(kv.v_cross));
    }
    {
        // Writes cross K/V for the 30 encoder frames into `kv`; every decoder graph below reads
        // them without recomputing.
        wh::DecoderGraph g =
            wh::build_cross_kv_graph(run.fresh(), s.w(), s.hp(), kv, cg.eo.tensor, T_enc);
        ASSERT_NE(g.graph, nullptr);
        ASSERT_TRUE(run.alloc(g.graph));
        ASSERT_TRUE(run.compute(g.graph));
    }
    // Each path starts from the same self-cache contents; in stale cases every unwritten row holds
    // plus or minus 1000, so a mask that admits one corrupts the logits visibly.
    auto reset_self = [&] {
        const float v = c.stale ? 1000.0f : 0.0f;
        tt::fill(kv.k_self, v, 0, ggml_nelements(kv.k_self));
        tt::fill(kv.v_self, -v, 0, ggml_nelements(kv.v_self));
    };
    // Tokens [first, first + count) at n_past = first; raw logits {V, count}.
    auto decode_kv = [&](int first, int count, int pad) {
        wh::DecoderGraph g = wh::build_decoder_kv_graph(run.fresh(), s.w(), s.hp(), kv, count,
                                                        first, T_enc, pad, false, c.flash);
        EXPECT_NE(g.graph, nullptr);
        if (g.graph == nullptr || !run.alloc(g.graph)) return std::vector<float>();
        tt::upload_ints(g.token_ids, {ids.begin() + first, ids.begin() + first + count});
        std::vector<int64_t> pos;
        for (int i = first; i < first + count; ++i) pos.push_back(i);
        // The position input has no field in `DecoderGraph` and is looked up by its tensor name.
        tt::upload_ints(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), pos);
        if (g.causal_mask != nullptr) {
            tt::upload(g.causal_mask,
                       tt::causal_mask(static_cast<int>(g.causal_mask->ne[0]), count, first));
        }
        // 256 is the rounded cross-row count of this cache; the mask admits the first T_enc rows
        // for each of the `count` tokens.
        if (g.cross_mask != nullptr) tt::upload(g.cross_mask, tt::cross_mask(256, count, T_enc));
        // With 30 frames under 256 rows, a cross mask must always be present.
        EXPECT_NE(g.cross_mask, nullptr);
        EXPECT_TRUE(run.compute(g.graph));
        return tt::download(g.logits_raw);
    };

    {  // (b) the whole sequence over the cache
        SCOPED_TRACE("whole sequence");
        reset_self();
        // pad 1 leaves the window at its exact size: 7 tokens at n_past 0.
        const std::vector<float> got = decode_kv(0, n, 1);
        for (int i = 0; i < n; ++i) expect_column(got, i, i);
    }
    // pad 32 widens each window to n_ctx, so masked self rows beyond the written ones are also
    // covered; each single-token step reads the rows written by earlier calls.
    for (int pad : {1, 32}) {  // (c) a prompt of k tokens, then one token at a time
        SCOPED_TRACE("pad " + std::to_string(pad));
        reset_self();
        const int k = 3;
        const std::vector<float> prompt = decode_kv(0, k, pad);
        for (int i = 0; i < k; ++i) expect_column(prompt, i, i);
        for (int i = k; i < n; ++i) expect_column(decode_kv(i, 1, pad), 0, i);
    }
    {  // (d) the persistent step graph, computed again for every token
        SCOPED_TRACE("persistent step");
        reset_self();
        // A fixed window of 16 covers all 7 positions; rows beyond i are closed by the self mask.
        const int window = 16;
        wh::StepGraph g =
            wh::build_step_graph(run.fresh(), s.w(), s.hp(), kv, window, T_enc, c.flash);
        ASSERT_NE(g.graph, nullptr);
        ASSERT_NE(g.cross_mask, nullptr);
        ASSERT_TRUE(run.alloc(g.graph));
        // The cross rows do not change between steps, so the cross mask is uploaded once.
        tt::upload(g.cross_mask, tt::cross_mask(256, 1, T_enc));
        for (int i = 0; i < n; ++i) {
            tt::upload_ints(g.token_ids, {ids[static_cast<size_t>(i)]});
            tt::upload_ints(g.pos_ids, {i});
            // `kv_idx` picks the self-cache row this step writes, and `row_mask(window, i + 1)`
            // admits the rows 0 through i written so far.
            tt::upload_ints(g.kv_idx, {i});
            tt::upload(g.self_mask, tt::row_mask(window, i + 1));
            ASSERT_TRUE(run.compute(g.graph));
            expect_column(tt::download(g.logits_raw), 0, i);
        }
    }
}

// Four clean cases cover flash and plain with F32 and F16 caches, and two stale cases pair flash
// with F32 and plain with F16.
INSTANTIATE_TEST_SUITE_P(
    Paths, WhisperDecoderPaths,
    testing::Values(PathCase{true, GGML_TYPE_F32, false}, PathCase{false, GGML_TYPE_F32, false},
                    PathCase{true, GGML_TYPE_F16, false}, PathCase{false, GGML_TYPE_F16, false},
                    PathCase{true, GGML_TYPE_F32, true}, PathCase{false, GGML_TYPE_F16, true}),
    [](const testing::TestParamInfo<PathCase>& i) {
        // gtest parameter names allow only letters, digits and underscores, so the spaces from
        // `describe` become underscores.
        std::string name = describe(i.param);
        for (char& ch : name) {
            if (ch == ' ') ch = '_';
        }
        return name;
    });

// (e) Three sequences of different content and encoder lengths stepped
// together agree with each sequence's own reference.
TEST(WhisperGraphs, BatchedStepMatchesReference) {
    // A GPU-class model, as the batched path has it, computing on the CPU.
    DecoderSetup s(talvo::DEVICE_KIND_METAL);
    ASSERT_EQ(s.lm.status, TALVO_STATUS_OK);
    // Confirms the seam took effect: the loaded backend reports a kind that is not CPU-class.
    ASSERT_FALSE(talvo::is_cpu_class_device(s.lm.w().backend.kind));
    const int n_seq = 3, T_max = 30, n = 5, n_ctx = 16, window = 8;
    // Each sequence's encoder length is at most T_max; shorter ones leave zero-filled, masked
    // rows.
    const int T_enc[n_seq] = {30, 20, 9};
    const std::vector<std::vector<int32_t>> tokens = {
        {258, 259, 262, 265, 40}, {258, 260, 261, 100, 7}, {258, 262, 300, 300, 3}};
    // Sequence q's encoder rows start at q*T_max*kD; for q = 2 that is offset 480, holding 72
    // values, with the rest of its 240 left at zero.
    std::vector<float> padded(static_cast<size_t>(kD * T_max * n_seq), 0.0f);
    std::vector<ref::Array> want;
    for (int q = 0; q < n_seq; ++q) {
        const std::vector<float> enc = uniform(static_cast<size_t>(kD * T_enc[q]), 20 + q);
        std::copy(enc.begin(), enc.end(), padded.begin() + q * T_max * kD);
        want.push_back(wr::decoder(s.rm, tokens[static_cast<size_t>(q)],
                                   ref::Array({kD, T_enc[q], 1, 1}, enc)));
    }
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        SCOPED_TRACE(ggml_type_name(type));
        CacheGuard cg;
        // n_ctx 16, 30 cross rows per sequence, 3 sequences; the refusal test shows 31 rows or a
        // window of 17 exceed this cache.
        ASSERT_TRUE(
            wh::kv_cache_init_batched(cg.kv, s.backend(), n_ctx, T_max, kD, 2, n_seq, type));
        wh::KvCache& kv = cg.kv;
        // Stale self rows beyond every window position.
        tt::fill(kv.k_self, 1000.0f, 0, ggml_nelements(kv.k_self));
        tt::fill(kv.v_self, -1000.0f, 0, ggml_nelements(kv.v_self));
        WhisperGraphRunner run(s.lm.w());
        {
            wh::DecoderGraph g =
                wh::build_cross_kv_graph_batched(run.fresh(), s.w(), s.hp(), kv, T_max, n_seq);
            ASSERT_NE(g.graph, nullptr);
            ASSERT_TRUE(run.alloc(g.graph));
            tt::upload(g.encoder_out, padded);
            ASSERT_TRUE(run.compute(g.graph));
        }
        wh::StepGraph g = wh::build_step_graph_batched(run.fresh(), s.w(), s.hp(), kv, window,
                                                       T_max, n_seq, true);
        ASSERT_NE(g.graph, nullptr);
        EXPECT_EQ(g.n_kv, window);
        EXPECT_EQ(g.n_seq, n_seq);
        ASSERT_TRUE(run.alloc(g.graph));
        std::vector<float> cross;
        for (int q = 0; q < n_seq; ++q) {
            // One row-mask column per sequence, each admitting its own T_enc of the T_max rows,
            // concatenated in sequence order.
            const std::vector<float> row = tt::row_mask(T_max, T_enc[q]);
            cross.insert(cross.end(), row.begin(), row.end());
        }
        tt::upload(g.cross_mask, cross);
        const Tol tol = type == GGML_TYPE_F16 ? Tol::F16 : Tol::F32;
        for (int i = 0; i < n; ++i) {
            // All sequences step in lockstep, so every position is i, and the same vector also
            // serves as the self-cache row index.
            std::vector<int64_t> tok, pos(n_seq, i);
            std::vector<float> self;
            for (int q = 0; q < n_seq; ++q) {
                tok.push_back(tokens[static_cast<size_t>(q)][static_cast<size_t>(i)]);
                const std::vector<float> row = tt::row_mask(window, i + 1);
                self.insert(self.end(), row.begin(), row.end());
            }
            tt::upload_ints(g.token_ids, tok);
            tt::upload_ints(g.pos_ids, pos);
            tt::upload_ints(g.kv_idx, pos);
            tt::upload(g.self_mask, self);
            ASSERT_TRUE(run.compute(g.graph));
            const std::vector<float> got = tt::download(g.logits_raw);
            for (int q = 0; q < n_seq; ++q) {
                // Logits column q belongs to sequence q and is checked against that sequence's own
                // reference at position i.
                EXPECT_TRUE(tt::all_close(tt::column(got, kV, q),
                                          ref_column(want[static_cast<size_t>(q)], i), tol))
                    << "sequence " << q << " position " << i;
            }
        }
    }
}

// ---------------------------------------------------------------- inputs and refusals

TEST(WhisperGraphs, InputPresence) {
    DecoderSetup s;
    ASSERT_EQ(s.lm.status, TALVO_STATUS_OK);
    WhisperGraphRunner run(s.lm.w());
    // A single token needs no causal mask; two tokens get one of width 2.
    EXPECT_EQ(wh::build_decoder_graph(run.fresh(), s.w(), s.hp(), 1, 10, true).causal_mask,
              nullptr);
    wh::DecoderGraph two = wh::build_decoder_graph(run.fresh(), s.w(), s.hp(), 2, 10, true);
    ASSERT_NE(two.causal_mask, nullptr);
    EXPECT_EQ(two.causal_mask->ne[0], 2);

    const struct {
        int n_ctx, n_audio, T_enc, n_tokens, n_past, pad;
        // Expected widths are from the shown cases: a pad of 32 widens the causal mask to 32,
        // capped at n_ctx (20 in the second case), and cross rows round up to multiples of 256
        // (100 to 256, 1500 to 1536).
        int64_t causal0, causal1, cross0;  // 0: input absent
    } cases[] = {
        {32, 100, 100, 5, 0, 32, 32, 5, 256},   // the padded window
        {20, 100, 100, 5, 0, 32, 20, 5, 256},   // capped at n_ctx
        {32, 100, 100, 1, 4, 1, 0, 0, 256},     // one token, no padding: no causal mask
        {32, 100, 100, 1, 4, 32, 32, 1, 256},   // one token in a padded window
        {32, 1500, 1500, 2, 0, 1, 2, 2, 1536},  // 1500 frames: 1536 cross rows
        {32, 1536, 1536, 2, 0, 1, 2, 2, 0},     // no hidden cross rows: no cross mask
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.n_ctx) + "/" + std::to_string(c.T_enc) + "/" +
                     std::to_string(c.n_tokens));
        CacheGuard cg;
        ASSERT_TRUE(
            wh::kv_cache_init(cg.kv, s.backend(), c.n_ctx, c.n_audio, kD, 2, GGML_TYPE_F16));
        // True in the ninth argument leaves `logits` null and makes `out` the raw logits, as the
        // next two expectations require.
        wh::DecoderGraph g = wh::build_decoder_kv_graph(
            run.fresh(), s.w(), s.hp(), cg.kv, c.n_tokens, c.n_past, c.T_enc, c.pad, true, true);
        ASSERT_NE(g.graph, nullptr);
        EXPECT_EQ(g.logits, nullptr);
        EXPECT_EQ(g.out, g.logits_raw);
        // The causal mask is absent only for one token with pad 1.
        if (c.causal0 == 0) {
            EXPECT_EQ(g.causal_mask, nullptr);
        } else {
            ASSERT_NE(g.causal_mask, nullptr);
            EXPECT_EQ(g.causal_mask->ne[0], c.causal0);
            EXPECT_EQ(g.causal_mask->ne[1], c.causal1);
        }
        // The cross mask is absent only when the rounded cross rows equal T_enc, as in the
        // 1536-frame case.
        if (c.cross0 == 0) {
            EXPECT_EQ(g.cross_mask, nullptr);
        } else {
            ASSERT_NE(g.cross_mask, nullptr);
            EXPECT_EQ(g.cross_mask->ne[0], c.cross0);
            EXPECT_EQ(g.cross_mask->ne[1], c.n_tokens);
        }
        // The step graph's context replaces the one above.
        wh::StepGraph st =
            wh::build_step_graph(run.fresh(), s.w(), s.hp(), cg.kv, 8, c.T_enc, true);
        ASSERT_NE(st.graph, nullptr);
        // The self mask width equals the window passed to the step builder, 8, whatever the cache
        // size.
        EXPECT_EQ(st.self_mask->ne[0], 8);
        if (c.cross0 == 0) {
            EXPECT_EQ(st.cross_mask, nullptr);
        } else {
            ASSERT_NE(st.cross_mask, nullptr);
            EXPECT_EQ(st.cross_mask->ne[0], c.cross0);
        }
    }

    // A 30 s window: 3000 frames, 1500 encoder frames.
    TempDir dir;
    LoadedWhisper big(tiny(1500), dir.file("big.gguf"));
    ASSERT_EQ(big.status, TALVO_STATUS_OK);
    WhisperGraphRunner run2(big.w());
    wh::EncoderGraph e =
        wh::build_encoder_graph(run2.fresh(), big.w().weights, big.w().hparams, 3000, true);
    ASSERT_NE(e.graph, nullptr);
    // The stride-2 conv halves 3000 mel frames to 1500 encoder frames, matching the 1500 position
    // rows loaded here.
    EXPECT_EQ(e.out->ne[1], 1500);
    EXPECT_EQ(e.mel_in->ne[0], 8);
    EXPECT_EQ(e.mel_in->ne[1], 3000);
}

TEST(WhisperGraphs, Refusals) {
    DecoderSetup s;
    ASSERT_EQ(s.lm.status, TALVO_STATUS_OK);
    WhisperGraphRunner run(s.lm.w());
    CacheGuard cg;
    ASSERT_TRUE(wh::kv_cache_init(cg.kv, s.backend(), 32, 100, kD, 2, GGML_TYPE_F16));
    ASSERT_TRUE(wh::enc_out_init(cg.eo, s.backend(), kD, 100));
    CacheGuard batched;
    ASSERT_TRUE(
        wh::kv_cache_init_batched(batched.kv, s.backend(), 16, 30, kD, 2, 3, GGML_TYPE_F16));
    // A default-constructed cache stands for no cache at all in the refusal cases.
    const wh::KvCache empty;
    const wh::KvCache& kv = cg.kv;
    const wh::KvCache& bkv = batched.kv;
    const struct Case {
        const char* what;
        std::function<bool()> builds;  // true when a graph came out
        std::string message;           // empty: refused silently
    } cases[] = {
        {"encoder, no frames",
         [&] { return wh::build_encoder_graph(run.fresh(), s.w(), s.hp(), 0, true).graph; },
         "whisper encoder: invalid arg (ctx="},
        {"encoder, no context",
         [&] { return wh::build_encoder_graph(nullptr, s.w(), s.hp(), 40, true).graph; },
         "whisper encoder: invalid arg (ctx=(nil), n_mel_frames=40)"},
        {"encoder, odd frames",
         [&] { return wh::build_encoder_graph(run.fresh(), s.w(), s.hp(), 3001, true).graph; },
         "whisper encoder: n_mel_frames=3001 must be even (stride-2 conv2 would produce fractional "
         "T_enc)"},
        {"encoder, T_enc above the maximum",
         [&] { return wh::build_encoder_graph(run.fresh(), s.w(), s.hp(), 202, true).graph; },
         "whisper encoder: T_enc=101 exceeds max_source_positions=100"},
        {"decoder, no tokens",
         [&] { return wh::build_decoder_graph(run.fresh(), s.w(), s.hp(), 0, 10, true).graph; },
         "whisper decoder: invalid arg (ctx="},
        {"decoder, seq_len above Tt",
         [&] { return wh::build_decoder_graph(run.fresh(), s.w(), s.hp(), 33, 10, true).graph; },
         "whisper decoder: seq_len=33 exceeds max_target_positions=32"},
        {"cross_kv, no encoder output",
         [&] {
             return wh::build_cross_kv_graph(run.fresh(), s.w(), s.hp(), kv, nullptr, 10).graph;
         },
         "whisper cross_kv: invalid arg ("},
        {"cross_kv, T_enc above the cache rows",
         [&] {
             // 257 frames exceed the 256 cross rows this cache rounded 100 up to.
             return wh::build_cross_kv_graph(run.fresh(), s.w(), s.hp(), kv, cg.eo.tensor, 257)
                 .graph;
         },
         "whisper cross_kv: invalid arg ("},
        {"cross_kv, no cache",
         [&] {
             return wh::build_cross_kv_graph(run.fresh(), s.w(), s.hp(), empty, cg.eo.tensor, 10)
                 .graph;
         },
         "whisper cross_kv: invalid arg ("},
        {"decoder_kv, n_kv above n_ctx",
         [&] {
             // n_past 30 plus 3 tokens gives n_kv 33, one over n_ctx 32.
             return wh::build_decoder_kv_graph(run.fresh(), s.w(), s.hp(), kv, 3, 30, 100, 1, false,
                                               true)
                 .graph;
         },
         "whisper decoder_kv: n_kv=33 exceeds n_ctx=32"},
        {"decoder_kv, no tokens",
         [&] {
             return wh::build_decoder_kv_graph(run.fresh(), s.w(), s.hp(), kv, 0, 0, 100, 1, false,
                                               true)
                 .graph;
         },
         "whisper decoder_kv: invalid arg (ctx="},
        {"decoder_kv, no cache",
         [&] {
             return wh::build_decoder_kv_graph(run.fresh(), s.w(), s.hp(), empty, 1, 0, 100, 1,
                                               false, true)
                 .graph;
         },
         "whisper decoder_kv: invalid arg (ctx="},
        {"step, max_n_kv above n_ctx",
         [&] { return wh::build_step_graph(run.fresh(), s.w(), s.hp(), kv, 33, 100, true).graph; },
         "whisper step: max_n_kv=33 exceeds kv_cache.n_ctx=32"},
        {"step, no window",
         [&] { return wh::build_step_graph(run.fresh(), s.w(), s.hp(), kv, 0, 100, true).graph; },
         "whisper step: invalid arg (max_n_kv=0, T_enc=100)"},
        {"batched cross_kv, no sequences",
         [&] {
             return wh::build_cross_kv_graph_batched(run.fresh(), s.w(), s.hp(), bkv, 30, 0).graph;
         },
         ""},
        {"batched cross_kv, no frames",
         [&] {
             return wh::build_cross_kv_graph_batched(run.fresh(), s.w(), s.hp(), bkv, 0, 3).graph;
         },
         ""},
        {"batched cross_kv, no context",
         [&] { return wh::build_cross_kv_graph_batched(nullptr, s.w(), s.hp(), bkv, 30, 3).graph; },
         ""},
        {"batched cross_kv, more rows than the cache",
         [&] {
             // 31 frames exceed the 30 cross rows per sequence in the batched cache.
             return wh::build_cross_kv_graph_batched(run.fresh(), s.w(), s.hp(), bkv, 31, 3).graph;
         },
         ""},
        {"batched step, no window",
         [&] {
             return wh::build_step_graph_batched(run.fresh(), s.w(), s.hp(), bkv, 0, 30, 3, true)
                 .graph;
         },
         ""},
        {"batched step, no frames",
         [&] {
             return wh::build_step_graph_batched(run.fresh(), s.w(), s.hp(), bkv, 8, 0, 3, true)
                 .graph;
         },
         ""},
        {"batched step, no sequences",
         [&] {
             return wh::build_step_graph_batched(run.fresh(), s.w(), s.hp(), bkv, 8, 30, 0, true)
                 .graph;
         },
         ""},
        {"batched step, window above the cache",
         [&] {
             // A window of 17 exceeds the batched cache's n_ctx of 16.
             return wh::build_step_graph_batched(run.fresh(), s.w(), s.hp(), bkv, 17, 30, 3, true)
                 .graph;
         },
         ""},
        {"batched step, flash off",
         [&] {
             // The only batched refusal that logs an error.
             return wh::build_step_graph_batched(run.fresh(), s.w(), s.hp(), bkv, 8, 30, 3, false)
                 .graph;
         },
         "whisper step(batched): requires flash path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh capture per case keeps one case's log lines out of the next case's check.
        LogCapture log;
        EXPECT_FALSE(c.builds());
        if (c.message.empty()) {
            // A silent refusal must log nothing at all, not merely no error.
            EXPECT_TRUE(log.lines().empty()) << log.dump();
        } else {
            // Messages ending in "(ctx=" or "(" are prefixes, since the rest of the logged line
            // varies.
            EXPECT_TRUE(log.contains(c.message, TALVO_LOG_ERROR)) << log.dump();
        }
    }
    // The refused batched step still reports its window and sequence count.
    wh::StepGraph off =
        wh::build_step_graph_batched(run.fresh(), s.w(), s.hp(), bkv, 8, 30, 3, false);
    EXPECT_EQ(off.n_kv, 8);
    EXPECT_EQ(off.n_seq, 3);
    EXPECT_EQ(off.logits_raw, nullptr);
}

}  // namespace
