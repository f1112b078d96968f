/*
 * Builds the ggml compute graph that turns batched mel frames into CTC logits. Frames pass through
 * a ReLU dense layer, two unpadded strided 1-D convolutions with bias and ReLU, and a second dense
 * layer; then come n_layers conformer blocks and finally an output norm and a vocabulary
 * projection. The helpers in the anonymous namespace build the pieces of a block, and
 * build_encoder_graph wires them in order. It creates named input tensors the caller must fill
 * before computing: mel frames, positions, per-layer convolution batch-norm scale and shift, and
 * optional pad masks. On failure the returned EncoderGraph lacks its graph or output.
 */
#include "arch/medasr/encoder.h"

#include <cmath>
#include <cstdio>

#include "dump.h"
#include "env.h"
#include "graph/compute.h"
#include "graph/conformer.h"
#include "graph/ops.h"
#include "log.h"

namespace talvo::medasr {
namespace {

// Weight comes first in ggml_mul_mat, so each column of x (w->ne[0] inputs) becomes a column of
// w->ne[1] outputs.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
    return f32_if_f16(ggml_mul_mat(ctx, w, x), w);
}

// Weight-only layer norm with no bias term.
ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
    return layer_norm_eps(ctx, x, w, nullptr, eps);
}

// w0 * x + w1 * f; a weight of exactly 1 adds no node.
ggml_tensor* weighted_sum(ggml_context* ctx, ggml_tensor* x, float w0, ggml_tensor* f, float w1) {
    if (w0 != 1.0f) x = ggml_scale(ctx, x, w0);
    if (w1 != 1.0f) f = ggml_scale(ctx, f, w1);
    return ggml_add(ctx, x, f);
}

// Pre-norm feed-forward: norm, up projection, SiLU, down projection, then the weighted residual
// with the un-normalised x.
ggml_tensor* ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* up,
                 ggml_tensor* down, const MedAsrHparams& hp) {
    ggml_tensor* h = norm(ctx, x, norm_w, hp.layer_norm_eps);
    h = ggml_silu(ctx, linear(ctx, up, h));
    return weighted_sum(ctx, x, hp.ff_residual_w0, linear(ctx, down, h), hp.ff_residual_w1);
}

// [hidden, T, B] -> [hd, H, T, B], rotated over the positions.
ggml_tensor* rotate(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, int64_t hd,
                    int64_t H, const MedAsrHparams& hp) {
    // The reshape needs x->ne[0] == hd * H; positions must hold one I32 per time step (x->ne[1]).
    // All hd dimensions rotate in NEOX layout, with max_pos_emb as the original context,
    // rope_theta as base, and an ext_factor of 0.
    ggml_tensor* x4 = ggml_reshape_4d(ctx, x, hd, H, x->ne[1], x->ne[2]);
    return ggml_rope_ext(ctx, x4, positions, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX,
                         hp.max_pos_emb, hp.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

// [hd, H, T, B] -> [hd, T, H, B], contiguous.
ggml_tensor* by_head(ggml_context* ctx, ggml_tensor* x) {
    return ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));
}

ggml_tensor* attention(ggml_context* ctx, ggml_tensor* h, ggml_tensor* positions,
                       const MedAsrLayerWeights& l, const MedAsrHparams& hp, ggml_tensor* mask,
                       bool flash) {
    // read_hparams rejects a hidden size not divisible by n_heads or an odd head dimension, so hd
    // is exact and even for a loaded model.
    const int64_t D = h->ne[0], T = h->ne[1], B = h->ne[2], H = hp.n_heads, hd = D / H;
    ggml_tensor* q = by_head(ctx, rotate(ctx, linear(ctx, l.attn_q_w, h), positions, hd, H, hp));
    ggml_tensor* k = by_head(ctx, rotate(ctx, linear(ctx, l.attn_k_w, h), positions, hd, H, hp));
    // Only queries and keys are rotated; values are split into heads without positions.
    ggml_tensor* v = by_head(ctx, ggml_reshape_4d(ctx, linear(ctx, l.attn_v_w, h), hd, H, T, B));
    // Standard dot-product scaling, e.g. hd = 64 gives 0.125.
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    ggml_tensor* o = head_attention(ctx, q, k, v, mask, scale, flash);
    // Folds the per-head result back into [D, T, B] for the output projection.
    o = ggml_reshape_3d(ctx, o, D, T, B);
    return linear(ctx, l.attn_o_w, o);
}

