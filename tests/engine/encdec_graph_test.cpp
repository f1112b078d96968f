// Encoder-decoder graphs on a tiny cohere model: every decoder path (prompt,
// per-token graphs, the reused step graph, the batched step graph) against one
// another and against the plain-loop reference; cache layout; the encoder's
// names and position table; refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arch/cohere/model.h"
#include "arch/encdec/decoder.h"
#include "arch/encdec/encoder.h"
#include "arch/encdec/kv_cache.h"
#include "backend.h"
#include "graph/compute.h"
#include "graph/ops.h"
#include "parallel.h"
#include "support/conformer_reference.h"
#include "support/graph_harness.h"
#include "support/graph_reference.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_encdec.h"

namespace talvo::encdec {
namespace {

using test::LogCapture;
using test::TempDir;
using test::TinyCohere;
using test::Tol;

// Tests of the encoder-decoder graphs on a tiny cohere model. One Fixture loads the model, owns
// the scheduler and a single graph context, and hands out KV caches. The tests fill each cache's
// cross half from encoder output before any decoding. Decoder results are compared column by
// column as [V, n] logits, against each other and against host references. Inputs are set after
// ggml_backend_sched_alloc_graph and before compute, because only then do input tensors have
// backend memory. kT is the encoder frame count used as t_enc throughout; encoder_length(51, 8)
// below yields it.
constexpr int kT = 7;

// Deterministic per seed, with values uniform in [-scale, scale), so every run of a test sees the
// same encoder output and mel input.
std::vector<float> random_values(size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// Copies the whole tensor to the host, sized as nelements floats, so the tensor must hold f32
// data.
std::vector<float> read(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// Column c of a column-major matrix with `rows` entries per column; with rows = 4 and c = 2 it
// returns elements 8 through 11. For [V, n] logits this is the V logits of token c.
std::vector<float> column(const std::vector<float>& m, int64_t rows, int64_t c) {
    return std::vector<float>(m.begin() + c * rows, m.begin() + (c + 1) * rows);
}

// A loaded tiny model with a scheduler and a graph context per build.
class Fixture {
public:
    // Writes the tiny model to m.gguf in the temp dir, loads it and takes ownership as a
    // CohereModel, then derives the decoder spec from it. It runs the scheduler on one backend
    // thread and caches vocabulary size and hidden width for shape checks.
    explicit Fixture(TinyCohere m) : tiny(std::move(m)) {
        talvo_model* raw = nullptr;
        EXPECT_EQ(test::load_cohere(tiny.write(dir.file("m.gguf")), &raw), TALVO_STATUS_OK);
        model.reset(static_cast<cohere::CohereModel*>(raw));
        spec = cohere::decoder_spec(*model);
        EXPECT_EQ(ensure_scheduler(sched, model->backend.backends, 16384, nullptr), 0);
        set_backend_threads(sched, 1);
        V = tiny.n_vocab;
        H = tiny.hidden;
    }
    // The graph context and the scheduler are freed before each cache; the model member is
    // destroyed only after this body returns.
    ~Fixture() {
        if (ctx != nullptr) ggml_free(ctx);
        safe_sched_free(sched);
        for (KvCache& c : caches) kv_cache_free(c);
    }

    // Every build in these tests goes through here, so each graph lands in whatever context
    // replace_graph_context leaves in ctx. A graph record should be used before the next build.
    ggml_context* fresh() {
        EXPECT_EQ(replace_graph_context(ctx, 16384, nullptr), 0);
        return ctx;
    }
    // Resetting first drops the scheduler's assignments from the previous graph before this one is
    // allocated.
    void compute(ggml_cgraph* g) {
        ggml_backend_sched_reset(sched);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g));
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, g), GGML_STATUS_SUCCESS);
    }
    // Appends a cache and returns a reference into `caches`. That reference stays valid only
    // because the vector was reserved for 16 entries: DecoderPathsAgree alone makes 2 types × 2
    // paths × 3 caches = 12.
    KvCache& cache(int32_t n_ctx, int32_t t_enc, ggml_type type, int32_t n_seq = 1) {
        caches.emplace_back();
        EXPECT_TRUE(kv_cache_init_batched(caches.back(), model->backend.primary, n_ctx, t_enc, H,
                                          tiny.dec_layers, n_seq, type, "test"));
        return caches.back();
    }
    // The encoder output must be H × T floats, one column per frame. It is written after
    // allocation so the cross keys and values for all decoder layers are computed from it in this
    // one graph.
    void fill_cross(KvCache& c, const std::vector<float>& enc, int T) {
        const CrossKvGraph g = build_cross_kv_graph(fresh(), spec, c, T);
        ASSERT_NE(g.graph, nullptr);
        ggml_backend_sched_reset(sched);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
        ggml_backend_tensor_set(g.encoder_out, enc.data(), 0, enc.size() * sizeof(float));
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
    }
    // Raw logits [V, n] of tokens at n_past.. through build_decoder_graph_kv.
    std::vector<float> decode(KvCache& c, const std::vector<int32_t>& tokens, int n_past,
                              bool flash, DecoderGraph* out = nullptr) {
        // Positions run n_past, n_past + 1, …, so decode(b, {tok}, 10) feeds position 10. The new
        // self-attention rows land in the cache, which lets a later call continue from n_past + n.
        const int n = static_cast<int>(tokens.size());
        const DecoderGraph g =
            build_decoder_graph_kv(fresh(), spec, c, n, n_past, kT, false, flash);
        EXPECT_NE(g.graph, nullptr);
        if (g.graph == nullptr) return {};
        ggml_backend_sched_reset(sched);
        EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
        ggml_backend_tensor_set(g.token_ids, tokens.data(), 0, tokens.size() * sizeof(int32_t));
        std::vector<int32_t> pos(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = n_past + i;
        ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
        // The build gives no causal mask for a single token, as MaskInputArgmaxAndRefusals checks,
        // so the mask is filled only when the graph has one.
        if (g.causal_mask != nullptr) {
            std::vector<float> mask;
            causal_mask(mask, n_past, n);
            ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
        }
        EXPECT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
        if (out != nullptr) *out = g;
        return read(g.logits_raw);
    }

    // Declared first so the directory exists before the constructor body writes m.gguf into it.
    TempDir dir;
    TinyCohere tiny;
    std::unique_ptr<cohere::CohereModel> model;
    DecoderSpec spec;
    ggml_backend_sched_t sched = nullptr;
    ggml_context* ctx = nullptr;
    // Caches are freed by the destructor; tests only keep references into this vector.
    std::vector<KvCache> caches;
    int64_t V = 0, H = 0;

private:
    // caches must not move: reserve up front
    struct Reserve {
        // reserve_ is declared after caches, so this runs once the vector exists and before any
        // test can add a cache.
        Reserve(std::vector<KvCache>& c) { c.reserve(16); }
    } reserve_{caches};
};

// Two decoder layers, so the cache tests index a second layer; CacheLayoutAndLifecycle's element
// counts assume exactly 2.
TinyCohere random_model() {
    TinyCohere m;
    m.dec_layers = 2;
    m.scale = 0.3f;
    return m;
}

// Twelve ids with a repeated 7, so a token seen at two positions must still give
// position-dependent logits.
std::vector<int32_t> tokens12() { return {2, 3, 4, 5, 7, 7, 8, 9, 10, 11, 17, 21}; }

// One 12-token prompt graph is the reference for each combination of cache type and flash path.
// The other decoder paths must reproduce its columns.
TEST(EncDecGraphs, DecoderPathsAgree) {
    Fixture f(random_model());
    const std::vector<float> enc = random_values(static_cast<size_t>(f.H * kT), 11);
    const std::vector<int32_t> toks = tokens12();
    const std::vector<int32_t> prompt(toks.begin(), toks.begin() + 10);
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        for (bool flash : {false, true}) {
            SCOPED_TRACE(std::string(ggml_type_name(type)) + (flash ? " flash" : " plain"));
            // Only the f32 cache on the plain path is held to the f32 tolerance; f16 storage or
            // the flash path may round more.
            const Tol tol = type == GGML_TYPE_F32 && !flash ? Tol::F32 : Tol::F16;
            // One prompt graph over all twelve tokens.
            KvCache& a = f.cache(16, kT, type);
            f.fill_cross(a, enc, kT);
            const std::vector<float> all = f.decode(a, toks, 0, flash);
            ASSERT_EQ(all.size(), static_cast<size_t>(f.V * 12));

            // Ten, then one token at a time.
            KvCache& b = f.cache(16, kT, type);
            f.fill_cross(b, enc, kT);
            const std::vector<float> head = f.decode(b, prompt, 0, flash);
            // Splitting the prompt at ten must not change the first ten columns.
            for (int r = 0; r < 10; ++r) {
                EXPECT_TRUE(test::all_close(column(head, f.V, r), column(all, f.V, r), tol)) << r;
            }
            // Tokens 10 and 11 are decoded alone at n_past = i, reading the keys the earlier calls
            // left in the cache.
            for (int i = 10; i < 12; ++i) {
                const std::vector<float> one =
                    f.decode(b, {toks[static_cast<size_t>(i)]}, i, flash);
                EXPECT_TRUE(test::all_close(one, column(all, f.V, i), tol)) << i;
            }

            // Ten, then the reused step graph.
            KvCache& c = f.cache(16, kT, type);
            f.fill_cross(c, enc, kT);
            f.decode(c, prompt, 0, flash);
            // One step graph sized to the whole 16-slot cache is built once and then recomputed
            // for each position with only its inputs changed.
            const StepGraph sg = build_step_graph(f.fresh(), f.spec, c, 16, kT, flash);
            ASSERT_NE(sg.graph, nullptr);
            ggml_backend_sched_reset(f.sched);
            ASSERT_TRUE(ggml_backend_sched_alloc_graph(f.sched, sg.graph));
            // A half-precision additive mask over all 16 cache slots, starting fully hidden. The
            // ten prompt slots are opened next, and each step opens its own slot.
            std::vector<ggml_fp16_t> mask(16, ggml_fp32_to_fp16(-INFINITY));
            for (int i = 0; i < 10; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
            for (int32_t pos = 10; pos < 12; ++pos) {
                const int32_t tok = toks[static_cast<size_t>(pos)];
                const int64_t row = pos;
                // The current slot is opened before compute so the new token attends to itself, as
                // row pos of the prompt graph did.
                mask[static_cast<size_t>(pos)] = ggml_fp32_to_fp16(0.0f);
                ggml_backend_tensor_set(sg.token_id, &tok, 0, sizeof tok);
                ggml_backend_tensor_set(sg.pos_id, &pos, 0, sizeof pos);
                // kv_idx selects the cache row the step writes, here the same as the position, so
                // step 10 fills row 10 and step 11 can see it.
                ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
                // Two bytes per entry because the mask is fp16.
                ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * 2);
                ASSERT_EQ(ggml_backend_sched_graph_compute(f.sched, sg.graph), GGML_STATUS_SUCCESS);
                const std::vector<float> got = read(sg.logits);
                // The step graph is compared at the f16 tolerance even for the f32 cache.
                EXPECT_TRUE(test::all_close(got, column(all, f.V, pos), Tol::F16)) << pos;
                int32_t arg = -1;
                ggml_backend_tensor_get(sg.argmax, &arg, 0, sizeof arg);
                // The graph's argmax must agree with argmax_first over the logits it just
                // produced.
                EXPECT_EQ(arg, argmax_first(got.data(), f.V));
            }
        }
    }
}

