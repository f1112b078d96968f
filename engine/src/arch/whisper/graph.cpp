// whisper graph builders.
#include "arch/whisper/graph.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>

#include "dump.h"
#include "graph/ops.h"
#include "log.h"

namespace talvo::whisper {
namespace {

// ggml aborts when a context runs out of room for a graph; check first.
ggml_cgraph* new_graph(ggml_context* ctx, size_t nodes, const char* failure) {
    // A null failure string means a full context returns null without logging.
    const size_t need = ggml_graph_overhead_custom(nodes, false);
    if (ggml_get_mem_size(ctx) - ggml_used_mem(ctx) < need + ggml_tensor_overhead()) {
        if (failure != nullptr) log_printf(TALVO_LOG_ERROR, "%s", failure);
        return nullptr;
    }
    return ggml_new_graph_custom(ctx, nodes, false);
}

// Marked as input, so the scheduler gives the tensor a buffer that the caller fills after
// allocation.
ggml_tensor* input(ggml_context* ctx, ggml_type type, std::initializer_list<int64_t> shape,
                   const char* name) {
    const std::vector<int64_t> ne(shape);
    ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), ne.data());
    ggml_set_input(t);
    return name_tensor(t, name);
}

// ggml_mul_mat(w, x) yields {w.ne[1], x.ne[1]}, so x {in, T} becomes {out, T}. The bias broadcasts
// over T.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b) {
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// Pre-norm residual block: x + W2·gelu(W1·norm(x) + b1) + b2.
ggml_tensor* ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* nw, ggml_tensor* nb,
                 ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2) {
    ggml_tensor* h = layer_norm(ctx, x, nw, nb);
    h = ggml_gelu_erf(ctx, linear(ctx, w1, h, b1));
    return ggml_add(ctx, x, linear(ctx, w2, h, b2));
}

// {d, T} -> contiguous {d/h, T, h}.
ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* t, int64_t hd, int64_t h) {
    const int64_t T = t->ne[1];
    // Example: d 512, h 8, T 10 reshapes to {64, 8, 10} and permutes to {64, 10, 8}. ggml_cont
    // makes it contiguous for the attention kernels.
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, t, hd, h, T), 0, 2, 1, 3));
}

// q {d/h, Tq, h}, k and v {d/h, Tk, h} (views allowed), F16 mask or null
// -> {d, Tq}.
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                    ggml_tensor* mask, int64_t d, bool flash) {
    const int64_t hd = q->ne[0];
    const int64_t Tq = q->ne[1];
    // hd 64 gives scale 0.125.
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    if (flash) {
        // The flash kernel returns {hd, h, Tq}, so reshaping to {d, Tq} places the heads side by
        // side in each column.
        ggml_tensor* o = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
        return ggml_reshape_2d(ctx, o, d, Tq);
    }
    // Non-flash path: kq is {Tk, Tq, h}, and softmax over keys applies the scale and mask. v is
    // transposed to {Tk, hd, h} for the product, and the result {hd, Tq, h} is permuted to {hd, h,
    // Tq} to match the flash layout.
    ggml_tensor* kq = ggml_mul_mat(ctx, k, q);
    kq = ggml_soft_max_ext(ctx, kq, mask, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));
    ggml_tensor* o = ggml_mul_mat(ctx, vt, kq);
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));
    return ggml_reshape_2d(ctx, o, d, Tq);
}

// Cross rows per layer of the single-form cache.
int64_t cross_rows(const KvCache& kv, int T_enc) {
    // A zero n_audio_cap falls back to T_enc rows per layer.
    return kv.n_audio_cap > 0 ? kv.n_audio_cap : T_enc;
}

// Whether the cache holds L layers of the given rows and sequences; views
// beyond a tensor abort the process.
bool cache_holds(const ggml_tensor* t, int64_t rows, int64_t d, int64_t layers, int64_t n_seq) {
    // Compares element counts only. rows < 1 or a null tensor fails the check.
    return t != nullptr && rows >= 1 && ggml_nelements(t) >= rows * d * layers * n_seq;
}

// Besides the sizes, the encoded frames must fit in the cross rows per layer.
bool single_cache_ok(const KvCache& kv, const Hparams& hp, int T_enc) {
    const int64_t D = hp.dec_d_model, L = hp.dec_n_layers;
    return cache_holds(kv.k_self, kv.n_ctx, D, L, 1) && cache_holds(kv.v_self, kv.n_ctx, D, L, 1) &&
           cache_holds(kv.k_cross, cross_rows(kv, T_enc), D, L, 1) &&
           cache_holds(kv.v_cross, cross_rows(kv, T_enc), D, L, 1) &&
           T_enc <= cross_rows(kv, T_enc);
}

// One layer's block of a cache tensor as {d/h, rows, h} (row stride D).
ggml_tensor* head_view(ggml_context* ctx, ggml_tensor* cache, int64_t D, int64_t hd, int64_t h,
                       int64_t rows, int64_t block_rows, int layer) {
    // Strides are D*es per cache row and hd*es per head within a row. The offset skips
    // layer*block_rows rows. Example: with n_ctx 448, layer 2 starts at element 2*448*D.
    const size_t es = ggml_element_size(cache);
    return ggml_view_3d(ctx, cache, hd, rows, h, D * es, hd * es,
                        static_cast<size_t>(layer) * block_rows * D * es);
}

