// whisper sessions, the encoder output record and the key/value caches.
#include "arch/whisper/context.h"

#include "arch/whisper/model.h"
#include "backend.h"
#include "env.h"
#include "graph/ops.h"
#include "log.h"

namespace talvo::whisper {
namespace {

// Element counts are 64-bit: n_ctx * D * layers * n_seq passes 2^31 for
// large batches.
bool make_cache(KvCache& kv, ggml_backend_t backend, int64_t self_n, int64_t cross_n,
                ggml_type type, const char* tag, const char* const names[4]) {
    // A size below one on either side is refused before anything is allocated.
    if (self_n < 1 || cross_n < 1) {
        log_printf(TALVO_LOG_ERROR, "whisper %s: empty cache (%lld self, %lld cross values)", tag,
                   static_cast<long long>(self_n), static_cast<long long>(cross_n));
        return false;
    }
    // Sized for four tensor headers plus 256 bytes. The tensors' data goes into the backend buffer
    // allocated below.
    kv.ctx = new_tensor_context(4 * ggml_tensor_overhead() + 256);
    if (kv.ctx == nullptr) {
        log_printf(TALVO_LOG_ERROR, "whisper %s: ggml_init failed", tag);
        return false;
    }
    kv.k_self = ggml_new_tensor_1d(kv.ctx, type, self_n);
    kv.v_self = ggml_new_tensor_1d(kv.ctx, type, self_n);
    kv.k_cross = ggml_new_tensor_1d(kv.ctx, type, cross_n);
    kv.v_cross = ggml_new_tensor_1d(kv.ctx, type, cross_n);
    ggml_set_name(kv.k_self, names[0]);
    ggml_set_name(kv.v_self, names[1]);
    ggml_set_name(kv.k_cross, names[2]);
    ggml_set_name(kv.v_cross, names[3]);
    // A null backend is handled as an allocation failure.
    kv.buffer = backend != nullptr ? ggml_backend_alloc_ctx_tensors(kv.ctx, backend) : nullptr;
    if (kv.buffer == nullptr) {
        log_printf(TALVO_LOG_ERROR, "whisper %s: buffer alloc failed", tag);
        // On failure the context is freed and the tensor pointers are cleared, leaving `kv` empty
        // rather than half built.
        ggml_free(kv.ctx);
        kv.ctx = nullptr;
        kv.k_self = kv.v_self = kv.k_cross = kv.v_cross = nullptr;
        return false;
    }
    // Zeroing the buffer means cache slots not yet written read as zero.
    ggml_backend_buffer_clear(kv.buffer, 0);
    return true;
}

}  // namespace

// `total` accumulates elapsed microseconds from `ggml_time_us` and `count` the number of timed
// spans, so total / count is the mean span.
void PerfTimer::add_since(int64_t t0_us) {
    total += ggml_time_us() - t0_us;
    count += 1;
}

// The session owns both the caches and the encoder output, and releases them when it is destroyed.
WhisperSession::~WhisperSession() {
    kv_cache_free(kv);
    enc_out_free(enc_out);
}

void WhisperSession::after_run() { compute_ctx_bytes = 0; }

// Both flash-attention flags start true and are passed by address to `use_flash_attn`, which can
// change them.
talvo_status init_context(talvo_model* model, const talvo_session_params* params,
                          talvo_session** out) {
    const talvo_status st =
        init_recognition_session<WhisperSession>(&kArchDescriptor, model, params, out);
    if (st != TALVO_STATUS_OK) return st;
    auto* session = static_cast<WhisperSession*>(*out);
    session->flash_enc = true;
    session->flash_dec = true;
    use_flash_attn(&session->flash_enc, &session->flash_dec);
    return TALVO_STATUS_OK;
}

// `kv_type` 1 forces F32 and 2 forces F16. Any other value follows the first decoder layer's
// self-attention query weight: F32 weights give an F32 cache, while other types, missing layers or
// a missing weight give F16.
ggml_type cache_type(const WhisperModel& model, int32_t kv_type) {
    if (kv_type == 1) return GGML_TYPE_F32;
    if (kv_type == 2) return GGML_TYPE_F16;
    const std::vector<DecoderLayerWeights>& layers = model.weights.dec_layers;
    if (!layers.empty() && layers[0].self_q_w != nullptr &&
        layers[0].self_q_w->type == GGML_TYPE_F32) {
        return GGML_TYPE_F32;
    }
    return GGML_TYPE_F16;
}

// Every field is returned to the empty state; `enc_out_init` calls this first, so a failed init
// leaves `out` empty.
void enc_out_free(EncoderOutput& out) {
    safe_buffer_free(out.buffer);
    out.buffer = nullptr;
    if (out.ctx != nullptr) ggml_free(out.ctx);
    out.ctx = nullptr;
    out.tensor = nullptr;
    out.width = 0;
    out.frames = 0;
}

bool enc_out_init(EncoderOutput& out, ggml_backend_t backend, int32_t width, int32_t frames) {
    enc_out_free(out);
    if (width < 1 || frames < 1) {
        log_printf(TALVO_LOG_ERROR, "whisper enc_out: invalid size (%d x %d)", width, frames);
        return false;
    }
    out.ctx = new_tensor_context(ggml_tensor_overhead() + 256);
    if (out.ctx == nullptr) {
        log_printf(TALVO_LOG_ERROR, "whisper enc_out: ggml_init failed");
        return false;
    }
    // Width is the fast dimension, so each of the `frames` rows holds `width` floats.
    out.tensor = ggml_new_tensor_2d(out.ctx, GGML_TYPE_F32, width, frames);
    ggml_set_name(out.tensor, "enc_out");
    out.buffer = backend != nullptr ? ggml_backend_alloc_ctx_tensors(out.ctx, backend) : nullptr;
    if (out.buffer == nullptr) {
        log_printf(TALVO_LOG_ERROR, "whisper enc_out: buffer alloc failed");
        ggml_free(out.ctx);
        out.ctx = nullptr;
        out.tensor = nullptr;
        return false;
    }
    out.width = width;
    out.frames = frames;
    return true;
}

bool kv_cache_init(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t n_audio_ctx,
                   int32_t d_model, int32_t n_layers, int32_t type) {
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_printf(TALVO_LOG_ERROR, "whisper kv_cache: unsupported kv_type=%d (only F16/F32)",
                   type);
        return false;
    }
    // The cross part is rounded up to a multiple of 256 frames. For example, 1500 gives (1500 +
    // 255) / 256 = 6, so 1536.
    const int64_t cap = (static_cast<int64_t>(n_audio_ctx) + 255) / 256 * 256;
    static const char* const kNames[4] = {"kv_self_k", "kv_self_v", "kv_cross_k", "kv_cross_v"};
    const int64_t D = d_model, L = n_layers;
    // `D` and `L` are 64-bit, so these products do not wrap in 32 bits.
    if (!make_cache(kv, backend, n_ctx * D * L, cap * D * L, static_cast<ggml_type>(type),
                    "kv_cache", kNames)) {
        return false;
    }
    kv.n_ctx = n_ctx;
    kv.n_audio_ctx = n_audio_ctx;
    kv.n_audio_cap = static_cast<int32_t>(cap);
    kv.n_seq = 1;
    kv.n_past = kv.n_used = 0;
    kv.cross_valid = false;
    return true;
}

