// parakeet batch run through the registry's run_batch entry, on a tiny model
// whose encoder output is constant and whose joint emits one token per frame:
// each utterance's token count is its own encoder frame count.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/parakeet/model.h"
#include "arch/parakeet/run.h"
#include "support/log_capture.h"
#include "support/parakeet_fixtures.h"
#include "support/temp_dir.h"
#include "support/tiny_parakeet.h"
#include "support/tiny_sortformer.h"
#include "talvo.h"

namespace talvo::parakeet {
namespace {

using test::constant_encoder_model;
using test::LogCapture;
using test::pcm_noise;
using test::TempDir;
using test::TinyParakeet;

// Owns one loaded model and session, freed in the destructor, plus each utterance's PCM. ptrs and
// counts are the parallel arrays handed to run_batch, and tests overwrite their entries directly
// to feed null data or zero lengths.
struct Batch {
    talvo_model* model = nullptr;
    talvo_session* session = nullptr;
    std::vector<std::vector<float>> audio;
    std::vector<const float*> ptrs;
    std::vector<int> counts;

    ~Batch() {
        talvo_session_free(session);
        talvo_model_free(model);
    }
    // The noise seed is the length plus the number of utterances already held, so two 8000-sample
    // utterances get seeds 8000 and 8001 and differ. ptrs and counts are then rebuilt from every
    // held utterance, which also undoes any earlier manual edits to them.
    void add(int n) {
        audio.push_back(pcm_noise(n, static_cast<uint32_t>(n + audio.size())));
        ptrs.clear();
        counts.clear();
        for (const auto& a : audio) {
            ptrs.push_back(a.data());
            counts.push_back(static_cast<int>(a.size()));
        }
    }
    // Goes through the parakeet descriptor's run_batch rather than talvo_run, with the batch size
    // taken from ptrs. A null p passes no run parameters.
    talvo_status run(const talvo_run_params* p = nullptr) {
        const ArchDescriptor* table = find_arch_ops("parakeet");
        EXPECT_NE(table, nullptr);
        EXPECT_NE(table->run_batch, nullptr);
        return table->run_batch(session, ptrs.data(), counts.data(), static_cast<int>(ptrs.size()),
                                p);
    }
    // Exposes the session's internals so tests can read batch_results, the abort hooks and the
    // graph context.
    ParakeetSession& pk() { return *static_cast<ParakeetSession*>(session); }
    // Encoder frames of utterance i by the model's own front end.
    int32_t frames(size_t i) const {
        std::vector<float> mel;
        int32_t n_mels = 0, T = 0;
        const auto* m = static_cast<const ParakeetModel*>(model);
        EXPECT_EQ(m->frontend->compute(audio[i].data(), audio[i].size(), mel, n_mels, T), 0);
        // Three halvings rounding up, (T - 1) / 2 + 1 each time: 101 mel frames become 51, then
        // 26, then 13.
        for (int s = 0; s < 3; ++s) T = (T - 1) / 2 + 1;
        return T;
    }
};

// Writes the tiny model as a GGUF file in dir and loads it with no model parameters, then opens a
// one-thread session on it.
void load(const TinyParakeet& m, const TempDir& dir, Batch& b) {
    ASSERT_EQ(talvo_model_load_file(m.write(dir.file("m.gguf")).c_str(), nullptr, &b.model),
              TALVO_STATUS_OK);
    // One thread: the tiny graphs gain nothing from more, and CI machines are busy.
    talvo_session_params sp;
    talvo_session_params_init(&sp);
    sp.n_threads = 1;
    ASSERT_EQ(talvo_session_init(b.model, &sp, &b.session), TALVO_STATUS_OK);
}

// The tdt fixture emits one token per encoder frame, so three lengths with different frame counts
// check that each utterance is decoded over its own length and not the batch's longest.
TEST(ParakeetBatchRun, EachUtteranceDecodesItsOwnFrames) {
    TempDir dir;
    Batch b;
    load(constant_encoder_model("tdt"), dir, b);
    for (int n : {16000, 27200, 9600}) b.add(n);
    ASSERT_EQ(b.run(), TALVO_STATUS_OK);
    const auto& r = b.pk().batch_results;
    ASSERT_EQ(r.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r[i].status, TALVO_STATUS_OK);
        EXPECT_EQ(r[i].has_result, 1);
        ASSERT_EQ(r[i].tokens.size(), static_cast<size_t>(b.frames(i)));
        // Each encoder frame spans 80 ms here, so the last token ends at 80 ms times the frame
        // count: 1040 ms for 13 frames.
        EXPECT_EQ(r[i].tokens.back().t1_ms, 80 * b.frames(i));
        EXPECT_EQ(r[i].words.size(), r[i].tokens.size());
        ASSERT_EQ(r[i].segments.size(), 1u);
        EXPECT_EQ(r[i].returned_timestamps, TALVO_TIMESTAMPS_TOKEN);
        // Feature and encoder times are the batch totals shared out.
        EXPECT_EQ(r[i].mel_us, r[0].mel_us);
        EXPECT_EQ(r[i].encode_us, r[0].encode_us);
    }
    // Pins the frame counts for 16000, 27200 and 9600 samples, so the three utterances are known
    // to differ after subsampling.
    EXPECT_EQ(b.frames(0), 13);
    EXPECT_EQ(b.frames(1), 22);
    EXPECT_EQ(b.frames(2), 8);
}

TEST(ParakeetBatchRun, MatchesSingleRunsAndAppends) {
    TempDir dir;
    Batch b;
    // The rnnt fixture yields ten tokens per encoder frame rather than one.
    load(constant_encoder_model("rnnt"), dir, b);
    for (int n : {8000, 8000, 4000}) b.add(n);
    ASSERT_EQ(b.run(), TALVO_STATUS_OK);
    ASSERT_EQ(b.run(), TALVO_STATUS_OK);  // appends, never clears
    const auto& r = b.pk().batch_results;
    // Two runs of three utterances leave six records. Indices 3 to 5 repeat 0 to 2 and must match
    // them in count and text.
    ASSERT_EQ(r.size(), 6u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r[i].tokens.size(), static_cast<size_t>(10 * b.frames(i)));
        EXPECT_EQ(r[i + 3].tokens.size(), r[i].tokens.size());
        EXPECT_EQ(r[i + 3].text, r[i].text);
    }
    // A single talvo_run on each utterance must give the batch's count, ten tokens per frame, so
    // batched and serial decoding agree.
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(talvo_run(b.session, b.ptrs[i], b.counts[i], nullptr), TALVO_STATUS_OK);
        EXPECT_EQ(talvo_n_tokens(b.session), 10 * b.frames(i));
    }
}

