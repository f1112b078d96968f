/*
 * Builds the ggml compute graphs for the streaming moonshine model. The encoder graph takes raw
 * audio samples through a per-frame normalization, an asinh compression, a linear layer and two
 * causal stride-2 convolutions, then into windowed-attention layers. The adapter graph adds
 * position embeddings and an optional projection. Cross-attention keys and values are built either
 * in one graph or as a projection graph plus a commit graph that copies per-layer inputs into the
 * cache. The decoder and batched step graphs hand a spec from decoder_spec to shared rotary
 * builders. The cache's t_enc must agree with the T given to the cross-KV builders.
 */
#include "arch/moonshine_streaming/graphs.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "dump.h"
#include "graph/ops.h"
#include "log.h"

namespace talvo::moonshine_streaming {
namespace {

// Node capacities given to ggml_new_graph_custom for each graph kind; the encoder's node count
// grows with its layer count.
constexpr size_t kEncoderNodes = 8192;
constexpr size_t kAdapterNodes = 4096;
constexpr size_t kCrossKvNodes = 4096;

// A named 2-D tensor flagged as a graph input, so the caller must write its data before compute.
ggml_tensor* new_input(ggml_context* ctx, ggml_type type, int64_t n0, int64_t n1,
                       const char* name) {
    ggml_tensor* t = ggml_new_tensor_2d(ctx, type, n0, n1);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// ggml_transpose only swaps strides, so ggml_cont copies the data into a real contiguous layout
// for the ops that follow.
ggml_tensor* transposed(ggml_context* ctx, ggml_tensor* x) {  // [a, b] -> [b, a], contiguous
    return ggml_cont(ctx, ggml_transpose(ctx, x));
}

// Causal kernel-5 stride-2 convolution of x [T, Cin] (4 zero frames first)
// plus the per-channel bias: [ceil(T / 2), Cout].
ggml_tensor* causal_conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
    // Four zero frames on the left (kernel minus one) keep each output from seeing later inputs;
    // e.g. T=7 pads to 11, and (11-5)/2+1 = 4 = ceil(7/2) outputs.
    x = ggml_pad_ext(ctx, x, 4, 0, 0, 0, 0, 0, 0, 0);
    ggml_tensor* y = conv1d(ctx, w, x, 2, 0, 1);
    // Drops any trailing unit dimension of the convolution result, and the bias is reshaped to [1,
    // Cout] so it broadcasts over time.
    y = ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
    return ggml_add(ctx, y, ggml_reshape_2d(ctx, b, 1, b->ne[0]));
}

// Pre-norm transformer layer: bias-free layer norm, multi-head attention with a residual add, then
// a layer-normed GELU MLP with a second residual. The padded head size is what attention_core
// receives.
ggml_tensor* encoder_layer(ggml_context* ctx, ggml_tensor* x, const EncoderLayerWeights& l,
                           const Hparams& hp, ggml_tensor* mask, bool flash) {
    const int64_t He = hp.enc_n_heads, hde = hp.enc_head_dim;
    const int64_t hp_dim = padded_head_dim(hde, hp.pad_head_dim_to_multiple_of);
    ggml_tensor* h = layer_norm(ctx, x, l.norm_attn, nullptr);
    auto heads = [&](ggml_tensor* w) {
        ggml_tensor* y = ggml_mul_mat(ctx, w, h);  // [A, T]
        // Splits the [A, T] projection into [head_dim, heads, T] before reordering heads first for
        // attention.
        return heads_first(ctx, ggml_reshape_3d(ctx, y, hde, He, y->ne[1]));
    };
    ggml_tensor* a = attention_core(ctx, heads(l.q), heads(l.k), heads(l.v), mask, hp_dim, flash);
    x = ggml_add(ctx, x, ggml_mul_mat(ctx, l.out, a));
    h = layer_norm(ctx, x, l.norm_ffn, nullptr);
    h = ggml_gelu_erf(ctx, ggml_add(ctx, ggml_mul_mat(ctx, l.fc1_w, h), l.fc1_b));
    return ggml_add(ctx, x, ggml_add(ctx, ggml_mul_mat(ctx, l.fc2_w, h), l.fc2_b));
}

// Copies the cache tensors into the view the shared decoder builders take, with the cached encoder
// length as the cross-attention row count.
DecoderCacheView view(const KvCache& c) {
    DecoderCacheView v;
    v.k_self = c.k_self;
    v.v_self = c.v_self;
    v.k_cross = c.k_cross;
    v.v_cross = c.v_cross;
    v.n_ctx = c.n_ctx;
    v.cross_rows = c.t_enc;
    v.n_seq = c.n_seq;
    return v;
}

}  // namespace

// Forwards to the shared encoder-decoder cache helper with this model's log tag.
bool kv_cache_init(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t cross_capacity,
                   int32_t dd, int32_t n_layers, ggml_type type) {
    return encdec::kv_cache_init(cache, backend, n_ctx, cross_capacity, dd, n_layers, type,
                                 kLogName);
}

bool kv_cache_init_batched(KvCache& cache, ggml_backend_t backend, int32_t n_ctx,
                           int32_t cross_capacity, int32_t dd, int32_t n_layers, int32_t n_seq,
                           ggml_type type) {
    return encdec::kv_cache_init_batched(cache, backend, n_ctx, cross_capacity, dd, n_layers, n_seq,
                                         type, kLogName);
}

// t_enc is reset as well, so any later cross-KV build needs the length set again.
void kv_cache_free(KvCache& cache) {
    encdec::kv_cache_free(cache);
    cache.t_enc = 0;
}

// Two stride-2 convolutions, each rounding up; e.g. c=10 frames gives t1=5 and then T=3, and c=1
// stays 1.
int64_t encoder_frames(int64_t c) {
    const int64_t t1 = (c + 1) / 2;
    return (t1 + 1) / 2;
}

// Every layer is selected when there are at most eight; otherwise the first, the last and those
// nearest 25, 50 and 75 percent. For 12 layers the span is 11, giving 0, 3, 6 (rint of 5.5 rounds
// to even), 8 and 11.
bool dump_block_selected(int layer, int n_layers) {
    if (n_layers <= 8 || layer == 0 || layer == n_layers - 1) return true;
    const double span = n_layers - 1;
    for (double f : {0.25, 0.5, 0.75}) {
        if (layer == static_cast<int>(std::rint(f * span))) return true;
    }
    return false;
}

// Builds a row-major T×T additive mask, row i being the query and column j the key: 0 where open,
// -inf elsewhere. A key is open if it is i itself or fewer than `left` steps back, or fewer than
// `right` steps ahead; e.g. left=2, right=2 opens j=2, 3 and 4 for i=3. A non-positive T yields an
// empty vector.
void fill_window_mask(int T, int left, int right, std::vector<float>& out) {
    const size_t n = T > 0 ? static_cast<size_t>(T) : 0;
    out.assign(n * n, -std::numeric_limits<float>::infinity());
    for (int i = 0; i < T; ++i) {
        for (int j = 0; j < T; ++j) {
            const bool open = (j <= i && i - j < left) || (j > i && j - i < right);
            if (open) out[static_cast<size_t>(i) * n + static_cast<size_t>(j)] = 0.0f;
        }
    }
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 int n_samples, bool flash) {
    EncoderGraph r;
    // On any failed check the returned graph stays null and T_enc stays 0.
    if (ctx == nullptr || n_samples <= 0) {
        log_printf(TALVO_LOG_ERROR,
                   "moonshine_streaming encoder: invalid arg (ctx=%p, n_samples=%d)",
                   static_cast<void*>(ctx), n_samples);
        return r;
    }
    const int L = hp.frame_len;
    if (L < 1 || n_samples < L) {
        log_printf(TALVO_LOG_ERROR,
                   "moonshine_streaming encoder: input too short (n_samples=%d → T_enc=0)",
                   n_samples);
        return r;
    }
    // Frames are whole blocks of frame_len samples, so a partial trailing frame is rejected rather
    // than padded here.
    if (n_samples % L != 0) {
        log_printf(TALVO_LOG_ERROR,
                   "moonshine_streaming encoder: n_samples=%d not a multiple of frame_len=%d "
                   "(caller must right-pad before calling)",
                   n_samples, L);
        return r;
    }
    const int64_t c = n_samples / L, T = encoder_frames(c);
    r.T_enc = static_cast<int32_t>(T);
    r.audio_in = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n_samples);
    ggml_set_input(r.audio_in);
    mark_dump_output(name_tensor(r.audio_in, "enc.audio.in"));

