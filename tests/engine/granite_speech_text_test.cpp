// granite_speech text handling: the time-tag and speaker-tag parsers, result
// dispatch by task, run-parameter checks, and the prompt (tasks, languages,
// keywords, layouts).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/granite/granite.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_granite_speech.h"

namespace talvo::granite {
namespace {

using test::LogCapture;
using test::TempDir;
using test::TinyGraniteSpeech;

// Expected word for the table below: its text and its start and end in milliseconds, checked
// against WordEntry's t0_ms and t1_ms.
struct Word {
    std::string text;
    int64_t t0, t1;
};

// A tag gives a word's end in centiseconds, so [T:45] ends a word at 450 ms, and each word starts
// where the previous one ended. A tag lower than the previous end is added to it: after 9500 ms,
// [T:20] ends b at 9500 + 200 = 10200. A trailing untagged word ends at the clip duration, or at
// the last end when that is later: c ends at 10200 with duration 1000, but at 20000 with duration
// 20000.
TEST(GraniteSpeechParse, WordTimestamps) {
    struct Case {
        const char* text;
        int64_t duration;
        const char* cleaned;
        std::vector<Word> words;
    };
    // A lone underscore still advances time but is dropped from the words and the cleaned text. A
    // tag that is not a number stays as text and yields one word over the whole clip. Blanks
    // around the number inside a tag are accepted.
    const Case cases[] = {
        {"hello [T:45] world [T:82]",
         1000,
         "hello world",
         {{"hello", 0, 450}, {"world", 450, 820}}},
        {"a [T:950] b [T:20] c",
         1000,
         "a b c",
         {{"a", 0, 9500}, {"b", 9500, 10200}, {"c", 10200, 10200}}},
        {"a [T:950] b [T:20] c",
         20000,
         "a b c",
         {{"a", 0, 9500}, {"b", 9500, 10200}, {"c", 10200, 20000}}},
        {"_ [T:10] x [T:30]", 1000, "x", {{"x", 100, 300}}},
        {"[T:abc] hi", 700, "[T:abc] hi", {{"[T:abc] hi", 0, 700}}},
        {"x [T:\t12 ] y", 100, "x y", {{"x", 0, 120}, {"y", 120, 120}}},
        // Past 2147483647 the tag is text.
        {"x [T:123456789012345678901234567890] y",
         50,
         "x [T:123456789012345678901234567890] y",
         {{"x [T:123456789012345678901234567890] y", 0, 50}}},
        {"", 100, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string cleaned;
        std::vector<WordEntry> words;
        std::vector<SegmentEntry> segments;
        // found must be true exactly when at least one word came out, including the whole-clip
        // word of the [T:abc] case.
        const bool found = parse_word_timestamps(c.text, c.duration, cleaned, words, segments);
        EXPECT_EQ(found, !c.words.empty());
        EXPECT_EQ(cleaned, c.cleaned);
        ASSERT_EQ(words.size(), c.words.size());
        for (size_t i = 0; i < words.size(); ++i) {
            EXPECT_EQ(words[i].text, c.words[i].text);
            EXPECT_EQ(words[i].t0_ms, c.words[i].t0);
            EXPECT_EQ(words[i].t1_ms, c.words[i].t1);
        }
        // Any words give exactly one segment that spans from the first word's start to the last
        // word's end and counts every word.
        if (!c.words.empty()) {
            ASSERT_EQ(segments.size(), 1u);
            EXPECT_EQ(segments[0].t0_ms, c.words.front().t0);
            EXPECT_EQ(segments[0].t1_ms, c.words.back().t1);
            EXPECT_EQ(segments[0].n_words, static_cast<int32_t>(c.words.size()));
        }
    }
}

// Text before the first tag is a turn of speaker 0, which is not listed among the speakers. The
// colon after a tag is optional and the spaces after it are dropped, and two adjacent tags leave
// an empty turn for the first. Speaker 0, or a number past 2147483647, rejects the whole text.
TEST(GraniteSpeechParse, SpeakerTurns) {
    struct Turn {
        int32_t speaker;
        std::string text;
    };
    struct Case {
        const char* text;
        const char* joined;
        std::vector<Turn> turns;
        std::vector<int32_t> speakers;
    };
    const Case cases[] = {
        {"Hi there. [Speaker 1]: Hello. [Speaker 2]: Good morning.",
         "Hi there. Hello. Good morning.",
         {{0, "Hi there."}, {1, "Hello."}, {2, "Good morning."}},
         {1, 2}},
        {"[Speaker 1][Speaker 2] x", "x", {{1, ""}, {2, "x"}}, {1, 2}},
        {"[Speaker 3]:  y", "y", {{3, "y"}}, {3}},
        {"[Speaker 0] x", nullptr, {}, {}},
        {"[Speaker 2147483648] x", nullptr, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<SegmentEntry> segments;
        std::vector<SpeakerSegmentEntry> speakers;
        // The sentinel shows that a rejected text leaves joined unwritten.
        std::string joined = "untouched";
        const bool found = parse_speaker_turns(c.text, segments, speakers, joined);
        EXPECT_EQ(found, c.joined != nullptr);
        if (c.joined == nullptr) {
            EXPECT_EQ(joined, "untouched");
            EXPECT_TRUE(segments.empty());
            continue;
        }
        // joined is the turns' texts separated by single spaces, with an empty turn adding
        // nothing: the second case gives just x.
        EXPECT_EQ(joined, c.joined);
        ASSERT_EQ(segments.size(), c.turns.size());
        for (size_t i = 0; i < segments.size(); ++i) {
            EXPECT_EQ(segments[i].speaker, c.turns[i].speaker);
            EXPECT_EQ(segments[i].text, c.turns[i].text);
        }
        ASSERT_EQ(speakers.size(), c.speakers.size());
        for (size_t i = 0; i < speakers.size(); ++i) {
            EXPECT_EQ(speakers[i].speaker, c.speakers[i]);
            // Speakers read from tags carry no score, so score is NaN.
            EXPECT_TRUE(std::isnan(speakers[i].score));
        }
    }
}

// A loaded tiny model and a session for the prompt and dispatch tables.
struct Loaded {
    // Members are destroyed in reverse order, so the session goes before the model and the model
    // before the directory holding its file.
    TempDir dir;
    test::GraniteSpeechModelPtr model;
    test::GraniteSessionPtr session;
    // Writes the tiny model to g.gguf, loads it and opens a session only when loading worked; the
    // tests then assert on model or session before use.
    explicit Loaded(const TinyGraniteSpeech& t) {
        talvo_status st = TALVO_STATUS_OK;
        model = test::load_granite_speech(t.write(dir.file("g.gguf")), &st);
        EXPECT_EQ(st, TALVO_STATUS_OK);
        if (model) session = test::granite_speech_session(model.get());
    }
    // build_prompt and parse_result take the concrete GraniteModel, so the loaded handle is cast
    // to it.
    const GraniteModel& m() const { return *static_cast<const GraniteModel*>(model.get()); }
    // Builds the prompt and returns only the decoded suffix, the part holding the instruction. The
    // status and keyword count are written only when their pointers are given, and the prefix is
    // discarded.
    std::string suffix_text(const talvo_run_params* p, int32_t budget = 1000,
                            talvo_status* status = nullptr, int32_t* n_keywords = nullptr) const {
        std::vector<int32_t> prefix, suffix;
        const talvo_status st = build_prompt(m(), p, budget, prefix, suffix, n_keywords);
        if (status != nullptr) *status = st;
        return m().tok.decode(suffix.data(), static_cast<int32_t>(suffix.size()));
    }
};

// Fresh run parameters at the library defaults, so fields set for one case never carry over into
// the next.
talvo_run_params params() {
    talvo_run_params p;
    talvo_run_params_init(&p);
    return p;
}

// A transcript prefix is refused with a logged message when word timestamps or diarization are
// asked for. Translation with diarization is refused without that message. Diarization with
// segment, word or token timestamps is unsupported, while none or auto are accepted.
TEST(GraniteSpeechPrompt, ValidateRunParams) {
    TinyGraniteSpeech t;
    t.diarization = true;
    t.transcript_prefix = true;
    t.word_timestamps = true;
    Loaded l(t);
    ASSERT_NE(l.session, nullptr);
    struct Case {
        int32_t task, timestamps, diarize;
        const char* prefix;
        talvo_status want;
        bool message;
    };
    const Case cases[] = {
        {TALVO_TASK_RECOGNIZE, TALVO_TIMESTAMPS_WORD, 0, "x", TALVO_STATUS_INVALID_ARGUMENT, true},
        {TALVO_TASK_RECOGNIZE, TALVO_TIMESTAMPS_AUTO, 2, "x", TALVO_STATUS_INVALID_ARGUMENT, true},
        {TALVO_TASK_TRANSLATE, TALVO_TIMESTAMPS_AUTO, 2, nullptr, TALVO_STATUS_INVALID_ARGUMENT,
         false},
        {TALVO_TASK_RECOGNIZE, TALVO_TIMESTAMPS_SEGMENT, 2, nullptr,
         TALVO_STATUS_UNSUPPORTED_TIMESTAMPS, false},
        {TALVO_TASK_RECOGNIZE, TALVO_TIMESTAMPS_WORD, 2, nullptr,
         TALVO_STATUS_UNSUPPORTED_TIMESTAMPS, false},
        {TALVO_TASK_RECOGNIZE, TALVO_TIMESTAMPS_TOKEN, 2, nullptr,
         TALVO_STATUS_UNSUPPORTED_TIMESTAMPS, false},
        {TALVO_TASK_RECOGNIZE, TALVO_TIMESTAMPS_NONE, 2, nullptr, TALVO_STATUS_OK, false},
        {TALVO_TASK_RECOGNIZE, TALVO_TIMESTAMPS_AUTO, 2, nullptr, TALVO_STATUS_OK, false},
        {TALVO_TASK_RECOGNIZE, TALVO_TIMESTAMPS_AUTO, 0, "x", TALVO_STATUS_OK, false},
    };
    for (const Case& c : cases) {
        talvo_run_params p = params();
        p.task = c.task;
        p.timestamps = c.timestamps;
        p.diarize = c.diarize;
        p.transcript_prefix = c.prefix;
        // One capture per case, so the message check sees only this call's log.
        LogCapture log;
        EXPECT_EQ(validate_run_params(l.session.get(), &p), c.want);
        EXPECT_EQ(log.contains("a transcript prefix is supported in plain transcription only"),
                  c.message);
    }
    // Without the diarization feature, diarize on is not speaker attribution.
    Loaded plain{TinyGraniteSpeech{}};
    talvo_run_params p = params();
    p.diarize = 2;
    p.timestamps = TALVO_TIMESTAMPS_SEGMENT;
    // The same segment timestamps with diarize 2 that a diarizing model reports as unsupported
    // pass on this model.
    EXPECT_EQ(validate_run_params(plain.session.get(), &p), TALVO_STATUS_OK);
}

TEST(GraniteSpeechPrompt, TasksAndLanguages) {
    TinyGraniteSpeech t;
    t.diarization = true;
    t.word_timestamps = true;
    Loaded l(t);
    ASSERT_NE(l.model, nullptr);
    // Every suffix ends by closing the user turn and opening the assistant role.
    const std::string tail = "<|end_of_text|>\n<|start_of_role|>assistant<|end_of_role|>";
    // Null parameters give the default transcription instruction.
    EXPECT_EQ(l.suffix_text(nullptr),
              "can you transcribe the speech into a written format?" + tail);
    // Two-letter, three-letter and full-name codes, in any letter case, all resolve to German.
    for (const char* code : {"DE", "Deu", "GERMAN"}) {
        talvo_run_params p = params();
        p.task = TALVO_TASK_TRANSLATE;
        p.target_language = code;
        EXPECT_EQ(l.suffix_text(&p), "translate the speech to German." + tail) << code;
    }
    struct Refused {
        const char* target;
        const char* message;
    };
    // A region-tagged code, a non-ASCII code and a missing target are each refused and logged at
    // error level.
    for (const Refused& r :
         {Refused{"de-DE", "granite: target_language 'de-DE' is not advertised"},
          Refused{"d\xC3\xA9", "is not advertised"},
          Refused{nullptr, "granite: translate task requires --target-language"}}) {
        talvo_run_params p = params();
        p.task = TALVO_TASK_TRANSLATE;
        p.target_language = r.target;
        LogCapture log;
        talvo_status st = TALVO_STATUS_OK;
        l.suffix_text(&p, 1000, &st);
        EXPECT_EQ(st, TALVO_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(log.contains(r.message, TALVO_LOG_ERROR)) << log.dump();
    }
    talvo_run_params w = params();
    w.timestamps = TALVO_TIMESTAMPS_WORD;
    EXPECT_EQ(l.suffix_text(&w),
              " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing "
              "the end time in centiseconds, e.g. hello [T:45] world [T:82]" +
                  tail);
    talvo_run_params d = params();
    d.diarize = 2;
    EXPECT_EQ(l.suffix_text(&d),
              " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: "
              "and [Speaker 2]: tags before speaker turns." +
                  tail);
    // Word timestamps on top of diarization cannot both be asked for in one prompt.
    d.timestamps = TALVO_TIMESTAMPS_WORD;
    LogCapture log;
    talvo_status st = TALVO_STATUS_OK;
    l.suffix_text(&d, 1000, &st);
    EXPECT_EQ(st, TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("mutually exclusive")) << log.dump();
}

// The -plus variant capitalises the transcription instruction and adds a leading space. Keywords
// follow as " Keywords: a, b" in either task, except in -plus translation, which drops them with a
// warning but still succeeds. The budget limits how many keywords fit: 12 keeps only a, and a
// negative budget keeps none.
TEST(GraniteSpeechPrompt, KeywordsAndVariants) {
    const char* terms[] = {"a", "b"};
    struct Case {
        const char* variant;
        int32_t task;
        const char* target;
        int32_t budget;
        const char* instruction;
        const char* warning;
    };
    const Case cases[] = {
        {"granite-speech-4.1-2b-plus", TALVO_TASK_RECOGNIZE, nullptr, 1000,
         " Can you transcribe the speech into a written format? Keywords: a, b", nullptr},
        {"granite-speech-4.1-2b", TALVO_TASK_TRANSLATE, "es", 1000,
         "translate the speech to Spanish. Keywords: a, b", nullptr},
        {"granite-speech-4.1-2b-plus", TALVO_TASK_TRANSLATE, "es", 1000,
         "translate the speech to Spanish.", "vocabulary is not supported with translation"},
        {"", TALVO_TASK_RECOGNIZE, nullptr, 12,
         "can you transcribe the speech into a written format? Keywords: a", nullptr},
        {"", TALVO_TASK_RECOGNIZE, nullptr, -4,
         "can you transcribe the speech into a written format?", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variant) + " budget " + std::to_string(c.budget));
        TinyGraniteSpeech t;
        t.vocabulary = true;
        t.variant = c.variant;
        Loaded l(t);
        ASSERT_NE(l.model, nullptr);
        talvo_run_params p = params();
        p.task = c.task;
        p.target_language = c.target;
        p.vocabulary = terms;
        p.n_vocabulary = 2;
        LogCapture log;
        // Both outputs start at values build_prompt must overwrite, so an output left untouched
        // fails the checks.
        int32_t n_keywords = -1;
        talvo_status st = TALVO_STATUS_INVALID_ARGUMENT;
        const std::string suffix = l.suffix_text(&p, c.budget, &st, &n_keywords);
        EXPECT_EQ(st, TALVO_STATUS_OK);
        // Only the instruction before the closing end-of-text tag is compared.
        EXPECT_EQ(suffix.substr(0, suffix.find("<|end_of_text|>")), c.instruction);
        if (c.warning != nullptr) {
            EXPECT_TRUE(log.contains(c.warning, TALVO_LOG_WARN));
        }
        // The keyword tail runs from " Keywords" to the end and is empty when the instruction has
        // none; n_keywords must equal its token count.
        const std::string kw =
            std::string(c.instruction).find("Keywords") != std::string::npos
                ? std::string(c.instruction).substr(std::string(c.instruction).find(" Keywords"))
                : std::string();
        std::vector<int32_t> ids;
        ASSERT_EQ(l.m().tok.encode(kw, ids), TALVO_STATUS_OK);
        EXPECT_EQ(n_keywords, static_cast<int32_t>(ids.size()));
    }
}

// The chat layout wraps the prompt in system and user roles, and the suffix holds no audio token.
// A transcript prefix is appended as the suffix's last tokens. A template without the role marker
// falls back to USER:/ASSISTANT: text and leaves the prefix out.
TEST(GraniteSpeechPrompt, ChatAndPlainLayouts) {
    TinyGraniteSpeech t;
    t.transcript_prefix = true;
    Loaded chat(t);
    ASSERT_NE(chat.model, nullptr);
    const GraniteModel& m = chat.m();
    std::vector<int32_t> prefix, suffix;
    ASSERT_EQ(build_prompt(m, nullptr, 100, prefix, suffix, nullptr), TALVO_STATUS_OK);
    EXPECT_EQ(m.tok.decode(prefix.data(), static_cast<int32_t>(prefix.size())),
              "<|start_of_role|>system<|end_of_role|>You are a helpful assistant. Please ensure "
              "responses are professional, accurate, and safe.<|end_of_text|>\n"
              "<|start_of_role|>user<|end_of_role|>");
    EXPECT_EQ(prefix.front(), m.chat.start_of_role);
    EXPECT_EQ(suffix.back(), m.chat.end_of_role);
    EXPECT_EQ(std::count(suffix.begin(), suffix.end(), m.chat.audio), 0);
    talvo_run_params p = params();
    p.transcript_prefix = "Hello";
    ASSERT_EQ(build_prompt(m, &p, 100, prefix, suffix, nullptr), TALVO_STATUS_OK);
    // The prefix text follows the assistant role, so its tokens end the suffix.
    EXPECT_EQ(suffix.back(), t.id("Hello"));
    p.task = TALVO_TASK_TRANSLATE;
    p.target_language = "en";
    LogCapture log;
    // The prefix is refused once the task is translation, with the same message that
    // validate_run_params logs.
    EXPECT_EQ(build_prompt(m, &p, 100, prefix, suffix, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("a transcript prefix is supported in plain transcription only"));

    // Without "<|start_of_role|>" in the template: the plain layout, no prefix.
    t.chat_template = "{{ messages }}";
    Loaded plain(t);
    ASSERT_NE(plain.model, nullptr);
    talvo_run_params q = params();
    q.transcript_prefix = "Hello";
    ASSERT_EQ(build_prompt(plain.m(), &q, 100, prefix, suffix, nullptr), TALVO_STATUS_OK);
    EXPECT_EQ(plain.m().tok.decode(prefix.data(), static_cast<int32_t>(prefix.size())), "USER: ");
    // The plain suffix ends at ASSISTANT:, so the Hello prefix was left out.
    EXPECT_EQ(plain.m().tok.decode(suffix.data(), static_cast<int32_t>(suffix.size())),
              "can you transcribe the speech into a written format?\n ASSISTANT:");
}

// parse_result picks its parser from the parameters: word timestamps or speaker turns. When that
// parser finds nothing it returns false but still fills one segment over the whole clip, ending at
// the given duration (1500 or 180000 ms).
TEST(GraniteSpeechResult, DispatchByTask) {
    TinyGraniteSpeech t;
    t.diarization = true;
    t.word_timestamps = true;
    Loaded l(t);
    ASSERT_NE(l.model, nullptr);
    talvo_run_params word = params();
    word.timestamps = TALVO_TIMESTAMPS_WORD;
    ParsedResult r;
    EXPECT_FALSE(parse_result(l.m(), &word, "", 1500, r));
    EXPECT_EQ(r.returned_timestamps, 0);
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.segments[0].t1_ms, 1500);
    EXPECT_EQ(r.text, "");
    // Text without a tag is one word over the whole clip.
    EXPECT_TRUE(parse_result(l.m(), &word, "no tags", 1500, r));
    ASSERT_EQ(r.words.size(), 1u);
    EXPECT_EQ(r.words[0].t1_ms, 1500);
    // With a tag, the model's text as given is kept in raw_text and the tag-free text in text.
    EXPECT_TRUE(parse_result(l.m(), &word, "hello [T:45]", 1500, r));
    EXPECT_EQ(r.returned_timestamps, 3);
    EXPECT_EQ(r.raw_text, "hello [T:45]");
    EXPECT_EQ(r.text, "hello");
    talvo_run_params speakers = params();
    speakers.diarize = 2;
    EXPECT_FALSE(parse_result(l.m(), &speakers, "plain", 180000, r));
    EXPECT_EQ(r.segments[0].t1_ms, 180000);
    // text holds the turn's words without the tag.
    EXPECT_TRUE(parse_result(l.m(), &speakers, "[Speaker 1]: hi", 1000, r));
    EXPECT_EQ(r.text, "hi");
    EXPECT_EQ(r.speaker_segments.size(), 1u);
}

}  // namespace
}  // namespace talvo::granite
