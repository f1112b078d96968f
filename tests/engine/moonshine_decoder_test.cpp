// moonshine decoder graphs over the key/value cache: the plain-loop
// reference, prefill against step by step against the reused step graph,
// the batched step graph row by row against single sequences, and the cache
// and builder refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "arch/encdec/decoder.h"
#include "arch/moonshine/decoder.h"
#include "graph/compute.h"
#include "graph/ops.h"
#include "parallel.h"
#include "support/graph_harness.h"
#include "support/log_capture.h"
#include "support/moonshine_reference.h"
#include "support/temp_dir.h"
#include "support/tiny_moonshine.h"

namespace {

namespace ms = talvo::moonshine;
namespace ref = talvo::test::ref;
using talvo::test::LogCapture;
using talvo::test::TempDir;
using talvo::test::TinyMoonshine;
using talvo::test::Tol;

// Reads the whole tensor as float, so it is only meaningful for F32 tensors; the four extents are
// kept as they are, so the reference sees the backend layout unchanged.
ref::Array array_of(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return ref::Array({t->ne[0], t->ne[1], t->ne[2], t->ne[3]}, v);
}

// Seeded mt19937, so the same seed always gives the same values; each test relies on this to
// rebuild identical encoder outputs.
std::vector<float> uniform(size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    return v;
}

// A loaded tiny model (F32 weights), a scheduler over its backends and a cache.
struct Rig {
    // Holds the written model file for as long as the rig exists.
    TempDir dir;
    std::unique_ptr<ms::MoonshineModel> model;
    ggml_backend_sched_t sched = nullptr;
    // Freed in the destructor and by every init, so each init starts from an empty cache.
    ms::KvCache cache;
    // Only one tensor context is alive at a time; fresh() replaces it.
    ggml_context* ctx = nullptr;

    // A failed load only records an EXPECT failure and leaves model null, which is why each test
    // starts with ASSERT_TRUE(rig.model); the scheduler and its thread count are set up only when
    // the step before them succeeded.
    explicit Rig(const TinyMoonshine& m) {
        talvo_model* raw = nullptr;
        EXPECT_EQ(talvo::test::load_moonshine(m.write(dir.file("m.gguf")), &raw), TALVO_STATUS_OK);
        model.reset(static_cast<ms::MoonshineModel*>(raw));
        if (model) talvo::ensure_scheduler(sched, model->backend.backends, 16384, nullptr);
        if (sched != nullptr) talvo::set_backend_threads(sched, 1);
    }
    // The cache goes first, then the tensor context, then the scheduler.
    ~Rig() {
        ms::kv_cache_free(cache);
        if (ctx != nullptr) ggml_free(ctx);
        if (sched != nullptr) ggml_backend_sched_free(sched);
    }
    const ms::Hparams& hp() const { return model->hparams; }
    const ms::Weights& w() const { return model->weights; }
    int d() const { return hp().dec_d_model; }

