// voxtral graphs: the encoder with its frame-stacking projector (one chunk,
// or every chunk of a batch in one graph), and the decoder's single-shot
// prefill (text / audio / text), prefill chunk and one-token step.
#include <algorithm>
#include <cstdio>
#include <initializer_list>

#include "arch/voxtral/voxtral.h"
#include "dump.h"
#include "graph/causal_lm_run.h"
#include "graph/ops.h"
#include "log.h"

namespace talvo::voxtral {
namespace {

// Named graph input whose shape comes from the brace list; the callers later upload to these names
// or pointers.
ggml_tensor* input(ggml_context* ctx, ggml_type type, const char* name,
                   std::initializer_list<int64_t> shape) {
    ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(shape.size()), shape.begin());
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Matrix product with the weight first; `f32_if_f16` receives the weight so it can adapt the
// result to that weight's type.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
    return f32_if_f16(ggml_mul_mat(ctx, w, x), w);
}

ggml_tensor* rms_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

// Copies out the final column of a `[n, T]` tensor: for T = 5 the view starts at 4·nb[1]. A
// one-column tensor is returned as is.
ggml_tensor* last_row(ggml_context* ctx, ggml_tensor* x) {
    if (x->ne[1] <= 1) return x;
    return ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], (x->ne[1] - 1) * x->nb[1]));
}

// Output projection of a single row, flattened to a 1-D vector of vocabulary size.
ggml_tensor* head(ggml_context* ctx, const Weights& w, ggml_tensor* row) {
    ggml_tensor* x = linear(ctx, w.output, row);
    return ggml_reshape_1d(ctx, x, x->ne[0]);
}

}  // namespace

// Bits 0–31 hold `n_text_after`, bit 32 the flash flag and bit 40 the last-chunk flag;
// `build_chunk_graph` unpacks the same positions. For example, (7, true, true) packs to 7 | 1<<32
// | 1<<40.
uint64_t pack_chunk_word(int32_t n_text_after, bool use_flash, bool is_last) {
    return uint64_t(uint32_t(n_text_after)) | (uint64_t(use_flash ? 1 : 0) << 32) |
           (uint64_t(is_last ? 1 : 0) << 40);
}

// A negative `max_positions` is clamped to 0 before the unsigned cast.
causal_lm::AttnParams attn_params(const Hparams& hp) {
    causal_lm::AttnParams p;
    p.n_head = hp.dec_n_heads;
    p.n_head_kv = hp.dec_n_kv_heads;
    p.head_dim = hp.dec_head_dim;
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
    w.gate_up = l.gate_up;
    w.down = l.down;
    return w;
}

namespace {

// Frame-major mel planes [M, frames, B] through the convolution front (the
// position table added to every plane), the layers and ln_post: [D, P, B].
// Each layer's output is appended to `layers` when given.
ggml_tensor* encoder_body(ggml_context* ctx, const Weights& w, const Hparams& hp, ggml_tensor* mel,
                          bool flash, std::vector<ggml_tensor*>* layers) {
    // `ggml_cont` is needed because the permute only produces a view with swapped strides.
    ggml_tensor* x = ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3));          // [frames, M, B]
    x = prenorm::conv_front(ctx, x, w.conv0_w, w.conv0_b, w.conv1_w, w.conv1_b);  // [D, P, B]
    x = ggml_add(ctx, x, w.pos_emb);
    prenorm::Options opt;
    opt.n_heads = hp.enc_n_heads;
    opt.flash = flash;
    for (const EncoderLayer& l : w.enc_layers) {
        x = prenorm::layer(ctx, x, l, opt);
        // One failed layer aborts the whole encoder; callers turn the null into an empty graph
        // struct.
        if (x == nullptr) return nullptr;
        if (layers != nullptr) layers->push_back(x);
    }
    return layer_norm_eps(ctx, x, w.ln_post_w, w.ln_post_b, 1e-5f);
}