// Three sequences of different true lengths share one batched f16 cache and step graph. Each must
// match a lone run of its own, and padding frames must have no effect.
TEST(EncDecGraphs, BatchedStepMatchesEachSequenceAlone) {
    Fixture f(random_model());
    const int n_seq = 3;
    const std::vector<int32_t> toks = tokens12();
    // Encoder lengths per sequence, all at most kT; frames beyond them in the batch are padding.
    const int lengths[n_seq] = {7, 5, 6};
    std::vector<std::vector<float>> encs;
    std::vector<std::vector<float>> alone;
    for (int s = 0; s < n_seq; ++s) {
        encs.push_back(
            random_values(static_cast<size_t>(f.H * kT), 100 + static_cast<uint32_t>(s)));
        // Frames past a sequence's length are padding: zero them for the lone run.
        std::vector<float> own(encs.back().begin(), encs.back().begin() + f.H * lengths[s]);
        // The lone cache is sized to lengths[s] frames and filled from only those frames, so
        // padding never enters it.
        KvCache& c = f.cache(16, lengths[s], GGML_TYPE_F32);
        f.fill_cross(c, own, lengths[s]);
        // A 12-token prompt graph on the flash path with t_enc equal to the sequence's own length.
        const DecoderGraph g =
            build_decoder_graph_kv(f.fresh(), f.spec, c, 12, 0, lengths[s], false, true);
        ASSERT_NE(g.graph, nullptr);
        ggml_backend_sched_reset(f.sched);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(f.sched, g.graph));
        ggml_backend_tensor_set(g.token_ids, toks.data(), 0, toks.size() * 4);
        std::vector<int32_t> pos(12);
        for (int i = 0; i < 12; ++i) pos[static_cast<size_t>(i)] = i;
        ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * 4);
        std::vector<float> mask;
        causal_mask(mask, 0, 12);
        ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * 4);
        ASSERT_EQ(ggml_backend_sched_graph_compute(f.sched, g.graph), GGML_STATUS_SUCCESS);
        alone.push_back(read(g.logits_raw));
    }

    // Each call makes a new batched cache, so the second run cannot reuse the first run's keys.
    auto run_batch = [&](const std::vector<float>& packed) {
        KvCache& b = f.cache(16, kT, GGML_TYPE_F16, n_seq);
        const CrossKvGraph cg = build_cross_kv_graph_batched(f.fresh(), f.spec, b, kT, n_seq);
        EXPECT_NE(cg.graph, nullptr);
        ggml_backend_sched_reset(f.sched);
        EXPECT_TRUE(ggml_backend_sched_alloc_graph(f.sched, cg.graph));
        // The packed input holds n_seq blocks of H × kT floats, sequence s starting at float
        // s·H·kT.
        ggml_backend_tensor_set(cg.encoder_out, packed.data(), 0, packed.size() * 4);
        EXPECT_EQ(ggml_backend_sched_graph_compute(f.sched, cg.graph), GGML_STATUS_SUCCESS);
        const BatchedStepGraph g =
            build_step_graph_batched(f.fresh(), f.spec, b, 16, kT, n_seq, true);
        EXPECT_NE(g.graph, nullptr);
        ggml_backend_sched_reset(f.sched);
        EXPECT_TRUE(ggml_backend_sched_alloc_graph(f.sched, g.graph));
        // Masks are additive fp16: -inf hides an entry, 0 keeps it.
        const ggml_fp16_t hidden = ggml_fp32_to_fp16(-INFINITY), open = ggml_fp32_to_fp16(0.0f);
        // Cross mask of kT entries per sequence; sequence 1, of length 5, opens entries 7–11 and
        // hides 12 and 13.
        std::vector<ggml_fp16_t> cross(static_cast<size_t>(kT * n_seq), hidden);
        for (int s = 0; s < n_seq; ++s) {
            for (int t = 0; t < lengths[s]; ++t) cross[static_cast<size_t>(s * kT + t)] = open;
        }
        ggml_backend_tensor_set(g.cross_mask, cross.data(), 0, cross.size() * 2);
        // Self mask of 16 slots per sequence, opened one slot per step like the single-sequence
        // step test.
        std::vector<ggml_fp16_t> self(static_cast<size_t>(16 * n_seq), hidden);
        std::vector<std::vector<float>> rows;
        for (int32_t pos = 0; pos < 12; ++pos) {
            // Every sequence gets the same token and position at each step; only the encoder
            // output differs between them.
            std::vector<int32_t> t(n_seq, toks[static_cast<size_t>(pos)]), p(n_seq, pos);
            std::vector<int64_t> idx(n_seq, pos);
            for (int s = 0; s < n_seq; ++s) self[static_cast<size_t>(s * 16 + pos)] = open;
            ggml_backend_tensor_set(g.token_ids, t.data(), 0, t.size() * 4);
            ggml_backend_tensor_set(g.pos_ids, p.data(), 0, p.size() * 4);
            // kv_idx is int64, hence 8 bytes per sequence.
            ggml_backend_tensor_set(g.kv_idx, idx.data(), 0, idx.size() * 8);
            ggml_backend_tensor_set(g.self_mask, self.data(), 0, self.size() * 2);
            EXPECT_EQ(ggml_backend_sched_graph_compute(f.sched, g.graph), GGML_STATUS_SUCCESS);
            // Each step's logits are [V, n_seq], so column s is sequence s.
            rows.push_back(read(g.logits));
        }
        return rows;
    };

    std::vector<float> packed;
    for (int s = 0; s < n_seq; ++s) packed.insert(packed.end(), encs[s].begin(), encs[s].end());
    const std::vector<std::vector<float>> rows = run_batch(packed);
    for (int pos = 0; pos < 12; ++pos) {
        for (int s = 0; s < n_seq; ++s) {
            // Column s of step pos must match column pos of sequence s's lone prompt run.
            EXPECT_TRUE(test::all_close(column(rows[static_cast<size_t>(pos)], f.V, s),
                                        column(alone[static_cast<size_t>(s)], f.V, pos), Tol::F16))
                << "pos " << pos << " seq " << s;
        }
    }
    // Padded frames are masked out: changing them changes nothing.
    std::vector<float> changed = packed;
    // Overwrites every frame from lengths[s] up to kT in each sequence's block with 50.
    for (int s = 0; s < n_seq; ++s) {
        for (int64_t i = f.H * lengths[s]; i < f.H * kT; ++i) {
            changed[static_cast<size_t>(s * f.H * kT + i)] = 50.0f;
        }
    }
    const std::vector<std::vector<float>> again = run_batch(changed);
    for (int pos = 0; pos < 12; ++pos) {
        // Exact equality, not a tolerance: the hidden frames must contribute exactly nothing, and
        // the rest of the computation must repeat bit for bit.
        EXPECT_EQ(again[static_cast<size_t>(pos)], rows[static_cast<size_t>(pos)]) << pos;
    }
}

