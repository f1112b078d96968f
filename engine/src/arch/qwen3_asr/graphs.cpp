// qwen3_asr graphs and the host tables that feed them: the chunked encoder,
// the decoder prefill that puts the audio embeddings in the prompt, and the
// one-token step with its in-graph argmax.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "dump.h"
#include "graph/ops.h"
#include "log.h"

namespace talvo::qwen3_asr {
namespace {

// Creates a tensor whose rank is the length of shape, names it, and marks it as a graph input so
// the scheduler allocates it for upload.
ggml_tensor* input(ggml_context* ctx, ggml_type type, const char* name,
                   std::initializer_list<int64_t> shape) {
    ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(shape.size()), shape.begin());
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// w·x, passed through f32_if_f16 with w, plus an optional bias.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    ggml_tensor* y = f32_if_f16(ggml_mul_mat(ctx, w, x), w);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// chunk_plan's token counts assume three of these layers, each taking a length n to (n+1)/2. The
// bias is reshaped onto the channel axis so it broadcasts over width, height and batch.
ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    ggml_tensor* y = conv2d_f32_im2col(ctx, w, x, 2, 2, 1, 1, 1, 1);  // [W', H', C, N]
    y = ggml_add(ctx, y, ggml_reshape_4d(ctx, b, 1, 1, b->ne[0], 1));
    return ggml_gelu_erf(ctx, y);
}

ggml_tensor* rms_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

// Expands the output, then each tap (marked as an output while dumps are on).
void expand(ggml_cgraph* gf, ggml_tensor* out, std::initializer_list<ggml_tensor*> taps) {
    ggml_build_forward_expand(gf, out);
    for (ggml_tensor* t : taps) {
        if (t == nullptr) continue;
        mark_dump_output(t);
        ggml_build_forward_expand(gf, t);
    }
}

}  // namespace

// Splits n_frames into chunks of 2*n_window frames, the last possibly shorter, and counts tokens
// after three halvings. Example: n_window 50 and 250 frames give chunk_len 100, 3 chunks and
// last_len 50. A full chunk yields 13 tokens (100, 50, 25, 13), the last 7 (50, 25, 13, 7), so
// padded is 39 and valid 33.
ChunkPlan chunk_plan(int32_t n_frames, const Hparams& hp) {
    ChunkPlan p;
    p.n_frames = n_frames;
    p.chunk_len = 2 * hp.n_window;
    // Empty input or no window leaves the counts at their defaults, so n_chunks is not positive.
    if (n_frames <= 0 || hp.n_window <= 0) return p;
    p.n_chunks = (n_frames + p.chunk_len - 1) / p.chunk_len;
    p.last_len = n_frames - (p.n_chunks - 1) * p.chunk_len;
    // n_window is half a chunk, so two more halvings here equal three halvings of chunk_len.
    p.tokens_per_chunk = ((hp.n_window + 1) / 2 + 1) / 2;
    p.last_tokens = (((p.last_len + 1) / 2 + 1) / 2 + 1) / 2;
    p.padded_tokens = p.n_chunks * p.tokens_per_chunk;
    p.valid_tokens = p.last_tokens + (p.n_chunks - 1) * p.tokens_per_chunk;
    return p;
}

// mel is bin-major: row j holds n_frames floats. out holds one block per chunk of n_mels rows of
// chunk_len frames, the same layout as mel_in.
void pack_mel_chunks(const float* mel, int32_t n_mels, int32_t n_frames, const ChunkPlan& plan,
                     std::vector<float>& out) {
    const size_t L = static_cast<size_t>(std::max(plan.chunk_len, 0));
    out.assign(static_cast<size_t>(std::max(plan.n_chunks, 0)) * n_mels * L, 0.0f);
    for (int32_t i = 0; i < plan.n_chunks; ++i) {
        const int64_t start = int64_t{i} * plan.chunk_len;
        // Only the last chunk can be short; its remaining frames stay zero from assign.
        const int64_t len = std::min<int64_t>(plan.chunk_len, n_frames - start);
        for (int32_t j = 0; j < n_mels && len > 0; ++j) {
            std::memcpy(out.data() + (static_cast<size_t>(i) * n_mels + j) * L,
                        mel + static_cast<size_t>(j) * n_frames + start,
                        static_cast<size_t>(len) * sizeof(float));
        }
    }
}