// enc.out [D, P, B] with each run of `downsample` frames side by side, through
// the projector: [H, P / downsample, B].
ggml_tensor* projector(ggml_context* ctx, const Weights& w, const Hparams& hp, ggml_tensor* x) {
    // Groups each run of `downsample` consecutive frame rows into one row of
    // `enc_d_model·downsample`. For example, 1500 positions with downsample 4 gives 375 tokens.
    // This needs a contiguous input and P divisible by downsample.
    const int64_t n_tok = hp.max_source_positions / hp.downsample;
    x = ggml_reshape_3d(ctx, x, int64_t{hp.enc_d_model} * hp.downsample, n_tok, x->ne[2]);
    x = ggml_gelu_erf(ctx, linear(ctx, w.proj1_w, x));
    return linear(ctx, w.proj2_w, x);
}

}  // namespace

// Single-chunk encoder. It additionally exports every layer output and `enc.out` for dumps. The
// convolution front halves the frame count, so input must be exactly 2·max_source_positions
// frames.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 int32_t n_mel_frames, bool use_flash) {
    EncoderGraph g;
    if (ctx == nullptr || n_mel_frames < 1 || n_mel_frames % 2 != 0) {
        log_printf(TALVO_LOG_ERROR,
                   "voxtral encoder: invalid n_mel_frames=%d (must be positive even)",
                   n_mel_frames);
        return g;
    }
    const int32_t P = hp.max_source_positions;
    if (n_mel_frames / 2 != P) {
        log_printf(TALVO_LOG_ERROR,
                   "voxtral encoder: T_enc=%d != max_source_positions=%d (mel must be padded to %d "
                   "frames)",
                   n_mel_frames / 2, P, 2 * P);
        return g;
    }
    g.mel_in = input(ctx, GGML_TYPE_F32, "enc.mel.in", {hp.num_mel_bins, n_mel_frames});
    ggml_tensor* x = encoder_body(ctx, w, hp, g.mel_in, use_flash, &g.layers);
    if (x == nullptr) return EncoderGraph{};
    for (size_t il = 0; il < g.layers.size(); ++il) {
        char name[64];
        std::snprintf(name, sizeof name, "enc.block.%zu.out", il);
        mark_dump_output(name_tensor(g.layers[il], name));
    }
    g.enc_out = mark_dump_output(name_tensor(x, "enc.out"));
    x = projector(ctx, w, hp, x);
    g.proj_out = g.output = mark_dump_output(name_tensor(x, "proj.out"));
    ggml_set_output(x);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kEncoderGraphSize, false);
    if (gf == nullptr) {
        log_printf(TALVO_LOG_ERROR, "voxtral encoder: ggml_new_graph_custom failed");
        return EncoderGraph{};
    }
    // `proj.out` is expanded first as the real output; the later expansions keep `enc.out` and
    // each layer in the graph so they can be dumped.
    ggml_build_forward_expand(gf, g.proj_out);
    ggml_build_forward_expand(gf, g.enc_out);
    for (ggml_tensor* t : g.layers) ggml_build_forward_expand(gf, t);
    g.graph = gf;
    return g;
}

// Batched variant used by `encode_all_batched`: chunks are stacked on the third dimension and
// per-layer outputs are not kept. It refuses to build without flash.
BatchedEncoderGraph build_encoder_graph_batched(ggml_context* ctx, const Weights& w,
                                                const Hparams& hp, int32_t n_mel_frames,
                                                int32_t n_chunks, bool use_flash) {
    BatchedEncoderGraph g;
    if (ctx == nullptr || n_mel_frames < 1 || n_mel_frames % 2 != 0 || n_chunks < 1 || !use_flash) {
        log_printf(TALVO_LOG_ERROR,
                   "voxtral encoder(batched): invalid arg (n_mel_frames=%d, n_chunks=%d, "
                   "use_flash=%d)",
                   n_mel_frames, n_chunks, use_flash ? 1 : 0);
        return g;
    }
    const int32_t P = hp.max_source_positions;
    if (n_mel_frames / 2 != P) {
        log_printf(TALVO_LOG_ERROR, "voxtral encoder(batched): T_enc=%d != max_source_positions=%d",
                   n_mel_frames / 2, P);
        return g;
    }
    g.mel_in =
        input(ctx, GGML_TYPE_F32, "enc.mel.in.batched", {hp.num_mel_bins, n_mel_frames, n_chunks});
    ggml_tensor* x = encoder_body(ctx, w, hp, g.mel_in, true, nullptr);
    if (x == nullptr) return BatchedEncoderGraph{};
    g.output = name_tensor(projector(ctx, w, hp, x), "proj.out.batched");
    ggml_set_output(g.output);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kEncoderGraphSize, false);
    if (gf == nullptr) {
        log_printf(TALVO_LOG_ERROR, "voxtral encoder(batched): ggml_new_graph_custom failed");
        return BatchedEncoderGraph{};
    }
    ggml_build_forward_expand(gf, g.output);
    g.graph = gf;
    return g;
}