ggml_tensor* embed(ggml_context* ctx, const Weights& w, ggml_tensor* ids, ggml_tensor* pos) {
    return ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, ids),
                    ggml_get_rows(ctx, w.dec_pos_emb, pos));
}

// The self-attention projections of a decoder layer (no k bias).
struct SelfQkv {
    ggml_tensor* q;
    ggml_tensor* k;
    ggml_tensor* v;
};

// Order is q, k, v. Only q and v get a bias.
SelfQkv self_qkv(ggml_context* ctx, const DecoderLayerWeights& l, ggml_tensor* hn) {
    return {linear(ctx, l.self_q_w, hn, l.self_q_b), ggml_mul_mat(ctx, l.self_k_w, hn),
            linear(ctx, l.self_v_w, hn, l.self_v_b)};
}

}  // namespace

ggml_tensor* attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* source, ggml_tensor* mask,
                       ggml_tensor* wq, ggml_tensor* bq, ggml_tensor* wk, ggml_tensor* wv,
                       ggml_tensor* bv, ggml_tensor* wo, ggml_tensor* bo, int n_head, int d_model,
                       bool flash) {
    // A null source gives self-attention over x. K and V are computed in the graph on every call,
    // unlike attention_kv.
    ggml_tensor* src = source != nullptr ? source : x;
    const int64_t hd = d_model / n_head;
    ggml_tensor* q = split_heads(ctx, linear(ctx, wq, x, bq), hd, n_head);
    ggml_tensor* k = split_heads(ctx, ggml_mul_mat(ctx, wk, src), hd, n_head);
    ggml_tensor* v = split_heads(ctx, linear(ctx, wv, src, bv), hd, n_head);
    return linear(ctx, wo, attend(ctx, q, k, v, mask, d_model, flash), bo);
}

// Cross-attention over precomputed cache rows, so no K/V projection is done here. All R rows are
// attended, and cross_mask hides rows at and past T_enc when R > T_enc.
ggml_tensor* attention_kv(ggml_context* ctx, ggml_tensor* x, const KvCache& kv,
                          ggml_tensor* cross_mask, ggml_tensor* wq, ggml_tensor* bq,
                          ggml_tensor* wo, ggml_tensor* bo, int n_head, int d_model, int layer,
                          int T_enc, bool flash) {
    const int64_t hd = d_model / n_head;
    const int64_t R = cross_rows(kv, T_enc);
    ggml_tensor* q = split_heads(ctx, linear(ctx, wq, x, bq), hd, n_head);
    ggml_tensor* k = head_view(ctx, kv.k_cross, d_model, hd, n_head, R, R, layer);
    ggml_tensor* v = head_view(ctx, kv.v_cross, d_model, hd, n_head, R, R, layer);
    return linear(ctx, wo, attend(ctx, q, k, v, cross_mask, d_model, flash), bo);
}

