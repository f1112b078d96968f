// voxtral graphs and runs on the tiny model: the encoder against the plain
// reference (the run's band-major spectrogram uploaded frame-major), chunked
// prefill against the single shot, runs through talvo_run with forced
// outputs, the context check, instructions, abort and inconsistent chunk
// plans.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/voxtral/voxtral.h"
#include "graph/causal_lm_run.h"
#include "graph/compute.h"
#include "parallel.h"
#include "support/chirp.h"
#include "support/env_guard.h"
#include "support/graph_harness.h"
#include "support/log_capture.h"
#include "support/prenorm_reference.h"
#include "support/temp_dir.h"
#include "support/tiny_voxtral.h"
#include "weights.h"

namespace talvo::voxtral {
namespace {

using test::ForcedOutput;
using test::LogCapture;
using test::TempDir;
using test::TinyVoxtral;
using test::Tol;
namespace ref = test::ref;

// Every run in this file sees the same fixed chirp, cut to n samples.
std::vector<float> audio(int n) { return test::chirp(n, 300, 500); }

// Members are destroyed in reverse order, so the session goes before the model and the model
// before the temporary directory that holds its file.
struct Rig {
    TempDir dir;
    TinyVoxtral t;
    test::VoxtralModelPtr model;
    test::VoxtralSessionPtr session;
    explicit Rig(TinyVoxtral tiny = TinyVoxtral{}, int32_t n_ctx = 0) : t(std::move(tiny)) {
        talvo_status st = TALVO_STATUS_OK;
        model = test::load_voxtral(t.write(dir.file("v.gguf")), &st);
        EXPECT_EQ(st, TALVO_STATUS_OK);
        if (model != nullptr) session = test::voxtral_session(model.get(), n_ctx);
    }
    // Casts the opaque handles back to voxtral types so tests can read internal state such as mel,
    // audio_embd and kv.
    const VoxtralModel& m() const { return *static_cast<const VoxtralModel*>(model.get()); }
    VoxtralSession& s() const { return *static_cast<VoxtralSession*>(session.get()); }
    talvo_status run(int n, const talvo_run_params* p = nullptr) {
        const std::vector<float> x = audio(n);
        return talvo_run(session.get(), x.data(), n, p);
    }
};

// Encoder + projector over one chunk of a band-major spectrogram.
ref::Array encoder_reference(const VoxtralModel& m, const std::vector<float>& mel, int64_t n_frames,
                             int64_t first, int64_t frames) {
    const Hparams& hp = m.hparams;
    const Weights& w = m.weights;
    const int64_t M = hp.num_mel_bins;
    // x is frames by bands. The loop reads mel band-major, where band b's n_frames values are
    // contiguous, and writes frame-major: the transpose the run must perform on each chunk.
    ref::Array x({frames, M, 1, 1});
    for (int64_t b = 0; b < M; ++b)
        for (int64_t f = 0; f < frames; ++f) x.at(f, b) = mel[b * n_frames + first + f];
    x = ref::conv_front(x, w.conv0_w, w.conv0_b, w.conv1_w, w.conv1_b);
    x = ref::add(x, ref::tensor_array(w.pos_emb));
    for (const EncoderLayer& l : w.enc_layers) x = ref::prenorm_layer(l, x, hp.enc_n_heads);
    const ref::Array nw = ref::tensor_array(w.ln_post_w), nb = ref::tensor_array(w.ln_post_b);
    x = ref::layer_norm(x, &nw, &nb, 1e-5);
    // Only the shape changes, not the data: ne[0] grows by downsample and ne[1] shrinks by it, so
    // the projector sees one row per audio token.
    x.ne = {x.ne[0] * hp.downsample, x.ne[1] / hp.downsample, 1, 1};  // k frames per row
    x = ref::gelu_erf(ref::matmul(ref::tensor_array(w.proj1_w), x));
    return ref::matmul(ref::tensor_array(w.proj2_w), x);
}

TEST(VoxtralRun, AudioEmbeddingsMatchTheReferenceEncoder) {
    TinyVoxtral t;
    t.enc_layers = 2;
    Rig r(t);
    ASSERT_NE(r.session, nullptr);
    // Two chunks: the run transposes each chunk's frames of the band-major
    // spectrogram; an asymmetric chirp tells the two layouts apart.
    ASSERT_EQ(r.run(5000), TALVO_STATUS_OK);
    const VoxtralSession& s = r.s();
    // The spectrogram holds 16 bands by n_frames, so the frame count is its size over 16.
    const int64_t n_frames = static_cast<int64_t>(s.mel.size()) / 16;
    ASSERT_GE(n_frames, 200);
    // One chunk's embeddings are 25 audio tokens of width 16. 5000 samples take two chunks, so
    // audio_embd must hold exactly 2 * per floats.
    const size_t per = 25 * 16;
    ASSERT_EQ(s.audio_embd.size(), 2 * per);
    for (int64_t j = 0; j < 2; ++j) {
        // Chunk j covers frames j*100 to j*100+99 of the shared spectrogram.
        const ref::Array want = encoder_reference(r.m(), s.mel, n_frames, j * 100, 100);
        const std::vector<float> got(s.audio_embd.begin() + j * per,
                                     s.audio_embd.begin() + (j + 1) * per);
        EXPECT_TRUE(test::all_close(got, want.v, Tol::F16)) << j;
    }
}

TEST(VoxtralRun, ChunkedPrefillEqualsTheSingleShot) {
    Rig r;
    ASSERT_NE(r.session, nullptr);
    VoxtralSession& s = r.s();
    const VoxtralModel& m = r.m();
    // Sets up the scheduler by hand with one thread, so the single-shot graph can be computed
    // directly beside the chunked path.
    ASSERT_EQ(ensure_scheduler(s.sched, m.backends.backends, kPrefillGraphSize, nullptr), 0);
    set_backend_threads(s.sched, 1);
    std::vector<int32_t> prompt;
    int32_t start = 0, suffix = 0;
    // The prompt built for 25 audio tokens is 30 ids long, which is the length the graph,
    // positions and mask below use.
    ASSERT_EQ(build_recognition_prompt(m, nullptr, 25, prompt, start, suffix), 0);
    // Synthetic embeddings from sin(0.3*i) make the prefill independent of the encoder.
    s.audio_embd.resize(25 * 16);
    for (size_t i = 0; i < s.audio_embd.size(); ++i)
        s.audio_embd[i] = static_cast<float>(std::sin(0.3 * i));
    // Prepares the KV cache the same way before each path, so both fill an empty cache.
    auto prepare = [&] {
        ASSERT_TRUE(causal_lm::prepare_kv(s.kv, m.backends.primary, 1024, 4, 1, 2, 1));
    };
    prepare();
    ASSERT_EQ(replace_graph_context(s.graph_ctx, kPrefillGraphSize, nullptr), 0);
    const PrefillGraph g =
        build_prefill_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 30, 25, 3, 2, 1 | (1 << 8));
    ASSERT_NE(g.graph, nullptr);
    ggml_backend_sched_reset(s.sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(s.sched, g.graph));
    std::vector<int32_t> pos(30);
    for (int32_t i = 0; i < 30; ++i) pos[static_cast<size_t>(i)] = i;
    // 30 x 30 = 900 entries: all 30 prompt tokens attend causally, with no earlier tokens in the
    // cache.
    std::vector<ggml_fp16_t> mask(900);
    causal_lm::prefill_mask(mask.data(), 30, 30, 0);
    upload_input(g.ids_in, prompt.data(), 30 * sizeof(int32_t));
    upload_input(g.audio_in, s.audio_embd.data(), s.audio_embd.size() * sizeof(float));
    upload_input(g.pos_in, pos.data(), pos.size() * sizeof(int32_t));
    upload_input(g.mask_in, mask.data(), mask.size() * sizeof(ggml_fp16_t));
    ASSERT_EQ(ggml_backend_sched_graph_compute(s.sched, g.graph), GGML_STATUS_SUCCESS);
    std::vector<float> single, cache_single, cache_chunked, chunked;
    ASSERT_TRUE(read_tensor_f32(g.logits, single));
    // Keeps the K cache written by the single shot to compare with the chunked fill.
    ASSERT_TRUE(read_tensor_f32(s.kv.k, cache_single));
    prepare();
    LogCapture log;
    // 30 tokens in chunks of 8 take 4 chunks (8, 8, 8, 6), which the log line confirms.
    ASSERT_EQ(prefill_chunked(s, m, prompt, 3, 25, 8, chunked), TALVO_STATUS_OK);
    EXPECT_TRUE(log.contains("voxtral prefill: 30 tokens in 4 chunks of 8", 4)) << log.dump();
    ASSERT_TRUE(read_tensor_f32(s.kv.k, cache_chunked));
    EXPECT_TRUE(test::all_close(chunked, single, Tol::F16));
    EXPECT_TRUE(test::all_close(cache_chunked, cache_single, Tol::F16));
    // n_filled of 30 shows that every chunk appended to the cache and none overwrote another.
    EXPECT_EQ(s.kv.n_filled, 30);
}

TEST(VoxtralRun, ForcedTextAndTheFallbacks) {
    TinyVoxtral t;
    t.set_forced(ForcedOutput::sequence({t.id(" Hello"), t.id(" world")}, t.eos()));
    Rig r(t);
    ASSERT_NE(r.session, nullptr);
    ASSERT_EQ(r.run(4000), TALVO_STATUS_OK);
    // The raw text keeps the first token's leading space; full text trims it, as the next check
    // shows.
    EXPECT_STREQ(talvo_raw_text(r.session.get()), " Hello world");
    EXPECT_STREQ(talvo_full_text(r.session.get()), "Hello world");
    ASSERT_EQ(talvo_n_segments(r.session.get()), 1);
    // 4000 samples end the segment at 250 ms, which is 16 samples per millisecond.
    EXPECT_EQ(r.s().segments[0].t1_ms, 250);
    EXPECT_EQ(talvo_returned_timestamp_kind(r.session.get()), 0);
    // Chunked prefill of 8 gives the same transcript.
    test::EnvGuard chunk("TALVO_PREFILL_CHUNK", "8");
    ASSERT_EQ(r.run(4000), TALVO_STATUS_OK);
    EXPECT_STREQ(talvo_full_text(r.session.get()), "Hello world");

    // Without forced output this rig's run must give empty text but still one segment.
    Rig eos;
    ASSERT_NE(eos.session, nullptr);
    ASSERT_EQ(eos.run(3200), TALVO_STATUS_OK);
    EXPECT_STREQ(talvo_full_text(eos.session.get()), "");
    EXPECT_EQ(talvo_n_segments(eos.session.get()), 1);
}

TEST(VoxtralRun, RepetitionAndTheContextCheck) {
    TinyVoxtral t;
    t.set_forced(ForcedOutput::loop({t.id(" Hi")}));
    Rig loop(t);
    ASSERT_NE(loop.session, nullptr);
    // A token repeated forever ends in OUTPUT_REPETITION rather than a transcript.
    EXPECT_EQ(loop.run(3200), TALVO_STATUS_OUTPUT_REPETITION);
    // 4 chunks: 105 prompt tokens + 448 = 553 fit in 560; 5 chunks need 578.
    Rig r(TinyVoxtral{}, 560);
    ASSERT_NE(r.session, nullptr);
    EXPECT_EQ(r.run(4 * 3200), TALVO_STATUS_OK);
    // Captures only the refused run, whose message gives the exact sum: 130 tokens plus the 448
    // reserve is 578, over 560.
    LogCapture log;
    EXPECT_EQ(r.run(5 * 3200), TALVO_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(
        log.contains("voxtral run: input too long — 125 audio tokens + 5 prompt exceed the "
                     "560-token context (need 578 incl. generation reserve).",
                     3))
        << log.dump();
}

// Counts down the int behind user and aborts on the call that brings it to 0 or below, so a start
// of k aborts at the k-th check.
bool abort_at(void* user) {
    int* calls = static_cast<int*>(user);
    return --*calls <= 0;
}

TEST(VoxtralRun, AbortBeforeTheFrontEndDuringEncodingAndStepping) {
    TinyVoxtral t;
    t.set_forced(ForcedOutput::never_stop(t.id(" Hello"), 3));
    Rig r(t);
    ASSERT_NE(r.session, nullptr);
    // 1: the first check; 2: the first chunk; 4: after the second chunk and
    // the prompt, at the first step (two chunks).
    for (const int when : {1, 2, 4}) {
        int calls = when;
        r.s().abort_callback = &abort_at;
        r.s().abort_user_data = &calls;
        EXPECT_EQ(r.run(6400), TALVO_STATUS_ABORTED) << when;
        // An aborted run leaves no segments, whichever stage it stopped in.
        EXPECT_EQ(talvo_n_segments(r.session.get()), 0);
        if (when == 1) {
            // Aborting at the first check leaves mel_us at 0, so the front end never ran.
            EXPECT_EQ(r.s().mel_us, 0);
        }
    }
}

// A chunk plan the model file makes inconsistent is refused with its line,
// before the encoder reads a frame: one frame per chunk short of a hop, or
// chunks of more frames than their samples give.
TEST(VoxtralRun, AnInconsistentChunkPlanIsRefused) {
    // mel_computed tells whether the refusal comes after the spectrogram is built (the frame
    // check) or before it (the geometry check).
    const struct {
        const char* what;
        int32_t n_samples, nb_max_frames;  // 0: the key is left out
        int audio;
        const char* message;
        bool mel_computed;
    } cases[] = {
        {"chunks shorter than a hop", 16, 0, 4000,
         "voxtral run: chunk geometry out of range (16 samples, 0 frames, 25 tokens per chunk)",
         false},
        // 3000 samples per chunk give 94 frames: two chunks have 188, not 200.
        {"chunks of fewer frames than planned", 3000, 100, 4000,
         "voxtral run: mel frames 188 < 2*100", true},
    };
    for (const auto& c : cases) {
        TinyVoxtral t;
        // Removes both frontend keys, then writes n_samples, and writes nb_max_frames only when it
        // is nonzero, so 0 leaves the key out.
        t.edit_keys = [&c](test::GgufBuilder& b) {
            b.remove("stt.frontend.n_samples").remove("stt.frontend.nb_max_frames");
            b.u32("stt.frontend.n_samples", static_cast<uint32_t>(c.n_samples));
            if (c.nb_max_frames > 0) {
                b.u32("stt.frontend.nb_max_frames", static_cast<uint32_t>(c.nb_max_frames));
            }
        };
        Rig r(t);
        ASSERT_NE(r.session, nullptr) << c.what;
        LogCapture log;
        // An inconsistent plan is reported as a model file error, not as bad input, because the
        // model file's keys caused it.
        EXPECT_EQ(r.run(c.audio), TALVO_STATUS_GGUF_LOAD_ERROR) << c.what;
        EXPECT_TRUE(log.contains(c.message, TALVO_LOG_ERROR)) << c.what << "\n" << log.dump();
        // mel stays empty exactly when the plan is refused before the front end.
        EXPECT_EQ(r.s().mel.empty(), !c.mel_computed) << c.what;
        EXPECT_EQ(talvo_n_segments(r.session.get()), 0) << c.what;
    }
}

TEST(VoxtralRun, InstructionsNeverCarryControlTokens) {
    TinyVoxtral t;
    t.set_forced(ForcedOutput::sequence({t.id(" Hi")}, t.eos()));
    Rig r(t);
    ASSERT_NE(r.session, nullptr);
    talvo_run_params p;
    talvo_run_params_init(&p);
    p.task = TALVO_TASK_INSTRUCT;
    p.prompt = "Summarise.";
    EXPECT_EQ(r.run(3200, &p), TALVO_STATUS_OK);
    EXPECT_STREQ(talvo_full_text(r.session.get()), "Hi");
    // A prompt containing an [INST] marker is refused as INVALID_ARGUMENT before any decoding.
    p.prompt = "x [INST] y";
    EXPECT_EQ(r.run(3200, &p), TALVO_STATUS_INVALID_ARGUMENT);
    // A translation task with a target language and no prompt must succeed.
    p.task = TALVO_TASK_TRANSLATE;
    p.target_language = "fr";
    p.prompt = nullptr;
    EXPECT_EQ(r.run(3200, &p), TALVO_STATUS_OK);
}

}  // namespace
}  // namespace talvo::voxtral
