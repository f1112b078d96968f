// The shared FastConformer encoder: binding, load-time transforms and graph.
#include "arch/encdec/encoder.h"

#include <cstdio>
#include <string>

#include "dump.h"
#include "graph/ops.h"
#include "graph/positional.h"
#include "log.h"
#include "weights.h"

namespace talvo::encdec {

namespace {

// Makes a named 2-D F32 tensor of n0 by n1 that is flagged as a graph input. It returns null when
// the context cannot hold it, and build_encoder then leaves pos_in null.
ggml_tensor* new_input(ggml_context* ctx, int64_t n0, int64_t n1, const char* name) {
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n0, n1);
    if (t == nullptr) return nullptr;
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

}  // namespace

// For each layer with all three biases, the host copies of q_b, pos_bias_u and pos_bias_v are
// read, q is added element by element into u and v, and the sums are written back to the backend.
// For example, q = [1, 2] and u = [0.5, 0.5] give u = [1.5, 2.5].
int fuse_q_bias(std::vector<EncoderLayer>& layers, int64_t d_model) {
    int changed = 0;
    std::vector<float> q, u, v;
    for (EncoderLayer& l : layers) {
        // A layer whose query bias was already fused has q_b null, so it is skipped. Calling this
        // twice therefore adds q only once.
        if (l.q_b == nullptr || l.pos_bias_u == nullptr || l.pos_bias_v == nullptr) continue;
        // Layers with a length other than d_model, non-F32 position biases or unallocated
        // position-bias buffers stay untouched and are not counted.
        if (ggml_nelements(l.q_b) != d_model || ggml_nelements(l.pos_bias_u) != d_model ||
            ggml_nelements(l.pos_bias_v) != d_model || l.pos_bias_u->type != GGML_TYPE_F32 ||
            l.pos_bias_v->type != GGML_TYPE_F32 || l.pos_bias_u->buffer == nullptr ||
            l.pos_bias_v->buffer == nullptr) {
            continue;
        }
        // The -1 return leaves any earlier layers of this call already fused.
        if (!read_tensor_f32(l.q_b, q) || !read_tensor_f32(l.pos_bias_u, u) ||
            !read_tensor_f32(l.pos_bias_v, v)) {
            return -1;
        }
        for (int64_t i = 0; i < d_model; ++i) {
            u[static_cast<size_t>(i)] += q[static_cast<size_t>(i)];
            v[static_cast<size_t>(i)] += q[static_cast<size_t>(i)];
        }
        ggml_backend_tensor_set(l.pos_bias_u, u.data(), 0, u.size() * sizeof(float));
        ggml_backend_tensor_set(l.pos_bias_v, v.data(), 0, v.size() * sizeof(float));
        // The emptied slot is what marks the layer as fused for the check at the top.
        l.q_b = nullptr;
        ++changed;
    }
    return changed;
}

// Gathers every F16 pw1_w and pw2_w, pairing the address of the layer's slot with its current
// tensor, and passes the list to promote_conv_pw_f32. With no F16 pointwise weight it returns OK
// and leaves ctx_out and buffer_out unset.
talvo_status promote_pointwise_weights(std::vector<EncoderLayer>& layers,
                                       const BackendChoice& choice, const char* log_name,
                                       ggml_context** ctx_out, ggml_backend_buffer_t* buffer_out) {
    std::vector<ConvPwPromotion> list;
    for (EncoderLayer& l : layers) {
        if (l.pw1_w != nullptr && l.pw1_w->type == GGML_TYPE_F16)
            list.emplace_back(&l.pw1_w, l.pw1_w);
        if (l.pw2_w != nullptr && l.pw2_w->type == GGML_TYPE_F16)
            list.emplace_back(&l.pw2_w, l.pw2_w);
    }
    if (list.empty()) return TALVO_STATUS_OK;
    return promote_conv_pw_f32(choice, list, log_name, ctx_out, buffer_out);
}

// The path runs mel input, then pre_encode, then each conformer layer in order with the shared
// pos_in, then the optional projection. Every refusal returns the record built so far with graph
// still null.
EncoderGraph build_encoder(ggml_context* ctx, const EncoderSpec& spec, const EncoderDims& dims,
                           const conformer::PreEncodeWeights& pre,
                           const std::vector<EncoderLayer>& layers, int n_mel_frames) {
    EncoderGraph g;
    if (ctx == nullptr || n_mel_frames <= 0) {
        log_printf(TALVO_LOG_ERROR, "%s encoder: invalid arg (ctx=%p, n_mel_frames=%d)", spec.tag,
                   static_cast<void*>(ctx), n_mel_frames);
        return g;
    }
    // Only the 8x subsampling and 128-mel geometry passes this check; the pre-encode built below
    // is not reached for any other.
    if (dims.subsampling != 8 || dims.num_mels != 128) {
        log_printf(TALVO_LOG_ERROR,
                   "%s encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only "
                   "8/128 implemented)",
                   spec.tag, static_cast<int>(dims.subsampling), static_cast<int>(dims.num_mels));
        return g;
    }
    g.mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_mel_frames, dims.num_mels, 1, 1);
    if (g.mel_in == nullptr) return g;
    ggml_set_name(g.mel_in, "mel.in");
    ggml_set_input(g.mel_in);
    mark_dump_output(g.mel_in);

