// ecapa_tdnn: spoken-language identification with an ECAPA-TDNN network (log-mel
// front end, first TDNN, three SE-Res2 blocks, multi-layer feature aggregation,
// attentive statistics pooling, embedding and a two-layer classifier).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arch.h"
#include "audio/mel_frontend.h"
#include "backend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "label_table.h"
#include "model.h"
#include "session.h"
#include "talvo.h"

struct gguf_context;

namespace talvo::ecapa_tdnn {

inline constexpr const char* kLogName = "ecapa_tdnn";
inline constexpr const char* kDefaultVariant = "lang-id-voxlingua107-ecapa";
inline constexpr int kStages = 5;  // first conv, three SE-Res2 blocks, MFA
inline constexpr int kBlocks = 3;
inline constexpr int kRes2Scale = 8;
inline constexpr int kRes2Units = kRes2Scale - 1;

struct Hparams {
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t hop_length = 0;
    int32_t win_length = 0;
    int32_t num_mels = 0;
    std::string window;
    std::string pad_mode;
    float log_clamp_min = 0.0f;
    float top_db = 0.0f;
    std::string normalize;
    std::vector<int32_t> channels;      // stage 0, blocks 1..3, MFA
    std::vector<int32_t> kernel_sizes;  // per stage
    std::vector<int32_t> dilations;     // per stage
    int32_t res2net_scale = 0;
    int32_t se_channels = 0;
    int32_t attention_channels = 0;
    float asp_eps = 0.0f;
    int32_t embedding_dim = 0;
    int32_t classifier_hidden = 0;
    float classifier_leaky_slope = 0.0f;
    int32_t n_labels = 0;
};

// Batch norm is stored folded into a per-channel scale and shift.
struct ConvUnit {
    ggml_tensor* weight = nullptr;
    ggml_tensor* bias = nullptr;
    ggml_tensor* bn_scale = nullptr;
    ggml_tensor* bn_shift = nullptr;
};

struct Block {
    ConvUnit tdnn1;
    std::array<ConvUnit, kRes2Units> res2;
    ConvUnit tdnn2;
    ggml_tensor* se_c1_weight = nullptr;
    ggml_tensor* se_c1_bias = nullptr;
    ggml_tensor* se_c2_weight = nullptr;
    ggml_tensor* se_c2_bias = nullptr;
};

struct Weights {
    ggml_tensor* mel_filterbank = nullptr;
    ggml_tensor* conv0_weight = nullptr;         // [M, C, k0]
    ggml_tensor* conv0_weight_im2col = nullptr;  // [round_up(k0 M, 32), C], derived
    ggml_tensor* conv0_bias = nullptr;
    ggml_tensor* conv0_bn_scale = nullptr;
    ggml_tensor* conv0_bn_shift = nullptr;
    std::array<Block, kBlocks> blocks;
    std::array<ggml_tensor*, 3> mfa_weight{};
    ggml_tensor* mfa_bias = nullptr;
    ggml_tensor* mfa_bn_scale = nullptr;
    ggml_tensor* mfa_bn_shift = nullptr;
    ggml_tensor* asp_x_weight = nullptr;
    ggml_tensor* asp_mean_weight = nullptr;
    ggml_tensor* asp_std_weight = nullptr;
    ggml_tensor* asp_bias = nullptr;
    ggml_tensor* asp_bn_scale = nullptr;
    ggml_tensor* asp_bn_shift = nullptr;
    ggml_tensor* attn_weight = nullptr;
    ggml_tensor* attn_bias = nullptr;
    ggml_tensor* fc_weight = nullptr;
    ggml_tensor* fc_bias = nullptr;
    ggml_tensor* cls_l1_weight = nullptr;
    ggml_tensor* cls_l1_bias = nullptr;
    ggml_tensor* cls_out_weight = nullptr;
    ggml_tensor* cls_out_bias = nullptr;
};

struct Model : talvo_model {
    Model() = default;
    ~Model() override;