// Row p holds sin(p*f_k) in its first half and cos(p*f_k) in its second. f_k falls geometrically
// from 1 at k 0 to 1/base at k half-1.
std::vector<float> sinusoid_table(int32_t dim, int32_t count, double base) {
    std::vector<float> t(dim > 0 && count > 0 ? static_cast<size_t>(dim) * count : 0, 0.0f);
    // Odd widths are rejected, and so are widths under 4, which would make half-1 zero in the
    // exponent. The zero table is still returned with its full size.
    if (dim <= 0 || count <= 0 || dim % 2 != 0 || dim < 4) return t;
    const int32_t half = dim / 2;
    for (int32_t p = 0; p < count; ++p) {
        for (int32_t k = 0; k < half; ++k) {
            const double f = std::exp(-std::log(base) * k / (half - 1));
            t[static_cast<size_t>(p) * dim + k] = static_cast<float>(std::sin(p * f));
            t[static_cast<size_t>(p) * dim + half + k] = static_cast<float>(std::cos(p * f));
        }
    }
    return t;
}

// All zeros, so every valid token attends to every other across chunk boundaries.
std::vector<float> encoder_mask(const ChunkPlan& plan) {
    const size_t n = static_cast<size_t>(std::max(plan.valid_tokens, 0));
    return std::vector<float>(n * n, 0.0f);
}

causal_lm::AttnParams attn_params(const Hparams& hp) {
    causal_lm::AttnParams p;
    p.n_head = hp.dec_n_heads;
    p.n_head_kv = hp.dec_n_kv_heads;
    p.head_dim = hp.dec_head_dim;
    // Negative max_positions becomes 0 before the unsigned conversion.
    p.n_ctx_orig = static_cast<uint32_t>(std::max(hp.max_positions, 0));
    p.rms_eps = hp.rms_norm_eps;
    p.rope_base = hp.rope_theta;
    return p;
}

causal_lm::LayerWeights decoder_layer_weights(const DecoderLayer& l) {
    causal_lm::LayerWeights w;
    w.attn_norm = l.norm_attn;
    w.ffn_norm = l.norm_ffn;
    w.wq = l.q;
    w.wk = l.k;
    w.wv = l.v;
    w.wo = l.o;
    w.q_norm = l.q_norm;
    w.k_norm = l.k_norm;
    w.gate_up = l.gate_up;
    w.down = l.down;
    return w;
}

ggml_tensor* encoder_layer(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask,
                           const EncoderLayer& l, int32_t d_model, int32_t n_heads,
                           bool encoder_flash) {
    (void)d_model;  // the width is x's
    prenorm::Options opt;
    opt.n_heads = n_heads;
    opt.flash = encoder_flash;
    opt.mask = mask;
    return prenorm::layer(ctx, x, l, opt);
}

