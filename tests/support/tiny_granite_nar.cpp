/*
 * Builds tiny granite_speech_nar GGUF files. The metadata keys cover the encoder, projector, text
 * decoder and mel frontend. The tensor list runs in encoder, projector, decoder, frontend order.
 * Encoder blocks reuse add_granite_block with this family's name table, after which the pointwise
 * convolution weights are reshaped into width-1 kernels. Top-level tensors draw from one seeded
 * stream in add order, then fill and edit_tensors run last. vocab_size() and the default piece
 * list agree on 16 entries when pieces is empty. LoadedGraniteNar writes into its TempDir and
 * loads the model without opening a session.
 */
#include "support/tiny_granite_nar.h"

#include <gtest/gtest.h>

#include <random>

#include "audio/mel_frontend.h"

namespace talvo::test {

// Positional, in GraniteBlockNames field order. This family uses underscore names (ff1_up, attn_q)
// and norm_post for the final block norm.
const GraniteBlockNames kGraniteNarBlockNames = {
    "enc.blocks.%d.norm_ff1.weight",         "enc.blocks.%d.norm_ff1.bias",
    "enc.blocks.%d.ff1_up.weight",           "enc.blocks.%d.ff1_up.bias",
    "enc.blocks.%d.ff1_down.weight",         "enc.blocks.%d.ff1_down.bias",
    "enc.blocks.%d.norm_attn.weight",        "enc.blocks.%d.norm_attn.bias",
    "enc.blocks.%d.attn_q.weight",           "enc.blocks.%d.attn_kv.weight",
    "enc.blocks.%d.attn_out.weight",         "enc.blocks.%d.attn_out.bias",
    "enc.blocks.%d.attn_rel_pos_emb.weight", "enc.blocks.%d.norm_conv.weight",
    "enc.blocks.%d.norm_conv.bias",          "enc.blocks.%d.conv_pointwise1.weight",
    "enc.blocks.%d.conv_pointwise1.bias",    "enc.blocks.%d.conv_depthwise.weight",
    "enc.blocks.%d.conv_bn.weight",          "enc.blocks.%d.conv_bn.bias",
    "enc.blocks.%d.conv_bn.running_mean",    "enc.blocks.%d.conv_bn.running_var",
    "enc.blocks.%d.conv_pointwise2.weight",  "enc.blocks.%d.conv_pointwise2.bias",
    "enc.blocks.%d.norm_ff2.weight",         "enc.blocks.%d.norm_ff2.bias",
    "enc.blocks.%d.ff2_up.weight",           "enc.blocks.%d.ff2_up.bias",
    "enc.blocks.%d.ff2_down.weight",         "enc.blocks.%d.ff2_down.bias",
    "enc.blocks.%d.norm_post.weight",        "enc.blocks.%d.norm_post.bias",
};

// 16 matches the default list written by keys(): "<eos>" plus the 15 letters 'a' through 'o'.
int32_t TinyGraniteNar::vocab_size() const {
    return pieces.empty() ? 16 : static_cast<int32_t>(pieces.size());
}

void TinyGraniteNar::keys(GgufBuilder& b) const {
    b.str("general.architecture", "granite_speech_nar");
    b.str("tokenizer.ggml.model", "char");
    std::vector<std::string> list = pieces;
    // By default id 0 is "<eos>" and ids 1 to 15 are the letters.
    if (list.empty()) {
        list.push_back("<eos>");
        for (char c = 'a'; c <= 'o'; ++c) list.push_back(std::string(1, c));
    }
    b.str_array("tokenizer.ggml.tokens", list);
    // A negative eos_id leaves the key out.
    if (eos_id >= 0) b.u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eos_id));
    auto u = [&b](const std::string& key, int64_t v) { b.u32(key, static_cast<uint32_t>(v)); };
    const std::string e = "stt.granite_nar.encoder.";
    u(e + "n_layers", n_layers);
    u(e + "hidden", enc.hidden);
    u(e + "n_heads", enc.n_heads);
    u(e + "head_dim", enc.head_dim);
    // 2 * num_mels, the same ne0 as enc.input_linear.weight.
    u(e + "input_dim", 2 * num_mels);
    u(e + "output_dim", output_dim);
    u(e + "bpe_output_dim", bpe_output_dim);
    u(e + "bpe_pool_window", bpe_pool_window);
    // A negative id leaves the key out.
    if (bpe_blank_id >= 0) u(e + "bpe_blank_id", bpe_blank_id);
    u(e + "self_cond_layer", 1);
    // Integer ratio: with the defaults 16 / 8 gives 2.
    u(e + "feedforward_mult", enc.intermediate / enc.hidden);
    u(e + "conv_kernel_size", enc.kernel);
    u(e + "conv_expansion", enc.expansion);
    u(e + "max_pos_emb", enc.max_pos);
    u(e + "context_size", context_size);
    if (!layer_indices.empty()) b.i32_array(e + "layer_indices", layer_indices);
    const std::string p = "stt.granite_nar.projector.";
    u(p + "n_layers", prj_n_layers);
    u(p + "hidden", prj_hidden);
    u(p + "mlp_ratio", prj_mlp_ratio);
    u(p + "n_heads", prj_n_heads);
    u(p + "encoder_dim", enc.hidden);
    // The same captures() count sizes the per-capture layer norms and the d * captures() input of
    // layer_projector.
    u(p + "num_encoder_layers", captures());
    u(p + "block_size", block_size);
    u(p + "downsample_rate", downsample_rate);
    u(p + "llm_dim", dec_hidden);
    b.f32(p + "layernorm_eps", 1e-5f);
    const std::string t = "stt.granite_nar.text.";
    u(t + "n_layers", dec_n_layers);
    u(t + "hidden", dec_hidden);
    u(t + "intermediate", dec_intermediate);
    u(t + "n_heads", dec_n_heads);
    u(t + "n_kv_heads", dec_n_kv_heads);
    u(t + "head_dim", dec_head_dim);
    b.str(t + "hidden_act", "silu");
    b.f32(t + "rms_norm_eps", 1e-6f);
    b.f32(t + "rope_theta", 10000.0f);
    u(t + "max_position_embeddings", max_position_embeddings);
    u(t + "vocab_size", vocab_size());
    b.f32(t + "embedding_multiplier", embedding_multiplier);
    b.f32(t + "logits_scaling", logits_scaling);
    b.f32(t + "attention_multiplier", attention_multiplier);
    b.f32(t + "residual_multiplier", residual_multiplier);
    // bos, eos and pad ids are fixed and do not follow pieces or eos_id.
    u(t + "bos_id", 1);
    u(t + "eos_id", 1);
    u(t + "pad_id", 0);
    b.str("stt.frontend.type", "mel");
    u("stt.frontend.sample_rate", sample_rate);
    u("stt.frontend.num_mels", num_mels);
    u("stt.frontend.n_fft", n_fft);
    u("stt.frontend.win_length", win_length);
    u("stt.frontend.hop_length", hop_length);
    b.str("stt.frontend.window", "hann_periodic");
    b.str("stt.frontend.normalize", "per_utterance");
    // Runs after every key, so it can drop or overwrite any of them.
    if (edit_keys) edit_keys(b);
}