// Whole-prompt prefill: token embeddings with the audio rows spliced in after `prefix` tokens and
// before `suffix` tokens, so prefix+T_enc+suffix must equal `T_prompt`. `flags` keeps flash in its
// low byte and last-row-only in the next, so 0x101 enables both.
PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 causal_lm::KvCache& kv, int32_t T_prompt, int32_t T_enc,
                                 int32_t prefix, int32_t suffix, int32_t flags) {
    PrefillGraph g;
    if (ctx == nullptr || T_prompt <= 0 || T_enc <= 0) {
        log_printf(TALVO_LOG_ERROR, "voxtral decoder: invalid arg (T_prompt=%d, T_enc=%d)",
                   T_prompt, T_enc);
        return g;
    }
    if (prefix < 0 || suffix < 0 || int64_t{prefix} + T_enc + suffix != T_prompt) {
        log_printf(TALVO_LOG_ERROR,
                   "voxtral decoder: prefix(%d)+T_enc(%d)+suffix(%d) != T_prompt(%d)", prefix,
                   T_enc, suffix, T_prompt);
        return g;
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log_printf(TALVO_LOG_ERROR, "voxtral decoder: kv_cache not initialized");
        return g;
    }
    if (kv.n_ctx < T_prompt) {
        log_printf(TALVO_LOG_ERROR, "voxtral decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d",
                   T_prompt, kv.n_ctx);
        return g;
    }
    const bool flash = (flags & 0xFF) != 0;
    const bool last_only = ((flags >> 8) & 0xFF) != 0;
    g.T_prompt = T_prompt;
    g.T_enc = T_enc;
    g.prefix = prefix;
    g.suffix = suffix;
    g.ids_in = input(ctx, GGML_TYPE_I32, "dec.input_ids", {T_prompt});
    g.audio_in = input(ctx, GGML_TYPE_F32, "dec.enc_out", {hp.dec_hidden, T_enc});
    g.pos_in = input(ctx, GGML_TYPE_I32, "dec.positions", {T_prompt});
    g.mask_in = input(ctx, GGML_TYPE_F16, "dec.attn_mask", {T_prompt, T_prompt});
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kPrefillGraphSize, false);
    if (gf == nullptr) {
        log_printf(TALVO_LOG_ERROR, "voxtral decoder: ggml_new_graph_custom failed");
        return PrefillGraph{};
    }
    ggml_tensor* e = ggml_get_rows(ctx, w.token_embd, g.ids_in);
    g.token_emb = name_tensor(e, "dec.token_emb");
    ggml_tensor* x = causal_lm::splice_rows(ctx, e, g.audio_in, prefix, suffix);
    g.injected = name_tensor(x, "dec.audio_injected");
    const causal_lm::AttnParams ap = attn_params(hp);
    const size_t L = w.dec_layers.size();
    for (size_t il = 0; il < L; ++il) {
        // Only the final layer receives the last-row flag, and only when `last_only` is set.
        int32_t f = flash ? causal_lm::kPrefillFlash : 0;
        if (last_only && il + 1 == L) f |= causal_lm::kPrefillLastRow;
        x = causal_lm::block_prefill(ctx, gf, x, decoder_layer_weights(w.dec_layers[il]), ap, kv,
                                     static_cast<int32_t>(il), T_prompt, g.mask_in, g.pos_in, f, 0,
                                     1);
        if (x == nullptr) return PrefillGraph{};
        char name[64];
        std::snprintf(name, sizeof name, "dec.block.%zu.out", il);
        // Probes sit at the first, the middle (L/2) and the last layer. With L = 1 only `block0`
        // is set, and with L = 2 the last layer becomes `block_mid`, so `block_last` can stay
        // null.
        if (il == 0) {
            g.block0 = name_tensor(x, name);
        } else if (il == L / 2) {
            g.block_mid = name_tensor(x, name);
        } else if (il + 1 == L) {
            g.block_last = name_tensor(x, name);
        }
    }
    x = rms_norm(ctx, x, w.output_norm, hp.rms_norm_eps);
    g.before_head = name_tensor(x, "dec.out_before_head");
    // Only the final position reaches the head, so the logits are for the next token.
    x = head(ctx, w, last_row(ctx, x));
    g.logits = g.logits_raw = name_tensor(x, "dec.logits_raw");
    mark_dump_output(x);
    ggml_set_output(x);
    ggml_build_forward_expand(gf, x);
    // Probes are expanded after the logits and skipped when null (see the layer-count cases
    // above).
    for (ggml_tensor* t :
         {g.token_emb, g.injected, g.block0, g.block_mid, g.block_last, g.before_head}) {
        if (t == nullptr) continue;
        mark_dump_output(t);
        ggml_build_forward_expand(gf, t);
    }
    g.graph = gf;
    return g;
}

