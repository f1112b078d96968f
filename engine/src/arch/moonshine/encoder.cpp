/*
 * Builds moonshine's encoder graph directly from raw samples. A three-convolution stem (tanh, then
 * group norm with an affine step, then two rounds of bias and exact GELU) shrinks the sample count
 * to T_enc frames. Each encoder layer then applies pre-norm rotary self-attention and a GELU
 * feed-forward, each with a residual, and a final layer norm gives the output. stem_lengths
 * computes all three lengths first, so an input that is too short is refused before any tensor is
 * made. After allocation, the caller fills audio_in with samples and pos_ids with positions.
 */
#include "arch/moonshine/encoder.h"

#include <cstdio>

#include "dump.h"
#include "graph/ops.h"
#include "graph/rotary_decoder.h"
#include "log.h"

namespace talvo::moonshine {
namespace {

// Node budget of the custom graph, which must cover the stem and every encoder layer.
constexpr size_t kEncoderNodes = 8192;

// Adds the per-channel bias to y [T, C] and applies exact GELU.
ggml_tensor* bias_gelu(ggml_context* ctx, ggml_tensor* y, ggml_tensor* b) {
    // The bias is reshaped to [1, C] so it broadcasts over all T frames of each channel.
    return ggml_gelu_erf(ctx, ggml_add(ctx, y, ggml_reshape_2d(ctx, b, 1, b->ne[0])));
}

ggml_tensor* channels_first(ggml_context* ctx, ggml_tensor* y) {  // [T, C] -> [C, T]
    return ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1])));
}

ggml_tensor* encoder_layer(ggml_context* ctx, ggml_tensor* x, const EncoderLayerWeights& l,
                           const Hparams& hp, ggml_tensor* pos, bool flash) {
    const int64_t H = hp.enc_n_heads, hd = hp.enc_d_model / H;
    const int64_t n_rot = rotary_dims(hd, hp.partial_rotary_factor);
    const int64_t hp_dim = padded_head_dim(hd, hp.pad_head_dim_to_multiple_of);
    ggml_tensor* h = layer_norm(ctx, x, l.norm_attn, nullptr);
    ggml_tensor* q =
        rotary_positions(ctx, project_heads(ctx, l.q, h, H), pos, n_rot, hp.rope_theta);
    ggml_tensor* k =
        rotary_positions(ctx, project_heads(ctx, l.k, h, H), pos, n_rot, hp.rope_theta);
    ggml_tensor* v = project_heads(ctx, l.v, h, H);
    // No mask: every frame attends to every frame of the utterance.
    ggml_tensor* a = attention_core(ctx, heads_first(ctx, q), heads_first(ctx, k),
                                    heads_first(ctx, v), nullptr, hp_dim, flash);
    // The output projection is added back onto the pre-norm input as the attention residual.
    x = ggml_add(ctx, x, ggml_mul_mat(ctx, l.out, a));
    h = layer_norm(ctx, x, l.norm_ffn, nullptr);
    h = ggml_gelu_erf(ctx, ggml_add(ctx, ggml_mul_mat(ctx, l.fc1_w, h), l.fc1_b));
    return ggml_add(ctx, x, ggml_add(ctx, ggml_mul_mat(ctx, l.fc2_w, h), l.fc2_b));
}

}  // namespace