    // One frame per column: [L, c]. ggml_norm normalizes along ne0, so each frame gets its own
    // mean and variance.
    ggml_tensor* x = ggml_reshape_2d(ctx, r.audio_in, L, c);
    x = ggml_norm(ctx, x, hp.cmvn_eps);  // per frame: no learned scale
    r.cmvn_out = mark_dump_output(name_tensor(x, "enc.embedder.cmvn.out"));
    // asinh(k x) = log(y + sqrt(y^2 + 1)), k = exp(log_k)
    ggml_tensor* y = ggml_mul(ctx, x, ggml_exp(ctx, w.comp_log_k));
    // scale_bias(y², 1, 1) gives y² + 1, completing asinh(k·x) with the learned k applied
    // elementwise.
    x = ggml_log(
        ctx, ggml_add(ctx, y, ggml_sqrt(ctx, ggml_scale_bias(ctx, ggml_sqr(ctx, y), 1.0f, 1.0f))));
    r.comp_out = mark_dump_output(name_tensor(x, "enc.embedder.comp.out"));
    x = ggml_silu(ctx, ggml_mul_mat(ctx, w.linear_w, x));  // [d, c]
    r.linear_out = mark_dump_output(name_tensor(x, "enc.embedder.linear.out"));
    // The convolutions need time along ne0, so the [d, c] activations are transposed to [c, d];
    // the result is [T1, 2d], and only the dump tap is transposed back.
    x = ggml_silu(ctx, causal_conv(ctx, transposed(ctx, x), w.conv1_w, w.conv1_b));  // [T1, 2d]
    r.conv1_out = mark_dump_output(name_tensor(transposed(ctx, x), "enc.embedder.conv1.out"));
    // The second convolution yields [T, d], transposed to [d, T] for the attention layers.
    x = causal_conv(ctx, x, w.conv2_w, w.conv2_b);  // [T, d]
    x = transposed(ctx, x);
    r.conv2_out = mark_dump_output(name_tensor(x, "enc.embedder.conv2.out"));

