// Shared model storage, sessions and front-end loading of the attention
// encoder-decoder families.
#include "arch/encdec/model.h"

#include <stdexcept>

#include "log.h"
#include "weights.h"

namespace talvo::encdec {

// The batch-norm and pointwise stores are released before the main weights, and the backends are
// released last, after every buffer allocated on them.
ModelParts::~ModelParts() {
    if (bn_ctx != nullptr) ggml_free(bn_ctx);
    safe_buffer_free(bn_buffer);
    if (pw_ctx != nullptr) ggml_free(pw_ctx);
    safe_buffer_free(pw_buffer);
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    safe_buffer_free(weight_buffer);
    release_backends(backend);
}

// The session owns its cache, so destroying it releases the cache buffer and context.
Session::~Session() { kv_cache_free(kv); }

// encoder_out points into the graph context and is cleared after each run so it never refers to a
// later context.
void Session::after_run() { encoder_out = nullptr; }

// The product is formed in unsigned 64 bits to avoid overflow. For example, 5000 * 8 * 160 * 1000
// / 16000 gives 400,000 ms.
uint64_t max_audio_ms(int32_t pos_emb_max_len, int32_t subsampling, int32_t hop_length,
                      int32_t sample_rate) {
    if (pos_emb_max_len <= 0 || subsampling <= 0 || hop_length <= 0 || sample_rate <= 0) return 0;
    return static_cast<uint64_t>(pos_emb_max_len) * static_cast<uint64_t>(subsampling) *
           static_cast<uint64_t>(hop_length) * 1000u / static_cast<uint64_t>(sample_rate);
}

// cfg is taken by value, filled with the optional filterbank and window, and then given to the
// MelFrontend constructor. On any error return, out is left unchanged.
talvo_status load_frontend(const gguf_context* gguf, const LoadContext* ctx, SpectrogramConfig cfg,
                           const char* log_name, std::unique_ptr<MelFrontend>& out) {
    // The front end allocates by these before it checks anything else.
    const struct {
        const char* key;
        int32_t value, ceiling;
    } sizes[] = {{"stt.frontend.n_fft", cfg.n_fft, kMaxFft},
                 {"stt.frontend.num_mels", cfg.n_mels, kMaxMels}};
    for (const auto& s : sizes) {
        if (s.value > s.ceiling) {
            log_printf(TALVO_LOG_ERROR, "%s: %s (%d) is above the %d this engine accepts", log_name,
                       s.key, s.value, s.ceiling);
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
    }
    // Filterbank rows span the one-sided spectrum, so n_fft = 512 gives 257 bins and a filterbank
    // of n_mels * 257 values.
    const size_t bins = static_cast<size_t>(cfg.n_fft / 2 + 1);
    // A result of 0 or 1 continues; only a result above 1 stops the load.
    if (load_f32_side_tensor(gguf, ctx, "frontend.mel_filterbank",
                             static_cast<size_t>(cfg.n_mels) * bins, log_name,
                             cfg.mel_filterbank) > 1) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    if (load_f32_side_tensor(gguf, ctx, "frontend.window", static_cast<size_t>(cfg.win_length),
                             log_name, cfg.window_weights) > 1) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // Only std::invalid_argument from the constructor becomes a load error; other exceptions pass
    // to the caller.
    try {
        out = std::make_unique<MelFrontend>(cfg);
    } catch (const std::invalid_argument& e) {
        log_printf(TALVO_LOG_ERROR, "%s: invalid front-end settings: %s", log_name, e.what());
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    return TALVO_STATUS_OK;
}

}  // namespace talvo::encdec
