// voxtral loading: capabilities, the audio limit and sizing, the twelve
// checks in order, control tokens, ids that must index the embedding, the
// untied head, and sessions.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "arch/voxtral/voxtral.h"
#include "support/gguf_builder.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_qwen3_asr.h"
#include "support/tiny_voxtral.h"

namespace talvo::voxtral {
namespace {

using test::GgufBuilder;
using test::LogCapture;
using test::TempDir;
using test::TinyTensor;
using test::TinyVoxtral;

// Result of one load: status, the model and everything logged during the load.
struct Loaded {
    talvo_status status = TALVO_STATUS_OK;
    test::VoxtralModelPtr model;
    std::string log;
    const VoxtralModel* m() const { return static_cast<const VoxtralModel*>(model.get()); }
};

// The log is dumped while the capture is still alive. The model is loaded before the temporary
// directory holding its file is removed.
Loaded load(const TinyVoxtral& t) {
    TempDir dir;
    LogCapture log;
    Loaded r;
    r.model = test::load_voxtral(t.write(dir.file("v.gguf")), &r.status);
    r.log = log.dump();
    return r;
}

// Loads the default tiny model after applying only key edits to its GGUF.
Loaded load_with_keys(std::function<void(GgufBuilder&)> edit) {
    TinyVoxtral t;
    t.edit_keys = std::move(edit);
    return load(t);
}

TEST(VoxtralLoad, CapabilitiesSizingAndControlIds) {
    TinyVoxtral t;
    const Loaded r = load(t);
    ASSERT_EQ(r.status, TALVO_STATUS_OK) << r.log;
    const VoxtralModel& m = *r.m();
    EXPECT_EQ(m.variant, "voxtral-mini-3b-2507");
    EXPECT_EQ(m.capabilities.timestamps, 0);
    EXPECT_EQ(m.capabilities.translate, 1);
    // Compares the low 12 feature bits: instruct is the only flag set among them.
    EXPECT_EQ(m.capabilities.features & 0xFFF, TALVO_FEATURE_INSTRUCT);
    EXPECT_EQ(m.capabilities.n_languages, 0);
    // 100 frames x 32 / 16 kHz = 200 ms per chunk of 25 tokens.
    EXPECT_EQ(m.capabilities.max_audio_ms, 200 * (1024 - 464) / 25);
    EXPECT_EQ(m.capabilities.sizing.valid, 1);
    EXPECT_EQ(m.capabilities.sizing.prompt_tokens, 16);
    EXPECT_EQ(m.capabilities.sizing.output_tokens, 448);
    // 200 ms per chunk over 25 tokens is 8 ms each.
    EXPECT_DOUBLE_EQ(m.capabilities.sizing.ms_per_frame, 8.0);
    const ControlIds& c = m.control;
    EXPECT_EQ(c.bos, t.id("<s>"));
    EXPECT_EQ(c.inst, t.id("[INST]"));
    EXPECT_EQ(c.begin_audio, t.id("[BEGIN_AUDIO]"));
    EXPECT_EQ(c.inst_end, t.id("[/INST]"));
    EXPECT_EQ(c.transcribe, t.id("[TRANSCRIBE]"));
    EXPECT_EQ(c.eos, t.id("</s>"));
    // The output head must be its own tensor, not the token embedding.
    EXPECT_NE(m.weights.output, m.weights.token_embd);
    EXPECT_EQ(m.weights.enc_layers[0].k_b, nullptr);
}

TEST(VoxtralLoad, AudioLimitTable) {
    struct Case {
        int32_t frames, positions, ds, max_positions;
        int64_t ms;
    };
    // First row: 3000 frames at hop 160 and 16 kHz is 30000 ms per chunk, and 1500 / 4 = 375
    // tokens per chunk. With 32768 - 464 = 32304 positions left, 30000 * 32304 / 375 = 2584320.
    // With 465 positions, one position is left, worth 30000 / 375 = 80 ms. With 2 positions below
    // a factor of 4, a chunk has zero tokens and the limit is 0.
    const std::vector<Case> cases = {
        {3000, 1500, 4, 32768, 2584320},  // 30000 x 32304 / 375
        {0, 1500, 4, 32768, 0},           // without nb_max_frames
        {3000, 1500, 4, 464, 0},         {3000, 1500, 4, 465, 80},
        {3000, 2, 4, 32768, 0},  // positions below the downsample factor
    };
    for (const Case& c : cases) {
        Hparams hp;
        hp.frontend.nb_max_frames = c.frames;
        hp.frontend.hop_length = 160;
        hp.frontend.sample_rate = 16000;
        hp.max_source_positions = c.positions;
        hp.downsample = c.ds;
        hp.max_positions = c.max_positions;
        EXPECT_EQ(max_audio_ms(hp), c.ms) << c.frames << " " << c.max_positions;
    }
    // Without nb_max_frames: no limit and no sizing.
    const Loaded r = load_with_keys([](GgufBuilder& b) { b.remove("stt.frontend.nb_max_frames"); });
    ASSERT_EQ(r.status, TALVO_STATUS_OK) << r.log;
    EXPECT_EQ(r.m()->capabilities.max_audio_ms, 0);
    EXPECT_EQ(r.m()->capabilities.sizing.valid, 0);
    // 464 positions: no limit, the sizing still set.
    const Loaded low = load_with_keys([](GgufBuilder& b) {
        // Keys are replaced by removing them and adding them again with the new value and type.
        b.remove("stt.voxtral.decoder.max_position_embeddings")
            .u32("stt.voxtral.decoder.max_position_embeddings", 464);
    });
    ASSERT_EQ(low.status, TALVO_STATUS_OK) << low.log;
    EXPECT_EQ(low.m()->capabilities.max_audio_ms, 0);
    EXPECT_EQ(low.m()->capabilities.sizing.valid, 1);
}

TEST(VoxtralLoad, ChecksInOrder) {
    auto set_u32 = [](GgufBuilder& b, const std::string& k, uint32_t v) { b.remove(k).u32(k, v); };
    auto set_str = [](GgufBuilder& b, const std::string& k, const char* v) {
        b.remove(k).str(k, v);
    };
    const std::string e = "stt.voxtral.encoder.", p = "stt.voxtral.projector.",
                      d = "stt.voxtral.decoder.";
    // Each edit also breaks every later check: the earliest message wins.
    auto later = [&](GgufBuilder& b, int from) {
        if (from <= 2) set_u32(b, e + "n_heads", 3);
        if (from <= 3) set_u32(b, e + "head_dim", 5);
        if (from <= 4) set_u32(b, p + "downsample_factor", 0);
        if (from <= 5) set_u32(b, p + "input_dim", 7);
        if (from <= 6) set_u32(b, e + "max_source_positions", 51);
        if (from <= 7) set_u32(b, d + "head_dim", 0);
        if (from <= 8) set_u32(b, d + "n_kv_heads", 3);
        if (from <= 9) set_str(b, d + "hidden_act", "gelu");
        if (from <= 10) set_str(b, e + "activation", "relu");
        if (from <= 11) set_str(b, p + "hidden_act", "relu");
        if (from <= 12) set_str(b, "stt.frontend.type", "fbank");
    };
    struct Case {
        std::function<void(GgufBuilder&)> edit;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[&](GgufBuilder& b) {
             set_u32(b, e + "ffn_dim", 0);
             later(b, 2);
         },
         "voxtral: encoder hparams must be positive"},
        {[&](GgufBuilder& b) { later(b, 2); },
         "voxtral: encoder d_model (8) not divisible by n_heads (3)"},
        {[&](GgufBuilder& b) { later(b, 3); },
         "voxtral: encoder head_dim (5) != d_model/n_heads (4)"},
        {[&](GgufBuilder& b) { later(b, 4); }, "voxtral: projector hparams must be positive"},
        {[&](GgufBuilder& b) { later(b, 5); },
         "voxtral: projector input_dim (7) != enc_d_model*downsample (16)"},
        {[&](GgufBuilder& b) { later(b, 6); },
         "voxtral: max_source_positions (51) not divisible by downsample (2)"},
        {[&](GgufBuilder& b) { later(b, 7); }, "voxtral: decoder hparams must be positive"},
        {[&](GgufBuilder& b) { later(b, 8); },
         "voxtral: n_heads (2) not divisible by n_kv_heads (3)"},
        {[&](GgufBuilder& b) { later(b, 9); },
         "voxtral: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {[&](GgufBuilder& b) { later(b, 10); },
         "voxtral: unsupported encoder activation \"relu\" (only gelu)"},
        {[&](GgufBuilder& b) { later(b, 11); },
         "voxtral: unsupported projector hidden_act \"relu\" (only gelu)"},
        {[&](GgufBuilder& b) { later(b, 12); }, "voxtral: unsupported frontend type \"fbank\""},
        {[&](GgufBuilder& b) {
             // n_samples written as i32 instead of its expected type. This is the only case that
             // breaks no other key.
             b.remove("stt.frontend.n_samples").i32("stt.frontend.n_samples", 3200);
         },
         "voxtral: \"stt.frontend.n_samples\" has wrong type"},
    };
    for (const Case& c : cases) {
        TinyVoxtral t;
        t.edit_keys = c.edit;
        t.edit_tensors = [](std::vector<TinyTensor>& ts) { ts.clear(); };  // never reached
        const Loaded r = load(t);
        // Every refusal must happen at the hparam stage with GGUF_LOAD_ERROR, and its log must
        // contain the exact message.
        EXPECT_EQ(r.status, TALVO_STATUS_GGUF_LOAD_ERROR) << c.message;
        EXPECT_NE(r.log.find(c.message), std::string::npos) << c.message << "\n" << r.log;
    }
    // swish is accepted for the decoder activation, alongside silu.
    EXPECT_EQ(load_with_keys([&](GgufBuilder& b) { set_str(b, d + "hidden_act", "swish"); }).status,
              TALVO_STATUS_OK);
}

TEST(VoxtralLoad, ControlTokensIdsAndTheUntiedHead) {
    {
        // The tokenizer is built from a control-token list that leaves out [TRANSCRIBE].
        TinyVoxtral t(0, {"[INST]", "[BEGIN_AUDIO]", "[/INST]"});
        const Loaded r = load(t);
        EXPECT_EQ(r.status, TALVO_STATUS_GGUF_LOAD_ERROR);
        EXPECT_NE(r.log.find("voxtral: control token \"[TRANSCRIBE]\" not in tokenizer"),
                  std::string::npos)
            << r.log;
    }
    {
        // An eos without bos passes the eos check and fails at the control ids.
        const Loaded r =
            load_with_keys([](GgufBuilder& b) { b.remove("tokenizer.ggml.bos_token_id"); });
        EXPECT_EQ(r.status, TALVO_STATUS_GGUF_LOAD_ERROR);
        EXPECT_NE(r.log.find("voxtral: tokenizer missing bos/eos id"), std::string::npos) << r.log;
    }
    {
        TinyVoxtral t;
        const int32_t V = t.vocab();
        // An audio_token_id equal to the vocabulary size is one past the last embedding row.
        t.edit_keys = [V](GgufBuilder& b) {
            b.remove("stt.voxtral.audio_token_id").u32("stt.voxtral.audio_token_id", V);
        };
        t.edit_tensors = [](std::vector<TinyTensor>& ts) { ts.clear(); };
        const Loaded r = load(t);
        EXPECT_EQ(r.status, TALVO_STATUS_GGUF_LOAD_ERROR);
        EXPECT_NE(r.log.find("voxtral: audio_token_id (" + std::to_string(V) + ") outside"),
                  std::string::npos)
            << r.log;
    }
    {
        // tie_word_embeddings true still needs dec.output.weight.
        TinyVoxtral t;
        t.edit_keys = [](GgufBuilder& b) {
            b.remove("stt.voxtral.decoder.tie_word_embeddings")
                .boolean("stt.voxtral.decoder.tie_word_embeddings", true);
        };
        t.edit_tensors = [](std::vector<TinyTensor>& ts) {
            ts.erase(
                std::remove_if(ts.begin(), ts.end(),
                               [](const TinyTensor& x) { return x.name == "dec.output.weight"; }),
                ts.end());
        };
        const Loaded r = load(t);
        EXPECT_EQ(r.status, TALVO_STATUS_GGUF_LOAD_ERROR);
        EXPECT_NE(r.log.find("dec.output.weight"), std::string::npos) << r.log;
    }
    {
        TinyVoxtral t;
        t.edit_tensors = [](std::vector<TinyTensor>& ts) {
            for (TinyTensor& x : ts) {
                // Makes the gate F16 while up stays F32. In ggml's type numbering F16 is 1 and F32
                // is 0, hence "(1 vs 0)".
                if (x.name == "dec.blocks.0.ffn.gate.weight") x.type = GGML_TYPE_F16;
            }
        };
        const Loaded r = load(t);
        EXPECT_EQ(r.status, TALVO_STATUS_GGUF_LOAD_ERROR);
        EXPECT_NE(r.log.find("voxtral: ffn gate/up dtype mismatch at layer 0 (1 vs 0)"),
                  std::string::npos)
            << r.log;
    }
}

// Default session params give a 4096-row cache with both flash flags on. A qwen3-asr model handed
// to voxtral's init_context is refused.
TEST(VoxtralLoad, Sessions) {
    const Loaded r = load(TinyVoxtral{});
    ASSERT_EQ(r.status, TALVO_STATUS_OK) << r.log;
    talvo_session_params sp;
    talvo_session_params_init(&sp);
    talvo_session* out = nullptr;
    ASSERT_EQ(init_context(r.model.get(), &sp, &out), TALVO_STATUS_OK);
    test::VoxtralSessionPtr s(out);
    const VoxtralSession& vs = *static_cast<const VoxtralSession*>(out);
    EXPECT_EQ(vs.kv.n_ctx, 4096);
    EXPECT_TRUE(vs.encoder_flash);
    EXPECT_TRUE(vs.decoder_flash);
    TempDir dir;
    talvo_status st = TALVO_STATUS_OK;
    auto qwen = test::load_qwen3_asr(test::TinyQwen3Asr{}.write(dir.file("q.gguf")), &st);
    ASSERT_EQ(st, TALVO_STATUS_OK);
    // out is reset so the null check proves the refused call wrote no session.
    out = nullptr;
    EXPECT_EQ(init_context(qwen.get(), &sp, &out), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace talvo::voxtral
