// moss: speech recognition with speaker attribution. An audio encoder (two
// convolutions, pre-norm transformer layers) over 30-s chunks, an adaptor that
// merges frames into the decoder's width, a prompt from the model file with
// audio placeholders and decimal time markers, and a causal-LM decoder whose
// transcript carries speaker tags and time markers (see transcript.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/moss/transcript.h"
#include "audio/mel_frontend.h"
#include "audio_llm/load.h"
#include "backend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graph/causal_lm.h"
#include "graph/causal_lm_batch_graph.h"
#include "graph/prenorm.h"
#include "model.h"
#include "session.h"
#include "talvo.h"
#include "text/tokenizer.h"

struct gguf_context;

namespace talvo::moss {

inline constexpr const char* kLogName = "moss";
inline constexpr const char* kRunTag = "moss run";
inline constexpr const char* kDefaultVariant = "moss-transcribe-diarize";
inline constexpr int32_t kInitialKv = 2048;
inline constexpr int32_t kOutputReserve = 256;
inline constexpr size_t kEncoderGraphSize = 8192;
inline constexpr size_t kAdaptorGraphSize = 2048;
inline constexpr size_t kPrefillGraphSize = 16384;
inline constexpr size_t kStepGraphSize = 8192;
inline constexpr size_t kSchedulerGraphSize = 16384;
// Bound on audio_tokens_per_second: keeps the marker arithmetic in range.
inline constexpr double kMaxTokensPerSecond = 1e6;

struct Hparams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    int32_t num_mel_bins = 0;
    int32_t max_source_positions = 0;
    std::string enc_activation;
    int32_t adaptor_input_dim = 0;
    int32_t merge = 0;
    int32_t dec_n_layers = 0;
    int32_t dec_hidden = 0;
    int32_t dec_intermediate = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    std::string dec_hidden_act;
    float rms_norm_eps = 0.0f;
    float rope_theta = 0.0f;
    int32_t max_positions = 0;
    uint8_t tie_word_embeddings = 1;
    int32_t vocab_size = 0;
    int32_t audio_token_id = -1;
    float audio_tokens_per_second = 0.0f;
    int32_t time_marker_every_seconds = 0;
    uint8_t enable_time_marker = 1;
    std::vector<int32_t> prompt_prefix_tokens;
    std::vector<int32_t> prompt_suffix_tokens;
    std::vector<int32_t> digit_tokens;
    std::string prompt_instruction;
    std::vector<int32_t> instruction_head_tokens;
    std::vector<int32_t> instruction_tail_tokens;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t n_tokenizer_pieces = 0;
    audio_llm::FrontendKeys frontend;  // the stt.frontend.* block
};

// norm_attn w/b, q w/b, k w (no bias), v w/b, out w/b, norm_ffn w/b, fc1 w/b,
// fc2 w/b; k_b stays null.
using EncoderLayer = prenorm::LayerWeights;

struct DecoderLayer {
    ggml_tensor* norm_attn = nullptr;
    ggml_tensor* norm_ffn = nullptr;
    ggml_tensor* q = nullptr;
    ggml_tensor* k = nullptr;
    ggml_tensor* v = nullptr;
    ggml_tensor* o = nullptr;
    ggml_tensor* q_norm = nullptr;
    ggml_tensor* k_norm = nullptr;
    ggml_tensor* gate = nullptr;
    ggml_tensor* up = nullptr;
    ggml_tensor* down = nullptr;
    ggml_tensor* gate_up = nullptr;  // packed at load
};

struct Weights {
    ggml_tensor* conv0_w = nullptr;
    ggml_tensor* conv0_b = nullptr;
    ggml_tensor* conv1_w = nullptr;
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* pos_emb = nullptr;
    ggml_tensor* final_norm_w = nullptr;
    ggml_tensor* final_norm_b = nullptr;
    std::vector<EncoderLayer> enc_layers;
    ggml_tensor* adaptor_fc1_w = nullptr;
    ggml_tensor* adaptor_fc1_b = nullptr;
    ggml_tensor* adaptor_fc2_w = nullptr;
    ggml_tensor* adaptor_fc2_b = nullptr;
    ggml_tensor* adaptor_norm_w = nullptr;
    ggml_tensor* adaptor_norm_b = nullptr;
    ggml_tensor* token_embd = nullptr;
    std::vector<DecoderLayer> dec_layers;
    ggml_tensor* output_norm = nullptr;
};

