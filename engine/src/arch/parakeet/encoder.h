// parakeet encoder graphs: the FastConformer over a whole utterance or a padded
// batch, one cache-aware streaming chunk, and the voice-activity head. The
// builders only add nodes; callers fill the named inputs, allocate and compute.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "arch/parakeet/hparams.h"
#include "ggml.h"
#include "graph/conformer.h"
#include "graph/ops.h"

namespace talvo::parakeet {

// Options word of build_encoder_graph.
inline constexpr uint64_t kOptLengthMasks = 0x1;       // bits 0-7
inline constexpr uint64_t kOptSpeakerKernels = 0x100;  // bits 8-15 = 1
inline uint64_t encoder_options(bool length_masks, bool speaker_mode, int32_t kept_frames) {
    return (length_masks ? kOptLengthMasks : 0) | (speaker_mode ? kOptSpeakerKernels : 0) |
           (static_cast<uint64_t>(static_cast<uint32_t>(kept_frames)) << 32);
}

struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;         // "mel.in" / "stream.mel.in"
    ggml_tensor* pos_emb_in = nullptr;     // "pos_emb.in" / "stream.pos_emb.in"
    ggml_tensor* chunk_mask_in = nullptr;  // "attn.chunked_mask.in" / "stream.attn.chunked_mask.in"
    uint8_t windowed = 0;
    ggml_tensor* conv_pad_mask_in = nullptr;   // "conv.pad_mask.in" or "conv.pad_mask.batch.in"
    ggml_tensor* attn_pad_mask_in = nullptr;   // "attn.pad_mask.in"
    ggml_tensor* prompt_one_hot_in = nullptr;  // "prompt.one_hot.in"
    conformer::PreEncodeMasks sub_masks;
    ggml_tensor* spk_mask_in = nullptr;  // "spk_mask.in" / "stream.spk_mask.in"
    ggml_tensor* bg_mask_in = nullptr;   // "bg_mask.in" / "stream.bg_mask.in"
    ggml_tensor* keep_in = nullptr;      // "mt_keep.in", I32
    ggml_tensor* out = nullptr;          // final output
    ggml_tensor* pre_encode_out = nullptr;
    // Layer 0 after_ff1, after_attn, after_conv, after_ff2, out.
    std::array<ggml_tensor*, 5> block0_taps{};
    ggml_tensor* mid_out = nullptr;   // layer n / 2
    ggml_tensor* last_out = nullptr;  // layer n - 1
    int32_t mid_index = -1;
    int32_t last_index = -1;
    ggml_tensor* enc_final = nullptr;  // before the prompt head
    std::vector<ggml_tensor*> layer_outs;
    ggml_tensor* prompted = nullptr;  // "enc.prompted"
    std::vector<std::pair<std::string, ggml_tensor*>> extra_taps;
    ggml_cgraph* graph = nullptr;
};

struct VadGraph {
    ggml_tensor* mel_in = nullptr;  // "vad.mel.in"
    conformer::PreEncodeMasks sub_masks;
    ggml_tensor* pre_encode_out = nullptr;
    ggml_tensor* proj = nullptr;  // "vad.proj"
    ggml_tensor* ctx = nullptr;   // "vad.ctx"
    ggml_tensor* prob = nullptr;  // "vad.prob", one value per encoder frame
    ggml_cgraph* graph = nullptr;
};

// Per-chunk cache hand-over of cache-aware streaming.
struct StreamCacheIO {
    std::vector<ggml_tensor*> attn_in;  // [D, L] per layer
    std::vector<ggml_tensor*> conv_in;  // [Lc, D] per layer, frames innermost
    std::vector<ggml_tensor*> attn_out;
    std::vector<ggml_tensor*> conv_out;
    std::vector<ggml_tensor*> k_in;
    std::vector<ggml_tensor*> v_in;
    std::vector<ggml_tensor*> k_out;
    std::vector<ggml_tensor*> v_out;
    std::vector<ggml_tensor*> pos_proj;  // [d, P, H] per layer
    int32_t pos_len = 0;                 // P the projections were computed for
};

// Window of buffered streaming; the builder reads only `valid`.
struct ChunkInfo {
    int32_t left = 0;
    int32_t chunk = 0;
    int32_t right = 0;
    int32_t valid = 0;  // valid encoder frames of the window
};

// Attention geometry of an encoder graph (exposed for the input fillers).
struct AttentionGeometry {
    bool chunked = false;
    bool windowed = false;
    int32_t chunk = 0;    // C = right + 1
    int32_t window = 0;   // W
    int64_t pos_len = 0;  // E
};
AttentionGeometry attention_geometry(const Hparams& hp, int64_t T, int B, bool length_masks,
                                     bool has_chunk_info);

// Whole-utterance or padded-batch encoder over mel [T_mel, n_mels, 1, B].
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int T_mel,
                                 int32_t flash_kv_type, const char* device, const ChunkInfo* chunk,
                                 int B, uint64_t options);

// One cache-aware chunk; fills the output arrays of `io`.
EncoderGraph build_stream_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                        int T_mel, int drop, StreamCacheIO& io,
                                        int32_t flash_kv_type, const char* device,
                                        bool speaker_masks);

VadGraph build_vad_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int T_mel,
                         const char* device);

// Adds the layer-0 speaker kernels to x [D, T]; spk and bg are [1, T] or NULL.
ggml_tensor* inject_speaker_kernels(ggml_context* ctx, ggml_tensor* x,
                                    const std::vector<SpeakerKernel>& kernels, ggml_tensor* spk,
                                    ggml_tensor* bg);

// Tap of layer 0: names each point "enc.block.0.<point>", stores it in the
// EncoderGraph passed as user data and marks it for dumping.
void block0_tap(void* user_data, const char* point, ggml_tensor* t);

// The conformer switches of the encoder builders: pointwise convolutions as
// matrix products per backend, direct depthwise convolutions unless switched
// off (the subsampling one also off on Metal), causal and extent options.
conformer::ConvFlags conv_flags(const char* device, bool causal, bool extent);
// Whether the conformer layers use flash attention (on unless TALVO_NO_FLASH
// without TALVO_FORCE_FLASH).
bool encoder_flash();

// The model's layer tensors as the conformer builders take them.
conformer::LayerWeights layer_weights(const LayerTensors& l);
conformer::PreEncodeWeights pre_encode_weights(const Weights& w);

}  // namespace talvo::parakeet
