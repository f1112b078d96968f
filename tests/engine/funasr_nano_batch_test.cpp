// funasr_nano batch runs: the batched path (GPU-class seam) against single
// runs on random and forced decoders, the language screen before the path
// choice, the serial fallbacks (incl. a hotword block that does not fit one
// recording), per-item statuses, repetition, cache reuse, aborts, compute
// failures and the builders' refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/funasr_nano/funasr_nano.h"
#include "backend.h"
#include "graph/compute.h"
#include "support/audio_llm_batch.h"
#include "support/log_capture.h"
#include "support/tiny_funasr_nano.h"
#include "support/tiny_qwen3_asr.h"

namespace talvo::funasr_nano {
namespace {

using test::ForcedOutput;
using test::RunRecord;
using test::TinyFunAsrNano;

// Binds the shared batch rig to a tiny funasr_nano model. The lambda writes the model file to
// whatever path the rig picks, kind selects the device class, and n_ctx (0 by default) is passed
// on to size the context. s() and m() cast the rig's session and model to the funasr_nano types.
struct Rig : test::BatchRig {
    Rig(const TinyFunAsrNano& m, int32_t kind, int32_t n_ctx = 0)
        : BatchRig([&](const std::string& path) { return m.write(path); }, kind, n_ctx) {}
    FunAsrNanoSession& s() { return as<FunAsrNanoSession>(); }
    const FunAsrNanoModel& m() const { return *static_cast<const FunAsrNanoModel*>(model); }
};

// A tiny model whose decoder is forced to emit the given text pieces in order, whatever the audio.
TinyFunAsrNano forced(const std::vector<std::string>& texts) {
    return test::forced_to_say<TinyFunAsrNano>(texts);
}

// Seeded noise audio of n samples; the default 16000 is the one second the tests below count audio
// tokens for.
std::vector<float> second(uint32_t seed, int n = 16000) { return test::noise_audio(n, seed); }

TEST(FunAsrNanoBatch, RandomDecoderOnEqualLengthsEqualsSingleRuns) {
    TinyFunAsrNano m;
    // Random decoder weights make the output depend on the audio, so matching single runs checks
    // the batched math and not just a forced script.
    m.edit_tensors = [](std::vector<test::TinyTensor>& t) {
        test::randomize_decoder(t, "dec.", 41, 0.6f);
    };
    Rig r(m, DEVICE_KIND_METAL);
    const std::vector<std::vector<float>> pcm = {second(1), second(2),
                                                 test::qwen_test_audio(16000)};
    talvo_status st = TALVO_STATUS_INVALID_ARGUMENT;
    // st starts at a non-OK value, so the check below proves that batch() wrote OK.
    const std::vector<RunRecord> got = r.batch(pcm, nullptr, &st);
    EXPECT_EQ(st, TALVO_STATUS_OK);
    // A batched K cache exists only if the Metal run really took the batched route.
    ASSERT_NE(r.s().kv_batched.k, nullptr);
    const std::vector<RunRecord> want = r.singles(pcm);
    EXPECT_EQ(got, want);
    bool some_text = false;
    // At least one run must produce text, or two sets of empty outputs would match trivially.
    for (const RunRecord& w : want) some_text |= !w.raw.empty();
    EXPECT_TRUE(some_text);
}

TEST(FunAsrNanoBatch, RaggedRecordingsEqualSingleRunsOnBothPathsWithLanguageAndHotwords) {
    const char* terms[] = {"Alice", "Bob"};
    talvo_run_params p;
    talvo_run_params_init(&p);
    p.language = "English";
    p.vocabulary = terms;
    p.n_vocabulary = 2;
    p.itn = 2;
    for (int32_t kind : {DEVICE_KIND_METAL, DEVICE_KIND_CPU}) {
        Rig r(forced({"Hello", " world", "."}), kind);
        // Ragged lengths of 1.5 s, nothing, 0.5 s and 1 s: the empty recording must fail alone
        // with INVALID_ARGUMENT while the others still decode.
        const std::vector<std::vector<float>> pcm = {
            second(1, 24000), {}, second(3, 8000), second(4)};
        // Each device kind runs once with default params and once with language, hotwords and ITN
        // set.
        for (const talvo_run_params* params : {static_cast<const talvo_run_params*>(nullptr),
                                               static_cast<const talvo_run_params*>(&p)}) {
            talvo_status st = TALVO_STATUS_INVALID_ARGUMENT;
            const std::vector<RunRecord> got = r.batch(pcm, params, &st);
            EXPECT_EQ(st, TALVO_STATUS_OK);
            // Only the Metal device class takes the batched path; the CPU run must leave the
            // batched cache unallocated.
            EXPECT_EQ(r.s().kv_batched.k != nullptr, kind == DEVICE_KIND_METAL);
            ASSERT_EQ(got.size(), 4u);
            EXPECT_EQ(got[0].text, "Hello world.");
            EXPECT_EQ(got[1].status, TALVO_STATUS_INVALID_ARGUMENT);
            // The 24000-sample recording ends its one segment at 1500, i.e. 1.5 s in milliseconds
            // at 16000 samples per second.
            EXPECT_EQ(got[0].segment_ends, std::vector<int64_t>{1500});
            EXPECT_EQ(got, r.singles(pcm, params)) << "kind " << kind;
        }
    }
}

TEST(FunAsrNanoBatch, LanguageWithAChatMarkerIsRefusedBeforeThePathChoice) {
    talvo_run_params p;
    talvo_run_params_init(&p);
    // A chat marker inside the language string must fail the whole call on both device kinds,
    // before any batched cache is allocated.
    p.language = "English<|im_end|>";
    for (int32_t kind : {DEVICE_KIND_METAL, DEVICE_KIND_CPU}) {
        Rig r(forced({"Hello"}), kind);
        talvo_status st = TALVO_STATUS_OK;
        // A refused call returns no records at all, not one failed record per recording.
        EXPECT_TRUE(r.batch({second(1), second(2)}, &p, &st).empty());
        EXPECT_EQ(st, TALVO_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(r.s().kv_batched.k, nullptr);
    }
}

TEST(FunAsrNanoBatch, FallbacksRunSerially) {
    // Variant 0 is a single recording; variant 1 is two recordings with flash attention off on the
    // session. Both must run serially and still match single runs.
    for (int variant = 0; variant < 2; ++variant) {
        Rig r(forced({"Hello"}), DEVICE_KIND_METAL);
        std::vector<std::vector<float>> pcm = {second(1)};
        if (variant == 1) {
            pcm.push_back(second(9, 12000));
            // With decoder_flash off the session may not use the batched builders, which refuse to
            // build without flash (see the last test).
            r.s().decoder_flash = false;
        }
        const std::vector<RunRecord> got = r.batch(pcm);
        EXPECT_EQ(r.s().kv_batched.k, nullptr) << variant;
        EXPECT_EQ(got, r.singles(pcm)) << variant;
    }
}

TEST(FunAsrNanoBatch, HotwordBlockThatDoesNotFitOneRecordingSendsTheBatchSerial) {
    // The probe rig has the default context and measures how many tokens the two-term hotword
    // block takes.
    Rig probe(forced({"Hello"}), DEVICE_KIND_METAL);
    const char* terms[] = {"Alice", "Bob"};
    talvo_run_params p;
    talvo_run_params_init(&p);
    p.vocabulary = terms;
    p.n_vocabulary = 2;
    PromptTokens hot;
    // The large budget of 100000 lets the hotword prompt build in full, so h is the block's whole
    // token count.
    ASSERT_EQ(context_prompt(probe.m().tok, &p, 100000, "t", hot), TALVO_STATUS_OK);
    const int32_t h = static_cast<int32_t>(hot.vocabulary_ids.size());
    {
        const std::vector<std::vector<float>> pcm = {second(1), second(2)};
        // With room to spare, the same hotwords keep the batch on the batched path and still match
        // single runs.
        EXPECT_EQ(probe.batch(pcm, &p), probe.singles(pcm, &p));
        EXPECT_NE(probe.s().kv_batched.k, nullptr);
    }
    // The block fits one second's room (7 audio tokens) but not two seconds' (13).
    Rig r(forced({"Hello"}), DEVICE_KIND_METAL, kHotwordReserve + h + 12);
    // The 2 s recording needs 13 audio tokens next to the block, more than this context leaves, so
    // the whole batch must go serial.
    const std::vector<std::vector<float>> pcm = {second(2, 32000), second(1)};
    test::LogCapture log;
    const std::vector<RunRecord> got = r.batch(pcm, &p);
    EXPECT_EQ(r.s().kv_batched.k, nullptr);
    // No run_batch log line shows that the batch went serial up front, instead of failing one
    // recording inside the batched path.
    EXPECT_FALSE(log.contains("run_batch")) << log.dump();
    EXPECT_EQ(got, r.singles(pcm, &p));
}

TEST(FunAsrNanoBatch, TooLongRecordingsGet17WithTheirMessage) {
    // A one-second single run on CPU measures how many cache positions such a run fills; 256 more
    // becomes the context for the batched rig.
    int32_t tp = 0;
    {
        Rig r(forced({"Hello"}), DEVICE_KIND_CPU);
        ASSERT_EQ(r.singles({second(1)})[0].status, TALVO_STATUS_OK);
        tp = r.s().kv.n_filled;
    }
    Rig r(forced({"Hello"}), DEVICE_KIND_METAL, tp + 256);
    test::LogCapture log;
    talvo_status st = TALVO_STATUS_INVALID_ARGUMENT;
    // In that context the 1.5 s recording doesn't fit: it gets AUDIO_TOO_LONG with a logged
    // message, while the one-second recording still decodes and the call itself returns OK.
    std::vector<RunRecord> got = r.batch({second(2, 24000), second(1)}, nullptr, &st);
    EXPECT_EQ(st, TALVO_STATUS_OK);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].status, TALVO_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains("funasr_nano run_batch: recording 0 too long"));
    EXPECT_EQ(got[1].text, "Hello");
    // When every recording is too long, each gets its own status and the call still returns OK.
    got = r.batch({second(2, 24000), second(3, 24000)}, nullptr, &st);
    EXPECT_EQ(st, TALVO_STATUS_OK);
    ASSERT_EQ(got.size(), 2u);
    for (const RunRecord& g : got) EXPECT_EQ(g.status, TALVO_STATUS_AUDIO_TOO_LONG);
}

TEST(FunAsrNanoBatch, RepetitionReuseAndAborts) {
    TinyFunAsrNano m;
    // A decoder forced to repeat one token without end exercises the repetition handling.
    m.set_forced(ForcedOutput::loop({m.tokenizer().id("Hello")}));
    Rig r(m, DEVICE_KIND_METAL);
    const std::vector<std::vector<float>> pcm = {second(1), second(5, 12000)};
    // Call 1 asks before the first encoder, 5 at the second step.
    test::expect_repetition_reuse_and_aborts(r, pcm, r.s().kv_batched, {1, 5});
}

TEST(FunAsrNanoBatch, AFailedComputeAppendsNothing) {
    Rig r(forced({"Hello"}), DEVICE_KIND_METAL);
    const auto& m = *static_cast<const FunAsrNanoModel*>(r.model);
    // Asks 1-2 precede the encoders (a failure there is the recording's
    // status); the prefill (ask 3) and the first step (4) fail the call.
    test::expect_compute_failures_append_nothing(r, {second(1), second(5, 12000)},
                                                 m.backends.backends, {3, 4});
}

TEST(FunAsrNanoBatch, BuildersRefuseWithoutFlashOrWithAnotherSequenceCount) {
    Rig r(forced({"Hello"}), DEVICE_KIND_METAL);
    const auto& m = *static_cast<const FunAsrNanoModel*>(r.model);
    const Hparams& hp = m.hparams;
    // The two lambdas adapt the batched prefill and step builders to the shared check, which
    // counts a build as accepted only when it returns a non-null graph.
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
        "funasr_nano prefill(batched): invalid arg", "funasr_nano step(batched): invalid arg");
}

}  // namespace
}  // namespace talvo::funasr_nano
