// canary_qwen batch runs: the batched path (GPU-class seam) against single
// runs on random and forced decoders, the serial fallbacks, per-item
// statuses, repetition, cache reuse, aborts, compute failures and the
// builders' refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/canary_qwen/canary_qwen.h"
#include "backend.h"
#include "graph/compute.h"
#include "support/audio_llm_batch.h"
#include "support/log_capture.h"
#include "support/tiny_canary_qwen.h"
#include "support/tiny_qwen3_asr.h"

namespace talvo::canary_qwen {
namespace {

using test::ForcedOutput;
using test::RunRecord;
using test::TinyCanaryQwen;

// Fits the shared batch rig to the tiny canary_qwen model: the rig writes the model through the
// callback on the given device kind and n_ctx, and s() views its session as a CanaryQwenSession to
// inspect the batched cache and flags.
struct Rig : test::BatchRig {
    Rig(const TinyCanaryQwen& m, int32_t kind, int32_t n_ctx = 0)
        : BatchRig([&](const std::string& path) { return m.write(path); }, kind, n_ctx) {}
    CanaryQwenSession& s() { return as<CanaryQwenSession>(); }
};

// Builds a tiny model whose decoder is forced to emit the given pieces; the ragged test shows a
// full recording's text is the pieces joined in order.
TinyCanaryQwen forced(const std::vector<std::string>& texts) {
    return test::forced_to_say<TinyCanaryQwen>(texts);
}

// With random decoder weights the batched path must match single runs exactly; a non-null
// kv_batched.k shows the batched path ran, and some_text keeps the comparison from passing on
// empty output alone.
TEST(CanaryQwenBatch, RandomDecoderOnEqualLengthsEqualsSingleRuns) {
    TinyCanaryQwen m;
    m.edit_tensors = [](std::vector<test::TinyTensor>& t) {
        test::randomize_decoder(t, "dec.", 91, 0.6f);
    };
    Rig r(m, DEVICE_KIND_METAL);
    const std::vector<std::vector<float>> pcm = {
        test::noise_audio(8000, 1), test::noise_audio(8000, 2), test::qwen_test_audio(8000)};
    talvo_status st = TALVO_STATUS_INVALID_ARGUMENT;
    const std::vector<RunRecord> got = r.batch(pcm, nullptr, &st);
    EXPECT_EQ(st, TALVO_STATUS_OK);
    ASSERT_NE(r.s().kv_batched.k, nullptr);
    const std::vector<RunRecord> want = r.singles(pcm);
    EXPECT_EQ(got, want);
    bool some_text = false;
    for (const RunRecord& w : want) some_text |= !w.raw.empty();
    EXPECT_TRUE(some_text);
}

// On CPU the batched cache stays null, so items run serially, and both paths must match single
// runs. The empty recording fails with its own INVALID_ARGUMENT while the call stays OK.
TEST(CanaryQwenBatch, RaggedRecordingsEqualSingleRunsOnBothPaths) {
    for (int32_t kind : {DEVICE_KIND_METAL, DEVICE_KIND_CPU}) {
        Rig r(forced({"Hello", " world", "."}), kind);
        const std::vector<std::vector<float>> pcm = {test::qwen_test_audio(16000),
                                                     {},
                                                     test::noise_audio(4800, 3),
                                                     test::noise_audio(12000, 4)};
        talvo_status st = TALVO_STATUS_INVALID_ARGUMENT;
        const std::vector<RunRecord> got = r.batch(pcm, nullptr, &st);
        EXPECT_EQ(st, TALVO_STATUS_OK);
        EXPECT_EQ(r.s().kv_batched.k != nullptr, kind == DEVICE_KIND_METAL);
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[0].text, "Hello world.");
        EXPECT_EQ(got[1].status, TALVO_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(got[3].segment_ends, std::vector<int64_t>{750});
        EXPECT_EQ(got, r.singles(pcm)) << "kind " << kind;
    }
}

// Variant 0 is a single recording; variant 1 has two with flash_decoder off. Neither allocates the
// batched cache, and both must match single runs.
TEST(CanaryQwenBatch, FallbacksRunSerially) {
    for (int variant = 0; variant < 2; ++variant) {
        Rig r(forced({"Hello"}), DEVICE_KIND_METAL);
        std::vector<std::vector<float>> pcm = {test::qwen_test_audio(8000)};
        if (variant == 1) {
            pcm.push_back(test::noise_audio(6000, 9));
            r.s().flash_decoder = 0;
        }
        const std::vector<RunRecord> got = r.batch(pcm);
        EXPECT_EQ(r.s().kv_batched.k, nullptr) << variant;
        EXPECT_EQ(got, r.singles(pcm)) << variant;
    }
}

TEST(CanaryQwenBatch, TooLongUtterancesGet17WithTheirMessage) {
    // 1 s: 32 audio frames, a 45-token prompt; 301 leaves exactly the reserve.
    Rig r(forced({"Hello"}), DEVICE_KIND_METAL, 301);
    const std::vector<float> fits = test::qwen_test_audio(16000);
    const std::vector<float> longer = test::noise_audio(20000, 4);
    test::LogCapture log;
    talvo_status st = TALVO_STATUS_INVALID_ARGUMENT;
    // A too-long item gets AUDIO_TOO_LONG and a log line with its index, while the other item
    // still decodes; the call itself stays OK, even when every item is too long.
    std::vector<RunRecord> got = r.batch({longer, fits}, nullptr, &st);
    EXPECT_EQ(st, TALVO_STATUS_OK);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].status, TALVO_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains("canary_qwen run_batch: utterance 0 too long"));
    EXPECT_EQ(got[1].text, "Hello");
    got = r.batch({longer, longer}, nullptr, &st);
    EXPECT_EQ(st, TALVO_STATUS_OK);
    ASSERT_EQ(got.size(), 2u);
    for (const RunRecord& g : got) EXPECT_EQ(g.status, TALVO_STATUS_AUDIO_TOO_LONG);
}