    // Freeing the previous context makes every tensor and graph built from it dangling, so a
    // caller must be done with one graph before it builds the next.
    ggml_context* fresh() {
        if (ctx != nullptr) ggml_free(ctx);
        ctx = talvo::new_tensor_context(16u << 20);
        return ctx;
    }
    // n_seq 1 selects the plain cache; any other count selects the batched form with n_seq
    // sequences side by side.
    bool init(int n_ctx, int T, ggml_type type, int n_seq = 1) {
        ms::kv_cache_free(cache);
        return n_seq == 1 ? ms::kv_cache_init(cache, model->backend.primary, n_ctx, T, d(),
                                              hp().dec_n_layers, type)
                          : ms::kv_cache_init_batched(cache, model->backend.primary, n_ctx, T, d(),
                                                      hp().dec_n_layers, n_seq, type);
    }
    // Inputs can only be written after allocation, because tensors have no backend memory before
    // it; that is why fill runs between alloc and compute. The ASSERTs return only from this
    // helper, not from the calling test.
    void compute(ggml_cgraph* g, const std::function<void()>& fill) {
        ggml_backend_sched_reset(sched);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g));
        fill();
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, g), GGML_STATUS_SUCCESS);
    }
    // Cross rows of one encoder output [d, T].
    void cross(const std::vector<float>& enc, int T) {
        // Writes the cross-attention keys and values of one encoder output into the cache; a
        // decode with the same T must come after it.
        const ms::CrossKvGraph g = ms::build_cross_kv_graph(fresh(), w(), hp(), cache, T);
        ASSERT_NE(g.graph, nullptr);
        compute(g.graph, [&] {
            ggml_backend_tensor_set(g.encoder_out, enc.data(), 0, enc.size() * sizeof(float));
        });
    }
    // Log-probabilities [V, n] of n tokens at n_past through the decoder graph.
    std::vector<float> decode(const std::vector<int32_t>& tokens, int n_past, int T, bool flash) {
        const int n = static_cast<int>(tokens.size());
        const ms::DecoderGraph g =
            ms::build_decoder_kv_graph(fresh(), w(), hp(), cache, n, n_past, T, false, flash);
        EXPECT_NE(g.graph, nullptr);
        if (g.graph == nullptr) return {};
        compute(g.graph, [&] {
            std::vector<int32_t> pos(static_cast<size_t>(n));
            // Positions continue from n_past: one token at n_past 5 gets position 5.
            for (int i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = n_past + i;
            ggml_backend_tensor_set(g.token_ids, tokens.data(), 0, tokens.size() * 4);
            ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * 4);
            // The builder supplies this input only when several tokens are decoded at once;
            // single-token graphs have none (see MaskInputOnlyForSeveralTokens).
            if (g.causal_mask != nullptr) {
                std::vector<float> mask;
                talvo::encdec::causal_mask(mask, n_past, n);
                // Negative entries become -inf and all others 0, so a masked key gets exactly zero
                // attention weight rather than a small one.
                for (float& v : mask) v = v < 0.0f ? -INFINITY : 0.0f;
                ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * 4);
            }
        });
        std::vector<float> out(static_cast<size_t>(ggml_nelements(g.logits)));
        ggml_backend_tensor_get(g.logits, out.data(), 0, out.size() * sizeof(float));
        return out;
    }
    // The head is the same array as the token embedding, so the reference ties output projection
    // to input embedding; the order of the per-layer entries must match the order of fields in the
    // reference layer struct.
    ref::DecoderRef reference() const {
        ref::DecoderRef r;
        r.token_embd = r.head = array_of(w().token_embd);
        r.final_norm = array_of(w().dec_final_norm);
        for (const ms::DecoderLayerWeights& l : w().dec_layers) {
            r.layers.push_back({array_of(l.norm_self), array_of(l.self_q), array_of(l.self_k),
                                array_of(l.self_v), array_of(l.self_out), array_of(l.norm_cross),
                                array_of(l.cross_q), array_of(l.cross_k), array_of(l.cross_v),
                                array_of(l.cross_out), array_of(l.norm_ffn), array_of(l.fc1_w),
                                array_of(l.fc1_b), array_of(l.fc2_w), array_of(l.fc2_b)});
        }
        return r;
    }
    std::vector<double> expected(const std::vector<float>& enc, int T,
                                 const std::vector<int32_t>& tokens) const {
        // The head dim here is the unpadded d / heads, so a model with padded heads must still
        // match this unpadded reference.
        const int64_t hd = d() / hp().dec_n_heads;
        const ref::Array logits = ref::rotary_decoder_logits(
            reference(), ref::Array({d(), T, 1, 1}, enc), tokens, hp().dec_n_heads,
            talvo::rotary_dims(hd, hp().partial_rotary_factor), hp().rope_theta);
        return ref::log_softmax(logits).v;
    }
};

// Encoder and decoder share the head count; the stem is d channels, then 8, then d again; the
// decoder's feed-forward width equals d.
TinyMoonshine two_layers(int d = 16, int heads = 2, int pad = 0) {
    TinyMoonshine m;
    m.dec_layers = 2;
    m.d_model = d;
    m.channels = {d, 8, d};
    m.enc_heads = heads;
    m.dec_heads = heads;
    m.dec_ffn = d;
    m.pad_head_dim = pad;
    m.scale = 0.4f;
    return m;
}

