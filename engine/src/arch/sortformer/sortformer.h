// sortformer: streaming speaker diarizer. A FastConformer encoder (parakeet's
// pre-encode and conformer layers), a projection, post-LN transformer blocks
// and a sigmoid head give per-frame activity probabilities of a fixed number
// of speakers. Loaded from its own model file or embedded in a parakeet file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/parakeet/encoder.h"
#include "arch/parakeet/hparams.h"
#include "audio/mel_frontend.h"
#include "backend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "model.h"
#include "session.h"
#include "talvo.h"

struct gguf_context;

namespace talvo::sortformer {

inline constexpr const char* kLogName = "sortformer";
inline constexpr const char* kDefaultVariant = "diar_streaming_sortformer_4spk-v2.1";

// Hyper-parameters in the order of the model file's keys.
struct SortformerHparams {
    int32_t max_speakers = 4;
    int32_t frame_hop = 0;
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t enc_conv_kernel = 0;
    int32_t enc_subsampling_factor = 0;
    int32_t enc_subsampling_channels = 0;
    int32_t enc_feat_in = 0;
    int32_t enc_pos_emb_max_len = 0;
    std::string enc_conv_norm_type;
    int32_t tf_n_layers = 0;
    int32_t tf_d_model = 0;
    int32_t tf_n_heads = 0;
    int32_t tf_d_ff = 0;
    std::string tf_activation;
    bool tf_pre_ln = false;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;
    float pre_emphasis = 0.0f;
    int32_t stream_chunk_len = 0;
    int32_t stream_spkcache_len = 0;
    int32_t stream_fifo_len = 0;
    int32_t stream_spkcache_update_period = 0;
};

struct TransformerBlockWeights {
    ggml_tensor* norm_1_w = nullptr;
    ggml_tensor* norm_1_b = nullptr;
    ggml_tensor* q_w = nullptr;
    ggml_tensor* q_b = nullptr;
    ggml_tensor* k_w = nullptr;
    ggml_tensor* k_b = nullptr;
    ggml_tensor* v_w = nullptr;
    ggml_tensor* v_b = nullptr;
    ggml_tensor* out_w = nullptr;
    ggml_tensor* out_b = nullptr;
    ggml_tensor* norm_2_w = nullptr;
    ggml_tensor* norm_2_b = nullptr;
    ggml_tensor* ff_in_w = nullptr;
    ggml_tensor* ff_in_b = nullptr;
    ggml_tensor* ff_out_w = nullptr;
    ggml_tensor* ff_out_b = nullptr;
};

struct HeadWeights {
    ggml_tensor* encoder_proj_w = nullptr;  // [D, T]
    ggml_tensor* encoder_proj_b = nullptr;
    std::vector<TransformerBlockWeights> blocks;
    ggml_tensor* fc1_w = nullptr;  // [T, T]
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* single_spk_head_w = nullptr;  // [T, S]
    ggml_tensor* single_spk_head_b = nullptr;
    ggml_tensor* spk_head_w = nullptr;  // [2T, S], bound but unused
    ggml_tensor* spk_head_b = nullptr;
};

// What a standalone model and a parakeet model with an embedded diarizer
// both hold. The encoder table fills only its pre-encode tensors and layers.
struct SortformerCore {
    SortformerHparams hparams;
    parakeet::Hparams encoder;
    parakeet::Weights weights;
    HeadWeights head;
};

struct SortformerModel : talvo_model {
    SortformerModel() = default;
    ~SortformerModel() override;

    SortformerCore core;
    ggml_context* weight_ctx = nullptr;  // metadata of every tensor in the file
    BackendChoice backends;
    ggml_backend_buffer_t weight_buffer = nullptr;
    ggml_context* bn_ctx = nullptr;  // fused batch-norm scale and shift
    ggml_backend_buffer_t bn_buffer = nullptr;
    std::unique_ptr<MelFrontend> frontend;
    bool frontend_built = false;
};

// ---- model and loading -----------------------------------------------------

// Reads every stt.sortformer.* and stt.frontend.* key into core.hparams.
// 1 without a context; 4 (logged) on the first missing, mistyped or
// unusable value.
talvo_status read_hparams(const gguf_context* gguf, SortformerCore& core);

// Encoder geometry from the hyper-parameters (the fields parakeet's encoder
// builder reads; the others keep their constructor values).
void fill_encoder_geometry(SortformerCore& core);

// Reads the hyper-parameters and binds the encoder and head tensors of
// `weights` under `prefix`. 1 for a null context or prefix, else the first
// failing status; the core is left as far as it got.
talvo_status load_embedded(const gguf_context* gguf, ggml_context* weights, const char* prefix,
                           SortformerCore& core);

// Folds each encoder layer's batch norm into F32 scale and shift tensors on
// `backend`, stored in the layers' bn_scale / bn_shift. The caller owns the
// context and buffer handed back (both null when the core has no layers).
talvo_status fuse_batch_norm(SortformerCore& core, ggml_backend_t backend, ggml_context** ctx_out,
                             ggml_backend_buffer_t* buffer_out);

// The descriptor's load entry.
talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params, talvo_model** out);

