// canary model loading: capabilities and sizing, special ids, the language
// table, sub-vocabularies, hyper-parameter and tensor refusals with their
// texts, load-time transforms and sessions.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/canary/model.h"
#include "support/gguf_builder.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_encdec.h"

namespace talvo::canary {
namespace {

using test::GgufBuilder;
using test::LogCapture;
using test::TempDir;
using test::TinyCanary;
using test::TinyTensor;

// Key prefixes that the edits below join with key suffixes.
const std::string kEnc = "stt.canary.encoder.", kDec = "stt.canary.decoder.",
                  kTok = "stt.canary.tokenizer.", kSpecial = "stt.canary.special.",
                  kFront = "stt.frontend.";

// Writes the model, loads it and returns it owned. On failure the expectation records it and a
// null pointer comes back, so callers follow up with ASSERT_NE.
std::unique_ptr<CanaryModel> load_ok(const TinyCanary& m, const TempDir& dir,
                                     const std::string& file = "m.gguf") {
    talvo_model* raw = nullptr;
    EXPECT_EQ(test::load_canary(m.write(dir.file(file)), &raw), TALVO_STATUS_OK);
    return std::unique_ptr<CanaryModel>(static_cast<CanaryModel*>(raw));
}

// Returns a reference so edits change the tensor that gets written. Throwing when the name is
// absent makes a renamed tensor fail the test instead of editing nothing.
TinyTensor& find(std::vector<TinyTensor>& list, const std::string& name) {
    for (TinyTensor& t : list) {
        if (t.name == name) return t;
    }
    throw std::out_of_range(name);
}

// Removes only the first tensor with that name, and throws when there is none.
void drop(std::vector<TinyTensor>& list, const std::string& name) {
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].name == name) {
            list.erase(list.begin() + static_cast<long>(i));
            return;
        }
    }
    throw std::out_of_range(name);
}

