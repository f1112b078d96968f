// granite_speech5_ctc: a pure CTC recogniser. Host log-mel features with
// first-order deltas stacked two frames at a time, a conformer encoder with
// Shaw relative-position block attention, time subsampling inside chosen
// blocks and a self-conditioned middle CTC layer, and greedy CTC decoding.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "arch.h"
#include "arch/granite_conformer/conformer_layer.h"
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

namespace talvo::granite5_ctc {

inline constexpr const char* kLogName = "granite5_ctc";
inline constexpr const char* kDefaultVariant = "granite-speech-5.0-470m-turboctc";
inline constexpr size_t kGraphSize = 16384;
inline constexpr float kNormEps = 1e-5f;

using granite_conformer::shaw_pos_rows;

struct Hparams {
    std::string variant;
    int32_t n_layers = 0;
    int32_t hidden = 0;
    int32_t n_heads = 0;
    int32_t head_dim = 0;
    int32_t intermediate = 0;
    int32_t input_dim = 0;
    int32_t output_dim = 0;
    int32_t conv_kernel_size = 0;
    int32_t conv_expansion = 0;
    int32_t context_size = 0;
    int32_t max_pos_emb = 0;
    int32_t self_cond_layer = 0;
    std::vector<int32_t> subsample_layers;  // sorted
    int32_t blank_id = 0;
    std::string frontend_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    std::string pad_mode;
    std::string mel_norm;
    float dither = 0.0f;  // read; no effect
    bool deltas = true;
    int32_t delta_win_length = 0;
    float logmel_floor_db = 0.0f;  // read; no effect
    int32_t stack_factor = 0;

