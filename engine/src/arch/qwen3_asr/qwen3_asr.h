// qwen3_asr: an audio encoder (stride-2 convolutions per chunk, pre-norm
// transformer layers, a two-layer projector) whose embeddings replace the
// audio placeholders of a ChatML prompt, continued greedily by a Qwen3-style
// causal-LM decoder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arch.h"
#include "audio/mel_frontend.h"
#include "audio_llm/batch.h"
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

// A forward declaration is enough, because only pointers to it cross this header.
struct gguf_context;

namespace talvo::qwen3_asr {

// The name passed to every key reader and binder, and so it prefixes their log messages.
inline constexpr const char* kLogName = "qwen3_asr";
inline constexpr const char* kRunTag = "qwen3_asr run";
// The variant used when the load context gives none.
inline constexpr const char* kDefaultVariant = "qwen3-asr";
// The KV cache size, in positions, that init_context asks for.
inline constexpr int32_t kInitialKv = 2048;
inline constexpr int32_t kFixedPromptIds = 15;
// The prompt reserve passed to set_decoder_sizing along with max_positions.
inline constexpr int32_t kPromptReserve = 48;
// check_hparams rejects any n_window above this value.
inline constexpr int32_t kMaxWindow = 1 << 16;  // frames of half a chunk

// read_hparams fills these fields from the stt.qwen3_asr.* keys, then check_hparams validates
// them. load later fills bos_id, eos_id and n_tokenizer_pieces from the tokenizer.
struct Hparams {
    int32_t enc_n_layers = 0;
    // Must divide by enc_n_heads and be at least 4, the minimum the position table needs.
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    // Must equal frontend.num_mels, and also sets the conv_out width through conv_freq_bins.
    int32_t num_mel_bins = 0;
    int32_t downsample_hidden = 0;
    // Must equal dec_hidden, because audio embeddings are placed straight into the decoder's input
    // rows.
    int32_t output_dim = 0;
    int32_t max_source_positions = 0;  // read, steers nothing
    int32_t n_window = 0;
    int32_t n_window_infer = 0;  // read, steers nothing
    int32_t conv_chunksize = 0;  // read, steers nothing
    std::string enc_activation;
    int32_t dec_n_layers = 0;
    int32_t dec_hidden = 0;
    int32_t dec_intermediate = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    // Twice the MRoPE section sum, up to truncation: check_hparams requires t+h+w == dec_head_dim
    // / 2.
    int32_t dec_head_dim = 0;
    std::string dec_hidden_act;
    float rms_norm_eps = 0.0f;
    float rope_theta = 0.0f;
    int32_t mrope_section_t = 0;
    int32_t mrope_section_h = 0;
    int32_t mrope_section_w = 0;
    // Defaults to 1 like its optional key. load rejects 0.
    uint8_t mrope_interleaved = 1;
    int32_t max_positions = 0;
    // Defaults to 1 like its optional key. load rejects 0.
    uint8_t tie_word_embeddings = 1;
    int32_t vocab_size = 0;
    // This and the two ids after it hold -1 until read, and load checks them against vocab_size.
    int32_t audio_token_id = -1;
    int32_t audio_start_token_id = -1;
    int32_t audio_end_token_id = -1;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t n_tokenizer_pieces = 0;
    audio_llm::FrontendKeys frontend;  // the stt.frontend.* block
};

// norm_attn w/b, q w/b, k w/b, v w/b, out w/b, norm_ffn w/b, fc1 w/b, fc2 w/b.
using EncoderLayer = prenorm::LayerWeights;

// bind_decoder_layers fills these fields. load fails if a layer's gate and up tensors have
// different types.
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

// Filled by build_weights in declaration order. Shapes follow Hparams: convolutions over C
// channels, encoder width D, projection output O, and decoder width H over vocabulary V.
struct Weights {
    ggml_tensor* conv0_w = nullptr;
    ggml_tensor* conv0_b = nullptr;
    ggml_tensor* conv1_w = nullptr;
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* conv2_w = nullptr;
    ggml_tensor* conv2_b = nullptr;
    // Bound as {C × F, D}, where F is conv_freq_bins(num_mel_bins).
    ggml_tensor* conv_out_w = nullptr;
    std::vector<EncoderLayer> enc_layers;
    ggml_tensor* ln_post_w = nullptr;
    ggml_tensor* ln_post_b = nullptr;
    ggml_tensor* proj1_w = nullptr;
    ggml_tensor* proj1_b = nullptr;
    ggml_tensor* proj2_w = nullptr;
    ggml_tensor* proj2_b = nullptr;
    // Bound as [H, V]. Since tied embeddings are required, no separate output matrix exists.
    ggml_tensor* token_embd = nullptr;
    std::vector<DecoderLayer> dec_layers;
    ggml_tensor* output_norm = nullptr;
};

// load resolves these ids from six tokenizer pieces, and a failed lookup stops the load, so a
// loaded model has no field still at -1.
struct ChatIds {
    int32_t im_start = -1;
    int32_t im_end = -1;
    int32_t newline = -1;  // "Ċ", the byte-level piece of a line feed
    int32_t system = -1;
    int32_t user = -1;
    int32_t assistant = -1;
};

// Owns the weight context, buffer, packed weights and backends, and its destructor releases them.
struct QwenAsrModel : talvo_model {
    QwenAsrModel() = default;
    ~QwenAsrModel() override;

