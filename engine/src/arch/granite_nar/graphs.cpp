// granite_speech_nar graphs: the conformer encoder with its middle character
// CTC, captures and BPE head; the windowed Q-Former projector; and the one
// bidirectional pass of the text decoder over audio and slots.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "arch/granite_conformer/conformer_layer.h"
#include "arch/granite_nar/granite_nar.h"
#include "ggml-backend.h"
#include "graph/ops.h"
#include "log.h"

namespace talvo::granite_nar {
namespace {

// Layer-norm epsilon handed to every conformer block through LayerGeometry; the projector and the
// decoder read their epsilons from Hparams instead.
constexpr float kEncoderEps = 1e-5f;

// Multiplies each column of x by w through ggml_mul_mat, passes the product through f32_if_f16
// with w as reference, and adds b only when one is given; the decoder passes nullptr and so gets
// bias-free projections.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    ggml_tensor* y = f32_if_f16(ggml_mul_mat(ctx, w, x), w);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// A stored width-1 kernel [1, n, m] as the matrix [n, m].
ggml_tensor* as_matrix(ggml_context* ctx, ggml_tensor* kernel) {
    // The leading width-1 axis is dropped and ne[1], ne[2] become the matrix axes, so a pointwise
    // kernel bound as [1, d, 2D] becomes [d, 2D]; the loader binds both pointwise kernels with
    // that leading 1.
    return ggml_reshape_2d(ctx, kernel, kernel->ne[1], kernel->ne[2]);
}

ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* t) {
    // An F32 tensor comes back unchanged with no new node; F16 or BF16 tables are cast so the
    // additions they join work in F32.
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// Copies one encoder block's tensors into the field layout of the shared conformer layer, one to
// one, except the two pointwise kernels, which are viewed as matrices. bn_scale and bn_shift are
// read here, while the per-block binding only fills the raw batch-norm weight, bias, mean and
// variance.
granite_conformer::LayerWeights layer_weights(ggml_context* ctx, const EncoderLayer& l) {
    granite_conformer::LayerWeights w;
    w.ff1_norm_w = l.norm_ff1_w;
    w.ff1_norm_b = l.norm_ff1_b;
    w.ff1_w1 = l.ff1_up_w;
    w.ff1_b1 = l.ff1_up_b;
    w.ff1_w2 = l.ff1_down_w;
    w.ff1_b2 = l.ff1_down_b;
    w.attn.norm_w = l.norm_attn_w;
    w.attn.norm_b = l.norm_attn_b;
    w.attn.q_w = l.attn_q_w;
    w.attn.kv_w = l.attn_kv_w;
    w.attn.out_w = l.attn_out_w;
    w.attn.out_b = l.attn_out_b;
    w.attn.rel_pos = l.attn_rel_pos;
    w.conv_norm_w = l.norm_conv_w;
    w.conv_norm_b = l.norm_conv_b;
    w.pw1_w = as_matrix(ctx, l.pw1_w);
    w.pw1_b = l.pw1_b;
    w.dw_w = l.dw_w;
    w.bn_scale = l.bn_scale;
    w.bn_shift = l.bn_shift;
    w.pw2_w = as_matrix(ctx, l.pw2_w);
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

// A dump point: named, kept out of buffer reuse and listed.
ggml_tensor* keep(NamedTensors& dumps, ggml_tensor* t, const std::string& name) {
    ggml_set_name(t, name.c_str());
    ggml_set_output(t);
    dumps.emplace_back(name, t);
    return t;
}

// Per-block state for on_tap: the dump list, the block index used in names, and separate switches
// for the intermediate points and for the "out" point.
struct BlockTap {
    NamedTensors* dumps;
    int32_t block;
    bool intermediates;
    bool output;
};

// Invoked by the conformer layer at each named point; "out" is governed by the output switch and
// every other point by intermediates, so block 3 with output set records "out" as enc.block.3.out.
void on_tap(void* user, const char* point, ggml_tensor* t) {
    auto* tap = static_cast<BlockTap*>(user);
    const bool out = std::string(point) == "out";
    if (out ? !tap->output : !tap->intermediates) return;
    // snprintf truncates a name longer than the buffer instead of overflowing it.
    char name[96];
    std::snprintf(name, sizeof name, "enc.block.%d.%s", tap->block, point);
    keep(*tap->dumps, t, name);
}

// Input marking is what lets the upload helpers find a backend buffer on the tensor before
// compute.
ggml_tensor* input(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

ggml_tensor* output(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    ggml_set_output(t);
    return t;
}

// Skips tensors that were never created, such as zero_pad when T fills its blocks exactly, or that
// have no buffer, so callers can pass every input unconditionally; otherwise data must hold all
// ggml_nbytes(t) bytes.
void upload(ggml_tensor* t, const void* data) {
    if (t != nullptr && t->buffer != nullptr) ggml_backend_tensor_set(t, data, 0, ggml_nbytes(t));
}

// Same guards as upload; the pad tensors must hold zeros so the padded frames and rows contribute
// nothing.
void upload_zeros(ggml_tensor* t) {
    if (t != nullptr && t->buffer != nullptr) ggml_backend_tensor_memset(t, 0, 0, ggml_nbytes(t));
}

}  // namespace

// Fills the inputs of an encoder graph built for the same T; features must hold input_dim x T
// floats in frame order.
void upload_encoder_inputs(const EncoderGraph& g, const Hparams& hp, int32_t T,
                           const float* features) {
    const int32_t C = hp.context_size;
    upload(g.mel_in, features);
    // Position row indices for one block of C frames, matching the 2C-1 entries of pos_rows.
    const std::vector<int32_t> rows = shaw_pos_rows(C, hp.max_pos_emb);
    upload(g.pos_rows, rows.data());
    // Every block unmasked but the last, whose keys past T are cut off.
    std::vector<float> mask(static_cast<size_t>(C) * C * static_cast<size_t>(g.n_blocks), 0.0f);
    // Frames in the final block: C = 200 and T = 450 give 3 blocks and rem = 50, so the last slice
    // gets shaw_block_mask(200, 50); rem == C means a full last block that stays unmasked.
    const int32_t rem = T - C * (g.n_blocks - 1);
    if (rem > 0 && rem < C) {
        const std::vector<float> last = shaw_block_mask(C, rem);
        // The copy ends at mask.end(), so the block mask lands in the slice of block n_blocks - 1,
        // the outermost axis.
        std::copy(last.begin(), last.end(), mask.end() - static_cast<std::ptrdiff_t>(last.size()));
    }
    upload(g.last_block_mask, mask.data());
    // With T a multiple of C no zero_pad exists and this call does nothing.
    upload_zeros(g.zero_pad);
}

// captures must hold prj_encoder_dim x num_encoder_layers values per frame for T frames, the same
// layout the encoder's cat_out has.
void upload_projector_inputs(const ProjectorGraph& g, const float* captures) {
    upload(g.enc_in, captures);
    upload_zeros(g.t_pad);
}

// slots must hold n_text ids; positions run 0..n_total-1 across the audio columns and then the
// text slots, one sequence for the rotary embedding.
void upload_decoder_inputs(const DecoderGraph& g, const float* audio,
                           const std::vector<int32_t>& slots) {
    upload(g.audio_in, audio);
    upload(g.text_ids, slots.data());
    std::vector<int32_t> positions(static_cast<size_t>(g.n_total));
    for (int32_t i = 0; i < g.n_total; ++i) positions[static_cast<size_t>(i)] = i;
    upload(g.positions, positions.data());
}

// Bad arguments or a layer list whose length differs from n_layers return an EncoderGraph with no
// graph. n_blocks is T over C rounded up: T = 450 and C = 200 give 3 blocks and rem = 50.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 int32_t T) {
    EncoderGraph g;
    if (ctx == nullptr || T < 1 || hp.context_size < 1 ||
        w.layers.size() != static_cast<size_t>(hp.n_layers)) {
        return g;
    }
    // The self-conditioning CTC runs after block index mid - 1; the loader demands n_layers >= 2,
    // so mid is at least 1.
    const int32_t C = hp.context_size, d = hp.hidden, L = hp.n_layers, mid = L / 2;
    g.n_blocks = static_cast<int32_t>((static_cast<int64_t>(T) + C - 1) / C);
    g.rem = T - C * (g.n_blocks - 1);

    // Capture plan: entry e >= 1 names block e - 1, 0 block 0, e < 0 block L + e.
    std::vector<int32_t> capture_block;
    // With L = 16, the default {-1} selects block 15, and {4, 0} selects blocks 3 and 0; an entry
    // outside 0..L-1 after mapping matches no block and fails the build below.
    for (int32_t e : hp.layer_indices) capture_block.push_back(e >= 1 ? e - 1 : e == 0 ? 0 : L + e);
    std::vector<ggml_tensor*> captures(capture_block.size(), nullptr);

    g.mel_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.input_dim, T), "enc.mel_in");
    g.pos_rows = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2 * C - 1), "enc.pos_rows");
    g.last_block_mask =
        input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, C, C, g.n_blocks), "enc.last_block_mask");
    // Columns of zeros that round the sequence up to whole blocks: 3 x 200 - 450 = 150 columns of
    // width d.
    const int64_t extra = static_cast<int64_t>(g.n_blocks) * C - T;
    if (extra > 0) {
        g.zero_pad = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, extra), "enc.zero_pad");
    }

    ggml_tensor* x = keep(g.dumps, linear(ctx, w.input_linear_w, w.input_linear_b, g.mel_in),
                          "enc.input_linear.out");
    for (int32_t b = 0; b < L; ++b) {
        granite_conformer::LayerGeometry lg;
        lg.n_head = hp.n_heads;
        lg.head_dim = hp.head_dim;
        lg.ctx = C;
        lg.n_blocks = g.n_blocks;
        lg.T = T;
        lg.kernel_size = hp.conv_kernel_size;
        lg.eps = kEncoderEps;
        lg.zero_pad = g.zero_pad;
        lg.block_mask = g.last_block_mask;
        lg.pos_rows = g.pos_rows;
        // Intermediate points are recorded only for block 0; "out" for block 0, the two blocks
        // around the CTC split and the last block, so L = 16 dumps blocks 0, 7, 8 and 15.
        BlockTap tap{&g.dumps, b, b == 0, b == 0 || b == mid - 1 || b == mid || b == L - 1};
        const conformer::TapCallback cb{&on_tap, &tap};
        x = granite_conformer::conformer_layer(
            ctx, x, layer_weights(ctx, w.layers[static_cast<size_t>(b)]), lg, &cb);
        // A block that fails to build abandons the whole graph, returning a default EncoderGraph.
        if (x == nullptr) return EncoderGraph{};
        // After block index mid - 1, self_condition yields the character CTC logits and
        // probabilities, and the stack continues from sc.out instead of the block output.
        if (b + 1 == mid) {
            const granite_conformer::SelfCondition sc = granite_conformer::self_condition(
                ctx, x, w.ctc_proj_w, w.ctc_proj_b, w.ctc_bypass_w, w.ctc_bypass_b);
            g.ctc_logits = output(sc.logits, "enc.ctc_logits");
            g.dumps.emplace_back("enc.ctc_logits", g.ctc_logits);
            // Class 0 of every frame.
            ggml_tensor* blank = ggml_view_2d(ctx, sc.probs, 1, T, sc.probs->nb[1], 0);
            // The strided column is made contiguous before it can be reshaped to a length-T
            // vector.
            g.blank_probs =
                output(ggml_reshape_1d(ctx, ggml_cont(ctx, blank), T), "enc.mid_blank_probs");
            x = sc.out;
        }
        // Captures take x after the CTC replacement, so a capture of block mid - 1 sees sc.out.
        for (size_t c = 0; c < captures.size(); ++c) {
            if (capture_block[c] == b) captures[c] = x;
        }
    }
    // The BPE head exists only when the loader bound it, bpe_output_dim > 0, and reads the last
    // block's output.
    if (w.ctc_bpe_w != nullptr) {
        g.bpe_logits = output(linear(ctx, w.ctc_bpe_w, w.ctc_bpe_b, x), "enc.ctc_bpe_logits");
    }
    ggml_tensor* cat = nullptr;
    for (size_t c = 0; c < captures.size(); ++c) {
        // Any layer index that mapped to no built block leaves its slot empty and fails the graph,
        // logging the index as given.
        if (captures[c] == nullptr) {
            log_printf(TALVO_LOG_ERROR, "granite_nar encoder: missing capture for layer index %d",
                       hp.layer_indices[c]);
            return EncoderGraph{};
        }
        // Concatenating on dim 0 stacks captures feature-wise: each frame's column holds d values
        // per capture, in layer_indices order.
        cat = cat == nullptr ? captures[c] : ggml_concat(ctx, cat, captures[c], 0);
    }
    // An empty layer_indices list leaves cat null and fails here.
    if (cat == nullptr || g.ctc_logits == nullptr) return EncoderGraph{};
    // A copy, so the capture keeps its own block name.
    g.cat_out = output(ggml_cont(ctx, cat), "enc.cat_out");

    // A failed allocation still returns g with its tensors but a null graph, so callers must check
    // g.graph.
    g.graph = ggml_new_graph_custom(ctx, kEncoderGraphSize, false);
    if (g.graph == nullptr) {
        log_printf(TALVO_LOG_ERROR, "granite_nar encoder: ggml_new_graph_custom failed");
        return g;
    }
    // Every result and every dump is expanded so none is pruned from the graph; tensors already
    // reachable add nothing new.
    ggml_build_forward_expand(g.graph, g.cat_out);
    ggml_build_forward_expand(g.graph, g.ctc_logits);
    if (g.bpe_logits != nullptr) ggml_build_forward_expand(g.graph, g.bpe_logits);
    ggml_build_forward_expand(g.graph, g.blank_probs);
    for (const auto& [name, t] : g.dumps) ggml_build_forward_expand(g.graph, t);
    return g;
}

