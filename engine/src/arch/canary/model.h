// canary: a FastConformer encoder and a Transformer decoder with
// cross-attention that recognises or translates speech, decoded greedily
// after a prompt naming the languages, the task and the output style.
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

struct gguf_context;

namespace talvo::canary {

inline constexpr const char* kLogName = "canary";
inline constexpr const char* kDefaultVariant = "canary";
// Prompt ids of a "canary2" prompt before the transcript prefix (one more with single_sp).
inline constexpr int32_t kCanary2PromptTokens = 9;

struct Hparams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;
    bool use_bias = false;
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_d_ff = 0;
    int32_t max_position = 0;
    int32_t vocab_size = 0;
    std::string activation;
    bool pre_ln = true;
    bool learn_positional_encodings = false;
    bool encoder_decoder_proj = false;
    bool single_sp = false;
    // Per-language sub-vocabularies: lang_codes[i] owns the ids
    // [lang_offsets[i], lang_offsets[i] + lang_sizes[i]).
    std::vector<std::string> lang_codes;
    std::vector<int32_t> lang_offsets;
    std::vector<int32_t> lang_sizes;
    int32_t eos_id = -1;
    std::string prompt_format;
    int32_t startoftranscript_id = -1;
    int32_t startofcontext_id = -1;
    int32_t endoftext_id = -1;
    int32_t pad_id = -1;
    int32_t nospeech_id = -1;
    int32_t pnc_id = -1;
    int32_t nopnc_id = -1;
    int32_t itn_id = -1;
    int32_t noitn_id = -1;
    int32_t timestamp_id = -1;
    int32_t notimestamp_id = -1;
    int32_t diarize_id = -1;
    int32_t nodiarize_id = -1;
    int32_t spkchange_id = -1;
    int32_t audioseparator_id = -1;
    int32_t transcribe_id = -1;
    int32_t translate_id = -1;
    // Language codes with a prompt token, and those tokens, index for index.
    std::vector<std::string> lang_names;
    std::vector<int32_t> lang_ids;
    std::vector<std::string> translation_pairs;
    std::string fe_type;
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
    std::string pad_mode;
};

using EncoderLayer = encdec::EncoderLayer;
using EncoderGraph = encdec::EncoderGraph;

struct Weights {
    conformer::PreEncodeWeights pre;
    std::vector<EncoderLayer> layers;
    ggml_tensor* enc_proj_w = nullptr;  // only with encoder_decoder_proj
    ggml_tensor* enc_proj_b = nullptr;
    encdec::DecoderWeights decoder;  // its own head "dec.head.*"
};

// The weight storage, backends and front end are the shared encdec::ModelParts.
struct CanaryModel : talvo_model, encdec::ModelParts {
    const Tokenizer* tokenizer() const override { return &tok; }

    Tokenizer tok;
    Hparams hparams;
    Weights weights;
};

struct CanarySession : encdec::Session {};

// ArchDescriptor entries.
talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params, talvo_model** out);
talvo_status init_context(talvo_model* model, const talvo_session_params* params,
                          talvo_session** out);
talvo_status run(talvo_session* session, const float* samples, int n_samples,
                 const talvo_run_params* params);
talvo_status validate_run_params(talvo_session* session, const talvo_run_params* params);
// Several utterances: decoded together on GPU-class devices, else one by one.
talvo_status run_batch(talvo_session* session, const float* const* samples, const int* n_samples,
                       int n_items, const talvo_run_params* params);
talvo_status run_batch_serial(talvo_session* session, const float* const* samples,
                              const int* n_samples, int n_items, const talvo_run_params* params);
// One utterance's encoder pass to the host ([dec_d_model x t_enc] floats).
talvo_status encode_one_to_host(CanarySession& session, const CanaryModel& model,
                                const std::vector<float>& mel, int32_t frames,
                                std::vector<float>& out, int32_t& t_enc, int64_t& encode_us);

// Load steps.
talvo_status read_required_special_id(const gguf_context* gguf, const char* key, int32_t& out);
talvo_status read_optional_special_id(const gguf_context* gguf, const char* key, int32_t& out);
talvo_status read_hparams(const gguf_context* gguf, Hparams& hp);
talvo_status bind_weights(ggml_context* weights, const Hparams& hp, Weights& w);
talvo_status fuse_batch_norm(CanaryModel& model);
talvo_status promote_pointwise_weights(CanaryModel& model);
uint64_t compute_max_audio_ms(const Hparams& hp);
void set_capability_defaults(CanaryModel& model);
SpectrogramConfig frontend_config(const Hparams& hp);

encdec::DecoderSpec decoder_spec(const CanaryModel& model);
encdec::EncoderDims encoder_dims(const Hparams& hp);

// Prompts (host code).
struct RunLanguages {
    std::string source;
    std::string target;
    const char* task = "asr";  // "asr" or "translate"
    bool pnc = true;           // punctuation and capitalisation asked for
};
RunLanguages run_languages(const talvo_run_params* params);
int32_t lang_token_id(const Hparams& hp, const char* code);
bool pair_advertised(const Hparams& hp, const char* source, const char* target);
std::vector<int32_t> build_prompt_canary(const Hparams& hp, int32_t source_id, int32_t target_id,
                                         const char* task, bool pnc);
std::vector<int32_t> build_prompt_canary2(const CanaryModel& model, const Hparams& hp,
                                          int32_t source_id, int32_t target_id, bool pnc,
                                          const std::vector<int32_t>& prefix);
talvo_status tokenize_prefix(const CanaryModel& model, const char* prefix, const char* language,
                             std::vector<int32_t>& out);
// The run's transcript prefix, or NULL when the record has none.
const char* transcript_prefix(const talvo_run_params* params);
// Positions the decoder may use: max_position (1024 when unset), or the
// session's n_ctx when that is smaller.
int32_t decoder_context(const Hparams& hp, int32_t n_ctx);

// Graphs.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 int n_mel_frames, int32_t attn_kv_type, bool flash,
                                 const char* device);

// Run pieces.
int32_t encoder_length(int32_t n_frames, int32_t subsampling_factor);
bool reset_graph_context(CanarySession& session, size_t graph_nodes);
int32_t token_budget(int32_t t_enc, double frame_ms, int32_t cap, int32_t n_prompt);
// The text of the generated tokens: unknown and control pieces dropped
// unless bit 0 of the run's keep_special_tokens is set, one leading space off.
std::string transcript_text(const CanaryModel& model, const talvo_run_params* params,
                            const std::vector<int32_t>& tokens);
void store_result(CanarySession& session, const CanaryModel& model, const talvo_run_params* params,
                  const std::vector<int32_t>& prefix, const std::vector<int32_t>& tokens);

}  // namespace talvo::canary
