// Load steps the Granite families share: the spectrogram settings of their
// log-mel front end and the folding of every block's batch norm. Templates
// over the family's hyper-parameter and model types, which name these fields
// alike.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "arch.h"
#include "audio/mel_frontend.h"
#include "gguf_read.h"
#include "log.h"
#include "model.h"
#include "weights.h"

namespace talvo::granite_conformer {

// A required u32 key into a signed field: 0, or 4 after the core's missing-key
// line or "<log_name>: "<key>" = <v> is above 2147483647".
inline talvo_status require_int32(const gguf_context* g, const char* key, const char* log_name,
                                  int32_t& out) {
    if (gguf_require_int(g, key, log_name, out) != TALVO_STATUS_OK) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    if (out < 0) {
        log_printf(TALVO_LOG_ERROR, "%s: \"%s\" = %u is above 2147483647", log_name, key,
                   static_cast<uint32_t>(out));
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    return TALVO_STATUS_OK;
}

// Sample rate 16000, no timestamps, no translation, no feature flag, no
// language list.
inline void set_recognition_defaults(talvo_model& model) {
    model.capabilities.sample_rate = 16000;
    model.capabilities.translate = 0;
    model.capabilities.timestamps = 0;
    model.capabilities.features = 0;
    model.language_list.clear();
}

// Centred framing without pre-emphasis over 0 .. sample_rate / 2; the
// filterbank and window are left for the family to fill.
template <class Hparams>
SpectrogramConfig spectrogram_config(const Hparams& hp) {
    SpectrogramConfig c;
    c.sample_rate = hp.sample_rate;
    c.n_mels = hp.num_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = 0.0f;
    c.f_min = 0.0f;
    c.f_max = static_cast<float>(hp.sample_rate) * 0.5f;
    c.pad_mode = hp.pad_mode;
    c.window = hp.window;
    c.normalize = hp.normalize;
    return c;
}

// Folds conv_bn of every block into bn_scale / bn_shift on the last backend
// of the model's list. 0 for a model without blocks; 7 after the family's
// out-of-memory line (the fold's status cannot tell the context from the
// buffer).
template <class Model>
talvo_status fold_block_batch_norms(Model& model, const char* log_name) {
    if (model.weights.layers.empty()) return TALVO_STATUS_OK;
    if (model.backends.backends.empty()) return TALVO_STATUS_INVALID_ARGUMENT;
    std::vector<BatchNormFold> list;
    for (auto& l : model.weights.layers) {
        list.push_back({l.bn_w, l.bn_b, l.bn_mean, l.bn_var, &l.bn_scale, &l.bn_shift, "", ""});
    }
    const talvo_status st =
        fold_batch_norm(list, model.hparams.conv_width(), model.backends.backends.back(), log_name,
                        &model.bn_ctx, &model.bn_buffer);
    if (st == TALVO_STATUS_OUT_OF_MEMORY) {
        log_printf(TALVO_LOG_ERROR,
                   "%s: BatchNorm-fusion buffer allocation failed — out of memory.", log_name);
    }
    return st;
}

// The load steps after the front-end settings: the MelFrontend (settings it
// refuses give 4 after "<log_name>: invalid front-end settings: ..."), the
// weight binding `build(weight_ctx)`, their placement and data, and the
// batch-norm folding.
template <class Model, class Build>
talvo_status finish_load(Model& model, const LoadContext* ctx,
                         const talvo_model_load_params* params, const SpectrogramConfig& c,
                         const char* log_name, Build build) {
    try {
        model.frontend = std::make_unique<MelFrontend>(c);
    } catch (const std::invalid_argument& e) {
        log_printf(TALVO_LOG_ERROR, "%s: invalid front-end settings: %s", log_name, e.what());
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    GgufHandle second = reopen_for_tensor_data(ctx->path, log_name, &model.weight_ctx);
    if (!second) return TALVO_STATUS_GGUF_LOAD_ERROR;
    talvo_status st = build(model.weight_ctx);
    if (st != TALVO_STATUS_OK) return st;
    st = place_weights(ctx, second.get(), params, log_name, model.weight_ctx, model.backends,
                       model.weight_buffer, model.backend_name);
    if (st != TALVO_STATUS_OK) return st;
    second.reset();
    return fold_block_batch_norms(model, log_name);
}

}  // namespace talvo::granite_conformer
