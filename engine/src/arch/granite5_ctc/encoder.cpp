// granite_speech5_ctc encoder graph: the frame plan over subsampling blocks,
// one set of attention inputs per frame rate, the shared Granite conformer
// layers, self-conditioning and the CTC head; and the encode step.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "dump.h"
#include "graph/compute.h"
#include "graph/ops.h"
#include "log.h"
#include "parallel.h"

namespace talvo::granite5_ctc {
namespace {

// Builds and runs the granite_speech5_ctc encoder as one ggml graph over a batch of mel feature
// sequences. A frame plan first walks the layers, halving the frame count at each subsampling
// layer. Each distinct frame count gets one geometry with its own padding and mask inputs. The
// input linear output then passes through each shared Granite conformer layer at its rate.
// Self-conditioning from the CTC projection follows the configured layer, and the CTC head yields
// logits beside the hidden output. encode builds the graph in a new context, allocates it, uploads
// features, position rows and per-rate masks with lengths halved to match, then computes and
// dumps.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    return ggml_add(ctx, f32_if_f16(ggml_mul_mat(ctx, w, x), w), b);
}

granite_conformer::LayerWeights layer_weights(const EncoderLayer& l) {
    granite_conformer::LayerWeights w;
    w.ff1_norm_w = l.norm_ff1_w;
    w.ff1_norm_b = l.norm_ff1_b;
    w.ff1_w1 = l.ff1_linear1_w;
    w.ff1_b1 = l.ff1_linear1_b;
    w.ff1_w2 = l.ff1_linear2_w;
    w.ff1_b2 = l.ff1_linear2_b;
    w.attn.norm_w = l.norm_attn_w;
    w.attn.norm_b = l.norm_attn_b;
    w.attn.q_w = l.attn_q_w;
    w.attn.kv_w = l.attn_kv_w;
    w.attn.rel_pos = l.attn_rel_pos;
    w.attn.out_w = l.attn_out_w;
    w.attn.out_b = l.attn_out_b;
    w.conv_norm_w = l.norm_conv_w;
    w.conv_norm_b = l.norm_conv_b;
    w.pw1_w = l.pw1_w;
    w.pw1_b = l.pw1_b;
    w.dw_w = l.dw_w;
    w.bn_scale = l.bn_scale;
    w.bn_shift = l.bn_shift;
    w.pw2_w = l.pw2_w;
    w.pw2_b = l.pw2_b;
    w.ff2_norm_w = l.norm_ff2_w;
    w.ff2_norm_b = l.norm_ff2_b;
    w.ff2_w1 = l.ff2_linear1_w;
    w.ff2_b1 = l.ff2_linear1_b;
    w.ff2_w2 = l.ff2_linear2_w;
    w.ff2_b2 = l.ff2_linear2_b;
    w.out_norm_w = l.norm_out_w;
    w.out_norm_b = l.norm_out_b;
    return w;
}

// Context handed to each layer's tap callback: where to record dumps, which layer it is, and
// whether points other than "out" are kept.
struct BlockTap {
    EncoderGraph* g;
    int32_t block;
    bool intermediates;
};

void on_tap(void* user, const char* point, ggml_tensor* t) {
    auto* tap = static_cast<BlockTap*>(user);
    const std::string p = point;
    // A layer's "out" point is always dumped; its other points only when intermediates are on.
    if (p != "out" && !tap->intermediates) return;
    char name[96];
    std::snprintf(name, sizeof name, "enc.block.%d.%s", tap->block, point);
    dump_point(*tap->g, t, name);
}

// Inputs no node reads (the position rows of a model without blocks) get no
// memory from the scheduler: those uploads are skipped.
void upload(ggml_tensor* t, const void* data, size_t bytes) {
    if (t != nullptr && t->buffer != nullptr) ggml_backend_tensor_set(t, data, 0, bytes);
}

ggml_tensor* input(ggml_tensor* t, const std::string& name) {
    ggml_set_name(t, name.c_str());
    ggml_set_input(t);
    return t;
}

}  // namespace