StemLengths stem_lengths(const Hparams& hp, int64_t n) {
    const std::vector<int32_t>&k = hp.stem_kernel_sizes, &s = hp.stem_strides;
    StemLengths r;
    // Needs exactly three kernels and three strides, each stride at least 1; otherwise r is
    // returned untouched.
    if (k.size() != 3 || s.size() != 3 || s[0] < 1 || s[1] < 1 || s[2] < 1) return r;
    if (n < k[0]) return r;
    // Unpadded convolution lengths. For example, kernels {127, 7, 3}, strides {64, 3, 2} and 16000
    // samples give l1 249, l2 81 and t_enc 40.
    const int64_t l1 = (n - k[0]) / s[0] + 1;
    if (l1 < k[1]) return r;
    const int64_t l2 = (l1 - k[1]) / s[1] + 1;
    if (l2 < k[2]) return r;
    r.l1 = l1;
    r.l2 = l2;
    r.t_enc = (l2 - k[2]) / s[2] + 1;
    return r;
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 int n_samples, bool flash) {
    EncoderGraph r;
    if (ctx == nullptr || n_samples <= 0) {
        log_printf(TALVO_LOG_ERROR, "moonshine encoder: invalid arg (ctx=%p, n_samples=%d)",
                   static_cast<void*>(ctx), n_samples);
        return r;
    }
    const StemLengths len = stem_lengths(hp, n_samples);
    if (len.t_enc <= 0) {
        log_printf(TALVO_LOG_ERROR,
                   "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)",
                   n_samples);
        return r;
    }
    const std::vector<int32_t>& s = hp.stem_strides;
    r.T_enc = static_cast<int32_t>(len.t_enc);
    r.audio_in = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n_samples);
    ggml_set_input(r.audio_in);
    name_tensor(r.audio_in, "enc.audio.in");
    mark_dump_output(r.audio_in);
    // One position per encoder frame, matching the stem's output length.
    r.pos_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, len.t_enc);
    ggml_set_input(r.pos_ids);
    name_tensor(r.pos_ids, "enc.pos_ids");

    // The samples form a single input channel.
    ggml_tensor* x = ggml_reshape_2d(ctx, r.audio_in, n_samples, 1);
    // No padding and stride s[0], matching l1 from stem_lengths.
    x = ggml_tanh(ctx, conv1d(ctx, w.conv0_w, x, s[0], 0, 1));  // [L1, c0]
    r.conv1_out = mark_dump_output(name_tensor(channels_first(ctx, x), "enc.conv1.out"));
    // One group: normalised over every channel and frame of the utterance.
    x = ggml_group_norm(ctx, ggml_reshape_4d(ctx, r.conv1_out, r.conv1_out->ne[0], len.l1, 1, 1),
                        hp.groupnorm_num_groups, hp.groupnorm_eps);
    x = ggml_add(ctx, ggml_mul(ctx, ggml_reshape_2d(ctx, x, x->ne[0], len.l1), w.groupnorm_w),
                 w.groupnorm_b);
    r.groupnorm_out = mark_dump_output(name_tensor(x, "enc.groupnorm.out"));
    // Back to time-first for the next convolution.
    x = ggml_cont(ctx, ggml_transpose(ctx, x));                            // [L1, c0]
    x = bias_gelu(ctx, conv1d(ctx, w.conv1_w, x, s[1], 0, 1), w.conv1_b);  // [L2, c1]
    r.conv2_out = mark_dump_output(name_tensor(channels_first(ctx, x), "enc.conv2.out"));
    x = bias_gelu(ctx,
                  conv1d(ctx, w.conv2_w, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]), s[2], 0, 1),
                  w.conv2_b);  // [T_enc, d]
    x = channels_first(ctx, x);
    r.conv3_out = mark_dump_output(name_tensor(x, "enc.conv3.out"));

    char name[64];
    for (size_t il = 0; il < w.enc_layers.size(); ++il) {
        x = encoder_layer(ctx, x, w.enc_layers[il], hp, r.pos_ids, flash);
        std::snprintf(name, sizeof name, "enc.block.%zu.out", il);
        r.block_out.push_back(mark_dump_output(name_tensor(x, name)));
    }
    r.final = name_tensor(layer_norm(ctx, x, w.enc_final_norm, nullptr), "enc.final");
    ggml_set_output(r.final);

    // On failure, r keeps its tensors but has a null graph, which callers must check.
    r.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
    if (r.graph == nullptr) {
        log_printf(TALVO_LOG_ERROR, "moonshine encoder: ggml_new_graph_custom failed");
        return r;
    }
    // The second stem tap lies off the path to the output: computed for dumps only.
    if (dump_active()) ggml_build_forward_expand(r.graph, r.conv2_out);
    // The final norm is the graph's only required output; the path to it pulls in the whole stem
    // and all layers.
    ggml_build_forward_expand(r.graph, r.final);
    return r;
}

}  // namespace talvo::moonshine