    char name[64];
    // Each layer gets its own named mask input, which the caller fills, for instance with
    // fill_window_mask, and which is cast to F16 for attention. Dump selection counts
    // hp.enc_n_layers, while the loop runs over the loaded layers.
    for (size_t il = 0; il < w.enc_layers.size(); ++il) {
        std::snprintf(name, sizeof name, "enc.swa_mask.%zu", il);
        ggml_tensor* mask = new_input(ctx, GGML_TYPE_F32, T, T, name);
        r.window_masks.push_back(mask);
        x = encoder_layer(ctx, x, w.enc_layers[il], hp, ggml_cast(ctx, mask, GGML_TYPE_F16), flash);
        if (dump_block_selected(static_cast<int>(il), hp.enc_n_layers)) {
            std::snprintf(name, sizeof name, "enc.block.%zu.out", il);
            mark_dump_output(name_tensor(x, name));
        }
        r.block_out.push_back(x);
    }
    // Final bias-free layer norm; only this tensor is flagged as the graph output.
    r.final = name_tensor(layer_norm(ctx, x, w.enc_final_norm, nullptr), "enc.final");
    ggml_set_output(r.final);
    r.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
    if (r.graph == nullptr) {
        log_printf(TALVO_LOG_ERROR, "moonshine_streaming encoder: ggml_new_graph_custom failed");
        return r;
    }
    ggml_build_forward_expand(r.graph, r.final);
    // The channel-major copy of conv1 is a tap nothing else reads.
    if (dump_active()) ggml_build_forward_expand(r.graph, r.conv1_out);
    return r;
}

