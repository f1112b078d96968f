// The shared FastConformer layer record: binding, batch-norm fold, builder view.
#include "graph/conformer_encoder.h"

#include <cstdio>
#include <string>

#include "weights.h"

namespace talvo::conformer {

// The eleven storage types a Linear-kind matrix weight may have: float types and block-quantised
// types, handed to check_tensors together with the count 11.
const ggml_type kLinearTypes[11] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                    GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                    GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
// Convolution kernels may be only F32 or F16, while kVectorTypes keeps norms, biases and
// batch-norm statistics in F32.
const ggml_type kConvTypes[2] = {GGML_TYPE_F32, GGML_TYPE_F16};
const ggml_type kVectorTypes[1] = {GGML_TYPE_F32};

// Binds one named tensor into slot after check_tensors has checked its type and shape. After the
// first failure, each later call returns false without touching its slot. A caller can therefore
// issue a whole run of binds and test failed() once at the end.
bool Binder::operator()(ggml_tensor*& slot, const char* name, Kind kind,
                        std::initializer_list<int64_t> ne) {
    if (failed_) return false;
    // Any kind other than Linear or Conv falls back to the single F32 vector type.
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
    // slot is written even when the check fails, so a failed binding leaves that slot null and
    // latches failed_.
    failed_ = slot == nullptr;
    return !failed_;
}

namespace {

// Binds every tensor of layer il under an "enc.blocks.<il>." name. The result of each bind is
// ignored because the Binder remembers the first failure, and that is checked once at the end.
bool bind_layer(Binder& bind, const EncoderDims& d, int il, EncoderLayer& l) {
    // D / H is the per-head size: with D = 512 and H = 8, the position biases must be [64, 8].
    const int64_t D = d.d_model, F = d.d_ff, K = d.conv_kernel, H = d.n_heads;
    const Binder::Kind M = Binder::Linear, C = Binder::Conv, V = Binder::Vector;
    char name[128];
    auto b = [&](ggml_tensor*& slot, const char* suffix, Binder::Kind kind,
                 std::initializer_list<int64_t> ne) {
        // snprintf truncates a name longer than the 128-byte buffer rather than writing past it.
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
    // Pointwise convolutions are bound as width-1 kernels, so [1, D, 2D] holds the D x 2D elements
    // that LayerWeights documents.
    b(l.pw1_w, "conv.pointwise1.weight", C, {1, D, 2 * D});
    b(l.pw1_b, "conv.pointwise1.bias", V, {2 * D});
    b(l.dw_w, "conv.depthwise.weight", C, {K, 1, D});
    b(l.dw_b, "conv.depthwise.bias", V, {D});
    b(l.pw2_w, "conv.pointwise2.weight", C, {1, D, D});
    b(l.pw2_b, "conv.pointwise2.bias", V, {D});
    // The raw batch-norm weight, bias, running mean and variance bound here are later turned into
    // bn_scale and bn_shift by fuse_batch_norm. layer_weights passes on only bn_scale and
    // bn_shift.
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

}  // namespace

talvo_status bind_encoder(Binder& bind, const EncoderDims& d, conformer::PreEncodeWeights& pre,
                          std::vector<EncoderLayer>& layers) {
    const int64_t C = d.sub_channels;
    // Fo is the count of frequency bins left after subsampling. For example, 80 mels with
    // subsampling 8 give 10, so out_w must be [C * 10, D]. A non-positive subsampling gives 0.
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
    // Clearing first means that a repeated call starts again from zero layers.
    layers.clear();
    // Grown one layer at a time: a huge count in the file reserves nothing.
    for (int il = 0; il < d.n_layers; ++il) {
        layers.emplace_back();
        // On failure, layers keeps the records bound so far, and its last record is the one that
        // failed.
        if (!bind_layer(bind, d, il, layers.back())) return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    return TALVO_STATUS_OK;
}

// Builds one fold request per layer, with outputs named "enc.blocks.<il>.conv.bn.scale" and
// "shift". The requests go to fold_batch_norm on the last backend in choice.
talvo_status fuse_batch_norm(std::vector<EncoderLayer>& layers, int64_t d_model,
                             const BackendChoice& choice, const char* log_name,
                             ggml_context** ctx_out, ggml_backend_buffer_t* buffer_out) {
    // With no layers there is nothing to fold, and ctx_out and buffer_out are left unwritten.
    if (layers.empty()) return TALVO_STATUS_OK;
    if (choice.backends.empty()) return TALVO_STATUS_OUT_OF_MEMORY;
    std::vector<BatchNormFold> list;
    list.reserve(layers.size());
    // list stores &l.bn_scale and &l.bn_shift, which point into layers. layers is not resized
    // here, so those pointers stay valid through the fold.
    for (size_t il = 0; il < layers.size(); ++il) {
        EncoderLayer& l = layers[il];
        const std::string p = "enc.blocks." + std::to_string(il) + ".conv.bn.";
        list.push_back({l.bn_w, l.bn_b, l.bn_mean, l.bn_var, &l.bn_scale, &l.bn_shift, p + "scale",
                        p + "shift"});
    }
    const talvo_status st =
        fold_batch_norm(list, d_model, choice.backends.back(), log_name, ctx_out, buffer_out);
    // Any failure from fold_batch_norm is reported as out of memory, whatever status it gave.
    return st == TALVO_STATUS_OK ? st : TALVO_STATUS_OUT_OF_MEMORY;
}

// Copies pointers field by field into the builder view. conv_ln_w and conv_ln_b are never set, so
// they stay null. bn_scale and bn_shift carry the batch norm only once fuse_batch_norm has filled
// them.
LayerWeights layer_weights(const EncoderLayer& l) {
    LayerWeights w;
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

}  // namespace talvo::conformer
