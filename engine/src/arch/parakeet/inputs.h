// Host-side values of the encoder graph inputs: the relative positional
// table, the chunk masks and the subsampled lengths.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "arch/parakeet/hparams.h"
#include "graph/positional.h"

struct ggml_tensor;

namespace talvo::parakeet {

struct EncoderGraph;

// The table's centre for a built graph: W - 1 when windowed, left for a
// narrowed window, else (L - 1) / 2.
int64_t positional_center(const Hparams& hp, const EncoderGraph& g);

// Additive chunk masks (0 visible, -inf hidden). chunk = C = right + 1,
// left_chunks = left / C. The full form is Te x Te; the windowed form holds
// ceil(Te / C) chunks of C rows of C * (left_chunks + 1) columns, and rows past
// Te see only their first column.
void chunk_mask(std::vector<float>& values, int64_t Te, int32_t chunk, int32_t left_chunks);
void windowed_chunk_mask(std::vector<float>& values, int64_t Te, int32_t chunk,
                         int32_t left_chunks);
// Square window mask of buffered streaming. Padding rows (i >= valid) see
// column 0 only, so no row is fully hidden.
void buffered_window_mask(std::vector<float>& values, int64_t size, int32_t left, int32_t chunk,
                          int32_t right, int64_t valid);

// Fills the positional input and the chunk mask of a built, allocated graph
// from the hyper-parameters; `inv` and `table` are scratch. Inputs the graph
// does not have are skipped.
void fill_attention_inputs(const Hparams& hp, const EncoderGraph& g, std::vector<float>& table,
                           std::vector<float>& inv);

// (L0, L1, L2, L3): L0 = samples / hop with kestrel masking, else the mel
// frame count; then three stride-2 stages.
std::array<int32_t, 4> subsampled_lengths(const Hparams& hp, int64_t samples, int32_t mel_frames);

}  // namespace talvo::parakeet
