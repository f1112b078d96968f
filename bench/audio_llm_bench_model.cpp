#include "audio_llm_bench_model.h"

#include "common/bench_kit.h"
#include "support/gguf_builder.h"
#include "support/temp_dir.h"
#include "support/tiny_canary_qwen.h"
#include "support/tiny_funasr_nano.h"
#include "support/tiny_moss.h"
#include "support/tiny_qwen3_asr.h"
#include "support/tiny_voxtral.h"
#include "support/tiny_voxtral_realtime.h"

namespace talvo::bench {

QwenAsrBenchDims quick_dims() {
    QwenAsrBenchDims d;
    d.dec_layers = 2;
    d.enc_layers = 2;
    return d;
}

bool write_qwen3_asr_bench_model(const std::string& path, const QwenAsrBenchDims& d, ggml_type mt,
                                 std::string* error) {
    test::TinyQwen3Asr t(d.vocab);
    t.hidden = d.hidden;
    t.dec_layers = d.dec_layers;
    t.dec_heads = d.heads;
    t.dec_kv_heads = d.kv_heads;
    t.head_dim = d.head_dim;
    t.intermediate = d.intermediate;
    t.d_model = d.d_model;
    t.enc_layers = d.enc_layers;
    t.enc_heads = d.enc_heads;
    t.enc_ffn = d.enc_ffn;
    t.num_mels = d.mels;
    t.n_window = d.n_window;
    t.conv_channels = d.conv_channels;
    t.max_positions = 65536;
    t.hop_length = 160;
    test::GgufBuilder keys;
    t.write_keys(keys);
    // The tiny front end's FFT and window suit a hop of 32; use the real ones.
    keys.u32("stt.frontend.n_fft", 512).u32("stt.frontend.win_length", 400);
    keys.str("stt.frontend.window", "hann_symmetric");
    test::TempDir dir;
    const std::string key_file = keys.write(dir.file("keys.gguf"));

    RandomGguf g;
    if (!g.copy_keys(key_file, error)) return false;
    const int64_t C = d.conv_channels, D = d.d_model, E = d.enc_ffn, H = d.hidden;
    const int64_t F = (((d.mels + 1) / 2 + 1) / 2 + 1) / 2;
    const int64_t I = d.intermediate, hd = d.head_dim;
    auto add = [&](const std::string& name, ggml_type type, std::vector<int64_t> shape,
                   float offset = 0.0f) {
        g.tensors.push_back({name, type, std::move(shape), 0.03f, offset});
    };
    const ggml_type conv = mt == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    add("enc.conv.0.weight", conv, {3, 3, 1, C});
    add("enc.conv.0.bias", GGML_TYPE_F32, {C});
    add("enc.conv.1.weight", conv, {3, 3, C, C});
    add("enc.conv.1.bias", GGML_TYPE_F32, {C});
    add("enc.conv.2.weight", conv, {3, 3, C, C});
    add("enc.conv.2.bias", GGML_TYPE_F32, {C});
    add("enc.conv_out.weight", mt, {C * F, D});
    for (int32_t il = 0; il < d.enc_layers; ++il) {
        const std::string p = "enc.blocks." + std::to_string(il) + ".";
        add(p + "norm_attn.weight", GGML_TYPE_F32, {D}, 1.0f);
        add(p + "norm_attn.bias", GGML_TYPE_F32, {D});
        for (const char* m : {"q", "k", "v", "out"}) {
            add(p + "attn." + m + ".weight", mt, {D, D});
            add(p + "attn." + m + ".bias", GGML_TYPE_F32, {D});
        }
        add(p + "norm_ffn.weight", GGML_TYPE_F32, {D}, 1.0f);
        add(p + "norm_ffn.bias", GGML_TYPE_F32, {D});
        add(p + "ffn.fc1.weight", mt, {D, E});
        add(p + "ffn.fc1.bias", GGML_TYPE_F32, {E});
        add(p + "ffn.fc2.weight", mt, {E, D});
        add(p + "ffn.fc2.bias", GGML_TYPE_F32, {D});
    }
    add("enc.ln_post.weight", GGML_TYPE_F32, {D}, 1.0f);
    add("enc.ln_post.bias", GGML_TYPE_F32, {D});
    add("enc.proj1.weight", mt, {D, D});
    add("enc.proj1.bias", GGML_TYPE_F32, {D});
    add("enc.proj2.weight", mt, {D, H});
    add("enc.proj2.bias", GGML_TYPE_F32, {H});
    add("dec.token_embd.weight", mt, {H, d.vocab});
    for (int32_t il = 0; il < d.dec_layers; ++il) {
        const std::string p = "dec.blocks." + std::to_string(il) + ".";
        add(p + "norm_attn.weight", GGML_TYPE_F32, {H}, 1.0f);
        add(p + "norm_ffn.weight", GGML_TYPE_F32, {H}, 1.0f);
        add(p + "attn.q.weight", mt, {H, d.heads * hd});
        add(p + "attn.k.weight", mt, {H, d.kv_heads * hd});
        add(p + "attn.v.weight", mt, {H, d.kv_heads * hd});
        add(p + "attn.o.weight", mt, {d.heads * hd, H});
        add(p + "attn.q_norm.weight", GGML_TYPE_F32, {hd}, 1.0f);
        add(p + "attn.k_norm.weight", GGML_TYPE_F32, {hd}, 1.0f);
        add(p + "ffn.gate.weight", mt, {H, I});
        add(p + "ffn.up.weight", mt, {H, I});
        add(p + "ffn.down.weight", mt, {I, H});
    }
    add("dec.output_norm.weight", GGML_TYPE_F32, {H}, 1.0f);
    return g.write(path, 1, error);
}

int64_t qwen3_asr_step_weight_bytes(const QwenAsrBenchDims& d, ggml_type mt) {
    const int64_t H = d.hidden, hd = d.head_dim;
    const int64_t per_layer =
        H * d.heads * hd * 2 + H * d.kv_heads * hd * 2 + H * d.intermediate * 3;
    const int64_t elems = per_layer * d.dec_layers + H * d.vocab;
    return elems * static_cast<int64_t>(ggml_type_size(mt)) / ggml_blck_size(mt);
}

double qwen3_asr_token_flops(const QwenAsrBenchDims& d) {
    const double H = d.hidden, hd = d.head_dim;
    const double per_layer =
        H * d.heads * hd * 2 + H * d.kv_heads * hd * 2 + H * d.intermediate * 3;
    return 2.0 * per_layer * d.dec_layers;
}

CanaryQwenBenchDims canary_quick_dims() {
    CanaryQwenBenchDims d;
    d.decoder.dec_layers = 2;
    d.enc_layers = 2;
    return d;
}

bool write_canary_qwen_bench_model(const std::string& path, const CanaryQwenBenchDims& d,
                                   ggml_type mt, std::string* error) {
    const QwenAsrBenchDims& q = d.decoder;
    test::TinyCanaryQwen t(q.vocab);
    t.encoder.n_layers = d.enc_layers;
    t.encoder.d_model = d.d_model;
    t.encoder.n_heads = d.enc_heads;
    t.encoder.d_ff = d.enc_ffn;
    t.encoder.conv_kernel = d.kernel;
    t.encoder.sub_channels = d.sub_channels;
    t.hidden = q.hidden;
    t.dec_layers = q.dec_layers;
    t.dec_heads = q.heads;
    t.dec_kv_heads = q.kv_heads;
    t.head_dim = q.head_dim;
    t.intermediate = q.intermediate;
    t.max_positions = 65536;
    t.hop_length = 160;
    test::GgufBuilder keys;
    t.write_keys(keys);
    keys.u32("stt.frontend.n_fft", 512).u32("stt.frontend.win_length", 400);
    test::TempDir dir;
    const std::string key_file = keys.write(dir.file("keys.gguf"));

    RandomGguf g;
    if (!g.copy_keys(key_file, error)) return false;
    const int64_t C = d.sub_channels, D = d.d_model, F = d.enc_ffn, H = q.hidden, K = d.kernel;
    const int64_t I = q.intermediate, hd = q.head_dim, Fo = d.mels / 8;
    auto add = [&](const std::string& name, ggml_type type, std::vector<int64_t> shape,
                   float offset = 0.0f, float scale = 0.03f) {
        g.tensors.push_back({name, type, std::move(shape), scale, offset});
    };
    const ggml_type conv = GGML_TYPE_F16;
    for (int i : {0, 2, 3, 5, 6}) {
        const std::string p = "enc.pre_encode.conv." + std::to_string(i);
        if (i == 3 || i == 6) {
            add(p + ".weight", conv, {1, 1, C, C});
        } else {
            add(p + ".weight", conv, {3, 3, 1, C});
        }
        add(p + ".bias", GGML_TYPE_F32, {C});
    }
    add("enc.pre_encode.out.weight", mt, {C * Fo, D});
    add("enc.pre_encode.out.bias", GGML_TYPE_F32, {D});
    for (int32_t il = 0; il < d.enc_layers; ++il) {
        const std::string p = "enc.blocks." + std::to_string(il) + ".";
        auto norm = [&](const std::string& n) {
            add(p + n + ".weight", GGML_TYPE_F32, {D}, 1.0f);
            add(p + n + ".bias", GGML_TYPE_F32, {D});
        };
        auto ffn = [&](const std::string& n) {
            add(p + n + ".linear1.weight", mt, {D, F});
            add(p + n + ".linear1.bias", GGML_TYPE_F32, {F});
            add(p + n + ".linear2.weight", mt, {F, D});
            add(p + n + ".linear2.bias", GGML_TYPE_F32, {D});
        };
        norm("norm_ff1");
        ffn("ff1");
        norm("norm_attn");
        for (const char* m : {"q", "k", "v", "out"}) {
            add(p + "attn.linear_" + m + ".weight", mt, {D, D});
            add(p + "attn.linear_" + m + ".bias", GGML_TYPE_F32, {D});
        }
        add(p + "attn.linear_pos.weight", mt, {D, D});
        add(p + "attn.pos_bias_u", GGML_TYPE_F32, {D / d.enc_heads, d.enc_heads});
        add(p + "attn.pos_bias_v", GGML_TYPE_F32, {D / d.enc_heads, d.enc_heads});
        norm("norm_conv");
        add(p + "conv.pointwise1.weight", conv, {1, D, 2 * D});
        add(p + "conv.pointwise1.bias", GGML_TYPE_F32, {2 * D});
        add(p + "conv.depthwise.weight", conv, {K, 1, D});
        add(p + "conv.depthwise.bias", GGML_TYPE_F32, {D});
        add(p + "conv.pointwise2.weight", conv, {1, D, D});
        add(p + "conv.pointwise2.bias", GGML_TYPE_F32, {D});
        add(p + "conv.bn.weight", GGML_TYPE_F32, {D}, 1.0f);
        add(p + "conv.bn.bias", GGML_TYPE_F32, {D});
        add(p + "conv.bn.running_mean", GGML_TYPE_F32, {D});
        add(p + "conv.bn.running_var", GGML_TYPE_F32, {D}, 1.0f, 0.1f);
        norm("norm_ff2");
        ffn("ff2");
        norm("norm_out");
    }
    add("enc.proj.weight", mt, {D, H});
    add("enc.proj.bias", GGML_TYPE_F32, {H});
    add("dec.token_embd.weight", mt, {H, q.vocab});
    add("dec.output_norm.weight", GGML_TYPE_F32, {H}, 1.0f);
    for (int32_t il = 0; il < q.dec_layers; ++il) {
        const std::string p = "dec.blocks." + std::to_string(il) + ".";
        add(p + "norm_attn.weight", GGML_TYPE_F32, {H}, 1.0f);
        add(p + "norm_ffn.weight", GGML_TYPE_F32, {H}, 1.0f);
        add(p + "attn.q.weight", mt, {H, q.heads * hd});
        add(p + "attn.k.weight", mt, {H, q.kv_heads * hd});
        add(p + "attn.v.weight", mt, {H, q.kv_heads * hd});
        add(p + "attn.o.weight", mt, {q.heads * hd, H});
        add(p + "attn.q_norm.weight", GGML_TYPE_F32, {hd}, 1.0f);
        add(p + "attn.k_norm.weight", GGML_TYPE_F32, {hd}, 1.0f);
        add(p + "ffn.gate.weight", mt, {H, I});
        add(p + "ffn.up.weight", mt, {H, I});
        add(p + "ffn.down.weight", mt, {I, H});
    }
    return g.write(path, 1, error);
}

FunAsrNanoBenchDims funasr_quick_dims() {
    FunAsrNanoBenchDims d;
    d.decoder = quick_dims();
    d.n_blocks = 2;
    d.tp_blocks = 1;
    return d;
}

bool write_funasr_nano_bench_model(const std::string& path, const FunAsrNanoBenchDims& d,
                                   ggml_type mt, std::string* error) {
    const QwenAsrBenchDims& q = d.decoder;
    test::TinyFunAsrNano t(q.vocab);
    t.encoder.n_blocks = d.n_blocks;
    t.encoder.tp_blocks = d.tp_blocks;
    t.encoder.d_model = d.d_model;
    t.encoder.n_heads = d.heads;
    t.encoder.d_ff = d.d_ff;
    t.encoder.kernel = d.kernel;
    t.encoder.num_mels = d.mels;
    t.encoder.lfr_m = d.lfr_m;
    t.encoder.lfr_n = d.lfr_n;
    t.encoder.hop_length = 160;
    t.ad_blocks = d.ad_blocks;
    t.ad_pre_ffn = d.ad_pre_ffn;
    t.ad_block_ffn = d.ad_block_ffn;
    t.ad_heads = d.ad_heads;
    t.hidden = q.hidden;
    t.dec_layers = q.dec_layers;
    t.dec_heads = q.heads;
    t.dec_kv_heads = q.kv_heads;
    t.head_dim = q.head_dim;
    t.intermediate = q.intermediate;
    t.max_positions = 65536;
    test::GgufBuilder keys;
    t.write_keys(keys);
    test::TempDir dir;
    const std::string key_file = keys.write(dir.file("keys.gguf"));

    RandomGguf g;
    if (!g.copy_keys(key_file, error)) return false;
    auto add = [&](const std::string& name, ggml_type type, std::vector<int64_t> shape,
                   float offset = 0.0f) {
        g.tensors.push_back({name, type, std::move(shape), 0.03f, offset});
    };
    const int64_t D = d.d_model, Di = int64_t{d.mels} * d.lfr_m, F = d.d_ff, K = d.kernel;
    const int64_t H = q.hidden, I = q.intermediate, hd = q.head_dim;
    auto sanm = [&](const std::string& p, int64_t in) {
        add(p + ".norm_attn.weight", GGML_TYPE_F32, {in}, 1.0f);
        add(p + ".norm_attn.bias", GGML_TYPE_F32, {in});
        add(p + ".attn.qkv.weight", mt, {in, 3 * D});
        add(p + ".attn.qkv.bias", GGML_TYPE_F32, {3 * D});
        add(p + ".attn.out.weight", mt, {D, D});
        add(p + ".attn.out.bias", GGML_TYPE_F32, {D});
        add(p + ".attn.fsmn.weight", GGML_TYPE_F32, {K, 1, D});
        add(p + ".norm_ffn.weight", GGML_TYPE_F32, {D}, 1.0f);
        add(p + ".norm_ffn.bias", GGML_TYPE_F32, {D});
        add(p + ".ffn.fc1.weight", mt, {D, F});
        add(p + ".ffn.fc1.bias", GGML_TYPE_F32, {F});
        add(p + ".ffn.fc2.weight", mt, {F, D});
        add(p + ".ffn.fc2.bias", GGML_TYPE_F32, {D});
    };
    sanm("enc.encoders0.0", Di);
    for (int32_t i = 0; i + 1 < d.n_blocks; ++i) sanm("enc.encoders." + std::to_string(i), D);
    add("enc.after_norm.weight", GGML_TYPE_F32, {D}, 1.0f);
    add("enc.after_norm.bias", GGML_TYPE_F32, {D});
    for (int32_t i = 0; i < d.tp_blocks; ++i) sanm("enc.tp_encoders." + std::to_string(i), D);
    add("enc.tp_norm.weight", GGML_TYPE_F32, {D}, 1.0f);
    add("enc.tp_norm.bias", GGML_TYPE_F32, {D});
    add("adaptor.linear1.weight", mt, {D, d.ad_pre_ffn});
    add("adaptor.linear1.bias", GGML_TYPE_F32, {d.ad_pre_ffn});
    add("adaptor.linear2.weight", mt, {d.ad_pre_ffn, H});
    add("adaptor.linear2.bias", GGML_TYPE_F32, {H});
    for (int32_t i = 0; i < d.ad_blocks; ++i) {
        const std::string p = "adaptor.blocks." + std::to_string(i) + ".";
        add(p + "norm_attn.weight", GGML_TYPE_F32, {H}, 1.0f);
        add(p + "norm_attn.bias", GGML_TYPE_F32, {H});
        for (const char* m : {"q", "k", "v", "out"}) {
            add(p + "attn." + m + ".weight", mt, {H, H});
            add(p + "attn." + m + ".bias", GGML_TYPE_F32, {H});
        }
        add(p + "norm_ffn.weight", GGML_TYPE_F32, {H}, 1.0f);
        add(p + "norm_ffn.bias", GGML_TYPE_F32, {H});
        add(p + "ffn.fc1.weight", mt, {H, d.ad_block_ffn});
        add(p + "ffn.fc1.bias", GGML_TYPE_F32, {d.ad_block_ffn});
        add(p + "ffn.fc2.weight", mt, {d.ad_block_ffn, H});
        add(p + "ffn.fc2.bias", GGML_TYPE_F32, {H});
    }
    add("dec.token_embd.weight", mt, {H, q.vocab});
    for (int32_t il = 0; il < q.dec_layers; ++il) {
        const std::string p = "dec.layers." + std::to_string(il) + ".";
        add(p + "norm_attn.weight", GGML_TYPE_F32, {H}, 1.0f);
        add(p + "norm_ffn.weight", GGML_TYPE_F32, {H}, 1.0f);
        add(p + "attn.q.weight", mt, {H, q.heads * hd});
        add(p + "attn.k.weight", mt, {H, q.kv_heads * hd});
        add(p + "attn.v.weight", mt, {H, q.kv_heads * hd});
        add(p + "attn.o.weight", mt, {q.heads * hd, H});
        add(p + "attn.q_norm.weight", GGML_TYPE_F32, {hd}, 1.0f);
        add(p + "attn.k_norm.weight", GGML_TYPE_F32, {hd}, 1.0f);
        add(p + "ffn.gate.weight", mt, {H, I});
        add(p + "ffn.up.weight", mt, {H, I});
        add(p + "ffn.down.weight", mt, {I, H});
    }
    add("dec.output_norm.weight", GGML_TYPE_F32, {H}, 1.0f);
    return g.write(path, 1, error);
}

MossBenchDims moss_quick_dims() {
    MossBenchDims d;
    d.dec_layers = 2;
    d.enc_layers = 2;
    return d;
}

QwenAsrBenchDims moss_decoder_dims(const MossBenchDims& m) {
    QwenAsrBenchDims d;
    d.hidden = m.hidden;
    d.dec_layers = m.dec_layers;
    d.heads = m.heads;
    d.kv_heads = m.kv_heads;
    d.head_dim = m.head_dim;
    d.intermediate = m.intermediate;
    d.vocab = m.vocab;
    return d;
}

bool write_moss_bench_model(const std::string& path, const MossBenchDims& d, ggml_type mt,
                            std::string* error) {
    test::TinyMoss t(d.vocab);
    t.hidden = d.hidden;
    t.dec_layers = d.dec_layers;
    t.dec_heads = d.heads;
    t.dec_kv_heads = d.kv_heads;
    t.head_dim = d.head_dim;
    t.intermediate = d.intermediate;
    t.enc_layers = d.enc_layers;
    t.enc_heads = d.enc_heads;
    t.enc_ffn = d.enc_ffn;
    t.num_mels = d.mels;
    t.max_source_positions = d.positions;
    t.merge = d.merge;
    t.max_positions = 65536;
    t.hop_length = 160;
    t.tokens_per_second = 12.5f;  // 80 ms per audio token
    test::GgufBuilder keys;
    t.write_keys(keys);
    // 30-s chunks with the real FFT and window.
    keys.remove("stt.frontend.n_samples");
    keys.u32("stt.frontend.n_fft", 512).u32("stt.frontend.win_length", 400);
    keys.str("stt.frontend.window", "hann_symmetric");
    test::TempDir dir;
    const std::string key_file = keys.write(dir.file("keys.gguf"));

    RandomGguf g;
    if (!g.copy_keys(key_file, error)) return false;
    const int64_t D = d.hidden, E = d.enc_ffn, H = d.hidden, M = d.mels;
    const int64_t I = d.intermediate, hd = d.head_dim;
    auto add = [&](const std::string& name, ggml_type type, std::vector<int64_t> shape,
                   float offset = 0.0f) {
        g.tensors.push_back({name, type, std::move(shape), 0.03f, offset});
    };
    const ggml_type conv = mt == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    add("enc.conv.0.weight", conv, {3, M, D});
    add("enc.conv.0.bias", GGML_TYPE_F32, {D});
    add("enc.conv.1.weight", conv, {3, D, D});
    add("enc.conv.1.bias", GGML_TYPE_F32, {D});
    add("enc.pos_emb.weight", GGML_TYPE_F32, {D, d.positions});
    add("enc.final_norm.weight", GGML_TYPE_F32, {D}, 1.0f);
    add("enc.final_norm.bias", GGML_TYPE_F32, {D});
    for (int32_t il = 0; il < d.enc_layers; ++il) {
        const std::string p = "enc.blocks." + std::to_string(il) + ".";
        add(p + "norm_attn.weight", GGML_TYPE_F32, {D}, 1.0f);
        add(p + "norm_attn.bias", GGML_TYPE_F32, {D});
        for (const char* m : {"q", "k", "v", "out"}) add(p + "attn." + m + ".weight", mt, {D, D});
        for (const char* m : {"q", "v", "out"}) add(p + "attn." + m + ".bias", GGML_TYPE_F32, {D});
        add(p + "norm_ffn.weight", GGML_TYPE_F32, {D}, 1.0f);
        add(p + "norm_ffn.bias", GGML_TYPE_F32, {D});
        add(p + "ffn.fc1.weight", mt, {D, E});
        add(p + "ffn.fc1.bias", GGML_TYPE_F32, {E});
        add(p + "ffn.fc2.weight", mt, {E, D});
        add(p + "ffn.fc2.bias", GGML_TYPE_F32, {D});
    }
    add("adaptor.fc1.weight", mt, {D * d.merge, H});
    add("adaptor.fc1.bias", GGML_TYPE_F32, {H});
    add("adaptor.fc2.weight", mt, {H, H});
    add("adaptor.fc2.bias", GGML_TYPE_F32, {H});
    add("adaptor.norm_out.weight", GGML_TYPE_F32, {H}, 1.0f);
    add("adaptor.norm_out.bias", GGML_TYPE_F32, {H});
    add("dec.token_embd.weight", mt, {H, d.vocab});
    for (int32_t il = 0; il < d.dec_layers; ++il) {
        const std::string p = "dec.blocks." + std::to_string(il) + ".";
        add(p + "norm_attn.weight", GGML_TYPE_F32, {H}, 1.0f);
        add(p + "norm_ffn.weight", GGML_TYPE_F32, {H}, 1.0f);
        add(p + "attn.q.weight", mt, {H, d.heads * hd});
        add(p + "attn.k.weight", mt, {H, d.kv_heads * hd});
        add(p + "attn.v.weight", mt, {H, d.kv_heads * hd});
        add(p + "attn.o.weight", mt, {d.heads * hd, H});
        add(p + "attn.q_norm.weight", GGML_TYPE_F32, {hd}, 1.0f);
        add(p + "attn.k_norm.weight", GGML_TYPE_F32, {hd}, 1.0f);
        add(p + "ffn.gate.weight", mt, {H, I});
        add(p + "ffn.up.weight", mt, {H, I});
        add(p + "ffn.down.weight", mt, {I, H});
    }
    add("dec.output_norm.weight", GGML_TYPE_F32, {H}, 1.0f);
    return g.write(path, 1, error);
}

VoxtralBenchDims voxtral_quick_dims() {
    VoxtralBenchDims d;
    d.dec_layers = 2;
    d.enc_layers = 2;
    return d;
}

bool write_voxtral_bench_model(const std::string& path, const VoxtralBenchDims& d, ggml_type mt,
                               std::string* error) {
    test::TinyVoxtral t(d.vocab);
    t.hidden = d.hidden;
    t.dec_layers = d.dec_layers;
    t.dec_heads = d.heads;
    t.dec_kv_heads = d.kv_heads;
    t.head_dim = d.head_dim;
    t.intermediate = d.intermediate;
    t.d_model = d.d_model;
    t.enc_layers = d.enc_layers;
    t.enc_heads = d.enc_heads;
    t.enc_ffn = d.enc_ffn;
    t.num_mels = d.mels;
    t.max_source_positions = d.positions;
    t.downsample = d.downsample;
    t.max_positions = 32768;
    t.hop_length = 160;
    t.n_samples = 480000;
    t.nb_max_frames = 2 * d.positions;
    test::GgufBuilder keys;
    t.write_keys(keys);
    keys.u32("stt.frontend.n_fft", 512).u32("stt.frontend.win_length", 400);
    keys.str("stt.frontend.window", "hann_symmetric");
    test::TempDir dir;
    const std::string key_file = keys.write(dir.file("keys.gguf"));

    RandomGguf g;
    if (!g.copy_keys(key_file, error)) return false;
    const int64_t D = d.d_model, E = d.enc_ffn, H = d.hidden, M = d.mels;
    const int64_t I = d.intermediate, hd = d.head_dim;
    auto add = [&](const std::string& name, ggml_type type, std::vector<int64_t> shape,
                   float offset = 0.0f) {
        g.tensors.push_back({name, type, std::move(shape), 0.03f, offset});
    };
    const ggml_type conv = mt == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    add("enc.conv.0.weight", conv, {3, M, D});
    add("enc.conv.0.bias", GGML_TYPE_F32, {D});
    add("enc.conv.1.weight", conv, {3, D, D});
    add("enc.conv.1.bias", GGML_TYPE_F32, {D});
    add("enc.pos_emb.weight", GGML_TYPE_F32, {D, d.positions});
    add("enc.ln_post.weight", GGML_TYPE_F32, {D}, 1.0f);
    add("enc.ln_post.bias", GGML_TYPE_F32, {D});
    for (int32_t il = 0; il < d.enc_layers; ++il) {
        const std::string p = "enc.blocks." + std::to_string(il) + ".";
        add(p + "norm_attn.weight", GGML_TYPE_F32, {D}, 1.0f);
        add(p + "norm_attn.bias", GGML_TYPE_F32, {D});
        for (const char* m : {"q", "k", "v", "out"}) add(p + "attn." + m + ".weight", mt, {D, D});
        for (const char* m : {"q", "v", "out"}) add(p + "attn." + m + ".bias", GGML_TYPE_F32, {D});
        add(p + "norm_ffn.weight", GGML_TYPE_F32, {D}, 1.0f);
        add(p + "norm_ffn.bias", GGML_TYPE_F32, {D});
        add(p + "ffn.fc1.weight", mt, {D, E});
        add(p + "ffn.fc1.bias", GGML_TYPE_F32, {E});
        add(p + "ffn.fc2.weight", mt, {E, D});
        add(p + "ffn.fc2.bias", GGML_TYPE_F32, {D});
    }
    add("proj.linear_1.weight", mt, {D * d.downsample, H});
    add("proj.linear_2.weight", mt, {H, H});
    add("dec.token_embd.weight", mt, {H, d.vocab});
    add("dec.output.weight", mt, {H, d.vocab});
    for (int32_t il = 0; il < d.dec_layers; ++il) {
        const std::string p = "dec.blocks." + std::to_string(il) + ".";
        add(p + "norm_attn.weight", GGML_TYPE_F32, {H}, 1.0f);
        add(p + "norm_ffn.weight", GGML_TYPE_F32, {H}, 1.0f);
        add(p + "attn.q.weight", mt, {H, d.heads * hd});
        add(p + "attn.k.weight", mt, {H, d.kv_heads * hd});
        add(p + "attn.v.weight", mt, {H, d.kv_heads * hd});
        add(p + "attn.o.weight", mt, {d.heads * hd, H});
        add(p + "ffn.gate.weight", mt, {H, I});
        add(p + "ffn.up.weight", mt, {H, I});
        add(p + "ffn.down.weight", mt, {I, H});
    }
    add("dec.output_norm.weight", GGML_TYPE_F32, {H}, 1.0f);
    return g.write(path, 1, error);
}

VoxtralRealtimeBenchDims voxtral_realtime_quick_dims() {
    VoxtralRealtimeBenchDims d;
    d.dec_layers = 2;
    d.enc_layers = 2;
    return d;
}

bool write_voxtral_realtime_bench_model(const std::string& path, const VoxtralRealtimeBenchDims& d,
                                        ggml_type mt, std::string* error) {
    test::TinyVoxtralRealtime t(d.vocab);
    t.enc_layers = d.enc_layers;
    t.d_model = d.d_model;
    t.enc_heads = d.enc_heads;
    t.enc_head_dim = d.enc_head_dim;
    t.enc_ffn = d.enc_ffn;
    t.num_mels = d.mels;
    t.enc_window = d.enc_window;
    t.downsample = d.downsample;
    t.dec_layers = d.dec_layers;
    t.hidden = d.hidden;
    t.dec_heads = d.heads;
    t.dec_kv_heads = d.kv_heads;
    t.head_dim = d.head_dim;
    t.intermediate = d.intermediate;
    t.dec_window = d.dec_window;
    t.dec_max_positions = d.dec_positions;
    t.ada_hidden = d.ada_hidden;
    t.hop_length = 160;
    test::GgufBuilder keys;
    t.write_keys(keys);
    keys.u32("stt.frontend.n_fft", 512).u32("stt.frontend.win_length", 400);
    keys.str("stt.frontend.window", "hann_symmetric");
    test::TempDir dir;
    const std::string key_file = keys.write(dir.file("keys.gguf"));

    RandomGguf g;
    if (!g.copy_keys(key_file, error)) return false;
    const int64_t D = d.d_model, A = int64_t{d.enc_heads} * d.enc_head_dim, E = d.enc_ffn;
    const int64_t H = d.hidden, M = d.mels, I = d.intermediate, hd = d.head_dim;
    auto add = [&](const std::string& name, ggml_type type, std::vector<int64_t> shape,
                   float offset = 0.0f) {
        g.tensors.push_back({name, type, std::move(shape), 0.03f, offset});
    };
    const ggml_type conv = mt == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    add("enc.conv.0.weight", conv, {3, M, D});
    add("enc.conv.0.bias", GGML_TYPE_F32, {D});
    add("enc.conv.1.weight", conv, {3, D, D});
    add("enc.conv.1.bias", GGML_TYPE_F32, {D});
    add("enc.final_norm.weight", GGML_TYPE_F32, {D}, 1.0f);
    for (int32_t il = 0; il < d.enc_layers; ++il) {
        const std::string p = "enc.blocks." + std::to_string(il) + ".";
        add(p + "norm_attn.weight", GGML_TYPE_F32, {D}, 1.0f);
        add(p + "attn.q.weight", mt, {D, A});
        add(p + "attn.q.bias", GGML_TYPE_F32, {A});
        add(p + "attn.k.weight", mt, {D, A});
        add(p + "attn.v.weight", mt, {D, A});
        add(p + "attn.v.bias", GGML_TYPE_F32, {A});
        add(p + "attn.out.weight", mt, {A, D});
        add(p + "attn.out.bias", GGML_TYPE_F32, {D});
        add(p + "norm_ffn.weight", GGML_TYPE_F32, {D}, 1.0f);
        add(p + "ffn.gate.weight", mt, {D, E});
        add(p + "ffn.up.weight", mt, {D, E});
        add(p + "ffn.down.weight", mt, {E, D});
        add(p + "ffn.down.bias", GGML_TYPE_F32, {D});
    }
    add("proj.linear_1.weight", mt, {D * d.downsample, H});
    add("proj.linear_2.weight", mt, {H, H});
    add("dec.token_embd.weight", mt, {H, d.vocab});
    for (int32_t il = 0; il < d.dec_layers; ++il) {
        const std::string p = "dec.blocks." + std::to_string(il) + ".";
        add(p + "norm_attn.weight", GGML_TYPE_F32, {H}, 1.0f);
        add(p + "norm_ffn.weight", GGML_TYPE_F32, {H}, 1.0f);
        add(p + "attn.q.weight", mt, {H, d.heads * hd});
        add(p + "attn.k.weight", mt, {H, d.kv_heads * hd});
        add(p + "attn.v.weight", mt, {H, d.kv_heads * hd});
        add(p + "attn.o.weight", mt, {d.heads * hd, H});
        add(p + "ffn.gate.weight", mt, {H, I});
        add(p + "ffn.up.weight", mt, {H, I});
        add(p + "ffn.down.weight", mt, {I, H});
        add(p + "ada.linear_1.weight", mt, {H, d.ada_hidden});
        add(p + "ada.linear_2.weight", mt, {d.ada_hidden, H});
    }
    add("dec.output_norm.weight", GGML_TYPE_F32, {H}, 1.0f);
    add("dec.time_embed.inv_freq", GGML_TYPE_F32, {H / 2}, 0.5f);
    return g.write(path, 1, error);
}

}  // namespace talvo::bench