// The graph decoder with silu activation against the plain-loop DecoderReference, in double
// precision, at both a prompt start and a continuation.
TEST(EncDecGraphs, LogitsMatchThePlainLoopReference) {
    TinyCohere m = random_model();
    m.activation = "silu";
    Fixture f(m);
    const test::DecoderReference ref(f.tiny.tensors(), f.tiny.hidden, f.tiny.dec_heads,
                                     f.tiny.dec_layers, true);
    const std::vector<float> enc = random_values(static_cast<size_t>(f.H * kT), 5);
    const std::vector<int32_t> toks = {3, 9, 14, 2, 30, 6, 6, 19};
    // Reference logits for all eight tokens at once; want[i] is position i.
    const std::vector<std::vector<double>> want = ref.logits(toks, enc, kT);
    for (int n_past : {0, 3}) {
        // n_past + n reaches at most 3 + 5 = 8, exactly the number of tokens.
        for (int n : {1, 5}) {
            SCOPED_TRACE("n_past " + std::to_string(n_past) + " n " + std::to_string(n));
            KvCache& c = f.cache(16, kT, GGML_TYPE_F32);
            f.fill_cross(c, enc, kT);
            // With n_past = 3, tokens 0–2 are decoded first so the cache already holds them when
            // tokens 3–7 follow.
            if (n_past > 0) {
                f.decode(c, std::vector<int32_t>(toks.begin(), toks.begin() + n_past), 0, false);
            }
            const std::vector<int32_t> part(toks.begin() + n_past, toks.begin() + n_past + n);
            const std::vector<float> got = f.decode(c, part, n_past, false);
            // Column r of the partial run is absolute position n_past + r.
            for (int r = 0; r < n; ++r) {
                EXPECT_TRUE(test::all_close(column(got, f.V, r),
                                            want[static_cast<size_t>(n_past + r)], Tol::F32))
                    << r;
            }
        }
    }
}

