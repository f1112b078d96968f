// cohere_asr model loading: variant, capabilities and sizing, hyper-parameter
// and tensor refusals in order, load-time transforms and sessions.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/cohere/model.h"
#include "support/gguf_builder.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_encdec.h"
#include "weights.h"

namespace talvo::cohere {
namespace {

using test::GgufBuilder;
using test::LogCapture;
using test::TempDir;
using test::TinyCohere;
using test::TinyTensor;

// Writes the fixture to its own file under dir, loads it through test::load_cohere and takes
// ownership as a CohereModel. A refused load leaves raw null (as expect_refused checks), so the
// caller gets an empty pointer, and each test guards it with ASSERT_NE before using it.
std::unique_ptr<CohereModel> load_ok(const TinyCohere& m, const TempDir& dir,
                                     const std::string& file = "m.gguf") {
    talvo_model* raw = nullptr;
    EXPECT_EQ(test::load_cohere(m.write(dir.file(file)), &raw), TALVO_STATUS_OK);
    return std::unique_ptr<CohereModel>(static_cast<CohereModel*>(raw));
}

// Gives each case of a table its own file, for example 3 becomes "3.gguf", so no case loads a GGUF
// that an earlier case wrote.
std::string file_name(int i) {
    std::string name = std::to_string(i);
    name += ".gguf";
    return name;
}

// Reads a loaded tensor back as host floats. A failed read is recorded as a test failure, and
// whatever v holds is still returned.
std::vector<float> values_of(const ggml_tensor* t) {
    std::vector<float> v;
    EXPECT_TRUE(read_tensor_f32(t, v));
    return v;
}

// The descriptor must route to this family's load, init_context, run and run_batch, and must leave
// stream_begin and accepts_ext_kind null.
TEST(CohereLoad, RegistryVariantCapabilitiesAndSizing) {
    EXPECT_EQ(find_arch_ops("cohere_asr"), &kArchDescriptor);
    EXPECT_EQ(kArchDescriptor.load, &load);
    EXPECT_EQ(kArchDescriptor.init_context, &init_context);
    EXPECT_EQ(kArchDescriptor.run, &run);
    EXPECT_EQ(kArchDescriptor.run_batch, &run_batch);
    EXPECT_EQ(kArchDescriptor.stream_begin, nullptr);
    EXPECT_EQ(kArchDescriptor.accepts_ext_kind, nullptr);

    TempDir dir;
    TinyCohere m;
    m.dec_layers = 2;
    auto model = load_ok(m, dir);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->variant, "cohere-asr");
    EXPECT_EQ(model->capabilities.sample_rate, 16000);
    EXPECT_EQ(model->capabilities.timestamps, 0);
    EXPECT_EQ(model->capabilities.translate, 0);
    EXPECT_EQ(model->capabilities.features & 0x08u, 0x08u);
    // 64 positions x 8 x 160 samples at 16 kHz.
    EXPECT_EQ(model->capabilities.max_audio_ms, 5120);
    const DecoderSizing& s = model->capabilities.sizing;
    EXPECT_EQ(s.valid, 1);
    EXPECT_EQ(s.flag2, 1);
    // With the fixture's 10-token prompt and 512-token output limit, the decoder gets 128
    // positions.
    EXPECT_EQ(s.positions, 128);
    EXPECT_EQ(s.prompt_tokens, 10);
    EXPECT_EQ(s.output_tokens, 512);
    // 8 subsampled samples of 160 at 16 kHz: 8 x 160 / 16000 s = 0.08 s, so 80 ms per encoder
    // frame.
    EXPECT_DOUBLE_EQ(s.ms_per_frame, 80.0);
    // Written as a product so the dependence on the 32-wide decoder hidden size, which the hparam
    // messages below also show, stays visible. dec_layers is set to 2 above.
    EXPECT_EQ(s.kv_per_position, 2 * 32 * 2);
    EXPECT_EQ(model->hparams.vocab_size, 32);
    EXPECT_EQ(model->hparams.eos_id, m.eos());
    EXPECT_EQ(model->tokenizer(), &model->tok);
    // The output head has no tensor of its own here: it is the same ggml tensor as the token
    // embedding, compared by pointer.
    EXPECT_EQ(model->weights.decoder.head_w, model->weights.decoder.token_embd);
    EXPECT_EQ(model->weights.decoder.layers.size(), 2u);
    ASSERT_NE(model->frontend, nullptr);
    EXPECT_EQ(model->frontend->config.window, "hann_symmetric");
    EXPECT_EQ(model->frontend->config.pad_mode, "reflect");
    EXPECT_FALSE(model->backend_name.empty());

