// Architecture tables: the entry points through which the core reaches a model
// family, the records those entries exchange, and model-file loading helpers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gguf.h"
#include "label_table.h"
#include "model.h"
#include "session.h"
#include "talvo.h"

// Given to a family's stream check and begin entries. The families read only
// the extension (slot 1). Also known as talvo::StreamParams.
struct talvo_stream_params {
    uint64_t struct_size = sizeof(talvo_stream_params);
    const void* extension = nullptr;
};

// Filled by a family's stream feed and finish entries when the caller passes
// one. Also known as talvo::StreamUpdate, whose families name the fields
// text_changed, revision, received_ms, encoded_ms (or processed_ms) and
// pending_ms.
struct talvo_stream_update {
    uint64_t struct_size = sizeof(talvo_stream_update);  // the caller's; not read
    uint8_t changed = 0;         // text changed (feed) / holds a result (finish)
    int32_t update_counter = 0;  // the session's revision
    int64_t audio_ms = 0;        // audio received
    int64_t decoded_ms = 0;      // audio decoded (finalised)
    int64_t latency_ms = 0;      // received minus decoded
};

namespace talvo {

using StreamParams = talvo_stream_params;
using StreamUpdate = talvo_stream_update;

// Request of a diarization; families read only the extension (slot 2).
struct DiarizeParams {
    uint64_t struct_size = sizeof(DiarizeParams);
    const void* extension = nullptr;
};

// Output of a diarization: frames x speakers probabilities, speaker fastest.
struct DiarizeOutput {
    std::vector<float> probs;
    int32_t frames = 0;
    int32_t speakers = 0;
    double frame_ms = 0.0;
};

// What a family's load entry receives. It owns the GGUF context unless the
// family takes it (take_gguf); the load entry gets the context as const, so
// the handle is mutable to allow that hand-over.
struct LoadContext {
    LoadContext() = default;
    ~LoadContext();
    LoadContext(const LoadContext&) = delete;
    LoadContext& operator=(const LoadContext&) = delete;

    // Hands the GGUF context to the caller, who then frees it.
    gguf_context* take_gguf() const {
        gguf_context* g = gguf;
        gguf = nullptr;
        return g;
    }

