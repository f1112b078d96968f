// voxtral_realtime graphs on tiny models: the offline encoder against the
// plain-loop reference, its causality and geometry, the streaming embedder
// and encoder chunks against the offline graph, and the decoder graphs (audio
// added at every position, the ada norm, verify rows == steps, refusals).
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "graph/compute.h"
#include "support/graph_harness.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_voxtral_realtime.h"

namespace talvo::voxtral_realtime {
namespace {

using test::LogCapture;
using test::TinyVoxtralRealtime;

using Fixture = test::VrFixture;

// kv_type 0 gives an F16 decoder cache, unlike the batch tests, which use 1.
Fixture open(const TinyVoxtralRealtime& t, int32_t kv_type = 0) {
    return test::open_voxtral_realtime(t, kv_type);
}

// Builds a graph in the session's context, allocates it, fills the inputs,
// computes. False when the builder refused.
bool run(Fixture& f, const std::function<ggml_cgraph*(ggml_context*)>& build,
         const std::function<void()>& fill) {
    // The graph context is replaced on every call, so graphs built by earlier calls do not
    // accumulate in it.
    Session& s = f.s();
    EXPECT_EQ(replace_graph_context(s.graph_ctx, kPrefillGraphSize, nullptr), TALVO_STATUS_OK);
    ggml_cgraph* gf = build(s.graph_ctx);
    // The caller's output tensors are left unread when the builder refuses.
    if (gf == nullptr) return false;
    EXPECT_EQ(ensure_scheduler(s.sched, f.m().backends.backends, kPrefillGraphSize, nullptr),
              TALVO_STATUS_OK);
    ggml_backend_sched_reset(s.sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(s.sched, gf));
    // Inputs are filled only after ggml_backend_sched_alloc_graph, because that call is what gives
    // the input tensors backend memory to write into.
    fill();
    EXPECT_EQ(ggml_backend_sched_graph_compute(s.sched, gf), GGML_STATUS_SUCCESS);
    return true;
}

template <class T>
void set(ggml_tensor* t, const std::vector<T>& v) {
    // A size mismatch fails the test and returns before any bytes are copied into the tensor.
    ASSERT_EQ(ggml_nbytes(t), v.size() * sizeof(T));
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
}

// Reads the whole tensor as floats, so only F32 tensors are read with it.
std::vector<float> get(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

// Values are frame-major: frame t, bin m sits at t * M + m, the same indexing used when frames are
// changed later in this file.
std::vector<float> random_mel(int32_t M, int32_t n, uint32_t seed = 3) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(static_cast<size_t>(M) * n);
    for (float& x : v) x = u(rng);
    return v;
}

ggml_fp16_t h16(float x) { return ggml_fp32_to_fp16(x); }
const float kInf = std::numeric_limits<float>::infinity();

// Query frame a sees key frame b when b <= a and a - b < window.
std::vector<ggml_fp16_t> window_mask(int64_t q0, int64_t nq, int64_t k0, int64_t nk,
                                     int32_t window) {
    std::vector<ggml_fp16_t> m(static_cast<size_t>(nq * nk));
    for (int64_t i = 0; i < nq; ++i)
        for (int64_t j = 0; j < nk; ++j) {
            const int64_t a = q0 + i, b = k0 + j;
            // For example, with window 16, query frame 20 sees key frames 5 through 20.
            m[static_cast<size_t>(i * nk + j)] = h16(b <= a && a - b < window ? 0.0f : -kInf);
        }
    return m;
}

struct EncoderOut {
    std::vector<float> embedder, enc, proj;
    int32_t T_enc = 0, n_audio = 0;
};

// Runs the offline encoder over n mel frames. Positions run from 0 to T_enc - 1, and the mask is
// the full sliding window. If the builder refuses, the result is empty with T_enc 0.
EncoderOut run_encoder(Fixture& f, const std::vector<float>& mel, int32_t n, bool flash) {
    EncoderOut out;
    EncoderGraph g;
    const Hparams& hp = f.m().hparams;
    const bool built = run(
        f,
        [&](ggml_context* ctx) {
            g = build_encoder_graph(ctx, f.m().weights, hp, n, flash);
            if (g.graph != nullptr) {  // read after the compute
                ggml_set_output(g.embedder_out);
                ggml_set_output(g.enc_out);
            }
            return g.graph;
        },
        [&] {
            set(g.mel_in, mel);
            std::vector<int32_t> pos(static_cast<size_t>(g.T_enc));
            std::iota(pos.begin(), pos.end(), 0);
            set(g.positions, pos);
            set(g.mask, window_mask(0, g.T_enc, 0, g.T_enc, hp.enc_sliding_window));
        });
    if (!built) return out;
    out.embedder = get(g.embedder_out);
    out.enc = get(g.enc_out);
    out.proj = get(g.proj_out);
    out.T_enc = g.T_enc;
    out.n_audio = g.n_audio;
    return out;
}

TEST(VoxtralRealtimeGraphs, EncoderMatchesThePlainLoopReference) {
    Fixture f = open(TinyVoxtralRealtime{});
    // 41 mel frames give 20 encoder frames, which downsample by 2 into 10 audio tokens.
    const int32_t M = 16, n = 41;  // T_enc 20 > window 16
    const std::vector<float> mel = random_mel(M, n);
    const test::ref::Array ref =
        test::ref::vr_encoder(f.m().weights, f.m().hparams, test::ref::Array({M, n, 1, 1}, mel));
    // The flash path is held to the looser F16 tolerance and the plain path to F32.
    for (bool flash : {false, true}) {
        const EncoderOut o = run_encoder(f, mel, n, flash);
        EXPECT_EQ(o.T_enc, 20);
        EXPECT_EQ(o.n_audio, 10);
        EXPECT_TRUE(test::all_close(o.proj, ref.v, flash ? test::Tol::F16 : test::Tol::F32))
            << "flash " << flash;
    }
    const test::ref::Array emb =
        test::ref::vr_embedder(f.m().weights, test::ref::Array({M, n, 1, 1}, mel));
    // The embedder output is checked on its own against its own reference, separately from the
    // full encoder output.
    EXPECT_TRUE(test::all_close(run_encoder(f, mel, n, false).embedder, emb.v, test::Tol::F32));
}

TEST(VoxtralRealtimeGraphs, GeometryDropsTrailingFramesAndRefusesShortInput) {
    TinyVoxtralRealtime t;
    // With downsample 4, 26 mel frames give 13 encoder frames and 3 audio tokens; the thirteenth
    // frame is dropped. proj therefore holds 3 * 16 values.
    t.downsample = 4;
    Fixture f = open(t);
    const std::vector<float> mel = random_mel(16, 26);
    const EncoderOut o = run_encoder(f, mel, 26, false);
    EXPECT_EQ(o.T_enc, 13);
    EXPECT_EQ(o.n_audio, 3);
    EXPECT_EQ(o.proj.size(), 3u * 16u);
    const test::ref::Array ref =
        test::ref::vr_encoder(f.m().weights, f.m().hparams, test::ref::Array({16, 26, 1, 1}, mel));
    EXPECT_TRUE(test::all_close(o.proj, ref.v, test::Tol::F32));
    LogCapture log;
    // The context is created with no_alloc set, so it holds only metadata. That is enough to check
    // the builders' refusals without running a compute.
    ggml_init_params ip{size_t{1} << 20, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    // 5 mel frames give T_enc 2, which is too small; 4 mel frames are refused as invalid before
    // any T_enc check.
    EXPECT_EQ(build_encoder_graph(ctx, f.m().weights, f.m().hparams, 5, false).graph, nullptr);
    EXPECT_TRUE(log.contains("voxtral_realtime encoder: T_enc=2 too small"));
    EXPECT_EQ(build_encoder_graph(ctx, f.m().weights, f.m().hparams, 4, false).graph, nullptr);
    EXPECT_TRUE(log.contains("voxtral_realtime encoder: invalid n_mel_frames=4"));
    ggml_free(ctx);
}

TEST(VoxtralRealtimeGraphs, LaterFramesNeverChangeEarlierOutputs) {
    Fixture f = open(TinyVoxtralRealtime{});
    const int32_t M = 16, n = 40, cut = 21;  // frames from 21 on change
    std::vector<float> a = random_mel(M, n, 1), b = a;
    std::mt19937 rng(8);
    for (int32_t t = cut; t < n; ++t)
        for (int32_t m = 0; m < M; ++m) b[static_cast<size_t>(t * M + m)] += 0.5f + (rng() % 7);
    const EncoderOut x = run_encoder(f, a, n, false), y = run_encoder(f, b, n, false);
    const int32_t d = 8, last_enc = (cut - 2) / 2;  // encoder frame t reads mel frames <= 2t + 1
    // Rows that read no changed frame must be bitwise equal, so the comparison is exact rather
    // than within a tolerance.
    for (int32_t t = 0; t <= last_enc; ++t)
        for (int32_t c = 0; c < d; ++c) {
            const size_t i = static_cast<size_t>(t * d + c);
            EXPECT_EQ(x.embedder[i], y.embedder[i]) << t;
            EXPECT_EQ(x.enc[i], y.enc[i]) << t;
        }
    // Frame last_enc + 1 = 10 reads mel frame 21. Checking that it differs shows the change does
    // reach the first frame allowed to see it, so the equalities above are not vacuous.
    EXPECT_NE(x.enc[static_cast<size_t>((last_enc + 1) * d)],
              y.enc[static_cast<size_t>((last_enc + 1) * d)]);
}

TEST(VoxtralRealtimeGraphs, EmbedderChunksEqualTheOfflineEmbedder) {
    Fixture f = open(TinyVoxtralRealtime{});
    const int32_t M = 16, d = 8, n = 12;
    const std::vector<float> mel = random_mel(M, n, 4);
    const EncoderOut offline = run_encoder(f, mel, n, false);
    // The conv0 cache holds the last two mel frames and the conv1 cache holds one embedder row.
    // Both start at zero for the first chunk.
    std::vector<float> conv0(static_cast<size_t>(2 * M), 0.0f), conv1(static_cast<size_t>(d), 0.0f);
    std::vector<float> streamed;
    int32_t at = 0;
    // The chunk lengths 2, 4 and 6 add up to n = 12 frames, and each chunk yields len / 2 embedder
    // rows.
    for (int32_t len : {2, 4, 6}) {
        EmbedderChunkGraph g;
        std::vector<float> chunk(mel.begin() + at * M, mel.begin() + (at + len) * M);
        ASSERT_TRUE(run(
            f,
            [&](ggml_context* ctx) {
                g = build_embedder_chunk_graph(ctx, f.m().weights, f.m().hparams, len);
                return g.graph;
            },
            [&] {
                set(g.mel_in, chunk);
                set(g.conv0_cache, conv0);
                set(g.conv1_cache, conv1);
            }));
        EXPECT_EQ(g.n_out, len / 2);
        const std::vector<float> out = get(g.out);
        streamed.insert(streamed.end(), out.begin(), out.end());
        // The caches are updated only after the chunk's output is read. conv1's next cache comes
        // from the graph, while conv0's is refilled on the host from the chunk's own last two
        // frames.
        conv1 = get(g.conv1_cache_next);
        conv0.assign(chunk.end() - 2 * M, chunk.end());
        at += len;
    }
    EXPECT_TRUE(test::all_close(streamed, offline.embedder, test::Tol::F32));
    LogCapture log;
    ggml_init_params ip{size_t{1} << 20, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    // An odd chunk length, here 3 frames, is refused.
    EXPECT_EQ(build_embedder_chunk_graph(ctx, f.m().weights, f.m().hparams, 3).graph, nullptr);
    EXPECT_TRUE(log.contains("voxtral_realtime embedder chunk: invalid n_new_mel=3"));
    ggml_free(ctx);
}

TEST(VoxtralRealtimeGraphs, EncoderChunksOverTheRingEqualTheOfflineRows) {
    Fixture f = open(TinyVoxtralRealtime{});
    const Hparams& hp = f.m().hparams;
    const int32_t M = 16, d = 8, h = 16, n = 60;  // T_enc 30, window 16
    const std::vector<float> mel = random_mel(M, n, 6);
    const EncoderOut offline = run_encoder(f, mel, n, false);
    causal_lm::KvCache ring;
    // There are 40 ring slots for 30 encoder frames, so each chunk writes at slot `at` without
    // wrapping.
    ASSERT_TRUE(causal_lm::kv_init(ring, f.m().backends.primary, 40, hp.enc_head_dim,
                                   hp.enc_n_heads, hp.enc_n_layers, 0));
    for (bool flash : {false, true}) {
        ggml_backend_buffer_clear(ring.buffer, 0);
        std::vector<float> proj;
        int32_t at = 0;
        for (int32_t len : {4, 2, 10, 14}) {  // 30 frames, each a multiple of ds = 2
            // A query at frame `at` needs keys from at - 15 on. For example, at = 16 with len = 14
            // gives read_start 1 and read_len 29.
            const int32_t read_start = std::max(0, at - hp.enc_sliding_window + 1);
            const int32_t read_len = at + len - read_start;
            EncoderChunkGraph g;
            ASSERT_TRUE(run(
                f,
                [&](ggml_context* ctx) {
                    g = build_encoder_chunk_graph(ctx, f.m().weights, hp, ring, len, at, read_start,
                                                  read_len, flash);
                    return g.graph;
                },
                [&] {
                    set(g.embed_in, std::vector<float>(offline.embedder.begin() + at * d,
                                                       offline.embedder.begin() + (at + len) * d));
                    std::vector<int32_t> pos(static_cast<size_t>(len));
                    std::iota(pos.begin(), pos.end(), at);
                    set(g.positions, pos);
                    set(g.mask, window_mask(at, len, read_start, read_len, hp.enc_sliding_window));
                }));
            EXPECT_EQ(g.n_tokens, len / 2);
            const std::vector<float> out = get(g.proj_out);
            proj.insert(proj.end(), out.begin(), out.end());
            at += len;
        }
        // 30 encoder frames downsample by 2 into 15 audio tokens, each h = 16 values wide.
        ASSERT_EQ(proj.size(), static_cast<size_t>(15 * h));
        EXPECT_TRUE(test::all_close(proj, offline.proj, flash ? test::Tol::F16 : test::Tol::F32))
            << "flash " << flash;
    }
    LogCapture log;
    ggml_init_params ip{size_t{1} << 20, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    EXPECT_EQ(build_encoder_chunk_graph(ctx, f.m().weights, hp, ring, 3, 0, 0, 3, false).graph,
              nullptr);
    EXPECT_TRUE(
        log.contains("voxtral_realtime enc-chunk: invalid arg (n_new=3 write_slot=0 "
                     "read_start=0 read_len=3 n_ctx=40)"));
    // Slot 38 plus 4 new rows passes the 40-slot ring, so this call is refused.
    EXPECT_EQ(build_encoder_chunk_graph(ctx, f.m().weights, hp, ring, 4, 38, 0, 4, false).graph,
              nullptr);
    // A read from 30 for 12 rows ends at 42, past the 40 slots, so this call is refused.
    EXPECT_EQ(build_encoder_chunk_graph(ctx, f.m().weights, hp, ring, 4, 0, 30, 12, false).graph,
              nullptr);
    ggml_free(ctx);
    causal_lm::kv_free(ring);
}

struct Prefilled {
    std::vector<float> logits, token_emb, injected;
};

// Prefills T tokens at positions 0 to T - 1. The mask window is 1 << 30, which makes the mask
// plainly causal. With `all` set, logits come back for every row; otherwise they come back for one
// row only.
Prefilled prefill(Fixture& f, ggml_tensor* ada, const std::vector<int32_t>& ids,
                  const std::vector<float>& audio, bool all) {
    Prefilled r;
    PrefillGraph g;
    const int32_t T = static_cast<int32_t>(ids.size());
    EXPECT_TRUE(run(
        f,
        [&](ggml_context* ctx) {
            g = build_prefill_graph(ctx, f.m().weights, f.m().hparams, f.s().kv, ada, T, true, all);
            ggml_set_output(g.token_emb);  // read after the compute
            ggml_set_output(g.injected);
            return g.graph;
        },
        [&] {
            set(g.ids, ids);
            set(g.audio, audio);
            std::vector<int32_t> pos(static_cast<size_t>(T));
            std::iota(pos.begin(), pos.end(), 0);
            set(g.positions, pos);
            set(g.mask, window_mask(0, T, 0, T, 1 << 30));
        }));
    r.logits = get(g.logits);
    r.token_emb = get(g.token_emb);
    r.injected = get(g.injected);
    return r;
}

TEST(VoxtralRealtimeGraphs, DecoderAddsTheAudioAtEveryPositionAndUsesTheAdaNorm) {
    TinyVoxtralRealtime t;
    t.random_decoder = true;
    Fixture f = open(t);
    // Each of the five positions, including bos and the pads, gets its own 16-wide audio row.
    const std::vector<int32_t> ids = {t.bos(), t.pad(), t.pad(), 40, 41};
    std::vector<float> audio(5 * 16);
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (float& x : audio) x = u(rng);
    const Prefilled p = prefill(f, nullptr, ids, audio, true);
    ASSERT_EQ(p.injected.size(), audio.size());
    for (size_t i = 0; i < audio.size(); ++i) {
        // The injected input must be the token embedding plus that position's audio row, at every
        // position.
        EXPECT_NEAR(p.injected[i], p.token_emb[i] + audio[i], 1e-6) << i;
    }
    EXPECT_EQ(p.logits.size(), 5u * static_cast<size_t>(t.vocab()));
    // With the ada tensor the FFN input is scaled differently...
    ASSERT_EQ(compute_ada_scale(f.s(), f.m(), 30), TALVO_STATUS_OK);
    const Prefilled q = prefill(f, f.s().ada_scale, ids, audio, true);
    // With the random decoder, the ada scale must move the logits beyond F16 tolerance.
    EXPECT_FALSE(test::all_close(q.logits, p.logits, test::Tol::F16));
    // ...and a model whose ada is zero gives exactly the plain norm.
    TinyVoxtralRealtime z;
    Fixture g = open(z);
    const Prefilled plain = prefill(g, nullptr, ids, audio, false);
    ASSERT_EQ(compute_ada_scale(g.s(), g.m(), 30), TALVO_STATUS_OK);
    const Prefilled scaled = prefill(g, g.s().ada_scale, ids, audio, false);
    // With `all` false, only one vocabulary row of logits comes back.
    EXPECT_EQ(plain.logits.size(), static_cast<size_t>(z.vocab()));
    EXPECT_TRUE(test::all_close(scaled.logits, plain.logits, test::Tol::F32));
}

TEST(VoxtralRealtimeGraphs, VerifyRowsEqualStepsOneByOne) {
    TinyVoxtralRealtime t;
    t.random_decoder = true;
    Fixture f = open(t);
    Session& s = f.s();
    ASSERT_EQ(compute_ada_scale(s, f.m(), 30), TALVO_STATUS_OK);
    // The prompt fills cache rows 0 to 5, and the four tokens go to rows 6 to 9 of a 16-row view.
    const int32_t P = 6, k = 4, n_kv = 16, h = 16, V = t.vocab();
    const std::vector<int32_t> prompt = {t.bos(), t.pad(), t.pad(), t.pad(), t.pad(), t.pad()};
    // 300 - 1 is the last id of the 300-piece tiny vocabulary.
    const std::vector<int32_t> tokens = {50, 51, 300 - 1, 7};
    std::vector<float> audio((P + k) * h);
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (float& x : audio) x = u(rng);
    // Row j sees cache columns up to first + j. For example, first 6 and j 2 see columns 0 to 8.
    auto mask_rows = [&](int32_t first, int32_t rows) {
        std::vector<ggml_fp16_t> m(static_cast<size_t>(rows * n_kv));
        for (int32_t j = 0; j < rows; ++j)
            for (int32_t c = 0; c < n_kv; ++c)
                m[static_cast<size_t>(j * n_kv + c)] = h16(c <= first + j ? 0.0f : -kInf);
        return m;
    };
    auto decode = [&](int32_t T) {  // T rows per graph until all k tokens are fed
        // The prompt is prefilled again on each decode call, so the step-by-step run and the
        // verify run start from the same cache rows.
        prefill(f, s.ada_scale, prompt, std::vector<float>(audio.begin(), audio.begin() + P * h),
                false);
        std::vector<float> logits;
        std::vector<int32_t> argmax;
        for (int32_t at = 0; at < k; at += T) {
            StepGraph g;
            EXPECT_TRUE(run(
                f,
                [&](ggml_context* ctx) {
                    // T = 1 builds four single-token step graphs, while T = k builds one verify
                    // graph for all four tokens.
                    g = T == 1 ? build_step_graph(ctx, f.m().weights, f.m().hparams, s.kv,
                                                  s.ada_scale, n_kv, true)
                               : build_verify_graph(ctx, f.m().weights, f.m().hparams, s.kv,
                                                    s.ada_scale, T, n_kv, true);
                    return g.graph;
                },
                [&] {
                    std::vector<int32_t> ids(tokens.begin() + at, tokens.begin() + at + T);
                    std::vector<int32_t> pos(static_cast<size_t>(T));
                    std::iota(pos.begin(), pos.end(), P + at);
                    // rows gives the cache rows to write and equals the positions.
                    std::vector<int64_t> rows(pos.begin(), pos.end());
                    set(g.ids, ids);
                    set(g.audio, std::vector<float>(audio.begin() + (P + at) * h,
                                                    audio.begin() + (P + at + T) * h));
                    set(g.positions, pos);
                    set(g.rows, rows);
                    set(g.mask, mask_rows(P + at, T));
                }));
            const std::vector<float> l = get(g.logits);
            logits.insert(logits.end(), l.begin(), l.end());
            std::vector<int32_t> a(static_cast<size_t>(T));
            ggml_backend_tensor_get(g.argmax, a.data(), 0, a.size() * sizeof(int32_t));
            argmax.insert(argmax.end(), a.begin(), a.end());
        }
        return std::make_pair(logits, argmax);
    };
    const auto steps = decode(1);
    const auto verify = decode(k);
    ASSERT_EQ(steps.first.size(), static_cast<size_t>(k * V));
    EXPECT_TRUE(test::all_close(verify.first, steps.first, test::Tol::F16));
    // The in-graph argmax must match exactly between the two runs, not just the logits within
    // tolerance.
    EXPECT_EQ(verify.second, steps.second);
}

TEST(VoxtralRealtimeGraphs, DecoderBuildersRefuseBadArguments) {
    Fixture f = open(TinyVoxtralRealtime{});
    LogCapture log;
    ggml_init_params ip{size_t{16} << 20, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    const Weights& w = f.m().weights;
    const Hparams& hp = f.m().hparams;
    causal_lm::KvCache& kv = f.s().kv;
    // 2049 prompt rows exceed the 2048-row session cache.
    EXPECT_EQ(build_prefill_graph(ctx, w, hp, kv, nullptr, 2049, true, false).graph, nullptr);
    EXPECT_TRUE(log.contains("voxtral_realtime prefill: invalid arg (T=2049)"));
    EXPECT_EQ(build_prefill_graph(ctx, w, hp, kv, nullptr, 0, true, false).graph, nullptr);
    // A KV view of 0 rows is refused, and so is one of 4096 rows.
    EXPECT_EQ(build_step_graph(ctx, w, hp, kv, nullptr, 0, true).graph, nullptr);
    EXPECT_TRUE(log.contains("voxtral_realtime step: invalid arg (max_n_kv=0)"));
    EXPECT_EQ(build_step_graph(ctx, w, hp, kv, nullptr, 4096, true).graph, nullptr);
    EXPECT_EQ(build_verify_graph(ctx, w, hp, kv, nullptr, 0, 16, true).graph, nullptr);
    EXPECT_TRUE(log.contains("voxtral_realtime verify: invalid arg (T_verify=0 max_n_kv=16)"));
    causal_lm::KvCache empty;
    // A cache that was never initialised is refused even when the arguments are valid; the same
    // call on the session cache builds.
    EXPECT_EQ(build_verify_graph(ctx, w, hp, empty, nullptr, 2, 16, true).graph, nullptr);
    EXPECT_NE(build_verify_graph(ctx, w, hp, kv, nullptr, 2, 16, true).graph, nullptr);
    // The batched graphs need flash attention and a cache of their sequence count.
    causal_lm::KvCache two;
    // This cache holds 2 sequences of 128 rows each.
    ASSERT_TRUE(causal_lm::kv_init_batched(two, f.m().backends.primary, 128, hp.dec_head_dim,
                                           hp.dec_n_kv_heads, hp.dec_n_layers, 2, 1));
    // The batched prefill with flash off is refused.
    EXPECT_EQ(build_prefill_graph_batched(ctx, w, hp, two, nullptr, 63, 2, false).graph, nullptr);
    EXPECT_TRUE(
        log.contains("voxtral_realtime prefill(batched): invalid arg (T_prompt=63, "
                     "n_batch=2)"));
    // Asking for 3 sequences from a 2-sequence cache is refused; the same call with 2 builds.
    EXPECT_EQ(build_prefill_graph_batched(ctx, w, hp, two, nullptr, 63, 3, true).graph, nullptr);
    EXPECT_NE(build_prefill_graph_batched(ctx, w, hp, two, nullptr, 63, 2, true).graph, nullptr);
    EXPECT_EQ(build_step_graph_batched(ctx, w, hp, two, nullptr, 64, 2, false).graph, nullptr);
    EXPECT_TRUE(
        log.contains("voxtral_realtime step(batched): invalid arg (max_n_kv=64, "
                     "n_batch=2)"));
    // The batched step refuses the single-sequence session cache.
    EXPECT_EQ(build_step_graph_batched(ctx, w, hp, kv, nullptr, 64, 2, true).graph, nullptr);
    EXPECT_NE(build_step_graph_batched(ctx, w, hp, two, nullptr, 64, 2, true).graph, nullptr);
    // The batched encoder with only 4 mel frames is refused.
    EXPECT_EQ(build_encoder_graph_batched(ctx, w, hp, 4, 2, false).graph, nullptr);
    EXPECT_TRUE(
        log.contains("voxtral_realtime encoder(batched): invalid arg (n_mel_frames=4, "
                     "n_batch=2)"));
    causal_lm::kv_free(two);
    ggml_free(ctx);
}

}  // namespace
}  // namespace talvo::voxtral_realtime