// No bounds check: first + count must stay within v.size() / width. For example, rows(want, 5, 1,
// V) is elements [5V, 6V).
template <class T>
std::vector<T> rows(const std::vector<T>& v, size_t first, size_t count, size_t width) {
    return {v.begin() + static_cast<ptrdiff_t>(first * width),
            v.begin() + static_cast<ptrdiff_t>((first + count) * width)};
}

// Normalizes over the whole vector, so callers pass exactly one row of V raw logits.
std::vector<float> log_softmax(const std::vector<float>& v) {
    const ref::Array a = ref::log_softmax(ref::Array({static_cast<int64_t>(v.size()), 1, 1, 1}, v));
    return {a.v.begin(), a.v.end()};
}

// The first five go in one prefill call; the sixth is decoded alone against the cached rows.
const std::vector<int32_t> kTokens = {1, 7, 3, 12, 5, 9};

TEST(MoonshineDecoder, MatchesThePlainLoopReference) {
    // hd 8 (6 rotated values), and hd 20 padded to 24 with the scale of 20.
    struct Case {
        int d, heads, pad;
    };
    // The second case has d 40 over 2 heads, giving hd 20, which pad multiple 8 raises to 24.
    for (const Case c : {Case{16, 2, 0}, Case{40, 2, 8}}) {
        SCOPED_TRACE(c.d);
        Rig rig(two_layers(c.d, c.heads, c.pad));
        ASSERT_TRUE(rig.model);
        const int T = 7;
        const std::vector<float> enc = uniform(static_cast<size_t>(c.d * T), 3);
        // The cache is sized to the model's largest position, so every call below fits.
        ASSERT_TRUE(rig.init(rig.hp().max_position_embeddings, T, GGML_TYPE_F32));
        rig.cross(enc, T);
        const std::vector<double> want = rig.expected(enc, T, kTokens);
        const size_t V = static_cast<size_t>(rig.model->hparams.vocab_size);
        // The flash path is compared at F16 tolerance and the softmax path at F32.
        for (bool flash : {false, true}) {
            SCOPED_TRACE(flash);
            const std::vector<float> five =
                rig.decode({kTokens.begin(), kTokens.begin() + 5}, 0, T, flash);
            EXPECT_TRUE(
                talvo::test::all_close(five, rows(want, 0, 5, V), flash ? Tol::F16 : Tol::F32));
            // This call reads the five rows cached by the call before it, so it checks that the
            // cache carries state between graphs.
            const std::vector<float> sixth = rig.decode({kTokens[5]}, 5, T, flash);
            EXPECT_TRUE(
                talvo::test::all_close(sixth, rows(want, 5, 1, V), flash ? Tol::F16 : Tol::F32));
        }
    }
}

