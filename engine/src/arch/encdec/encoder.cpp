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

const ggml_type kLinearTypes[11] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                    GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                    GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
const ggml_type kConvTypes[2] = {GGML_TYPE_F32, GGML_TYPE_F16};
const ggml_type kVectorTypes[1] = {GGML_TYPE_F32};

bool Binder::operator()(ggml_tensor*& slot, const char* name, Kind kind,
                        std::initializer_list<int64_t> ne) {
    if (failed_) return false;
    const ggml_type* types = kVectorTypes;
    size_t n = 1;
    if (kind == Linear) {
        types = kLinearTypes;
        n = 11;
    } else if (kind == Conv) {
        types = kConvTypes;
        n = 2;
    }
    slot = check_tensors(ctx_, name, types, n, ne.begin(), ne.size(), log_name_);
    failed_ = slot == nullptr;
    return !failed_;
}

namespace {

bool bind_layer(Binder& bind, const EncoderDims& d, int il, EncoderLayer& l) {
    const int64_t D = d.d_model, F = d.d_ff, K = d.conv_kernel, H = d.n_heads;
    const Binder::Kind M = Binder::Linear, C = Binder::Conv, V = Binder::Vector;
    char name[128];
    auto b = [&](ggml_tensor*& slot, const char* suffix, Binder::Kind kind,
                 std::initializer_list<int64_t> ne) {
        std::snprintf(name, sizeof name, "enc.blocks.%d.%s", il, suffix);
        return bind(slot, name, kind, ne);
    };
    b(l.ff1_norm_w, "norm_ff1.weight", V, {D});
    b(l.ff1_norm_b, "norm_ff1.bias", V, {D});
    b(l.ff1_w1, "ff1.linear1.weight", M, {D, F});
    b(l.ff1_b1, "ff1.linear1.bias", V, {F});
    b(l.ff1_w2, "ff1.linear2.weight", M, {F, D});
    b(l.ff1_b2, "ff1.linear2.bias", V, {D});
    b(l.attn_norm_w, "norm_attn.weight", V, {D});
    b(l.attn_norm_b, "norm_attn.bias", V, {D});
    b(l.q_w, "attn.linear_q.weight", M, {D, D});
    b(l.q_b, "attn.linear_q.bias", V, {D});
    b(l.k_w, "attn.linear_k.weight", M, {D, D});
    b(l.k_b, "attn.linear_k.bias", V, {D});
    b(l.v_w, "attn.linear_v.weight", M, {D, D});
    b(l.v_b, "attn.linear_v.bias", V, {D});
    b(l.out_w, "attn.linear_out.weight", M, {D, D});
    b(l.out_b, "attn.linear_out.bias", V, {D});
    b(l.pos_w, "attn.linear_pos.weight", M, {D, D});
    b(l.pos_bias_u, "attn.pos_bias_u", V, {D / H, H});
    b(l.pos_bias_v, "attn.pos_bias_v", V, {D / H, H});
    b(l.conv_norm_w, "norm_conv.weight", V, {D});
    b(l.conv_norm_b, "norm_conv.bias", V, {D});
    b(l.pw1_w, "conv.pointwise1.weight", C, {1, D, 2 * D});
    b(l.pw1_b, "conv.pointwise1.bias", V, {2 * D});
    b(l.dw_w, "conv.depthwise.weight", C, {K, 1, D});
    b(l.dw_b, "conv.depthwise.bias", V, {D});
    b(l.pw2_w, "conv.pointwise2.weight", C, {1, D, D});
    b(l.pw2_b, "conv.pointwise2.bias", V, {D});
    b(l.bn_w, "conv.bn.weight", V, {D});
    b(l.bn_b, "conv.bn.bias", V, {D});
    b(l.bn_mean, "conv.bn.running_mean", V, {D});
    b(l.bn_var, "conv.bn.running_var", V, {D});
    b(l.ff2_norm_w, "norm_ff2.weight", V, {D});
    b(l.ff2_norm_b, "norm_ff2.bias", V, {D});
    b(l.ff2_w1, "ff2.linear1.weight", M, {D, F});
    b(l.ff2_b1, "ff2.linear1.bias", V, {F});
    b(l.ff2_w2, "ff2.linear2.weight", M, {F, D});
    b(l.ff2_b2, "ff2.linear2.bias", V, {D});
    b(l.out_norm_w, "norm_out.weight", V, {D});
    b(l.out_norm_b, "norm_out.bias", V, {D});
    return !bind.failed();
}

ggml_tensor* new_input(ggml_context* ctx, int64_t n0, int64_t n1, const char* name) {
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n0, n1);
    if (t == nullptr) return nullptr;
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

}  // namespace