struct MossModel : talvo_model {
    MossModel() = default;
    ~MossModel() override;

    const Tokenizer* tokenizer() const override { return &tok; }

    Tokenizer tok;
    Hparams hparams;
    Weights weights;
    ggml_context* weight_ctx = nullptr;
    BackendChoice backends;
    ggml_backend_buffer_t weight_buffer = nullptr;
    causal_lm::PackedWeights packed;
    std::unique_ptr<MelFrontend> frontend;
    std::string chat_template;  // kept as text, never interpreted
};

struct MossSession : talvo_session {
    ~MossSession() override;

    causal_lm::KvCache kv;
    causal_lm::KvCache kv_batched;
    int32_t kv_batched_n = 0;
    int32_t kv_batched_n_kv = 0;
    std::vector<float> mel;
    std::vector<float> audio_embd;
    bool encoder_flash = true;
    bool decoder_flash = true;
};

// ---- loading ----
talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params, talvo_model** out);
talvo_status init_context(talvo_model* model, const talvo_session_params* params,
                          talvo_session** out);
void set_capability_defaults(MossModel& model);
// Keys in table order, then the checks; the first failure wins.
talvo_status read_hparams(const gguf_context* g, Hparams& hp);
// A required non-empty i32 array: 0, or 4 after its message.
talvo_status read_token_list(const gguf_context* g, const char* key, std::vector<int32_t>& out);
// Absent keeps the value; another type than u32 gives 4.
talvo_status read_optional_u32(const gguf_context* g, const char* key, int32_t& out);
talvo_status build_weights(ggml_context* ctx, const Hparams& hp, Weights& w);
// head + encode(instruction) + tail reproduces the prompt suffix exactly.
bool instruction_matches_suffix(const MossModel& model);

// ---- graphs ----
struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;
    ggml_tensor* out = nullptr;
    ggml_tensor* pos_add = nullptr;
    ggml_tensor* block0 = nullptr;
    ggml_tensor* block_last = nullptr;
    ggml_tensor* ln_post = nullptr;
    ggml_cgraph* graph = nullptr;
};

struct AdaptorGraph {
    ggml_tensor* input = nullptr;
    ggml_tensor* output = nullptr;
    ggml_tensor* merge_out = nullptr;
    ggml_tensor* adaptor_out = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t T_out = 0;
};

struct PrefillGraph {
    ggml_tensor* input_ids = nullptr;
    ggml_tensor* audio_dense = nullptr;
    ggml_tensor* keep_mask = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* attn_mask = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_tensor* token_emb = nullptr;
    ggml_tensor* audio_injected = nullptr;
    ggml_tensor* block0 = nullptr;
    ggml_tensor* block_last = nullptr;
    ggml_tensor* out_before_head = nullptr;
    ggml_tensor* logits_raw = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t T_prompt = 0;
};

struct ChunkGraph {
    ggml_tensor* input_ids = nullptr;
    ggml_tensor* audio_dense = nullptr;
    ggml_tensor* keep_mask = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* kv_rows = nullptr;
    ggml_tensor* attn_mask = nullptr;
    ggml_tensor* logits = nullptr;  // last chunk only
    ggml_cgraph* graph = nullptr;
    int32_t T_chunk = 0;
    int32_t n_kv = 0;
};

struct StepGraph {
    ggml_tensor* input_id = nullptr;
    ggml_tensor* position = nullptr;
    ggml_tensor* kv_row = nullptr;
    ggml_tensor* mask = nullptr;
    ggml_tensor* argmax = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_kv = 0;
};

// Replaces the session's graph context by a metadata-only one that holds a
// graph of `graph_size` nodes; 7 (after the message when given) on failure.
talvo_status new_graph_context(MossSession& s, size_t graph_size,
                               const char* failure_message = nullptr);
