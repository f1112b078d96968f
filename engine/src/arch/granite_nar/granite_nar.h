// granite_speech_nar: non-autoregressive recognition. A conformer encoder with
// a character CTC in its middle and a BPE CTC at its end gives a first token
// hypothesis; a windowed Q-Former projects captured encoder layers into a text
// decoder that reads audio and hypothesis slots in one bidirectional pass.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "arch.h"
#include "arch/granite_conformer/shaw_block.h"
#include "audio/mel_frontend.h"
#include "backend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "model.h"
#include "session.h"
#include "talvo.h"
#include "text/tokenizer.h"

struct gguf_context;

namespace talvo::granite_nar {

inline constexpr const char* kLogName = "granite_nar";
inline constexpr const char* kDefaultVariant = "granite-speech-nar";
inline constexpr int32_t kOutputTokens = 256;

using granite_conformer::shaw_block_mask;
using granite_conformer::shaw_pos_rows;

struct Hparams {
    std::string variant;
    // Encoder.
    int32_t n_layers = 0;
    int32_t hidden = 0;
    int32_t n_heads = 0;
    int32_t head_dim = 0;
    int32_t input_dim = 0;
    int32_t output_dim = 0;      // character CTC classes
    int32_t bpe_output_dim = 0;  // 0: no BPE head
    int32_t bpe_pool_window = 0;
    int32_t bpe_blank_id = 0;
    int32_t self_cond_layer = 0;  // read; the middle CTC always follows block n_layers / 2 - 1
    int32_t feedforward_mult = 0;
    int32_t conv_kernel_size = 0;
    int32_t conv_expansion = 0;
    int32_t max_pos_emb = 0;
    int32_t context_size = 0;
    std::vector<int32_t> layer_indices;
    // Projector.
    int32_t prj_n_layers = 0;
    int32_t prj_hidden = 0;
    int32_t prj_mlp_ratio = 0;
    int32_t prj_n_heads = 0;
    int32_t prj_encoder_dim = 0;
    int32_t prj_num_encoder_layers = 0;
    int32_t block_size = 0;
    int32_t downsample_rate = 0;
    int32_t llm_dim = 0;
    float prj_layernorm_eps = 0.0f;
    bool attn_bias = true;                   // no effect
    bool mlp_bias = true;                    // no effect
    bool scale_projected_embeddings = true;  // no effect
    // Text decoder.
    int32_t dec_n_layers = 0;
    int32_t dec_hidden = 0;
    int32_t dec_intermediate = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    std::string hidden_act;  // no effect: SiLU
    float rms_norm_eps = 0.0f;
    float rope_theta = 0.0f;
    int32_t max_position_embeddings = 0;
    bool tie_word_embeddings = true;  // no effect
    int32_t vocab_size = 0;
    float embedding_multiplier = 0.0f;
    float logits_scaling = 0.0f;
    float attention_multiplier = 0.0f;
    float residual_multiplier = 0.0f;
    int32_t bos_id = 0;  // the tokenizer's
    int32_t eos_id = 0;  // the tokenizer's
    int32_t pad_id = 0;  // no effect
    // Front end.
    std::string frontend_type;
    int32_t sample_rate = 0;
    int32_t num_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    std::string pad_mode;
    std::string mel_norm;
    std::vector<std::string> ctc_chars;  // no effect

