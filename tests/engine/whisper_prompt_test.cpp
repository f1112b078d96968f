// whisper prompts: the run-start checks and preparation, the per-window prompt
// with its previous-text history (conditioning, prompt_condition, the
// temperature toggle, budgets, the transcript prefix), the generic vocabulary
// prompt and every refusal, with exact ids on the real id layout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/whisper/model.h"
#include "arch/whisper/prompt.h"
#include "arch/whisper/segments.h"
#include "support/log_capture.h"
#include "support/whisper_graph_fixture.h"

namespace talvo::whisper {
namespace {

using test::LogCapture;
using test::TinyWhisper;
using Ids = std::vector<int32_t>;

constexpr int32_t kSop = 50361;
constexpr int32_t kSot = 50258;
constexpr int32_t kEn = 50259;
constexpr int32_t kTranscribe = 50359;
constexpr int32_t kNoTs = 50363;
constexpr int32_t kT0 = 50364;
int32_t T(int steps) { return kT0 + steps; }

const WhisperModel& model448() {
    TinyWhisper m;
    m.n_text = 448;
    return test::shared_whisper("n448", m);
}

Ids enc(const std::string& text) {
    Ids ids;
    EXPECT_EQ(model448().tok.encode(text, ids), TALVO_STATUS_OK);
    return ids;
}

Ids cat(std::initializer_list<Ids> parts) {
    Ids out;
    for (const Ids& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Ids kSource = {10, 11, 12, 13, 14};
const Ids kHead = {kSot, kEn, kTranscribe};  // start of transcript, language, task

RunState make_state(const WhisperModel& m, const talvo_whisper_run_ext& ext,
                    const talvo_run_params* params) {
    RunState st;
    st.model = &m;
    st.ext = ext;
    st.params = params;
    st.language_token = kEn;
    st.task_token = kTranscribe;
    st.use_timestamps = true;
    return st;
}

// One window: the prompt expected, then the window's outcome.
struct Window {
    Ids prompt;
    float temperature = 0.0f;
    bool silent = false;
    std::vector<Ids> lists;
};

// The last window of a sequence: only its prompt matters.
Window last(Ids prompt) {
    Window w;
    w.prompt = std::move(prompt);
    return w;
}

struct Sequence {
    const char* what;
    uint8_t condition;
    int32_t prompt_condition;
    int32_t max_prev;
    std::vector<Window> windows;
};

TEST(WhisperPrompt, WindowPromptSequences) {
    const Sequence rows[] = {
        {"conditioning off, FIRST_SEGMENT",
         0,
         0,
         223,
         {{cat({{kSop}, kSource, kHead}), 0.0f, false, {{T(0), 20, T(50)}}}, last(kHead)}},
        {"conditioning on, FIRST_SEGMENT: the initial context is history",
         1,
         0,
         223,
         {{cat({{kSop}, kSource, kHead}), 0.0f, false, {{T(0), 20, 21, T(50), T(50)}}},
          {cat({{kSop}, kSource, {T(0), 20, 21, T(50)}, kHead}), 0.0f, false, {{T(50), 22, T(99)}}},
          last(cat({{kSop}, kSource, {T(0), 20, 21, T(50)}, {T(50), 22, T(99)}, kHead}))}},
        {"conditioning on, ALL_SEGMENTS: the initial context leads every prompt",
         1,
         1,
         223,
         {{cat({{kSop}, kSource, kHead}), 0.0f, false, {{T(0), 20, T(50)}}},
          last(cat({{kSop}, kSource, {T(0), 20, T(50)}, kHead}))}},
        {"conditioning on, prompt_condition 7: no initial context in the history",
         1,
         7,
         223,
         {{cat({{kSop}, kSource, kHead}), 0.0f, false, {{T(0), 20, T(50)}}},
          last(cat({{kSop, T(0), 20, T(50)}, kHead}))}},
        {"conditioning off, prompt_condition 7",
         0,
         7,
         223,
         {{cat({{kSop}, kSource, kHead}), 0.0f, false, {{T(0), 20, T(50)}}}, last(kHead)}},
        {"temperature toggle",
         1,
         0,
         223,
         {{cat({{kSop}, kSource, kHead}), 0.6f, false, {{T(0), 20, T(50)}}},
          {kHead, 0.2f, false, {{T(50), 21, T(99)}}},
          last(cat({{kSop}, kSource, {T(0), 20, T(50), T(50), 21, T(99)}, kHead}))}},
        {"temperature just below 0.5 keeps the history",
         1,
         0,
         223,
         {{cat({{kSop}, kSource, kHead}), 0.49f, false, {{T(0), 20, T(50)}}},
          {cat({{kSop}, kSource, {T(0), 20, T(50)}, kHead}), 0.5f, false, {}},
          last(kHead)}},
        {"a silent window adds nothing",
         1,
         0,
         223,
         {{cat({{kSop}, kSource, kHead}), 0.0f, true, {{T(0), 20, T(50)}}},
          last(cat({{kSop}, kSource, kHead}))}},
        {"short lists and timestamp pairs of two",
         1,
         0,
         223,
         {{cat({{kSop}, kSource, kHead}), 0.0f, false, {{T(3), T(3)}, {20, T(4), 21}}},
          last(cat({{kSop}, kSource, {T(3), T(3), 20, T(4)}, kHead}))}},
        {"budget 8 takes the newest ids",
         1,
         0,
         8,
         {{cat({{kSop}, kSource, kHead}), 0.0f, false, {{T(0), 20, 21, T(9)}}},
          last(cat({{kSop, 11, 12, 13, 14, T(0), 20, 21, T(9)}, kHead}))}},
        {"budget 3 with ALL_SEGMENTS: the initial context stays outside it",
         1,
         1,
         3,
         {{cat({{kSop, 12, 13, 14}, kHead}), 0.0f, false, {{T(0), 20, 21, 22, T(9)}}},
          last(cat({{kSop, 12, 13, 14, 21, 22, T(9)}, kHead}))}},
    };
    const WhisperModel& m = model448();
    for (const Sequence& r : rows) {
        talvo_whisper_run_ext ext;
        talvo_whisper_run_ext_init(&ext);
        ext.prompt_tokens = kSource.data();
        ext.n_prompt_tokens = kSource.size();
        ext.condition_on_prev_tokens = r.condition;
        ext.prompt_condition = r.prompt_condition;
        ext.max_prev_tokens = r.max_prev;
        RunState st = make_state(m, ext, nullptr);
        ASSERT_EQ(prepare_prompt_state(st), TALVO_STATUS_OK) << r.what;
        for (size_t w = 0; w < r.windows.size(); ++w) {
            const Window& win = r.windows[w];
            Ids ids;
            int32_t sot = -1;
            assemble_window_prompt(st, w == 0, ids, sot);
            EXPECT_EQ(ids, win.prompt) << r.what << ", window " << w;
            EXPECT_EQ(sot, static_cast<int32_t>(win.prompt.size() - kHead.size()))
                << r.what << ", window " << w;
            WindowResult result;
            result.token_lists = win.lists;
            update_prompt_history(st, win.temperature, win.silent, result);
        }
    }
}

TEST(WhisperPrompt, NoTimestampsAndEnglishOnlyHeads) {
    talvo_whisper_run_ext ext;
    talvo_whisper_run_ext_init(&ext);
    RunState st = make_state(model448(), ext, nullptr);
    ASSERT_EQ(prepare_prompt_state(st), TALVO_STATUS_OK);
    st.use_timestamps = false;
    Ids ids;
    int32_t sot = -1;
    assemble_window_prompt(st, true, ids, sot);
    EXPECT_EQ(ids, (Ids{kSot, kEn, kTranscribe, kNoTs}));
    EXPECT_EQ(sot, 0);

    TinyWhisper english;
    english.n_text = 448;
    english.lang_detect = false;
    english.languages = {"en"};
    st.model = &test::shared_whisper("english", english);
    assemble_window_prompt(st, false, ids, sot);
    EXPECT_EQ(ids, (Ids{kSot, kNoTs}));
}

TEST(WhisperPrompt, BudgetDefaultsAndThePrefixShrinksOnlyTheFirstWindow) {
    const WhisperModel& m = model448();
    for (int32_t max_prev : {0, -3, 223, 5}) {
        talvo_whisper_run_ext ext;
        talvo_whisper_run_ext_init(&ext);
        ext.max_prev_tokens = max_prev;
        RunState st = make_state(m, ext, nullptr);
        ASSERT_EQ(prepare_prompt_state(st), TALVO_STATUS_OK);
        EXPECT_EQ(st.prompt.budget, max_prev > 0 ? max_prev : 223) << max_prev;
    }

    const Ids prefix = enc(" he");
    ASSERT_EQ(prefix.size(), 2u);
    talvo_run_params params;
    talvo_run_params_init(&params);
    params.transcript_prefix = "  he\n";
    talvo_whisper_run_ext ext;
    talvo_whisper_run_ext_init(&ext);
    ext.prompt_tokens = kSource.data();
    ext.n_prompt_tokens = kSource.size();
    ext.max_prev_tokens = 4;
    ext.condition_on_prev_tokens = 1;
    ext.prompt_condition = 1;
    RunState st = make_state(m, ext, &params);
    st.timestamped_tokens = {7};
    ASSERT_EQ(prepare_prompt_state(st), TALVO_STATUS_OK);
    EXPECT_EQ(st.prompt.prefix_ids, prefix);
    EXPECT_EQ(st.timestamped_tokens, cat({{7}, prefix}));
    EXPECT_EQ(st.prompt.init_full, (Ids{11, 12, 13, 14}));
    EXPECT_EQ(st.prompt.init_first, (Ids{13, 14}));
    Ids ids;
    int32_t sot = -1;
    assemble_window_prompt(st, true, ids, sot);
    EXPECT_EQ(ids, cat({{kSop, 13, 14}, kHead, prefix}));
    EXPECT_EQ(sot, 3);
    WindowResult result;
    result.token_lists = {{20, 21}};
    update_prompt_history(st, 0.0f, false, result);
    assemble_window_prompt(st, false, ids, sot);
    EXPECT_EQ(ids, cat({{kSop, 11, 12, 13, 14, 20, 21}, kHead}));
}

TEST(WhisperPrompt, InitialPromptText) {
    const WhisperModel& m = model448();
    struct Row {
        const char* prompt;
        Ids source;
    } rows[] = {
        {"  \n\t \r", {}},
        {" a <|foo|> b\n", enc(" a <|foo|> b")},  // an unknown span is text
        {"he then", enc(" he then")},
    };
    for (const Row& r : rows) {
        talvo_whisper_run_ext ext;
        talvo_whisper_run_ext_init(&ext);
        ext.initial_prompt = r.prompt;
        RunState st = make_state(m, ext, nullptr);
        LogCapture log;
        ASSERT_EQ(prepare_prompt_state(st), TALVO_STATUS_OK) << r.prompt << log.dump();
        EXPECT_EQ(st.prompt.source, r.source);
        EXPECT_EQ(st.prompt.init_full, r.source);
        Ids ids;
        int32_t sot = -1;
        assemble_window_prompt(st, true, ids, sot);
        EXPECT_EQ(ids, r.source.empty() ? kHead : cat({{kSop}, r.source, kHead}));
    }
}

TEST(WhisperPrompt, GenericVocabularyAndPrompt) {
    const WhisperModel& m = model448();
    const char* terms[] = {"then", "", "in"};
    talvo_run_params params;
    talvo_run_params_init(&params);
    params.vocabulary = terms;
    params.n_vocabulary = 3;
    params.prompt = " \v he he\n";
    const Ids vocab = enc(" Glossary: then, in");
    const Ids prompt = enc(" he he");
    Ids out;
    ASSERT_EQ(build_generic_prompt(m, &params, 100, 50257, out), TALVO_STATUS_OK);
    EXPECT_EQ(out, cat({vocab, prompt}));
    // Over budget the prompt loses its oldest ids first.
    ASSERT_EQ(build_generic_prompt(m, &params, static_cast<int32_t>(vocab.size()) + 1, 50257, out),
              TALVO_STATUS_OK);
    EXPECT_EQ(out, cat({vocab, {prompt.back()}}));

    // The run's initial context comes from it (the extension carries no prompt).
    talvo_whisper_run_ext ext;
    talvo_whisper_run_ext_init(&ext);
    RunState st = make_state(m, ext, &params);
    ASSERT_EQ(prepare_prompt_state(st), TALVO_STATUS_OK);
    EXPECT_EQ(st.prompt.init_full, cat({vocab, prompt}));
    EXPECT_EQ(st.prompt.history, std::vector<Ids>{st.prompt.init_full});
}

struct Refusal {
    const char* what;
    const char* model;  // "n448", "nosop", "nomerges"
    const char* initial_prompt;
    Ids tokens;
    uint8_t condition;
    int32_t prompt_condition;
    bool vocabulary;
    talvo_status status;
    const char* message;
};

const WhisperModel& model_named(const std::string& name) {
    if (name == "n448") return model448();
    TinyWhisper m;
    m.n_text = 448;
    if (name == "nosop") {
        const std::vector<std::string> pieces = [] {
            std::vector<std::string> p = TinyWhisper{}.pieces();
            p[kSop] = "<|previous|>";
            return p;
        }();
        m.edit_keys = [pieces](test::GgufBuilder& b) {
            b.remove("stt.whisper.prev_sot_token_id");
            b.remove("tokenizer.ggml.tokens");
            b.str_array("tokenizer.ggml.tokens", pieces);
        };
    } else {
        m.edit_keys = [](test::GgufBuilder& b) { b.remove("tokenizer.ggml.merges"); };
    }
    return test::shared_whisper(name, m);
}

TEST(WhisperPrompt, RefusalTable) {
    const Refusal rows[] = {
        {"ALL_SEGMENTS without conditioning",
         "n448",
         nullptr,
         {},
         0,
         1,
         false,
         TALVO_STATUS_INVALID_ARGUMENT,
         "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF "
         "parity)"},
        {"prompt tokens led by <|startofprev|>",
         "n448",
         nullptr,
         {kSop, 5},
         0,
         0,
         false,
         TALVO_STATUS_INVALID_ARGUMENT,
         "whisper run: prompt_tokens must not include <|startofprev|> (id 50361) at index 0; the "
         "library prepends it. See talvo_whisper_run_ext docs."},
        {"prompt token outside the vocabulary",
         "n448",
         nullptr,
         {5, 51865},
         0,
         0,
         false,
         TALVO_STATUS_INVALID_ARGUMENT,
         "whisper run: prompt_tokens[1] = 51865 is outside the vocabulary [0, 51865)"},
        {"<|startofprev|> written in the initial prompt",
         "n448",
         "go <|startofprev|> on",
         {},
         0,
         0,
         false,
         TALVO_STATUS_INVALID_ARGUMENT,
         "whisper run: initial_prompt contains disallowed special token \"<|startofprev|>\" (id "
         "50361)"},
        {"the first special span is the one refused",
         "n448",
         "<|en|> <|endoftext|>",
         {},
         0,
         0,
         false,
         TALVO_STATUS_INVALID_ARGUMENT,
         "whisper run: initial_prompt contains disallowed special token \"<|en|>\" (id 50259)"},
        {"tokenizer without merges",
         "nomerges",
         "hello",
         {},
         0,
         0,
         false,
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "whisper run: tokenizer.encode failed on initial_prompt"},
        {"no <|startofprev|>: prompt tokens",
         "nosop",
         nullptr,
         {5},
         0,
         0,
         false,
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "whisper run: model has no <|startofprev|> token; initial_prompt / "
         "condition_on_prev_tokens unavailable"},
        {"no <|startofprev|>: initial prompt",
         "nosop",
         "hi",
         {},
         0,
         0,
         false,
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "whisper run: model has no <|startofprev|> token; initial_prompt / "
         "condition_on_prev_tokens unavailable"},
        {"no <|startofprev|>: conditioning",
         "nosop",
         nullptr,
         {},
         1,
         0,
         false,
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "whisper run: model has no <|startofprev|> token; initial_prompt / "
         "condition_on_prev_tokens unavailable"},
        {"no <|startofprev|>: generic vocabulary",
         "nosop",
         nullptr,
         {},
         0,
         0,
         true,
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "whisper run: model has no <|startofprev|> token; prompting unavailable"},
        {"no <|startofprev|>, nothing asked",
         "nosop",
         nullptr,
         {},
         0,
         0,
         false,
         TALVO_STATUS_OK,
         nullptr},
    };
    const char* terms[] = {"then"};
    for (const Refusal& r : rows) {
        const WhisperModel& m = model_named(r.model);
        talvo_run_params params;
        talvo_run_params_init(&params);
        if (r.vocabulary) {
            params.vocabulary = terms;
            params.n_vocabulary = 1;
        }
        talvo_whisper_run_ext ext;
        talvo_whisper_run_ext_init(&ext);
        ext.initial_prompt = r.initial_prompt;
        if (!r.tokens.empty()) {
            ext.prompt_tokens = r.tokens.data();
            ext.n_prompt_tokens = r.tokens.size();
        }
        ext.condition_on_prev_tokens = r.condition;
        ext.prompt_condition = r.prompt_condition;
        RunState st = make_state(m, ext, &params);
        LogCapture log;
        EXPECT_EQ(prepare_prompt_state(st), r.status) << r.what;
        if (r.message != nullptr) {
            EXPECT_TRUE(log.contains(r.message, TALVO_LOG_ERROR)) << r.what << "\n" << log.dump();
        }
    }
}

TEST(WhisperPrompt, PrefixTokens) {
    const WhisperModel& m = model448();
    Ids out = {1, 2};
    EXPECT_EQ(tokenize_prefix(m, nullptr, out), TALVO_STATUS_OK);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(tokenize_prefix(m, " \v\f\n", out), TALVO_STATUS_OK);  // any C space
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(tokenize_prefix(m, "\the\n", out), TALVO_STATUS_OK);
    EXPECT_EQ(out, enc(" he"));
    LogCapture log;
    EXPECT_EQ(tokenize_prefix(m, "a <|notimestamps|>", out), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("prefix contains the control token \"<|notimestamps|>\""));
}

}  // namespace
}  // namespace talvo::whisper
