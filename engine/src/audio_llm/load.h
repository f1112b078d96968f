// Load steps the audio-LLM families share, each taking the family's log name
// so every message keeps the family's text: the "stt.frontend.*" keys and the
// log-mel front end built from them, vocabulary and special-piece checks, the
// tensor binders, the weight upload with gate/up packing, and the decoder
// sizing figures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arch.h"
#include "audio/mel_frontend.h"
#include "backend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graph/causal_lm.h"
#include "graph/prenorm.h"
#include "talvo.h"
#include "weights.h"

struct gguf_context;
struct talvo_model;

namespace talvo {
class Tokenizer;
}  // namespace talvo

namespace talvo::audio_llm {

// Ceilings of the front-end sizes a file may give (tables are sized by them).
inline constexpr int32_t kMaxMels = 1 << 12;
inline constexpr int32_t kMaxWindow = 1 << 16;

// The "stt.frontend.*" block. Optional keys keep these defaults when absent.
struct FrontendKeys {
    std::string type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    std::string pad_mode = "reflect";
    uint8_t center = 1;
    std::string mel_norm = "slaney";
    int32_t chunk_length = 0;
    int32_t n_samples = 0;
    int32_t nb_max_frames = 0;
};

// An optional u32 key: absent leaves `field` unchanged; another type gives 4
// after "<log_name>: "<key>" has wrong type".
talvo_status read_optional_u32(const gguf_context* g, const char* key, const char* log_name,
                               int32_t& field);

// Reads the block in this order: type, num_mels, sample_rate, n_fft,
// win_length, hop_length, window, normalize, dither, pre_emphasis, f_min,
// f_max (required), pad_mode, center, mel_norm, chunk_length, n_samples,
// nb_max_frames (optional). The first failure is returned (4); then mel count,
// FFT size and window length above their ceilings give 4 after "<log_name>:
// <key>=<value> above the ceiling of <n>".
talvo_status read_frontend_keys(const gguf_context* g, const char* log_name, FrontendKeys& out);

// `base` (the family's defaults) with the file's sample rate, mel count,
// FFT size, window length, hop, pre-emphasis, frequency range, pad mode,
// window and normalisation.
SpectrogramConfig spectrogram_config(const FrontendKeys& keys, SpectrogramConfig base);

// Reads "frontend.mel_filterbank" (n_mels x (n_fft / 2 + 1) values) and
// "frontend.window" (win_length values) into the configuration when present.
// 0, or 4 when a present tensor cannot be read as expected.
talvo_status read_frontend_tables(const gguf_context* g, const LoadContext* ctx,
                                  const char* log_name, SpectrogramConfig& cfg);

// Builds the front end; settings it refuses give 4 after "<log_name>: invalid
// front-end settings: <why>".
talvo_status build_frontend(const SpectrogramConfig& cfg, const char* log_name,
                            std::unique_ptr<MelFrontend>& out);

// The log-mel front end of the file's keys (spectrogram_config over the
// core's defaults with a log-mel ceiling of 1.5) and its tables
// (read_frontend_tables), built by build_frontend. 0, or the first failure.
talvo_status build_log_mel_frontend(const gguf_context* g, const LoadContext* ctx,
                                    const char* log_name, const FrontendKeys& keys,
                                    std::unique_ptr<MelFrontend>& out);

// The tokenizer's piece count must equal the decoder's vocab_size and it
// must name an eos id; 4 after "<log_name>: tokenizer vocab (%d) != decoder
// vocab_size (%d)" or "<log_name>: GGUF tokenizer has no eos_token_id".
talvo_status check_vocabulary(const Tokenizer& tok, int32_t vocab_size, const char* log_name);

// Looks the pieces up in order; the first one without an id gives 4 after
// "<log_name>: chat-template piece "<piece>" not in tokenizer".
talvo_status lookup_pieces(const Tokenizer& tok, const char* const* pieces, size_t n, int32_t* ids,
                           const char* log_name);

// Token ids a model file names index the embedding rows: each must lie in
// [0, vocab); 4 after "<log_name>: <name> (<id>) outside the vocabulary (<n>
// pieces)" for the first that does not.
talvo_status check_token_ids(const char* const* names, const int32_t* ids, size_t n, int64_t vocab,
                             const char* log_name);

// Packs every decoder layer's gate/up pair of `model` (its `dec_layers`
// with gate, up and gate_up members) on the primary backend; the packed
// record is released when packing fails.
template <class Model>
talvo_status pack_decoder_gate_up(Model& model, const char* log_name) {
    std::vector<causal_lm::GateUpEntry> entries;
    for (auto& l : model.weights.dec_layers) entries.push_back({l.gate, l.up, &l.gate_up});
    const talvo_status st =
        causal_lm::pack_gate_up(model.backends.primary, model.hparams.dec_hidden,
                                model.hparams.dec_intermediate, entries, model.packed, log_name);
    if (st != TALVO_STATUS_OK) model.packed.release();
    return st;
}

// The loader's last steps: opens the model file a second time into the
// model's weight context, binds the tensors with the family's
// `build_weights`, places the context on the selected primary backend as a
// weights buffer, reads the tensor data, then packs the decoder's gate/up
// pairs. The status of the first step that fails (4 after "<log_name>: failed
// to reopen "<path>" for tensor data" when the file cannot be opened again).
template <class Model, class Hparams, class Weights>
talvo_status load_weights(const LoadContext* ctx, const talvo_model_load_params* params,
                          const char* log_name, Model& model,
                          talvo_status (*build_weights)(ggml_context*, const Hparams&, Weights&)) {
    const GgufHandle file = reopen_for_tensor_data(ctx->path, log_name, &model.weight_ctx);
    if (file == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    talvo_status st = build_weights(model.weight_ctx, model.hparams, model.weights);
    if (st == TALVO_STATUS_OK) {
        st = place_weights(ctx, file.get(), params, log_name, model.weight_ctx, model.backends,
                           model.weight_buffer, model.backend_name);
    }
    return st == TALVO_STATUS_OK ? pack_decoder_gate_up(model, log_name) : st;
}

// Binds the two-convolution front ([3, M, D] and [3, D, D] kernels, F32 or
// F16, with their biases) and the [D, P] position table of the audio encoders.
void bind_audio_front(TensorBinder& bind, int64_t M, int64_t D, int64_t P, ggml_tensor*& conv0_w,
                      ggml_tensor*& conv0_b, ggml_tensor*& conv1_w, ggml_tensor*& conv1_b,
                      ggml_tensor*& pos_emb);

// Binds encoder layer `il` ("enc.blocks.<il>." names, width D, feed-forward
// E) of the pre-norm encoders; the K bias only where the family has one.
void bind_encoder_layer(TensorBinder& bind, int32_t il, int64_t D, int64_t E,
                        prenorm::LayerWeights& l, bool k_bias = false);

// Binds the pre-norm audio encoder of `w` (its conv0_w .. pos_emb front and
// `enc_layers`, resized to n_layers): the front (bind_audio_front), the final
// layer norm "<final_norm>.weight" and ".bias" into norm_w and norm_b, then
// every layer (bind_encoder_layer, without K bias) while binding succeeds.
template <class Weights>
void bind_audio_encoder(TensorBinder& bind, int32_t n_layers, int64_t M, int64_t D, int64_t P,
                        int64_t E, const std::string& final_norm, ggml_tensor*& norm_w,
                        ggml_tensor*& norm_b, Weights& w) {
    bind_audio_front(bind, M, D, P, w.conv0_w, w.conv0_b, w.conv1_w, w.conv1_b, w.pos_emb);
    bind(norm_w, final_norm + ".weight", TensorTypes::f32, {D});
    bind(norm_b, final_norm + ".bias", TensorTypes::f32, {D});
    w.enc_layers.assign(static_cast<size_t>(n_layers > 0 ? n_layers : 0), prenorm::LayerWeights{});
    for (int32_t il = 0; il < n_layers && bind.ok; ++il) {
        bind_encoder_layer(bind, il, D, E, w.enc_layers[static_cast<size_t>(il)]);
    }
}

// Logs `format` (level 3) with the layer index and the two type numbers.
void report_gate_up_mismatch(const char* format, int32_t il, ggml_type gate, ggml_type up);

// Binds decoder layer `il` ("dec.blocks.<il>." names) but its down
// projection: the two norms, the attention projections (H wide, n_heads and
// n_kv_heads of head_dim), the Q/K norms where the layer has them, and the
// gate and up projections to I. The family checks gate/up agreement before
// binding "ffn.down.weight".
template <class Layer>
void bind_decoder_layer(TensorBinder& bind, int32_t il, int64_t H, int64_t I, int64_t head_dim,
                        int64_t n_heads, int64_t n_kv_heads, Layer& l) {
    const TensorTypes f32 = TensorTypes::f32, any = TensorTypes::any_matrix;
    const std::string p = "dec.blocks." + std::to_string(il) + ".";
    bind(l.norm_attn, p + "norm_attn.weight", f32, {H});
    bind(l.norm_ffn, p + "norm_ffn.weight", f32, {H});
    bind(l.q, p + "attn.q.weight", any, {H, n_heads * head_dim});
    bind(l.k, p + "attn.k.weight", any, {H, n_kv_heads * head_dim});
    bind(l.v, p + "attn.v.weight", any, {H, n_kv_heads * head_dim});
    bind(l.o, p + "attn.o.weight", any, {n_heads * head_dim, H});
    if constexpr (requires { l.q_norm; }) {
        bind(l.q_norm, p + "attn.q_norm.weight", f32, {head_dim});
        bind(l.k_norm, p + "attn.k_norm.weight", f32, {head_dim});
    }
    bind(l.gate, p + "ffn.gate.weight", any, {H, I});
    bind(l.up, p + "ffn.up.weight", any, {H, I});
}

// Binds every decoder layer of `layers` (resized to n_layers) as
// bind_decoder_layer does, then, once gate and up share a type, the layer's
// "ffn.down.weight" ([I, H]). 4 after the binder's message, or after
// `mismatch` formatted with the layer index and the gate and up type numbers
// (a format may use the index alone).
template <class Layer>
talvo_status bind_decoder_layers(TensorBinder& bind, int32_t n_layers, int64_t H, int64_t I,
                                 int64_t head_dim, int64_t n_heads, int64_t n_kv_heads,
                                 std::vector<Layer>& layers, const char* mismatch) {
    layers.assign(static_cast<size_t>(n_layers > 0 ? n_layers : 0), Layer{});
    for (int32_t il = 0; il < n_layers && bind.ok; ++il) {
        Layer& l = layers[static_cast<size_t>(il)];
        bind_decoder_layer(bind, il, H, I, head_dim, n_heads, n_kv_heads, l);
        if (!bind.ok) break;
        if (l.gate->type != l.up->type) {
            report_gate_up_mismatch(mismatch, il, l.gate->type, l.up->type);
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        bind(l.down, "dec.blocks." + std::to_string(il) + ".ffn.down.weight",
             TensorTypes::any_matrix, {I, H});
    }
    return bind.ok ? TALVO_STATUS_OK : TALVO_STATUS_GGUF_LOAD_ERROR;
}

// Fills the model's decoder sizing: valid, positions, prompt and output
// reserves, ms of audio per audio token and 2 x KV heads x head dim x layers.
void set_decoder_sizing(talvo_model& model, int32_t positions, int32_t prompt_reserve,
                        int32_t output_reserve, double ms_per_audio_token, int32_t n_head_kv,
                        int32_t head_dim, int32_t n_layer);

}  // namespace talvo::audio_llm