    TinyCohere named;
    // A zero positional-embedding length means no encoder length cap, so max_audio_ms is reported
    // as 0.
    named.pos_emb_max_len = 0;
    // An stt.variant key overrides the default variant name reported by the model.
    named.edit_keys = [](GgufBuilder& b) { b.str("stt.variant", "cohere-2b"); };
    auto other = load_ok(named, dir, "named.gguf");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->variant, "cohere-2b");
    EXPECT_EQ(other->capabilities.max_audio_ms, 0);

    Hparams big;
    big.pos_emb_max_len = 5000;
    big.subsampling_factor = 8;
    big.hop_length = 160;
    big.sample_rate = 16000;
    // 5000 positions x 8 x 160 samples = 6,400,000 samples, which at 16000 Hz is 400 s, or 400000
    // ms.
    EXPECT_EQ(compute_max_audio_ms(big), 400000u);
    big.hop_length = 0;
    // A zero hop gives 0 rather than a cap.
    EXPECT_EQ(compute_max_audio_ms(big), 0u);
}

// The load fails with 4 after the message and leaves no model behind.
void expect_refused(const TinyCohere& m, const std::string& path, const char* message) {
    // Created before the load so that it catches the refusal message the loader logs.
    LogCapture log;
    talvo_model* raw = nullptr;
    EXPECT_EQ(test::load_cohere(m.write(path), &raw), TALVO_STATUS_GGUF_LOAD_ERROR);
    // A refused load must not hand back a partly built model.
    EXPECT_EQ(raw, nullptr);
    EXPECT_TRUE(log.contains(message, TALVO_LOG_ERROR)) << log.dump();
}

// One refusal case: a trace label, an edit applied to the GGUF keys before writing, and the exact
// error line expected.
struct KeyCase {
    const char* what;
    std::function<void(GgufBuilder&)> edit;
    const char* message;
};

