// voxtral batch runs: the batched path (GPU-class seam) against single runs
// on random and forced decoders, the serial fallbacks (flash flags, task 2,
// audio tokens above the prefill chunk), per-item statuses, repetition, cache
// reuse, aborts, compute failures, the batched encoder against the single
// run's and the builders' refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "arch/voxtral/voxtral.h"
#include "backend.h"
#include "graph/compute.h"
#include "support/audio_llm_batch.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/tiny_voxtral.h"

namespace talvo::voxtral {
namespace {

using test::ForcedOutput;
using test::RunRecord;
using test::TinyVoxtral;

// Test rig over the shared batch rig: the constructor hands it a writer that writes this
// TinyVoxtral to the given path, plus the device kind and n_ctx. s() and m() cast the rig's
// session and model to the voxtral types so tests can read cache, flash flags and hparams.
struct Rig : test::BatchRig {
    Rig(const TinyVoxtral& m, int32_t kind, int32_t n_ctx = 0)
        : BatchRig([&](const std::string& path) { return m.write(path); }, kind, n_ctx) {}
    VoxtralSession& s() { return as<VoxtralSession>(); }
    const VoxtralModel& m() const { return *static_cast<const VoxtralModel*>(model); }
};

// Builds a tiny model whose decoder is forced to emit exactly these words, so batched and single
// runs have a known transcript to agree on.
TinyVoxtral forced(const std::vector<std::string>& words) {
    return test::forced_to_say<TinyVoxtral>(words);
}

std::vector<float> noise(int n, uint32_t seed) { return test::noise_audio(n, seed); }

// Decoder weights under "dec." are randomized (seed 57, scale 0.6). Three recordings of equal
// length then run on the Metal kind. The batched path must be taken, which shows as kv_batched
// allocated, and every record must equal its own single run.
TEST(VoxtralBatch, RandomDecoderOnEqualLengthsEqualsSingleRuns) {
    TinyVoxtral m;
    m.edit_tensors = [](std::vector<test::TinyTensor>& t) {
        test::randomize_decoder(t, "dec.", 57, 0.6f);
    };
    Rig r(m, DEVICE_KIND_METAL);
    const std::vector<std::vector<float>> pcm = {noise(4000, 1), noise(4000, 2), noise(4000, 3)};
    // The status starts at a non-OK value, so the OK check proves the batch call wrote it.
    talvo_status st = TALVO_STATUS_INVALID_ARGUMENT;
    const std::vector<RunRecord> got = r.batch(pcm, nullptr, &st);
    EXPECT_EQ(st, TALVO_STATUS_OK);
    ASSERT_NE(r.s().kv_batched.k, nullptr);
    const std::vector<RunRecord> want = r.singles(pcm);
    EXPECT_EQ(got, want);
    // Guards against a vacuous match: at least one single run must have produced raw text.
    bool some_text = false;
    for (const RunRecord& w : want) some_text |= !w.raw.empty();
    EXPECT_TRUE(some_text);
}

// Runs the same ragged batch on both device kinds, with default params (nullptr) and with a
// translate-to-de request. Only the Metal kind allocates the batched cache. The CPU kind must
// still give identical per-item records.
TEST(VoxtralBatch, RaggedRecordingsEqualSingleRunsOnBothPaths) {
    talvo_run_params p;
    talvo_run_params_init(&p);
    p.task = TALVO_TASK_TRANSLATE;
    p.target_language = "de";
    for (int32_t kind : {DEVICE_KIND_METAL, DEVICE_KIND_CPU}) {
        Rig r(forced({" Hello", " world"}), kind);
        const std::vector<std::vector<float>> pcm = {
            noise(4000, 1), {}, noise(2000, 3), noise(9000, 4)};
        for (const talvo_run_params* params : {static_cast<const talvo_run_params*>(nullptr),
                                               static_cast<const talvo_run_params*>(&p)}) {
            talvo_status st = TALVO_STATUS_INVALID_ARGUMENT;
            const std::vector<RunRecord> got = r.batch(pcm, params, &st);
            EXPECT_EQ(st, TALVO_STATUS_OK);
            EXPECT_EQ(r.s().kv_batched.k != nullptr, kind == DEVICE_KIND_METAL);
            ASSERT_EQ(got.size(), 4u);
            EXPECT_EQ(got[0].text, "Hello world");
            EXPECT_EQ(got[0].raw, " Hello world");
            // 4000 samples at 16 kHz is 250 ms, so the single segment ends at the recording's end.
            EXPECT_EQ(got[0].segment_ends, std::vector<int64_t>{250});
            EXPECT_EQ(got[1].status, TALVO_STATUS_INVALID_ARGUMENT);
            EXPECT_EQ(got, r.singles(pcm, params)) << "kind " << kind;
        }
    }
}

// Each case forces the serial path: one recording, either flash flag off, an instruction task, or
// a prefill chunk of 40 that is smaller than recording 1's 50 audio tokens. Every case must leave
// kv_batched unallocated and still match the single runs.
TEST(VoxtralBatch, FallbacksRunSerially) {
    struct Case {
        const char* what;
        int n;
        bool enc_flash, dec_flash;
        int32_t task;
        const char* chunk;
    };
    const Case cases[] = {
        {"one recording", 1, true, true, TALVO_TASK_RECOGNIZE, nullptr},
        {"encoder flash off", 2, false, true, TALVO_TASK_RECOGNIZE, nullptr},
        {"decoder flash off", 2, true, false, TALVO_TASK_RECOGNIZE, nullptr},
        {"instructions", 2, true, true, TALVO_TASK_INSTRUCT, nullptr},
        {"audio above the prefill chunk", 2, true, true, TALVO_TASK_RECOGNIZE, "40"},
    };
    for (const Case& c : cases) {
        // The guard restores TALVO_PREFILL_CHUNK at the end of each iteration, so only the last
        // case sees the 40-token chunk.
        test::EnvGuard chunk;
        if (c.chunk != nullptr) chunk.set("TALVO_PREFILL_CHUNK", c.chunk);
        Rig r(forced({" Hi"}), DEVICE_KIND_METAL);
        r.s().encoder_flash = c.enc_flash;
        r.s().decoder_flash = c.dec_flash;
        talvo_run_params p;
        talvo_run_params_init(&p);
        p.task = c.task;
        p.prompt = "Say hi.";
        std::vector<std::vector<float>> pcm = {noise(3200, 1)};
        if (c.n == 2) pcm.push_back(noise(6400, 2));  // two chunks: 50 audio tokens
        test::LogCapture log;
        const std::vector<RunRecord> got = r.batch(pcm, &p);
        EXPECT_EQ(r.s().kv_batched.k, nullptr) << c.what;
        EXPECT_EQ(got, r.singles(pcm, &p)) << c.what;
        // The fallback reason is logged only when the audio exceeds the prefill chunk; every other
        // case must not log it.
        EXPECT_EQ(log.contains("voxtral run_batch: recording 1 needs 50 audio tokens, above the "
                               "40-token prefill chunk",
                               4),
                  c.chunk != nullptr)
            << c.what;
    }
}

TEST(VoxtralBatch, TooLongRecordingsGet17WithTheirMessage) {
    // 4 chunks: 105 prompt tokens + 448 fit in 560; 5 chunks need 578.
    Rig r(forced({" Hi"}), DEVICE_KIND_METAL, 560);
    test::LogCapture log;
    talvo_status st = TALVO_STATUS_INVALID_ARGUMENT;
    // Recording 0 has five chunks (125 audio tokens), and 125 + 5 + 448 = 578 exceeds 560.
    // Recording 1 has four chunks, giving 100 + 5 + 448 = 553, so it still decodes.
    std::vector<RunRecord> got = r.batch({noise(5 * 3200, 1), noise(4 * 3200, 2)}, nullptr, &st);
    EXPECT_EQ(st, TALVO_STATUS_OK);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].status, TALVO_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(
        log.contains("voxtral run_batch: recording 0 too long — 125 audio tokens + 5 "
                     "prompt exceed the 560-token context (need 578 incl. generation "
                     "reserve)."))
        << log.dump();
    EXPECT_EQ(got[1].text, "Hi");
    // When every recording is too long, each item carries AUDIO_TOO_LONG, yet the call's own
    // status stays OK.
    got = r.batch({noise(5 * 3200, 1), noise(5 * 3200, 3)}, nullptr, &st);
    EXPECT_EQ(st, TALVO_STATUS_OK);
    ASSERT_EQ(got.size(), 2u);
    for (const RunRecord& g : got) EXPECT_EQ(g.status, TALVO_STATUS_AUDIO_TOO_LONG);
}

TEST(VoxtralBatch, BatchedEncoderEqualsEachRecordingsOwnEncoder) {
    // One, two and three chunks of 3200 samples in one graph, and a recording
    // without features; F32 and F16 weights (convolutions included), two layers.
    for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        TinyVoxtral t;
        t.enc_layers = 2;
        t.matrix_type = type;
        // Casts the 3-D "enc.conv." tensors to the loop's type, so the F16 pass also covers the
        // convolutions.
        t.edit_tensors = [type](std::vector<test::TinyTensor>& ts) {
            for (test::TinyTensor& x : ts) {
                if (x.name.rfind("enc.conv.", 0) == 0 && x.shape.size() == 3) x.type = type;
            }
        };
        Rig r(t, DEVICE_KIND_METAL);
        ASSERT_NE(r.session, nullptr);
        const std::vector<std::vector<float>> pcm = {noise(3000, 1), noise(6400, 2), noise(500, 3),
                                                     noise(9000, 4)};
        // The 500-sample recording is marked as having no features: it gets no spectrogram and
        // must come back empty with zero tokens.
        const std::vector<uint8_t> ok = {1, 1, 0, 1};
        std::vector<PaddedMel> mels(pcm.size());
        for (size_t i = 0; i < pcm.size(); ++i) {
            if (!ok[i]) continue;
            PaddedMel& pm = mels[i];
            ASSERT_EQ(padded_spectrogram(r.m(), pcm[i].data(), static_cast<int>(pcm[i].size()), 1,
                                         pm.mel, pm.n_frames, pm.n_chunks),
                      TALVO_STATUS_OK);
        }
        // 3000, 6400 and 9000 samples round up to 1, 2 and 3 chunks of 3200, so six chunks go into
        // the one batched graph.
        EXPECT_EQ(mels[0].n_chunks + mels[1].n_chunks + mels[3].n_chunks, 6);
        std::vector<std::vector<float>> audio;
        std::vector<int32_t> n_audio;
        ASSERT_EQ(encode_all_batched(r.s(), r.m(), mels, ok, audio, n_audio), TALVO_STATUS_OK);
        ASSERT_EQ(audio.size(), pcm.size());
        for (size_t i = 0; i < pcm.size(); ++i) {
            if (!ok[i]) {
                EXPECT_TRUE(audio[i].empty());
                EXPECT_EQ(n_audio[i], 0);
                continue;
            }
            int32_t V = 0;
            // The single encoder leaves its output in the session's audio_embd, which serves as
            // the reference for this recording.
            ASSERT_EQ(encode_audio(r.s(), r.m(), pcm[i].data(), static_cast<int>(pcm[i].size()),
                                   false, V),
                      TALVO_STATUS_OK);
            EXPECT_EQ(n_audio[i], V);
            // Each 3200-sample chunk yields 25 audio tokens.
            EXPECT_EQ(V, 25 * mels[i].n_chunks);
            const std::vector<float>& want = r.s().audio_embd;
            ASSERT_EQ(audio[i].size(), want.size());
            // The same operations per chunk; only the summation order inside
            // the larger products may differ, far below the values' scale.
            float max_diff = 0.0f, max_abs = 0.0f;
            for (size_t k = 0; k < want.size(); ++k) {
                max_diff = std::max(max_diff, std::fabs(audio[i][k] - want[k]));
                max_abs = std::max(max_abs, std::fabs(want[k]));
            }
            // Requires outputs of real magnitude, so that the relative tolerance below cannot pass
            // on near-zero values.
            EXPECT_GT(max_abs, 0.05f);
            EXPECT_LE(max_diff, 1e-5f * max_abs)
                << "recording " << i << " type " << ggml_type_name(type);
        }
        end_run(r.session);
    }
}