    // The pointer is valid only as long as the model is alive.
    const Tokenizer* tokenizer() const override { return &tok; }

    Tokenizer tok;
    Hparams hparams;
    Weights weights;
    ggml_context* weight_ctx = nullptr;
    BackendChoice backends;
    ggml_backend_buffer_t weight_buffer = nullptr;
    causal_lm::PackedWeights packed;
    // Built by build_log_mel_frontend from the stt.frontend.* keys.
    std::unique_ptr<MelFrontend> frontend;
    std::string chat_template;  // kept as text, never interpreted
    ChatIds chat;
};

// One per init_context call. It holds both KV caches and the session's scratch for features and
// audio embeddings.
struct QwenAsrSession : talvo_session {
    ~QwenAsrSession() override;

    causal_lm::KvCache kv;
    // Kept apart from kv and freed with it in the destructor.
    causal_lm::KvCache kv_batched;
    int32_t kv_batched_n = 0;
    int32_t kv_batched_n_kv = 0;
    std::vector<float> mel;
    std::vector<float> audio_embd;
    // Defaults: plain attention in the encoder, flash attention in the decoder. Both are passed to
    // the graph builders as flags.
    bool encoder_flash = false;
    bool decoder_flash = true;
};

// ---- loading ----
talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params, talvo_model** out);
// Creates a session through audio_llm::init_session with a kInitialKv-position cache.
talvo_status init_context(talvo_model* model, const talvo_session_params* params,
                          talvo_session** out);
// Sets a 16000 Hz sample rate, no timestamps or translation, and an empty language list, and adds
// the vocabulary and context-prompt features.
void set_capability_defaults(QwenAsrModel& model);
// Keys in table order, then the checks; the first failure wins.
talvo_status read_hparams(const gguf_context* g, Hparams& hp);
// Returns TALVO_STATUS_INVALID_ARGUMENT for a null context, and TALVO_STATUS_GGUF_LOAD_ERROR, or
// the decoder binder's status, for any missing or misshapen tensor.
talvo_status build_weights(ggml_context* ctx, const Hparams& hp, Weights& w);
// Mel bins left after three stride-2 convolutions (halved rounding up).
int32_t conv_freq_bins(int32_t num_mel_bins);

// ---- graphs ----
struct ChunkPlan {
    int32_t n_frames = 0;
    int32_t chunk_len = 0;
    int32_t n_chunks = 0;
    int32_t last_len = 0;
    int32_t tokens_per_chunk = 0;
    int32_t last_tokens = 0;
    int32_t padded_tokens = 0;
    int32_t valid_tokens = 0;
};

struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;
    ggml_tensor* pos_in = nullptr;
    ggml_tensor* mask_in = nullptr;
    ggml_tensor* out = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_tensor* subsample = nullptr;
    ggml_tensor* pos_add = nullptr;
    ggml_tensor* block0 = nullptr;
    ggml_tensor* block_last = nullptr;
    ggml_tensor* ln_post = nullptr;
    ggml_tensor* proj = nullptr;
    ChunkPlan plan;
};

struct PrefillGraph {
    ggml_tensor* ids_in = nullptr;
    ggml_tensor* audio_in = nullptr;
    ggml_tensor* pos_in = nullptr;
    ggml_tensor* mask_in = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_tensor* token_emb = nullptr;
    ggml_tensor* injected = nullptr;
    ggml_tensor* block0 = nullptr;
    ggml_tensor* block_last = nullptr;
    ggml_tensor* before_head = nullptr;
    int32_t t_prompt = 0;
    int32_t n_audio = 0;
    int32_t prefix_len = 0;
    int32_t suffix_len = 0;
};

struct StepGraph {
    ggml_tensor* id_in = nullptr;
    ggml_tensor* pos_in = nullptr;
    ggml_tensor* row_in = nullptr;
    ggml_tensor* mask_in = nullptr;
    ggml_tensor* argmax = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_kv = 0;
};

inline constexpr size_t kEncoderGraphSize = 8192;
inline constexpr size_t kPrefillGraphSize = 16384;
inline constexpr size_t kStepGraphSize = 8192;

// The plan depends only on the frame count and hparams. pack_mel_chunks, encoder_mask and
// build_encoder_graph all read the same plan.
ChunkPlan chunk_plan(int32_t n_frames, const Hparams& hp);
void pack_mel_chunks(const float* mel, int32_t n_mels, int32_t n_frames, const ChunkPlan& plan,
                     std::vector<float>& out);
