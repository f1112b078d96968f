// Kaldi-style log filterbank front end with low-frame-rate stacking and CMVN,
// for the SANM encoder families. Output is frame-major.
#pragma once

#include <cstdint>
#include <vector>

namespace talvo {

struct FbankConfig {
    int32_t n_mels = 80;
    int32_t sample_rate = 16000;
    int32_t frame_length = 400;    // samples
    int32_t frame_shift = 160;     // samples; 0 gives a single frame
    int32_t lfr_m = 7;             // frames stacked per output row
    int32_t lfr_n = 6;             // frames between output rows; 0 gives no rows
    int32_t feat_dim = 560;        // must equal lfr_m x n_mels
    bool upscale_samples = false;  // treat [-1, 1] samples as 16-bit values
    bool apply_cmvn = false;
    std::vector<float> cmvn_shift;  // at least feat_dim values when apply_cmvn
    std::vector<float> cmvn_scale;
};

class KaldiFbank {
public:
    // Takes over the configuration. Throws std::invalid_argument for sizes
    // that would make stacking or CMVN leave their buffers (feat_dim other
    // than lfr_m x n_mels, short CMVN lists) or that leave nothing to compute.
    explicit KaldiFbank(FbankConfig&& cfg);

    FbankConfig config;
    int32_t fft_size = 1;
    std::vector<float> mel_bank;  // n_mels rows of fft_size/2 + 1 weights
    std::vector<float> window;    // frame_length values
};

// Writes R rows of feat_dim floats into out and returns R; 0 with out emptied
// when pcm is null, n < frame_length, or the frame count needs more than 31
// bits.
int32_t kaldi_fbank(const KaldiFbank& fe, const float* pcm, uint64_t n, std::vector<float>& out);

}  // namespace talvo
