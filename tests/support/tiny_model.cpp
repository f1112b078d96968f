/*
 * Loads a written model file on the CPU backend and opens a one-thread session on it, wrapping
 * each handle in a unique_ptr whose deleter frees it.
 */
#include "support/tiny_model.h"

namespace talvo::test {

ModelPtr load_model_file(const std::string& path, talvo_status* status) {
    talvo_model_load_params p;
    talvo_model_load_params_init(&p);
    p.backend = TALVO_BACKEND_CPU;
    talvo_model* m = nullptr;
    *status = talvo_model_load_file(path.c_str(), &p, &m);
    return ModelPtr(m);
}

TinySessionPtr tiny_session(talvo_model* model, int32_t n_ctx, int32_t kv_type) {
    talvo_session_params sp;
    talvo_session_params_init(&sp);
    sp.n_threads = 1;
    sp.n_ctx = n_ctx;
    sp.kv_type = kv_type;
    talvo_session* s = nullptr;
    // Any non-OK status gives a null pointer.
    if (talvo_session_init(model, &sp, &s) != TALVO_STATUS_OK) return nullptr;
    return TinySessionPtr(s);
}

}  // namespace talvo::test
