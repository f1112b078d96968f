// Session set-up the audio-LLM families share: the caller's threads, KV type
// and context, the flash switches, and the single-sequence KV cache made once
// per session.
#pragma once

#include <cstdint>
#include <memory>

#include "arch.h"
#include "env.h"
#include "graph/causal_lm.h"
#include "graph/causal_lm_run.h"
#include "log.h"
#include "session.h"
#include "talvo.h"

namespace talvo::audio_llm {

// Copies n_threads, kv_type and (for struct_size >= 20) n_ctx; NULL keeps
// the defaults.
void copy_session_params(talvo_session& s, const talvo_session_params* params);

// A session of `Model` (whose descriptor is `arch`) with a `kv_rows`-row
// cache of the decoder's shape. The encoder's flash default is given, the
// decoder's is on; both then pass through the environment switches. 1 for a
// foreign model or one without a primary backend; 7 after `failure_format`
// (with the kv-heads, head width and layer count) when the cache cannot be
// made.
template <class Model, class Session>
talvo_status init_session(talvo_model* model, const talvo_session_params* params,
                          talvo_session** out, const ArchDescriptor* arch, int32_t kv_rows,
                          bool encoder_flash, const char* failure_format) {
    if (model == nullptr || out == nullptr || model->descriptor != arch) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const Model& m = *static_cast<const Model*>(model);
    if (m.backends.primary == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    auto s = std::make_unique<Session>();
    s->model = model;
    copy_session_params(*s, params);
    bool enc = encoder_flash, dec = true;
    use_flash_attn(&enc, &dec);
    if constexpr (requires { s->flash_encoder; }) {
        s->flash_encoder = enc ? 1 : 0;
        s->flash_decoder = dec ? 1 : 0;
    } else {
        s->encoder_flash = enc;
        s->decoder_flash = dec;
    }
    const auto& hp = m.hparams;
    if (!causal_lm::kv_init(s->kv, m.backends.primary, kv_rows, hp.dec_head_dim, hp.dec_n_kv_heads,
                            hp.dec_n_layers, causal_lm::kv_type_for_session(s->kv_type))) {
        log_printf(TALVO_LOG_ERROR, failure_format, hp.dec_n_kv_heads, hp.dec_head_dim,
                   hp.dec_n_layers);
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    *out = s.release();
    return TALVO_STATUS_OK;
}

}  // namespace talvo::audio_llm
