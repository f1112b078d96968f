// qwen3_asr graphs and host tables: the chunk plan, chunk packing, the
// position table, the encoder against a plain-loop reference, prefill against
// step-by-step decoding, the placeholder splice, and the builder refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "graph/causal_lm_run.h"
#include "graph/compute.h"
#include "graph/ops.h"
#include "parallel.h"
#include "support/graph_harness.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_qwen3_asr.h"
#include "weights.h"

namespace talvo::qwen3_asr {
namespace {

using test::LogCapture;
using test::TempDir;
using test::TinyQwen3Asr;
using test::Tol;

// With n_window 50 a chunk spans 100 frames, and each of three stride-2 convolutions maps n to
// (n+1)/2, so 100 frames give 50, 25, 13 tokens. For 250 frames the last chunk holds 50 frames,
// giving 25, 13, 7 tokens, so padded is 3x13=39 and valid is 13+13+7=33. For 101 frames the last
// chunk holds 1 frame, giving 1 token, so padded is 26 and valid is 14.
TEST(Qwen3AsrChunks, PlanTable) {
    Hparams hp;
    hp.n_window = 50;
    struct Case {
        int32_t frames, n_chunks, last_len, tokens, last_tokens, padded, valid;
    };
    const Case cases[] = {
        {250, 3, 50, 13, 7, 39, 33},
        {100, 1, 100, 13, 13, 13, 13},
        {101, 2, 1, 13, 1, 26, 14},
    };
    for (const Case& c : cases) {
        const ChunkPlan p = chunk_plan(c.frames, hp);
        EXPECT_EQ(p.n_frames, c.frames);
        EXPECT_EQ(p.chunk_len, 100);
        EXPECT_EQ(p.n_chunks, c.n_chunks) << c.frames;
        EXPECT_EQ(p.last_len, c.last_len) << c.frames;
        EXPECT_EQ(p.tokens_per_chunk, c.tokens) << c.frames;
        EXPECT_EQ(p.last_tokens, c.last_tokens) << c.frames;
        EXPECT_EQ(p.padded_tokens, c.padded) << c.frames;
        EXPECT_EQ(p.valid_tokens, c.valid) << c.frames;
    }
    // Zero frames keep the 100-frame chunk length but plan no chunks and no tokens.
    const ChunkPlan none = chunk_plan(0, hp);
    EXPECT_EQ(none.chunk_len, 100);
    EXPECT_EQ(none.n_chunks, 0);
    EXPECT_EQ(none.valid_tokens, 0);
    // A zero window plans no chunks but still records the frame count.
    hp.n_window = 0;
    EXPECT_EQ(chunk_plan(10, hp).n_chunks, 0);
    EXPECT_EQ(chunk_plan(10, hp).n_frames, 10);
}

TEST(Qwen3AsrChunks, PackChunkMajorWithZeroPadding) {
    Hparams hp;
    // With five frames and two-frame chunks, the plan has three chunks, and the last one holds a
    // single frame.
    hp.n_window = 1;  // chunks of 2 frames
    // Two mel rows of five frames, band-major: row 0 = 1..5, row 1 = 11..15.
    const std::vector<float> mel = {1, 2, 3, 4, 5, 11, 12, 13, 14, 15};
    const ChunkPlan p = chunk_plan(5, hp);
    ASSERT_EQ(p.n_chunks, 3);
    // The output starts with a stale value to show that pack_mel_chunks resizes and overwrites it
    // rather than appending.
    std::vector<float> out = {99};
    pack_mel_chunks(mel.data(), 2, 5, p, out);
    // Output is chunk-major: each chunk stores every band's frames in turn, and the missing second
    // frame of the last chunk is zero in both bands.
    EXPECT_EQ(out, (std::vector<float>{1, 2, 11, 12, 3, 4, 13, 14, 5, 0, 15, 0}));
}

TEST(Qwen3AsrChunks, SinusoidTableFromPositionZero) {
    // The table has 4 positions of 8 channels each; row 0 is sin(0)=0 in the first half and
    // cos(0)=1 in the second.
    const std::vector<float> t = sinusoid_table(8, 4);
    ASSERT_EQ(t.size(), 32u);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(t[k], 0.0f);
        EXPECT_EQ(t[4 + k], 1.0f);
    }
    // Row 3 uses frequency exp(-ln(10000)*k/3) for k below half the width, sin in the first half
    // and cos in the second.
    for (int k = 0; k < 4; ++k) {
        const double f = std::exp(-std::log(10000.0) * k / 3);
        EXPECT_FLOAT_EQ(t[3 * 8 + k], static_cast<float>(std::sin(3 * f)));
        EXPECT_FLOAT_EQ(t[3 * 8 + 4 + k], static_cast<float>(std::cos(3 * f)));
    }
    // An odd width yields an all-zero table of the requested size, and zero positions yield an
    // empty table.
    EXPECT_EQ(sinusoid_table(7, 2), std::vector<float>(14, 0.0f));
    EXPECT_TRUE(sinusoid_table(8, 0).empty());
    Hparams hp;
    hp.n_window = 50;
    // For the 250-frame plan the encoder mask is 33x33 zeros, so every valid token attends to
    // every other one across chunk boundaries.
    EXPECT_EQ(encoder_mask(chunk_plan(250, hp)), std::vector<float>(33 * 33, 0.0f));
}

// A loaded tiny model with a session's scheduler and graph context.
struct Bench {
    // Holds the temporary GGUF file that the model is loaded from.
    TempDir dir;
    test::QwenModelPtr model;
    ggml_context* ctx = nullptr;
    ggml_backend_sched_t sched = nullptr;