TEST(MoonshineDecoder, PrefillEqualsStepByStepEqualsTheStepGraph) {
    Rig rig(two_layers());
    ASSERT_TRUE(rig.model);
    const int T = 9, n = static_cast<int>(kTokens.size());
    const size_t V = static_cast<size_t>(rig.hp().vocab_size);
    const std::vector<float> enc = uniform(static_cast<size_t>(rig.d() * T), 5);
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        for (bool flash : {false, true}) {
            SCOPED_TRACE(std::string(ggml_type_name(type)) + (flash ? " flash" : " softmax"));
            // Only an F32 cache without flash gets the F32 tolerance; an F16 cache or the flash
            // path gets F16.
            const Tol tol = type == GGML_TYPE_F32 && !flash ? Tol::F32 : Tol::F16;
            ASSERT_TRUE(rig.init(rig.hp().max_position_embeddings, T, type));
            rig.cross(enc, T);
            const std::vector<float> prefill = rig.decode(kTokens, 0, T, flash);
            ASSERT_EQ(prefill.size(), V * kTokens.size());

            // Each of the three passes reinitializes the cache and refills the cross rows, so no
            // pass sees self-attention rows written by another.
            ASSERT_TRUE(rig.init(rig.hp().max_position_embeddings, T, type));
            rig.cross(enc, T);
            // Step i decodes one token at n_past i, reading rows 0..i-1 written by the earlier
            // steps.
            for (int i = 0; i < n; ++i) {
                const std::vector<float> one =
                    rig.decode({kTokens[static_cast<size_t>(i)]}, i, T, flash);
                EXPECT_TRUE(talvo::test::all_close(one, rows(prefill, i, 1, V), tol)) << i;
            }

            // One step graph over a 32-row window, recomputed with mask updates.
            ASSERT_TRUE(rig.init(rig.hp().max_position_embeddings, T, type));
            rig.cross(enc, T);
            // One graph sized for 32 key rows, built and allocated once; each step only rewrites
            // its inputs. 32 covers all six tokens.
            const ms::StepGraph g =
                ms::build_step_graph(rig.fresh(), rig.w(), rig.hp(), rig.cache, 32, T, flash);
            ASSERT_NE(g.graph, nullptr);
            ggml_backend_sched_reset(rig.sched);
            ASSERT_TRUE(ggml_backend_sched_alloc_graph(rig.sched, g.graph));
            // Starts fully masked; step i unmasks slot i and leaves it open, so step i attends to
            // slots 0..i. The mask is F16, so 2 bytes per element.
            std::vector<ggml_fp16_t> mask(32, ggml_fp32_to_fp16(-INFINITY));
            for (int i = 0; i < n; ++i) {
                const int32_t tok = kTokens[static_cast<size_t>(i)];
                const int64_t slot = i;
                mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
                ggml_backend_tensor_set(g.token_ids, &tok, 0, 4);
                ggml_backend_tensor_set(g.pos_ids, &i, 0, 4);
                // kv_idx is int64 (8 bytes) and names the cache row this step writes; here the row
                // equals the position.
                ggml_backend_tensor_set(g.kv_idx, &slot, 0, 8);
                ggml_backend_tensor_set(g.self_mask, mask.data(), 0, mask.size() * 2);
                ASSERT_EQ(ggml_backend_sched_graph_compute(rig.sched, g.graph),
                          GGML_STATUS_SUCCESS);
                std::vector<float> logits(V);
                // The step graph returns raw logits, so log_softmax is applied before the
                // comparison with the prefill log-probabilities.
                ggml_backend_tensor_get(g.logits, logits.data(), 0, V * 4);
                EXPECT_TRUE(
                    talvo::test::all_close(log_softmax(logits), rows(prefill, i, 1, V), tol))
                    << i;
                // argmax_first takes the first index on ties, so the graph's argmax must break
                // ties the same way.
                int32_t arg = -1;
                ggml_backend_tensor_get(g.argmax, &arg, 0, 4);
                EXPECT_EQ(arg, talvo::argmax_first(logits.data(), static_cast<int64_t>(V)));
            }
        }
    }
}

