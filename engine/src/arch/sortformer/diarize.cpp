// sortformer diarize operation and the architecture table.
#include "arch/sortformer/sortformer.h"
#include "log.h"

namespace talvo::sortformer {

int32_t max_speakers(const talvo_model* model) {
    const auto* m = dynamic_cast<const SortformerModel*>(model);
    return m != nullptr ? m->core.hparams.max_speakers : 0;
}

talvo_diarize_session* create_session() { return new SortformerSession(); }

talvo_status diarize(talvo_diarize_session* session, const float* samples, int n_samples,
                     const DiarizeParams* params, DiarizeOutput* out) {
    (void)samples;
    (void)n_samples;
    (void)params;
    if (session == nullptr || out == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    if (session->abort_requested()) return TALVO_STATUS_ABORTED;
    // The streaming step is not built yet; the output stays untouched.
    log_printf(TALVO_LOG_ERROR, "sortformer: streaming diarization is not available yet");
    return TALVO_STATUS_NOT_IMPLEMENTED;
}

namespace {
const DiarizeOps kDiarizeOps = {&max_speakers, &create_session, &check_ext, &diarize};
}  // namespace

const ArchDescriptor kArchDescriptor = {
    "sortformer",      &load,
    nullptr,  // init_context
    nullptr,  // run
    nullptr,  // run_batch
    nullptr,  // stream_check
    nullptr,  // stream_begin
    nullptr,  // stream_feed
    nullptr,  // stream_finish
    nullptr,  // stream_reset
    &accepts_ext_kind,
    nullptr,  // validate_run_params
    &kDiarizeOps,
    nullptr,  // langid_ops
    nullptr,  // vad_ops
};

}  // namespace talvo::sortformer
