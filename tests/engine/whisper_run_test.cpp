// whisper run end to end on position-keyed tiny models (the decoder's choice
// at each position is scripted): exact transcripts and raw text, timestamps and
// seeks over several windows, conditioning on earlier windows, silence,
// language detection, the option refusals, abort with a partial result,
// sampled fallback with seeds, cache reuse, and both step paths.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "arch/whisper/context.h"
#include "arch/whisper/model.h"
#include "session.h"
#include "support/device_kind_seam.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/whisper_graph_fixture.h"
#include "support/whisper_reference.h"
#include "support/whisper_scripted.h"
#include "support/whisper_session.h"

namespace talvo::whisper {
namespace {

using test::LogCapture;
using test::ScriptedWhisper;
using test::TempDir;
using test::TinyWhisper;

// Special ids of the tiny model's vocabulary as these tests use them; timestamp ids start at kT0
// and count 0.02 s steps.
constexpr int32_t kEot = 50257;
constexpr int32_t kSot = 50258;
constexpr int32_t kEn = 50259;
constexpr int32_t kDe = 50260;
constexpr int32_t kNoSpeech = 50362;
constexpr int32_t kT0 = 50364;
// Rounds to the nearest 20 ms step: T(1.0) = 50364 + 50 = 50414 and T(0.5) = 50364 + 25 = 50389.
int32_t T(double seconds) { return kT0 + static_cast<int32_t>(std::lround(seconds / 0.02)); }

// Window geometry of the tiny model: 200 frames (2 s), 32000 samples.
constexpr int kWindowFrames = 200;
// That is 160 samples per 10 ms frame, so 48000 samples give 300 frames, and 1000 samples fall
// well short of one window.
constexpr int kWindowSamples = 32000;

using Loaded = test::WhisperRig;
using Params = test::WhisperParams;
using Segs = test::WhisperSegments;
// Seed 1 by default, so tests that pass no seed all feed the same input.
std::vector<float> noise(size_t n, uint32_t seed = 1) { return test::whisper_noise(n, seed); }

// Prompt [sot, en, transcribe]: the first choice comes from position 2.
ScriptedWhisper timestamped_script() {
    // Each aim makes the decoder choose that id at that position; the three prompt ids fill
    // positions 0 to 2, so this yields T0, a, T1.00 and then end-of-text.
    ScriptedWhisper s;
    s.aim(2, T(0)).aim(3, 'a').aim(4, T(1.0)).aim(5, kEot);
    return s;
}

// One 2 s window decoded with segment timestamps: the text, the raw text with markers and the
// single 0 to 1000 ms segment must match the script exactly.
TEST(WhisperRun, ScriptedWindowComesOutExactly) {
    Loaded l(timestamped_script().spec());
    ASSERT_EQ(l.status, TALVO_STATUS_OK);
    Params p;
    ASSERT_EQ(l.run(noise(kWindowSamples), &p.p), TALVO_STATUS_OK);
    EXPECT_STREQ(talvo_full_text(l.session), "a");
    EXPECT_STREQ(talvo_raw_text(l.session), "<|0.00|>a<|1.00|>");
    EXPECT_EQ(l.segments(), (Segs{{"a", 0, 1000}}));
    EXPECT_EQ(talvo_returned_timestamp_kind(l.session), TALVO_TIMESTAMPS_SEGMENT);
    // Only segment timestamps were asked for, so no word or token entries are produced.
    EXPECT_EQ(talvo_n_words(l.session), 0);
    EXPECT_EQ(talvo_n_tokens(l.session), 0);
    EXPECT_STREQ(talvo_detected_language(l.session), "");
    ASSERT_EQ(l.s().chunk_traces.size(), 1u);
    const auto& t = l.s().chunk_traces[0];
    EXPECT_EQ(t.start_ms, 0);
    EXPECT_EQ(t.end_ms, kWindowFrames * 10);  // exactly S samples: one short-form window
    EXPECT_EQ(t.temperature_index, 0);
    EXPECT_EQ(t.is_silence, 0);
    // The scripted choices win by wide margins, so their average log-probability sits just under
    // 0.
    EXPECT_GT(t.avg_logprob, -0.01f);
    const PerfCounters& perf = l.s().perf;
    EXPECT_EQ(perf.chunks, 1);
    // One window means one encoder pass, one cross-attention pass and one prompt pass.
    EXPECT_EQ(perf.enc_compute.count, 1);
    EXPECT_EQ(perf.cross_compute.count, 1);
    EXPECT_EQ(perf.prompt_compute.count, 1);
    EXPECT_EQ(perf.step_compute.count, 3);  // after T0, a and T1.00; eot ends
    EXPECT_EQ(perf.enc_tget.count, 0);
    EXPECT_EQ(l.s().compute_ctx_bytes, 0u);  // after_run
}

// End-of-text as the very first choice: the window yields no tokens, but the result still holds
// one segment.
TEST(WhisperRun, EndOfTextFirstGivesNoTokens) {
    ScriptedWhisper s;
    s.aim(3, kEot);                                // prompt [sot, en, transcribe, notimestamps]
    // Replacing the list with {220} lets end-of-text be taken as the first choice.
    s.base.edit_keys = [](test::GgufBuilder& b) {  // end-of-text allowed first
        b.remove("stt.whisper.begin_suppress_tokens");
        b.i32_array("stt.whisper.begin_suppress_tokens", {220});
    };
    Loaded l(s.spec());
    Params p(TALVO_TIMESTAMPS_NONE);
    ASSERT_EQ(l.run(noise(1000), &p.p), TALVO_STATUS_OK);
    EXPECT_STREQ(talvo_full_text(l.session), "");
    // An empty window still gives one segment, with empty text and 0 to 0 ms.
    EXPECT_EQ(l.segments(), (Segs{{"", 0, 0}}));
    EXPECT_EQ(talvo_returned_timestamp_kind(l.session), TALVO_TIMESTAMPS_NONE);
    // The prompt pass made the only choice, so no decode step ran.
    EXPECT_EQ(l.s().perf.step_compute.count, 0);
    EXPECT_GT(l.s().chunk_traces.at(0).avg_logprob, -0.01f);
}

// Letters aimed at every direction from position 3 on, never end-of-text.
ScriptedWhisper endless_script() {
    // Position p aims at letter 'a' + p % 16: position 3 gives 'd', and position 16 wraps to 'a'.
    ScriptedWhisper s;
    for (int p = 3; p < 3 + ScriptedWhisper::kDirections; ++p) s.aim(p, 'a' + p % 16);
    return s;
}
// Builds the text the endless script yields for n positions from first, using the same formula.
std::string endless_text(int first, int n) {
    std::string out;
    for (int p = first; p < first + n; ++p) out += static_cast<char>('a' + p % 16);
    return out;
}

TEST(WhisperRun, AttemptEndsAtTheDecoderContext) {
    // Tt 32, prompt 4: tokens from positions 3 .. 31, the last appended one
    // found n_past at 32.
    Loaded l(endless_script().spec());
    Params p(TALVO_TIMESTAMPS_NONE);
    // No temperature increment means a single attempt, so the text is that attempt's.
    p.ext.temperature_inc = 0.0f;
    ASSERT_EQ(l.run(noise(1000), &p.p), TALVO_STATUS_OK);
    // 29 letters for positions 3 to 31: the prompt pass chose the first, each of 28 steps chose
    // one more, and then n_past reached the 32-position context.
    EXPECT_EQ(std::string(talvo_full_text(l.session)), endless_text(3, 29));
    EXPECT_EQ(l.s().perf.step_compute.count, 28);
}

TEST(WhisperRun, AttemptEndsAfter256Steps) {
    ScriptedWhisper s = endless_script();
    // A 448-position context leaves room, so the 256-step limit ends the attempt instead.
    s.base.n_text = 448;
    Loaded l(s.spec());
    Params p(TALVO_TIMESTAMPS_NONE);
    p.ext.temperature_inc = 0.0f;
    ASSERT_EQ(l.run(noise(1000), &p.p), TALVO_STATUS_OK);
    // 256 letters, for positions 3 to 258.
    EXPECT_EQ(std::string(talvo_full_text(l.session)), endless_text(3, 256));
    EXPECT_EQ(l.s().perf.step_compute.count, 256);  // 257 choices, the last not appended
}

TEST(WhisperRun, PersistentAndPaddedPathsChooseTheSameTokens) {
    ScriptedWhisper s = timestamped_script();
    Loaded cpu(s.spec());
    // The second argument sets the backend kind the model reports, so the run takes the path for
    // that kind.
    Loaded cuda(s.spec(), DEVICE_KIND_CUDA);
    Loaded metal(s.spec(), DEVICE_KIND_METAL);
    ASSERT_EQ(cuda.m().backend.kind, DEVICE_KIND_CUDA);
    ASSERT_EQ(metal.m().backend.kind, DEVICE_KIND_METAL);
    for (int32_t ts : {TALVO_TIMESTAMPS_SEGMENT, TALVO_TIMESTAMPS_NONE}) {
        Params p(ts);
        // Each rig runs the same 5000 samples in both timestamp modes; the CUDA and Metal rigs
        // must match the CPU rig's raw text, and its log-probability within 1e-3.
        for (Loaded* l : {&cpu, &cuda, &metal}) ASSERT_EQ(l->run(noise(5000), &p.p), 0);
        for (Loaded* l : {&cuda, &metal}) {
            EXPECT_STREQ(talvo_raw_text(l->session), talvo_raw_text(cpu.session));
            EXPECT_NEAR(l->s().chunk_traces[0].avg_logprob, cpu.s().chunk_traces[0].avg_logprob,
                        1e-3);
        }
        // The persistent path builds no graph per step.
        EXPECT_EQ(cuda.s().perf.step_build.count, 0);
        EXPECT_GT(cpu.s().perf.step_build.count, 0);
    }
}

TEST(WhisperRun, BeginSuppressionAppliesToTheFirstChoiceOnly) {
    ScriptedWhisper s;
    // At position 3, 'x' outscores 'b' (25 against 20) but is suppressed as the first choice, so
    // 'b' wins; at position 4 the list no longer applies and 'x' is kept, giving bx.
    s.aim(3, 'x', 25.0f).aim(3, 'b', 20.0f).aim(4, 'x').aim(5, kEot);
    s.base.edit_keys = [](test::GgufBuilder& b) {
        b.remove("stt.whisper.begin_suppress_tokens");
        b.i32_array("stt.whisper.begin_suppress_tokens", {'x', kEot});
    };
    Loaded l(s.spec());
    Params p(TALVO_TIMESTAMPS_NONE);
    ASSERT_EQ(l.run(noise(1000), &p.p), TALVO_STATUS_OK);
    EXPECT_STREQ(talvo_full_text(l.session), "bx");
}

TEST(WhisperRun, UnfinishedTailSeeksToTheClosingTimestamp) {
    // [T0 a T1 T1] then end-of-text: the segment closes at 1.00 s and the
    // next window starts there.
    ScriptedWhisper s;
    s.aim(2, T(0)).aim(3, 'a').aim(4, T(1.0)).aim(5, T(1.0)).aim(6, kEot);
    Loaded l(s.spec());
    Params p;
    // Window 1 covers 0 to 2000 ms and its closing T1.00 moves the seek to 1000 ms; window 2 runs
    // 1000 to 3000 and seeks to 2000; window 3 holds the last 1000 ms.
    ASSERT_EQ(l.run(noise(48000), &p.p), TALVO_STATUS_OK);  // 300 frames
    EXPECT_EQ(l.segments(), (Segs{{"a", 0, 1000}, {"a", 1000, 2000}, {"a", 2000, 3000}}));
    ASSERT_EQ(l.s().chunk_traces.size(), 3u);
    EXPECT_EQ(l.s().chunk_traces[1].start_ms, 1000);
    EXPECT_EQ(l.s().chunk_traces[1].end_ms, 3000);
    EXPECT_EQ(l.s().chunk_traces[2].start_ms, 2000);
    EXPECT_EQ(l.s().chunk_traces[2].end_ms, 3000);  // the last, partial window
    EXPECT_STREQ(talvo_raw_text(l.session),
                 "<|0.00|>a<|1.00|><|1.00|><|0.00|>a<|1.00|><|1.00|><|0.00|>a<|1.00|><|1.00|>");
    EXPECT_STREQ(talvo_full_text(l.session), "aaa");
}

TEST(WhisperRun, ConditioningPutsTheHistoryInTheNextPrompt) {
    // With the history [sop T0 a T1] the second window's first choice comes
    // from position 6, where the first window chose end-of-text.
    ScriptedWhisper s;
    s.aim(2, T(0)).aim(3, 'a').aim(4, T(1.0)).aim(5, T(1.0));
    s.aim(6, kEot, 25.0f).aim(6, T(0.5), 20.0f).aim(7, 'c').aim(8, T(1.5)).aim(9, kEot);
    Loaded l(s.spec());
    // The same script is run first without and then with conditioning on the previous window's
    // tokens.
    for (uint8_t condition : {0, 1}) {
        Params p;
        p.ext.condition_on_prev_tokens = condition;
        ASSERT_EQ(l.run(noise(48000), &p.p), TALVO_STATUS_OK);
        if (condition) {
            // One piece without a pair: it spans from the window's start.
            EXPECT_EQ(l.segments(), (Segs{{"a", 0, 1000}, {"c", 1000, 2500}}));
            EXPECT_STREQ(talvo_raw_text(l.session), "<|0.00|>a<|1.00|><|1.00|><|0.50|>c<|1.50|>");
        } else {
            // Without conditioning, every window sees the bare prompt and repeats the first
            // window's script.
            EXPECT_EQ(l.segments(), (Segs{{"a", 0, 1000}, {"a", 1000, 2000}, {"a", 2000, 3000}}));
        }
    }
}

TEST(WhisperRun, LongFormPadsItsLastWindow) {
    Loaded l(timestamped_script().spec());
    Params p;
    // 202 feature frames less the last: two windows, the second of one frame.
    ASSERT_EQ(l.run(noise(kWindowSamples + 160), &p.p), TALVO_STATUS_OK);
    ASSERT_EQ(l.s().chunk_traces.size(), 2u);
    EXPECT_EQ(l.s().chunk_traces[1].start_ms, 2000);
    // The second window starts at 2000 ms and holds one 10 ms frame, yet its segment still ends at
    // 3000 ms, because timestamps count from the window's start.
    EXPECT_EQ(l.s().chunk_traces[1].end_ms, 2010);
    EXPECT_EQ(l.segments(), (Segs{{"a", 0, 1000}, {"a", 2000, 3000}}));
}

TEST(WhisperRun, ShortFormNeedsExactlyOneWindowOfFrames) {
    ScriptedWhisper s = timestamped_script();
    s.base.edit_keys = [](test::GgufBuilder& b) {
        b.remove("stt.frontend.nb_max_frames");
        // A frame limit of 150 disagrees with the 200-frame short-form mel, so the run fails and
        // stores no result.
        b.u32("stt.frontend.nb_max_frames", 150);
    };
    Loaded l(s.spec());
    Params p;
    LogCapture log;
    EXPECT_EQ(l.run(noise(1000), &p.p), TALVO_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(
        log.contains("whisper run: short-form mel has 200 frames, expected 150", TALVO_LOG_ERROR))
        << log.dump();
    EXPECT_EQ(l.session->has_result, 0);
}

TEST(WhisperRun, SilenceDropsTheWindow) {
    // Low margins (average log-probability near -6) and the no-speech token
    // aimed at the start-of-transcript position.
    ScriptedWhisper s;
    // Position 0 holds the start-of-transcript output; margins of only 5 on the text keep the
    // average log-probability low.
    s.aim(0, kNoSpeech, 25.0f).aim(3, 'a', 5.0f).aim(4, kEot, 5.0f);
    Loaded l(s.spec());
    Params p(TALVO_TIMESTAMPS_NONE);
    ASSERT_EQ(l.run(noise(1000), &p.p), TALVO_STATUS_OK);
    ASSERT_EQ(l.s().chunk_traces.size(), 1u);
    const auto& t = l.s().chunk_traces[0];
    EXPECT_EQ(t.is_silence, 1);
    // Here the no-speech probability is above 0.99 and the average log-probability below -1, and
    // the window's text is dropped.
    EXPECT_GT(t.no_speech_prob, 0.99f);
    EXPECT_LT(t.avg_logprob, -1.0f);
    EXPECT_STREQ(talvo_full_text(l.session), "");
    // Dropping the window leaves one empty 0 to 0 ms segment, the same as having no tokens.
    EXPECT_EQ(l.segments(), (Segs{{"", 0, 0}}));
}

TEST(WhisperRun, NoSpeechProbabilityMatchesTheReference) {
    ScriptedWhisper s;
    // A margin of only 3 keeps the no-speech probability moderate, so that the match with the
    // reference checks a value well above zero.
    s.aim(0, kNoSpeech, 3.0f).aim(3, 'a').aim(4, kEot);
    const TinyWhisper spec = s.spec();
    Loaded l(spec);
    Params p(TALVO_TIMESTAMPS_NONE);
    ASSERT_EQ(l.run(noise(1000), &p.p), TALVO_STATUS_OK);
    // Cross-attention adds nothing in this model, so any encoder output will do.
    const auto ref = test::whisper_ref::from_tiny(spec);
    const test::ref::Array enc({spec.d_model, 100, 1, 1}, 0.0);
    const test::ref::Array logits = test::whisper_ref::decoder(ref, {kSot, kEn, 50359, 50363}, enc);
    // Softmax over all 51865 vocabulary entries of row 0, shifted by the maximum before exp so
    // that no term overflows.
    const int64_t V = 51865;
    double m = -INFINITY;
    for (int64_t i = 0; i < V; ++i) m = std::max(m, logits.at(i, 0));
    double sum = 0.0;
    for (int64_t i = 0; i < V; ++i) sum += std::exp(logits.at(i, 0) - m);
    const double want = std::exp(logits.at(kNoSpeech, 0) - m) / sum;
    EXPECT_NEAR(l.s().chunk_traces.at(0).no_speech_prob, want, 1e-4);
    EXPECT_GT(want, 1e-4);
}

TEST(WhisperRun, LanguageDetection) {
    struct Row {
        const char* what;
        std::vector<std::pair<int32_t, float>> aims_at_0;
        // When tie is set, en's embedding row is copied onto de's, so the two aimed logits come
        // out equal.
        bool tie;
        const char* language;  // requested
        const char* detected;
    } rows[] = {
        {"detects de", {{kDe, 25.0f}}, false, nullptr, "de"},
        {"equal maxima: first in list order", {{kEn, 25.0f}, {kDe, 25.0f}}, true, nullptr, "en"},
        {"explicit language: no detection", {{kDe, 25.0f}}, false, "de", ""},
    };
    for (const Row& r : rows) {
        ScriptedWhisper s = timestamped_script();
        // Language scores are read at position 0, the start-of-transcript output.
        for (auto [id, margin] : r.aims_at_0) s.aim(0, id, margin);
        if (r.tie) {
            s.base.fill = [](const std::string& name, const std::vector<int64_t>& shape,
                             std::vector<float>& v) {
                if (name != "dec.token_embd.weight") return;
                const size_t D = static_cast<size_t>(shape[0]);
                // The row width D is the first dimension; the copy overwrites row kDe with row
                // kEn.
                std::copy(v.begin() + kEn * D, v.begin() + (kEn + 1) * D, v.begin() + kDe * D);
            };
        }
        Loaded l(s.spec());
        // A null language asks for detection; a set language skips it and leaves detected empty.
        Params p(TALVO_TIMESTAMPS_SEGMENT, r.language);
        ASSERT_EQ(l.run(noise(1000), &p.p), TALVO_STATUS_OK) << r.what;
        EXPECT_STREQ(talvo_detected_language(l.session), r.detected) << r.what;
        EXPECT_STREQ(talvo_full_text(l.session), "a") << r.what;
    }
}

TEST(WhisperRun, NoLanguageTokenToDecodeWith) {
    ScriptedWhisper s = timestamped_script();
    // An empty language table leaves no token to put in the prompt when no language is requested.
    s.base.languages = {};
    Loaded l(s.spec());
    Params p(TALVO_TIMESTAMPS_SEGMENT, nullptr);
    LogCapture log;
    EXPECT_EQ(l.run(noise(1000), &p.p), TALVO_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(
        log.contains("whisper run: could not resolve a decoder language token", TALVO_LOG_ERROR));
}

TEST(WhisperRun, DirectCallRefusalsAndPlainDecodes) {
    Loaded multi(timestamped_script().spec());
    ScriptedWhisper english = timestamped_script();
    // An English-only variant: no detection and a one-entry language table.
    english.base.lang_detect = false;
    english.base.languages = {"en"};
    Loaded en(english.spec());
    const std::vector<float> pcm = noise(1000);
    struct Row {
        Loaded* l;
        int32_t timestamps;
        int32_t task;
        const char* language;
        talvo_status status;
        const char* message;
    } rows[] = {
        {&multi, TALVO_TIMESTAMPS_WORD, 0, "en", TALVO_STATUS_UNSUPPORTED_TIMESTAMPS, nullptr},
        {&multi, TALVO_TIMESTAMPS_NONE, 0, "xx", TALVO_STATUS_INVALID_ARGUMENT,
         "whisper run: language 'xx' not in model's language table — cannot build decoder prompt"},
        {&en, TALVO_TIMESTAMPS_NONE, TALVO_TASK_TRANSLATE, nullptr, TALVO_STATUS_INVALID_ARGUMENT,
         "whisper run: this model does not support translate (non-multilingual variant)"},
        {&en, TALVO_TIMESTAMPS_NONE, 0, "de", TALVO_STATUS_INVALID_ARGUMENT,
         "whisper run: language 'de' is not supported by this non-multilingual model (only "
         "'en')"},
    };
    for (const Row& r : rows) {
        Params p(r.timestamps, r.language);
        p.p.task = r.task;
        LogCapture log;
        // Calls the engine's run directly instead of going through the rig, so each refusal is
        // checked on the bare call.
        EXPECT_EQ(run(r.l->session, pcm.data(), static_cast<int>(pcm.size()), &p.p), r.status);
        if (r.message != nullptr) {
            EXPECT_TRUE(log.contains(r.message, TALVO_LOG_ERROR)) << log.dump();
        }
    }
    // NONE and TOKEN decode without timestamps: one plain segment, kind 0.
    for (int32_t ts : {TALVO_TIMESTAMPS_NONE, TALVO_TIMESTAMPS_TOKEN}) {
        Params p(ts);
        // Clears the previous result before each direct run.
        talvo::reset_result(multi.session);
        ASSERT_EQ(run(multi.session, pcm.data(), static_cast<int>(pcm.size()), &p.p), 0);
        EXPECT_EQ(multi.session->segments.size(), 1u);
        // Untimed runs, TOKEN included, give one segment ending at 0 ms and report no timestamp
        // kind.
        EXPECT_EQ(multi.session->segments[0].t1_ms, 0);
        EXPECT_EQ(multi.session->returned_timestamps, TALVO_TIMESTAMPS_NONE);
    }
    // A direct call without parameters: no timestamps, automatic language.
    ASSERT_EQ(run(en.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), 0);
    EXPECT_EQ(en.session->returned_timestamps, TALVO_TIMESTAMPS_NONE);
    talvo::end_run(en.session);
    talvo::end_run(multi.session);
}

TEST(WhisperRun, LanguageTokenOutsideTheVocabularyIsRefused) {
    ScriptedWhisper s = timestamped_script();
    s.base.languages = {"en", "xx"};
    s.base.edit_keys = [](test::GgufBuilder& b) {
        std::vector<std::string> pieces = TinyWhisper{}.pieces();
        // The new piece takes id 51865, one past the embedding rows, which are numbered 0 to
        // 51864.
        pieces.push_back("<|xx|>");  // one piece past the embedding rows
        std::vector<int32_t> types = TinyWhisper{}.token_types();
        types.push_back(3);
        b.remove("tokenizer.ggml.tokens");
        b.str_array("tokenizer.ggml.tokens", pieces);
        b.remove("tokenizer.ggml.token_type");
        b.i32_array("tokenizer.ggml.token_type", types);
    };
    Loaded l(s.spec());
    // Loading still succeeds; the id is only checked when a run asks for that language.
    ASSERT_EQ(l.status, TALVO_STATUS_OK);
    Params p(TALVO_TIMESTAMPS_SEGMENT, "xx");
    LogCapture log;
    const std::vector<float> pcm = noise(1000);
    EXPECT_EQ(run(l.session, pcm.data(), static_cast<int>(pcm.size()), &p.p),
              TALVO_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.contains("whisper run: language 'xx' has token id 51865 outside the vocabulary",
                             TALVO_LOG_ERROR))
        << log.dump();
    talvo::end_run(l.session);
}

TEST(WhisperRun, InitialContextOutsideTheBudgetCanOutgrowTheDecoder) {
    // ALL_SEGMENTS keeps 25 caller ids ahead of every prompt: the first window
    // fits (29 of 32 positions), the second, with 3 history ids, does not.
    ScriptedWhisper s;
    // The first choice comes from position 28, the last of the first window's 29 prompt positions.
    s.aim(28, T(0)).aim(29, 'a').aim(30, T(1.0)).aim(31, T(1.0));
    Loaded l(s.spec());
    std::vector<int32_t> ids;
    // Ids 100 to 124, kept ahead of every window's prompt.
    for (int32_t i = 0; i < 25; ++i) ids.push_back(100 + i);
    Params p;
    p.ext.prompt_tokens = ids.data();
    p.ext.n_prompt_tokens = ids.size();
    p.ext.prompt_condition = TALVO_WHISPER_PROMPT_ALL_SEGMENTS;
    p.ext.condition_on_prev_tokens = 1;
    LogCapture log;
    EXPECT_EQ(l.run(noise(48000), &p.p), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(
        log.contains("whisper run: prefix length 32 exceeds decoder context 32", TALVO_LOG_ERROR))
        << log.dump();
    // The first window decoded and left its trace, but the later refusal stores no result.
    EXPECT_EQ(l.session->has_result, 0);
    EXPECT_EQ(l.s().chunk_traces.size(), 1u);
}

// Tells abort_cb when to stop a run.
struct AbortPlan {
    talvo_session* session = nullptr;
    int after_first_window = -1;  // polls after the first trace; -1: at once
    // Counts the polls made once a trace exists.
    int polls = 0;
};
// With -1 it aborts at the first poll; otherwise it returns false until the first window's trace
// exists, and true from the Nth poll after that.
bool abort_cb(void* user) {
    auto* plan = static_cast<AbortPlan*>(user);
    if (plan->after_first_window < 0) return true;
    if (static_cast<WhisperSession*>(plan->session)->chunk_traces.empty()) return false;
    return ++plan->polls >= plan->after_first_window;
}

TEST(WhisperRun, AbortKeepsCompletedWindows) {
    ScriptedWhisper s;
    s.aim(2, T(0)).aim(3, 'a').aim(4, T(1.0)).aim(5, T(1.0)).aim(6, kEot);
    Loaded l(s.spec());
    // -1 stops the run before any window finishes; 1 and 3 stop it inside the second window, and
    // none of that window's tokens reach the result.
    for (int after : {-1, 1, 3}) {
        AbortPlan plan{l.session, after, 0};
        l.session->abort_callback = &abort_cb;
        l.session->abort_user_data = &plan;
        Params p;
        EXPECT_EQ(l.run(noise(48000), &p.p), TALVO_STATUS_ABORTED) << after;
        EXPECT_EQ(l.session->aborted, 1);
        if (after < 0) {
            EXPECT_EQ(l.session->has_result, 0);
        } else {
            EXPECT_EQ(l.session->has_result, 1);
            EXPECT_EQ(l.segments(), (Segs{{"a", 0, 1000}})) << after;
            // The raw text holds the first window alone, including its doubled closing timestamp.
            EXPECT_STREQ(talvo_raw_text(l.session), "<|0.00|>a<|1.00|><|1.00|>");
        }
    }
    // abort_user_data still points at the last loop's plan, which no longer exists; clearing the
    // callback keeps later runs from calling it.
    l.session->abort_callback = nullptr;
}

TEST(WhisperRun, SampledFallbackFollowsTheSeed) {
    // Every attempt falls below a log-probability threshold of 0: six
    // attempts, five of them sampled.
    ScriptedWhisper s;
    // Letters at positions 3 to 18, each with a margin of only 4.
    for (int p = 3; p < 19; ++p) s.aim(p, 'a' + p % 16, 4.0f);
    Loaded l(s.spec());
    auto run_with = [&](uint32_t seed) {
        Params p(TALVO_TIMESTAMPS_NONE);
        // No average log-probability reaches 0, so every attempt fails the threshold and the last
        // one, index 5, is kept.
        p.ext.logprob_threshold = 0.0f;
        p.ext.seed = seed;
        EXPECT_EQ(l.run(noise(1000), &p.p), TALVO_STATUS_OK);
        const auto& t = l.s().chunk_traces.at(0);
        EXPECT_EQ(t.temperature_index, 5);
        // Most sampled ids are empty filler pieces: the log-probability
        // average tells the streams apart.
        return std::string(talvo_raw_text(l.session)) + "|" + std::to_string(t.avg_logprob);
    };
    const std::string a = run_with(11);
    // The same seed gives the same sampled stream; another seed gives another.
    EXPECT_EQ(run_with(11), a);
    EXPECT_NE(run_with(12), a);
    // Seed 0 is only run, not compared.
    run_with(0);  // drawn from the system's random source
}

TEST(WhisperRun, SecondRunReusesTheCacheAndTheEncoderOutput) {
    Loaded l(timestamped_script().spec());
    Params p;
    ASSERT_EQ(l.run(noise(1000), &p.p), TALVO_STATUS_OK);
    // Buffers from the first run, compared by address after the second.
    const ggml_backend_buffer_t kv = l.s().kv.buffer;
    const ggml_backend_buffer_t enc = l.s().enc_out.buffer;
    ASSERT_NE(kv, nullptr);
    ASSERT_NE(enc, nullptr);
    // Different noise, from seed 2; the cache and encoder output buffers must be reused rather
    // than reallocated.
    ASSERT_EQ(l.run(noise(1000, 2), &p.p), TALVO_STATUS_OK);
    EXPECT_EQ(l.s().kv.buffer, kv);
    EXPECT_EQ(l.s().enc_out.buffer, enc);
    EXPECT_EQ(l.s().compute_ctx_bytes, 0u);
    EXPECT_STREQ(talvo_full_text(l.session), "a");
}

}  // namespace
}  // namespace talvo::whisper
