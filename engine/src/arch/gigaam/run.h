// gigaam runs: one utterance, and a batch encoded as one padded graph with a
// serial fallback.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/gigaam/model.h"
#include "ggml.h"
#include "talvo.h"

namespace talvo::gigaam {

// The ArchDescriptor entries. Neither reads the run parameters.
talvo_status run(talvo_session* session, const float* samples, int n_samples,
                 const talvo_run_params* params);
talvo_status run_batch(talvo_session* session, const float* const* samples, const int* n_samples,
                       int n_items, const talvo_run_params* params);

// The batched encoder pass over featurised utterances (mel-major lists) and
// the per-utterance decode.
talvo_status run_batch_encode(GigaamSession& session, const GigaamModel& model,
                              const std::vector<std::vector<float>>& mels,
                              const std::vector<int>& frames, int32_t num_mels, int32_t T_max,
                              int64_t mel_us);

// Uploads one subsampling stage's 1/0 mask (stage 0: the mel frames) for
// utterances of the given mel frame counts. A null tensor does nothing.
void stage_valid_mask(int32_t n_items, const std::vector<int>& frames, ggml_tensor* mask,
                      int32_t stage);

// The batch run's thread split: feature workers and threads per utterance.
struct ThreadBudget {
    int32_t feature_workers = 1;
    int32_t threads_per_item = 1;
};
ThreadBudget split_threads(int32_t n_threads, int32_t n_items);

// Warns at level 2 when the audio is longer than the model's trained window.
void warn_long_audio(const GigaamHparams& hp, int64_t n_samples);

}  // namespace talvo::gigaam
