// parakeet multitalker recognition: the embedded diarizer says who talks when,
// every active speaker is recognised on its own as the target (feature masking
// or speaker kernels; one offline pass or per-speaker cache-aware streaming),
// and the per-speaker results are merged into one speaker-attributed result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/parakeet/model.h"
#include "arch/parakeet/stream.h"
#include "session.h"
#include "talvo.h"

namespace talvo::parakeet {

// Replaces exact zeros of the log-mel features in masked frames.
inline constexpr float kMultitalkerZero = -16.6355f;
inline constexpr float kActivityThreshold = 0.5f;

// One recognised speaker: the diarizer column and its own result.
struct SpeakerResult {
    int32_t speaker = 0;
    std::vector<TokenEntry> tokens;
    std::vector<WordEntry> words;
    std::vector<SegmentEntry> segments;
    std::string text;
    std::string raw_text;
};

// One speaker's private cache-aware stream (streaming variant).
struct SpeakerStreamState {
    StreamState state;
    std::vector<float> target;       // target activity, one value per diarizer frame
    std::vector<float> background;   // background activity, likewise
    std::vector<int32_t> frame_map;  // global encoder frame of every decoded frame
    bool initialised = false;
};

// Variant switches (from the environment in run_multitalker).
struct MultitalkerOptions {
    uint8_t mode = 1;  // 0 feature masking, 1 speaker kernels
    bool offline = false;
    bool ref_bg_compat = false;
};

// Stage times accumulated over the speakers, in microseconds.
struct StageTimes {
    int64_t features_us = 0;
    int64_t encoder_us = 0;
    int64_t decoder_us = 0;
};

// ---- pure steps over the probabilities P (F frames x N speakers, speaker fastest)

// Largest P[t][g] over frames [lo, hi) clipped to [0, F); -1 for an empty range.
float window_max(const float* P, int32_t F, int32_t N, int32_t g, int64_t lo, int64_t hi);
// Speakers whose largest probability exceeds 0.5, ascending.
std::vector<int32_t> active_speakers(const float* P, int32_t F, int32_t N);
std::vector<float> target_activity(const float* P, int32_t F, int32_t N, int32_t g);
// 1.0 where another active speaker's probability exceeds 0.5, else 0.0.
std::vector<float> background_activity(const float* P, int32_t F, int32_t N, int32_t g,
                                       const std::vector<int32_t>& active);
// Encoder frames of the chunks of G frames that speaker g talks in (itself or
// the chunk before); the last kept chunk adds one index past F. Empty: skip.
std::vector<int32_t> kept_frames(const float* P, int32_t F, int32_t N, int32_t g, int32_t G);
// Times of a result recognised on kept frames, mapped back to the recording
// (M milliseconds per frame).
int64_t map_start_ms(int64_t t, int32_t M, const std::vector<int32_t>& kept);
int64_t map_end_ms(int64_t t, int32_t M, const std::vector<int32_t>& kept);
void map_times_back(SpeakerResult& r, int32_t M, const std::vector<int32_t>& kept);
// Feature masking of one streaming chunk [bands x cols] whose first
// `left_cols` columns are left context; chunk j of G encoder frames, b mel
// frames per encoder frame.
void mask_chunk_features(std::vector<float>& chunk, int32_t bands, int32_t cols, int32_t left_cols,
                         int64_t j, int32_t G, int32_t b, const float* P, int32_t F, int32_t N,
                         int32_t g);
// The compatibility background of chunk j: n speakers talk in the chunk
// window; value i is 1.0 when a diarizer column k < n, k != g, exceeds 0.5.
std::vector<float> compat_background(const float* P, int32_t F, int32_t N, int32_t g, int32_t n,
                                     int64_t j, int32_t G, int32_t len);
// Clears the session's result store and merges the results: segments by
// start (stable), indices shifted, speaker numbers column + 1, texts joined;
// then reduces to granularity G (already resolved) and stores it.
void merge_speaker_results(talvo_session& session, const std::vector<SpeakerResult>& results,
                           int32_t G);

// ---- runs

// The run entry's multitalker branch: diarizes the whole recording with the
// embedded diarizer, then run_multitalker_probs.
talvo_status run_multitalker(ParakeetSession& session, const ParakeetModel& model, const float* pcm,
                             int n_samples, const talvo_run_params* params);

// Everything after the diarizer: active speakers, per-speaker recognition,
// merge, speaker segments (frame_ms per diarizer frame), stage times (the
// encoder stage gets diar_us added). params must not be null.
talvo_status run_multitalker_probs(ParakeetSession& session, const ParakeetModel& model,
                                   const float* pcm, int n_samples, const talvo_run_params* params,
                                   const float* P, int32_t F, int32_t N, double frame_ms,
                                   const MultitalkerOptions& options, int64_t diar_us);

// Per-speaker cache-aware streaming over the recording; appends one result
// per active speaker. Every speaker's caches are freed before it returns and
// the session's own stream state is put back untouched.
talvo_status run_multitalker_streaming(ParakeetSession& session, const ParakeetModel& model,
                                       const float* pcm, int n_samples,
                                       const talvo_run_params* params, const float* P, int32_t F,
                                       int32_t N, const std::vector<int32_t>& active,
                                       const MultitalkerOptions& options,
                                       std::vector<SpeakerResult>& out, StageTimes& times);

}  // namespace talvo::parakeet