TEST(CohereLoad, HparamChecksInOrder) {
    // Key prefixes for the encoder, decoder and frontend hyper-parameters.
    const std::string e = "stt.cohere.encoder.", d = "stt.cohere.decoder.", f = "stt.frontend.";
    // Worked numbers from the default fixture: encoder d_model 8 with 3 heads leaves 8 % 3 = 2;
    // decoder hidden 32 with 5 heads leaves 2; win_length 600 exceeds n_fft 512; f_min and f_max
    // both 0 give an empty band; max_seq_len 9 cannot hold the 10 prompt tokens. Cases that pair
    // two defects show which check the loader runs first.
    const std::vector<KeyCase> cases = {
        {"missing key", [&](GgufBuilder& b) { b.remove(e + "d_ff"); },
         "cohere: required KV \"stt.cohere.encoder.d_ff\" missing or wrong type"},
        {"mistyped optional bool", [&](GgufBuilder& b) { b.u32(e + "use_bias", 1); },
         "cohere: optional KV \"stt.cohere.encoder.use_bias\" has wrong type"},
        {"encoder zero", [&](GgufBuilder& b) { b.u32(e + "conv_kernel", 0); },
         "cohere: encoder hparams must be positive"},
        {"encoder heads", [&](GgufBuilder& b) { b.u32(e + "n_heads", 3); },
         "cohere: encoder d_model (8) not divisible by n_heads (3)"},
        {"decoder zero", [&](GgufBuilder& b) { b.u32(d + "inner_size", 0); },
         "cohere: decoder hparams must be positive"},
        {"decoder heads", [&](GgufBuilder& b) { b.u32(d + "n_heads", 5); },
         "cohere: decoder hidden (32) not divisible by n_heads (5)"},
        {"activation", [&](GgufBuilder& b) { b.str(d + "activation", "gelu"); },
         "cohere: unsupported decoder activation \"gelu\" (only relu, silu, swish are "
         "implemented)"},
        {"frontend zero", [&](GgufBuilder& b) { b.u32(f + "hop_length", 0); },
         "cohere: frontend dimensions must be positive"},
        {"window length", [&](GgufBuilder& b) { b.u32(f + "win_length", 600); },
         "cohere: frontend win_length (600) > n_fft (512)"},
        {"band", [&](GgufBuilder& b) { b.f32(f + "f_max", 0.0f); },
         "cohere: frontend mel band invalid: f_min=0.000000 f_max=0.000000"},
        // n_fft 400 with a bad type: the type check comes first.
        {"type first",
         [&](GgufBuilder& b) {
             b.str(f + "type", "mfcc");
             b.u32(f + "n_fft", 400);
         },
         "cohere: unsupported frontend type \"mfcc\" (only \"mel\")"},
        {"window first",
         [&](GgufBuilder& b) {
             // The window check also runs before the power-of-two test on n_fft.
             b.str(f + "window", "hamming");
             b.u32(f + "n_fft", 400);
         },
         "cohere: unsupported frontend window \"hamming\" (only \"hann\" is implemented)"},
        {"normalize first",
         [&](GgufBuilder& b) {
             // The normalize check, too, comes before the n_fft power-of-two test.
             b.str(f + "normalize", "global");
             b.u32(f + "n_fft", 400);
         },
         "cohere: unsupported frontend normalize \"global\" (only \"per_feature\" is "
         "implemented)"},
        {"n_fft", [&](GgufBuilder& b) { b.u32(f + "n_fft", 400); },
         "cohere: frontend n_fft (400) must be a power of 2"},
        {"pad mode", [&](GgufBuilder& b) { b.str(f + "pad_mode", "none"); },
         "cohere: unsupported frontend pad_mode \"none\" (only \"reflect\" and \"constant\" are "
         "implemented)"},
        {"short decoder", [&](GgufBuilder& b) { b.u32(d + "max_seq_len", 9); },
         "cohere: decoder max_seq_len (9) is shorter than the 10-token prompt"},
    };
    TempDir dir;
    int i = 0;
    // A fresh default fixture for each case, so exactly one edit applies to every file.
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.what);
        TinyCohere m;
        m.edit_keys = c.edit;
        expect_refused(m, dir.file(file_name(i++)), c.message);
    }
}

// One tensor refusal. edit changes the tensor list, setup changes other fixture options, and
// either may be null.
struct TensorCase {
    const char* what;
    std::function<void(std::vector<TinyTensor>&)> edit;
    std::function<void(TinyCohere&)> setup;
    const char* message;
};

// Removes the first tensor with that name. If no tensor matches, the list is left unchanged.
void drop(std::vector<TinyTensor>& list, const std::string& name) {
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].name == name) {
            list.erase(list.begin() + static_cast<long>(i));
            return;
        }
    }
}

// Throws out_of_range carrying the name when no tensor matches, so a wrong name stops the case
// instead of editing nothing.
TinyTensor& find(std::vector<TinyTensor>& list, const std::string& name) {
    for (TinyTensor& t : list) {
        if (t.name == name) return t;
    }
    throw std::out_of_range(name);
}

