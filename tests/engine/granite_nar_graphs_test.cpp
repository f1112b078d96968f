/*
 * Checks each granite_nar graph builder (encoder, projector, decoder) against plain-array
 * references from granite_reference on tiny models. weight_map and block_host copy the loaded
 * weights into ref::Array form, GraphRun builds and computes a graph on one CPU thread, and close
 * compares outputs with a relative tolerance. Each check_* helper loads a TinyGraniteNar, makes
 * seeded random input, computes reference and graph on that same input, and compares every named
 * output. The refusal tests feed bad hparams or sizes and expect a null graph plus a logged
 * message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "arch/granite_nar/granite_nar.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "graph/compute.h"
#include "support/granite_reference.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_ecapa.h"
#include "support/tiny_granite_nar.h"

namespace {

namespace gn = talvo::granite_nar;
namespace ref = talvo::test::ref;
using talvo::test::LogCapture;
using talvo::test::TempDir;
using talvo::test::TinyGraniteNar;

using Loaded = talvo::test::LoadedGraniteNar;

// Copies a backend tensor's floats to the host and keeps all four ggml dimensions as the array
// shape.
ref::Array read_array(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return ref::Array({t->ne[0], t->ne[1], t->ne[2], t->ne[3]}, v);
}

// Every F32 weight of the model by name; the width-1 pointwise kernels as
// matrices; the folded batch norms as "enc.blocks.%d.bn_scale" / "bn_shift".
ref::WeightMap weight_map(const gn::GraniteNarModel& m) {
    ref::WeightMap w;
    for (ggml_tensor* t = ggml_get_first_tensor(m.weight_ctx); t != nullptr;
         t = ggml_get_next_tensor(m.weight_ctx, t)) {
        if (t->type != GGML_TYPE_F32) continue;
        ref::Array a = read_array(t);
        if (std::string(t->name).find("conv_pointwise") != std::string::npos && t->ne[0] == 1) {
            a.ne = {t->ne[1], t->ne[2], 1, 1};
        }
        w[t->name] = a;
    }
    // The folded batch norms come from each layer's bn_scale and bn_shift tensors, stored under
    // per-block keys.
    for (size_t b = 0; b < m.weights.layers.size(); ++b) {
        const std::string k = "enc.blocks." + std::to_string(b) + ".";
        w[k + "bn_scale"] = read_array(m.weights.layers[b].bn_scale);
        w[k + "bn_shift"] = read_array(m.weights.layers[b].bn_shift);
    }
    return w;
}

// Gathers one encoder block's weights under the role names the reference layer reads.
talvo::test::GraniteLayerHost block_host(const ref::WeightMap& w, const TinyGraniteNar& t, int b) {
    talvo::test::GraniteLayerHost h;
    h.dims = {t.enc.hidden, t.enc.n_heads,   t.enc.head_dim, t.enc.intermediate,
              t.enc.kernel, t.enc.expansion, t.enc.max_pos};
    const auto& roles = talvo::test::granite_block_roles();
    // names points at the first field of kGraniteNarBlockNames and is indexed as an array. That
    // struct's fields must therefore be consecutive const char* patterns in the same order as
    // granite_block_roles.
    const char* const* names = &talvo::test::kGraniteNarBlockNames.ff1_norm_w;
    for (size_t i = 0; i < roles.size(); ++i) {
        char name[128];
        // Each pattern is formatted with the block number b.
        std::snprintf(name, sizeof name, names[i], b);
        h.host[roles[i]] = w.at(name);
    }
    const std::string k = "enc.blocks." + std::to_string(b) + ".";
    h.host["bn_scale"] = w.at(k + "bn_scale");
    h.host["bn_shift"] = w.at(k + "bn_shift");
    return h;
}

// Builds a graph in a fresh context, allocates it on the CPU, lets `fill`
// upload the inputs, computes and reads the outputs.
struct GraphRun {
    ggml_context* ctx = nullptr;
    ggml_backend_t cpu = nullptr;
    ggml_gallocr_t alloc = nullptr;
    explicit GraphRun(size_t graph_size) {
        // The third field is no_alloc, so the context holds only tensor metadata; gallocr places
        // the data in a CPU buffer.
        ggml_init_params p{talvo::graph_context_bytes(graph_size), nullptr, true};
        ctx = ggml_init(p);
        cpu = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(cpu, 1);
        alloc = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
    }
    ~GraphRun() {
        ggml_gallocr_free(alloc);
        ggml_backend_free(cpu);
        ggml_free(ctx);
    }
    // Allocation must precede fill, since inputs have no buffer until the graph is allocated.
    // Returns false if allocation or compute fails.
    bool compute(ggml_cgraph* g, const std::function<void()>& fill) {
        if (!ggml_gallocr_alloc_graph(alloc, g)) return false;
        fill();
        return ggml_backend_graph_compute(cpu, g) == GGML_STATUS_SUCCESS;
    }
};

std::vector<float> read(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

::testing::AssertionResult close(const std::vector<float>& got, const ref::Array& want,
                                 double tol) {
    if (got.size() != want.v.size()) {
        return ::testing::AssertionFailure() << "size " << got.size() << " vs " << want.v.size();
    }
    for (size_t i = 0; i < got.size(); ++i) {
        // The tolerance is relative where |want| exceeds 1 and absolute below; the negated
        // comparison also fails on NaN.
        if (!(std::fabs(got[i] - want.v[i]) <= tol * std::max(1.0, std::fabs(want.v[i])))) {
            return ::testing::AssertionFailure()
                   << "at " << i << ": " << got[i] << " vs " << want.v[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// Deterministic values in [-1, 1): a linear congruential step, then the top 24 bits of the state
// divided by 2^24 and mapped from [0, 1).
std::vector<float> uniform(size_t n, uint32_t seed) {
    std::vector<float> v(n);
    uint32_t s = seed;
    for (float& x : v) {
        s = s * 1664525u + 1013904223u;
        x = static_cast<float>((s >> 8) / 16777216.0 * 2.0 - 1.0);
    }
    return v;
}

// Expected encoder outputs: cat holds the concatenated captures, blank the class-0 probability per
// frame, and bpe stays empty when the model has no BPE head.
struct EncoderReference {
    ref::Array cat, ctc_logits, blank, bpe;
};

EncoderReference encoder_reference(const ref::WeightMap& w, const TinyGraniteNar& t,
                                   const std::vector<int32_t>& indices, const ref::Array& mel) {
    // mid = L / 2, and the middle CTC head runs after block mid - 1, for example after block 1 of
    // 4.
    const int64_t T = mel.ne[1], L = t.n_layers, mid = L / 2;
    EncoderReference r;
    ref::Array x = ref::add_bias(ref::matmul(w.at("enc.input_linear.weight"), mel),
                                 w.at("enc.input_linear.bias"));
    std::vector<ref::Array> per_block;
    for (int64_t b = 0; b < L; ++b) {
        x = ref::granite_layer(block_host(w, t, static_cast<int>(b)), x, t.context_size,
                               ref::last_block_mask(t.context_size, T), nullptr, 1);
        // Logits and blank probabilities come from the block output before self-conditioning,
        // while per_block stores the self-conditioned output.
        if (b + 1 == mid) {
            r.ctc_logits = ref::add_bias(ref::matmul(w.at("enc.ctc_proj.weight"), x),
                                         w.at("enc.ctc_proj.bias"));
            const ref::Array p = ref::softmax(r.ctc_logits);
            r.blank = ref::Array({T, 1, 1, 1});
            for (int64_t i = 0; i < T; ++i) r.blank.at(i) = p.at(0, i);
            x = ref::self_condition(x, w.at("enc.ctc_proj.weight"), w.at("enc.ctc_proj.bias"),
                                    w.at("enc.ctc_bypass.weight"), w.at("enc.ctc_bypass.bias"));
        }
        per_block.push_back(x);
    }
    // The BPE head reads the last block's output.
    if (w.count("enc.ctc_bpe.weight") != 0) {
        r.bpe = ref::add_bias(ref::matmul(w.at("enc.ctc_bpe.weight"), x), w.at("enc.ctc_bpe.bias"));
    }
    const int64_t d = t.enc.hidden;
    r.cat = ref::Array({d * static_cast<int64_t>(indices.size()), T, 1, 1});
    for (size_t c = 0; c < indices.size(); ++c) {
        const int32_t e = indices[c];
        // Capture index e maps to a block: e >= 1 takes block e - 1, 0 takes block 0, and a
        // negative e counts from the end (-1 is block L - 1). With L 4, {0, 2, -1} picks blocks 0,
        // 1 and 3.
        const ref::Array& src = per_block[e >= 1 ? e - 1 : e == 0 ? 0 : L + e];
        // Captures are stacked along the feature axis: capture c fills rows c*d through c*d + d -
        // 1 of every frame.
        for (int64_t i = 0; i < T; ++i)
            for (int64_t k = 0; k < d; ++k)
                r.cat.at(static_cast<int64_t>(c) * d + k, i) = src.at(k, i);
    }
    return r;
}

void check_encoder(const TinyGraniteNar& t, int32_t T) {
    Loaded l(t);
    ASSERT_NE(l.model, nullptr);
    const ref::WeightMap w = weight_map(l.m());
    // Each frame has 2 * num_mels inputs, the stacked-pair width, and the seed 7 + T differs per
    // length.
    const std::vector<float> mel = uniform(static_cast<size_t>(T) * 2 * t.num_mels, 7u + T);
    // An empty layer_indices is treated as the single capture {-1}.
    const std::vector<int32_t> indices =
        t.layer_indices.empty() ? std::vector<int32_t>{-1} : t.layer_indices;
    const EncoderReference want =
        encoder_reference(w, t, indices, ref::Array({2 * t.num_mels, T, 1, 1}, mel));

    GraphRun run(gn::kEncoderGraphSize);
    const gn::EncoderGraph g = gn::build_encoder_graph(run.ctx, l.m().weights, l.m().hparams, T);
    ASSERT_NE(g.graph, nullptr);
    // A zero pad exists only when T is not a whole number of context blocks.
    EXPECT_EQ(g.zero_pad == nullptr, T % t.context_size == 0);
    ASSERT_TRUE(
        run.compute(g.graph, [&] { gn::upload_encoder_inputs(g, l.m().hparams, T, mel.data()); }));
    EXPECT_TRUE(close(read(g.cat_out), want.cat, 1e-4));
    EXPECT_TRUE(close(read(g.ctc_logits), want.ctc_logits, 1e-4));
    EXPECT_TRUE(close(read(g.blank_probs), want.blank, 1e-4));
    if (t.bpe_output_dim > 0) {
        ASSERT_NE(g.bpe_logits, nullptr);
        EXPECT_TRUE(close(read(g.bpe_logits), want.bpe, 1e-4));
    } else {
        EXPECT_EQ(g.bpe_logits, nullptr);
    }
}

TEST(GraniteNarGraphs, EncoderMatchesReference) {
    TinyGraniteNar t;
    t.n_layers = 4;  // the middle CTC after block 1
    t.layer_indices = {0, 2, -1};
    t.bpe_blank_id = 3;  // the blank probabilities stay class 0
    {
        SCOPED_TRACE("T 10: a partial last block");
        check_encoder(t, 10);
    }
    {
        SCOPED_TRACE("T 8: whole blocks, no zero pad");
        check_encoder(t, 8);
    }
    t.n_layers = 2;
    t.layer_indices.clear();
    // bpe_output_dim 0 removes the BPE head, so bpe_logits must be null.
    t.bpe_output_dim = 0;
    {
        SCOPED_TRACE("two blocks, no BPE head");
        check_encoder(t, 5);
    }
}

TEST(GraniteNarGraphs, CaptureTable) {
    TinyGraniteNar t;
    t.n_layers = 12;  // middle CTC after block 5; captures of blocks 0, 5 (with it) and 11
    t.layer_indices = {0, 6, 12};
    check_encoder(t, 6);

    Loaded l(t);
    ASSERT_NE(l.model, nullptr);
    gn::Hparams hp = l.m().hparams;
    // Index 13 maps past the last of the 12 blocks, so no graph and no cat_out are built.
    hp.layer_indices = {13};
    GraphRun run(gn::kEncoderGraphSize);
    LogCapture log;
    const gn::EncoderGraph g = gn::build_encoder_graph(run.ctx, l.m().weights, hp, 6);
    EXPECT_EQ(g.graph, nullptr);
    EXPECT_EQ(g.cat_out, nullptr);
    EXPECT_TRUE(log.contains("granite_nar encoder: missing capture for layer index 13", 3));
}

// Aggregate order must match ref::NarProjectorDims field by field.
ref::NarProjectorDims projector_dims(const gn::Hparams& hp) {
    return {hp.prj_encoder_dim, hp.prj_num_encoder_layers, hp.prj_hidden,   hp.prj_n_heads,
            hp.block_size,      hp.downsample_rate,        hp.prj_n_layers, hp.prj_layernorm_eps};
}

void check_projector(const TinyGraniteNar& t, int32_t T, int32_t windows, int32_t pad) {
    Loaded l(t);
    ASSERT_NE(l.model, nullptr);
    const gn::Hparams& hp = l.m().hparams;
    const ref::WeightMap w = weight_map(l.m());
    // The projector input concatenates prj_num_encoder_layers captures of prj_encoder_dim values
    // each.
    const int64_t width = int64_t{hp.prj_encoder_dim} * hp.prj_num_encoder_layers;
    const std::vector<float> enc = uniform(static_cast<size_t>(width) * T, 11u);
    ref::Array want_qf;
    const ref::Array want =
        ref::nar_projector(w, projector_dims(hp), ref::Array({width, T, 1, 1}, enc), &want_qf);

    GraphRun run(gn::kProjectorGraphSize);
    const gn::ProjectorGraph g = gn::build_projector_graph(run.ctx, l.m().weights, hp, T);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.n_windows, windows);
    EXPECT_EQ(g.n_queries, windows * hp.queries_per_window());
    EXPECT_EQ(g.pad, pad);
    // t_pad is built only when padding is needed.
    EXPECT_EQ(g.t_pad == nullptr, pad == 0);
    ASSERT_TRUE(run.compute(g.graph, [&] { gn::upload_projector_inputs(g, enc.data()); }));
    // ggml's GELU goes through an F16 table on the CPU.
    EXPECT_TRUE(close(read(g.qformer_out), want_qf, 2e-3));
    EXPECT_TRUE(close(read(g.out), want, 2e-3));
}

TEST(GraniteNarGraphs, ProjectorMatchesReference) {
    TinyGraniteNar t;
    // Windows are ceil(T / 15) with the last one padded: T 70 gives 5 windows (75 frames, pad 5),
    // T 30 gives 2 (pad 0), T 20 gives 2 (pad 10). 5 windows yield 15 queries.
    t.block_size = 15;
    t.downsample_rate = 5;
    t.layer_indices = {1, -1};  // two captures, each normalised on its own rows
    {
        SCOPED_TRACE("T 70: 5 windows, 15 queries, 5 padding frames");
        check_projector(t, 70, 5, 5);
    }
    t.prj_n_layers = 2;
    {
        SCOPED_TRACE("two blocks, no padding");
        check_projector(t, 30, 2, 0);
    }
    t.prj_n_layers = 0;
    {
        SCOPED_TRACE("no blocks: pooled frames plus the query table");
        check_projector(t, 20, 2, 10);
    }
}

TEST(GraniteNarGraphs, ProjectorRefusesUnevenHeads) {
    TinyGraniteNar t;
    Loaded l(t);
    ASSERT_NE(l.model, nullptr);
    gn::Hparams hp = l.m().hparams;
    // 3 does not divide prj_hidden (8), so no graph is built.
    hp.prj_n_heads = 3;
    GraphRun run(gn::kProjectorGraphSize);
    LogCapture log;
    const gn::ProjectorGraph g = gn::build_projector_graph(run.ctx, l.m().weights, hp, 8);
    EXPECT_EQ(g.graph, nullptr);
    EXPECT_EQ(g.out, nullptr);
    EXPECT_TRUE(log.contains("granite_nar projector: prj_hidden (8) % n_heads (3) != 0", 3));
}

// Aggregate order must match ref::NarDecoderDims field by field.
ref::NarDecoderDims decoder_dims(const gn::Hparams& hp) {
    return {hp.dec_n_layers,         hp.dec_n_heads,          hp.dec_n_kv_heads,
            hp.dec_head_dim,         hp.rms_norm_eps,         hp.rope_theta,
            hp.embedding_multiplier, hp.attention_multiplier, hp.residual_multiplier,
            hp.logits_scaling};
}

// Builds and computes the decoder for Na audio rows and slots.size() text slots. It returns an
// empty vector if building or computing fails, so callers' size checks catch failures.
std::vector<float> decoder_logits(const gn::GraniteNarModel& m, const gn::Hparams& hp,
                                  const std::vector<float>& audio, int32_t Na,
                                  const std::vector<int32_t>& slots) {
    GraphRun run(gn::kDecoderGraphSize);
    const gn::DecoderGraph g =
        gn::build_decoder_graph(run.ctx, m.weights, hp, Na, static_cast<int32_t>(slots.size()));
    if (g.graph == nullptr || g.logits == nullptr) return {};
    if (!run.compute(g.graph, [&] { gn::upload_decoder_inputs(g, audio.data(), slots); })) {
        return {};
    }
    return read(g.logits);
}

TEST(GraniteNarGraphs, DecoderMatchesReference) {
    const std::vector<int32_t> slots = {0, 5, 0, 9, 0, 0, 0, 0};
    struct Case {
        const char* what;
        int32_t layers, heads, kv_heads;
        float embedding_multiplier, logits_scaling;
    };
    // The cases cover grouped heads (2 over 1, 8 over 2), two layers and non-unit multipliers;
    // head_dim is 4 and residual_multiplier 0.7 in all of them.
    const Case cases[] = {
        {"two heads over one", 1, 2, 1, 1.0f, 1.0f},
        {"eight heads over two, two layers, scaled", 2, 8, 2, 2.0f, 2.0f},
        {"logits_scaling below zero leaves logits as they are", 1, 2, 2, 0.5f, -1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TinyGraniteNar t;
        t.dec_n_layers = c.layers;
        t.dec_n_heads = c.heads;
        t.dec_n_kv_heads = c.kv_heads;
        t.dec_head_dim = 4;
        t.embedding_multiplier = c.embedding_multiplier;
        t.logits_scaling = c.logits_scaling;
        t.residual_multiplier = 0.7f;
        // Not tied in the file: the output matrix is still the token embedding.
        t.edit_keys = [](talvo::test::GgufBuilder& b) {
            b.boolean("stt.granite_nar.text.tie_word_embeddings", false);
        };
        Loaded l(t);
        ASSERT_NE(l.model, nullptr);
        const gn::Hparams& hp = l.m().hparams;
        const int32_t Na = 5;
        // Na = 5 audio rows of dec_hidden values each.
        const std::vector<float> audio = uniform(static_cast<size_t>(Na) * hp.dec_hidden, 3u);
        const ref::Array want =
            ref::nar_decoder(weight_map(l.m()), decoder_dims(hp),
                             ref::Array({hp.dec_hidden, Na, 1, 1}, audio), slots);
        EXPECT_TRUE(close(decoder_logits(l.m(), hp, audio, Na, slots), want, 1e-4));
    }
}

TEST(GraniteNarGraphs, DecoderProperties) {
    TinyGraniteNar t;
    Loaded l(t);
    ASSERT_NE(l.model, nullptr);
    gn::Hparams hp = l.m().hparams;
    const int32_t Na = 3, V = hp.vocab_size;
    const std::vector<float> audio = uniform(static_cast<size_t>(Na) * hp.dec_hidden, 5u);
    std::vector<int32_t> slots = {0, 4, 0, 0, 0, 0, 0, 0};
    // The scaling loop below compares against this run, so the model's own logits_scaling must
    // give the same logits as 1 and 0.
    const std::vector<float> base = decoder_logits(l.m(), hp, audio, Na, slots);
    ASSERT_EQ(base.size(), static_cast<size_t>(V) * slots.size());

    // Bidirectional: the last slot reaches the first one.
    slots.back() = 7;
    const std::vector<float> changed = decoder_logits(l.m(), hp, audio, Na, slots);
    ASSERT_EQ(changed.size(), base.size());
    bool first_differs = false;
    // Only slot 0's logits (the first V values) are examined, so a change there can only have come
    // from slot 7.
    for (int32_t k = 0; k < V; ++k) first_differs = first_differs || changed[k] != base[k];
    EXPECT_TRUE(first_differs);
    // Restored so the scaling runs compare against base.
    slots.back() = 0;

    // logits_scaling 2 halves the logits; 1 and 0 leave them.
    for (const float s : {2.0f, 1.0f, 0.0f}) {
        hp.logits_scaling = s;
        const std::vector<float> scaled = decoder_logits(l.m(), hp, audio, Na, slots);
        ASSERT_EQ(scaled.size(), base.size());
        // Expected factor: 0.5 for scaling 2 and 1 otherwise; EXPECT_FLOAT_EQ allows only a few
        // ulps.
        const float f = s == 2.0f ? 0.5f : 1.0f;
        for (size_t i = 0; i < base.size(); ++i) EXPECT_FLOAT_EQ(scaled[i], base[i] * f) << s;
    }

    // Zero audio rows, zero text slots and a negative audio count must each be refused with a
    // logged message naming both counts.
    for (const auto& [na, ns] : {std::pair{0, 8}, std::pair{3, 0}, std::pair{-1, 8}}) {
        GraphRun run(gn::kDecoderGraphSize);
        LogCapture log;
        const gn::DecoderGraph g = gn::build_decoder_graph(run.ctx, l.m().weights, hp, na, ns);
        EXPECT_EQ(g.graph, nullptr);
        EXPECT_EQ(g.logits, nullptr);
        char msg[96];
        std::snprintf(msg, sizeof msg, "granite_nar decoder: invalid (n_audio=%d, n_text=%d)", na,
                      ns);
        EXPECT_TRUE(log.contains(msg, 3)) << log.dump();
    }
}

}  // namespace