    int64_t inner() const { return int64_t{n_heads} * head_dim; }
    int64_t conv_width() const { return int64_t{hidden} * conv_expansion; }
    bool subsamples(int32_t block) const;
};

struct EncoderLayer {
    ggml_tensor* norm_ff1_w = nullptr;
    ggml_tensor* norm_ff1_b = nullptr;
    ggml_tensor* ff1_linear1_w = nullptr;
    ggml_tensor* ff1_linear1_b = nullptr;
    ggml_tensor* ff1_linear2_w = nullptr;
    ggml_tensor* ff1_linear2_b = nullptr;
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* norm_attn_b = nullptr;
    ggml_tensor* attn_q_w = nullptr;
    ggml_tensor* attn_kv_w = nullptr;
    ggml_tensor* attn_out_w = nullptr;
    ggml_tensor* attn_out_b = nullptr;
    ggml_tensor* attn_rel_pos = nullptr;
    ggml_tensor* norm_conv_w = nullptr;
    ggml_tensor* norm_conv_b = nullptr;
    ggml_tensor* pw1_w = nullptr;
    ggml_tensor* pw1_b = nullptr;
    ggml_tensor* dw_w = nullptr;
    ggml_tensor* bn_w = nullptr;
    ggml_tensor* bn_b = nullptr;
    ggml_tensor* bn_mean = nullptr;
    ggml_tensor* bn_var = nullptr;
    ggml_tensor* pw2_w = nullptr;
    ggml_tensor* pw2_b = nullptr;
    ggml_tensor* bn_scale = nullptr;  // folded at load
    ggml_tensor* bn_shift = nullptr;
    ggml_tensor* norm_ff2_w = nullptr;
    ggml_tensor* norm_ff2_b = nullptr;
    ggml_tensor* ff2_linear1_w = nullptr;
    ggml_tensor* ff2_linear1_b = nullptr;
    ggml_tensor* ff2_linear2_w = nullptr;
    ggml_tensor* ff2_linear2_b = nullptr;
    ggml_tensor* norm_out_w = nullptr;
    ggml_tensor* norm_out_b = nullptr;
};

struct Weights {
    ggml_tensor* input_linear_w = nullptr;
    ggml_tensor* input_linear_b = nullptr;
    ggml_tensor* ctc_proj_w = nullptr;
    ggml_tensor* ctc_proj_b = nullptr;
    ggml_tensor* ctc_bypass_w = nullptr;
    ggml_tensor* ctc_bypass_b = nullptr;
    std::vector<EncoderLayer> layers;
    ggml_tensor* mel_filterbank = nullptr;
    ggml_tensor* window = nullptr;
};

struct Granite5CtcModel : talvo_model {
    Granite5CtcModel() = default;
    ~Granite5CtcModel() override;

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

struct Granite5CtcSession : talvo_session {
    std::vector<float> features;  // B x T x input_dim
    std::vector<float> logits;    // B x frames x V
};

// The graph inputs of one frame rate met in the encoder.
struct BlockGeometry {
    int32_t T = 0;         // frames
    int32_t n_blocks = 0;  // ceil(T / context_size)
    ggml_tensor* pad_mask = nullptr;
    ggml_tensor* zero_pad = nullptr;    // absent when n_blocks x C = T
    ggml_tensor* frame_mask = nullptr;  // absent unless the batch is ragged
    std::vector<int32_t> lengths;       // valid frames per utterance at this rate
};

struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;
    ggml_tensor* pos_rows = nullptr;
    std::vector<BlockGeometry> geometries;
    std::vector<size_t> block_geometry;  // per block
    ggml_tensor* out = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t frames = 0;  // final frame count
    int32_t B = 1;
    std::vector<int32_t> valid;  // final valid frames per utterance
    std::vector<std::pair<std::string, ggml_tensor*>> dumps;
};

struct CtcEmission {
    int32_t id = 0;
    float p = 0.0f;
    int32_t frame = 0;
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
void set_capability_defaults(Granite5CtcModel& model);
talvo_status read_hparams(const gguf_context* g, Hparams& hp);
talvo_status build_weights(ggml_context* ctx, const Hparams& hp, Weights& w);
talvo_status fuse_batch_norm(Granite5CtcModel& model);

// Stacked encoder input of one utterance: out holds N x input_dim floats,
// frame-major. 0; 1 for empty input or less than one hop; 4 for a spectrogram
// or width of the wrong shape; the spectrogram's own failure status.
talvo_status frontend(const MelFrontend& fe, const Hparams& hp, const float* samples, int64_t n,
                      int32_t n_threads, std::vector<float>& out, int32_t& n_frames);

// B x n_blocks slices of C x C: -1e30 at key columns past each utterance's
// valid length (T_g for all when lengths is empty).
std::vector<float> block_pad_mask(int32_t C, int32_t T_g, const std::vector<int32_t>& lengths);
// B rows of T_g: 1 for t < min(L_u, T_g), else 0.
std::vector<float> frame_mask(int32_t T_g, const std::vector<int32_t>& lengths);

// The valid lengths encode uploads for a geometry of T_g frames: {T_g} per
// utterance for a single one, else each length halved once per halving step
// from T down to T_g.
std::vector<int32_t> upload_lengths(int32_t T, int32_t T_g, int32_t B,
                                    const std::vector<int32_t>& lengths);

// Names and marks a dump point and lists it.
ggml_tensor* dump_point(EncoderGraph& g, ggml_tensor* t, const std::string& name);

// Encoder graph over T stacked frames; lengths empty for one utterance. No
// graph in the result means the build failed (logged).
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t T,
                                 const std::vector<int32_t>& lengths);

// Builds, allocates, fills and computes the encoder over the session's
// feature buffer (B x T x input_dim).
talvo_status encode(Granite5CtcSession& s, const Granite5CtcModel& m, int32_t T,
                    const std::vector<int32_t>& lengths, EncoderGraph& g);

// Greedy CTC: first maximum per frame, repeats merged unless a blank lies
// between, the emitted token's softmax probability.
void decode_ctc(const float* logits, int32_t frames, int32_t V, int32_t blank_id,
                std::vector<CtcEmission>& out);
void store_result(talvo_session& s, const Tokenizer& tok, const std::vector<CtcEmission>& emissions,
                  int64_t duration_ms);
// Dumps (when on), decodes and stores; batch_index -1 for a single run.
void decode_logits(Granite5CtcSession& s, const Granite5CtcModel& m, const float* logits,
                   int32_t frames, int32_t V, int64_t duration_ms, int batch_index);

// Text with bytes 9, 10, 13 and 32 as whitespace: leading dropped, runs one
// space, trailing dropped.
std::string normalize_whitespace(const std::string& raw);

}  // namespace talvo::granite5_ctc
