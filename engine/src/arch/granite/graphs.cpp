// granite_speech features and graphs: stacked mel pairs, the conformer
// encoder with self-conditioning and captured layer outputs, the windowed
// Q-Former projector, and the Granite decoder's prefill and step graphs
// (single and batched) over the core's causal-LM blocks.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>

#include "arch/granite/granite.h"
#include "arch/granite_conformer/mel_pairs.h"
#include "dump.h"
#include "graph/causal_lm_run.h"
#include "graph/compute.h"
#include "graph/conformer.h"
#include "graph/ops.h"
#include "log.h"

namespace talvo::granite {
namespace {

// Makes a graph input of the given type and shape, with the shape in ggml order (innermost
// dimension first), names it so it can be found by name, and flags it as an input whose data the
// caller must upload before the graph is computed.
ggml_tensor* input(ggml_context* ctx, ggml_type type, const char* name,
                   std::initializer_list<int64_t> shape) {
    ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(shape.size()), shape.begin());
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Names a tensor and passes it through mark_dump_output, returning that result so the call can
// wrap an expression inline.
ggml_tensor* named_dump(ggml_tensor* t, const char* name) {
    return mark_dump_output(name_tensor(t, name));
}

// Adds each tensor as a root of the forward graph and skips null entries. Dump tensors may never
// be built: with one encoder layer only block0 is set, and block_mid and block_last stay null.
// Callers can therefore pass every optional output without checking it.
void expand(ggml_cgraph* gf, std::initializer_list<ggml_tensor*> tensors) {
    for (ggml_tensor* t : tensors) {
        if (t != nullptr) ggml_build_forward_expand(gf, t);
    }
}

// Computes y = w·x through ggml_mul_mat, passes the product through f32_if_f16 with the weight,
// and adds the bias only when one is given.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    ggml_tensor* y = f32_if_f16(ggml_mul_mat(ctx, w, x), w);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// A [1, rows, cols] file tensor used as a [rows, cols] matrix.
ggml_tensor* matrix(ggml_context* ctx, ggml_tensor* w) {
    // Drops the leading size-1 dimension. A pointwise conv weight bound as {1, H, 2E} becomes a
    // {H, 2E} matrix. The reshape keeps the element count only while ne[0] is 1, and the binder
    // enforces this at load.
    return ggml_reshape_2d(ctx, w, w->ne[1], w->ne[2]);
}

// Maps one encoder layer's bound tensors onto the shared conformer layer struct. Batch norm enters
// as the folded bn_scale/bn_shift pair, not the raw bn_w, bn_b, mean and variance, so the graph
// needs fuse_batch_norm to have run at load. The context is needed only for the two
// pointwise-weight reshapes.
granite_conformer::LayerWeights conformer_weights(ggml_context* ctx, const EncoderLayer& l) {
    granite_conformer::LayerWeights w;
    w.ff1_norm_w = l.norm_ff1_w;
    w.ff1_norm_b = l.norm_ff1_b;
    w.ff1_w1 = l.ff1_up_w;
    w.ff1_b1 = l.ff1_up_b;
    w.ff1_w2 = l.ff1_down_w;
    w.ff1_b2 = l.ff1_down_b;
    // Positional aggregate: the order norm weight, norm bias, q, kv, relative-position table, out
    // weight, out bias must follow the conformer attention struct's field order.
    w.attn = {l.norm_attn_w, l.norm_attn_b, l.attn_q,    l.attn_kv,
              l.rel_pos_emb, l.attn_out_w,  l.attn_out_b};
    w.conv_norm_w = l.norm_conv_w;
    w.conv_norm_b = l.norm_conv_b;
    w.pw1_w = matrix(ctx, l.pw1_w);
    w.pw1_b = l.pw1_b;
    w.dw_w = l.dw_w;
    w.bn_scale = l.bn_scale;
    w.bn_shift = l.bn_shift;
    w.pw2_w = matrix(ctx, l.pw2_w);
    w.pw2_b = l.pw2_b;
    w.ff2_norm_w = l.norm_ff2_w;
    w.ff2_norm_b = l.norm_ff2_b;
    w.ff2_w1 = l.ff2_up_w;
    w.ff2_b1 = l.ff2_up_b;
    w.ff2_w2 = l.ff2_down_w;
    w.ff2_b2 = l.ff2_down_b;
    w.out_norm_w = l.norm_post_w;
    w.out_norm_b = l.norm_post_b;
    return w;
}

// Final RMS norm, the head and the logits scale: [V, cols].
ggml_tensor* head(ggml_context* ctx, const Weights& w, const Hparams& hp, ggml_tensor* h) {
    // Divides the logits by logits_scaling. For example, a scaling of 8 multiplies every logit by
    // 0.125. read_hparams refuses a scaling that is not above zero, so the division is defined.
    ggml_tensor* y = f32_if_f16(ggml_mul_mat(ctx, w.output, h), w.output);
    return ggml_scale(ctx, y, 1.0f / hp.logits_scaling);
}

// RMS-normalises each column with dec_rms_eps, then multiplies it element-wise by the output_norm
// vector of length G, broadcast over every column.
ggml_tensor* final_norm(ggml_context* ctx, const Weights& w, const Hparams& hp, ggml_tensor* x) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_eps), w.output_norm);
}

}  // namespace

