/*
 * Load-path tests for granite_nar GGUF files built by TinyGraniteNar: each test edits the tiny
 * model's keys or tensors, writes it to a temporary file, loads it on the CPU backend and inspects
 * the resulting GraniteNarModel or the refusal. The helpers load, load_ok and nar work as a chain:
 * write and load the file, wrap the handle in an owning ModelPtr, then downcast it to read
 * hyperparameters, weights and frontend state. The tests cover the happy path, optional tensors,
 * tokenizer ids, and fallbacks for the frontend filterbank and window. They also cover the
 * audio-length and context budget, and a table of malformed files that must each fail, most with a
 * given level-3 log line.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "arch/granite_nar/granite_nar.h"
#include "audio/mel_frontend.h"
#include "support/gguf_builder.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_ecapa.h"
#include "support/tiny_granite_nar.h"

namespace {

namespace gn = talvo::granite_nar;
using talvo::test::GgufBuilder;
using talvo::test::LogCapture;
using talvo::test::TempDir;
using talvo::test::TinyGraniteNar;
using talvo::test::TinyTensor;

// Key prefixes for the encoder, projector and text-decoder sections, joined with a key name in the
// malformed-file table.
const std::string kEnc = "stt.granite_nar.encoder.";
const std::string kPrj = "stt.granite_nar.projector.";
const std::string kText = "stt.granite_nar.text.";

// The TempDir and its m.gguf exist only for the duration of this call, so the file is loaded
// before the function returns.
talvo_status load(const TinyGraniteNar& m, talvo_model** out) {
    TempDir dir;
    talvo_model_load_params p;
    talvo_model_load_params_init(&p);
    p.backend = TALVO_BACKEND_CPU;
    return talvo_model_load_file(m.write(dir.file("m.gguf")).c_str(), &p, out);
}

// Uses EXPECT rather than ASSERT because the helper returns a value. On failure the ModelPtr holds
// null, and callers assert on that.
talvo::test::ModelPtr load_ok(const TinyGraniteNar& t) {
    talvo_model* raw = nullptr;
    EXPECT_EQ(load(t, &raw), TALVO_STATUS_OK);
    return talvo::test::ModelPtr(raw);
}

const gn::GraniteNarModel& nar(const talvo::test::ModelPtr& m) {
    // Unchecked downcast, valid only for handles loaded from a granite_nar file.
    return *static_cast<const gn::GraniteNarModel*>(m.get());
}

TEST(GraniteNarLoad, TinyModelLoads) {
    TinyGraniteNar t;
    LogCapture log;
    auto model = load_ok(t);
    ASSERT_NE(model, nullptr);
    const gn::GraniteNarModel& m = nar(model);
    EXPECT_EQ(m.variant, "granite-speech-nar");
    EXPECT_EQ(m.capabilities.sample_rate, 16000);
    EXPECT_EQ(m.capabilities.timestamps, 0);
    EXPECT_EQ(m.capabilities.translate, 0);
    EXPECT_EQ(m.capabilities.features, 0u);
    // For the tiny model this is 4 × 32 × 256 / 2 × 2000 / 16000 = 2048 ms, the same arithmetic as
    // the BudgetAndMaxAudio cases.
    EXPECT_EQ(m.capabilities.max_audio_ms, 4 * 32 * (512 - 256) / 2 * 2000 / 16000);
    // No layer list: the last block alone; no blank key: 0, nothing logged.
    EXPECT_EQ(m.hparams.layer_indices, std::vector<int32_t>{-1});
    EXPECT_EQ(m.hparams.bpe_blank_id, 0);
    EXPECT_FALSE(log.contains("bpe_blank_id")) << log.dump();
    // bos / eos come from the tokenizer, not the file's text keys (1).
    EXPECT_EQ(m.hparams.eos_id, 0);
    // The bos id read back equals the tokenizer's own id.
    EXPECT_EQ(m.hparams.bos_id, m.tok.bos_id);
    ASSERT_EQ(m.weights.layers.size(), 2u);
    EXPECT_NE(m.weights.layers[1].bn_scale, nullptr);
    EXPECT_NE(m.weights.ctc_bpe_w, nullptr);
    // There is one capture norm per entry in layer_indices, here only the -1 entry.
    EXPECT_EQ(m.weights.capture_norm_w.size(), 1u);
    EXPECT_EQ(m.weights.prj_blocks.size(), 1u);
    EXPECT_EQ(m.weights.dec_layers.size(), 1u);
    EXPECT_NE(m.frontend, nullptr);

    talvo_session_params sp;
    talvo_session_params_init(&sp);
    sp.n_ctx = 77;
    talvo_session* s = nullptr;
    ASSERT_EQ(talvo_session_init(model.get(), &sp, &s), TALVO_STATUS_OK);
    // The session keeps the requested n_ctx.
    EXPECT_EQ(static_cast<gn::GraniteNarSession*>(s)->n_ctx, 77);
    talvo_session_free(s);
}

TEST(GraniteNarLoad, OptionalPartsAndTokenizerIds) {
    {
        TinyGraniteNar t;
        // Loading still succeeds, and only the BPE head pointer is null.
        t.bpe_output_dim = 0;  // no BPE tensors written
        auto model = load_ok(t);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(nar(model).weights.ctc_bpe_w, nullptr);
    }
    {
        TinyGraniteNar t;
        t.eos_id = 5;
        // The tokenizer key, not a text-section key, supplies bos 3.
        t.edit_keys = [](GgufBuilder& b) { b.u32("tokenizer.ggml.bos_token_id", 3); };
        auto model = load_ok(t);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(nar(model).hparams.eos_id, 5);
        EXPECT_EQ(nar(model).hparams.bos_id, 3);
    }
    {
        TinyGraniteNar t;  // three captures, the blank id set
        t.n_layers = 4;
        // Three entries need three capture norms, and 4 layers keep indices 0 and 2 in range.
        t.layer_indices = {0, 2, -1};
        t.bpe_blank_id = 3;
        auto model = load_ok(t);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(nar(model).hparams.bpe_blank_id, 3);
        EXPECT_EQ(nar(model).weights.capture_norm_w.size(), 3u);
    }
}

TEST(GraniteNarLoad, FrontEndSideTensors) {
    const auto bank_of = [](const TinyGraniteNar& t) {
        auto model = load_ok(t);
        // An empty vector on load failure lets the ASSERT_FALSE below catch it.
        return model ? nar(model).frontend->filterbank : std::vector<float>{};
    };
    TinyGraniteNar with;
    const std::vector<float> stored = bank_of(with);
    ASSERT_FALSE(stored.empty());

    std::vector<float> htk;
    // Reference HTK bank for 16 kHz, n_fft 64 and 4 mels over 0 .. 8000 Hz, the settings of the
    // tiny frontend.
    ASSERT_TRUE(talvo::htk_mel_filterbank(16000, 64, 4, 0.0, 8000.0, htk));
    TinyGraniteNar absent;
    absent.with_bank = false;
    EXPECT_EQ(bank_of(absent), htk);  // mel_norm absent reads as "htk"
    absent.edit_keys = [](GgufBuilder& b) { b.str("stt.frontend.mel_norm", "htk"); };
    EXPECT_EQ(bank_of(absent), htk);
    // "slaney" selects the spectrogram's own bank, which has the same size but different values.
    absent.edit_keys = [](GgufBuilder& b) { b.str("stt.frontend.mel_norm", "slaney"); };
    const std::vector<float> own = bank_of(absent);
    ASSERT_EQ(own.size(), htk.size());
    EXPECT_NE(own, htk);  // the spectrogram's own bank

    TinyGraniteNar no_window;
    no_window.with_window = false;
    auto model = load_ok(no_window);
    ASSERT_NE(model, nullptr);
    TinyGraniteNar stored_window;
    auto reference = load_ok(stored_window);
    ASSERT_NE(reference, nullptr);
    // The spectrogram's own window from "stt.frontend.window" (a periodic Hann,
    // as the stored one up to single-precision rounding).
    const std::vector<double>& own_window = nar(model).frontend->analysis_window;
    const std::vector<double>& stored_window_values = nar(reference).frontend->analysis_window;
    ASSERT_EQ(own_window.size(), stored_window_values.size());
    for (size_t i = 0; i < own_window.size(); ++i) {
        // The 1e-7 tolerance absorbs the single-precision rounding of the stored window.
        EXPECT_NEAR(own_window[i], stored_window_values[i], 1e-7) << i;
    }
}

TEST(GraniteNarLoad, BudgetAndMaxAudio) {
    struct Case {
        int32_t bs, ds, hop, rate, positions;
        uint64_t ms;
    };
    // The expected values fit (positions − 256) / (bs / ds) blocks of bs × hop × 2 samples,
    // expressed in ms at the given rate. For the first case, 3840 / 3 = 1280 blocks × 15 × 160 ×
    // 2000 / 16000 = 384000. With only 256 positions there is no room, and bs < ds, hop 0 and rate
    // 0 each give 0.
    const Case cases[] = {
        {15, 5, 160, 16000, 4096, 384000},
        {15, 5, 160, 16000, 256, 0},
        {15, 0, 160, 16000, 4096, 15ull * 160 * 1280 * 2000 / 16000},  // q = 3
        {4, 5, 160, 16000, 4096, 0},                                   // bs < ds
        {15, 5, 0, 16000, 4096, 0},
        {15, 5, 160, 0, 4096, 0},
    };
    for (const Case& c : cases) {
        gn::Hparams hp;
        hp.block_size = c.bs;
        hp.downsample_rate = c.ds;
        hp.hop_length = c.hop;
        hp.sample_rate = c.rate;
        hp.max_position_embeddings = c.positions;
        EXPECT_EQ(gn::max_audio_ms(hp), c.ms) << c.bs << " " << c.ds << " " << c.positions;
    }
    gn::Hparams hp;
    hp.block_size = 15;
    hp.downsample_rate = 5;
    hp.hop_length = 160;
    hp.sample_rate = 16000;
    hp.max_position_embeddings = 4096;
    hp.dec_n_layers = 40;
    hp.dec_n_kv_heads = 8;
    hp.dec_head_dim = 64;
    TinyGraniteNar t;
    auto model = load_ok(t);
    ASSERT_NE(model, nullptr);
    talvo_model& m = *model;
    // The budget is written into the loaded model's capabilities from this separate hp, not from
    // the tiny model's own hyperparameters.
    gn::set_context_budget(m, hp);
    const talvo::DecoderSizing& s = m.capabilities.sizing;
    EXPECT_EQ(s.valid, 1);
    EXPECT_EQ(s.positions, 4096);
    EXPECT_EQ(s.prompt_tokens, 0);
    EXPECT_EQ(s.output_tokens, 256);
    // 5 × 160 × 2 samples per frame at 16 kHz come to 100 ms.
    EXPECT_DOUBLE_EQ(s.ms_per_frame, 100.0);
    // Per position: layers × kv heads × head_dim × 2.
    EXPECT_EQ(s.kv_per_position, 40 * 8 * 64 * 2);
    hp.hop_length = 0;
    gn::set_context_budget(m, hp);
    // A zero hop marks the sizing invalid.
    EXPECT_EQ(m.capabilities.sizing.valid, 0);
}

// One malformed-file case: an edit applied to a fresh TinyGraniteNar and the log text expected
// from the refusal.
struct Row {
    const char* what;
    std::function<void(TinyGraniteNar&)> edit;
    const char* message;  // substring of a level-3 line; empty: not checked
};

TEST(GraniteNarLoad, RefusesMalformedFiles) {
    // key turns a GgufBuilder edit into a TinyGraniteNar edit, and u32 uses it to set one u32 key.
    // change_tensor applies f to every tensor of the given name when the tensor list is written.
    auto key = [](std::function<void(GgufBuilder&)> f) {
        return [f](TinyGraniteNar& t) { t.edit_keys = f; };
    };
    auto u32 = [key](std::string k, uint32_t v) {
        return key([k, v](GgufBuilder& b) { b.u32(k, v); });
    };
    auto change_tensor = [](const std::string& name, std::function<void(TinyTensor&)> f) {
        return [name, f](TinyGraniteNar& t) {
            t.edit_tensors = [name, f](std::vector<TinyTensor>& list) {
                for (TinyTensor& x : list) {
                    if (x.name == name) f(x);
                }
            };
        };
    };
    const Row rows[] = {
        {"missing key", key([](GgufBuilder& b) { b.remove(kText + "rope_theta"); }),
         "granite_nar: required KV \"stt.granite_nar.text.rope_theta\" missing or wrong type"},
        {"i32 where u32 is required", key([](GgufBuilder& b) { b.i32(kEnc + "hidden", 8); }),
         "required KV \"stt.granite_nar.encoder.hidden\" missing or wrong type"},
        {"u32 above INT32_MAX", u32(kEnc + "n_layers", 0x80000000u),
         "granite_nar: \"stt.granite_nar.encoder.n_layers\" = 2147483648 is above 2147483647"},
        {"layer list of u32", key([](GgufBuilder& b) { b.u32_array(kEnc + "layer_indices", {1}); }),
         "granite_nar: encoder.layer_indices wrong type"},
        {"ctc_chars of u32", key([](GgufBuilder& b) { b.u32("stt.granite_nar.ctc_chars", 1); }),
         "granite_nar: ctc_chars wrong type"},
        {"capture count", u32(kPrj + "num_encoder_layers", 2),
         "granite_nar: prj_num_encoder_layers (2) != len(enc_layer_indices) (1)"},
        {"decoder width", u32(kPrj + "llm_dim", 8),
         "granite_nar: dec_hidden (16) != prj_llm_dim (8)"},
        {"one block", u32(kEnc + "n_layers", 1),
         "granite_nar: encoder.n_layers (1) must be at least 2"},
        {"block_size 0", u32(kPrj + "block_size", 0),
         "granite_nar: projector.block_size (0) must be positive"},
        {"downsample_rate 0", u32(kPrj + "downsample_rate", 0),
         "granite_nar: projector.downsample_rate (0) must be positive"},
        {"block_size not a multiple", u32(kPrj + "block_size", 5),
         "granite_nar: projector.block_size (5) is not a multiple of downsample_rate (2)"},
        {"context 0", u32(kEnc + "context_size", 0),
         "granite_nar: encoder.context_size (0) must be positive"},
        {"context past the relative table", u32(kEnc + "context_size", 6),
         "granite_nar: context_size (6) needs max_pos_emb >= 5 (got 4)"},
        {"encoder width 0", u32(kEnc + "hidden", 0),
         "granite_nar: encoder.hidden (0) must be positive"},
        {"encoder heads 0", u32(kEnc + "n_heads", 0), "encoder.n_heads (0) must be positive"},
        {"encoder head_dim 0", u32(kEnc + "head_dim", 0), "encoder.head_dim (0) must be positive"},
        {"input_dim 0", u32(kEnc + "input_dim", 0), "encoder.input_dim (0) must be positive"},
        {"output_dim 0", u32(kEnc + "output_dim", 0), "encoder.output_dim (0) must be positive"},
        {"feedforward_mult 0", u32(kEnc + "feedforward_mult", 0),
         "encoder.feedforward_mult (0) must be positive"},
        {"conv_expansion 0", u32(kEnc + "conv_expansion", 0),
         "encoder.conv_expansion (0) must be positive"},
        {"projector width 0", u32(kPrj + "hidden", 0), "projector.hidden (0) must be positive"},
        {"projector heads 0", u32(kPrj + "n_heads", 0), "projector.n_heads (0) must be positive"},
        {"mlp_ratio 0", u32(kPrj + "mlp_ratio", 0), "projector.mlp_ratio (0) must be positive"},
        {"encoder_dim 0", u32(kPrj + "encoder_dim", 0),
         "projector.encoder_dim (0) must be positive"},
        {"no captures", key([](GgufBuilder& b) {
             // Both keys change together, so the count check agrees (0 == 0) and the positivity
             // check is the one that fires.
             b.i32_array(kEnc + "layer_indices", {});
             b.u32(kPrj + "num_encoder_layers", 0);
         }),
         "projector.num_encoder_layers (0) must be positive"},
        {"llm_dim 0", key([](GgufBuilder& b) {
             // Text hidden is zeroed too, keeping dec_hidden equal to llm_dim so only the
             // positivity check fails.
             b.u32(kPrj + "llm_dim", 0);
             b.u32(kText + "hidden", 0);
         }),
         "projector.llm_dim (0) must be positive"},
        {"text heads 0", u32(kText + "n_heads", 0), "text.n_heads (0) must be positive"},
        {"text kv heads 0", u32(kText + "n_kv_heads", 0), "text.n_kv_heads (0) must be positive"},
        {"text head_dim 0", u32(kText + "head_dim", 0), "text.head_dim (0) must be positive"},
        {"text intermediate 0", u32(kText + "intermediate", 0),
         "text.intermediate (0) must be positive"},
        {"vocabulary 0", u32(kText + "vocab_size", 0), "text.vocab_size (0) must be positive"},
        {"heads not grouped", key([](GgufBuilder& b) {
             // Both are set, so neither is zero and only the grouping rule fails.
             b.u32(kText + "n_heads", 3);
             b.u32(kText + "n_kv_heads", 2);
         }),
         "granite_nar: text.n_heads (3) is not a multiple of n_kv_heads (2)"},
        {"even kernel", u32(kEnc + "conv_kernel_size", 4),
         "granite_nar: conv_kernel_size (4) is even; SAME padding needs an odd kernel"},
        {"input width", u32(kEnc + "input_dim", 6),
         "granite_nar: encoder.input_dim (6) != 2 x num_mels (4)"},
        {"capture width", u32(kPrj + "encoder_dim", 4),
         "granite_nar: projector.encoder_dim (4) != encoder.hidden (8)"},
        {"BPE classes past the vocabulary", u32(kEnc + "bpe_output_dim", 18),
         "granite_nar: encoder.bpe_output_dim (18) gives token ids past the vocabulary (at most "
         "17)"},
        {"BPE classes past the vocabulary, blank 3", key([](GgufBuilder& b) {
             // 17 classes are within the limit of 17 shown for blank 0, but exceed the limit of 16
             // once the blank id is 3.
             b.u32(kEnc + "bpe_output_dim", 17);
             b.u32(kEnc + "bpe_blank_id", 3);
         }),
         "(17) gives token ids past the vocabulary (at most 16)"},
        {"blank above INT32_MAX", u32(kEnc + "bpe_blank_id", 0x80000000u),
         "\"stt.granite_nar.encoder.bpe_blank_id\" = 2147483648 is above 2147483647"},
        {"hop 0", u32("stt.frontend.hop_length", 0), "granite_nar: invalid front-end settings"},
        {"no eos", [](TinyGraniteNar& t) { t.eos_id = -1; },
         "granite_nar: tokenizer has no eos_token_id"},
        {"eos outside the vocabulary", [](TinyGraniteNar& t) { t.eos_id = 16; },
         "granite_nar: eos_token_id (16) is outside the vocabulary (16)"},
        {"one piece more than the vocabulary",
         [](TinyGraniteNar& t) {
             // <eos> plus the letters a .. p make 17 pieces against the 16-entry text vocabulary.
             t.edit_keys = [](GgufBuilder& b) {
                 std::vector<std::string> p = {"<eos>"};
                 for (char c = 'a'; c <= 'p'; ++c) p.push_back(std::string(1, c));
                 b.str_array("tokenizer.ggml.tokens", p);
             };
         },
         "granite_nar: tokenizer vocab (17) != dec_vocab_size (16)"},
        {"bank of the wrong count",
         change_tensor("frontend.mel_filterbank",
                       [](TinyTensor& x) {
                           // The value count is resized to 33 × 3 = 99 to match the new shape.
                           x.shape = {33, 3};
                           x.values.resize(99);
                       }),
         ""},
        {"window F16",
         change_tensor("frontend.window", [](TinyTensor& x) { x.type = GGML_TYPE_F16; }), ""},
        {"bank F16",
         change_tensor("frontend.mel_filterbank", [](TinyTensor& x) { x.type = GGML_TYPE_F16; }),
         ""},
        {"query of the wrong shape",
         change_tensor("prj.query",
                       [](TinyTensor& x) {
                           // The value count is resized to 8 × 4 × 1 = 32 to match the new shape,
                           // and the expected message names the tensor.
                           x.shape = {8, 4, 1};
                           x.values.resize(32);
                       }),
         "prj.query"},
        {"decoder tensor missing",
         [](TinyGraniteNar& t) {
             t.edit_tensors = [](std::vector<TinyTensor>& list) {
                 // Removes this one decoder tensor from the written file.
                 std::erase_if(list, [](const TinyTensor& x) {
                     return x.name == "dec.blocks.0.ffn.down.weight";
                 });
             };
         },
         "dec.blocks.0.ffn.down.weight"},
    };
    // Each row starts from an unedited tiny model, so the cases do not affect each other.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TinyGraniteNar t;
        r.edit(t);
        LogCapture log;
        talvo_model* out = nullptr;
        EXPECT_EQ(load(t, &out), TALVO_STATUS_GGUF_LOAD_ERROR);
        // A refused load leaves the out handle null.
        EXPECT_EQ(out, nullptr);
        // Frees the handle if a load unexpectedly succeeds, so a failing case does not leak.
        if (out != nullptr) talvo_model_free(out);
        // Rows with an empty message check only the status.
        if (r.message[0] != '\0') {
            EXPECT_TRUE(log.contains(r.message, 3)) << log.dump();
        }
    }
}

}  // namespace