TEST(CanaryLoad, RegistryCapabilitiesAndSizing) {
    EXPECT_EQ(find_arch_ops("canary"), &kArchDescriptor);
    EXPECT_EQ(kArchDescriptor.load, &load);
    EXPECT_EQ(kArchDescriptor.init_context, &init_context);
    EXPECT_EQ(kArchDescriptor.run, &run);
    EXPECT_EQ(kArchDescriptor.validate_run_params, &validate_run_params);
    EXPECT_EQ(kArchDescriptor.run_batch, &run_batch);
    // Canary registers no streaming entry and no ext-kind hook.
    EXPECT_EQ(kArchDescriptor.stream_begin, nullptr);
    EXPECT_EQ(kArchDescriptor.accepts_ext_kind, nullptr);

    TempDir dir;
    TinyCanary m;
    m.dec_layers = 2;
    auto model = load_ok(m, dir);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->variant, "canary");
    const talvo_capabilities& caps = model->capabilities;
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.timestamps, 0);
    EXPECT_EQ(caps.translate, 1);
    EXPECT_EQ(caps.features & 0x18u, 0x18u);
    EXPECT_EQ(caps.features & TALVO_FEATURE_TRANSCRIPT_PREFIX, TALVO_FEATURE_TRANSCRIPT_PREFIX);
    EXPECT_EQ(caps.max_audio_ms, 5120);  // 64 x 8 x 160 samples at 16 kHz
    const DecoderSizing& s = caps.sizing;
    EXPECT_EQ(s.valid, 1);
    EXPECT_EQ(s.flag2, 1);
    EXPECT_EQ(s.positions, 128);
    EXPECT_EQ(s.prompt_tokens, 0);
    EXPECT_EQ(s.output_tokens, 512);
    EXPECT_DOUBLE_EQ(s.ms_per_frame, 80.0);
    EXPECT_EQ(s.kv_per_position, 2 * 32 * 2);
    ASSERT_EQ(caps.n_languages, 2);
    EXPECT_STREQ(caps.languages[1], "de");

    const Hparams& hp = model->hparams;
    EXPECT_EQ(hp.vocab_size, 32);
    EXPECT_EQ(hp.eos_id, m.eos());
    EXPECT_EQ(hp.startoftranscript_id, m.special("startoftranscript"));
    EXPECT_EQ(hp.pad_id, m.special("pad"));
    EXPECT_EQ(hp.translate_id, m.special("translate"));
    EXPECT_EQ(hp.nospeech_id, -1);
    EXPECT_EQ(hp.lang_names, (std::vector<std::string>{"en", "de"}));
    EXPECT_EQ(hp.lang_ids, (std::vector<int32_t>{m.special("en"), m.special("de")}));
    EXPECT_EQ(hp.lang_codes, (std::vector<std::string>{"en", "de"}));
    EXPECT_EQ(hp.lang_offsets, (std::vector<int32_t>{16, 24}));
    EXPECT_EQ(hp.translation_pairs, (std::vector<std::string>{"en>de"}));
    EXPECT_TRUE(hp.pre_ln);
    EXPECT_EQ(hp.pad_mode, "reflect");
    EXPECT_EQ(model->tokenizer(), &model->tok);
    const encdec::DecoderWeights& dw = model->weights.decoder;
    // The output head is its own tensor, not the token embedding reused.
    EXPECT_NE(dw.head_w, dw.token_embd);
    EXPECT_STREQ(ggml_get_name(dw.head_w), "dec.head.weight");
    EXPECT_EQ(dw.layers.size(), 2u);
    EXPECT_NE(model->weights.enc_proj_w, nullptr);
    ASSERT_NE(model->frontend, nullptr);
    EXPECT_EQ(model->frontend->config.window, "hann_symmetric");

    // Translation can be switched off by the file; the variant comes from it too.
    TinyCanary off;
    // edit_keys runs on the builder after the default keys, so these values override them.
    off.edit_keys = [](GgufBuilder& b) {
        b.boolean("stt.capability.translate", false);
        b.str("stt.variant", "canary-1b");
    };
    auto other = load_ok(off, dir, "off.gguf");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->capabilities.translate, 0);
    EXPECT_EQ(other->variant, "canary-1b");

    // The same arithmetic at full size: 5000 positions × 8 × 160 samples is 6,400,000 samples,
    // which at 16 kHz is 400 s, or 400000 ms. A sample rate of 0 yields 0 instead of a division.
    Hparams big;
    big.pos_emb_max_len = 5000;
    big.subsampling_factor = 8;
    big.hop_length = 160;
    big.sample_rate = 16000;
    EXPECT_EQ(compute_max_audio_ms(big), 400000u);
    big.sample_rate = 0;
    EXPECT_EQ(compute_max_audio_ms(big), 0u);
}

// Each row changes one detail of the language keys. It checks the resulting names and codes,
// whether the transcript-prefix feature is offered, and that the load logs no canary error, so
// every row is an accepted file.
TEST(CanaryLoad, LanguageTableAndSubVocabularies) {
    struct Row {
        const char* what;
        std::function<void(TinyCanary&)> setup;
        std::vector<std::string> names;
        std::vector<std::string> codes;
        bool prefix_feature;
    };
    const std::vector<Row> rows = {
        {"a code in both lists once, a code without its key skipped",
         [](TinyCanary& m) {
             // fr has no language key, so it is absent from both lists.
             m.languages = {"de", "fr", "en"};
         },
         {"en", "de"},
         {"en", "de"},
         true},
        {"offsets one short: no sub-vocabularies",
         [](TinyCanary& m) { m.lang_offsets = {16}; },
         {"en", "de"},
         {},
         false},
        {"offsets not int32: no sub-vocabularies",
         [](TinyCanary& m) {
             m.edit_keys = [](GgufBuilder& b) { b.u32_array(kTok + "lang_offsets", {16, 24}); };
         },
         {"en", "de"},
         {},
         false},
        {"single_sp: the arrays are not read, the prefix is offered",
         [](TinyCanary& m) { m.single_sp = true; },
         {"en", "de"},
         {},
         true},
        {"lang_codes of another type: ignored",
         [](TinyCanary& m) {
             m.languages = {"de"};
             m.edit_keys = [](GgufBuilder& b) { b.u32(kTok + "lang_codes", 3); };
         },
         {"de"},
         {},
         false},
        {"format canary: no prefix",
         [](TinyCanary& m) { m.prompt_format = "canary"; },
         {"en", "de"},
         {"en", "de"},
         false},
    };
    TempDir dir;
    int i = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TinyCanary m;
        r.setup(m);
        LogCapture log;
        auto model = load_ok(m, dir, std::to_string(i++) + ".gguf");
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->hparams.lang_names, r.names);
        EXPECT_EQ(model->hparams.lang_codes, r.codes);
        // Offsets and sizes are kept exactly when codes are, so in each row all three have the
        // same length.
        EXPECT_EQ(model->hparams.lang_offsets.size(), r.codes.size());
        EXPECT_EQ(model->hparams.lang_sizes.size(), r.codes.size());
        EXPECT_EQ((model->capabilities.features & TALVO_FEATURE_TRANSCRIPT_PREFIX) != 0,
                  r.prefix_feature);
        EXPECT_FALSE(log.contains("canary:", TALVO_LOG_ERROR)) << log.dump();
    }
}