// check_hparams requires dim to be at least 4 so that the table's dim / 2 - 1 divisor is never
// zero.
std::vector<float> sinusoid_table(int32_t dim, int32_t count, double base = 10000.0);
std::vector<float> encoder_mask(const ChunkPlan& plan);
causal_lm::AttnParams attn_params(const Hparams& hp);
causal_lm::LayerWeights decoder_layer_weights(const DecoderLayer& l);

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 const ChunkPlan& plan, bool encoder_flash);
ggml_tensor* encoder_layer(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask,
                           const EncoderLayer& l, int32_t d_model, int32_t n_heads,
                           bool encoder_flash);
// Every recording padded to n_chunks_max chunks (recording-major planes), one
// key mask [T_u, T_u] per recording; out [O, T_u, n_batch].
struct EncoderGraphBatched {
    // The input shape is given in the comment; the chunk length, 2 × n_window, is capped through
    // kMaxWindow.
    ggml_tensor* mel_in = nullptr;   // [2 n_window, mels, 1, n_batch x n_chunks_max]
    ggml_tensor* pos_in = nullptr;   // [D, tokens_per_chunk]
    ggml_tensor* mask_in = nullptr;  // [T_u, T_u, 1, n_batch]
    ggml_tensor* out = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_chunks_max = 0, n_batch = 0, tokens_per_chunk = 0, tokens = 0;
};
EncoderGraphBatched build_encoder_graph_batched(ggml_context* ctx, const Weights& w,
                                                const Hparams& hp, int32_t n_chunks_max,
                                                int32_t n_batch, bool encoder_flash);
PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 causal_lm::KvCache& kv, int32_t t_prompt, int32_t n_audio,
                                 int32_t prefix_len, int32_t suffix_len, bool decoder_flash,
                                 bool last_row_only);
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                           causal_lm::KvCache& kv, int32_t n_kv, bool decoder_flash);

// ---- run ----
struct Language {
    const char* code;
    const char* name;
};
// A fixed table of 30 code and name pairs.
extern const Language LANGUAGES[30];

talvo_status run(talvo_session* session, const float* samples, int n_samples,
                 const talvo_run_params* params);
talvo_status language_hint(const Tokenizer& tok, const char* code, std::vector<int32_t>& out);
talvo_status context_tokens(const Tokenizer& tok, const talvo_run_params* params, int32_t budget,
                            std::vector<int32_t>& out);
void build_prompt(const Hparams& hp, const ChatIds& chat, int32_t n_audio,
                  const std::vector<int32_t>& context, const std::vector<int32_t>* hint,
                  std::vector<int32_t>& prompt, std::vector<int64_t>& audio_positions);

// The decoded text split at "<asr_text>": the transcript, and (only without a
// hint) the language code detected before the marker (empty when none).
struct SplitText {
    std::string text;
    std::string language;
};
// With hint_given set, the language field is left empty even when text precedes the marker.
SplitText split_transcript(const std::string& raw, bool hint_given);

// Encoder over the session's spectrogram into s.audio_embd ([O, n_audio]).
struct EncodeTimes {
    int64_t build0 = 0, compute0 = 0, d2h0 = 0, compute_us = 0;
};
talvo_status encode_mel(QwenAsrSession& s, const QwenAsrModel& m, int32_t n_mels, int32_t n_frames,
                        bool dumps, int32_t& n_audio, EncodeTimes& times);

// ---- batch ----
inline constexpr size_t kPrefillBatchedGraphSize = 16384;
inline constexpr size_t kStepBatchedGraphSize = 8192;

causal_lm::BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const Weights& w,
                                                           const Hparams& hp,
                                                           causal_lm::KvCache& kv, int32_t T_max,
                                                           int32_t n_batch, bool decoder_flash);
causal_lm::BatchedStepBody build_step_graph_batched(ggml_context* ctx, const Weights& w,
                                                    const Hparams& hp, causal_lm::KvCache& kv,
                                                    int32_t max_n_kv, int32_t n_batch,
                                                    bool decoder_flash);
// The batched encoder over every recording with features (ok[i]): audio[i]
// gets its n_audio[i] rows; the others stay empty. 0, 4, 7 or 8.
talvo_status encode_all_batched(QwenAsrSession& s, const QwenAsrModel& m,
                                const audio_llm::MelFeatures& mel, const std::vector<uint8_t>& ok,
                                std::vector<std::vector<float>>& audio,
                                std::vector<int32_t>& n_audio);
// The entry registered in kArchDescriptor for batches. run_batch_serial takes the same arguments.
talvo_status run_batch(talvo_session* session, const float* const* samples, const int* n_samples,
                       int n_items, const talvo_run_params* params);
talvo_status run_batch_serial(talvo_session* session, const float* const* samples,
                              const int* n_samples, int n_items, const talvo_run_params* params);

}  // namespace talvo::qwen3_asr
