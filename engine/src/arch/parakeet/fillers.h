// Host-side fillers of the encoder graph inputs that the offline, batch,
// streaming and multitalker runs share: length masks, prompt one-hot vectors
// and speaker masks, plus the reset of the streaming decoder state.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "arch/parakeet/hparams.h"

struct ggml_tensor;

namespace talvo::parakeet {

struct EncoderGraph;
struct ParakeetModel;
struct ParakeetSession;

// Uploads `values` into an input tensor when it exists and is allocated; only
// the tensor's own element count is written. False when skipped or short.
bool upload_input(ggml_tensor* t, const std::vector<float>& values);

// Valid mask after a subsampling stage: per item row of the tensor's width,
// 1.0 in the first min(length, width) entries, 0.0 after.
void upload_stage_mask(ggml_tensor* mask, const std::vector<int32_t>& lengths);
// Extent mask after stage `stage` (2 or 3): e = mel_frames - 1 halved `stage`
// times; 1.0 in the first min(e + 1, width) entries.
void upload_extent_mask(ggml_tensor* mask, const std::vector<int32_t>& mel_frames, int stage);

// Fills the padding and subsampling masks the graph has from per-item
// (L0, L1, L2, L3) and mel frame counts; `valid` receives min(Te, L3) per item.
void fill_length_masks(const EncoderGraph& g, const std::vector<std::array<int32_t, 4>>& lengths,
                       const std::vector<int32_t>& mel_frames, int32_t Te,
                       std::vector<int32_t>& valid);

// Prompt id of a language: -1 without a prompt head or an unknown language;
// no language gives prompt_auto_id, else the first dictionary index.
int32_t prompt_id_for_language(const Hparams& hp, const char* language);

// P x T x n zeros with 1.0 at (j * T + t) * P + id_j for every frame t; item j
// takes ids[j], or ids[0] when the list is shorter. False on an id outside
// [0, P) or an empty list.
bool one_hot_prompts(std::vector<float>& out, int32_t P, int32_t T, int32_t n,
                     const std::vector<int32_t>& ids);

// Uploads a per-frame speaker activity into `mask`. `Tp` is the subsampling
// output's frame count and `kept` the kept-frame indices (empty: none). The
// activity is right-aligned in Tp padding values; with kept frames the mask
// holds the activity at each kept frame instead.
void upload_speaker_mask(int64_t Tp, const std::vector<int32_t>& kept, ggml_tensor* mask,
                         const std::vector<float>& activity, float padding);

// Zeroed predictor state, no last token, decoded-frame offset 0, first chunk.
void reset_stream_decoder(ParakeetSession& session, const ParakeetModel& model);

}  // namespace talvo::parakeet
