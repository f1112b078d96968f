// granite_speech_nar loading: keys and their checks, the front end with its
// optional filterbank and window, tensor binding, batch-norm folding, the
// decoder's context budget and sessions.
#include "audio_llm/load.h"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "arch/granite_conformer/granite_load.h"
#include "arch/granite_nar/granite_nar.h"
#include "gguf.h"
#include "gguf_read.h"
#include "load_bounds.h"
#include "log.h"
#include "weights.h"

namespace talvo::granite_nar {
namespace {

// Accepted storage types per role: norm weights and biases only F32; convolution kernels F32 or
// F16; learned tables also BF16; weight matrices those plus the listed quantized types.
const ggml_type kVector[] = {GGML_TYPE_F32};
const ggml_type kKernel[] = {GGML_TYPE_F32, GGML_TYPE_F16};
const ggml_type kTable[] = {GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_F16};
const ggml_type kMatrix[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                             GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                             GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

talvo_status require_int(const gguf_context* g, const std::string& key, int32_t& out) {
    return granite_conformer::require_int32(g, key.c_str(), kLogName, out);
}

// A pointer to member lets one loop fill many Hparams fields from a key table.
struct IntKey {
    const char* key;
    int32_t Hparams::*field;
};
struct F32Key {
    const char* key;
    float Hparams::*field;
};

// Stops at the first key that fails, leaving earlier fields set, and reports GGUF_LOAD_ERROR
// whatever status the reader gave.
talvo_status read_ints(const gguf_context* g, Hparams& hp, const std::string& prefix,
                       std::initializer_list<IntKey> keys) {
    for (const IntKey& k : keys) {
        if (require_int(g, prefix + k.key, hp.*k.field) != TALVO_STATUS_OK) {
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
    }
    return TALVO_STATUS_OK;
}

talvo_status read_floats(const gguf_context* g, Hparams& hp, const std::string& prefix,
                         std::initializer_list<F32Key> keys) {
    for (const F32Key& k : keys) {
        if (gguf_require_f32(g, (prefix + k.key).c_str(), kLogName, hp.*k.field) !=
            TALVO_STATUS_OK) {
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
    }
    return TALVO_STATUS_OK;
}

// what is a format taking the log name and then two integers.
talvo_status refuse(const char* what, int32_t a, int32_t b) {
    log_printf(TALVO_LOG_ERROR, what, kLogName, a, b);
    return TALVO_STATUS_GGUF_LOAD_ERROR;
}

// Sizes that shape or divide the graphs and that no consistency rule of the
// file format covers: each refused with its own message.
talvo_status check_sizes(const Hparams& hp) {
    // Pairs a key name with its value so each bad size is reported under its own name.
    struct Positive {
        const char* name;
        int32_t value;
    };
    // Every listed size must be at least 1; the first zero or negative one is refused. n_layers
    // and the front-end sizes are checked below with their own bounds.
    const Positive positive[] = {
        {"encoder.hidden", hp.hidden},
        {"encoder.n_heads", hp.n_heads},
        {"encoder.head_dim", hp.head_dim},
        {"encoder.input_dim", hp.input_dim},
        {"encoder.output_dim", hp.output_dim},
        {"encoder.feedforward_mult", hp.feedforward_mult},
        {"encoder.conv_expansion", hp.conv_expansion},
        {"encoder.context_size", hp.context_size},
        {"projector.hidden", hp.prj_hidden},
        {"projector.n_heads", hp.prj_n_heads},
        {"projector.mlp_ratio", hp.prj_mlp_ratio},
        {"projector.encoder_dim", hp.prj_encoder_dim},
        {"projector.num_encoder_layers", hp.prj_num_encoder_layers},
        {"projector.block_size", hp.block_size},
        {"projector.downsample_rate", hp.downsample_rate},
        {"projector.llm_dim", hp.llm_dim},
        {"text.hidden", hp.dec_hidden},
        {"text.n_heads", hp.dec_n_heads},
        {"text.n_kv_heads", hp.dec_n_kv_heads},
        {"text.head_dim", hp.dec_head_dim},
        {"text.intermediate", hp.dec_intermediate},
        {"text.vocab_size", hp.vocab_size},
    };
    for (const Positive& p : positive) {
        if (p.value < 1) {
            log_printf(TALVO_LOG_ERROR, "%s: %s (%d) must be positive", kLogName, p.name, p.value);
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
    }
    // The graph runs the middle CTC after block index n_layers/2 - 1, which needs at least one
    // block before it.
    if (hp.n_layers < 2) {
        return refuse(
            "%s: encoder.n_layers (%d) must be at least %d (the middle CTC needs two blocks)",
            hp.n_layers, 2);
    }
    // The projector pools each window into block_size/downsample_rate groups, which must be whole.
    if (hp.block_size % hp.downsample_rate != 0) {
        return refuse("%s: projector.block_size (%d) is not a multiple of downsample_rate (%d)",
                      hp.block_size, hp.downsample_rate);
    }
    // A block of C frames spans offsets -(C-1)..C-1, so C = 200 needs max_pos_emb of at least 199.
    if (hp.context_size - 1 > hp.max_pos_emb) {
        log_printf(TALVO_LOG_ERROR, "%s: context_size (%d) needs max_pos_emb >= %d (got %d)",
                   kLogName, hp.context_size, hp.context_size - 1, hp.max_pos_emb);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // Each key/value head serves n_heads/n_kv_heads query heads, which must come out whole.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
        return refuse("%s: text.n_heads (%d) is not a multiple of n_kv_heads (%d)", hp.dec_n_heads,
                      hp.dec_n_kv_heads);
    }
    if (hp.conv_kernel_size % 2 == 0) {
        log_printf(TALVO_LOG_ERROR,
                   "%s: conv_kernel_size (%d) is even; SAME padding needs an odd kernel", kLogName,
                   hp.conv_kernel_size);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // Widened to 64 bits so doubling num_mels cannot overflow.
    if (static_cast<int64_t>(hp.input_dim) != 2 * static_cast<int64_t>(hp.num_mels)) {
        return refuse("%s: encoder.input_dim (%d) != 2 x num_mels (%d)", hp.input_dim, hp.num_mels);
    }
    // Encoder captures of width hidden fill the projector's per-capture slices of encoder_dim.
    if (hp.prj_encoder_dim != hp.hidden) {
        return refuse("%s: projector.encoder_dim (%d) != encoder.hidden (%d)", hp.prj_encoder_dim,
                      hp.hidden);
    }
    // A blank at id 0 allows one extra output: with vocab_size 100, bpe_output_dim may reach 101
    // when bpe_blank_id is 0, else 100.
    const int64_t limit = int64_t{hp.vocab_size} + (hp.bpe_blank_id == 0 ? 1 : 0);
    if (hp.bpe_output_dim > limit) {
        return refuse(
            "%s: encoder.bpe_output_dim (%d) gives token ids past the vocabulary (at most %d)",
            hp.bpe_output_dim, static_cast<int32_t>(limit));
    }
    // check_size_key reports failure as true; the first out-of-range value ends the chain.
    if (check_size_key(kLogName, "stt.frontend.num_mels", hp.num_mels, 1, kMaxMelBands) ||
        check_size_key(kLogName, "stt.frontend.n_fft", hp.n_fft, 1, kMaxFftLength) ||
        check_size_key(kLogName, "stt.frontend.sample_rate", hp.sample_rate, 1, INT32_MAX)) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    return TALVO_STATUS_OK;
}

// check_tensors looks up the name and checks type and shape; slot receives its result, null on any
// failure.
template <size_t N>
bool bind_tensor(ggml_context* ctx, ggml_tensor*& slot, const char* name,
                 const ggml_type (&types)[N], std::initializer_list<int64_t> shape) {
    slot = check_tensors(ctx, name, types, N, shape.begin(), shape.size(), kLogName);
    return slot != nullptr;
}

// The pattern gets the index and then the suffix, as in enc.blocks.3.norm_ff1.weight.
template <size_t N>
bool bind_at(ggml_context* ctx, ggml_tensor*& slot, const char* pattern, int32_t index,
             const char* suffix, const ggml_type (&types)[N],
             std::initializer_list<int64_t> shape) {
    char name[160];
    std::snprintf(name, sizeof name, pattern, index, suffix);
    return bind_tensor(ctx, slot, name, types, shape);
}

constexpr const char* kEnc = "enc.blocks.%d.%s";
constexpr const char* kPrj = "prj.blocks.%d.%s";
constexpr const char* kDec = "dec.blocks.%d.%s";

// && stops at the first missing or misshapen tensor, leaving l partly filled. The position table
// has 2 x max_pos_emb + 1 rows of head_dim.
bool bind_encoder_layer(ggml_context* ctx, const Hparams& hp, int32_t b, EncoderLayer& l) {
    const int64_t d = hp.hidden, f = hp.ff_width(), inner = int64_t{hp.n_heads} * hp.head_dim;
    const int64_t D = hp.conv_width(), K = hp.conv_kernel_size;
    const int64_t rows = 2 * int64_t{hp.max_pos_emb} + 1;
    return bind_at(ctx, l.norm_ff1_w, kEnc, b, "norm_ff1.weight", kVector, {d}) &&
           bind_at(ctx, l.norm_ff1_b, kEnc, b, "norm_ff1.bias", kVector, {d}) &&
           bind_at(ctx, l.ff1_up_w, kEnc, b, "ff1_up.weight", kMatrix, {d, f}) &&
           bind_at(ctx, l.ff1_up_b, kEnc, b, "ff1_up.bias", kVector, {f}) &&
           bind_at(ctx, l.ff1_down_w, kEnc, b, "ff1_down.weight", kMatrix, {f, d}) &&
           bind_at(ctx, l.ff1_down_b, kEnc, b, "ff1_down.bias", kVector, {d}) &&
           bind_at(ctx, l.norm_attn_w, kEnc, b, "norm_attn.weight", kVector, {d}) &&
           bind_at(ctx, l.norm_attn_b, kEnc, b, "norm_attn.bias", kVector, {d}) &&
           bind_at(ctx, l.attn_q_w, kEnc, b, "attn_q.weight", kMatrix, {d, inner}) &&
           bind_at(ctx, l.attn_kv_w, kEnc, b, "attn_kv.weight", kMatrix, {d, 2 * inner}) &&
           bind_at(ctx, l.attn_out_w, kEnc, b, "attn_out.weight", kMatrix, {inner, d}) &&
           bind_at(ctx, l.attn_out_b, kEnc, b, "attn_out.bias", kVector, {d}) &&
           bind_at(ctx, l.attn_rel_pos, kEnc, b, "attn_rel_pos_emb.weight", kMatrix,
                   {hp.head_dim, rows}) &&
           bind_at(ctx, l.norm_conv_w, kEnc, b, "norm_conv.weight", kVector, {d}) &&
           bind_at(ctx, l.norm_conv_b, kEnc, b, "norm_conv.bias", kVector, {d}) &&
           bind_at(ctx, l.pw1_w, kEnc, b, "conv_pointwise1.weight", kKernel, {1, d, 2 * D}) &&
           bind_at(ctx, l.pw1_b, kEnc, b, "conv_pointwise1.bias", kVector, {2 * D}) &&
           bind_at(ctx, l.dw_w, kEnc, b, "conv_depthwise.weight", kKernel, {K, 1, D}) &&
           bind_at(ctx, l.bn_w, kEnc, b, "conv_bn.weight", kVector, {D}) &&
           bind_at(ctx, l.bn_b, kEnc, b, "conv_bn.bias", kVector, {D}) &&
           bind_at(ctx, l.bn_mean, kEnc, b, "conv_bn.running_mean", kVector, {D}) &&
           bind_at(ctx, l.bn_var, kEnc, b, "conv_bn.running_var", kVector, {D}) &&
           bind_at(ctx, l.pw2_w, kEnc, b, "conv_pointwise2.weight", kKernel, {1, D, d}) &&
           bind_at(ctx, l.pw2_b, kEnc, b, "conv_pointwise2.bias", kVector, {d}) &&
           bind_at(ctx, l.norm_ff2_w, kEnc, b, "norm_ff2.weight", kVector, {d}) &&
           bind_at(ctx, l.norm_ff2_b, kEnc, b, "norm_ff2.bias", kVector, {d}) &&
           bind_at(ctx, l.ff2_up_w, kEnc, b, "ff2_up.weight", kMatrix, {d, f}) &&
           bind_at(ctx, l.ff2_up_b, kEnc, b, "ff2_up.bias", kVector, {f}) &&
           bind_at(ctx, l.ff2_down_w, kEnc, b, "ff2_down.weight", kMatrix, {f, d}) &&
           bind_at(ctx, l.ff2_down_b, kEnc, b, "ff2_down.bias", kVector, {d}) &&
           bind_at(ctx, l.norm_post_w, kEnc, b, "norm_post.weight", kVector, {d}) &&
           bind_at(ctx, l.norm_post_b, kEnc, b, "norm_post.bias", kVector, {d});
}

// Feed-forward width is prj_hidden x prj_mlp_ratio; all four attention matrices are square.
bool bind_projector_block(ggml_context* ctx, const Hparams& hp, int32_t b, ProjectorBlock& l) {
    const int64_t P = hp.prj_hidden, PR = int64_t{hp.prj_hidden} * hp.prj_mlp_ratio;
    return bind_at(ctx, l.norm_attn_w, kPrj, b, "norm_attn.weight", kVector, {P}) &&
           bind_at(ctx, l.norm_attn_b, kPrj, b, "norm_attn.bias", kVector, {P}) &&
           bind_at(ctx, l.q_w, kPrj, b, "cross_attn_q.weight", kMatrix, {P, P}) &&
           bind_at(ctx, l.q_b, kPrj, b, "cross_attn_q.bias", kVector, {P}) &&
           bind_at(ctx, l.k_w, kPrj, b, "cross_attn_k.weight", kMatrix, {P, P}) &&
           bind_at(ctx, l.k_b, kPrj, b, "cross_attn_k.bias", kVector, {P}) &&
           bind_at(ctx, l.v_w, kPrj, b, "cross_attn_v.weight", kMatrix, {P, P}) &&
           bind_at(ctx, l.v_b, kPrj, b, "cross_attn_v.bias", kVector, {P}) &&
           bind_at(ctx, l.o_w, kPrj, b, "cross_attn_o.weight", kMatrix, {P, P}) &&
           bind_at(ctx, l.o_b, kPrj, b, "cross_attn_o.bias", kVector, {P}) &&
           bind_at(ctx, l.norm_ffn_w, kPrj, b, "norm_ffn.weight", kVector, {P}) &&
           bind_at(ctx, l.norm_ffn_b, kPrj, b, "norm_ffn.bias", kVector, {P}) &&
           bind_at(ctx, l.fc1_w, kPrj, b, "ffn_fc1.weight", kMatrix, {P, PR}) &&
           bind_at(ctx, l.fc1_b, kPrj, b, "ffn_fc1.bias", kVector, {PR}) &&
           bind_at(ctx, l.fc2_w, kPrj, b, "ffn_fc2.weight", kMatrix, {PR, P}) &&
           bind_at(ctx, l.fc2_b, kPrj, b, "ffn_fc2.bias", kVector, {P});
}

// No bias tensors are bound for the decoder; query and output widths use n_heads, key and value
// widths n_kv_heads, each times head_dim.
bool bind_decoder_layer(ggml_context* ctx, const Hparams& hp, int32_t b, DecoderLayer& l) {
    const int64_t H = hp.dec_hidden, I = hp.dec_intermediate;
    const int64_t q = int64_t{hp.dec_n_heads} * hp.dec_head_dim;
    const int64_t kv = int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim;
    return bind_at(ctx, l.norm_attn_w, kDec, b, "norm_attn.weight", kVector, {H}) &&
           bind_at(ctx, l.norm_ffn_w, kDec, b, "norm_ffn.weight", kVector, {H}) &&
           bind_at(ctx, l.q_w, kDec, b, "attn.q.weight", kMatrix, {H, q}) &&
           bind_at(ctx, l.k_w, kDec, b, "attn.k.weight", kMatrix, {H, kv}) &&
           bind_at(ctx, l.v_w, kDec, b, "attn.v.weight", kMatrix, {H, kv}) &&
           bind_at(ctx, l.o_w, kDec, b, "attn.o.weight", kMatrix, {q, H}) &&
           bind_at(ctx, l.gate_w, kDec, b, "ffn.gate.weight", kMatrix, {H, I}) &&
           bind_at(ctx, l.up_w, kDec, b, "ffn.up.weight", kMatrix, {H, I}) &&
           bind_at(ctx, l.down_w, kDec, b, "ffn.down.weight", kMatrix, {I, H});
}

// The front end's filterbank and window tensors are optional: an absent bank
// is the HTK bank the family's "htk" default names; an absent window is the
// spectrogram's own.
talvo_status side_tensors(const gguf_context* g, const LoadContext* ctx, const Hparams& hp,
                          SpectrogramConfig& c) {
    // A one-sided spectrum has n_fft/2 + 1 bins: 512 gives 257.
    const size_t bins = static_cast<size_t>(hp.n_fft) / 2 + 1;
    // Only results 0 and 1 are accepted; result 1 with mel_norm "htk" builds the bank here from 0
    // Hz up to half the sample rate.
    const int bank =
        load_f32_side_tensor(g, ctx, "frontend.mel_filterbank",
                             static_cast<size_t>(hp.num_mels) * bins, kLogName, c.mel_filterbank);
    if (bank == 1 && hp.mel_norm == "htk" &&
        !htk_mel_filterbank(hp.sample_rate, hp.n_fft, hp.num_mels, 0.0, hp.sample_rate * 0.5,
                            c.mel_filterbank)) {
        log_printf(TALVO_LOG_ERROR, "%s: cannot build the HTK filterbank", kLogName);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    if (bank != 0 && bank != 1) return TALVO_STATUS_GGUF_LOAD_ERROR;
    const int window = load_f32_side_tensor(
        g, ctx, "frontend.window", static_cast<size_t>(hp.win_length), kLogName, c.window_weights);
    if (window != 0 && window != 1) return TALVO_STATUS_GGUF_LOAD_ERROR;
    return TALVO_STATUS_OK;
}

}  // namespace

// The folded batch-norm context and buffer are freed first, then the weights, then the backends.
GraniteNarModel::~GraniteNarModel() {
    if (bn_ctx != nullptr) ggml_free(bn_ctx);
    safe_buffer_free(bn_buffer);
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    safe_buffer_free(weight_buffer);
    release_backends(backends);
}

void set_capability_defaults(GraniteNarModel& model) {
    granite_conformer::set_recognition_defaults(model);
}

talvo_status read_hparams(const gguf_context* g, Hparams& hp) {
    if (g == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    // The variant key is optional with an empty default.
    if (gguf_optional_str(g, "stt.variant", kLogName, "", hp.variant) != TALVO_STATUS_OK) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    const std::string enc = "stt.granite_nar.encoder.";
    if (read_ints(g, hp, enc,
                  {{"n_layers", &Hparams::n_layers},
                   {"hidden", &Hparams::hidden},
                   {"n_heads", &Hparams::n_heads},
                   {"head_dim", &Hparams::head_dim},
                   {"input_dim", &Hparams::input_dim},
                   {"output_dim", &Hparams::output_dim},
                   {"bpe_output_dim", &Hparams::bpe_output_dim},
                   {"bpe_pool_window", &Hparams::bpe_pool_window}}) != TALVO_STATUS_OK) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // Absent or of another type: blank 0, silently.
    uint32_t blank = 0;
    hp.bpe_blank_id = 0;
    if (gguf_get_u32(g, (enc + "bpe_blank_id").c_str(), blank) == 1) {
        if (blank > INT32_MAX) {
            log_printf(TALVO_LOG_ERROR, "%s: \"%sbpe_blank_id\" = %u is above 2147483647", kLogName,
                       enc.c_str(), blank);
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        hp.bpe_blank_id = static_cast<int32_t>(blank);
    }
    if (read_ints(g, hp, enc,
                  {{"self_cond_layer", &Hparams::self_cond_layer},
                   {"feedforward_mult", &Hparams::feedforward_mult},
                   {"conv_kernel_size", &Hparams::conv_kernel_size},
                   {"conv_expansion", &Hparams::conv_expansion},
                   {"max_pos_emb", &Hparams::max_pos_emb},
                   {"context_size", &Hparams::context_size}}) != TALVO_STATUS_OK) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // {-1} selects the last encoder block; only a result of 2 from the array read is refused.
    hp.layer_indices = {-1};
    if (gguf_get_i32_array(g, (enc + "layer_indices").c_str(), hp.layer_indices) == 2) {
        log_printf(TALVO_LOG_ERROR, "%s: encoder.layer_indices wrong type", kLogName);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    const std::string prj = "stt.granite_nar.projector.";
    // attn_bias, mlp_bias and scale_projected_embeddings default to true when absent.
    if (read_ints(g, hp, prj,
                  {{"n_layers", &Hparams::prj_n_layers},
                   {"hidden", &Hparams::prj_hidden},
                   {"mlp_ratio", &Hparams::prj_mlp_ratio},
                   {"n_heads", &Hparams::prj_n_heads},
                   {"encoder_dim", &Hparams::prj_encoder_dim},
                   {"num_encoder_layers", &Hparams::prj_num_encoder_layers},
                   {"block_size", &Hparams::block_size},
                   {"downsample_rate", &Hparams::downsample_rate},
                   {"llm_dim", &Hparams::llm_dim}}) != TALVO_STATUS_OK ||
        read_floats(g, hp, prj, {{"layernorm_eps", &Hparams::prj_layernorm_eps}}) !=
            TALVO_STATUS_OK ||
        gguf_optional_flag(g, (prj + "attn_bias").c_str(), kLogName, true, hp.attn_bias) !=
            TALVO_STATUS_OK ||
        gguf_optional_flag(g, (prj + "mlp_bias").c_str(), kLogName, true, hp.mlp_bias) !=
            TALVO_STATUS_OK ||
        gguf_optional_flag(g, "stt.granite_nar.scale_projected_embeddings", kLogName, true,
                           hp.scale_projected_embeddings) != TALVO_STATUS_OK) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    const std::string text = "stt.granite_nar.text.";
    if (read_ints(g, hp, text,
                  {{"n_layers", &Hparams::dec_n_layers},
                   {"hidden", &Hparams::dec_hidden},
                   {"intermediate", &Hparams::dec_intermediate},
                   {"n_heads", &Hparams::dec_n_heads},
                   {"n_kv_heads", &Hparams::dec_n_kv_heads},
                   {"head_dim", &Hparams::dec_head_dim}}) != TALVO_STATUS_OK ||
        gguf_require_str(g, (text + "hidden_act").c_str(), kLogName, hp.hidden_act) !=
            TALVO_STATUS_OK ||
        read_floats(g, hp, text,
                    {{"rms_norm_eps", &Hparams::rms_norm_eps},
                     {"rope_theta", &Hparams::rope_theta}}) != TALVO_STATUS_OK ||
        read_ints(g, hp, text, {{"max_position_embeddings", &Hparams::max_position_embeddings}}) !=
            TALVO_STATUS_OK ||
        gguf_optional_flag(g, (text + "tie_word_embeddings").c_str(), kLogName, true,
                           hp.tie_word_embeddings) != TALVO_STATUS_OK ||
        read_ints(g, hp, text, {{"vocab_size", &Hparams::vocab_size}}) != TALVO_STATUS_OK ||
        read_floats(g, hp, text,
                    {{"embedding_multiplier", &Hparams::embedding_multiplier},
                     {"logits_scaling", &Hparams::logits_scaling},
                     {"attention_multiplier", &Hparams::attention_multiplier},
                     {"residual_multiplier", &Hparams::residual_multiplier}}) != TALVO_STATUS_OK ||
        read_ints(g, hp, text,
                  {{"bos_id", &Hparams::bos_id},
                   {"eos_id", &Hparams::eos_id},
                   {"pad_id", &Hparams::pad_id}}) != TALVO_STATUS_OK) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    const std::string fe = "stt.frontend.";
    if (gguf_require_str(g, (fe + "type").c_str(), kLogName, hp.frontend_type) != TALVO_STATUS_OK ||
        read_ints(g, hp, fe,
                  {{"sample_rate", &Hparams::sample_rate},
                   {"num_mels", &Hparams::num_mels},
                   {"n_fft", &Hparams::n_fft},
                   {"win_length", &Hparams::win_length},
                   {"hop_length", &Hparams::hop_length}}) != TALVO_STATUS_OK ||
        gguf_require_str(g, (fe + "window").c_str(), kLogName, hp.window) != TALVO_STATUS_OK ||
        gguf_require_str(g, (fe + "normalize").c_str(), kLogName, hp.normalize) !=
            TALVO_STATUS_OK ||
        gguf_optional_str(g, (fe + "pad_mode").c_str(), kLogName, "reflect", hp.pad_mode) !=
            TALVO_STATUS_OK ||
        gguf_optional_str(g, (fe + "mel_norm").c_str(), kLogName, "htk", hp.mel_norm) !=
            TALVO_STATUS_OK) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // The character list is optional and cleared first, so an absent key leaves it empty.
    hp.ctc_chars.clear();
    if (gguf_get_str_array(g, "stt.granite_nar.ctc_chars", hp.ctc_chars) == 2) {
        log_printf(TALVO_LOG_ERROR, "%s: ctc_chars wrong type", kLogName);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }

    // One capture norm and one encoder_dim slice exist per layer index, so the counts must match.
    if (static_cast<size_t>(hp.prj_num_encoder_layers) != hp.layer_indices.size()) {
        log_printf(TALVO_LOG_ERROR,
                   "%s: prj_num_encoder_layers (%d) != len(enc_layer_indices) (%zu)", kLogName,
                   hp.prj_num_encoder_layers, hp.layer_indices.size());
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // The projector's output columns are concatenated with token embeddings of width dec_hidden.
    if (hp.dec_hidden != hp.llm_dim) {
        log_printf(TALVO_LOG_ERROR, "%s: dec_hidden (%d) != prj_llm_dim (%d)", kLogName,
                   hp.dec_hidden, hp.llm_dim);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // Cross-key rules run last, once every key has a value.
    return check_sizes(hp);
}

// q is queries per window, 3 when downsample_rate is below 1. With bs 15, ds 5,
// max_position_embeddings 4096, hop 160 and rate 16000: q = 3, slots = 3840/3 = 1280, and 15 x 160
// x 1280 x 2000 / 16000 = 384000 ms.
uint64_t max_audio_ms(const Hparams& hp) {
    const int32_t bs = hp.block_size, ds = hp.downsample_rate;
    uint64_t q = 0;
    if (ds >= 1 && bs >= 1) {
        if (bs < ds) return 0;
        q = static_cast<uint64_t>(bs / ds);
    } else if (ds < 1) {
        q = bs >= 1 ? 3 : 0;
    }
    if (q == 0 || hp.hop_length <= 0 || hp.sample_rate <= 0 || hp.max_position_embeddings <= 256) {
        return 0;
    }
    const uint64_t slots = static_cast<uint64_t>(hp.max_position_embeddings - 256) / q;
    return static_cast<uint64_t>(bs) * static_cast<uint64_t>(hp.hop_length) * slots * 2000u /
           static_cast<uint64_t>(hp.sample_rate);
}

void set_context_budget(talvo_model& model, const Hparams& hp) {
    // Sizing is reset first, so a rejected configuration leaves the defaults.
    model.capabilities.sizing = DecoderSizing{};
    const int32_t bs = hp.block_size, ds = hp.downsample_rate;
    if (bs < 1 || (ds >= 1 && ds > bs) || hp.hop_length < 1 || hp.sample_rate < 1 ||
        hp.max_position_embeddings < 1) {
        return;
    }
    // bs/q equals ds when ds divides bs: bs 15, q 3, hop 160 and rate 16000 give 5 x 2 x 160 x
    // 1000 / 16000 = 100 ms.
    const int32_t q = ds < 1 ? 3 : bs / ds;
    const double ms = static_cast<double>(bs / q) * 2.0 * hp.hop_length * 1000.0 / hp.sample_rate;
    audio_llm::set_decoder_sizing(model, hp.max_position_embeddings, 0, kOutputTokens, ms,
                                  hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
}

talvo_status build_weights(ggml_context* ctx, const Hparams& hp, Weights& w) {
    if (ctx == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    const int64_t d = hp.hidden, V = hp.output_dim, Vb = hp.bpe_output_dim;
    if (!bind_tensor(ctx, w.input_linear_w, "enc.input_linear.weight", kMatrix,
                     {hp.input_dim, d}) ||
        !bind_tensor(ctx, w.input_linear_b, "enc.input_linear.bias", kVector, {d}) ||
        !bind_tensor(ctx, w.ctc_proj_w, "enc.ctc_proj.weight", kMatrix, {d, V}) ||
        !bind_tensor(ctx, w.ctc_proj_b, "enc.ctc_proj.bias", kVector, {V}) ||
        !bind_tensor(ctx, w.ctc_bypass_w, "enc.ctc_bypass.weight", kMatrix, {V, d}) ||
        !bind_tensor(ctx, w.ctc_bypass_b, "enc.ctc_bypass.bias", kVector, {d})) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // Cleared first, so a zero bpe_output_dim leaves the head unbound and the encoder graph builds
    // no BPE logits.
    w.ctc_bpe_w = w.ctc_bpe_b = nullptr;
    if (Vb > 0 && (!bind_tensor(ctx, w.ctc_bpe_w, "enc.ctc_bpe.weight", kMatrix, {d, Vb}) ||
                   !bind_tensor(ctx, w.ctc_bpe_b, "enc.ctc_bpe.bias", kVector, {Vb}))) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // Lists grow one entry at a time: a count the file does not back fails at
    // its first missing tensor, before anything is sized by it.
    w.layers.clear();
    for (int32_t b = 0; b < hp.n_layers; ++b) {
        EncoderLayer l;
        if (!bind_encoder_layer(ctx, hp, b, l)) return TALVO_STATUS_GGUF_LOAD_ERROR;
        w.layers.push_back(l);
    }
    const int64_t P = hp.prj_hidden, E = hp.prj_encoder_dim;
    const int64_t ELc = E * hp.prj_num_encoder_layers;
    if (!bind_tensor(ctx, w.layer_projector_w, "prj.layer_projector.weight", kMatrix, {ELc, P}) ||
        !bind_tensor(ctx, w.layer_projector_b, "prj.layer_projector.bias", kVector, {P}) ||
        !bind_tensor(ctx, w.prj_out_norm_w, "prj.out_norm.weight", kVector, {P}) ||
        !bind_tensor(ctx, w.prj_out_norm_b, "prj.out_norm.bias", kVector, {P}) ||
        !bind_tensor(ctx, w.prj_out_linear_w, "prj.out_linear.weight", kMatrix, {P, hp.llm_dim}) ||
        !bind_tensor(ctx, w.prj_out_linear_b, "prj.out_linear.bias", kVector, {hp.llm_dim}) ||
        !bind_tensor(ctx, w.query, "prj.query", kTable, {P, hp.queries_per_window(), 1}) ||
        !bind_tensor(ctx, w.window_positions, "prj.window_positions", kTable,
                     {P, hp.block_size, 1})) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    w.capture_norm_w.clear();
    w.capture_norm_b.clear();
    for (int32_t c = 0; c < hp.prj_num_encoder_layers; ++c) {
        ggml_tensor *nw = nullptr, *nb = nullptr;
        if (!bind_at(ctx, nw, "prj.layer_norms.%d.%s", c, "weight", kVector, {E}) ||
            !bind_at(ctx, nb, "prj.layer_norms.%d.%s", c, "bias", kVector, {E})) {
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        w.capture_norm_w.push_back(nw);
        w.capture_norm_b.push_back(nb);
    }
    w.prj_blocks.clear();
    for (int32_t b = 0; b < hp.prj_n_layers; ++b) {
        ProjectorBlock l;
        if (!bind_projector_block(ctx, hp, b, l)) return TALVO_STATUS_GGUF_LOAD_ERROR;
        w.prj_blocks.push_back(l);
    }
    // token_embd serves both as the slot embedding table and as the output projection, hence
    // [dec_hidden, vocab_size].
    if (!bind_tensor(ctx, w.token_embd, "dec.token_embd.weight", kMatrix,
                     {hp.dec_hidden, hp.vocab_size})) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    w.dec_layers.clear();
    for (int32_t b = 0; b < hp.dec_n_layers; ++b) {
        DecoderLayer l;
        if (!bind_decoder_layer(ctx, hp, b, l)) return TALVO_STATUS_GGUF_LOAD_ERROR;
        w.dec_layers.push_back(l);
    }
    if (!bind_tensor(ctx, w.dec_output_norm, "dec.output_norm.weight", kVector, {hp.dec_hidden})) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    return TALVO_STATUS_OK;
}

talvo_status fuse_batch_norm(GraniteNarModel& model) {
    return granite_conformer::fold_block_batch_norms(model, kLogName);
}

// Order matters: metadata, tokenizer, keys, tokenizer checks, limits, front end, then weights; the
// unique_ptr frees the model on every early return.
talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params,
                  talvo_model** out) {
    if (ctx == nullptr || out == nullptr || ctx->gguf == nullptr) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const int64_t t0 = ggml_time_us();
    auto model = std::make_unique<GraniteNarModel>();
    model->descriptor = &kArchDescriptor;
    model->variant = ctx->variant.empty() ? kDefaultVariant : ctx->variant;
    set_capability_defaults(*model);

    const gguf_context* g = ctx->gguf;
    if (read_model_metadata(g, kLogName, *model) != TALVO_STATUS_OK) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    talvo_status st = model->tok.load_gguf(g);
    if (st != TALVO_STATUS_OK) return st;
    st = read_hparams(g, model->hparams);
    if (st != TALVO_STATUS_OK) return st;
    Hparams& hp = model->hparams;

    // Tokenizer bos and eos ids replace the values read from the text keys.
    hp.bos_id = model->tok.bos_id;
    hp.eos_id = model->tok.eos_id;
    if (hp.eos_id < 0) {
        log_printf(TALVO_LOG_ERROR, "%s: tokenizer has no eos_token_id", kLogName);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // The tied embedding serves as the output matrix, so its vocabulary must match the tokenizer's
    // piece count.
    const int32_t pieces = static_cast<int32_t>(model->tok.pieces.size());
    if (pieces != hp.vocab_size) {
        log_printf(TALVO_LOG_ERROR, "%s: tokenizer vocab (%d) != dec_vocab_size (%d)", kLogName,
                   pieces, hp.vocab_size);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // The fill slots carry the eos id into the decoder's embedding lookup.
    if (hp.eos_id >= hp.vocab_size) {
        log_printf(TALVO_LOG_ERROR, "%s: eos_token_id (%d) is outside the vocabulary (%d)",
                   kLogName, hp.eos_id, hp.vocab_size);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    model->capabilities.max_audio_ms = static_cast<int64_t>(max_audio_ms(hp));
    set_context_budget(*model, hp);

    {
        // The config starts from the keys; side_tensors may replace its bank and window before
        // finish_load builds the weights through the lambda.
        SpectrogramConfig c = granite_conformer::spectrogram_config(hp);
        st = side_tensors(g, ctx, hp, c);
        if (st != TALVO_STATUS_OK) return st;
        st = granite_conformer::finish_load(*model, ctx, params, c, kLogName, [&](ggml_context* w) {
            return build_weights(w, hp, model->weights);
        });
        if (st != TALVO_STATUS_OK) return st;
    }

    // Load time in microseconds, measured from the top of load.
    model->load_us = ggml_time_us() - t0;
    *out = model.release();
    return TALVO_STATUS_OK;
}

talvo_status init_context(talvo_model* model, const talvo_session_params* params,
                          talvo_session** out) {
    // The descriptor check rejects models built by other architectures before the session is
    // attached.
    if (model == nullptr || out == nullptr || model->descriptor != &kArchDescriptor) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    auto s = std::make_unique<GraniteNarSession>();
    s->model = model;
    if (params != nullptr) {
        s->n_threads = params->n_threads;
        s->kv_type = params->kv_type;
        // n_ctx is read only from a params struct of at least 20 bytes; otherwise it stays 0.
        s->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    }
    *out = s.release();
    return TALVO_STATUS_OK;
}

// Only load, init_context and run are provided; batch, streaming and the optional operation tables
// stay null.
const ArchDescriptor kArchDescriptor = {
    "granite_speech_nar",
    &load,
    &init_context,
    &run,
    nullptr,  // run_batch
    nullptr,  // stream_check
    nullptr,  // stream_begin
    nullptr,  // stream_feed
    nullptr,  // stream_finish
    nullptr,  // stream_reset
    nullptr,  // accepts_ext_kind
    nullptr,  // validate_run_params
    nullptr,  // diarize_ops
    nullptr,  // langid_ops
    nullptr,  // vad_ops
};

}  // namespace talvo::granite_nar