namespace {

// A decoder layer over the single-form cache once its new keys and values are
// written: self-attention over `window` cache rows, cross-attention over the
// cache, the feed-forward block.
ggml_tensor* cached_layer_rest(ggml_context* ctx, ggml_tensor* x, ggml_tensor* q,
                               const DecoderLayerWeights& l, const KvCache& kv, int64_t window,
                               ggml_tensor* self_mask, ggml_tensor* cross_mask, int h, int64_t D,
                               int layer, int T_enc, bool flash) {
    const int64_t hd = D / h;
    // Views the first `window` rows of this layer's self block, whose block size is n_ctx rows.
    // Rows past the filled ones hold older data and depend on self_mask to stay hidden.
    ggml_tensor* K = head_view(ctx, kv.k_self, D, hd, h, window, kv.n_ctx, layer);
    ggml_tensor* V = head_view(ctx, kv.v_self, D, hd, h, window, kv.n_ctx, layer);
    ggml_tensor* a = attend(ctx, split_heads(ctx, q, hd, h), K, V, self_mask, D, flash);
    // Self-attention output projection, added back to the residual stream.
    x = ggml_add(ctx, x, linear(ctx, l.self_out_w, a, l.self_out_b));
    ggml_tensor* hn = layer_norm(ctx, x, l.norm_cross_w, l.norm_cross_b);
    x = ggml_add(ctx, x,
                 attention_kv(ctx, hn, kv, cross_mask, l.cross_q_w, l.cross_q_b, l.cross_out_w,
                              l.cross_out_b, h, static_cast<int>(D), layer, T_enc, flash));
    return ffn(ctx, x, l.norm_ffn_w, l.norm_ffn_b, l.fc1_w, l.fc1_b, l.fc2_w, l.fc2_b);
}

}  // namespace

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 int n_mel_frames, bool flash) {
    EncoderGraph r;
    // Each check returns r with a null graph, which callers test.
    if (ctx == nullptr || n_mel_frames < 1) {
        log_printf(TALVO_LOG_ERROR, "whisper encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                   static_cast<void*>(ctx), n_mel_frames);
        return r;
    }
    // The second convolution has stride 2, so the frame count must be even. Example: 3000 mel
    // frames give T_enc 1500.
    if (n_mel_frames % 2 != 0) {
        log_printf(TALVO_LOG_ERROR,
                   "whisper encoder: n_mel_frames=%d must be even (stride-2 conv2 would produce "
                   "fractional T_enc)",
                   n_mel_frames);
        return r;
    }
    const int T_enc = n_mel_frames / 2;
    if (T_enc > hp.enc_max_source_positions) {
        log_printf(TALVO_LOG_ERROR, "whisper encoder: T_enc=%d exceeds max_source_positions=%d",
                   T_enc, hp.enc_max_source_positions);
        return r;
    }
    const int64_t D = hp.enc_d_model, M = hp.enc_num_mel_bins;
    const int h = hp.enc_n_heads;

    ggml_tensor* mel = mark_dump_output(input(ctx, GGML_TYPE_F32, {M, n_mel_frames}, "enc.mel.in"));

    // The mel {M, frames} is transposed into a contiguous {frames, M} copy before the first
    // convolution.
    ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, mel));
    x = conv1d(ctx, w.conv0_w, x, 1, 1, 1);
    // The bias is reshaped to {1, D, 1, 1} so it broadcasts over time.
    x = ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_4d(ctx, w.conv0_b, 1, D, 1, 1)));
    ggml_tensor* conv1 = ggml_cont(ctx, ggml_transpose(ctx, x));
    conv1 = mark_dump_output(
        name_tensor(ggml_reshape_2d(ctx, conv1, D, n_mel_frames), "enc.conv1.out"));

    x = ggml_cont(ctx, ggml_transpose(ctx, conv1));
    // Stride argument 2 halves the time axis to T_enc.
    x = conv1d(ctx, w.conv1_w, x, 2, 1, 1);
    x = ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_4d(ctx, w.conv1_b, 1, D, 1, 1)));
    ggml_tensor* conv2 = ggml_cont(ctx, ggml_transpose(ctx, x));
    conv2 = mark_dump_output(name_tensor(ggml_reshape_2d(ctx, conv2, D, T_enc), "enc.conv2.out"));

    ggml_tensor* pos = w.enc_pos_emb;
    // The full table is used when lengths match. Otherwise the view takes the first T_enc rows,
    // keeping the row stride of the table.
    if (T_enc != hp.enc_max_source_positions) {
        pos = ggml_view_2d(ctx, w.enc_pos_emb, D, T_enc, w.enc_pos_emb->nb[1], 0);
        mark_dump_output(name_tensor(pos, "enc.pos_emb"));
    }
    ggml_tensor* emb = mark_dump_output(name_tensor(ggml_add(ctx, conv2, pos), "enc.embed.out"));

    x = emb;
    std::vector<ggml_tensor*> blocks;
    char name[64];
    for (size_t il = 0; il < w.enc_layers.size(); ++il) {
        const EncoderLayerWeights& l = w.enc_layers[il];
        ggml_tensor* hn = layer_norm(ctx, x, l.norm_attn_w, l.norm_attn_b);
        // Pre-norm self-attention over all frames, with no mask.
        x = ggml_add(
            ctx, x,
            attention(ctx, hn, nullptr, nullptr, l.attn_q_w, l.attn_q_b, l.attn_k_w, l.attn_v_w,
                      l.attn_v_b, l.attn_out_w, l.attn_out_b, h, static_cast<int>(D), flash));
        x = ffn(ctx, x, l.norm_ffn_w, l.norm_ffn_b, l.fc1_w, l.fc1_b, l.fc2_w, l.fc2_b);
        std::snprintf(name, sizeof name, "enc.block.%zu.out", il);
        blocks.push_back(mark_dump_output(name_tensor(x, name)));
    }
    ggml_tensor* out = layer_norm(ctx, x, w.enc_final_norm_w, w.enc_final_norm_b);
    out = mark_dump_output(name_tensor(out, "enc.final"));
    ggml_set_output(out);

    // The result fields are filled even if the graph cannot be created, but r.graph then stays
    // null.
    ggml_cgraph* gf =
        new_graph(ctx, kEncoderGraphNodes, "whisper encoder: ggml_new_graph_custom failed");
    r.mel_in = mel;
    r.out = out;
    r.mel = mel;
    r.conv1 = conv1;
    r.conv2 = conv2;
    r.pos_emb = pos;
    r.embed = emb;
    r.first_block = blocks.empty() ? nullptr : blocks.front();
    r.last_block = blocks.empty() ? nullptr : blocks.back();
    r.final_norm = out;
    r.blocks = std::move(blocks);
    if (gf == nullptr) return r;
    // Expanding from the final norm pulls in the whole encoder chain.
    ggml_build_forward_expand(gf, out);
    r.graph = gf;
    return r;
}