TEST(CanaryQwenBatch, RepetitionReuseAndAborts) {
    TinyCanaryQwen m;
    // Looping one token makes each item repeat until repetition handling stops it; the shared
    // helper also checks cache reuse and aborts at asks 2 and 5.
    m.set_forced(ForcedOutput::loop({m.tokenizer().id("Hello")}));
    Rig r(m, DEVICE_KIND_METAL);
    const std::vector<std::vector<float>> pcm = {test::qwen_test_audio(8000),
                                                 test::noise_audio(6000, 5)};
    // Calls 1-2 ask before each encoder, 3 before the prefill, 4.. before each step.
    test::expect_repetition_reuse_and_aborts(r, pcm, r.s().kv_batched, {2, 5});
}

TEST(CanaryQwenBatch, AFailedComputeAppendsNothing) {
    Rig r(forced({"Hello"}), DEVICE_KIND_METAL);
    // The static_cast assumes the rig loaded a CanaryQwenModel; the test needs its backend list to
    // inject the compute failures.
    const auto& m = *static_cast<const CanaryQwenModel*>(r.model);
    // Asks 1-2 precede the encoders (a failure there is the recording's
    // status); the prefill (ask 3) and the first step (4) fail the call.
    test::expect_compute_failures_append_nothing(
        r, {test::qwen_test_audio(8000), test::noise_audio(6000, 5)}, m.backends.backends, {3, 4});
}

TEST(CanaryQwenBatch, BuildersRefuseWithoutFlashOrWithAnotherSequenceCount) {
    Rig r(forced({"Hello"}), DEVICE_KIND_METAL);
    const auto& m = *static_cast<const CanaryQwenModel*>(r.model);
    const Hparams& hp = m.hparams;
    // Both batched builders must return a null graph, and log the matching invalid-arg message,
    // when flash is off or the sequence count differs from the one the cache was built for.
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
        "canary_qwen prefill(batched): invalid arg", "canary_qwen step(batched): invalid arg");
}

}  // namespace
}  // namespace talvo::canary_qwen