talvo_status bind_encoder(Binder& bind, const EncoderDims& d, conformer::PreEncodeWeights& pre,
                          std::vector<EncoderLayer>& layers) {
    const int64_t C = d.sub_channels;
    const int64_t Fo = d.subsampling > 0 ? d.num_mels / d.subsampling : 0;
    const Binder::Kind M = Binder::Linear, Cv = Binder::Conv, V = Binder::Vector;
    bind(pre.conv0_w, "enc.pre_encode.conv.0.weight", Cv, {3, 3, 1, C});
    bind(pre.conv0_b, "enc.pre_encode.conv.0.bias", V, {C});
    bind(pre.conv2_w, "enc.pre_encode.conv.2.weight", Cv, {3, 3, 1, C});
    bind(pre.conv2_b, "enc.pre_encode.conv.2.bias", V, {C});
    bind(pre.conv3_w, "enc.pre_encode.conv.3.weight", Cv, {1, 1, C, C});
    bind(pre.conv3_b, "enc.pre_encode.conv.3.bias", V, {C});
    bind(pre.conv5_w, "enc.pre_encode.conv.5.weight", Cv, {3, 3, 1, C});
    bind(pre.conv5_b, "enc.pre_encode.conv.5.bias", V, {C});
    bind(pre.conv6_w, "enc.pre_encode.conv.6.weight", Cv, {1, 1, C, C});
    bind(pre.conv6_b, "enc.pre_encode.conv.6.bias", V, {C});
    bind(pre.out_w, "enc.pre_encode.out.weight", M, {C * Fo, d.d_model});
    bind(pre.out_b, "enc.pre_encode.out.bias", V, {d.d_model});
    if (bind.failed()) return TALVO_STATUS_GGUF_LOAD_ERROR;
    layers.clear();
    // Grown one layer at a time: a huge count in the file reserves nothing.
    for (int il = 0; il < d.n_layers; ++il) {
        layers.emplace_back();
        if (!bind_layer(bind, d, il, layers.back())) return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    return TALVO_STATUS_OK;
}

talvo_status fuse_batch_norm(std::vector<EncoderLayer>& layers, int64_t d_model,
                             const BackendChoice& choice, const char* log_name,
                             ggml_context** ctx_out, ggml_backend_buffer_t* buffer_out) {
    if (layers.empty()) return TALVO_STATUS_OK;
    if (choice.backends.empty()) return TALVO_STATUS_OUT_OF_MEMORY;
    std::vector<BatchNormFold> list;
    list.reserve(layers.size());
    for (size_t il = 0; il < layers.size(); ++il) {
        EncoderLayer& l = layers[il];
        const std::string p = "enc.blocks." + std::to_string(il) + ".conv.bn.";
        list.push_back({l.bn_w, l.bn_b, l.bn_mean, l.bn_var, &l.bn_scale, &l.bn_shift, p + "scale",
                        p + "shift"});
    }
    const talvo_status st =
        fold_batch_norm(list, d_model, choice.backends.back(), log_name, ctx_out, buffer_out);
    return st == TALVO_STATUS_OK ? st : TALVO_STATUS_OUT_OF_MEMORY;
}

int fuse_q_bias(std::vector<EncoderLayer>& layers, int64_t d_model) {
    int changed = 0;
    std::vector<float> q, u, v;
    for (EncoderLayer& l : layers) {
        if (l.q_b == nullptr || l.pos_bias_u == nullptr || l.pos_bias_v == nullptr) continue;
        if (ggml_nelements(l.q_b) != d_model || ggml_nelements(l.pos_bias_u) != d_model ||
            ggml_nelements(l.pos_bias_v) != d_model || l.pos_bias_u->type != GGML_TYPE_F32 ||
            l.pos_bias_v->type != GGML_TYPE_F32 || l.pos_bias_u->buffer == nullptr ||
            l.pos_bias_v->buffer == nullptr) {
            continue;
        }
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
        l.q_b = nullptr;
        ++changed;
    }
    return changed;
}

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

conformer::LayerWeights layer_weights(const EncoderLayer& l) {
    conformer::LayerWeights w;
    w.ff1_norm_w = l.ff1_norm_w;
    w.ff1_norm_b = l.ff1_norm_b;
    w.ff1_w1 = l.ff1_w1;
    w.ff1_b1 = l.ff1_b1;
    w.ff1_w2 = l.ff1_w2;
    w.ff1_b2 = l.ff1_b2;
    w.attn_norm_w = l.attn_norm_w;
    w.attn_norm_b = l.attn_norm_b;
    w.q_w = l.q_w;
    w.q_b = l.q_b;
    w.k_w = l.k_w;
    w.k_b = l.k_b;
    w.v_w = l.v_w;
    w.v_b = l.v_b;
    w.out_w = l.out_w;
    w.out_b = l.out_b;
    w.pos_w = l.pos_w;
    w.pos_bias_u = l.pos_bias_u;
    w.pos_bias_v = l.pos_bias_v;
    w.conv_norm_w = l.conv_norm_w;
    w.conv_norm_b = l.conv_norm_b;
    w.pw1_w = l.pw1_w;
    w.pw1_b = l.pw1_b;
    w.dw_w = l.dw_w;
    w.dw_b = l.dw_b;
    w.pw2_w = l.pw2_w;
    w.pw2_b = l.pw2_b;
    w.bn_scale = l.bn_scale;
    w.bn_shift = l.bn_shift;
    w.ff2_norm_w = l.ff2_norm_w;
    w.ff2_norm_b = l.ff2_norm_b;
    w.ff2_w1 = l.ff2_w1;
    w.ff2_b1 = l.ff2_b1;
    w.ff2_w2 = l.ff2_w2;
    w.ff2_b2 = l.ff2_b2;
    w.out_norm_w = l.out_norm_w;
    w.out_norm_b = l.out_norm_b;
    return w;
}

EncoderGraph build_encoder(ggml_context* ctx, const EncoderSpec& spec, const EncoderDims& dims,
                           const conformer::PreEncodeWeights& pre,
                           const std::vector<EncoderLayer>& layers, int n_mel_frames) {
    EncoderGraph g;
    if (ctx == nullptr || n_mel_frames <= 0) {
        log_printf(TALVO_LOG_ERROR, "%s encoder: invalid arg (ctx=%p, n_mel_frames=%d)", spec.tag,
                   static_cast<void*>(ctx), n_mel_frames);
        return g;
    }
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
    const int64_t T = x->ne[1];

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
    if (g.last_out != nullptr && g.last_index >= 1) {
        ggml_format_name(g.last_out, "enc.block.%d.out", g.last_index);
        mark_dump_output(g.last_out);
    }
    g.final_out = mark_dump_output(name_tensor(x, spec.final_name));
    ggml_tensor* out = x;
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

void encoder_position_table(std::vector<float>& table, std::vector<float>& inv, int D, int64_t T) {
    positional_table(table, inv, D, 2 * T - 1, T - 1);
}

int32_t encoder_length(int32_t F, int32_t S) {
    if (F <= 0 || S <= 0) return 0;
    if (S == 1) return F;
    if ((S & (S - 1)) == 0) return (F - 1) / S + 1;
    return F / S;
}

}  // namespace talvo::encdec
