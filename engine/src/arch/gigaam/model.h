// gigaam model and session classes, hyper-parameters, tensors, the host copies
// of the decoder weights and the front-end settings; loading and init_context.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch.h"
#include "backend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "model.h"
#include "session.h"
#include "talvo.h"
#include "text/tokenizer.h"

struct gguf_context;

namespace talvo::gigaam {

inline constexpr const char* kLogName = "gigaam";
// Variant reported when the file names none.
inline constexpr const char* kDefaultVariant = "gigaam-v3-e2e-rnnt";
// Longest audio the model was trained on; longer input only draws a warning.
inline constexpr int64_t kMaxAudioMs = 25000;

enum HeadKind : int32_t { HEAD_RNNT = 0, HEAD_CTC = 1 };

struct GigaamHparams {
    int32_t head_kind = HEAD_RNNT;
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;  // read only
    int32_t subs_kernel_size = 0;
    int32_t pos_emb_max_len = 0;  // read only
    int32_t feat_in = 0;
    std::string self_attention_model;
    std::string conv_norm_type;
    // RNN-T head.
    int32_t pred_hidden = 0;
    int32_t pred_layers = 0;
    int32_t pred_vocab = 0;
    int32_t joint_hidden = 0;
    int32_t joint_classes = 0;
    std::string joint_activation;  // read only: the joint is always ReLU
    // CTC head.
    int32_t head_feat_in = 0;
    int32_t head_classes = 0;
    // Front end (the window and filterbank come from tensors).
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
    uint8_t center = 0;
    std::string mel_norm;
    float log_clamp_min = 1e-9f;
    float log_clamp_max = 1e9f;

    // Output classes of the active head; the last one is the blank.
    int32_t n_classes() const { return head_kind == HEAD_CTC ? head_classes : joint_classes; }
};

struct GigaamLayerWeights {
    ggml_tensor* norm_ff1_w = nullptr;
    ggml_tensor* norm_ff1_b = nullptr;
    ggml_tensor* ff1_w1 = nullptr;
    ggml_tensor* ff1_b1 = nullptr;
    ggml_tensor* ff1_w2 = nullptr;
    ggml_tensor* ff1_b2 = nullptr;
    ggml_tensor* norm_conv_w = nullptr;
    ggml_tensor* norm_conv_b = nullptr;
    ggml_tensor* pw1_w = nullptr;
    ggml_tensor* pw1_b = nullptr;
    ggml_tensor* dw_w = nullptr;
    ggml_tensor* dw_b = nullptr;
    ggml_tensor* conv_ln_w = nullptr;
    ggml_tensor* conv_ln_b = nullptr;
    ggml_tensor* pw2_w = nullptr;
    ggml_tensor* pw2_b = nullptr;
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* norm_attn_b = nullptr;
    ggml_tensor* q_w = nullptr;
    ggml_tensor* q_b = nullptr;
    ggml_tensor* k_w = nullptr;
    ggml_tensor* k_b = nullptr;
    ggml_tensor* v_w = nullptr;
    ggml_tensor* v_b = nullptr;
    ggml_tensor* out_w = nullptr;
    ggml_tensor* out_b = nullptr;
    ggml_tensor* norm_ff2_w = nullptr;
    ggml_tensor* norm_ff2_b = nullptr;
    ggml_tensor* ff2_w1 = nullptr;
    ggml_tensor* ff2_b1 = nullptr;
    ggml_tensor* ff2_w2 = nullptr;
    ggml_tensor* ff2_b2 = nullptr;
    ggml_tensor* norm_out_w = nullptr;
    ggml_tensor* norm_out_b = nullptr;
};

struct LstmTensors {
    ggml_tensor* wx = nullptr;
    ggml_tensor* wh = nullptr;
    ggml_tensor* bias = nullptr;
};

struct GigaamWeights {
    ggml_tensor* mel_filterbank = nullptr;
    ggml_tensor* window = nullptr;
    ggml_tensor* conv0_w = nullptr;
    ggml_tensor* conv0_b = nullptr;
    ggml_tensor* conv2_w = nullptr;
    ggml_tensor* conv2_b = nullptr;
    std::vector<GigaamLayerWeights> layers;
    ggml_tensor* pred_embed = nullptr;
    std::vector<LstmTensors> lstm;
    ggml_tensor* joint_enc_w = nullptr;
    ggml_tensor* joint_enc_b = nullptr;
    ggml_tensor* joint_pred_w = nullptr;
    ggml_tensor* joint_pred_b = nullptr;
    ggml_tensor* joint_out_w = nullptr;
    ggml_tensor* joint_out_b = nullptr;
    ggml_tensor* ctc_w = nullptr;
    ggml_tensor* ctc_b = nullptr;
};

struct HostLstm {
    std::vector<float> wx;    // 4H x H
    std::vector<float> wh;    // 4H x H
    std::vector<float> bias;  // 4H, gates i, f, g, o
};

// Row-major float copies of the decoder tensors.
struct HostDecoderWeights {
    std::vector<float> embed;  // vocab x H
    std::vector<HostLstm> lstm;
    std::vector<float> joint_enc_w;  // J x D
    std::vector<float> joint_enc_b;
    std::vector<float> joint_pred_w;  // J x H
    std::vector<float> joint_pred_b;
    std::vector<float> joint_out_w;  // V x J
    std::vector<float> joint_out_b;
    std::vector<float> ctc_w;  // V x D
    std::vector<float> ctc_b;
};

struct LogMelConfig {
    int32_t n_bins = 0;  // n_fft / 2 + 1
    int32_t n_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::vector<float> window;      // win_length values
    std::vector<float> filterbank;  // n_mels rows of n_bins values
};

struct GigaamModel : talvo_model {
    GigaamModel() = default;
    ~GigaamModel() override;

    const Tokenizer* tokenizer() const override { return &tok; }

    Tokenizer tok;
    GigaamHparams hparams;
    GigaamWeights weights;
    ggml_context* weight_ctx = nullptr;
    BackendChoice backends;
    ggml_backend_buffer_t weight_buffer = nullptr;
    LogMelConfig frontend;
    HostDecoderWeights host;
};

struct GigaamSession : talvo_session {
    void after_run() override { enc_out = nullptr; }

    ggml_tensor* enc_out = nullptr;  // "enc.out" of the last run's graph
    std::vector<float> mel;          // mel-major features (or the padded batch)
    std::vector<float> enc_host;     // "rnnt.encoded": frames x d_model per utterance
};

// The ArchDescriptor entries.
talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params, talvo_model** out);
talvo_status init_context(talvo_model* model, const talvo_session_params* params,
                          talvo_session** out);

// Load steps.
talvo_status read_hparams(const gguf_context* gguf, GigaamHparams& hp);
talvo_status build_weights(ggml_context* weights_ctx, const GigaamHparams& hp, GigaamWeights& w);
talvo_status convert_host_decoder(const GigaamWeights& w, const GigaamHparams& hp,
                                  HostDecoderWeights& host);
// Row-major float copy of a tensor; empty for a missing tensor or a type
// without a to-float routine.
void to_host_f32(const ggml_tensor* t, std::vector<float>& out);
void init_log_mel(LogMelConfig& cfg, const GigaamHparams& hp, const GigaamWeights& w);
void apply_model_defaults(GigaamModel& model);

}  // namespace talvo::gigaam
