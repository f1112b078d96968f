// voxtral: speech recognition, translation and instructions. A Whisper-style
// audio encoder over fixed 30-s chunks (two convolutions, pre-norm layers), a
// projector stacking consecutive frames into the decoder's width, and a
// causal-LM decoder reading an instruction prompt whose audio placeholders
// hold the projected embeddings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arch.h"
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

namespace talvo::voxtral {

inline constexpr const char* kLogName = "voxtral";
inline constexpr const char* kRunTag = "voxtral run";
inline constexpr const char* kDefaultVariant = "voxtral-mini-3b-2507";
inline constexpr int32_t kInitialKv = 4096;
inline constexpr int32_t kPromptReserve = 16;
inline constexpr int32_t kOutputReserve = 448;
inline constexpr int32_t kAudioStart = 3;
inline constexpr size_t kEncoderGraphSize = 8192;
inline constexpr size_t kPrefillGraphSize = 16384;
inline constexpr size_t kStepGraphSize = 8192;

struct Hparams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_ffn_dim = 0;
    int32_t num_mel_bins = 0;
    int32_t max_source_positions = 0;
    std::string enc_activation;
    int32_t downsample = 0;
    int32_t proj_input_dim = 0;
    std::string proj_hidden_act;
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
    uint8_t tie_word_embeddings = 0;  // read, steers nothing: the head is dec.output.weight
    int32_t vocab_size = 0;
    int32_t audio_token_id = -1;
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
    ggml_tensor* ln_post_w = nullptr;
    ggml_tensor* ln_post_b = nullptr;
    std::vector<EncoderLayer> enc_layers;
    ggml_tensor* proj1_w = nullptr;
    ggml_tensor* proj2_w = nullptr;
    ggml_tensor* token_embd = nullptr;
    ggml_tensor* output = nullptr;
    std::vector<DecoderLayer> dec_layers;
    ggml_tensor* output_norm = nullptr;
};

struct ControlIds {
    int32_t bos = -1;
    int32_t inst = -1;         // "[INST]"
    int32_t begin_audio = -1;  // "[BEGIN_AUDIO]"
    int32_t inst_end = -1;     // "[/INST]"
    int32_t transcribe = -1;   // "[TRANSCRIBE]"
    int32_t eos = -1;
};

struct VoxtralModel : talvo_model {
    VoxtralModel() = default;
    ~VoxtralModel() override;

    const Tokenizer* tokenizer() const override { return &tok; }

    Tokenizer tok;
    Hparams hparams;
    Weights weights;
    ggml_context* weight_ctx = nullptr;
    BackendChoice backends;
    ggml_backend_buffer_t weight_buffer = nullptr;
    causal_lm::PackedWeights packed;
    std::unique_ptr<MelFrontend> frontend;
    ControlIds control;
};

struct VoxtralSession : talvo_session {
    ~VoxtralSession() override;

    causal_lm::KvCache kv;
    causal_lm::KvCache kv_batched;
    int32_t kv_batched_n_seqs = 0;
    int32_t kv_batched_capacity = 0;
    std::vector<float> mel;
    std::vector<float> audio_embd;
    bool encoder_flash = true;
    bool decoder_flash = true;
};

// ---- loading ----
talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params, talvo_model** out);
talvo_status init_context(talvo_model* model, const talvo_session_params* params,
                          talvo_session** out);
void set_capability_defaults(VoxtralModel& model);
talvo_status read_hparams(const gguf_context* g, Hparams& hp);
talvo_status read_optional_u32(const gguf_context* g, const char* key, int32_t& out);
// Longest accepted audio; 0 when the file lacks what it takes.
int64_t max_audio_ms(const Hparams& hp);
talvo_status read_control_ids(const Tokenizer& tok, ControlIds& ids);
talvo_status build_weights(ggml_context* ctx, const Hparams& hp, Weights& w);

// ---- graphs ----
struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;
    ggml_tensor* output = nullptr;
    ggml_tensor* enc_out = nullptr;
    ggml_tensor* proj_out = nullptr;
    std::vector<ggml_tensor*> layers;
    ggml_cgraph* graph = nullptr;
};

// Every chunk of a batch: mel_in [M, frames, n_chunks], output [H, n_tok, n_chunks].
struct BatchedEncoderGraph {
    ggml_tensor* mel_in = nullptr;
    ggml_tensor* output = nullptr;
    ggml_cgraph* graph = nullptr;
};

struct PrefillGraph {
    ggml_tensor* ids_in = nullptr;
    ggml_tensor* audio_in = nullptr;
    ggml_tensor* pos_in = nullptr;
    ggml_tensor* mask_in = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_tensor* token_emb = nullptr;
    ggml_tensor* injected = nullptr;
    ggml_tensor* block0 = nullptr;
    ggml_tensor* block_mid = nullptr;
    ggml_tensor* block_last = nullptr;
    ggml_tensor* before_head = nullptr;
    ggml_tensor* logits_raw = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t T_prompt = 0, T_enc = 0, prefix = 0, suffix = 0;
};

struct ChunkGraph {
    ggml_tensor* ids_in = nullptr;    // only when the chunk has text
    ggml_tensor* audio_in = nullptr;  // only when it has audio
    ggml_tensor* pos_in = nullptr;
    ggml_tensor* rows_in = nullptr;
    ggml_tensor* mask_in = nullptr;
    ggml_tensor* logits = nullptr;  // last chunk only
    ggml_cgraph* graph = nullptr;
    int32_t T_chunk = 0, max_n_kv = 0;
};

struct StepGraph {
    ggml_tensor* id_in = nullptr;
    ggml_tensor* pos_in = nullptr;
    ggml_tensor* row_in = nullptr;
    ggml_tensor* mask_in = nullptr;
    ggml_tensor* argmax = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t max_n_kv = 0;
};