// On any failure the empty r is returned, so callers see a null graph; the graph under
// construction lives in g.
AdapterGraph build_adapter_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int T) {
    AdapterGraph r;
    if (ctx == nullptr || T <= 0) {
        log_printf(TALVO_LOG_ERROR, "moonshine_streaming adapter: invalid arg (ctx=%p, T_enc=%d)",
                   static_cast<void*>(ctx), T);
        return r;
    }
    const int64_t d = hp.enc_d_model;
    AdapterGraph g;
    g.encoder_in = new_input(ctx, GGML_TYPE_F32, d, T, "adapter.encoder_in");
    // Position ids are an I32 input the caller fills; get_rows selects one embedding row per
    // encoder frame.
    g.pos_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T);
    ggml_set_name(g.pos_ids, "adapter.pos_ids");
    ggml_set_input(g.pos_ids);
    g.pos_emb = mark_dump_output(
        name_tensor(ggml_get_rows(ctx, w.adapter_pos_emb, g.pos_ids), "adapter.pos_emb"));
    ggml_tensor* x = ggml_add(ctx, g.encoder_in, g.pos_emb);
    // With no projection the encoder width passes through unchanged, so it must equal the decoder
    // width.
    if (hp.adapter_has_proj) {
        x = ggml_mul_mat(ctx, w.adapter_proj, x);
    } else if (hp.enc_d_model != hp.dec_d_model) {
        log_printf(TALVO_LOG_ERROR,
                   "moonshine_streaming adapter: enc_h (%d) != dec_h (%d) but "
                   "adapter_has_proj=false",
                   hp.enc_d_model, hp.dec_d_model);
        return r;
    }
    g.out = name_tensor(x, "adapter.out");
    ggml_set_output(g.out);
    g.graph = ggml_new_graph_custom(ctx, kAdapterNodes, false);
    if (g.graph == nullptr) {
        log_printf(TALVO_LOG_ERROR, "moonshine_streaming adapter: ggml_new_graph_custom failed");
        return r;
    }
    ggml_build_forward_expand(g.graph, g.pos_emb);
    ggml_build_forward_expand(g.graph, g.out);
    return g;
}

CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                  const KvCache& cache, int T) {
    // The cache's cross tensors must exist and T must equal the t_enc already recorded in the
    // cache.
    if (ctx == nullptr || T <= 0 || cache.k_cross == nullptr || T != cache.t_enc) {
        log_printf(TALVO_LOG_ERROR, "moonshine_streaming cross_kv: invalid arg (ctx=%p, T_enc=%d)",
                   static_cast<void*>(ctx), T);
        return {};
    }
    DecoderCacheView v = view(cache);
    // This path always fills a single sequence, whatever n_seq the cache holds.
    v.n_seq = 1;
    CrossKvGraph g =
        build_rotary_cross_kv_graph(ctx, decoder_spec(w, hp), v, T, 1, "dec.encoder_in_adapted");
    if (g.graph == nullptr) {
        log_printf(TALVO_LOG_ERROR, "moonshine_streaming cross_kv: ggml_new_graph_custom failed");
    }
    return g;
}

// Per decoder layer, it projects an F32 [dec_d_model, n_frames] input into cross-attention K and
// V, each flagged as output and stored in layer order in g.k and g.v.
CrossKvProjGraph build_cross_kv_proj_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                           int n_frames) {
    CrossKvProjGraph r;
    if (ctx == nullptr || n_frames <= 0) {
        log_printf(TALVO_LOG_ERROR,
                   "moonshine_streaming cross_kv_proj: invalid arg (ctx=%p, n_frames=%d)",
                   static_cast<void*>(ctx), n_frames);
        return r;
    }
    CrossKvProjGraph g;
    g.input =
        new_input(ctx, GGML_TYPE_F32, hp.dec_d_model, n_frames, "dec.encoder_in_adapted.proj");
    g.graph = ggml_new_graph_custom(ctx, kCrossKvNodes, false);
    if (g.graph == nullptr) {
        log_printf(TALVO_LOG_ERROR,
                   "moonshine_streaming cross_kv_proj: ggml_new_graph_custom failed");
        return r;
    }
    char name[64];
    for (size_t il = 0; il < w.dec_layers.size(); ++il) {
        std::snprintf(name, sizeof name, "xkv.proj.k.%zu", il);
        ggml_tensor* k = name_tensor(ggml_mul_mat(ctx, w.dec_layers[il].cross_k, g.input), name);
        std::snprintf(name, sizeof name, "xkv.proj.v.%zu", il);
        ggml_tensor* v = name_tensor(ggml_mul_mat(ctx, w.dec_layers[il].cross_v, g.input), name);
        ggml_set_output(k);
        ggml_set_output(v);
        ggml_build_forward_expand(g.graph, k);
        ggml_build_forward_expand(g.graph, v);
        g.k.push_back(k);
        g.v.push_back(v);
    }
    return g;
}

