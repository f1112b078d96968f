// granite_speech loading: a tiny file loads with its capabilities and limits;
// one table of single mutations, each refused with its message (the checks in
// order, the sizes the graphs rely on, tensors, pieces); the derived audio
// limits; the HTK bank built when the file has none; tied and untied heads;
// sessions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/granite/granite.h"
#include "audio/mel_frontend.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_granite_speech.h"

namespace talvo::granite {
namespace {

using test::GgufBuilder;
using test::LogCapture;
using test::TempDir;
using test::TinyGraniteSpeech;
using test::TinyTensor;

// Writes the tiny model into a fresh temporary file and loads it. A non-null model must come back
// exactly when the status is OK. On failure out receives the null model, so callers read out only
// after checking the status.
talvo_status load(const TinyGraniteSpeech& t, test::GraniteSpeechModelPtr* out = nullptr) {
    TempDir dir;
    talvo_status st = TALVO_STATUS_OK;
    auto m = test::load_granite_speech(t.write(dir.file("g.gguf")), &st);
    if (st == TALVO_STATUS_OK) {
        EXPECT_NE(m, nullptr);
    } else {
        EXPECT_EQ(m, nullptr);
    }
    if (out != nullptr) *out = std::move(m);
    return st;
}

TEST(GraniteSpeechLoad, TinyModelLoads) {
    TinyGraniteSpeech t;
    // With both switches on, features is expected to hold the vocabulary flag alone, since the
    // diarization and prefix keys stay unset.
    t.word_timestamps = true;
    t.vocabulary = true;
    test::GraniteSpeechModelPtr model;
    ASSERT_EQ(load(t, &model), TALVO_STATUS_OK);
    // The opaque model handle holds a GraniteModel, so the test reads its fields directly.
    const GraniteModel& m = *static_cast<const GraniteModel*>(model.get());
    EXPECT_EQ(m.variant, "granite-speech");
    EXPECT_EQ(m.capabilities.sample_rate, 16000);
    EXPECT_EQ(m.capabilities.timestamps, 3);
    EXPECT_EQ(m.capabilities.translate, 1);
    EXPECT_EQ(m.capabilities.features,
              TALVO_FEATURE_VOCABULARY);  // no diarization or prefix keys set
    // (1024 - 320) / 3 windows of 15 frames x 2 x 32 samples.
    EXPECT_EQ(m.capabilities.max_audio_ms, 15 * 32 * (704 / 3) * 2000 / 16000);
    EXPECT_EQ(m.capabilities.sizing.valid, 1);
    EXPECT_DOUBLE_EQ(m.capabilities.sizing.ms_per_frame, 20.0);
    EXPECT_EQ(m.capabilities.sizing.kv_per_position, 2 * 1 * 8 * 1);
    // The eos id and the chat role id resolve to the ids the builder gave those pieces.
    EXPECT_EQ(m.hparams.eos_id, t.eos());
    EXPECT_EQ(m.chat.start_of_role, t.id("<|start_of_role|>"));
    // Encoder layer 0 carries a batch-norm scale. Decoder layer 0 carries a packed gate_up tensor
    // alongside the separate gate and up tensors it is checked against below.
    EXPECT_NE(m.weights.enc_layers[0].bn_scale, nullptr);
    EXPECT_NE(m.weights.dec_layers[0].gate_up, nullptr);
    // The default tiny model is untied, so the output head is its own tensor;
    // TiedHeadNeedsNoOutputTensor covers the opposite case.
    EXPECT_NE(m.weights.output, m.weights.token_embd);

    // The packed gate/up rows are the gate's, then the up's.
    const DecoderLayer& l = m.weights.dec_layers[0];
    // Each tensor is copied out of the backend in full, ggml_nbytes bytes from offset 0, so the
    // packed rows can be compared element by element.
    std::vector<float> gate(ggml_nelements(l.gate)), up(ggml_nelements(l.up)),
        packed(ggml_nelements(l.gate_up));
    ggml_backend_tensor_get(l.gate, gate.data(), 0, ggml_nbytes(l.gate));
    ggml_backend_tensor_get(l.up, up.data(), 0, ggml_nbytes(l.up));
    ggml_backend_tensor_get(l.gate_up, packed.data(), 0, ggml_nbytes(l.gate_up));
    // Appending up after gate builds the expected packed layout; equality also requires the
    // element counts of gate and up to add up to gate_up's.
    gate.insert(gate.end(), up.begin(), up.end());
    EXPECT_EQ(packed, gate);
}

// Checks max_audio_ms and ms_per_audio_token straight from Hparams, with no file involved.
TEST(GraniteSpeechLoad, AudioLimits) {
    struct Case {
        int32_t w, d, hop, rate, positions;
        int64_t ms;
        double per_token;
    };
    // Row one worked: 15/5 = 3 tokens per window, and (4096 - 320)/3 = 1258. A window spans 15
    // frames of 2 hops of 160 samples, 15*160*2*1000/16000 = 300 ms, so the limit is 377400 ms and
    // one token is 300/3 = 100 ms. With 320 or 0 positions no room is left, giving 0. A window of
    // 4 or 0 frames also gives 0 ms. The downsample-0 row expects the same figures as the
    // downsample-5 row.
    const Case cases[] = {
        {15, 5, 160, 16000, 4096, 377400, 100.0},
        {15, 5, 160, 16000, 320, 0, 100.0},
        {15, 5, 160, 16000, 0, 0, 0.0},
        {4, 5, 160, 16000, 4096, 0, 0.0},
        {15, 0, 160, 16000, 4096, int64_t{15} * 160 * (3776 / 3) * 2000 / 16000, 100.0},
        {0, 5, 160, 16000, 4096, 0, 0.0},
    };
    for (const Case& c : cases) {
        Hparams hp;
        hp.window_size = c.w;
        hp.downsample_rate = c.d;
        hp.hop_length = c.hop;
        hp.sample_rate = c.rate;
        hp.dec_max_positions = c.positions;
        // The streamed values identify the failing row.
        EXPECT_EQ(max_audio_ms(hp), c.ms) << c.w << " " << c.d << " " << c.positions;
        EXPECT_DOUBLE_EQ(ms_per_audio_token(hp), c.per_token);
    }
}

// Each row changes one thing in the default tiny model. The load must then fail with
// GGUF_LOAD_ERROR and log the row's message at error level. Some messages are only a prefix or a
// tensor name, matched with log.contains.
TEST(GraniteSpeechLoad, MalformedFilesAreRefused) {
    struct Case {
        const char* name;
        std::function<void(TinyGraniteSpeech&)> edit;
        const char* message;
    };
    // Each helper returns an editor that assigns edit_keys or edit_tensors outright, so a row
    // carries exactly one key or tensor change. The captured names are string literals and outlive
    // the lambdas.
    auto drop_key = [](const char* key) {
        return
            [key](TinyGraniteSpeech& t) { t.edit_keys = [key](GgufBuilder& b) { b.remove(key); }; };
    };
    auto set_u32 = [](const char* key, uint32_t v) {
        return [key, v](TinyGraniteSpeech& t) {
            t.edit_keys = [key, v](GgufBuilder& b) { b.u32(key, v); };
        };
    };
    auto set_str = [](const char* key, const char* v) {
        return [key, v](TinyGraniteSpeech& t) {
            t.edit_keys = [key, v](GgufBuilder& b) { b.str(key, v); };
        };
    };
    auto drop_tensor = [](const char* name) {
        return [name](TinyGraniteSpeech& t) {
            t.edit_tensors = [name](std::vector<TinyTensor>& list) {
                // erase_if removes every tensor bearing that name, so the file ends up without it.
                std::erase_if(list, [name](const TinyTensor& x) { return x.name == name; });
            };
        };
    };
    // Numbers in the messages: the tiny encoder has hidden 8 and head_dim 4, so 4 heads would need
    // 16. It has 2 layers, giving the range [0, 2). Its 2 decoder heads do not divide by 3 kv
    // heads. A window of 15 over downsample 3 makes 5 audio tokens per window, where the default
    // makes 3.
    const Case cases[] = {
        {"missing key", drop_key("stt.granite.decoder.head_dim"),
         "granite: required KV \"stt.granite.decoder.head_dim\" missing or wrong type"},
        {"encoder zero", set_u32("stt.granite.encoder.output_dim", 0),
         "granite: encoder hparams must be positive"},
        {"encoder heads", set_u32("stt.granite.encoder.n_heads", 4),
         "granite: encoder n_heads * head_dim (4 * 4) != hidden (8)"},
        {"context", set_u32("stt.granite.encoder.context_size", 5),
         "granite: context_size (5) > max_pos_emb (4)"},
        {"cat width",
         [](TinyGraniteSpeech& t) {
             // Writing the array straight into the keys leaves prj.encoder_hidden_size at 8, while
             // one concatenated layer needs 8 * (1 + 1) = 16.
             t.edit_keys = [](GgufBuilder& b) {
                 b.i32_array("stt.granite.encoder.cat_hidden_layers", {1});
             };
         },
         "granite: prj.encoder_hidden_size (8) does not match hidden*(1+|cat_hidden_layers|) = 8 "
         "* (1 + 1) = 16"},
        {"cat range", [](TinyGraniteSpeech& t) { t.cat_hidden_layers = {2}; },
         "granite: cat_hidden_layers entry 2 out of range [0, 2)"},
        {"cat zero", [](TinyGraniteSpeech& t) { t.cat_hidden_layers = {0}; },
         "granite: cat_hidden_layers entry 0 names no distinct layer output"},
        {"cat repeated",
         [](TinyGraniteSpeech& t) {
             // A repeated 1 is refused with the same message as 0, so a duplicate counts as naming
             // no distinct output.
             t.cat_hidden_layers = {1, 1};
         },
         "granite: cat_hidden_layers entry 1 names no distinct layer output"},
        {"cat type",
         [](TinyGraniteSpeech& t) {
             t.edit_keys = [](GgufBuilder& b) {
                 // A string where an integer array is expected is refused as a type error rather
                 // than parsed.
                 b.str("stt.granite.encoder.cat_hidden_layers", "1");
             };
         },
         "granite: stt.granite.encoder.cat_hidden_layers has wrong type"},
        {"projector heads", set_u32("stt.granite.projector.n_heads", 3),
         "granite: projector hidden (8) not divisible by n_heads (3)"},
        {"projector act", set_str("stt.granite.projector.hidden_act", "relu"),
         "granite: unsupported projector hidden_act \"relu\" (only gelu)"},
        {"position type", set_str("stt.granite.projector.position_embedding_type", "rope"),
         "granite: unsupported projector position_embedding_type \"rope\" (only absolute)"},
        {"decoder kv heads", set_u32("stt.granite.decoder.n_kv_heads", 3),
         "granite: dec n_heads (2) not divisible by n_kv_heads (3)"},
        {"decoder act", set_str("stt.granite.decoder.hidden_act", "gelu"),
         "granite: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"multiplier", [](TinyGraniteSpeech& t) { t.logits_scaling = 0.0f; },
         "granite: decoder multipliers must be > 0 (emb=1.5, logits=0, attn=0.3, residual=1)"},
        {"frontend type", set_str("stt.frontend.type", "fbank"),
         "granite: unsupported frontend type \"fbank\""},
        {"normalize", set_str("stt.frontend.normalize", "per_feature"),
         "granite: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"},
        {"mel norm", set_str("stt.frontend.mel_norm", "slaney"),
         "granite: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
        {"downsample zero", set_u32("stt.granite.downsample_rate", 0),
         "granite: window_size (15) and downsample_rate (0) must be positive"},
        {"queries", set_u32("stt.granite.downsample_rate", 3),
         "granite: window_size (15) / downsample_rate (3) = 5 audio tokens per window"},
        {"input dim", set_u32("stt.granite.encoder.input_dim", 6),
         "granite: encoder input_dim (6) != 2 * num_mels (4)"},
        {"even kernel", [](TinyGraniteSpeech& t) { t.enc.kernel = 4; },
         "granite: conv_kernel_size (4) must be odd"},
        {"hop zero", set_u32("stt.frontend.hop_length", 0), "granite: invalid front-end settings"},
        {"vocab", set_u32("stt.granite.decoder.vocab_size", 7), "granite: tokenizer vocab ("},
        {"no eos", drop_key("tokenizer.ggml.eos_token_id"),
         "granite: tokenizer has no eos_token_id"},
        {"gate type",
         [](TinyGraniteSpeech& t) {
             t.edit_tensors = [](std::vector<TinyTensor>& list) {
                 for (TinyTensor& x : list) {
                     // Only the gate becomes F16 while up keeps its type. The two must match
                     // because the loaded model packs them into one gate_up tensor, as
                     // TinyModelLoads shows.
                     if (x.name == "dec.blocks.0.ffn.gate.weight") x.type = GGML_TYPE_F16;
                 }
             };
         },
         "granite: ffn gate/up dtype mismatch at dec layer 0"},
        {"untied without head", drop_tensor("dec.output.weight"), "dec.output.weight"},
        {"bank size",
         [](TinyGraniteSpeech& t) {
             t.edit_tensors = [](std::vector<TinyTensor>& list) {
                 // A one-dimensional bank of 5 values; the message is matched only by the tensor's
                 // name.
                 list.push_back({"frontend.mel_filterbank", GGML_TYPE_F32, {5}, {1, 2, 3, 4, 5}});
             };
         },
         "frontend.mel_filterbank"},
        {"window type",
         [](TinyGraniteSpeech& t) {
             t.edit_tensors = [](std::vector<TinyTensor>& list) {
                 // A 64-value window stored as F16 is refused; again only the tensor name is
                 // matched.
                 list.push_back(
                     {"frontend.window", GGML_TYPE_F16, {64}, std::vector<float>(64, 1)});
             };
         },
         "frontend.window"},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE tags failures with the row name, and every row starts from a fresh default
        // model.
        SCOPED_TRACE(c.name);
        TinyGraniteSpeech t;
        c.edit(t);
        LogCapture log;
        EXPECT_EQ(load(t), TALVO_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.contains(c.message, TALVO_LOG_ERROR)) << log.dump();
    }
}

TEST(GraniteSpeechLoad, ChatPieces) {
    struct Case {
        std::vector<std::string> specials;
        const char* missing;
    };
    // Row two lacks both <|audio|> and <|pad|> yet reports <|audio|>, so that piece is checked
    // first. The last row has all required pieces but no <|start_of_role|>.
    const Case cases[] = {
        {{"<|audio|>", "<|end_of_text|>"}, "<|pad|>"},
        {{"<|end_of_text|>"}, "<|audio|>"},
        {{"<|audio|>", "<|end_of_text|>", "<|pad|>"}, nullptr},
    };
    for (const Case& c : cases) {
        test::BpeVocab v = TinyGraniteSpeech::default_vocab();
        v.specials = c.specials;
        TinyGraniteSpeech t(v);
        LogCapture log;
        test::GraniteSpeechModelPtr model;
        if (c.missing == nullptr) {
            ASSERT_EQ(load(t, &model), TALVO_STATUS_OK);
            // Without a <|start_of_role|> piece the load still succeeds and records -1 for it.
            EXPECT_EQ(static_cast<const GraniteModel*>(model.get())->chat.start_of_role, -1);
            continue;
        }
        // Here the message is matched at any log level.
        EXPECT_EQ(load(t), TALVO_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.contains(std::string("granite: tokenizer missing required piece \"") +
                                 c.missing + "\""))
            << log.dump();
    }
}

TEST(GraniteSpeechLoad, FilterbankFromTheFileOrBuiltHtk) {
    TinyGraniteSpeech t;
    test::GraniteSpeechModelPtr model;
    ASSERT_EQ(load(t, &model), TALVO_STATUS_OK);
    std::vector<float> htk;
    // Builds the expected HTK bank from 0 to 8000 Hz, half of the 16000 Hz rate.
    ASSERT_TRUE(htk_mel_filterbank(16000, 64, 4, 0.0, 8000.0, htk));
    // With no bank tensor in the file, the loaded frontend carries exactly this built bank.
    EXPECT_EQ(static_cast<const GraniteModel*>(model.get())->frontend->filterbank, htk);
    // The second load replaces the first model, and a bank written into the file is used instead
    // of the built one.
    t.write_filterbank = true;
    ASSERT_EQ(load(t, &model), TALVO_STATUS_OK);
    EXPECT_NE(static_cast<const GraniteModel*>(model.get())->frontend->filterbank, htk);
}

TEST(GraniteSpeechLoad, TiedHeadNeedsNoOutputTensor) {
    TinyGraniteSpeech t;
    // Tied: the file needs no separate head, and output is the same tensor as token_embd.
    t.tie_word_embeddings = true;
    test::GraniteSpeechModelPtr model;
    ASSERT_EQ(load(t, &model), TALVO_STATUS_OK);
    const GraniteModel& m = *static_cast<const GraniteModel*>(model.get());
    EXPECT_EQ(m.weights.output, m.weights.token_embd);
}

TEST(GraniteSpeechLoad, SessionSettings) {
    TinyGraniteSpeech t;
    test::GraniteSpeechModelPtr model;
    ASSERT_EQ(load(t, &model), TALVO_STATUS_OK);
    talvo_session_params sp;
    talvo_session_params_init(&sp);
    sp.n_ctx = 700;
    // With struct_size 16 the session ends up with n_ctx 0, so the requested 700 is not taken.
    sp.struct_size = 16;
    talvo_session* s = nullptr;
    ASSERT_EQ(init_context(model.get(), &sp, &s), TALVO_STATUS_OK);
    EXPECT_EQ(s->n_ctx, 0);
    // By default decoder flash is on and encoder flash is off.
    EXPECT_TRUE(static_cast<GraniteSession*>(s)->decoder_flash);
    EXPECT_FALSE(static_cast<GraniteSession*>(s)->encoder_flash);
    talvo_session_free(s);
    {
        // While the guard lives, TALVO_NO_FLASH=1 turns decoder flash off for sessions made then.
        test::EnvGuard env("TALVO_NO_FLASH", "1");
        ASSERT_EQ(init_context(model.get(), &sp, &s), TALVO_STATUS_OK);
        EXPECT_FALSE(static_cast<GraniteSession*>(s)->decoder_flash);
        talvo_session_free(s);
    }
    // A plain talvo_model that is not a Granite model is refused with INVALID_ARGUMENT.
    talvo_model other;
    EXPECT_EQ(init_context(&other, &sp, &s), TALVO_STATUS_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace talvo::granite
