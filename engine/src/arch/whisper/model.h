// whisper model class: hyper-parameters, weight tables, the load sequence and
// the helpers the legacy reader shares with it.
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
#include "talvo.h"
#include "text/tokenizer.h"

struct gguf_context;

namespace talvo::whisper {

inline constexpr const char* kLogName = "whisper";

// Language codes by position; legacy files name their language tokens by it.
inline constexpr int kNumLanguageCodes = 100;
extern const char* const kLanguageCodes[kNumLanguageCodes];

// Integers are signed 32-bit: a u32 above INT32_MAX reads as negative.
struct Hparams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0;
    int32_t enc_max_source_positions = 0;
    std::string enc_activation;
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_ffn_dim = 0;
    int32_t dec_max_target_positions = 0;
    int32_t dec_vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = true;
    bool scale_embedding = false;
    int32_t decoder_start_token_id = -1;
    int32_t no_timestamps_token_id = -1;
    int32_t sot_token_id = -1;
    int32_t transcribe_token_id = -1;
    int32_t translate_token_id = -1;
    int32_t prev_sot_token_id = -1;
    std::vector<int32_t> suppress_tokens;
    std::vector<int32_t> begin_suppress_tokens;
    std::string fe_type;
    int32_t fe_num_mels = 0;
    int32_t fe_sample_rate = 0;
    int32_t fe_n_fft = 0;
    int32_t fe_win_length = 0;
    int32_t fe_hop_length = 0;
    std::string fe_window;
    std::string fe_normalize;
    float fe_dither = 0.0f;
    float fe_pre_emphasis = 0.0f;
    float fe_f_min = 0.0f;
    float fe_f_max = 8000.0f;
    std::string fe_pad_mode = "reflect";
    bool fe_center = true;
    std::string fe_mel_norm = "slaney";
    int32_t fe_chunk_length = 0;
    int32_t fe_n_samples = 0;
    int32_t fe_nb_max_frames = 0;
    bool cap_lang_detect = false;
    bool cap_translate = false;
    bool cap_timestamps = false;
};

// No k bias: whisper's key projections have none.
struct EncoderLayerWeights {
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* norm_attn_b = nullptr;
    ggml_tensor* attn_q_w = nullptr;
    ggml_tensor* attn_q_b = nullptr;
    ggml_tensor* attn_k_w = nullptr;
    ggml_tensor* attn_v_w = nullptr;
    ggml_tensor* attn_v_b = nullptr;
    ggml_tensor* attn_out_w = nullptr;
    ggml_tensor* attn_out_b = nullptr;
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* norm_ffn_b = nullptr;
    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;
};

struct DecoderLayerWeights {
    ggml_tensor* norm_self_w = nullptr;
    ggml_tensor* norm_self_b = nullptr;
    ggml_tensor* self_q_w = nullptr;
    ggml_tensor* self_q_b = nullptr;
    ggml_tensor* self_k_w = nullptr;
    ggml_tensor* self_v_w = nullptr;
    ggml_tensor* self_v_b = nullptr;
    ggml_tensor* self_out_w = nullptr;
    ggml_tensor* self_out_b = nullptr;
    ggml_tensor* norm_cross_w = nullptr;
    ggml_tensor* norm_cross_b = nullptr;
    ggml_tensor* cross_q_w = nullptr;
    ggml_tensor* cross_q_b = nullptr;
    ggml_tensor* cross_k_w = nullptr;
    ggml_tensor* cross_v_w = nullptr;
    ggml_tensor* cross_v_b = nullptr;
    ggml_tensor* cross_out_w = nullptr;
    ggml_tensor* cross_out_b = nullptr;
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* norm_ffn_b = nullptr;
    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;
};

struct Weights {
    ggml_tensor* mel_filterbank = nullptr;
    ggml_tensor* window = nullptr;
    ggml_tensor* conv0_w = nullptr;
    ggml_tensor* conv0_b = nullptr;
    ggml_tensor* conv1_w = nullptr;
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* enc_pos_emb = nullptr;
    ggml_tensor* enc_final_norm_w = nullptr;
    ggml_tensor* enc_final_norm_b = nullptr;
    std::vector<EncoderLayerWeights> enc_layers;
    ggml_tensor* token_embd = nullptr;
    ggml_tensor* dec_pos_emb = nullptr;
    ggml_tensor* dec_final_norm_w = nullptr;
    ggml_tensor* dec_final_norm_b = nullptr;
    std::vector<DecoderLayerWeights> dec_layers;
};

struct WhisperModel : talvo_model {
    WhisperModel() = default;
    ~WhisperModel() override;

    const Tokenizer* tokenizer() const override { return &tok; }

    Tokenizer tok;
    Hparams hparams;
    Weights weights;
    ggml_context* weight_ctx = nullptr;  // metadata of every tensor in the file
    BackendChoice backend;
    ggml_backend_buffer_t weight_buffer = nullptr;
    std::vector<std::string> language_codes;  // the model's languages, empty codes skipped
    std::vector<int32_t> language_token_ids;  // "<|code|>" ids; only when detection is on
    std::unique_ptr<MelFrontend> frontend;
};

// The ArchDescriptor entries built so far.
talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params, talvo_model** out);
// One recording to text, segments and raw text (run.cpp).
talvo_status run(talvo_session* session, const float* samples, int n_samples,
                 const talvo_run_params* params);

// Reads and validates every key of Hparams (1 without a context, else 0 or 4).
talvo_status read_hparams(const gguf_context* g, Hparams& hp);

// Optional keys of one exact type: absent leaves `out` alone, a value is
// stored, another type gives 4 after the family's message. A u32 above
// INT32_MAX is stored as -1 (absent).
talvo_status read_optional_u32(const gguf_context* g, const char* key, int32_t& out);
talvo_status read_optional_f32(const gguf_context* g, const char* key, float& out);
talvo_status read_optional_i32_array(const gguf_context* g, const char* key,
                                     std::vector<int32_t>& out);

// Builds the model's front end from the hyper-parameters and the two side
// tables (moved in). Empty tables build nothing: such a file fails binding.
talvo_status build_frontend(const Hparams& hp, std::vector<float>&& filterbank,
                            std::vector<float>&& window, std::unique_ptr<MelFrontend>& slot);

// Looks up every catalogue tensor in order (1 without a context, else 0 or 4).
talvo_status bind_weights(ggml_context* weight_ctx, const Hparams& hp, Weights& w);

void set_capability_defaults(WhisperModel& model);

// Refuses special ids the decoder would index outside the vocabulary (4).
talvo_status check_special_ids(const WhisperModel& model);

// The end-of-text id the runs use: the tokenizer's eos, or 50257.
int32_t eot_id(const WhisperModel& model);
// The start-of-previous-text id: prev_sot_token_id, or "<|startofprev|>".
int32_t prev_sot_id(const WhisperModel& model);

}  // namespace talvo::whisper