// Full decoder over seq_len tokens with no cache: self-attention is recomputed over every token,
// and cross K/V come from the encoder_out input on every call.
DecoderGraph build_decoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 int seq_len, int T_enc, bool flash) {
    DecoderGraph r;
    if (ctx == nullptr || seq_len < 1 || T_enc < 1) {
        log_printf(TALVO_LOG_ERROR, "whisper decoder: invalid arg (ctx=%p, seq_len=%d, T_enc=%d)",
                   static_cast<void*>(ctx), seq_len, T_enc);
        return r;
    }
    if (seq_len > hp.dec_max_target_positions) {
        log_printf(TALVO_LOG_ERROR, "whisper decoder: seq_len=%d exceeds max_target_positions=%d",
                   seq_len, hp.dec_max_target_positions);
        return r;
    }
    const int64_t D = hp.dec_d_model;
    const int h = hp.dec_n_heads;
    r.token_ids = input(ctx, GGML_TYPE_I32, {seq_len}, "dec.token_ids");
    r.encoder_out = input(ctx, GGML_TYPE_F32, {D, T_enc}, "dec.encoder_out");
    ggml_tensor* mask = nullptr;
    // A single token attends only to itself, so no causal mask is made.
    if (seq_len >= 2) {
        r.causal_mask = input(ctx, GGML_TYPE_F32, {seq_len, seq_len}, "dec.causal_mask");
        // The mask is uploaded as F32 and cast to F16 inside the graph for the attention ops.
        mask = ggml_cast(ctx, r.causal_mask, GGML_TYPE_F16);
    }

    r.token_emb = mark_dump_output(
        name_tensor(ggml_get_rows(ctx, w.token_embd, r.token_ids), "dec.token_emb"));
    r.pos_emb = w.dec_pos_emb;
    if (seq_len != hp.dec_max_target_positions) {
        r.pos_emb = ggml_view_2d(ctx, w.dec_pos_emb, D, seq_len, w.dec_pos_emb->nb[1], 0);
        mark_dump_output(name_tensor(r.pos_emb, "dec.pos_emb"));
    }
    r.embed_sum =
        mark_dump_output(name_tensor(ggml_add(ctx, r.token_emb, r.pos_emb), "dec.embed_sum"));

    ggml_tensor* x = r.embed_sum;
    char name[64];
    for (size_t il = 0; il < w.dec_layers.size(); ++il) {
        const DecoderLayerWeights& l = w.dec_layers[il];
        ggml_tensor* hn = layer_norm(ctx, x, l.norm_self_w, l.norm_self_b);
        x = ggml_add(
            ctx, x,
            attention(ctx, hn, nullptr, mask, l.self_q_w, l.self_q_b, l.self_k_w, l.self_v_w,
                      l.self_v_b, l.self_out_w, l.self_out_b, h, static_cast<int>(D), flash));
        hn = layer_norm(ctx, x, l.norm_cross_w, l.norm_cross_b);
        x = ggml_add(ctx, x,
                     attention(ctx, hn, r.encoder_out, nullptr, l.cross_q_w, l.cross_q_b,
                               l.cross_k_w, l.cross_v_w, l.cross_v_b, l.cross_out_w, l.cross_out_b,
                               h, static_cast<int>(D), flash));
        x = ffn(ctx, x, l.norm_ffn_w, l.norm_ffn_b, l.fc1_w, l.fc1_b, l.fc2_w, l.fc2_b);
        std::snprintf(name, sizeof name, "dec.block.%zu.out", il);
        r.blocks.push_back(mark_dump_output(name_tensor(x, name)));
    }
    r.before_head = mark_dump_output(name_tensor(
        layer_norm(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b), "dec.out_before_head"));
    // Multiplying by the token embedding matrix gives logits {V, seq_len}, one column per
    // position.
    r.logits_raw = mark_dump_output(
        name_tensor(ggml_mul_mat(ctx, w.token_embd, r.before_head), "dec.logits_raw"));
    // Read back by callers: an output keeps the in-place softmax off its memory.
    ggml_set_output(r.logits_raw);
    // Log-softmax per position, so r.logits holds log-probabilities.
    r.logits = mark_dump_output(
        name_tensor(ggml_log(ctx, ggml_soft_max(ctx, r.logits_raw)), "dec.logits"));
    ggml_set_output(r.logits);
    r.out = r.logits;

    ggml_cgraph* gf =
        new_graph(ctx, kDecoderGraphNodes, "whisper decoder: ggml_new_graph_custom failed");
    if (gf == nullptr) return r;
    ggml_build_forward_expand(gf, r.out);
    r.graph = gf;
    return r;
}