    // Loads the tiny model and builds one scheduler sized for the prefill graph, run on a single
    // backend thread; every graph in these tests reuses it.
    explicit Bench(const TinyQwen3Asr& t) {
        talvo_status st = TALVO_STATUS_OK;
        model = test::load_qwen3_asr(t.write(dir.file("q.gguf")), &st);
        EXPECT_EQ(st, TALVO_STATUS_OK);
        EXPECT_EQ(ensure_scheduler(sched, m().backends.backends, kPrefillGraphSize, nullptr), 0);
        set_backend_threads(sched, 1);
    }
    // The Bench owns both the scheduler and the graph context and frees whichever of them was
    // created.
    ~Bench() {
        if (sched != nullptr) ggml_backend_sched_free(sched);
        if (ctx != nullptr) ggml_free(ctx);
    }
    const QwenAsrModel& m() const { return *static_cast<const QwenAsrModel*>(model.get()); }
    // Each call replaces the shared graph context, so tensors from a graph built earlier should
    // not be used after the next call.
    ggml_context* fresh() {
        EXPECT_EQ(replace_graph_context(ctx, kPrefillGraphSize, nullptr), 0);
        return ctx;
    }
    // Resetting first drops the previous graph's allocation before the scheduler places the new
    // one.
    void alloc(ggml_cgraph* gf) {
        ggml_backend_sched_reset(sched);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, gf));
    }
    void compute(ggml_cgraph* gf) {
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, gf), GGML_STATUS_SUCCESS);
    }
    // Copies a tensor to host floats and fails the test if the read fails.
    std::vector<float> host(ggml_tensor* t) const {
        std::vector<float> v;
        EXPECT_TRUE(read_tensor_f32(t, v));
        return v;
    }
};

// Exact erf form of GELU, used throughout the reference.
double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