ggml_tensor* new_input(ggml_tensor* t, const char* name) {
    // A null tensor passes through so callers test the result once.
    if (t == nullptr) return nullptr;
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Named and marked so the dump machinery can read the value after compute.
ggml_tensor* capture(ggml_tensor* t, const char* name) {
    return mark_dump_output(name_tensor(t, name));
}

ggml_tensor* relu_bias(ggml_context* ctx, ggml_tensor* y, ggml_tensor* b) {
    // The bias of length C is reshaped to [1, C, 1] so it broadcasts over time (ne[0]) and batch
    // of y [T, C, B].
    return ggml_relu(ctx, ggml_add(ctx, y, ggml_reshape_3d(ctx, b, 1, b->ne[0], 1)));
}

}  // namespace

int64_t conv_out_length(int64_t L, int64_t kernel, int64_t stride) {
    // Example: L = 10, kernel = 3, stride = 2 gives 7 / 2 + 1 = 4. Truncation lets L = 2, kernel =
    // 3 give (-1) / 2 + 1 = 1, while L = 1 gives 0.
    if (stride < 1) return 0;
    return (L - kernel) / stride + 1;
}

int32_t encoder_length(int32_t L, int32_t kernel, int32_t stride) {
    // Unlike conv_out_length, any input shorter than the kernel yields 0. Example: L = 100, kernel
    // = 3, stride = 2 gives L1 = 49, then 46 / 2 + 1 = 24.
    if (stride < 1 || L < kernel) return 0;
    const int32_t L1 = (L - kernel) / stride + 1;
    if (L1 < kernel) return 0;
    return (L1 - kernel) / stride + 1;
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const MedAsrWeights& w, const MedAsrHparams& hp,
                                 int32_t T, const char* backend_name, int32_t B, bool with_masks) {
    EncoderGraph g;
    if (ctx == nullptr || T <= 0) {
        log_printf(TALVO_LOG_ERROR, "medasr encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                   static_cast<void*>(ctx), T);
        return g;
    }
    // Zero and negative batch sizes both become a single utterance.
    if (B < 2) B = 1;
    // read_hparams only accepts sub_stride == 2, so a loaded model always convolves with stride 2.
    const int stride = hp.sub_kernel < 1 ? 2 : hp.sub_stride;
    // ggml's im2col asserts on an empty output: refuse input too short for
    // the two unpadded convolutions before building anything.
    const int64_t T1 = conv_out_length(T, hp.sub_kernel, stride);
    if (T1 < 1 || conv_out_length(T1, hp.sub_kernel, stride) < 1) {
        log_printf(TALVO_LOG_ERROR,
                   "medasr encoder: %d mel frames are too few for the subsampling convolutions", T);
        return g;
    }
    g.mel_in = new_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, hp.num_mels, T, 1, B), "mel.in");
    // A fresh EncoderGraph is returned so no partial fields survive.
    if (g.mel_in == nullptr) return EncoderGraph{};
    mark_dump_output(g.mel_in);
    // Chooses, by backend name, how the conformer convolution's pointwise layers are built
    // (lc.conv.pw_matmul below).
    const bool direct_pw = use_direct_pw_conv(backend_name);

    // Subsampling.
    ggml_tensor* x = ggml_reshape_3d(ctx, g.mel_in, hp.num_mels, T, B);
    x = ggml_relu(ctx, ggml_add(ctx, linear(ctx, w.dense0_w, x), w.dense0_b));  // [hidden, T, B]
    g.dense0_out = x;
    // conv1d consumes time in ne[0] and channels in ne[1]; ggml_cont materialises the transposed
    // layout.
    x = ggml_cont(ctx, ggml_transpose(ctx, x));  // [T, hidden, B]
    // Stride as above, no padding, dilation 1: T frames become T1.
    x = relu_bias(ctx, conv1d(ctx, w.conv0_w, x, stride, 0, 1), w.conv0_b);
    g.conv0_out = x;
    x = relu_bias(ctx, conv1d(ctx, w.conv1_w, x, stride, 0, 1), w.conv1_b);  // [T2, C, B]
    g.conv1_out = x;
    x = ggml_cont(ctx, ggml_transpose(ctx, x));  // [C, T2, B]
    ggml_tensor* d1 = w.dense1_w;
    // Other weight types are cast to F32 inside the graph, so linear only sees F32 or F16 here.
    if (d1->type != GGML_TYPE_F32 && d1->type != GGML_TYPE_F16)
        d1 = ggml_cast(ctx, d1, GGML_TYPE_F32);
    x = ggml_add(ctx, linear(ctx, d1, x), w.dense1_b);
    g.subsampling_out = capture(x, "enc.subsampling.out");
    // T2 is the encoder frame count, the result of conv_out_length applied twice to T.
    const int64_t T2 = x->ne[1];

    // read_hparams rejects n_layers < 1, so this path is reached only with hand-built hparams. It
    // returns the subsampling output with no positions, masks or logits.
    if (hp.n_layers < 1) {
        g.output = x;
        g.graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(g.graph, x);
        return g;
    }

    // One position per encoder frame, shared by every layer's query and key rotation.
    g.positions = new_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T2), "enc.positions");
    // Attention mask is additive over keys per utterance; the convolution mask is a 1/0 weight per
    // frame, reshaped below for the conv module.
    if (B > 1 && with_masks) {
        g.attn_pad_mask =
            new_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T2, 1, 1, B), "enc.attn_pad_mask");
        g.conv_pad_mask =
            new_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T2, 1, B, 1), "enc.conv_pad_mask");
    }
    char name[64];
    for (int32_t il = 0; il < hp.n_layers; ++il) {
        std::snprintf(name, sizeof name, "enc.block.%d.conv_bn.scale", il);
        // Batch-norm folding lives outside the weights; fuse_batch_norm produces per-layer vectors
        // of this hidden length, which must be uploaded into these inputs.
        ggml_tensor* s = new_input(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hp.hidden), name);
        std::snprintf(name, sizeof name, "enc.block.%d.conv_bn.bias", il);
        ggml_tensor* b = new_input(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hp.hidden), name);
        if (s == nullptr || b == nullptr) {
            // A result with a null output counts as a failure.
            g.output = nullptr;
            return g;
        }
        g.bn_scale.push_back(s);
        g.bn_shift.push_back(b);
    }

    bool flash = true;
    // use_flash_attn may override the default.
    use_flash_attn(&flash, nullptr);
    const int32_t K = hp.conv_kernel;
    conformer::LayerContext lc;
    lc.d_model = hp.hidden;
    lc.n_head = hp.n_heads;
    lc.kernel_size = K;
    lc.conv.pw_matmul = direct_pw ? 1 : 0;
    lc.conv.dw_direct = 1;
    lc.conv_norm = 0;
    // Left and right padding sum to K - 1: K = 31 gives 15 and 15, K = 4 gives 1 and 2.
    lc.conv_left = (K - 1) / 2;
    lc.conv_right = K - 1 - (K - 1) / 2;
    lc.conv_time_mask =
        g.conv_pad_mask != nullptr ? ggml_reshape_3d(ctx, g.conv_pad_mask, T2, 1, B) : nullptr;

    for (int32_t il = 0; il < hp.n_layers; ++il) {
        const MedAsrLayerWeights& l = w.layers[static_cast<size_t>(il)];
        const float eps = hp.layer_norm_eps;
        ggml_tensor* x1 = ffn(ctx, x, l.norm_ff1_w, l.ff1_up_w, l.ff1_down_w, hp);
        ggml_tensor* h = norm(ctx, x1, l.norm_attn_w, eps);
        ggml_tensor* x2 =
            ggml_add(ctx, x1, attention(ctx, h, g.positions, l, hp, g.attn_pad_mask, flash));
        conformer::LayerWeights cw;
        cw.pw1_w = l.conv_pw1_w;
        cw.dw_w = l.conv_dw_w;
        cw.pw2_w = l.conv_pw2_w;
        cw.bn_scale = g.bn_scale[static_cast<size_t>(il)];
        cw.bn_shift = g.bn_shift[static_cast<size_t>(il)];
        ggml_tensor* c = conformer::conv_module(ctx, norm(ctx, x2, l.norm_conv_w, eps), cw, lc);
        // A null module result discards the whole graph.
        if (c == nullptr) return EncoderGraph{};
        ggml_tensor* x3 = weighted_sum(ctx, x2, hp.conv_residual_w0, c, hp.conv_residual_w1);
        ggml_tensor* x4 = ffn(ctx, x3, l.norm_ff2_w, l.ff2_up_w, l.ff2_down_w, hp);
        // Only the first block's intermediates are captured, to limit dump outputs.
        if (il == 0) {
            g.post_ff1 = capture(x1, "enc.block.0.post_ff1");
            g.post_attn = capture(x2, "enc.block.0.post_attn");
            g.post_conv = capture(x3, "enc.block.0.post_conv");
            g.post_ff2 = capture(x4, "enc.block.0.post_ff2");
        }
        // The post-norm output feeds the next block.
        x = norm(ctx, x4, l.norm_post_w, eps);
        std::snprintf(name, sizeof name, "enc.block.%d.out", il);
        g.layer_outs.push_back(capture(x, name));
    }
    g.out_norm = capture(norm(ctx, x, w.out_norm_w, hp.layer_norm_eps), "enc.out_norm.out");
    // The CTC weight is stored as a width-1 convolution [1, D, vocab]; dropping the unit axis
    // gives the [D, vocab] matrix linear expects, producing [vocab, T2, B].
    ggml_tensor* proj = ggml_reshape_2d(ctx, w.ctc_w, hp.hidden, hp.vocab_size);
    g.logits_raw =
        name_tensor(ggml_add(ctx, linear(ctx, proj, g.out_norm), w.ctc_b), "enc.ctc_logits.raw");
    ggml_set_output(g.logits_raw);
    // A transposed, contiguous copy [T2, vocab, B] for consumers that read one frame index across
    // the vocabulary.
    g.logits = name_tensor(ggml_cont(ctx, ggml_transpose(ctx, g.logits_raw)), "enc.ctc_logits");
    ggml_set_output(g.logits);
    g.output = g.logits_raw;

    // ggml_new_graph_custom allocates from ctx; if less space remains than its overhead, g is
    // returned without a graph, which callers treat as a failure.
    if (ggml_get_mem_size(ctx) - ggml_used_mem(ctx) <
        ggml_graph_overhead_custom(kDefaultGraphSize, false)) {
        log_printf(TALVO_LOG_ERROR, "medasr encoder: ggml_new_graph_custom failed");
        return g;
    }
    g.graph = ggml_new_graph_custom(ctx, kDefaultGraphSize, false);
    // Both logit tensors are expanded so the transposed copy is computed along with the raw one.
    ggml_build_forward_expand(g.graph, g.logits_raw);
    ggml_build_forward_expand(g.graph, g.logits);
    return g;
}

}  // namespace talvo::medasr