bool kv_cache_init_batched(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t n_audio_ctx,
                           int32_t d_model, int32_t n_layers, int32_t n_seq, int32_t type) {
    // One sequence falls back to the single cache, which rounds the cross capacity; the batched
    // cache below keeps exactly `n_audio_ctx`.
    if (n_seq <= 1) return kv_cache_init(kv, backend, n_ctx, n_audio_ctx, d_model, n_layers, type);
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_printf(TALVO_LOG_ERROR, "whisper kv_cache(batched): unsupported kv_type=%d", type);
        return false;
    }
    kv_cache_free(kv);
    static const char* const kNames[4] = {"kv_self_k_b", "kv_self_v_b", "kv_cross_k_b",
                                          "kv_cross_v_b"};
    const int64_t D = d_model, L = n_layers, S = n_seq;
    // Both parts hold `n_seq` full copies: self values for `n_ctx` positions and cross values for
    // `n_audio_ctx` frames, each over `d_model` and `n_layers`.
    if (!make_cache(kv, backend, D * L * n_ctx * S, D * L * n_audio_ctx * S,
                    static_cast<ggml_type>(type), "kv_cache(batched)", kNames)) {
        return false;
    }
    kv.n_ctx = n_ctx;
    kv.n_seq = n_seq;
    kv.n_audio_ctx = n_audio_ctx;
    kv.n_audio_cap = n_audio_ctx;
    kv.n_past = kv.n_used = 0;
    kv.cross_valid = false;
    return true;
}

// Resets the cache to an empty single-sequence state, with `n_seq` back to 1 and the cross part
// marked invalid.
void kv_cache_free(KvCache& kv) {
    safe_buffer_free(kv.buffer);
    kv.buffer = nullptr;
    if (kv.ctx != nullptr) ggml_free(kv.ctx);
    kv.ctx = nullptr;
    kv.k_self = kv.v_self = kv.k_cross = kv.v_cross = nullptr;
    kv.n_seq = 1;
    kv.n_past = kv.n_used = 0;
    kv.n_audio_ctx = kv.n_audio_cap = 0;
    kv.cross_valid = false;
}

}  // namespace talvo::whisper
