// moss batch runs: the batched path (GPU-class seam) against single runs on
// random and forced decoders (speaker turns parsed per recording), the serial
// fallbacks (vocabulary room, prefill chunk), per-item statuses, repetition,
// cache reuse, aborts, compute failures, no stage times, and the builders'
// refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/moss/moss.h"
#include "backend.h"
#include "graph/compute.h"
#include "support/audio_llm_batch.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/tiny_moss.h"

namespace talvo::moss {
namespace {

using test::ForcedOutput;
using test::RunRecord;
using test::TinyMoss;

// Test rig that writes the tiny model through its own write method and opens it on the given
// device kind and context size; s() and m() view the rig's session and model as the moss types.
struct Rig : test::BatchRig {
    Rig(const TinyMoss& m, int32_t kind, int32_t n_ctx = 0)
        : BatchRig([&](const std::string& path) { return m.write(path); }, kind, n_ctx) {}
    MossSession& s() { return as<MossSession>(); }
    const MossModel& m() const { return *static_cast<const MossModel*>(model); }
};

// A tiny model forced to emit these pieces in order.
TinyMoss forced(const std::vector<std::string>& words) {
    return test::forced_to_say<TinyMoss>(words);
}

std::vector<float> noise(int n, uint32_t seed) { return test::noise_audio(n, seed); }

TEST(MossBatch, RandomDecoderOnEqualLengthsEqualsSingleRuns) {
    TinyMoss m;
    // Random weights on every dec. tensor, with seed 23 and scale 0.6, so the decoder's output is
    // not forced.
    m.edit_tensors = [](std::vector<test::TinyTensor>& t) {
        test::randomize_decoder(t, "dec.", 23, 0.6f);
    };
    Rig r(m, DEVICE_KIND_METAL);
    const std::vector<std::vector<float>> pcm = {noise(6400, 1), noise(6400, 2), noise(6400, 3)};
    // st starts at a failure value, so the check proves the batch wrote OK.
    talvo_status st = TALVO_STATUS_INVALID_ARGUMENT;
    const std::vector<RunRecord> got = r.batch(pcm, nullptr, &st);
    EXPECT_EQ(st, TALVO_STATUS_OK);
    // On the Metal kind with equal lengths the batched cache is built, so this compares the
    // batched path itself.
    ASSERT_NE(r.s().kv_batched.k, nullptr);
    for (const BatchResult& b : r.session->batch_results) {
        EXPECT_EQ(b.mel_us + b.encode_us + b.decode_us, 0);  // no stage times
    }
    const std::vector<RunRecord> want = r.singles(pcm);
    EXPECT_EQ(got, want);
    bool some_text = false;
    // At least one recording must yield text, or else the comparison would hold on empty output
    // alone.
    for (const RunRecord& w : want) some_text |= !w.raw.empty();
    EXPECT_TRUE(some_text);
}

TEST(MossBatch, RaggedRecordingsWithSpeakerTurnsEqualSingleRunsOnBothPaths) {
    talvo_run_params p;
    talvo_run_params_init(&p);
    // Timestamps and two speakers make the parsed turns and their end times part of each record.
    p.timestamps = TALVO_TIMESTAMPS_AUTO;
    p.diarize = 2;
    for (int32_t kind : {DEVICE_KIND_METAL, DEVICE_KIND_CPU}) {
        // The forced output mixes speaker tags, words and time tags; the batch must parse them per
        // recording exactly as single runs do.
        Rig r(forced({"[S1]", " Hello", "[2.5]", "[S2]", " Hi", "[4]"}), kind);
        const std::vector<std::vector<float>> pcm = {
            noise(6400, 1), {}, noise(3200, 3), noise(9600, 4)};
        for (const talvo_run_params* params : {static_cast<const talvo_run_params*>(nullptr),
                                               static_cast<const talvo_run_params*>(&p)}) {
            talvo_status st = TALVO_STATUS_INVALID_ARGUMENT;
            const std::vector<RunRecord> got = r.batch(pcm, params, &st);
            EXPECT_EQ(st, TALVO_STATUS_OK);
            // Only the Metal kind takes the batched path; the CPU kind runs serially yet must give
            // the same records.
            EXPECT_EQ(r.s().kv_batched.k != nullptr, kind == DEVICE_KIND_METAL);
            ASSERT_EQ(got.size(), 4u);
            // Speaker and time tags are stripped from the text; with params, the time tags 2.5 and
            // 4 become segment ends of 2500 and 4000 ms.
            EXPECT_EQ(got[0].text, "Hello Hi");
            if (params != nullptr) {
                EXPECT_EQ(got[0].segment_ends, (std::vector<int64_t>{2500, 4000}));
            }
            // The empty recording fails alone with its own status, while the call still returns
            // OK.
            EXPECT_EQ(got[1].status, TALVO_STATUS_INVALID_ARGUMENT);
            EXPECT_EQ(got, r.singles(pcm, params)) << "kind " << kind;
        }
    }
}

TEST(MossBatch, FallbacksRunSerially) {
    struct Case {
        const char* what;
        int n;
        bool flash;
        const char* chunk;
    };
    for (const Case c :
         {Case{"one recording", 1, true, nullptr}, Case{"no flash", 2, false, nullptr},
          Case{"prefill chunk", 2, true, "40"}}) {
        // The guard sets the prefill chunk only for the row that names one.
        test::EnvGuard chunk;
        if (c.chunk != nullptr) chunk.set("TALVO_PREFILL_CHUNK", c.chunk);
        Rig r(forced({" Hello"}), DEVICE_KIND_METAL);
        r.s().decoder_flash = c.flash;
        std::vector<std::vector<float>> pcm = {noise(3200, 1)};
        if (c.n == 2) pcm.push_back(noise(6400, 2));
        test::LogCapture log;
        const std::vector<RunRecord> got = r.batch(pcm);
        // Every row leaves the batched cache unbuilt and still equals the single runs.
        EXPECT_EQ(r.s().kv_batched.k, nullptr) << c.what;
        EXPECT_EQ(got, r.singles(pcm)) << c.what;
        // Only the chunked row logs why: recording 1, at 0.4 s, needs a 64-token prompt, more than
        // the 40-token chunk.
        EXPECT_EQ(log.contains("moss run_batch: recording 1 needs about 64 prompt tokens, above "
                               "the 40-token prefill chunk",
                               4),
                  c.chunk != nullptr)
            << c.what;
    }
}

TEST(MossBatch, VocabularyRoomBelowTheKeptTermsSendsTheBatchSerial) {
    const char* terms[] = {"Alice", "a"};
    talvo_run_params p;
    talvo_run_params_init(&p);
    p.vocabulary = terms;
    p.n_vocabulary = 2;
    int32_t kept = 0;
    {
        Rig probe(forced({" Hello"}), DEVICE_KIND_METAL);
        std::vector<int32_t> suffix;
        // A budget of 100000 lets the probe keep every term it can; kept is that count.
        ASSERT_EQ(vocabulary_suffix(probe.m(), &p, 100000, suffix, kept), TALVO_STATUS_OK);
        ASSERT_GT(kept, 0);
        const std::vector<std::vector<float>> pcm = {noise(3200, 1), noise(6400, 2)};
        EXPECT_EQ(probe.batch(pcm, &p), probe.singles(pcm, &p));
        // With enough room, the vocabulary does not stop the batched path.
        EXPECT_NE(probe.s().kv_batched.k, nullptr);
    }
    // 14 fixed ids: the shared budget keeps every term, a 0.4-s recording's
    // own room (64-id prompt) does not.
    Rig r(forced({" Hello"}), DEVICE_KIND_METAL, 256 + 14 + kept + 10);
    const std::vector<std::vector<float>> pcm = {noise(6400, 2), noise(3200, 1)};
    test::LogCapture log;
    const std::vector<RunRecord> got = r.batch(pcm, &p);
    EXPECT_EQ(r.s().kv_batched.k, nullptr);
    // This serial fallback logs nothing from run_batch.
    EXPECT_FALSE(log.contains("run_batch"));
    EXPECT_EQ(got, r.singles(pcm, &p));
}

TEST(MossBatch, TooLongRecordingsGet17WithTheirMessage) {
    // 0.4 s: a 64-id prompt; 0.2 s: 39 ids.
    Rig r(forced({" Hello"}), DEVICE_KIND_METAL, 39 + 256);
    test::LogCapture log;
    talvo_status st = TALVO_STATUS_INVALID_ARGUMENT;
    std::vector<RunRecord> got = r.batch({noise(6400, 1), noise(3200, 2)}, nullptr, &st);
    // Per-recording refusals leave the call's own status OK.
    EXPECT_EQ(st, TALVO_STATUS_OK);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].status, TALVO_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(
        log.contains("moss run_batch: recording 0 too long — 64 prompt + 256 generation "
                     "exceed the 295-token context."))
        << log.dump();
    EXPECT_EQ(got[1].status, TALVO_STATUS_OK) << log.dump();
    EXPECT_EQ(got[1].raw, " Hello");
    // Two 0.4-s recordings are both refused.
    got = r.batch({noise(6400, 1), noise(6400, 3)}, nullptr, &st);
    EXPECT_EQ(st, TALVO_STATUS_OK);
    ASSERT_EQ(got.size(), 2u);
    for (const RunRecord& g : got) EXPECT_EQ(g.status, TALVO_STATUS_AUDIO_TOO_LONG);
}

TEST(MossBatch, RepetitionReuseAndAborts) {
    TinyMoss m;
    // The forced output repeats Hello without end, to drive the repetition stop.
    m.set_forced(ForcedOutput::loop({m.id(" Hello")}));
    Rig r(m, DEVICE_KIND_METAL);
    const std::vector<std::vector<float>> pcm = {noise(6400, 1), noise(3200, 5)};
    // Calls 1-2 ask before each encoder, 3 before the prefill, 4.. before each step.
    test::expect_repetition_reuse_and_aborts(r, pcm, r.s().kv_batched, {2, 5});
}

TEST(MossBatch, AFailedComputeAppendsNothing) {
    Rig r(forced({" Hello"}), DEVICE_KIND_METAL);
    const auto& m = *static_cast<const MossModel*>(r.model);
    // Asks 1-2 precede the encoders (a failure there is the recording's
    // status); the prefill (ask 3) and the first step (4) fail the call.
    test::expect_compute_failures_append_nothing(r, {noise(6400, 1), noise(3200, 5)},
                                                 m.backends.backends, {3, 4});
}

TEST(MossBatch, BuildersRefuseWithoutFlashOrWithAnotherSequenceCount) {
    Rig r(forced({" Hello"}), DEVICE_KIND_METAL);
    const Hparams& hp = r.m().hparams;
    causal_lm::KvCache kv;
    // A batched cache for 2 sequences, shaped from the decoder's head size, head count and layer
    // count.
    ASSERT_TRUE(causal_lm::kv_init_batched(kv, r.m().backends.primary, 64, hp.dec_head_dim,
                                           hp.dec_n_kv_heads, hp.dec_n_layers, 2, 1));
    ggml_context* ctx = nullptr;
    // One graph context serves every build below.
    ASSERT_EQ(replace_graph_context(ctx, kPrefillGraphSize, nullptr), TALVO_STATUS_OK);
    {
        test::LogCapture log;
        // Each builder refuses without flash attention, and when the sequence count of 3 differs
        // from the cache's 2, returning a null graph and logging why.
        EXPECT_EQ(build_prefill_graph_batched(ctx, r.m().weights, hp, kv, 8, 2, false).graph,
                  nullptr);
        EXPECT_TRUE(log.contains("moss prefill(batched): invalid arg (requires use_flash)"));
        EXPECT_EQ(build_prefill_graph_batched(ctx, r.m().weights, hp, kv, 8, 3, true).graph,
                  nullptr);
        EXPECT_TRUE(log.contains("moss prefill(batched): kv_cache mismatch"));
        EXPECT_EQ(build_step_graph_batched(ctx, r.m().weights, hp, kv, 64, 2, false).step.graph,
                  nullptr);
        EXPECT_TRUE(log.contains("moss step(batched): invalid arg (requires use_flash)"));
        EXPECT_EQ(build_step_graph_batched(ctx, r.m().weights, hp, kv, 64, 3, true).step.graph,
                  nullptr);
    }
    // With flash and the matching count, the prefill graph builds and exposes its argmax under the
    // name prefill.argmax.
    const causal_lm::BatchedPrefillGraph g =
        build_prefill_graph_batched(ctx, r.m().weights, hp, kv, 8, 2, true);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_STREQ(ggml_get_name(g.argmax), "prefill.argmax");
    // The context and the cache are freed by hand at the end.
    ggml_free(ctx);
    causal_lm::kv_free(kv);
}

}  // namespace
}  // namespace talvo::moss