// The encoder as plain loops over the model's weights; mel is band-major.
std::vector<double> encoder_reference(const Bench& b, const std::vector<float>& mel, int32_t M,
                                      int32_t frames) {
    const QwenAsrModel& m = b.m();
    const Hparams& hp = m.hparams;
    const Weights& w = m.weights;
    const ChunkPlan plan = chunk_plan(frames, hp);
    const int64_t C = hp.downsample_hidden, D = hp.enc_d_model;
    // Positions restart at zero in each chunk, so only tokens_per_chunk rows are needed.
    const std::vector<float> pos = sinusoid_table(static_cast<int32_t>(D), plan.tokens_per_chunk);

    // One stride-2, padding-1 3x3 convolution + bias + GELU; in[c][f][t].
    auto conv = [&](const std::vector<double>& in, int64_t cin, int64_t F, int64_t T,
                    ggml_tensor* wt, ggml_tensor* bt, int64_t& F2, int64_t& T2) {
        const std::vector<float> k = b.host(wt), bias = b.host(bt);
        F2 = (F + 1) / 2;
        T2 = (T + 1) / 2;
        std::vector<double> out(static_cast<size_t>(C * F2 * T2));
        for (int64_t co = 0; co < C; ++co)
            for (int64_t f = 0; f < F2; ++f)
                for (int64_t t = 0; t < T2; ++t) {
                    double s = bias[co];
                    for (int64_t ci = 0; ci < cin; ++ci)
                        for (int64_t kh = 0; kh < 3; ++kh)
                            for (int64_t kw = 0; kw < 3; ++kw) {
                                const int64_t fi = 2 * f - 1 + kh, ti = 2 * t - 1 + kw;
                                if (fi < 0 || fi >= F || ti < 0 || ti >= T) continue;
                                s += k[((co * cin + ci) * 3 + kh) * 3 + kw] *
                                     in[(ci * F + fi) * T + ti];
                            }
                    out[(co * F2 + f) * T2 + t] = gelu(s);
                }
        return out;
    };
    // Weights are row-major out by in and x is token-major; a null bias means zero bias.
    auto lin = [&](const std::vector<double>& x, int64_t n_in, ggml_tensor* wt, ggml_tensor* bt,
                   int64_t n_out, int64_t T) {
        const std::vector<float> k = b.host(wt);
        const std::vector<float> bias = bt != nullptr ? b.host(bt) : std::vector<float>();
        std::vector<double> y(static_cast<size_t>(n_out * T));
        for (int64_t t = 0; t < T; ++t)
            for (int64_t o = 0; o < n_out; ++o) {
                double s = bias.empty() ? 0.0 : bias[o];
                for (int64_t i = 0; i < n_in; ++i) s += k[o * n_in + i] * x[t * n_in + i];
                y[t * n_out + o] = s;
            }
        return y;
    };
    // LayerNorm over the D channels of each token, using population variance and eps 1e-5; it only
    // fits rows that are D wide.
    auto ln = [&](const std::vector<double>& x, ggml_tensor* wt, ggml_tensor* bt, int64_t T) {
        const std::vector<float> g = b.host(wt), bb = b.host(bt);
        std::vector<double> y(x.size());
        for (int64_t t = 0; t < T; ++t) {
            double mean = 0, var = 0;
            for (int64_t i = 0; i < D; ++i) mean += x[t * D + i] / D;
            for (int64_t i = 0; i < D; ++i) var += std::pow(x[t * D + i] - mean, 2) / D;
            for (int64_t i = 0; i < D; ++i)
                y[t * D + i] = (x[t * D + i] - mean) / std::sqrt(var + 1e-5) * g[i] + bb[i];
        }
        return y;
    };

    std::vector<double> x;  // valid tokens x D
    // Each chunk copies its frames from the band-major mel and leaves zeros past the last real
    // frame, matching pack_mel_chunks' padding.
    for (int32_t c = 0; c < plan.n_chunks; ++c) {
        std::vector<double> in(static_cast<size_t>(M * plan.chunk_len), 0.0);
        for (int32_t f = 0; f < M; ++f)
            for (int32_t t = 0; t < plan.chunk_len; ++t) {
                const int64_t fr = int64_t{c} * plan.chunk_len + t;
                if (fr < frames) in[f * plan.chunk_len + t] = mel[f * frames + fr];
            }
        int64_t F = M, T = plan.chunk_len, F2, T2;
        std::vector<double> h = conv(in, 1, F, T, w.conv0_w, w.conv0_b, F2, T2);
        F = F2, T = T2;
        h = conv(h, C, F, T, w.conv1_w, w.conv1_b, F2, T2);
        F = F2, T = T2;
        h = conv(h, C, F, T, w.conv2_w, w.conv2_b, F2, T2);
        F = F2, T = T2;
        // Flattens the conv output so each token's feature index is channel*F + band, the order
        // conv_out_w expects.
        std::vector<double> flat(static_cast<size_t>(T * C * F));  // token-major, c*F + f
        for (int64_t t = 0; t < T; ++t)
            for (int64_t ch = 0; ch < C; ++ch)
                for (int64_t f = 0; f < F; ++f)
                    flat[t * C * F + ch * F + f] = h[(ch * F + f) * T + t];
        std::vector<double> y = lin(flat, C * F, w.conv_out_w, nullptr, D, T);
        // Only the last chunk is cut to last_tokens. For 37 frames with 16-frame chunks that gives
        // 2+2+1 = 5 rows, matching valid_tokens.
        const int64_t keep = c + 1 == plan.n_chunks ? plan.last_tokens : T;
        for (int64_t t = 0; t < keep; ++t)
            for (int64_t d = 0; d < D; ++d) x.push_back(y[t * D + d] + pos[t * D + d]);
    }
    const int64_t T = plan.valid_tokens;
    const int64_t nh = hp.enc_n_heads, hd = D / nh;
    // Pre-norm blocks with unmasked attention over all valid tokens, consistent with the all-zero
    // encoder mask.
    for (const EncoderLayer& l : w.enc_layers) {
        const std::vector<double> h = ln(x, l.norm_attn_w, l.norm_attn_b, T);
        const auto q = lin(h, D, l.q_w, l.q_b, D, T), k = lin(h, D, l.k_w, l.k_b, D, T),
                   v = lin(h, D, l.v_w, l.v_b, D, T);
        std::vector<double> a(static_cast<size_t>(T * D), 0.0);
        for (int64_t hh = 0; hh < nh; ++hh)
            for (int64_t i = 0; i < T; ++i) {
                std::vector<double> s(static_cast<size_t>(T));
                // Subtracting the row maximum before exp keeps the softmax finite without changing
                // its result.
                double mx = -1e300, sum = 0;
                for (int64_t j = 0; j < T; ++j) {
                    double dot = 0;
                    for (int64_t c = 0; c < hd; ++c)
                        dot += q[i * D + hh * hd + c] * k[j * D + hh * hd + c];
                    s[j] = dot / std::sqrt(double(hd));
                    mx = std::max(mx, s[j]);
                }
                for (double& e : s) sum += (e = std::exp(e - mx));
                for (int64_t j = 0; j < T; ++j)
                    for (int64_t c = 0; c < hd; ++c)
                        a[i * D + hh * hd + c] += s[j] / sum * v[j * D + hh * hd + c];
            }
        const auto o = lin(a, D, l.out_w, l.out_b, D, T);
        for (size_t i = 0; i < x.size(); ++i) x[i] += o[i];
        auto f = lin(ln(x, l.norm_ffn_w, l.norm_ffn_b, T), D, l.fc1_w, l.fc1_b, hp.enc_ffn_dim, T);
        for (double& e : f) e = gelu(e);
        const auto g = lin(f, hp.enc_ffn_dim, l.fc2_w, l.fc2_b, D, T);
        for (size_t i = 0; i < x.size(); ++i) x[i] += g[i];
    }
    // After the final norm comes the projection: linear, GELU, then linear to output_dim.
    x = ln(x, w.ln_post_w, w.ln_post_b, T);
    x = lin(x, D, w.proj1_w, w.proj1_b, D, T);
    for (double& e : x) e = gelu(e);
    return lin(x, D, w.proj2_w, w.proj2_b, hp.output_dim, T);
}

