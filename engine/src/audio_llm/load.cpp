// Load steps shared by the audio-LLM families.
#include "audio_llm/load.h"

#include <stdexcept>

#include "arch.h"
#include "gguf_read.h"
#include "load_bounds.h"
#include "log.h"
#include "model.h"
#include "text/tokenizer.h"
#include "token_ids.h"
#include "weights.h"

namespace talvo::audio_llm {
namespace {

// Wraps gguf_require_u32 so an int32_t field can be filled: `out` is written only on success, so a
// failed read leaves the caller's field as it was.
talvo_status require_int(const gguf_context* g, const char* key, const char* log_name,
                         int32_t& out) {
    uint32_t v = 0;
    const talvo_status st = gguf_require_u32(g, key, log_name, v);
    if (st == TALVO_STATUS_OK) out = static_cast<int32_t>(v);  // bit for bit
    return st;
}

}  // namespace

// Absent keys return OK without touching `field`, so the caller's default stays in place.
talvo_status read_optional_u32(const gguf_context* g, const char* key, const char* log_name,
                               int32_t& field) {
    uint32_t v = 0;
    // Qualified with talvo:: so the call reaches the namespace-level reader with a uint32_t
    // out-parameter; unqualified, the lookup would find this audio_llm overload first.
    const KvRead r = talvo::read_optional_u32(g, key, v);
    if (r == KvRead::found) {
        field = static_cast<int32_t>(v);
        return TALVO_STATUS_OK;
    }
    // Every result other than found, including absent, is mapped to a status and logged by
    // check_kv_read.
    return check_kv_read(r, key, log_name);
}

// Each read runs only while every earlier one succeeded, so the first failing key's status is
// returned and the later fields of `k` keep whatever they held.
talvo_status read_frontend_keys(const gguf_context* g, const char* log_name, FrontendKeys& k) {
    // Null context is refused before any key is read.
    if (g == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    talvo_status st = gguf_require_str(g, "stt.frontend.type", log_name, k.type);
    if (st == TALVO_STATUS_OK) st = require_int(g, "stt.frontend.num_mels", log_name, k.num_mels);
    if (st == TALVO_STATUS_OK)
        st = require_int(g, "stt.frontend.sample_rate", log_name, k.sample_rate);
    if (st == TALVO_STATUS_OK) st = require_int(g, "stt.frontend.n_fft", log_name, k.n_fft);
    if (st == TALVO_STATUS_OK)
        st = require_int(g, "stt.frontend.win_length", log_name, k.win_length);
    if (st == TALVO_STATUS_OK)
        st = require_int(g, "stt.frontend.hop_length", log_name, k.hop_length);
    if (st == TALVO_STATUS_OK) st = gguf_require_str(g, "stt.frontend.window", log_name, k.window);
    if (st == TALVO_STATUS_OK)
        st = gguf_require_str(g, "stt.frontend.normalize", log_name, k.normalize);
    if (st == TALVO_STATUS_OK) st = gguf_require_f32(g, "stt.frontend.dither", log_name, k.dither);
    if (st == TALVO_STATUS_OK)
        st = gguf_require_f32(g, "stt.frontend.pre_emphasis", log_name, k.pre_emphasis);
    if (st == TALVO_STATUS_OK) st = gguf_require_f32(g, "stt.frontend.f_min", log_name, k.f_min);
    if (st == TALVO_STATUS_OK) st = gguf_require_f32(g, "stt.frontend.f_max", log_name, k.f_max);
    // The optional keys pass their defaults, which match FrontendKeys' own initial values, so
    // absent keys give the same result whether or not `k` was freshly made.
    if (st == TALVO_STATUS_OK)
        st = gguf_optional_str(g, "stt.frontend.pad_mode", log_name, "reflect", k.pad_mode);
    if (st == TALVO_STATUS_OK)
        st = gguf_optional_bool(g, "stt.frontend.center", log_name, 1, k.center);
    if (st == TALVO_STATUS_OK)
        st = gguf_optional_str(g, "stt.frontend.mel_norm", log_name, "slaney", k.mel_norm);
    if (st == TALVO_STATUS_OK)
        st = read_optional_u32(g, "stt.frontend.chunk_length", log_name, k.chunk_length);
    if (st == TALVO_STATUS_OK)
        st = read_optional_u32(g, "stt.frontend.n_samples", log_name, k.n_samples);
    if (st == TALVO_STATUS_OK)
        st = read_optional_u32(g, "stt.frontend.nb_max_frames", log_name, k.nb_max_frames);
    // The ceiling check below runs only after the whole block has been read.
    if (st != TALVO_STATUS_OK) return st;
    // The front end's tables are sized by these before any tensor can bound
    // them; no real front end comes near the ceilings.
    const struct {
        const char* key;
        int32_t value;
        int32_t ceiling;
    } sizes[] = {{"stt.frontend.num_mels", k.num_mels, kMaxMels},
                 {"stt.frontend.n_fft", k.n_fft, kMaxWindow},
                 {"stt.frontend.win_length", k.win_length, kMaxWindow},
                 {"stt.frontend.n_samples", k.n_samples, static_cast<int32_t>(kMaxWindowSamples)}};
    // The first size above its ceiling stops the load; values equal to the ceiling pass.
    for (const auto& s : sizes) {
        if (s.value > s.ceiling) {
            log_printf(TALVO_LOG_ERROR, "%s: %s=%d above the ceiling of %d", log_name, s.key,
                       s.value, s.ceiling);
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
    }
    return TALVO_STATUS_OK;
}

SpectrogramConfig spectrogram_config(const FrontendKeys& k, SpectrogramConfig cfg) {
    cfg.sample_rate = k.sample_rate;
    cfg.n_mels = k.num_mels;
    cfg.n_fft = k.n_fft;
    cfg.win_length = k.win_length;
    cfg.hop_length = k.hop_length;
    cfg.pre_emphasis = k.pre_emphasis;
    cfg.f_min = k.f_min;
    cfg.f_max = k.f_max;
    cfg.pad_mode = k.pad_mode;
    cfg.window = k.window;
    cfg.normalize = k.normalize;
    return cfg;
}

// Expected element counts come from the configuration already filled by spectrogram_config, so
// this must run after it.
talvo_status read_frontend_tables(const gguf_context* g, const LoadContext* ctx,
                                  const char* log_name, SpectrogramConfig& cfg) {
    // A non-positive size would read as "any count"; demand at least one value.
    const int64_t bins = cfg.n_fft >= 0 ? cfg.n_fft / 2 + 1 : 1;
    const int64_t fb = cfg.n_mels > 0 ? int64_t{cfg.n_mels} * bins : 1;
    const int64_t win = cfg.win_length > 0 ? cfg.win_length : 1;
    // Results 0 and 1 both pass; only a result above 1 fails. Because of ||, the window tensor is
    // not read once the filterbank read has failed.
    if (load_f32_side_tensor(g, ctx, "frontend.mel_filterbank", static_cast<size_t>(fb), log_name,
                             cfg.mel_filterbank) > 1 ||
        load_f32_side_tensor(g, ctx, "frontend.window", static_cast<size_t>(win), log_name,
                             cfg.window_weights) > 1) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    return TALVO_STATUS_OK;
}

// Only std::invalid_argument from the MelFrontend constructor is turned into a status; any other
// exception leaves this function.
talvo_status build_frontend(const SpectrogramConfig& cfg, const char* log_name,
                            std::unique_ptr<MelFrontend>& out) {
    try {
        // `out` is replaced only when construction succeeds.
        out = std::make_unique<MelFrontend>(cfg);
    } catch (const std::invalid_argument& e) {
        log_printf(TALVO_LOG_ERROR, "%s: invalid front-end settings: %s", log_name, e.what());
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    return TALVO_STATUS_OK;
}

talvo_status build_log_mel_frontend(const gguf_context* g, const LoadContext* ctx,
                                    const char* log_name, const FrontendKeys& keys,
                                    std::unique_ptr<MelFrontend>& out) {
    // Fields the keys do not carry keep this base's values, including the log-mel ceiling set on
    // the next line.
    SpectrogramConfig base;
    base.global_log_mel_max = 1.5f;
    SpectrogramConfig cfg = spectrogram_config(keys, base);
    const talvo_status st = read_frontend_tables(g, ctx, log_name, cfg);
    // The front end is built only when both tables were read without error.
    return st == TALVO_STATUS_OK ? build_frontend(cfg, log_name, out) : st;
}

// Both checks are needed because token ids index embedding rows, and generation needs an
// end-of-sequence id to stop.
talvo_status check_vocabulary(const Tokenizer& tok, int32_t vocab_size, const char* log_name) {
    const int32_t n = static_cast<int32_t>(tok.pieces.size());
    if (n != vocab_size) {
        log_printf(TALVO_LOG_ERROR, "%s: tokenizer vocab (%d) != decoder vocab_size (%d)", log_name,
                   n, vocab_size);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    if (tok.eos_id < 0) {
        log_printf(TALVO_LOG_ERROR, "%s: GGUF tokenizer has no eos_token_id", log_name);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    return TALVO_STATUS_OK;
}

// ids[0..i] are written up to and including the failing piece; the entries after it are left
// unchanged.
talvo_status lookup_pieces(const Tokenizer& tok, const char* const* pieces, size_t n, int32_t* ids,
                           const char* log_name) {
    for (size_t i = 0; i < n; ++i) {
        ids[i] = tok.token_to_id(pieces[i]);
        if (ids[i] < 0) {
            log_printf(TALVO_LOG_ERROR, "%s: chat-template piece \"%s\" not in tokenizer", log_name,
                       pieces[i]);
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
    }
    return TALVO_STATUS_OK;
}

// first_id_out_of_range gives the index of the first bad id, or a negative value when all lie in
// range; that index picks both the name and the id for the message.
talvo_status check_token_ids(const char* const* names, const int32_t* ids, size_t n, int64_t vocab,
                             const char* log_name) {
    const int64_t bad = first_id_out_of_range(ids, n, vocab);
    if (bad < 0) return TALVO_STATUS_OK;
    log_printf(TALVO_LOG_ERROR, "%s: %s (%d) outside the vocabulary (%lld pieces)", log_name,
               names[bad], ids[bad], static_cast<long long>(vocab));
    return TALVO_STATUS_GGUF_LOAD_ERROR;
}

// Fills the model's capability figures that size the decoder's positions and KV memory.
void set_decoder_sizing(talvo_model& model, int32_t positions, int32_t prompt_reserve,
                        int32_t output_reserve, double ms_per_audio_token, int32_t n_head_kv,
                        int32_t head_dim, int32_t n_layer) {
    DecoderSizing& s = model.capabilities.sizing;
    s.valid = 1;
    s.flag2 = 0;
    s.positions = positions;
    s.prompt_tokens = prompt_reserve;
    s.output_tokens = output_reserve;
    s.ms_per_frame = ms_per_audio_token;
    // Counts K and V for every layer; starting from int64_t{2} keeps the product in 64 bits.
    // Example: 8 KV heads, head dim 128, 28 layers give 2 x 8 x 128 x 28 = 57344 values per
    // position.
    s.kv_per_position = int64_t{2} * n_head_kv * head_dim * n_layer;
}

// M is the mel count, D the encoder width and P the number of position rows; the kernels span 3
// taps.
void bind_audio_front(TensorBinder& bind, int64_t M, int64_t D, int64_t P, ggml_tensor*& conv0_w,
                      ggml_tensor*& conv0_b, ggml_tensor*& conv1_w, ggml_tensor*& conv1_b,
                      ggml_tensor*& pos_emb) {
    // Convolution kernels may be F32 or F16, while biases and the position table must be F32.
    const TensorTypes f32 = TensorTypes::f32, conv = TensorTypes::f32_f16;
    bind(conv0_w, "enc.conv.0.weight", conv, {3, M, D});
    bind(conv0_b, "enc.conv.0.bias", f32, {D});
    bind(conv1_w, "enc.conv.1.weight", conv, {3, D, D});
    bind(conv1_b, "enc.conv.1.bias", f32, {D});
    bind(pos_emb, "enc.pos_emb.weight", f32, {D, P});
}

// The format comes from the family, so the index and both type numbers are passed even when the
// format uses only the index.
void report_gate_up_mismatch(const char* format, int32_t il, ggml_type gate, ggml_type up) {
    log_printf(TALVO_LOG_ERROR, format, il, static_cast<int>(gate), static_cast<int>(up));
}

// Every weight name is prefixed with the layer's path, e.g. "enc.blocks.3." for il 3.
void bind_encoder_layer(TensorBinder& bind, int32_t il, int64_t D, int64_t E,
                        prenorm::LayerWeights& l, bool k_bias) {
    const TensorTypes f32 = TensorTypes::f32, any = TensorTypes::any_matrix;
    const std::string p = "enc.blocks." + std::to_string(il) + ".";
    bind(l.norm_attn_w, p + "norm_attn.weight", f32, {D});
    bind(l.norm_attn_b, p + "norm_attn.bias", f32, {D});
    bind(l.q_w, p + "attn.q.weight", any, {D, D});
    bind(l.q_b, p + "attn.q.bias", f32, {D});
    bind(l.k_w, p + "attn.k.weight", any, {D, D});
    // Without k_bias, l.k_b is left as it was and the file's K bias is not bound.
    if (k_bias) bind(l.k_b, p + "attn.k.bias", f32, {D});
    bind(l.v_w, p + "attn.v.weight", any, {D, D});
    bind(l.v_b, p + "attn.v.bias", f32, {D});
    bind(l.out_w, p + "attn.out.weight", any, {D, D});
    bind(l.out_b, p + "attn.out.bias", f32, {D});
    bind(l.norm_ffn_w, p + "norm_ffn.weight", f32, {D});
    bind(l.norm_ffn_b, p + "norm_ffn.bias", f32, {D});
    // fc1 widens D to E and fc2 maps E back to D; their biases follow those output widths.
    bind(l.fc1_w, p + "ffn.fc1.weight", any, {D, E});
    bind(l.fc1_b, p + "ffn.fc1.bias", f32, {E});
    bind(l.fc2_w, p + "ffn.fc2.weight", any, {E, D});
    bind(l.fc2_b, p + "ffn.fc2.bias", f32, {D});
}

}  // namespace talvo::audio_llm
