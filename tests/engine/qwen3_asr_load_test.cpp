// qwen3_asr loading on tiny model files with key and tensor edits: the key
// table, the hyper-parameter checks in order, vocabulary and chat pieces,
// tensor binding, the front end, capabilities and sizing, and sessions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_qwen3_asr.h"

namespace talvo::qwen3_asr {
namespace {

using test::GgufBuilder;
using test::LogCapture;
using test::TempDir;
using test::TinyQwen3Asr;
using test::TinyTensor;

// Result of one load: the status the loader reported, the owning model pointer, the captured log
// text, and how many captured lines were at level 3, the level the tests count as errors.
struct Loaded {
    talvo_status status = TALVO_STATUS_OK;
    test::QwenModelPtr model;
    std::string log;
    int errors = 0;
    // Downcasts the held model; callers first assert an OK status, because a failed load leaves
    // the pointer empty.
    const QwenAsrModel* m() const { return static_cast<const QwenAsrModel*>(model.get()); }
};

// Writes the tiny model into a fresh temporary file and loads it while a LogCapture is active, so
// every message logged during the load lands in r.log.
Loaded load(const TinyQwen3Asr& t) {
    TempDir dir;
    LogCapture log;
    Loaded r;
    r.model = test::load_qwen3_asr(t.write(dir.file("q.gguf")), &r.status);
    r.log = log.dump();
    // The comparison adds 1 for each level-3 line and 0 otherwise; tests expecting exactly one
    // error use this to show the loader stops at its first refusal.
    for (const test::LogLine& l : log.lines()) r.errors += l.level == 3;
    return r;
}

// Starts from the default tiny model and applies only key edits; the tensors are left as written.
Loaded load_with_keys(std::function<void(GgufBuilder&)> edit) {
    TinyQwen3Asr t;
    t.edit_keys = std::move(edit);
    return load(t);
}

TEST(Qwen3AsrLoad, TinyModelCapabilitiesAndSizing) {
    const Loaded r = load(TinyQwen3Asr{});
    ASSERT_EQ(r.status, TALVO_STATUS_OK) << r.log;
    const QwenAsrModel& m = *r.m();
    EXPECT_EQ(m.variant, "qwen3-asr");
    EXPECT_EQ(m.capabilities.sample_rate, 16000);
    EXPECT_EQ(m.capabilities.timestamps, 0);
    EXPECT_EQ(m.capabilities.translate, 0);
    // The 0xFFF mask keeps only the low twelve feature bits, so bits above them cannot change the
    // comparison.
    EXPECT_EQ(m.capabilities.features & 0xFFF,
              TALVO_FEATURE_VOCABULARY | TALVO_FEATURE_CONTEXT_PROMPT);
    EXPECT_EQ(m.capabilities.n_languages, 0);
    // hop 32 at 16 kHz: 32 x 720 x 8000 / 16000 ms; 16 ms per audio token.
    EXPECT_EQ(m.capabilities.max_audio_ms, 11520);
    const DecoderSizing& z = m.capabilities.sizing;
    EXPECT_EQ(z.valid, 1);
    EXPECT_EQ(z.positions, 1024);
    EXPECT_EQ(z.prompt_tokens, 48);
    EXPECT_EQ(z.output_tokens, 256);
    EXPECT_DOUBLE_EQ(z.ms_per_frame, 16.0);
    // Written as a product of four factors so that a change in any one of the tiny decoder's sizes
    // shows up in the test.
    EXPECT_EQ(z.kv_per_position, 2 * 1 * 4 * 2);
    EXPECT_FALSE(m.chat_template.empty());
    EXPECT_EQ(m.chat.newline, 10);  // the byte-level piece of a line feed
    EXPECT_EQ(m.hparams.eos_id, TinyQwen3Asr{}.eos());
    // The tiny decoder has two layers, and each must have its fused gate/up tensor bound.
    ASSERT_EQ(m.weights.dec_layers.size(), 2u);
    for (const DecoderLayer& l : m.weights.dec_layers) {
        ASSERT_NE(l.gate_up, nullptr);
        // ne[0] of 8 matches the decoder hidden size, which the refusal messages below also report
        // as 8.
        EXPECT_EQ(l.gate_up->ne[0], 8);
        EXPECT_EQ(l.gate_up->ne[1], 32);
    }
    ASSERT_NE(m.frontend, nullptr);
    // Both values come from the key table; 16 matches the encoder num_mel_bins reported in a later
    // refusal message.
    EXPECT_EQ(m.frontend->config.window, "hann_periodic");
    EXPECT_EQ(m.frontend->config.n_mels, 16);
}

// Each row follows max_ms = hop × (positions − 304) × 8000 / 16000, where 304 equals the 48 prompt
// plus 256 output tokens sized above: 160 × 720 / 2 = 57600, 304 leaves 0, and 305 leaves one 16
// ms token. With 0 positions the limit stays 0 and the sizing is marked invalid.
TEST(Qwen3AsrLoad, AudioLimitFromPositionsAndHop) {
    struct Case {
        int32_t positions, hop;
        int64_t max_ms;
        uint8_t valid;
        double ms_per_token;
    };
    // The per-token milliseconds are hop / 2 at 16 kHz: 160 gives 80.0 and 32 gives 16.0.
    const Case cases[] = {
        {1024, 160, 57600, 1, 80.0},
        {304, 32, 0, 1, 16.0},
        {305, 32, 16, 1, 16.0},
        {0, 32, 0, 0, 0.0},
    };
    for (const Case& c : cases) {
        TinyQwen3Asr t;
        t.max_positions = c.positions;
        t.hop_length = c.hop;
        // Even the 0-position model must load OK, so a zero audio limit is a capability value, not
        // a load error.
        const Loaded r = load(t);
        ASSERT_EQ(r.status, TALVO_STATUS_OK) << r.log;
        EXPECT_EQ(r.m()->capabilities.max_audio_ms, c.max_ms) << c.positions;
        EXPECT_EQ(r.m()->capabilities.sizing.valid, c.valid) << c.positions;
        EXPECT_DOUBLE_EQ(r.m()->capabilities.sizing.ms_per_frame, c.ms_per_token);
    }
}

TEST(Qwen3AsrLoad, EveryRequiredKeyMissingOrMistyped) {
    GgufBuilder probe;
    TinyQwen3Asr{}.write_keys(probe);
    // Every required key, across the encoder, the decoder, the token ids and the front end; each
    // is tried twice.
    const std::vector<std::string> keys = {"stt.qwen3_asr.encoder.n_layers",
                                           "stt.qwen3_asr.encoder.d_model",
                                           "stt.qwen3_asr.encoder.n_heads",
                                           "stt.qwen3_asr.encoder.ffn_dim",
                                           "stt.qwen3_asr.encoder.num_mel_bins",
                                           "stt.qwen3_asr.encoder.downsample_hidden",
                                           "stt.qwen3_asr.encoder.output_dim",
                                           "stt.qwen3_asr.encoder.max_source_positions",
                                           "stt.qwen3_asr.encoder.n_window",
                                           "stt.qwen3_asr.encoder.n_window_infer",
                                           "stt.qwen3_asr.encoder.conv_chunksize",
                                           "stt.qwen3_asr.encoder.activation",
                                           "stt.qwen3_asr.decoder.n_layers",
                                           "stt.qwen3_asr.decoder.hidden_size",
                                           "stt.qwen3_asr.decoder.intermediate_size",
                                           "stt.qwen3_asr.decoder.n_heads",
                                           "stt.qwen3_asr.decoder.n_kv_heads",
                                           "stt.qwen3_asr.decoder.head_dim",
                                           "stt.qwen3_asr.decoder.hidden_act",
                                           "stt.qwen3_asr.decoder.rms_norm_eps",
                                           "stt.qwen3_asr.decoder.rope_theta",
                                           "stt.qwen3_asr.decoder.rope_mrope_section_t",
                                           "stt.qwen3_asr.decoder.rope_mrope_section_h",
                                           "stt.qwen3_asr.decoder.rope_mrope_section_w",
                                           "stt.qwen3_asr.decoder.max_position_embeddings",
                                           "stt.qwen3_asr.decoder.vocab_size",
                                           "stt.qwen3_asr.audio_token_id",
                                           "stt.qwen3_asr.audio_start_token_id",
                                           "stt.qwen3_asr.audio_end_token_id",
                                           "stt.frontend.type",
                                           "stt.frontend.num_mels",
                                           "stt.frontend.sample_rate",
                                           "stt.frontend.n_fft",
                                           "stt.frontend.win_length",
                                           "stt.frontend.hop_length",
                                           "stt.frontend.window",
                                           "stt.frontend.normalize",
                                           "stt.frontend.dither",
                                           "stt.frontend.pre_emphasis",
                                           "stt.frontend.f_min",
                                           "stt.frontend.f_max"};
    for (const std::string& key : keys) {
        // true removes the key outright; false swaps in an i8, so a present key of the wrong type
        // must be refused with the same wording as an absent one.
        for (bool missing : {true, false}) {
            const Loaded r = load_with_keys([&](GgufBuilder& b) {
                if (missing) {
                    b.remove(key);
                } else {
                    b.remove(key);
                    b.i8(key, 1);  // no reader takes an i8
                }
            });
            // Only the prefix of the message is fixed; the key name inside the quotes ties each
            // failure to the key that was edited.
            EXPECT_EQ(r.status, TALVO_STATUS_GGUF_LOAD_ERROR) << key;
            EXPECT_NE(r.log.find("qwen3_asr: required KV \"" + key + "\" missing or wrong type"),
                      std::string::npos)
                << key << "\n"
                << r.log;
            // Exactly one error line per edit means nothing else in the load is logged as an error
            // after a required key fails.
            EXPECT_EQ(r.errors, 1) << r.log;
        }
    }
}

TEST(Qwen3AsrLoad, OptionalKeysOfTheWrongType) {
    // The last three messages carry no "optional KV" wording, so they are matched exactly as the
    // loader words them.
    const std::pair<const char*, const char*> cases[] = {
        {"stt.qwen3_asr.decoder.rope_mrope_interleaved",
         "qwen3_asr: optional KV \"stt.qwen3_asr.decoder.rope_mrope_interleaved\" has wrong "
         "type"},
        {"stt.qwen3_asr.decoder.tie_word_embeddings",
         "qwen3_asr: optional KV \"stt.qwen3_asr.decoder.tie_word_embeddings\" has wrong type"},
        {"stt.frontend.pad_mode",
         "qwen3_asr: optional KV \"stt.frontend.pad_mode\" has wrong type"},
        {"stt.frontend.center", "qwen3_asr: optional KV \"stt.frontend.center\" has wrong type"},
        {"stt.frontend.chunk_length", "qwen3_asr: \"stt.frontend.chunk_length\" has wrong type"},
        {"stt.frontend.n_samples", "qwen3_asr: \"stt.frontend.n_samples\" has wrong type"},
        {"stt.frontend.nb_max_frames", "qwen3_asr: \"stt.frontend.nb_max_frames\" has wrong type"},
    };
    for (const auto& [key, message] : cases) {
        const Loaded r = load_with_keys([&](GgufBuilder& b) {
            b.remove(key);
            // A float of 1.0 has the wrong type for each of these keys, and the load must fail
            // rather than skip the key.
            b.f32(key, 1.0f);
        });
        EXPECT_EQ(r.status, TALVO_STATUS_GGUF_LOAD_ERROR) << key;
        EXPECT_NE(r.log.find(message), std::string::npos) << r.log;
    }
    // Present with the right type, they load (and steer nothing).
    const Loaded ok = load_with_keys([](GgufBuilder& b) {
        // Both are written as u32, the type the loader accepts for these two keys.
        b.u32("stt.frontend.chunk_length", 30).u32("stt.frontend.n_samples", 480000);
    });
    EXPECT_EQ(ok.status, TALVO_STATUS_OK) << ok.log;
}

TEST(Qwen3AsrLoad, HyperParameterChecksInOrder) {
    struct Case {
        std::function<void(GgufBuilder&)> edit;
        const char* message;
    };
    // Key prefixes shared by every edit below.
    const std::string e = "stt.qwen3_asr.encoder.", d = "stt.qwen3_asr.decoder.";
    const Case cases[] = {
        // Each edit also breaks every later check, so only the first may fire.
        {[&](GgufBuilder& b) {
             // output_dim 0 trips the positivity check; n_heads 3 would leave a remainder against
             // d_model 8, and n_kv_heads 3 one against decoder n_heads 2, so any later check
             // running first would change the message.
             b.u32(e + "output_dim", 0).u32(e + "n_heads", 3).u32(d + "n_kv_heads", 3);
         },
         "qwen3_asr: encoder hparams must be positive"},
        {[&](GgufBuilder& b) { b.u32(e + "n_heads", 3).u32(d + "n_kv_heads", 3); },
         "qwen3_asr: encoder d_model (8) not divisible by n_heads (3)"},
        {[&](GgufBuilder& b) { b.u32(d + "intermediate_size", 0).u32(d + "n_kv_heads", 3); },
         "qwen3_asr: decoder hparams must be positive"},
        {[&](GgufBuilder& b) { b.u32(d + "n_kv_heads", 3).str(d + "hidden_act", "gelu"); },
         "qwen3_asr: n_heads (2) not divisible by n_kv_heads (3)"},
        {[&](GgufBuilder& b) { b.str(d + "hidden_act", "gelu").str(e + "activation", "relu"); },
         "qwen3_asr: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {[&](GgufBuilder& b) { b.str(e + "activation", "relu").str("stt.frontend.type", "fbank"); },
         "qwen3_asr: unsupported encoder activation \"relu\" (only gelu)"},
        {[&](GgufBuilder& b) {
             b.str("stt.frontend.type", "fbank").boolean(d + "tie_word_embeddings", false);
         },
         "qwen3_asr: unsupported frontend type \"fbank\""},
        {[&](GgufBuilder& b) {
             b.boolean(d + "tie_word_embeddings", false).u32(d + "rope_mrope_section_w", 5);
         },
         "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph "
         "assumes tied lm_head)"},
        {[&](GgufBuilder& b) {
             // In the tiny model t+h comes to 2 (7 − 5 once w is 5), equal to head_dim/2 of 2;
             // raising w to 5 makes the sum 7.
             b.u32(d + "rope_mrope_section_w", 5).boolean(d + "rope_mrope_interleaved", false);
         },
         "qwen3_asr: mrope_section t+h+w (7) != head_dim/2 (2); single-modality RoPE reduction "
         "no longer valid"},
        {[&](GgufBuilder& b) {
             b.boolean(d + "rope_mrope_interleaved", false).u32(e + "output_dim", 4);
         },
         "qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph "
         "assumes the interleaved MRoPE layout"},
        {[&](GgufBuilder& b) { b.u32(e + "output_dim", 4); },
         "qwen3_asr: enc_output_dim (4) != dec_hidden (8); audio injection requires matching "
         "dims"},
        // Refusals of values the graphs cannot use.
        {[&](GgufBuilder& b) { b.u32(e + "d_model", 2); },
         "qwen3_asr: encoder d_model (2) below 4 leaves no position table"},
        {[&](GgufBuilder& b) { b.u32("stt.frontend.num_mels", 20); },
         "qwen3_asr: stt.frontend.num_mels (20) != encoder num_mel_bins (16)"},
        {[&](GgufBuilder& b) { b.u32(e + "n_window", 0x7FFFFFFF); },
         "qwen3_asr: encoder n_window=2147483647 above the ceiling of 65536"},
        // Front-end sizes are refused before anything is sized by them.
        {[&](GgufBuilder& b) { b.u32("stt.frontend.n_fft", 0x40000000).u32(e + "n_heads", 3); },
         "qwen3_asr: stt.frontend.n_fft=1073741824 above the ceiling of 65536"},
        {[&](GgufBuilder& b) { b.u32("stt.frontend.num_mels", 5000); },
         "qwen3_asr: stt.frontend.num_mels=5000 above the ceiling of 4096"},
        {[&](GgufBuilder& b) { b.u32("stt.frontend.win_length", 70000); },
         "qwen3_asr: stt.frontend.win_length=70000 above the ceiling of 65536"},
    };
    for (const Case& c : cases) {
        const Loaded r = load_with_keys(c.edit);
        EXPECT_EQ(r.status, TALVO_STATUS_GGUF_LOAD_ERROR) << c.message;
        EXPECT_NE(r.log.find(c.message), std::string::npos) << c.message << "\n" << r.log;
        // Each refusal must be the only error line, so the first failed check ends the load.
        EXPECT_EQ(r.errors, 1) << r.log;
    }
    // head_dim 128: sections 24/20/20 pass the check, 24/20/16 fail it.
    for (uint32_t w : {20u, 16u}) {
        const Loaded r = load_with_keys([&](GgufBuilder& b) {
            // Both loads fail for another reason once head_dim is 128; only w = 16 must name
            // mrope_section, since 24+20+20 = 64 = 128/2 while 24+20+16 = 60.
            b.u32(d + "head_dim", 128)
                .u32(d + "rope_mrope_section_t", 24)
                .u32(d + "rope_mrope_section_h", 20)
                .u32(d + "rope_mrope_section_w", w);
        });
        EXPECT_EQ(r.status, TALVO_STATUS_GGUF_LOAD_ERROR);
        EXPECT_EQ(r.log.find("mrope_section") != std::string::npos, w == 16u) << r.log;
    }
    // "swish" is accepted alongside silu, matching the "only silu/swish" wording above.
    const Loaded swish = load_with_keys([&](GgufBuilder& b) { b.str(d + "hidden_act", "swish"); });
    EXPECT_EQ(swish.status, TALVO_STATUS_OK) << swish.log;
}

TEST(Qwen3AsrLoad, VocabularyEosChatPiecesAndIdsBeforeAnyTensor) {
    TinyQwen3Asr t;
    // V is the tokenizer's piece count; the largest valid id is V − 1.
    const int32_t V = t.vocab();
    struct Case {
        std::function<void(GgufBuilder&)> edit;
        std::string message;
    };
    std::vector<Case> cases = {
        {[&](GgufBuilder& b) { b.u32("stt.qwen3_asr.decoder.vocab_size", V + 1); },
         "qwen3_asr: tokenizer vocab (" + std::to_string(V) + ") != decoder vocab_size (" +
             std::to_string(V + 1) + ")"},
        {[&](GgufBuilder& b) { b.remove("tokenizer.ggml.eos_token_id"); },
         "qwen3_asr: GGUF tokenizer has no eos_token_id"},
        {[&](GgufBuilder& b) { b.u32("stt.qwen3_asr.audio_token_id", V); },
         "qwen3_asr: audio_token_id (" + std::to_string(V) + ") outside the vocabulary (" +
             std::to_string(V) + " pieces)"},
        {[&](GgufBuilder& b) { b.u32("stt.qwen3_asr.audio_end_token_id", 0xFFFFFFFFu); },
         "qwen3_asr: audio_end_token_id (-1) outside the vocabulary"},
    };
    // One case per chat-template piece, built from the tokenizer's piece list.
    for (const char* piece :
         {"<|im_start|>", "<|im_end|>", "\xC4\x8A", "system", "user", "assistant"}) {
        cases.push_back(
            {[&t, piece](GgufBuilder& b) {
                 std::vector<std::string> tokens = t.tokenizer().tokens();
                 for (std::string& s : tokens) {
                     // Renaming instead of removing keeps the piece count equal to vocab_size, so
                     // only the chat-piece lookup can fail.
                     if (s == piece) s += "_renamed";
                 }
                 b.str_array("tokenizer.ggml.tokens", tokens);
             },
             std::string("qwen3_asr: chat-template piece \"") + piece + "\" not in tokenizer"});
    }
    for (const Case& c : cases) {
        TinyQwen3Asr m;
        m.edit_keys = c.edit;
        // With every tensor removed, a load that got as far as tensor binding would log "missing
        // tensor"; the check at the end of the loop proves these refusals come first.
        m.edit_tensors = [](std::vector<TinyTensor>& ts) { ts.clear(); };  // never reached
        const Loaded r = load(m);
        EXPECT_EQ(r.status, TALVO_STATUS_GGUF_LOAD_ERROR) << c.message;
        EXPECT_NE(r.log.find(c.message), std::string::npos) << c.message << "\n" << r.log;
        EXPECT_EQ(r.log.find("missing tensor"), std::string::npos) << r.log;
    }
}

TEST(Qwen3AsrLoad, TensorBinding) {
    struct Case {
        std::function<void(std::vector<TinyTensor>&)> edit;
        const char* message;
    };
    // Removes every tensor with the given name from the list to be written.
    auto drop = [](const char* name) {
        return [name](std::vector<TinyTensor>& ts) {
            std::erase_if(ts, [&](const TinyTensor& t) { return t.name == name; });
        };
    };
    // Replaces the shape and refills the values with the matching count, e.g. {6, 8} gives 48
    // values of 0.5, so the file stays consistent and only the shape is wrong.
    auto reshape = [](const char* name, std::vector<int64_t> shape) {
        return [name, shape](std::vector<TinyTensor>& ts) {
            for (TinyTensor& t : ts) {
                if (t.name != name) continue;
                size_t n = 1;
                for (int64_t d : shape) n *= static_cast<size_t>(d);
                t.shape = shape;
                t.values.assign(n, 0.5f);
            }
        };
    };
    const Case cases[] = {
        {drop("enc.conv.0.weight"), "qwen3_asr: missing tensor \"enc.conv.0.weight\""},
        {drop("enc.blocks.0.ffn.fc2.bias"),
         "qwen3_asr: missing tensor \"enc.blocks.0.ffn.fc2.bias\""},
        {reshape("enc.conv_out.weight", {6, 8}),
         "qwen3_asr: tensor \"enc.conv_out.weight\" shape mismatch"},
        {drop("dec.token_embd.weight"), "qwen3_asr: missing tensor \"dec.token_embd.weight\""},
        {reshape("dec.token_embd.weight", {6, 10}),
         "qwen3_asr: dec.token_embd.weight ne[0]=6, expected 8"},
        {reshape("dec.token_embd.weight", {8, 10}),
         "qwen3_asr: dec.token_embd.weight ne[1]=10, expected"},
        {[](std::vector<TinyTensor>& ts) {
             for (TinyTensor& t : ts) {
                 // Only the up half of layer 1 becomes F16 while gate stays F32; the message
                 // prints the ggml type numbers, F32 = 0 and F16 = 1.
                 if (t.name == "dec.blocks.1.ffn.up.weight") t.type = GGML_TYPE_F16;
             }
         },
         "qwen3_asr: ffn gate/up dtype mismatch at layer 1 (0 vs 1)"},
        {drop("dec.output_norm.weight"), "qwen3_asr: missing tensor \"dec.output_norm.weight\""},
    };
    for (const Case& c : cases) {
        TinyQwen3Asr m;
        m.edit_tensors = c.edit;
        const Loaded r = load(m);
        EXPECT_EQ(r.status, TALVO_STATUS_GGUF_LOAD_ERROR) << c.message;
        EXPECT_NE(r.log.find(c.message), std::string::npos) << c.message << "\n" << r.log;
    }
    // The token embedding takes any type; F16 matrices load.
    TinyQwen3Asr f16;
    // With every matrix in F16, gate and up agree again and the load succeeds.
    f16.matrix_type = GGML_TYPE_F16;
    EXPECT_EQ(load(f16).status, TALVO_STATUS_OK);
}

TEST(Qwen3AsrLoad, FrontEndTablesAndSettings) {
    // Loads the default model plus a frontend.window tensor holding n values of 0.25.
    auto with_window = [](size_t n) {
        TinyQwen3Asr m;
        m.edit_tensors = [n](std::vector<TinyTensor>& ts) {
            ts.push_back({"frontend.window",
                          GGML_TYPE_F32,
                          {static_cast<int64_t>(n)},
                          std::vector<float>(n, 0.25f)});
        };
        return load(m);
    };
    const Loaded given = with_window(64);
    ASSERT_EQ(given.status, TALVO_STATUS_OK) << given.log;
    // A supplied window is copied into the front-end config value for value.
    EXPECT_EQ(given.m()->frontend->config.window_weights, std::vector<float>(64, 0.25f));
    // 63 values, one fewer than the accepted 64, is refused.
    EXPECT_EQ(with_window(63).status, TALVO_STATUS_GGUF_LOAD_ERROR);
    const Loaded computed = load(TinyQwen3Asr{});
    // With no window tensor the config keeps no weights, leaving the window to be computed from
    // its name.
    EXPECT_TRUE(computed.m()->frontend->config.window_weights.empty());

    const Loaded bad =
        load_with_keys([](GgufBuilder& b) { b.u32("stt.frontend.win_length", 128); });
    EXPECT_EQ(bad.status, TALVO_STATUS_GGUF_LOAD_ERROR);
    EXPECT_NE(bad.log.find("qwen3_asr: invalid front-end settings: "), std::string::npos)
        << bad.log;
}

TEST(Qwen3AsrSession, InitContextCacheTypesAndFlash) {
    const Loaded r = load(TinyQwen3Asr{});
    ASSERT_EQ(r.status, TALVO_STATUS_OK);
    talvo_model* model = r.model.get();
    // kv_type 0 and 2 give an F16 cache and 1 gives F32.
    for (auto [kv_type, want] :
         {std::pair{0, GGML_TYPE_F16}, std::pair{1, GGML_TYPE_F32}, std::pair{2, GGML_TYPE_F16}}) {
        test::QwenSessionPtr s = test::qwen3_asr_session(model, 500, kv_type);
        ASSERT_NE(s, nullptr);
        const QwenAsrSession& q = *static_cast<const QwenAsrSession*>(s.get());
        // The cache is made with 2048 positions while the session keeps the requested n_ctx of 500
        // separately.
        EXPECT_EQ(q.kv.n_ctx, 2048);
        EXPECT_EQ(q.kv.k->type, want);
        EXPECT_EQ(q.n_ctx, 500);
        EXPECT_FALSE(q.encoder_flash);
        EXPECT_TRUE(q.decoder_flash);
    }
    talvo_session_params p;
    talvo_session_params_init(&p);
    // With struct_size declared as 16, n_ctx is expected to read back as 0, so the 700 written to
    // it must be ignored.
    p.struct_size = 16;
    p.n_ctx = 700;
    talvo_session* raw = nullptr;
    ASSERT_EQ(init_context(model, &p, &raw), TALVO_STATUS_OK);
    // Takes ownership of the session init_context produced.
    test::QwenSessionPtr short_params(raw);
    EXPECT_EQ(short_params->n_ctx, 0);
    {
        // The guard sets the variable only for this block; it turns decoder flash off, which is on
        // by default.
        test::EnvGuard env("TALVO_NO_FLASH", "1");
        // Null session parameters are accepted and take the defaults.
        ASSERT_EQ(init_context(model, nullptr, &raw), TALVO_STATUS_OK);
        test::QwenSessionPtr s(raw);
        EXPECT_FALSE(static_cast<QwenAsrSession*>(raw)->decoder_flash);
    }
    {
        // Forcing flash turns on encoder flash, which is off by default.
        test::EnvGuard env("TALVO_FORCE_FLASH", "1");
        ASSERT_EQ(init_context(model, nullptr, &raw), TALVO_STATUS_OK);
        test::QwenSessionPtr s(raw);
        EXPECT_TRUE(static_cast<QwenAsrSession*>(raw)->encoder_flash);
    }
    // A default-constructed model never went through the loader; init_context must refuse it and
    // leave the output pointer null.
    QwenAsrModel foreign;  // not loaded: no qwen3_asr descriptor
    raw = nullptr;
    EXPECT_EQ(init_context(&foreign, nullptr, &raw), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(raw, nullptr);
}

TEST(Qwen3AsrLoad, PureHelpers) {
    // All four cases fit ceil(n / 8): 15 and 16 give 2, 128 gives 16, and 1 still gives 1.
    EXPECT_EQ(conv_freq_bins(15), 2);
    EXPECT_EQ(conv_freq_bins(16), 2);
    EXPECT_EQ(conv_freq_bins(128), 16);
    EXPECT_EQ(conv_freq_bins(1), 1);
}

}  // namespace
}  // namespace talvo::qwen3_asr