// The graph must be allocated before inputs are uploaded and computed; the packed mel, per-chunk
// positions and mask fill the three inputs.
std::vector<float> run_encoder(Bench& b, const std::vector<float>& mel, int32_t M, int32_t frames,
                               bool flash) {
    const Hparams& hp = b.m().hparams;
    const ChunkPlan plan = chunk_plan(frames, hp);
    const EncoderGraph g = build_encoder_graph(b.fresh(), b.m().weights, hp, plan, flash);
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr) return {};
    b.alloc(g.graph);
    std::vector<float> packed;
    pack_mel_chunks(mel.data(), M, frames, plan, packed);
    EXPECT_TRUE(upload_input(g.mel_in, packed.data(), packed.size() * sizeof(float)));
    const std::vector<float> pos = sinusoid_table(hp.enc_d_model, plan.tokens_per_chunk);
    upload_input(g.pos_in, pos.data(), pos.size() * sizeof(float));
    const std::vector<float> mask = encoder_mask(plan);
    // The flash path takes an F16 mask and the other an F32 one. The F16 buffer is zero-filled,
    // the value encoder_mask holds in every entry.
    std::vector<ggml_fp16_t> half(mask.size(), ggml_fp32_to_fp16(0.0f));
    if (flash) {
        upload_input(g.mask_in, half.data(), half.size() * sizeof(ggml_fp16_t));
    } else {
        upload_input(g.mask_in, mask.data(), mask.size() * sizeof(float));
    }
    b.compute(g.graph);
    // The graph returns only valid tokens, so padded positions of the last chunk are dropped.
    EXPECT_EQ(g.out->ne[1], plan.valid_tokens);
    return b.host(g.out);
}