TEST(EncDecGraphs, CacheLayoutAndLifecycle) {
    Fixture f(random_model());
    const test::DecoderReference ref(f.tiny.tensors(), f.tiny.hidden, f.tiny.dec_heads,
                                     f.tiny.dec_layers, false);
    const std::vector<float> enc = random_values(static_cast<size_t>(f.H * kT), 9);
    KvCache& c = f.cache(16, kT, GGML_TYPE_F32);
    // Layers × hidden width × n_ctx: 2 × 32 × 16 for the self keys.
    EXPECT_EQ(ggml_nelements(c.k_self), 2 * 32 * 16);
    // The cross keys have one column per encoder frame: 2 × 32 × kT.
    EXPECT_EQ(ggml_nelements(c.k_cross), 2 * 32 * kT);
    f.fill_cross(c, enc, kT);
    const std::vector<float> k = read(c.k_cross);
    for (int l = 0; l < 2; ++l) {
        for (int fr : {0, 3, 6}) {
            // Cross keys are laid out layer, then frame, then channel; layer 1, frame 3, channel
            // 17 is element (7 + 3) × 32 + 17 = 337.
            for (int ch : {0, 17, 31}) {
                EXPECT_NEAR(k[static_cast<size_t>((l * kT + fr) * 32 + ch)],
                            ref.cross_key(enc, kT, l, fr, ch), 1e-5);
            }
        }
    }
    // The batched layout: sequence s of layer l starts at ((l * n_seq) + s) * t_enc rows.
    KvCache& b = f.cache(16, kT, GGML_TYPE_F32, 2);
    std::vector<float> packed = enc;
    const std::vector<float> enc2 = random_values(enc.size(), 10);
    packed.insert(packed.end(), enc2.begin(), enc2.end());
    const CrossKvGraph g = build_cross_kv_graph_batched(f.fresh(), f.spec, b, kT, 2);
    ASSERT_NE(g.graph, nullptr);
    ggml_backend_sched_reset(f.sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(f.sched, g.graph));
    ggml_backend_tensor_set(g.encoder_out, packed.data(), 0, packed.size() * 4);
    ASSERT_EQ(ggml_backend_sched_graph_compute(f.sched, g.graph), GGML_STATUS_SUCCESS);
    const std::vector<float> kb = read(b.k_cross);
    for (int l = 0; l < 2; ++l) {
        for (int s = 0; s < 2; ++s) {
            // Layer 1, sequence 1 gives ((1 × 2 + 1) × 7 + 4) × 32 + 5 = 805, so the two sequences
            // of a layer sit next to each other before the next layer.
            const std::vector<float>& e = s == 0 ? enc : enc2;
            EXPECT_NEAR(kb[static_cast<size_t>((((l * 2) + s) * kT + 4) * 32 + 5)],
                        ref.cross_key(e, kT, l, 4, 5), 1e-5);
        }
    }

    // Allocation message, refusal of other types, free.
    KvCache one;
    {
        // The info message reports the size, the kv type and both halves' dimensions; this cache
        // is small enough to print as 0.0 MB.
        LogCapture log;
        ASSERT_TRUE(kv_cache_init_batched(one, f.model->backend.primary, 16, kT, 32, 2, 1,
                                          GGML_TYPE_F32, "cohere"));
        EXPECT_TRUE(log.contains(
            "cohere kv_cache: allocated 0.0 MB (f32) (self: 16 session x 2 layers, cross: 7 "
            "T_enc x 2 layers)",
            TALVO_LOG_INFO))
            << log.dump();
    }
    EXPECT_EQ(one.n_seq, 1);
    // Freed twice: the second call must be harmless.
    kv_cache_free(one);
    kv_cache_free(one);
    // A free clears the buffer and tensors but keeps n_ctx and t_enc.
    EXPECT_EQ(one.buffer, nullptr);
    EXPECT_EQ(one.k_self, nullptr);
    EXPECT_EQ(one.n_ctx, 16);
    EXPECT_EQ(one.t_enc, kT);
    {
        LogCapture log;
        EXPECT_FALSE(
            kv_cache_init(one, f.model->backend.primary, 16, kT, 32, 2, GGML_TYPE_Q8_0, "cohere"));
        // Only F16 and F32 are accepted; the message prints the type as its numeric enum value.
        EXPECT_TRUE(log.contains("cohere kv_cache: unsupported kv_type=8 (only F16/F32)"))
            << log.dump();
        // A refused init leaves the cache with no buffer and no context.
        EXPECT_EQ(one.buffer, nullptr);
        EXPECT_EQ(one.ctx, nullptr);
        // The batched initializer refuses the same type with its own message prefix.
        EXPECT_FALSE(kv_cache_init_batched(one, f.model->backend.primary, 16, kT, 32, 2, 3,
                                           GGML_TYPE_Q8_0, "cohere"));
        EXPECT_TRUE(log.contains("cohere kv_cache(batched): unsupported kv_type")) << log.dump();
    }
}

