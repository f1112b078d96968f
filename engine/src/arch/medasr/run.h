// medasr runs: one utterance, a batch encoded as one padded graph with a
// serial fallback, and the greedy CTC decode.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/medasr/model.h"
#include "talvo.h"

namespace talvo::medasr {

// Every encoder frame stands for 40 ms of audio in the stored timestamps.
inline constexpr int64_t kFrameMs = 40;

// The ArchDescriptor entries. Neither reads the run parameters.
talvo_status run(talvo_session* session, const float* samples, int n_samples,
                 const talvo_run_params* params);
talvo_status run_batch(talvo_session* session, const float* const* samples, const int* n_samples,
                       int n_items, const talvo_run_params* params);

// The batched graph pass over featurised utterances (frame-major lists) and
// the per-utterance decode.
talvo_status run_batch_encode(MedAsrSession& session, const MedAsrModel& model,
                              const std::vector<std::vector<float>>& mels,
                              const std::vector<int>& frames, int32_t num_mels, int32_t T_max,
                              int64_t mel_us);

// Greedy CTC over frame-major logits (frames rows of vocab values): the first
// maximum of each frame; a blank resets the previous id; ids 1, 2 and 3 are
// never emitted but still become the previous id.
void decode_ctc(const float* logits, int32_t vocab, int32_t frames, int32_t blank_id,
                std::vector<int32_t>& ids, std::vector<int32_t>& id_frames);

// Warns at level 2 when an utterance needs more encoder positions than the
// rotary range; utterance < 0 is the single run's text.
void warn_rotary_range(const MedAsrHparams& hp, int32_t enc_frames, int32_t utterance);

}  // namespace talvo::medasr