TEST(ParakeetBatchRun, UtteranceWithoutDataFallsBackToSerialRuns) {
    TempDir dir;
    Batch b;
    load(constant_encoder_model("tdt"), dir, b);
    for (int n : {16000, 8000, 4000}) b.add(n);
    // A null data pointer for one utterance sends the batch down the serial path. Only that item
    // gets INVALID_ARGUMENT and no result; the call as a whole still returns OK and items 0 and 2
    // decode.
    b.ptrs[1] = nullptr;
    ASSERT_EQ(b.run(), TALVO_STATUS_OK);
    const auto& r = b.pk().batch_results;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].status, TALVO_STATUS_OK);
    EXPECT_EQ(r[0].tokens.size(), static_cast<size_t>(b.frames(0)));
    EXPECT_EQ(r[1].status, TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(r[1].has_result, 0);
    EXPECT_TRUE(r[1].tokens.empty());
    EXPECT_EQ(r[2].status, TALVO_STATUS_OK);
    EXPECT_EQ(r[2].tokens.size(), static_cast<size_t>(b.frames(2)));

    // Records append across runs, so they are cleared before the second case. Item 1 gets its data
    // back, and item 2 gets a zero sample count, which is refused per item in the same way.
    b.pk().batch_results.clear();
    b.counts[1] = 8000;
    b.ptrs[1] = b.audio[1].data();
    b.counts[2] = 0;
    ASSERT_EQ(b.run(), TALVO_STATUS_OK);
    ASSERT_EQ(b.pk().batch_results.size(), 3u);
    EXPECT_EQ(b.pk().batch_results[1].tokens.size(), static_cast<size_t>(b.frames(1)));
    EXPECT_EQ(b.pk().batch_results[2].status, TALVO_STATUS_INVALID_ARGUMENT);
}

