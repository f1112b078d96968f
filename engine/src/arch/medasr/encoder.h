// medasr encoder graph: dense and two unpadded stride-2 convolutions for
// subsampling, rotary conformer layers with weighted residuals and a
// batch-normalised convolution module, the output norm and the CTC projection.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/medasr/model.h"
#include "ggml.h"

namespace talvo::medasr {

// Graph nodes of one encoder pass; null when not created.
struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;         // "mel.in" [num_mels, T, 1, B], frame-major
    ggml_tensor* positions = nullptr;      // "enc.positions" I32 [T2]
    std::vector<ggml_tensor*> bn_scale;    // "enc.block.%d.conv_bn.scale" [hidden]
    std::vector<ggml_tensor*> bn_shift;    // "enc.block.%d.conv_bn.bias" [hidden]
    ggml_tensor* attn_pad_mask = nullptr;  // "enc.attn_pad_mask" [T2, 1, 1, B], additive
    ggml_tensor* conv_pad_mask = nullptr;  // "enc.conv_pad_mask" [T2, 1, B, 1], 1/0
    ggml_tensor* output = nullptr;         // the raw logits (subsampling output without layers)
    ggml_cgraph* graph = nullptr;
    ggml_tensor* subsampling_out = nullptr;  // "enc.subsampling.out" [hidden, T2, B]
    ggml_tensor* dense0_out = nullptr;
    ggml_tensor* conv0_out = nullptr;
    ggml_tensor* conv1_out = nullptr;
    ggml_tensor* post_ff1 = nullptr;  // block-0 captures
    ggml_tensor* post_attn = nullptr;
    ggml_tensor* post_conv = nullptr;
    ggml_tensor* post_ff2 = nullptr;
    std::vector<ggml_tensor*> layer_outs;  // "enc.block.%d.out"
    ggml_tensor* out_norm = nullptr;       // "enc.out_norm.out" [hidden, T2, B]
    ggml_tensor* logits_raw = nullptr;     // "enc.ctc_logits.raw" [vocab, T2, B]
    ggml_tensor* logits = nullptr;         // "enc.ctc_logits" [T2, vocab, B]
};

// Output length of an unpadded convolution as ggml computes it (C division,
// truncating toward zero); below 1 ggml cannot build it.
int64_t conv_out_length(int64_t L, int64_t kernel, int64_t stride);

// Encoder frames of an utterance with L mel frames: 0 when either
// convolution's input is shorter than the kernel.
int32_t encoder_length(int32_t L, int32_t kernel, int32_t stride);

// Builds the encoder over T mel frames of B utterances (B < 2 counts as 1).
// Masks exist only when B > 1 and with_masks. Flash attention is the default
// (TALVO_NO_FLASH / TALVO_FORCE_FLASH) and is never used with a mask. A
// result without mel input, output or graph is a failure.
EncoderGraph build_encoder_graph(ggml_context* ctx, const MedAsrWeights& w, const MedAsrHparams& hp,
                                 int32_t T, const char* backend_name, int32_t B, bool with_masks);

}  // namespace talvo::medasr