// The chunk graph's last argument: n_text_after in bits 0..31, use_flash in
// bits 32..39, is_last_chunk in bit 40.
uint64_t pack_chunk_word(int32_t n_text_after, bool use_flash, bool is_last);

causal_lm::AttnParams attn_params(const Hparams& hp);
causal_lm::LayerWeights decoder_layer_weights(const DecoderLayer& l);

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 int32_t n_mel_frames, bool use_flash);
// Flash attention only.
BatchedEncoderGraph build_encoder_graph_batched(ggml_context* ctx, const Weights& w,
                                                const Hparams& hp, int32_t n_mel_frames,
                                                int32_t n_chunks, bool use_flash);
// flags: bits 0..7 use_flash, bits 8..15 last position only.
PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 causal_lm::KvCache& kv, int32_t T_prompt, int32_t T_enc,
                                 int32_t prefix, int32_t suffix, int32_t flags);
ChunkGraph build_chunk_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                             causal_lm::KvCache& kv, int32_t T_chunk, int32_t max_n_kv,
                             int32_t n_text_before, int32_t n_audio, uint64_t packed);
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                           causal_lm::KvCache& kv, int32_t max_n_kv, bool use_flash);

// ---- run ----
struct Geometry {
    int64_t chunk_samples = 0;
    int64_t frames_per_chunk = 0;
    int64_t tokens_per_chunk = 0;
    int64_t n_chunks = 0;
    int64_t n_audio = 0;  // V
};
// The chunk geometry of a recording of n samples.
Geometry geometry(const Hparams& hp, int64_t n);

// Text, audio and text counts of each prefill chunk of c tokens over a prompt
// of T tokens whose audio covers positions audio_start .. audio_start + V - 1.
struct ChunkSegments {
    int32_t start = 0, t_chunk = 0, n_before = 0, n_audio = 0, n_after = 0;
};
std::vector<ChunkSegments> chunk_segments(int32_t T, int32_t c, int32_t audio_start, int32_t V);

struct Language {
    const char* code;
    const char* name;
};
extern const Language LANGUAGE_NAMES[8];

bool instruction_text(const talvo_run_params* params, std::string& out);
talvo_status build_recognition_prompt(const VoxtralModel& m, const char* language, int32_t V,
                                      std::vector<int32_t>& ids, int32_t& audio_start,
                                      int32_t& suffix);
talvo_status build_instruct_prompt(const VoxtralModel& m, const std::string& instruction, int32_t V,
                                   std::vector<int32_t>& ids, int32_t& audio_start,
                                   int32_t& suffix);

struct StepSlot {
    VoxtralSession* session = nullptr;
    StepGraph graph;
    const VoxtralModel* model = nullptr;
    int32_t n_kv = 0;
};
talvo_status prepare_step_graph(StepSlot& slot);
talvo_status prefill_chunked(VoxtralSession& s, const VoxtralModel& m,
                             const std::vector<int32_t>& prompt, int32_t audio_start, int32_t V,
                             int32_t chunk, std::vector<float>& logits);
talvo_status run(talvo_session* session, const float* samples, int n_samples,
                 const talvo_run_params* params);

// The recording zero-padded to whole chunks and its spectrogram, band-major
// ([num_mel_bins, n_frames], at least n_chunks chunks of frames); checks the
// chunk geometry, the bins and the frame count.
talvo_status padded_spectrogram(const VoxtralModel& m, const float* samples, int n_samples,
                                int threads, std::vector<float>& mel, int32_t& n_frames,
                                int32_t& n_chunks);
// Chunk `chunk` of a band-major spectrogram as frame-major rows
// ([n_mels, frames_per_chunk]) into out.
void chunk_frames(const std::vector<float>& mel, int32_t n_mels, int32_t n_frames, int32_t chunk,
                  int32_t frames_per_chunk, float* out);

// Padded spectrogram and the encoder over every chunk into s.audio_embd
// ([H, V]); asks the abort callback before each chunk.
talvo_status encode_audio(VoxtralSession& s, const VoxtralModel& m, const float* samples,
                          int n_samples, bool dumps, int32_t& V);

// ---- batch ----
causal_lm::BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const Weights& w,
                                                           const Hparams& hp,
                                                           causal_lm::KvCache& kv, int32_t T_max,
                                                           int32_t n_batch, bool use_flash);
causal_lm::BatchedStepBody build_step_graph_batched(ggml_context* ctx, const Weights& w,
                                                    const Hparams& hp, causal_lm::KvCache& kv,
                                                    int32_t max_n_kv, int32_t n_batch,
                                                    bool use_flash);
// A recording's padded spectrogram for the batched encoder (n_chunks 0: none).
struct PaddedMel {
    std::vector<float> mel;
    int32_t n_frames = 0;
    int32_t n_chunks = 0;
};
// Every chunk of every recording with ok[i] and a spectrogram through one
// batched encoder graph: audio[i] gets its [H, n_audio[i]] embeddings, in
// chunk order (empty and 0 for the others). 0, or 4, 7 or 8 for the batch.
talvo_status encode_all_batched(VoxtralSession& s, const VoxtralModel& m,
                                const std::vector<PaddedMel>& mels, const std::vector<uint8_t>& ok,
                                std::vector<std::vector<float>>& audio,
                                std::vector<int32_t>& n_audio);
talvo_status run_batch(talvo_session* session, const float* const* samples, const int* n_samples,
                       int n_items, const talvo_run_params* params);
talvo_status run_batch_serial(talvo_session* session, const float* const* samples,
                              const int* n_samples, int n_items, const talvo_run_params* params);

}  // namespace talvo::voxtral