// Abort hook whose callback returns true from call allow + 1 onward. With allow 2, the first two
// checks pass and the third aborts.
struct AbortAfter {
    int calls = 0;
    int allow = 0;
    static bool fn(void* self) {
        auto* a = static_cast<AbortAfter*>(self);
        return ++a->calls > a->allow;
    }
};

TEST(ParakeetBatchRun, AbortDuringTheBatchedDecodeKeepsEarlierRecords) {
    TempDir dir;
    Batch b;
    load(constant_encoder_model("tdt"), dir, b);
    // Four utterances with two checks allowed: the abort falls inside the batched decode. The call
    // returns ABORTED, the aborted flag is set, and the two records already written are kept, the
    // second one complete.
    for (int n : {8000, 9600, 4000, 6400}) b.add(n);
    AbortAfter a;
    a.allow = 2;
    b.pk().abort_callback = &AbortAfter::fn;
    b.pk().abort_user_data = &a;
    EXPECT_EQ(b.run(), TALVO_STATUS_ABORTED);
    EXPECT_EQ(b.pk().aborted, 1);
    ASSERT_EQ(b.pk().batch_results.size(), 2u);
    EXPECT_EQ(b.pk().batch_results[1].tokens.size(), static_cast<size_t>(b.frames(1)));
}

TEST(ParakeetBatchRun, AbortInTheSerialPathKeepsEarlierRecords) {
    TempDir dir;
    Batch b;
    load(constant_encoder_model("tdt"), dir, b);
    for (int n : {8000, 9600, 4000}) b.add(n);
    b.ptrs[2] = nullptr;  // forces the serial path
    AbortAfter a;
    a.allow = 2;  // the entry's check and the offline run's own check for item 0
    b.pk().abort_callback = &AbortAfter::fn;
    b.pk().abort_user_data = &a;
    EXPECT_EQ(b.run(), TALVO_STATUS_ABORTED);
    // Item 0 finishes with both allowed checks spent, and the next check, before item 1, aborts,
    // so exactly one complete record survives.
    ASSERT_EQ(b.pk().batch_results.size(), 1u);
    EXPECT_EQ(b.pk().batch_results[0].status, TALVO_STATUS_OK);
    EXPECT_EQ(b.pk().batch_results[0].tokens.size(), static_cast<size_t>(b.frames(0)));
}

// Kestrel length masking derives each utterance's encoder length from its sample count over the
// hop rather than from its mel frames.
TEST(ParakeetBatchRun, KestrelMaskingUsesSampleLengths) {
    TempDir dir;
    Batch b;
    TinyParakeet m = constant_encoder_model("tdt");
    m.length_masking = "kestrel";
    load(m, dir, b);
    // 96 hops: 13 encoder frames by mel frames, 12 by samples / hop.
    for (int n : {96 * 160, 96 * 160}) b.add(n);
    ASSERT_EQ(b.run(), TALVO_STATUS_OK);
    ASSERT_EQ(b.pk().batch_results.size(), 2u);
    // 96 hops halve to 48, 24 and 12, while the mel route gives 13, as any mel count from 97 to
    // 104 would. The decoded tokens follow the sample-based 12.
    EXPECT_EQ(b.frames(0), 13);
    EXPECT_EQ(b.pk().batch_results[0].tokens.size(), 12u);
    EXPECT_EQ(b.pk().batch_results[1].tokens.size(), 12u);
}

