// funasr_nano graphs: the encoder against the SANM plain-loop reference, its
// dump names, the adaptor against a naive loop (with F16 weights too), the
// prefill without audio, prefill against prefill-plus-step, and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "arch/funasr_nano/funasr_nano.h"
#include "graph/causal_lm_run.h"
#include "graph/compute.h"
#include "graph/ops.h"
#include "parallel.h"
#include "support/graph_harness.h"
#include "support/log_capture.h"
#include "support/sanm_reference.h"
#include "support/temp_dir.h"
#include "support/tiny_funasr_nano.h"
#include "weights.h"

namespace talvo::funasr_nano {
namespace {

using test::LogCapture;
using test::TempDir;
using test::TinyFunAsrNano;
using test::Tol;
namespace ref = test::ref;

// Loads a tiny model from a temp file and owns a scheduler on the model's backends, a graph
// context and a 64-position KV cache, freeing them in the destructor. Tests call fresh(), build a
// graph, alloc(), upload inputs, compute() and read with host(), in that order: inputs can only be
// uploaded once the scheduler has allocated the graph's tensors.
struct Bench {
    TempDir dir;
    test::FunAsrModelPtr model;
    ggml_context* ctx = nullptr;
    ggml_backend_sched_t sched = nullptr;
    causal_lm::KvCache kv;

    explicit Bench(const TinyFunAsrNano& t) {
        talvo_status st = TALVO_STATUS_OK;
        model = test::load_funasr_nano(t.write(dir.file("f.gguf")), &st);
        EXPECT_EQ(st, TALVO_STATUS_OK);
        // A failed load leaves model null, and every test asserts on that right after
        // construction.
        if (model == nullptr) return;
        EXPECT_EQ(ensure_scheduler(sched, m().backends.backends, kPrefillGraphSize, nullptr), 0);
        set_backend_threads(sched, 1);
        const Hparams& hp = m().hparams;
        // 64 positions is the cache size that the refusal cases below exceed with 65.
        EXPECT_TRUE(causal_lm::kv_init(kv, m().backends.primary, 64, hp.dec_head_dim,
                                       hp.dec_n_kv_heads, hp.dec_n_layers, 0));
    }
    ~Bench() {
        causal_lm::kv_free(kv);
        if (sched != nullptr) ggml_backend_sched_free(sched);
        if (ctx != nullptr) ggml_free(ctx);
    }
    const FunAsrNanoModel& m() const { return *static_cast<const FunAsrNanoModel*>(model.get()); }
    // Swaps in an empty context sized for the prefill graph; tensors of the previous graph belong
    // to the old context and must not be used afterwards.
    ggml_context* fresh() {
        EXPECT_EQ(replace_graph_context(ctx, kPrefillGraphSize, nullptr), 0);
        return ctx;
    }
    void alloc(ggml_cgraph* gf) {
        // Resetting releases the previous graph's allocation before the new graph is placed.
        ggml_backend_sched_reset(sched);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, gf));
    }
    void compute(ggml_cgraph* gf) {
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, gf), GGML_STATUS_SUCCESS);
    }
    // Reads a tensor back as floats; a failed read is reported without stopping the test.
    std::vector<float> host(ggml_tensor* t) const {
        std::vector<float> v;
        EXPECT_TRUE(read_tensor_f32(t, v));
        return v;
    }
};

