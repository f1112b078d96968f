// Load-time preparation of the parakeet decoder heads: host float copies of
// the head tensors and F32 uploads of the predictor and joint weights to their
// own CPU backends.
#include <cinttypes>
#include <cstring>

#include "backend.h"
#include "decoder.h"
#include "ggml-cpu.h"
#include "log.h"

namespace talvo::parakeet {

namespace {

const char* tensor_name(const ggml_tensor* t) { return t->name; }

// Frees the backend buffer, then the header context, then the CPU backend, nulling each handle
// after freeing it, and returns the host vectors' memory through shrink_to_fit, so a predictor
// that failed halfway through loading is left empty and with ready false.
void release_predictor(DecoderPredictor& p) {
    safe_buffer_free(p.buffer);
    p.buffer = nullptr;
    if (p.ctx != nullptr) ggml_free(p.ctx);
    p.ctx = nullptr;
    safe_backend_free(p.backend);
    p.backend = nullptr;
    p.embed.clear();
    p.embed.shrink_to_fit();
    p.layers.clear();
    p.layers.shrink_to_fit();
    p.hidden = 0;
    p.vocab = 0;
    p.ready = false;
}

// After the three handles are freed, assigning a value-initialised DecoderJoint resets every other
// field, including the host weight vectors and ready.
void release_joint(DecoderJoint& j) {
    safe_buffer_free(j.buffer);
    j.buffer = nullptr;
    if (j.ctx != nullptr) ggml_free(j.ctx);
    j.ctx = nullptr;
    safe_backend_free(j.backend);
    j.backend = nullptr;
    j = DecoderJoint{};
}

// clear() alone keeps the capacity, and shrink_to_fit asks for the memory back once a host copy
// has been uploaded.
void drop(std::vector<float>& v) {
    v.clear();
    v.shrink_to_fit();
}

// Reads a tensor and checks its element count; false after a message.
bool read_sized(const ggml_tensor* t, size_t expected, const char* what, std::vector<float>& out) {
    // read_tensor_to_f32 logs its own failures, so only the size mismatch is logged here.
    if (!read_tensor_to_f32(t, out)) return false;
    if (out.size() != expected) {
        log_printf(TALVO_LOG_ERROR, "parakeet decoder: %s size %zu != %zu", what, out.size(),
                   expected);
        return false;
    }
    return true;
}

// With no_alloc set to true the context holds only tensor headers, n_tensors *
// ggml_tensor_overhead() bytes, and the tensor data is placed later by
// ggml_backend_alloc_ctx_tensors in a backend buffer.
ggml_context* new_header_context(size_t n_tensors) {
    ggml_init_params params = {n_tensors * ggml_tensor_overhead(), nullptr, true};
    return ggml_init(params);
}

// False on failure; the caller logs the build failure.
bool build_predictor_weights(DecoderPredictor& p) {
    p.backend = ggml_backend_cpu_init();
    if (p.backend == nullptr) {
        log_printf(TALVO_LOG_ERROR, "parakeet decoder: ggml CPU backend init failed (pred)");
        return false;
    }
    const int64_t H = p.hidden;
    // Room for three tensors per layer plus one, so two layers give seven headers.
    p.ctx = new_header_context(3 * p.layers.size() + 1);
    if (p.ctx == nullptr) return false;
    for (DecoderLstmLayer& l : p.layers) {
        // ggml's first dimension is the innermost, so Wx is H wide and 4H rows tall, one block of
        // H rows per LSTM gate.
        l.wx = ggml_new_tensor_2d(p.ctx, GGML_TYPE_F32, H, 4 * H);
        l.wh = ggml_new_tensor_2d(p.ctx, GGML_TYPE_F32, H, 4 * H);
        l.b = ggml_new_tensor_1d(p.ctx, GGML_TYPE_F32, 4 * H);
    }
    p.buffer = ggml_backend_alloc_ctx_tensors(p.ctx, p.backend);
    if (p.buffer == nullptr) return false;
    ggml_backend_buffer_set_usage(p.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    for (DecoderLstmLayer& l : p.layers) {
        ggml_backend_tensor_set(l.wx, l.wx_host.data(), 0, ggml_nbytes(l.wx));
        ggml_backend_tensor_set(l.wh, l.wh_host.data(), 0, ggml_nbytes(l.wh));
        ggml_backend_tensor_set(l.b, l.b_host.data(), 0, ggml_nbytes(l.b));
        // The host copies are dropped only after every tensor of the layer has been copied into
        // the backend buffer.
        drop(l.wx_host);
        drop(l.wh_host);
        drop(l.b_host);
    }
    return true;
}

// The last class is the blank, so 1025 classes give blank 1024. The CTC head clears the transducer
// fields, so durations is empty and max_symbols is 0.
talvo_status init_ctc(const Hparams& hp, const Weights& w, Decoder& dec) {
    DecoderCtc& ctc = dec.ctc;
    ctc.n_classes = hp.ctc_classes;
    ctc.blank = hp.ctc_classes - 1;
    ctc.d_enc = hp.d_model;
    if (!read_tensor_to_f32(w.ctc_w, ctc.weight)) return TALVO_STATUS_GGUF_LOAD_ERROR;
    // Negative hyperparameters clamp to zero. read_tensor_to_f32 never succeeds with an empty
    // vector, so a zero want always fails the check below instead of wrapping around in the size_t
    // product.
    const size_t want = static_cast<size_t>(ctc.n_classes > 0 ? ctc.n_classes : 0) *
                        static_cast<size_t>(ctc.d_enc > 0 ? ctc.d_enc : 0);
    if (ctc.weight.size() != want) {
        log_printf(TALVO_LOG_ERROR,
                   "parakeet decoder: head.ctc.weight size %zu != n_classes*d_enc %zu",
                   ctc.weight.size(), want);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    if (!read_tensor_to_f32(w.ctc_b, ctc.bias)) return TALVO_STATUS_GGUF_LOAD_ERROR;
    if (ctc.bias.size() != static_cast<size_t>(ctc.n_classes)) {
        log_printf(TALVO_LOG_ERROR, "parakeet decoder: head.ctc.bias size %zu != n_classes %d",
                   ctc.bias.size(), ctc.n_classes);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    dec.durations.clear();
    dec.max_symbols = 0;
    dec.global_budget = false;
    dec.blank_id = ctc.blank;
    return TALVO_STATUS_OK;
}

// Reads the embedding table (vocab x hidden) and, for each LSTM layer, Wx, Wh (4H*H each) and the
// bias (4H) into host vectors, then uploads the LSTM weights to their own CPU backend. The
// embedding stays on the host.
talvo_status init_predictor(const Hparams& hp, const Weights& w, DecoderPredictor& p) {
    p.hidden = hp.predictor_hidden;
    p.vocab = hp.predictor_vocab;
    const size_t H = static_cast<size_t>(p.hidden > 0 ? p.hidden : 0);
    const size_t V = static_cast<size_t>(p.vocab > 0 ? p.vocab : 0);
    if (!read_tensor_to_f32(w.pred_embed, p.embed)) return TALVO_STATUS_GGUF_LOAD_ERROR;
    if (p.embed.size() != V * H) {
        log_printf(TALVO_LOG_ERROR,
                   "parakeet decoder: pred.embed.weight size %zu != pred_vocab*pred_hidden %zu",
                   p.embed.size(), V * H);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    const int n_layers = hp.predictor_layers > 0 ? hp.predictor_layers : 0;
    p.layers.resize(n_layers);
    for (int l = 0; l < n_layers; ++l) {
        // Layers past the end of w.pred_layers get a null source. read_tensor_to_f32 rejects a
        // null source, so src is never null at the bias read further down.
        const PredictorLayer* src =
            l < static_cast<int>(w.pred_layers.size()) ? &w.pred_layers[l] : nullptr;
        DecoderLstmLayer& dst = p.layers[l];
        if (!read_tensor_to_f32(src ? src->wx : nullptr, dst.wx_host) ||
            !read_tensor_to_f32(src ? src->wh : nullptr, dst.wh_host)) {
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        if (dst.wx_host.size() != 4 * H * H || dst.wh_host.size() != 4 * H * H) {
            log_printf(TALVO_LOG_ERROR, "parakeet decoder: pred.lstm.%d Wx/Wh wrong size", l);
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        if (!read_tensor_to_f32(src->bias, dst.b_host)) return TALVO_STATUS_GGUF_LOAD_ERROR;
        if (dst.b_host.size() != 4 * H) {
            log_printf(TALVO_LOG_ERROR, "parakeet decoder: pred.lstm.%d bias wrong size", l);
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
    }
    // With zero layers or a zero width nothing is built, and that case is reported as a backend
    // error, not a load error.
    if (n_layers < 1 || H < 1 || !build_predictor_weights(p)) {
        log_printf(TALVO_LOG_ERROR, "parakeet decoder: predictor ggml weight build failed");
        return TALVO_STATUS_BACKEND_ERROR;
    }
    p.ready = true;
    return TALVO_STATUS_OK;
}

// The joint outputs the vocabulary plus one logit per TDT duration, so a vocabulary of 1025 with 5
// durations gives n_out 1030. This means dec.durations must already be set. The output weight is
// only shape-checked here and is read later in upload_joint_weights.
talvo_status init_joint(const Hparams& hp, const Weights& w, const Decoder& dec, DecoderJoint& j) {
    j.d_enc = hp.d_model;
    j.pred_hidden = hp.predictor_hidden;
    j.hidden = hp.joint_hidden;
    j.n_out = hp.predictor_vocab + static_cast<int32_t>(dec.durations.size());
    j.activation = hp.joint_activation;
    const size_t D = static_cast<size_t>(j.d_enc > 0 ? j.d_enc : 0);
    const size_t P = static_cast<size_t>(j.pred_hidden > 0 ? j.pred_hidden : 0);
    const size_t J = static_cast<size_t>(j.hidden > 0 ? j.hidden : 0);
    const size_t N = static_cast<size_t>(j.n_out > 0 ? j.n_out : 0);
    if (!read_sized(w.joint_enc_w, D * J, "joint.enc.weight", j.enc_w_host) ||
        !read_sized(w.joint_enc_b, J, "joint.enc.bias", j.enc_b_host) ||
        !read_sized(w.joint_pred_w, P * J, "joint.pred.weight", j.pred_w_host) ||
        !read_sized(w.joint_pred_b, J, "joint.pred.bias", j.pred_b_host) ||
        !read_sized(w.joint_out_b, N, "joint.out.bias", j.out_b_host)) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    if (w.joint_out_w == nullptr) {
        log_printf(TALVO_LOG_ERROR, "parakeet decoder: joint out_w missing");
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // ne[0] is the innermost dimension, so out_w must be joint_hidden wide with one row per
    // output.
    if (w.joint_out_w->ne[0] != j.hidden || w.joint_out_w->ne[1] != j.n_out) {
        log_printf(TALVO_LOG_ERROR,
                   "parakeet decoder: out_w ne [%d,%d] != [joint_h=%d, joint_n=%d]",
                   static_cast<int>(w.joint_out_w->ne[0]), static_cast<int>(w.joint_out_w->ne[1]),
                   j.hidden, j.n_out);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    return upload_joint_weights(j, w.joint_out_w);
}

}  // namespace

Decoder::~Decoder() { release_decoder(*this); }

// Restores the defaults that init_decoder builds on: a TDT head, max_symbols 10, no global budget
// and blank_id -1.
void release_decoder(Decoder& dec) {
    release_predictor(dec.pred);
    release_joint(dec.joint);
    dec.ctc = DecoderCtc{};
    dec.durations.clear();
    dec.head_kind = HEAD_TDT;
    dec.max_symbols = 10;
    dec.global_budget = false;
    dec.blank_id = -1;
}

// Negative counts clamp to zero and give empty h and c. Otherwise each of the n layers gets H
// zeros.
void reset_lstm_state(LstmState& state, int n, int H) {
    const size_t layers = n > 0 ? static_cast<size_t>(n) : 0;
    const size_t width = H > 0 ? static_cast<size_t>(H) : 0;
    state.h.assign(layers, std::vector<float>(width, 0.0f));
    state.c.assign(layers, std::vector<float>(width, 0.0f));
}

bool read_tensor_to_f32(const ggml_tensor* t, std::vector<float>& out) {
    // out is cleared first, so every failure path leaves it empty.
    out.clear();
    if (t == nullptr) {
        log_printf(TALVO_LOG_ERROR, "parakeet decoder: read_tensor_to_f32: null tensor");
        return false;
    }
    const size_t nbytes = ggml_nbytes(t);
    if (nbytes == 0) {
        log_printf(TALVO_LOG_ERROR, "parakeet decoder: tensor \"%s\" has 0 bytes", tensor_name(t));
        return false;
    }
    const int64_t nelem = ggml_nelements(t);
    if (nelem < 1) {
        log_printf(TALVO_LOG_ERROR, "parakeet decoder: tensor \"%s\" has nelem=%lld",
                   tensor_name(t), static_cast<long long>(nelem));
        return false;
    }
    const size_t count = static_cast<size_t>(nelem);
    // An F32 tensor is copied byte for byte, so its byte size must be exactly nelem floats. Every
    // other type is converted by its to_float trait instead.
    if (t->type == GGML_TYPE_F32 && nbytes != count * sizeof(float)) {
        log_printf(TALVO_LOG_ERROR,
                   "parakeet decoder: tensor \"%s\" f32 nbytes %zu != nelem*sizeof(float) %zu",
                   tensor_name(t), nbytes, count * sizeof(float));
        return false;
    }
    const ggml_type_traits* traits = ggml_get_type_traits(t->type);
    if (t->type != GGML_TYPE_F32 && (traits == nullptr || traits->to_float == nullptr)) {
        log_printf(TALVO_LOG_ERROR, "parakeet decoder: tensor \"%s\" type %s has no to_float",
                   tensor_name(t), ggml_type_name(t->type));
        return false;
    }
    // A view has no buffer of its own, and its data lives in the source tensor's buffer.
    const ggml_backend_buffer_t buffer = t->view_src ? t->view_src->buffer : t->buffer;
    if (t->data == nullptr || !ggml_is_contiguous(t)) {
        log_printf(TALVO_LOG_ERROR, "parakeet decoder: tensor \"%s\" has no readable data",
                   tensor_name(t));
        return false;
    }
    std::vector<uint8_t> raw;
    const void* src = t->data;
    // Data in device memory is first copied into a host staging vector. With a host buffer, or no
    // buffer at all, t->data is read directly.
    if (buffer != nullptr && !ggml_backend_buffer_is_host(buffer)) {
        raw.resize(nbytes);
        ggml_backend_tensor_get(t, raw.data(), 0, nbytes);
        src = raw.data();
    }
    out.resize(count);
    if (t->type == GGML_TYPE_F32) {
        std::memcpy(out.data(), src, nbytes);
    } else {
        traits->to_float(src, out.data(), nelem);
    }
    return true;
}

// Reads out_w into a local host vector, creates the six joint tensors in a header context sized
// for eight, checks every host size against its tensor, then allocates one weights buffer, uploads
// all six and drops the host copies. out_host is freed on return.
talvo_status upload_joint_weights(DecoderJoint& j, const ggml_tensor* out_w) {
    auto fail = [&]() {
        log_printf(TALVO_LOG_ERROR, "parakeet decoder: joint ggml weight build failed");
        return TALVO_STATUS_BACKEND_ERROR;
    };
    std::vector<float> out_host;
    const size_t n_out_w = static_cast<size_t>(j.hidden) * static_cast<size_t>(j.n_out);
    if (!read_tensor_to_f32(out_w, out_host) || out_host.size() != n_out_w) return fail();
    j.backend = ggml_backend_cpu_init();
    if (j.backend == nullptr) {
        log_printf(TALVO_LOG_ERROR, "parakeet decoder: ggml CPU backend init failed");
        return fail();
    }
    j.ctx = new_header_context(8);
    if (j.ctx == nullptr) return fail();
    j.enc_w = ggml_new_tensor_2d(j.ctx, GGML_TYPE_F32, j.d_enc, j.hidden);
    j.enc_b = ggml_new_tensor_1d(j.ctx, GGML_TYPE_F32, j.hidden);
    j.pred_w = ggml_new_tensor_2d(j.ctx, GGML_TYPE_F32, j.pred_hidden, j.hidden);
    j.pred_b = ggml_new_tensor_1d(j.ctx, GGML_TYPE_F32, j.hidden);
    j.out_w = ggml_new_tensor_2d(j.ctx, GGML_TYPE_F32, j.hidden, j.n_out);
    j.out_b = ggml_new_tensor_1d(j.ctx, GGML_TYPE_F32, j.n_out);
    const std::pair<ggml_tensor*, const std::vector<float>*> uploads[] = {
        {j.enc_w, &j.enc_w_host},   {j.enc_b, &j.enc_b_host}, {j.pred_w, &j.pred_w_host},
        {j.pred_b, &j.pred_b_host}, {j.out_w, &out_host},     {j.out_b, &j.out_b_host},
    };
    for (const auto& [tensor, host] : uploads) {
        // Checked before allocation, because ggml_backend_tensor_set copies ggml_nbytes(tensor)
        // bytes from the host vector and a shorter vector would be over-read.
        if (static_cast<int64_t>(host->size()) != ggml_nelements(tensor)) return fail();
    }
    j.buffer = ggml_backend_alloc_ctx_tensors(j.ctx, j.backend);
    if (j.buffer == nullptr) return fail();
    ggml_backend_buffer_set_usage(j.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    for (const auto& [tensor, host] : uploads) {
        ggml_backend_tensor_set(tensor, host->data(), 0, ggml_nbytes(tensor));
    }
    drop(j.enc_w_host);
    drop(j.enc_b_host);
    drop(j.pred_w_host);
    drop(j.pred_b_host);
    drop(j.out_b_host);
    j.ready = true;
    return TALVO_STATUS_OK;
}

// Releases any earlier state first, so loading again starts from the defaults. A CTC head needs
// only its host matrices. Other heads build the predictor and then the joint, and take durations
// only for TDT, so any other transducer gets n_out equal to the vocabulary. Any failure releases
// everything, so no half-built decoder is left behind.
talvo_status init_decoder(const Hparams& hp, const Weights& w, Decoder& dec) {
    release_decoder(dec);
    dec.head_kind = hp.head_kind;
    talvo_status st = TALVO_STATUS_OK;
    if (hp.head_kind == HEAD_CTC) {
        st = init_ctc(hp, w, dec);
    } else {
        dec.durations = hp.head_kind == HEAD_TDT ? hp.tdt_durations : std::vector<int32_t>{};
        st = init_predictor(hp, w, dec.pred);
        if (st == TALVO_STATUS_OK) st = init_joint(hp, w, dec, dec.joint);
        if (st == TALVO_STATUS_OK) {
            dec.max_symbols = hp.max_symbols;
            dec.global_budget = hp.global_symbol_budget;
            // For transducer heads the blank is the last vocabulary entry, so a vocabulary of 1025
            // gives blank 1024.
            dec.blank_id = hp.predictor_vocab - 1;
        }
    }
    if (st != TALVO_STATUS_OK) release_decoder(dec);
    return st;
}

}  // namespace talvo::parakeet
