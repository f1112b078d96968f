// voxtral_realtime graphs: the causal embedder and sliding-window encoder
// (offline, and chunk by chunk over an encoder KV ring for streaming), the
// frame-stacking projector, and the decoder's prefill, step and multi-token
// verify graphs, each feeding token embedding + audio embedding per position.
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "dump.h"
#include "graph/ops.h"
#include "log.h"

namespace talvo::voxtral_realtime {
namespace {

// Creates a graph input tensor whose shape lists ne[0] first, so {hp.num_mel_bins, n_mel_frames}
// stores one frame's mel bins contiguously. It is named and flagged as an input, and the caller
// fills it before compute.
ggml_tensor* input(ggml_context* ctx, ggml_type type, const char* name,
                   std::initializer_list<int64_t> shape) {
    ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(shape.size()), shape.begin());
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
    // Has no bias. ggml_mul_mat contracts over ne[0] of both operands, so x [in, T, B] becomes
    // [out, T, B], and callers add any bias themselves.
    return f32_if_f16(ggml_mul_mat(ctx, w, x), w);
}

ggml_tensor* rms_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
    // The weight has one value per feature and broadcasts over every row of the normalized x.
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

ggml_tensor* rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, const Hparams& hp) {
    // NEOX rotation over the whole encoder head (n_dims = enc_head_dim), using encoder positions
    // and theta only. Frequency scale is 1, ext_factor is 0, and attn_factor is 1, so no context
    // extension is applied. The decoder does not use this helper; it takes its rope settings from
    // attn_params.
    return ggml_rope_ext(ctx, x, positions, nullptr, hp.enc_head_dim, GGML_ROPE_TYPE_NEOX,
                         hp.enc_max_positions, hp.enc_rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

// Convolution over time of x [T, Cin, B] without edge frames, plus bias, GELU.
ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x,
                       int stride) {
    // Padding is 0 and dilation is 1, so the output never looks past the input. Callers left-pad x
    // themselves, which keeps the convolution causal.
    ggml_tensor* y = conv1d(ctx, w, x, stride, 0, 1);
    // The bias is reshaped to [1, Cout], so one value per output channel broadcasts along time
    // (ne[0]) and across the batch.
    y = ggml_add(ctx, y, ggml_reshape_2d(ctx, b, 1, b->ne[0]));
    return ggml_gelu_erf(ctx, y);
}

// The causal embedder over frame-major mel [M, n, B]: [d, T_enc, B].
ggml_tensor* embedder(ggml_context* ctx, const Weights& w, ggml_tensor* mel) {
    // Puts time on ne[0] because conv1d slides along ne[0].
    ggml_tensor* x = ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3));  // [n, M, B]
    // Adds two zero frames on the left and none on the right. Given the [n, d, B] result noted
    // below, conv0 keeps all n frames and each output sees only the current and earlier mel
    // frames.
    x = ggml_pad_ext(ctx, x, 2, 0, 0, 0, 0, 0, 0, 0);
    x = conv_gelu(ctx, w.conv0_w, w.conv0_b, x, 1);  // [n, d, B]
    // One zero frame on the left before the stride-2 conv. For n = 10 mel frames this gives (11 -
    // 3) / 2 + 1 = 5 outputs, which matches encoder_frames(10).
    x = ggml_pad_ext(ctx, x, 1, 0, 0, 0, 0, 0, 0, 0);
    x = conv_gelu(ctx, w.conv1_w, w.conv1_b, x, 2);  // [T_enc, d, B]
    // Back to feature-major [d, T_enc, B], so every later linear contracts over d.
    return ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));
}

// Per-head projections of one encoder layer, laid out with heads on ne[1] and time on ne[2].
struct Qkv {
    ggml_tensor* q;  // [hd, H, T, B], rotated
    ggml_tensor* k;  // [hd, H, T, B], rotated
    ggml_tensor* v;  // [hd, H, T, B]
};

// x [d, T] or [d, T, B]; positions I32 [T], shared by the batch.
Qkv project(ggml_context* ctx, const EncoderLayer& l, const Hparams& hp, ggml_tensor* x,
            ggml_tensor* positions) {
    // A 2-D x has ne[2] == 1, so the single-recording paths get B = 1.
    const int64_t hd = hp.enc_head_dim, H = hp.enc_n_heads, T = x->ne[1], B = x->ne[2];
    ggml_tensor* a = rms_norm(ctx, x, l.norm_attn, hp.enc_rms_norm_eps);
    // Q and V carry biases and K does not, which matches the weights the layer holds.
    ggml_tensor* q = ggml_add(ctx, linear(ctx, l.q_w, a), l.q_b);
    ggml_tensor* k = linear(ctx, l.k_w, a);
    ggml_tensor* v = ggml_add(ctx, linear(ctx, l.v_w, a), l.v_b);
    // ggml_rope_ext reads positions along ne[2], so the rows must be split into heads first.
    // positions has length T and is reused for each of the B recordings.
    q = rope(ctx, ggml_reshape_4d(ctx, q, hd, H, T, B), positions, hp);
    k = rope(ctx, ggml_reshape_4d(ctx, k, hd, H, T, B), positions, hp);
    return {q, k, ggml_reshape_4d(ctx, v, hd, H, T, B)};
}

