// voxtral_realtime: a streaming audio language model. A causal convolution
// embedder and a causal sliding-window encoder give one audio embedding per
// audio token; a decoder-only language model reads, at every position, the
// embedding of the token there plus the audio embedding of that position, so
// the text runs a fixed delay behind the audio. Each decoder layer's FFN norm
// is scaled by an ada vector computed once per delay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch.h"
#include "audio/mel_frontend.h"
#include "backend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graph/causal_lm.h"
#include "model.h"
#include "session.h"
#include "talvo.h"
#include "text/tokenizer.h"

struct gguf_context;

// Stream extension "VRST" (slot 1).
struct talvo_voxtral_realtime_stream_ext {
    uint64_t struct_size;         // at least 24
    uint32_t kind;                // "VRST"
    uint32_t reserved0;           // not read
    int32_t num_delay_tokens;     // -1: the model's default; else 1..15 or 30
    int32_t process_interval_ms;  // -1: 1000; else the new audio that makes a feed process
};
static_assert(offsetof(talvo_voxtral_realtime_stream_ext, num_delay_tokens) == 16, "VRST layout");
static_assert(offsetof(talvo_voxtral_realtime_stream_ext, process_interval_ms) == 20,
              "VRST layout");
static_assert(sizeof(talvo_voxtral_realtime_stream_ext) == 24, "VRST layout");

namespace talvo::voxtral_realtime {

inline constexpr uint32_t kStreamKind = TALVO_EXT_KIND('V', 'R', 'S', 'T');
inline constexpr int32_t kEncoderRingRows = 1536;
inline constexpr int32_t kMaxEncoderChunk = 512;
inline constexpr int32_t kMelOverlap = 4;
// An embedder pass over at most this many new frames (320 ms of audio) holds
// too little work to share among threads: like a decoder step, it computes on
// one thread. Encoder passes keep the session's count: even a pass of one
// token streams every encoder weight, and more threads draw more bandwidth.
inline constexpr int32_t kOneThreadPassFrames = 16;

inline constexpr const char* kLogName = "voxtral_realtime";
inline constexpr const char* kDefaultVariant = "voxtral-mini-4b-realtime-2602";
inline constexpr int32_t kInitialKv = 2048;
inline constexpr int32_t kLeftPadTokens = 32;
inline constexpr int32_t kOfflineDelay = 30;
inline constexpr int32_t kRightPadTokens = 11;  // silence after the delay
inline constexpr int32_t kCandidateFiller = 32;
inline constexpr int32_t kDumpFiller = 11;
inline constexpr int32_t kMaxCandidates = 8;
inline constexpr size_t kEncoderGraphSize = 8192;
inline constexpr size_t kEmbedderChunkGraphSize = 2048;
inline constexpr size_t kPrefillGraphSize = 16384;
inline constexpr size_t kStepGraphSize = 8192;

struct Hparams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_ffn_dim = 0;
    int32_t num_mel_bins = 0;
    int32_t enc_max_positions = 0;
    int32_t enc_sliding_window = 0;
    float enc_rope_theta = 0.0f;
    float enc_rms_norm_eps = 0.0f;
    std::string enc_hidden_act;
    int32_t downsample = 0;
    int32_t proj_input_dim = 0;
    std::string proj_hidden_act;
    int32_t audio_length_per_tok = 0;  // mel frames per audio token
    int32_t dec_n_layers = 0;
    int32_t dec_hidden = 0;
    int32_t dec_intermediate = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    std::string dec_hidden_act;
    float dec_rms_norm_eps = 0.0f;
    float dec_rope_theta = 0.0f;
    int32_t dec_sliding_window = 0;
    int32_t dec_max_positions = 0;
    uint8_t tie_word_embeddings = 1;
    int32_t vocab_size = 0;
    int32_t default_num_delay_tokens = 0;
    float time_embed_theta = 0.0f;
    int32_t time_embed_dim = 0;
    int32_t ada_hidden = 0;
    int32_t streaming_pad_id = 32;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t n_tokenizer_pieces = 0;
    std::string frontend_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float global_log_mel_max = 0.0f;
    float dither = 0.0f;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    std::string pad_mode = "reflect";
    std::string mel_norm = "slaney";
    uint8_t center = 1;
};

struct EncoderLayer {
    ggml_tensor* norm_attn = nullptr;
    ggml_tensor* q_w = nullptr;
    ggml_tensor* q_b = nullptr;
    ggml_tensor* k_w = nullptr;
    ggml_tensor* v_w = nullptr;
    ggml_tensor* v_b = nullptr;
    ggml_tensor* out_w = nullptr;
    ggml_tensor* out_b = nullptr;
    ggml_tensor* norm_ffn = nullptr;
    ggml_tensor* gate = nullptr;
    ggml_tensor* up = nullptr;
    ggml_tensor* down_w = nullptr;
    ggml_tensor* down_b = nullptr;
};