// Three sequences with encoder lengths 6, 11 and 3 each run five steps, first alone and then side
// by side in one batched step graph; row s of each batched step must equal step i of sequence s
// alone.
TEST(MoonshineDecoder, BatchedStepRowsEqualEachSequenceAlone) {
    Rig rig(two_layers());
    ASSERT_TRUE(rig.model);
    const int d = rig.d(), S = 3, n_kv = 64, steps = 5;
    const size_t V = static_cast<size_t>(rig.hp().vocab_size);
    const std::vector<int> lengths = {6, 11, 3};
    const int T_max = 11;
    std::vector<std::vector<float>> enc;
    for (int s = 0; s < S; ++s) {
        // Seeds 10, 11 and 12 give each sequence a different encoder output.
        enc.push_back(uniform(static_cast<size_t>(d * lengths[static_cast<size_t>(s)]), 10 + s));
    }
    const std::vector<std::vector<int32_t>> tokens = {
        {1, 4, 6, 8, 10}, {1, 3, 3, 9, 2}, {1, 15, 0, 7, 11}};
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        SCOPED_TRACE(ggml_type_name(type));
        // Each sequence alone through one-token decoder graphs.
        std::vector<std::vector<float>> alone(S);
        for (int s = 0; s < S; ++s) {
            const int T = lengths[static_cast<size_t>(s)];
            ASSERT_TRUE(rig.init(rig.hp().max_position_embeddings, T, type));
            rig.cross(enc[static_cast<size_t>(s)], T);
            for (int i = 0; i < steps; ++i) {
                const std::vector<float> lp = rig.decode(
                    {tokens[static_cast<size_t>(s)][static_cast<size_t>(i)]}, i, T, true);
                alone[static_cast<size_t>(s)].insert(alone[static_cast<size_t>(s)].end(),
                                                     lp.begin(), lp.end());
            }
        }
        // Together; the padded frames hold garbage the cross mask must hide.
        ASSERT_TRUE(rig.init(n_kv, T_max, type, S));
        EXPECT_EQ(rig.cache.n_seq, S);
        {
            const ms::CrossKvGraph g = ms::build_cross_kv_graph_batched(
                rig.fresh(), rig.w(), rig.hp(), rig.cache, T_max, S);
            ASSERT_NE(g.graph, nullptr);
            // Noise at five times the usual scale fills every frame; then the real frames of
            // sequence s are copied to the start of its block at s * T_max * d. Sequence 2, for
            // example, fills frames 22..24, and frames 25..32 keep the noise.
            std::vector<float> padded = uniform(static_cast<size_t>(S * T_max * d), 99, 5.0f);
            for (int s = 0; s < S; ++s) {
                std::copy(enc[static_cast<size_t>(s)].begin(), enc[static_cast<size_t>(s)].end(),
                          padded.begin() + s * T_max * d);
            }
            rig.compute(g.graph, [&] {
                ggml_backend_tensor_set(g.encoder_out, padded.data(), 0, padded.size() * 4);
            });
        }
        const ms::StepGraph g = ms::build_step_graph_batched(rig.fresh(), rig.w(), rig.hp(),
                                                             rig.cache, n_kv, T_max, S, true);
        ASSERT_NE(g.graph, nullptr);
        // Laid out as one run of n_kv entries per sequence, with sequence s starting at s * n_kv.
        std::vector<ggml_fp16_t> self_mask(static_cast<size_t>(n_kv * S),
                                           ggml_fp32_to_fp16(-INFINITY));
        std::vector<ggml_fp16_t> cross_mask(static_cast<size_t>(T_max * S),
                                            ggml_fp32_to_fp16(-INFINITY));
        // Only frames t < lengths[s] are opened: sequence 0 opens frames 0..5 of its block and
        // frames 6..10 stay -inf.
        for (int s = 0; s < S; ++s) {
            for (int t = 0; t < lengths[static_cast<size_t>(s)]; ++t) {
                cross_mask[static_cast<size_t>(s * T_max + t)] = ggml_fp32_to_fp16(0.0f);
            }
        }
        for (int i = 0; i < steps; ++i) {
            // All sequences share position i and slot i in this test; only the tokens differ.
            std::vector<int32_t> tok(S), pos(S, i);
            std::vector<int64_t> slots(S, i);
            for (int s = 0; s < S; ++s) {
                tok[static_cast<size_t>(s)] =
                    tokens[static_cast<size_t>(s)][static_cast<size_t>(i)];
                // self_mask lives outside the step loop, so opened slots stay open and step i sees
                // slots 0..i of each sequence.
                self_mask[static_cast<size_t>(s * n_kv + i)] = ggml_fp32_to_fp16(0.0f);
            }
            // rig.compute resets and reallocates on every step, unlike the single-sequence step
            // test, which allocated once.
            rig.compute(g.graph, [&] {
                ggml_backend_tensor_set(g.token_ids, tok.data(), 0, tok.size() * 4);
                ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * 4);
                ggml_backend_tensor_set(g.kv_idx, slots.data(), 0, slots.size() * 8);
                ggml_backend_tensor_set(g.self_mask, self_mask.data(), 0, self_mask.size() * 2);
                ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, cross_mask.size() * 2);
            });
            std::vector<float> logits(V * S);
            ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * 4);
            for (int s = 0; s < S; ++s) {
                // The one-sequence reference also used the flash path, so F16 tolerance covers
                // both.
                EXPECT_TRUE(talvo::test::all_close(log_softmax(rows(logits, s, 1, V)),
                                                   rows(alone[static_cast<size_t>(s)], i, 1, V),
                                                   Tol::F16))
                    << "sequence " << s << " step " << i;
            }
        }
    }
}