// Each window of bs frames yields q = bs/ds query outputs: T = 450, bs = 15, ds = 5 give 30
// windows, 90 queries and no pad, while T = 452 gives 31 windows, 93 queries and pad 13.
ProjectorGraph build_projector_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                     int32_t T) {
    ProjectorGraph g;
    const int32_t P = hp.prj_hidden, H = hp.prj_n_heads;
    // Checking H >= 1 first also keeps the modulo from dividing by zero.
    if (H < 1 || P % H != 0) {
        log_printf(TALVO_LOG_ERROR, "granite_nar projector: prj_hidden (%d) %% n_heads (%d) != 0",
                   P, H);
        return g;
    }
    const int32_t bs = hp.block_size, ds = hp.downsample_rate;
    // bs must be a multiple of ds, or the pooling reshape below would not split windows into whole
    // groups.
    if (ctx == nullptr || T < 1 || bs < 1 || ds < 1 || bs % ds != 0) return g;
    const int32_t E = hp.prj_encoder_dim, Lc = hp.prj_num_encoder_layers, q = bs / ds;
    const float eps = hp.prj_layernorm_eps;
    g.n_windows = static_cast<int32_t>((static_cast<int64_t>(T) + bs - 1) / bs);
    g.n_queries = g.n_windows * q;
    g.pad = g.n_windows * bs - T;

    g.enc_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, static_cast<int64_t>(E) * Lc, T),
                     "proj.enc_in");
    ggml_tensor* cat = nullptr;
    // Capture c occupies floats c*E..c*E+E-1 of every column; each slice is made contiguous,
    // normalized with its own weights and restacked in the same order.
    for (int32_t c = 0; c < Lc; ++c) {
        ggml_tensor* rows = ggml_view_2d(ctx, g.enc_in, E, T, g.enc_in->nb[1],
                                         static_cast<size_t>(c) * E * sizeof(float));
        ggml_tensor* n = layer_norm_eps(ctx, ggml_cont(ctx, rows), w.capture_norm_w[c],
                                        w.capture_norm_b[c], eps);
        cat = cat == nullptr ? n : ggml_concat(ctx, cat, n, 0);
    }
    ggml_tensor* u = ggml_gelu(ctx, linear(ctx, w.layer_projector_w, w.layer_projector_b, cat));
    // Zero frames bring the sequence to n_windows*bs columns so the window reshape is exact.
    if (g.pad > 0) {
        g.t_pad = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, P, g.pad), "proj.t_pad_zero");
        u = ggml_concat(ctx, u, g.t_pad, 1);
    }
    ggml_tensor* v = ggml_reshape_3d(ctx, u, P, bs, g.n_windows);
    // Keys and values see frames plus learned window positions, whose third axis of 1 broadcasts
    // over windows; the pooling below uses v without them.
    ggml_tensor* kv = ggml_add(ctx, v, as_f32(ctx, w.window_positions));

    // Mean of each group of ds frames: the group axis first, then a row mean.
    ggml_tensor* groups = ggml_reshape_4d(ctx, v, P, ds, q, g.n_windows);
    // groups is [P, ds, q, windows]; swapping the first two axes gives [ds, P, q, windows], and
    // ggml_mean over dim 0 averages each run of ds consecutive frames into [1, P, q, windows].
    ggml_tensor* pooled = ggml_mean(ctx, ggml_cont(ctx, ggml_permute(ctx, groups, 1, 0, 2, 3)));
    ggml_tensor* A = ggml_reshape_3d(ctx, pooled, P, q, g.n_windows);
    ggml_tensor* B = as_f32(ctx, w.query);
    // A carries the attention residual and B the feed-forward output; every block attends from A +
    // B, starting from pooled frames plus learned queries, and with no blocks the output is just
    // their sum.
    for (const ProjectorBlock& l : w.prj_blocks) {
        ggml_tensor* X = ggml_add(ctx, A, B);
        ggml_tensor* n = layer_norm_eps(ctx, X, l.norm_attn_w, l.norm_attn_b, eps);
        ggml_tensor* Q = linear(ctx, l.q_w, l.q_b, n);
        ggml_tensor* K = linear(ctx, l.k_w, l.k_b, kv);
        ggml_tensor* V = linear(ctx, l.v_w, l.v_b, kv);
        // Q is [P, q, windows] while K and V are [P, bs, windows].
        ggml_tensor* O = granite_conformer::window_attention(ctx, Q, K, V, H);
        A = ggml_add(ctx, X, linear(ctx, l.o_w, l.o_b, O));
        ggml_tensor* f = layer_norm_eps(ctx, A, l.norm_ffn_w, l.norm_ffn_b, eps);
        B = linear(ctx, l.fc2_w, l.fc2_b, ggml_silu(ctx, linear(ctx, l.fc1_w, l.fc1_b, f)));
    }
    g.qformer_out = ggml_add(ctx, A, B);
    output(g.qformer_out, "proj.qformer.out");
    // Windows are flattened in order, so the queries follow time.
    ggml_tensor* flat = ggml_reshape_2d(ctx, g.qformer_out, P, g.n_queries);
    ggml_tensor* o = layer_norm_eps(ctx, flat, w.prj_out_norm_w, w.prj_out_norm_b, eps);
    g.out = output(linear(ctx, w.prj_out_linear_w, w.prj_out_linear_b, o), "proj.out");

    g.graph = ggml_new_graph_custom(ctx, kProjectorGraphSize, false);
    if (g.graph == nullptr) {
        log_printf(TALVO_LOG_ERROR, "granite_nar projector: ggml_new_graph_custom failed");
        return g;
    }
    // qformer_out is expanded too so it can be read back as a named output.
    ggml_build_forward_expand(g.graph, g.out);
    ggml_build_forward_expand(g.graph, g.qformer_out);
    return g;
}