TEST(CohereLoad, TensorRefusals) {
    const std::vector<TensorCase> cases = {
        {"missing encoder bias", [](auto& l) { drop(l, "enc.blocks.0.attn.linear_q.bias"); },
         nullptr, "cohere: missing tensor \"enc.blocks.0.attn.linear_q.bias\""},
        {"vector retyped",
         [](auto& l) { find(l, "dec.blocks.0.norm_ff.bias").type = GGML_TYPE_F16; }, nullptr,
         "cohere: tensor \"dec.blocks.0.norm_ff.bias\" type mismatch"},
        {"pre-encode reshaped",
         [](auto& l) {
             TinyTensor& t = find(l, "enc.pre_encode.out.weight");
             // 16 x 8 = 128 values, so the file stays self-consistent and only the loader's shape
             // check can fire.
             t.shape = {16, 8};
             t.values.resize(128);
         },
         nullptr, "cohere: tensor \"enc.pre_encode.out.weight\" shape mismatch"},
        {"missing token embedding", [](auto& l) { drop(l, "dec.embed.token.weight"); }, nullptr,
         "cohere: missing tensor \"dec.embed.token.weight\""},
        {"token embedding width",
         [](auto& l) {
             TinyTensor& t = find(l, "dec.embed.token.weight");
             // 16 x 64 = 1024 = 32 x 32, so the value count is unchanged; only the width ne[0]=16
             // against the decoder's 32 is wrong.
             t.shape = {16, 64};
         },
         nullptr, "cohere: dec.embed.token.weight ne[0]=16, expected 32"},
        {"head bias follows the embedding rows",
         [](auto& l) {
             TinyTensor& t = find(l, "head.bias");
             // head.bias must have one entry per embedding row: 31 against the 32 rows.
             t.shape = {31};
             t.values.resize(31);
         },
         nullptr, "cohere: tensor \"head.bias\" shape mismatch"},
        {"embedding shorter than the vocabulary",
         [](auto& l) {
             TinyTensor& t = find(l, "dec.embed.token.weight");
             // Shrinks the embedding to 20 rows and matches head.bias to 20, so the shape checks
             // pass. The remaining check then compares 20 rows with the tokenizer's 32 pieces.
             t.shape = {32, 20};
             t.values.resize(32 * 20);
             TinyTensor& b = find(l, "head.bias");
             b.shape = {20};
             b.values.resize(20);
         },
         nullptr,
         "cohere: dec.embed.token.weight has 20 rows, fewer than the tokenizer's 32 pieces"},
        {"no eos", nullptr, [](TinyCohere& m) { m.write_eos = false; },
         "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter"},
    };
    TempDir dir;
    int i = 0;
    for (const TensorCase& c : cases) {
        SCOPED_TRACE(c.what);
        TinyCohere m;
        // A null edit keeps the fixture's default tensors. The eos case changes only the
        // tokenizer, through setup.
        if (c.edit) m.edit_tensors = c.edit;
        if (c.setup) c.setup(m);
        expect_refused(m, dir.file(file_name(i++)), c.message);
    }
}

TEST(CohereLoad, BatchNormFoldAndQueryBiasFusion) {
    TempDir dir;
    TinyCohere m;
    m.enc_layers = 2;
    // A snapshot of the tensors as written, so the loaded weights can be compared with the values
    // in the file.
    const std::vector<TinyTensor> file = m.tensors();
    LogCapture log;
    auto model = load_ok(m, dir);
    ASSERT_NE(model, nullptr);
    EXPECT_TRUE(
        log.contains("cohere: fused Q bias into pos_u/pos_v for 2 encoder blocks", TALVO_LOG_INFO))
        << log.dump();
    for (int il = 0; il < 2; ++il) {
        const std::string p = "enc.blocks." + std::to_string(il) + ".";
        const EncoderLayer& l = model->weights.layers[static_cast<size_t>(il)];
        const std::vector<float>& g = test::find_tensor(file, p + "conv.bn.weight").values;
        const std::vector<float>& b = test::find_tensor(file, p + "conv.bn.bias").values;
        const std::vector<float>& mu = test::find_tensor(file, p + "conv.bn.running_mean").values;
        const std::vector<float>& var = test::find_tensor(file, p + "conv.bn.running_var").values;
        const std::vector<float> scale = values_of(l.bn_scale), shift = values_of(l.bn_shift);
        for (size_t c = 0; c < g.size(); ++c) {
            // The folded scale is gamma / sqrt(var + 1e-5). The shift is beta - mean x scale,
            // computed with fmaf. Exact equality holds only if the loader computes in the same
            // float steps.
            const float sc = g[c] / std::sqrt(var[c] + 1e-5f);
            EXPECT_EQ(scale[c], sc);
            EXPECT_EQ(shift[c], std::fmaf(-mu[c], sc, b[c]));
        }
        // After fusion the block has no Q bias of its own. Each element of it has been added into
        // pos_bias_u and pos_bias_v.
        EXPECT_EQ(l.q_b, nullptr);
        const std::vector<float>& q = test::find_tensor(file, p + "attn.linear_q.bias").values;
        const std::vector<float>& u = test::find_tensor(file, p + "attn.pos_bias_u").values;
        const std::vector<float>& v = test::find_tensor(file, p + "attn.pos_bias_v").values;
        const std::vector<float> fu = values_of(l.pos_bias_u), fv = values_of(l.pos_bias_v);
        for (size_t c = 0; c < q.size(); ++c) {
            EXPECT_EQ(fu[c], u[c] + q[c]);
            EXPECT_EQ(fv[c], v[c] + q[c]);
        }
    }
}