// Builds the single-recording encoder. Mel chunks go through three conv layers, then frequency and
// channel are flattened into features per time step and projected to D. Per-chunk positions are
// added, the chunks are joined into one token sequence, and the sequence is trimmed to its valid
// tokens. The transformer layers, final norm and two-layer projection follow. On any failure graph
// stays null while earlier fields remain set.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 const ChunkPlan& plan, bool encoder_flash) {
    EncoderGraph g;
    g.plan = plan;
    if (ctx == nullptr || plan.n_chunks <= 0) {
        log_printf(TALVO_LOG_ERROR, "qwen3_asr encoder: invalid arg (ctx=%p, n_chunks=%d)",
                   static_cast<void*>(ctx), plan.n_chunks);
        return g;
    }
    const int64_t D = hp.enc_d_model;
    const int64_t C = hp.downsample_hidden;
    g.mel_in = input(ctx, GGML_TYPE_F32, "enc.mel_in",
                     {plan.chunk_len, hp.num_mel_bins, 1, plan.n_chunks});
    g.pos_in = input(ctx, GGML_TYPE_F32, "enc.pos_emb.in", {D, plan.tokens_per_chunk});
    g.mask_in = input(ctx, encoder_flash ? GGML_TYPE_F16 : GGML_TYPE_F32, "enc.attn_mask.in",
                      {plan.valid_tokens, plan.valid_tokens});

    ggml_tensor* x = conv_gelu(ctx, w.conv0_w, w.conv0_b, g.mel_in);
    x = conv_gelu(ctx, w.conv1_w, w.conv1_b, x);
    x = conv_gelu(ctx, w.conv2_w, w.conv2_b, x);  // [T', F, C, n]
    // Catches conv weights whose geometry disagrees with the token count the plan derived from
    // n_window.
    if (x->ne[0] != plan.tokens_per_chunk) {
        log_printf(TALVO_LOG_ERROR,
                   "qwen3_asr encoder: post-conv W=%lld does not match per_chunk_aftercnn=%lld",
                   static_cast<long long>(x->ne[0]), static_cast<long long>(plan.tokens_per_chunk));
        return g;
    }
    const int64_t F = x->ne[1];
    // Moves time outward so each time step's frequency × channel values become one feature column
    // for conv_out_w.
    x = ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3));  // [F, C, T', n]
    x = ggml_reshape_3d(ctx, x, C * F, plan.tokens_per_chunk, plan.n_chunks);
    x = f32_if_f16(ggml_mul_mat(ctx, w.conv_out_w, x), w.conv_out_w);
    g.subsample = name_tensor(x, "enc.subsample.out");  // [D, T', n]

    x = ggml_add(ctx, x, g.pos_in);
    x = ggml_reshape_2d(ctx, ggml_cont(ctx, x), D, plan.padded_tokens);
    // Padding exists only in the last chunk, so the valid tokens are a prefix. Keeping that prefix
    // matches mask_in's valid×valid shape.
    if (plan.valid_tokens < plan.padded_tokens) {
        x = ggml_cont(ctx, ggml_view_2d(ctx, x, D, plan.valid_tokens, x->nb[1], 0));
    }
    g.pos_add = name_tensor(x, "enc.pos_add.out");

    for (size_t il = 0; il < w.enc_layers.size(); ++il) {
        x = encoder_layer(ctx, x, g.mask_in, w.enc_layers[il], hp.enc_d_model, hp.enc_n_heads,
                          encoder_flash);
        if (x == nullptr) return g;
        if (il == 0) {
            g.block0 = name_tensor(x, "enc.block.0.out");
        } else if (il + 1 == w.enc_layers.size()) {
            char name[64];
            std::snprintf(name, sizeof name, "enc.block.%zu.out", il);
            g.block_last = name_tensor(x, name);
        }
    }
    x = layer_norm_eps(ctx, x, w.ln_post_w, w.ln_post_b, 1e-5f);
    g.ln_post = name_tensor(x, "enc.ln_post.out");
    x = ggml_gelu_erf(ctx, linear(ctx, w.proj1_w, w.proj1_b, x));
    x = linear(ctx, w.proj2_w, w.proj2_b, x);
    g.proj = name_tensor(x, "enc.proj.out");
    ggml_set_output(x);

    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kEncoderGraphSize, false);
    if (gf == nullptr) {
        log_printf(TALVO_LOG_ERROR, "qwen3_asr encoder: ggml_new_graph_custom failed");
        return g;
    }
    // The tap tensors are expanded too, so they are computed and can be dumped.
    expand(gf, x, {g.subsample, g.pos_add, g.block0, g.block_last, g.ln_post});
    g.out = x;
    g.graph = gf;
    return g;
}