// Fills the cross cache: for each layer, K and V of the first T_enc encoder frames go to the start
// of that layer's R-row block. Rows T_enc..R-1 keep their previous contents and are hidden by the
// cross masks. Example: D 512 and R 1536 put layer 1 at element 786432.
DecoderGraph build_cross_kv_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                  const KvCache& kv, ggml_tensor* encoder_out, int T_enc) {
    DecoderGraph r;
    if (ctx == nullptr || encoder_out == nullptr || T_enc < 1 ||
        encoder_out->ne[0] != hp.dec_d_model || encoder_out->ne[1] < T_enc ||
        !single_cache_ok(kv, hp, T_enc)) {
        log_printf(TALVO_LOG_ERROR,
                   "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
                   static_cast<void*>(ctx), static_cast<void*>(encoder_out), T_enc);
        return r;
    }
    const int64_t D = hp.dec_d_model;
    const int64_t R = cross_rows(kv, T_enc);
    // Viewing only the first T_enc frames lets a wider encoder buffer be used unchanged.
    ggml_tensor* x = ggml_view_2d(ctx, encoder_out, D, T_enc, encoder_out->nb[1], 0);
    r.encoder_out = name_tensor(x, "dec.encoder_out");
    ggml_cgraph* gf =
        new_graph(ctx, kCrossGraphNodes, "whisper cross_kv: ggml_new_graph_custom failed");
    if (gf == nullptr) return r;
    const size_t es = ggml_element_size(kv.k_cross);
    for (size_t il = 0; il < w.dec_layers.size(); ++il) {
        const DecoderLayerWeights& l = w.dec_layers[il];
        ggml_tensor* k = ggml_mul_mat(ctx, l.cross_k_w, x);
        ggml_tensor* v = linear(ctx, l.cross_v_w, x, l.cross_v_b);
        const size_t off = il * static_cast<size_t>(D * R) * es;
        // The copies are the only roots of this graph, so r carries no logits and no output.
        ggml_build_forward_expand(gf,
                                  ggml_cpy(ctx, k, ggml_view_1d(ctx, kv.k_cross, D * T_enc, off)));
        ggml_build_forward_expand(gf,
                                  ggml_cpy(ctx, v, ggml_view_1d(ctx, kv.v_cross, D * T_enc, off)));
    }
    r.graph = gf;
    return r;
}

