// whisper run-parameter validation: the WHRN extension's kind and size, the
// transcript prefix, generic prompting against the extension's prompt, and
// the refusals of caller prompt ids outside the vocabulary and of a
// non-finite temperature; directly and through talvo_run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/whisper/model.h"
#include "arch/whisper/prompt.h"
#include "support/log_capture.h"
#include "support/whisper_graph_fixture.h"

namespace talvo::whisper {
namespace {

using test::LogCapture;
using test::TinyWhisper;

TinyWhisper spec448() {
    TinyWhisper m;
    m.n_text = 448;
    return m;
}

class WhisperValidate : public ::testing::Test {
protected:
    void SetUp() override {
        // shared_whisper hands back a const model that other tests in this executable reuse, and
        // the fixture and C API take a mutable pointer, hence the const_cast. The session gets
        // default parameters, and the ASSERT ends the test at once if it cannot be created.
        model_ = const_cast<WhisperModel*>(&test::shared_whisper("n448", spec448()));
        ASSERT_EQ(talvo_session_init(model_, nullptr, &session_), TALVO_STATUS_OK);
        talvo_run_params_init(&params_);
        talvo_whisper_run_ext_init(&ext_);
        // The audio only has to let talvo_run start. Its content never matters, because every run
        // made through api() is aborted before any decoding.
        audio_.assign(1600, 0.0f);
    }
    void TearDown() override { talvo_session_free(session_); }

    // direct() reaches validate_run_params alone, while api() goes through talvo_run, so each case
    // can be checked on both paths.
    talvo_status direct(const talvo_run_params* p) { return validate_run_params(session_, p); }
    // Accepted parameters reach the run, which stops at its first abort poll:
    // 13 means the checks let them through, without a full decode.
    talvo_status api(const talvo_run_params* p) {
        // The callback returns true on every poll. An accepted parameter set therefore ends in
        // TALVO_STATUS_ABORTED instead of OK, while a refused one returns its validation status
        // before any poll happens.
        session_->abort_callback = [](void*) { return true; };
        return talvo_run(session_, audio_.data(), static_cast<int>(audio_.size()), p);
    }

