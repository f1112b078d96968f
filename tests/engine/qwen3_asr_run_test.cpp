// qwen3_asr runs through the C API on tiny models whose decoder output is
// forced: end of text, a transcript, language detection, the repetition stop,
// hints, context terms, the room check, aborts and the perf breakdown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_qwen3_asr.h"

namespace talvo::qwen3_asr {
namespace {

using test::ForcedOutput;
using test::LogCapture;
using test::TempDir;
using test::TinyQwen3Asr;

constexpr int kHalfSecond = 8000;  // 251 frames -> 32 audio tokens

// Members are destroyed in reverse order, so the session goes before the model and the model
// before the temporary directory holding its file.
struct Rig {
    TempDir dir;
    test::QwenModelPtr model;
    test::QwenSessionPtr session;

    // An n_ctx of 0 is handed unchanged to the session helper; a failed load only records a
    // failure and leaves session null, which each test asserts against.
    explicit Rig(const TinyQwen3Asr& m, int32_t n_ctx = 0) {
        talvo_status st = TALVO_STATUS_OK;
        model = test::load_qwen3_asr(m.write(dir.file("q.gguf")), &st);
        EXPECT_EQ(st, TALVO_STATUS_OK);
        if (model) session = test::qwen3_asr_session(model.get(), n_ctx);
    }
    // Runs on n samples of synthetic test audio, by default 8000, half a second at 16 kHz.
    talvo_status run(const talvo_run_params* p = nullptr, int n = kHalfSecond) {
        const std::vector<float> x = test::qwen_test_audio(n);
        return talvo_run(session.get(), x.data(), static_cast<int>(x.size()), p);
    }
    QwenAsrSession& s() { return *static_cast<QwenAsrSession*>(session.get()); }
};

TinyQwen3Asr forced(const std::vector<std::string>& texts) {
    return test::forced_to_say<TinyQwen3Asr>(texts);
}

// The default tiny model emits end of text first, yet the run still yields one segment spanning
// all 8000 samples: 8000 / 16000 s = 500 ms.
TEST(Qwen3AsrRun, EndOfTextFirstGivesAnEmptyTranscriptOverTheWholeRecording) {
    Rig rig(TinyQwen3Asr{});
    ASSERT_NE(rig.session, nullptr);
    ASSERT_EQ(rig.run(), TALVO_STATUS_OK);
    talvo_session* s = rig.session.get();
    EXPECT_STREQ(talvo_full_text(s), "");
    EXPECT_STREQ(talvo_raw_text(s), "");
    ASSERT_EQ(talvo_n_segments(s), 1);
    talvo_segment seg;
    talvo_segment_init(&seg);
    ASSERT_EQ(talvo_get_segment(s, 0, &seg), TALVO_STATUS_OK);
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, 500);
    EXPECT_EQ(rig.s().hit_limit, 0);
    EXPECT_EQ(rig.s().audio_embd.size(), 32u * 8u);  // 32 audio tokens of 8 values
    // A nonzero mel time shows the front end ran before decoding ended.
    EXPECT_GT(rig.s().mel_us, 0);
}

// Raw text keeps the forced pieces joined; the transcript is what follows "<asr_text>", and a
// language is reported only when the decoder wrote it.
TEST(Qwen3AsrRun, ForcedTextsAndTheLanguageBeforeTheMarker) {
    struct Case {
        std::vector<std::string> forced;
        const char* language;  // run parameter; null: none
        const char* text;
        const char* raw;
        const char* detected;
    };
    const Case cases[] = {
        {{"Hello"}, nullptr, "Hello", "Hello", ""},
        {{"language", " English", "<asr_text>", "Hello"},
         nullptr,
         "Hello",
         "language English<asr_text>Hello",
         "en"},
        // The hint ends the prompt in "<asr_text>", so the decoder continues
        // from there; the run never sets the language.
        {{"language", " English", "<asr_text>", "Hello"}, "de", "Hello", "Hello", ""},
        {{"Hello"}, "de", "Hello", "Hello", ""},
    };
    for (const Case& c : cases) {
        Rig rig(forced(c.forced));
        ASSERT_NE(rig.session, nullptr);
        talvo_run_params p;
        talvo_run_params_init(&p);
        p.language = c.language;
        ASSERT_EQ(rig.run(&p), TALVO_STATUS_OK) << c.raw;
        EXPECT_STREQ(talvo_full_text(rig.session.get()), c.text);
        EXPECT_STREQ(talvo_raw_text(rig.session.get()), c.raw);
        const char* lang = talvo_detected_language(rig.session.get());
        // No detected language may come back as null, which is compared as an empty string.
        EXPECT_STREQ(lang != nullptr ? lang : "", c.detected) << c.raw;
    }
}

TEST(Qwen3AsrRun, RepeatingOutputStopsWithOneCopyAndStatus19) {
    TinyQwen3Asr m;
    // The forced output repeats the "Hello" id with no end.
    m.set_forced(ForcedOutput::loop({m.tokenizer().id("Hello")}));
    Rig rig(m);
    ASSERT_NE(rig.session, nullptr);
    LogCapture log;
    // The run stops itself, keeps a single "Hello" in the raw text, and logs the stop at level 2.
    ASSERT_EQ(rig.run(), TALVO_STATUS_OUTPUT_REPETITION);
    EXPECT_STREQ(talvo_raw_text(rig.session.get()), "Hello");
    EXPECT_EQ(rig.s().hit_limit, 1);
    EXPECT_EQ(rig.s().repetition, 1);
    EXPECT_TRUE(log.contains("qwen3_asr run: output began repeating a 1-token block", 2))
        << log.dump();
    EXPECT_EQ(talvo_n_segments(rig.session.get()), 1);
}

TEST(Qwen3AsrRun, RoomCheckNamesWhatThePromptNeeds) {
    // 15 fixed ids + 32 audio tokens = 47; 47 + 256 = 303 is the least context.
    {
        // One position short of the 303 needed.
        Rig rig(TinyQwen3Asr{}, 302);
        ASSERT_NE(rig.session, nullptr);
        LogCapture log;
        // The log names both counts and the needed size, at level 3; a run refused here produces
        // no segment.
        EXPECT_EQ(rig.run(), TALVO_STATUS_AUDIO_TOO_LONG);
        EXPECT_TRUE(
            log.contains("qwen3_asr run: input too long — 32 audio + 15 prompt tokens "
                         "leave no room for output within the 302-token context (need "
                         "303)",
                         3))
            << log.dump();
        EXPECT_EQ(talvo_n_segments(rig.session.get()), 0);
    }
    // Exactly 303 positions is enough.
    Rig rig(TinyQwen3Asr{}, 303);
    ASSERT_NE(rig.session, nullptr);
    EXPECT_EQ(rig.run(), TALVO_STATUS_OK);
}

TEST(Qwen3AsrRun, HintOutsideTheTableFailsBeforeTheSpectrogram) {
    Rig rig(TinyQwen3Asr{});
    ASSERT_NE(rig.session, nullptr);
    talvo_run_params p;
    talvo_run_params_init(&p);
    // "xx" has no entry in the language table.
    p.language = "xx";
    LogCapture log;
    EXPECT_EQ(rig.run(&p), TALVO_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.contains("qwen3_asr: no canonical publisher name for language=\"xx\"", 3));
    // Zero mel time and an empty spectrogram show the hint is refused before the front end runs.
    EXPECT_EQ(rig.s().mel_us, 0);
    EXPECT_TRUE(rig.s().mel.empty());
}

// Always asks to abort.
bool abort_now(void*) { return true; }

TEST(Qwen3AsrRun, AbortBeforeTheFrontEnd) {
    Rig rig(TinyQwen3Asr{});
    ASSERT_NE(rig.session, nullptr);
    // The callback is checked before the spectrogram is made, so none is stored.
    rig.s().abort_callback = &abort_now;
    EXPECT_EQ(rig.run(), TALVO_STATUS_ABORTED);
    EXPECT_TRUE(rig.s().mel.empty());
}

TEST(Qwen3AsrRun, PerfBreakdownAtLevelFour) {
    Rig rig(forced({"Hello", "."}));
    ASSERT_NE(rig.session, nullptr);
    // The variable must be set before the run for the breakdown to be logged.
    test::EnvGuard env("TALVO_PERF_DEBUG", "1");
    LogCapture log;
    ASSERT_EQ(rig.run(), TALVO_STATUS_OK);
    std::string line;
    for (const test::LogLine& l : log.lines()) {
        // rfind at position 0 is a starts-with test for the breakdown header, which must be logged
        // at level 4.
        if (l.text.rfind("qwen3_asr perf breakdown:\n", 0) == 0) {
            EXPECT_EQ(l.level, 4);
            line = l.text;
        }
    }
    ASSERT_FALSE(line.empty()) << log.dump();
    // "Hello", ".", end of text: three tokens, two steps.
    EXPECT_NE(line.find("(2 steps, "), std::string::npos) << line;
    // 47 is the 15 fixed ids plus 32 audio tokens.
    EXPECT_NE(line.find("(T_prompt=47)"), std::string::npos) << line;
    // 256 floats are the 32 audio tokens of 8 values each.
    EXPECT_NE(line.find("(256 floats)"), std::string::npos) << line;
    EXPECT_NE(line.find("\n  ---\n  sum              "), std::string::npos) << line;
    EXPECT_NE(line.find("\n    ctx_reset        0.00 ms  (0.000 ms/step)"), std::string::npos)
        << line;
}

TEST(Qwen3AsrRun, LargerCacheOfAnEarlierRunIsReusedCleared) {
    Rig rig(forced({"Hello"}));
    ASSERT_NE(rig.session, nullptr);
    QwenAsrSession& s = rig.s();
    ASSERT_EQ(s.kv.n_ctx, 2048);  // made by init_context
    ggml_tensor* k = s.kv.k;
    ASSERT_EQ(rig.run(), TALVO_STATUS_OK);
    EXPECT_EQ(s.kv.k, k);  // the 1024 rows this run needs fit
    EXPECT_EQ(s.kv.n_ctx, 2048);
    // The second run over the reused cache must give the same transcript as the first.
    ASSERT_EQ(rig.run(), TALVO_STATUS_OK);
    EXPECT_STREQ(talvo_full_text(rig.session.get()), "Hello");
}

TEST(Qwen3AsrPrompt, FixedIdsAroundContiguousAudioAndTheHint) {
    TinyQwen3Asr t;
    TempDir dir;
    talvo_status st = TALVO_STATUS_OK;
    test::QwenModelPtr model = test::load_qwen3_asr(t.write(dir.file("q.gguf")), &st);
    ASSERT_EQ(st, TALVO_STATUS_OK);
    const QwenAsrModel& m = *static_cast<const QwenAsrModel*>(model.get());
    const auto& tok = t.tokenizer();
    std::vector<int32_t> hint;
    // The "de" hint renders as three ids ending in the marker, so decoding starts on the
    // transcript.
    ASSERT_EQ(language_hint(m.tok, "de", hint), TALVO_STATUS_OK);
    EXPECT_EQ(hint,
              (std::vector<int32_t>{tok.id("language"), tok.id(" German"), tok.id("<asr_text>")}));
    std::vector<int32_t> prompt;
    std::vector<int64_t> audio;
    const std::vector<int32_t> context = {tok.id("Alice")};
    // With 3 audio tokens, the pads sit at positions 10, 11 and 12 of the prompt below, and those
    // positions are what audio receives; the context ids go into the system turn.
    build_prompt(m.hparams, m.chat, 3, context, &hint, prompt, audio);
    const int32_t S = tok.id("<|im_start|>"), E = tok.id("<|im_end|>"), N = tok.id("\n");
    const int32_t P = tok.id("<|audio_pad|>");
    const std::vector<int32_t> want = {S,
                                       tok.id("system"),
                                       N,
                                       tok.id("Alice"),
                                       E,
                                       N,
                                       S,
                                       tok.id("user"),
                                       N,
                                       tok.id("<|audio_start|>"),
                                       P,
                                       P,
                                       P,
                                       tok.id("<|audio_end|>"),
                                       E,
                                       N,
                                       S,
                                       tok.id("assistant"),
                                       N,
                                       tok.id("language"),
                                       tok.id(" German"),
                                       tok.id("<asr_text>")};
    EXPECT_EQ(prompt, want);
    EXPECT_EQ(audio, (std::vector<int64_t>{10, 11, 12}));
}

TEST(Qwen3AsrPrompt, ContextTermsFirstThenThePromptWithABlank) {
    TinyQwen3Asr t;
    TempDir dir;
    talvo_status st = TALVO_STATUS_OK;
    test::QwenModelPtr model = test::load_qwen3_asr(t.write(dir.file("q.gguf")), &st);
    ASSERT_EQ(st, TALVO_STATUS_OK);
    const Tokenizer& tok = static_cast<const QwenAsrModel*>(model.get())->tok;
    const char* terms[] = {"Alice", "Bob"};
    talvo_run_params p;
    talvo_run_params_init(&p);
    p.vocabulary = terms;
    p.n_vocabulary = 2;
    p.prompt = "meeting";
    std::vector<int32_t> ids;
    // Terms come first, then the prompt; every item after the first gets a leading blank, so "Bob"
    // becomes " Bob" and "meeting" becomes " meeting".
    ASSERT_EQ(context_tokens(tok, &p, 100, ids), TALVO_STATUS_OK);
    const auto& f = t.tokenizer();
    EXPECT_EQ(ids, (std::vector<int32_t>{f.id("Alice"), f.id(" Bob"), f.id(" meeting")}));
    // A budget of two keeps both terms and drops the prompt, with a note.
    LogCapture log;
    ASSERT_EQ(context_tokens(tok, &p, 2, ids), TALVO_STATUS_OK);
    EXPECT_EQ(ids, (std::vector<int32_t>{f.id("Alice"), f.id(" Bob")}));
    EXPECT_TRUE(log.contains("qwen3_asr run: ", 2)) << log.dump();
    // Null run parameters give no context ids, and ids is cleared rather than keeping the last
    // result.
    ASSERT_EQ(context_tokens(tok, nullptr, 100, ids), TALVO_STATUS_OK);
    EXPECT_TRUE(ids.empty());
}

TEST(Qwen3AsrPrompt, LanguageHintRefusals) {
    // A tokenizer without a vocabulary cannot render the hint.
    const Tokenizer bare;
    std::vector<int32_t> ids;
    LogCapture log;
    // An empty code is an invalid argument and an unknown code is an unsupported language; both
    // are decided before the tokenizer is used, and only "de" reaches it and fails at level 3.
    EXPECT_EQ(language_hint(bare, "", ids), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(language_hint(bare, "xx", ids), TALVO_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_EQ(language_hint(bare, "de", ids), TALVO_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains("qwen3_asr: tokenizer missing encoder (merges unavailable)", 3));
    EXPECT_TRUE(ids.empty());
}

TEST(Qwen3AsrText, SplitAtTheMarker) {
    struct Case {
        const char* raw;
        bool hint;
        const char* text;
        const char* language;
    };
    const Case cases[] = {
        {"language English<asr_text>Hello.", false, "Hello.", "en"},
        {"language English<asr_text>Hello.", true, "Hello.", ""},
        {"language  English<asr_text>Hi", false, "Hi", ""},       // two blanks
        {"language German \n<asr_text> Hi", false, " Hi", "de"},  // blank + LF trimmed
        {"language Klingon<asr_text>Hi", false, "Hi", ""},
        {"Hello there", false, "Hello there", ""},  // no marker
        {"<asr_text>Hi language English", false, "Hi language English", ""},
        {"<asr_text>", false, "", ""},
    };
    for (const Case& c : cases) {
        // With a hint the language is never reported; without one, the name after "language" must
        // be one known name between single blanks, or the language stays empty while the text is
        // still taken after the marker, and text without a marker is returned whole.
        const SplitText s = split_transcript(c.raw, c.hint);
        EXPECT_EQ(s.text, c.text) << c.raw;
        EXPECT_EQ(s.language, c.language) << c.raw;
    }
}

}  // namespace
}  // namespace talvo::qwen3_asr
