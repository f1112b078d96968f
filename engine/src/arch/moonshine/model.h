// moonshine model: hyper-parameters, the weight catalogue, the load sequence
// and the recognition session.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/encdec/kv_cache.h"
#include "backend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graph/rotary_decoder.h"
#include "model.h"
#include "session.h"
#include "talvo.h"
#include "text/tokenizer.h"

struct gguf_context;

namespace talvo::moonshine {

inline constexpr const char* kLogName = "moonshine";

// Integers are signed 32-bit: a u32 above INT32_MAX reads as negative.
struct Hparams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0;
    int32_t enc_ffn_dim = 0;
    std::string enc_activation;
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_ffn_dim = 0;
    int32_t max_position_embeddings = 0;
    int32_t vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = true;
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;
    int32_t pad_token_id = -1;
    int32_t decoder_start_token_id = -1;
    float partial_rotary_factor = 0.9f;
    float rope_theta = 10000.0f;
    bool attention_bias = false;
    int32_t pad_head_dim_to_multiple_of = 0;
    std::vector<int32_t> stem_channels;
    std::vector<int32_t> stem_kernel_sizes;
    std::vector<int32_t> stem_strides;
    int32_t groupnorm_num_groups = 1;
    float groupnorm_eps = 1e-5f;
    std::string fe_type;
    int32_t fe_sample_rate = 0;
    bool cap_lang_detect = false;
    bool cap_translate = false;
    bool cap_timestamps = false;
};

struct EncoderLayerWeights {
    ggml_tensor* norm_attn = nullptr;
    ggml_tensor* q = nullptr;
    ggml_tensor* k = nullptr;
    ggml_tensor* v = nullptr;
    ggml_tensor* out = nullptr;
    ggml_tensor* norm_ffn = nullptr;
    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;
};

// The decoder layer is the shared rotary decoder's (15 slots; fc1 [dd, 2*Fd],
// linear half first).
using DecoderLayerWeights = RotaryDecoderLayerWeights;

struct Weights {
    ggml_tensor* conv0_w = nullptr;  // no bias
    ggml_tensor* conv1_w = nullptr;
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* conv2_w = nullptr;
    ggml_tensor* conv2_b = nullptr;
    ggml_tensor* groupnorm_w = nullptr;
    ggml_tensor* groupnorm_b = nullptr;
    ggml_tensor* enc_final_norm = nullptr;
    std::vector<EncoderLayerWeights> enc_layers;
    ggml_tensor* token_embd = nullptr;  // also the output projection
    ggml_tensor* dec_final_norm = nullptr;
    std::vector<DecoderLayerWeights> dec_layers;
};

struct MoonshineModel : talvo_model {
    MoonshineModel() = default;
    ~MoonshineModel() override;

    const Tokenizer* tokenizer() const override { return &tok; }

    Tokenizer tok;
    Hparams hparams;
    Weights weights;
    ggml_context* weight_ctx = nullptr;  // metadata of every tensor in the file
    BackendChoice backend;
    ggml_backend_buffer_t weight_buffer = nullptr;
};

struct MoonshineSession : talvo_session {
    MoonshineSession() = default;
    ~MoonshineSession() override;

    std::vector<float> encoder_out;  // [d, T_enc] of the last single run
    int32_t T_enc = 0;
    encdec::KvCache kv;  // cross_capacity is kv.t_enc
    bool flash_encoder = true;
    bool flash_decoder = true;
};

talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params, talvo_model** out);
talvo_status init_context(talvo_model* model, const talvo_session_params* params,
                          talvo_session** out);
// Greedy text of one utterance (every run parameter is ignored).
talvo_status run(talvo_session* session, const float* samples, int n_samples,
                 const talvo_run_params* params);
// One record per utterance: together on GPU-class devices, else one run each.
talvo_status run_batch(talvo_session* session, const float* const* samples, const int* n_samples,
                       int n_items, const talvo_run_params* params);
talvo_status run_batch_serial(talvo_session* session, const float* const* samples,
                              const int* n_samples, int n_items, const talvo_run_params* params);

// Reads and validates every key of Hparams (1 without a context, else 0 or 4).
talvo_status read_hparams(const gguf_context* g, Hparams& hp);

// Optional keys of one exact type: absent stores the default, a value is
// stored, another type gives 4 after "moonshine: KV <key> has wrong type".
talvo_status read_optional_u32(const gguf_context* g, const char* key, int32_t def, int32_t& out);
talvo_status read_optional_f32(const gguf_context* g, const char* key, float& out, float def);
// A required array of u32 or i32 elements (0 or 4 after the family's message).
talvo_status read_int_array(const gguf_context* g, const char* key, std::vector<int32_t>& out);

// Looks up every catalogue tensor in order (1 without a context, else 0 or 4).
talvo_status bind_weights(ggml_context* weight_ctx, const Hparams& hp, Weights& w);

void set_capability_defaults(MoonshineModel& model);

}  // namespace talvo::moonshine
