// parakeet model and session classes, the load sequence and init_context.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "arch.h"
#include "arch/parakeet/decoder.h"
#include "arch/parakeet/hparams.h"
#include "arch/parakeet/stream.h"
#include "arch/sortformer/sortformer.h"
#include "audio/mel_frontend.h"
#include "backend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "model.h"
#include "session.h"
#include "talvo.h"
#include "text/tokenizer.h"

namespace talvo::parakeet {

// Variant reported when the file names none.
inline constexpr const char* kDefaultVariant = "tdt-0.6b-v2";

struct ParakeetModel : talvo_model {
    ParakeetModel() = default;
    ~ParakeetModel() override;

    const Tokenizer* tokenizer() const override { return &tok; }

    Tokenizer tok;
    Hparams hparams;
    Weights weights;
    ggml_context* weight_ctx = nullptr;  // metadata of every tensor in the file
    BackendChoice backends;
    ggml_backend_buffer_t weight_buffer = nullptr;
    ggml_context* bn_ctx = nullptr;  // folded batch-norm scale and shift
    ggml_backend_buffer_t bn_buffer = nullptr;
    ggml_context* pw_ctx = nullptr;  // F32 copies of F16 pointwise weights
    ggml_backend_buffer_t pw_buffer = nullptr;
    std::unique_ptr<MelFrontend> frontend;
    Decoder decoder;
    // The embedded diarizer (null without one), its folded batch-norm tensors
    // and its front end. Its weights live in weight_ctx / weight_buffer.
    std::unique_ptr<sortformer::SortformerCore> diarizer;
    ggml_context* diar_ctx = nullptr;
    ggml_backend_buffer_t diar_buffer = nullptr;
    std::unique_ptr<MelFrontend> diar_frontend;
};

// Per-run stream scratch, emptied after every run.
struct StreamScratch {
    std::vector<float> frames;
    std::vector<DecodedToken> tokens;
    int32_t marker_a = -1;
    int32_t marker_b = -1;
};

struct ParakeetSession : talvo_session {
    ParakeetSession() = default;
    ~ParakeetSession() override;
    void after_run() override;

    ggml_tensor* enc_out = nullptr;  // the last run's encoder output (graph tensor)
    std::vector<float> mel;          // mel-major features
    std::vector<float> pos_table;    // positional embedding, D values per row
    std::vector<float> inv_freq;     // D / 2 inverse frequencies
    std::vector<float> enc_host;     // D values per encoder frame
    std::vector<DecodedToken> decoded;
    DecoderGraphs decoder_graphs;  // the transducer step graphs, kept for every run
    // Step graphs of the threads decoding a batch's items, one set per thread.
    std::vector<LockstepGraphs> batch_decoder_graphs;
    StreamState streaming;  // cache-aware and buffered streams
    StreamScratch scratch;
    sortformer::StreamState diar_state;  // the embedded diarizer's, per multitalker run
};

// The ArchDescriptor entries.
talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params, talvo_model** out);
talvo_status init_context(talvo_model* model, const talvo_session_params* params,
                          talvo_session** out);

// Load steps.
void set_capability_defaults(ParakeetModel& model);
// The model's front-end settings from its hyper-parameters.
SpectrogramConfig frontend_config(const Hparams& hp);
talvo_status fold_batch_norm(ParakeetModel& model);
talvo_status promote_pointwise(ParakeetModel& model);
std::unique_ptr<sortformer::SortformerCore> new_embedded_diarizer();

}  // namespace talvo::parakeet