    int64_t ff_width() const { return int64_t{hidden} * feedforward_mult; }
    int64_t conv_width() const { return int64_t{hidden} * conv_expansion; }
    int32_t queries_per_window() const { return block_size / downsample_rate; }
};

struct EncoderLayer {
    ggml_tensor* norm_ff1_w = nullptr;
    ggml_tensor* norm_ff1_b = nullptr;
    ggml_tensor* ff1_up_w = nullptr;
    ggml_tensor* ff1_up_b = nullptr;
    ggml_tensor* ff1_down_w = nullptr;
    ggml_tensor* ff1_down_b = nullptr;
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* norm_attn_b = nullptr;
    ggml_tensor* attn_q_w = nullptr;
    ggml_tensor* attn_kv_w = nullptr;
    ggml_tensor* attn_out_w = nullptr;
    ggml_tensor* attn_out_b = nullptr;
    ggml_tensor* attn_rel_pos = nullptr;
    ggml_tensor* norm_conv_w = nullptr;
    ggml_tensor* norm_conv_b = nullptr;
    ggml_tensor* pw1_w = nullptr;  // [1, d, 2 D_conv]
    ggml_tensor* pw1_b = nullptr;
    ggml_tensor* dw_w = nullptr;
    ggml_tensor* bn_w = nullptr;
    ggml_tensor* bn_b = nullptr;
    ggml_tensor* bn_mean = nullptr;
    ggml_tensor* bn_var = nullptr;
    ggml_tensor* pw2_w = nullptr;  // [1, D_conv, d]
    ggml_tensor* pw2_b = nullptr;
    ggml_tensor* bn_scale = nullptr;  // folded at load
    ggml_tensor* bn_shift = nullptr;
    ggml_tensor* norm_ff2_w = nullptr;
    ggml_tensor* norm_ff2_b = nullptr;
    ggml_tensor* ff2_up_w = nullptr;
    ggml_tensor* ff2_up_b = nullptr;
    ggml_tensor* ff2_down_w = nullptr;
    ggml_tensor* ff2_down_b = nullptr;
    ggml_tensor* norm_post_w = nullptr;
    ggml_tensor* norm_post_b = nullptr;
};

struct ProjectorBlock {
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* norm_attn_b = nullptr;
    ggml_tensor* q_w = nullptr;
    ggml_tensor* q_b = nullptr;
    ggml_tensor* k_w = nullptr;
    ggml_tensor* k_b = nullptr;
    ggml_tensor* v_w = nullptr;
    ggml_tensor* v_b = nullptr;
    ggml_tensor* o_w = nullptr;
    ggml_tensor* o_b = nullptr;
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* norm_ffn_b = nullptr;
    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;
};

struct DecoderLayer {
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* q_w = nullptr;
    ggml_tensor* k_w = nullptr;
    ggml_tensor* v_w = nullptr;
    ggml_tensor* o_w = nullptr;
    ggml_tensor* gate_w = nullptr;
    ggml_tensor* up_w = nullptr;
    ggml_tensor* down_w = nullptr;
};

struct Weights {
    ggml_tensor* input_linear_w = nullptr;
    ggml_tensor* input_linear_b = nullptr;
    ggml_tensor* ctc_proj_w = nullptr;
    ggml_tensor* ctc_proj_b = nullptr;
    ggml_tensor* ctc_bypass_w = nullptr;
    ggml_tensor* ctc_bypass_b = nullptr;
    ggml_tensor* ctc_bpe_w = nullptr;  // absent without a BPE head
    ggml_tensor* ctc_bpe_b = nullptr;
    std::vector<EncoderLayer> layers;
    std::vector<ggml_tensor*> capture_norm_w;
    std::vector<ggml_tensor*> capture_norm_b;
    ggml_tensor* layer_projector_w = nullptr;
    ggml_tensor* layer_projector_b = nullptr;
    ggml_tensor* prj_out_norm_w = nullptr;
    ggml_tensor* prj_out_norm_b = nullptr;
    ggml_tensor* prj_out_linear_w = nullptr;
    ggml_tensor* prj_out_linear_b = nullptr;
    ggml_tensor* query = nullptr;             // [P, block_size / downsample_rate, 1]
    ggml_tensor* window_positions = nullptr;  // [P, block_size, 1]
    std::vector<ProjectorBlock> prj_blocks;
    ggml_tensor* token_embd = nullptr;
    std::vector<DecoderLayer> dec_layers;
    ggml_tensor* dec_output_norm = nullptr;
};

struct GraniteNarModel : talvo_model {
    GraniteNarModel() = default;
    ~GraniteNarModel() override;

    const Tokenizer* tokenizer() const override { return &tok; }

    Tokenizer tok;
    Hparams hparams;
    Weights weights;
    ggml_context* weight_ctx = nullptr;
    BackendChoice backends;
    ggml_backend_buffer_t weight_buffer = nullptr;
    ggml_context* bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
    std::unique_ptr<MelFrontend> frontend;
};

struct GraniteNarSession : talvo_session {
    std::vector<float> features;    // T x 2 num_mels, frame-major
    std::vector<float> captures;    // T x capture width
    std::vector<float> ctc_logits;  // T x output_dim
    std::vector<float> bpe_logits;  // T x bpe_output_dim
    std::vector<float> audio_embd;  // Na x llm_dim
    int32_t T = 0;
    int32_t Na = 0;
};

inline constexpr size_t kEncoderGraphSize = 16384;
inline constexpr size_t kProjectorGraphSize = 4096;
inline constexpr size_t kDecoderGraphSize = 16384;
inline constexpr size_t kSchedulerGraphSize = 32768;
inline constexpr size_t kEncoderContextBytes = 32u << 20;
inline constexpr size_t kProjectorContextBytes = 16u << 20;
inline constexpr size_t kDecoderContextBytes = 128u << 20;

using NamedTensors = std::vector<std::pair<std::string, ggml_tensor*>>;

struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;           // F32 [input_dim, T]
    ggml_tensor* pos_rows = nullptr;         // I32 [2C - 1]
    ggml_tensor* last_block_mask = nullptr;  // F32 [C, C, n_b]
    ggml_tensor* zero_pad = nullptr;         // F32 [d, n_b C - T], absent when T fills the blocks
    ggml_tensor* cat_out = nullptr;          // [d x captures, T]
    ggml_tensor* ctc_logits = nullptr;       // [output_dim, T]
    ggml_tensor* bpe_logits = nullptr;       // [bpe_output_dim, T], absent without a BPE head
    ggml_tensor* blank_probs = nullptr;      // [T]
    ggml_cgraph* graph = nullptr;
    NamedTensors dumps;
    int32_t n_blocks = 0;
    int32_t rem = 0;
};