// One slice of a long prompt: `n_text_before` tokens, then `n_audio` encoder rows, then
// `n_text_after` tokens. It writes KV rows at `rows_in` and attends over `max_n_kv` entries. Only
// the slice marked last produces logits.
ChunkGraph build_chunk_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                             causal_lm::KvCache& kv, int32_t T_chunk, int32_t max_n_kv,
                             int32_t n_text_before, int32_t n_audio, uint64_t packed) {
    ChunkGraph g;
    const int32_t n_text_after = static_cast<int32_t>(packed & 0xFFFFFFFFu);
    const bool flash = ((packed >> 32) & 0xFF) != 0;
    const bool is_last = ((packed >> 40) & 1) != 0;
    if (ctx == nullptr || T_chunk <= 0 || max_n_kv < T_chunk) {
        log_printf(TALVO_LOG_ERROR, "voxtral decoder: invalid chunk (T_chunk=%d max_n_kv=%d)",
                   T_chunk, max_n_kv);
        return g;
    }
    if (n_text_before < 0 || n_audio < 0 || n_text_after < 0 ||
        int64_t{n_text_before} + n_audio + n_text_after != T_chunk) {
        log_printf(TALVO_LOG_ERROR, "voxtral decoder: chunk segments %d+%d+%d != T_chunk(%d)",
                   n_text_before, n_audio, n_text_after, T_chunk);
        return g;
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log_printf(TALVO_LOG_ERROR, "voxtral decoder: kv_cache not initialized");
        return g;
    }
    if (kv.n_ctx < max_n_kv) {
        log_printf(TALVO_LOG_ERROR, "voxtral decoder: max_n_kv=%d exceeds kv_cache.n_ctx=%d",
                   max_n_kv, kv.n_ctx);
        return g;
    }
    g.T_chunk = T_chunk;
    g.max_n_kv = max_n_kv;
    // The ids input exists only if the slice holds text; an all-audio slice feeds `audio_in`
    // straight into the layers.
    if (n_text_before + n_text_after > 0) {
        g.ids_in = input(ctx, GGML_TYPE_I32, "dec.chunk.input_ids", {T_chunk});
    }
    if (n_audio > 0)
        g.audio_in = input(ctx, GGML_TYPE_F32, "dec.chunk.enc_out", {hp.dec_hidden, n_audio});
    g.pos_in = input(ctx, GGML_TYPE_I32, "dec.chunk.positions", {T_chunk});
    g.rows_in = input(ctx, GGML_TYPE_I64, "dec.chunk.kv_idx", {T_chunk});
    g.mask_in = input(ctx, GGML_TYPE_F16, "dec.chunk.attn_mask", {max_n_kv, T_chunk});
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kPrefillGraphSize, false);
    if (gf == nullptr) {
        log_printf(TALVO_LOG_ERROR, "voxtral decoder: ggml_new_graph_custom failed");
        return ChunkGraph{};
    }
    ggml_tensor* e = g.ids_in != nullptr ? ggml_get_rows(ctx, w.token_embd, g.ids_in) : nullptr;
    ggml_tensor* x = e == nullptr
                         ? g.audio_in
                         : causal_lm::splice_rows(ctx, e, g.audio_in, n_text_before, n_text_after);
    const causal_lm::AttnParams ap = attn_params(hp);
    for (size_t il = 0; il < w.dec_layers.size(); ++il) {
        x = causal_lm::block_chunk(ctx, gf, x, decoder_layer_weights(w.dec_layers[il]), ap, kv,
                                   static_cast<int32_t>(il), T_chunk, max_n_kv, g.mask_in, g.pos_in,
                                   g.rows_in, flash);
        if (x == nullptr) return ChunkGraph{};
    }
    // Non-final slices only fill the cache. `x` is still expanded below so every layer stays in
    // the graph.
    if (is_last) {
        x = head(ctx, w, last_row(ctx, rms_norm(ctx, x, w.output_norm, hp.rms_norm_eps)));
        g.logits = mark_dump_output(name_tensor(x, "dec.logits_raw"));
        ggml_set_output(x);
    }
    ggml_build_forward_expand(gf, x);
    g.graph = gf;
    return g;
}