TEST(EncDecGraphs, MaskInputArgmaxAndRefusals) {
    TinyCohere m;
    // The model is built by constant_token(9); the fill wrapper below changes only head.bias.
    m.constant_token(9);
    // A tie with a later token: the first maximum wins.
    auto previous = m.fill;
    // Calls the previous filler first so every other tensor keeps its values, then raises entry 20
    // of head.bias.
    m.fill = [previous](const std::string& name, const std::vector<int64_t>& shape,
                        std::vector<float>& v) {
        previous(name, shape, v);
        // With the expected answer 9, index 20 must lose the tie, which pins the rule that the
        // lower index wins.
        if (name == "head.bias") v[20] = 1.0f;
    };
    Fixture f(m);
    KvCache& c = f.cache(16, kT, GGML_TYPE_F32);
    f.fill_cross(c, random_values(static_cast<size_t>(f.H * kT), 3), kT);

    // A single token needs no causal mask, so the record has none.
    const DecoderGraph one = build_decoder_graph_kv(f.fresh(), f.spec, c, 1, 0, kT, false, true);
    ASSERT_NE(one.graph, nullptr);
    EXPECT_EQ(one.causal_mask, nullptr);
    const DecoderGraph five = build_decoder_graph_kv(f.fresh(), f.spec, c, 5, 2, kT, false, true);
    ASSERT_NE(five.causal_mask, nullptr);
    // For n = 5 at n_past = 2 the mask spans n_kv = 7 key columns by 5 query rows.
    EXPECT_EQ(five.causal_mask->ne[0], 7);
    EXPECT_EQ(five.causal_mask->ne[1], 5);

    const std::vector<int32_t> prompt = f.tiny.prompt();
    // With argmax requested the graph has a one-element argmax tensor alongside the logits.
    const DecoderGraph g = build_decoder_graph_kv(f.fresh(), f.spec, c, 10, 0, kT, true, true);
    ASSERT_NE(g.argmax, nullptr);
    EXPECT_EQ(ggml_nelements(g.argmax), 1);
    ggml_backend_sched_reset(f.sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(f.sched, g.graph));
    ggml_backend_tensor_set(g.token_ids, prompt.data(), 0, prompt.size() * 4);
    std::vector<int32_t> pos = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * 4);
    std::vector<float> mask;
    causal_mask(mask, 0, 10);
    ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * 4);
    ASSERT_EQ(ggml_backend_sched_graph_compute(f.sched, g.graph), GGML_STATUS_SUCCESS);
    int32_t arg = -1;
    ggml_backend_tensor_get(g.argmax, &arg, 0, sizeof arg);
    EXPECT_EQ(arg, 9);

    struct Refusal {
        const char* what;
        // Each lambda reports whether a graph came back; every case here must get none and log the
        // given error.
        std::function<bool()> build;  // true when the record has a graph
        const char* message;
    };
    KvCache& small = c;
    const std::vector<Refusal> refusals = {
        {"no tokens",
         [&] {
             return build_decoder_graph_kv(f.fresh(), f.spec, small, 0, 0, kT, false, true).graph !=
                    nullptr;
         },
         "cohere decoder_kv: invalid arg"},
        {"past the cache",
         [&] {
             // n_past 12 plus 5 tokens needs 17 cache slots in a 16-slot cache.
             return build_decoder_graph_kv(f.fresh(), f.spec, small, 5, 12, kT, false, true)
                        .graph != nullptr;
         },
         "cohere decoder_kv: n_kv=17 exceeds n_ctx=16"},
        {"no frames",
         [&] { return build_cross_kv_graph(f.fresh(), f.spec, small, 0).graph != nullptr; },
         "cohere cross_kv: invalid arg"},
        {"step window",
         [&] { return build_step_graph(f.fresh(), f.spec, small, 17, kT, true).graph != nullptr; },
         "cohere step: max_n_kv=17 exceeds kv_cache.n_ctx=16"},
        {"step arguments",
         [&] { return build_step_graph(f.fresh(), f.spec, small, 0, kT, true).graph != nullptr; },
         "cohere step: invalid arg (max_n_kv=0, T_enc=7)"},
        {"batched without flash",
         [&] {
             // The batched step graph exists only on the flash path, so a request without flash is
             // refused even for one sequence.
             return build_step_graph_batched(f.fresh(), f.spec, small, 8, kT, 1, false).graph !=
                    nullptr;
         },
         "cohere step(batched): requires flash path"},
    };
    // A fresh LogCapture per case keeps one case's error from satisfying another's check.
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        LogCapture log;
        EXPECT_FALSE(r.build());
        EXPECT_TRUE(log.contains(r.message, TALVO_LOG_ERROR)) << log.dump();
    }
}