// Additive attention mask per utterance and C-frame block. Columns at or past the utterance's
// valid length get -1e30 in every row, so those key frames drop out of the softmax. With C 4, T_g
// 10 and length 6 there are 3 blocks: block 0 masks nothing, block 1 masks columns 2 and 3, and
// block 2 masks all. Layout is utterance, then block, then a row-major C by C slice.
std::vector<float> block_pad_mask(int32_t C, int32_t T_g, const std::vector<int32_t>& lengths) {
    if (C < 1 || T_g < 1) return {};
    const int64_t n_b = (static_cast<int64_t>(T_g) + C - 1) / C;
    const size_t B = std::max<size_t>(lengths.size(), 1);
    const size_t slice = static_cast<size_t>(C) * C;
    std::vector<float> mask(B * static_cast<size_t>(n_b) * slice, 0.0f);
    for (size_t u = 0; u < B; ++u) {
        const int64_t L = lengths.empty() ? T_g : std::clamp<int64_t>(lengths[u], 0, T_g);
        for (int64_t j = 0; j < n_b; ++j) {
            const int64_t v = std::clamp<int64_t>(L - j * C, 0, C);
            float* s = mask.data() + (u * static_cast<size_t>(n_b) + j) * slice;
            for (int64_t row = 0; row < C; ++row)
                for (int64_t col = v; col < C; ++col) s[row * C + col] = -1e30f;
        }
    }
    return mask;
}

// Gives each utterance one row, with 1 for frames before its length and 0 after. Lengths above T_g
// are cut to T_g, and no lengths give a single row of ones.
std::vector<float> frame_mask(int32_t T_g, const std::vector<int32_t>& lengths) {
    std::vector<float> mask;
    if (T_g < 1) return mask;
    mask.reserve(std::max<size_t>(lengths.size(), 1) * static_cast<size_t>(T_g));
    for (size_t u = 0; u < std::max<size_t>(lengths.size(), 1); ++u) {
        const int32_t L = lengths.empty() ? T_g : std::min(lengths[u], T_g);
        for (int32_t t = 0; t < T_g; ++t) mask.push_back(t < L ? 1.0f : 0.0f);
    }
    return mask;
}

// Reduces input-rate lengths to rate T_g by halving once per halving of T, matching the plan's
// integer halving. For T 100 and T_g 25 that is two halvings, so length 90 becomes 45 and then 22.
// Without lengths, each of the B utterances gets the full T_g.
std::vector<int32_t> upload_lengths(int32_t T, int32_t T_g, int32_t B,
                                    const std::vector<int32_t>& lengths) {
    if (lengths.empty()) return std::vector<int32_t>(static_cast<size_t>(std::max(B, 1)), T_g);
    std::vector<int32_t> out = lengths;
    for (int32_t d = T; T_g < d; d /= 2) {
        for (int32_t& l : out) l /= 2;
    }
    return out;
}