// Decoder pass over the single-form cache. It writes n_tokens new K/V rows starting at row n_past
// in each layer, then attends over A rows of the layer's self block.
DecoderGraph build_decoder_kv_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                    const KvCache& kv, int n_tokens, int n_past, int T_enc, int pad,
                                    bool raw_logits, bool flash) {
    DecoderGraph r;
    if (ctx == nullptr || n_tokens < 1 || T_enc < 1 || n_past < 0 ||
        !single_cache_ok(kv, hp, T_enc)) {
        log_printf(TALVO_LOG_ERROR,
                   "whisper decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                   static_cast<void*>(ctx), n_tokens, T_enc);
        return r;
    }
    const int n_kv = n_past + n_tokens;
    if (n_kv > kv.n_ctx) {
        log_printf(TALVO_LOG_ERROR, "whisper decoder_kv: n_kv=%d exceeds n_ctx=%d", n_kv, kv.n_ctx);
        return r;
    }
    int A = n_kv;
    if (pad >= 2) {
        // Rounds up to a multiple of pad, with at least pad and at most n_ctx rows. Examples with
        // pad 32: n_kv 1 gives 32, n_kv 33 gives 64, and n_ctx 448 with n_kv 440 gives 448.
        const int rounded = (n_kv + pad - 1) / pad * pad;
        A = std::min(std::max(pad, rounded), kv.n_ctx);
    }
    const int64_t D = hp.dec_d_model;
    const int h = hp.dec_n_heads;
    const int64_t R = cross_rows(kv, T_enc);
    const bool first = n_past == 0;
    // Dump marks and the inspection fields are set only on the prompt pass, where n_past is 0.
    auto dump = [first](ggml_tensor* t) { return first ? mark_dump_output(t) : t; };

    r.token_ids = input(ctx, GGML_TYPE_I32, {n_tokens}, "dec.token_ids");
    ggml_tensor* pos_ids = input(ctx, GGML_TYPE_I32, {n_tokens}, "dec.pos_ids");
    ggml_tensor* self_mask = nullptr;
    // A mask is needed for causality among several tokens or to hide padded rows. One token with A
    // == n_kv sees every attended row.
    if (n_tokens > 1 || A > n_kv) {
        r.causal_mask = input(ctx, GGML_TYPE_F32, {A, n_tokens}, "dec.causal_mask");
        self_mask = ggml_cast(ctx, r.causal_mask, GGML_TYPE_F16);
    }
    ggml_tensor* cross_mask = nullptr;
    // A cross mask exists only when the cache has more rows than encoded frames.
    if (T_enc < R) {
        r.cross_mask = input(ctx, GGML_TYPE_F32, {R, n_tokens}, "dec.cross_mask");
        cross_mask = ggml_cast(ctx, r.cross_mask, GGML_TYPE_F16);
    }

    ggml_tensor* tok =
        dump(name_tensor(ggml_get_rows(ctx, w.token_embd, r.token_ids), "dec.token_emb"));
    // Positions come from the pos_ids input through get_rows, so a pass can start at any n_past,
    // unlike the fixed view in build_decoder_graph.
    ggml_tensor* pos = dump(name_tensor(ggml_get_rows(ctx, w.dec_pos_emb, pos_ids), "dec.pos_emb"));
    ggml_tensor* sum = dump(name_tensor(ggml_add(ctx, tok, pos), "dec.embed_sum"));
    if (first) {
        r.token_emb = tok;
        r.pos_emb = pos;
        r.embed_sum = sum;
    }

    ggml_cgraph* gf =
        new_graph(ctx, kDecoderGraphNodes, "whisper decoder_kv: ggml_new_graph_custom failed");
    if (gf == nullptr) return r;

    const size_t es = ggml_element_size(kv.k_self);
    ggml_tensor* x = sum;
    char name[64];
    for (size_t il = 0; il < w.dec_layers.size(); ++il) {
        const DecoderLayerWeights& l = w.dec_layers[il];
        const int layer = static_cast<int>(il);
        const SelfQkv p = self_qkv(ctx, l, layer_norm(ctx, x, l.norm_self_w, l.norm_self_b));
        // The offset is in bytes: (layer*n_ctx + n_past) rows of D elements. Example: n_ctx 448,
        // n_past 10, layer 1 gives 458*D elements.
        const size_t off = (il * static_cast<size_t>(kv.n_ctx) + n_past) * D * es;
        // The copies enter the graph before the nodes of cached_layer_rest, which read the same
        // rows through views.
        ggml_build_forward_expand(
            gf, ggml_cpy(ctx, p.k, ggml_view_1d(ctx, kv.k_self, D * n_tokens, off)));
        ggml_build_forward_expand(
            gf, ggml_cpy(ctx, p.v, ggml_view_1d(ctx, kv.v_self, D * n_tokens, off)));
        x = cached_layer_rest(ctx, x, p.q, l, kv, A, self_mask, cross_mask, h, D, layer, T_enc,
                              flash);
        std::snprintf(name, sizeof name, "dec.block.%zu.out", il);
        x = dump(name_tensor(x, name));
        if (first) r.blocks.push_back(x);
    }
    ggml_tensor* before = dump(name_tensor(
        layer_norm(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b), "dec.out_before_head"));
    ggml_tensor* raw = dump(name_tensor(ggml_mul_mat(ctx, w.token_embd, before), "dec.logits_raw"));
    // Read back by callers: an output keeps the in-place softmax off its memory.
    ggml_set_output(raw);
    r.logits_raw = raw;
    if (first) r.before_head = before;
    r.out = raw;
    // Step callers ask for raw logits and skip the log-softmax nodes.
    if (!raw_logits) {
        r.logits = dump(name_tensor(ggml_log(ctx, ggml_soft_max(ctx, raw)), "dec.logits"));
        ggml_set_output(r.logits);
        r.out = r.logits;
    }
    ggml_build_forward_expand(gf, r.out);
    r.graph = gf;
    return r;
}

// A one-token graph of fixed shape, reused for every step. The write row comes from the kv_idx
// input through set_rows instead of an offset fixed when the graph is built, so the same graph
// stays valid as n_past grows.
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                           const KvCache& kv, int max_n_kv, int T_enc, bool flash) {
    StepGraph r;
    r.n_kv = max_n_kv;
    if (ctx == nullptr || max_n_kv < 1 || T_enc < 1 || !single_cache_ok(kv, hp, T_enc)) {
        log_printf(TALVO_LOG_ERROR, "whisper step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv,
                   T_enc);
        return r;
    }
    if (max_n_kv > kv.n_ctx) {
        log_printf(TALVO_LOG_ERROR, "whisper step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv,
                   kv.n_ctx);
        return r;
    }
    const int64_t D = hp.dec_d_model;
    const int h = hp.dec_n_heads;
    const int64_t R = cross_rows(kv, T_enc);

    r.token_ids = input(ctx, GGML_TYPE_I32, {1}, "step.token_id");
    r.pos_ids = input(ctx, GGML_TYPE_I32, {1}, "step.pos_id");
    r.kv_idx = input(ctx, GGML_TYPE_I64, {1}, "step.kv_idx");
    // This mask is created as F16 and uploaded directly by the caller, with no cast in the graph.
    r.self_mask = input(ctx, GGML_TYPE_F16, {max_n_kv, 1}, "step.mask");
    ggml_tensor* cross_mask = nullptr;
    if (T_enc < R) {
        r.cross_mask = input(ctx, GGML_TYPE_F32, {R, 1}, "step.cross_mask");
        // Uploaded once for many computes: an output keeps the allocator from
        // reusing its memory within the graph.
        ggml_set_output(r.cross_mask);
        cross_mask = ggml_cast(ctx, r.cross_mask, GGML_TYPE_F16);
    }
    ggml_cgraph* gf =
        new_graph(ctx, kDecoderGraphNodes, "whisper step: ggml_new_graph_custom failed");
    if (gf == nullptr) return r;

    const size_t es = ggml_element_size(kv.k_self);
    ggml_tensor* x = embed(ctx, w, r.token_ids, r.pos_ids);
    for (size_t il = 0; il < w.dec_layers.size(); ++il) {
        const DecoderLayerWeights& l = w.dec_layers[il];
        const int layer = static_cast<int>(il);
        const SelfQkv p = self_qkv(ctx, l, layer_norm(ctx, x, l.norm_self_w, l.norm_self_b));
        const size_t off = il * static_cast<size_t>(kv.n_ctx) * D * es;
        // Views the whole layer block {D, n_ctx}. set_rows then writes the single new row at index
        // kv_idx.
        ggml_tensor* kb = ggml_view_2d(ctx, kv.k_self, D, kv.n_ctx, D * es, off);
        ggml_tensor* vb = ggml_view_2d(ctx, kv.v_self, D, kv.n_ctx, D * es, off);
        ggml_build_forward_expand(
            gf, ggml_set_rows(ctx, kb, ggml_reshape_2d(ctx, p.k, D, 1), r.kv_idx));
        ggml_build_forward_expand(
            gf, ggml_set_rows(ctx, vb, ggml_reshape_2d(ctx, p.v, D, 1), r.kv_idx));
        // Attends over all max_n_kv rows every step. self_mask decides which rows count.
        x = cached_layer_rest(ctx, x, p.q, l, kv, max_n_kv, r.self_mask, cross_mask, h, D, layer,
                              T_enc, flash);
    }
    x = layer_norm(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b);
    r.logits_raw = name_tensor(ggml_mul_mat(ctx, w.token_embd, x), "step.logits_raw");
    ggml_set_output(r.logits_raw);
    ggml_build_forward_expand(gf, r.logits_raw);
    r.graph = gf;
    return r;
}

