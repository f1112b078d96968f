// granite_speech5_ctc loading: keys and their checks, the front end with its
// mandatory filterbank and window, tensor binding, batch-norm folding and
// sessions.
#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "arch/granite_conformer/granite_load.h"
#include "gguf.h"
#include "gguf_read.h"
#include "load_bounds.h"
#include "log.h"
#include "weights.h"

namespace talvo::granite5_ctc {
namespace {

// Binds and checks the model's hyperparameters, the front-end tables and every encoder tensor,
// then builds the model and its sessions. load reads the metadata, the tokenizer and the
// hyperparameters in that order, copies the filterbank and window into the spectrogram config, and
// hands weight binding to finish_load as a callback. read_hparams must succeed before
// build_weights, since tensor shapes are derived from its sizes. The allowed tensor types are
// fixed per role: vectors are F32 only, the depthwise kernel is F32 or F16, and matrices may also
// be BF16 or one of the listed quantised types.
const ggml_type kVector[] = {GGML_TYPE_F32};
const ggml_type kKernel[] = {GGML_TYPE_F32, GGML_TYPE_F16};
const ggml_type kMatrix[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                             GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                             GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

// Optional key. When it is absent, no block subsamples.
constexpr const char* kSubsampleKey = "stt.granite5_ctc.encoder.subsample_layers";

// Thin wrapper that fixes the log name for the shared int32 reader.
talvo_status require_int(const gguf_context* g, const char* key, int32_t& out) {
    return granite_conformer::require_int32(g, key, kLogName, out);
}

// Stores the looked-up tensor in slot whatever the outcome, so a failed bind leaves slot null.
template <size_t N>
bool bind_tensor(ggml_context* ctx, ggml_tensor*& slot, const char* name,
                 const ggml_type (&types)[N], std::initializer_list<int64_t> shape) {
    slot = check_tensors(ctx, name, types, N, shape.begin(), shape.size(), kLogName);
    return slot != nullptr;
}

// Produces names like "enc.blocks.3.attn.q.weight". The 128-byte buffer truncates longer names, so
// such a lookup would fail.
template <size_t N>
bool bind_block(ggml_context* ctx, ggml_tensor*& slot, int32_t block, const char* suffix,
                const ggml_type (&types)[N], std::initializer_list<int64_t> shape) {
    char name[128];
    std::snprintf(name, sizeof name, "enc.blocks.%d.%s", block, suffix);
    return bind_tensor(ctx, slot, name, types, shape);
}

// The && chain stops at the first failure, leaving later slots null. The relative-position table
// has 2 x max_pos_emb + 1 rows, e.g. 1025 for max_pos_emb 512. pointwise1 outputs twice the conv
// width E, while the depthwise, batch-norm and pointwise2 weights are sized by E.
bool bind_layer(ggml_context* ctx, const Hparams& hp, int32_t b, EncoderLayer& l) {
    const int64_t d = hp.hidden, ff = hp.intermediate, inner = hp.inner(), E = hp.conv_width();
    const int64_t K = hp.conv_kernel_size, rows = 2 * static_cast<int64_t>(hp.max_pos_emb) + 1;
    return bind_block(ctx, l.norm_ff1_w, b, "norm_ff1.weight", kVector, {d}) &&
           bind_block(ctx, l.norm_ff1_b, b, "norm_ff1.bias", kVector, {d}) &&
           bind_block(ctx, l.ff1_linear1_w, b, "ff1.linear1.weight", kMatrix, {d, ff}) &&
           bind_block(ctx, l.ff1_linear1_b, b, "ff1.linear1.bias", kVector, {ff}) &&
           bind_block(ctx, l.ff1_linear2_w, b, "ff1.linear2.weight", kMatrix, {ff, d}) &&
           bind_block(ctx, l.ff1_linear2_b, b, "ff1.linear2.bias", kVector, {d}) &&
           bind_block(ctx, l.norm_attn_w, b, "norm_attn.weight", kVector, {d}) &&
           bind_block(ctx, l.norm_attn_b, b, "norm_attn.bias", kVector, {d}) &&
           bind_block(ctx, l.attn_q_w, b, "attn.q.weight", kMatrix, {d, inner}) &&
           bind_block(ctx, l.attn_kv_w, b, "attn.kv.weight", kMatrix, {d, 2 * inner}) &&
           bind_block(ctx, l.attn_out_w, b, "attn.out.weight", kMatrix, {inner, d}) &&
           bind_block(ctx, l.attn_out_b, b, "attn.out.bias", kVector, {d}) &&
           bind_block(ctx, l.attn_rel_pos, b, "attn.rel_pos_emb.weight", kMatrix,
                      {hp.head_dim, rows}) &&
           bind_block(ctx, l.norm_conv_w, b, "norm_conv.weight", kVector, {d}) &&
           bind_block(ctx, l.norm_conv_b, b, "norm_conv.bias", kVector, {d}) &&
           bind_block(ctx, l.pw1_w, b, "conv.pointwise1.weight", kMatrix, {d, 2 * E}) &&
           bind_block(ctx, l.pw1_b, b, "conv.pointwise1.bias", kVector, {2 * E}) &&
           bind_block(ctx, l.dw_w, b, "conv.depthwise.weight", kKernel, {K, 1, E}) &&
           bind_block(ctx, l.bn_w, b, "conv.bn.weight", kVector, {E}) &&
           bind_block(ctx, l.bn_b, b, "conv.bn.bias", kVector, {E}) &&
           bind_block(ctx, l.bn_mean, b, "conv.bn.running_mean", kVector, {E}) &&
           bind_block(ctx, l.bn_var, b, "conv.bn.running_var", kVector, {E}) &&
           bind_block(ctx, l.pw2_w, b, "conv.pointwise2.weight", kMatrix, {E, d}) &&
           bind_block(ctx, l.pw2_b, b, "conv.pointwise2.bias", kVector, {d}) &&
           bind_block(ctx, l.norm_ff2_w, b, "norm_ff2.weight", kVector, {d}) &&
           bind_block(ctx, l.norm_ff2_b, b, "norm_ff2.bias", kVector, {d}) &&
           bind_block(ctx, l.ff2_linear1_w, b, "ff2.linear1.weight", kMatrix, {d, ff}) &&
           bind_block(ctx, l.ff2_linear1_b, b, "ff2.linear1.bias", kVector, {ff}) &&
           bind_block(ctx, l.ff2_linear2_w, b, "ff2.linear2.weight", kMatrix, {ff, d}) &&
           bind_block(ctx, l.ff2_linear2_b, b, "ff2.linear2.bias", kVector, {d}) &&
           bind_block(ctx, l.norm_out_w, b, "norm_out.weight", kVector, {d}) &&
           bind_block(ctx, l.norm_out_b, b, "norm_out.bias", kVector, {d});
}

// Logs the rejected value next to the only accepted one and returns a load error.
talvo_status unsupported(const char* what, const std::string& value, const char* only) {
    log_printf(TALVO_LOG_ERROR, "%s: unsupported frontend %s \"%s\" (only \"%s\")", kLogName, what,
               value.c_str(), only);
    return TALVO_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace

// binary_search needs a sorted list; read_hparams sorts it after reading.
bool Hparams::subsamples(int32_t block) const {
    return std::binary_search(subsample_layers.begin(), subsample_layers.end(), block);
}

// Frees each context and buffer only if it was set, then releases the backends, so a model left
// partly built by a failed load can still be deleted.
Granite5CtcModel::~Granite5CtcModel() {
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    safe_buffer_free(weight_buffer);
    safe_buffer_free(bn_buffer);
    if (bn_ctx != nullptr) ggml_free(bn_ctx);
    release_backends(backends);
}

void set_capability_defaults(Granite5CtcModel& model) {
    granite_conformer::set_recognition_defaults(model);
}

// Reads every key before validating any of them, so range checks can compare fields against each
// other.
talvo_status read_hparams(const gguf_context* g, Hparams& hp) {
    if (g == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    if (gguf_optional_str(g, "stt.variant", kLogName, "", hp.variant) != TALVO_STATUS_OK) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    struct IntKey {
        const char* key;
        int32_t* field;
    };
    const IntKey encoder[] = {
        {"stt.granite5_ctc.encoder.n_layers", &hp.n_layers},
        {"stt.granite5_ctc.encoder.hidden", &hp.hidden},
        {"stt.granite5_ctc.encoder.n_heads", &hp.n_heads},
        {"stt.granite5_ctc.encoder.head_dim", &hp.head_dim},
        {"stt.granite5_ctc.encoder.intermediate", &hp.intermediate},
        {"stt.granite5_ctc.encoder.input_dim", &hp.input_dim},
        {"stt.granite5_ctc.encoder.output_dim", &hp.output_dim},
        {"stt.granite5_ctc.encoder.conv_kernel_size", &hp.conv_kernel_size},
        {"stt.granite5_ctc.encoder.conv_expansion", &hp.conv_expansion},
        {"stt.granite5_ctc.encoder.context_size", &hp.context_size},
        {"stt.granite5_ctc.encoder.max_pos_emb", &hp.max_pos_emb},
        {"stt.granite5_ctc.encoder.self_cond_layer", &hp.self_cond_layer},
    };
    for (const IntKey& k : encoder) {
        if (require_int(g, k.key, *k.field) != TALVO_STATUS_OK) return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    hp.subsample_layers.clear();
    // Only result 2, a wrong type, is treated as failure. The clear above means an absent key
    // leaves no subsampling blocks.
    if (gguf_get_i32_array(g, kSubsampleKey, hp.subsample_layers) == 2) {
        log_printf(TALVO_LOG_ERROR, "%s: %s has wrong type", kLogName, kSubsampleKey);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // Sorted so that subsamples() can binary-search. Duplicates are kept.
    std::sort(hp.subsample_layers.begin(), hp.subsample_layers.end());
    // Block indices are zero-based, so with 16 layers the valid entries are 0 to 15.
    for (int32_t entry : hp.subsample_layers) {
        if (entry < 0 || entry >= hp.n_layers) {
            log_printf(TALVO_LOG_ERROR, "%s: subsample_layers entry %d out of range [0, %d)",
                       kLogName, entry, hp.n_layers);
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
    }
    // A single || chain: the first missing or mistyped key ends the read. pad_mode and mel_norm
    // default to "reflect" and "htk", and deltas defaults to true.
    if (require_int(g, "stt.granite5_ctc.blank_id", hp.blank_id) != TALVO_STATUS_OK ||
        gguf_require_str(g, "stt.frontend.type", kLogName, hp.frontend_type) != TALVO_STATUS_OK ||
        require_int(g, "stt.frontend.sample_rate", hp.sample_rate) != TALVO_STATUS_OK ||
        require_int(g, "stt.frontend.num_mels", hp.num_mels) != TALVO_STATUS_OK ||
        require_int(g, "stt.frontend.n_fft", hp.n_fft) != TALVO_STATUS_OK ||
        require_int(g, "stt.frontend.win_length", hp.win_length) != TALVO_STATUS_OK ||
        require_int(g, "stt.frontend.hop_length", hp.hop_length) != TALVO_STATUS_OK ||
        require_int(g, "stt.frontend.delta_win_length", hp.delta_win_length) != TALVO_STATUS_OK ||
        require_int(g, "stt.frontend.stack_factor", hp.stack_factor) != TALVO_STATUS_OK ||
        gguf_require_str(g, "stt.frontend.window", kLogName, hp.window) != TALVO_STATUS_OK ||
        gguf_require_str(g, "stt.frontend.normalize", kLogName, hp.normalize) != TALVO_STATUS_OK ||
        gguf_optional_str(g, "stt.frontend.pad_mode", kLogName, "reflect", hp.pad_mode) !=
            TALVO_STATUS_OK ||
        gguf_optional_str(g, "stt.frontend.mel_norm", kLogName, "htk", hp.mel_norm) !=
            TALVO_STATUS_OK ||
        gguf_require_f32(g, "stt.frontend.dither", kLogName, hp.dither) != TALVO_STATUS_OK ||
        gguf_require_f32(g, "stt.frontend.logmel_floor_db", kLogName, hp.logmel_floor_db) !=
            TALVO_STATUS_OK ||
        gguf_optional_flag(g, "stt.frontend.deltas", kLogName, true, hp.deltas) !=
            TALVO_STATUS_OK) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }

    if (hp.normalize != "per_utterance") {
        return unsupported("normalize", hp.normalize, "per_utterance");
    }
    if (hp.window != "hann_periodic") return unsupported("window", hp.window, "hann_periodic");
    if (hp.mel_norm != "htk") return unsupported("mel_norm", hp.mel_norm, "htk");
    // Stacking is fixed at 2 here, and frontend() and the width check below both assume it.
    if (hp.stack_factor != 2) {
        log_printf(TALVO_LOG_ERROR, "%s: unsupported frontend stack_factor %d (only 2)", kLogName,
                   hp.stack_factor);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // frontend() computes only the three-tap central difference, so any other window is refused.
    if (hp.delta_win_length != 3) {
        log_printf(TALVO_LOG_ERROR,
                   "%s: unsupported frontend delta_win_length %d (only 3; the host delta kernel is "
                   "the win_length=3 special case)",
                   kLogName, hp.delta_win_length);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t delta = hp.deltas ? 2 : 1;
    // mels x (2 with deltas, else 1) x 2 stacked frames. For example, 80 mels with deltas need
    // input_dim 320.
    const int64_t width = static_cast<int64_t>(hp.num_mels) * delta * 2;
    if (width != hp.input_dim) {
        log_printf(TALVO_LOG_ERROR,
                   "%s: frontend produces %lld features (%d mel x %d delta x %d stack) but "
                   "encoder.input_dim is %d",
                   kLogName, static_cast<long long>(width), hp.num_mels, static_cast<int>(delta), 2,
                   hp.input_dim);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // An odd kernel K pads (K - 1) / 2 frames on each side, e.g. 15 pads 7.
    if (hp.conv_kernel_size % 2 == 0) {
        log_printf(TALVO_LOG_ERROR,
                   "%s: conv_kernel_size %d is even; SAME padding requires an odd kernel", kLogName,
                   hp.conv_kernel_size);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    if (hp.context_size < 1) {
        log_printf(TALVO_LOG_ERROR, "%s: context_size must be positive, got %d", kLogName,
                   hp.context_size);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // The upper bound is inclusive, so self_cond_layer may equal n_layers.
    if (hp.self_cond_layer < 0 || hp.self_cond_layer > hp.n_layers) {
        log_printf(TALVO_LOG_ERROR, "%s: self_cond_layer %d out of range [0, %d]", kLogName,
                   hp.self_cond_layer, hp.n_layers);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }

    // Sizes no Part checks: a zero reaches shape asserts and 1 / sqrt(0), and
    // relative rows past the table abort the first run.
    if (hp.hidden < 1 || hp.n_heads < 1 || hp.head_dim < 1 || hp.intermediate < 1 ||
        hp.output_dim < 1 || hp.conv_expansion < 1) {
        log_printf(TALVO_LOG_ERROR, "%s: encoder hparams must be positive", kLogName);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // Offsets within a block of C frames run from -(C-1) to C-1. For example, context_size 200
    // needs max_pos_emb >= 199.
    if (hp.context_size - 1 > hp.max_pos_emb) {
        log_printf(TALVO_LOG_ERROR, "%s: context_size (%d) needs max_pos_emb >= %d (got %d)",
                   kLogName, hp.context_size, hp.context_size - 1, hp.max_pos_emb);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // check_size_key returns true on a value outside its bounds. The upper limits come from the
    // shared load bounds.
    if (check_size_key(kLogName, "stt.frontend.num_mels", hp.num_mels, 1, kMaxMelBands) ||
        check_size_key(kLogName, "stt.frontend.n_fft", hp.n_fft, 1, kMaxFftLength) ||
        check_size_key(kLogName, "stt.frontend.sample_rate", hp.sample_rate, 1, INT32_MAX)) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    return TALVO_STATUS_OK;
}

// The top-level tensors are bound first, then each block in order, then the front-end tables. The
// first tensor that fails ends the bind.
talvo_status build_weights(ggml_context* ctx, const Hparams& hp, Weights& w) {
    if (ctx == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    const int64_t d = hp.hidden, V = hp.output_dim;
    if (!bind_tensor(ctx, w.input_linear_w, "enc.input_linear.weight", kMatrix,
                     {hp.input_dim, d}) ||
        !bind_tensor(ctx, w.input_linear_b, "enc.input_linear.bias", kVector, {d}) ||
        !bind_tensor(ctx, w.ctc_proj_w, "enc.ctc_proj.weight", kMatrix, {d, V}) ||
        !bind_tensor(ctx, w.ctc_proj_b, "enc.ctc_proj.bias", kVector, {V}) ||
        !bind_tensor(ctx, w.ctc_bypass_w, "enc.ctc_bypass.weight", kMatrix, {V, d}) ||
        !bind_tensor(ctx, w.ctc_bypass_b, "enc.ctc_bypass.bias", kVector, {d})) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // One block at a time: a count the file does not back fails at its first
    // missing tensor, before anything is sized by it.
    w.layers.clear();
    for (int32_t b = 0; b < hp.n_layers; ++b) {
        EncoderLayer l;
        if (!bind_layer(ctx, hp, b, l)) return TALVO_STATUS_GGUF_LOAD_ERROR;
        w.layers.push_back(l);
    }
    // The filterbank has n_fft/2 + 1 bins per band, e.g. 257 for n_fft 512.
    if (!bind_tensor(ctx, w.mel_filterbank, "frontend.mel_filterbank", kVector,
                     {hp.n_fft / 2 + 1, hp.num_mels}) ||
        !bind_tensor(ctx, w.window, "frontend.window", kVector, {hp.win_length})) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    return TALVO_STATUS_OK;
}

// Replaces each block's batch-norm statistics with the bn_scale and bn_shift tensors, built in the
// model's own bn context and buffer.
talvo_status fuse_batch_norm(Granite5CtcModel& model) {
    return granite_conformer::fold_block_batch_norms(model, kLogName);
}

// The unique_ptr frees the partly built model on every early return. Ownership passes to the
// caller only at the end.
talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params,
                  talvo_model** out) {
    if (ctx == nullptr || out == nullptr || ctx->gguf == nullptr) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const int64_t t0 = ggml_time_us();
    auto model = std::make_unique<Granite5CtcModel>();
    model->descriptor = &kArchDescriptor;
    // An empty variant from the load context falls back to the default name.
    model->variant = ctx->variant.empty() ? kDefaultVariant : ctx->variant;
    model->hparams.deltas = true;
    set_capability_defaults(*model);

    const gguf_context* g = ctx->gguf;
    if (read_model_metadata(g, kLogName, *model) != TALVO_STATUS_OK) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    talvo_status st = model->tok.load_gguf(g);
    if (st != TALVO_STATUS_OK) return st;
    st = read_hparams(g, model->hparams);
    if (st != TALVO_STATUS_OK) return st;
    const Hparams& hp = model->hparams;

    {
        // The spectrogram settings come from the hyperparameters. The two tables below are copied
        // in as float vectors before finish_load runs.
        SpectrogramConfig c = granite_conformer::spectrogram_config(hp);
        const size_t bins = static_cast<size_t>(hp.n_fft) / 2 + 1;
        const struct {
            const char* name;
            size_t count;
            std::vector<float>& out;
        } tables[] = {
            {"frontend.mel_filterbank", static_cast<size_t>(hp.num_mels) * bins, c.mel_filterbank},
            {"frontend.window", static_cast<size_t>(hp.win_length), c.window_weights},
        };
        for (const auto& t : tables) {
            // 0 means the table was read, 1 means it is absent, and any other value is a failure
            // the reader has already logged.
            const int got = load_f32_side_tensor(g, ctx, t.name, t.count, kLogName, t.out);
            // The reader is silent only about an absent table.
            if (got == 1)
                log_printf(TALVO_LOG_ERROR, "%s: missing tensor \"%s\"", kLogName, t.name);
            if (got != 0) return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        // finish_load receives build_weights as a callback over the weight context, so binding
        // happens inside its setup. Its status is returned as is.
        st = granite_conformer::finish_load(*model, ctx, params, c, kLogName, [&](ggml_context* w) {
            return build_weights(w, hp, model->weights);
        });
        if (st != TALVO_STATUS_OK) return st;
    }

    model->load_us = ggml_time_us() - t0;
    *out = model.release();
    return TALVO_STATUS_OK;
}

talvo_status init_context(talvo_model* model, const talvo_session_params* params,
                          talvo_session** out) {
    // Creates a session of this model's own type, which is what the casts in run.cpp depend on.
    return init_recognition_session<Granite5CtcSession>(&kArchDescriptor, model, params, out);
}

// Only load, init_context, run and run_batch are provided. Streaming and the other optional
// operations are null.
const ArchDescriptor kArchDescriptor = {
    "granite_speech5_ctc",
    &load,
    &init_context,
    &run,
    &run_batch,
    nullptr,  // stream_check
    nullptr,  // stream_begin
    nullptr,  // stream_feed
    nullptr,  // stream_finish
    nullptr,  // stream_reset
    nullptr,  // accepts_ext_kind
    nullptr,  // validate_run_params
    nullptr,  // diarize_ops
    nullptr,  // langid_ops
    nullptr,  // vad_ops
};

}  // namespace talvo::granite5_ctc