TEST(CanaryLoad, AcceptedVariations) {
    TempDir dir;
    // No tokenizer eos: the end-of-text id ends decoding.
    TinyCanary no_eos;
    no_eos.write_eos = false;
    auto a = load_ok(no_eos, dir, "a.gguf");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->hparams.eos_id, no_eos.id("<|endoftext|>"));

    // Optional specials may be missing; ids may be stored signed.
    TinyCanary sparse;
    sparse.without = {"<|translate|>", "<|startofcontext|>"};
    // The pad id is stored as a signed 32-bit value here and still loads.
    sparse.edit_keys = [&](GgufBuilder& b) { b.i32(kSpecial + "pad_id", sparse.special("pad")); };
    auto b = load_ok(sparse, dir, "b.gguf");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->hparams.translate_id, -1);
    EXPECT_EQ(b->hparams.startofcontext_id, -1);
    EXPECT_EQ(b->hparams.pad_id, sparse.special("pad"));

    // Without the projection the file has no "enc.proj.*" and equal widths.
    TinyCanary direct;
    direct.projection = false;
    direct.d_model = 32;
    // The decoder width of 32 set through d_model matches, so no projection is needed.
    auto c = load_ok(direct, dir, "c.gguf");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->weights.enc_proj_w, nullptr);
    EXPECT_EQ(c->weights.enc_proj_b, nullptr);
    EXPECT_FALSE(c->hparams.encoder_decoder_proj);
}