// One pass over audio columns followed by text slots, giving vocabulary logits for every slot.
DecoderGraph build_decoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 int32_t n_audio, int32_t n_text) {
    DecoderGraph g;
    // Sizes are checked before ctx, so an empty audio or slot count is logged even when ctx is
    // null.
    if (n_audio <= 0 || n_text <= 0) {
        log_printf(TALVO_LOG_ERROR, "granite_nar decoder: invalid (n_audio=%d, n_text=%d)", n_audio,
                   n_text);
        return g;
    }
    if (ctx == nullptr) return g;
    const int32_t Hd = hp.dec_hidden, hd = hp.dec_head_dim, L = n_audio + n_text;
    const float eps = hp.rms_norm_eps;
    g.n_audio = n_audio;
    g.n_text = n_text;
    g.n_total = L;
    g.audio_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Hd, n_audio), "dec.audio_in");
    g.text_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_text), "dec.text_ids");
    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, L), "dec.positions");
    // The graph is created before any node; on failure g keeps its inputs but has no logits.
    g.graph = ggml_new_graph_custom(ctx, kDecoderGraphSize, false);
    if (g.graph == nullptr) {
        log_printf(TALVO_LOG_ERROR, "granite_nar decoder: ggml_new_graph_custom failed");
        return g;
    }

    // Slot ids look up token embeddings, cast to F32 to match the audio columns.
    ggml_tensor* t = as_f32(ctx, ggml_get_rows(ctx, w.token_embd, g.text_ids));
    // Concatenation on dim 1 puts the n_audio columns first and the text after, each dec_hidden
    // wide; the loader ties projector output width to dec_hidden.
    g.flat_embeds = ggml_concat(ctx, g.audio_in, t, 1);
    output(g.flat_embeds, "dec.flat_embeds");
    // The multiplier scales the audio columns as well as the embeddings.
    ggml_tensor* r = ggml_scale(ctx, g.flat_embeds, hp.embedding_multiplier);
    for (const DecoderLayer& l : w.dec_layers) {
        ggml_tensor* n = ggml_mul(ctx, ggml_rms_norm(ctx, r, eps), l.norm_attn_w);
        ggml_tensor* q =
            ggml_reshape_3d(ctx, linear(ctx, l.q_w, nullptr, n), hd, hp.dec_n_heads, L);
        ggml_tensor* k =
            ggml_reshape_3d(ctx, linear(ctx, l.k_w, nullptr, n), hd, hp.dec_n_kv_heads, L);
        ggml_tensor* v =
            ggml_reshape_3d(ctx, linear(ctx, l.v_w, nullptr, n), hd, hp.dec_n_kv_heads, L);
        // freq_scale 1 and ext_factor 0 leave plain rotary angles from positions and rope_theta.
        q = ggml_rope_ext(ctx, q, g.positions, nullptr, hd, GGML_ROPE_TYPE_NEOX,
                          hp.max_position_embeddings, hp.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
        k = ggml_rope_ext(ctx, k, g.positions, nullptr, hd, GGML_ROPE_TYPE_NEOX,
                          hp.max_position_embeddings, hp.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
        // [hd, L, heads]: query head h reads key/value head h / g through the
        // product's broadcast; no mask, every position sees every other.
        auto heads_last = [ctx](ggml_tensor* x) {
            return ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));
        };
        ggml_tensor* o = head_attention(ctx, heads_last(q), heads_last(k), heads_last(v), nullptr,
                                        hp.attention_multiplier, false);
        // Heads merge back into dec_n_heads x head_dim values per position.
        o = ggml_reshape_2d(ctx, o, static_cast<int64_t>(hd) * hp.dec_n_heads, L);
        r = ggml_add(ctx, r,
                     ggml_scale(ctx, linear(ctx, l.o_w, nullptr, o), hp.residual_multiplier));
        ggml_tensor* m = ggml_mul(ctx, ggml_rms_norm(ctx, r, eps), l.norm_ffn_w);
        // Gated feed-forward: silu of the gate projection times the up projection, then down.
        ggml_tensor* h = ggml_mul(ctx, ggml_silu(ctx, linear(ctx, l.gate_w, nullptr, m)),
                                  linear(ctx, l.up_w, nullptr, m));
        r = ggml_add(ctx, r,
                     ggml_scale(ctx, linear(ctx, l.down_w, nullptr, h), hp.residual_multiplier));
    }
    ggml_tensor* o = ggml_mul(ctx, ggml_rms_norm(ctx, r, eps), w.dec_output_norm);
    // Skips the first n_audio columns by byte offset, so only the text slots reach the vocabulary
    // projection.
    ggml_tensor* slots =
        ggml_view_2d(ctx, o, Hd, n_text, o->nb[1], static_cast<size_t>(n_audio) * o->nb[1]);
    // token_embd serves as the output matrix, giving vocab_size logits per slot.
    ggml_tensor* logits = linear(ctx, w.token_embd, nullptr, slots);
    // Divides only for a positive factor other than 1: 8 becomes a scale of 0.125, while 0,
    // negatives and 1 leave the logits unscaled.
    if (hp.logits_scaling > 0.0f && hp.logits_scaling != 1.0f) {
        logits = ggml_scale(ctx, logits, 1.0f / hp.logits_scaling);
    }
    g.logits = output(logits, "dec.text_logits");
    ggml_build_forward_expand(g.graph, g.logits);
    ggml_build_forward_expand(g.graph, g.flat_embeds);
    return g;
}

}  // namespace talvo::granite_nar
