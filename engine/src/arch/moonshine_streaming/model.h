// moonshine_streaming model: hyper-parameters, the weight catalogue, the load
// sequence and the recognition session.
#pragma once

#include <cstdint>
#include <deque>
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

namespace talvo::moonshine_streaming {

inline constexpr const char* kLogName = "moonshine_streaming";

// Integers are signed 32-bit: a u32 above INT32_MAX reads as negative.
struct Hparams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_ffn_dim = 0;
    std::string enc_activation;
    float frame_ms = 0.0f;
    int32_t frame_len = 0;                 // samples per input frame
    std::vector<int32_t> sliding_windows;  // (left, right) per encoder layer
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    int32_t dec_ffn_dim = 0;
    int32_t max_position_embeddings = 0;
    int32_t vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = false;
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;
    int32_t pad_token_id = -1;
    int32_t decoder_start_token_id = -1;
    float partial_rotary_factor = 0.8f;
    float rope_theta = 10000.0f;
    bool attention_bias = false;
    int32_t pad_head_dim_to_multiple_of = 0;
    std::string fe_type;
    int32_t fe_sample_rate = 0;
    float cmvn_eps = 1e-6f;
    int32_t encoder_hidden_size = 0;
    bool adapter_has_proj = false;
    bool cap_lang_detect = false;
    bool cap_translate = false;
    bool cap_timestamps = false;
    bool cap_streaming = true;
};

struct EncoderLayerWeights {
    ggml_tensor* norm_attn = nullptr;
    ggml_tensor* q = nullptr;    // [d, A]
    ggml_tensor* k = nullptr;    // [d, A]
    ggml_tensor* v = nullptr;    // [d, A]
    ggml_tensor* out = nullptr;  // [A, d]
    ggml_tensor* norm_ffn = nullptr;
    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;
};

// The decoder layer is the shared rotary decoder's (15 slots).
using DecoderLayerWeights = RotaryDecoderLayerWeights;

struct Weights {
    ggml_tensor* comp_log_k = nullptr;  // [1]
    ggml_tensor* linear_w = nullptr;    // [L, d]
    ggml_tensor* conv1_w = nullptr;     // [5, d, 2d]
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* conv2_w = nullptr;  // [5, 2d, d]
    ggml_tensor* conv2_b = nullptr;
    ggml_tensor* enc_final_norm = nullptr;
    std::vector<EncoderLayerWeights> enc_layers;
    ggml_tensor* adapter_pos_emb = nullptr;  // [d, P]
    ggml_tensor* adapter_proj = nullptr;     // [d, dd], only with adapter_has_proj
    ggml_tensor* token_embd = nullptr;       // [dd, V]
    ggml_tensor* dec_final_norm = nullptr;
    ggml_tensor* lm_head = nullptr;  // [dd, V], never the embedding
    std::vector<DecoderLayerWeights> dec_layers;
};

struct MoonshineStreamingModel : talvo_model {
    MoonshineStreamingModel() = default;
    ~MoonshineStreamingModel() override;

    const Tokenizer* tokenizer() const override { return &tok; }

    Tokenizer tok;
    Hparams hparams;
    Weights weights;
    ggml_context* weight_ctx = nullptr;  // metadata of every tensor in the file
    BackendChoice backend;
    ggml_backend_buffer_t weight_buffer = nullptr;
};

struct MoonshineStreamingSession : talvo_session {
    MoonshineStreamingSession() = default;
    ~MoonshineStreamingSession() override;

    encdec::KvCache kv;  // t_enc is the cross capacity
    bool flash_enc = true;
    bool flash_dec = true;

    // Stream state.
    std::vector<float> pcm;                            // received samples not yet dropped
    int64_t pcm_start = 0;                             // absolute index of pcm[0] since begin
    std::vector<std::vector<float>> cross_k, cross_v;  // per decoder layer, dd per final frame
    int32_t frames_done = 0;                           // encoder frames finalised
    int32_t frames_committed = 0;                      // frames covered by the last decode
    std::deque<std::vector<int32_t>> history;          // latest hypotheses, oldest first
    int32_t left_context = 0;
    int32_t lookahead = 0;
    int32_t warmup_frames = 4;
    int32_t frame_samples = 0;  // 4 * frame_len
    int32_t chunk_frames = 0;
    int64_t samples_received = 0;  // since begin; the received time follows from it
    bool stream_begun = false;
};

talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params, talvo_model** out);
talvo_status init_context(talvo_model* model, const talvo_session_params* params,
                          talvo_session** out);
// True only for the stream slot with the "MSST" record.
bool accepts_ext_kind(const talvo_model* model, int slot, uint32_t kind);

// Reads and validates every key of Hparams (1 without a context, else 0 or 4).
talvo_status read_hparams(const gguf_context* g, Hparams& hp);
// Optional keys of one exact type: absent stores the default, another type
// gives 4 after "moonshine_streaming: KV <key> has wrong type".
talvo_status read_optional_u32(const gguf_context* g, const char* key, int32_t def, int32_t& out);
talvo_status read_optional_f32(const gguf_context* g, const char* key, float& out, float def);
// The window pairs: a required array of u32 or i32 elements.
talvo_status read_sliding_windows(const gguf_context* g, std::vector<int32_t>& out);

// Past and future frames the encoder layers reach together: the sums of
// max(left - 1, 0) and max(right - 1, 0) over the layers (64-bit).
struct WindowReach {
    int64_t left_context = 0, lookahead = 0;
};
WindowReach window_reach(const std::vector<int32_t>& windows);

// Looks up every catalogue tensor in order (1 without a context, else 0 or 4).
talvo_status bind_weights(ggml_context* weight_ctx, const Hparams& hp, Weights& w);

void set_capability_defaults(MoonshineStreamingModel& model);

}  // namespace talvo::moonshine_streaming