std::vector<TinyTensor> TinyGraniteNar::tensors() const {
    std::vector<TinyTensor> list;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    // offset shifts every draw, so norm weights passed 1.0 land in [1 - scale, 1 + scale].
    auto add = [&](const std::string& name, bool matrix, std::vector<int64_t> shape,
                   float offset = 0.0f) {
        TinyTensor x;
        x.name = name;
        x.shape = std::move(shape);
        if (matrix && x.shape[0] % ggml_blck_size(matrix_type) == 0) x.type = matrix_type;
        if (with_values) {
            int64_t n = 1;
            for (int64_t s : x.shape) n *= s;
            x.values.resize(static_cast<size_t>(n));
            for (float& v : x.values) v = dist(rng) + offset;
        }
        list.push_back(std::move(x));
    };
    const int64_t d = enc.hidden, V = output_dim;
    add("enc.input_linear.weight", true, {2 * num_mels, d});
    add("enc.input_linear.bias", false, {d});
    add("enc.ctc_proj.weight", true, {d, V});
    add("enc.ctc_proj.bias", false, {V});
    add("enc.ctc_bypass.weight", true, {V, d});
    add("enc.ctc_bypass.bias", false, {d});
    // The BPE head tensors are added only when bpe_output_dim is positive, although the
    // bpe_output_dim key is always written.
    if (bpe_output_dim > 0) {
        add("enc.ctc_bpe.weight", true, {d, bpe_output_dim});
        add("enc.ctc_bpe.bias", false, {bpe_output_dim});
    }
    for (int b = 0; b < n_layers; ++b) {
        // first marks where this block's tensors start, so the reshape below touches only them.
        const size_t first = list.size();
        add_granite_block(list, kGraniteNarBlockNames, b, enc, matrix_type, scale, seed,
                          with_values);
        // The pointwise convolutions are stored as kernels of width 1.
        for (size_t i = first; i < list.size(); ++i) {
            if (list[i].name.find("conv_pointwise") != std::string::npos &&
                list[i].name.ends_with(".weight")) {
                // For example, {8, 32} becomes {1, 8, 32}. The type is reset to F32 because
                // add_granite_block may have given the 2-D shape matrix_type.
                list[i].shape.insert(list[i].shape.begin(), 1);
                list[i].type = GGML_TYPE_F32;
            }
        }
    }
    // PR is computed in 64 bits.
    const int64_t P = prj_hidden, PR = int64_t{prj_hidden} * prj_mlp_ratio;
    for (int c = 0; c < captures(); ++c) {
        add("prj.layer_norms." + std::to_string(c) + ".weight", false, {d}, 1.0f);
        add("prj.layer_norms." + std::to_string(c) + ".bias", false, {d});
    }
    // The input concatenates the d-wide outputs of every captured layer.
    add("prj.layer_projector.weight", true, {d * captures(), P});
    add("prj.layer_projector.bias", false, {P});
    add("prj.out_norm.weight", false, {P}, 1.0f);
    add("prj.out_norm.bias", false, {P});
    add("prj.out_linear.weight", true, {P, dec_hidden});
    add("prj.out_linear.bias", false, {dec_hidden});
    // There are block_size / downsample_rate query rows, with the divisor clamped to at least 1 so
    // a zero rate cannot divide by zero. For example, block_size 8 with rate 2 gives 4.
    add("prj.query", false, {P, block_size / std::max(downsample_rate, 1), 1});
    add("prj.window_positions", false, {P, block_size, 1});
    for (int b = 0; b < prj_n_layers; ++b) {
        const std::string k = "prj.blocks." + std::to_string(b) + ".";
        add(k + "norm_attn.weight", false, {P}, 1.0f);
        add(k + "norm_attn.bias", false, {P});
        // q, k, v and o are each P by P with a bias.
        for (const char* m : {"q", "k", "v", "o"}) {
            add(k + "cross_attn_" + m + ".weight", true, {P, P});
            add(k + "cross_attn_" + m + ".bias", false, {P});
        }
        add(k + "norm_ffn.weight", false, {P}, 1.0f);
        add(k + "norm_ffn.bias", false, {P});
        add(k + "ffn_fc1.weight", true, {P, PR});
        add(k + "ffn_fc1.bias", false, {PR});
        add(k + "ffn_fc2.weight", true, {PR, P});
        add(k + "ffn_fc2.bias", false, {P});
    }
    const int64_t H = dec_hidden, I = dec_intermediate;
    // q spans dec_n_heads heads and k/v span dec_n_kv_heads heads, all of dec_head_dim each.
    const int64_t q = int64_t{dec_n_heads} * dec_head_dim,
                  kv = int64_t{dec_n_kv_heads} * dec_head_dim;
    // The row count is vocab_size(), the same value written to the text.vocab_size key.
    add("dec.token_embd.weight", true, {H, vocab_size()});
    for (int b = 0; b < dec_n_layers; ++b) {
        const std::string k = "dec.blocks." + std::to_string(b) + ".";
        add(k + "norm_attn.weight", false, {H}, 1.0f);
        add(k + "norm_ffn.weight", false, {H}, 1.0f);
        add(k + "attn.q.weight", true, {H, q});
        add(k + "attn.k.weight", true, {H, kv});
        add(k + "attn.v.weight", true, {H, kv});
        add(k + "attn.o.weight", true, {q, H});
        add(k + "ffn.gate.weight", true, {H, I});
        add(k + "ffn.up.weight", true, {H, I});
        add(k + "ffn.down.weight", true, {I, H});
    }
    add("dec.output_norm.weight", false, {H}, 1.0f);
    // The bank and window are computed even when with_values is false. Only with_bank and
    // with_window leave them out.
    if (with_bank) {
        TinyTensor bank{"frontend.mel_filterbank", GGML_TYPE_F32, {n_fft / 2 + 1, num_mels}, {}};
        htk_mel_filterbank(sample_rate, n_fft, num_mels, 0.0, sample_rate * 0.5, bank.values);
        list.push_back(std::move(bank));
    }
    if (with_window) {
        list.push_back({"frontend.window", GGML_TYPE_F32, {win_length}, periodic_hann(win_length)});
    }
    // Runs after every tensor is added, frontend ones included.
    if (fill && with_values) {
        for (TinyTensor& x : list) fill(x.name, x.values);
    }
    if (edit_tensors) edit_tensors(list);
    return list;
}

std::string TinyGraniteNar::write(const std::string& path) const {
    GgufBuilder b;
    keys(b);
    // Keys and tensors share one builder, so a key or tensor edit shows up in the written file.
    for (const TinyTensor& x : tensors()) b.tensor(x.name, x.type, x.shape, x.values);
    return b.write(path);
}

LoadedGraniteNar::LoadedGraniteNar(const TinyGraniteNar& t) {
    talvo_status st = TALVO_STATUS_OK;
    model = load_model_file(t.write(dir.file("m.gguf")), &st);
    // The check is non-fatal. On failure, model stays null.
    EXPECT_EQ(st, TALVO_STATUS_OK);
}

}  // namespace talvo::test