// q [hd, T, H, B] over k, v [hd, Tk, H, B] with the additive F16 mask [Tk, T]
// (shared by the batch): [hd * H, T, B].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                    ggml_tensor* mask, const Hparams& hp, bool flash) {
    // With a head dim of 64, for example, scale = 0.125. Both paths apply it to Q·K before the
    // mask and softmax.
    const float scale = 1.0f / std::sqrt(static_cast<float>(hp.enc_head_dim));
    const int64_t T = q->ne[1], B = q->ne[3];
    ggml_tensor* out;
    if (flash) {
        // The flash path is given F16 K and V. Tensors that are already F16, such as an F16 ring,
        // skip the cast.
        if (k->type != GGML_TYPE_F16) k = ggml_cast(ctx, k, GGML_TYPE_F16);
        if (v->type != GGML_TYPE_F16) v = ggml_cast(ctx, v, GGML_TYPE_F16);
        // Flash attention returns [hd, H, T, B] with heads already interleaved per position, so
        // the final reshape needs no permute.
        out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);  // [hd, H, T, B]
        // Accumulates in F32 despite the F16 K and V.
        ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
    } else {
        // k may be a permuted view, so it is made contiguous before the matmul. The result holds
        // one score per key and query, per head and batch.
        ggml_tensor* kq = ggml_mul_mat(ctx, ggml_cont(ctx, k), q);  // [Tk, T, H, B]
        // Scales the scores, adds the [Tk, T] mask broadcast over heads and batch, then normalizes
        // over Tk. Masked entries must be large negative values so they vanish.
        kq = ggml_soft_max_ext(ctx, kq, mask, scale, 0.0f);
        // Transposing V puts Tk on ne[0], so the next matmul sums over keys.
        ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [Tk, hd, H, B]
        out = ggml_mul_mat(ctx, vt, kq);                                     // [hd, T, H, B]
        // Permuted to [hd, H, T, B], the same layout flash produces, so both branches share the
        // reshape below.
        out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));
    }
    return ggml_reshape_3d(ctx, out, int64_t{hp.enc_head_dim} * hp.enc_n_heads, T, B);
}

// Output projection, residual and the SwiGLU feed-forward with its down bias.
ggml_tensor* finish_layer(ggml_context* ctx, const EncoderLayer& l, const Hparams& hp,
                          ggml_tensor* x, ggml_tensor* att) {
    // First residual: the attention output projection plus its bias is added to the layer input.
    x = ggml_add(ctx, x, ggml_add(ctx, linear(ctx, l.out_w, att), l.out_b));
    ggml_tensor* f = rms_norm(ctx, x, l.norm_ffn, hp.enc_rms_norm_eps);
    // SwiGLU: SiLU(gate·f) multiplied elementwise by up·f. Neither gate nor up has a bias.
    ggml_tensor* g = ggml_mul(ctx, ggml_silu(ctx, linear(ctx, l.gate, f)), linear(ctx, l.up, f));
    // Second residual, where only the down projection carries a bias.
    return ggml_add(ctx, x, ggml_add(ctx, linear(ctx, l.down_w, g), l.down_b));
}

// One encoder layer over x [d, T, B] (T frames of each of B recordings).
ggml_tensor* encoder_layer(ggml_context* ctx, const EncoderLayer& l, const Hparams& hp,
                           ggml_tensor* x, ggml_tensor* positions, ggml_tensor* mask, bool flash) {
    const Qkv p = project(ctx, l, hp, x, positions);
    // Swaps T and H into the [hd, T, H, B] order that attend expects. The permute is only a view;
    // attend makes K contiguous or casts it where needed.
    auto heads = [&](ggml_tensor* t) { return ggml_permute(ctx, t, 0, 2, 1, 3); };  // [hd, T, H]
    ggml_tensor* att = attend(ctx, heads(p.q), heads(p.k), heads(p.v), mask, hp, flash);
    return finish_layer(ctx, l, hp, x, att);
}

// Final norm, the first n_audio x ds frames stacked ds at a time, projector.
ggml_tensor* project_audio(ggml_context* ctx, const Weights& w, const Hparams& hp, ggml_tensor* x,
                           int64_t n_audio, int64_t n_batch) {
    const int64_t d = hp.enc_d_model, ds = hp.downsample;
    // Drops trailing frames that do not fill a group of ds. With T = 13 and ds = 4, n_audio = 3
    // and only frames 0..11 are kept. The view keeps each recording's stride and is made
    // contiguous because the reshape below needs contiguous data.
    if (x->ne[1] != n_audio * ds) {
        x = ggml_cont(ctx, ggml_view_3d(ctx, x, d, n_audio * ds, n_batch, x->nb[1], x->nb[2], 0));
    }
    // The data is frame-major, so ds consecutive frames of d values are already adjacent in
    // memory. The reshape stacks them into one d * ds vector per audio token.
    x = ggml_reshape_3d(ctx, x, d * ds, n_audio, n_batch);
    // A two-layer MLP with GELU in between maps each stacked vector to the decoder hidden size.
    x = ggml_gelu_erf(ctx, linear(ctx, w.proj1, x));
    return linear(ctx, w.proj2, x);
}