// Batched form of the encoder. Every recording is padded to n_chunks_max chunks, and its chunks
// are adjacent planes of mel_in. Nothing is trimmed: padding is closed off by each recording's own
// T×T mask. The output is [O, T, n_batch] with padded rows included, and graph stays null on
// failure.
EncoderGraphBatched build_encoder_graph_batched(ggml_context* ctx, const Weights& w,
                                                const Hparams& hp, int32_t n_chunks_max,
                                                int32_t n_batch, bool encoder_flash) {
    EncoderGraphBatched g;
    // Same per-chunk token count as chunk_plan.
    const int32_t tpc = ((hp.n_window + 1) / 2 + 1) / 2;
    if (ctx == nullptr || n_chunks_max < 1 || n_batch < 1 || hp.n_window < 1 ||
        int64_t{n_chunks_max} * n_batch > (1 << 20)) {
        log_printf(TALVO_LOG_ERROR,
                   "qwen3_asr encoder(batched): invalid arg (n_chunks_max=%d, n_batch=%d)",
                   n_chunks_max, n_batch);
        return g;
    }
    const int64_t D = hp.enc_d_model;
    const int64_t C = hp.downsample_hidden;
    const int64_t planes = int64_t{n_chunks_max} * n_batch;
    g.n_chunks_max = n_chunks_max;
    g.n_batch = n_batch;
    g.tokens_per_chunk = tpc;
    g.tokens = n_chunks_max * tpc;
    g.mel_in =
        input(ctx, GGML_TYPE_F32, "enc.mel_in", {2 * hp.n_window, hp.num_mel_bins, 1, planes});
    g.pos_in = input(ctx, GGML_TYPE_F32, "enc.pos_emb.in", {D, tpc});
    g.mask_in = input(ctx, encoder_flash ? GGML_TYPE_F16 : GGML_TYPE_F32, "enc.attn_mask.in",
                      {g.tokens, g.tokens, 1, n_batch});
    ggml_tensor* x = conv_gelu(ctx, w.conv0_w, w.conv0_b, g.mel_in);
    x = conv_gelu(ctx, w.conv1_w, w.conv1_b, x);
    x = conv_gelu(ctx, w.conv2_w, w.conv2_b, x);  // [T', F, C, planes]
    if (x->ne[0] != tpc) {
        log_printf(TALVO_LOG_ERROR,
                   "qwen3_asr encoder(batched): post-conv W=%lld does not match "
                   "per_chunk_aftercnn=%d",
                   static_cast<long long>(x->ne[0]), tpc);
        return g;
    }
    const int64_t F = x->ne[1];
    x = ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3));  // [F, C, T', planes]
    x = ggml_reshape_3d(ctx, x, C * F, tpc, planes);
    x = f32_if_f16(ggml_mul_mat(ctx, w.conv_out_w, x), w.conv_out_w);  // [D, T', planes]
    x = ggml_add(ctx, x, g.pos_in);
    // A recording's chunks are consecutive planes: its tokens in order.
    x = ggml_reshape_3d(ctx, ggml_cont(ctx, x), D, g.tokens, n_batch);
    for (const EncoderLayer& l : w.enc_layers) {
        x = encoder_layer(ctx, x, g.mask_in, l, hp.enc_d_model, hp.enc_n_heads, encoder_flash);
        if (x == nullptr) return g;
    }
    x = layer_norm_eps(ctx, x, w.ln_post_w, w.ln_post_b, 1e-5f);
    x = ggml_gelu_erf(ctx, linear(ctx, w.proj1_w, w.proj1_b, x));
    x = linear(ctx, w.proj2_w, w.proj2_b, x);
    g.out = name_tensor(x, "enc.proj.out");  // [O, T_u, n]
    ggml_set_output(x);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kEncoderGraphSize, false);
    if (gf == nullptr) return g;
    ggml_build_forward_expand(gf, x);
    g.graph = gf;
    return g;
}