    std::string path;
    std::string architecture;                     // "general.architecture"
    std::string variant;                          // "stt.variant", empty when absent
    std::map<std::string, std::string> metadata;  // every string-valued key
    mutable gguf_context* gguf = nullptr;         // opened without tensor data
};

// Voice-activity operations (the VAD API is their only caller).
struct VadOps {
    int (*window_size)(const talvo_model* model);
    // Returns a new session; the core then sets its model and thread count.
    talvo_vad_session* (*create_session)(const talvo_model* model,
                                         const talvo_vad_session_params* params);
    void (*reset_stream)(talvo_vad_session* session);
    // One probability per whole window of window_size samples.
    talvo_status (*process_windows)(talvo_vad_session* session, const float* samples, int n_windows,
                                    float* probs_out);
};

// Language-identification operations.
struct LangIdOps {
    const LabelTable* (*labels)(const talvo_model* model);
    talvo_langid_session* (*create_session)(const talvo_model* model);
    // One score per label, in label order.
    talvo_status (*identify)(talvo_langid_session* session, const float* samples, int n_samples,
                             std::vector<float>* scores);
};

// Diarization operations.
struct DiarizeOps {
    int32_t (*max_speakers)(const talvo_model* model);
    talvo_diarize_session* (*create_session)();
    talvo_status (*check_ext)(const DiarizeParams* params);
    talvo_status (*diarize)(talvo_diarize_session* session, const float* samples, int n_samples,
                            const DiarizeParams* params, DiarizeOutput* out);
};

// One architecture's entry points; an entry a family does not provide is null.
struct ArchDescriptor {
    const char* name;
    talvo_status (*load)(const LoadContext* ctx, const talvo_model_load_params* params,
                         talvo_model** out);
    talvo_status (*init_context)(talvo_model* model, const talvo_session_params* params,
                                 talvo_session** out);
    talvo_status (*run)(talvo_session* session, const float* samples, int n_samples,
                        const talvo_run_params* params);
    talvo_status (*run_batch)(talvo_session* session, const float* const* samples,
                              const int* n_samples, int n_items, const talvo_run_params* params);
    // The run parameters of stream_check are not read by any family.
    talvo_status (*stream_check)(talvo_session* session, const talvo_run_params* unused,
                                 const talvo_stream_params* stream);
    talvo_status (*stream_begin)(talvo_session* session, const talvo_run_params* params,
                                 const talvo_stream_params* stream);
    talvo_status (*stream_feed)(talvo_session* session, const float* samples, int n_samples,
                                talvo_stream_update* out);
    talvo_status (*stream_finish)(talvo_session* session, talvo_stream_update* out);
    void (*stream_reset)(talvo_session* session);
    // Slots: TALVO_EXT_SLOT_RUN, _STREAM, _DIARIZE.
    bool (*accepts_ext_kind)(const talvo_model* model, int slot, uint32_t kind);
    talvo_status (*validate_run_params)(talvo_session* session, const talvo_run_params* params);
    const DiarizeOps* diarize_ops;
    const LangIdOps* langid_ops;
    const VadOps* vad_ops;
};

// The table of a recognition family that serves single and batch runs only:
// no streaming, extension kinds, run-parameter check or other services.
constexpr ArchDescriptor recognition_descriptor(const char* name,
                                                decltype(ArchDescriptor::load) load,
                                                decltype(ArchDescriptor::init_context) init_context,
                                                decltype(ArchDescriptor::run) run,
                                                decltype(ArchDescriptor::run_batch) run_batch) {
    return {name,    load,    init_context, run,     run_batch, nullptr, nullptr, nullptr,
            nullptr, nullptr, nullptr,      nullptr, nullptr,   nullptr, nullptr};
}

// The init_context of a recognition family whose session needs no set-up of
// its own: another family's model gives 1; otherwise a new Session holding
// the model, the thread count and the KV-cache type.
template <class Session>
talvo_status init_recognition_session(const ArchDescriptor* own, talvo_model* model,
                                      const talvo_session_params* params, talvo_session** out) {
    if (model == nullptr || out == nullptr || model->descriptor != own) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    auto session = std::make_unique<Session>();
    session->model = model;
    if (params != nullptr) {
        session->n_threads = params->n_threads;
        session->kv_type = params->kv_type;
    }
    *out = session.release();
    return TALVO_STATUS_OK;
}

// Reader of a legacy (pre-GGUF) model file.
using LegacyReader = talvo_status (*)(const char* path, const talvo_model_load_params* params,
                                      talvo_model** out);

// The table registered for an architecture name (exact, case-sensitive), or
// NULL for an unknown name, a family not built in, or a NULL name.
const ArchDescriptor* find_arch_ops(const char* name);

// The architecture names built into this build, in lookup order.
std::vector<std::string> built_in_arch_names();

// Opens a GGUF model file without tensor data and fills the context: 1 NULL
// path, 3 not found, 4 unreadable or bad "general.architecture"/"stt.variant".
talvo_status open_model_gguf(LoadContext* ctx, const char* path);

// Checks that a loaded model serves a role its table supports (0 or 2);
// a model with no roles but init_context and run becomes an ASR model.
talvo_status validate_roles(talvo_model* model);

// The legacy readers as registered in this build (dispatching to a log line
// and status 5 while a family is not built in).
talvo_status read_legacy_silero(const char* path, const talvo_model_load_params* params,
                                talvo_model** out);
talvo_status read_legacy_whisper(const char* path, const talvo_model_load_params* params,
                                 talvo_model** out);

// Test seams. set_test_arch adds one table, looked up by its own name after
// the built-in names; set_test_legacy_readers replaces the legacy readers.
// NULL restores the defaults.
void set_test_arch(const ArchDescriptor* descriptor);
void set_test_legacy_readers(LegacyReader silero, LegacyReader whisper);

// Each family's table, defined in engine/src/arch/<family>/ (namespaces as the
// families name themselves: cohere_asr is talvo::cohere, granite_speech
// talvo::granite, granite_speech_nar talvo::granite_nar, granite_speech5_ctc
// talvo::granite5_ctc). Only tables named in the registry need a definition.
// clang-format off
namespace parakeet { extern const ArchDescriptor kArchDescriptor; }
namespace cohere { extern const ArchDescriptor kArchDescriptor; }
namespace canary { extern const ArchDescriptor kArchDescriptor; }
namespace qwen3_asr { extern const ArchDescriptor kArchDescriptor; }
namespace voxtral { extern const ArchDescriptor kArchDescriptor; }
namespace voxtral_realtime { extern const ArchDescriptor kArchDescriptor; }
namespace canary_qwen { extern const ArchDescriptor kArchDescriptor; }
namespace whisper { extern const ArchDescriptor kArchDescriptor; }
namespace moonshine { extern const ArchDescriptor kArchDescriptor; }
namespace moonshine_streaming { extern const ArchDescriptor kArchDescriptor; }
namespace sensevoice { extern const ArchDescriptor kArchDescriptor; }
namespace funasr_nano { extern const ArchDescriptor kArchDescriptor; }
namespace gigaam { extern const ArchDescriptor kArchDescriptor; }
namespace granite { extern const ArchDescriptor kArchDescriptor; }
namespace granite_nar { extern const ArchDescriptor kArchDescriptor; }
namespace medasr { extern const ArchDescriptor kArchDescriptor; }
namespace moss { extern const ArchDescriptor kArchDescriptor; }
namespace sortformer { extern const ArchDescriptor kArchDescriptor; }
namespace granite5_ctc { extern const ArchDescriptor kArchDescriptor; }
namespace ecapa_tdnn { extern const ArchDescriptor kArchDescriptor; }
namespace silero_vad { extern const ArchDescriptor kArchDescriptor; }
// clang-format on

// The legacy readers, defined by their families.
namespace silero_vad {
talvo_status load_silero_bin(const char* path, const talvo_model_load_params* params,
                             talvo_model** out);
}
namespace whisper {
talvo_status load_whisper_bin(const char* path, const talvo_model_load_params* params,
                              talvo_model** out);
}

}  // namespace talvo