// One-token decode: embeds `id_in` at `pos_in`, stores its KV at `row_in` and attends through a
// `max_n_kv`-wide mask.
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                           causal_lm::KvCache& kv, int32_t max_n_kv, bool use_flash) {
    StepGraph g;
    if (ctx == nullptr || max_n_kv <= 0) {
        log_printf(TALVO_LOG_ERROR, "voxtral step: invalid arg (max_n_kv=%d)", max_n_kv);
        return g;
    }
    if (kv.k == nullptr) {
        log_printf(TALVO_LOG_ERROR, "voxtral step: kv_cache not initialized");
        return g;
    }
    if (kv.n_ctx < max_n_kv) {
        log_printf(TALVO_LOG_ERROR, "voxtral step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv,
                   kv.n_ctx);
        return g;
    }
    g.max_n_kv = max_n_kv;
    g.id_in = input(ctx, GGML_TYPE_I32, "step.input_id", {1});
    g.pos_in = input(ctx, GGML_TYPE_I32, "step.position", {1});
    g.row_in = input(ctx, GGML_TYPE_I64, "step.kv_idx", {1});
    g.mask_in = input(ctx, GGML_TYPE_F16, "step.mask", {max_n_kv, 1});
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kStepGraphSize, false);
    if (gf == nullptr) {
        log_printf(TALVO_LOG_ERROR, "voxtral step: ggml_new_graph_custom failed");
        return StepGraph{};
    }
    ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.id_in);
    const causal_lm::AttnParams ap = attn_params(hp);
    for (size_t il = 0; il < w.dec_layers.size(); ++il) {
        x = causal_lm::block_step(ctx, gf, x, decoder_layer_weights(w.dec_layers[il]), ap, kv,
                                  static_cast<int32_t>(il), max_n_kv, g.mask_in, g.pos_in, g.row_in,
                                  use_flash);
        if (x == nullptr) return StepGraph{};
    }
    g.logits = mark_dump_output(
        name_tensor(head(ctx, w, rms_norm(ctx, x, w.output_norm, hp.rms_norm_eps)), "step.logits"));
    // The argmax is the graph output for greedy decoding. The logits are expanded too, so they
    // stay computed for dumps.
    g.argmax = name_tensor(argmax_first(ctx, g.logits), "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

}  // namespace talvo::voxtral
