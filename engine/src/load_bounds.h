// Bounds on what a model file declares, checked before a loader allocates by
// it: sizes from metadata keys, and tensor data that must lie in the file.
#pragma once

#include <cstdint>

#include "talvo.h"

struct gguf_context;

namespace talvo {

// Ceilings for sizes that no tensor of the file fixes. Far above any real
// model, low enough that the tables built from them stay a few tens of MB.
inline constexpr int64_t kMaxMelBands = 1024;
inline constexpr int64_t kMaxFftLength = 16384;
// Encoder frames of streaming context (caches are sized by it).
inline constexpr int64_t kMaxContextFrames = 8192;
// Samples of the fixed window that audio is padded to (ten minutes at 16 kHz).
inline constexpr int64_t kMaxWindowSamples = 9600000;
// Decoder positions (the text cache is sized by them at run time).
inline constexpr int64_t kMaxDecoderPositions = 16384;
// Tokens of delay a streaming decoder may be told to keep behind the audio.
inline constexpr int64_t kMaxDelayTokens = 4096;
// Layers of one stack (layer lists are sized by the count before binding).
inline constexpr int64_t kMaxLayerCount = 1024;

// 0 when lo <= value <= hi; otherwise 4 after the level-3 message
// "<log_name>: <key> = <value> is out of range [<lo>, <hi>]".
talvo_status check_size_key(const char* log_name, const char* key, int64_t value, int64_t lo,
                            int64_t hi);

// 0 when the data of every tensor in the index lies inside the file at
// `path`; otherwise 4 after a level-3 message naming the first tensor that
// does not (a header can declare gigabytes that the file does not hold).
talvo_status check_tensor_data_in_file(const gguf_context* gguf, const char* path,
                                       const char* log_name);

}  // namespace talvo
