// Serial batch drivers: one BatchResult per utterance in the session's
// batch-result list, with abort checks and per-utterance statuses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "session.h"
#include "talvo.h"

namespace talvo {

// Decodes item i from its slice of the encoder output.
using DecodeItemFn = std::function<talvo_status(int item, const float* encoder_slice)>;
// Runs recognition on one utterance.
using RunUtteranceFn = std::function<talvo_status(const float* samples, int n_samples)>;

// A copy of the session's current result with the given status and the
// session's stage times.
BatchResult snapshot_result(const talvo_session* session, talvo_status status);

// After one batched encoder pass: for each item, checks abort (13, earlier
// records kept), resets the result, decodes the item and appends a snapshot
// whose feature and encoder times are the totals shared out over the items.
// A failed item does not stop the loop. An empty callable throws
// std::bad_function_call.
talvo_status decode_batch_items(talvo_session* session, int n_items, const float* encoder_out,
                                size_t floats_per_item, int64_t total_encode_us,
                                int64_t total_mel_us, const DecodeItemFn& decode);

// Whether a batch of n items decodes together: n above 1 on a GPU-class
// device with flash attention in the decoder and no debug dumps.
bool batch_decodes_together(int n_items, int32_t device_kind, bool flash_decoder);

// One full run per utterance. A missing or empty utterance gets status 1
// without a run; a status of 13 ends the batch. hit_limit is set afterwards
// when any utterance returned 18 or 19.
talvo_status run_batch_serially(talvo_session* session, const float* const* samples,
                                const int* n_samples, int n_items, const RunUtteranceFn& run);

// run_batch_serially with a family's run function and the batch's parameters.
using FamilyRunFn = talvo_status (*)(talvo_session* session, const float* samples, int n_samples,
                                     const talvo_run_params* params);
talvo_status run_batch_serially(talvo_session* session, const float* const* samples,
                                const int* n_samples, int n_items, const talvo_run_params* params,
                                FamilyRunFn run);

}  // namespace talvo
