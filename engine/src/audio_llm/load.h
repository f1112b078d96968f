// Load steps the audio-LLM families share, each taking the family's log name
// so every message keeps the family's text: the "stt.frontend.*" keys and the
// log-mel front end built from them, vocabulary and special-piece checks, the
// weight upload with gate/up packing, and the decoder sizing figures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
struct LoadContext;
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

// Places the weight context on the selected primary backend as a weights
// buffer, reads the tensor data from `file`, then packs every entry's
// gate/up pair. The status of the first step that fails; the packed record is
// released when packing fails.
talvo_status upload_weights(const LoadContext* ctx, const gguf_context* file,
                            const talvo_model_load_params* params, const char* log_name,
                            ggml_context* weights, BackendChoice& choice,
                            ggml_backend_buffer_t& buffer, std::string& backend_name,
                            const std::vector<causal_lm::GateUpEntry>& gate_up, int32_t hidden,
                            int32_t intermediate, causal_lm::PackedWeights& packed);

// Binds the two-convolution front ([3, M, D] and [3, D, D] kernels, F32 or
// F16, with their biases) and the [D, P] position table of the audio encoders.
void bind_audio_front(TensorBinder& bind, int64_t M, int64_t D, int64_t P, ggml_tensor*& conv0_w,
                      ggml_tensor*& conv0_b, ggml_tensor*& conv1_w, ggml_tensor*& conv1_b,
                      ggml_tensor*& pos_emb);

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

// Binds encoder layer `il` ("enc.blocks.<il>." names, width D, feed-forward
// E) of the pre-norm encoders, which carry no K bias.
void bind_encoder_layer(TensorBinder& bind, int32_t il, int64_t D, int64_t E,
                        prenorm::LayerWeights& l);

// Fills the model's decoder sizing: valid, positions, prompt and output
// reserves, ms of audio per audio token and 2 x KV heads x head dim x layers.
void set_decoder_sizing(talvo_model& model, int32_t positions, int32_t prompt_reserve,
                        int32_t output_reserve, double ms_per_audio_token, int32_t n_head_kv,
                        int32_t head_dim, int32_t n_layer);

}  // namespace talvo::audio_llm
