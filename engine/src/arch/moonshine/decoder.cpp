/*
 * Adapts moonshine's weights and hyper-parameters to the shared rotary decoder. decoder_spec
 * gathers the settings, including the output head tied to the token embedding, the rotary
 * dimension count and the padded head size. Each builder pairs that spec with a view of the
 * encoder-decoder cache. Single-run builders use single_view, whose cross rows follow the run's
 * encoder length. Batched builders use the full cross capacity and the cache's sequence count, and
 * require T_max to equal that capacity. The cache helpers forward to the shared encdec code under
 * this family's log name.
 */
#include "arch/moonshine/decoder.h"

#include "log.h"

namespace talvo::moonshine {
namespace {

// One sequence, cross rows packed by the run's own encoder length (a length
// beyond the capacity keeps the capacity, and the builders refuse it).
DecoderCacheView single_view(const KvCache& c, int T_enc) {
    DecoderCacheView v;
    v.k_self = c.k_self;
    v.v_self = c.v_self;
    v.k_cross = c.k_cross;
    v.v_cross = c.v_cross;
    v.n_ctx = c.n_ctx;
    // For example, with a capacity of 1500: T_enc 300 gives 300 rows, while T_enc 0 or 2000 gives
    // 1500.
    v.cross_rows = T_enc > 0 && T_enc <= c.t_enc ? T_enc : c.t_enc;
    v.n_seq = 1;
    return v;
}

DecoderCacheView batched_view(const KvCache& c) {
    // Batched rows always span the whole capacity, so every sequence's cross block has the same
    // stride.
    DecoderCacheView v = single_view(c, c.t_enc);
    v.n_seq = c.n_seq;
    return v;
}

// The single-run views index the buffer by the run's own length: it must fit.
bool fits(const KvCache& c, int T_enc) {
    // Also fails on an unallocated cache, since k_self is null there.
    return c.k_self != nullptr && T_enc > 0 && T_enc <= c.t_enc;
}

}  // namespace

bool kv_cache_init(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t cross_capacity,
                   int32_t d, int32_t n_layers, ggml_type type) {
    return encdec::kv_cache_init(cache, backend, n_ctx, cross_capacity, d, n_layers, type,
                                 kLogName);
}

bool kv_cache_init_batched(KvCache& cache, ggml_backend_t backend, int32_t n_ctx,
                           int32_t cross_capacity, int32_t d, int32_t n_layers, int32_t n_seq,
                           ggml_type type) {
    return encdec::kv_cache_init_batched(cache, backend, n_ctx, cross_capacity, d, n_layers, n_seq,
                                         type, kLogName);
}

void kv_cache_free(KvCache& cache) {
    encdec::kv_cache_free(cache);
    // Zeroing the capacity makes fits and the batched builders reject the freed cache.
    cache.t_enc = 0;
}

RotaryDecoderSpec decoder_spec(const Weights& w, const Hparams& hp) {
    RotaryDecoderSpec s;
    s.tag = kLogName;
    s.token_embd = w.token_embd;
    s.layers = &w.dec_layers;
    s.final_norm = w.dec_final_norm;
    // No separate output matrix: logits reuse the token embedding.
    s.head = w.token_embd;  // tied
    s.d = hp.dec_d_model;
    s.n_heads = hp.dec_n_heads;
    // Guards against zero heads; otherwise the integer head size is d / heads, for example 288 / 8
    // = 36.
    const int64_t hd = hp.dec_n_heads > 0 ? hp.dec_d_model / hp.dec_n_heads : 0;
    s.n_rot = rotary_dims(hd, hp.partial_rotary_factor);
    s.head_pad = padded_head_dim(hd, hp.pad_head_dim_to_multiple_of);
    s.theta = hp.rope_theta;
    return s;
}

CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                  const KvCache& cache, int T_enc) {
    // Only this single-run builder validates and logs; the decoder, step and cross-attention
    // builders pass their arguments straight through.
    if (ctx == nullptr || T_enc <= 0 || !fits(cache, T_enc)) {
        log_printf(TALVO_LOG_ERROR, "moonshine cross_kv: invalid arg (ctx=%p, T_enc=%d)",
                   static_cast<void*>(ctx), T_enc);
        return {};
    }
    CrossKvGraph g = build_rotary_cross_kv_graph(
        ctx, decoder_spec(w, hp), single_view(cache, T_enc), T_enc, 1, "dec.encoder_out");
    if (g.graph == nullptr) {
        log_printf(TALVO_LOG_ERROR, "moonshine cross_kv: ggml_new_graph_custom failed");
    }
    return g;
}

DecoderGraph build_decoder_kv_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                    const KvCache& cache, int n_tokens, int n_past, int T_enc,
                                    bool argmax, bool flash) {
    return build_rotary_decoder_graph(ctx, decoder_spec(w, hp), single_view(cache, T_enc), n_tokens,
                                      n_past, T_enc, argmax, flash);
}

ggml_tensor* cross_attention(ggml_context* ctx, const Weights& w, const Hparams& hp,
                             const KvCache& cache, ggml_tensor* x, int layer, int T_enc,
                             bool flash) {
    // One sequence and a null mask: every query sees all T_enc cross rows.
    return rotary_cross_attention(ctx, decoder_spec(w, hp), single_view(cache, T_enc),
                                  w.dec_layers[static_cast<size_t>(layer)], x, layer, T_enc, 1,
                                  nullptr, flash);
}

ggml_tensor* feed_forward(ggml_context* ctx, const DecoderLayerWeights& l, ggml_tensor* x) {
    return gated_silu_ffn(ctx, x, l.fc1_w, l.fc1_b, l.fc2_w, l.fc2_b);
}

StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                           const KvCache& cache, int max_n_kv, int T_enc, bool flash) {
    return build_rotary_step_graph(ctx, decoder_spec(w, hp), single_view(cache, T_enc), max_n_kv,
                                   T_enc, flash);
}

CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                          const KvCache& cache, int T_max, int n_seq) {
    // A mismatched length or an unallocated cache returns an empty graph without logging.
    if (cache.k_self == nullptr || T_max != cache.t_enc) return {};
    return build_rotary_cross_kv_graph(ctx, decoder_spec(w, hp), batched_view(cache), T_max, n_seq,
                                       "dec.encoder_out");
}

StepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                   const KvCache& cache, int n_kv, int T_max, int n_seq,
                                   bool flash) {
    // Same rule as the batched cross projection: T_max must equal the cache's cross capacity.
    if (cache.k_self == nullptr || T_max != cache.t_enc) return {};
    return build_rotary_step_graph_batched(ctx, decoder_spec(w, hp), batched_view(cache), n_kv,
                                           T_max, n_seq, flash);
}

}  // namespace talvo::moonshine