TEST(ParakeetBatchRun, VadHeadWithALongUtteranceRunsSerially) {
    TempDir dir;
    Batch b;
    TinyParakeet m = constant_encoder_model("tdt");
    m.vad_head = true;  // maximum segment 2 s
    // The fixture's fill is kept for every tensor, then overridden for the VAD output layer. Zero
    // weights and a bias of 10 make its output 10 on every frame, whatever the input.
    const auto base = m.fill;
    m.fill = [base](const std::string& name, const std::vector<int64_t>& shape,
                    std::vector<float>& v) {
        base(name, shape, v);
        if (name == "vad.out.weight") std::fill(v.begin(), v.end(), 0.0f);
        if (name == "vad.out.bias") std::fill(v.begin(), v.end(), 10.0f);  // all speech
    };
    load(m, dir, b);
    // 32001 samples runs one sample past a 2 s segment, so the middle utterance alone takes the
    // long-form run while its neighbours decode one token per frame.
    for (int n : {8000, 32001, 4000}) b.add(n);
    LogCapture log;
    ASSERT_EQ(b.run(), TALVO_STATUS_OK);
    const auto& r = b.pk().batch_results;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].tokens.size(), static_cast<size_t>(b.frames(0)));
    // The long utterance takes the long-form run: one 2 s segment, the last
    // sample is a tail too short to decode.
    EXPECT_TRUE(log.contains("parakeet long-form: 1 scan blocks, 1 segments", 4)) << log.dump();
    EXPECT_EQ(r[1].status, TALVO_STATUS_OK);
    EXPECT_EQ(r[1].has_result, 1);
    ASSERT_EQ(r[1].segments.size(), 1u);
    ASSERT_FALSE(r[1].tokens.empty());
    EXPECT_EQ(r[1].tokens.back().t1_ms, 2000);  // clamped to the segment's end
    EXPECT_EQ(r[2].tokens.size(), static_cast<size_t>(b.frames(2)));
}

// With a two-prompt dictionary, an unknown language fails the whole call before any utterance is
// decoded, so no records are stored. Clearing the language lets the same batch run.
TEST(ParakeetBatchRun, UnknownPromptLanguageStoresNothing) {
    TempDir dir;
    Batch b;
    TinyParakeet m = constant_encoder_model("tdt");
    m.num_prompts = 2;
    load(m, dir, b);
    for (int n : {8000, 4000}) b.add(n);
    talvo_run_params p;
    talvo_run_params_init(&p);
    p.language = "xx";
    LogCapture log;
    EXPECT_EQ(b.run(&p), TALVO_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.contains("parakeet run_batch: language \"xx\" not in prompt dictionary", 3))
        << log.dump();
    EXPECT_TRUE(b.pk().batch_results.empty());
    p.language = nullptr;
    EXPECT_EQ(b.run(&p), TALVO_STATUS_OK);
    EXPECT_EQ(b.pk().batch_results.size(), 2u);
}

