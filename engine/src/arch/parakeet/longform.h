// parakeet long-form recognition: the segmentation settings and the length
// test of the run dispatch, the voice-activity scan in long blocks, the cut of
// the recording into segments at pauses, one offline run per segment holding
// speech and the merge of their results into one.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "arch/parakeet/hparams.h"
#include "talvo.h"

namespace talvo::parakeet {

struct ParakeetModel;
struct ParakeetSession;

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

// A stretch of speech or a pause, in seconds.
struct SpeechInterval {
    double start = 0.0;
    double end = 0.0;
};

// Samples [start, start + length) of the input.
struct AudioSegment {
    int64_t start = 0;
    int64_t length = 0;
};

// Scans the block [start, start + length) and fills `out` with its speech
// intervals in seconds relative to the block's first sample.
using ScanFn =
    std::function<talvo_status(int64_t start, int64_t length, std::vector<SpeechInterval>& out)>;

// The float settings go through "%.6g" so that a stored 0.1 reads as 0.1.
LongformConfig make_longform_config(const Hparams& hp);

// True when rint(max_segment_seconds x sample_rate) >= n_samples.
bool fits_one_segment(int64_t n_samples, const LongformConfig& cfg);

// Block lengths of the voice-activity scan. A remainder shorter than the tail
// is shared with the block before it; every block is at least one sample, so
// the plan ends even when the scan block is not longer than the tail.
std::vector<int64_t> plan_scan_blocks(int64_t n_samples, const LongformConfig& cfg);

// Runs of frames with probability >= threshold (NaN is not speech), joined
// across gaps shorter than min_gap_seconds, without runs shorter than
// min_speech_seconds.
std::vector<SpeechInterval> speech_intervals_from_probs(const float* probs, uint32_t count,
                                                        const LongformConfig& cfg);

// Pauses of at least min_pause_seconds between the intervals and before the
// window's end `window_seconds`, ordered by start.
std::vector<SpeechInterval> find_pauses(const std::vector<SpeechInterval>& intervals,
                                        const LongformConfig& cfg, double window_seconds);

// Cuts [0, n_samples) into segments of at most rint(max_segment_seconds x
// rate) samples at pauses; stretches without speech are left out. Every cut
// is clamped to [1, pending] samples. A non-zero scan status is returned.
talvo_status segment_long_audio(int64_t n_samples, const LongformConfig& cfg, const ScanFn& scan,
                                std::vector<AudioSegment>& out);

// The scan callable of a long-form run: the model's voice-activity head over
// one block of `pcm`. `scan_blocks` counts the blocks that went through the
// head; `probs` collects their per-frame probabilities.
ScanFn scan_block_vad(const LongformConfig& cfg, ParakeetSession& session,
                      const ParakeetModel& model, const float* pcm, int32_t& scan_blocks,
                      std::vector<float>& probs);

// Scans, segments, runs every segment offline and merges the results into the
// session's result store. `params` may be null. Nothing of a failed run
// reaches the result store.
talvo_status run_longform(ParakeetSession& session, const ParakeetModel& model, const float* pcm,
                          int n_samples, const talvo_run_params* params);

}  // namespace talvo::parakeet