// Makes the session's scheduler over the model's backends when missing; 8 on failure.
talvo_status ensure_scheduler(MossSession& s, const MossModel& m);

causal_lm::AttnParams attn_params(const Hparams& hp);
causal_lm::LayerWeights decoder_layer_weights(const DecoderLayer& l);

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 int32_t n_frames, bool flash);
AdaptorGraph build_adaptor_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 int32_t T_trim);
PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 causal_lm::KvCache& kv, int32_t T_prompt, bool flash,
                                 bool last_only);
ChunkGraph build_chunk_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                             causal_lm::KvCache& kv, int32_t T_chunk, int32_t n_kv, bool flash,
                             bool is_last);
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                           causal_lm::KvCache& kv, int32_t n_kv, bool flash);

// ---- audio encoding and prompt ----
talvo_status encode_audio(MossSession& s, const MossModel& m, const float* samples, int n,
                          bool dumps_allowed, std::vector<float>& audio_embd, int32_t& T_enc,
                          int64_t& mel_us, int64_t& encode_us);
// ceil(count / (2 x hop x merge)); 0 when count <= 0 or the divisor < 1.
int32_t audio_token_count(int64_t n_samples, const Hparams& hp);
void append_audio_tokens(const Hparams& hp, int32_t k, std::vector<int32_t>& segment,
                         std::vector<int32_t>& placeholders);
void audio_segment(const Hparams& hp, int32_t T, std::vector<int32_t>& segment,
                   std::vector<int32_t>& placeholders);
void build_prompt(const Hparams& hp, int32_t T_enc, std::vector<int32_t>& prompt,
                  std::vector<int32_t>& audio_positions,
                  const std::vector<int32_t>* replacement_suffix);
talvo_status vocabulary_suffix(const MossModel& m, const talvo_run_params* params, int32_t budget,
                               std::vector<int32_t>& suffix, int32_t& n_context_tokens);
void injection_inputs(int32_t dec_hidden, int32_t T_prompt, const std::vector<float>& audio_embd,
                      const std::vector<int32_t>& audio_positions, std::vector<float>& dense,
                      std::vector<float>& keep);

// ---- run ----
// Tokens the decode may produce: min(max(2 T_enc, 128) + 128, ctx_limit - T_prompt), >= 0.
int32_t max_new_tokens(int32_t T_enc, int32_t ctx_limit, int32_t T_prompt);
// The power of two >= need from 1024, at most the capacity.
int32_t step_width(int64_t need, int32_t capacity);

struct OpProfile {
    int64_t us[101] = {};
    int64_t count[101] = {};
    int64_t t_start = 0;
};
bool op_profile_callback(ggml_tensor* t, bool ask, void* user_data);
void print_op_profile(const char* phase, const OpProfile& p);

talvo_status run(talvo_session* session, const float* samples, int n_samples,
                 const talvo_run_params* params);
talvo_status chunked_prefill(MossSession& s, const MossModel& m, const std::vector<int32_t>& prompt,
                             const std::vector<float>& dense, const std::vector<float>& keep,
                             int32_t chunk, std::vector<float>& logits);

// ---- batch ----
causal_lm::BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const Weights& w,
                                                           const Hparams& hp,
                                                           causal_lm::KvCache& kv, int32_t T_max,
                                                           int32_t n_batch, bool decoder_flash);
causal_lm::BatchedStepBody build_step_graph_batched(ggml_context* ctx, const Weights& w,
                                                    const Hparams& hp, causal_lm::KvCache& kv,
                                                    int32_t n_kv, int32_t n_batch,
                                                    bool decoder_flash);
// A batch record from the decoded text: the parsed transcript with the
// run's output switches (no tokens, language or stage times).
void batch_item_result(const talvo_run_params* params, const std::string& text, int64_t duration_ms,
                       BatchResult& r);
talvo_status run_batch(talvo_session* session, const float* const* samples, const int* n_samples,
                       int n_items, const talvo_run_params* params);
talvo_status run_batch_serial(talvo_session* session, const float* const* samples,
                              const int* n_samples, int n_items, const talvo_run_params* params);

}  // namespace talvo::moss
