/*
 * Binds one SANM layer's tensors by name and shape through the conformer Binder, and runs a stack
 * of encoder layers while naming three checkpoints for dumps. Every binding call is made even
 * after an earlier one fails, and the status comes only from bind.failed() at the end. layer_stack
 * stops at the first layer that returns null.
 */
#include "graph/sanm_encoder.h"

#include <cstdio>

#include "dump.h"
#include "graph/conformer_encoder.h"

namespace talvo::sanm {
namespace {

// The name is set before marking, so the dump sees the checkpoint name.
ggml_tensor* named_dump(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    return mark_dump_output(t);
}

}  // namespace

talvo_status bind_layer(ggml_context* ctx, const char* name, int64_t d_in, int64_t d_out,
                        int64_t d_ff, int64_t kernel, const char* log_name, LayerWeights& w) {
    using conformer::Binder;
    Binder bind(ctx, log_name);
    char full[128];
    auto b = [&](ggml_tensor*& slot, const char* suffix, Binder::Kind kind,
                 std::initializer_list<int64_t> ne) {
        // The layer prefix and suffix are joined in one buffer that every binding call reuses.
        std::snprintf(full, sizeof full, "%s%s", name, suffix);
        return bind(slot, full, kind, ne);
    };
    const Binder::Kind M = Binder::Linear, K = Binder::Conv, V = Binder::Vector;
    b(w.norm1_w, ".norm_attn.weight", V, {d_in});
    b(w.norm1_b, ".norm_attn.bias", V, {d_in});
    // The output width 3*d_out lets self_attention cut q, k and v as three slices of width d_out.
    b(w.qkv_w, ".attn.qkv.weight", M, {d_in, 3 * d_out});
    b(w.qkv_b, ".attn.qkv.bias", V, {3 * d_out});
    b(w.out_w, ".attn.out.weight", M, {d_out, d_out});
    b(w.out_b, ".attn.out.bias", V, {d_out});
    // One kernel-length filter per channel, matching the depthwise FSMN convolution.
    b(w.fsmn_w, ".attn.fsmn.weight", K, {kernel, 1, d_out});
    b(w.norm2_w, ".norm_ffn.weight", V, {d_out});
    b(w.norm2_b, ".norm_ffn.bias", V, {d_out});
    b(w.ff_w1, ".ffn.fc1.weight", M, {d_out, d_ff});
    b(w.ff_b1, ".ffn.fc1.bias", V, {d_ff});
    b(w.ff_w2, ".ffn.fc2.weight", M, {d_ff, d_out});
    b(w.ff_b2, ".ffn.fc2.bias", V, {d_out});
    return bind.failed() ? TALVO_STATUS_GGUF_LOAD_ERROR : TALVO_STATUS_OK;
}

ggml_tensor* layer_stack(ggml_context* ctx, ggml_tensor* x, const std::vector<LayerWeights>& layers,
                         const Options& opt, const char* prefix, size_t mid, ggml_tensor** first,
                         ggml_tensor** middle, ggml_tensor** last) {
    char name[64];
    // A null x on entry skips the loop and returns null. Because first, middle and last are
    // written without a null check, each must point to storage.
    for (size_t i = 0; i < layers.size() && x != nullptr; ++i) {
        x = encoder_layer(ctx, x, layers[i], opt);
        if (x == nullptr) return nullptr;
        // With one layer and mid 0, all three pointers receive the same tensor under the same name
        // "<prefix>.0.out".
        if (i == 0) {
            std::snprintf(name, sizeof name, "%s.0.out", prefix);
            *first = named_dump(x, name);
        }
        // When mid is not below the layer count, *middle is never written.
        if (i == mid) {
            std::snprintf(name, sizeof name, "%s.%zu.out", prefix, i);
            *middle = named_dump(x, name);
        }
        if (i + 1 == layers.size()) {
            std::snprintf(name, sizeof name, "%s.%zu.out", prefix, i);
            *last = named_dump(x, name);
        }
    }
    return x;
}

}  // namespace talvo::sanm
