// parakeet hyper-parameter reading and tensor binding: defaults by head, the
// ordered validation table, and the tensor checks.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "arch/parakeet/hparams.h"
#include "arch/parakeet/model.h"
#include "gguf.h"
#include "support/gguf_builder.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_parakeet.h"

namespace talvo::parakeet {
namespace {

using test::GgufBuilder;
using test::LogCapture;
using test::TempDir;
using test::TinyParakeet;
using test::TinyTensor;

// Owns a gguf_context opened from a path and frees it on destruction. `g` stays nullptr when the
// open fails, so callers must check it.
struct Gguf {
    gguf_context* g = nullptr;
    explicit Gguf(const std::string& path) {
        gguf_init_params p{};
        // no_alloc with a null ctx reads only keys and tensor descriptions, without creating a
        // ggml context or loading tensor data.
        p.no_alloc = true;
        p.ctx = nullptr;
        g = gguf_init_from_file(path.c_str(), p);
    }
    ~Gguf() {
        if (g != nullptr) gguf_free(g);
    }
};

// Writes the tiny model into a fresh temp dir, opens it as metadata only and runs read_hparams on
// it. `dir` is declared before `f`, so the GGUF handle is freed before the directory is removed.
// EXPECT is used instead of ASSERT because ASSERT cannot return a value. On a failed open,
// read_hparams gets nullptr and returns INVALID_ARGUMENT, as NullContext shows.
talvo_status read(const TinyParakeet& m, Hparams& hp) {
    TempDir dir;
    Gguf f(m.write(dir.file("m.gguf")));
    EXPECT_NE(f.g, nullptr);
    return read_hparams(f.g, hp);
}

// The base TinyParakeet uses a TDT head. A TDT head gets max_symbols 10 when the key is absent.
// Attention context choices default to the single pair (-1, -1), and no prompt or VAD head is
// enabled.
TEST(ParakeetHparams, DefaultsByHead) {
    Hparams hp;
    TinyParakeet tdt;
    ASSERT_EQ(read(tdt, hp), TALVO_STATUS_OK);
    EXPECT_EQ(hp.head_kind, HEAD_TDT);
    EXPECT_EQ(hp.max_symbols, 10);
    EXPECT_EQ(hp.tdt_durations, (std::vector<int32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(hp.att_context_size_choices.size(), 1u);
    EXPECT_EQ(hp.att_context_size_choices[0], std::make_pair(-1, -1));
    EXPECT_EQ(hp.conv_context_left, -1);
    EXPECT_EQ(hp.conv_norm_type, CONV_NORM_BATCH);
    EXPECT_FALSE(hp.has_prompt);
    EXPECT_FALSE(hp.has_vad_head);
    EXPECT_EQ(hp.num_mels, 16);
    EXPECT_EQ(hp.window, "hann");

    // An explicit max_symbols key replaces the default of 10.
    TinyParakeet with_max;
    with_max.edit_keys = [](GgufBuilder& b) { b.u32("stt.parakeet.tdt.max_symbols", 3); };
    Hparams hp2;
    ASSERT_EQ(read(with_max, hp2), TALVO_STATUS_OK);
    EXPECT_EQ(hp2.max_symbols, 3);

    // For an RNNT head the tdt.* keys are not read. max_symbols stays at 10 even though the file
    // says 3, and durations stay empty even though the file holds {0, 1}.
    TinyParakeet rnnt;
    rnnt.head = "rnnt";
    rnnt.edit_keys = [](GgufBuilder& b) {
        b.i32_array("stt.parakeet.tdt.durations", {0, 1});
        b.u32("stt.parakeet.tdt.max_symbols", 3);
    };
    Hparams hp3;
    ASSERT_EQ(read(rnnt, hp3), TALVO_STATUS_OK);
    EXPECT_EQ(hp3.head_kind, HEAD_RNNT);
    EXPECT_EQ(hp3.max_symbols, 10);
    EXPECT_TRUE(hp3.tdt_durations.empty());

    // A CTC head has no symbol loop, so max_symbols is 0 and any durations in the file are
    // dropped.
    TinyParakeet ctc;
    ctc.head = "ctc";
    ctc.edit_keys = [](GgufBuilder& b) { b.i32_array("stt.parakeet.tdt.durations", {0, 1}); };
    Hparams hp4;
    ASSERT_EQ(read(ctc, hp4), TALVO_STATUS_OK);
    EXPECT_EQ(hp4.head_kind, HEAD_CTC);
    EXPECT_EQ(hp4.max_symbols, 0);
    EXPECT_TRUE(hp4.tdt_durations.empty());
}

// Both entry points reject a null context with INVALID_ARGUMENT before they touch `hp` or `w`.
TEST(ParakeetHparams, NullContext) {
    Hparams hp;
    EXPECT_EQ(read_hparams(nullptr, hp), TALVO_STATUS_INVALID_ARGUMENT);
    Weights w;
    EXPECT_EQ(bind_tensors(nullptr, hp, w), TALVO_STATUS_INVALID_ARGUMENT);
}

// One row of the key table. `name` becomes the test name. `setup` edits the model before it is
// written. `message` is the one error line the read must log, and an empty message means the read
// must succeed without logging anything.
struct KeyCase {
    const char* name;
    std::function<void(TinyParakeet&)> setup;
    const char* message;  // empty: the file loads
};

// Lets gtest print a failing case by its name rather than as raw bytes of the struct.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

// Replaces the model's key editor, so a case gets only one editor. The last `keys` call in a setup
// wins, which is why cases that need several key edits put them all in one lambda.
void keys(TinyParakeet& m, std::function<void(GgufBuilder&)> f) { m.edit_keys = std::move(f); }

// Built once as a function-local static, so the vector exists when INSTANTIATE_TEST_SUITE_P calls
// ValuesIn. Each case introduces one fault, or two in a known order. The expected text is the
// first check the reader fails, because the test allows only one log line.
const std::vector<KeyCase>& key_cases() {
    static const std::vector<KeyCase> cases = {
        {"base", [](TinyParakeet&) {}, ""},
        {"missing_required",
         [](TinyParakeet& m) {
             // Dropping a required key must stop the read, naming that key.
             keys(m, [](GgufBuilder& b) { b.remove("stt.parakeet.encoder.d_model"); });
         },
         "parakeet: required KV \"stt.parakeet.encoder.d_model\" missing or wrong type"},
        {"required_wrong_type",
         [](TinyParakeet& m) {
             // The key is present but written as i32, a type the reader does not accept for it. It
             // gets the same message as a missing key.
             keys(m, [](GgufBuilder& b) { b.i32("stt.parakeet.encoder.d_ff", 16); });
         },
         "parakeet: required KV \"stt.parakeet.encoder.d_ff\" missing or wrong type"},
        {"optional_i32_as_u32",
         [](TinyParakeet& m) {
             // Optional keys are type-checked too. att_context_left is signed, so a u32 is
             // rejected even though 4 fits in both types.
             keys(m, [](GgufBuilder& b) { b.u32("stt.parakeet.encoder.att_context_left", 4); });
         },
         "parakeet: optional KV \"stt.parakeet.encoder.att_context_left\" has wrong type"},
        {"choices_pair_loads",
         [](TinyParakeet& m) {
             // A choices array whose first pair equals (att_left, att_right) loads.
             m.att_left = 70;
             m.att_right = 13;
             m.att_choices = {70, 13};
         },
         ""},
        {"choices_odd",
         [](TinyParakeet& m) {
             // Three entries cannot form (left, right) pairs. The length is reported.
             m.att_left = 70;
             m.att_right = 13;
             m.att_choices = {70, 13, 70};
         },
         "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 3 (expected "
         "pairs)"},
        {"choices_empty",
         [](TinyParakeet& m) {
             // An empty array falls under the same odd-length check and reports length 0. Zero
             // entries are not taken as "no choices".
             keys(m, [](GgufBuilder& b) {
                 b.i32_array("stt.parakeet.encoder.att_context_size_choices", {});
             });
         },
         "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 0 (expected "
         "pairs)"},
        {"choices_inconsistent",
         [](TinyParakeet& m) {
             // The first pair (70, 1) must equal the separate left/right keys (70, 13). This is
             // the mismatch reported.
             m.att_left = 70;
             m.att_right = 13;
             m.att_choices = {70, 1};
         },
         "parakeet: att_context_size_choices[0] = (70, 1) but att_context_left/right = (70, 13); "
         "GGUF is inconsistent"},
        {"choices_wrong_type",
         [](TinyParakeet& m) {
             keys(m, [](GgufBuilder& b) {
                 // A string in place of the int32 array is rejected before any parsing.
                 b.str("stt.parakeet.encoder.att_context_size_choices", "70,13");
             });
         },
         "parakeet: stt.parakeet.encoder.att_context_size_choices has wrong type (expected int32 "
         "array)"},
        {"chunk_list_wrong_type",
         [](TinyParakeet& m) {
             // The chunk lists must be int32 arrays. A u32 array with a valid value is still
             // rejected.
             keys(m, [](GgufBuilder& b) {
                 b.u32_array("stt.parakeet.encoder.att_chunk_left_choices", {4});
             });
         },
         "parakeet: stt.parakeet.encoder.att_chunk_left_choices has wrong type (expected int32 "
         "array)"},
        {"bad_style", [](TinyParakeet& m) { m.style = "chunked"; },
         "parakeet: unsupported att_context_style \"chunked\" (allowed: regular, chunked_limited, "
         "chunked_limited_with_rc)"},
        {"rc_style_empty_list",
         [](TinyParakeet& m) {
             // The _with_rc style needs all three chunk lists. Here `chunk_chunk` is left empty,
             // so the counts read left/chunk/right = 1/0/2.
             m.style = "chunked_limited_with_rc";
             m.chunk_left = {4};
             m.chunk_right = {1, 2};
         },
         "parakeet: att_context_style=chunked_limited_with_rc requires non-empty "
         "att_chunk_{left,chunk,right}_choices arrays in the GGUF; got 1/0/2 entries"},
        {"bad_conv_norm", [](TinyParakeet& m) { m.conv_norm = "group_norm"; },
         "parakeet: unsupported conv_norm_type \"group_norm\" (allowed: batch_norm, layer_norm)"},
        {"bad_head", [](TinyParakeet& m) { m.head = "las"; },
         "parakeet: unsupported head_kind \"las\" (allowed: tdt, rnnt, ctc)"},
        {"durations_missing",
         [](TinyParakeet& m) {
             // Under the TDT head, durations are required, and the head name appears in the
             // message.
             keys(m, [](GgufBuilder& b) { b.remove("stt.parakeet.tdt.durations"); });
         },
         "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type "
         "(head_kind=tdt)"},
        {"durations_before_frontend",  // step 6 failure wins over a step 7 failure
         [](TinyParakeet& m) {
             // Both keys are removed. Only the durations message may appear, which proves the head
             // checks run before the frontend checks.
             keys(m, [](GgufBuilder& b) {
                 b.remove("stt.parakeet.tdt.durations");
                 b.remove("stt.frontend.window");
             });
         },
         "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type "
         "(head_kind=tdt)"},
        {"durations_length",
         [](TinyParakeet& m) {
             // num_extra_outputs 4 against the tiny model's five durations. The bad window is also
             // set, to prove the durations check fires before the window check and only its
             // message is logged.
             keys(m, [](GgufBuilder& b) {
                 b.u32("stt.parakeet.joint.num_extra_outputs", 4);
                 b.str("stt.frontend.window", "hamming");  // a later check of step 13
             });
         },
         "parakeet: stt.parakeet.tdt.durations length (5) must equal joint.num_extra_outputs (4)"},
        {"durations_negative",
         [](TinyParakeet& m) {
             // Every duration must be non-negative, and the first bad value (-2) is printed.
             m.durations = {0, 1, -2, 3, 4};
         },
         "parakeet: stt.parakeet.tdt.durations contains negative value -2"},
        {"durations_empty",
         [](TinyParakeet& m) {
             // num_extra_outputs is set to 0 as well, so an empty list cannot trip the length
             // comparison and only the emptiness rule is left to fail.
             keys(m, [](GgufBuilder& b) {
                 b.i32_array("stt.parakeet.tdt.durations", {});
                 b.u32("stt.parakeet.joint.num_extra_outputs", 0);
             });
         },
         "parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)"},
        {"max_symbols_wrapped",
         [](TinyParakeet& m) {
             // 0x80000000 stored as u32 is read into a signed int and becomes -2147483648, which
             // fails the non-negative rule. The message shows the wrapped value.
             keys(m, [](GgufBuilder& b) { b.u32("stt.parakeet.tdt.max_symbols", 0x80000000u); });
         },
         "parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got -2147483648)"},
        {"max_symbols_wrong_type",
         [](TinyParakeet& m) {
             // max_symbols must be stored as u32. An i32 of the same value is a type error.
             keys(m, [](GgufBuilder& b) { b.i32("stt.parakeet.tdt.max_symbols", 3); });
         },
         "parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type"},
        {"rnnt_extra_outputs",
         [](TinyParakeet& m) {
             // An RNNT joint has no duration outputs, so any nonzero num_extra_outputs (here 3) is
             // rejected.
             m.head = "rnnt";
             keys(m, [](GgufBuilder& b) { b.u32("stt.parakeet.joint.num_extra_outputs", 3); });
         },
         "parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got 3)"},
        {"predictor_vocab",
         [](TinyParakeet& m) {
             // A predictor vocab of 1 is enough to fail the predictor check, and it is reported
             // with the generic positivity message.
             keys(m, [](GgufBuilder& b) { b.u32("stt.parakeet.predictor.vocab", 1); });
         },
         "parakeet: predictor hparams must be positive"},
        {"joint_hidden",
         [](TinyParakeet& m) {
             // A zero joint hidden size is rejected with a generic message that does not name the
             // field.
             keys(m, [](GgufBuilder& b) { b.u32("stt.parakeet.joint.hidden", 0); });
         },
         "parakeet: joint hparams invalid"},
        {"joint_activation", [](TinyParakeet& m) { m.joint_activation = "gelu"; },
         "parakeet: unsupported joint activation \"gelu\" (only relu, sigmoid, tanh are "
         "implemented)"},
        {"prompts_zero_skips",
         [](TinyParakeet& m) {
             // num_prompts 0 turns the prompt section off entirely, so none of the prompt.* keys
             // are needed and the read succeeds.
             keys(m, [](GgufBuilder& b) { b.u32("stt.parakeet.prompt.num_prompts", 0); });
         },
         ""},
        {"prompts_loads", [](TinyParakeet& m) { m.num_prompts = 3; }, ""},
        {"prompts_wrong_type",
         [](TinyParakeet& m) {
             // num_prompts must be u32, and the i32 form is a type error even with a valid count.
             keys(m, [](GgufBuilder& b) { b.i32("stt.parakeet.prompt.num_prompts", 3); });
         },
         "parakeet: optional KV \"stt.parakeet.prompt.num_prompts\" has wrong type"},
        {"prompt_locales_missing",
         [](TinyParakeet& m) {
             // Once num_prompts > 0, the locales list becomes mandatory.
             m.num_prompts = 3;
             keys(m, [](GgufBuilder& b) { b.remove("stt.parakeet.prompt.dictionary.locales"); });
         },
         "parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > "
         "0"},
        {"prompt_locales_wrong_type",
         [](TinyParakeet& m) {
             m.num_prompts = 3;
             // A single string is not accepted in place of the string array.
             keys(m, [](GgufBuilder& b) { b.str("stt.parakeet.prompt.dictionary.locales", "x"); });
         },
         "parakeet: stt.parakeet.prompt.dictionary.locales has wrong type (expected string "
         "array)"},
        {"prompt_indices_missing",
         [](TinyParakeet& m) {
             m.num_prompts = 3;
             // The indices list is mandatory on the same condition as locales.
             keys(m, [](GgufBuilder& b) { b.remove("stt.parakeet.prompt.dictionary.indices"); });
         },
         "parakeet: stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > "
         "0"},
        {"prompt_indices_wrong_type",
         [](TinyParakeet& m) {
             m.num_prompts = 3;
             keys(m, [](GgufBuilder& b) {
                 // Prompt indices must be int32, so a u32 array is rejected.
                 b.u32_array("stt.parakeet.prompt.dictionary.indices", {0, 1});
             });
         },
         "parakeet: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 "
         "array)"},
        {"prompt_length_mismatch",
         [](TinyParakeet& m) {
             m.num_prompts = 3;
             // Three locales against the tiny model's two default indices give the "3 vs 2"
             // mismatch.
             m.prompt_locales = {"en-US", "de-DE", "fr-FR"};
         },
         "parakeet: prompt dictionary locales/indices length mismatch (3 vs 2)"},
        {"prompt_activation",
         [](TinyParakeet& m) {
             m.num_prompts = 3;
             // Only relu is accepted for the prompt activation.
             keys(m, [](GgufBuilder& b) { b.str("stt.parakeet.prompt.activation", "gelu"); });
         },
         "parakeet: unsupported prompt activation \"gelu\" (only \"relu\" is implemented)"},
        {"prompt_hidden_wrapped",
         [](TinyParakeet& m) {
             m.num_prompts = 3;
             // As with max_symbols, 0x80000000 becomes -2147483648 and fails the > 0 rule.
             keys(m, [](GgufBuilder& b) { b.u32("stt.parakeet.prompt.hidden", 0x80000000u); });
         },
         "parakeet: prompt.hidden must be > 0 (got -2147483648)"},
        {"prompt_index_range",
         [](TinyParakeet& m) {
             m.num_prompts = 3;
             // Every index must lie in [0, num_prompts). With num_prompts 3, index 5 is the first
             // out of range.
             m.prompt_indices = {0, 5};
         },
         "parakeet: prompt dictionary index 5 out of range [0, 3)"},
        {"prompt_auto_id_range",
         [](TinyParakeet& m) {
             m.num_prompts = 3;
             // auto_id 3 equals num_prompts and is rejected. A value that wraps negative means no
             // automatic prompt instead, as PromptAndSpeakerFields checks.
             keys(m, [](GgufBuilder& b) { b.u32("stt.parakeet.prompt.auto_id", 3); });
         },
         "parakeet: prompt.auto_id 3 out of range [0, 3)"},
        {"bad_length_masking", [](TinyParakeet& m) { m.length_masking = "full"; },
         "parakeet: unsupported encoder.length_masking \"full\""},
        {"bad_symbol_budget",
         [](TinyParakeet& m) {
             // Unknown symbol_budget strings are rejected by value.
             keys(m, [](GgufBuilder& b) { b.str("stt.parakeet.tdt.symbol_budget", "all"); });
         },
         "parakeet: unsupported tdt.symbol_budget \"all\""},
        {"vad_loads", [](TinyParakeet& m) { m.vad_head = true; }, ""},
        {"vad_activation",
         [](TinyParakeet& m) {
             // All VAD/segmenter faults share one message that prints activation, hidden and
             // kernel. Here only the activation differs from the loadable values (silu, 4, 3).
             m.vad_head = true;
             keys(m, [](GgufBuilder& b) { b.str("stt.parakeet.vad.activation", "relu"); });
         },
         "parakeet: unsupported vad/segmenter config (activation \"relu\", hidden 4, kernel 3)"},
        {"vad_even_kernel",
         [](TinyParakeet& m) {
             m.vad_head = true;
             // An even kernel (4) is rejected, and the message shows it in the kernel slot.
             m.vad_kernel = 4;
         },
         "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 4, kernel 4)"},
        {"vad_segment_order",
         [](TinyParakeet& m) {
             m.vad_head = true;
             keys(m, [](GgufBuilder& b) {
                 // Raising min_segment_seconds breaks the required relation between segment
                 // lengths. The printed fields are the unchanged defaults, so the message alone
                 // does not reveal which rule failed.
                 b.f32("stt.parakeet.segmenter.min_segment_seconds", 2.0f);
             });
         },
         "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 4, kernel 3)"},
        {"vad_scan_short",
         [](TinyParakeet& m) {
             // A scan block (20 s) shorter than the maximum segment (30 s) is rejected.
             m.vad_head = true;
             keys(m, [](GgufBuilder& b) {
                 b.f32("stt.parakeet.segmenter.max_segment_seconds", 30.0f);
                 b.f32("stt.parakeet.segmenter.scan_block_seconds", 20.0f);
             });
         },
         "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 4, kernel 3)"},
        {"vad_scan_equal_loads",
         [](TinyParakeet& m) {
             // A scan block equal to the maximum segment loads, so the bound is inclusive.
             m.vad_head = true;
             keys(m, [](GgufBuilder& b) {
                 b.f32("stt.parakeet.segmenter.max_segment_seconds", 30.0f);
                 b.f32("stt.parakeet.segmenter.scan_block_seconds", 30.0f);
             });
         },
         ""},
        {"vad_float_missing",
         [](TinyParakeet& m) {
             m.vad_head = true;
             // With a VAD head, its float keys are required, and a missing one is reported like
             // any required key.
             keys(m, [](GgufBuilder& b) { b.remove("stt.parakeet.vad.min_gap_seconds"); });
         },
         "parakeet: required KV \"stt.parakeet.vad.min_gap_seconds\" missing or wrong type"},
        {"kestrel_chunked",
         [](TinyParakeet& m) {
             // Kestrel length masking works only with regular attention, and a chunked style is
             // rejected.
             m.length_masking = "kestrel";
             m.style = "chunked_limited";
         },
         "parakeet: kestrel masking / VAD head require regular attention"},
        {"vad_chunked",
         [](TinyParakeet& m) {
             // A VAD head carries the same regular-attention requirement, with the shared message.
             m.vad_head = true;
             m.style = "chunked_limited";
         },
         "parakeet: kestrel masking / VAD head require regular attention"},
        {"global_budget_rnnt",
         [](TinyParakeet& m) {
             // The global symbol budget is tied to the TDT head, and under RNNT it is rejected
             // even though the string itself is valid.
             m.head = "rnnt";
             keys(m, [](GgufBuilder& b) { b.str("stt.parakeet.tdt.symbol_budget", "global"); });
         },
         "parakeet: tdt.symbol_budget=global requires a TDT head"},
        {"spk_layer_one", [](TinyParakeet& m) { m.spk_layers = {1}; },
         "parakeet: spk_kernel_layers entry 1 unsupported (only layer-0 injection implemented)"},
        {"spk_type",
         [](TinyParakeet& m) {
             // A layer-0 entry makes spk_kernel_type relevant, and any type but "ff" is rejected.
             m.spk_layers = {0};
             keys(m, [](GgufBuilder& b) { b.str("stt.parakeet.encoder.spk_kernel_type", "gru"); });
         },
         "parakeet: unsupported spk_kernel_type \"gru\" (only \"ff\" is implemented)"},
        {"spk_wrong_type",
         [](TinyParakeet& m) {
             // The layer list must be an int32 array, and a string "0" is rejected.
             keys(m, [](GgufBuilder& b) { b.str("stt.parakeet.encoder.spk_kernel_layers", "0"); });
         },
         "parakeet: stt.parakeet.encoder.spk_kernel_layers has wrong type (expected int32 "
         "array)"},
        {"spk_empty_list_loads",
         [](TinyParakeet& m) {
             // An empty layer list loads. It means no speaker kernels rather than an error.
             keys(m, [](GgufBuilder& b) {
                 b.i32_array("stt.parakeet.encoder.spk_kernel_layers", {});
             });
         },
         ""},
        {"encoder_not_positive", [](TinyParakeet& m) { m.n_heads = 0; },
         "parakeet: encoder hparams must be positive"},
        {"heads_not_dividing", [](TinyParakeet& m) { m.n_heads = 3; },
         "parakeet: encoder d_model (8) not divisible by n_heads (3)"},
        {"even_kernel_symmetric", [](TinyParakeet& m) { m.conv_kernel = 4; },
         "parakeet: conv_kernel (4) must be odd with symmetric convolution padding"},
        {"conv_context_sum",
         [](TinyParakeet& m) {
             // With the tiny model's kernel of 3, left + right must be 2. Here 2 + 1 = 3 fails.
             m.conv_left = 2;
             m.conv_right = 1;
         },
         "parakeet: conv_context_left + conv_context_right (2 + 1) must equal conv_kernel - 1 "
         "(2)"},
        {"causal_conv_loads",
         [](TinyParakeet& m) {
             // 2 + 0 = 2 satisfies the sum, so a fully left-sided (causal) convolution is
             // accepted.
             m.conv_left = 2;
             m.conv_right = 0;
         },
         ""},
        {"frontend_zero",
         [](TinyParakeet& m) {
             // A zero hop length is caught by the shared positivity check.
             keys(m, [](GgufBuilder& b) { b.u32("stt.frontend.hop_length", 0); });
         },
         "parakeet: frontend dimensions must be positive"},
        {"win_before_pow2",
         [](TinyParakeet& m) {
             // 300 is not a power of two, but win_length 512 > 300 is reported, so the window-size
             // check runs first.
             keys(m, [](GgufBuilder& b) {
                 b.u32("stt.frontend.n_fft", 300);
                 b.u32("stt.frontend.win_length", 512);
             });
         },
         "parakeet: frontend win_length (512) > n_fft (300)"},
        {"n_fft_400",
         [](TinyParakeet& m) { keys(m, [](GgufBuilder& b) { b.u32("stt.frontend.n_fft", 400); }); },
         "parakeet: frontend n_fft (400) must be a power of 2 (radix-2 FFT requirement)"},
        {"mel_band",
         [](TinyParakeet& m) {
             // f_max in the tiny model is 8000, so f_min 8000 leaves an empty band, and equal
             // bounds are rejected.
             keys(m, [](GgufBuilder& b) { b.f32("stt.frontend.f_min", 8000.0f); });
         },
         "parakeet: frontend mel band invalid: f_min=8000.000000 f_max=8000.000000"},
        {"dither",
         [](TinyParakeet& m) {
             // Negative dither is rejected, and the value is printed with six decimals.
             keys(m, [](GgufBuilder& b) { b.f32("stt.frontend.dither", -1.0f); });
         },
         "parakeet: frontend dither must be >= 0 (got -1.000000)"},
        {"frontend_type",
         [](TinyParakeet& m) {
             // Only the "mel" frontend type is accepted.
             keys(m, [](GgufBuilder& b) { b.str("stt.frontend.type", "stft"); });
         },
         "parakeet: unsupported frontend type \"stft\" (only \"mel\")"},
        {"window",
         [](TinyParakeet& m) {
             // Only the hann window is accepted.
             keys(m, [](GgufBuilder& b) { b.str("stt.frontend.window", "hamming"); });
         },
         "parakeet: unsupported frontend window \"hamming\" (only \"hann\" is implemented)"},
        {"normalize", [](TinyParakeet& m) { m.normalize = "global"; },
         "parakeet: unsupported frontend normalize \"global\" (only \"per_feature\" and \"none\" "
         "are implemented)"},
        // Sizes the front end and stream caches allocate by have ceilings.
        {"num_mels_ceiling",
         [](TinyParakeet& m) {
             // num_mels has a ceiling of 1024, and this value is reported against the range [1,
             // 1024].
             keys(m, [](GgufBuilder& b) { b.u32("stt.frontend.num_mels", 150994943); });
         },
         "parakeet: stt.frontend.num_mels = 150994943 is out of range [1, 1024]"},
        {"n_fft_ceiling",
         [](TinyParakeet& m) {
             // 1 << 28 is a power of two and would pass the radix-2 check, so only the 16384
             // ceiling rejects it.
             keys(m, [](GgufBuilder& b) { b.u32("stt.frontend.n_fft", 1u << 28); });
         },
         "parakeet: stt.frontend.n_fft = 268435456 is out of range [1, 16384]"},
        {"n_fft_at_ceiling_loads",
         [](TinyParakeet& m) {
             // n_fft exactly at 16384 loads, so the ceiling is inclusive.
             keys(m, [](GgufBuilder& b) { b.u32("stt.frontend.n_fft", 16384); });
         },
         ""},
        {"subsampling_ceiling",
         [](TinyParakeet& m) {
             keys(m, [](GgufBuilder& b) {
                 // subsampling_factor is capped at 64, and 1 << 30 is far past it.
                 b.u32("stt.parakeet.encoder.subsampling_factor", 1u << 30);
             });
         },
         "parakeet: stt.parakeet.encoder.subsampling_factor = 1073741824 is out of range [1, 64]"},
        {"att_left_ceiling", [](TinyParakeet& m) { m.att_left = 1 << 24; },
         "parakeet: stt.parakeet.encoder.att_context_left = 16777216 is out of range "
         "[-2147483648, 8192]"},
        {"conv_left_ceiling",
         [](TinyParakeet& m) {
             // Signed context keys have only an upper bound of 8192, so -1 on the right passes.
             // Only the ceiling message for the left value is logged.
             m.conv_left = 1 << 20;
             m.conv_right = -1;
         },
         "parakeet: stt.parakeet.encoder.conv_context_left = 1048576 is out of range "
         "[-2147483648, 8192]"},
        {"cache_size_ceiling",
         [](TinyParakeet& m) {
             keys(m, [](GgufBuilder& b) {
                 // The streaming cache size uses the same signed range, and 9000 is just over
                 // 8192.
                 b.i32("stt.parakeet.encoder.streaming.pre_encode_cache_size", 9000);
             });
         },
         "parakeet: stt.parakeet.encoder.streaming.pre_encode_cache_size = 9000 is out of range "
         "[-2147483648, 8192]"},
        {"chunk_choice_ceiling",
         [](TinyParakeet& m) {
             // Every entry of each chunk list is range-checked. The bad value sits in the chunk
             // list, and the message names that key.
             m.style = "chunked_limited_with_rc";
             m.chunk_left = {70};
             m.chunk_chunk = {1 << 30};
             m.chunk_right = {0};
         },
         "parakeet: stt.parakeet.encoder.att_chunk_chunk_choices = 1073741824 is out of range "
         "[-2147483648, 8192]"},
    };
    return cases;
}

// Parameterized fixture over KeyCase rows.
class ParakeetKeyTable : public ::testing::TestWithParam<KeyCase> {};

// LogCapture starts after setup, so it sees the whole read(): writing the file, opening it and
// reading keys. A passing case must leave no log lines. A failing case must log exactly one ERROR
// line, which shows the reader stops at its first failure.
TEST_P(ParakeetKeyTable, FirstFailureWins) {
    const KeyCase& c = GetParam();
    TinyParakeet m;
    c.setup(m);
    LogCapture log;
    Hparams hp;
    const talvo_status st = read(m, hp);
    // An empty expected message marks a row that must load.
    if (c.message[0] == '\0') {
        EXPECT_EQ(st, TALVO_STATUS_OK) << log.dump();
        EXPECT_TRUE(log.lines().empty()) << log.dump();
    } else {
        EXPECT_EQ(st, TALVO_STATUS_GGUF_LOAD_ERROR);
        ASSERT_EQ(log.lines().size(), 1u) << log.dump();
        EXPECT_EQ(log.lines()[0].text, c.message);
        EXPECT_EQ(log.lines()[0].level, TALVO_LOG_ERROR);
    }
}

// Each test is named after its case, so names must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Keys, ParakeetKeyTable, ::testing::ValuesIn(key_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// auto_id 0xFFFFFFF0 wraps to a negative int and is read as "no automatic prompt" rather than as
// an out-of-range index. Duplicate speaker layers {0, 0} are accepted.
TEST(ParakeetHparams, PromptAndSpeakerFields) {
    TinyParakeet m;
    m.num_prompts = 3;
    m.spk_layers = {0, 0};
    m.bg_spk = true;
    m.edit_keys = [](GgufBuilder& b) { b.u32("stt.parakeet.prompt.auto_id", 0xFFFFFFF0u); };
    Hparams hp;
    ASSERT_EQ(read(m, hp), TALVO_STATUS_OK);
    EXPECT_TRUE(hp.has_prompt);
    EXPECT_EQ(hp.num_prompts, 3);
    EXPECT_LT(hp.prompt_auto_id, 0);  // a wrapped u32 counts as no automatic prompt
    EXPECT_EQ(hp.prompt_field, "target_lang");
    EXPECT_EQ(hp.prompt_locales, (std::vector<std::string>{"en-US", "de-DE"}));
    EXPECT_TRUE(hp.has_spk_kernels);
    EXPECT_TRUE(hp.add_bg_spk_kernel);
    EXPECT_EQ(hp.spk_kernel_layers, (std::vector<int32_t>{0, 0}));

    // Writing num_prompts as 0 clears has_prompt, the same as leaving prompts out.
    TinyParakeet zero;
    zero.edit_keys = [](GgufBuilder& b) { b.u32("stt.parakeet.prompt.num_prompts", 0); };
    Hparams hz;
    ASSERT_EQ(read(zero, hz), TALVO_STATUS_OK);
    EXPECT_FALSE(hz.has_prompt);
}

// The products encode bin counts. 2816 / 176 = 16 bins for 128 mels with regular attention, and
// 2992 / 176 = 17 with chunked_limited. With 16 mels the counts are 3 for chunked_limited and 2
// for regular, so chunked_limited yields one more bin in both cases.
TEST(ParakeetHparams, FrequencyBinsByStyle) {
    Hparams hp;
    hp.num_mels = 128;
    EXPECT_EQ(subsampled_freq_bins(hp) * 176, 2816);
    hp.att_context_style = ATT_CHUNKED_LIMITED;
    EXPECT_EQ(subsampled_freq_bins(hp) * 176, 2992);
    hp.num_mels = 16;
    EXPECT_EQ(subsampled_freq_bins(hp), 3);
    hp.att_context_style = ATT_REGULAR;
    EXPECT_EQ(subsampled_freq_bins(hp), 2);
}

// ---- tensor binding (through the whole load) --------------------------------

struct TensorCase {
    // The tensor table's message is looked up with `contains` among all captured lines, so other
    // log output does not fail a case.
    const char* name;
    std::function<void(TinyParakeet&)> setup;
    const char* message;
};

void PrintTo(const TensorCase& c, std::ostream* os) { *os << c.name; }

// Returns the first tensor with that name. It throws out_of_range otherwise, so a misspelled name
// in a case fails the test instead of editing nothing.
TinyTensor& named(std::vector<TinyTensor>& list, const std::string& name) {
    for (TinyTensor& t : list) {
        if (t.name == name) return t;
    }
    throw std::out_of_range(name);
}

// Removes every tensor with that name. An absent name leaves the list unchanged.
void drop(std::vector<TinyTensor>& list, const std::string& name) {
    std::erase_if(list, [&](const TinyTensor& t) { return t.name == name; });
}

// Built once as a static for ValuesIn. These cases run the full model load, so they exercise
// tensor binding after the key checks pass.
const std::vector<TensorCase>& tensor_cases() {
    static const std::vector<TensorCase> cases = {
        {"missing",
         [](TinyParakeet& m) {
             // Dropping a required attention weight must fail the load and name the tensor.
             m.edit_tensors = [](auto& l) { drop(l, "enc.blocks.0.attn.linear_q.weight"); };
         },
         "parakeet: missing tensor \"enc.blocks.0.attn.linear_q.weight\""},
        {"bias_f16",
         [](TinyParakeet& m) {
             // use_bias makes the bias tensors required, and biases accept only f32.
             m.use_bias = true;
             m.edit_tensors = [](auto& l) {
                 named(l, "enc.blocks.0.ff1.linear1.bias").type = GGML_TYPE_F16;
             };
         },
         "parakeet: tensor \"enc.blocks.0.ff1.linear1.bias\" type mismatch: expected one of "
         "{f32}, got f16"},
        {"wrong_shape",
         [](TinyParakeet& m) {
             // ne[0] becomes 12 where 8 is expected. The values are resized to 12 * 8 = 96 so the
             // written tensor still matches its shape.
             m.edit_tensors = [](auto& l) {
                 TinyTensor& t = named(l, "enc.pre_encode.out.weight");
                 t.shape = {12, 8};
                 t.values.assign(96, 0.0f);
             };
         },
         "parakeet: tensor \"enc.pre_encode.out.weight\" shape mismatch: expected ne[0]=8, got "
         "12"},
        {"rank_too_high",
         [](TinyParakeet& m) {
             // A 1-D bias given a second dimension of 2 is rejected as too high a rank. The 16
             // values keep the data consistent.
             m.edit_tensors = [](auto& l) {
                 TinyTensor& t = named(l, "enc.blocks.0.norm_out.bias");
                 t.shape = {8, 2};
                 t.values.assign(16, 0.0f);
             };
         },
         "parakeet: tensor \"enc.blocks.0.norm_out.bias\" has unexpected non-1 ne[1]=2 (rank "
         "too high)"},
        {"running_stats_required",
         [](TinyParakeet& m) {
             // With the default batch norm, running statistics are required tensors.
             m.edit_tensors = [](auto& l) { drop(l, "enc.blocks.0.conv.bn.running_var"); };
         },
         "parakeet: missing tensor \"enc.blocks.0.conv.bn.running_var\""},
        {"bias_only_with_use_bias",  // biases in the file without use_bias are ignored
         [](TinyParakeet& m) {
             // The file still holds bias tensors, but without the use_bias key they are not
             // required, and the extra tensors do not block the load.
             m.use_bias = true;
             m.edit_keys = [](GgufBuilder& b) { b.remove("stt.parakeet.encoder.use_bias"); };
         },
         ""},
        {"ctc_missing",
         [](TinyParakeet& m) {
             // Under a CTC head, the CTC projection is required.
             m.head = "ctc";
             m.edit_tensors = [](auto& l) { drop(l, "head.ctc.weight"); };
         },
         "parakeet: missing tensor \"head.ctc.weight\""},
        {"ctc_one_class",
         [](TinyParakeet& m) {
             m.head = "ctc";
             m.edit_tensors = [](auto& l) {
                 // The first dimension of 1 gives vocab+1 = 1, which leaves no class besides the
                 // one extra. The load rejects it, and 8 values match 1 * 8 * 1.
                 TinyTensor& t = named(l, "head.ctc.weight");
                 t.shape = {1, 8, 1};
                 t.values.assign(8, 0.0f);
             };
         },
         "parakeet: head.ctc.weight vocab+1 (=1) must be > 1"},
        {"joint_out_shape",
         [](TinyParakeet& m) {
             // Four durations with num_extra_outputs 4 pass the key checks, but joint.out.weight
             // is still sized for five durations. Its 11 rows then miss the expected 10 by one.
             m.edit_keys = [](GgufBuilder& b) {
                 b.i32_array("stt.parakeet.tdt.durations", {0, 1, 2, 3});
                 b.u32("stt.parakeet.joint.num_extra_outputs", 4);
             };
         },
         "parakeet: tensor \"joint.out.weight\" shape mismatch: expected ne[1]=10, got 11"},
        {"layer_norm_needs_no_stats", [](TinyParakeet& m) { m.conv_norm = "layer_norm"; }, ""},
        {"vad_weight_type",
         [](TinyParakeet& m) {
             m.vad_head = true;
             m.edit_tensors = [](auto& l) {
                 // q8_0 stores 32-element blocks, so ne[0] is made 32 for the tensor to be
                 // writable. The VAD projection accepts only f32 or f16.
                 named(l, "vad.proj.weight").type = GGML_TYPE_Q8_0;
                 named(l, "vad.proj.weight").shape = {32, 8, 4};
                 named(l, "vad.proj.weight").values.assign(32 * 8 * 4, 0.0f);
             };
         },
         "parakeet: tensor \"vad.proj.weight\" type mismatch: expected one of {f32,f16}, got "
         "q8_0"},
    };
    return cases;
}

class ParakeetTensorTable : public ::testing::TestWithParam<TensorCase> {};

// load_parakeet runs the whole load from the written file. On failure the model pointer must stay
// null. Deleting it at the end covers both outcomes, since deleting nullptr does nothing.
TEST_P(ParakeetTensorTable, Binding) {
    const TensorCase& c = GetParam();
    TinyParakeet m;
    c.setup(m);
    TempDir dir;
    const std::string path = m.write(dir.file("m.gguf"));
    LogCapture log;
    talvo_model* model = nullptr;
    const talvo_status st = test::load_parakeet(path, &model);
    if (c.message[0] == '\0') {
        EXPECT_EQ(st, TALVO_STATUS_OK) << log.dump();
        EXPECT_NE(model, nullptr);
    } else {
        EXPECT_EQ(st, TALVO_STATUS_GGUF_LOAD_ERROR);
        EXPECT_EQ(model, nullptr);
        EXPECT_TRUE(log.contains(c.message, TALVO_LOG_ERROR)) << log.dump();
    }
    delete model;
}

INSTANTIATE_TEST_SUITE_P(Tensors, ParakeetTensorTable, ::testing::ValuesIn(tensor_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Turns options on and off together and checks that each optional weight slot is set exactly when
// its option calls for it.
TEST(ParakeetBind, SlotsFollowTheOptions) {
    TempDir dir;
    struct Variant {
        const char* head;
        bool use_bias;
        const char* norm;
    };
    // Three head, bias and norm combinations. Speaker kernels, prompts and the VAD head are
    // enabled in all of them.
    for (const Variant& v :
         {Variant{"tdt", false, "batch_norm"}, Variant{"rnnt", true, "layer_norm"},
          Variant{"ctc", false, "batch_norm"}}) {
        SCOPED_TRACE(v.head);
        TinyParakeet m;
        m.head = v.head;
        m.use_bias = v.use_bias;
        m.conv_norm = v.norm;
        m.n_layers = 2;
        m.spk_layers = {0, 0};
        m.bg_spk = true;
        m.num_prompts = 2;
        m.vad_head = true;
        talvo_model* raw = nullptr;
        // Each variant writes its own file name in the shared temp dir, so the loads do not
        // overwrite each other.
        ASSERT_EQ(test::load_parakeet(m.write(dir.file(std::string(v.head) + ".gguf")), &raw),
                  TALVO_STATUS_OK);
        // The returned model is owned through ParakeetModel so it is freed when the loop iteration
        // ends.
        std::unique_ptr<ParakeetModel> model(static_cast<ParakeetModel*>(raw));
        const Weights& w = model->weights;
        ASSERT_EQ(w.layers.size(), 2u);
        for (const LayerTensors& l : w.layers) {
            // Bias slots are filled only when use_bias is on.
            EXPECT_EQ(l.q_b != nullptr, v.use_bias);
            EXPECT_EQ(l.pw1_b != nullptr, v.use_bias);
            EXPECT_EQ(l.ff2_b2 != nullptr, v.use_bias);
            const bool bn = std::string(v.norm) == "batch_norm";
            // Running statistics are bound only under batch norm, while bn_w is bound for both
            // norm kinds.
            EXPECT_EQ(l.bn_mean != nullptr, bn);
            EXPECT_EQ(l.bn_scale != nullptr, bn);
            EXPECT_NE(l.bn_w, nullptr);
        }
        // A CTC head binds the CTC projection and no predictor. Transducer heads bind the
        // predictor embedding and one predictor layer.
        const bool ctc = std::string(v.head) == "ctc";
        EXPECT_EQ(w.ctc_w != nullptr, ctc);
        EXPECT_EQ(w.pred_embed != nullptr, !ctc);
        EXPECT_EQ(w.pred_layers.size(), ctc ? 0u : 1u);
        // ctc_classes is 6 for the tiny CTC model and stays 0 for transducer heads.
        EXPECT_EQ(model->hparams.ctc_classes, ctc ? 6 : 0);
        ASSERT_EQ(w.spk_kernels.size(), 2u);
        // Both layer entries are 0, and both kernels point at the same w0 tensor rather than
        // separate copies. With bg_spk on, the second kernel is the background one and has its own
        // bg_b3.
        EXPECT_EQ(w.spk_kernels[0].w0, w.spk_kernels[1].w0);
        EXPECT_TRUE(w.spk_kernels[1].background);
        EXPECT_NE(w.spk_kernels[1].bg_b3, nullptr);
        EXPECT_NE(w.prompt_w0, nullptr);
        EXPECT_NE(w.vad_out_b, nullptr);
    }
}

}  // namespace
}  // namespace talvo::parakeet
