/*
 * Builds the ggml compute graph of the encoder without running it. Mel frames pass two stride-2
 * convolution stages, are permuted to one d_model column per frame, go through each conformer
 * layer and are permuted back for "enc.out". The caller fills the input tensors returned in
 * EncoderGraph, which are the mel frames, the positions and, for masked batches, the padding
 * masks, and then runs the graph. Outputs of layer 0, the middle layer and the last layer are
 * named for dumping, and "rnnt.encoded" is kept as an output next to "enc.out".
 */
#include "arch/gigaam/encoder.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "dump.h"
#include "graph/compute.h"
#include "graph/conformer.h"
#include "graph/ops.h"
#include "log.h"

namespace talvo::gigaam {
namespace {

// Frequency base handed to ggml_rope_ext for the rotary embedding.
constexpr float kRopeBase = 5000.0f;

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    ggml_tensor* y = f32_if_f16(ggml_mul_mat(ctx, w, x), w);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// Stride-2 convolution with symmetric padding. For an odd kernel k with pad (k−1)/2 the output has
// (T−1)/2+1 frames, e.g. 100 → 50 and 101 → 51, which is the mask size built in
// build_encoder_graph. The bias is reshaped to [1, C, 1] to broadcast over time and batch, and the
// mask zeroes padded frames after the ReLU.
ggml_tensor* subsample_stage(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                             int pad, ggml_tensor* mask) {
    ggml_tensor* y = conv1d(ctx, w, x, 2, pad, 1);
    y = ggml_add(ctx, y, ggml_reshape_3d(ctx, b, 1, b->ne[0], 1));
    y = ggml_relu(ctx, y);
    if (mask != nullptr) y = ggml_mul(ctx, y, mask);
    return y;
}

// [D, T, B] -> [hd, T, H, B], contiguous.
ggml_tensor* heads(ggml_context* ctx, ggml_tensor* x, int64_t hd, int64_t H) {
    // The reshape splits D into hd × H, and the permute swaps the head and time axes so each
    // head's time-by-hd block is contiguous.
    ggml_tensor* r = ggml_reshape_4d(ctx, x, hd, H, x->ne[1], x->ne[2]);
    return ggml_cont(ctx, ggml_permute(ctx, r, 0, 2, 1, 3));
}

// Rotary positions are applied to the normalized input before the query and key projections, while
// values come from the unrotated input. The NEOX-style rotation spans all hd dims of each head.
// Scale is 1/√hd, e.g. hd = 64 gives 0.125.
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* h, ggml_tensor* positions,
                       const GigaamLayerWeights& l, int64_t H, ggml_tensor* mask, bool flash) {
    const int64_t D = h->ne[0], T = h->ne[1], B = h->ne[2], hd = D / H;
    ggml_tensor* h4 = ggml_reshape_4d(ctx, h, hd, H, T, B);
    ggml_tensor* rot =
        ggml_rope_ext(ctx, h4, positions, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, 0,
                      kRopeBase, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    ggml_tensor* h_rot = ggml_cont(ctx, ggml_reshape_3d(ctx, rot, D, T, B));
    ggml_tensor* q = heads(ctx, linear(ctx, l.q_w, l.q_b, h_rot), hd, H);
    ggml_tensor* k = heads(ctx, linear(ctx, l.k_w, l.k_b, h_rot), hd, H);
    ggml_tensor* v = heads(ctx, linear(ctx, l.v_w, l.v_b, h), hd, H);
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    ggml_tensor* o = head_attention(ctx, q, k, v, mask, scale, flash);
    o = ggml_reshape_3d(ctx, o, D, T, B);
    return linear(ctx, l.out_w, l.out_b, o);
}

// Copies only the convolution-module tensors into the shared conformer layout; the other fields
// keep their defaults.
conformer::LayerWeights conv_weights(const GigaamLayerWeights& l) {
    conformer::LayerWeights cw;
    cw.pw1_w = l.pw1_w;
    cw.pw1_b = l.pw1_b;
    cw.dw_w = l.dw_w;
    cw.dw_b = l.dw_b;
    cw.conv_ln_w = l.conv_ln_w;
    cw.conv_ln_b = l.conv_ln_b;
    cw.pw2_w = l.pw2_w;
    cw.pw2_b = l.pw2_b;
    return cw;
}

ggml_tensor* mark_input(ggml_tensor* t, const char* name) {
    // A null tensor is returned unchanged; otherwise the tensor is named and flagged as a graph
    // input.
    if (t == nullptr) return nullptr;
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

}  // namespace

bool uses_flash_attention(const char* backend_name, bool has_mask) {
    // Masked attention and a null backend name never take flash. Otherwise a name shorter than
    // three characters or one without "CPU" does, e.g. "CUDA0" yes and "CPU" no.
    if (has_mask || backend_name == nullptr) return false;
    return std::strlen(backend_name) < 3 || std::strstr(backend_name, "CPU") == nullptr;
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const GigaamWeights& w, const GigaamHparams& hp,
                                 int32_t T, const char* backend_name, int32_t B, bool with_masks) {
    EncoderGraph g;
    if (ctx == nullptr || T <= 0) {
        log_printf(TALVO_LOG_ERROR, "gigaam encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                   static_cast<void*>(ctx), T);
        return g;
    }
    if (B < 2) B = 1;
    const bool masks = B > 1 && with_masks;
    const int64_t H = hp.n_heads;
    // Time is the innermost axis so the convolutions run along frames.
    g.mel_in = mark_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, T, hp.num_mels, B), "mel.in");
    if (g.mel_in == nullptr) {
        log_printf(TALVO_LOG_ERROR, "gigaam encoder: failed to allocate mel_in tensor");
        return EncoderGraph{};
    }
    if (masks) {
        // Sizes follow the two stride-2 stages: T = 101 gives 51 and then 26 frames.
        g.mask_s1 = mark_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, (T - 1) / 2 + 1, 1, B),
                               "enc.pre_encode.mask_s1");
        g.mask_s2 = mark_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, (T - 1) / 4 + 1, 1, B),
                               "enc.pre_encode.mask_s2");
    }
    const int pad = (hp.subs_kernel_size - 1) / 2;
    ggml_tensor* x = subsample_stage(ctx, g.mel_in, w.conv0_w, w.conv0_b, pad, g.mask_s1);
    x = subsample_stage(ctx, x, w.conv2_w, w.conv2_b, pad, g.mask_s2);  // [T', D, B]
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));               // [D, T', B]
    g.subsample_out = mark_dump_output(name_tensor(x, "enc.subsample.out"));
    const int64_t Tp = x->ne[1];

    // Without layers the graph ends at the subsample output, which stays [D, T', B] rather than
    // being permuted back, and positions and encoded stay null.
    if (hp.n_layers <= 0) {
        g.enc_out = g.enc_out2 = x;
        g.graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(g.graph, x);
        return g;
    }
    if (masks) {
        // The attention mask broadcasts over queries and heads per utterance; the convolution mask
        // is reshaped to [T', 1, B] for the conv module.
        g.attn_pad_mask =
            mark_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, Tp, 1, 1, B), "enc.attn_pad_mask");
        g.conv_pad_mask =
            mark_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, Tp, 1, B, 1), "enc.conv_pad_mask");
    }
    g.positions = mark_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, Tp), "enc.positions");

    // Flash depends on whether the attention mask exists, so masked batches always use the other
    // path.
    const bool flash = uses_flash_attention(backend_name, g.attn_pad_mask != nullptr);
    conformer::LayerContext lc;
    lc.d_model = hp.d_model;
    lc.n_head = hp.n_heads;
    lc.kernel_size = hp.conv_kernel;
    lc.conv.pw_matmul = use_direct_pw_conv(backend_name) ? 1 : 0;
    lc.conv.dw_direct = 1;
    lc.conv_norm = 1;
    lc.conv_time_mask =
        g.conv_pad_mask != nullptr ? ggml_reshape_3d(ctx, g.conv_pad_mask, Tp, 1, B) : nullptr;

    // For 16 layers mid_index is 7 and last_index 15; with one layer mid_index is −1, no layer
    // matches and mid_out stays null.
    g.mid_index = hp.n_layers / 2 - 1;
    g.last_index = hp.n_layers - 1;
    char name[64];
    for (int32_t il = 0; il < hp.n_layers; ++il) {
        const GigaamLayerWeights& l = w.layers[static_cast<size_t>(il)];
        // Each layer runs a half-step feed-forward, pre-norm attention with residual, pre-norm
        // convolution with residual, a second half-step feed-forward and a final layer norm.
        ggml_tensor* r1 = conformer::half_step_ffn(ctx, x, l.norm_ff1_w, l.norm_ff1_b, l.ff1_w1,
                                                   l.ff1_b1, l.ff1_w2, l.ff1_b2);
        ggml_tensor* h = layer_norm(ctx, r1, l.norm_attn_w, l.norm_attn_b);
        ggml_tensor* r2 =
            ggml_add(ctx, r1, attention(ctx, h, g.positions, l, H, g.attn_pad_mask, flash));
        if (il == 0)
            g.block0_after_attn = mark_dump_output(name_tensor(r2, "enc.block.0.after_attn"));
        ggml_tensor* conv = conformer::conv_module(
            ctx, layer_norm(ctx, r2, l.norm_conv_w, l.norm_conv_b), conv_weights(l), lc);
        // A failed convolution module discards the whole graph.
        if (conv == nullptr) return EncoderGraph{};
        ggml_tensor* r3 = ggml_add(ctx, r2, conv);
        if (il == 0)
            g.block0_after_conv = mark_dump_output(name_tensor(r3, "enc.block.0.after_conv"));
        ggml_tensor* r4 = conformer::half_step_ffn(ctx, r3, l.norm_ff2_w, l.norm_ff2_b, l.ff2_w1,
                                                   l.ff2_b1, l.ff2_w2, l.ff2_b2);
        x = layer_norm(ctx, r4, l.norm_out_w, l.norm_out_b);
        g.layer_outs.push_back(x);
        if (il == 0 || il == g.mid_index || il == g.last_index) {
            std::snprintf(name, sizeof name, "enc.block.%d.out", il);
            mark_dump_output(name_tensor(x, name));
        }
        if (il == 0) g.block0_out = x;
        if (il == g.mid_index) g.mid_out = x;
        if (il == g.last_index) g.last_out = x;
    }
    // The decoders read "rnnt.encoded" after the pass, so it keeps its memory.
    g.encoded = name_tensor(x, "rnnt.encoded");
    ggml_set_output(g.encoded);
    // Permutes back to [T', D, B] for "enc.out"; the graph is expanded from this node, so
    // "rnnt.encoded", its source, is computed too.
    ggml_tensor* out = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // [T', D, B]
    g.enc_out = g.enc_out2 = name_tensor(out, "enc.out");
    ggml_set_output(g.enc_out);
    // Uses a graph sized to kDefaultGraphSize nodes, without gradients, because the layer loop
    // adds many nodes.
    g.graph = ggml_new_graph_custom(ctx, kDefaultGraphSize, false);
    ggml_build_forward_expand(g.graph, g.enc_out);
    return g;
}

}  // namespace talvo::gigaam
