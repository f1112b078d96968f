// qwen3_asr batch runs: the batched path (GPU-class seam) against single runs
// on random and forced decoders, the serial fallbacks, per-item statuses,
// stops, cache reuse, aborts, compute failures, the hint and the builders'
// refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "backend.h"
#include "graph/compute.h"
#include "support/audio_llm_batch.h"
#include "support/device_kind_seam.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_qwen3_asr.h"

namespace talvo::qwen3_asr {
namespace {

using test::ForcedOutput;
using test::RunRecord;
using test::TinyQwen3Asr;

// Writes the tiny model to a file and opens it with the given device kind; in these tests
// DEVICE_KIND_METAL takes the batched path and DEVICE_KIND_CPU the serial one, and n_ctx 0 is
// passed through unchanged. s() views the session as a QwenAsrSession.
struct Rig : test::BatchRig {
    Rig(const TinyQwen3Asr& m, int32_t kind, int32_t n_ctx = 0)
        : BatchRig([&](const std::string& path) { return m.write(path); }, kind, n_ctx) {}
    QwenAsrSession& s() { return as<QwenAsrSession>(); }
};

// Random decoder weights from seed 77 make the output depend on the audio, so comparing batched
// and single runs means something.
TinyQwen3Asr random_decoder() {
    TinyQwen3Asr m;
    m.edit_tensors = [](std::vector<test::TinyTensor>& t) {
        test::randomize_decoder(t, "dec.", 77, 0.6f);
    };
    return m;
}

// The decoder emits exactly these texts in order.
TinyQwen3Asr forced(const std::vector<std::string>& texts) {
    return test::forced_to_say<TinyQwen3Asr>(texts);
}

std::vector<std::vector<float>> ragged() {
    // Four recordings of different lengths, including an empty one, which must fail on its own
    // while the others succeed.
    return {
        test::qwen_test_audio(8000), {}, test::noise_audio(4800, 3), test::noise_audio(12800, 4)};
}

TEST(Qwen3AsrBatch, RandomDecoderOnEqualLengthsEqualsSingleRuns) {
    Rig r(random_decoder(), DEVICE_KIND_METAL);
    const std::vector<std::vector<float>> pcm = {
        test::noise_audio(8000, 1), test::noise_audio(8000, 2), test::qwen_test_audio(8000)};
    // The status starts at a value other than OK so the check proves the call wrote it.
    talvo_status st = TALVO_STATUS_INVALID_ARGUMENT;
    const std::vector<RunRecord> got = r.batch(pcm, nullptr, &st);
    EXPECT_EQ(st, TALVO_STATUS_OK);
    // A batched K cache with one sequence per recording shows that the batched path ran.
    ASSERT_NE(r.s().kv_batched.k, nullptr);  // the batched path ran
    EXPECT_EQ(r.s().kv_batched.n_seq, 3);
    const std::vector<RunRecord> want = r.singles(pcm);
    EXPECT_EQ(got, want);
    // Guards against a pass where every run produced empty text.
    bool some_text = false;
    for (const RunRecord& w : want) some_text |= !w.raw.empty();
    EXPECT_TRUE(some_text);
}

TEST(Qwen3AsrBatch, RaggedRecordingsEndingInEosEqualSingleRunsOnBothPaths) {
    for (int32_t kind : {DEVICE_KIND_METAL, DEVICE_KIND_CPU}) {
        // The forced output is a language prefix, then "<asr_text>", then the text; the result is
        // text "Hello." with language "en".
        Rig r(forced({"language", " English", "<asr_text>", "Hello", "."}), kind);
        const std::vector<std::vector<float>> pcm = ragged();
        talvo_status st = TALVO_STATUS_INVALID_ARGUMENT;
        const std::vector<RunRecord> got = r.batch(pcm, nullptr, &st);
        EXPECT_EQ(st, TALVO_STATUS_OK);
        EXPECT_EQ(r.s().kv_batched.k != nullptr, kind == DEVICE_KIND_METAL);
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[0].text, "Hello.");
        EXPECT_EQ(got[0].language, "en");
        // The empty recording gets its own INVALID_ARGUMENT while the call as a whole stays OK.
        EXPECT_EQ(got[1].status, TALVO_STATUS_INVALID_ARGUMENT);
        EXPECT_FALSE(got[1].has_result);
        // 12800 samples at 16 kHz last 0.8 s, so the single segment ends at 800 ms.
        EXPECT_EQ(got[3].segment_ends, std::vector<int64_t>{800});
        EXPECT_EQ(got, r.singles(pcm)) << "kind " << kind;
    }
}

TEST(Qwen3AsrBatch, FallbacksRunSerially) {
    // One recording, or a decoder without flash attention.
    for (int variant = 0; variant < 2; ++variant) {
        Rig r(forced({"Hello"}), DEVICE_KIND_METAL);
        std::vector<std::vector<float>> pcm = {test::qwen_test_audio(8000)};
        if (variant == 1) {
            pcm.push_back(test::noise_audio(6000, 9));
            r.s().decoder_flash = false;
        }
        const std::vector<RunRecord> got = r.batch(pcm);
        EXPECT_EQ(r.s().kv_batched.k, nullptr) << variant;
        EXPECT_EQ(got, r.singles(pcm)) << variant;
    }
}

TEST(Qwen3AsrBatch, TooLongRecordingsGet17WithTheirMessage) {
    // 0.5 s: 32 audio tokens, a 47-token prompt; 303 leaves exactly the reserve.
    Rig r(forced({"Hello"}), DEVICE_KIND_METAL, 303);
    const std::vector<float> fits = test::qwen_test_audio(8000);
    // The 0.8 s recording yields more audio tokens than the 0.5 s one, so it no longer fits the
    // context.
    const std::vector<float> longer = test::noise_audio(12800, 4);
    test::LogCapture log;
    talvo_status st = TALVO_STATUS_INVALID_ARGUMENT;
    std::vector<RunRecord> got = r.batch({longer, fits}, nullptr, &st);
    EXPECT_EQ(st, TALVO_STATUS_OK);
    ASSERT_EQ(got.size(), 2u);
    // Only the recording that does not fit fails, with AUDIO_TOO_LONG and a log line naming its
    // index, while the call stays OK; when every recording is too long, the call still returns OK
    // with each item failed.
    EXPECT_EQ(got[0].status, TALVO_STATUS_AUDIO_TOO_LONG);
    EXPECT_FALSE(got[0].has_result);
    EXPECT_TRUE(log.contains("recording 0 too long"));
    EXPECT_EQ(got[1].status, TALVO_STATUS_OK);
    EXPECT_EQ(got[1].text, "Hello");
    got = r.batch({longer, longer}, nullptr, &st);
    EXPECT_EQ(st, TALVO_STATUS_OK);
    ASSERT_EQ(got.size(), 2u);
    for (const RunRecord& g : got) EXPECT_EQ(g.status, TALVO_STATUS_AUDIO_TOO_LONG);
}

TEST(Qwen3AsrBatch, RepetitionReuseAndAborts) {
    TinyQwen3Asr m;
    // The decoder repeats "Hello" with no end, so only repetition handling or an abort stops it.
    m.set_forced(ForcedOutput::loop({m.tokenizer().id("Hello")}));
    Rig r(m, DEVICE_KIND_METAL);
    // Call 1 asks before the batched encoder, 2-3 before each prompt, 4 before
    // the prefill, 5.. before each step.
    test::expect_repetition_reuse_and_aborts(
        r, {test::qwen_test_audio(8000), test::noise_audio(8000, 5)}, r.s().kv_batched, {2, 6});
}

TEST(Qwen3AsrBatch, AFailedComputeAppendsNothing) {
    Rig r(forced({"Hello"}), DEVICE_KIND_METAL);
    // The compute failures go through the model's backend list, at asks 1, 4 and 5.
    const auto& m = *static_cast<const QwenAsrModel*>(r.model);
    // The batched encoder (after ask 1), the prefill (4) and the first step (5).
    test::expect_compute_failures_append_nothing(
        r, {test::qwen_test_audio(8000), test::noise_audio(6000, 5)}, m.backends.backends,
        {1, 4, 5});
}

TEST(Qwen3AsrBatch, BatchedCacheIsReusedForTheSameShape) {
    Rig r(forced({"Hello"}), DEVICE_KIND_METAL);
    const std::vector<std::vector<float>> two = {test::qwen_test_audio(8000),
                                                 test::noise_audio(6000, 2)};
    // Two recordings allocate a batched cache for 2 sequences with n_kv 1024.
    r.batch(two);
    const ggml_backend_buffer_t first = r.s().kv_batched.buffer;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(r.s().kv_batched_n, 2);
    EXPECT_EQ(r.s().kv_batched_n_kv, 1024);
    r.batch(two);
    // The same shape again keeps the same buffer, while three recordings resize the cache to 3
    // sequences.
    EXPECT_EQ(r.s().kv_batched.buffer, first);
    r.batch({two[0], two[1], two[0]});
    EXPECT_EQ(r.s().kv_batched.n_seq, 3);
    EXPECT_EQ(r.s().kv_batched_n, 3);
}

TEST(Qwen3AsrBatch, BatchedEncoderEqualsEachRecordingsEncoderOnItsRows) {
    // Both encoder flash modes must give, on each recording's rows, the values from encoding that
    // recording alone: within 1e-4 on the plain path and 3e-3 with flash.
    for (const bool flash : {false, true}) {
        Rig r(forced({"Hello"}), DEVICE_KIND_METAL);
        const QwenAsrModel& m = *static_cast<const QwenAsrModel*>(r.model);
        QwenAsrSession& s = r.s();
        s.encoder_flash = flash;
        // 1, 2 and 3 chunks of 16 frames (and a recording without features).
        const std::vector<std::vector<float>> pcm = {
            test::noise_audio(400, 1), test::noise_audio(800, 2), {}, test::noise_audio(1300, 3)};
        audio_llm::MelFeatures mel;
        mel.mels.resize(pcm.size());
        // The empty recording keeps zero bins and frames, and ok[i] marks the recordings that have
        // features.
        mel.bins.assign(pcm.size(), 0);
        mel.frames.assign(pcm.size(), 0);
        std::vector<uint8_t> ok(pcm.size(), 0);
        std::vector<int32_t> chunks;
        for (size_t i = 0; i < pcm.size(); ++i) {
            if (pcm[i].empty()) continue;
            ASSERT_EQ(m.frontend->compute(pcm[i].data(), pcm[i].size(), mel.mels[i], mel.bins[i],
                                          mel.frames[i], 1, 0),
                      TALVO_STATUS_OK);
            ok[i] = 1;
            chunks.push_back(chunk_plan(mel.frames[i], m.hparams).n_chunks);
        }
        ASSERT_EQ(chunks, (std::vector<int32_t>{1, 2, 3}));
        std::vector<std::vector<float>> audio;
        std::vector<int32_t> n_audio;
        ASSERT_EQ(encode_all_batched(s, m, mel, ok, audio, n_audio), TALVO_STATUS_OK);
        // A recording without features gets no audio tokens and no embeddings.
        EXPECT_EQ(n_audio[2], 0);
        EXPECT_TRUE(audio[2].empty());
        for (size_t i = 0; i < pcm.size(); ++i) {
            if (!ok[i]) continue;
            // encode_mel reads the session's mel, so each recording's features are copied in
            // before its single encode, which leaves its result in s.audio_embd.
            s.mel = mel.mels[i];
            EncodeTimes et;
            int32_t single_n = 0;
            ASSERT_EQ(encode_mel(s, m, mel.bins[i], mel.frames[i], false, single_n, et),
                      TALVO_STATUS_OK);
            EXPECT_EQ(n_audio[i], single_n) << i;
            ASSERT_EQ(audio[i].size(), s.audio_embd.size()) << i;
            for (size_t e = 0; e < audio[i].size(); ++e) {
                ASSERT_NEAR(audio[i][e], s.audio_embd[e], flash ? 3e-3 : 1e-4)
                    << "recording " << i << " value " << e << " flash " << flash;
            }
        }
        end_run(r.session);
    }
}

TEST(Qwen3AsrBatch, BatchedEncoderRefusesAnEmptyGeometry) {
    Rig r(forced({"Hello"}), DEVICE_KIND_METAL);
    const QwenAsrModel& m = *static_cast<const QwenAsrModel*>(r.model);
    ggml_context* ctx = nullptr;
    // A fresh graph context sized for the encoder graph, which both builds below use.
    ASSERT_EQ(replace_graph_context(ctx, kEncoderGraphSize, nullptr), TALVO_STATUS_OK);
    test::LogCapture log;
    // The arguments after the hparams are the maximum chunk count and the batch size; a chunk
    // count of 0 is refused and logged.
    EXPECT_EQ(build_encoder_graph_batched(ctx, m.weights, m.hparams, 0, 2, false).graph, nullptr);
    EXPECT_TRUE(
        log.contains("qwen3_asr encoder(batched): invalid arg (n_chunks_max=0, n_batch=2)"));
    // 3 chunks × 3 recordings give 9 chunk planes in mel_in; the mask has one column per output
    // token and one plane per recording.
    const EncoderGraphBatched g =
        build_encoder_graph_batched(ctx, m.weights, m.hparams, 3, 3, false);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.mel_in->ne[3], 9);  // chunk planes
    EXPECT_EQ(g.mask_in->ne[0], g.tokens);
    EXPECT_EQ(g.mask_in->ne[3], 3);
    ggml_free(ctx);
}

