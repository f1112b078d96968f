// cohere_asr: a FastConformer encoder and a Transformer decoder with
// cross-attention, decoded greedily from a fixed prompt of special tokens.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/encdec/decoder.h"
#include "arch/encdec/encoder.h"
#include "arch/encdec/kv_cache.h"
#include "arch/encdec/model.h"
#include "audio/mel_frontend.h"
#include "backend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graph/conformer.h"
#include "session.h"
#include "talvo.h"
#include "text/tokenizer.h"

namespace talvo::cohere {

inline constexpr const char* kLogName = "cohere";
inline constexpr const char* kDefaultVariant = "cohere-asr";
inline constexpr int32_t kPromptTokens = 10;

struct Hparams {
    int32_t enc_n_layers = 0;
    int32_t d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;
    uint8_t use_bias = 1;
    int32_t dec_n_layers = 0;
    int32_t hidden_size = 0;
    int32_t dec_n_heads = 0;
    int32_t inner_size = 0;
    int32_t max_seq_len = 0;
    std::string activation;
    int32_t vocab_size = 0;
    int32_t decoder_start_token_id = 0;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    uint8_t log_softmax = 1;
    uint8_t tied_weights = 1;
    std::string frontend_type;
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
};

using EncoderLayer = encdec::EncoderLayer;
using EncoderGraph = encdec::EncoderGraph;

struct Weights {
    conformer::PreEncodeWeights pre;  // ten convolution tensors, output projection
    std::vector<EncoderLayer> layers;
    ggml_tensor* enc_dec_proj_w = nullptr;
    ggml_tensor* enc_dec_proj_b = nullptr;
    encdec::DecoderWeights decoder;  // head weight = the token embedding
};

// The weight storage, backends and front end are the shared encdec::ModelParts.
struct CohereModel : talvo_model, encdec::ModelParts {
    const Tokenizer* tokenizer() const override { return &tok; }

    Tokenizer tok;
    Hparams hparams;
    Weights weights;
};

struct CohereSession : encdec::Session {};

// ArchDescriptor entries.
talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params, talvo_model** out);
talvo_status init_context(talvo_model* model, const talvo_session_params* params,
                          talvo_session** out);
talvo_status run(talvo_session* session, const float* samples, int n_samples,
                 const talvo_run_params* params);
// Several utterances: decoded together on GPU-class devices, else one by one.
talvo_status run_batch(talvo_session* session, const float* const* samples, const int* n_samples,
                       int n_items, const talvo_run_params* params);
talvo_status run_batch_serial(talvo_session* session, const float* const* samples,
                              const int* n_samples, int n_items, const talvo_run_params* params);

// Load steps.
talvo_status read_hparams(const gguf_context* gguf, Hparams& hp);
talvo_status bind_weights(ggml_context* weights, const Hparams& hp, Weights& w);
talvo_status fuse_batch_norm(CohereModel& model);
void fuse_q_bias(CohereModel& model);
talvo_status promote_pointwise_weights(CohereModel& model);
uint64_t compute_max_audio_ms(const Hparams& hp);
void set_capability_defaults(CohereModel& model);
SpectrogramConfig frontend_config(const Hparams& hp);

// The decoder settings every decoder graph of this family takes.
encdec::DecoderSpec decoder_spec(const CohereModel& model);
encdec::EncoderDims encoder_dims(const Hparams& hp);

// Graphs.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 int n_mel_frames, int32_t attn_kv_type, bool flash,
                                 const char* device);

// Run pieces.
int32_t encoder_length(int32_t n_frames, int32_t subsampling_factor);
// The ten prompt ids for the run's language ("en" without one); false when a
// piece is missing from the vocabulary (`missing` names it).
bool prompt_ids(const CohereModel& model, const char* language, std::vector<int32_t>& ids,
                std::string& missing);
// Decoder positions a cache of this session holds.
int32_t capacity_for(const CohereSession& session, const Hparams& hp);
int32_t token_budget(int32_t t_enc, double frame_ms, int32_t cap);
void store_result(CohereSession& session, const CohereModel& model,
                  const std::vector<int32_t>& tokens, int64_t decode_start_us);

}  // namespace talvo::cohere