TEST(Qwen3AsrEncoder, MatchesThePlainLoopReference) {
    TinyQwen3Asr t;
    t.enc_layers = 2;
    Bench b(t);
    ASSERT_NE(b.model, nullptr);
    const int32_t M = 16;
    // 37 frames: three chunks of 16, the last with 5 frames (1 valid token of 2).
    for (int32_t frames : {37, 16}) {
        std::vector<float> mel(static_cast<size_t>(M * frames));
        for (size_t i = 0; i < mel.size(); ++i) mel[i] = static_cast<float>(std::sin(0.37 * i));
        const std::vector<double> want = encoder_reference(b, mel, M, frames);
        const std::vector<float> got = run_encoder(b, mel, M, frames, false);
        // The F32 path is held to F32 tolerance; the flash path, with its F16 mask, is held to the
        // looser F16 one.
        EXPECT_TRUE(test::all_close(got, want, Tol::F32)) << frames;
        const std::vector<float> flash = run_encoder(b, mel, M, frames, true);
        EXPECT_TRUE(test::all_close(flash, want, Tol::F16)) << frames;
    }
    // 37 frames give 2+2+1 valid tokens with 16-frame chunks.
    EXPECT_EQ(chunk_plan(37, b.m().hparams).valid_tokens, 5);
}

// Logits of a prefill over ids with n_audio embeddings after `prefix` ids.
std::vector<float> prefill(Bench& b, causal_lm::KvCache& kv, const std::vector<int32_t>& ids,
                           const std::vector<float>& audio, int32_t n_audio, int32_t prefix,
                           bool last_row_only, std::vector<float>* before_head = nullptr) {
    // The suffix length is whatever follows the prefix and the audio rows, so the three always sum
    // to T.
    const int32_t T = static_cast<int32_t>(ids.size());
    const PrefillGraph g =
        build_prefill_graph(b.fresh(), b.m().weights, b.m().hparams, kv, T, n_audio, prefix,
                            T - prefix - n_audio, true, last_row_only);
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr) return {};
    b.alloc(g.graph);
    upload_input(g.ids_in, ids.data(), ids.size() * sizeof(int32_t));
    upload_input(g.audio_in, audio.data(), audio.size() * sizeof(float));
    // Positions run 0..T-1, with a causal T by T mask starting at cache row 0.
    std::vector<int32_t> pos(ids.size());
    for (int32_t i = 0; i < T; ++i) pos[i] = i;
    upload_input(g.pos_in, pos.data(), pos.size() * sizeof(int32_t));
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T);
    causal_lm::prefill_mask(mask.data(), T, T, 0);
    upload_input(g.mask_in, mask.data(), mask.size() * sizeof(ggml_fp16_t));
    b.compute(g.graph);
    // Keeps only the last dec_hidden values, the final row's hidden state before the head.
    if (before_head != nullptr) {
        *before_head = b.host(g.before_head);
        before_head->erase(before_head->begin(), before_head->end() - b.m().hparams.dec_hidden);
    }
    return b.host(g.logits);
}

// The default prompt places 3 audio placeholders after a 2-id prefix (im_start, audio_start),
// leaving 5 suffix ids.
struct PromptCase {
    std::vector<int32_t> ids;
    std::vector<float> audio;
    int32_t n_audio = 3;
    int32_t prefix = 2;
};

PromptCase prompt_case(const Bench& b) {
    const ChatIds& c = b.m().chat;
    const Hparams& hp = b.m().hparams;
    PromptCase p;
    p.ids = {c.im_start,        hp.audio_start_token_id,
             hp.audio_token_id, hp.audio_token_id,
             hp.audio_token_id, hp.audio_end_token_id,
             c.im_end,          c.newline,
             c.assistant,       c.newline};
    p.audio.resize(static_cast<size_t>(p.n_audio * hp.dec_hidden));
    for (size_t i = 0; i < p.audio.size(); ++i) p.audio[i] = 0.5f * std::cos(1.3 * i);
    return p;
}

