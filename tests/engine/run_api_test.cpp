/*
 * Drives the engine's public run, session and getter entry points against a fake family whose
 * hooks record what they receive. The RunApi fixture installs the fake in SetUp, capturing the
 * params seen by validate_run_params and run, the session flags at run start and the log lines.
 * Each test builds a Rig, which configures a model with word timestamps, languages and translation
 * pairs and opens a session on it. Tests then change params, model capabilities or session fields,
 * call talvo_run or a getter, and compare the status, the log and the fake's call counters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "model.h"
#include "session.h"
#include "support/fake_family.h"
#include "support/log_capture.h"
#include "talvo.h"
#include "text/tokenizer.h"

namespace {

using talvo::test::FakeFamily;
using talvo::test::FakeModel;
using talvo::test::LogCapture;

// A fake model that may carry a tokenizer.
struct TokModel : FakeModel {
    // A NULL tokenizer is what FakeModel gives by default; tests that check control tokens or
    // encode a prompt point tok at a local Tokenizer.
    const talvo::Tokenizer* tokenizer() const override { return tok; }
    const talvo::Tokenizer* tok = nullptr;
};

// A model of word-level timestamps that translates en to fr or de, with an
// ASR session on it.
struct Rig {
    // The model accepts en and de as source languages and fr and de as targets, but only the pairs
    // en>fr and en>de, so de>fr is refused even though both languages are listed. load_us of 2500
    // becomes the 2.5 ms load time read in Timings.
    explicit Rig(FakeFamily& fake) : model(std::make_unique<TokModel>()) {
        model->descriptor = &fake.descriptor;
        model->roles = TALVO_ROLE_ASR;
        model->variant = "fake-v1";
        model->load_us = 2500;
        model->capabilities.timestamps = TALVO_TIMESTAMPS_WORD;
        model->capabilities.translate = 1;
        talvo::set_model_languages(model.get(), {"en", "de"});
        talvo::set_translation_targets(model.get(), {"fr", "de"});
        talvo::set_translation_pairs(model.get(), {"en>fr", "en>de"});
        // The session opens with default params; the fake must already be installed, which the
        // fixture's SetUp does before any test body builds a Rig.
        EXPECT_EQ(talvo_session_init(model.get(), nullptr, &session), TALVO_STATUS_OK);
    }
    // The destructor body runs before the members are destroyed, so the session is freed while the
    // model it refers to still exists.
    ~Rig() { talvo_session_free(session); }

    // Features are OR-ed in, so a row can add several bits without losing those already set.
    void add_features(uint64_t bits) { model->capabilities.features |= bits; }

    talvo_status run(const talvo_run_params* p) {
        // Passes the Rig's own audio, so every run starts from finite, non-empty samples and
        // passes the argument checks.
        return talvo_run(session, audio.data(), static_cast<int>(audio.size()), p);
    }

    std::unique_ptr<TokModel> model;
    talvo_session* session = nullptr;
    // 1600 samples, all finite, so the audio never triggers the NaN or infinity check.
    std::vector<float> audio = std::vector<float>(1600, 0.125f);
};

class RunApi : public ::testing::Test {
protected:
    // The fake accepts only the WHISPER_RUN extension in the run slot, which is what the extension
    // rows of ChecksInOrder rely on.
    void SetUp() override {
        fake.with_validate_run_params = true;
        fake.with_accepts_ext_kind = true;
        fake.accepts_ext_kind = [](const talvo_model*, int slot, uint32_t kind) {
            return slot == TALVO_EXT_SLOT_RUN && kind == TALVO_EXT_WHISPER_RUN;
        };
        // Copies the params the family is asked to validate and answers with validate_status,
        // which a row may set to make the family refuse.
        fake.validate_run_params = [this](talvo_session*, const talvo_run_params* p) {
            validated = *p;
            return validate_status;
        };
        // Records the params and their address, and the session flags as they stand when the
        // family's run begins; run_hook, when set, replaces the default result of "fake text".
        fake.run = [this](talvo_session* s, const float*, int, const talvo_run_params* p) {
            seen = *p;
            seen_ptr = p;
            // The order is has_result, hit_limit, repetition, aborted, matching the expectation in
            // StartedRunResetsStateAndAlwaysEnds.
            state_at_run = {s->has_result, s->hit_limit, s->repetition, s->aborted};
            if (run_hook) return run_hook(s);
            s->text = "fake text";
            s->has_result = 1;
            return TALVO_STATUS_OK;
        };
        // The with_ flags and hooks are set before install; StartedRunResetsStateAndAlwaysEnds
        // changes with_run and installs again for the change to apply.
        fake.install();
    }

    // Error lines are compared whole, so each refused check must log exactly one line or none.
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (const auto& l : log.lines())
            if (l.level == TALVO_LOG_ERROR) out.push_back(l.text);
        return out;
    }
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& l : log.lines())
            if (l.level == TALVO_LOG_WARN) out.push_back(l.text);
        return out;
    }

    LogCapture log;
    FakeFamily fake;
    talvo_status validate_status = TALVO_STATUS_OK;
    // Value-initialised so a test that reads these before a run sees zeros, not indeterminate
    // bytes.
    talvo_run_params validated{};
    talvo_run_params seen{};
    const talvo_run_params* seen_ptr = nullptr;
    // Empty until the first run that reaches the family.
    std::vector<int> state_at_run;
    std::function<talvo_status(talvo_session*)> run_hook;
};

// A fresh default record, as a caller would get from talvo_run_params_init.
talvo_run_params defaults() {
    talvo_run_params p;
    talvo_run_params_init(&p);
    return p;
}

// The checks of a run in their order: each row changes the defaults, the model
// or the session and names the status and the one error line (if any).
TEST_F(RunApi, ChecksInOrder) {
    // Static storage lets the capture-less row lambdas below take these addresses without
    // capturing anything.
    static talvo_whisper_run_ext whrn;
    talvo_whisper_run_ext_init(&whrn);
    // A header of 8 bytes is too short to hold both size and kind, so it fails on size; other has
    // a full header but a kind the fake does not accept.
    static talvo_ext_header tiny{8, TALVO_EXT_WHISPER_RUN};
    static talvo_ext_header other{24, TALVO_EXT_PARAKEET_STREAM};
    // Two entries, the second NULL, to reach the per-entry check once the count and pointer pass.
    static const char* const two_null[] = {"a", nullptr};

    using Setup = std::function<void(talvo_run_params&, Rig&)>;
    struct Row {
        const char* what;
        Setup setup;
        talvo_status status;
        const char* error;  // exact level-3 line, or nullptr for none
    };
    // A local copy that the [=] lambdas capture by value.
    const uint64_t instruct = TALVO_FEATURE_INSTRUCT;
    // Rows follow the engine's checks in order, and neighbouring rows pin the precedence.
    // Timestamps NONE is refused when the capability is 1 yet accepted when it is 0, an unlisted
    // language is reported before a missing translate capability, a target language is ignored
    // unless the task is translate, and an empty transcript prefix counts as none.
    const Row rows[] = {
        {"defaults", [](auto&, auto&) {}, TALVO_STATUS_OK, nullptr},
        {"struct_size 67", [](auto& p, auto&) { p.struct_size = 67; }, TALVO_STATUS_BAD_STRUCT_SIZE,
         nullptr},
        {"active stream", [](auto&, Rig& r) { r.session->stream_state = 1; },
         TALVO_STATUS_INVALID_ARGUMENT, nullptr},
        {"accepted extension", [](auto& p, auto&) { p.extension = &whrn; }, TALVO_STATUS_OK,
         nullptr},
        {"extension of 8 bytes", [](auto& p, auto&) { p.extension = &tiny; },
         TALVO_STATUS_BAD_STRUCT_SIZE, nullptr},
        {"extension of another kind", [](auto& p, auto&) { p.extension = &other; },
         TALVO_STATUS_INVALID_ARGUMENT, nullptr},
        {"task 3", [](auto& p, auto&) { p.task = 3; }, TALVO_STATUS_INVALID_ARGUMENT, nullptr},
        {"timestamps 5", [](auto& p, auto&) { p.timestamps = 5; }, TALVO_STATUS_INVALID_ARGUMENT,
         nullptr},
        {"pnc -1", [](auto& p, auto&) { p.pnc = -1; }, TALVO_STATUS_INVALID_ARGUMENT, nullptr},
        {"itn 3", [](auto& p, auto&) { p.itn = 3; }, TALVO_STATUS_INVALID_ARGUMENT, nullptr},
        {"diarize -2", [](auto& p, auto&) { p.diarize = -2; }, TALVO_STATUS_INVALID_ARGUMENT,
         nullptr},
        {"timestamps 0 on capability 1",
         [](auto& p, Rig& r) {
             p.timestamps = TALVO_TIMESTAMPS_NONE;
             r.model->capabilities.timestamps = 1;
         },
         TALVO_STATUS_UNSUPPORTED_TIMESTAMPS, nullptr},
        {"timestamps 0 on capability 0",
         [](auto& p, Rig& r) {
             p.timestamps = TALVO_TIMESTAMPS_NONE;
             r.model->capabilities.timestamps = 0;
         },
         TALVO_STATUS_OK, nullptr},
        {"token timestamps on a word model",
         [](auto& p, auto&) { p.timestamps = TALVO_TIMESTAMPS_TOKEN; },
         TALVO_STATUS_UNSUPPORTED_TIMESTAMPS, nullptr},
        {"word timestamps on a word model",
         [](auto& p, auto&) { p.timestamps = TALVO_TIMESTAMPS_WORD; }, TALVO_STATUS_OK, nullptr},
        {"auto timestamps on capability 7",
         [](auto&, Rig& r) { r.model->capabilities.timestamps = 7; }, TALVO_STATUS_OK, nullptr},
        {"unlisted language", [](auto& p, auto&) { p.language = "xx"; },
         TALVO_STATUS_UNSUPPORTED_LANGUAGE, nullptr},
        {"unlisted language before translate capability",
         [](auto& p, Rig& r) {
             p.task = TALVO_TASK_TRANSLATE;
             p.language = "xx";
             r.model->capabilities.translate = 0;
         },
         TALVO_STATUS_UNSUPPORTED_LANGUAGE, nullptr},
        {"translate without capability",
         [](auto& p, Rig& r) {
             p.task = TALVO_TASK_TRANSLATE;
             p.language = "en";
             r.model->capabilities.translate = 0;
         },
         TALVO_STATUS_UNSUPPORTED_TASK, nullptr},
        {"unlisted target",
         [](auto& p, auto&) {
             p.task = TALVO_TASK_TRANSLATE;
             p.target_language = "es";
         },
         TALVO_STATUS_UNSUPPORTED_LANGUAGE, nullptr},
        {"target ignored without translate", [](auto& p, auto&) { p.target_language = "es"; },
         TALVO_STATUS_OK, nullptr},
        {"refused pair",
         [](auto& p, auto&) {
             p.task = TALVO_TASK_TRANSLATE;
             p.language = "de";
             p.target_language = "fr";
         },
         TALVO_STATUS_UNSUPPORTED_LANGUAGE, nullptr},
        {"allowed pair",
         [](auto& p, auto&) {
             p.task = TALVO_TASK_TRANSLATE;
             p.language = "en";
             p.target_language = "fr";
         },
         TALVO_STATUS_OK, nullptr},
        {"negative vocabulary count", [](auto& p, auto&) { p.n_vocabulary = -1; },
         TALVO_STATUS_INVALID_ARGUMENT,
         "talvo_run: vocabulary is NULL or n_vocabulary is negative"},
        {"NULL vocabulary", [](auto& p, auto&) { p.n_vocabulary = 2; },
         TALVO_STATUS_INVALID_ARGUMENT,
         "talvo_run: vocabulary is NULL or n_vocabulary is negative"},
        {"NULL vocabulary entry",
         [](auto& p, auto&) {
             p.vocabulary = two_null;
             p.n_vocabulary = 2;
         },
         TALVO_STATUS_INVALID_ARGUMENT, "talvo_run: vocabulary has a NULL entry"},
        {"prefix without the feature", [](auto& p, auto&) { p.transcript_prefix = "so"; },
         TALVO_STATUS_INVALID_ARGUMENT,
         "talvo_run: this model does not support a transcript prefix "
         "(TALVO_FEATURE_TRANSCRIPT_PREFIX)"},
        {"empty prefix without the feature", [](auto& p, auto&) { p.transcript_prefix = ""; },
         TALVO_STATUS_OK, nullptr},
        {"prefix with the feature",
         [](auto& p, Rig& r) {
             p.transcript_prefix = "so";
             r.add_features(TALVO_FEATURE_TRANSCRIPT_PREFIX);
         },
         TALVO_STATUS_OK, nullptr},
        {"instruct without the feature", [](auto& p, auto&) { p.task = TALVO_TASK_INSTRUCT; },
         TALVO_STATUS_UNSUPPORTED_TASK,
         "talvo_run: this model does not support TALVO_TASK_INSTRUCT (TALVO_FEATURE_INSTRUCT)"},
        {"instruct with an empty prompt",
         [=](auto& p, Rig& r) {
             p.task = TALVO_TASK_INSTRUCT;
             p.prompt = "";
             r.add_features(instruct);
         },
         TALVO_STATUS_INVALID_ARGUMENT,
         "talvo_run: TALVO_TASK_INSTRUCT requires a non-empty prompt"},
        {"instruct with a target",
         [=](auto& p, Rig& r) {
             p.task = TALVO_TASK_INSTRUCT;
             p.prompt = "summarise";
             p.target_language = "fr";
             r.add_features(instruct);
         },
         TALVO_STATUS_INVALID_ARGUMENT,
         "talvo_run: TALVO_TASK_INSTRUCT does not take a target_language"},
        {"instruct with segment timestamps",
         [=](auto& p, Rig& r) {
             p.task = TALVO_TASK_INSTRUCT;
             p.prompt = "summarise";
             p.timestamps = TALVO_TIMESTAMPS_SEGMENT;
             r.add_features(instruct);
         },
         TALVO_STATUS_INVALID_ARGUMENT,
         "talvo_run: TALVO_TASK_INSTRUCT supports timestamps NONE or AUTO only"},
        {"instruct with a prefix",
         [=](auto& p, Rig& r) {
             p.task = TALVO_TASK_INSTRUCT;
             p.prompt = "summarise";
             p.transcript_prefix = "so";
             r.add_features(instruct | TALVO_FEATURE_TRANSCRIPT_PREFIX);
         },
         TALVO_STATUS_INVALID_ARGUMENT,
         "talvo_run: a transcript prefix is not supported with TALVO_TASK_INSTRUCT"},
        {"instruct",
         [=](auto& p, Rig& r) {
             p.task = TALVO_TASK_INSTRUCT;
             p.prompt = "summarise";
             p.timestamps = TALVO_TIMESTAMPS_NONE;
             r.add_features(instruct);
         },
         TALVO_STATUS_OK, nullptr},
        {"family refuses", [this](auto&, auto&) { validate_status = TALVO_STATUS_AUDIO_TOO_LONG; },
         TALVO_STATUS_AUDIO_TOO_LONG, nullptr},
    };
    // Each row gets a fresh Rig, default params and cleared counters, so a capability or
    // validate_status set by one row cannot leak into the next.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        validate_status = TALVO_STATUS_OK;
        fake.calls = {};
        Rig rig(fake);
        talvo_run_params p = defaults();
        row.setup(p, rig);
        // The log is cleared after setup, so only lines from the run itself are compared.
        log.clear();
        EXPECT_EQ(rig.run(&p), row.status);
        if (row.error != nullptr) {
            EXPECT_EQ(errors(), std::vector<std::string>{row.error});
        } else {
            EXPECT_EQ(errors(), std::vector<std::string>{});
        }
        // Only rows that pass every engine check reach the family's validate; AUDIO_TOO_LONG is
        // the family's own refusal, so validate ran but run did not.
        const bool reached_family =
            row.status == TALVO_STATUS_OK || row.status == TALVO_STATUS_AUDIO_TOO_LONG;
        EXPECT_EQ(fake.calls.validate_run_params, reached_family ? 1 : 0);
        EXPECT_EQ(fake.calls.run, row.status == TALVO_STATUS_OK ? 1 : 0);
        // after_run is expected once for each call of the family's run, and never when the run is
        // refused earlier.
        EXPECT_EQ(fake.calls.after_run, fake.calls.run);
    }
}

// Argument checks that refuse a run without touching the session: NULL session, non-finite
// samples, zero samples and NULL audio.
TEST_F(RunApi, ArgumentChecks) {
    std::vector<float> bad(16, 0.0f);
    bad[7] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> good(16, 0.0f);
    // A NULL session is refused whether or not the audio is valid.
    EXPECT_EQ(talvo_run(nullptr, bad.data(), 16, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(talvo_run(nullptr, good.data(), 16, nullptr), TALVO_STATUS_INVALID_ARGUMENT);

    Rig rig(fake);
    ASSERT_EQ(rig.run(nullptr), TALVO_STATUS_OK);
    // One entry is added so the test can see whether the refused calls clear batch_results.
    rig.session->batch_results.emplace_back();
    // Positive and negative infinity and a negative NaN are each caught at index 7, so the scan
    // covers more than the first sample.
    for (float v : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::quiet_NaN()}) {
        bad[7] = v;
        EXPECT_EQ(talvo_run(rig.session, bad.data(), 16, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    }
    EXPECT_EQ(talvo_run(rig.session, good.data(), 0, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(talvo_run(rig.session, nullptr, 16, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    // None of these touched the batch results or the previous result.
    EXPECT_EQ(rig.session->batch_results.size(), 1u);
    // The earlier result stays readable after each argument-level refusal.
    EXPECT_STREQ(talvo_full_text(rig.session), "fake text");
    EXPECT_EQ(fake.calls.run, 1);
}

// Unlike the argument checks, a refusal at the parameter checks empties batch_results, while the
// previous text stays readable.
TEST_F(RunApi, RefusedRunKeepsResultButEmptiesBatchResults) {
    Rig rig(fake);
    ASSERT_EQ(rig.run(nullptr), TALVO_STATUS_OK);
    rig.session->batch_results.emplace_back();
    talvo_run_params p = defaults();
    // pnc -1 is outside the accepted range, so the run stops at parameter validation.
    p.pnc = -1;
    EXPECT_EQ(rig.run(&p), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(talvo_full_text(rig.session), "fake text");
    EXPECT_TRUE(rig.session->batch_results.empty());
}

// Once a run reaches the family, the session's flags and mel time are reset before the family
// runs, and after_run is called whatever the outcome.
TEST_F(RunApi, StartedRunResetsStateAndAlwaysEnds) {
    Rig rig(fake);
    talvo_session* s = rig.session;
    auto dirty = [&] {
        s->has_result = 1;
        s->hit_limit = 1;
        s->repetition = 1;
        s->aborted = 1;
        s->mel_us = 5;
    };
    dirty();
    ASSERT_EQ(rig.run(nullptr), TALVO_STATUS_OK);
    // The four flags set by dirty all read 0 when the family's run begins.
    EXPECT_EQ(state_at_run, (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(s->mel_us, 0);
    EXPECT_EQ(fake.calls.after_run, 1);

    struct Row {
        std::function<talvo_status(talvo_session*)> hook;
        talvo_status status;
        const char* error;
    };
    // A runtime_error becomes BACKEND_ERROR with its message in the log, bad_alloc becomes
    // OUT_OF_MEMORY, and a returned ABORTED passes through without an error line.
    const Row rows[] = {
        {[](talvo_session*) -> talvo_status { throw std::runtime_error("decoder broke"); },
         TALVO_STATUS_BACKEND_ERROR, "talvo_run: caught backend exception: decoder broke"},
        {[](talvo_session*) -> talvo_status { throw std::bad_alloc(); }, TALVO_STATUS_OUT_OF_MEMORY,
         "talvo_run: out of memory"},
        {[](talvo_session*) { return TALVO_STATUS_ABORTED; }, TALVO_STATUS_ABORTED, nullptr},
    };
    int expected_after_runs = 1;
    for (const Row& row : rows) {
        run_hook = row.hook;
        dirty();
        log.clear();
        EXPECT_EQ(rig.run(nullptr), row.status);
        // after_run is counted once per started run, including runs that throw.
        EXPECT_EQ(fake.calls.after_run, ++expected_after_runs);
        // has_result is 0 even when the hook throws before writing anything, because the reset
        // happens before the family runs.
        EXPECT_EQ(s->has_result, 0);  // the old result was dropped when the run started
        if (row.error != nullptr) {
            EXPECT_EQ(errors(), std::vector<std::string>{row.error});
        }
    }

    // A table without a run entry still ends the started run.
    fake.with_run = false;
    fake.install();
    EXPECT_EQ(rig.run(nullptr), TALVO_STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(fake.calls.after_run, ++expected_after_runs);
}

// Options the model cannot control produce one warning each and do not stop the run. In these rows
// 2 reads as ON and 1 as OFF, and 0 gives no warning at all.
TEST_F(RunApi, WarningsForUncontrolledOptions) {
    Rig rig(fake);
    talvo_run_params p = defaults();
    p.pnc = 2;
    p.itn = 1;
    p.diarize = 2;
    ASSERT_EQ(rig.run(&p), TALVO_STATUS_OK);
    const std::vector<std::string> want = {
        "talvo_run: caller requested pnc=ON but model 'fake_family' (variant 'fake-v1') does not "
        "support pnc control; output will use the model's default behavior. Use "
        "talvo_model_supports(model, TALVO_FEATURE_PNC) to pre-check.",
        "talvo_run: caller requested itn=OFF but model 'fake_family' (variant 'fake-v1') does not "
        "support itn control; output will use the model's default behavior. Use "
        "talvo_model_supports(model, TALVO_FEATURE_ITN) to pre-check.",
        "talvo_run: caller requested diarize=ON but model 'fake_family' (variant 'fake-v1') does "
        "not support diarization control; output will use the model's default behavior. Use "
        "talvo_model_supports(model, TALVO_FEATURE_DIARIZATION) to pre-check.",
    };
    EXPECT_EQ(warnings(), want);
    EXPECT_EQ(seen.pnc, 2);  // the run continues with the options unchanged

    log.clear();
    // An empty variant is shown as '(unknown)'; with itn and diarize back to 0, pnc gives the only
    // warning.
    rig.model->variant.clear();
    p.itn = 0;
    p.diarize = 0;
    ASSERT_EQ(rig.run(&p), TALVO_STATUS_OK);
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_NE(warnings()[0].find("model 'fake_family' (variant '(unknown)')"), std::string::npos);

    log.clear();
    // Once the model has the PNC, ITN and diarization features, the same requests produce no
    // warnings.
    rig.add_features(TALVO_FEATURE_PNC | TALVO_FEATURE_ITN | TALVO_FEATURE_DIARIZATION);
    p.itn = 2;
    p.diarize = 1;
    ASSERT_EQ(rig.run(&p), TALVO_STATUS_OK);
    EXPECT_TRUE(warnings().empty());
}

// The family sees an adjusted copy of the params. Vocabulary and prompt are dropped with one
// warning each when the feature is missing, and an empty prefix becomes NULL without a warning.
TEST_F(RunApi, FamilySeesTheAdjustedCopy) {
    Rig rig(fake);
    const char* const terms[] = {"alpha", "beta", "gamma"};
    talvo_run_params p = defaults();
    p.vocabulary = terms;
    p.n_vocabulary = 3;
    p.prompt = "earlier text";
    p.transcript_prefix = "";
    ASSERT_EQ(rig.run(&p), TALVO_STATUS_OK);
    EXPECT_EQ(warnings(),
              (std::vector<std::string>{
                  "talvo_run: model 'fake_family' does not support vocabulary; ignoring 3 "
                  "term(s). Use talvo_model_supports(model, TALVO_FEATURE_VOCABULARY) to "
                  "pre-check.",
                  "talvo_run: model 'fake_family' has no context-prompt slot; ignoring prompt. "
                  "Use talvo_model_supports(model, TALVO_FEATURE_CONTEXT_PROMPT) to pre-check, "
                  "or TALVO_TASK_INSTRUCT on models with TALVO_FEATURE_INSTRUCT."}));
    // validate and run both receive the adjusted copy, not the caller's values.
    for (const talvo_run_params* q : {&seen, &validated}) {
        EXPECT_EQ(q->vocabulary, nullptr);
        EXPECT_EQ(q->n_vocabulary, 0);
        EXPECT_EQ(q->prompt, nullptr);
        EXPECT_EQ(q->transcript_prefix, nullptr);
    }
    // The family gets another address, never the caller's record.
    EXPECT_NE(seen_ptr, &p);
    EXPECT_EQ(p.n_vocabulary, 3);  // the caller's record is never written

    // With the features the texts reach the family; an empty prompt becomes NULL.
    log.clear();
    rig.add_features(TALVO_FEATURE_VOCABULARY | TALVO_FEATURE_CONTEXT_PROMPT);
    ASSERT_EQ(rig.run(&p), TALVO_STATUS_OK);
    EXPECT_TRUE(warnings().empty());
    EXPECT_EQ(seen.vocabulary, terms);
    EXPECT_EQ(seen.n_vocabulary, 3);
    EXPECT_EQ(seen.prompt, p.prompt);
    // With the feature present, an empty prompt still reaches the family as NULL.
    p.prompt = "";
    ASSERT_EQ(rig.run(&p), TALVO_STATUS_OK);
    EXPECT_EQ(seen.prompt, nullptr);
}

// A record of the oldest layout, 68 bytes, is overlaid on the defaults; the copy the family sees
// has the full struct_size and defaults in every field past byte 68.
TEST_F(RunApi, ShortRecordIsOverlaidOnDefaults) {
    Rig rig(fake);
    rig.add_features(TALVO_FEATURE_CONTEXT_PROMPT);
    // A record of the oldest layout: bytes past 68 belong to someone else.
    talvo_run_params p;
    std::memset(static_cast<void*>(&p), 0x5A, sizeof p);
    // init runs first so bytes 0 to 67 hold defaults, then the tail is overwritten again with 0x5A
    // to stand for memory the caller does not own.
    talvo_run_params_init(&p);
    p.struct_size = 68;
    p.timestamps = TALVO_TIMESTAMPS_WORD;
    p.family_option = 7;
    std::memset(reinterpret_cast<char*>(&p) + 68, 0x5A, sizeof p - 68);
    ASSERT_EQ(rig.run(&p), TALVO_STATUS_OK);
    // The family works from an engine copy, so the 0x5A bytes past 68 are never read as params.
    EXPECT_NE(seen_ptr, &p);
    EXPECT_EQ(seen.struct_size, sizeof(talvo_run_params));
    EXPECT_EQ(seen.timestamps, TALVO_TIMESTAMPS_WORD);
    EXPECT_EQ(seen.family_option, 7);
    EXPECT_EQ(seen.vocabulary, nullptr);
    EXPECT_EQ(seen.n_vocabulary, 0);
    EXPECT_EQ(seen.prompt, nullptr);
    EXPECT_EQ(seen.transcript_prefix, nullptr);

    // A larger record is read up to this version's size.
    std::vector<unsigned char> big(200, 0);
    talvo_run_params q = defaults();
    q.struct_size = big.size();
    std::memcpy(big.data(), &q, sizeof q);
    ASSERT_EQ(rig.run(reinterpret_cast<const talvo_run_params*>(big.data())), TALVO_STATUS_OK);
    EXPECT_EQ(seen.struct_size, sizeof(talvo_run_params));
}

// Prompting texts that contain a control token of the model's tokenizer are refused before the
// family's validate runs. In this vocabulary "<eos>" (id 1) and "<|im_start|>" (id 2) count as
// control tokens, while "[tag]" and "<b>" pass.
TEST_F(RunApi, ControlTokensAreRefused) {
    talvo::Tokenizer tok;
    ASSERT_EQ(tok.load_raw_vocab({"a", "<eos>", "<|im_start|>", "[tag]", "b"}, -1, -1, 1, -1),
              TALVO_STATUS_OK);
    const char* const marker_terms[] = {"fine", "<|im_start|>"};
    struct Row {
        const char* what;
        std::function<void(talvo_run_params&)> setup;
        talvo_status status;
        const char* error;
    };
    // The expected error lines carry no "talvo_run:" prefix and name which text held the token:
    // prompt, vocabulary or prefix.
    const Row rows[] = {
        {"prompt with eos", [](auto& p) { p.prompt = "hi <eos> there"; },
         TALVO_STATUS_INVALID_ARGUMENT,
         "prompt contains the control token \"<eos>\" (id 1); control tokens are not accepted "
         "in prompting text"},
        {"vocabulary with a chat marker",
         [&](auto& p) {
             p.vocabulary = marker_terms;
             p.n_vocabulary = 2;
         },
         TALVO_STATUS_INVALID_ARGUMENT,
         "vocabulary contains the control token \"<|im_start|>\" (id 2); control tokens are not "
         "accepted in prompting text"},
        {"prefix with eos", [](auto& p) { p.transcript_prefix = "<eos>"; },
         TALVO_STATUS_INVALID_ARGUMENT,
         "prefix contains the control token \"<eos>\" (id 1); control tokens are not accepted "
         "in prompting text"},
        {"ordinary bracketed piece", [](auto& p) { p.prompt = "[tag] <b>"; }, TALVO_STATUS_OK,
         nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Rig rig(fake);
        rig.model->tok = &tok;
        // All three prompting features are enabled, so no text is dropped before the control-token
        // check.
        rig.add_features(TALVO_FEATURE_VOCABULARY | TALVO_FEATURE_CONTEXT_PROMPT |
                         TALVO_FEATURE_TRANSCRIPT_PREFIX);
        talvo_run_params p = defaults();
        row.setup(p);
        log.clear();
        fake.calls = {};
        EXPECT_EQ(rig.run(&p), row.status);
        if (row.error != nullptr) {
            EXPECT_EQ(errors(), std::vector<std::string>{row.error});
            EXPECT_EQ(fake.calls.validate_run_params, 0);
        } else {
            EXPECT_TRUE(errors().empty());
        }
    }

    // A prompt the model ignores is dropped before the check.
    Rig rig(fake);
    rig.model->tok = &tok;
    talvo_run_params p = defaults();
    p.prompt = "<eos>";
    EXPECT_EQ(rig.run(&p), TALVO_STATUS_OK);
}

// A family that encodes the prompt meets malformed UTF-8 as an exception; the
// run answers 8 with the exception's text, and the session runs again after.
TEST_F(RunApi, MalformedUtf8PromptIsABackendError) {
    // A vocabulary of two pieces, "a" and "b", with ids 0 and 1.
    talvo::Tokenizer tok;
    ASSERT_EQ(tok.load_raw_vocab({"a", "b"}, -1, -1, -1, -1), TALVO_STATUS_OK);
    Rig rig(fake);
    rig.model->tok = &tok;
    rig.add_features(TALVO_FEATURE_CONTEXT_PROMPT);
    std::vector<int32_t> ids;
    // The hook encodes the prompt the family received, as a family would; malformed text makes
    // encode_prompting_text throw, and talvo_run catches it.
    run_hook = [&](talvo_session* s) {
        const talvo_status st = tok.encode_prompting_text(seen.prompt, ids, "prompt");
        s->has_result = st == TALVO_STATUS_OK ? 1 : 0;
        return st;
    };
    talvo_run_params p = defaults();
    // The prompt ends in a truncated multi-byte sequence, which the tokenizer reports as malformed
    // 3-byte UTF-8.
    p.prompt = "a\xE2\x82";
    EXPECT_EQ(rig.run(&p), TALVO_STATUS_BACKEND_ERROR);
    EXPECT_EQ(errors(), std::vector<std::string>{"talvo_run: caught backend exception: "
                                                 "talvo::unicode: malformed UTF-8 (3-byte)"});
    EXPECT_EQ(rig.session->has_result, 0);

    log.clear();
    p.prompt = "ab";
    // The same session runs again after the backend error, and "ab" encodes to ids 0 and 1.
    EXPECT_EQ(rig.run(&p), TALVO_STATUS_OK);
    EXPECT_EQ(ids, (std::vector<int32_t>{0, 1}));
    EXPECT_TRUE(errors().empty());
}

// ---- Sessions -----------------------------------------------------------------

TEST_F(RunApi, SessionInitChecks) {
    // A bare model outside any Rig, so session init is driven directly with chosen roles and
    // params.
    TokModel model;
    model.descriptor = &fake.descriptor;
    model.roles = TALVO_ROLE_ASR;
    // A non-NULL sentinel, so the test can see the out pointer set to NULL on failure.
    talvo_session* s = reinterpret_cast<talvo_session*>(8);

    // A NULL out pointer is refused before anything else.
    EXPECT_EQ(talvo_session_init(&model, nullptr, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(talvo_session_init(nullptr, nullptr, &s), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);

    struct Row {
        const char* what;
        std::function<void(talvo_session_params&, TokModel&)> setup;
        talvo_status status;
    };
    // Rows are checked against a base of n_threads 2, kv_type 2 and n_ctx 448. kv_type accepts 2
    // but refuses 3 and -1, and a model without the ASR role gives ROLE_NOT_SERVED.
    const Row rows[] = {
        {"defaults", [](auto&, auto&) {}, TALVO_STATUS_OK},
        {"no ASR role", [](auto&, auto& m) { m.roles = TALVO_ROLE_VAD; },
         TALVO_STATUS_ROLE_NOT_SERVED},
        {"struct_size 15", [](auto& p, auto&) { p.struct_size = 15; },
         TALVO_STATUS_BAD_STRUCT_SIZE},
        {"negative threads", [](auto& p, auto&) { p.n_threads = -1; },
         TALVO_STATUS_INVALID_ARGUMENT},
        {"kv_type 3", [](auto& p, auto&) { p.kv_type = 3; }, TALVO_STATUS_INVALID_ARGUMENT},
        {"kv_type -1", [](auto& p, auto&) { p.kv_type = -1; }, TALVO_STATUS_INVALID_ARGUMENT},
        {"negative n_ctx", [](auto& p, auto&) { p.n_ctx = -1; }, TALVO_STATUS_INVALID_ARGUMENT},
        {"negative n_ctx past a 16-byte record",
         [](auto& p, auto&) {
             p.struct_size = 16;
             p.n_ctx = -1;
         },
         TALVO_STATUS_OK},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        model.roles = TALVO_ROLE_ASR;
        talvo_session_params p;
        talvo_session_params_init(&p);
        p.n_threads = 2;
        p.kv_type = 2;
        p.n_ctx = 448;
        row.setup(p, model);
        s = reinterpret_cast<talvo_session*>(8);
        EXPECT_EQ(talvo_session_init(&model, &p, &s), row.status);
        if (row.status == TALVO_STATUS_OK) {
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->n_threads, 2);
            EXPECT_EQ(s->kv_type, 2);
            // n_ctx is taken from the caller only when the record is at least 20 bytes; the
            // 16-byte row leaves it 0.
            EXPECT_EQ(s->n_ctx, p.struct_size >= 20 ? 448 : 0);
            talvo_session_free(s);
        } else {
            EXPECT_EQ(s, nullptr);
        }
    }

    // A failing family leaves no session behind.
    fake.init_context = [](talvo_model* m, const talvo_session_params*, talvo_session** out) {
        auto* fs = new talvo::test::FakeSession();
        fs->model = m;
        *out = fs;
        return TALVO_STATUS_OUT_OF_MEMORY;
    };
    const int destroyed = fake.calls.sessions_destroyed;
    EXPECT_EQ(talvo_session_init(&model, nullptr, &s), TALVO_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(fake.calls.sessions_destroyed, destroyed + 1);

    // An exception from the family's init_context becomes BACKEND_ERROR with its message logged.
    fake.init_context = [](talvo_model*, const talvo_session_params*,
                           talvo_session**) -> talvo_status { throw std::runtime_error("no"); };
    EXPECT_EQ(talvo_session_init(&model, nullptr, &s), TALVO_STATUS_BACKEND_ERROR);
    EXPECT_TRUE(log.contains("talvo_session_init: caught backend exception: no", TALVO_LOG_ERROR));

    fake.with_init_context = false;
    fake.install();
    // With no init_context entry the engine answers NOT_IMPLEMENTED.
    EXPECT_EQ(talvo_session_init(&model, nullptr, &s), TALVO_STATUS_NOT_IMPLEMENTED);
}

// With owns_model set, freeing the session also destroys the model, so the model is created with
// new and not freed by the test.
TEST_F(RunApi, SessionFreeReleasesAnOwnedModel) {
    auto* model = new TokModel();
    model->descriptor = &fake.descriptor;
    model->roles = TALVO_ROLE_ASR;
    talvo_session* s = nullptr;
    ASSERT_EQ(talvo_session_init(model, nullptr, &s), TALVO_STATUS_OK);
    s->owns_model = 1;
    talvo_session_free(s);
    EXPECT_EQ(fake.calls.sessions_destroyed, 1);
    EXPECT_EQ(fake.calls.models_destroyed, 1);
    // Freeing NULL is accepted.
    talvo_session_free(nullptr);
}

// ---- Getters ------------------------------------------------------------------

void fill_result(talvo_session* s) {
    s->text = "hello world";
    s->raw_text = "Hello World";
    s->language = "en";
    s->returned_timestamps = TALVO_TIMESTAMPS_WORD;
    talvo::TokenEntry tok;
    tok.id = 42;
    tok.piece = "hello";
    tok.confidence = 0.75f;
    tok.t0_ms = 10;
    tok.t1_ms = 20;
    tok.word = 0;
    s->tokens = {tok, tok};
    s->words = {{"hello", 10, 20, 0, 0, 1}, {"world", 30, 40, 0, 1, 1}};
    talvo::SegmentEntry seg;
    seg.text = "hello world";
    seg.t0_ms = 10;
    seg.t1_ms = 40;
    seg.n_words = 2;
    seg.n_tokens = 2;
    seg.speaker = 2;
    s->segments = {seg};
    s->speaker_segments = {{0, 500, 1, std::numeric_limits<float>::quiet_NaN()}};
    s->has_result = 1;
}

// A NULL session and a session without a result give empty strings and zero counts.
TEST_F(RunApi, GettersWithoutResult) {
    Rig rig(fake);
    for (const talvo_session* s : {static_cast<const talvo_session*>(nullptr),
                                   static_cast<const talvo_session*>(rig.session)}) {
        EXPECT_STREQ(talvo_full_text(s), "");
        EXPECT_STREQ(talvo_raw_text(s), "");
        EXPECT_STREQ(talvo_detected_language(s), "");
        EXPECT_EQ(talvo_returned_timestamp_kind(s), 0);
        EXPECT_EQ(talvo_n_segments(s), 0);
        EXPECT_EQ(talvo_n_words(s), 0);
        EXPECT_EQ(talvo_n_tokens(s), 0);
        EXPECT_EQ(talvo_n_speaker_segments(s), 0);
    }
    // Entries without has_result are not visible.
    fill_result(rig.session);
    rig.session->has_result = 0;
    EXPECT_EQ(talvo_n_words(rig.session), 0);
    talvo_word w;
    talvo_word_init(&w);
    w.t0_ms = 99;
    EXPECT_EQ(talvo_get_word(rig.session, 0, &w), TALVO_STATUS_OK);
    // The getter overwrites the 99 with 0, so the record is cleared rather than left as the caller
    // set it.
    EXPECT_EQ(w.t0_ms, 0);
    EXPECT_EQ(w.text, nullptr);
}

// Each getter copies its item's fields into the caller's record; string fields point to text equal
// to the session's.
TEST_F(RunApi, GettersCopyTheResult) {
    Rig rig(fake);
    const talvo_session* s = rig.session;
    fill_result(rig.session);
    EXPECT_STREQ(talvo_full_text(s), "hello world");
    EXPECT_STREQ(talvo_raw_text(s), "Hello World");
    EXPECT_STREQ(talvo_detected_language(s), "en");
    EXPECT_EQ(talvo_returned_timestamp_kind(s), TALVO_TIMESTAMPS_WORD);
    EXPECT_EQ(talvo_n_segments(s), 1);
    EXPECT_EQ(talvo_n_words(s), 2);
    EXPECT_EQ(talvo_n_tokens(s), 2);
    EXPECT_EQ(talvo_n_speaker_segments(s), 1);

    talvo_segment seg;
    talvo_segment_init(&seg);
    ASSERT_EQ(talvo_get_segment(s, 0, &seg), TALVO_STATUS_OK);
    EXPECT_EQ(seg.t1_ms, 40);
    EXPECT_EQ(seg.n_words, 2);
    EXPECT_STREQ(seg.text, "hello world");
    EXPECT_EQ(seg.speaker, 2);

    talvo_word w;
    talvo_word_init(&w);
    ASSERT_EQ(talvo_get_word(s, 1, &w), TALVO_STATUS_OK);
    EXPECT_STREQ(w.text, "world");
    EXPECT_EQ(w.t0_ms, 30);
    EXPECT_EQ(w.first_token, 1);

    talvo_token t;
    talvo_token_init(&t);
    ASSERT_EQ(talvo_get_token(s, 0, &t), TALVO_STATUS_OK);
    EXPECT_EQ(t.id, 42);
    EXPECT_FLOAT_EQ(t.confidence, 0.75f);
    EXPECT_EQ(t.word, 0);
    EXPECT_STREQ(t.text, "hello");

    talvo_speaker_segment sp;
    talvo_speaker_segment_init(&sp);
    ASSERT_EQ(talvo_get_speaker_segment(s, 0, &sp), TALVO_STATUS_OK);
    EXPECT_EQ(sp.end_ms, 500);
    EXPECT_EQ(sp.speaker, 1);
    EXPECT_TRUE(std::isnan(sp.score));

    // A segment record of the oldest layout (48 bytes) gets no speaker field.
    unsigned char buf[sizeof(talvo_segment)];
    std::memset(buf, 0xEE, sizeof buf);
    const uint64_t size48 = 48;
    std::memcpy(buf, &size48, 8);
    ASSERT_EQ(talvo_get_segment(s, 0, reinterpret_cast<talvo_segment*>(buf)), TALVO_STATUS_OK);
    EXPECT_EQ(buf[48], 0xEE);
    EXPECT_EQ(reinterpret_cast<talvo_segment*>(buf)->t1_ms, 40);
}

// Bad index gives 0 and a zeroed record; a short record 14; a NULL record 1.
TEST_F(RunApi, ItemGetterEdges) {
    Rig rig(fake);
    fill_result(rig.session);
    const talvo_session* s = rig.session;

    struct Getter {
        const char* what;
        uint64_t min_size;
        int count;
        std::function<talvo_status(const talvo_session*, int, uint64_t size, bool* zero)> get;
    };
    // Fills a record with 0xEE, calls the getter and reports whether every
    // byte after struct_size came back zero.
    auto make = [](auto init, auto getter) {
        // The record is filled with 0xEE so a zero check over every byte after struct_size can
        // tell a cleared record from an untouched one.
        return [=](const talvo_session* sess, int index, uint64_t size, bool* zero) {
            using Record = std::remove_pointer_t<decltype(init(nullptr))>;
            Record r;
            std::memset(static_cast<void*>(&r), 0xEE, sizeof r);
            r.struct_size = size;
            talvo_status st = getter(sess, index, &r);
            const auto* bytes = reinterpret_cast<const unsigned char*>(&r);
            *zero = true;
            for (size_t i = 8; i < sizeof r; ++i) *zero = *zero && bytes[i] == 0;
            return st;
        };
    };
    const Getter getters[] = {
        {"segment", 48, 1, make(talvo_segment_init, talvo_get_segment)},
        {"word", 48, 2, make(talvo_word_init, talvo_get_word)},
        {"token", 48, 2, make(talvo_token_init, talvo_get_token)},
        {"speaker segment", 32, 1, make(talvo_speaker_segment_init, talvo_get_speaker_segment)},
    };
    // For each getter: an index out of range (-1, the count, 1000) or a NULL session yields OK
    // with a zeroed record, a size one byte under the minimum is refused, and the minimum itself
    // is accepted.
    for (const Getter& g : getters) {
        SCOPED_TRACE(g.what);
        bool zero = false;
        const uint64_t full = 64;  // larger than any of these records
        for (int index : {-1, g.count, 1000}) {
            EXPECT_EQ(g.get(s, index, full, &zero), TALVO_STATUS_OK);
            EXPECT_TRUE(zero);
        }
        EXPECT_EQ(g.get(nullptr, 0, full, &zero), TALVO_STATUS_OK);
        EXPECT_TRUE(zero);
        EXPECT_EQ(g.get(s, 0, g.min_size - 1, &zero), TALVO_STATUS_BAD_STRUCT_SIZE);
        EXPECT_EQ(g.get(s, 0, g.min_size, &zero), TALVO_STATUS_OK);
    }
    EXPECT_EQ(talvo_get_segment(s, 0, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(talvo_get_word(s, 0, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(talvo_get_token(s, 0, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(talvo_get_speaker_segment(s, 0, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
}

// Timings are read whether or not a result exists, and each microsecond count is divided by 1000:
// 2500 gives 2.5 ms, 1500 gives 1.5, 250 gives 0.25 and 3 gives 0.003.
TEST_F(RunApi, Timings) {
    Rig rig(fake);
    rig.session->mel_us = 1500;
    rig.session->encode_us = 250;
    rig.session->decode_us = 3;
    talvo_timings t;
    talvo_timings_init(&t);
    ASSERT_EQ(talvo_get_timings(rig.session, &t), TALVO_STATUS_OK);  // no result needed
    EXPECT_FLOAT_EQ(t.load_ms, 2.5f);
    EXPECT_FLOAT_EQ(t.mel_ms, 1.5f);
    EXPECT_FLOAT_EQ(t.encode_ms, 0.25f);
    EXPECT_FLOAT_EQ(t.decode_ms, 0.003f);
    EXPECT_EQ(talvo_get_timings(nullptr, &t), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(talvo_get_timings(rig.session, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    // 23 bytes is one below the 24-byte timings record, so the call is refused with
    // BAD_STRUCT_SIZE.
    t.struct_size = 23;
    EXPECT_EQ(talvo_get_timings(rig.session, &t), TALVO_STATUS_BAD_STRUCT_SIZE);
}

}  // namespace