// The load fails with 4 after the message and leaves no model behind.
void expect_refused(const TinyCanary& m, const std::string& path, const std::string& message) {
    LogCapture log;
    talvo_model* raw = nullptr;
    EXPECT_EQ(test::load_canary(m.write(path), &raw), TALVO_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(raw, nullptr);
    // The message must be logged at ERROR level.
    EXPECT_TRUE(log.contains(message, TALVO_LOG_ERROR)) << log.dump();
}

// Each case edits one key of an otherwise valid file and expects the load to be refused with
// exactly this message.
TEST(CanaryLoad, KeyRefusals) {
    // Short local copies that the capturing lambdas below join into full key names.
    const std::string e = kEnc, d = kDec, t = kTok, s = kSpecial, f = kFront;
    struct Case {
        const char* what;
        std::function<void(GgufBuilder&)> edit;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"missing key", [&](GgufBuilder& b) { b.remove(d + "max_position"); },
         "canary: required KV \"stt.canary.decoder.max_position\" missing or wrong type"},
        {"mistyped optional bool", [&](GgufBuilder& b) { b.u32(d + "pre_ln", 1); },
         "canary: optional KV \"stt.canary.decoder.pre_ln\" has wrong type"},
        {"mistyped use_bias", [&](GgufBuilder& b) { b.str(e + "use_bias", "yes"); },
         "canary: optional KV \"stt.canary.encoder.use_bias\" has wrong type"},
        {"missing prompt format", [&](GgufBuilder& b) { b.remove(t + "prompt_format"); },
         "canary: required KV \"stt.canary.tokenizer.prompt_format\" missing or wrong type"},
        {"required special missing", [&](GgufBuilder& b) { b.remove(s + "pad_id"); },
         "canary: required special-token KV missing: stt.canary.special.pad_id"},
        {"required special mistyped",
         [&](GgufBuilder& b) { b.str(s + "startoftranscript_id", "3"); },
         "canary: special-token KV stt.canary.special.startoftranscript_id has wrong type"},
        {"optional special mistyped", [&](GgufBuilder& b) { b.f32(s + "nopnc_id", 7.0f); },
         "canary: optional special-token KV stt.canary.special.nopnc_id has wrong type"},
        {"language id as a string", [&](GgufBuilder& b) { b.str(s + "lang.de_id", "15"); },
         "canary: stt.canary.special.lang.de_id wrong type"},
        // The core's language lists are read first and report it.
        {"pairs of another type", [&](GgufBuilder& b) { b.u32("stt.translation.pairs", 1); },
         "canary: a language list key has the wrong type"},
        {"encoder zero", [&](GgufBuilder& b) { b.u32(e + "subsampling_channels", 0); },
         "canary: encoder hparams must be positive"},
        {"encoder heads", [&](GgufBuilder& b) { b.u32(e + "n_heads", 3); },
         "canary: encoder d_model (8) not divisible by n_heads (3)"},
        {"decoder zero", [&](GgufBuilder& b) { b.u32(d + "vocab_size", 0); },
         "canary: decoder hparams must be positive"},
        {"decoder heads", [&](GgufBuilder& b) { b.u32(d + "n_heads", 5); },
         "canary: decoder d_model (32) not divisible by n_heads (5)"},
        {"activation", [&](GgufBuilder& b) { b.str(d + "activation", "gelu"); },
         "canary: unsupported decoder activation \"gelu\" (only relu, silu, swish are "
         "implemented)"},
        {"type before n_fft",
         [&](GgufBuilder& b) {
             // n_fft 400 on its own is refused, yet the expected message names the type, so the
             // type check runs first. The window and normalize cases below rely on the same order.
             b.str(f + "type", "mfcc");
             b.u32(f + "n_fft", 400);
         },
         "canary: unsupported frontend type \"mfcc\" (only \"mel\")"},
        {"window before n_fft",
         [&](GgufBuilder& b) {
             b.str(f + "window", "hamming");
             b.u32(f + "n_fft", 400);
         },
         "canary: unsupported frontend window \"hamming\" (only \"hann\")"},
        {"normalize before n_fft",
         [&](GgufBuilder& b) {
             b.str(f + "normalize", "global");
             b.u32(f + "n_fft", 400);
         },
         "canary: unsupported frontend normalize \"global\""},
        {"n_fft", [&](GgufBuilder& b) { b.u32(f + "n_fft", 400); },
         "canary: frontend n_fft (400) must be a power of 2"},
        {"pad mode", [&](GgufBuilder& b) { b.str(f + "pad_mode", "none"); },
         "canary: unsupported frontend pad_mode \"none\""},
        {"prompt format", [&](GgufBuilder& b) { b.str(t + "prompt_format", "whisper"); },
         "canary: unsupported prompt_format \"whisper\" (only \"canary\" and \"canary2\")"},
        {"widths differ without projection",
         [&](GgufBuilder& b) { b.boolean(d + "encoder_decoder_proj", false); },
         "canary: encoder d_model (8) != decoder d_model (32) and "
         "stt.canary.decoder.encoder_decoder_proj is false"},
        {"prompt id outside the vocabulary", [&](GgufBuilder& b) { b.u32(s + "pnc_id", 32); },
         "canary: special token id pnc_id=32 is outside the vocabulary (32)"},
        {"translate id outside the vocabulary",
         [&](GgufBuilder& b) { b.u32(s + "translate_id", 1000); },
         "canary: special token id translate_id=1000 is outside the vocabulary (32)"},
        {"language id outside the vocabulary", [&](GgufBuilder& b) { b.i32(s + "lang.de_id", 40); },
         "canary: special token id lang.de_id=40 is outside the vocabulary (32)"},
        // Sizes the front end allocates by have ceilings.
        {"n_fft above its ceiling", [&](GgufBuilder& b) { b.u32(f + "n_fft", 131072); },
         "canary: stt.frontend.n_fft (131072) is above the 65536 this engine accepts"},
        {"mel count above its ceiling", [&](GgufBuilder& b) { b.u32(f + "num_mels", 5000); },
         "canary: stt.frontend.num_mels (5000) is above the 4096 this engine accepts"},
        {"no eos at all",
         [&](GgufBuilder& b) {
             // Both sources of an end id are gone, which leaves nothing to end decoding.
             b.remove("tokenizer.ggml.eos_token_id");
             b.i32(s + "endoftext_id", -1);
         },
         "canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id — "
         "regenerate GGUF"},
    };
    TempDir dir;
    int i = 0;
    // Each case writes a file of its own so that no case reads another's file.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TinyCanary m;
        m.edit_keys = c.edit;
        expect_refused(m, dir.file(std::to_string(i++) + ".gguf"), c.message);
    }

    // Ids a prompt never holds may lie anywhere; an end-of-text id past the
    // vocabulary is harmless (never produced).
    TinyCanary loose;
    // nospeech and spkchange far past the 32-token vocabulary are accepted. The end-of-text id of
    // 9000 is not used because the tokenizer eos is present, so eos_id stays loose.eos().
    loose.edit_keys = [&](GgufBuilder& b) {
        b.u32(s + "nospeech_id", 5000);
        b.u32(s + "spkchange_id", 5001);
        b.u32(s + "endoftext_id", 9000);
    };
    auto model = load_ok(loose, dir, "loose.gguf");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->hparams.eos_id, loose.eos());
}

