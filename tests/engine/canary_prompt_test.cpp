// canary prompts: the run's languages, both prompt formats, the transcript
// prefix inside its language's sub-vocabulary and the fit check before a run.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "arch/canary/model.h"
#include "model.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_encdec.h"

namespace talvo::canary {
namespace {

using test::LogCapture;
using test::TempDir;
using test::TinyCanary;

// Loads the tiny model written to dir/file through the canary loader and hands the loaded object
// to a unique_ptr; EXPECT_EQ is used instead of ASSERT_EQ because ASSERT macros cannot return from
// a function with a value, so callers check the pointer for null themselves.
std::unique_ptr<CanaryModel> load_ok(const TinyCanary& m, const TempDir& dir,
                                     const std::string& file = "m.gguf") {
    talvo_model* raw = nullptr;
    EXPECT_EQ(test::load_canary(m.write(dir.file(file)), &raw), TALVO_STATUS_OK);
    // The static_cast assumes the canary loader builds a CanaryModel; the unique_ptr then owns and
    // deletes it as that type.
    return std::unique_ptr<CanaryModel>(static_cast<CanaryModel*>(raw));
}

// Starts from the defaults set by talvo_run_params_init and overrides only the five fields these
// tests vary; the string pointers are stored as given, so the caller's strings must outlive the
// returned struct.
talvo_run_params params(int task = 0, const char* language = nullptr, const char* target = nullptr,
                        int pnc = 0, const char* prefix = nullptr) {
    talvo_run_params p;
    talvo_run_params_init(&p);
    p.task = task;
    p.language = language;
    p.target_language = target;
    p.pnc = pnc;
    p.transcript_prefix = prefix;
    return p;
}

std::string repeat(const std::string& word, int n) {
    std::string s;
    // Joins n copies of word with single spaces, so repeat("a", 3) is "a a a"; n of zero or less
    // gives the empty string. The fit tests count on each "a" becoming one id.
    for (int i = 0; i < n; ++i) s += (i > 0 ? " " : "") + word;
    return s;
}

// run_languages resolves the defaults: a missing source becomes "en", recognition sets the target
// to the source, translation without a target uses the source, and only pnc 1 turns punctuation
// off, while 0 and 2 keep it on.
TEST(CanaryPrompt, RunLanguages) {
    struct Row {
        int task;
        const char* language;
        const char* target;
        int pnc;
        const char* source_out;
        const char* target_out;
        const char* task_out;
        bool pnc_out;
    };
    // Traced rows: the second has task 0, so its "en" target is dropped and the target equals the
    // source "de"; the fifth is a translation with no target, so the target also becomes "de".
    const Row rows[] = {
        {0, nullptr, nullptr, 0, "en", "en", "asr", true},
        {0, "de", "en", 2, "de", "de", "asr", true},  // the target is ignored for recognition
        {0, "de", nullptr, 1, "de", "de", "asr", false},
        {1, "en", "de", 0, "en", "de", "translate", true},
        {1, "de", nullptr, 1, "de", "de", "translate", false},  // no target: the source
        {1, nullptr, "de", 2, "en", "de", "translate", true},
    };
    for (const Row& r : rows) {
        const talvo_run_params p = params(r.task, r.language, r.target, r.pnc);
        const RunLanguages l = run_languages(&p);
        EXPECT_EQ(l.source, r.source_out);
        EXPECT_EQ(l.target, r.target_out);
        EXPECT_STREQ(l.task, r.task_out);
        EXPECT_EQ(l.pnc, r.pnc_out);
    }
    // A null parameter pointer gives the same result as an all-default struct: English recognition
    // with punctuation.
    const RunLanguages none = run_languages(nullptr);
    EXPECT_EQ(none.source, "en");
    EXPECT_EQ(none.target, "en");
    EXPECT_STREQ(none.task, "asr");
    EXPECT_TRUE(none.pnc);
}

// lang_token_id searches the parallel lang_names and lang_ids lists for an exact name and returns
// -1 for an empty table, no match, a match on a prefix only, or a null name.
TEST(CanaryPrompt, LanguageIdsAndPairs) {
    Hparams hp;
    EXPECT_EQ(lang_token_id(hp, "en"), -1);  // empty table
    // "en" is listed twice, with ids 14 and 99, so the test can show that the first entry wins.
    hp.lang_names = {"en", "de", "en"};
    hp.lang_ids = {14, 15, 99};
    EXPECT_EQ(lang_token_id(hp, "en"), 14);  // the first equal entry
    EXPECT_EQ(lang_token_id(hp, "de"), 15);
    EXPECT_EQ(lang_token_id(hp, "fr"), -1);
    EXPECT_EQ(lang_token_id(hp, "e"), -1);
    EXPECT_EQ(lang_token_id(hp, nullptr), -1);

    struct Row {
        std::vector<std::string> pairs;
        const char* source;
        const char* target;
        bool allowed;
    };
    // An empty pair list allows any pair, even null languages; a non-empty list needs an exact
    // "source>target" entry, so a reversed pair, the same language twice, a null source, an empty
    // target and a trailing space are all refused.
    const Row rows[] = {
        {{}, nullptr, nullptr, true},    {{}, "en", "fr", true},
        {{"en>de"}, "en", "de", true},   {{"en>de"}, "de", "en", false},
        {{"en>de"}, "en", "en", false},  {{"en>de"}, nullptr, "de", false},
        {{"en>de"}, "en", "", false},    {{"en>de", "de>en"}, "de", "en", true},
        {{"en>de"}, "en", "de ", false},
    };
    for (const Row& r : rows) {
        // hp and model receive the same list so the two pair rules are compared on every row.
        hp.translation_pairs = r.pairs;
        talvo_model model;
        model.translation_pairs = r.pairs;
        EXPECT_EQ(pair_advertised(hp, r.source, r.target), r.allowed);
        // The core's pair rule gives the same answer on the model's own list.
        EXPECT_EQ(translation_pair_allowed(&model, r.source, r.target), r.allowed);
    }
}

// Small fixed ids for each control token of the "canary" format; the rows use 14 and 15 as
// language ids, so none of them collide.
Hparams canary_ids() {
    Hparams hp;
    hp.startoftranscript_id = 3;
    hp.startofcontext_id = 4;
    hp.pnc_id = 6;
    hp.nopnc_id = 7;
    hp.noitn_id = 8;
    hp.notimestamp_id = 9;
    hp.nodiarize_id = 10;
    hp.transcribe_id = 11;
    hp.translate_id = 12;
    return hp;
}

// The "canary" prompt is five ids: start of transcript, source, task, target, then pnc or nopnc;
// English recognition with punctuation gives {3, 14, 11, 14, 6}.
TEST(CanaryPrompt, CanaryFormat) {
    struct Row {
        const char* what;
        void (*edit)(Hparams&);
        int32_t source, target;
        const char* task;
        bool pnc;
        std::vector<int32_t> ids;
    };
    // The task slot is translate (12) when the task is "translate" or the two languages differ,
    // and transcribe (11) otherwise or when translate_id is -1; any id the prompt needs being -1
    // gives an empty vector, and nopnc or pnc only matter when that flag value is chosen.
    const Row rows[] = {
        {"recognition", nullptr, 14, 14, "asr", true, {3, 14, 11, 14, 6}},
        {"translation en>de", nullptr, 14, 15, "translate", true, {3, 14, 12, 15, 6}},
        {"translation de>en", nullptr, 15, 14, "translate", true, {3, 15, 12, 14, 6}},
        {"translation to itself", nullptr, 14, 14, "translate", false, {3, 14, 12, 14, 7}},
        {"languages differ", nullptr, 14, 15, "asr", true, {3, 14, 12, 15, 6}},
        {"no translate id",
         [](Hparams& h) { h.translate_id = -1; },
         15,
         14,
         "translate",
         true,
         {3, 15, 11, 14, 6}},
        {"no punctuation", nullptr, 14, 14, "asr", false, {3, 14, 11, 14, 7}},
        {"no start", [](Hparams& h) { h.startoftranscript_id = -1; }, 14, 14, "asr", true, {}},
        {"no source", nullptr, -1, 14, "asr", true, {}},
        {"no target", nullptr, 14, -1, "asr", true, {}},
        {"no transcribe", [](Hparams& h) { h.transcribe_id = -1; }, 14, 14, "asr", true, {}},
        {"no nopnc", [](Hparams& h) { h.nopnc_id = -1; }, 14, 14, "asr", false, {}},
        {"no pnc", [](Hparams& h) { h.pnc_id = -1; }, 14, 14, "asr", true, {}},
    };
    for (const Row& r : rows) {
        Hparams hp = canary_ids();
        // Each row edits its own fresh copy, so no edit carries over to the next row.
        if (r.edit != nullptr) r.edit(hp);
        EXPECT_EQ(build_prompt_canary(hp, r.source, r.target, r.task, r.pnc), r.ids) << r.what;
    }
}

// The "canary2" prompt is nine ids: start of context, start of transcript, an emotion piece found
// by name in the vocabulary, source, target, pnc or nopnc, then noitn, notimestamp and nodiarize,
// followed by any prefix ids.
TEST(CanaryPrompt, Canary2Format) {
    TempDir dir;
    TinyCanary m;
    auto model = load_ok(m, dir);
    ASSERT_NE(model, nullptr);
    const int32_t en = m.special("en"), de = m.special("de");
    const int32_t sot = m.special("startoftranscript"), soc = m.special("startofcontext");
    const int32_t emo = m.id("<|emo:undefined|>");
    const int32_t pnc = m.special("pnc"), nopnc = m.special("nopnc"), noitn = m.special("noitn"),
                  nots = m.special("notimestamp"), nodi = m.special("nodiarize");
    const Hparams base = model->hparams;
    EXPECT_EQ(lang_token_id(base, "en"), en);

    // The worked example: task 1, "en" to "de", pnc 0, no prefix.
    const std::vector<int32_t> nine = {soc, sot, emo, en, de, pnc, noitn, nots, nodi};
    EXPECT_EQ(build_prompt_canary2(*model, base, en, de, true, {}), nine);
    std::vector<int32_t> with_prefix = nine;
    // Prefix ids are appended unchanged after the nine fixed ids.
    with_prefix.insert(with_prefix.end(), {16, 18});
    EXPECT_EQ(build_prompt_canary2(*model, base, en, de, true, {16, 18}), with_prefix);
    std::vector<int32_t> plain = nine;
    // Index 5 is the punctuation slot, the only id that depends on pnc.
    plain[5] = nopnc;
    EXPECT_EQ(build_prompt_canary2(*model, base, en, de, false, {}), plain);
    Hparams single = base;
    single.single_sp = true;
    // With single_sp one id is put in front of the nine: the same piece that a leading space turns
    // into in the single_sp prefix case at the end of TranscriptPrefix.
    std::vector<int32_t> ten = {m.id("\xE2\x96\x81")};
    ten.insert(ten.end(), nine.begin(), nine.end());
    EXPECT_EQ(build_prompt_canary2(*model, single, en, de, true, {}), ten);

    struct Row {
        const char* what;
        void (*edit)(Hparams&);
        int32_t source, target;
        bool pnc;
    };
    // Each row takes away one id the canary2 prompt needs, or passes -1 for a language; any of
    // them makes the builder return an empty vector rather than a partial prompt.
    const Row empty[] = {
        {"no start of context", [](Hparams& h) { h.startofcontext_id = -1; }, en, de, true},
        {"no start of transcript", [](Hparams& h) { h.startoftranscript_id = -1; }, en, de, true},
        {"no source", nullptr, -1, de, true},
        {"no target", nullptr, en, -1, true},
        {"no pnc", [](Hparams& h) { h.pnc_id = -1; }, en, de, true},
        {"no nopnc", [](Hparams& h) { h.nopnc_id = -1; }, en, de, false},
        {"no noitn", [](Hparams& h) { h.noitn_id = -1; }, en, de, true},
        {"no notimestamp", [](Hparams& h) { h.notimestamp_id = -1; }, en, de, true},
        {"no nodiarize", [](Hparams& h) { h.nodiarize_id = -1; }, en, de, true},
    };
    for (const Row& r : empty) {
        Hparams hp = base;
        if (r.edit != nullptr) r.edit(hp);
        EXPECT_TRUE(build_prompt_canary2(*model, hp, r.source, r.target, r.pnc, {}).empty())
            << r.what;
    }

    // Pieces found by name: a vocabulary without them builds no prompt.
    for (const char* piece : {"<|emo:undefined|>", "\xE2\x96\x81"}) {
        TinyCanary missing;
        missing.without = {piece};
        auto other = load_ok(missing, dir, "missing.gguf");
        ASSERT_NE(other, nullptr);
        Hparams hp = other->hparams;
        hp.single_sp = true;
        EXPECT_TRUE(build_prompt_canary2(*other, hp, en, de, true, {}).empty()) << piece;
    }
}

TEST(CanaryPrompt, TranscriptPrefix) {
    TempDir dir;
    TinyCanary m;
    auto model = load_ok(m, dir);
    ASSERT_NE(model, nullptr);
    std::vector<int32_t> ids = {1};
    // The output vector is replaced rather than appended to: it starts as {1} and comes back empty
    // for a null or an empty prefix.
    EXPECT_EQ(tokenize_prefix(*model, nullptr, "en", ids), TALVO_STATUS_OK);
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(tokenize_prefix(*model, "", "en", ids), TALVO_STATUS_OK);
    EXPECT_TRUE(ids.empty());

    // "en" owns [16, 24): ▁a ▁b c d e f g h; "de" owns [24, 32): ▁a ▁x y z w v u t.
    struct Row {
        const char* text;
        const char* language;
        std::vector<int32_t> ids;
    };
    // Without single_sp the text is split on spaces and each word is tokenized only within its
    // language's id range: "ac" is ▁a c = 16, 18 and "bd" is ▁b d = 17, 19.
    const Row rows[] = {
        {"ac bd", "en", {16, 18, 17, 19}},
        {"   ac    bd  ", "en", {16, 18, 17, 19}},  // spaces collapsed, ends dropped
        {"ay", "de", {24, 26}},
        {"ax", "en", {16, 0}},  // "x" is not in the English range: the unknown piece
    };
    for (const Row& r : rows) {
        EXPECT_EQ(tokenize_prefix(*model, r.text, r.language, ids), TALVO_STATUS_OK) << r.text;
        EXPECT_EQ(ids, r.ids) << r.text;
    }

    {
        LogCapture log;
        // Control-token text inside a prefix is refused with INVALID_ARGUMENT, and the log names
        // the token.
        EXPECT_EQ(tokenize_prefix(*model, "a <|pnc|>", "en", ids), TALVO_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(log.contains("prefix contains the control token \"<|pnc|>\""));
    }
    {
        LogCapture log;
        // A language without a range gives UNSUPPORTED_LANGUAGE, logged at error level.
        EXPECT_EQ(tokenize_prefix(*model, "ac", "fr", ids), TALVO_STATUS_UNSUPPORTED_LANGUAGE);
        EXPECT_TRUE(
            log.contains("canary run: no tokenizer for prefix language 'fr'", TALVO_LOG_ERROR));
    }

    // A code listed twice takes the later range.
    Hparams& hp = model->hparams;
    // Codes, offsets and sizes are parallel lists; the second "en" maps to [24, 32), so "ay" comes
    // out as the "de" pieces 24 and 26.
    hp.lang_codes = {"en", "de", "en"};
    hp.lang_offsets = {16, 24, 24};
    hp.lang_sizes = {8, 8, 8};
    EXPECT_EQ(tokenize_prefix(*model, "ay", "en", ids), TALVO_STATUS_OK);
    EXPECT_EQ(ids, (std::vector<int32_t>{24, 26}));

    // Ranges near the int32 limit are summed in 64 bits and clamped.
    hp.lang_codes = {"en"};
    // The offset INT32_MAX - 1 plus size INT32_MAX would overflow 32 bits; after clamping, the
    // range holds none of the tiny vocabulary's pieces, so the whole word "ac" becomes the single
    // unknown id 0.
    hp.lang_offsets = {INT32_MAX - 1};
    hp.lang_sizes = {INT32_MAX};
    EXPECT_EQ(tokenize_prefix(*model, "ac", "en", ids), TALVO_STATUS_OK);
    EXPECT_EQ(ids, (std::vector<int32_t>{0}));
    // The start is clamped at 0: -8 + 32 = 24 gives [0, 24), which covers the "en" pieces 16 to
    // 23, so "ac" is 16, 18 again.
    hp.lang_offsets = {-8};
    hp.lang_sizes = {32};  // [0, 24)
    EXPECT_EQ(tokenize_prefix(*model, "ac", "en", ids), TALVO_STATUS_OK);
    EXPECT_EQ(ids, (std::vector<int32_t>{16, 18}));

    // No sub-vocabulary at all.
    hp.lang_codes.clear();
    hp.lang_offsets.clear();
    hp.lang_sizes.clear();
    {
        LogCapture log;
        EXPECT_EQ(tokenize_prefix(*model, "ac", "en", ids), TALVO_STATUS_UNSUPPORTED_LANGUAGE);
        EXPECT_TRUE(log.contains("canary run: no tokenizer for prefix language 'en'"));
    }

    // One SentencePiece model: the whole vocabulary, spaces kept as they are.
    hp.single_sp = true;
    // Under single_sp the whole vocabulary is used whatever the language, even "fr", a leading
    // space stays as its own piece ahead of 16 and 18, and "xy" can use the "de" pieces 25 and 26.
    EXPECT_EQ(tokenize_prefix(*model, " ac", "fr", ids), TALVO_STATUS_OK);
    EXPECT_EQ(ids, (std::vector<int32_t>{m.id("\xE2\x96\x81"), 16, 18}));
    EXPECT_EQ(tokenize_prefix(*model, "xy", "en", ids), TALVO_STATUS_OK);
    EXPECT_EQ(ids, (std::vector<int32_t>{25, 26}));
}

TEST(CanaryPrompt, ValidationFitsThePromptIntoTheContext) {
    TempDir dir;
    TinyCanary m;
    m.max_seq_len = 448;
    auto model = load_ok(m, dir);
    ASSERT_NE(model, nullptr);

    struct ContextRow {
        int32_t max_position, n_ctx, context;
    };
    // The limit is max_position when it is positive and 1024 otherwise, and a positive n_ctx below
    // that limit lowers it: 448 with n_ctx 100 gives 100, and -3 with n_ctx 50 gives 50.
    const ContextRow contexts[] = {
        {448, 0, 448}, {448, 2000, 448}, {448, 100, 100},
        {0, 0, 1024},  {0, 2000, 1024},  {-3, 50, 50},
    };
    for (const ContextRow& r : contexts) {
        Hparams hp;
        hp.max_position = r.max_position;
        EXPECT_EQ(decoder_context(hp, r.n_ctx), r.context);
    }

    talvo_session_params sp;
    talvo_session_params_init(&sp);
    struct Row {
        const char* what;
        int32_t n_ctx;
        int task;
        const char* language;
        const char* target;
        std::string prefix;
        talvo_status status;
        const char* message;
    };
    // With the nine-id canary2 prompt, 439 one-id words fill the 448-token context exactly and 440
    // exceed it by one.
    const std::string fits = repeat("a", 439), too_long = repeat("a", 440);
    // n_ctx 100 leaves room for 91 prefix ids. With no prefix the check passes even at n_ctx 5,
    // below the nine ids. A translation tokenizes the prefix in the target's range, and
    // recognition in the source's range.
    const Row rows[] = {
        {"439 + 9 = 448", 0, 0, nullptr, nullptr, fits, TALVO_STATUS_OK, nullptr},
        {"440 + 9 = 449", 0, 0, nullptr, nullptr, too_long, TALVO_STATUS_INVALID_ARGUMENT,
         "canary run: a 449-token decoder prompt does not fit the 448-token decoder context; "
         "shorten the transcript prefix or raise talvo_session_params.n_ctx"},
        {"n_ctx above max_position", 2000, 0, nullptr, nullptr, too_long,
         TALVO_STATUS_INVALID_ARGUMENT, "a 449-token decoder prompt does not fit the 448-token"},
        {"n_ctx 100 fits 91", 100, 0, nullptr, nullptr, repeat("a", 91), TALVO_STATUS_OK, nullptr},
        {"n_ctx 100 refuses 92", 100, 0, nullptr, nullptr, repeat("a", 92),
         TALVO_STATUS_INVALID_ARGUMENT, "a 101-token decoder prompt does not fit the 100-token"},
        {"no prefix", 5, 0, nullptr, nullptr, "", TALVO_STATUS_OK, nullptr},
        {"translation: the target's range", 0, 1, "en", "fr", "ac",
         TALVO_STATUS_UNSUPPORTED_LANGUAGE, "no tokenizer for prefix language 'fr'"},
        {"recognition ignores the target", 0, 0, "en", "fr", "ac", TALVO_STATUS_OK, nullptr},
        {"recognition: the language's range", 0, 0, "fr", nullptr, "ac",
         TALVO_STATUS_UNSUPPORTED_LANGUAGE, "no tokenizer for prefix language 'fr'"},
        {"control token", 0, 0, nullptr, nullptr, "a <|en|>", TALVO_STATUS_INVALID_ARGUMENT,
         "prefix contains the control token"},
    };
    for (const Row& r : rows) {
        sp.n_ctx = r.n_ctx;
        talvo_session* raw = nullptr;
        // Each row opens a new session because n_ctx is a session parameter.
        ASSERT_EQ(init_context(model.get(), &sp, &raw), TALVO_STATUS_OK);
        std::unique_ptr<talvo_session> session(raw);
        const talvo_run_params p =
            params(r.task, r.language, r.target, 0, r.prefix.empty() ? nullptr : r.prefix.c_str());
        LogCapture log;
        EXPECT_EQ(validate_run_params(session.get(), &p), r.status) << r.what;
        if (r.message != nullptr) {
            EXPECT_TRUE(log.contains(r.message)) << r.what << log.dump();
        }
    }

    // Nothing to check: no session, no parameters, or the "canary" format.
    const talvo_run_params long_prefix = params(0, nullptr, nullptr, 0, too_long.c_str());
    EXPECT_EQ(validate_run_params(nullptr, &long_prefix), TALVO_STATUS_OK);
    sp.n_ctx = 0;
    talvo_session* raw = nullptr;
    ASSERT_EQ(init_context(model.get(), &sp, &raw), TALVO_STATUS_OK);
    std::unique_ptr<talvo_session> session(raw);
    EXPECT_EQ(validate_run_params(session.get(), nullptr), TALVO_STATUS_OK);
    model->hparams.prompt_format = "canary";
    // After the model's prompt format is changed to "canary", the long prefix passes, because the
    // fit check covers only the canary2 format.
    EXPECT_EQ(validate_run_params(session.get(), &long_prefix), TALVO_STATUS_OK);
    // With single_sp the prompt has one more id.
    model->hparams.prompt_format = "canary2";
    model->hparams.single_sp = true;
    // single_sp adds one id, so 438 words plus ten ids fill 448, and 439 words no longer fit.
    const std::string fits_single = repeat("a", 438);
    const talvo_run_params single = params(0, nullptr, nullptr, 0, fits_single.c_str());
    EXPECT_EQ(validate_run_params(session.get(), &single), TALVO_STATUS_OK);
    const talvo_run_params single_long = params(0, nullptr, nullptr, 0, fits.c_str());
    EXPECT_EQ(validate_run_params(session.get(), &single_long), TALVO_STATUS_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace talvo::canary