ggml_tensor* head(ggml_context* ctx, const Weights& w, const Hparams& hp, ggml_tensor* x) {
    // The logits reuse token_embd, the same matrix the graphs gather input embeddings from, after
    // the decoder's output norm.
    return linear(ctx, w.token_embd, rms_norm(ctx, x, w.output_norm, hp.dec_rms_norm_eps));
}

bool kv_ready(const causal_lm::KvCache& kv, int64_t rows) {
    // The decoder cache must have both tensors allocated and at least rows positions.
    return kv.k != nullptr && kv.v != nullptr && kv.n_ctx >= rows;
}

}  // namespace

causal_lm::AttnParams attn_params(const Hparams& hp) {
    causal_lm::AttnParams p;
    p.n_head = hp.dec_n_heads;
    p.n_head_kv = hp.dec_n_kv_heads;
    p.head_dim = hp.dec_head_dim;
    // A non-positive dec_max_positions becomes 0 before the unsigned cast, so a negative value
    // cannot wrap to a huge context length.
    p.n_ctx_orig = static_cast<uint32_t>(hp.dec_max_positions > 0 ? hp.dec_max_positions : 0);
    p.rms_eps = hp.dec_rms_norm_eps;
    p.rope_base = hp.dec_rope_theta;
    return p;
}

causal_lm::LayerWeights decoder_layer_weights(ggml_context* ctx, const DecoderLayer& l,
                                              ggml_tensor* ada, int32_t layer) {
    causal_lm::LayerWeights w;
    w.attn_norm = l.norm_attn;
    w.ffn_norm = l.norm_ffn;
    // When ada is given, row `layer` of ada replaces the FFN norm weight. For layer 3 the view
    // starts at byte 3 * ada->nb[1] and spans ada->ne[0] values, so ada needs at least one row per
    // decoder layer.
    if (ada != nullptr) {
        w.ffn_norm = ggml_view_1d(ctx, ada, ada->ne[0], static_cast<size_t>(layer) * ada->nb[1]);
    }
    w.wq = l.q;
    w.wk = l.k;
    w.wv = l.v;
    w.wo = l.o;
    w.gate_up = l.gate_up;
    w.down = l.down;
    return w;
}

// Mirrors the embedder's length arithmetic: one left-pad frame, then a stride-2 conv. n = 10 or n
// = 11 both give 5 frames; n = 5 gives 2.
int32_t encoder_frames(int32_t n_mel_frames) { return (n_mel_frames - 2) / 2 + 1; }

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 int32_t n_mel_frames, bool flash) {
    EncoderGraph g;
    // Five mel frames is the smallest count accepted here.
    if (ctx == nullptr || n_mel_frames <= 4) {
        log_printf(TALVO_LOG_ERROR, "voxtral_realtime encoder: invalid n_mel_frames=%d",
                   n_mel_frames);
        return g;
    }
    const int32_t T = encoder_frames(n_mel_frames);
    // The downsample > 0 check guards the division. For 100 mel frames, T = 50; with downsample 4
    // that gives 12 audio tokens, and the last 2 frames are dropped by project_audio.
    const int32_t n_audio = hp.downsample > 0 ? T / hp.downsample : 0;
    if (n_audio < 1) {
        log_printf(TALVO_LOG_ERROR, "voxtral_realtime encoder: T_enc=%d too small", T);
        return g;
    }
    g.T_enc = T;
    g.n_audio = n_audio;
    // One recording, frame-major. The embedder sees ne[2] == 1, so B = 1 throughout.
    g.mel_in = input(ctx, GGML_TYPE_F32, "enc.mel.in", {hp.num_mel_bins, n_mel_frames});
    g.positions = input(ctx, GGML_TYPE_I32, "enc.positions", {T});
    // The caller fills the additive [T, T] mask and the positions. The graph builds neither.
    g.mask = input(ctx, GGML_TYPE_F16, "enc.attn_mask", {T, T});
    ggml_tensor* x = embedder(ctx, w, g.mel_in);
    // Drops the unit batch dimension the embedder returns, so each layer works on [d, T].
    x = ggml_reshape_2d(ctx, x, hp.enc_d_model, T);
    g.embedder_out = mark_dump_output(name_tensor(x, "enc.embedder.out"));
    for (size_t il = 0; il < w.enc_layers.size(); ++il) {
        x = encoder_layer(ctx, w.enc_layers[il], hp, x, g.positions, g.mask, flash);
        char name[64];
        std::snprintf(name, sizeof name, "enc.block.%zu.out", il);
        // attend returns [d*H... , T, B]; the 3-D layer output is flattened back to [d, T] before
        // the next layer and before being recorded.
        x = ggml_reshape_2d(ctx, x, hp.enc_d_model, T);
        g.layers.push_back(mark_dump_output(name_tensor(x, name)));
    }
    x = rms_norm(ctx, x, w.enc_norm, hp.enc_rms_norm_eps);
    g.enc_out = mark_dump_output(name_tensor(x, "enc.out"));
    x = project_audio(ctx, w, hp, x, n_audio, 1);
    x = ggml_reshape_2d(ctx, x, hp.dec_hidden, n_audio);
    g.proj_out = mark_dump_output(name_tensor(x, "proj.out"));
    ggml_set_output(x);
    // The graph is sized by kEncoderGraphSize and built without gradients. On failure a fresh
    // default result is returned, discarding the input tensors already placed in g.
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kEncoderGraphSize, false);
    if (gf == nullptr) {
        log_printf(TALVO_LOG_ERROR, "voxtral_realtime encoder: ggml_new_graph_custom failed");
        return EncoderGraph{};
    }
    // proj_out is expanded first. The embedder, per-layer and norm outputs are then expanded so
    // each named tensor is part of gf.
    ggml_build_forward_expand(gf, g.proj_out);
    ggml_build_forward_expand(gf, g.embedder_out);
    ggml_build_forward_expand(gf, g.enc_out);
    for (ggml_tensor* t : g.layers) ggml_build_forward_expand(gf, t);
    g.graph = gf;
    return g;
}