// Opens the file and calls read_hparams directly, with the pairs stored as a string where a list
// is expected.
TEST(CanaryLoad, HparamsRefuseMistypedPairs) {
    TempDir dir;
    TinyCanary m;
    m.edit_keys = [](GgufBuilder& b) { b.str("stt.translation.pairs", "en>de"); };
    const std::string path = m.write(dir.file("p.gguf"));
    LoadContext ctx;
    ASSERT_EQ(open_model_gguf(&ctx, path.c_str()), TALVO_STATUS_OK);
    Hparams hp;
    LogCapture log;
    EXPECT_EQ(read_hparams(ctx.gguf, hp), TALVO_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains("canary: stt.translation.pairs wrong type", TALVO_LOG_ERROR))
        << log.dump();
}

TEST(CanaryLoad, VocabularyMismatch) {
    TempDir dir;
    TinyCanary m;
    m.n_vocab = 1024;
    // The tokenizer has 1024 entries while the decoder declares 1025.
    m.edit_keys = [](GgufBuilder& b) { b.u32(kDec + "vocab_size", 1025); };
    expect_refused(m, dir.file("v.gguf"),
                   "canary: tokenizer vocab (1024) != stt.canary.decoder.vocab_size (1025)");
}

// Each case damages one tensor of an otherwise valid file and expects the load to be refused with
// this message.
TEST(CanaryLoad, TensorRefusals) {
    struct Case {
        const char* what;
        std::function<void(std::vector<TinyTensor>&)> edit;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"missing encoder bias", [](auto& l) { drop(l, "enc.blocks.0.attn.linear_q.bias"); },
         "canary: missing tensor \"enc.blocks.0.attn.linear_q.bias\""},
        {"projection reshaped",
         [](auto& l) {
             // Values are resized to the new element count (8 × 16 = 128), so the file is well
             // formed and only the shape check can fail.
             TinyTensor& t = find(l, "enc.proj.weight");
             t.shape = {8, 16};
             t.values.resize(128);
         },
         "canary: tensor \"enc.proj.weight\" shape mismatch"},
        {"projection bias missing", [](auto& l) { drop(l, "enc.proj.bias"); },
         "canary: missing tensor \"enc.proj.bias\""},
        {"token embedding missing", [](auto& l) { drop(l, "dec.embed.token.weight"); },
         "canary: missing tensor \"dec.embed.token.weight\""},
        {"token embedding rows",
         [](auto& l) {
             TinyTensor& t = find(l, "dec.embed.token.weight");
             // One row short of the 32-token vocabulary.
             t.shape = {32, 31};
             t.values.resize(32 * 31);
         },
         "canary: dec.embed.token.weight shape [32,31] expected [32,32]"},
        {"position table retyped",
         [](auto& l) { find(l, "dec.embed.pos_enc").type = GGML_TYPE_F16; },
         "canary: tensor \"dec.embed.pos_enc\" type mismatch"},
        {"layer norm missing", [](auto& l) { drop(l, "dec.layer.0.norm3.bias"); },
         "canary: missing tensor \"dec.layer.0.norm3.bias\""},
        {"feed-forward reshaped",
         [](auto& l) {
             TinyTensor& t = find(l, "dec.layer.0.ffn.down.weight");
             t.shape = {16, 32};
             t.values.resize(16 * 32);
         },
         "canary: tensor \"dec.layer.0.ffn.down.weight\" shape mismatch"},
        {"head weight missing", [](auto& l) { drop(l, "dec.head.weight"); },
         "canary: missing tensor \"dec.head.weight\""},
        {"head bias short",
         [](auto& l) {
             TinyTensor& t = find(l, "dec.head.bias");
             // 31 bias entries against a vocabulary of 32.
             t.shape = {31};
             t.values.resize(31);
         },
         "canary: tensor \"dec.head.bias\" shape mismatch"},
    };
    TempDir dir;
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TinyCanary m;
        m.edit_tensors = c.edit;
        expect_refused(m, dir.file(std::to_string(i++) + ".gguf"), c.message);
    }
}