// Batched cross fill. encoder_out is an input {D, T_max, n_seq}, and each layer block holds n_seq
// groups of T_max rows with no rounding.
DecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                          const KvCache& kv, int T_max, int n_seq) {
    DecoderGraph r;
    const int64_t D = hp.dec_d_model, L = hp.dec_n_layers;
    if (ctx == nullptr || T_max < 1 || n_seq < 1 || !cache_holds(kv.k_cross, T_max, D, L, n_seq) ||
        !cache_holds(kv.v_cross, T_max, D, L, n_seq)) {
        return r;
    }
    r.encoder_out = input(ctx, GGML_TYPE_F32, {D, T_max, n_seq}, "dec.encoder_out");
    ggml_cgraph* gf = new_graph(ctx, kDecoderGraphNodes, nullptr);
    if (gf == nullptr) return r;
    const size_t es = ggml_element_size(kv.k_cross);
    for (size_t il = 0; il < w.dec_layers.size(); ++il) {
        const DecoderLayerWeights& l = w.dec_layers[il];
        ggml_tensor* k = ggml_mul_mat(ctx, l.cross_k_w, r.encoder_out);
        ggml_tensor* v = linear(ctx, l.cross_v_w, r.encoder_out, l.cross_v_b);
        // The layer offset is il*n_seq*T_max rows of D elements, matching the batched cross index
        // in the cache layout.
        const size_t off = il * static_cast<size_t>(D * T_max * n_seq) * es;
        ggml_tensor* kd =
            ggml_view_3d(ctx, kv.k_cross, D, T_max, n_seq, D * es, T_max * D * es, off);
        ggml_tensor* vd =
            ggml_view_3d(ctx, kv.v_cross, D, T_max, n_seq, D * es, T_max * D * es, off);
        ggml_build_forward_expand(gf, ggml_cpy(ctx, k, kd));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, v, vd));
    }
    r.graph = gf;
    return r;
}