TEST(Qwen3AsrBatch, UnknownHintFailsTheWholeCallWith10) {
    Rig r(forced({"Hello"}), DEVICE_KIND_METAL);
    // An unknown language hint fails the whole call with UNSUPPORTED_LANGUAGE and returns no
    // records; the status starts at OK so the write is visible.
    talvo_run_params p{};
    p.struct_size = sizeof p;
    p.language = "xx";
    talvo_status st = TALVO_STATUS_OK;
    const std::vector<RunRecord> got =
        r.batch({test::qwen_test_audio(8000), test::noise_audio(6000, 2)}, &p, &st);
    EXPECT_EQ(st, TALVO_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(got.empty());
}

TEST(Qwen3AsrBatch, BuildersRefuseWithoutFlashOrWithAnotherSequenceCount) {
    Rig r(forced({"Hello"}), DEVICE_KIND_METAL);
    const QwenAsrModel& m = *static_cast<const QwenAsrModel*>(r.model);
    const Hparams& hp = m.hparams;
    causal_lm::KvCache kv;
    // A batched cache with a 64-token context for 2 sequences, which every case is built against.
    ASSERT_TRUE(causal_lm::kv_init_batched(kv, m.backends.primary, 64, hp.dec_head_dim,
                                           hp.dec_n_kv_heads, hp.dec_n_layers, 2, 1));
    ggml_context* ctx = nullptr;
    ASSERT_EQ(replace_graph_context(ctx, kPrefillBatchedGraphSize, nullptr), TALVO_STATUS_OK);
    struct Case {
        bool prefill;
        int32_t n;
        bool flash;
        int32_t size;
        const char* message;
    };
    // Each case breaks one rule: flash turned off, a sequence count of 3 against the cache's 2, or
    // a size of 65 over the 64-token context. For prefill the size is the longest prompt; for a
    // step it is max_n_kv.
    const Case cases[] = {
        {true, 2, false, 8, "qwen3_asr prefill(batched): requires use_flash"},
        {true, 3, true, 8, "qwen3_asr prefill(batched): kv_cache mismatch"},
        {true, 2, true, 65, "qwen3_asr prefill(batched): T_prompt_max=65 > n_ctx=64"},
        {false, 2, false, 64, "qwen3_asr step(batched): requires use_flash"},
        {false, 3, true, 64, "qwen3_asr step(batched): kv_cache.n_batch=2 != 3"},
        {false, 2, true, 65, "qwen3_asr step(batched): max_n_kv=65 exceeds n_ctx=64"},
    };
    for (const Case& c : cases) {
        test::LogCapture log;
        const bool built =
            c.prefill
                ? build_prefill_graph_batched(ctx, m.weights, hp, kv, c.size, c.n, c.flash).graph !=
                      nullptr
                : build_step_graph_batched(ctx, m.weights, hp, kv, c.size, c.n, c.flash)
                          .step.graph != nullptr;
        EXPECT_FALSE(built) << c.message;
        EXPECT_TRUE(log.contains(c.message)) << c.message;
    }
    // The same prefill with valid arguments builds, so the refusals above come from the broken
    // rule alone.
    EXPECT_NE(build_prefill_graph_batched(ctx, m.weights, hp, kv, 8, 2, true).graph, nullptr);
    ggml_free(ctx);
    causal_lm::kv_free(kv);
}

}  // namespace
}  // namespace talvo::qwen3_asr