// Records the tensor in g.dumps, which encode reads after compute; returning t lets a call wrap a
// node inline.
ggml_tensor* dump_point(EncoderGraph& g, ggml_tensor* t, const std::string& name) {
    ggml_set_name(t, name.c_str());
    mark_dump_output(t);
    g.dumps.emplace_back(name, t);
    return t;
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t T,
                                 const std::vector<int32_t>& lengths) {
    EncoderGraph g;
    // Batch size is the number of lengths, or one when none are given.
    g.B = std::max(static_cast<int32_t>(lengths.size()), 1);
    const int32_t C = hp.context_size;
    const int64_t d = hp.hidden;

    // Frame plan: a subsampling block attends at its input rate and its
    // convolution halves the rate for the next block.
    std::vector<int32_t> cur = lengths.empty() ? std::vector<int32_t>{T} : lengths;
    int32_t t = T;
    // A layer reuses the geometry of an earlier layer with the same input frame count, so each
    // rate gets one set of mask and padding inputs. block_geometry maps each layer index to its
    // entry.
    for (int32_t b = 0; b < hp.n_layers; ++b) {
        size_t gi = 0;
        while (gi < g.geometries.size() && g.geometries[gi].T != t) ++gi;
        if (gi == g.geometries.size()) {
            BlockGeometry geo;
            geo.T = t;
            geo.n_blocks = (t + C - 1) / C;
            // A geometry keeps the lengths at its own rate, as they stand before this layer's
            // halving.
            geo.lengths = cur;
            g.geometries.push_back(geo);
        }
        g.block_geometry.push_back(gi);
        if (hp.subsamples(b)) {
            for (int32_t& l : cur) l /= 2;
            // Halving t below 2 would leave 0 frames, so the build fails with an empty graph.
            if (t < 2) {
                log_printf(TALVO_LOG_ERROR,
                           "%s encoder: audio too short — the sequence collapses to 0 frames at "
                           "subsampling block %d (T_enc=%d)",
                           kLogName, b, T);
                return EncoderGraph{};
            }
            t /= 2;
        }
    }
    g.frames = t;
    g.valid = cur;
    bool ragged = false;
    // Frame masks are built only when some utterance is shorter than T.
    for (int32_t l : lengths) ragged = ragged || l < T;

    g.mel_in = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.input_dim, T, g.B), "mel.in");
    g.pos_rows = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2 * C - 1), "enc.pos_rows");
    for (size_t gi = 0; gi < g.geometries.size(); ++gi) {
        BlockGeometry& geo = g.geometries[gi];
        const std::string idx = std::to_string(gi);
        geo.pad_mask = input(
            ggml_new_tensor_3d(ctx, GGML_TYPE_F32, C, C, static_cast<int64_t>(geo.n_blocks) * g.B),
            "enc.pad_mask." + idx);
        // Counts the frames needed to fill whole C-frame blocks: T 10 with C 4 needs 2 zero frames
        // per utterance.
        const int64_t extra = static_cast<int64_t>(geo.n_blocks) * C - geo.T;
        if (extra > 0) {
            geo.zero_pad =
                input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, extra, g.B), "enc.zero_pad." + idx);
        }
        if (ragged) {
            geo.frame_mask = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, geo.T, g.B),
                                   "enc.frame_mask." + idx);
        }
    }

    ggml_tensor* x = linear(ctx, w.input_linear_w, w.input_linear_b, g.mel_in);
    // Zeroes the padded frames of short utterances right after the input linear. A model without
    // layers has no geometry and skips this step.
    if (!g.geometries.empty() && g.geometries[0].frame_mask != nullptr) {
        x = ggml_mul(ctx, x, g.geometries[0].frame_mask);
    }
    dump_point(g, x, "enc.input_linear.out");

    // Layers up to one past the last subsampling layer dump all tap points; with no subsampling
    // layers, only layer 0 does.
    const int32_t last_detailed = hp.subsample_layers.empty() ? 0 : hp.subsample_layers.back() + 1;
    for (int32_t b = 0; b < hp.n_layers; ++b) {
        const BlockGeometry& geo = g.geometries[g.block_geometry[static_cast<size_t>(b)]];
        granite_conformer::LayerGeometry lg;
        lg.n_head = hp.n_heads;
        lg.head_dim = hp.head_dim;
        lg.ctx = C;
        lg.n_blocks = geo.n_blocks;
        lg.T = geo.T;
        lg.kernel_size = hp.conv_kernel_size;
        lg.eps = kNormEps;
        lg.zero_pad = geo.zero_pad;
        lg.block_mask = geo.pad_mask;
        lg.pos_rows = g.pos_rows;
        lg.frame_mask = geo.frame_mask;
        // Subsampling layers run at stride 2, matching the halving in the frame plan.
        lg.stride = hp.subsamples(b) ? 2 : 1;
        lg.dw_direct = 1;
        BlockTap tap{&g, b, b <= last_detailed};
        const conformer::TapCallback cb{&on_tap, &tap};
        x = granite_conformer::conformer_layer(
            ctx, x, layer_weights(w.layers[static_cast<size_t>(b)]), lg, &cb);
        if (x == nullptr) return EncoderGraph{};
        // self_cond_layer counts layers from 1: a value of 6 applies self-conditioning after layer
        // index 5, and 0 never applies it.
        if (b + 1 == hp.self_cond_layer) {
            const granite_conformer::SelfCondition sc = granite_conformer::self_condition(
                ctx, x, w.ctc_proj_w, w.ctc_proj_b, w.ctc_bypass_w, w.ctc_bypass_b);
            dump_point(g, sc.logits, "enc.ctc.mid_logits");
            dump_point(g, sc.injection, "enc.ctc.mid_injection");
            x = sc.out;
        }
    }

    g.out = dump_point(g, x, "enc.out");
    ggml_set_output(g.out);
    // The final CTC logits use the same projection weights as the mid-stack self-conditioning.
    g.logits = dump_point(g, linear(ctx, w.ctc_proj_w, w.ctc_proj_b, x), "enc.ctc_logits");
    ggml_set_output(g.logits);

    g.graph = ggml_new_graph_custom(ctx, kGraphSize, false);
    if (g.graph == nullptr) {
        log_printf(TALVO_LOG_ERROR, "%s encoder: ggml_new_graph_custom failed", kLogName);
        return g;
    }
    // Both the logits and the hidden output are expanded, so the graph computes both.
    ggml_build_forward_expand(g.graph, g.logits);
    ggml_build_forward_expand(g.graph, g.out);
    return g;
}

