// medasr model and session classes, hyper-parameters, tensors, the batch-norm
// folding into host scale and shift lists, the audio budget; loading and
// init_context.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arch.h"
#include "audio/mel_frontend.h"
#include "backend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "model.h"
#include "session.h"
#include "talvo.h"
#include "text/tokenizer.h"

struct gguf_context;

namespace talvo::medasr {

inline constexpr const char* kLogName = "medasr";
inline constexpr const char* kDefaultVariant = "medasr";
// Layer lists are sized by the file before binding, so they are bounded.
inline constexpr int32_t kMaxLayers = 1024;
// Epsilon of the folded batch norm (the file's momentum is not used).
inline constexpr float kBatchNormEps = 1e-5f;

struct MedAsrHparams {
    int32_t n_layers = 0;
    int32_t hidden = 0;
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;  // read only
    int32_t head_dim = 0;    // read only
    int32_t intermediate = 0;
    std::string hidden_act;  // read only: the feed-forward is always SiLU
    int32_t conv_kernel = 0;
    float conv_residual_w0 = 1.0f;
    float conv_residual_w1 = 1.0f;
    float ff_residual_w0 = 1.0f;
    float ff_residual_w1 = 1.0f;
    float layer_norm_eps = 1e-5f;
    int32_t max_pos_emb = 0;
    float batch_norm_momentum = 0.0f;  // read only
    float rope_theta = 10000.0f;
    std::string rope_type;
    int32_t num_mel_bins = 0;
    int32_t sub_kernel = 0;
    int32_t sub_stride = 0;
    int32_t sub_channels = 0;
    int32_t sub_n_layers = 0;
    int32_t vocab_size = 0;
    int32_t blank_id = 0;
    std::string frontend_type;  // read only
    int32_t sample_rate = 0;
    int32_t num_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;     // read only
    std::string normalize;  // read only
    std::string pad_mode;   // read only
    std::string mel_norm;   // read only
    float log_clamp_min = 0.0f;
    float mel_lower_hz = 0.0f;
    float mel_upper_hz = 0.0f;
};

struct MedAsrLayerWeights {
    ggml_tensor* norm_ff1_w = nullptr;
    ggml_tensor* ff1_up_w = nullptr;
    ggml_tensor* ff1_down_w = nullptr;
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* attn_q_w = nullptr;
    ggml_tensor* attn_k_w = nullptr;
    ggml_tensor* attn_v_w = nullptr;
    ggml_tensor* attn_o_w = nullptr;
    ggml_tensor* norm_conv_w = nullptr;
    ggml_tensor* conv_pw1_w = nullptr;
    ggml_tensor* conv_dw_w = nullptr;
    ggml_tensor* unused_0 = nullptr;  // the two empty slots of the layout
    ggml_tensor* unused_1 = nullptr;
    ggml_tensor* conv_pw2_w = nullptr;
    ggml_tensor* norm_ff2_w = nullptr;
    ggml_tensor* ff2_up_w = nullptr;
    ggml_tensor* ff2_down_w = nullptr;
    ggml_tensor* norm_post_w = nullptr;
};

// A layer's batch-norm tensors as stored in the file, before folding.
struct RawBatchNorm {
    ggml_tensor* weight = nullptr;
    ggml_tensor* bias = nullptr;
    ggml_tensor* running_mean = nullptr;
    ggml_tensor* running_var = nullptr;
};

struct MedAsrWeights {
    ggml_tensor* mel_filterbank = nullptr;
    ggml_tensor* window = nullptr;
    ggml_tensor* dense0_w = nullptr;
    ggml_tensor* dense0_b = nullptr;
    ggml_tensor* conv0_w = nullptr;
    ggml_tensor* conv0_b = nullptr;
    ggml_tensor* conv1_w = nullptr;
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* dense1_w = nullptr;
    ggml_tensor* dense1_b = nullptr;
    std::vector<MedAsrLayerWeights> layers;
    ggml_tensor* out_norm_w = nullptr;
    ggml_tensor* ctc_w = nullptr;
    ggml_tensor* ctc_b = nullptr;
    // Folded batch norm, one list of hidden floats per layer.
    std::vector<std::vector<float>> bn_scale;
    std::vector<std::vector<float>> bn_shift;
    // Filled by build_weights, emptied by a successful fuse_batch_norm. Kept
    // per load so concurrent loads share nothing.
    std::vector<RawBatchNorm> raw_bn;
};

struct MedAsrModel : talvo_model {
    MedAsrModel() = default;
    ~MedAsrModel() override;

    const Tokenizer* tokenizer() const override { return &tok; }

    Tokenizer tok;
    MedAsrHparams hparams;
    MedAsrWeights weights;
    ggml_context* weight_ctx = nullptr;
    BackendChoice backends;
    ggml_backend_buffer_t weight_buffer = nullptr;
    std::unique_ptr<MelFrontend> frontend;
};

struct MedAsrSession : talvo_session {
    void after_run() override { last_logits = nullptr; }

    ggml_tensor* last_logits = nullptr;  // "enc.ctc_logits.raw" of the last run's graph
    std::vector<float> mel;              // frame-major features (or the padded batch)
    std::vector<float> enc_out;          // normalised encoder output, only while dumping
    std::vector<float> logits;           // frames x vocab_size per utterance
};

// The ArchDescriptor entries.
talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params, talvo_model** out);
talvo_status init_context(talvo_model* model, const talvo_session_params* params,
                          talvo_session** out);

// Load steps.
talvo_status read_hparams(const gguf_context* gguf, MedAsrHparams& hp);
talvo_status build_weights(ggml_context* weights_ctx, const MedAsrHparams& hp, MedAsrWeights& w);
talvo_status fuse_batch_norm(const gguf_context* reader, ggml_context* weights_ctx,
                             const MedAsrHparams& hp, MedAsrWeights& w);
// The front-end settings; the window and filterbank lists stay empty when
// their tensors are null.
SpectrogramConfig frontend_config(const MedAsrHparams& hp, const MedAsrWeights& w);
void apply_model_defaults(MedAsrModel& model);

// Audio budget and encoder frame duration (pure functions, 64-bit).
int64_t max_audio_ms(const MedAsrHparams& hp);
int64_t ms_per_encoder_frame(const MedAsrHparams& hp);

}  // namespace talvo::medasr
