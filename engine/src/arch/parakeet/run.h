// parakeet recognition: the run entry with its dispatch, the offline run over
// one buffer, the decode of an encoder output, the assembly of the session
// result, and the batch run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/parakeet/encoder.h"
#include "arch/parakeet/model.h"
#include "talvo.h"

namespace talvo::parakeet {

// Per-run speaker supervision of the multitalker run.
struct SpeakerSupervision {
    uint8_t mode = 0;  // 0 feature masking, 1 speaker kernels
    float activity_threshold = 0.5f;
    float zero_replacement = 0.0f;
    std::vector<float> target_activity;      // one value per encoder frame
    std::vector<float> background_activity;  // one value per encoder frame
    std::vector<int32_t> kept_frames;        // encoder-frame indices
};

// The ArchDescriptor run entry.
talvo_status run(talvo_session* session, const float* pcm, int n_samples,
                 const talvo_run_params* params);

// One pass over the whole buffer. `params` and `supervision` may be null.
talvo_status run_offline(ParakeetSession& session, const ParakeetModel& model, const float* pcm,
                         int n_samples, const talvo_run_params* params,
                         const SpeakerSupervision* supervision);

// Decodes host encoder frames [frames x width] with the model's head and
// assembles the result. `item` >= 0 names the batch item in the dump.
talvo_status decode_encoder_output(ParakeetSession& session, const ParakeetModel& model,
                                   const talvo_run_params* params, const float* enc, int frames,
                                   int width, int item, const char* dump_tag);

// Appends the head's tokens for host encoder frames [frames x width] to
// `out`; transducer heads compute on `graphs` (null: made for this call).
// Touches no session state, so items of a batch may decode side by side,
// each with graphs of its own.
talvo_status decode_tokens(const ParakeetModel& model, int n_threads, const float* enc, int frames,
                           int width, DecoderGraphs* graphs, std::vector<DecodedToken>& out);

// The ArchDescriptor run_batch entry: appends one BatchResult per utterance.
talvo_status run_batch(talvo_session* session, const float* const* pcm, const int* n_samples,
                       int n_items, const talvo_run_params* params);

// One encoder pass over the zero-padded batch, then a decode per utterance.
talvo_status run_batch_encode(ParakeetSession& session, const ParakeetModel& model,
                              const std::vector<std::vector<float>>& features,
                              const std::vector<int32_t>& mel_frames,
                              const std::vector<int32_t>& samples, int32_t n_mels, int32_t T_max,
                              int64_t mel_us, const talvo_run_params* params);

// One-hot prompt input of every item for `language`, when the graph has one:
// 10 for a language outside the prompt dictionary, 4 for an id outside the
// prompt count, each after a message starting with `who`.
talvo_status fill_prompt(const Hparams& hp, const EncoderGraph& g, const char* language,
                         int32_t items, const char* who);

// Dumps the encoder's pre-encode output, layer 0's taps and the middle and
// last layers' outputs.
void dump_encoder_blocks(const EncoderGraph& g);

// Frees a graph context left by an earlier pass of the same call, after
// emptying the per-run scratch.
void release_graph_context(ParakeetSession& session);

}  // namespace talvo::parakeet
