// moss loading: capabilities and sizing, the token lists and the vocabulary
// feature, the hyper-parameter checks in order, the refusals that keep ids
// and sizes in range, tensor binding and sessions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "arch/moss/moss.h"
#include "support/gguf_builder.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_moss.h"
#include "support/tiny_qwen3_asr.h"

namespace talvo::moss {
namespace {

using test::GgufBuilder;
using test::LogCapture;
using test::TempDir;
using test::TinyMoss;
using test::TinyTensor;

// Holds the status, the model and everything logged during the load, so each case can search the
// messages afterwards.
struct Loaded {
    talvo_status status = TALVO_STATUS_OK;
    test::MossModelPtr model;
    std::string log;
    const MossModel* m() const { return static_cast<const MossModel*>(model.get()); }
};

Loaded load(const TinyMoss& t) {
    TempDir dir;
    LogCapture log;
    Loaded r;
    r.model = test::load_moss(t.write(dir.file("m.gguf")), &r.status);
    r.log = log.dump();
    return r;
}

// Starts from the default tiny model and lets the caller rewrite its keys before the file is
// written.
Loaded load_with_keys(std::function<void(GgufBuilder&)> edit) {
    TinyMoss t;
    t.edit_keys = std::move(edit);
    return load(t);
}

TEST(MossLoad, CapabilitiesAndSizing) {
    TinyMoss t;
    const Loaded r = load(t);
    ASSERT_EQ(r.status, TALVO_STATUS_OK) << r.log;
    const MossModel& m = *r.m();
    EXPECT_EQ(m.variant, "moss-transcribe-diarize");
    EXPECT_EQ(m.capabilities.sample_rate, 16000);
    EXPECT_EQ(m.capabilities.timestamps, TALVO_TIMESTAMPS_SEGMENT);
    EXPECT_EQ(m.capabilities.translate, 0);
    // Only the low twelve feature bits are compared.
    EXPECT_EQ(m.capabilities.features & 0xFFF,
              TALVO_FEATURE_DIARIZATION | TALVO_FEATURE_VOCABULARY);
    EXPECT_EQ(m.capabilities.n_languages, 0);
    EXPECT_EQ(m.capabilities.max_audio_ms, 0);
    const auto& z = m.capabilities.sizing;
    EXPECT_EQ(z.valid, 1);
    EXPECT_EQ(z.positions, 1024);
    // The sizing figures come from the tiny model's hyper-parameters; 3 + 11 is the expected
    // prompt size.
    EXPECT_EQ(z.prompt_tokens, 3 + 11);
    EXPECT_EQ(z.output_tokens, 256);
    EXPECT_DOUBLE_EQ(z.ms_per_frame, 8.0);  // 2 x 32 x 2 x 1000 / 16000
    EXPECT_EQ(z.kv_per_position, 2 * 1 * 4 * 2);
    EXPECT_EQ(m.hparams.prompt_suffix_tokens, t.suffix());
    EXPECT_EQ(m.hparams.digit_tokens, t.digits());
    EXPECT_EQ(m.hparams.frontend.n_samples, 3200);
    EXPECT_EQ(m.weights.enc_layers[0].k_b, nullptr);
    // Kind 2: the core refuses word and token timestamps.
    auto s = test::moss_session(r.model.get());
    ASSERT_NE(s, nullptr);
    // 3200 zero samples are 200 ms at 16 kHz, matching frontend.n_samples.
    std::vector<float> audio(3200, 0.0f);
    for (const int32_t kind : {TALVO_TIMESTAMPS_WORD, TALVO_TIMESTAMPS_TOKEN}) {
        talvo_run_params p;
        talvo_run_params_init(&p);
        p.timestamps = kind;
        // Both finer timestamp kinds are refused with status 12.
        EXPECT_EQ(talvo_run(s.get(), audio.data(), 3200, &p), 12) << kind;
    }
}

TEST(MossLoad, TokenListsAndTheVocabularyFeature) {
    // status is compared as a plain int. message is a substring searched for in the log and is
    // skipped when empty. vocabulary is the expected state of the vocabulary feature bit.
    struct Case {
        const char* what;
        std::function<void(GgufBuilder&)> edit;
        int status;
        std::string message;
        bool vocabulary;
    };
    const std::string pre = "stt.moss.prompt_prefix_tokens", suf = "stt.moss.prompt_suffix_tokens",
                      dig = "stt.moss.digit_tokens";
    const std::vector<Case> cases = {
        {"prefix absent", [&](GgufBuilder& b) { b.remove(pre); }, 4,
         "moss: missing required KV " + pre, false},
        {"prefix u32",
         [&](GgufBuilder& b) {
             b.remove(pre).u32_array(pre, {1, 2});
         },
         4, "moss: KV " + pre + " has wrong type (want i32 array)", false},
        {"suffix string", [&](GgufBuilder& b) { b.remove(suf).str(suf, "x"); }, 4,
         "moss: KV " + suf + " has wrong type (want i32 array)", false},
        {"suffix empty", [&](GgufBuilder& b) { b.remove(suf).i32_array(suf, {}); }, 4,
         "moss: KV " + suf + " is an empty array", false},
        {"digits empty", [&](GgufBuilder& b) { b.remove(dig).i32_array(dig, {}); }, 4,
         "moss: KV " + dig + " is an empty array", false},
        // Counted before any front-end key is read.
        {"11 digits",
         [&](GgufBuilder& b) {
             // Eleven digit ids, and the front-end type removed as well: the digit message still
             // comes out, so the count is checked first.
             b.remove(dig).i32_array(dig, {48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 48});
             b.remove("stt.frontend.type");
         },
         4, "moss: stt.moss.digit_tokens must have 10 entries, got 11", false},
        {"no tail", [](GgufBuilder& b) { b.remove("stt.moss.prompt_instruction_tail_tokens"); }, 0,
         "", false},
        {"no head", [](GgufBuilder& b) { b.remove("stt.moss.prompt_instruction_head_tokens"); }, 0,
         "", false},
        {"tail of another type",
         [](GgufBuilder& b) {
             b.remove("stt.moss.prompt_instruction_tail_tokens")
                 .str("stt.moss.prompt_instruction_tail_tokens", "x");
         },
         0, "", false},
        {"one id different",
         [](GgufBuilder& b) {
             TinyMoss t;
             std::vector<int32_t> h = t.head();
             // Only the second head id is swapped for the id of "user". The model loads but drops
             // the vocabulary feature.
             h[1] = t.id("user");
             b.remove("stt.moss.prompt_instruction_head_tokens")
                 .i32_array("stt.moss.prompt_instruction_head_tokens", h);
         },
         0, "", false},
        {"no instruction", [](GgufBuilder& b) { b.remove("stt.moss.prompt_instruction"); }, 0, "",
         false},
        {"equal", [](GgufBuilder&) {}, 0, "", true},
    };
    for (const Case& c : cases) {
        const Loaded r = load_with_keys(c.edit);
        EXPECT_EQ(static_cast<int>(r.status), c.status) << c.what << "\n" << r.log;
        if (!c.message.empty()) {
            EXPECT_NE(r.log.find(c.message), std::string::npos) << c.what << "\n" << r.log;
        }
        if (r.status != TALVO_STATUS_OK) continue;
        EXPECT_EQ((r.m()->capabilities.features & TALVO_FEATURE_VOCABULARY) != 0, c.vocabulary)
            << c.what;
        const std::string what = c.what;
        // When a head, a tail or its type is wrong, all three instruction fields end up empty, not
        // just the broken one.
        if (what == "no tail" || what == "no head" || what == "tail of another type") {
            EXPECT_TRUE(r.m()->hparams.prompt_instruction.empty()) << c.what;
            EXPECT_TRUE(r.m()->hparams.instruction_head_tokens.empty()) << c.what;
            EXPECT_TRUE(r.m()->hparams.instruction_tail_tokens.empty()) << c.what;
        }
    }
}

TEST(MossLoad, ChecksInOrderAndTheRangeRefusals) {
    // Each edit breaks its check and every later one: the earliest message wins.
    struct Case {
        std::function<void(GgufBuilder&)> edit;
        std::string message;
    };
    auto set_u32 = [](GgufBuilder& b, const std::string& k, uint32_t v) { b.remove(k).u32(k, v); };
    auto set_str = [](GgufBuilder& b, const std::string& k, const char* v) {
        b.remove(k).str(k, v);
    };
    const std::string e = "stt.moss.encoder.", d = "stt.moss.decoder.";
    // later(b, k) breaks check k and every check after it. A case that also calls later(b, k + 1)
    // therefore passes only if its own message is logged.
    auto later = [&](GgufBuilder& b, int from) {
        if (from <= 2) set_u32(b, e + "n_heads", 3);
        if (from <= 3) set_str(b, e + "activation", "relu");
        if (from <= 4) set_u32(b, "stt.moss.audio_merge_size", 3);
        if (from <= 5) set_u32(b, d + "head_dim", 0);
        if (from <= 6) set_u32(b, d + "n_kv_heads", 3);
        if (from <= 7) set_str(b, d + "hidden_act", "gelu");
        if (from <= 8) set_str(b, "stt.frontend.type", "fbank");
        if (from <= 9)
            b.remove(d + "tie_word_embeddings").boolean(d + "tie_word_embeddings", false);
        if (from <= 10) set_u32(b, "stt.frontend.num_mels", 20);
        if (from <= 11)
            b.remove("stt.moss.audio_tokens_per_second")
                .f32("stt.moss.audio_tokens_per_second", 0.0f);
    };
    const std::vector<Case> cases = {
        {[&](GgufBuilder& b) {
             set_u32(b, e + "ffn_dim", 0);
             later(b, 2);
         },
         "moss: encoder hparams must be positive"},
        {[&](GgufBuilder& b) { later(b, 2); },
         "moss: encoder d_model (16) not divisible by n_heads (3)"},
        {[&](GgufBuilder& b) { later(b, 3); },
         "moss: unsupported encoder activation \"relu\" (only gelu)"},
        {[&](GgufBuilder& b) { later(b, 4); },
         "moss: adaptor_input_dim (32) != dec_hidden (16) * merge (3)"},
        {[&](GgufBuilder& b) {
             // Merge 0 reports the same adaptor mismatch, not a positivity message.
             set_u32(b, "stt.moss.audio_merge_size", 0);
             later(b, 5);
         },
         "moss: adaptor_input_dim (32) != dec_hidden (16) * merge (0)"},
        {[&](GgufBuilder& b) { later(b, 5); }, "moss: decoder hparams must be positive"},
        {[&](GgufBuilder& b) { later(b, 6); }, "moss: n_heads (2) not divisible by n_kv_heads (3)"},
        {[&](GgufBuilder& b) { later(b, 7); },
         "moss: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {[&](GgufBuilder& b) { later(b, 8); }, "moss: unsupported frontend type \"fbank\""},
        {[&](GgufBuilder& b) { later(b, 9); },
         "moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)"},
        // The adaptor's first product takes merge frames of d_model values.
        {[&](GgufBuilder& b) {
             // A d_model of 8 with 2 heads keeps the divisibility check passing. The decoder side
             // still gives 16 * 2 = 32, so only 2 * 8 = 16 fails.
             set_u32(b, e + "d_model", 8);
             set_u32(b, e + "n_heads", 2);
             later(b, 10);
         },
         "moss: merge (2) * encoder d_model (8) != adaptor_input_dim (32)"},
        // "enc.mel.in" is shaped by the encoder, filled by the front end.
        {[&](GgufBuilder& b) { later(b, 10); },
         "moss: stt.frontend.num_mels (20) != encoder num_mel_bins (16)"},
        {[&](GgufBuilder& b) { later(b, 11); },
         "moss: stt.moss.audio_tokens_per_second=0 out of range"},
    };
    for (const Case& c : cases) {
        const Loaded r = load_with_keys(c.edit);
        EXPECT_EQ(r.status, TALVO_STATUS_GGUF_LOAD_ERROR) << c.message;
        EXPECT_NE(r.log.find(c.message), std::string::npos) << c.message << "\n" << r.log;
    }
    // swish loads like silu.
    EXPECT_EQ(load_with_keys([&](GgufBuilder& b) { set_str(b, d + "hidden_act", "swish"); }).status,
              TALVO_STATUS_OK);
    // Tokens per second: not finite, negative, above the bound, or a marker
    // interval beyond 32 bits.
    const float inf = std::numeric_limits<float>::infinity();
    // Each pair sets tokens per second and the marker interval in seconds. The last pair gives 1e6
    // * 4000 = 4e9 tokens between markers.
    for (const auto& [tps, every] : std::vector<std::pair<float, uint32_t>>{
             {inf, 1}, {std::nanf(""), 1}, {-1.0f, 1}, {2e6f, 1}, {1e6f, 4000}}) {
        const Loaded r = load_with_keys([&](GgufBuilder& b) {
            b.remove("stt.moss.audio_tokens_per_second")
                .f32("stt.moss.audio_tokens_per_second", tps);
            set_u32(b, "stt.moss.time_marker_every_seconds", every);
        });
        EXPECT_EQ(r.status, TALVO_STATUS_GGUF_LOAD_ERROR) << tps << " " << every;
        EXPECT_NE(r.log.find("audio_tokens_per_second"), std::string::npos) << r.log;
    }
}

TEST(MossLoad, IdsOutsideTheVocabularyAreRefusedBeforeAnyTensor) {
    TinyMoss t;
    // Valid ids are 0 to V - 1, so V itself and any negative id are outside.
    const int32_t V = t.vocab();
    struct Case {
        std::function<void(GgufBuilder&)> edit;
        std::string message;
    };
    auto list = [](const std::string& key, std::vector<int32_t> ids) {
        return [key, ids](GgufBuilder& b) { b.remove(key).i32_array(key, ids); };
    };
    std::vector<int32_t> digits = t.digits();
    digits[9] = V;
    std::vector<int32_t> tail = t.tail();
    tail[0] = -1;
    const std::vector<Case> cases = {
        {[&](GgufBuilder& b) {
             b.remove("stt.moss.audio_token_id").u32("stt.moss.audio_token_id", V);
         },
         "moss: audio_token_id (" + std::to_string(V) + ") outside the vocabulary"},
        {list("stt.moss.prompt_prefix_tokens", {1, V + 5}),
         "moss: stt.moss.prompt_prefix_tokens[1] (" + std::to_string(V + 5) + ") outside"},
        {list("stt.moss.prompt_suffix_tokens", {-3}),
         "moss: stt.moss.prompt_suffix_tokens[0] (-3)"},
        {list("stt.moss.digit_tokens", digits), "moss: stt.moss.digit_tokens[9]"},
        {list("stt.moss.prompt_instruction_head_tokens", {V}),
         "moss: stt.moss.prompt_instruction_head_tokens[0]"},
        {list("stt.moss.prompt_instruction_tail_tokens", tail),
         "moss: stt.moss.prompt_instruction_tail_tokens[0] (-1)"},
    };
    for (const Case& c : cases) {
        TinyMoss bad;
        bad.edit_keys = c.edit;
        // Clearing every tensor would turn any load that got past the keys into a missing-tensor
        // failure, so the id messages prove that the id checks come first.
        bad.edit_tensors = [](std::vector<TinyTensor>& ts) { ts.clear(); };  // never reached
        const Loaded r = load(bad);
        EXPECT_EQ(r.status, TALVO_STATUS_GGUF_LOAD_ERROR) << c.message;
        EXPECT_NE(r.log.find(c.message), std::string::npos) << c.message << "\n" << r.log;
    }
}

TEST(MossLoad, OptionalFrontEndKeysAndTensorBinding) {
    const Loaded i32 = load_with_keys([](GgufBuilder& b) {
        // n_samples written as i32 rather than its expected type is refused, even though the key
        // is optional.
        b.remove("stt.frontend.n_samples").i32("stt.frontend.n_samples", 3200);
    });
    EXPECT_EQ(i32.status, TALVO_STATUS_GGUF_LOAD_ERROR);
    EXPECT_NE(i32.log.find("moss: \"stt.frontend.n_samples\" has wrong type"), std::string::npos)
        << i32.log;

    struct Case {
        std::function<void(std::vector<TinyTensor>&)> edit;
        std::string message;
    };
    // On a miss this records a failure and returns the first tensor, so the caller still gets a
    // valid reference.
    auto find = [](std::vector<TinyTensor>& ts, const std::string& name) -> TinyTensor& {
        for (TinyTensor& t : ts) {
            if (t.name == name) return t;
        }
        ADD_FAILURE() << name;
        return ts.front();
    };
    const std::vector<Case> cases = {
        {[&](std::vector<TinyTensor>& ts) {
             TinyTensor& e = find(ts, "dec.token_embd.weight");
             // The element count stays the same; only the shape changes, and its first extent
             // becomes 8.
             e.shape = {e.shape[0] / 2, e.shape[1] * 2};
         },
         "moss: dec.token_embd.weight shape [8,"},
        {[&](std::vector<TinyTensor>& ts) {
             ts.erase(std::remove_if(
                          ts.begin(), ts.end(),
                          [](const TinyTensor& t) { return t.name == "dec.token_embd.weight"; }),
                      ts.end());
         },
         "moss: missing tensor \"dec.token_embd.weight\""},
        {[&](std::vector<TinyTensor>& ts) {
             // Only the up matrix of layer 1 changes type, so gate and up differ at that layer.
             find(ts, "dec.blocks.1.ffn.up.weight").type = GGML_TYPE_F16;
         },
         "moss: ffn gate/up dtype mismatch at layer 1"},
        {[&](std::vector<TinyTensor>& ts) {
             ts.erase(std::remove_if(
                          ts.begin(), ts.end(),
                          [](const TinyTensor& t) { return t.name == "adaptor.norm_out.bias"; }),
                      ts.end());
         },
         "adaptor.norm_out.bias"},
    };
    for (const Case& c : cases) {
        TinyMoss t;
        t.edit_tensors = c.edit;
        const Loaded r = load(t);
        EXPECT_EQ(r.status, TALVO_STATUS_GGUF_LOAD_ERROR) << c.message;
        EXPECT_NE(r.log.find(c.message), std::string::npos) << c.message << "\n" << r.log;
    }
    // F16 matrices load.
    TinyMoss f16;
    // Every matrix is stored as F16.
    f16.matrix_type = GGML_TYPE_F16;
    EXPECT_EQ(load(f16).status, TALVO_STATUS_OK);
}

TEST(MossLoad, Sessions) {
    const Loaded r = load(TinyMoss{});
    ASSERT_EQ(r.status, TALVO_STATUS_OK) << r.log;
    talvo_session_params sp;
    talvo_session_params_init(&sp);
    // The requested 600 is kept in ms.n_ctx, while the cache is still sized to 2048 rows.
    sp.n_ctx = 600;
    talvo_session* out = nullptr;
    ASSERT_EQ(init_context(r.model.get(), &sp, &out), TALVO_STATUS_OK);
    test::MossSessionPtr s(out);
    const MossSession& ms = *static_cast<const MossSession*>(out);
    EXPECT_EQ(ms.kv.n_ctx, 2048);
    EXPECT_EQ(ms.n_ctx, 600);
    EXPECT_TRUE(ms.encoder_flash);
    EXPECT_TRUE(ms.decoder_flash);
    // With struct_size 16 the 600 in n_ctx is not taken, and the session's n_ctx stays 0.
    sp.struct_size = 16;
    ASSERT_EQ(init_context(r.model.get(), &sp, &out), TALVO_STATUS_OK);
    test::MossSessionPtr s16(out);
    EXPECT_EQ(s16->n_ctx, 0);

    TempDir dir;
    talvo_status st = TALVO_STATUS_OK;
    auto qwen = test::load_qwen3_asr(test::TinyQwen3Asr{}.write(dir.file("q.gguf")), &st);
    ASSERT_EQ(st, TALVO_STATUS_OK);
    out = nullptr;
    // A qwen3-asr model handed to the moss init_context is refused, and out stays null.
    EXPECT_EQ(init_context(qwen.get(), &sp, &out), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace talvo::moss