// Builds the prompt prefill. The prompt is prefix_len token embeddings, then the n_audio audio
// embeddings, then suffix_len token embeddings. Example: prefix 3, audio 5 and suffix 2 need
// t_prompt 10; rows 0..2 and 8..9 come from ids_in and rows 3..7 from audio_in. The logits cover
// the next token after the prompt.
PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 causal_lm::KvCache& kv, int32_t t_prompt, int32_t n_audio,
                                 int32_t prefix_len, int32_t suffix_len, bool decoder_flash,
                                 bool last_row_only) {
    PrefillGraph g;
    g.t_prompt = t_prompt;
    g.n_audio = n_audio;
    g.prefix_len = prefix_len;
    g.suffix_len = suffix_len;
    if (ctx == nullptr || t_prompt <= 0 || n_audio <= 0) {
        log_printf(TALVO_LOG_ERROR, "qwen3_asr decoder: invalid arg (T_prompt=%d, T_enc=%d)",
                   t_prompt, n_audio);
        return g;
    }
    if (prefix_len < 0 || suffix_len < 0 ||
        int64_t{prefix_len} + n_audio + suffix_len != t_prompt) {
        log_printf(TALVO_LOG_ERROR,
                   "qwen3_asr decoder: prefix_len(%d) + T_enc(%d) + suffix_len(%d) != "
                   "T_prompt(%d)",
                   prefix_len, n_audio, suffix_len, t_prompt);
        return g;
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log_printf(TALVO_LOG_ERROR, "qwen3_asr decoder: kv_cache not initialized");
        return g;
    }
    if (kv.n_ctx < t_prompt) {
        log_printf(TALVO_LOG_ERROR, "qwen3_asr decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d",
                   t_prompt, kv.n_ctx);
        return g;
    }
    const int64_t H = hp.dec_hidden;
    g.ids_in = input(ctx, GGML_TYPE_I32, "dec.input_ids", {t_prompt});
    g.audio_in = input(ctx, GGML_TYPE_F32, "dec.enc_out", {hp.output_dim, n_audio});
    g.pos_in = input(ctx, GGML_TYPE_I32, "dec.positions", {t_prompt});
    // The mask is F16 whether or not flash attention is used.
    g.mask_in = input(ctx, GGML_TYPE_F16, "dec.attn_mask", {t_prompt, t_prompt});
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kPrefillGraphSize, false);
    if (gf == nullptr) {
        log_printf(TALVO_LOG_ERROR, "qwen3_asr decoder: ggml_new_graph_custom failed");
        return g;
    }
    // All t_prompt ids are looked up, but the audio slots' embeddings are never used; the audio
    // rows replace them.
    ggml_tensor* e = ggml_get_rows(ctx, w.token_embd, g.ids_in);  // [H, T]
    g.token_emb = name_tensor(e, "dec.token_emb");
    ggml_tensor* x = g.audio_in;
    if (prefix_len > 0) {
        x = ggml_concat(ctx, ggml_view_2d(ctx, e, H, prefix_len, e->nb[1], 0), x, 1);
    }
    if (suffix_len > 0) {
        ggml_tensor* tail = ggml_view_2d(ctx, e, H, suffix_len, e->nb[1],
                                         static_cast<size_t>(prefix_len + n_audio) * e->nb[1]);
        x = ggml_concat(ctx, x, tail, 1);
    }
    // The concatenated prompt is made contiguous before entering the blocks.
    x = ggml_cont(ctx, x);
    g.injected = name_tensor(x, "dec.audio_injected");

    const causal_lm::AttnParams ap = attn_params(hp);
    const size_t n_layers = w.dec_layers.size();
    for (size_t il = 0; il < n_layers; ++il) {
        int32_t flags = decoder_flash ? causal_lm::kPrefillFlash : 0;
        // Only the last position's logits are needed. With last_row_only the last block is asked
        // for it via kPrefillLastRow; otherwise the final row is sliced out after the norm.
        if (last_row_only && il + 1 == n_layers) flags |= causal_lm::kPrefillLastRow;
        x = causal_lm::block_prefill(ctx, gf, x, decoder_layer_weights(w.dec_layers[il]), ap, kv,
                                     static_cast<int32_t>(il), t_prompt, g.mask_in, g.pos_in, flags,
                                     0, 1);
        if (x == nullptr) return g;
        if (il == 0) {
            g.block0 = name_tensor(x, "dec.block.0.out");
        } else if (il + 1 == n_layers) {
            char name[64];
            std::snprintf(name, sizeof name, "dec.block.%zu.out", il);
            g.block_last = name_tensor(x, name);
        }
    }
    x = rms_norm(ctx, x, w.output_norm, hp.rms_norm_eps);
    g.before_head = name_tensor(x, "dec.out_before_head");
    if (!last_row_only) {
        x = ggml_cont(ctx, ggml_view_2d(ctx, x, H, 1, x->nb[1], (x->ne[1] - 1) * x->nb[1]));
    }
    // The output head reuses token_embd.
    x = ggml_mul_mat(ctx, w.token_embd, x);
    x = ggml_reshape_1d(ctx, x, x->ne[0]);
    g.logits = name_tensor(x, "dec.logits_raw");
    ggml_set_output(x);
    expand(gf, x, {g.token_emb, g.injected, g.block0, g.block_last, g.before_head});
    g.graph = gf;
    return g;
}