TEST(CohereLoad, PointwisePromotionOnTheCpu) {
    TempDir dir;
    TinyCohere m;
    // Stores the conv weights as F16, so the CPU load has weights to promote.
    m.conv_type = GGML_TYPE_F16;
    LogCapture log;
    auto model = load_ok(m, dir);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->weights.layers[0].pw1_w->type, GGML_TYPE_F32);
    EXPECT_EQ(model->weights.layers[0].pw2_w->type, GGML_TYPE_F32);
    // Only the pointwise weights become F32; the depthwise weight keeps its file type.
    EXPECT_EQ(model->weights.layers[0].dw_w->type, GGML_TYPE_F16);
    EXPECT_TRUE(log.contains("cohere: promoted 2 conv pointwise weights", TALVO_LOG_INFO))
        << log.dump();
}

TEST(CohereLoad, SessionsTakeTheirSettings) {
    TempDir dir;
    auto model = load_ok(TinyCohere{}, dir);
    ASSERT_NE(model, nullptr);
    talvo_session_params p{};
    // 24 bytes covers n_ctx, so all three settings are read.
    p.struct_size = 24;
    p.n_threads = 3;
    p.kv_type = 2;
    p.n_ctx = 40;
    talvo_session* raw = nullptr;
    ASSERT_EQ(init_context(model.get(), &p, &raw), TALVO_STATUS_OK);
    std::unique_ptr<CohereSession> s(static_cast<CohereSession*>(raw));
    EXPECT_EQ(s->n_threads, 3);
    EXPECT_EQ(s->kv_type, 2);
    EXPECT_EQ(s->n_ctx, 40);
    EXPECT_TRUE(s->flash_encoder);
    EXPECT_TRUE(s->flash_decoder);
    // Session init allocates no KV cache; the run tests see it allocated on a run.
    EXPECT_EQ(s->kv.buffer, nullptr);
    EXPECT_EQ(s->kv.n_seq, 1);

    // With struct_size 16, n_ctx lies beyond the declared struct, so it reads as 0 even though
    // p.n_ctx still holds 40.
    p.struct_size = 16;
    ASSERT_EQ(init_context(model.get(), &p, &raw), TALVO_STATUS_OK);
    s.reset(static_cast<CohereSession*>(raw));
    EXPECT_EQ(s->n_ctx, 0);

    // A Metal device turns the encoder's flash attention off by default.
    model->backend.kind = DEVICE_KIND_METAL;
    ASSERT_EQ(init_context(model.get(), &p, &raw), TALVO_STATUS_OK);
    s.reset(static_cast<CohereSession*>(raw));
    EXPECT_FALSE(s->flash_encoder);
    EXPECT_TRUE(s->flash_decoder);
    // Restores the CPU kind for the rest of the test.
    model->backend.kind = DEVICE_KIND_CPU;

    // A talvo_model that the cohere loader did not build is refused.
    talvo_model other;
    EXPECT_EQ(init_context(&other, &p, &raw), TALVO_STATUS_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace talvo::cohere