// Seeded standard-normal values, so the inputs are the same on every run.
std::vector<float> random_values(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

TEST(FunAsrNanoEncoder, MatchesTheSanmReference) {
    TinyFunAsrNano t;
    Bench b(t);
    ASSERT_NE(b.model, nullptr);
    const Hparams& hp = b.m().hparams;
    const Weights& w = b.m().weights;
    // An 11-frame clip of enc_d_input-wide features.
    const int32_t T = 11, Di = hp.enc_d_input;
    const std::vector<float> feats = random_values(static_cast<size_t>(Di) * T, 3);
    std::vector<float> pos;
    // Positions are computed on the host and uploaded, so the graph and the reference add the same
    // values.
    sinusoidal_positions(pos, Di, T);

    const EncoderGraph g = build_encoder_graph(b.fresh(), w, hp, T);
    ASSERT_NE(g.graph, nullptr);
    b.alloc(g.graph);
    upload_input(g.features_in, feats.data(), feats.size() * sizeof(float));
    upload_input(g.pos_in, pos.data(), pos.size() * sizeof(float));
    b.compute(g.graph);
    const std::vector<float> got = b.host(g.out);

    test::GraphHarness h;
    // The tiny encoder's d_model, head count, d_ff and kernel size, which the reference needs
    // because it doesn't read them from the model.
    const test::SanmDims dims{8, 2, 16, 3};
    ref::Array x({Di, T, 1, 1});
    // The reference scales the features by √d_model (√8) and adds the positions before the first
    // layer.
    for (size_t i = 0; i < feats.size(); ++i) x.v[i] = feats[i] * std::sqrt(8.0) + pos[i];
    // The entry layer has its own weights in w.first and is the only call made with the last
    // argument true.
    x = ref::sanm_layer(h, dims, w.first, x, nullptr, nullptr, true);
    for (const sanm::LayerWeights& l : w.encoders)
        x = ref::sanm_layer(h, dims, l, x, nullptr, nullptr, false);
    ref::Array nw = h.read_array(w.after_norm_w), nb = h.read_array(w.after_norm_b);
    // Both layer norms use an epsilon of 1e-12.
    x = ref::layer_norm(x, &nw, &nb, 1e-12);
    for (const sanm::LayerWeights& l : w.tp_encoders)
        x = ref::sanm_layer(h, dims, l, x, nullptr, nullptr, false);
    nw = h.read_array(w.tp_norm_w);
    nb = h.read_array(w.tp_norm_b);
    x = ref::layer_norm(x, &nw, &nb, 1e-12);
    // Compared with the F16 tolerance.
    EXPECT_TRUE(test::all_close(got, x.v, Tol::F16));
}

TEST(FunAsrNanoEncoder, DumpNames) {
    // Tensors in named must be in the graph and those in absent must not; mid and last say whether
    // the graph exposes enc_mid and enc_last.
    struct Case {
        int32_t n_blocks, tp_blocks;
        std::vector<std::string> named, absent;
        bool mid, last;
    };
    // With n_blocks=2 only enc.encoders.0 exists, so the entry layer counts as one of the blocks.
    // The 13-block case shows that not every block output gets a name: 0, 6 and 11 do, 5 doesn't.
    const Case cases[] = {
        {2,
         1,
         {"enc.encoders.0.out", "enc.tp_encoders.0.out"},
         {"enc.encoders.1.out"},
         false,
         false},
        {3,
         0,
         {"enc.encoders.0.out", "enc.encoders.1.out"},
         {"enc.tp_encoders.0.out"},
         true,
         false},
        {13,
         0,
         {"enc.encoders.0.out", "enc.encoders.6.out", "enc.encoders.11.out"},
         {"enc.encoders.5.out", "enc.encoders.12.out"},
         true,
         true},
    };
    for (const Case& c : cases) {
        TinyFunAsrNano t;
        t.encoder.n_blocks = c.n_blocks;
        t.encoder.tp_blocks = c.tp_blocks;
        Bench b(t);
        ASSERT_NE(b.model, nullptr);
        const EncoderGraph g = build_encoder_graph(b.fresh(), b.m().weights, b.m().hparams, 5);
        ASSERT_NE(g.graph, nullptr);
        for (const std::string& n : c.named)
            EXPECT_NE(ggml_graph_get_tensor(g.graph, n.c_str()), nullptr) << c.n_blocks << n;
        for (const std::string& n : c.absent)
            EXPECT_EQ(ggml_graph_get_tensor(g.graph, n.c_str()), nullptr) << c.n_blocks << n;
        // enc_mid appears from three blocks up and enc_last only in the 13-block case.
        EXPECT_EQ(g.enc_mid != nullptr, c.mid) << c.n_blocks;
        EXPECT_EQ(g.enc_last != nullptr, c.last) << c.n_blocks;
        EXPECT_STREQ(ggml_get_name(g.features_in), "frontend.fbank.lfr.cmvn.out");
        EXPECT_STREQ(ggml_get_name(g.out), "enc.tp_norm.out");
        // tp_first is null exactly when there are no tp blocks.
        EXPECT_EQ(g.tp_first == nullptr, c.tp_blocks == 0);
    }
}

// The adaptor from its definition over the model's weights.
ref::Array adaptor_reference(test::GraphHarness& h, const Weights& w, const Hparams& hp,
                             const ref::Array& in) {
    // Reads a weight tensor back into a host array.
    auto arr = [&](ggml_tensor* t) { return h.read_array(t); };
    // A linear layer as W·x + b.
    auto lin = [&](ggml_tensor* wt, ggml_tensor* bt, const ref::Array& x) {
        return ref::add_bias(ref::matmul(arr(wt), x), arr(bt));
    };
    // Two linear layers with a ReLU between map the input to the adaptor width.
    ref::Array y = lin(w.linear2_w, w.linear2_b, ref::relu(lin(w.linear1_w, w.linear1_b, in)));
    // L is the output width, T the frame count, and nh heads of dh channels each split the L
    // channels.
    const int64_t L = hp.ad_llm_dim, T = in.ne[1], nh = hp.ad_n_heads, dh = hp.ad_d_head;
    for (const AdaptorBlock& blk : w.adaptor_blocks) {
        const ref::Array g1 = arr(blk.norm_attn_w), b1 = arr(blk.norm_attn_b);
        const ref::Array hn = ref::layer_norm(y, &g1, &b1, hp.ad_layer_norm_eps);
        const ref::Array q = lin(blk.q_w, blk.q_b, hn), k = lin(blk.k_w, blk.k_b, hn),
                         v = lin(blk.v_w, blk.v_b, hn);
        ref::Array a({L, T, 1, 1});
        for (int64_t hd = 0; hd < nh; ++hd)
            for (int64_t i = 0; i < T; ++i) {
                std::vector<double> s(static_cast<size_t>(T));
                // The scores are unmasked, so every frame attends to all T frames.
                double mx = -1e300, sum = 0;
                for (int64_t j = 0; j < T; ++j) {
                    double d = 0;
                    for (int64_t c = 0; c < dh; ++c)
                        d += q.at(hd * dh + c, i) * k.at(hd * dh + c, j);
                    // Scores are scaled by 1/√dh, and the largest is kept so the exponentials
                    // below start from e^0 and can't overflow.
                    s[j] = d / std::sqrt(static_cast<double>(dh));
                    mx = std::max(mx, s[j]);
                }
                for (double& e : s) sum += (e = std::exp(e - mx));
                for (int64_t c = 0; c < dh; ++c) {
                    double o = 0;
                    // Each output channel is the softmax-weighted sum of the head's value
                    // channels.
                    for (int64_t j = 0; j < T; ++j) o += s[j] / sum * v.at(hd * dh + c, j);
                    a.at(hd * dh + c, i) = o;
                }
            }
        // Attention output is projected and added back as a residual.
        y = ref::add(y, lin(blk.out_w, blk.out_b, a));
        const ref::Array g2 = arr(blk.norm_ffn_w), b2 = arr(blk.norm_ffn_b);
        const ref::Array f = ref::layer_norm(y, &g2, &b2, hp.ad_layer_norm_eps);
        // A pre-norm ReLU feed-forward with its own residual ends each block.
        y = ref::add(y, lin(blk.fc2_w, blk.fc2_b, ref::relu(lin(blk.fc1_w, blk.fc1_b, f))));
    }
    return y;
}

TEST(FunAsrNanoAdaptor, MatchesANaiveLoop) {
    // Run with F32 and F16 weight matrices, so both matmul paths are checked against the same
    // reference.
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        TinyFunAsrNano t;
        t.matrix_type = type;
        t.ad_blocks = 2;
        Bench b(t);
        ASSERT_NE(b.model, nullptr);
        const Hparams& hp = b.m().hparams;
        const int32_t T = 9;
        // 8 rows per frame, the encoder width the adaptor consumes.
        const std::vector<float> in = random_values(static_cast<size_t>(8) * T, 5);
        const AdaptorGraph g = build_adaptor_graph(b.fresh(), b.m().weights, hp, T);
        ASSERT_NE(g.graph, nullptr);
        EXPECT_STREQ(ggml_get_name(g.block0), "adaptor.blocks.0.out");
        b.alloc(g.graph);
        upload_input(g.in, in.data(), in.size() * sizeof(float));
        b.compute(g.graph);
        test::GraphHarness h;
        const ref::Array want =
            adaptor_reference(h, b.m().weights, hp, ref::Array({8, T, 1, 1}, in));
        EXPECT_TRUE(test::all_close(b.host(g.out), want.v, Tol::F16)) << type;
    }
}

