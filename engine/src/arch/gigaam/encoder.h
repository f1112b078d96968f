// gigaam encoder graph: two stride-2 convolutions with ReLU, conformer layers
// with rotary self-attention, and the transposed output.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/gigaam/model.h"
#include "ggml.h"

namespace talvo::gigaam {

// Graph nodes of one encoder pass; null when not created.
struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;         // "mel.in" [T, num_mels, B]
    ggml_tensor* enc_out = nullptr;        // "enc.out" [T', d_model, B]
    ggml_tensor* attn_pad_mask = nullptr;  // "enc.attn_pad_mask" [T', 1, 1, B], additive
    ggml_tensor* conv_pad_mask = nullptr;  // "enc.conv_pad_mask" [T', 1, B, 1], 1/0
    ggml_tensor* mask_s1 = nullptr;        // "enc.pre_encode.mask_s1" [(T-1)/2+1, 1, B]
    ggml_tensor* mask_s2 = nullptr;        // "enc.pre_encode.mask_s2" [(T-1)/4+1, 1, B]
    ggml_tensor* subsample_out = nullptr;  // "enc.subsample.out" [d_model, T', B]
    ggml_tensor* positions = nullptr;      // "enc.positions" I32 [T']
    ggml_tensor* block0_out = nullptr;
    ggml_tensor* mid_out = nullptr;
    ggml_tensor* last_out = nullptr;
    ggml_tensor* enc_out2 = nullptr;  // the same "enc.out"
    ggml_tensor* encoded = nullptr;   // "rnnt.encoded" [d_model, T', B]
    int32_t mid_index = -1;
    int32_t last_index = -1;
    std::vector<ggml_tensor*> layer_outs;
    ggml_tensor* block0_after_attn = nullptr;
    ggml_tensor* block0_after_conv = nullptr;
    ggml_cgraph* graph = nullptr;
};

// Builds the encoder over T mel frames of B utterances (B < 2 counts as 1).
// Masks are created only when B > 1 and with_masks. Flash attention is used
// without masks on a backend whose name does not contain "CPU". On failure
// every handle is null.
EncoderGraph build_encoder_graph(ggml_context* ctx, const GigaamWeights& w, const GigaamHparams& hp,
                                 int32_t T, const char* backend_name, int32_t B, bool with_masks);

// True when the attention of a graph on this backend, with or without masks,
// takes ggml's flash-attention path.
bool uses_flash_attention(const char* backend_name, bool has_mask);

}  // namespace talvo::gigaam