// Two encoder layers are written with F16 convolution weights. After loading, the first pointwise
// weight is F32 while the depthwise weight stays F16, the batch-norm scale and shift exist, and no
// Q-bias fusion is logged.
TEST(CanaryLoad, FoldWithoutQueryBiasFusionAndPromotion) {
    TempDir dir;
    TinyCanary m;
    m.enc_layers = 2;
    m.conv_type = GGML_TYPE_F16;
    LogCapture log;
    auto model = load_ok(m, dir);
    ASSERT_NE(model, nullptr);
    for (const EncoderLayer& l : model->weights.layers) {
        EXPECT_NE(l.bn_scale, nullptr);
        EXPECT_NE(l.bn_shift, nullptr);
        EXPECT_NE(l.q_b, nullptr);  // canary keeps its query bias
        EXPECT_EQ(l.pw1_w->type, GGML_TYPE_F32);
        EXPECT_EQ(l.dw_w->type, GGML_TYPE_F16);
    }
    EXPECT_TRUE(log.contains("canary: promoted 4 conv pointwise weights", TALVO_LOG_INFO))
        << log.dump();
    EXPECT_FALSE(log.contains("fused Q bias"));
}

TEST(CanaryLoad, SessionsTakeTheirSettings) {
    TempDir dir;
    auto model = load_ok(TinyCanary{}, dir);
    ASSERT_NE(model, nullptr);
    talvo_session_params p{};
    // A struct_size of 24 covers n_ctx, so 40 reaches the session.
    p.struct_size = 24;
    p.n_threads = 3;
    p.kv_type = 2;
    p.n_ctx = 40;
    talvo_session* raw = nullptr;
    ASSERT_EQ(init_context(model.get(), &p, &raw), TALVO_STATUS_OK);
    std::unique_ptr<CanarySession> s(static_cast<CanarySession*>(raw));
    EXPECT_EQ(s->n_threads, 3);
    EXPECT_EQ(s->kv_type, 2);
    EXPECT_EQ(s->n_ctx, 40);
    EXPECT_TRUE(s->flash_encoder);
    EXPECT_TRUE(s->flash_decoder);
    EXPECT_EQ(s->kv.buffer, nullptr);
    EXPECT_EQ(s->kv.n_seq, 1);

    // At 16 bytes, n_ctx lies past the declared size, and the session gets 0 although p.n_ctx is
    // still 40.
    p.struct_size = 16;
    ASSERT_EQ(init_context(model.get(), &p, &raw), TALVO_STATUS_OK);
    s.reset(static_cast<CanarySession*>(raw));
    EXPECT_EQ(s->n_ctx, 0);

    // On a Metal backend the encoder's flash attention is off and the decoder's stays on. The kind
    // is set back to CPU afterwards.
    model->backend.kind = DEVICE_KIND_METAL;
    ASSERT_EQ(init_context(model.get(), &p, &raw), TALVO_STATUS_OK);
    s.reset(static_cast<CanarySession*>(raw));
    EXPECT_FALSE(s->flash_encoder);
    EXPECT_TRUE(s->flash_decoder);
    model->backend.kind = DEVICE_KIND_CPU;

    // A bare talvo_model that was never loaded as canary is refused.
    talvo_model other;
    EXPECT_EQ(init_context(&other, &p, &raw), TALVO_STATUS_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace talvo::canary