TEST(ParakeetBatchRun, LengthMasksOnlyWhenLengthsDiffer) {
    TempDir dir;
    Batch b;
    load(constant_encoder_model("tdt"), dir, b);
    // Three equal lengths need no padding, so none of the three mask inputs exist in the graph
    // context after the run.
    for (int n : {8000, 8000, 8000}) b.add(n);
    ASSERT_EQ(b.run(), TALVO_STATUS_OK);
    // The batch's graph context stays in the session until the core frees it.
    ASSERT_NE(b.pk().graph_ctx, nullptr);
    // ggml_get_tensor looks a tensor up by name in the context and returns null when no tensor has
    // that name.
    EXPECT_EQ(ggml_get_tensor(b.pk().graph_ctx, "attn.pad_mask.in"), nullptr);
    EXPECT_EQ(ggml_get_tensor(b.pk().graph_ctx, "conv.pad_mask.batch.in"), nullptr);
    EXPECT_EQ(ggml_get_tensor(b.pk().graph_ctx, "pre_encode.valid_mask.s1"), nullptr);

    // A fourth, shorter utterance makes the lengths differ, so the rebuilt graph carries all three
    // masks.
    b.add(4000);
    ASSERT_EQ(b.run(), TALVO_STATUS_OK);
    EXPECT_NE(ggml_get_tensor(b.pk().graph_ctx, "attn.pad_mask.in"), nullptr);
    EXPECT_NE(ggml_get_tensor(b.pk().graph_ctx, "conv.pad_mask.batch.in"), nullptr);
    EXPECT_NE(ggml_get_tensor(b.pk().graph_ctx, "pre_encode.valid_mask.s1"), nullptr);
    // Three records from the first run plus four from the second. Record 6 is the 4000-sample
    // utterance and must decode only its own frames.
    ASSERT_EQ(b.pk().batch_results.size(), 7u);
    EXPECT_EQ(b.pk().batch_results[6].tokens.size(), static_cast<size_t>(b.frames(3)));
}

// A diarizer makes the model report diarization, but run_batch decodes every utterance
// single-speaker and logs the warning once per call, not once per utterance.
TEST(ParakeetBatchRun, DiarizeWithADiarizerWarnsOnceAndDecodesSingleSpeaker) {
    TempDir dir;
    Batch b;
    TinyParakeet m = constant_encoder_model("tdt");
    auto diarizer = std::make_shared<test::TinySortformer>();
    diarizer->max_speakers = 4;
    m.diarizer = diarizer;
    load(m, dir, b);
    ASSERT_NE(b.model->capabilities.features & TALVO_FEATURE_DIARIZATION, 0u);
    for (int n : {8000, 4000}) b.add(n);
    talvo_run_params p;
    talvo_run_params_init(&p);
    p.diarize = 2;
    LogCapture log;
    ASSERT_EQ(b.run(&p), TALVO_STATUS_OK);
    EXPECT_EQ(log.count("parakeet: diarize=ON is not yet supported in talvo_run_batch; utterances "
                        "are decoded single-speaker (use talvo_run for multitalker)"),
              1)
        << log.dump();
    EXPECT_TRUE(log.contains("diarize=ON is not yet supported", 2));
    ASSERT_EQ(b.pk().batch_results.size(), 2u);
    EXPECT_EQ(b.pk().batch_results[1].tokens.size(), static_cast<size_t>(b.frames(1)));
    // A single run with diarization on takes the multitalker road, which
    // this regular-attention model cannot follow.
    EXPECT_EQ(talvo_run(b.session, b.ptrs[0], b.counts[0], &p), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("parakeet multitalker: the diarizer follows the encoder's chunks", 3))
        << log.dump();
    // The refused run leaves no tokens in the session.
    EXPECT_EQ(talvo_n_tokens(b.session), 0);
}

// A null session, a null data array, a null count array and a zero count are each refused before
// anything is stored.
TEST(ParakeetBatchRun, RefusesBadArguments) {
    TempDir dir;
    Batch b;
    load(constant_encoder_model("tdt"), dir, b);
    b.add(4000);
    const ArchDescriptor* table = find_arch_ops("parakeet");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->run_batch(nullptr, b.ptrs.data(), b.counts.data(), 1, nullptr),
              TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(table->run_batch(b.session, nullptr, b.counts.data(), 1, nullptr),
              TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(table->run_batch(b.session, b.ptrs.data(), nullptr, 1, nullptr),
              TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(table->run_batch(b.session, b.ptrs.data(), b.counts.data(), 0, nullptr),
              TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(b.pk().batch_results.empty());
}

}  // namespace
}  // namespace talvo::parakeet