TEST(FunAsrNanoDecoder, PrefillWithoutAudioAndPrefillPlusStep) {
    TinyFunAsrNano t;
    Bench b(t);
    ASSERT_NE(b.model, nullptr);
    const auto& tok = t.tokenizer();
    // Builds a prefill over ids with n_audio audio slots after a prefix of `prefix` tokens, feeds
    // audio of 0.5 everywhere, positions 0..T−1 and a causal mask, and returns the last position's
    // logits only (kFlagLastOnly). The keys and values it computes go into b.kv.
    auto prefill = [&](const std::vector<int32_t>& ids, int32_t n_audio, int32_t prefix) {
        const int32_t T = static_cast<int32_t>(ids.size());
        const PrefillGraph g =
            build_prefill_graph(b.fresh(), b.m().weights, b.m().hparams, b.kv, T, n_audio, prefix,
                                T - prefix - n_audio, kFlagFlash | kFlagLastOnly);
        EXPECT_NE(g.graph, nullptr);
        // The audio input exists only when there is audio, both as a field and as a named tensor
        // in the graph.
        EXPECT_EQ(g.audio_in == nullptr, n_audio == 0);
        EXPECT_EQ(ggml_graph_get_tensor(g.graph, "dec.audio_in") == nullptr, n_audio == 0);
        b.alloc(g.graph);
        upload_input(g.ids_in, ids.data(), ids.size() * sizeof(int32_t));
        const std::vector<float> audio(static_cast<size_t>(8 * n_audio), 0.5f);
        if (n_audio > 0) upload_input(g.audio_in, audio.data(), audio.size() * sizeof(float));
        std::vector<int32_t> pos(ids.size());
        for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
        upload_input(g.pos_in, pos.data(), pos.size() * sizeof(int32_t));
        std::vector<ggml_fp16_t> mask(ids.size() * ids.size());
        causal_lm::prefill_mask(mask.data(), T, T, 0);
        upload_input(g.mask_in, mask.data(), mask.size() * sizeof(ggml_fp16_t));
        b.compute(g.graph);
        return b.host(g.logits);
    };
    // The two zeros after "user" are placeholder ids in the slots that the audio embeddings fill
    // (prefix 1, two audio frames).
    const std::vector<int32_t> ids = {tok.id("user"), 0, 0, tok.id("Hello"), tok.id(" world")};
    // A text-only prefill builds with no audio tensor and returns a single row of vocabulary
    // logits.
    const std::vector<float> text_only = prefill({tok.id("user"), tok.id("Hello")}, 0, 0);
    EXPECT_EQ(text_only.size(), static_cast<size_t>(t.vocab()));
    const std::vector<float> full = prefill(ids, 2, 1);
    // Prefilling all but the last token leaves positions 0–3 in the cache for the step that
    // follows.
    prefill(std::vector<int32_t>(ids.begin(), ids.end() - 1), 2, 1);
    // A step that can see up to 8 cache slots.
    const StepGraph g = build_step_graph(b.fresh(), b.m().weights, b.m().hparams, b.kv, 8, true);
    ASSERT_NE(g.graph, nullptr);
    b.alloc(g.graph);
    const int32_t token = ids.back(), pos = 4;
    const int64_t row = 4;
    // The mask starts closed (−inf) on all 8 slots, and open_step_mask then opens the slots the
    // step at position 4 may see.
    std::vector<ggml_fp16_t> mask(8, ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
    causal_lm::open_step_mask(mask, pos, pos);
    upload_input(g.id_in, &token, sizeof token);
    upload_input(g.pos_in, &pos, sizeof pos);
    upload_input(g.row_in, &row, sizeof row);
    upload_input(g.mask_in, mask.data(), mask.size() * sizeof(ggml_fp16_t));
    b.compute(g.graph);
    // Stepping the fifth token on the 4-token cache must reproduce the logits the full 5-token
    // prefill gave for its last position.
    EXPECT_TRUE(test::all_close(b.host(g.logits), full, Tol::F16));
}

TEST(FunAsrNanoGraphs, Refusals) {
    TinyFunAsrNano t;
    Bench b(t);
    ASSERT_NE(b.model, nullptr);
    const Weights& w = b.m().weights;
    const Hparams& hp = b.m().hparams;
    // A cache that was never initialised, for the cases that must report it.
    causal_lm::KvCache empty;
    struct Case {
        std::function<bool()> refused;
        const char* message;
    };
    // Each case builds with one invalid argument and expects no graph plus the given log message.
    const Case cases[] = {
        {[&] { return build_encoder_graph(b.fresh(), w, hp, 0).graph == nullptr; },
         "funasr_nano encoder: invalid arg (ctx="},
        {[&] { return build_adaptor_graph(b.fresh(), w, hp, 0).graph == nullptr; },
         "funasr_nano adaptor: invalid arg (T_in=0)"},
        {[&] {
             return build_prefill_graph(b.fresh(), w, hp, b.kv, 0, 0, 0, 0, 1).graph == nullptr;
         },
         "funasr_nano decoder: invalid arg (T_prompt=0, T_audio=0)"},
        {[&] {
             return build_prefill_graph(b.fresh(), w, hp, b.kv, 5, 1, 1, 1, 1).graph == nullptr;
         },
         "funasr_nano decoder: prefix_len(1) + T_audio(1) + suffix_len(1) != T_prompt(5)"},
        {[&] {
             return build_prefill_graph(b.fresh(), w, hp, empty, 3, 1, 1, 1, 1).graph == nullptr;
         },
         "funasr_nano decoder: kv_cache not initialized"},
        {[&] {
             return build_prefill_graph(b.fresh(), w, hp, b.kv, 65, 1, 32, 32, 1).graph == nullptr;
         },
         "funasr_nano decoder: T_prompt=65 exceeds kv_cache.n_ctx=64"},
        {[&] { return build_step_graph(b.fresh(), w, hp, b.kv, 0, true).graph == nullptr; },
         "funasr_nano step: invalid arg (max_n_kv=0)"},
        {[&] { return build_step_graph(b.fresh(), w, hp, empty, 8, true).graph == nullptr; },
         "funasr_nano step: kv_cache not initialized"},
        {[&] { return build_step_graph(b.fresh(), w, hp, b.kv, 65, true).graph == nullptr; },
         "funasr_nano step: max_n_kv=65 exceeds kv_cache.n_ctx=64"},
    };
    // A fresh log capture per case, so each message has to come from its own refusal.
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_TRUE(c.refused()) << c.message;
        EXPECT_TRUE(log.contains(c.message, 3)) << c.message << "\n" << log.dump();
    }
}

}  // namespace
}  // namespace talvo::funasr_nano