struct DecoderLayer {
    ggml_tensor* norm_attn = nullptr;
    ggml_tensor* norm_ffn = nullptr;
    ggml_tensor* q = nullptr;
    ggml_tensor* k = nullptr;
    ggml_tensor* v = nullptr;
    ggml_tensor* o = nullptr;
    ggml_tensor* gate = nullptr;
    ggml_tensor* up = nullptr;
    ggml_tensor* down = nullptr;
    ggml_tensor* gate_up = nullptr;  // packed at load
    ggml_tensor* ada_1 = nullptr;
    ggml_tensor* ada_2 = nullptr;
};

struct Weights {
    ggml_tensor* conv0_w = nullptr;
    ggml_tensor* conv0_b = nullptr;
    ggml_tensor* conv1_w = nullptr;
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* enc_norm = nullptr;
    std::vector<EncoderLayer> enc_layers;
    ggml_tensor* proj1 = nullptr;
    ggml_tensor* proj2 = nullptr;
    ggml_tensor* token_embd = nullptr;  // also the head
    std::vector<DecoderLayer> dec_layers;
    ggml_tensor* output_norm = nullptr;
    ggml_tensor* inv_freq = nullptr;
};

struct PromptIds {
    int32_t bos = -1;
    int32_t pad = -1;
    int32_t eos = -1;
    int32_t left_pad_tokens = kLeftPadTokens;
};

struct Model : talvo_model {
    Model() = default;
    ~Model() override;

    const Tokenizer* tokenizer() const override { return &tok; }

    Tokenizer tok;
    Hparams hparams;
    Weights weights;
    ggml_context* weight_ctx = nullptr;
    BackendChoice backends;
    ggml_backend_buffer_t weight_buffer = nullptr;
    causal_lm::PackedWeights packed;
    std::unique_ptr<MelFrontend> frontend;
    PromptIds prompt;
};

struct Session : talvo_session {
    ~Session() override;

    causal_lm::KvCache kv;
    causal_lm::KvCache kv_batched;
    int32_t kv_batched_n = 0;
    int32_t kv_batched_capacity = 0;
    std::vector<float> mel;
    std::vector<float> audio_embd;
    ggml_context* ada_ctx = nullptr;
    ggml_backend_buffer_t ada_buffer = nullptr;
    ggml_tensor* ada_scale = nullptr;  // "ada.scale_all" [dec_hidden, dec_n_layers]
    int32_t ada_delay = -1;
    int64_t ada_computes = 0;  // how often the ada graph ran
    bool encoder_flash = true;
    bool decoder_flash = true;
    int64_t decoder_passes = 0;  // step or verify computes of the last offline run

    // Stream state.
    std::vector<float> pcm;
    int32_t delay_tokens = -1;
    int32_t process_interval_ms = 0;
    int64_t samples_at_last_pass = 0;
    causal_lm::KvCache enc_ring;
    int32_t ring_write_slot = 0;
    int64_t ring_base = 0;  // absolute encoder frame held by ring row 0
    int64_t enc_frames_written = 0;
    std::vector<float> conv0_cache;  // 2 mel frames, frame-major
    std::vector<float> conv1_cache;  // one conv0 output frame
    int64_t mel_consumed = 0;        // absolute mel frames fed to the embedder
    int64_t pcm_dropped = 0;
    int64_t embd_first_row = 0;  // absolute audio token of stream_embd's first row
    std::vector<float> stream_embd;
    int64_t audio_tokens = 0;
    bool prefilled = false;
    int64_t next_pos = 0;
    int32_t last_token = -1;
    bool eos_seen = false;
    std::vector<int32_t> generated;
    int64_t final_audio_tokens = -1;
    std::vector<float> pending_enc;  // embedder frames not yet encoded
    std::vector<float> debug_logits_first;
    std::vector<float> debug_logits_gen8;
    int64_t t_mel_us = 0, t_conv_us = 0, t_enc_us = 0, t_enc_compute_us = 0, t_dec_us = 0;
};

// ---- loading ----
talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params, talvo_model** out);
talvo_status init_context(talvo_model* model, const talvo_session_params* params,
                          talvo_session** out);
void set_capability_defaults(Model& model);
talvo_status read_hparams(const gguf_context* g, Hparams& hp);
talvo_status build_weights(ggml_context* ctx, const Hparams& hp, Weights& w);
// (1 + ada(t)) x norm_ffn per layer into the session's "ada.scale_all".
// 0, 7 or 8; no work when the session already holds delay t.
talvo_status compute_ada_scale(Session& s, const Model& m, int32_t delay);
// The time embedding of delay t: cosines of t x inv_freq, then sines.
std::vector<float> time_embedding(const std::vector<float>& inv_freq, int32_t t);
// A decoder cache of `capacity` rows with the session's precision rule.
bool init_decoder_kv(causal_lm::KvCache& kv, const Model& m, const Session& s, int32_t capacity);

