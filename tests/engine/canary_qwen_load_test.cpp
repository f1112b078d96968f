// canary_qwen loading: capabilities and sizing, the optional and two-typed
// keys, the hyper-parameter checks in order, the fixed prompt pieces, the
// load-time weight transforms (fold, F16 and BF16 promotion) and sessions.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "arch/canary_qwen/canary_qwen.h"
#include "support/device_kind_seam.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_canary_qwen.h"
#include "weights.h"

namespace talvo::canary_qwen {
namespace {

using test::GgufBuilder;
using test::LogCapture;
using test::TempDir;
using test::TinyCanaryQwen;

// Loads the tiny canary_qwen model, and variants of it with edited keys or tensors, then checks
// what the load produced. The checks cover capabilities, decoder sizing, the chat prompt pieces,
// optional and multi-typed keys, the order and wording of the refusals, weight folding and
// promotion per device kind, and session setup. `Loaded` writes the model file and loads it.
// `load_with_keys` adds a key edit and clears the shared log first, so each check sees only the
// messages from its own load. A refused load must leave a null model and log a message naming the
// cause.
struct Loaded {
    TempDir dir;
    talvo_status status = TALVO_STATUS_OK;
    test::CanaryModelPtr model;
    explicit Loaded(const TinyCanaryQwen& t) {
        model = test::load_canary_qwen(t.write(dir.file("c.gguf")), &status);
    }
    const CanaryQwenModel& m() const { return *static_cast<const CanaryQwenModel*>(model.get()); }
};

// The caller's `LogCapture` is cleared before the load, so `log.contains` afterwards only sees
// this load's output.
talvo_status load_with_keys(const std::function<void(GgufBuilder&)>& edit, LogCapture* log) {
    TinyCanaryQwen t;
    t.edit_keys = edit;
    if (log != nullptr) log->clear();
    Loaded l(t);
    // The status and the model must agree: a null model exactly when the status is not OK.
    EXPECT_EQ(l.model == nullptr, l.status != TALVO_STATUS_OK);
    return l.status;
}

TEST(CanaryQwenLoad, CapabilitiesSizingAndPromptPieces) {
    TinyCanaryQwen t;
    Loaded l(t);
    ASSERT_EQ(l.status, TALVO_STATUS_OK);
    const CanaryQwenModel& m = l.m();
    EXPECT_EQ(m.variant, "canary-qwen-2.5b");
    EXPECT_EQ(m.capabilities.sample_rate, 16000);
    EXPECT_EQ(m.capabilities.features, 0u);
    EXPECT_EQ(m.capabilities.translate, 0);
    // (1024 - 288) x 8 x 64 x 1000 / 16000.
    EXPECT_EQ(m.capabilities.max_audio_ms, 23552);
    const DecoderSizing& z = m.capabilities.sizing;
    EXPECT_EQ(z.valid, 1);
    EXPECT_EQ(z.positions, 1024);
    EXPECT_EQ(z.prompt_tokens, 32);
    EXPECT_EQ(z.output_tokens, 256);
    EXPECT_DOUBLE_EQ(z.ms_per_frame, 32.0);
    EXPECT_EQ(z.kv_per_position, 2 * 1 * 4 * 2);
    EXPECT_EQ(m.hparams.output_dim, 8);
    EXPECT_EQ(m.hparams.eos_id, t.eos());
    EXPECT_EQ(m.hparams.n_vocab_tokenizer, t.vocab());

    const auto& tok = t.tokenizer();
    EXPECT_EQ(m.chat_ids.im_start, tok.id("<|im_start|>"));
    EXPECT_EQ(m.chat_ids.im_end, tok.id("<|im_end|>"));
    EXPECT_EQ(m.chat_ids.user, tok.id("user"));
    EXPECT_EQ(m.chat_ids.assistant, tok.id("assistant"));
    // The prompt prefix is the chat start, the user turn and "Transcribe the following: ". The
    // suffix closes the user turn and opens the assistant turn.
    const std::vector<int32_t> prefix = {
        tok.id("<|im_start|>"), tok.id("user"),       tok.id("\n"), tok.id("Transcribe"),
        tok.id(" the"),         tok.id(" following"), tok.id(":"),  tok.id(" ")};
    EXPECT_EQ(m.prefix_ids, prefix);
    const std::vector<int32_t> suffix = {tok.id("<|im_end|>"), tok.id("\n"), tok.id("<|im_start|>"),
                                         tok.id("assistant"), tok.id("\n")};
    EXPECT_EQ(m.suffix_ids, suffix);
}

TEST(CanaryQwenLoad, LongestAudioTable) {
    struct Case {
        int32_t positions, factor, hop, rate;
        int64_t ms;
    };
    // For example, (4096 − 288) × 8 × 160 × 1000 / 16000 = 304640 ms, and 289 positions leave one:
    // 8 × 160 × 1000 / 16000 = 80 ms. With 288 positions or fewer, or with a zero hop, rate or
    // factor, the result is 0.
    const Case cases[] = {
        {4096, 8, 160, 16000, 304640}, {289, 8, 160, 16000, 80}, {288, 8, 160, 16000, 0},
        {4096, 8, 0, 16000, 0},        {4096, 8, 160, 0, 0},     {4096, 0, 160, 16000, 0},
    };
    for (const Case& c : cases) {
        Hparams hp;
        hp.max_position_embeddings = c.positions;
        hp.subsampling_factor = c.factor;
        hp.hop_length = c.hop;
        hp.sample_rate = c.rate;
        EXPECT_EQ(max_audio_ms(hp), c.ms) << c.positions << " " << c.hop << " " << c.rate;
    }
}

TEST(CanaryQwenLoad, OutputDimIsOptional) {
    const std::string key = "stt.canary_qwen.perception.output_dim";
    LogCapture log;
    // The key may be zero, string-typed or equal to the decoder width. Only a different non-zero
    // integer (16 vs 8) refuses the load.
    EXPECT_EQ(load_with_keys([&](GgufBuilder& b) { b.u32(key, 0); }, &log), TALVO_STATUS_OK);
    EXPECT_EQ(load_with_keys([&](GgufBuilder& b) { b.str(key, "8"); }, &log), TALVO_STATUS_OK);
    EXPECT_EQ(load_with_keys([&](GgufBuilder& b) { b.u32(key, 8); }, &log), TALVO_STATUS_OK);
    EXPECT_EQ(load_with_keys([&](GgufBuilder& b) { b.u32(key, 16); }, &log),
              TALVO_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains(
        "canary_qwen: perception.output_dim(16) must equal dec.hidden(8) for direct concat into "
        "LM embedding stream",
        3))
        << log.dump();
}

TEST(CanaryQwenLoad, AudioLocatorTakesEitherIntegerTypeAndIsReadBeforeTheDecoder) {
    const std::string key = "stt.canary_qwen.perception.audio_locator_id";
    const std::string msg = "canary_qwen: missing or invalid " + key;
    LogCapture log;
    TinyCanaryQwen t;
    const int32_t loc = t.locator();
    // The locator is written as a signed value here; a later case writes it as unsigned. Both
    // integer types are accepted.
    EXPECT_EQ(load_with_keys([&](GgufBuilder& b) { b.i32(key, loc); }, &log), TALVO_STATUS_OK);
    const std::function<void(GgufBuilder&)> bad[] = {
        [&](GgufBuilder& b) { b.f32(key, 3.0f); },
        [&](GgufBuilder& b) { b.str(key, "3"); },
        [&](GgufBuilder& b) { b.remove(key); },
    };
    // Each bad locator is combined with a missing decoder key. The log must show the locator error
    // and nothing about `decoder.n_layers`, which proves the locator is read first.
    for (const auto& edit : bad) {
        // The decoder keys are gone too: the locator fails first.
        EXPECT_EQ(load_with_keys(
                      [&](GgufBuilder& b) {
                          edit(b);
                          b.remove("stt.canary_qwen.decoder.n_layers");
                      },
                      &log),
                  TALVO_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.contains(msg, 3)) << log.dump();
        EXPECT_FALSE(log.contains("decoder.n_layers")) << log.dump();
    }
    EXPECT_EQ(load_with_keys([&](GgufBuilder& b) { b.i32(key, -1); }, &log),
              TALVO_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains("canary_qwen: audio_locator_id must be >= 0", 3)) << log.dump();
    // A row index of the embedding: one past the vocabulary is refused.
    EXPECT_EQ(load_with_keys([&](GgufBuilder& b) { b.u32(key, t.vocab()); }, &log),
              TALVO_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains("audio_locator_id", 3)) << log.dump();
    EXPECT_TRUE(log.contains("outside the vocabulary", 3)) << log.dump();
}

TEST(CanaryQwenLoad, ChecksInOrderAndTheSizeRefusals) {
    const std::string d = "stt.canary_qwen.decoder.", e = "stt.canary_qwen.encoder.";
    struct Case {
        std::function<void(GgufBuilder&)> edit;
        const char* message;
    };
    // Each case must produce its own message as the first refusal. For example, a zero
    // `n_kv_heads` fails the divisibility check, not a positivity check.
    const Case cases[] = {
        {[&](GgufBuilder& b) { b.u32(d + "n_kv_heads", 0); },
         "canary_qwen: dec.n_heads (2) must be divisible by dec.n_kv_heads (0)"},
        {[&](GgufBuilder& b) {
             b.u32(d + "n_heads", 3);
             b.u32(d + "n_kv_heads", 2);
             b.u32(d + "head_dim", 2);
         },
         "canary_qwen: dec.n_heads (3) must be divisible by dec.n_kv_heads (2)"},
        {[&](GgufBuilder& b) {
             // `output_dim` is set to 99, yet the head-width message appears. So the `n_heads ×
             // head_dim` check runs before the `output_dim` check.
             b.u32(d + "head_dim", 8);
             b.u32("stt.canary_qwen.perception.output_dim", 99);
         },
         "canary_qwen: dec.n_heads(2) * dec.head_dim(8) != dec.hidden(8)"},
        {[&](GgufBuilder& b) { b.u32(e + "subsampling_factor", 4); },
         "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 4, 128)"},
        {[&](GgufBuilder& b) { b.u32("stt.frontend.num_mels", 80); },
         "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 8, 80)"},
        // Sizes the graphs divide or allocate by.
        {[&](GgufBuilder& b) { b.u32(e + "n_heads", 0); },
         "canary_qwen: encoder sizes must be positive"},
        {[&](GgufBuilder& b) { b.u32(e + "n_heads", 3); },
         "canary_qwen: encoder d_model (8) not divisible by n_heads (3)"},
        {[&](GgufBuilder& b) { b.u32(e + "conv_kernel", 4); },
         "canary_qwen: encoder conv_kernel (4) must be odd"},
        {[&](GgufBuilder& b) {
             // All four decoder sizes are zeroed together, so the divisibility and product checks
             // pass and the positivity check is the one that refuses.
             b.u32(d + "n_heads", 0);
             b.u32(d + "n_kv_heads", 0);
             b.u32(d + "hidden_size", 0);
             b.u32("stt.canary_qwen.perception.output_dim", 0);
         },
         "canary_qwen: decoder sizes must be positive"},
        {[&](GgufBuilder& b) { b.u32("stt.frontend.n_fft", 1u << 20); },
         "above the ceiling of 65536"},
        {[&](GgufBuilder& b) { b.u32(d + "vocab_size", 5); }, "canary_qwen: tokenizer vocab ("},
        {[&](GgufBuilder& b) { b.str(d + "tie_word_embeddings", "yes"); },
         "canary_qwen: optional KV \"stt.canary_qwen.decoder.tie_word_embeddings\" has wrong "
         "type"},
        {[&](GgufBuilder& b) { b.str(d + "rope_theta", "x"); },
         "canary_qwen: required KV \"stt.canary_qwen.decoder.rope_theta\" missing or wrong type"},
        {[&](GgufBuilder& b) { b.remove("stt.frontend.normalize"); },
         "canary_qwen: required KV \"stt.frontend.normalize\" missing or wrong type"},
        {[&](GgufBuilder& b) { b.remove("tokenizer.ggml.merges"); },
         "canary_qwen: tokenizer has no BPE encoder — cannot tokenize chat template at load "
         "time"},
    };
    LogCapture log;
    for (const Case& c : cases) {
        EXPECT_EQ(load_with_keys(c.edit, &log), TALVO_STATUS_GGUF_LOAD_ERROR) << c.message;
        EXPECT_TRUE(log.contains(c.message, 3)) << c.message << "\n" << log.dump();
    }
}

// Each case either removes one tensor or changes its shape to {8}. The refusal must name that
// tensor.
TEST(CanaryQwenLoad, MissingAndMisshapenTensors) {
    struct Case {
        const char* name;
        bool drop;
        const char* message;
    };
    const Case cases[] = {
        {"enc.blocks.0.conv.bn.running_var", true, "enc.blocks.0.conv.bn.running_var"},
        {"enc.proj.bias", true, "enc.proj.bias"},
        {"dec.blocks.1.ffn.down.weight", true, "dec.blocks.1.ffn.down.weight"},
        {"enc.blocks.0.attn.pos_bias_u", false, "enc.blocks.0.attn.pos_bias_u"},
    };
    LogCapture log;
    for (const Case& c : cases) {
        TinyCanaryQwen t;
        t.edit_tensors = [&](std::vector<test::TinyTensor>& list) {
            for (size_t i = 0; i < list.size(); ++i) {
                if (list[i].name != c.name) continue;
                if (c.drop) {
                    // Returning right after the erase means the loop never uses the shifted index.
                    list.erase(list.begin() + static_cast<long>(i));
                } else {
                    list[i].shape = {8};
                }
                return;
            }
        };
        log.clear();
        Loaded l(t);
        EXPECT_EQ(l.status, TALVO_STATUS_GGUF_LOAD_ERROR) << c.name;
        EXPECT_TRUE(log.contains(c.message, 3)) << log.dump();
    }
}

TEST(CanaryQwenWeights, FoldedBatchNormFromTheRunningStatistics) {
    TinyCanaryQwen t;
    Loaded l(t);
    ASSERT_EQ(l.status, TALVO_STATUS_OK);
    const std::vector<test::TinyTensor> list = t.tensors();
    auto values = [&](const std::string& name) {
        return test::effective_values(test::find_tensor(list, name));
    };
    const std::string p = "enc.blocks.0.conv.bn.";
    const std::vector<float> w = values(p + "weight"), b = values(p + "bias"),
                             mean = values(p + "running_mean"), var = values(p + "running_var");
    const EncoderLayer& layer = l.m().weights.enc_layers.at(0);
    std::vector<float> scale, shift;
    ASSERT_TRUE(read_tensor_f32(layer.bn_scale, scale));
    ASSERT_TRUE(read_tensor_f32(layer.bn_shift, shift));
    ASSERT_EQ(scale.size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
        // The fold gives scale = w / √(var + 1e-5) and shift = b − mean·scale. `fmaf` computes the
        // shift so the float comparison sees the same rounding.
        const float s = w[i] / std::sqrt(var[i] + 1e-5f);
        EXPECT_FLOAT_EQ(scale[i], s);
        EXPECT_FLOAT_EQ(shift[i], std::fmaf(-mean[i], s, b[i]));
    }
    // The default tiny model has no F16 convolutions and no BF16 matrices, so no promotion
    // contexts are created.
    EXPECT_EQ(l.m().conv_ctx, nullptr);  // nothing F16 to promote
    EXPECT_EQ(l.m().linear_ctx, nullptr);
}

TEST(CanaryQwenWeights, PromotionsFollowTheDeviceKind) {
    struct Case {
        int32_t kind;
        bool linear_promoted;
    };
    // On the CPU, the BF16 matrices are promoted to F32; on Metal they are kept as BF16.
    for (const Case c : {Case{DEVICE_KIND_CPU, true}, Case{DEVICE_KIND_METAL, false}}) {
        TinyCanaryQwen t;
        t.encoder.conv_type = GGML_TYPE_F16;
        t.matrix_type = GGML_TYPE_BF16;
        LogCapture log;
        test::ScopedDeviceKind kind(c.kind);
        Loaded l(t);
        ASSERT_EQ(l.status, TALVO_STATUS_OK) << log.dump();
        const CanaryQwenModel& m = l.m();
        const EncoderLayer& e = m.weights.enc_layers.at(0);
        // Convolutions on every backend; the F16 originals stay in the weights buffer.
        for (const ggml_tensor* w : {e.pw1_w, e.dw_w, e.pw2_w}) {
            EXPECT_EQ(w->type, GGML_TYPE_F32);
            EXPECT_EQ(w->buffer, m.conv_buffer);
        }
        EXPECT_EQ(ggml_get_tensor(m.meta_ctx, "enc.blocks.0.conv.depthwise.weight")->type,
                  GGML_TYPE_F16);
        EXPECT_TRUE(log.contains("canary_qwen: promoted 3 F16 conv weights to F32", 1))
            << log.dump();
        // BF16 matrices only on the CPU: the projection, the embedding and
        // 7 per decoder layer; the packed gate/up follows.
        const ggml_type want = c.linear_promoted ? GGML_TYPE_F32 : GGML_TYPE_BF16;
        EXPECT_EQ(m.weights.proj_w->type, want);
        EXPECT_EQ(m.weights.token_embd->type, want);
        EXPECT_EQ(m.weights.dec_layers.at(1).down->type, want);
        EXPECT_EQ(m.weights.dec_layers.at(0).gate_up->type, want);
        // 16 = 1 projection + 1 embedding + 7 × 2 decoder layers.
        EXPECT_EQ(log.contains("canary_qwen: promoted 16 BF16 linear weights to F32 for CPU "
                               "backend",
                               1),
                  c.linear_promoted)
            << log.dump();
    }
}

// With zero encoder layers, nothing is folded or promoted, so neither context exists even though
// F16 convolutions were requested.
TEST(CanaryQwenWeights, ZeroEncoderLayersLoad) {
    TinyCanaryQwen t;
    t.encoder.n_layers = 0;
    t.encoder.conv_type = GGML_TYPE_F16;
    Loaded l(t);
    ASSERT_EQ(l.status, TALVO_STATUS_OK);
    EXPECT_TRUE(l.m().weights.enc_layers.empty());
    EXPECT_EQ(l.m().bn_ctx, nullptr);
    EXPECT_EQ(l.m().conv_ctx, nullptr);
}

TEST(CanaryQwenSession, KvTypesRowsAndForeignModels) {
    TinyCanaryQwen t;
    Loaded l(t);
    ASSERT_EQ(l.status, TALVO_STATUS_OK);
    struct Case {
        int32_t kv_type, n_ctx;
        ggml_type want;
    };
    // `kv_type` 1 gives an F32 cache, while 0 and 2 give F16. The requested `n_ctx` of 0, 300 or
    // 100000 does not change the 2048 slots.
    for (const Case c :
         {Case{1, 0, GGML_TYPE_F32}, Case{0, 300, GGML_TYPE_F16}, Case{2, 100000, GGML_TYPE_F16}}) {
        test::CanarySessionPtr s = test::canary_qwen_session(l.model.get(), c.n_ctx, c.kv_type);
        ASSERT_NE(s, nullptr);
        const CanaryQwenSession& cs = *static_cast<const CanaryQwenSession*>(s.get());
        EXPECT_EQ(cs.kv.n_ctx, 2048);
        EXPECT_EQ(cs.kv.k->type, c.want);
        // The encoder runs without flash attention and the decoder runs with it.
        EXPECT_EQ(cs.flash_encoder, 0);
        EXPECT_EQ(cs.flash_decoder, 1);
    }
    // A plain `talvo_model` is not a canary_qwen model, so `init_context` refuses it and leaves
    // the output pointer null.
    talvo_model other;
    talvo_session* out = nullptr;
    EXPECT_EQ(init_context(&other, nullptr, &out), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace talvo::canary_qwen