talvo_status encode(Granite5CtcSession& s, const Granite5CtcModel& m, int32_t T,
                    const std::vector<int32_t>& lengths, EncoderGraph& g) {
    const Hparams& hp = m.hparams;
    talvo_status st = replace_graph_context(
        s.graph_ctx, kGraphSize,
        "granite5_ctc: compute context allocation failed — out of memory. Split long audio into "
        "shorter segments, or use a smaller batch.");
    if (st != TALVO_STATUS_OK) return st;
    g = build_encoder_graph(s.graph_ctx, m.weights, hp, T, lengths);
    if (g.graph == nullptr || g.out == nullptr || g.logits == nullptr) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    st = ensure_scheduler(s.sched, m.backends.backends, kGraphSize,
                          "granite5_ctc: ggml_backend_sched_new failed");
    if (st != TALVO_STATUS_OK) return st;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        log_printf(TALVO_LOG_ERROR,
                   "granite5_ctc: encoder graph allocation failed — out of memory. Split long "
                   "audio into shorter segments, or use a smaller batch.");
        return TALVO_STATUS_OUT_OF_MEMORY;
    }

    const size_t in_floats =
        static_cast<size_t>(g.B) * static_cast<size_t>(T) * static_cast<size_t>(hp.input_dim);
    // Features must hold B × T × input_dim floats. This is checked after allocation but before any
    // upload; a shorter buffer is an invalid argument.
    if (s.features.size() < in_floats) return TALVO_STATUS_INVALID_ARGUMENT;
    upload(g.mel_in, s.features.data(), in_floats * sizeof(float));
    const std::vector<int32_t> rows = shaw_pos_rows(hp.context_size, hp.max_pos_emb);
    upload(g.pos_rows, rows.data(), rows.size() * sizeof(int32_t));
    for (const BlockGeometry& geo : g.geometries) {
        // Each geometry's masks are built from the lengths reduced to its own rate.
        const std::vector<int32_t> lens = upload_lengths(T, geo.T, g.B, lengths);
        const std::vector<float> pad = block_pad_mask(hp.context_size, geo.T, lens);
        upload(geo.pad_mask, pad.data(), pad.size() * sizeof(float));
        // zero_pad is cleared on the device rather than uploaded, and only when the scheduler gave
        // it memory.
        if (geo.zero_pad != nullptr && geo.zero_pad->buffer != nullptr) {
            ggml_backend_tensor_memset(geo.zero_pad, 0, 0, ggml_nbytes(geo.zero_pad));
        }
        if (geo.frame_mask != nullptr) {
            const std::vector<float> fm = frame_mask(geo.T, lens);
            upload(geo.frame_mask, fm.data(), fm.size() * sizeof(float));
        }
    }

    set_backend_threads(s.sched, s.n_threads);
    const int64_t t0 = ggml_time_us();
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        log_printf(TALVO_LOG_ERROR, "granite5_ctc: graph_compute failed");
        return TALVO_STATUS_BACKEND_ERROR;
    }
    s.encode_us = ggml_time_us() - t0;
    // Dump points are read only after compute, when their values exist.
    if (dump_active()) {
        for (const auto& [name, t] : g.dumps) dump_tensor(name.c_str(), t, "encoder");
    }
    return TALVO_STATUS_OK;
}

}  // namespace talvo::granite5_ctc