// ---- graphs ----
struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* mask = nullptr;
    ggml_tensor* proj_out = nullptr;
    ggml_tensor* embedder_out = nullptr;
    ggml_tensor* enc_out = nullptr;
    std::vector<ggml_tensor*> layers;
    ggml_cgraph* graph = nullptr;
    int32_t T_enc = 0;
    int32_t n_audio = 0;
};

struct EncoderGraphBatched {
    ggml_tensor* mel_in = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* mask = nullptr;
    ggml_tensor* proj_out = nullptr;  // [h, n_audio, n_batch]
    ggml_cgraph* graph = nullptr;
    int32_t T_enc = 0;
    int32_t n_audio = 0;
    int32_t n_batch = 0;
};

struct EmbedderChunkGraph {
    ggml_tensor* mel_in = nullptr;
    ggml_tensor* conv0_cache = nullptr;
    ggml_tensor* conv1_cache = nullptr;
    ggml_tensor* out = nullptr;
    ggml_tensor* conv1_cache_next = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_out = 0;
};

struct EncoderChunkGraph {
    ggml_tensor* embed_in = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* mask = nullptr;
    ggml_tensor* proj_out = nullptr;
    ggml_tensor* enc_out = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_new = 0;
    int32_t read_len = 0;
    int32_t n_tokens = 0;
};

struct PrefillGraph {
    ggml_tensor* ids = nullptr;
    ggml_tensor* audio = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* mask = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_tensor* token_emb = nullptr;
    ggml_tensor* injected = nullptr;
    ggml_tensor* block0 = nullptr;
    ggml_tensor* block_mid = nullptr;
    ggml_tensor* block_last = nullptr;
    ggml_tensor* before_head = nullptr;
    ggml_tensor* logits_all = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t T = 0;
};

// Step (T == 1) and verify graphs.
struct StepGraph {
    ggml_tensor* ids = nullptr;
    ggml_tensor* audio = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* rows = nullptr;
    ggml_tensor* mask = nullptr;
    ggml_tensor* argmax = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_kv = 0;
    int32_t T = 1;
};

struct BatchedPrefillGraph {
    ggml_tensor* ids = nullptr;        // I32 [T_prompt, n_batch]
    ggml_tensor* audio = nullptr;      // F32 [h, T_prompt * n_batch]
    ggml_tensor* positions = nullptr;  // I32 [T_prompt * n_batch], sequence-major
    ggml_tensor* mask = nullptr;       // F16 [T_prompt, T_prompt]
    ggml_tensor* rows = nullptr;       // I64 [T_prompt, n_batch]
    ggml_tensor* last_idx = nullptr;   // I32 [1, n_batch]
    ggml_tensor* logits = nullptr;
    ggml_tensor* argmax = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t T_prompt = 0;
    int32_t n_batch = 0;
};

struct BatchedStepGraph {
    ggml_tensor* ids = nullptr;
    ggml_tensor* audio = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* rows = nullptr;
    ggml_tensor* mask = nullptr;  // F16 [max_n_kv, 1, 1, n_batch]
    ggml_tensor* logits = nullptr;
    ggml_tensor* argmax = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_kv = 0;
    int32_t n_batch = 0;
};

causal_lm::AttnParams attn_params(const Hparams& hp);
// Layer L with its FFN norm replaced by column L of the ada tensor (the
// plain norm when ada is null).
causal_lm::LayerWeights decoder_layer_weights(ggml_context* ctx, const DecoderLayer& l,
                                              ggml_tensor* ada, int32_t layer);
// Encoder frames of n mel frames and the audio tokens they stack into.
int32_t encoder_frames(int32_t n_mel_frames);

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 int32_t n_mel_frames, bool flash);
EncoderGraphBatched build_encoder_graph_batched(ggml_context* ctx, const Weights& w,
                                                const Hparams& hp, int32_t n_mel_frames,
                                                int32_t n_batch, bool flash);
EmbedderChunkGraph build_embedder_chunk_graph(ggml_context* ctx, const Weights& w,
                                              const Hparams& hp, int32_t n_new_mel);
EncoderChunkGraph build_encoder_chunk_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                            causal_lm::KvCache& ring, int32_t n_new,
                                            int32_t write_slot, int32_t read_start,
                                            int32_t read_len, bool flash);
PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 causal_lm::KvCache& kv, ggml_tensor* ada, int32_t T, bool flash,
                                 bool all_logits);
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                           causal_lm::KvCache& kv, ggml_tensor* ada, int32_t max_n_kv, bool flash);
StepGraph build_verify_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                             causal_lm::KvCache& kv, ggml_tensor* ada, int32_t T_verify,
                             int32_t max_n_kv, bool flash);

// ---- shared by the runs ----
inline constexpr const char* kContextMessage =
    "voxtral_realtime: compute context allocation failed — out of memory.";
ggml_fp16_t minus_inf();
// Causal T x T mask: key j open to query i when i - window < j <= i.
std::vector<ggml_fp16_t> causal_mask(int32_t T, int32_t window);
// Scheduler reset and allocation: 0, or 7 after `message`.
talvo_status allocate_graph(Session& s, ggml_cgraph* gf, const char* message);
// 0, or 8 after `message`.
talvo_status compute_graph(Session& s, ggml_cgraph* gf, const char* message);

// ---- offline run ----
// k from the run parameters' family option: absent 1, 0 -> 0, negative 1,
// 1..7 as is, larger 8.
int32_t candidate_count(const talvo_run_params* params);
// Candidates for the next k positions: the tokens that followed the last
// occurrence of `last` in the history (position p from `last_pos`), else 32.
std::vector<int32_t> speculative_candidates(const std::vector<int32_t>& history, int32_t p,
                                            int32_t k);
talvo_status run(talvo_session* session, const float* samples, int n_samples,
                 const talvo_run_params* params);
talvo_status run_offline(Session& s, const Model& m, const float* samples, int64_t n, int32_t delay,
                         bool dumps, int32_t k, std::string& text);

BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const Weights& w,
                                                const Hparams& hp, causal_lm::KvCache& kv,
                                                ggml_tensor* ada, int32_t T_prompt, int32_t n_batch,
                                                bool flash);
BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                          causal_lm::KvCache& kv, ggml_tensor* ada,
                                          int32_t max_n_kv, int32_t n_batch, bool flash);

// ---- batch run ----
struct BatchItem {
    bool active = true;
    talvo_status status = TALVO_STATUS_INVALID_ARGUMENT;
    std::vector<float> mel;
    int32_t frames = 0;
    std::vector<float> audio;  // n_i rows of dec_hidden
    int32_t n_audio = 0;
    int32_t last = -1;
    int32_t pos = 0;
    std::vector<int32_t> out;
};
talvo_status run_batch(talvo_session* session, const float* const* samples, const int* n_samples,
                       int n, const talvo_run_params* params);
talvo_status run_batch_serial(talvo_session* session, const float* const* samples,
                              const int* n_samples, int n, const talvo_run_params* params);
// One batched decoder pass per position until every item is done: 0, 8 or 13.
talvo_status decode_batched_steps(Session& s, const BatchedStepGraph& g, int32_t n,
                                  int32_t max_n_kv, int32_t eos, int32_t hidden,
                                  std::vector<BatchItem>& items);
void append_status_results(Session& s, const std::vector<BatchItem>& items);

// ---- streaming ----
bool accepts_ext_kind(const talvo_model* model, int slot, uint32_t kind);
talvo_status stream_check(talvo_session* session, const talvo_run_params* unused,
                          const talvo_stream_params* stream);
talvo_status stream_begin(talvo_session* session, const talvo_run_params* unused,
                          const talvo_stream_params* stream);
talvo_status stream_feed(talvo_session* session, const float* samples, int n_samples,
                         talvo_stream_update* out);
talvo_status stream_finish(talvo_session* session, talvo_stream_update* out);
void stream_reset(talvo_session* session);
// One processing pass; `changed` (optional) tells whether the text changed.
talvo_status stream_process(Session& s, const Model& m, bool flush, bool* changed);
// Scheduler, allocation, the upload, compute on one thread or the session's
// count (`one_thread`): 0, 7 or 8.
talvo_status compute_stream_graph(Session& s, const Model& m, ggml_cgraph* graph,
                                  const std::function<void()>& upload, int64_t* elapsed_us,
                                  bool one_thread);
// Moves ring rows write_slot - keep .. write_slot - 1 of every layer to 0 .. keep - 1.
void shift_encoder_ring(Session& s, const Model& m, int32_t keep, int32_t write_slot);
std::string tokens_to_text(const Model& m, const std::vector<int32_t>& tokens);
void set_stream_result(Session& s, const std::string& text, int64_t end_ms);
// The decoder ring's step mask at position p: 0 at q mod C for every q of
// the window ending at p, -inf elsewhere.
void ring_mask(std::vector<ggml_fp16_t>& mask, int64_t p, int32_t capacity, int32_t window);

}  // namespace talvo::voxtral_realtime