EncoderGraphBatched build_encoder_graph_batched(ggml_context* ctx, const Weights& w,
                                                const Hparams& hp, int32_t n_mel_frames,
                                                int32_t n_batch, bool flash) {
    EncoderGraphBatched g;
    // All B recordings share one mel length, one positions tensor and one [T, T] mask, because the
    // input is a single dense [M, n, B] tensor.
    if (ctx == nullptr || n_mel_frames <= 4 || n_batch <= 0) {
        log_printf(TALVO_LOG_ERROR,
                   "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=%d, n_batch=%d)",
                   n_mel_frames, n_batch);
        return g;
    }
    const int32_t T = encoder_frames(n_mel_frames);
    const int32_t n_audio = hp.downsample > 0 ? T / hp.downsample : 0;
    if (n_audio < 1) {
        log_printf(TALVO_LOG_ERROR, "voxtral_realtime encoder(batched): T_enc=%d too small", T);
        return g;
    }
    g.T_enc = T;
    g.n_audio = n_audio;
    g.n_batch = n_batch;
    g.mel_in =
        input(ctx, GGML_TYPE_F32, "enc.mel.in.batched", {hp.num_mel_bins, n_mel_frames, n_batch});
    g.positions = input(ctx, GGML_TYPE_I32, "enc.positions.batched", {T});
    g.mask = input(ctx, GGML_TYPE_F16, "enc.attn_mask.batched", {T, T});
    // Unlike the single graph, x stays 3-D [d, T, B] through every layer, and no intermediate
    // tensors are named or recorded.
    ggml_tensor* x = embedder(ctx, w, g.mel_in);  // [d, T, B]
    for (const EncoderLayer& l : w.enc_layers) {
        x = encoder_layer(ctx, l, hp, x, g.positions, g.mask, flash);
    }
    x = rms_norm(ctx, x, w.enc_norm, hp.enc_rms_norm_eps);
    g.proj_out = name_tensor(project_audio(ctx, w, hp, x, n_audio, n_batch), "proj.out.batched");
    ggml_set_output(g.proj_out);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kEncoderGraphSize, false);
    if (gf == nullptr) {
        log_printf(TALVO_LOG_ERROR,
                   "voxtral_realtime encoder(batched): ggml_new_graph_custom failed");
        return EncoderGraphBatched{};
    }
    ggml_build_forward_expand(gf, g.proj_out);
    g.graph = gf;
    return g;
}

EmbedderChunkGraph build_embedder_chunk_graph(ggml_context* ctx, const Weights& w,
                                              const Hparams& hp, int32_t n_new_mel) {
    EmbedderChunkGraph g;
    // The stride-2 conv1 only yields exactly n_new_mel / 2 frames for an even count. For 8 new mel
    // frames it yields 4.
    if (ctx == nullptr || n_new_mel < 2 || n_new_mel % 2 != 0) {
        log_printf(TALVO_LOG_ERROR, "voxtral_realtime embedder chunk: invalid n_new_mel=%d",
                   n_new_mel);
        return g;
    }
    const int64_t d = hp.enc_d_model;
    g.n_out = n_new_mel / 2;
    g.mel_in = input(ctx, GGML_TYPE_F32, "enc.mel.chunk.in", {hp.num_mel_bins, n_new_mel});
    // conv0_cache stands in for the embedder's two left-pad frames and conv1_cache for its single
    // pad frame. Zero-filled caches reproduce the offline embedder's padding.
    g.conv0_cache = input(ctx, GGML_TYPE_F32, "enc.conv0.cache", {hp.num_mel_bins, 2});
    g.conv1_cache = input(ctx, GGML_TYPE_F32, "enc.conv1.cache", {d, 1});
    // Both inputs are transposed to time-major and joined along time, giving [2 + n_new_mel, M]
    // with the two cached frames first.
    ggml_tensor* x = ggml_concat(ctx, ggml_cont(ctx, ggml_transpose(ctx, g.conv0_cache)),
                                 ggml_cont(ctx, ggml_transpose(ctx, g.mel_in)), 0);
    // Two context frames plus n_new_mel frames give exactly n_new_mel conv0 outputs.
    ggml_tensor* y = conv_gelu(ctx, w.conv0_w, w.conv0_b, x, 1);  // [n_new, d, 1]
    y = ggml_reshape_2d(ctx, y, n_new_mel, d);
    // A view of the last conv0 output frame: column n_new_mel - 1 of the time-major [n_new_mel, d]
    // result, stepping by nb[1] across channels. It becomes the conv1 context for the next chunk.
    ggml_tensor* last = ggml_view_2d(ctx, y, 1, d, y->nb[1], (n_new_mel - 1) * y->nb[0]);
    g.conv1_cache_next = name_tensor(
        ggml_cont(ctx, ggml_reshape_2d(ctx, ggml_cont(ctx, last), d, 1)), "enc.conv1.cache.next");
    ggml_set_output(g.conv1_cache_next);
    // Reshaping the [d, 1] cache to [1, d] makes it one time-major frame, prepended to y to give
    // [n_new_mel + 1, d]. For n_new_mel = 8, conv1 then gives (9 - 3) / 2 + 1 = 4 frames.
    ggml_tensor* z = ggml_concat(ctx, ggml_reshape_2d(ctx, g.conv1_cache, 1, d), y, 0);
    z = conv_gelu(ctx, w.conv1_w, w.conv1_b, z, 2);  // [n_new / 2, d, 1]
    // Transposed to feature-major [d, n_out], the same layout build_encoder_chunk_graph takes as
    // embed_in.
    z = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, z, g.n_out, d)));
    g.out = name_tensor(z, "enc.embedder.chunk.out");
    ggml_set_output(g.out);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kEmbedderChunkGraphSize, false);
    if (gf == nullptr) {
        log_printf(TALVO_LOG_ERROR, "voxtral_realtime embedder chunk: graph alloc failed");
        return EmbedderChunkGraph{};
    }
    ggml_build_forward_expand(gf, g.out);
    ggml_build_forward_expand(gf, g.conv1_cache_next);
    g.graph = gf;
    return g;
}