// The front-end settings of a diarizer with these hyper-parameters.
SpectrogramConfig frontend_config(const SortformerHparams& hp);

// ---- graphs ----------------------------------------------------------------

inline constexpr int kGraphNodes = 8192;

// Relative positions for K frames: L = 2K - 1 rows of D values, row r for the
// distance (L - 1) / 2 - r; `inv` gets the D / 2 inverse frequencies.
void rel_pos_table(std::vector<float>& table, std::vector<float>& inv, int64_t L, int D);

// Post-LN transformer block over x [T, K] without a mask.
ggml_tensor* transformer_block(ggml_context* ctx, const TransformerBlockWeights& w, ggml_tensor* x,
                               int64_t T, int64_t H, int64_t K);

// ReLU, fc1, ReLU, single_spk_head, sigmoid over x [T, K]: [S, K].
ggml_tensor* speaker_head(ggml_context* ctx, const HeadWeights& h, ggml_tensor* x);

// Pre-encode of one chunk: "chunk.mel.in" [frames, mels] -> [D, E].
struct PreEncodeGraph {
    ggml_tensor* mel_in = nullptr;
    ggml_tensor* out = nullptr;
    ggml_cgraph* graph = nullptr;
};
PreEncodeGraph build_pre_encode_graph(ggml_context* ctx, const SortformerCore& core, int frames,
                                      const char* device);

// Inference over K frames: "stream.concat.in" [D, K] and "stream.pos_emb.in"
// [D, 2K - 1] -> probabilities [S, K].
struct InferGraph {
    ggml_tensor* concat_in = nullptr;
    ggml_tensor* pos_in = nullptr;
    ggml_tensor* probs = nullptr;
    ggml_cgraph* graph = nullptr;
};
InferGraph build_infer_graph(ggml_context* ctx, const SortformerCore& core, int64_t K,
                             const char* device);

// Whole-recording forward through parakeet's encoder builder, then the head.
struct OfflineGraph {
    parakeet::EncoderGraph encoder;
    ggml_tensor* proj = nullptr;         // [T, E]
    ggml_tensor* transformer = nullptr;  // [T, E]
    ggml_tensor* probs = nullptr;        // [S, E]
};
OfflineGraph build_offline_graph(ggml_context* ctx, const SortformerCore& core, int mel_frames,
                                 const char* device);

// ---- streaming configuration -----------------------------------------------

struct StreamConfig {
    int32_t chunk_len = 0;
    int32_t left_context = 0;
    int32_t right_context = 0;
    int32_t fifo_len = 0;
    int32_t spkcache_len = 0;
    int32_t spkcache_update_period = 0;
    int32_t sil_frames_per_spk = 0;
    float sil_threshold = 0.0f;
    float pred_score_threshold = 0.0f;
    float scores_boost_latest = 0.0f;
    float strong_boost_rate = 0.0f;
    float weak_boost_rate = 0.0f;
    float min_pos_scores_rate = 0.0f;
    int32_t max_index = 0;
    int32_t first_chunk_frames = 0;   // fixed-window mode when > 0: mel frames of chunk 0
    int32_t later_left_frames = 0;    // fixed-window mode: mel frames of left context
    int32_t drop_encoded_frames = 0;  // fixed-window mode: encoder frames dropped per chunk
};

struct SortformerStreamPreset {
    const char* name;
    int32_t chunk_len;
    int32_t right_context;
    int32_t fifo_len;
    int32_t spkcache_update_period;
    int32_t spkcache_len;
    int32_t reserved;
};

inline constexpr SortformerStreamPreset kStreamPresets[] = {
    {"very_high_latency", 340, 40, 40, 300, 188, 0},
    {"high_latency", 124, 1, 124, 124, 188, 0},
    {"low_latency", 6, 7, 188, 144, 188, 0},
    {"small", 20, 1, 10, 20, 24, 0},
};

// The "SFDR" diarize extension.
struct DiarizeExtension {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t padding;
    int32_t preset;
    int32_t reserved;
};
static_assert(offsetof(DiarizeExtension, preset) == 16, "SFDR preset at offset 16");
static_assert(sizeof(DiarizeExtension) == 24, "SFDR record is 24 bytes");