    WhisperModel* model_ = nullptr;
    talvo_session* session_ = nullptr;
    talvo_run_params params_{};
    talvo_whisper_run_ext ext_{};
    std::vector<float> audio_;
};

// The WHRN run extension is accepted only in slot 0. Slots 1 and 2 refuse it, and every slot
// refuses the other kind. The C entry point returns an int, which is why it is compared with != 0.
TEST_F(WhisperValidate, AcceptsOnlyTheRunExtension) {
    const uint32_t other = TALVO_EXT_KIND('M', 'S', 'S', 'T');
    for (int slot : {0, 1, 2}) {
        EXPECT_EQ(accepts_ext_kind(model_, slot, TALVO_EXT_WHISPER_RUN), slot == 0) << slot;
        EXPECT_FALSE(accepts_ext_kind(model_, slot, other)) << slot;
        EXPECT_EQ(talvo_model_accepts_ext_kind(model_, slot, TALVO_EXT_WHISPER_RUN) != 0,
                  slot == 0);
    }
    // These checks make sure the architecture descriptor routes to the very functions tested
    // directly above.
    EXPECT_EQ(kArchDescriptor.accepts_ext_kind, &accepts_ext_kind);
    EXPECT_EQ(kArchDescriptor.validate_run_params, &validate_run_params);
}

// One validation case: the run parameters, the status and the message.
struct Case {
    const char* what;
    talvo_status status;
    const char* message;  // nullptr: none checked
};

// This helper is also used for rows that expect TALVO_STATUS_OK with a null message, where it only
// checks the status. When a message is given, it must appear as an ERROR entry in the capture, and
// the whole log is dumped on failure.
void expect_refused(talvo_status got, const Case& c, const LogCapture& log) {
    EXPECT_EQ(got, c.status) << c.what;
    if (c.message != nullptr) {
        EXPECT_TRUE(log.contains(c.message, TALVO_LOG_ERROR)) << c.what << "\n" << log.dump();
    }
}

TEST_F(WhisperValidate, NoParamsAndDefaultsPass) {
    // A null parameter pointer, default parameters and a default extension all pass, since the
    // defaults are themselves valid input.
    EXPECT_EQ(direct(nullptr), TALVO_STATUS_OK);
    EXPECT_EQ(direct(&params_), TALVO_STATUS_OK);
    params_.extension = &ext_;
    EXPECT_EQ(direct(&params_), TALVO_STATUS_OK);
}

TEST_F(WhisperValidate, ExtensionSize) {
    // One byte under the 80 the validator reads, so the record is refused for its size on both
    // paths.
    ext_.struct_size = 79;
    params_.extension = &ext_;
    EXPECT_EQ(direct(&params_), TALVO_STATUS_BAD_STRUCT_SIZE);
    EXPECT_EQ(api(&params_), TALVO_STATUS_BAD_STRUCT_SIZE);

    // A larger record is read as its first 80 bytes.
    alignas(8) unsigned char big[120];
    // The 0x5a fill leaves nonzero bytes after the copied struct, so acceptance shows that bytes
    // past the first 80 are ignored. struct_size is set before the copy so that the copied record
    // carries 120.
    std::memset(big, 0x5a, sizeof big);
    ext_.struct_size = 120;
    std::memcpy(big, &ext_, sizeof ext_);
    params_.extension = big;
    EXPECT_EQ(direct(&params_), TALVO_STATUS_OK);
    EXPECT_EQ(api(&params_), TALVO_STATUS_ABORTED);
}

TEST_F(WhisperValidate, TranscriptPrefix) {
    const std::string ok_223(222, 'x');   // " " + 222 letters: 223 ids
    const std::string bad_224(223, 'x');  // 224 ids
    struct Row {
        const char* prefix;
        int32_t timestamps;
        Case expect;
    } rows[] = {
        {"hello",
         TALVO_TIMESTAMPS_SEGMENT,
         {"prefix with SEGMENT", TALVO_STATUS_INVALID_ARGUMENT,
          "whisper run: a transcript prefix does not compose with segment timestamps; use NONE or "
          "AUTO"}},
        {"hello", TALVO_TIMESTAMPS_AUTO, {"prefix with AUTO", TALVO_STATUS_OK, nullptr}},
        {"hello", TALVO_TIMESTAMPS_NONE, {"prefix with NONE", TALVO_STATUS_OK, nullptr}},
        {ok_223.c_str(), TALVO_TIMESTAMPS_AUTO, {"223 ids", TALVO_STATUS_OK, nullptr}},
        {bad_224.c_str(),
         TALVO_TIMESTAMPS_AUTO,
         {"224 ids", TALVO_STATUS_INVALID_ARGUMENT,
          "whisper run: transcript prefix is 224 tokens; the limit is 223"}},
        {" \t\n ", TALVO_TIMESTAMPS_AUTO, {"whitespace only", TALVO_STATUS_OK, nullptr}},
        {"say <|endoftext|>",
         TALVO_TIMESTAMPS_AUTO,
         {"control token", TALVO_STATUS_INVALID_ARGUMENT,
          "prefix contains the control token \"<|endoftext|>\""}},
    };
    // Each row gets a fresh capture for each path. The direct one is closed by the braces before
    // the talvo_run one opens, so a message logged by one call cannot satisfy the other's check.
    for (const Row& r : rows) {
        params_.transcript_prefix = r.prefix;
        params_.timestamps = r.timestamps;
        {
            LogCapture log;
            expect_refused(direct(&params_), r.expect, log);
        }
        LogCapture log;
        const talvo_status st = api(&params_);
        // An accepted row reaches the abort poll, so through talvo_run its expected status is
        // ABORTED rather than OK.
        if (r.expect.status == TALVO_STATUS_OK) {
            EXPECT_EQ(st, TALVO_STATUS_ABORTED) << r.expect.what;
        } else {
            expect_refused(st, r.expect, log);
        }
    }
}

// Generic prompting is refused only when it meets a non-empty extension prompt. Vocabulary with an
// empty initial_prompt passes, but with "x" it is refused. A generic prompt passes alone but is
// refused next to prompt_tokens. Extension prompt and tokens without generic prompting pass.
TEST_F(WhisperValidate, GenericPromptingAgainstTheExtensionsPrompt) {
    const char* terms[] = {"then"};
    const int32_t ids[] = {100, 101};
    const char* kMessage =
        "whisper run: generic vocabulary/prompt cannot be combined with the whisper extension's "
        "initial_prompt/prompt_tokens";
    struct Row {
        bool vocabulary;
        const char* prompt;
        const char* initial_prompt;
        bool tokens;
        talvo_status status;
    } rows[] = {
        {true, nullptr, "", false, TALVO_STATUS_OK},
        {true, nullptr, "x", false, TALVO_STATUS_INVALID_ARGUMENT},
        {false, "then", nullptr, true, TALVO_STATUS_INVALID_ARGUMENT},
        {false, "then", nullptr, false, TALVO_STATUS_OK},
        {false, nullptr, "x", true, TALVO_STATUS_OK},  // no generic prompting
    };
    for (const Row& r : rows) {
        // Both structs are reset on every row so that vocabulary or tokens set by an earlier row
        // never carry over.
        talvo_run_params_init(&params_);
        talvo_whisper_run_ext_init(&ext_);
        if (r.vocabulary) {
            params_.vocabulary = terms;
            params_.n_vocabulary = 1;
        }
        params_.prompt = r.prompt;
        ext_.initial_prompt = r.initial_prompt;
        if (r.tokens) {
            ext_.prompt_tokens = ids;
            ext_.n_prompt_tokens = 2;
        }
        params_.extension = &ext_;
        // The label is the initial_prompt or "(tokens)", and the shared message is expected only
        // on rows that must be refused.
        const Case c{r.initial_prompt ? r.initial_prompt : "(tokens)", r.status,
                     r.status != TALVO_STATUS_OK ? kMessage : nullptr};
        {
            LogCapture log;
            expect_refused(direct(&params_), c, log);
        }
        // Accepted rows are checked only directly; through talvo_run they would simply end at the
        // abort poll.
        if (r.status != TALVO_STATUS_OK) {
            LogCapture log;
            expect_refused(api(&params_), c, log);
        }
    }
}

TEST_F(WhisperValidate, CallerPromptIdsOutsideTheVocabularyAreRefused) {
    // The valid range is [0, V). The expected messages spell out 51865, so they match only while
    // this model's dec_vocab_size is 51865. The message names the first id out of range, and
    // INT32_MIN is written as -2147483647 - 1 because 2147483648 does not fit in an int.
    const int32_t V = model_->hparams.dec_vocab_size;
    struct Row {
        std::vector<int32_t> ids;
        const char* message;  // nullptr: accepted
    } rows[] = {
        {{-1, 5, 6}, "whisper run: prompt_tokens[0] = -1 is outside the vocabulary [0, 51865)"},
        {{5, V, 6}, "whisper run: prompt_tokens[1] = 51865 is outside the vocabulary [0, 51865)"},
        {{5, 6, V + 100},
         "whisper run: prompt_tokens[2] = 51965 is outside the vocabulary [0, 51865)"},
        {{5, 6, -2147483647 - 1},
         "whisper run: prompt_tokens[2] = -2147483648 is outside the vocabulary [0, 51865)"},
        {{0, 50257, V - 1}, nullptr},  // eot and above stay allowed
    };
    for (const Row& r : rows) {
        ext_.prompt_tokens = r.ids.data();
        ext_.n_prompt_tokens = r.ids.size();
        params_.extension = &ext_;
        const Case c{"ids", r.message ? TALVO_STATUS_INVALID_ARGUMENT : TALVO_STATUS_OK, r.message};
        {
            LogCapture log;
            expect_refused(direct(&params_), c, log);
            // check_run_ext is given just the model and the extension and must return the same
            // status as the full validation.
            expect_refused(check_run_ext(*model_, ext_), c, log);
        }
        if (r.message != nullptr) {
            LogCapture log;
            expect_refused(api(&params_), c, log);
        }
    }
    // A pointer with a count of 0 is no prompt at all.
    const int32_t bad = -5;
    ext_.prompt_tokens = &bad;
    ext_.n_prompt_tokens = 0;
    EXPECT_EQ(direct(&params_), TALVO_STATUS_OK);
}

TEST_F(WhisperValidate, NonFiniteTemperatureIsRefused) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    params_.extension = &ext_;
    // Both infinities and NaN are refused on both paths. The remaining values show that any finite
    // temperature is accepted, even a huge negative one or 0.
    for (float t : {inf, -inf, nan}) {
        ext_.temperature = t;
        LogCapture log;
        EXPECT_EQ(direct(&params_), TALVO_STATUS_INVALID_ARGUMENT) << t;
        EXPECT_TRUE(log.contains("whisper run: temperature must be finite (got ", TALVO_LOG_ERROR));
        EXPECT_EQ(api(&params_), TALVO_STATUS_INVALID_ARGUMENT) << t;
    }
    for (float t : {-1e10f, 0.0f, 5.0f}) {
        ext_.temperature = t;
        EXPECT_EQ(direct(&params_), TALVO_STATUS_OK) << t;
    }
}

}  // namespace
}  // namespace talvo::whisper
