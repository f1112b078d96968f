/*
 * Copies the caller's thread count and KV type into a session; n_ctx is copied only when
 * struct_size reaches 20, else 0.
 */
#include "audio_llm/session.h"

namespace talvo::audio_llm {

void copy_session_params(talvo_session& s, const talvo_session_params* params) {
    if (params == nullptr) return;
    s.n_threads = params->n_threads;
    s.kv_type = params->kv_type;
    s.n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
}

}  // namespace talvo::audio_llm
