// granite_speech runs through the C API on tiny models whose decoder output is
// forced: transcripts in both prompt layouts, end of text first, the
// repetition stop, a transcript prefix, the room check, audio too short, and
// batch runs against single runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/granite/granite.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_granite_speech.h"

namespace talvo::granite {
namespace {

using test::ForcedOutput;
using test::LogCapture;
using test::TempDir;
using test::TinyGraniteSpeech;

constexpr int kClip = 4000;  // 0.25 s: 62 stacked frames, 5 windows, 15 audio tokens

// Owns the temp dir, model and session of one test. Members are destroyed in reverse order, so the
// session goes before the model it was made from, and the model before the dir.
struct Rig {
    TempDir dir;
    test::GraniteSpeechModelPtr model;
    test::GraniteSessionPtr session;

    // n_ctx 0 is passed straight to granite_speech_session. The session is made only when the
    // model loaded, so tests check it for null before running.
    explicit Rig(const TinyGraniteSpeech& m, int32_t n_ctx = 0) {
        talvo_status st = TALVO_STATUS_OK;
        model = test::load_granite_speech(m.write(dir.file("g.gguf")), &st);
        EXPECT_EQ(st, TALVO_STATUS_OK);
        if (model) session = test::granite_speech_session(model.get(), n_ctx);
    }
    // Each run makes fresh test audio of n samples; a null p is handed to talvo_run as is.
    talvo_status run(const talvo_run_params* p = nullptr, int n = kClip) {
        const std::vector<float> x = test::granite_test_audio(n);
        return talvo_run(session.get(), x.data(), static_cast<int>(x.size()), p);
    }
    // These casts assume the Granite types behind the opaque handles.
    GraniteSession& s() { return *static_cast<GraniteSession*>(session.get()); }
    const GraniteModel& m() { return *static_cast<const GraniteModel*>(model.get()); }
};

// Builds a tiny model whose decoder is forced to emit the given pieces in order.
TinyGraniteSpeech forced(const std::vector<std::string>& texts) {
    return test::forced_to_say<TinyGraniteSpeech>(texts);
}

TEST(GraniteSpeechRun, ForcedTranscriptInBothLayouts) {
    // The chat and plain prompt layouts must give the same transcript, timing and audio token
    // count.
    for (const bool chat : {true, false}) {
        SCOPED_TRACE(chat ? "chat" : "plain");
        TinyGraniteSpeech m = forced({"Hello", " world"});
        // Clearing the chat template selects the plain layout.
        if (!chat) m.chat_template.clear();
        Rig rig(m);
        ASSERT_NE(rig.session, nullptr);
        ASSERT_EQ(rig.run(), TALVO_STATUS_OK);
        talvo_session* s = rig.session.get();
        EXPECT_STREQ(talvo_full_text(s), "Hello world");
        ASSERT_EQ(talvo_n_segments(s), 1);
        // The single segment ends at the clip's end: 4000 samples / 16 samples per ms = 250.
        EXPECT_EQ(rig.s().segments[0].t1_ms, 250);
        // 15 audio tokens: 5 windows of 3 tokens each.
        EXPECT_EQ(rig.s().n_audio, 15);
        // Default run params leave returned_timestamps at 0.
        EXPECT_EQ(rig.s().returned_timestamps, 0);
    }
}

TEST(GraniteSpeechRun, EndOfTextFirstGivesEmptyText) {
    // The unforced tiny model gives empty text without reaching any limit.
    Rig rig(TinyGraniteSpeech{});
    ASSERT_NE(rig.session, nullptr);
    ASSERT_EQ(rig.run(), TALVO_STATUS_OK);
    EXPECT_STREQ(talvo_full_text(rig.session.get()), "");
    EXPECT_EQ(rig.s().hit_limit, 0);
}

TEST(GraniteSpeechRun, SelfLoopStopsOnTheRepetitionGuard) {
    TinyGraniteSpeech m;
    // The loop makes "Hello" follow itself. The run stops with OUTPUT_REPETITION, keeps one
    // "Hello", and sets both repetition and hit_limit.
    m.set_forced(ForcedOutput::loop({m.id("Hello")}));
    Rig rig(m);
    ASSERT_NE(rig.session, nullptr);
    EXPECT_EQ(rig.run(), TALVO_STATUS_OUTPUT_REPETITION);
    EXPECT_STREQ(talvo_full_text(rig.session.get()), "Hello");
    EXPECT_EQ(rig.s().repetition, 1);
    EXPECT_EQ(rig.s().hit_limit, 1);
}

TEST(GraniteSpeechRun, TranscriptPrefixEndsThePromptAndLeadsTheRawText) {
    // The prompt ends in the prefix "Hello", whose successor is " world".
    TinyGraniteSpeech m = forced({"Hello", " world"});
    // The model's prefix switch is set together with the run's transcript_prefix below.
    m.transcript_prefix = true;
    Rig rig(m);
    ASSERT_NE(rig.session, nullptr);
    talvo_run_params p;
    talvo_run_params_init(&p);
    p.transcript_prefix = "Hello";
    ASSERT_EQ(rig.run(&p), TALVO_STATUS_OK);
    // The public text drops the prefix and the leading space of " world", while raw_text keeps the
    // prefix and the generated piece together.
    EXPECT_STREQ(talvo_full_text(rig.session.get()), "world");
    EXPECT_EQ(rig.s().raw_text, "Hello world");
}

TEST(GraniteSpeechRun, RoomCheckAtTheContextEdge) {
    // A probe run with the default context shows the forced model works before its prompt is
    // measured.
    Rig probe(forced({"Hello"}));
    ASSERT_NE(probe.session, nullptr);
    ASSERT_EQ(probe.run(), TALVO_STATUS_OK);
    std::vector<int32_t> prefix, suffix;
    // build_prompt with no prefix gives the token ids around the audio. Adding kClip's 15 audio
    // tokens gives t_prompt.
    ASSERT_EQ(build_prompt(probe.m(), nullptr, 0, prefix, suffix, nullptr), TALVO_STATUS_OK);
    const int32_t t_prompt = static_cast<int32_t>(prefix.size() + suffix.size()) + 15;
    {
        // With one position fewer than t_prompt + 256, the run is refused with AUDIO_TOO_LONG, an
        // error log and no result.
        Rig rig(forced({"Hello"}), t_prompt + 255);
        LogCapture log;
        EXPECT_EQ(rig.run(), TALVO_STATUS_AUDIO_TOO_LONG);
        EXPECT_TRUE(log.contains("granite run: input too long", TALVO_LOG_ERROR)) << log.dump();
        EXPECT_EQ(rig.s().has_result, 0);
    }
    // Exactly 256 positions beyond the prompt are enough for the run to succeed.
    Rig rig(forced({"Hello"}), t_prompt + 256);
    EXPECT_EQ(rig.run(), TALVO_STATUS_OK);
    EXPECT_STREQ(talvo_full_text(rig.session.get()), "Hello");
}

TEST(GraniteSpeechRun, TooShortAudioFailsInTheFeatures) {
    Rig rig(forced({"Hello"}));
    ASSERT_NE(rig.session, nullptr);
    LogCapture log;
    // 40 samples are too few for the mel and stacking step. It fails with INVALID_ARGUMENT and
    // logs the reason.
    EXPECT_EQ(rig.run(nullptr, 40), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("granite run: mel/stack failed (invalid argument)", TALVO_LOG_ERROR))
        << log.dump();
}

TEST(GraniteSpeechRun, ShorterRunReusesTheCache) {
    TinyGraniteSpeech m = forced({"Hello", " world"});
    Rig rig(m);
    ASSERT_NE(rig.session, nullptr);
    // The 8000-sample run sizes the KV cache first. The shorter 4000-sample run then keeps the
    // same buffer and still gives the full transcript.
    ASSERT_EQ(rig.run(nullptr, 8000), TALVO_STATUS_OK);
    const ggml_backend_buffer_t first = rig.s().kv.buffer;
    ASSERT_EQ(rig.run(nullptr, kClip), TALVO_STATUS_OK);
    EXPECT_EQ(rig.s().kv.buffer, first);
    EXPECT_STREQ(talvo_full_text(rig.session.get()), "Hello world");
}

// Batch records against single runs of the same utterances (the batched path
// needs the decoder's flash switch, on by default).
TEST(GraniteSpeechBatch, BatchEqualsSingleRuns) {
    TinyGraniteSpeech m = forced({"Hello", " world", " again"});
    Rig rig(m);
    ASSERT_NE(rig.session, nullptr);
    ASSERT_TRUE(rig.s().decoder_flash);
    const std::vector<int> lengths = {kClip, 6000, 3000};
    std::vector<std::vector<float>> clips;
    std::vector<const float*> ptrs;
    // Seeds i + 1 make the three clips differ.
    for (size_t i = 0; i < lengths.size(); ++i) {
        clips.push_back(test::granite_test_audio(lengths[i], static_cast<uint32_t>(i + 1)));
    }
    for (const auto& c : clips) ptrs.push_back(c.data());
    std::vector<std::string> single;
    for (size_t i = 0; i < clips.size(); ++i) {
        // Single runs come first, and each text is kept as the reference for its batch record.
        ASSERT_EQ(talvo_run(rig.session.get(), ptrs[i], lengths[i], nullptr), TALVO_STATUS_OK);
        single.push_back(rig.s().text);
    }
    ASSERT_EQ(run_batch(rig.session.get(), ptrs.data(), lengths.data(), 3, nullptr),
              TALVO_STATUS_OK);
    ASSERT_EQ(rig.s().batch_results.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const BatchResult& r = rig.s().batch_results[i];
        EXPECT_EQ(r.status, TALVO_STATUS_OK);
        EXPECT_EQ(r.has_result, 1);
        EXPECT_EQ(r.text, single[i]);
        EXPECT_EQ(r.text, "Hello world again");
        ASSERT_EQ(r.segments.size(), 1u);
        // Each segment ends at length / 16 ms: 250, 375 and 187, since 3000/16 rounds down.
        EXPECT_EQ(r.segments[0].t1_ms, lengths[i] / 16);
    }
    // The batch allocates its own kv_batched cache, separate from the single-run kv.
    const ggml_backend_buffer_t cache = rig.s().kv_batched.buffer;
    ASSERT_NE(cache, nullptr);
    // Same shape again: the batched cache is reused.
    ASSERT_EQ(run_batch(rig.session.get(), ptrs.data(), lengths.data(), 3, nullptr),
              TALVO_STATUS_OK);
    EXPECT_EQ(rig.s().kv_batched.buffer, cache);
    EXPECT_EQ(rig.s().batch_results.size(), 3u);
}

TEST(GraniteSpeechBatch, EmptyAndTooLongUtterancesGetTheirOwnRecords) {
    TinyGraniteSpeech m = forced({"Hello"});
    TempDir dir;
    talvo_status st = TALVO_STATUS_OK;
    auto model = test::load_granite_speech(m.write(dir.file("g.gguf")), &st);
    ASSERT_EQ(st, TALVO_STATUS_OK);
    // A context that fits the short clip's prompt but not the long one's.
    std::vector<int32_t> prefix, suffix;
    ASSERT_EQ(build_prompt(*static_cast<const GraniteModel*>(model.get()), nullptr, 0, prefix,
                           suffix, nullptr),
              TALVO_STATUS_OK);
    // 15 + 256 is kClip's audio tokens plus the margin found in RoomCheck. The 4000-sample clip
    // fits exactly; the 16000-sample clip, with more audio tokens, does not.
    const int32_t n_ctx = static_cast<int32_t>(prefix.size() + suffix.size()) + 15 + 256;
    auto session = test::granite_speech_session(model.get(), n_ctx);
    ASSERT_NE(session, nullptr);
    const std::vector<float> shorter = test::granite_test_audio(kClip);
    const std::vector<float> longer = test::granite_test_audio(16000);
    // The middle entry is null with length 0. It gets its own INVALID_ARGUMENT record without
    // failing the call.
    const float* ptrs[] = {shorter.data(), nullptr, longer.data()};
    const int lengths[] = {kClip, 0, 16000};
    LogCapture log;
    ASSERT_EQ(run_batch(session.get(), ptrs, lengths, 3, nullptr), TALVO_STATUS_OK);
    const auto& r = static_cast<GraniteSession*>(session.get())->batch_results;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].status, TALVO_STATUS_OK);
    EXPECT_EQ(r[0].text, "Hello");
    EXPECT_EQ(r[1].status, TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(r[1].has_result, 0);
    EXPECT_EQ(r[2].status, TALVO_STATUS_AUDIO_TOO_LONG);
    EXPECT_EQ(r[2].has_result, 0);
    // The log names the refused utterance by its index, 2.
    EXPECT_TRUE(log.contains("granite run_batch: utterance 2 input too long")) << log.dump();
}

TEST(GraniteSpeechBatch, SelfLoopStopsEachSequenceOnTheGuard) {
    TinyGraniteSpeech m;
    m.set_forced(ForcedOutput::loop({m.id("Hello")}));
    Rig rig(m);
    ASSERT_NE(rig.session, nullptr);
    const std::vector<float> a = test::granite_test_audio(kClip),
                             b = test::granite_test_audio(6000);
    const float* ptrs[] = {a.data(), b.data()};
    const int lengths[] = {kClip, 6000};
    // Each sequence stops on its own guard with one "Hello", and the session's hit_limit is set.
    ASSERT_EQ(run_batch(rig.session.get(), ptrs, lengths, 2, nullptr), TALVO_STATUS_OK);
    for (const BatchResult& r : rig.s().batch_results) {
        EXPECT_EQ(r.status, TALVO_STATUS_OUTPUT_REPETITION);
        EXPECT_EQ(r.text, "Hello");
    }
    EXPECT_EQ(rig.s().hit_limit, 1);
}

TEST(GraniteSpeechBatch, AllTooLongAbortAndSingleUtterance) {
    TinyGraniteSpeech m = forced({"Hello"});
    TempDir dir;
    talvo_status st = TALVO_STATUS_OK;
    auto model = test::load_granite_speech(m.write(dir.file("g.gguf")), &st);
    ASSERT_EQ(st, TALVO_STATUS_OK);
    const std::vector<float> a = test::granite_test_audio(kClip),
                             b = test::granite_test_audio(6000);
    const float* ptrs[] = {a.data(), b.data()};
    const int lengths[] = {kClip, 6000};
    {
        // No room for any: every record 17, the call 0.
        auto session = test::granite_speech_session(model.get(), 200);
        ASSERT_EQ(run_batch(session.get(), ptrs, lengths, 2, nullptr), TALVO_STATUS_OK);
        const auto& r = static_cast<GraniteSession*>(session.get())->batch_results;
        ASSERT_EQ(r.size(), 2u);
        // Every record is refused while the call itself still returns OK.
        for (const BatchResult& x : r) EXPECT_EQ(x.status, TALVO_STATUS_AUDIO_TOO_LONG);
    }
    {
        // An abort before the second encode: 13 and no records.
        auto session = test::granite_speech_session(model.get());
        auto& s = *static_cast<GraniteSession*>(session.get());
        int calls = 0;
        // The callback counts its calls and asks to abort from the second call on. The counter is
        // on the stack and must outlive the run.
        s.abort_callback = [](void* user) { return ++*static_cast<int*>(user) >= 2; };
        s.abort_user_data = &calls;
        EXPECT_EQ(run_batch(session.get(), ptrs, lengths, 2, nullptr), TALVO_STATUS_ABORTED);
        // After an abort, no partial records are kept.
        EXPECT_TRUE(s.batch_results.empty());
    }
    {
        // One utterance goes the single run's way.
        auto session = test::granite_speech_session(model.get());
        auto& s = *static_cast<GraniteSession*>(session.get());
        ASSERT_EQ(run_batch(session.get(), ptrs, lengths, 1, nullptr), TALVO_STATUS_OK);
        ASSERT_EQ(s.batch_results.size(), 1u);
        EXPECT_EQ(s.batch_results[0].text, "Hello");
        // With a single utterance the batched cache is never allocated.
        EXPECT_EQ(s.kv_batched.buffer, nullptr);
    }
}

TEST(GraniteSpeechBatch, FlashOffRunsSeriallyAnotherSizeRebuildsTheCache) {
    TinyGraniteSpeech m = forced({"Hello"});
    TempDir dir;
    talvo_status st = TALVO_STATUS_OK;
    auto model = test::load_granite_speech(m.write(dir.file("g.gguf")), &st);
    ASSERT_EQ(st, TALVO_STATUS_OK);
    std::vector<std::vector<float>> clips;
    std::vector<const float*> ptrs;
    const std::vector<int> lengths = {kClip, 6000, 3000};
    for (int n : lengths) clips.push_back(test::granite_test_audio(n));
    for (const auto& c : clips) ptrs.push_back(c.data());
    {
        // With decoder flash off, the utterances run one after another. They give the same texts
        // and allocate no batched cache.
        test::EnvGuard env("TALVO_NO_FLASH", "1");
        auto session = test::granite_speech_session(model.get());
        auto& s = *static_cast<GraniteSession*>(session.get());
        ASSERT_FALSE(s.decoder_flash);
        ASSERT_EQ(run_batch(session.get(), ptrs.data(), lengths.data(), 3, nullptr),
                  TALVO_STATUS_OK);
        ASSERT_EQ(s.batch_results.size(), 3u);
        for (const BatchResult& r : s.batch_results) EXPECT_EQ(r.text, "Hello");
        EXPECT_EQ(s.kv_batched.buffer, nullptr);
    }
    auto session = test::granite_speech_session(model.get());
    auto& s = *static_cast<GraniteSession*>(session.get());
    ASSERT_EQ(run_batch(session.get(), ptrs.data(), lengths.data(), 3, nullptr), TALVO_STATUS_OK);
    // The first batch sizes the batched cache for 3 sequences.
    EXPECT_EQ(s.kv_batched.n_seq, 3);
    // Passing 2 uses only the first two clips. The cache is rebuilt for 2 sequences and only 2
    // records result.
    ASSERT_EQ(run_batch(session.get(), ptrs.data(), lengths.data(), 2, nullptr), TALVO_STATUS_OK);
    EXPECT_EQ(s.kv_batched.n_seq, 2);
    ASSERT_EQ(s.batch_results.size(), 2u);
    for (const BatchResult& r : s.batch_results) EXPECT_EQ(r.text, "Hello");
}

}  // namespace
}  // namespace talvo::granite
