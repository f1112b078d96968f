/*
 * Runs several utterances in one session and records one BatchResult per item in
 * session->batch_results. decode_batch_items decodes items that share one encoder output and
 * splits the batch's mel and encode time evenly among them. run_batch_serially runs each utterance
 * through a single-utterance callback, clearing per-item state first. batch_decodes_together tells
 * whether items may decode together, and snapshot_result copies the session's current result into
 * a record.
 */
#include "batch.h"

#include <algorithm>
#include <utility>

#include "backend.h"
#include "dump.h"

namespace talvo {
namespace {}  // namespace

// A null session yields a result holding only the status. Otherwise the fields are copied, so the
// session keeps its own result.
BatchResult snapshot_result(const talvo_session* session, talvo_status status) {
    BatchResult r;
    r.status = status;
    if (session == nullptr) return r;
    r.tokens = session->tokens;
    r.words = session->words;
    r.segments = session->segments;
    r.speaker_segments = session->speaker_segments;
    r.text = session->text;
    r.raw_text = session->raw_text;
    r.language = session->language;
    r.returned_timestamps = session->returned_timestamps;
    r.has_result = session->has_result;
    r.mel_us = session->mel_us;
    r.encode_us = session->encode_us;
    r.decode_us = session->decode_us;
    return r;
}

talvo_status decode_batch_items(talvo_session* session, int n_items, const float* encoder_out,
                                size_t floats_per_item, int64_t total_encode_us,
                                int64_t total_mel_us, const DecodeItemFn& decode) {
    if (session == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    // The floor of 1 avoids dividing by zero when n_items is 0. With 4 items and 1001 us of
    // encoding, each item records 250 us, because integer division drops the remainder.
    const int64_t share = std::max(n_items, 1);
    for (int i = 0; i < n_items; ++i) {
        // Abort is checked before each item; results already pushed stay in batch_results.
        if (session->abort_requested()) return TALVO_STATUS_ABORTED;
        reset_result(session);
        // Item i's slice starts at i * floats_per_item floats; a null encoder_out gives every item
        // a null slice.
        const float* slice = encoder_out != nullptr
                                 ? encoder_out + static_cast<size_t>(i) * floats_per_item
                                 : nullptr;
        // A failed item is recorded with its status and the loop goes on, so the call returns OK
        // unless it was aborted.
        const talvo_status status = decode(i, slice);
        BatchResult r = snapshot_result(session, status);
        r.mel_us = total_mel_us / share;
        r.encode_us = total_encode_us / share;
        session->batch_results.push_back(std::move(r));
    }
    return TALVO_STATUS_OK;
}

// True only for a count other than exactly one on a GPU-class device with the flash decoder on and
// no dump active.
bool batch_decodes_together(int n_items, int32_t device_kind, bool flash_decoder) {
    return n_items != 1 && !is_cpu_class_device(device_kind) && flash_decoder && !dump_active();
}

talvo_status run_batch_serially(talvo_session* session, const float* const* samples,
                                const int* n_samples, int n_items, const RunUtteranceFn& run) {
    if (session == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    // Sticky across items: hit_limit ends up 1 if any item stopped on truncation or repetition,
    // including on abort.
    bool limit = false;
    for (int i = 0; i < n_items; ++i) {
        if (session->abort_requested()) {
            session->hit_limit = limit ? 1 : 0;
            return TALVO_STATUS_ABORTED;
        }
        reset_result(session);
        // Per-item flags and timings are cleared so each snapshot holds only its own item's
        // values.
        session->hit_limit = 0;
        session->repetition = 0;
        session->mel_us = 0;
        session->encode_us = 0;
        session->decode_us = 0;

        const float* pcm = samples != nullptr ? samples[i] : nullptr;
        const int count = n_samples != nullptr ? n_samples[i] : 0;
        talvo_status status = TALVO_STATUS_INVALID_ARGUMENT;
        // A null or empty input is recorded as INVALID_ARGUMENT without calling run.
        if (pcm != nullptr && count >= 1) {
            status = run(pcm, count);
            if (status == TALVO_STATUS_OUTPUT_TRUNCATED || status == TALVO_STATUS_OUTPUT_REPETITION)
                limit = true;
        }

        // A failing item still keeps its partial result when has_result is set; otherwise an empty
        // result carries the status.
        if (status == TALVO_STATUS_OK || session->has_result) {
            session->batch_results.push_back(snapshot_result(session, status));
        } else {
            BatchResult empty;
            empty.status = status;
            session->batch_results.push_back(std::move(empty));
        }

        // An abort from run stops the batch after its result has been recorded.
        if (status == TALVO_STATUS_ABORTED) {
            session->hit_limit = limit ? 1 : 0;
            return TALVO_STATUS_ABORTED;
        }
    }
    session->hit_limit = limit ? 1 : 0;
    return TALVO_STATUS_OK;
}

// Adapts a plain family run function to the callback form; a null function returns
// INVALID_ARGUMENT before the session is touched.
talvo_status run_batch_serially(talvo_session* session, const float* const* samples,
                                const int* n_samples, int n_items, const talvo_run_params* params,
                                FamilyRunFn run) {
    if (run == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    return run_batch_serially(
        session, samples, n_samples, n_items,
        [&](const float* pcm, int count) { return run(session, pcm, count, params); });
}

}  // namespace talvo
