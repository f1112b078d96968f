// parakeet model files: the hyper-parameters read from the stt.parakeet.* and
// stt.frontend.* keys, and the weight tensors bound from the file.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ggml.h"
#include "talvo.h"

struct gguf_context;

namespace talvo::parakeet {

inline constexpr const char* kLogName = "parakeet";

enum HeadKind : int32_t {
    HEAD_TDT = 0,
    HEAD_RNNT = 1,
    HEAD_CTC = 2,
};

enum AttentionStyle : int32_t {
    ATT_REGULAR = 0,
    ATT_CHUNKED_LIMITED = 1,
    ATT_CHUNKED_LIMITED_WITH_RC = 2,
};

enum ConvNormType : int32_t {
    CONV_NORM_BATCH = 0,
    CONV_NORM_LAYER = 1,
};

struct Hparams {
    int32_t head_kind = HEAD_TDT;
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;
    bool use_bias = false;
    bool xscaling = false;
    int32_t att_context_left = -1;
    int32_t att_context_right = -1;
    std::vector<std::pair<int32_t, int32_t>> att_context_size_choices;
    std::vector<int32_t> att_chunk_left_choices;
    std::vector<int32_t> att_chunk_chunk_choices;
    std::vector<int32_t> att_chunk_right_choices;
    int32_t att_context_style = ATT_REGULAR;
    int32_t conv_context_left = -1;
    int32_t conv_context_right = -1;
    int32_t conv_norm_type = CONV_NORM_BATCH;
    int32_t pre_encode_cache_size = 0;
    int32_t drop_extra_pre_encoded = 0;
    int32_t sampling_frames_first = 0;
    int32_t predictor_hidden = 0;
    int32_t predictor_layers = 0;
    int32_t predictor_vocab = 0;
    int32_t joint_hidden = 0;
    int32_t joint_extra_outputs = 0;
    std::string joint_activation;
    std::vector<int32_t> tdt_durations;
    int32_t max_symbols = 10;
    bool global_symbol_budget = false;
    bool kestrel_masking = false;
    bool has_vad_head = false;
    int32_t vad_hidden = 0;
    int32_t vad_context_kernel = 0;
    float speech_threshold = 0.5f;
    float min_speech_seconds = 0.1f;
    float min_gap_seconds = 0.1f;
    float max_segment_seconds = 30.0f;
    float min_segment_seconds = 1.0f;
    float min_pause_seconds = 0.2f;
    float scan_block_seconds = 120.0f;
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
    int32_t ctc_classes = 0;  // class count of head.ctc.weight (blank last), set by binding
    bool has_prompt = false;
    int32_t num_prompts = 0;
    int32_t prompt_hidden = 0;
    std::string prompt_field;
    std::string prompt_activation;
    std::vector<std::string> prompt_locales;
    std::vector<int32_t> prompt_indices;
    int32_t prompt_auto_id = -1;
    bool has_spk_kernels = false;
    std::string spk_kernel_type;
    std::vector<int32_t> spk_kernel_layers;
    bool add_bg_spk_kernel = false;
};

// One encoder layer's tensors. Bias slots stay NULL without use_bias, the
// running statistics with layer_norm; bn_scale/bn_shift are folded at load.
struct LayerTensors {
    ggml_tensor* norm_ff1_w = nullptr;
    ggml_tensor* norm_ff1_b = nullptr;
    ggml_tensor* ff1_w1 = nullptr;
    ggml_tensor* ff1_b1 = nullptr;
    ggml_tensor* ff1_w2 = nullptr;
    ggml_tensor* ff1_b2 = nullptr;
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
    ggml_tensor* pos_w = nullptr;
    ggml_tensor* pos_bias_u = nullptr;
    ggml_tensor* pos_bias_v = nullptr;
    ggml_tensor* norm_conv_w = nullptr;
    ggml_tensor* norm_conv_b = nullptr;
    ggml_tensor* pw1_w = nullptr;
    ggml_tensor* pw1_b = nullptr;
    ggml_tensor* dw_w = nullptr;
    ggml_tensor* dw_b = nullptr;
    ggml_tensor* pw2_w = nullptr;
    ggml_tensor* pw2_b = nullptr;
    ggml_tensor* bn_w = nullptr;  // conv.bn.weight: batch-norm gamma or conv layer-norm weight
    ggml_tensor* bn_b = nullptr;  // conv.bn.bias
    ggml_tensor* bn_mean = nullptr;
    ggml_tensor* bn_var = nullptr;
    ggml_tensor* bn_scale = nullptr;
    ggml_tensor* bn_shift = nullptr;
    ggml_tensor* norm_ff2_w = nullptr;
    ggml_tensor* norm_ff2_b = nullptr;
    ggml_tensor* ff2_w1 = nullptr;
    ggml_tensor* ff2_b1 = nullptr;
    ggml_tensor* ff2_w2 = nullptr;
    ggml_tensor* ff2_b2 = nullptr;
    ggml_tensor* norm_out_w = nullptr;
    ggml_tensor* norm_out_b = nullptr;
};

struct PredictorLayer {
    ggml_tensor* wx = nullptr;    // [P, 4P], gates i, f, c~, o
    ggml_tensor* wh = nullptr;    // [P, 4P]
    ggml_tensor* bias = nullptr;  // [4P]
};

struct SpeakerKernel {
    int32_t layer = 0;
    ggml_tensor* w0 = nullptr;  // [D, D]
    ggml_tensor* b0 = nullptr;
    ggml_tensor* w3 = nullptr;
    ggml_tensor* b3 = nullptr;
    bool background = false;
    ggml_tensor* bg_w0 = nullptr;
    ggml_tensor* bg_b0 = nullptr;
    ggml_tensor* bg_w3 = nullptr;
    ggml_tensor* bg_b3 = nullptr;
};

// Tensors of the weight context; those a model does not have stay NULL.
struct Weights {
    ggml_tensor* pre_conv0_w = nullptr;
    ggml_tensor* pre_conv0_b = nullptr;
    ggml_tensor* pre_conv2_w = nullptr;
    ggml_tensor* pre_conv2_b = nullptr;
    ggml_tensor* pre_conv3_w = nullptr;
    ggml_tensor* pre_conv3_b = nullptr;
    ggml_tensor* pre_conv5_w = nullptr;
    ggml_tensor* pre_conv5_b = nullptr;
    ggml_tensor* pre_conv6_w = nullptr;
    ggml_tensor* pre_conv6_b = nullptr;
    ggml_tensor* pre_out_w = nullptr;  // [C * Fo, D]
    ggml_tensor* pre_out_b = nullptr;
    std::vector<LayerTensors> layers;
    ggml_tensor* pred_embed = nullptr;  // [P, Vp]
    std::vector<PredictorLayer> pred_layers;
    ggml_tensor* joint_enc_w = nullptr;   // [D, J]
    ggml_tensor* joint_enc_b = nullptr;   // [J]
    ggml_tensor* joint_pred_w = nullptr;  // [P, J]
    ggml_tensor* joint_pred_b = nullptr;  // [J]
    ggml_tensor* joint_out_w = nullptr;   // [J, Vp + E]
    ggml_tensor* joint_out_b = nullptr;   // [Vp + E]
    ggml_tensor* ctc_w = nullptr;         // [1, D, V]
    ggml_tensor* ctc_b = nullptr;         // [V]
    ggml_tensor* prompt_w0 = nullptr;     // [D + Np, Hp]
    ggml_tensor* prompt_b0 = nullptr;
    ggml_tensor* prompt_w2 = nullptr;  // [Hp, D]
    ggml_tensor* prompt_b2 = nullptr;
    std::vector<SpeakerKernel> spk_kernels;
    ggml_tensor* vad_proj_w = nullptr;  // [1, D, Hv]
    ggml_tensor* vad_proj_b = nullptr;
    ggml_tensor* vad_ctx_w = nullptr;  // [Kv, Hv, Hv]
    ggml_tensor* vad_ctx_b = nullptr;
    ggml_tensor* vad_out_w = nullptr;  // [1, Hv, 1]
    ggml_tensor* vad_out_b = nullptr;
};

// Fills hp from the file's keys; 1 without a context, 4 (logged) on the first
// failing key or rule.
talvo_status read_hparams(const gguf_context* gguf, Hparams& hp);

// Absent key: empty list, 0. int32 array: its values. Another type: 4.
talvo_status read_int_list(const gguf_context* gguf, const char* key, std::vector<int32_t>& out);

// Binds and checks every tensor the hyper-parameters call for and sets
// hp.ctc_classes; 1 without a context, 4 on the first bad tensor.
talvo_status bind_tensors(ggml_context* weights, Hparams& hp, Weights& w);

// Binds and checks the twelve pre-encode tensors and every encoder layer's
// tensors, each looked up as prefix + name. With `missing_format` an absent
// tensor logs that format with the full name, otherwise check_tensors's
// message under log_name. 1 without a context, 4 on the first bad tensor.
talvo_status bind_encoder_tensors(ggml_context* weights, const Hparams& hp, const char* prefix,
                                  const char* log_name, Weights& w,
                                  const char* missing_format = nullptr);

// Frequency bins after the three stride-2 subsampling stages.
int32_t subsampled_freq_bins(const Hparams& hp);

}  // namespace talvo::parakeet