EncoderChunkGraph build_encoder_chunk_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                            causal_lm::KvCache& ring, int32_t n_new,
                                            int32_t write_slot, int32_t read_start,
                                            int32_t read_len, bool flash) {
    EncoderChunkGraph g;
    const int32_t cap = ring.n_ctx;
    // n_new must be a multiple of downsample so each chunk projects whole audio tokens. Both the
    // write range and the read range must lie within the ring without wrapping; slot choice and
    // wraparound are left to the caller.
    const bool ok = ctx != nullptr && n_new > 0 && read_len > 0 && write_slot >= 0 &&
                    read_start >= 0 && hp.downsample > 0 && n_new % hp.downsample == 0 &&
                    ring.k != nullptr && ring.v != nullptr &&
                    int64_t{read_start} + read_len <= cap && int64_t{write_slot} + n_new <= cap;
    if (!ok) {
        log_printf(TALVO_LOG_ERROR,
                   "voxtral_realtime enc-chunk: invalid arg (n_new=%d write_slot=%d "
                   "read_start=%d read_len=%d n_ctx=%d)",
                   n_new, write_slot, read_start, read_len, cap);
        return g;
    }
    const int64_t hd = hp.enc_head_dim, H = hp.enc_n_heads, d = hp.enc_d_model;
    const int64_t row = hd * H;
    // One cache row holds K (or V) for one position in one layer, hd * H values. The ring stores
    // each layer as cap consecutive rows, and V is addressed with K's row size.
    const size_t row_bytes = ggml_row_size(ring.k->type, row);
    g.n_new = n_new;
    g.read_len = read_len;
    g.n_tokens = n_new / hp.downsample;
    g.embed_in = input(ctx, GGML_TYPE_F32, "enc.chunk.embed_in", {d, n_new});
    g.positions = input(ctx, GGML_TYPE_I32, "enc.chunk.positions", {n_new});
    // The additive mask has one column per window slot and one row per new frame.
    g.mask = input(ctx, GGML_TYPE_F16, "enc.chunk.mask", {read_len, n_new});
    // The graph is created before the layers are built because the cache writes are expanded into
    // it as each layer is built.
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kEncoderGraphSize, false);
    if (gf == nullptr) {
        log_printf(TALVO_LOG_ERROR, "voxtral_realtime enc-chunk: graph alloc failed");
        return EncoderChunkGraph{};
    }
    ggml_tensor* x = g.embed_in;
    for (size_t il = 0; il < w.enc_layers.size(); ++il) {
        const EncoderLayer& l = w.enc_layers[il];
        const Qkv p = project(ctx, l, hp, x, g.positions);
        const size_t layer_base = il * size_t(cap) * row_bytes;
        // Copies this chunk's rotated K (or V) into slots write_slot .. write_slot + n_new - 1 of
        // this layer. Expanding the copy here places it earlier in gf's node order than the
        // attention below, which reads the ring through views.
        auto store = [&](ggml_tensor* cache, ggml_tensor* rows) {
            ggml_tensor* dst = ggml_view_2d(ctx, cache, row, n_new, row_bytes,
                                            layer_base + size_t(write_slot) * row_bytes);
            ggml_build_forward_expand(gf,
                                      ggml_cpy(ctx, ggml_reshape_2d(ctx, rows, row, n_new), dst));
        };
        store(ring.k, p.k);
        store(ring.v, p.v);
        // Reads slots read_start .. read_start + read_len - 1. Stepping row_bytes per position and
        // hd elements per head gives the [hd, Tk, H] layout attend takes for K and V.
        auto window = [&](ggml_tensor* cache) {  // [hd, read_len, H]
            return ggml_view_3d(ctx, cache, hd, read_len, H, row_bytes,
                                hd * ggml_element_size(cache),
                                layer_base + size_t(read_start) * row_bytes);
        };
        ggml_tensor* q = ggml_permute(ctx, p.q, 0, 2, 1, 3);
        ggml_tensor* att = attend(ctx, q, window(ring.k), window(ring.v), g.mask, hp, flash);
        // attend returns [hd*H, n_new, 1]. The layer output is flattened back to [d, n_new] for
        // the next layer.
        x = ggml_reshape_2d(ctx, finish_layer(ctx, l, hp, x, att), d, n_new);
    }
    x = rms_norm(ctx, x, w.enc_norm, hp.enc_rms_norm_eps);
    g.enc_out = name_tensor(x, "enc.chunk.enc_out");
    // n_new is a multiple of downsample, so all n_new frames are stacked and no frames are
    // dropped.
    x = project_audio(ctx, w, hp, x, g.n_tokens, 1);
    g.proj_out =
        name_tensor(ggml_reshape_2d(ctx, x, hp.dec_hidden, g.n_tokens), "enc.chunk.proj_out");
    ggml_set_output(g.proj_out);
    ggml_build_forward_expand(gf, g.proj_out);
    ggml_build_forward_expand(gf, g.enc_out);
    g.graph = gf;
    return g;
}

PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 causal_lm::KvCache& kv, ggml_tensor* ada, int32_t T, bool flash,
                                 bool all_logits) {
    PrefillGraph g;
    // The decoder cache must hold at least T positions.
    if (ctx == nullptr || T <= 0 || !kv_ready(kv, T)) {
        log_printf(TALVO_LOG_ERROR, "voxtral_realtime prefill: invalid arg (T=%d)", T);
        return g;
    }
    const int64_t h = hp.dec_hidden;
    g.T = T;
    g.ids = input(ctx, GGML_TYPE_I32, "dec.input_ids", {T});
    g.audio = input(ctx, GGML_TYPE_F32, "dec.audio_in", {h, T});
    g.positions = input(ctx, GGML_TYPE_I32, "dec.positions", {T});
    g.mask = input(ctx, GGML_TYPE_F16, "dec.attn_mask", {T, T});
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kPrefillGraphSize, false);
    if (gf == nullptr) {
        log_printf(TALVO_LOG_ERROR, "voxtral_realtime prefill: graph alloc failed");
        return PrefillGraph{};
    }
    // Each prompt position's token embedding is added to the matching row of audio embeddings, so
    // audio is h x T with one row per token.
    ggml_tensor* e = ggml_get_rows(ctx, w.token_embd, g.ids);
    g.token_emb = mark_dump_output(name_tensor(e, "dec.token_emb"));
    ggml_tensor* x = ggml_add(ctx, e, g.audio);
    g.injected = mark_dump_output(name_tensor(x, "dec.audio_injected"));
    const causal_lm::AttnParams ap = attn_params(hp);
    const size_t L = w.dec_layers.size();
    for (size_t il = 0; il < L; ++il) {
        const int32_t flags = flash ? causal_lm::kPrefillFlash : 0;
        x = causal_lm::block_prefill(
            ctx, gf, x, decoder_layer_weights(ctx, w.dec_layers[il], ada, static_cast<int32_t>(il)),
            ap, kv, static_cast<int32_t>(il), T, g.mask, g.positions, flags, 0, 1);
        if (x == nullptr) return PrefillGraph{};
        char name[64];
        std::snprintf(name, sizeof name, "dec.block.%zu.out", il);
        // Up to three blocks are recorded: 0, L/2 and L-1, each skipped if it repeats an earlier
        // one. With L = 26 that is 0, 13 and 25; with L = 2 only 0 and 1; with L = 1 only 0.
        if (il == 0) g.block0 = mark_dump_output(name_tensor(x, name));
        if (il == L / 2 && il != 0) g.block_mid = mark_dump_output(name_tensor(x, name));
        if (il + 1 == L && il != 0 && il != L / 2) {
            g.block_last = mark_dump_output(name_tensor(x, name));
        }
    }
    x = rms_norm(ctx, x, w.output_norm, hp.dec_rms_norm_eps);
    g.before_head = mark_dump_output(name_tensor(x, "dec.out_before_head"));
    // all_logits keeps every position's logits [vocab, T]. Otherwise only row T-1, at byte (T-1) *
    // nb[1], is projected to one vocabulary vector.
    if (all_logits) {
        g.logits = g.logits_all = name_tensor(linear(ctx, w.token_embd, x), "dec.logits_all");
    } else {
        ggml_tensor* last = ggml_view_1d(ctx, x, h, size_t(T - 1) * x->nb[1]);
        g.logits = name_tensor(linear(ctx, w.token_embd, last), "dec.logits_raw");
    }
    ggml_set_output(g.logits);
    ggml_build_forward_expand(gf, g.logits);
    // Recorded blocks that were skipped stay nullptr and are not expanded.
    for (ggml_tensor* t :
         {g.token_emb, g.injected, g.block0, g.block_mid, g.block_last, g.before_head}) {
        if (t != nullptr) ggml_build_forward_expand(gf, t);
    }
    g.graph = gf;
    return g;
}

