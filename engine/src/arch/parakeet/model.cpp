// parakeet model loading, load-time weight preparation and sessions.
#include "arch/parakeet/model.h"

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "arch/parakeet/run.h"
#include "gguf.h"
#include "gguf_read.h"
#include "graph/ops.h"
#include "log.h"
#include "weights.h"

namespace talvo::parakeet {
namespace {

// Step 8: the embedded diarizer's keys and tensors, when the file has one.
// Its tensor data was read with the rest of the weight context.
talvo_status load_embedded_diarizer(const gguf_context* g, ParakeetModel& model) {
    // A missing key reads as 0, meaning no diarizer; only a key that cannot be read fails the
    // load.
    uint8_t embedded = 0;
    if (gguf_optional_bool(g, "stt.parakeet.diarizer.embedded", kLogName, 0, embedded) !=
        TALVO_STATUS_OK) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    if (embedded == 0) return TALVO_STATUS_OK;
    std::string prefix;
    if (gguf_optional_str(g, "stt.parakeet.diarizer.tensor_prefix", kLogName, "sortformer.",
                          prefix) != TALVO_STATUS_OK) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // Allocated before the tensors are bound; if load_embedded fails, the whole model is discarded
    // by load's error path.
    model.diarizer = new_embedded_diarizer();
    return sortformer::load_embedded(g, model.weight_ctx, prefix.c_str(), *model.diarizer);
}

// Step 12: the diarizer's folded batch norm and its front end.
talvo_status prepare_embedded_diarizer(ParakeetModel& model) {
    // Without a diarizer this is a no-op, and TALVO_FEATURE_DIARIZATION stays unset.
    if (!model.diarizer) return TALVO_STATUS_OK;
    if (model.backends.backends.empty()) return TALVO_STATUS_INVALID_ARGUMENT;
    // The folded tensors go on the last backend of the list and into diar_ctx / diar_buffer, which
    // the destructor frees.
    const talvo_status st = sortformer::fuse_batch_norm(
        *model.diarizer, model.backends.backends.back(), &model.diar_ctx, &model.diar_buffer);
    if (st != TALVO_STATUS_OK) return st;
    try {
        // MelFrontend reports bad settings by throwing std::invalid_argument; it is turned into a
        // load error here.
        model.diar_frontend =
            std::make_unique<MelFrontend>(sortformer::frontend_config(model.diarizer->hparams));
    } catch (const std::invalid_argument& e) {
        log_printf(TALVO_LOG_ERROR, "%s: invalid diarizer front-end settings: %s", kLogName,
                   e.what());
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // The feature is advertised only after the fold and the front end have both succeeded.
    model.capabilities.features |= TALVO_FEATURE_DIARIZATION;
    return TALVO_STATUS_OK;
}

}  // namespace

// Each context is freed before its buffer, and the backends are released only after every buffer;
// contexts that were never created stay null and are skipped.
ParakeetModel::~ParakeetModel() {
    if (bn_ctx != nullptr) ggml_free(bn_ctx);
    safe_buffer_free(bn_buffer);
    if (pw_ctx != nullptr) ggml_free(pw_ctx);
    safe_buffer_free(pw_buffer);
    if (diar_ctx != nullptr) ggml_free(diar_ctx);
    safe_buffer_free(diar_buffer);
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    safe_buffer_free(weight_buffer);
    release_backends(backends);
}

ParakeetSession::~ParakeetSession() { release_stream_state(streaming); }

void ParakeetSession::after_run() {
    // The encoder output lived in the graph context freed by the run, so the pointer must not
    // survive into the next run.
    enc_out = nullptr;
    // The cached chunk graph lived in the graph context just freed.
    invalidate_stream_graph(streaming);
    scratch.frames.clear();
    scratch.tokens.clear();
    scratch.marker_a = -1;
    scratch.marker_b = -1;
}

// Called before read_model_metadata, so these values are in place before the file's metadata is
// read.
void set_capability_defaults(ParakeetModel& model) {
    model.capabilities.sample_rate = 16000;
    model.capabilities.translate = 0;
    model.capabilities.timestamps = 4;
}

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
    cfg.pad_mode = "constant";
    cfg.window = "hann_symmetric";  // the file's "hann" is the symmetric window
    cfg.normalize = hp.normalize;
    cfg.global_log_mel_max = 1.5f;
    cfg.mel_filterbank.clear();
    cfg.log_clamp_min = 0.0f;
    cfg.top_db = 0.0f;
    cfg.window_weights.clear();
    cfg.ceil_frames = false;
    return cfg;
}

talvo_status fold_batch_norm(ParakeetModel& model) {
    const Hparams& hp = model.hparams;
    // Only batch-norm convolution needs folding; other norm types, or a model without layers,
    // succeed without work.
    if (hp.conv_norm_type != CONV_NORM_BATCH || model.weights.layers.empty()) {
        return TALVO_STATUS_OK;
    }
    if (model.backends.backends.empty()) return TALVO_STATUS_INVALID_ARGUMENT;
    std::vector<BatchNormFold> list;
    list.reserve(model.weights.layers.size());
    for (size_t il = 0; il < model.weights.layers.size(); ++il) {
        LayerTensors& l = model.weights.layers[il];
        // Names such as "enc.blocks.0.conv.bn.scale" and "enc.blocks.0.conv.bn.shift" for the
        // tensors made per layer.
        const std::string prefix = "enc.blocks." + std::to_string(il) + ".conv.bn.";
        list.push_back({l.bn_w, l.bn_b, l.bn_mean, l.bn_var, &l.bn_scale, &l.bn_shift,
                        prefix + "scale", prefix + "shift"});
    }
    // The folded tensors are written back through the &l.bn_scale / &l.bn_shift slots and live in
    // bn_ctx / bn_buffer.
    return talvo::fold_batch_norm(list, hp.d_model, model.backends.backends.back(), kLogName,
                                  &model.bn_ctx, &model.bn_buffer);
}

std::unique_ptr<sortformer::SortformerCore> new_embedded_diarizer() {
    return std::make_unique<sortformer::SortformerCore>();
}

talvo_status promote_pointwise(ParakeetModel& model) {
    std::vector<ConvPwPromotion> list;
    // Only F16 pointwise weights are collected; each entry pairs the slot to repoint with the
    // tensor it currently holds.
    for (LayerTensors& l : model.weights.layers) {
        if (l.pw1_w != nullptr && l.pw1_w->type == GGML_TYPE_F16)
            list.emplace_back(&l.pw1_w, l.pw1_w);
        if (l.pw2_w != nullptr && l.pw2_w->type == GGML_TYPE_F16)
            list.emplace_back(&l.pw2_w, l.pw2_w);
    }
    // With nothing to promote, pw_ctx and pw_buffer stay null.
    if (list.empty()) return TALVO_STATUS_OK;
    return promote_conv_pw_f32(model.backends, list, kLogName, &model.pw_ctx, &model.pw_buffer);
}

talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params,
                  talvo_model** out) {
    if (ctx == nullptr || out == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    if (ctx->gguf == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    const int64_t t0 = ggml_time_us();
    // Held in a unique_ptr so that every early return below destroys the partly built model
    // through ~ParakeetModel.
    auto model = std::make_unique<ParakeetModel>();
    model->descriptor = &kArchDescriptor;
    model->variant = ctx->variant.empty() ? kDefaultVariant : ctx->variant;
    const gguf_context* g = ctx->gguf;

    set_capability_defaults(*model);
    if (read_model_metadata(g, kLogName, *model) != TALVO_STATUS_OK) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    talvo_status st = model->tok.load_gguf(g);
    if (st != TALVO_STATUS_OK) return st;
    st = read_hparams(g, model->hparams);
    if (st != TALVO_STATUS_OK) return st;
    const Hparams& hp = model->hparams;

    // Streaming is advertised only when the attention context is chunked and fully specified: both
    // context sizes non-negative for ATT_CHUNKED_LIMITED, or all three choice lists non-empty for
    // ATT_CHUNKED_LIMITED_WITH_RC.
    if ((hp.att_context_style == ATT_CHUNKED_LIMITED && hp.att_context_left >= 0 &&
         hp.att_context_right >= 0) ||
        (hp.att_context_style == ATT_CHUNKED_LIMITED_WITH_RC &&
         !hp.att_chunk_left_choices.empty() && !hp.att_chunk_chunk_choices.empty() &&
         !hp.att_chunk_right_choices.empty())) {
        model->capabilities.streaming = 1;
    }

    // A second handle whose context receives the tensor metadata; it stays open until the
    // diarizer's tensors are loaded from it and is closed at second.reset().
    GgufHandle second = reopen_for_tensor_data(ctx->path, kLogName, &model->weight_ctx);
    if (!second) return TALVO_STATUS_GGUF_LOAD_ERROR;
    st = bind_tensors(model->weight_ctx, model->hparams, model->weights);
    if (st != TALVO_STATUS_OK) return st;

    // Built once the bound pre-encode weight has confirmed the band count.
    try {
        model->frontend = std::make_unique<MelFrontend>(frontend_config(hp));
    } catch (const std::invalid_argument& e) {
        log_printf(TALVO_LOG_ERROR, "%s: invalid front-end settings: %s", kLogName, e.what());
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }

    st = place_weights(ctx, second.get(), params, kLogName, model->weight_ctx, model->backends,
                       model->weight_buffer, model->backend_name);
    if (st != TALVO_STATUS_OK) return st;

    st = load_embedded_diarizer(second.get(), *model);
    if (st != TALVO_STATUS_OK) return st;
    second.reset();

    // Any failure of the fold is reported as TALVO_STATUS_OUT_OF_MEMORY, whatever its cause.
    if (hp.conv_norm_type == CONV_NORM_BATCH) {
        st = fold_batch_norm(*model);
        if (st != TALVO_STATUS_OK) return TALVO_STATUS_OUT_OF_MEMORY;
    }
    // The order is fold, promotion, decoder init, then diarizer preparation, all after the weights
    // have been placed on the backends.
    st = promote_pointwise(*model);
    if (st != TALVO_STATUS_OK) return st;
    st = init_decoder(model->hparams, model->weights, model->decoder);
    if (st != TALVO_STATUS_OK) return st;
    st = prepare_embedded_diarizer(*model);
    if (st != TALVO_STATUS_OK) return st;

    model->load_us = ggml_time_us() - t0;
    *out = model.release();
    return TALVO_STATUS_OK;
}

talvo_status init_context(talvo_model* model, const talvo_session_params* params,
                          talvo_session** out) {
    return init_recognition_session<ParakeetSession>(&kArchDescriptor, model, params, out);
}

// Positional entries: name, load, init_context, the run entries, the four stream calls and the
// ext-kind check; the optional operation tables are null.
const ArchDescriptor kArchDescriptor = {
    "parakeet",    &load,        &init_context,  &run,          &run_batch,        &stream_check,
    &stream_begin, &stream_feed, &stream_finish, &stream_reset, &accepts_ext_kind,
    nullptr,  // validate_run_params
    nullptr,  // diarize_ops
    nullptr,  // langid_ops
    nullptr,  // vad_ops
};

}  // namespace talvo::parakeet