// Model defaults, then the preset of `preset_index` (1..3), the environment
// preset and the per-field environment overrides. Never fails.
StreamConfig resolve_stream_config(const SortformerCore& core, uint32_t preset_index);

bool accepts_ext_kind(const talvo_model* model, int slot, uint32_t kind);
talvo_status check_ext(const DiarizeParams* params);

// ---- streaming step and speaker cache ---------------------------------------

// Per-run state of the streaming step; every step starts it afresh.
struct StreamState {
    StreamState() = default;
    ~StreamState();
    StreamState(const StreamState&) = delete;
    StreamState& operator=(const StreamState&) = delete;

    ggml_context* graph_ctx = nullptr;
    std::vector<float> pos_table;
    std::vector<float> pos_inv;
    std::vector<float> cache_emb;    // cache frames x D
    std::vector<float> cache_preds;  // cache frames x S
    int32_t cache_len = 0;
    uint8_t tracking = 0;           // cache predictions kept since the first compression
    std::vector<float> fifo_emb;    // FIFO frames x D
    std::vector<float> fifo_preds;  // FIFO frames x S
    int32_t fifo_count = 0;
    std::vector<float> sil_mean;  // D
    int64_t sil_count = 0;
    std::vector<float> output;  // emitted frames x S
    int32_t emitted = 0;
    int32_t compressions = 0;
    std::vector<float> chunk_mel;
    std::vector<float> chunk_emb;
    // Microseconds per chunk: pre-encode, inference, host update (without the
    // compression), compression; for benchmarks.
    struct ChunkTimes {
        int64_t pre_encode_us = 0, infer_us = 0, update_us = 0, compress_us = 0;
    };
    std::vector<ChunkTimes> chunk_times;
    std::vector<float> concat;
    std::vector<float> probs;
};

// Mel-frame window of one chunk and the encoder frames of context it carries.
struct ChunkWindow {
    int64_t start = 0;
    int64_t core_end = 0;
    int64_t end = 0;
    int32_t lc = 0;
    int32_t rc = 0;
    int32_t drop = 0;
};
// The window of the chunk starting at mel frame h (N mel frames, d mel
// frames per encoder frame). False when the arithmetic does not fit.
bool chunk_window(const StreamConfig& cfg, int32_t d, int64_t N, int64_t h, bool first,
                  ChunkWindow& out);

// Resets the state to empty lists for D-wide embeddings.
void reset_stream_state(StreamState& st, int32_t D);

// Moves one inference's results into the FIFO, the cache and the output:
// emb holds the chunk's E embeddings (E x D), probs the K x S probabilities.
// 1 when the compression would not fit, 4 for a negative core frame count.
talvo_status update_stream_state(StreamState& st, const StreamConfig& cfg, int32_t S, int32_t D,
                                 const float* emb, int32_t E, const float* probs, int32_t K,
                                 int32_t lc, int32_t rc);

// Compresses the cache predictions and embeddings back to spkcache_len
// frames. 1 when S (c + sil) reaches max_index (slots would collide).
talvo_status compress_speaker_cache(StreamState& st, const StreamConfig& cfg, int32_t S, int32_t D);

// Adds factor * ln 2 to the min(k, rows) best scores of every speaker column
// (scores rows x S, speaker fastest; ties: the lower row).
void boost_topk(std::vector<float>& scores, int64_t rows, int32_t S, int64_t k, float factor);

// Runs the chunked stream over mel (B rows of N values). The state's output
// then holds `emitted` frames x S probabilities. 1 bad arguments, 4 graph,
// 7 allocation, 8 compute, 13 aborted.
talvo_status stream_step(StreamState& st, const SortformerCore& core, const char* backend_name,
                         ggml_backend_sched_t sched, int n_threads, const StreamConfig& cfg,
                         const float* mel, int32_t B, int32_t N, SessionCore* session);

// ---- diarize operation -----------------------------------------------------

struct SortformerSession : talvo_diarize_session {
    std::vector<float> mel;
    std::vector<float> unused;
    StreamState state;
};

int32_t max_speakers(const talvo_model* model);
talvo_diarize_session* create_session();
talvo_status diarize(talvo_diarize_session* session, const float* samples, int n_samples,
                     const DiarizeParams* params, DiarizeOutput* out);

}  // namespace talvo::sortformer

namespace talvo {
// Latches TALVO_MULTITALKER_REF_BG_COMPAT once per process (set, even empty:
// on) and returns the latched value.
bool read_multitalker_ref_bg_compat();
}  // namespace talvo