// Builds the one-token decode step. The token at pos_in is written to KV row row_in and attends
// over the first n_kv cache rows through the [n_kv, 1] mask. The argmax is computed in the graph
// so only one id has to be read back, and the logits are kept as a named node alongside it.
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                           causal_lm::KvCache& kv, int32_t n_kv, bool decoder_flash) {
    StepGraph g;
    g.n_kv = n_kv;
    if (ctx == nullptr || n_kv <= 0) {
        log_printf(TALVO_LOG_ERROR, "qwen3_asr step: invalid arg (max_n_kv=%d)", n_kv);
        return g;
    }
    if (kv.k == nullptr) {
        log_printf(TALVO_LOG_ERROR, "qwen3_asr step: kv_cache not initialized");
        return g;
    }
    if (n_kv > kv.n_ctx) {
        log_printf(TALVO_LOG_ERROR, "qwen3_asr step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", n_kv,
                   kv.n_ctx);
        return g;
    }
    g.id_in = input(ctx, GGML_TYPE_I32, "step.input_id", {1});
    g.pos_in = input(ctx, GGML_TYPE_I32, "step.position", {1});
    g.row_in = input(ctx, GGML_TYPE_I64, "step.kv_idx", {1});
    g.mask_in = input(ctx, GGML_TYPE_F16, "step.mask", {n_kv, 1});
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kStepGraphSize, false);
    if (gf == nullptr) {
        log_printf(TALVO_LOG_ERROR, "qwen3_asr step: ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.id_in);
    const causal_lm::AttnParams ap = attn_params(hp);
    for (size_t il = 0; il < w.dec_layers.size(); ++il) {
        x = causal_lm::block_step(ctx, gf, x, decoder_layer_weights(w.dec_layers[il]), ap, kv,
                                  static_cast<int32_t>(il), n_kv, g.mask_in, g.pos_in, g.row_in,
                                  decoder_flash);
        if (x == nullptr) return g;
    }
    x = rms_norm(ctx, x, w.output_norm, hp.rms_norm_eps);
    x = ggml_mul_mat(ctx, w.token_embd, x);
    g.logits = name_tensor(ggml_reshape_1d(ctx, x, x->ne[0]), "step.logits");
    g.argmax = name_tensor(argmax_first(ctx, g.logits), "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

}  // namespace talvo::qwen3_asr