// Copies the decoder's attention geometry and Granite's attention and residual multipliers into
// the core's parameter block. This block is shared by the single, step and batched builders.
causal_lm::AttnParams attn_params(const Hparams& hp) {
    causal_lm::AttnParams p;
    p.n_head = hp.dec_n_heads;
    p.n_head_kv = hp.dec_n_kv_heads;
    p.head_dim = hp.dec_head_dim;
    // Clamps a negative value to zero before the unsigned cast, so it cannot wrap to a huge
    // context length. read_hparams already refuses negatives through require_int.
    p.n_ctx_orig = static_cast<uint32_t>(std::max(hp.dec_max_positions, 0));
    p.rms_eps = hp.dec_rms_eps;
    p.rope_base = hp.dec_rope_theta;
    p.attn_scale = hp.attention_multiplier;
    p.residual_scale = hp.residual_multiplier;
    return p;
}

// Gate and up go in only as the single gate_up tensor. The separately bound gate and up fields are
// not passed to the core blocks.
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

// Runs the mel front end and trims the frame count to an even number. It copies the band rows into
// a packed layout when the buffer's rows are wider than the frame count. It then stacks frame
// pairs into vectors 2*n_mels wide. T is set to 0 first, so every failure path reports no frames.
// For example, 101 mel frames become 100, and T is 50.
talvo_status compute_features(const MelFrontend& fe, const float* pcm, int64_t n, int32_t n_threads,
                              std::vector<float>& out, int32_t& T) {
    T = 0;
    if (pcm == nullptr || n < 1) return TALVO_STATUS_INVALID_ARGUMENT;
    std::vector<float> mel;
    int32_t n_mels = 0, F = 0;
    const talvo_status st = fe.compute(pcm, static_cast<uint64_t>(n), mel, n_mels, F, n_threads, 0);
    if (st != TALVO_STATUS_OK) return st;
    // An odd trailing frame has no partner to stack with, so it is dropped.
    if (F % 2 != 0) --F;
    // After trimming, F is even, so this refuses audio that yields no frame pair at all.
    if (F <= 1) return TALVO_STATUS_INVALID_ARGUMENT;
    // Row length of each band in the returned buffer. With n_mels of 0 it is 0, and because F is
    // at least 2 here, the check below then fails.
    const int64_t stride = n_mels > 0 ? static_cast<int64_t>(mel.size()) / n_mels : 0;
    if (stride < F) {
        log_printf(TALVO_LOG_ERROR, "granite: mel buffer stride (%d) < expected frames (%d)",
                   static_cast<int>(stride), F);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // Rows are exactly F long, so the buffer is already packed and can be stacked in place.
    if (stride == F) {
        granite_conformer::stack_mel_pairs(mel.data(), n_mels, F, out);
    } else {
        // Keeps only the first F values of each band row, producing the contiguous [n_mels, F]
        // layout that stack_mel_pairs reads.
        std::vector<float> packed(static_cast<size_t>(n_mels) * F);
        for (int32_t b = 0; b < n_mels; ++b) {
            std::copy_n(mel.data() + b * stride, F, packed.data() + static_cast<size_t>(b) * F);
        }
        granite_conformer::stack_mel_pairs(packed.data(), n_mels, F, out);
    }
    T = F / 2;
    return TALVO_STATUS_OK;
}

// Builds the encoder over T stacked frames, processed in blocks of C frames. On bad arguments or
// an allocation failure it returns a default EncoderGraph with a null graph, which callers must
// check. Worked example: T=250 and C=200 give n_blocks=2 and pad=150 columns of zeros to fill the
// last block.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 int32_t T) {
    EncoderGraph g;
    const int32_t C = hp.enc_context_size;
    if (ctx == nullptr || T < 1 || C < 1) return g;
    const int64_t H = hp.enc_hidden;
    g.T = T;
    g.n_blocks = (T + C - 1) / C;
    // Row width is enc_input_dim. read_hparams requires this to equal 2*num_mels, which is the
    // width of the stacked mel pairs from compute_features.
    g.mel_in = input(ctx, GGML_TYPE_F32, "enc.mel_in", {hp.enc_input_dim, T});
    // One index for each signed distance between two frames of a block. Distances run from -(C-1)
    // to C-1, giving 2C-1 values.
    g.pos_rows = input(ctx, GGML_TYPE_I32, "enc.pos_rows", {2 * int64_t{C} - 1});
    // One C×C mask slice per block. upload_encoder_inputs leaves all slices zero except the last
    // block's when that block is partial.
    g.block_mask = input(ctx, GGML_TYPE_F32, "enc.last_block_mask", {C, C, g.n_blocks});
    const int64_t pad = int64_t{g.n_blocks} * C - T;
    // Built only when T is not a multiple of C. It is H wide because padding is applied after
    // input_linear.
    if (pad > 0) g.zero_pad = input(ctx, GGML_TYPE_F32, "enc.zero_pad", {H, pad});
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kEncoderGraphSize, false);
    if (gf == nullptr) {
        log_printf(TALVO_LOG_ERROR, "granite encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor* x = linear(ctx, w.input_linear_w, w.input_linear_b, g.mel_in);
    g.input_linear = named_dump(x, "enc.input_linear.out");
    granite_conformer::LayerGeometry geo;
    geo.n_head = hp.enc_n_heads;
    geo.head_dim = hp.enc_head_dim;
    geo.ctx = C;
    geo.n_blocks = g.n_blocks;
    geo.T = T;
    geo.kernel_size = hp.enc_conv_kernel;
    geo.eps = kEncoderEps;
    geo.zero_pad = g.zero_pad;
    geo.block_mask = g.block_mask;
    geo.pos_rows = g.pos_rows;
    const int32_t L = hp.enc_n_layers;
    std::vector<ggml_tensor*> captures;
    char name[64];
    // Captures are taken from 1-based layer outputs, matching cat_hidden_layers. The layer at the
    // midpoint is captured before self-conditioning rewrites it.
    for (int32_t i = 0; i < L; ++i) {
        x = granite_conformer::conformer_layer(ctx, x, conformer_weights(ctx, w.enc_layers[i]),
                                               geo);
        if (x == nullptr) return g;
        if (std::find(hp.cat_hidden_layers.begin(), hp.cat_hidden_layers.end(), i + 1) !=
            hp.cat_hidden_layers.end()) {
            captures.push_back(x);
        }
        // Self-conditioning follows the 1-based layer L/2. With 16 layers it runs after i=7, and
        // the layers from index 8 onward see the conditioned output.
        if (i + 1 == L / 2) {
            x = granite_conformer::self_condition(ctx, x, w.ctc_proj_w, w.ctc_proj_b,
                                                  w.ctc_bypass_w, w.ctc_bypass_b)
                    .out;
        }
        // Dump points are indices 0, L/2 and L-1, for example 0, 8 and 15 when L is 16. The
        // else-if chain leaves block_mid or block_last null when indices coincide; with L=2,
        // block_last is never set.
        std::snprintf(name, sizeof name, "enc.block.%d.out", i);
        if (i == 0) {
            g.block0 = named_dump(x, name);
        } else if (i == L / 2) {
            g.block_mid = named_dump(x, name);
        } else if (i == L - 1) {
            g.block_last = named_dump(x, name);
        }
    }
    ggml_tensor* out = nullptr;
    // Concatenates the captures in config order along the feature axis, then appends the final
    // output. Two captures with H=1024 give 3072 features, which must match prj_encoder_hidden as
    // checked at load.
    for (ggml_tensor* c : captures) out = out == nullptr ? c : ggml_concat(ctx, out, c, 0);
    out = out == nullptr ? x : ggml_concat(ctx, out, x, 0);
    g.out = name_tensor(out, "enc.out");
    ggml_set_output(g.out);
    // Dump tensors are added as roots so they are computed even though g.out does not depend on
    // all of them.
    expand(gf, {g.out, g.input_linear, g.block0, g.block_mid, g.block_last});
    g.graph = gf;
    return g;
}

// Fills the encoder's fixed inputs for the T the graph was built with, and must run before each
// compute of that graph. Full blocks keep an all-zero mask. Only a partial last block gets
// shaw_block_mask(C, rem). For example, T=250 and C=200 give rem=50, so the second 200×200 slice
// is replaced. When T is a multiple of C, rem equals C and nothing is replaced.
void upload_encoder_inputs(const EncoderGraph& g, const Hparams& hp) {
    const int32_t C = hp.enc_context_size;
    const std::vector<int32_t> rows = shaw_pos_rows(C, hp.enc_max_pos_emb);
    upload_input(g.pos_rows, rows.data(), rows.size() * sizeof(int32_t));
    std::vector<float> mask(static_cast<size_t>(C) * C * g.n_blocks, 0.0f);
    const int32_t rem = g.T - C * (g.n_blocks - 1);
    if (rem > 0 && rem < C) {
        const std::vector<float> last = shaw_block_mask(C, rem);
        std::copy(last.begin(), last.end(),
                  mask.begin() + static_cast<ptrdiff_t>(C) * C * (g.n_blocks - 1));
    }
    upload_input(g.block_mask, mask.data(), mask.size() * sizeof(float));
    // The padding columns are rewritten with zeros on every upload.
    if (g.zero_pad != nullptr) {
        std::vector<float> zeros(static_cast<size_t>(ggml_nelements(g.zero_pad)), 0.0f);
        upload_input(g.zero_pad, zeros.data(), zeros.size() * sizeof(float));
    }
}

// The same window attention serves both the projector's self-attention and its cross-attention.
ggml_tensor* qformer_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                               int32_t n_head) {
    return granite_conformer::window_attention(ctx, q, k, v, n_head);
}

