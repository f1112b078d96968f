// sensevoice: non-autoregressive recognition with a SANM encoder over Kaldi
// filterbank features (low-frame-rate stacked, CMVN), four learned prefix
// frames (language, event, emotion, text normalisation) and a greedy CTC head.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arch.h"
#include "audio/kaldi_fbank.h"
#include "backend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graph/sanm.h"
#include "model.h"
#include "session.h"
#include "talvo.h"
#include "text/tokenizer.h"

struct gguf_context;

namespace talvo::sensevoice {

inline constexpr const char* kLogName = "sensevoice";
inline constexpr const char* kDefaultVariant = "sensevoice-small";
inline constexpr int32_t kPrefixRows = 16;  // rows of "enc.embed.weight"
inline constexpr int32_t kPrefixFrames = 4;
inline constexpr int64_t kMaxAudioMs = 30000;
// No real front end frames anywhere near this; it keeps the filterbank's
// per-model tables (n_mels x fft_size / 2) from being sized by a corrupt file.
inline constexpr int32_t kMaxWinLength = 1 << 16;

struct Hparams {
    int32_t n_blocks = 0;  // counting the first layer
    int32_t tp_blocks = 0;
    int32_t d_model = 0;
    int32_t d_input = 0;  // num_mels x lfr_m
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t kernel_size = 0;  // FSMN kernel, odd
    int32_t sanm_shift = 0;   // kept; the memory always pads (K - 1) / 2 on both sides
    std::string attention_type;
    uint8_t normalize_before = 1;  // kept; the layers always normalise first
    int32_t vocab_size = 0;        // the tokenizer's piece count
    std::string frontend_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;  // checked; the filterbank picks its own FFT size
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    std::string fbank_style;
    float dither = 0.0f;  // kept; no dither is applied
    uint8_t upscale_samples = 1;
    uint8_t snip_edges = 1;  // kept; edges are always snipped
    int32_t lfr_m = 0;
    int32_t lfr_n = 0;
    // Rows of the prefix embedding.
    int32_t lang_auto = 0;
    int32_t lang_zh = 0;
    int32_t lang_en = 0;
    int32_t lang_yue = 0;
    int32_t lang_ja = 0;
    int32_t lang_ko = 0;
    int32_t lang_nospeech = 0;
    int32_t withitn = 0;
    int32_t woitn = 0;
};

struct Weights {
    ggml_tensor* cmvn_shift = nullptr;
    ggml_tensor* cmvn_scale = nullptr;
    ggml_tensor* embed = nullptr;  // [d_input, 16]
    sanm::LayerWeights first;      // d_input -> d_model
    std::vector<sanm::LayerWeights> encoders;
    ggml_tensor* after_norm_w = nullptr;
    ggml_tensor* after_norm_b = nullptr;
    std::vector<sanm::LayerWeights> tp_encoders;
    ggml_tensor* tp_norm_w = nullptr;
    ggml_tensor* tp_norm_b = nullptr;
    ggml_tensor* ctc_w = nullptr;  // [d_model, vocab]
    ggml_tensor* ctc_b = nullptr;
};

struct SenseVoiceModel : talvo_model {
    SenseVoiceModel() = default;
    ~SenseVoiceModel() override;

    const Tokenizer* tokenizer() const override { return &tok; }

    Tokenizer tok;
    Hparams hparams;
    Weights weights;
    ggml_context* weight_ctx = nullptr;  // tensor metadata of the file
    BackendChoice backends;
    ggml_backend_buffer_t weight_buffer = nullptr;
    std::unique_ptr<KaldiFbank> frontend;
};

struct SenseVoiceSession : talvo_session {
    std::vector<float> features;   // frames x d_input
    std::vector<float> positions;  // (frames + 4) x d_input
    std::vector<float> log_probs;  // frames x vocab per utterance
    std::vector<int32_t> ids;      // the collapsed CTC ids of one utterance
};

// The tensors of one encoder graph; absent ones are null.
struct EncoderGraph {
    ggml_tensor* features_in = nullptr;    // [d_input, T, B]
    ggml_tensor* lid_idx = nullptr;        // I32 [1]
    ggml_tensor* event_emo_idx = nullptr;  // I32 [2]
    ggml_tensor* textnorm_idx = nullptr;   // I32 [1]
    ggml_tensor* pe_in = nullptr;          // [d_input, T + 4]
    ggml_tensor* attn_mask = nullptr;      // [T + 4, 1, 1, B]
    ggml_tensor* conv_mask = nullptr;      // [1, T + 4, B]
    ggml_tensor* log_probs_out = nullptr;  // [V, T + 4, B]
    ggml_tensor* features = nullptr;       // the input again, for dumps
    ggml_tensor* lid_emb = nullptr;
    ggml_tensor* event_emo_emb = nullptr;
    ggml_tensor* textnorm_emb = nullptr;
    ggml_tensor* with_prefix = nullptr;
    ggml_tensor* embed_out = nullptr;
    ggml_tensor* encoders0_out = nullptr;
    ggml_tensor* encoders_first = nullptr;
    ggml_tensor* encoders_mid = nullptr;
    ggml_tensor* encoders_last = nullptr;
    ggml_tensor* after_norm = nullptr;
    ggml_tensor* tp_first = nullptr;
    ggml_tensor* tp_mid = nullptr;
    ggml_tensor* tp_last = nullptr;
    ggml_tensor* tp_norm = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_tensor* log_probs = nullptr;
    ggml_cgraph* graph = nullptr;
};

// The ArchDescriptor entries.
talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params, talvo_model** out);
talvo_status init_context(talvo_model* model, const talvo_session_params* params,
                          talvo_session** out);
talvo_status run(talvo_session* session, const float* samples, int n_samples,
                 const talvo_run_params* params);
talvo_status run_batch(talvo_session* session, const float* const* samples, const int* n_samples,
                       int n_items, const talvo_run_params* params);

// Load steps.
void set_capability_defaults(SenseVoiceModel& model);
talvo_status read_hparams(const gguf_context* ctx, Hparams& hp);
talvo_status build_sensevoice_weights(ggml_context* ctx, const Hparams& hp, Weights& w);
// Binds "<name>.norm_attn.weight" ... "<name>.ffn.fc2.bias" of one layer.
talvo_status bind_sanm_layer(ggml_context* ctx, const char* name, int32_t d_in, int32_t d_out,
                             const Hparams& hp, sanm::LayerWeights& w);

// Nodes the encoder graph of these hyper-parameters may need.
size_t graph_size(const Hparams& hp);

// Encoder graph over T LFR frames of B utterances; masks only apply with B > 1.
// An empty record (or one without log_probs and graph) means failure.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t T,
                                 int32_t B, bool masks);

// Prefix rows for a run.
int32_t language_token(const Hparams& hp, const char* language);
int32_t textnorm_token(const Hparams& hp, const talvo_run_params* params);

// Greedy CTC over `frames` rows of V log-probabilities into the session's
// result store (nothing is stored when every frame is blank).
void decode_ctc(SenseVoiceSession& s, const SenseVoiceModel& model, const talvo_run_params* params,
                const float* log_probs, int32_t frames, int32_t V, const char* language,
                int64_t n_samples);

// The batched encoder pass over features already computed.
talvo_status run_batch_encode(SenseVoiceSession& s, const SenseVoiceModel& model,
                              const std::vector<std::vector<float>>& features,
                              const std::vector<int32_t>& frames, const int* n_samples,
                              int64_t frontend_us, const talvo_run_params* params);

}  // namespace talvo::sensevoice