struct ProjectorGraph {
    ggml_tensor* enc_in = nullptr;  // F32 [E x Lc, T]
    ggml_tensor* t_pad = nullptr;   // F32 [P, pad], absent without padding
    ggml_tensor* out = nullptr;     // [llm_dim, q n_w]
    ggml_tensor* qformer_out = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_windows = 0;
    int32_t n_queries = 0;
    int32_t pad = 0;
};

struct DecoderGraph {
    ggml_tensor* audio_in = nullptr;   // F32 [Hd, Na]
    ggml_tensor* text_ids = nullptr;   // I32 [Ns]
    ggml_tensor* positions = nullptr;  // I32 [Na + Ns]
    ggml_tensor* logits = nullptr;     // [vocab_size, Ns]
    ggml_tensor* flat_embeds = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_audio = 0;
    int32_t n_text = 0;
    int32_t n_total = 0;
};

// The ArchDescriptor entries.
talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params, talvo_model** out);
talvo_status init_context(talvo_model* model, const talvo_session_params* params,
                          talvo_session** out);
talvo_status run(talvo_session* session, const float* samples, int n_samples,
                 const talvo_run_params* params);

// Load steps.
void set_capability_defaults(GraniteNarModel& model);
talvo_status read_hparams(const gguf_context* g, Hparams& hp);
talvo_status build_weights(ggml_context* ctx, const Hparams& hp, Weights& w);
talvo_status fuse_batch_norm(GraniteNarModel& model);

// Longest audio whose projected tokens leave 256 positions of the decoder
// free; 0 when the sizes give no limit.
uint64_t max_audio_ms(const Hparams& hp);
// The context budget of the decoder into the capabilities (left absent when
// the sizes do not give one).
void set_context_budget(talvo_model& model, const Hparams& hp);

// Graphs of one utterance; a record without a graph means the build failed
// (logged).
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t T);
ProjectorGraph build_projector_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                     int32_t T);
DecoderGraph build_decoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 int32_t n_audio, int32_t n_text);

// Input uploads of an allocated graph (inputs no node reads have no memory
// and are skipped). features: T x input_dim; captures: T x (E x Lc); audio:
// Na x Hd; slots: Ns ids.
void upload_encoder_inputs(const EncoderGraph& g, const Hparams& hp, int32_t T,
                           const float* features);
void upload_projector_inputs(const ProjectorGraph& g, const float* captures);
void upload_decoder_inputs(const DecoderGraph& g, const float* audio,
                           const std::vector<int32_t>& slots);

// Host steps of the run.
// Stacked features: T frames of 2 num_mels values (mel frames 2t, 2t + 1).
talvo_status compute_features(const MelFrontend& fe, const float* samples, int64_t n,
                              int32_t n_threads, std::vector<float>& out, int32_t& T);
// Importance-weighted pooling of the BPE CTC over windows of W frames.
void bpe_hypothesis(const std::vector<float>& importance, const float* logits, int32_t V, int32_t T,
                    int32_t W, int32_t blank_id, std::vector<int32_t>& out);
// fill, t0, fill, t1, ..., fill, then fills up to 8 entries.
void interleave_slots(const std::vector<int32_t>& hypothesis, int32_t fill,
                      std::vector<int32_t>& out);
// Per-slot first arg-max, fills and repeats dropped.
void collapse_slots(const float* logits, int32_t V, int32_t n_slots, int32_t fill,
                    std::vector<int32_t>& out);

}  // namespace talvo::granite_nar
