// funasr_nano loading: capabilities and sizing, the fifteen checks and the
// refusals added to them, tensor binding, the front end and sessions.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "arch/funasr_nano/funasr_nano.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_funasr_nano.h"

namespace talvo::funasr_nano {
namespace {

using test::GgufBuilder;
using test::LogCapture;
using test::TempDir;
using test::TinyFunAsrNano;

// Writes the tiny model into a temp dir and loads it, keeping the status; the temp dir lives as
// long as the model does.
struct Loaded {
    TempDir dir;
    talvo_status status = TALVO_STATUS_OK;
    test::FunAsrModelPtr model;
    explicit Loaded(const TinyFunAsrNano& t) {
        model = test::load_funasr_nano(t.write(dir.file("f.gguf")), &status);
    }
    const FunAsrNanoModel& m() const { return *static_cast<const FunAsrNanoModel*>(model.get()); }
};

// Loads a tiny model after edit has rewritten its GGUF keys and returns the status, also checking
// that the model is null exactly when the status isn't OK.
talvo_status load_with_keys(const std::function<void(GgufBuilder&)>& edit) {
    TinyFunAsrNano t;
    t.edit_keys = edit;
    Loaded l(t);
    EXPECT_EQ(l.model == nullptr, l.status != TALVO_STATUS_OK);
    return l.status;
}

TEST(FunAsrNanoLoad, CapabilitiesSizingAndFrontEnd) {
    TinyFunAsrNano t;
    Loaded l(t);
    ASSERT_EQ(l.status, TALVO_STATUS_OK);
    const FunAsrNanoModel& m = l.m();
    EXPECT_EQ(m.variant, "fun-asr-nano-2512");
    // Only ITN and vocabulary support are declared, and no language list.
    EXPECT_EQ(m.capabilities.features, TALVO_FEATURE_ITN | TALVO_FEATURE_VOCABULARY);
    EXPECT_EQ(m.capabilities.n_languages, 0);
    // 160 x 2 x (1024 - 304) x 8 x 1000 / 16000.
    EXPECT_EQ(m.capabilities.max_audio_ms, 115200);
    // Each decoder position covers 160 ms of audio.
    EXPECT_DOUBLE_EQ(m.capabilities.sizing.ms_per_frame, 160.0);
    EXPECT_EQ(m.capabilities.sizing.prompt_tokens, 48);
    EXPECT_EQ(m.capabilities.sizing.kv_per_position, 2 * 1 * 4 * 2);
    const FbankConfig& f = m.frontend->config;
    EXPECT_EQ(f.n_mels, 8);
    EXPECT_EQ(f.frame_length, 400);
    EXPECT_EQ(f.frame_shift, 160);
    EXPECT_EQ(f.lfr_m, 3);
    EXPECT_EQ(f.lfr_n, 2);
    // feat_dim is n_mels × lfr_m: 8 × 3 = 24.
    EXPECT_EQ(f.feat_dim, 24);
    EXPECT_TRUE(f.upscale_samples);
    // CMVN stays off, matching the frontend whose normalize must be "none" (see the checks below).
    EXPECT_FALSE(f.apply_cmvn);
    const auto& tok = t.tokenizer();
    EXPECT_EQ(m.chat.im_start, tok.id("<|im_start|>"));
    EXPECT_EQ(m.chat.newline, tok.id("\n"));
    EXPECT_EQ(m.chat.assistant, tok.id("assistant"));
    EXPECT_EQ(m.weights.encoders.size(), 1u);
    EXPECT_EQ(m.weights.tp_encoders.size(), 1u);
    // The entry layer's qkv weight is d_input (24) wide, unlike the d_model-wide later layers.
    EXPECT_EQ(m.weights.first.qkv_w->ne[0], 24);
    EXPECT_EQ(m.weights.dec_layers.at(1).gate_up->ne[1], 32);
}

TEST(FunAsrNanoLoad, LongestAudioTable) {
    struct Case {
        int32_t positions, hop, lfr_n;
        bool low;
        uint64_t ms;
    };
    // Each case follows hop × lfr_n × (positions − 304) × 1000 / sample_rate, times 8 when
    // use_low_frame_rate is set: 160 × 6 × 1744 × 8 × 1000 / 16000 = 837120, 104640 without the
    // factor, 480 at 305 positions, and 0 at 304 positions or with a zero hop or lfr_n.
    const Case cases[] = {
        {2048, 160, 6, true, 837120}, {2048, 160, 6, false, 104640}, {305, 160, 6, true, 480},
        {304, 160, 6, true, 0},       {2048, 0, 6, true, 0},         {2048, 160, 0, true, 0},
    };
    for (const Case& c : cases) {
        Hparams hp;
        hp.max_positions = c.positions;
        hp.hop_length = c.hop;
        hp.lfr_n = c.lfr_n;
        hp.sample_rate = 16000;
        hp.use_low_frame_rate = c.low ? 1 : 0;
        EXPECT_EQ(compute_max_audio_ms(hp), c.ms) << c.positions << " " << c.hop;
    }
    // A model with exactly 304 positions still loads: no audio fits, but the sizing stays valid
    // and reports the positions.
    TinyFunAsrNano t;
    t.max_positions = 304;
    Loaded l(t);
    ASSERT_EQ(l.status, TALVO_STATUS_OK);
    EXPECT_EQ(l.m().capabilities.max_audio_ms, 0);
    EXPECT_EQ(l.m().capabilities.sizing.valid, 1);
    EXPECT_EQ(l.m().capabilities.sizing.positions, 304);
}

// Each case edits one key of an otherwise valid model and expects a load error that carries the
// message of the check that key trips.
TEST(FunAsrNanoLoad, ChecksInOrder) {
    const std::string e = "stt.funasr_nano.encoder.", a = "stt.funasr_nano.adaptor.",
                      d = "stt.funasr_nano.decoder.", f = "stt.frontend.";
    struct Case {
        std::function<void(GgufBuilder&)> edit;
        const char* message;
    };
    const Case cases[] = {
        {[&](GgufBuilder& b) { b.u32(e + "n_blocks", 1); },
         "funasr_nano: encoder hparams invalid (n_blocks=1 tp_blocks=1 d_model=8 d_input=24 "
         "n_heads=2 d_ff=16 kernel=3 — kernel must be positive and odd)"},
        {[&](GgufBuilder& b) { b.u32(e + "kernel_size", 10); }, "kernel=10 — kernel must be"},
        {[&](GgufBuilder& b) { b.u32(e + "n_heads", 3); },
         "funasr_nano: encoder d_model (8) not divisible by n_heads (3)"},
        {[&](GgufBuilder& b) { b.u32(e + "d_input", 80); },
         "funasr_nano: encoder d_input (80) must equal num_mels (8) × lfr_m (3) = 24"},
        {[&](GgufBuilder& b) { b.str(e + "attention_type", "self"); },
         "funasr_nano: unsupported encoder attention type \"self\""},
        {[&](GgufBuilder& b) { b.u32(a + "llm_dim", 12); },
         "funasr_nano: adaptor llm_dim (12) != n_heads (2) * d_head (4)"},
        {[&](GgufBuilder& b) { b.str(a + "activation", "gelu"); },
         "funasr_nano: unsupported adaptor activation \"gelu\" (only \"relu\" is implemented)"},
        {[&](GgufBuilder& b) { b.u32(d + "n_kv_heads", 0); },
         "funasr_nano: decoder hparams must be positive"},
        {[&](GgufBuilder& b) { b.u32(d + "n_kv_heads", 3); },
         "funasr_nano: dec n_heads (2) not divisible by n_kv_heads (3)"},
        {[&](GgufBuilder& b) { b.str(d + "activation", "gelu"); },
         "funasr_nano: unsupported decoder activation \"gelu\""},
        {[&](GgufBuilder& b) { b.boolean(d + "tie_word_embeddings", false); },
         "funasr_nano: decoder.tie_word_embeddings=false is not supported"},
        {[&](GgufBuilder& b) { b.u32(d + "hidden_size", 16); },
         "funasr_nano: adaptor.llm_dim (8) != decoder.hidden_size (16)"},
        {[&](GgufBuilder& b) { b.str(f + "type", "mel"); },
         "funasr_nano: unsupported frontend type \"mel\""},
        {[&](GgufBuilder& b) { b.str(f + "window", "hann"); },
         "funasr_nano: unsupported frontend window \"hann\""},
        {[&](GgufBuilder& b) { b.str(f + "normalize", "per_feature"); },
         "funasr_nano: unsupported frontend normalize \"per_feature\" (only \"none\" is "
         "implemented; CMVN was dropped at convert)"},
        {[&](GgufBuilder& b) { b.str(f + "fbank_style", "librosa"); },
         "funasr_nano: unsupported fbank_style \"librosa\""},
        // Refusals beyond the fifteen.
        {[&](GgufBuilder& b) { b.u32(a + "encoder_dim", 16); },
         "funasr_nano: adaptor.encoder_dim (16) != encoder.d_model (8)"},
        {[&](GgufBuilder& b) { b.boolean(f + "apply_cmvn", true); },
         "funasr_nano: invalid front-end settings:"},
        {[&](GgufBuilder& b) { b.u32(f + "win_length", 1u << 20); },
         "funasr_nano: stt.frontend.win_length=1048576 above the ceiling of 65536"},
        // Readers and the vocabulary.
        {[&](GgufBuilder& b) { b.remove(a + "downsample_rate"); },
         "funasr_nano: required KV \"stt.funasr_nano.adaptor.downsample_rate\" missing or wrong "
         "type"},
        {[&](GgufBuilder& b) { b.str(f + "snip_edges", "yes"); },
         "funasr_nano: optional KV \"stt.frontend.snip_edges\" has wrong type"},
        {[&](GgufBuilder& b) { b.u32(d + "vocab_size", 7); }, "funasr_nano: tokenizer vocab ("},
    };
    // A fresh log capture per case, so a message can't leak in from an earlier load.
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(load_with_keys(c.edit), TALVO_STATUS_GGUF_LOAD_ERROR) << c.message;
        EXPECT_TRUE(log.contains(c.message, 3)) << c.message << "\n" << log.dump();
    }
    // swish is accepted as a decoder activation, unlike gelu.
    EXPECT_EQ(load_with_keys([&](GgufBuilder& b) { b.str(d + "activation", "swish"); }),
              TALVO_STATUS_OK);
}

TEST(FunAsrNanoLoad, BindingOrderAndMessages) {
    // Each case drops, reshapes or retypes one tensor and expects the load to fail with a message
    // that names it.
    struct Case {
        const char* name;
        int what;  // 0 drop, 1 reshape, 2 retype to F16
        const char* message;
    };
    const Case cases[] = {
        {"enc.encoders0.0.norm_attn.weight", 1, "enc.encoders0.0.norm_attn.weight"},
        {"enc.tp_norm.bias", 0, "enc.tp_norm.bias"},
        {"adaptor.blocks.0.ffn.fc2.bias", 0, "adaptor.blocks.0.ffn.fc2.bias"},
        {"dec.token_embd.weight", 0, "funasr_nano: missing tensor \"dec.token_embd.weight\""},
        {"dec.layers.1.ffn.up.weight", 2, "funasr_nano: ffn gate/up dtype mismatch at layer 1"},
        {"dec.output_norm.weight", 0, "dec.output_norm.weight"},
    };
    for (const Case& c : cases) {
        TinyFunAsrNano t;
        t.edit_tensors = [&](std::vector<test::TinyTensor>& list) {
            for (size_t i = 0; i < list.size(); ++i) {
                if (list[i].name != c.name) continue;
                // Returning right after the erase keeps the loop from using an index the erase
                // moved.
                if (c.what == 0) list.erase(list.begin() + static_cast<long>(i));
                // {12, 2} matches none of the edited tensors' expected shapes, so binding must
                // reject it.
                if (c.what == 1) list[i].shape = {12, 2};
                if (c.what == 2) list[i].type = GGML_TYPE_F16;
                return;
            }
        };
        LogCapture log;
        Loaded l(t);
        // Every damaged tensor fails the load as a GGUF load error.
        EXPECT_EQ(l.status, TALVO_STATUS_GGUF_LOAD_ERROR) << c.name;
        EXPECT_TRUE(log.contains(c.message, 3)) << c.name << "\n" << log.dump();
    }
    // No tp layers: tp_norm is still bound.
    TinyFunAsrNano t;
    t.encoder.tp_blocks = 0;
    Loaded l(t);
    ASSERT_EQ(l.status, TALVO_STATUS_OK);
    // With no tp blocks the tp layer list is empty, but tp_norm is still bound.
    EXPECT_TRUE(l.m().weights.tp_encoders.empty());
    EXPECT_NE(l.m().weights.tp_norm_w, nullptr);
}

TEST(FunAsrNanoSession, KvTypesAndForeignModels) {
    TinyFunAsrNano t;
    Loaded l(t);
    ASSERT_EQ(l.status, TALVO_STATUS_OK);
    // kv_type 1 gives an F32 cache, and both 0 and 2 give F16.
    for (const auto& [kv_type, want] :
         {std::pair{1, GGML_TYPE_F32}, std::pair{0, GGML_TYPE_F16}, std::pair{2, GGML_TYPE_F16}}) {
        test::FunAsrSessionPtr s = test::funasr_nano_session(l.model.get(), 500, kv_type);
        ASSERT_NE(s, nullptr);
        const auto& fs = *static_cast<const FunAsrNanoSession*>(s.get());
        // The cache holds 2048 positions whatever kv_type is, and flash attention is on by
        // default.
        EXPECT_EQ(fs.kv.n_ctx, 2048);
        EXPECT_EQ(fs.kv.k->type, want);
        EXPECT_TRUE(fs.decoder_flash);
    }
    // A default talvo_model isn't a funasr_nano model, so init_context must refuse it and leave
    // out null.
    talvo_model other;
    talvo_session* out = nullptr;
    EXPECT_EQ(init_context(&other, nullptr, &out), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace talvo::funasr_nano
