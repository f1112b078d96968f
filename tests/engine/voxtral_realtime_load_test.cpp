// voxtral_realtime loading on tiny model files with key and tensor edits: the
// key table, the checks in order and the refusals of sizes the runs divide
// or allocate by, ids, tensor binding, sessions and the per-delay ada scale.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "support/env_guard.h"
#include "support/graph_harness.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_voxtral_realtime.h"

namespace talvo::voxtral_realtime {
namespace {

using test::GgufBuilder;
using test::LogCapture;
using test::TempDir;
using test::TinyTensor;
using test::TinyVoxtralRealtime;

// log holds only what was logged while the load ran.
struct Loaded {
    talvo_status status = TALVO_STATUS_OK;
    test::VrModelPtr model;
    std::string log;
    const Model* m() const { return static_cast<const Model*>(model.get()); }
};

// Writes the tiny model into a temporary directory and loads it. The capture spans only the write
// and the load.
Loaded load(const TinyVoxtralRealtime& t) {
    TempDir dir;
    LogCapture log;
    Loaded r;
    r.model = test::load_voxtral_realtime(t.write(dir.file("vr.gguf")), &r.status);
    r.log = log.dump();
    return r;
}

// The edit is applied to the metadata keys as the file is written.
Loaded load_with_keys(std::function<void(GgufBuilder&)> edit) {
    TinyVoxtralRealtime t;
    t.edit_keys = std::move(edit);
    return load(t);
}

const std::string kR = "stt.voxtral_realtime.";

TEST(VoxtralRealtimeLoad, TinyModelCapabilitiesAndPromptIds) {
    TinyVoxtralRealtime t;
    const Loaded r = load(t);
    ASSERT_EQ(r.status, TALVO_STATUS_OK) << r.log;
    const Model& m = *r.m();
    EXPECT_EQ(m.variant, "voxtral-mini-4b-realtime-2602");
    EXPECT_EQ(m.capabilities.sample_rate, 16000);
    EXPECT_EQ(m.capabilities.timestamps, 0);
    EXPECT_EQ(m.capabilities.translate, 0);
    EXPECT_EQ(m.capabilities.streaming, 1);
    EXPECT_EQ(m.capabilities.realtime, 1);
    EXPECT_EQ(m.capabilities.max_audio_ms, 0);
    // Only the low four bits of features may be set.
    EXPECT_EQ(m.capabilities.features & 0xFFF0u, 0u);
    EXPECT_EQ(m.prompt.bos, t.bos());
    EXPECT_EQ(m.prompt.pad, t.pad());
    EXPECT_EQ(m.prompt.eos, t.eos());
    EXPECT_EQ(m.prompt.left_pad_tokens, 32);
    ASSERT_NE(m.frontend, nullptr);
    EXPECT_EQ(m.frontend->config.normalize, "global");
    EXPECT_FLOAT_EQ(m.frontend->config.global_log_mel_max, 1.5f);
    ASSERT_EQ(m.weights.dec_layers.size(), 2u);
    EXPECT_NE(m.weights.dec_layers[1].gate_up, nullptr);
    // Eight inverse frequencies give an embedding of cosines and then sines, 16 values wide, which
    // matches the decoder width.
    EXPECT_EQ(m.weights.inv_freq->ne[0], 8);
}

TEST(VoxtralRealtimeLoad, OptionalKeys) {
    // Without these two keys, the pad id falls back to 32 and tied embeddings default to on.
    Loaded r = load_with_keys([](GgufBuilder& b) {
        b.remove(kR + "streaming_pad_token_id");
        b.remove(kR + "decoder.tie_word_embeddings");
    });
    ASSERT_EQ(r.status, TALVO_STATUS_OK) << r.log;
    EXPECT_EQ(r.m()->prompt.pad, 32);
    EXPECT_EQ(r.m()->hparams.tie_word_embeddings, 1);

    // Present keys of the wrong type are refused rather than ignored.
    r = load_with_keys([](GgufBuilder& b) { b.i32(kR + "streaming_pad_token_id", 40); });
    EXPECT_EQ(r.status, TALVO_STATUS_GGUF_LOAD_ERROR);
    EXPECT_NE(r.log.find("voxtral_realtime: streaming_pad_token_id wrong type"), std::string::npos)
        << r.log;
    r = load_with_keys(
        [](GgufBuilder& b) { b.boolean(kR + "decoder.tie_word_embeddings", false); });
    EXPECT_EQ(r.status, TALVO_STATUS_GGUF_LOAD_ERROR);
    EXPECT_NE(r.log.find("voxtral_realtime: decoder expects tied lm_head"), std::string::npos);
}

TEST(VoxtralRealtimeLoad, RequiredUnsignedKeysStoredAsSignedAreRefused) {
    for (const char* key :
         {"encoder.n_layers", "encoder.sliding_window", "projector.audio_length_per_tok",
          "decoder.sliding_window", "decoder.vocab_size", "time.ada_hidden"}) {
        const std::string k = kR + key;
        // Each key is written as signed 32-bit where the loader requires the unsigned type.
        const Loaded r = load_with_keys([&](GgufBuilder& b) { b.i32(k, 4); });
        EXPECT_EQ(r.status, TALVO_STATUS_GGUF_LOAD_ERROR) << key;
        EXPECT_NE(r.log.find("voxtral_realtime: required KV \"" + k + "\" missing or wrong type"),
                  std::string::npos)
            << r.log;
    }
    // The frontend's global log-mel maximum is required too.
    const Loaded r =
        load_with_keys([](GgufBuilder& b) { b.remove("stt.frontend.global_log_mel_max"); });
    EXPECT_EQ(r.status, TALVO_STATUS_GGUF_LOAD_ERROR);
    EXPECT_NE(r.log.find("\"stt.frontend.global_log_mel_max\""), std::string::npos);
}

TEST(VoxtralRealtimeLoad, ChecksInOrderAndTheMendedRefusals) {
    struct Case {
        std::function<void(GgufBuilder&)> edit;
        const char* message;
    };
    const std::string e = kR + "encoder.", p = kR + "projector.", d = kR + "decoder.";
    // The loader checks in order, so each case's message is the first failing check. Cases that
    // must pass an earlier check edit a second key to do so.
    const Case cases[] = {
        {[&](GgufBuilder& b) { b.u32(e + "sliding_window", 0); },
         "voxtral_realtime: encoder hparams must be positive"},
        {[&](GgufBuilder& b) { b.u32(e + "n_kv_heads", 1); },
         "voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)"},
        {[&](GgufBuilder& b) { b.u32(p + "input_dim", 8); },
         "voxtral_realtime: projector input_dim (8) != enc_d_model*downsample (16)"},
        {[&](GgufBuilder& b) { b.u32(d + "intermediate_size", 0); },
         "voxtral_realtime: decoder hparams must be positive"},
        {[&](GgufBuilder& b) { b.u32(d + "n_kv_heads", 3); },
         "voxtral_realtime: n_heads (2) not divisible by n_kv_heads (3)"},
        {[&](GgufBuilder& b) { b.str(d + "hidden_act", "gelu"); },
         "voxtral_realtime: unsupported decoder hidden_act \"gelu\""},
        {[&](GgufBuilder& b) { b.str(e + "hidden_act", "relu"); },
         "voxtral_realtime: unsupported encoder hidden_act \"relu\""},
        {[&](GgufBuilder& b) { b.str(p + "hidden_act", "silu"); },
         "voxtral_realtime: unsupported projector hidden_act \"silu\""},
        {[&](GgufBuilder& b) { b.u32(kR + "time.embed_dim", 8); },
         "voxtral_realtime: time_embed_dim (8) != dec_hidden (16)"},
        {[&](GgufBuilder& b) { b.str("stt.frontend.type", "fbank"); },
         "voxtral_realtime: unsupported frontend type \"fbank\""},
        // Sizes the runs divide or allocate by.
        {[&](GgufBuilder& b) {
             // input_dim 0 keeps the earlier projector check true, since 8 * 0 = 0. The downsample
             // check is therefore the one that fails.
             b.u32(p + "downsample_factor", 0);
             b.u32(p + "input_dim", 0);
         },
         "voxtral_realtime: projector downsample_factor (0) must be positive"},
        {[&](GgufBuilder& b) { b.u32(p + "audio_length_per_tok", 0); },
         "voxtral_realtime: stt.voxtral_realtime.projector.audio_length_per_tok = 0 is out of "
         "range [1, 64]"},
        {[&](GgufBuilder& b) { b.u32(p + "audio_length_per_tok", 0xFFFFFFFFu); },
         "voxtral_realtime: stt.voxtral_realtime.projector.audio_length_per_tok = -1 is out of "
         "range [1, 64]"},
        {[&](GgufBuilder& b) { b.u32(p + "audio_length_per_tok", 65); },
         "voxtral_realtime: stt.voxtral_realtime.projector.audio_length_per_tok = 65 is out of "
         "range [1, 64]"},
        {[&](GgufBuilder& b) { b.u32(d + "sliding_window", 0); },
         "voxtral_realtime: decoder sliding_window (0) must be positive"},
        {[&](GgufBuilder& b) {
             // Setting both to 15 keeps time_embed_dim equal to dec_hidden, so the evenness check
             // is the one reached.
             b.u32(d + "hidden_size", 15);
             b.u32(kR + "time.embed_dim", 15);
         },
         "voxtral_realtime: time embed_dim (15) must be even"},
        {[&](GgufBuilder& b) { b.u32(kR + "streaming_pad_token_id", 300); },
         "voxtral_realtime: streaming_pad_token_id (300) outside the vocabulary (300 pieces)"},
    };
    for (const Case& c : cases) {
        const Loaded r = load_with_keys(c.edit);
        EXPECT_EQ(r.status, TALVO_STATUS_GGUF_LOAD_ERROR) << c.message;
        EXPECT_NE(r.log.find(c.message), std::string::npos) << c.message << "\n" << r.log;
    }
    // Every check is met by the tiny file itself, and a mismatched tokenizer
    // comes before any id check.
    const Loaded r = load_with_keys([&](GgufBuilder& b) { b.u32(d + "vocab_size", 301); });
    EXPECT_NE(r.log.find("voxtral_realtime: tokenizer vocab (300) != decoder vocab_size (301)"),
              std::string::npos);
}

// Mel frames per audio token need not be two encoder groups: the runs pad
// by it and divide by it, nothing more.
TEST(VoxtralRealtimeLoad, TokenLengthIsNotTiedToTheDownsample) {
    // Pairs are (mel frames per token, downsample). Each pair must load without any message naming
    // audio_length_per_tok.
    const std::pair<int32_t, int32_t> table[] = {{1, 2}, {4, 4}, {8, 2}, {3, 1}, {64, 2}, {2, 4}};
    for (const auto& [frames, ds] : table) {
        TinyVoxtralRealtime t;
        t.downsample = ds;
        t.audio_length_per_tok = frames;
        const Loaded r = load(t);
        ASSERT_EQ(r.status, TALVO_STATUS_OK) << frames << " " << ds << "\n" << r.log;
        EXPECT_EQ(r.m()->hparams.audio_length_per_tok, frames);
        EXPECT_EQ(r.m()->hparams.downsample, ds);
        EXPECT_EQ(r.log.find("audio_length_per_tok"), std::string::npos) << r.log;
    }
}

TEST(VoxtralRealtimeLoad, TensorBinding) {
    struct Case {
        std::function<void(std::vector<TinyTensor>&)> edit;
        const char* message;  // empty: the load succeeds
    };
    // Changes the type of every tensor with that name.
    auto retype = [](const std::string& name, ggml_type type) {
        return [=](std::vector<TinyTensor>& ts) {
            for (TinyTensor& t : ts)
                if (t.name == name) t.type = type;
        };
    };
    // Removes every tensor with that name from the file.
    auto drop = [](const std::string& name) {
        return [=](std::vector<TinyTensor>& ts) {
            std::erase_if(ts, [&](const TinyTensor& t) { return t.name == name; });
        };
    };
    const Case cases[] = {
        {retype("enc.blocks.0.ffn.up.weight", GGML_TYPE_F16),
         "voxtral_realtime: enc ffn gate/up dtype mismatch at layer 0"},
        {retype("dec.blocks.1.ffn.gate.weight", GGML_TYPE_F16),
         "voxtral_realtime: dec ffn gate/up dtype mismatch at layer 1"},
        {drop("dec.blocks.1.ada.linear_2.weight"), "dec.blocks.1.ada.linear_2.weight"},
        {drop("dec.time_embed.inv_freq"), "dec.time_embed.inv_freq"},
        {drop("enc.blocks.0.attn.v.bias"), "enc.blocks.0.attn.v.bias"},
        {retype("enc.conv.0.weight", GGML_TYPE_F16), ""},
    };
    for (const Case& c : cases) {
        TinyVoxtralRealtime t;
        t.edit_tensors = c.edit;
        const Loaded r = load(t);
        if (c.message[0] == '\0') {
            EXPECT_EQ(r.status, TALVO_STATUS_OK) << r.log;
            continue;
        }
        EXPECT_EQ(r.status, TALVO_STATUS_GGUF_LOAD_ERROR) << c.message;
        EXPECT_NE(r.log.find(c.message), std::string::npos) << c.message << "\n" << r.log;
    }
}

TEST(VoxtralRealtimeLoad, SessionsHoldA2048RowCacheAndNoAda) {
    const Loaded r = load(TinyVoxtralRealtime{});
    ASSERT_EQ(r.status, TALVO_STATUS_OK) << r.log;
    // A bare talvo_model not made by this loader is refused, and the out pointer is left null.
    talvo_model foreign;
    talvo_session* out = nullptr;
    EXPECT_EQ(init_context(&foreign, nullptr, &out), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(out, nullptr);
    // Only kv_type 1 gives F32 cache rows; 0 and 2 give F16. Every session has 2048 rows, and the
    // ada delay and the token counts start at -1.
    for (int32_t kv_type : {0, 1, 2}) {
        test::VrSessionPtr sp = test::voxtral_realtime_session(r.model.get(), kv_type);
        ASSERT_NE(sp, nullptr);
        const Session& s = *static_cast<const Session*>(sp.get());
        EXPECT_EQ(s.kv.n_ctx, 2048);
        EXPECT_EQ(s.kv.k->type, kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16);
        EXPECT_TRUE(s.encoder_flash);
        EXPECT_TRUE(s.decoder_flash);
        EXPECT_EQ(s.ada_delay, -1);
        EXPECT_EQ(s.delay_tokens, -1);
        EXPECT_EQ(s.final_audio_tokens, -1);
    }
    // The variable is set for the rest of the test, so a session created after this line has both
    // flash flags off.
    test::EnvGuard env("TALVO_NO_FLASH", "1");
    test::VrSessionPtr sp = test::voxtral_realtime_session(r.model.get());
    const Session& s = *static_cast<const Session*>(sp.get());
    EXPECT_FALSE(s.encoder_flash);
    EXPECT_FALSE(s.decoder_flash);
}

TEST(VoxtralRealtimeLoad, AdaScaleAgainstTheHostReferenceAndCachedByDelay) {
    TinyVoxtralRealtime t;
    t.random_decoder = true;
    const Loaded r = load(t);
    ASSERT_EQ(r.status, TALVO_STATUS_OK) << r.log;
    test::VrSessionPtr sp = test::voxtral_realtime_session(r.model.get());
    Session& s = *static_cast<Session*>(sp.get());
    const Model& m = *r.m();
    auto read = [&] {
        std::vector<float> v(static_cast<size_t>(ggml_nelements(s.ada_scale)));
        ggml_backend_tensor_get(s.ada_scale, v.data(), 0, v.size() * sizeof(float));
        return v;
    };
    ASSERT_EQ(compute_ada_scale(s, m, 30), TALVO_STATUS_OK);
    EXPECT_EQ(s.ada_delay, 30);
    // The scale holds one row of decoder width 16 for each of the 2 layers.
    EXPECT_EQ(s.ada_scale->ne[0], 16);
    EXPECT_EQ(s.ada_scale->ne[1], 2);
    EXPECT_TRUE(test::all_close(read(), test::ref::vr_ada_scale(m.weights, m.hparams, 30).v,
                                test::Tol::F32));
    const ggml_tensor* first = s.ada_scale;
    // The same delay reuses the same tensor without recomputing, so ada_computes stays at 1. A new
    // delay recomputes.
    ASSERT_EQ(compute_ada_scale(s, m, 30), TALVO_STATUS_OK);
    EXPECT_EQ(s.ada_scale, first);
    EXPECT_EQ(s.ada_computes, 1);
    ASSERT_EQ(compute_ada_scale(s, m, 7), TALVO_STATUS_OK);
    EXPECT_EQ(s.ada_computes, 2);
    EXPECT_EQ(s.ada_delay, 7);
    const std::vector<float> seven = read();
    EXPECT_TRUE(
        test::all_close(seven, test::ref::vr_ada_scale(m.weights, m.hparams, 7).v, test::Tol::F32));
    // Cosines first: at delay 0 the embedding is [1 ... 1, 0 ... 0].
    const std::vector<float> e = time_embedding({1.0f, 0.5f}, 0);
    EXPECT_EQ(e, (std::vector<float>{1.0f, 1.0f, 0.0f, 0.0f}));
    // At delay 2, frequency 0.5 gives angle 1.0. Index 1 is its cosine and index 3 its sine.
    const std::vector<float> e2 = time_embedding({1.0f, 0.5f}, 2);
    EXPECT_FLOAT_EQ(e2[1], static_cast<float>(std::cos(1.0)));
    EXPECT_FLOAT_EQ(e2[3], static_cast<float>(std::sin(1.0)));
}

}  // namespace
}  // namespace talvo::voxtral_realtime