// Batched one-token step for n_seq sequences at once, on the flash path only. Each sequence has
// its own token, position, write row, self mask and cross mask.
StepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                   const KvCache& kv, int n_kv, int T_max, int n_seq, bool flash) {
    StepGraph r;
    r.n_kv = n_kv;
    r.n_seq = n_seq;
    const int64_t D = hp.dec_d_model, L = hp.dec_n_layers;
    if (ctx == nullptr || n_kv < 1 || T_max < 1 || n_seq < 1) return r;
    if (!flash) {
        log_printf(TALVO_LOG_ERROR, "whisper step(batched): requires flash path");
        return r;
    }
    const int64_t C = kv.n_ctx;
    if (n_kv > C || !cache_holds(kv.k_self, C, D, L, n_seq) ||
        !cache_holds(kv.v_self, C, D, L, n_seq) || !cache_holds(kv.k_cross, T_max, D, L, n_seq) ||
        !cache_holds(kv.v_cross, T_max, D, L, n_seq)) {
        return r;
    }
    const int h = hp.dec_n_heads;
    const int64_t hd = D / h;
    r.token_ids = input(ctx, GGML_TYPE_I32, {n_seq}, "step.token_ids");
    r.pos_ids = input(ctx, GGML_TYPE_I32, {n_seq}, "step.pos_ids");
    // Shape {1, n_seq}: one target row for each sequence's self block.
    r.kv_idx = input(ctx, GGML_TYPE_I64, {1, n_seq}, "step.kv_idx");
    // The mask carries one row per sequence in dimension 3 and broadcasts over heads.
    r.self_mask = input(ctx, GGML_TYPE_F16, {n_kv, 1, 1, n_seq}, "step.self_mask");
    r.cross_mask = input(ctx, GGML_TYPE_F16, {T_max, 1, 1, n_seq}, "step.cross_mask");
    ggml_set_output(r.cross_mask);  // uploaded once for many computes
    ggml_cgraph* gf = new_graph(ctx, kBatchedStepGraphNodes, nullptr);
    if (gf == nullptr) return r;

    const size_t es = ggml_element_size(kv.k_self);
    const size_t esc = ggml_element_size(kv.k_cross);
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    // q {D, n_seq} -> {d/h, 1, h, n_seq}
    auto heads = [&](ggml_tensor* q) {
        ggml_tensor* t = ggml_reshape_4d(ctx, q, hd, h, n_seq, 1);
        // Reshaping to {hd, h, n_seq, 1} and permuting with (0, 2, 3, 1) gives {hd, 1, h, n_seq}:
        // one query row per head and sequence.
        return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 3, 1));
    };
    // One layer's rows of every sequence: {d/h, rows, h, n_seq}.
    auto view4 = [&](ggml_tensor* cache, int64_t rows, int64_t block, size_t esz,
                     size_t layer_off) {
        // Strides are D*esz per row, hd*esz per head, and block rows of D elements per sequence.
        return ggml_view_4d(ctx, cache, hd, rows, h, n_seq, D * esz, hd * esz, block * D * esz,
                            layer_off);
    };
    ggml_tensor* x = embed(ctx, w, r.token_ids, r.pos_ids);
    for (size_t il = 0; il < w.dec_layers.size(); ++il) {
        const DecoderLayerWeights& l = w.dec_layers[il];
        ggml_tensor* hn = layer_norm(ctx, x, l.norm_self_w, l.norm_self_b);
        ggml_tensor* q = linear(ctx, l.self_q_w, hn, l.self_q_b);
        ggml_tensor* k = ggml_mul_mat(ctx, l.self_k_w, hn);
        ggml_tensor* v = linear(ctx, l.self_v_w, hn, l.self_v_b);
        // This layer's self block starts after il*n_seq*C rows, and each sequence has C rows in
        // it.
        const size_t self_off = il * static_cast<size_t>(n_seq * C * D) * es;
        ggml_tensor* kb = ggml_view_3d(ctx, kv.k_self, D, C, n_seq, D * es, C * D * es, self_off);
        ggml_tensor* vb = ggml_view_3d(ctx, kv.v_self, D, C, n_seq, D * es, C * D * es, self_off);
        ggml_build_forward_expand(
            gf, ggml_set_rows(ctx, kb, ggml_reshape_3d(ctx, k, D, 1, n_seq), r.kv_idx));
        ggml_build_forward_expand(
            gf, ggml_set_rows(ctx, vb, ggml_reshape_3d(ctx, v, D, 1, n_seq), r.kv_idx));
        // The K/V views use the first n_kv rows of every sequence. The write row for each sequence
        // comes from kv_idx.
        ggml_tensor* K = view4(kv.k_self, n_kv, C, es, self_off);
        ggml_tensor* V = view4(kv.v_self, n_kv, C, es, self_off);
        ggml_tensor* a = ggml_flash_attn_ext(ctx, heads(q), K, V, r.self_mask, scale, 0.0f, 0.0f);
        a = ggml_reshape_2d(ctx, a, D, n_seq);
        x = ggml_add(ctx, x, linear(ctx, l.self_out_w, a, l.self_out_b));

        hn = layer_norm(ctx, x, l.norm_cross_w, l.norm_cross_b);
        q = linear(ctx, l.cross_q_w, hn, l.cross_q_b);
        const size_t cross_off = il * static_cast<size_t>(n_seq * T_max * D) * esc;
        // The cross rows of every sequence are all T_max rows, and cross_mask hides the unused
        // ones.
        K = view4(kv.k_cross, T_max, T_max, esc, cross_off);
        V = view4(kv.v_cross, T_max, T_max, esc, cross_off);
        a = ggml_flash_attn_ext(ctx, heads(q), K, V, r.cross_mask, scale, 0.0f, 0.0f);
        a = ggml_reshape_2d(ctx, a, D, n_seq);
        x = ggml_add(ctx, x, linear(ctx, l.cross_out_w, a, l.cross_out_b));
        x = ffn(ctx, x, l.norm_ffn_w, l.norm_ffn_b, l.fc1_w, l.fc1_b, l.fc2_w, l.fc2_b);
    }
    x = layer_norm(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b);
    // Logits are {V, n_seq}, one column per sequence.
    r.logits_raw = name_tensor(ggml_mul_mat(ctx, w.token_embd, x), "step.logits_raw_b");
    ggml_set_output(r.logits_raw);
    ggml_build_forward_expand(gf, r.logits_raw);
    r.graph = gf;
    return r;
}

}  // namespace talvo::whisper