TEST(VoxtralBatch, RepetitionReuseAndAborts) {
    TinyVoxtral m;
    // The decoder repeats " Hi" without end, so decoding never stops on its own and the shared
    // helper can check repetition handling, cache reuse and aborts.
    m.set_forced(ForcedOutput::loop({m.id(" Hi")}));
    Rig r(m, DEVICE_KIND_METAL);
    const std::vector<std::vector<float>> pcm = {noise(3200, 1), noise(3000, 5)};
    // One ask before the batched encoder, one before each prompt, one before
    // the prefill and one before each step.
    test::expect_repetition_reuse_and_aborts(r, pcm, r.s().kv_batched, {1, 5});
}

TEST(VoxtralBatch, AFailedComputeAppendsNothing) {
    Rig r(forced({" Hi"}), DEVICE_KIND_METAL);
    // The encoder (after ask 1), the prefill (ask 4) and the first step (ask 5).
    test::expect_compute_failures_append_nothing(r, {noise(3200, 1), noise(6400, 2)},
                                                 r.m().backends.backends, {1, 4, 5});
}

// The two lambdas report whether the batched prefill and step builders produced a graph for a
// given cache, size, sequence count and flash flag. The helper expects a refusal, with the quoted
// log text, when flash is off or the sequence count does not match the cache.
TEST(VoxtralBatch, BuildersRefuseWithoutFlashOrWithAnotherSequenceCount) {
    Rig r(forced({" Hi"}), DEVICE_KIND_METAL);
    const auto& m = *static_cast<const VoxtralModel*>(r.model);
    const Hparams& hp = m.hparams;
    test::expect_batched_refusals(
        m.backends.primary, hp.dec_head_dim, hp.dec_n_kv_heads, hp.dec_n_layers,
        [&](ggml_context* ctx, causal_lm::KvCache& kv, int32_t size, int32_t n, bool flash) {
            return build_prefill_graph_batched(ctx, m.weights, hp, kv, size, n, flash).graph !=
                   nullptr;
        },
        [&](ggml_context* ctx, causal_lm::KvCache& kv, int32_t size, int32_t n, bool flash) {
            return build_step_graph_batched(ctx, m.weights, hp, kv, size, n, flash).step.graph !=
                   nullptr;
        },
        "voxtral prefill(batched): invalid arg", "voxtral step(batched): invalid arg");
}

}  // namespace
}  // namespace talvo::voxtral
