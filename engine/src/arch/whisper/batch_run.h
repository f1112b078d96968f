// whisper batch run: recordings of at most one window decoded together
// through the batched cache and step graph (GPU-class devices), everything
// else through the single run, one BatchResult per recording in input order.
#pragma once

#include "arch/whisper/context.h"
#include "talvo.h"

namespace talvo::whisper {

// The descriptor's run_batch entry. 0 when every recording has its
// BatchResult (each with its own status); otherwise the status that ended
// the batch, with no BatchResult of this call stored.
talvo_status whisper_run_batch(talvo_session* session, const float* const* samples,
                               const int* n_samples, int n, const talvo_run_params* params);

// The single run on each recording in turn, each BatchResult appended at
// once. Asks the abort callback before each recording (13, earlier records
// kept); a failed recording gets an empty record with its status.
talvo_status run_batch_serial(talvo_session* session, const float* const* samples,
                              const int* n_samples, int n, const talvo_run_params* params);

}  // namespace talvo::whisper
