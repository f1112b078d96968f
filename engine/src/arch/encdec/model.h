// What the attention encoder-decoder models and sessions share: the owned
// weight storage and front end of a loaded model, the session with its caches,
// the front-end settings and the audio limit read from the hyper-parameters,
// and the session set-up.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "arch.h"
#include "arch/encdec/kv_cache.h"
#include "audio/mel_frontend.h"
#include "backend.h"
#include "env.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "session.h"
#include "talvo.h"

struct gguf_context;

namespace talvo::encdec {

// Owned storage of a loaded model, released weights-last: the folded
// batch-norm and promoted pointwise tensors, the weights, the backends.
struct ModelParts {
    ModelParts() = default;
    ~ModelParts();
    ModelParts(const ModelParts&) = delete;
    ModelParts& operator=(const ModelParts&) = delete;

    ggml_context* weight_ctx = nullptr;
    BackendChoice backend;
    ggml_backend_buffer_t weight_buffer = nullptr;
    ggml_context* bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
    ggml_context* pw_ctx = nullptr;
    ggml_backend_buffer_t pw_buffer = nullptr;
    std::unique_ptr<MelFrontend> frontend;
};

// The recognition session of these families; the cache lives across runs.
struct Session : talvo_session {
    Session() = default;
    ~Session() override;
    void after_run() override;

    ggml_tensor* encoder_out = nullptr;  // in the graph context, valid during a run
    KvCache kv;
    std::vector<float> mel;
    std::vector<float> pos_table;
    std::vector<float> inv_freq;
    std::vector<float> encoder_host;  // [width, T_enc]
    bool flash_encoder = true;
    bool flash_decoder = true;
};

// The log-mel settings of the "stt.frontend.*" keys (the file's "hann" is the
// symmetric Hann window; per-feature normalisation).
template <class Hparams>
SpectrogramConfig frontend_config(const Hparams& hp) {
    SpectrogramConfig cfg;
    cfg.sample_rate = hp.sample_rate;
    cfg.n_mels = hp.num_mels;
    cfg.n_fft = hp.n_fft;
    cfg.win_length = hp.win_length;
    cfg.hop_length = hp.hop_length;
    cfg.pre_emphasis = hp.pre_emphasis;
    cfg.f_min = hp.f_min;
    cfg.f_max = hp.f_max;
    cfg.pad_mode = hp.pad_mode;
    cfg.window = "hann_symmetric";
    cfg.normalize = "per_feature";
    cfg.global_log_mel_max = 1.5f;
    cfg.log_clamp_min = 0.0f;
    cfg.top_db = 0.0f;
    cfg.ceil_frames = false;
    return cfg;
}

// pos_emb_max_len x subsampling x hop x 1000 / sample rate, in unsigned 64
// bits; 0 when any of them is 0 or less.
uint64_t max_audio_ms(int32_t pos_emb_max_len, int32_t subsampling, int32_t hop_length,
                      int32_t sample_rate);

// Ceilings of the front-end sizes a file may give.
inline constexpr int32_t kMaxFft = 65536;
inline constexpr int32_t kMaxMels = 4096;

// Builds the model's front end from `cfg` with the file's optional
// "frontend.mel_filterbank" and "frontend.window" tensors. 0, or 4 after a
// message for a side tensor that is present but unusable or settings the
// front end refuses.
talvo_status load_frontend(const gguf_context* gguf, const LoadContext* ctx, SpectrogramConfig cfg,
                           const char* log_name, std::unique_ptr<MelFrontend>& out);

// A session of the family `own` on `model` (its parts give the device kind):
// the thread count, the cache type, n_ctx from a record of 20 bytes or more,
// an empty one-sequence cache, flash attention in the encoder unless the
// device is Metal and in the decoder, then the environment's overrides.
template <class Model, class FamilySession>
talvo_status init_session(const ArchDescriptor* own, talvo_model* model,
                          const talvo_session_params* params, talvo_session** out) {
    if (model == nullptr || out == nullptr || model->descriptor != own) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const auto& m = static_cast<const Model&>(*model);
    auto session = std::make_unique<FamilySession>();
    session->model = model;
    if (params != nullptr) {
        session->n_threads = params->n_threads;
        session->kv_type = params->kv_type;
        session->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    }
    session->kv.n_seq = 1;
    session->flash_encoder = m.backend.kind != DEVICE_KIND_METAL;
    session->flash_decoder = true;
    use_flash_attn(&session->flash_encoder, &session->flash_decoder);
    *out = session.release();
    return TALVO_STATUS_OK;
}

}  // namespace talvo::encdec