    ggml_tensor* x = conformer::pre_encode(ctx, pre, g.mel_in, spec.flags, "enc.pre_encode",
                                           spec.family, nullptr);
    if (x == nullptr) return g;
    g.pre_encode_out = mark_dump_output(x);
    // T is the frame count after pre-encode subsampling, taken from the second dimension of its
    // output.
    const int64_t T = x->ne[1];

    // One column per relative offset from T-1 down to -(T-1), so T = 100 gives 199 columns.
    // Without layers nothing reads positions and pos_in stays null.
    if (!layers.empty()) g.pos_in = new_input(ctx, dims.d_model, 2 * T - 1, "pos_emb.in");

    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
    if (graph == nullptr) {
        log_printf(TALVO_LOG_ERROR, "%s encoder: ggml_new_graph_custom failed", spec.tag);
        return g;
    }

    conformer::LayerContext lc;
    lc.d_model = static_cast<int32_t>(dims.d_model);
    lc.n_head = static_cast<int32_t>(dims.n_heads);
    lc.kernel_size = static_cast<int32_t>(dims.conv_kernel);
    lc.flash_kv_type = spec.flash_kv_type;
    lc.flash = spec.flash ? 1 : 0;
    lc.conv = spec.flags;
    lc.graph = graph;

    const int n = static_cast<int>(layers.size());
    for (int il = 0; il < n; ++il) {
        x = conformer::build_layer(ctx, x, g.pos_in, layer_weights(layers[static_cast<size_t>(il)]),
                                   lc);
        if (x == nullptr) return g;
        if (il == 0) g.block0_out = x;
        // The middle dump point needs an index of at least 1, so it never collides with block 0's
        // name. When it equals the last index, both records hold the same tensor.
        if (il == spec.mid_block && il >= 1) {
            g.mid_out = x;
            g.mid_index = il;
        }
        if (il == n - 1) {
            g.last_out = x;
            g.last_index = il;
        }
    }
    // Names in block order; the final name replaces the last block's.
    if (g.block0_out != nullptr) mark_dump_output(name_tensor(g.block0_out, "enc.block.0.out"));
    if (g.mid_out != nullptr) {
        ggml_format_name(g.mid_out, "enc.block.%d.out", g.mid_index);
        mark_dump_output(g.mid_out);
    }
    // With a single layer, last_index is 0 and this is skipped, since block 0 already has its
    // name.
    if (g.last_out != nullptr && g.last_index >= 1) {
        ggml_format_name(g.last_out, "enc.block.%d.out", g.last_index);
        mark_dump_output(g.last_out);
    }
    // x is the last block's output, or the pre-encode output when there are no layers; either way
    // it takes spec.final_name.
    g.final_out = mark_dump_output(name_tensor(x, spec.final_name));
    ggml_tensor* out = x;
    // With proj_w set, the graph output is proj_w times x plus the optional bias. Otherwise out is
    // x itself and proj_out stays null.
    if (spec.proj_w != nullptr) {
        out = ggml_mul_mat(ctx, spec.proj_w, x);
        if (spec.proj_b != nullptr) out = ggml_add(ctx, out, spec.proj_b);
        g.proj_out = name_tensor(out, spec.proj_name);
    }
    ggml_set_output(out);
    g.out = out;
    ggml_build_forward_expand(graph, out);
    g.graph = graph;
    return g;
}

// For example, T = 3 asks for 5 rows with offset 2, covering positions 2, 1, 0, -1 and -2.
void encoder_position_table(std::vector<float>& table, std::vector<float>& inv, int D, int64_t T) {
    positional_table(table, inv, D, 2 * T - 1, T - 1);
}

// For a power-of-two S it rounds up: F = 100, S = 8 gives 99 / 8 + 1 = 13. Other S round down: F =
// 100, S = 3 gives 33. F or S at zero or below gives 0.
int32_t encoder_length(int32_t F, int32_t S) {
    if (F <= 0 || S <= 0) return 0;
    if (S == 1) return F;
    if ((S & (S - 1)) == 0) return (F - 1) / S + 1;
    return F / S;
}

}  // namespace talvo::encdec