namespace {

// Step (T == 1, block_step) and verify (block_chunk) share their layout.
StepGraph build_rows_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                           causal_lm::KvCache& kv, ggml_tensor* ada, int32_t T, int32_t max_n_kv,
                           bool flash, bool verify) {
    // Shared by step (T = 1) and verify (T rows): the same inputs and head, with block_step or
    // block_chunk chosen by verify.
    StepGraph g;
    const char* tag = verify ? "verify" : "step";
    g.n_kv = max_n_kv;
    g.T = T;
    const int64_t h = hp.dec_hidden;
    g.ids = input(ctx, GGML_TYPE_I32, verify ? "verify.input_ids" : "step.input_id", {T});
    g.audio = input(ctx, GGML_TYPE_F32, verify ? "verify.audio" : "step.audio_in", {h, T});
    g.positions = input(ctx, GGML_TYPE_I32, verify ? "verify.positions" : "step.position", {T});
    // I64 cache row indices, one per input row, passed to every layer's block call.
    g.rows = input(ctx, GGML_TYPE_I64, verify ? "verify.kv_idx" : "step.kv_idx", {T});
    // The additive mask spans max_n_kv cache slots for each of the T rows.
    g.mask = input(ctx, GGML_TYPE_F16, verify ? "verify.mask" : "step.mask", {max_n_kv, T});
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kStepGraphSize, false);
    if (gf == nullptr) {
        log_printf(TALVO_LOG_ERROR, "voxtral_realtime %s: graph alloc failed", tag);
        return StepGraph{};
    }
    ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, g.ids), g.audio);
    const causal_lm::AttnParams ap = attn_params(hp);
    for (size_t il = 0; il < w.dec_layers.size(); ++il) {
        const causal_lm::LayerWeights lw =
            decoder_layer_weights(ctx, w.dec_layers[il], ada, static_cast<int32_t>(il));
        const int32_t layer = static_cast<int32_t>(il);
        x = verify ? causal_lm::block_chunk(ctx, gf, x, lw, ap, kv, layer, T, max_n_kv, g.mask,
                                            g.positions, g.rows, flash)
                   : causal_lm::block_step(ctx, gf, x, lw, ap, kv, layer, max_n_kv, g.mask,
                                           g.positions, g.rows, flash);
        if (x == nullptr) return StepGraph{};
    }
    ggml_tensor* logits = head(ctx, w, hp, x);
    // A single step flattens [vocab, 1] to a vector. Verify keeps one column per row.
    if (!verify) logits = ggml_reshape_1d(ctx, logits, logits->ne[0]);
    g.logits = mark_dump_output(name_tensor(logits, verify ? "verify.logits" : "step.logits"));
    g.argmax = name_tensor(argmax_first(ctx, g.logits), verify ? "verify.argmax" : "step.argmax");
    ggml_set_output(g.argmax);
    // argmax is the output the graph is computed for. logits is also expanded so the recorded
    // tensor is part of gf.
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

}  // namespace

StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                           causal_lm::KvCache& kv, ggml_tensor* ada, int32_t max_n_kv, bool flash) {
    // The cache must hold at least max_n_kv positions, the width of the step mask.
    if (ctx == nullptr || max_n_kv <= 0 || !kv_ready(kv, max_n_kv)) {
        log_printf(TALVO_LOG_ERROR, "voxtral_realtime step: invalid arg (max_n_kv=%d)", max_n_kv);
        return StepGraph{};
    }
    return build_rows_graph(ctx, w, hp, kv, ada, 1, max_n_kv, flash, false);
}

StepGraph build_verify_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                             causal_lm::KvCache& kv, ggml_tensor* ada, int32_t T_verify,
                             int32_t max_n_kv, bool flash) {
    // The same checks as step, plus at least one row to verify.
    if (ctx == nullptr || T_verify <= 0 || max_n_kv <= 0 || !kv_ready(kv, max_n_kv)) {
        log_printf(TALVO_LOG_ERROR,
                   "voxtral_realtime verify: invalid arg (T_verify=%d max_n_kv=%d)", T_verify,
                   max_n_kv);
        return StepGraph{};
    }
    return build_rows_graph(ctx, w, hp, kv, ada, T_verify, max_n_kv, flash, true);
}

namespace {

bool batched_ready(const causal_lm::KvCache& kv, int32_t rows, int32_t n_batch, bool flash) {
    // The batched graphs require flash attention and a cache with exactly one sequence per batch
    // entry.
    return flash && kv.k != nullptr && kv.v != nullptr && kv.n_seq == n_batch && kv.n_ctx >= rows;
}

}  // namespace

BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const Weights& w,
                                                const Hparams& hp, causal_lm::KvCache& kv,
                                                ggml_tensor* ada, int32_t T_prompt, int32_t n_batch,
                                                bool flash) {
    BatchedPrefillGraph g;
    if (ctx == nullptr || T_prompt <= 0 || n_batch <= 0 ||
        !batched_ready(kv, T_prompt, n_batch, flash)) {
        log_printf(TALVO_LOG_ERROR,
                   "voxtral_realtime prefill(batched): invalid arg (T_prompt=%d, n_batch=%d)",
                   T_prompt, n_batch);
        return g;
    }
    const int64_t h = hp.dec_hidden, T = T_prompt, N = n_batch;
    g.T_prompt = T_prompt;
    g.n_batch = n_batch;
    // Token ids [T, N] are flattened for get_rows, so the audio rows and positions must follow the
    // same order: all T positions of sequence 0, then sequence 1, and so on.
    g.ids = input(ctx, GGML_TYPE_I32, "dec.batched.input_ids", {T, N});
    g.audio = input(ctx, GGML_TYPE_F32, "dec.batched.audio_dense", {h, T * N});
    g.positions = input(ctx, GGML_TYPE_I32, "dec.batched.positions", {T * N});
    // A single [T, T] mask is shared by every sequence, so all prompts in the batch have length
    // T_prompt.
    g.mask = input(ctx, GGML_TYPE_F16, "dec.batched.mask", {T, T});
    g.rows = input(ctx, GGML_TYPE_I64, "dec.batched.kv_idx", {T, N});
    // One I32 row index per sequence, within that sequence's T rows. ggml_get_rows picks it from
    // each [h, T] slice, so T - 1 selects each prompt's last position.
    g.last_idx = input(ctx, GGML_TYPE_I32, "dec.batched.last_idx", {1, N});
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kPrefillGraphSize, false);
    if (gf == nullptr) {
        log_printf(TALVO_LOG_ERROR, "voxtral_realtime prefill(batched): graph alloc failed");
        return BatchedPrefillGraph{};
    }
    ggml_tensor* e = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.ids, T * N));
    ggml_tensor* x = ggml_reshape_3d(ctx, ggml_add(ctx, e, g.audio), h, T, N);
    const causal_lm::AttnParams ap = attn_params(hp);
    for (size_t il = 0; il < w.dec_layers.size(); ++il) {
        const int32_t layer = static_cast<int32_t>(il);
        x = causal_lm::block_prefill_batched(
            ctx, gf, x, decoder_layer_weights(ctx, w.dec_layers[il], ada, layer), ap, kv, layer,
            T_prompt, n_batch, g.mask, g.positions, g.rows, flash);
        if (x == nullptr) return BatchedPrefillGraph{};
    }
    ggml_tensor* last = ggml_get_rows(ctx, x, g.last_idx);  // [h, 1, N]
    // Only the picked rows reach the head, giving logits [vocab, N] and one argmax per sequence.
    g.logits = head(ctx, w, hp, ggml_reshape_2d(ctx, last, h, N));
    g.argmax = name_tensor(argmax_first(ctx, g.logits), "dec.batched.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    g.graph = gf;
    return g;
}

BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                          causal_lm::KvCache& kv, ggml_tensor* ada,
                                          int32_t max_n_kv, int32_t n_batch, bool flash) {
    BatchedStepGraph g;
    if (ctx == nullptr || max_n_kv <= 0 || n_batch <= 0 ||
        !batched_ready(kv, max_n_kv, n_batch, flash)) {
        log_printf(TALVO_LOG_ERROR,
                   "voxtral_realtime step(batched): invalid arg (max_n_kv=%d, n_batch=%d)",
                   max_n_kv, n_batch);
        return g;
    }
    const int64_t h = hp.dec_hidden, N = n_batch;
    g.n_kv = max_n_kv;
    g.n_batch = n_batch;
    g.ids = input(ctx, GGML_TYPE_I32, "step.batched.input_ids", {N});
    g.audio = input(ctx, GGML_TYPE_F32, "step.batched.audio_in", {h, N});
    g.positions = input(ctx, GGML_TYPE_I32, "step.batched.position", {N});
    // One cache row index per sequence for the token it writes this step.
    g.rows = input(ctx, GGML_TYPE_I64, "step.batched.kv_idx", {1, N});
    // Unlike the batched prefill, each sequence gets its own [max_n_kv, 1] mask slice along ne[3],
    // so sequences can hold different numbers of cached positions.
    g.mask = input(ctx, GGML_TYPE_F16, "step.batched.mask", {max_n_kv, 1, 1, N});
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kStepGraphSize, false);
    if (gf == nullptr) {
        log_printf(TALVO_LOG_ERROR, "voxtral_realtime step(batched): graph alloc failed");
        return BatchedStepGraph{};
    }
    ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, g.ids), g.audio);
    const causal_lm::AttnParams ap = attn_params(hp);
    for (size_t il = 0; il < w.dec_layers.size(); ++il) {
        const int32_t layer = static_cast<int32_t>(il);
        x = causal_lm::block_step_batched(
            ctx, gf, x, decoder_layer_weights(ctx, w.dec_layers[il], ada, layer), ap, kv, layer,
            max_n_kv, n_batch, g.mask, g.positions, g.rows, flash);
        if (x == nullptr) return BatchedStepGraph{};
    }
    // The per-sequence outputs are flattened to [h, N], so the head gives one logits column and
    // one argmax per sequence.
    g.logits = head(ctx, w, hp, ggml_reshape_2d(ctx, x, h, N));
    g.argmax = name_tensor(argmax_first(ctx, g.logits), "step.batched.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    g.graph = gf;
    return g;
}

}  // namespace talvo::voxtral_realtime
