/*
 * Checks the GGUF Whisper loader against small models that TinyWhisper writes, either in its
 * compact layout or in the default layout with the full vocabulary. Each test edits a model
 * through the edit_keys and edit_tensors hooks, which keys() and tensors() wrap. It then writes
 * the model into a TempDir and loads it with test::load_whisper, and ModelGuard owns the result.
 * Refused files must return GGUF_LOAD_ERROR, leave no model behind and log an error message.
 * Accepted files are checked for derived ids, defaults, capabilities, frontend settings and
 * tokenizer behaviour.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "arch/whisper/context.h"
#include "arch/whisper/model.h"
#include "support/gguf_builder.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_whisper.h"
#include "talvo.h"

namespace {

using talvo::test::GgufBuilder;
using talvo::test::LogCapture;
using talvo::test::TempDir;
using talvo::test::TinyTensor;
using talvo::test::TinyWhisper;
namespace wh = talvo::whisper;

// Owns the loaded model for a test scope. w() views it as the WhisperModel the Whisper loader
// produces.
struct ModelGuard {
    talvo_model* m = nullptr;
    ~ModelGuard() { talvo_model_free(m); }
    const wh::WhisperModel& w() const { return *static_cast<const wh::WhisperModel*>(m); }
};

// The compact layout carries the 367-token vocabulary that the out-of-vocabulary rows cite, small
// enough for move_piece to rewrite whole.
TinyWhisper compact() {
    TinyWhisper m;
    m.layout = TinyWhisper::Layout::Compact;
    return m;
}

using Edit = std::function<void(TinyWhisper&)>;

// Wraps a key edit as a model edit. It replaces any earlier edit_keys hook instead of chaining
// with it.
Edit keys(std::function<void(GgufBuilder&)> f) {
    return [f](TinyWhisper& m) { m.edit_keys = f; };
}

// Works like keys(), but for the tensor list hook, replacing any earlier edit_tensors.
Edit tensors(std::function<void(std::vector<TinyTensor>&)> f) {
    return [f](TinyWhisper& m) { m.edit_tensors = f; };
}

// Removes the first tensor with that name. A name that is not in the list fails the current test
// rather than silently leaving the file unchanged.
void drop(std::vector<TinyTensor>& list, const std::string& name) {
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].name == name) {
            list.erase(list.begin() + static_cast<long>(i));
            return;
        }
    }
    FAIL() << "no tensor " << name;
}

// Returns the named tensor for editing in place, and throws std::out_of_range when it is absent.
TinyTensor& find(std::vector<TinyTensor>& list, const std::string& name) {
    for (TinyTensor& t : list) {
        if (t.name == name) return t;
    }
    throw std::out_of_range(name);
}

// Moves one piece of the compact vocabulary to id `at` (the list grows to hold it).
void move_piece(GgufBuilder& b, const TinyWhisper& m, const std::string& piece, size_t at) {
    // Blanks every existing copy of the piece first, so it appears only at `at`. When `at` lies
    // past the end, the list grows to at + 1 with filler entries of type 1; moving a piece to 380
    // in the 367-token list gives 381 entries. Tokens and types are written back together so their
    // lengths agree.
    std::vector<std::string> p = m.pieces();
    std::vector<int32_t> types = m.token_types();
    for (std::string& s : p) {
        if (s == piece) s.clear();
    }
    if (p.size() <= at) {
        p.resize(at + 1);
        types.resize(at + 1, 1);
    }
    p[at] = piece;
    types[at] = 3;
    b.str_array("tokenizer.ggml.tokens", p);
    b.i32_array("tokenizer.ggml.token_type", types);
}

// Each row makes one edit to a fresh compact model, and the load must fail with that row's error
// text. The id rows show that the special ids, the end-of-text id and its fallback are all
// range-checked against the 367 tokens.
TEST(WhisperLoad, RefusalTable) {
    const std::string E = "stt.whisper.encoder.", D = "stt.whisper.decoder.", F = "stt.frontend.";
    const TinyWhisper base = compact();
    const struct Case {
        const char* what;
        Edit edit;
        std::string message;
    } cases[] = {
        {"missing required key", keys([&](GgufBuilder& b) { b.remove(E + "d_model"); }),
         "whisper: required KV \"stt.whisper.encoder.d_model\" missing or wrong type"},
        {"required key of another type", keys([&](GgufBuilder& b) { b.i32(D + "ffn_dim", 16); }),
         "whisper: required KV \"stt.whisper.decoder.ffn_dim\" missing or wrong type"},
        {"optional bool of another type",
         keys([&](GgufBuilder& b) { b.u32(D + "tie_word_embeddings", 1); }),
         "whisper: optional KV \"stt.whisper.decoder.tie_word_embeddings\" has wrong type"},
        {"optional u32 stored as i32",
         keys([](GgufBuilder& b) { b.i32("stt.whisper.transcribe_token_id", 262); }),
         "whisper: KV stt.whisper.transcribe_token_id has wrong type"},
        {"optional f32 stored as u32", keys([&](GgufBuilder& b) { b.u32(F + "dither", 0); }),
         "whisper: KV stt.frontend.dither has wrong type"},
        {"id array of u32", keys([](GgufBuilder& b) {
             // Ids must be an int32 array, so a u32 array is refused even when its values are
             // small.
             b.u32_array("stt.whisper.suppress_tokens", {1, 2});
         }),
         "whisper: KV stt.whisper.suppress_tokens has wrong type (expected int32 array)"},
        {"id array of strings",
         keys([](GgufBuilder& b) { b.str_array("stt.whisper.begin_suppress_tokens", {"a"}); }),
         "whisper: KV stt.whisper.begin_suppress_tokens has wrong type (expected int32 array)"},
        {"rule 1", keys([&](GgufBuilder& b) { b.u32(E + "n_layers", 0); }),
         "whisper: encoder hparams must be positive"},
        {"rule 1, u32 max", keys([&](GgufBuilder& b) { b.u32(E + "ffn_dim", 4294967295u); }),
         "whisper: encoder hparams must be positive"},
        {"rule 2", keys([&](GgufBuilder& b) { b.u32(E + "n_heads", 3); }),
         "whisper: encoder d_model (8) not divisible by n_heads (3)"},
        {"rule 3", keys([&](GgufBuilder& b) { b.u32(D + "vocab_size", 0); }),
         "whisper: decoder hparams must be positive"},
        {"rule 4", keys([&](GgufBuilder& b) { b.u32(D + "n_heads", 3); }),
         "whisper: decoder d_model (8) not divisible by n_heads (3)"},
        {"rule 5", keys([&](GgufBuilder& b) { b.u32(D + "d_model", 16); }),
         "whisper: encoder d_model (8) != decoder d_model (16); cross-attention would mismatch"},
        {"rule 6", keys([&](GgufBuilder& b) { b.str(D + "activation", "relu"); }),
         "whisper: only \"gelu\" activation is supported (enc=\"gelu\", dec=\"relu\")"},
        {"rule 7", keys([&](GgufBuilder& b) { b.boolean(D + "tie_word_embeddings", false); }),
         "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate "
         "lm_head tensor in the catalog)"},
        {"rule 8", keys([&](GgufBuilder& b) { b.boolean(D + "scale_embedding", true); }),
         "whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does "
         "not apply the sqrt(d_model) embed scale)"},
        {"rule 9, u32 max",
         keys([](GgufBuilder& b) { b.u32("stt.whisper.decoder_start_token_id", 4294967295u); }),
         "whisper: decoder_start_token_id / no_timestamps_token_id must be set"},
        {"rule 10", keys([&](GgufBuilder& b) { b.u32(F + "hop_length", 0); }),
         "whisper: frontend dimensions must be positive"},
        {"rule 11", keys([&](GgufBuilder& b) { b.u32(F + "win_length", 200); }),
         "whisper: frontend win_length (200) != n_fft (400); only full-length window is "
         "supported"},
        {"rule 12", keys([&](GgufBuilder& b) { b.u32(F + "num_mels", 16); }),
         "whisper: frontend num_mels (16) != encoder num_mel_bins (8)"},
        {"rule 13", keys([&](GgufBuilder& b) { b.str(F + "type", "fbank"); }),
         "whisper: unsupported frontend type \"fbank\" (only \"mel\")"},
        {"rule 14", keys([&](GgufBuilder& b) { b.str(F + "window", "hann_symmetric"); }),
         "whisper: unsupported frontend window \"hann_symmetric\" (only "
         "\"hann\"/\"hann_periodic\" is supported)"},
        {"rule 15", keys([&](GgufBuilder& b) { b.str(F + "normalize", "per_utterance"); }),
         "whisper: unsupported frontend normalize \"per_utterance\" (only \"whisper_logmel\" is "
         "supported)"},
        {"rule 16", keys([&](GgufBuilder& b) { b.str(F + "mel_norm", "htk"); }),
         "whisper: unsupported frontend mel_norm \"htk\" (only \"slaney\" is supported)"},
        {"rule 17", keys([&](GgufBuilder& b) { b.str(F + "pad_mode", "constant"); }),
         "whisper: unsupported frontend pad_mode \"constant\" (only \"reflect\" is supported)"},
        {"rule 18 before 19", keys([&](GgufBuilder& b) {
             // Both faults are set at once and only the non-centered message is expected, so the
             // center check runs before the dither check.
             b.boolean(F + "center", false);
             b.f32(F + "dither", 0.5f);
         }),
         "whisper: non-centered STFT is not supported"},
        {"rule 19", keys([&](GgufBuilder& b) { b.f32(F + "dither", 0.5f); }),
         "whisper: stt.frontend.dither=0.5 is not supported (frontend is deterministic; expected "
         "0.0)"},
        {"FFT length above the ceiling", keys([&](GgufBuilder& b) {
             // win_length moves with n_fft so the window-length rule does not fire first, and
             // 20000 exceeds the 16384 ceiling.
             b.u32(F + "n_fft", 20000);
             b.u32(F + "win_length", 20000);
         }),
         "whisper: stt.frontend.n_fft = 20000 is out of range [1, 16384]"},
        {"filterbank size", tensors([](std::vector<TinyTensor>& l) {
             TinyTensor& t = find(l, "frontend.mel_filterbank");
             // 200 x 8 = 1600 values, where 8 mels x 201 bins = 1608 are expected.
             t.shape = {200, 8};
             t.values.resize(1600);
         }),
         "whisper: tensor \"frontend.mel_filterbank\" has 1600 elements, expected 1608"},
        {"window type", tensors([](std::vector<TinyTensor>& l) {
             find(l, "frontend.window").type = GGML_TYPE_F16;
         }),
         "whisper: tensor \"frontend.window\" has type 1, expected F32 (0)"},
        {"absent window fails binding",
         tensors([](std::vector<TinyTensor>& l) { drop(l, "frontend.window"); }),
         "whisper: missing tensor \"frontend.window\""},
        {"missing encoder layer-1 tensor",
         tensors([](std::vector<TinyTensor>& l) { drop(l, "enc.blocks.1.attn.k.weight"); }),
         "whisper: missing tensor \"enc.blocks.1.attn.k.weight\""},
        {"mistyped encoder layer-1 tensor", tensors([](std::vector<TinyTensor>& l) {
             // The layer-norm bias must be F32, and the message lists the accepted types.
             find(l, "enc.blocks.1.norm_ffn.bias").type = GGML_TYPE_F16;
         }),
         "whisper: tensor \"enc.blocks.1.norm_ffn.bias\" type mismatch: expected one of {f32}, "
         "got f16"},
        {"misshapen decoder layer-1 tensor", tensors([](std::vector<TinyTensor>& l) {
             TinyTensor& t = find(l, "dec.blocks.1.ffn.fc1.weight");
             // 8 x 15 = 120 values, while ne[1] must equal the decoder ffn_dim of 16.
             t.shape = {8, 15};
             t.values.resize(120);
         }),
         "whisper: tensor \"dec.blocks.1.ffn.fc1.weight\" shape mismatch: expected ne[1]=16, got "
         "15"},
        {"missing decoder layer-1 tensor",
         tensors([](std::vector<TinyTensor>& l) { drop(l, "dec.blocks.1.self_attn.v.bias"); }),
         "whisper: missing tensor \"dec.blocks.1.self_attn.v.bias\""},
        {"language token missing",
         [](TinyWhisper& m) {
             // "en" resolves but "xx" has no piece. Under the compact defaults this is refused,
             // whereas CapabilityOverridesAndLanguages accepts the same code once detection is
             // off.
             m.languages = {"en", "xx"};
         },
         "whisper: language 'xx' has no '<|xx|>' token in tokenizer vocab"},
        // Special ids the decoder would index outside the vocabulary.
        {"start id", keys([](GgufBuilder& b) { b.u32("stt.whisper.decoder_start_token_id", 367); }),
         "whisper: stt.whisper.decoder_start_token_id id 367 is outside the vocabulary (367 "
         "tokens)"},
        {"no-timestamps id",
         keys([](GgufBuilder& b) { b.u32("stt.whisper.no_timestamps_token_id", 400); }),
         "whisper: stt.whisper.no_timestamps_token_id id 400 is outside the vocabulary (367 "
         "tokens)"},
        {"transcribe id",
         keys([](GgufBuilder& b) { b.u32("stt.whisper.transcribe_token_id", 367); }),
         "whisper: stt.whisper.transcribe_token_id id 367 is outside the vocabulary (367 tokens)"},
        {"translate id",
         keys([](GgufBuilder& b) { b.u32("stt.whisper.translate_token_id", 1000); }),
         "whisper: stt.whisper.translate_token_id id 1000 is outside the vocabulary (367 tokens)"},
        {"previous-text id",
         keys([](GgufBuilder& b) { b.u32("stt.whisper.prev_sot_token_id", 367); }),
         "whisper: stt.whisper.prev_sot_token_id id 367 is outside the vocabulary (367 tokens)"},
        {"previous-text piece", keys([&base](GgufBuilder& b) {
             // With the id key removed, the loader falls back to the <|startofprev|> piece. That
             // piece now sits at 380, past the 367 tokens, so the fallback id is range-checked as
             // well.
             b.remove("stt.whisper.prev_sot_token_id");
             move_piece(b, base, "<|startofprev|>", 380);
         }),
         "whisper: <|startofprev|> id 380 is outside the vocabulary (367 tokens)"},
        {"eos id", keys([](GgufBuilder& b) { b.u32("tokenizer.ggml.eos_token_id", 367); }),
         "whisper: end-of-text id 367 is outside the vocabulary (367 tokens)"},
        {"eos absent: fallback id",
         keys([](GgufBuilder& b) { b.remove("tokenizer.ggml.eos_token_id"); }),
         "whisper: end-of-text id 50257 is outside the vocabulary (367 tokens)"},
    };
    // One directory serves every case. Each case rewrites m.gguf from a fresh compact model and
    // loads it under its own log capture, so neither edits nor log lines carry over.
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TinyWhisper m = compact();
        c.edit(m);
        const std::string path = m.write(dir.file("m.gguf"));
        LogCapture log;
        ModelGuard g;
        EXPECT_EQ(talvo::test::load_whisper(path, &g.m), TALVO_STATUS_GGUF_LOAD_ERROR);
        EXPECT_EQ(g.m, nullptr);
        EXPECT_TRUE(log.contains(c.message, TALVO_LOG_ERROR)) << log.dump();
    }
}

// The default layout uses the full 51865-token vocabulary with two encoder and two decoder layers,
// and its special ids match the legacy 51865 row. Only en and de get language tokens, at 50259 and
// 50261. The frontend keeps a 400-value window and an 8 x 201 filterbank.
TEST(WhisperLoad, RealLayoutLoads) {
    TempDir dir;
    TinyWhisper m;
    ModelGuard g;
    ASSERT_EQ(talvo::test::load_whisper(m.write(dir.file("m.gguf")), &g.m), TALVO_STATUS_OK);
    const wh::WhisperModel& w = g.w();
    const wh::Hparams& hp = w.hparams;
    EXPECT_EQ(hp.enc_n_layers, 2);
    EXPECT_EQ(hp.dec_vocab_size, 51865);
    EXPECT_EQ(hp.decoder_start_token_id, 50258);
    EXPECT_EQ(hp.sot_token_id, 50258);
    EXPECT_EQ(hp.transcribe_token_id, 50359);
    EXPECT_EQ(hp.translate_token_id, 50358);
    EXPECT_EQ(hp.prev_sot_token_id, 50361);
    EXPECT_EQ(hp.no_timestamps_token_id, 50363);
    EXPECT_EQ(hp.begin_suppress_tokens, (std::vector<int32_t>{220, 50257}));
    EXPECT_EQ(hp.fe_n_samples, 32000);
    EXPECT_EQ(hp.fe_nb_max_frames, 200);
    EXPECT_EQ(w.variant, "whisper");
    EXPECT_EQ(w.weights.enc_layers.size(), 2u);
    EXPECT_EQ(w.weights.dec_layers.size(), 2u);
    EXPECT_EQ(w.language_codes, (std::vector<std::string>{"en", "de"}));
    EXPECT_EQ(w.language_token_ids, (std::vector<int32_t>{50259, 50261}));
    EXPECT_EQ(wh::eot_id(w), 50257);
    EXPECT_EQ(wh::prev_sot_id(w), 50361);
    ASSERT_NE(w.frontend, nullptr);
    EXPECT_EQ(w.frontend->config.normalize, "per_utterance");
    EXPECT_EQ(w.frontend->config.window_weights.size(), 400u);
    EXPECT_EQ(w.frontend->config.mel_filterbank.size(), 8u * 201u);
    EXPECT_FALSE(w.backend_name.empty());
    EXPECT_EQ(w.capabilities.sample_rate, 16000);
    EXPECT_EQ(w.capabilities.timestamps, 2);
    EXPECT_EQ(w.capabilities.features & 0x58fu, 0x58fu);
    EXPECT_EQ(w.tokenizer(), &w.tok);
    // Prompt texts encode as byte-level BPE over the writer's merged words.
    std::vector<int32_t> ids;
    ASSERT_EQ(w.tok.encode("he then", ids), TALVO_STATUS_OK);
    EXPECT_EQ(ids, (std::vector<int32_t>{256, 257, 256, 'n'}));  // he, " t", he, n
    // End-of-text and the first timestamp id count as control tokens, while a merged text piece
    // such as 256 does not.
    EXPECT_TRUE(w.tok.is_control(50257));
    EXPECT_TRUE(w.tok.is_control(50364));
    EXPECT_FALSE(w.tok.is_control(256));
}

TEST(WhisperLoad, FrontEndWindowFrames) {
    // 2 s of audio give 200 frames after trimming the last one.
    TempDir dir;
    TinyWhisper m = compact();
    ModelGuard g;
    ASSERT_EQ(talvo::test::load_whisper(m.write(dir.file("m.gguf")), &g.m), TALVO_STATUS_OK);
    std::vector<float> pcm(32000, 0.01f), out;
    int32_t n_mels = 0, n_frames = 0;
    // compute reports the mel count and frame count through its out parameters, and 8 mels matches
    // the compact encoder's num_mel_bins.
    ASSERT_EQ(g.w().frontend->compute(pcm.data(), pcm.size(), out, n_mels, n_frames, 1, 0),
              TALVO_STATUS_OK);
    EXPECT_EQ(n_mels, 8);
    EXPECT_EQ(n_frames, 200);
}

// Width 32 and ffn 64 make every matrix row a whole number of 32-value Q8_0 blocks, which tensor
// creation requires. The model then loads with Q8_0 kept on both the feed-forward and the
// embedding weights.
TEST(WhisperLoad, Q8Model) {
    TempDir dir;
    TinyWhisper m = compact();
    m.d_model = 32;
    m.ffn_dim = 64;
    m.matrix_type = GGML_TYPE_Q8_0;
    ModelGuard g;
    ASSERT_EQ(talvo::test::load_whisper(m.write(dir.file("m.gguf")), &g.m), TALVO_STATUS_OK);
    EXPECT_EQ(g.w().weights.dec_layers[1].fc2_w->type, GGML_TYPE_Q8_0);
    EXPECT_EQ(g.w().weights.token_embd->type, GGML_TYPE_Q8_0);
}

// Removes each listed optional key, so every value checked below comes from a default or a
// fallback: sot copies the decoder start id, and the three task ids become -1.
TEST(WhisperLoad, OptionalIdsAndDefaults) {
    TempDir dir;
    TinyWhisper m = compact();
    m.edit_keys = [](GgufBuilder& b) {
        for (const char* k : {"stt.whisper.sot_token_id", "stt.whisper.transcribe_token_id",
                              "stt.whisper.translate_token_id", "stt.whisper.prev_sot_token_id",
                              "stt.whisper.suppress_tokens", "stt.frontend.n_samples",
                              "stt.frontend.dither", "stt.frontend.f_max", "stt.frontend.pad_mode",
                              "stt.capability.lang_detect", "stt.capability.translate"}) {
            b.remove(k);
        }
        // The largest u32 reads back as -1, just as rule 9 in RefusalTable treats that value as
        // unset for the start id.
        b.u32("stt.frontend.nb_max_frames", 4294967295u);
    };
    ModelGuard g;
    ASSERT_EQ(talvo::test::load_whisper(m.write(dir.file("m.gguf")), &g.m), TALVO_STATUS_OK);
    const wh::Hparams& hp = g.w().hparams;
    EXPECT_EQ(hp.sot_token_id, hp.decoder_start_token_id);
    EXPECT_EQ(hp.transcribe_token_id, -1);
    EXPECT_EQ(hp.translate_token_id, -1);
    EXPECT_EQ(hp.prev_sot_token_id, -1);
    EXPECT_TRUE(hp.suppress_tokens.empty());
    EXPECT_EQ(hp.fe_n_samples, 0);
    EXPECT_EQ(hp.fe_nb_max_frames, -1);
    EXPECT_EQ(hp.fe_f_max, 8000.0f);
    EXPECT_EQ(hp.fe_pad_mode, "reflect");
    // Capability defaults hold without the file's keys.
    EXPECT_EQ(g.w().capabilities.lang_detect, 1);
    EXPECT_EQ(g.w().capabilities.translate, 1);
    // The start-of-previous-text piece stands in for the absent id.
    EXPECT_EQ(wh::prev_sot_id(g.w()), 263);
}

// With detection and translation off, the empty code is dropped and the unknown code "xx" is kept,
// with no language token ids at all.
TEST(WhisperLoad, CapabilityOverridesAndLanguages) {
    TempDir dir;
    TinyWhisper m = compact();
    m.lang_detect = false;
    m.translate = false;
    m.languages = {"en", "", "xx"};  // no "<|xx|>": fine without detection
    ModelGuard g;
    ASSERT_EQ(talvo::test::load_whisper(m.write(dir.file("m.gguf")), &g.m), TALVO_STATUS_OK);
    EXPECT_EQ(g.w().capabilities.lang_detect, 0);
    EXPECT_EQ(g.w().capabilities.translate, 0);
    EXPECT_EQ(g.w().language_codes, (std::vector<std::string>{"en", "xx"}));
    EXPECT_TRUE(g.w().language_token_ids.empty());

    // Turning detection back on with resolvable codes gives the compact ids 259 and 260 for en and
    // de. It writes a separate file so the first model stays loaded.
    m.lang_detect = true;
    m.languages = {"en", "", "de"};
    ModelGuard g2;
    ASSERT_EQ(talvo::test::load_whisper(m.write(dir.file("m2.gguf")), &g2.m), TALVO_STATUS_OK);
    EXPECT_EQ(g2.w().language_codes, (std::vector<std::string>{"en", "de"}));
    EXPECT_EQ(g2.w().language_token_ids, (std::vector<int32_t>{259, 260}));
}

// Moving <|de|> to id 400, past the 367 tokens, still loads, and the language id is used as is.
// The special ids in RefusalTable are refused in the same situation.
TEST(WhisperLoad, LanguageTokenOutsideVocabularyStillLoads) {
    TempDir dir;
    TinyWhisper m = compact();
    const TinyWhisper base = compact();
    m.edit_keys = [&base](GgufBuilder& b) { move_piece(b, base, "<|de|>", 400); };
    ModelGuard g;
    ASSERT_EQ(talvo::test::load_whisper(m.write(dir.file("m.gguf")), &g.m), TALVO_STATUS_OK);
    EXPECT_EQ(g.w().language_token_ids, (std::vector<int32_t>{259, 400}));
}

// Setting tokenizer.ggml.model to "bpe" still yields model_name "gpt2" and the SentencePiece kind.
// An absent or empty stt.variant falls back to "whisper", while a non-empty one is kept.
TEST(WhisperLoad, TokenizerRenamedAndVariant) {
    TempDir dir;
    const struct {
        const char* variant;  // nullptr: key absent
        const char* want;
    } cases[] = {{nullptr, "whisper"}, {"", "whisper"}, {"tiny.en", "tiny.en"}};
    for (const auto& c : cases) {
        TinyWhisper m = compact();
        // Captures the case by reference, which holds because write() runs the hook during this
        // iteration while c is still alive.
        m.edit_keys = [&c](GgufBuilder& b) {
            b.str("tokenizer.ggml.model", "bpe");
            if (c.variant != nullptr) b.str("stt.variant", c.variant);
        };
        ModelGuard g;
        ASSERT_EQ(talvo::test::load_whisper(m.write(dir.file("m.gguf")), &g.m), TALVO_STATUS_OK);
        EXPECT_EQ(g.w().variant, c.want);
        EXPECT_EQ(g.w().tok.model_name, "gpt2");
        EXPECT_EQ(g.w().tok.kind, talvo::Tokenizer::SentencePiece);
    }
}

}  // namespace