TEST(Qwen3AsrDecoder, PrefillEqualsPrefillOfOneLessThenAStep) {
    Bench b(TinyQwen3Asr{});
    ASSERT_NE(b.model, nullptr);
    const Hparams& hp = b.m().hparams;
    const PromptCase p = prompt_case(b);
    const int32_t T = static_cast<int32_t>(p.ids.size());

    causal_lm::KvCache full;
    ASSERT_TRUE(causal_lm::kv_init(full, b.m().backends.primary, 64, hp.dec_head_dim,
                                   hp.dec_n_kv_heads, hp.dec_n_layers, 0));
    const std::vector<float> whole = prefill(b, full, p.ids, p.audio, p.n_audio, p.prefix, true);
    // Building the head over every row must not change the logits compared against the
    // last-row-only build.
    const std::vector<float> all_rows =
        prefill(b, full, p.ids, p.audio, p.n_audio, p.prefix, false);
    EXPECT_TRUE(test::all_close(all_rows, whole, Tol::F32));

    causal_lm::KvCache kv;
    ASSERT_TRUE(causal_lm::kv_init(kv, b.m().backends.primary, 64, hp.dec_head_dim,
                                   hp.dec_n_kv_heads, hp.dec_n_layers, 0));
    // Prefilling all but the last id fills cache rows 0..T-2; the step then feeds the last id at
    // position T-1 into row T-1, which must reproduce the full prefill's last logits.
    std::vector<int32_t> head(p.ids.begin(), p.ids.end() - 1);
    prefill(b, kv, head, p.audio, p.n_audio, p.prefix, true);
    const int32_t n_kv = 16;
    const StepGraph s = build_step_graph(b.fresh(), b.m().weights, hp, kv, n_kv, true);
    ASSERT_NE(s.graph, nullptr);
    b.alloc(s.graph);
    const int32_t token = p.ids.back(), position = T - 1;
    const int64_t row = T - 1;
    // Slots start fully masked; open_step_mask unmasks those the step may attend to, and the rest
    // of the 16-slot window stays at -INFINITY.
    std::vector<ggml_fp16_t> mask(n_kv, ggml_fp32_to_fp16(-INFINITY));
    causal_lm::open_step_mask(mask, T - 1, T - 1);
    upload_input(s.id_in, &token, sizeof token);
    upload_input(s.pos_in, &position, sizeof position);
    upload_input(s.row_in, &row, sizeof row);
    upload_input(s.mask_in, mask.data(), mask.size() * sizeof(ggml_fp16_t));
    b.compute(s.graph);
    const std::vector<float> stepped = b.host(s.logits);
    EXPECT_TRUE(test::all_close(stepped, whole, Tol::F16));  // F16 flash path and mask
    int32_t arg = -1;
    ggml_backend_tensor_get(s.argmax, &arg, 0, sizeof arg);
    // The graph's argmax must pick the same index as the host's first-maximum search over the
    // prefill logits.
    EXPECT_EQ(arg, argmax_first(whole.data(), static_cast<int64_t>(whole.size())));
    causal_lm::kv_free(full);
    causal_lm::kv_free(kv);
}

TEST(Qwen3AsrDecoder, PlaceholderEmbeddingsAreNeverRead) {
    std::vector<float> before[2];
    std::vector<float> logits[2];
    int32_t pad = -1;
    for (int variant = 0; variant < 2; ++variant) {
        TinyQwen3Asr t;
        // Variant 1 overwrites the pad token's embedding row with 3.0. Since audio embeddings
        // replace the placeholder rows, the hidden state before the head must not change.
        pad = t.tokenizer().id("<|audio_pad|>");
        if (variant == 1) {
            t.edit_tensors = [pad](std::vector<test::TinyTensor>& ts) {
                for (test::TinyTensor& x : ts) {
                    if (x.name != "dec.token_embd.weight") continue;
                    for (int64_t i = 0; i < x.shape[0]; ++i) x.values[pad * x.shape[0] + i] = 3.0f;
                }
            };
        }
        Bench b(t);
        ASSERT_NE(b.model, nullptr);
        const Hparams& hp = b.m().hparams;
        causal_lm::KvCache kv;
        ASSERT_TRUE(causal_lm::kv_init(kv, b.m().backends.primary, 64, hp.dec_head_dim,
                                       hp.dec_n_kv_heads, hp.dec_n_layers, 1));
        const PromptCase p = prompt_case(b);
        logits[variant] =
            prefill(b, kv, p.ids, p.audio, p.n_audio, p.prefix, true, &before[variant]);
        causal_lm::kv_free(kv);
    }
    EXPECT_EQ(before[0], before[1]);
    ASSERT_EQ(logits[0].size(), logits[1].size());
    // Only the pad entry may differ, so it is copied across before the full vectors are compared.
    logits[1][static_cast<size_t>(pad)] = logits[0][static_cast<size_t>(pad)];  // the head row
    EXPECT_EQ(logits[0], logits[1]);
}