// Copies per-layer F32 [dd, T] inputs into the cache's cross K and V tensors, converting to the
// cache type through ggml_cpy. T may be less than the cache's t_enc but not more.
CrossKvCommitGraph build_cross_kv_commit_graph(ggml_context* ctx, const Hparams& hp,
                                               const KvCache& cache, int T) {
    CrossKvCommitGraph r;
    const bool ok = cache.k_cross != nullptr && cache.v_cross != nullptr;
    if (ctx == nullptr || T <= 0 || !ok || T > cache.t_enc) {
        log_printf(TALVO_LOG_ERROR,
                   "moonshine_streaming cross_kv_commit: invalid arg (ctx=%p, T_enc=%d, cache=%s)",
                   static_cast<void*>(ctx), T, ok ? "ok" : "null");
        return r;
    }
    CrossKvCommitGraph g;
    g.graph = ggml_new_graph_custom(ctx, kCrossKvNodes, false);
    if (g.graph == nullptr) {
        log_printf(TALVO_LOG_ERROR,
                   "moonshine_streaming cross_kv_commit: ggml_new_graph_custom failed");
        return r;
    }
    // Each layer's block holds dd*T elements, and its byte offset is computed from this T; e.g.
    // dd=4, T=3, 2-byte elements put layer 1 at 24 bytes, with rows dd*es bytes apart.
    const int64_t dd = hp.dec_d_model, block = dd * T;
    const size_t es = ggml_element_size(cache.k_cross);
    char name[64];
    for (int il = 0; il < hp.dec_n_layers; ++il) {
        const size_t off = static_cast<size_t>(il) * static_cast<size_t>(block) * es;
        std::snprintf(name, sizeof name, "xkv.commit.k_in.%d", il);
        ggml_tensor* k = new_input(ctx, GGML_TYPE_F32, dd, T, name);
        std::snprintf(name, sizeof name, "xkv.commit.v_in.%d", il);
        ggml_tensor* v = new_input(ctx, GGML_TYPE_F32, dd, T, name);
        ggml_build_forward_expand(
            g.graph, ggml_cpy(ctx, k, ggml_view_2d(ctx, cache.k_cross, dd, T, dd * es, off)));
        ggml_build_forward_expand(
            g.graph, ggml_cpy(ctx, v, ggml_view_2d(ctx, cache.v_cross, dd, T, dd * es, off)));
        g.k_in.push_back(k);
        g.v_in.push_back(v);
    }
    return g;
}

// No argument checks here: the full cache view keeps its own n_seq, and the input is named
// "dec.encoder_out".
CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                          const KvCache& cache, int T_max, int n_seq) {
    return build_rotary_cross_kv_graph(ctx, decoder_spec(w, hp), view(cache), T_max, n_seq,
                                       "dec.encoder_out");
}

// Packs weights and hyperparameters for the shared rotary decoder builders. Only the rotary_dims
// part of each head is rotated, and head_pad is the padded head size.
RotaryDecoderSpec decoder_spec(const Weights& w, const Hparams& hp) {
    RotaryDecoderSpec s;
    s.tag = kLogName;
    s.token_embd = w.token_embd;
    s.layers = &w.dec_layers;
    s.final_norm = w.dec_final_norm;
    s.head = w.lm_head;
    s.d = hp.dec_d_model;
    s.n_heads = hp.dec_n_heads;
    s.n_rot = rotary_dims(hp.dec_head_dim, hp.partial_rotary_factor);
    s.head_pad = padded_head_dim(hp.dec_head_dim, hp.pad_head_dim_to_multiple_of);
    s.theta = hp.rope_theta;
    return s;
}

// Single-sequence decoder pass over n_tokens after n_past cached positions; argmax and flash are
// passed through unchanged.
DecoderGraph build_decoder_kv_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                    const KvCache& cache, int n_tokens, int n_past, int T_enc,
                                    bool argmax, bool flash) {
    DecoderCacheView v = view(cache);
    v.n_seq = 1;
    return build_rotary_decoder_graph(ctx, decoder_spec(w, hp), v, n_tokens, n_past, T_enc, argmax,
                                      flash);
}

// The trailing width argument is ignored; the shared gated-SiLU feed-forward does the work.
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w, ggml_tensor* fc1_b,
                          ggml_tensor* fc2_w, ggml_tensor* fc2_b, int64_t) {
    return gated_silu_ffn(ctx, x, fc1_w, fc1_b, fc2_w, fc2_b);
}

// Batched step over n_seq sequences using the whole cache view; n_kv and T_max bound the self and
// cross rows.
StepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                   const KvCache& cache, int n_kv, int T_max, int n_seq,
                                   bool flash) {
    return build_rotary_step_graph_batched(ctx, decoder_spec(w, hp), view(cache), n_kv, T_max,
                                           n_seq, flash);
}

}  // namespace talvo::moonshine_streaming