// Splits the encoder output into windows of window_size frames, padding the tail with
// caller-supplied pad rows. Each window is summarised by q learned queries through the Q-Former
// blocks, and the result is projected to the decoder width. Worked example: T=250, window 15 and
// q=3 give n_win=17, n_zero=5 and n_audio=51 rows.
ProjectorGraph build_projector_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                     int32_t T) {
    ProjectorGraph g;
    if (ctx == nullptr || T < 1) return g;
    const int64_t P = hp.prj_hidden, S = hp.prj_encoder_hidden;
    const int32_t heads = hp.prj_n_heads;
    // Guards the head split here as well, since the graph divides P by heads.
    if (heads < 1 || P % heads != 0) {
        log_printf(TALVO_LOG_ERROR,
                   "granite projector: prj_hidden (%d) not divisible by n_heads (%d)",
                   hp.prj_hidden, heads);
        return g;
    }
    const int32_t win = hp.window_size, q = hp.queries_per_window();
    g.n_win = (T + win - 1) / win;
    g.n_audio = g.n_win * q;
    g.n_zero = g.n_win * win - T;
    g.enc_in = input(ctx, GGML_TYPE_F32, "proj.enc_in", {S, T});
    if (g.n_zero > 0) g.enc_pad = input(ctx, GGML_TYPE_F32, "proj.enc_pad", {S, g.n_zero});
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kProjectorGraphSize, false);
    if (gf == nullptr) {
        log_printf(TALVO_LOG_ERROR, "granite projector: ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor* frames =
        g.enc_pad != nullptr ? ggml_concat(ctx, g.enc_in, g.enc_pad, 1) : g.enc_in;
    frames = ggml_reshape_3d(ctx, frames, S, win, g.n_win);

    // Queries: the three rows in F32 (a view of any type would not convert).
    ggml_tensor* query = ggml_reshape_2d(ctx, w.query, P, 3);
    if (query->type != GGML_TYPE_F32) query = ggml_cast(ctx, query, GGML_TYPE_F32);
    // The three queries are layer-normalised once with the final_norm weights before any block
    // runs.
    query = layer_norm_eps(ctx, query, w.final_norm_w, w.final_norm_b, hp.prj_eps);
    // Tiles the three queries along both the query and window axes. The new tensor serves only as
    // a shape template for ggml_repeat. Tiling needs q to be a multiple of 3, which read_hparams
    // enforces; q=6 gives rows 0,1,2,0,1,2 in every window.
    ggml_tensor* m = ggml_repeat(ctx, ggml_reshape_3d(ctx, query, P, 3, 1),
                                 ggml_new_tensor_3d(ctx, GGML_TYPE_F32, P, q, g.n_win));
    const float eps = hp.prj_eps;
    // Each block applies self-attention among a window's queries, cross-attention from the queries
    // to that window's frames, and a GELU feed-forward. Each sublayer is residual and then
    // layer-normalised.
    for (const QFormerBlock& b : w.qformer) {
        ggml_tensor* a = qformer_attention(ctx, linear(ctx, b.sa_q_w, b.sa_q_b, m),
                                           linear(ctx, b.sa_k_w, b.sa_k_b, m),
                                           linear(ctx, b.sa_v_w, b.sa_v_b, m), heads);
        ggml_tensor* h =
            layer_norm_eps(ctx, ggml_add(ctx, m, linear(ctx, b.sa_out_w, b.sa_out_b, a)),
                           b.norm_sa_w, b.norm_sa_b, eps);
        a = qformer_attention(ctx, linear(ctx, b.ca_q_w, b.ca_q_b, h),
                              linear(ctx, b.ca_k_w, b.ca_k_b, frames),
                              linear(ctx, b.ca_v_w, b.ca_v_b, frames), heads);
        h = layer_norm_eps(ctx, ggml_add(ctx, h, linear(ctx, b.ca_out_w, b.ca_out_b, a)),
                           b.norm_ca_w, b.norm_ca_b, eps);
        ggml_tensor* f = linear(ctx, b.ffn_down_w, b.ffn_down_b,
                                ggml_gelu_erf(ctx, linear(ctx, b.ffn_up_w, b.ffn_up_b, h)));
        m = layer_norm_eps(ctx, ggml_add(ctx, h, f), b.norm_ffn_w, b.norm_ffn_b, eps);
    }
    g.qformer_out = named_dump(m, "proj.qformer.out");
    // Made contiguous before flattening. Queries vary fastest, so the rows come out window by
    // window: all q of window 0, then window 1, and so on.
    ggml_tensor* flat = ggml_reshape_2d(ctx, ensure_contiguous(ctx, m), P, g.n_audio);
    g.out = name_tensor(linear(ctx, w.proj_linear_w, w.proj_linear_b, flat), "proj.out");
    ggml_set_output(g.out);
    expand(gf, {g.out, g.qformer_out});
    g.graph = gf;
    return g;
}

// Builds the full-prompt decoder pass. The prompt is laid out as prefix tokens, n_audio projector
// rows, then suffix tokens. For example, t_prompt=60 can hold a prefix of 5, 51 audio rows and a
// suffix of 4. Every argument error logs and returns a graph with a null graph pointer.
PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 causal_lm::KvCache& kv, int32_t t_prompt, int32_t n_audio,
                                 int32_t prefix_len, int32_t suffix_len, bool flash) {
    PrefillGraph g;
    if (ctx == nullptr || t_prompt <= 0 || n_audio <= 0) {
        log_printf(TALVO_LOG_ERROR, "granite decoder: invalid arg (T_prompt=%d, n_audio=%d)",
                   t_prompt, n_audio);
        return g;
    }
    if (prefix_len < 0 || suffix_len < 0 ||
        int64_t{prefix_len} + n_audio + suffix_len != t_prompt) {
        log_printf(TALVO_LOG_ERROR,
                   "granite decoder: prefix(%d)+n_audio(%d)+suffix(%d) != T_prompt(%d)", prefix_len,
                   n_audio, suffix_len, t_prompt);
        return g;
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log_printf(TALVO_LOG_ERROR, "granite decoder: kv_cache not initialized");
        return g;
    }
    if (kv.n_ctx < t_prompt) {
        log_printf(TALVO_LOG_ERROR, "granite decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d",
                   t_prompt, kv.n_ctx);
        return g;
    }
    const int64_t G = hp.dec_hidden;
    g.ids_in = input(ctx, GGML_TYPE_I32, "dec.input_ids", {t_prompt});
    g.audio_in = input(ctx, GGML_TYPE_F32, "dec.audio_features", {G, n_audio});
    g.pos_in = input(ctx, GGML_TYPE_I32, "dec.positions", {t_prompt});
    // Full square mask in F16, uploaded by the caller.
    g.mask_in = input(ctx, GGML_TYPE_F16, "dec.attn_mask", {t_prompt, t_prompt});
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kPrefillGraphSize, false);
    if (gf == nullptr) {
        log_printf(TALVO_LOG_ERROR, "granite decoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor* e = ggml_get_rows(ctx, w.token_embd, g.ids_in);
    g.token_emb = named_dump(e, "dec.token_emb");
    // Token embeddings and projector rows are combined using the prefix and suffix lengths. This
    // is why their sum had to equal t_prompt.
    ggml_tensor* x = causal_lm::splice_rows(ctx, e, g.audio_in, prefix_len, suffix_len);
    g.injected = named_dump(x, "dec.audio_injected");
    // The embedding multiplier scales the whole spliced sequence, audio rows included.
    x = ggml_scale(ctx, x, hp.embedding_multiplier);

    const causal_lm::AttnParams ap = attn_params(hp);
    // Without dumps, only the last layer is asked for the last row alone, since logits are needed
    // only there. With dumps, every row is kept so the dumped tensors are complete.
    const bool last_only = !dump_enabled();
    const int32_t L = static_cast<int32_t>(w.dec_layers.size());
    char name[64];
    for (int32_t il = 0; il < L; ++il) {
        int32_t flags = flash ? causal_lm::kPrefillFlash : 0;
        if (last_only && il + 1 == L) flags |= causal_lm::kPrefillLastRow;
        x = causal_lm::block_prefill(ctx, gf, x, decoder_layer_weights(w.dec_layers[il]), ap, kv,
                                     il, t_prompt, g.mask_in, g.pos_in, flags, 0, 1);
        if (x == nullptr) return g;
        std::snprintf(name, sizeof name, "dec.block.%d.out", il);
        if (il == 0) {
            g.block0 = named_dump(x, name);
        } else if (il == L / 2) {
            g.block_mid = named_dump(x, name);
        } else if (il == L - 1) {
            g.block_last = named_dump(x, name);
        }
    }
    ggml_tensor* y = final_norm(ctx, w, hp, x);
    g.before_head = named_dump(y, "dec.out_before_head");
    // Picks the last column with a byte offset of (rows-1)*nb[1], for example 59 rows in for a
    // 60-token prompt. When the last layer already returned one row, this step is skipped.
    if (y->ne[1] > 1) {
        y = ggml_cont(ctx, ggml_view_2d(ctx, y, G, 1, y->nb[1], (y->ne[1] - 1) * y->nb[1]));
    }
    y = head(ctx, w, hp, y);
    // Flattens to a 1-D vector of vocabulary logits for the last prompt position.
    g.logits = named_dump(ggml_reshape_1d(ctx, y, y->ne[0]), "dec.logits_raw");
    ggml_set_output(g.logits);
    expand(gf,
           {g.logits, g.token_emb, g.injected, g.block0, g.block_mid, g.block_last, g.before_head});
    g.graph = gf;
    return g;
}

// Builds one decoding step for a single token against at most max_n_kv cache entries. row_in is
// the cache slot the token is written to. n_kv is recorded before validation, so it is set even on
// the failure paths.
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                           causal_lm::KvCache& kv, int32_t max_n_kv, bool flash) {
    StepGraph g;
    g.n_kv = max_n_kv;
    if (ctx == nullptr || max_n_kv <= 0) {
        log_printf(TALVO_LOG_ERROR, "granite step: invalid arg (max_n_kv=%d)", max_n_kv);
        return g;
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log_printf(TALVO_LOG_ERROR, "granite step: kv_cache not initialized");
        return g;
    }
    if (max_n_kv > kv.n_ctx) {
        log_printf(TALVO_LOG_ERROR, "granite step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv,
                   kv.n_ctx);
        return g;
    }
    g.id_in = input(ctx, GGML_TYPE_I32, "step.input_id", {1});
    g.pos_in = input(ctx, GGML_TYPE_I32, "step.position", {1});
    g.row_in = input(ctx, GGML_TYPE_I64, "step.kv_idx", {1});
    // One mask row covers all max_n_kv slots, so the caller can mask unused slots.
    g.mask_in = input(ctx, GGML_TYPE_F16, "step.mask", {max_n_kv, 1});
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, kStepGraphSize, false);
    if (gf == nullptr) {
        log_printf(TALVO_LOG_ERROR, "granite step: ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor* x =
        ggml_scale(ctx, ggml_get_rows(ctx, w.token_embd, g.id_in), hp.embedding_multiplier);
    const causal_lm::AttnParams ap = attn_params(hp);
    for (size_t il = 0; il < w.dec_layers.size(); ++il) {
        x = causal_lm::block_step(ctx, gf, x, decoder_layer_weights(w.dec_layers[il]), ap, kv,
                                  static_cast<int32_t>(il), max_n_kv, g.mask_in, g.pos_in, g.row_in,
                                  flash);
        if (x == nullptr) return g;
    }
    x = head(ctx, w, hp, final_norm(ctx, w, hp, x));
    g.logits = name_tensor(ggml_reshape_1d(ctx, x, x->ne[0]), "step.logits");
    // A greedy pick is made in-graph, so a step can return the token id without reading back the
    // whole logits vector.
    g.argmax = name_tensor(argmax_first(ctx, g.logits), "step.argmax");
    ggml_set_output(g.logits);
    ggml_set_output(g.argmax);
    expand(gf, {g.argmax, g.logits});
    g.graph = gf;
    return g;
}

// Bundles the decoder for the core batched builders. Its logits_scale is the same reciprocal of
// logits_scaling that head() applies, and the layers come through decoder_layer_weights.
causal_lm::DecoderView decoder_view(const Weights& w, const Hparams& hp) {
    causal_lm::DecoderView d;
    d.token_embd = w.token_embd;
    d.head = w.output;
    d.head_f32 = true;
    d.output_norm = w.output_norm;
    d.attn = attn_params(hp);
    d.norm_eps = hp.dec_rms_eps;
    d.embed_scale = hp.embedding_multiplier;
    d.logits_scale = 1.0f / hp.logits_scaling;
    for (const DecoderLayer& l : w.dec_layers) d.layers.push_back(decoder_layer_weights(l));
    return d;
}

// Validates the arguments and lets the core build the batched prefill. The function only names the
// returned tensors so they can be found by name. longest_audio is checked to be at least 1 but is
// not passed to the body.
causal_lm::BatchedPrefillGraph build_prefill_batched_graph(ggml_context* ctx, const Weights& w,
                                                           const Hparams& hp,
                                                           causal_lm::KvCache& kv, int32_t T,
                                                           int32_t longest_audio, int32_t n,
                                                           bool flash) {
    if (ctx == nullptr || longest_audio < 1 || !causal_lm::batched_shape_ok(kv, T, n, flash)) {
        log_printf(TALVO_LOG_ERROR, "granite prefill(batched): invalid arg");
        return {};
    }
    causal_lm::BatchedPrefillGraph g = causal_lm::batched_prefill_body(
        ctx, decoder_view(w, hp), kv, T, n, kPrefillBatchedGraphSize);
    if (g.graph == nullptr) return g;
    name_tensor(g.ids, "dec.batch.input_ids");
    name_tensor(g.audio, "dec.batch.audio_rows");
    name_tensor(g.keep, "dec.batch.keep");
    name_tensor(g.positions, "dec.batch.positions");
    name_tensor(g.mask, "dec.batch.mask");
    name_tensor(g.rows, "dec.batch.kv_rows");
    name_tensor(g.last, "dec.batch.last");
    name_tensor(g.logits, "dec.batch.logits");
    name_tensor(g.argmax, "dec.batch.argmax");
    return g;
}

// Same scheme for the batched step: core validation and core body, then naming of the inputs and
// outputs. A null step graph is returned unnamed.
causal_lm::BatchedStepBody build_step_batched_graph(ggml_context* ctx, const Weights& w,
                                                    const Hparams& hp, causal_lm::KvCache& kv,
                                                    int32_t max_n_kv, int32_t n, bool flash) {
    if (ctx == nullptr || !causal_lm::batched_shape_ok(kv, max_n_kv, n, flash)) {
        log_printf(TALVO_LOG_ERROR, "granite step(batched): invalid arg");
        return {};
    }
    causal_lm::BatchedStepBody b = causal_lm::batched_step_body(ctx, decoder_view(w, hp), kv,
                                                                max_n_kv, n, kStepBatchedGraphSize);
    if (b.step.graph == nullptr) return b;
    name_tensor(b.step.tokens, "step.batch.input_ids");
    name_tensor(b.step.positions, "step.batch.positions");
    name_tensor(b.step.rows, "step.batch.kv_idx");
    name_tensor(b.step.mask, "step.batch.mask");
    name_tensor(b.logits, "step.batch.logits");
    name_tensor(b.step.next, "step.batch.argmax");
    return b;
}

}  // namespace talvo::granite