TEST(Qwen3AsrGraphs, BuilderRefusals) {
    TinyQwen3Asr t;
    t.dec_layers = 1;
    Bench b(t);
    ASSERT_NE(b.model, nullptr);
    const Weights& w = b.m().weights;
    const Hparams& hp = b.m().hparams;
    causal_lm::KvCache kv;
    ASSERT_TRUE(causal_lm::kv_init(kv, b.m().backends.primary, 16, hp.dec_head_dim,
                                   hp.dec_n_kv_heads, hp.dec_n_layers, 1));
    causal_lm::KvCache empty;
    LogCapture log;
    // A zero-frame plan has no chunks and is refused with an invalid-arg message.
    EXPECT_EQ(build_encoder_graph(b.fresh(), w, hp, chunk_plan(0, hp), false).graph, nullptr);
    EXPECT_TRUE(log.contains("qwen3_asr encoder: invalid arg (ctx=", 3));
    // 16 frames give a post-conv width of 2, so claiming 3 tokens per chunk is refused as a
    // mismatch.
    ChunkPlan odd = chunk_plan(16, hp);
    odd.tokens_per_chunk = 3;
    EXPECT_EQ(build_encoder_graph(b.fresh(), w, hp, odd, false).graph, nullptr);
    EXPECT_TRUE(
        log.contains("qwen3_asr encoder: post-conv W=2 does not match per_chunk_aftercnn=3", 3));

    struct Case {
        int32_t T, n_audio, p, s;
        causal_lm::KvCache* cache;
        const char* message;
    };
    // Each case breaks one prefill rule: an empty prompt, no audio, parts not summing to T, a
    // negative prefix, an uninitialized cache, and a prompt of 20 ids (2+3+15) against a 16-slot
    // cache. The negative prefix is reported with the sum message even though -1+3+4 is 6.
    const Case cases[] = {
        {0, 3, 0, 0, &kv, "qwen3_asr decoder: invalid arg (T_prompt=0, T_enc=3)"},
        {5, 0, 5, 0, &kv, "qwen3_asr decoder: invalid arg (T_prompt=5, T_enc=0)"},
        {6, 3, 2, 2, &kv,
         "qwen3_asr decoder: prefix_len(2) + T_enc(3) + suffix_len(2) != T_prompt(6)"},
        {6, 3, -1, 4, &kv,
         "qwen3_asr decoder: prefix_len(-1) + T_enc(3) + suffix_len(4) != T_prompt(6)"},
        {6, 3, 2, 1, &empty, "qwen3_asr decoder: kv_cache not initialized"},
        {20, 3, 2, 15, &kv, "qwen3_asr decoder: T_prompt=20 exceeds kv_cache.n_ctx=16"},
    };
    for (const Case& c : cases) {
        const PrefillGraph g =
            build_prefill_graph(b.fresh(), w, hp, *c.cache, c.T, c.n_audio, c.p, c.s, true, true);
        EXPECT_EQ(g.graph, nullptr) << c.message;
        EXPECT_TRUE(log.contains(c.message, 3)) << c.message << "\n" << log.dump();
    }
    // The step builder refuses a zero window, an uninitialized cache, and a window of 17 over a
    // 16-slot cache.
    EXPECT_EQ(build_step_graph(b.fresh(), w, hp, kv, 0, true).graph, nullptr);
    EXPECT_TRUE(log.contains("qwen3_asr step: invalid arg (max_n_kv=0)", 3));
    EXPECT_EQ(build_step_graph(b.fresh(), w, hp, empty, 4, true).graph, nullptr);
    EXPECT_TRUE(log.contains("qwen3_asr step: kv_cache not initialized", 3));
    EXPECT_EQ(build_step_graph(b.fresh(), w, hp, kv, 17, true).graph, nullptr);
    EXPECT_TRUE(log.contains("qwen3_asr step: max_n_kv=17 exceeds kv_cache.n_ctx=16", 3));

    // One decoder layer: only "dec.block.0.out" is named.
    const PrefillGraph g = build_prefill_graph(b.fresh(), w, hp, kv, 6, 3, 2, 1, true, true);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_NE(ggml_graph_get_tensor(g.graph, "dec.block.0.out"), nullptr);
    EXPECT_EQ(g.block_last, nullptr);
    EXPECT_EQ(g.logits->ne[0], t.vocab());
    causal_lm::kv_free(kv);
}

}  // namespace
}  // namespace talvo::qwen3_asr