// The encoder graph's tensor names for 1, 2 and 4 blocks, its output and position-input shapes,
// its refusals, and the host position table and length helper.
TEST(EncDecGraphs, EncoderNamesAndPositionTable) {
    struct Row {
        int layers;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // Each row gives a block count and the names the graph must and must not contain.
    const std::vector<Row> rows = {
        {1, {"enc.final", "enc_dec_proj.out"}, {"enc.block.0.out"}},
        {2, {"enc.block.0.out", "enc.final"}, {"enc.block.1.out"}},
        {4,
         {"enc.block.0.out", "enc.block.1.out", "enc.final"},
         {"enc.block.2.out", "enc.block.3.out"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.layers);
        TinyCohere m;
        m.enc_layers = r.layers;
        Fixture f(m);
        // 51 mel frames subsample to kT = 7 encoder frames.
        const cohere::EncoderGraph g =
            cohere::build_encoder_graph(f.fresh(), f.model->weights, f.model->hparams, 51,
                                        conformer::kFlashKvAuto, true, "CPU");
        ASSERT_NE(g.graph, nullptr);
        EXPECT_EQ(g.out->ne[0], 32);
        EXPECT_EQ(g.out->ne[1], kT);
        // One position row per relative offset from −(kT − 1) to kT − 1: 13 rows.
        EXPECT_EQ(g.pos_in->ne[1], 2 * kT - 1);
        for (const std::string& n : r.present) {
            EXPECT_NE(ggml_graph_get_tensor(g.graph, n.c_str()), nullptr) << n;
        }
        for (const std::string& n : r.absent) {
            EXPECT_EQ(ggml_graph_get_tensor(g.graph, n.c_str()), nullptr) << n;
        }
        // block0_out is set for every block count, and last_index is the final block.
        EXPECT_EQ(g.block0_out != nullptr, true);
        EXPECT_EQ(g.last_index, r.layers - 1);
    }
    {
        TinyCohere m;
        Fixture f(m);
        LogCapture log;
        const cohere::EncoderGraph g = cohere::build_encoder_graph(
            f.fresh(), f.model->weights, f.model->hparams, 0, conformer::kFlashKvAuto, true, "CPU");
        EXPECT_EQ(g.graph, nullptr);
        EXPECT_TRUE(log.contains("cohere encoder: invalid arg (ctx=")) << log.dump();
        cohere::Hparams hp = f.model->hparams;
        // Only subsampling factor 8 with 128 mel bins is built; 80 bins is refused and logged.
        hp.num_mels = 80;
        EXPECT_EQ(cohere::build_encoder_graph(f.fresh(), f.model->weights, hp, 51,
                                              conformer::kFlashKvAuto, true, "CPU")
                      .graph,
                  nullptr);
        EXPECT_TRUE(
            log.contains("cohere encoder: unsupported geometry subsampling_factor=8 "
                         "num_mels=80 (only 8/128 implemented)"))
            << log.dump();
    }

    std::vector<float> table, inv;
    const int D = 8, T = 5;
    // Builds a sinusoid table of D channels for 2T − 1 relative positions; inv is not checked
    // here.
    encoder_position_table(table, inv, D, T);
    ASSERT_EQ(table.size(), static_cast<size_t>(D * (2 * T - 1)));
    for (int r = 0; r < 2 * T - 1; ++r) {
        // Row r holds position T − 1 − r, so for T = 5 row 0 is +4 and row 8 is −4.
        const double p = T - 1 - r;
        for (int i = 0; i < D / 2; ++i) {
            // Even channels hold sin and odd channels cos at frequency 10000^(−2i/D); for D = 8
            // and i = 1, w = 0.1.
            const double w = std::exp(-std::log(10000.0) * 2 * i / D);
            EXPECT_NEAR(table[static_cast<size_t>(r * D + 2 * i)], std::sin(p * w), 2e-6);
            EXPECT_NEAR(table[static_cast<size_t>(r * D + 2 * i + 1)], std::cos(p * w), 2e-6);
        }
    }
    EXPECT_EQ(encoder_length(51, 8), 7);
    // A zero length or a zero factor both give 0.
    EXPECT_EQ(encoder_length(0, 8), 0);
    EXPECT_EQ(encoder_length(51, 1), 51);
    EXPECT_EQ(encoder_length(51, 6), 8);
    EXPECT_EQ(encoder_length(51, 0), 0);
}

// The block-0 output against the conformer reference built from the file's
// own tensors (batch norm and query bias unfused), so the load-time folds are
// checked as well as the graph.
TEST(EncDecGraphs, EncoderBlockZeroMatchesTheUnfusedReference) {
    TinyCohere m;
    m.enc_layers = 2;
    Fixture f(m);
    const std::vector<test::TinyTensor> file = f.tiny.tensors();
    // Reads enc.blocks.0.<name> from the file tensors, padding the shape to four axes with ones,
    // as a reference array of its effective values.
    auto arr = [&](const std::string& name) {
        const test::TinyTensor& t = test::find_tensor(file, "enc.blocks.0." + name);
        std::array<int64_t, 4> ne{1, 1, 1, 1};
        for (size_t i = 0; i < t.shape.size(); ++i) ne[i] = t.shape[i];
        return test::ref::Array(ne, test::effective_values(t));
    };
    test::GraphHarness h;
    test::RandomConformer rc(h, {8, 2, 16, 3});
    const std::pair<const char*, const char*> names[] = {
        {"ff1_norm_w", "norm_ff1.weight"},   {"ff1_norm_b", "norm_ff1.bias"},
        {"ff1_w1", "ff1.linear1.weight"},    {"ff1_b1", "ff1.linear1.bias"},
        {"ff1_w2", "ff1.linear2.weight"},    {"ff1_b2", "ff1.linear2.bias"},
        {"attn_norm_w", "norm_attn.weight"}, {"attn_norm_b", "norm_attn.bias"},
        {"q_w", "attn.linear_q.weight"},     {"q_b", "attn.linear_q.bias"},
        {"k_w", "attn.linear_k.weight"},     {"k_b", "attn.linear_k.bias"},
        {"v_w", "attn.linear_v.weight"},     {"v_b", "attn.linear_v.bias"},
        {"out_w", "attn.linear_out.weight"}, {"out_b", "attn.linear_out.bias"},
        {"pos_w", "attn.linear_pos.weight"}, {"pos_bias_u", "attn.pos_bias_u"},
        {"pos_bias_v", "attn.pos_bias_v"},   {"conv_norm_w", "norm_conv.weight"},
        {"conv_norm_b", "norm_conv.bias"},   {"pw1_w", "conv.pointwise1.weight"},
        {"pw1_b", "conv.pointwise1.bias"},   {"dw_w", "conv.depthwise.weight"},
        {"dw_b", "conv.depthwise.bias"},     {"pw2_w", "conv.pointwise2.weight"},
        {"pw2_b", "conv.pointwise2.bias"},   {"ff2_norm_w", "norm_ff2.weight"},
        {"ff2_norm_b", "norm_ff2.bias"},     {"ff2_w1", "ff2.linear1.weight"},
        {"ff2_b1", "ff2.linear1.bias"},      {"ff2_w2", "ff2.linear2.weight"},
        {"ff2_b2", "ff2.linear2.bias"},      {"out_norm_w", "norm_out.weight"},
        {"out_norm_b", "norm_out.bias"},
    };
    // Each reference member is bound to the block-0 tensor of the same role.
    for (const auto& [member, name] : names) rc.host[member] = arr(name);
    // The pointwise kernels are [1, in, out] in the file: drop the unit axis.
    for (const char* pw : {"pw1_w", "pw2_w"}) {
        test::ref::Array& a = rc.host[pw];
        // [1, in, out] becomes [in, out, 1, 1].
        a.ne = {a.ne[1], a.ne[2], 1, 1};
    }
    const test::ref::Array g = arr("conv.bn.weight"), b = arr("conv.bn.bias"),
                           mu = arr("conv.bn.running_mean"), var = arr("conv.bn.running_var");
    test::ref::Array scale({8, 1, 1, 1}), shift({8, 1, 1, 1});
    for (int c = 0; c < 8; ++c) {
        // Batch norm is folded on the host: scale = g / sqrt(var + 1e-5) and shift = b − mean ·
        // scale. With g = 2, var = 3, mean = 0.5 and b = 1, scale ≈ 1.155 and shift ≈ 0.423.
        scale.v[c] = g.v[c] / std::sqrt(var.v[c] + 1e-5);
        shift.v[c] = b.v[c] - mu.v[c] * scale.v[c];
    }
    rc.host["bn_scale"] = scale;
    rc.host["bn_shift"] = shift;

    // Built with 0 in place of kFlashKvAuto and with false for the next flag, unlike the shape
    // test above.
    const cohere::EncoderGraph eg = cohere::build_encoder_graph(
        f.fresh(), f.model->weights, f.model->hparams, 51, 0, false, "CPU");
    ASSERT_NE(eg.graph, nullptr);
    // Marks both intermediates as outputs so their values can still be read after compute.
    ggml_set_output(eg.pre_encode_out);
    ggml_set_output(eg.block0_out);
    ggml_backend_sched_reset(f.sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(f.sched, eg.graph));
    // 51 frames × 128 mel bins, matching the only geometry the encoder builds.
    const std::vector<float> mel = random_values(51 * 128, 21);
    ggml_backend_tensor_set(eg.mel_in, mel.data(), 0, mel.size() * 4);
    std::vector<float> table, inv;
    // The table is built for the block width of 8 and kT frames, giving the 13 rows pos_in
    // expects.
    encoder_position_table(table, inv, 8, kT);
    ggml_backend_tensor_set(eg.pos_in, table.data(), 0, table.size() * 4);
    ASSERT_EQ(ggml_backend_sched_graph_compute(f.sched, eg.graph), GGML_STATUS_SUCCESS);

    // The reference starts from the graph's own pre-encode output, so only block 0 is compared.
    const test::ref::Array x({8, kT, 1, 1}, read(eg.pre_encode_out));
    const test::ref::Array pos({8, 2 * kT - 1, 1, 1}, table);
    // Maps query i and key j to a table row. i = 0, j = 6 gives row 12, which holds position −6,
    // that is i − j.
    const test::ref::PosColumn col = [](int64_t i, int64_t j) { return j - i + kT - 1; };
    using namespace test::ref;
    // The reference follows one block: half-step feed-forward, pre-norm relative attention with a
    // residual, pre-norm convolution with a residual, the second half-step feed-forward, then the
    // output norm.
    const Array x1 = half_step_ffn(rc, x, 1);
    const Array n1 = layer_norm(x1, &rc["attn_norm_w"], &rc["attn_norm_b"], 1e-5);
    const Array x2 = add(x1, rel_attention_x(rc, n1, n1, pos, col));
    const Array n2 = layer_norm(x2, &rc["conv_norm_w"], &rc["conv_norm_b"], 1e-5);
    const Array x3 = add(x2, conv_module(rc, n2, {}));
    const Array x4 = half_step_ffn(rc, x3, 2);
    const Array want = layer_norm(x4, &rc["out_norm_w"], &rc["out_norm_b"], 1e-5);
    EXPECT_TRUE(test::all_close(read(eg.block0_out), want.v, Tol::F32));
}

}  // namespace
}  // namespace talvo::encdec