    Hparams hparams;
    Weights weights;
    ggml_context* weight_ctx = nullptr;
    ggml_backend_buffer_t weight_buffer = nullptr;
    BackendChoice backend;
    ggml_context* derived_ctx = nullptr;
    ggml_backend_buffer_t derived_buffer = nullptr;
    LabelTable labels;
    std::unique_ptr<MelFrontend> frontend;
};

struct Session : talvo_langid_session {
    std::vector<float> mel;         // band-major: M rows of T values
    std::vector<float> mel_frames;  // frame-major: T rows of M values
    std::vector<float> mel_im2col;  // T rows of round_up(k0 M, 32) values
    std::array<std::vector<int32_t>, kBlocks> reflect_idx;
};

struct LangIdGraph {
    ggml_cgraph* graph = nullptr;
    ggml_tensor* mel_im2col = nullptr;                // "fe.mel.im2col"
    std::array<ggml_tensor*, kBlocks> reflect_idx{};  // "reflect.idx.%d"
    ggml_tensor* chunk_ids = nullptr;                 // "res2.chunk_ids"
    ggml_tensor* logits = nullptr;                    // "cls.logits_raw"
    ggml_tensor* blk0_out = nullptr;
    ggml_tensor* blk1_tdnn1_out = nullptr;
    ggml_tensor* blk1_res2_out = nullptr;
    ggml_tensor* blk1_se_out = nullptr;
    std::array<ggml_tensor*, kBlocks> blk_out{};
    ggml_tensor* mfa_out = nullptr;
    ggml_tensor* attn_logits = nullptr;  // only while dumps are on
    ggml_tensor* asp_out = nullptr;
    ggml_tensor* emb = nullptr;
    ggml_tensor* cls_hidden = nullptr;
};

// Smallest multiple of 32 not below x.
inline int64_t round_up_32(int64_t x) { return (x + 31) / 32 * 32; }

// Width of the first convolution's im2col rows.
inline int64_t im2col_width(const Hparams& hp) {
    return round_up_32(static_cast<int64_t>(hp.kernel_sizes[0]) * hp.num_mels);
}

// Reflect padding of a stage: d (k - 1) / 2.
inline int64_t stage_pad(const Hparams& hp, int stage) {
    return static_cast<int64_t>(hp.dilations[stage]) * (hp.kernel_sizes[stage] - 1) / 2;
}

// ---- loading ----

talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params, talvo_model** out);
talvo_status read_hparams(const gguf_context* gguf, Hparams& hp);
talvo_status read_stage_array(const gguf_context* gguf, const char* key, std::vector<int32_t>& out);
talvo_status bind_weights(ggml_context* weights, const Hparams& hp, Weights& w);
talvo_status bind_unit(ggml_context* weights, const std::string& prefix, int64_t in, int64_t out,
                       ConvUnit& unit);
int retype_q8_0(ggml_context* weights);
talvo_status read_tensor_data(const LoadContext* ctx, const gguf_context* gguf,
                              ggml_context* weights);
// Dequantises Q8_0 blocks [block_begin, block_end) of src and writes them as
// F16 into dst (indexed like the whole tensor).
void widen_slice(const void* src, ggml_fp16_t* dst, int64_t block_begin, int64_t block_end);
talvo_status build_im2col_weight(Model* model);

// ---- identification ----

const LabelTable* labels(const talvo_model* model);
talvo_langid_session* create_session(const talvo_model* model);
talvo_status run(talvo_langid_session* session, const float* samples, int n_samples,
                 std::vector<float>* scores);
void im2col_mel(const Hparams& hp, const std::vector<float>& frames, int32_t T,
                std::vector<float>& out);
LangIdGraph build_graph(ggml_context* ctx, const Model& model, int32_t T);
ggml_tensor* tdnn_unit(ggml_context* ctx, const ConvUnit& unit, ggml_tensor* x);

extern const LangIdOps kLangIdOps;

}  // namespace talvo::ecapa_tdnn
