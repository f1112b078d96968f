// Segmentation settings of long-form recognition and the length test that
// decides whether a recording goes through it.
#pragma once

#include <cstdint>

#include "arch/parakeet/hparams.h"

namespace talvo::parakeet {

struct LongformConfig {
    int32_t sample_rate = 16000;
    double frame_seconds = 0.08;  // one encoder frame
    float speech_threshold = 0.5f;
    double min_speech_seconds = 0.1;
    double min_gap_seconds = 0.1;
    double max_segment_seconds = 30.0;
    double min_segment_seconds = 1.0;
    double min_pause_seconds = 0.2;
    double scan_block_seconds = 120.0;
    double tail_floor_seconds = 0.1;
    double tail_seconds = 0.5;
    int32_t min_block_samples = 320;
};

// The float settings go through "%.6g" so that a stored 0.1 reads as 0.1.
LongformConfig make_longform_config(const Hparams& hp);

// True when rint(max_segment_seconds x sample_rate) >= n_samples.
bool fits_one_segment(int64_t n_samples, const LongformConfig& cfg);

}  // namespace talvo::parakeet
