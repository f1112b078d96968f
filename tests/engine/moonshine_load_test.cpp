/*
 * Checks that the moonshine loader refuses malformed GGUF files with one exact error line, and
 * accepts a handful of legal variations. Each case builds a fresh TinyMoonshine fixture, applies
 * one edit through an Edit callback, writes the file into a TempDir and loads it while a
 * LogCapture records the log. ModelGuard frees whatever the loader produced. Loaded models are
 * then inspected for defaults filled in for absent keys, derived capabilities and the file's
 * variant string, and the readers are called with no context.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "arch/moonshine/model.h"
#include "support/gguf_builder.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_moonshine.h"
#include "talvo.h"

namespace {

using talvo::test::GgufBuilder;
using talvo::test::LogCapture;
using talvo::test::TempDir;
using talvo::test::TinyMoonshine;
using talvo::test::TinyTensor;
namespace ms = talvo::moonshine;

// Owns a model out-parameter for one test and frees it on scope exit, so a failing assertion
// cannot leak it. The pointer stays null when a load is refused.
struct ModelGuard {
    talvo_model* m = nullptr;
    ~ModelGuard() { talvo_model_free(m); }
    // Views the loaded handle as the moonshine model so the tests can read its hparams and
    // weights; this is only meaningful after a successful load.
    const ms::MoonshineModel& w() const { return *static_cast<const ms::MoonshineModel*>(m); }
};

using Edit = std::function<void(TinyMoonshine&)>;

// Wraps a key edit as an Edit that stores it in edit_keys. The assignment replaces any earlier key
// edit, so each case carries at most one.
Edit keys(std::function<void(GgufBuilder&)> f) {
    return [f](TinyMoonshine& m) { m.edit_keys = f; };
}

// Same as keys, for the tensor list; the callback lands in edit_tensors and replaces any earlier
// one.
Edit tensors(std::function<void(std::vector<TinyTensor>&)> f) {
    return [f](TinyMoonshine& m) { m.edit_tensors = f; };
}

// Throws out_of_range with the name when no tensor matches, so a misspelled name fails its case
// instead of editing nothing.
TinyTensor& find(std::vector<TinyTensor>& list, const std::string& name) {
    for (TinyTensor& t : list) {
        if (t.name == name) return t;
    }
    throw std::out_of_range(name);
}

// Erases only the first tensor with this name, and throws like find when there is none.
void drop(std::vector<TinyTensor>& list, const std::string& name) {
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].name == name) {
            list.erase(list.begin() + static_cast<long>(i));
            return;
        }
    }
    throw std::out_of_range(name);
}

// Key prefixes for the encoder, decoder, model-wide and conv-stem keys, joined with a suffix to
// form full key names.
const std::string E = "stt.moonshine.encoder.", D = "stt.moonshine.decoder.", M = "stt.moonshine.",
                  S = "stt.moonshine.conv_stem.";

// Each row is one bad edit and the single error line it must produce. Rows cover the key types
// first, then the numbered consistency checks, then the tensor catalog.
TEST(MoonshineLoad, RefusalTable) {
    const struct Case {
        const char* what;
        Edit edit;
        std::string message;
    } cases[] = {
        {"missing required key", keys([](GgufBuilder& b) { b.remove(E + "d_model"); }),
         "moonshine: required KV \"stt.moonshine.encoder.d_model\" missing or wrong type"},
        {"n_kv_heads as a string", keys([](GgufBuilder& b) { b.str(D + "n_kv_heads", "2"); }),
         "moonshine: KV stt.moonshine.decoder.n_kv_heads has wrong type"},
        {"enc n_kv_heads as a string", keys([](GgufBuilder& b) { b.str(E + "n_kv_heads", "2"); }),
         "moonshine: KV stt.moonshine.encoder.n_kv_heads has wrong type"},
        {"rotary factor as u32",
         keys([](GgufBuilder& b) { b.u32(M + "partial_rotary_factor", 1); }),
         "moonshine: KV stt.moonshine.partial_rotary_factor has wrong type"},
        {"optional bool of another type",
         keys([](GgufBuilder& b) { b.u32(D + "tie_word_embeddings", 1); }),
         "moonshine: optional KV \"stt.moonshine.decoder.tie_word_embeddings\" has wrong type"},
        {"stem array missing", keys([](GgufBuilder& b) { b.remove(S + "channels"); }),
         "moonshine: missing required KV stt.moonshine.conv_stem.channels"},
        {"stem array not an array", keys([](GgufBuilder& b) { b.u32(S + "kernel_sizes", 4); }),
         "moonshine: KV stt.moonshine.conv_stem.kernel_sizes is not an array"},
        {"strides as floats", keys([](GgufBuilder& b) {
             // An array of floats, where the loader accepts only u32 or i32 elements.
             b.f32_array(S + "strides", {4, 2, 2});
         }),
         "moonshine: KV stt.moonshine.conv_stem.strides array element type is not u32/i32 (got 6)"},
        {"check 1", keys([](GgufBuilder& b) { b.u32(E + "ffn_dim", 0); }),
         "moonshine: encoder hparams must be positive"},
        {"check 1, u32 max", keys([](GgufBuilder& b) { b.u32(E + "n_layers", 4294967295u); }),
         "moonshine: encoder hparams must be positive"},
        {"check 2", keys([](GgufBuilder& b) { b.u32(E + "n_heads", 3); }),
         "moonshine: enc d_model (16) not divisible by n_heads (3)"},
        {"check 3", keys([](GgufBuilder& b) { b.u32(D + "max_position_embeddings", 0); }),
         "moonshine: decoder hparams must be positive"},
        {"check 4", keys([](GgufBuilder& b) { b.u32(D + "n_heads", 3); }),
         "moonshine: dec d_model (16) not divisible by n_heads (3)"},
        {"check 5", keys([](GgufBuilder& b) { b.u32(D + "d_model", 8); }),
         "moonshine: encoder d_model (16) != decoder d_model (8); cross-attn would mismatch"},
        {"check 6", keys([](GgufBuilder& b) { b.str(E + "activation", "silu"); }),
         "moonshine: only \"gelu\" encoder activation is supported (got \"silu\")"},
        {"check 7", keys([](GgufBuilder& b) { b.str(D + "activation", "gelu"); }),
         "moonshine: only \"silu\" decoder activation is supported (got \"gelu\")"},
        {"check 8", keys([](GgufBuilder& b) { b.boolean(D + "tie_word_embeddings", false); }),
         "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no "
         "separate lm_head tensor)"},
        {"check 9", keys([](GgufBuilder& b) { b.boolean(M + "attention_bias", true); }),
         "moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias "
         "slots)"},
        {"check 10, zero", keys([](GgufBuilder& b) { b.f32(M + "partial_rotary_factor", 0.0f); }),
         "moonshine: invalid partial_rotary_factor=0 (expected (0, 1])"},
        {"check 10, above one",
         keys([](GgufBuilder& b) { b.f32(M + "partial_rotary_factor", 1.5f); }),
         "moonshine: invalid partial_rotary_factor=1.5 (expected (0, 1])"},
        {"check 11", keys([](GgufBuilder& b) { b.str("stt.frontend.type", "mel"); }),
         "moonshine: unsupported frontend type \"mel\" (only \"raw\")"},
        {"check 12", keys([](GgufBuilder& b) { b.u32("stt.frontend.sample_rate", 8000); }),
         "moonshine: unsupported sample_rate=8000 (only 16000 Hz)"},
        {"check 13", keys([](GgufBuilder& b) {
             // Two strides against three channels and three kernel sizes, so the stem arrays
             // disagree in length.
             b.i32_array(S + "strides", {4, 2});
         }),
         "moonshine: conv stem expected 3 entries each (channels=3, kernel_sizes=3, strides=2)"},
        {"check 14",
         [](TinyMoonshine& m) {
             // The first stem channel must equal the encoder d_model. Only the middle one is free,
             // as the accepted {16, 24, 16} row shows.
             m.channels = {8, 16, 16};
         },
         "moonshine: conv stem channels [8, 16, 16] disagree with enc_d_model=16"},
        {"check 15", keys([](GgufBuilder& b) { b.u32(S + "groupnorm_num_groups", 2); }),
         "moonshine: only num_groups=1 GroupNorm is supported (got 2)"},
        {"check 16", keys([](GgufBuilder& b) { b.u32(M + "pad_token_id", 4294967295u); }),
         "moonshine: special token IDs must be set"},
        {"zero stride",
         [](TinyMoonshine& m) {
             // A zero stride is refused by the same check as the negative kernel below.
             m.strides = {4, 0, 2};
         },
         "moonshine: conv stem kernel sizes and strides must be positive"},
        {"negative kernel", keys([](GgufBuilder& b) {
             b.i32_array(S + "kernel_sizes", {4, -3, 3});
         }),
         "moonshine: conv stem kernel sizes and strides must be positive"},
        {"start token outside the vocabulary", [](TinyMoonshine& m) { m.start = 16; },
         "moonshine: decoder_start_token_id (16) is outside the vocabulary (16)"},
        {"bias on conv.0 is not read, but its weight must be [k0, 1, c0]",
         tensors([](std::vector<TinyTensor>& l) {
             // Changing ne[1] from 1 to 2 must be caught even though the loader does not read this
             // layer's bias.
             TinyTensor& t = find(l, "enc.conv.0.weight");
             t.shape = {4, 2, 8};
         }),
         "moonshine: tensor \"enc.conv.0.weight\" shape mismatch: expected ne[1]=1, got 2"},
        {"fc1 of width Fd", tensors([](std::vector<TinyTensor>& l) {
             TinyTensor& t = find(l, "dec.blocks.0.ffn.fc1.weight");
             // The values are resized to 16 * 16 = 256 so the data matches the shape, and only the
             // width check can fail.
             t.shape = {16, 16};
             t.values.resize(256);
         }),
         "moonshine: tensor \"dec.blocks.0.ffn.fc1.weight\" shape mismatch: expected ne[1]=32, "
         "got 16"},
        {"missing decoder tensor",
         tensors([](std::vector<TinyTensor>& l) { drop(l, "dec.blocks.0.cross_attn.v.weight"); }),
         "moonshine: missing tensor \"dec.blocks.0.cross_attn.v.weight\""},
        {"mistyped norm", tensors([](std::vector<TinyTensor>& l) {
             // The shape is unchanged and only the element type differs, so the type check alone
             // must refuse it.
             find(l, "enc.conv.norm.bias").type = GGML_TYPE_F16;
         }),
         "moonshine: tensor \"enc.conv.norm.bias\" type mismatch"},
    };
    // Each case gets its own directory and fixture, so edits never leak between rows. The capture
    // starts before the load so the error line is recorded.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        TinyMoonshine m;
        c.edit(m);
        const std::string path = m.write(dir.file("m.gguf"));
        LogCapture log;
        ModelGuard g;
        // A refusal must report a load error, leave the out-pointer null and log the exact message
        // at error level.
        EXPECT_EQ(talvo::test::load_moonshine(path, &g.m), TALVO_STATUS_GGUF_LOAD_ERROR);
        EXPECT_EQ(g.m, nullptr);
        EXPECT_TRUE(log.contains(c.message, TALVO_LOG_ERROR)) << log.dump();
    }
}

// Edits that the loader must accept; any refusal prints the captured log.
TEST(MoonshineLoad, AcceptedVariations) {
    const struct Case {
        const char* what;
        Edit edit;
    } cases[] = {
        {"free middle stem channel",
         [](TinyMoonshine& m) {
             // Middle channel differs from d_model, which is allowed; only the ends are tied to
             // it.
             m.channels = {16, 24, 16};
         }},
        {"rotary factor one", [](TinyMoonshine& m) { m.rotary_factor = 1.0f; }},
        {"no rotary factor", [](TinyMoonshine& m) { m.rotary_factor = -1.0f; }},
        {"u32 stem arrays", keys([](GgufBuilder& b) {
             // The u32 array form is accepted as well as the i32 form.
             b.u32_array(S + "strides", {4, 2, 2});
         })},
        {"tied embeddings stated",
         keys([](GgufBuilder& b) { b.boolean(D + "tie_word_embeddings", true); })},
        {"F16 stem, Q8_0 matrices",
         [](TinyMoonshine& m) {
             // Q8_0 stores rows in blocks of 32 elements, so d_model is raised to 32 and the
             // stem's end channels follow it.
             m.d_model = 32;
             m.channels = {32, 8, 32};
             m.conv_type = GGML_TYPE_F16;
             m.matrix_type = GGML_TYPE_Q8_0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        TinyMoonshine m;
        c.edit(m);
        LogCapture log;
        ModelGuard g;
        ASSERT_EQ(talvo::test::load_moonshine(m.write(dir.file("m.gguf")), &g.m), TALVO_STATUS_OK)
            << log.dump();
        ASSERT_NE(g.m, nullptr);
    }
}

// Loads one model with several keys left out and checks the values the loader fills in. It also
// checks the layer counts, the capabilities and the tokenizer accessor.
TEST(MoonshineLoad, FieldsDefaultsAndCapabilities) {
    TempDir dir;
    TinyMoonshine m;
    // max_audio_ms is expected to be 194 * 250 = 48500.
    m.max_positions = 194;
    m.translate = true;
    // Leaves the rotary key out so the 0.9 default is checked.
    m.rotary_factor = -1.0f;
    m.enc_layers = 2;
    m.dec_layers = 3;
    ModelGuard g;
    ASSERT_EQ(talvo::test::load_moonshine(m.write(dir.file("m.gguf")), &g.m), TALVO_STATUS_OK);
    const ms::MoonshineModel& w = g.w();
    const ms::Hparams& hp = w.hparams;
    EXPECT_EQ(hp.enc_n_kv_heads, 2);  // absent: the head count
    EXPECT_EQ(hp.dec_n_kv_heads, 2);
    EXPECT_FLOAT_EQ(hp.partial_rotary_factor, 0.9f);
    EXPECT_FLOAT_EQ(hp.rope_theta, 10000.0f);
    EXPECT_FLOAT_EQ(hp.groupnorm_eps, 1e-5f);
    EXPECT_EQ(hp.groupnorm_num_groups, 1);
    EXPECT_EQ(hp.pad_head_dim_to_multiple_of, 0);
    EXPECT_EQ(hp.stem_kernel_sizes, (std::vector<int32_t>{4, 3, 3}));
    EXPECT_EQ(hp.stem_strides, (std::vector<int32_t>{4, 2, 2}));
    EXPECT_EQ(hp.vocab_size, 16);
    EXPECT_EQ(hp.decoder_start_token_id, 1);
    EXPECT_EQ(hp.eos_token_id, 2);
    EXPECT_TRUE(hp.tie_word_embeddings);
    EXPECT_EQ(w.weights.enc_layers.size(), 2u);
    EXPECT_EQ(w.weights.dec_layers.size(), 3u);
    // fc2_b on the last decoder layer shows that every one of the three layers was bound.
    EXPECT_NE(w.weights.dec_layers[2].fc2_b, nullptr);
    // The token embedding has one row per vocabulary entry, 16 here.
    EXPECT_EQ(w.weights.token_embd->ne[1], 16);
    EXPECT_EQ(w.variant, "moonshine");
    EXPECT_FALSE(w.backend_name.empty());
    EXPECT_EQ(w.capabilities.max_audio_ms, 194 * 250);
    EXPECT_EQ(w.capabilities.sample_rate, 16000);
    EXPECT_EQ(w.capabilities.translate, 1);  // the file's key is kept
    EXPECT_EQ(w.capabilities.timestamps, 0);
    // Only this bit of features is checked; the other bits are not pinned.
    EXPECT_EQ(w.capabilities.features & 0x08u, 0x08u);
    EXPECT_EQ(w.capabilities.n_languages, 0);
    EXPECT_EQ(w.tokenizer(), &w.tok);
}

// A variant string in the file replaces the plain "moonshine" default.
TEST(MoonshineLoad, VariantFromTheFile) {
    TempDir dir;
    TinyMoonshine m;
    m.variant = "moonshine-tiny";
    ModelGuard g;
    ASSERT_EQ(talvo::test::load_moonshine(m.write(dir.file("m.gguf")), &g.m), TALVO_STATUS_OK);
    EXPECT_EQ(g.w().variant, "moonshine-tiny");
}

// Both readers reject a null context with INVALID_ARGUMENT rather than reading through it.
TEST(MoonshineLoad, ReadersWithoutAContext) {
    ms::Hparams hp;
    EXPECT_EQ(ms::read_hparams(nullptr, hp), TALVO_STATUS_INVALID_ARGUMENT);
    ms::Weights w;
    EXPECT_EQ(ms::bind_weights(nullptr, hp, w), TALVO_STATUS_INVALID_ARGUMENT);
}

}  // namespace