TEST(MoonshineDecoder, MaskInputOnlyForSeveralTokens) {
    Rig rig(two_layers());
    ASSERT_TRUE(rig.model);
    ASSERT_TRUE(rig.init(40, 5, GGML_TYPE_F32));
    // With one token there is no mask input, and final is the argmax tensor.
    const ms::DecoderGraph one =
        ms::build_decoder_kv_graph(rig.fresh(), rig.w(), rig.hp(), rig.cache, 1, 3, 5, true, true);
    ASSERT_NE(one.graph, nullptr);
    EXPECT_EQ(one.causal_mask, nullptr);
    ASSERT_NE(one.argmax, nullptr);
    EXPECT_EQ(one.final, one.argmax);
    const ms::DecoderGraph two =
        ms::build_decoder_kv_graph(rig.fresh(), rig.w(), rig.hp(), rig.cache, 2, 3, 5, false, true);
    ASSERT_NE(two.causal_mask, nullptr);
    EXPECT_EQ(two.causal_mask->ne[0], 5);
    EXPECT_EQ(two.causal_mask->ne[1], 2);
    EXPECT_EQ(two.argmax, nullptr);
    EXPECT_EQ(two.final, two.logits);
}

TEST(MoonshineDecoder, CacheAndBuilderRefusals) {
    Rig rig(two_layers());
    ASSERT_TRUE(rig.model);
    LogCapture log;
    ASSERT_TRUE(rig.init(40, 5, GGML_TYPE_F16));
    EXPECT_EQ(rig.cache.n_ctx, 40);
    EXPECT_EQ(rig.cache.t_enc, 5);
    // n_past 38 plus 2 tokens needs 40 rows, exactly n_ctx, and is built; 39 plus 2 needs 41 and
    // is refused with the logged count.
    EXPECT_NE(
        ms::build_decoder_kv_graph(rig.fresh(), rig.w(), rig.hp(), rig.cache, 2, 38, 5, true, true)
            .graph,
        nullptr);
    EXPECT_EQ(
        ms::build_decoder_kv_graph(rig.fresh(), rig.w(), rig.hp(), rig.cache, 2, 39, 5, true, true)
            .graph,
        nullptr);
    EXPECT_TRUE(log.contains("moonshine decoder_kv: n_kv=41 exceeds n_ctx=40", TALVO_LOG_ERROR));
    // Zero tokens is refused as an invalid argument.
    EXPECT_EQ(
        ms::build_decoder_kv_graph(rig.fresh(), rig.w(), rig.hp(), rig.cache, 0, 0, 5, true, true)
            .graph,
        nullptr);
    EXPECT_TRUE(log.contains("moonshine decoder_kv: invalid arg (ctx=", TALVO_LOG_ERROR));
    EXPECT_TRUE(log.contains(", n_tokens=0, T_enc=5)", TALVO_LOG_ERROR));
    // More encoder rows than the cache holds.
    EXPECT_EQ(
        ms::build_decoder_kv_graph(rig.fresh(), rig.w(), rig.hp(), rig.cache, 1, 0, 6, true, true)
            .graph,
        nullptr);
    EXPECT_TRUE(log.contains(", n_tokens=1, T_enc=6)", TALVO_LOG_ERROR));
    // A cross graph over zero encoder rows is refused too.
    EXPECT_EQ(ms::build_cross_kv_graph(rig.fresh(), rig.w(), rig.hp(), rig.cache, 0).graph,
              nullptr);
    EXPECT_TRUE(log.contains("moonshine cross_kv: invalid arg (ctx=", TALVO_LOG_ERROR));

    // max_n_kv equal to n_ctx is accepted; one more is refused, and so is 0.
    EXPECT_NE(ms::build_step_graph(rig.fresh(), rig.w(), rig.hp(), rig.cache, 40, 5, true).graph,
              nullptr);
    EXPECT_EQ(ms::build_step_graph(rig.fresh(), rig.w(), rig.hp(), rig.cache, 41, 5, true).graph,
              nullptr);
    EXPECT_TRUE(
        log.contains("moonshine step: max_n_kv=41 exceeds kv_cache.n_ctx=40", TALVO_LOG_ERROR));
    EXPECT_EQ(ms::build_step_graph(rig.fresh(), rig.w(), rig.hp(), rig.cache, 0, 5, true).graph,
              nullptr);
    EXPECT_TRUE(log.contains("moonshine step: invalid arg (max_n_kv=0, T_enc=5)", TALVO_LOG_ERROR));

    // Two sequences of 64 rows each: the batched step graph needs the flash path, and more than 64
    // rows is refused.
    ASSERT_TRUE(rig.init(64, 5, GGML_TYPE_F32, 2));
    EXPECT_EQ(
        ms::build_step_graph_batched(rig.fresh(), rig.w(), rig.hp(), rig.cache, 64, 5, 2, false)
            .graph,
        nullptr);
    EXPECT_TRUE(log.contains("moonshine step(batched): requires flash path", TALVO_LOG_ERROR));
    EXPECT_NE(
        ms::build_step_graph_batched(rig.fresh(), rig.w(), rig.hp(), rig.cache, 64, 5, 2, true)
            .graph,
        nullptr);
    EXPECT_EQ(
        ms::build_step_graph_batched(rig.fresh(), rig.w(), rig.hp(), rig.cache, 65, 5, 2, true)
            .graph,
        nullptr);

    // Free: counters and cross capacity zeroed, one sequence, n_ctx kept.
    ms::kv_cache_free(rig.cache);
    EXPECT_EQ(rig.cache.buffer, nullptr);
    EXPECT_EQ(rig.cache.t_enc, 0);
    EXPECT_EQ(rig.cache.n_seq, 1);
    EXPECT_EQ(rig.cache.n_ctx, 64);
    // A second free on the already emptied cache is also exercised.
    ms::kv_cache_free(rig.cache);

    // One sequence through the batched form is the plain cache.
    ASSERT_TRUE(ms::kv_cache_init_batched(rig.cache, rig.model->backend.primary, 40, 5, rig.d(), 2,
                                          1, GGML_TYPE_F32));
    EXPECT_EQ(rig.cache.n_seq, 1);
    // 40 rows times width 16 times 2 layers is 1280, so one tensor holds the self keys of every
    // layer; the cross keys are 5 × 16 × 2 = 160.
    EXPECT_EQ(ggml_nelements(rig.cache.k_self), 40 * 16 * 2);
    EXPECT_EQ(ggml_nelements(rig.cache.k_cross), 5 * 16 * 2);
    ms::kv_cache_free(rig.cache);

    // Only F16 and F32 caches are accepted; a refused init leaves no buffer behind.
    EXPECT_FALSE(ms::kv_cache_init(rig.cache, rig.model->backend.primary, 40, 5, rig.d(), 2,
                                   GGML_TYPE_Q8_0));
    EXPECT_TRUE(
        log.contains("moonshine kv_cache: unsupported kv_type=8 (only F16/F32)", TALVO_LOG_ERROR));
    EXPECT_EQ(rig.cache.buffer, nullptr);
    // The batched form refuses the same type.
    EXPECT_FALSE(ms::kv_cache_init_batched(rig.cache, rig.model->backend.primary, 40, 5, rig.d(), 2,
                                           3, GGML_TYPE_Q8_0));
    EXPECT_TRUE(log.contains("moonshine kv_cache(batched): unsupported kv_type", TALVO_LOG_ERROR));
}

}  // namespace
