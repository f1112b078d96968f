// canary_qwen: a FastConformer audio encoder (8x convolutional subsampling,
// relative-position conformer layers with a folded batch norm) projected
// straight into the embedding space of a causal-LM decoder; the projected
// frames replace placeholder tokens of a fixed chat prompt, decoded greedily.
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
#include "graph/causal_lm.h"
#include "graph/causal_lm_batch_graph.h"
#include "graph/conformer.h"
#include "graph/conformer_encoder.h"
#include "model.h"
#include "session.h"
#include "talvo.h"
#include "text/tokenizer.h"

struct gguf_context;

namespace talvo::canary_qwen {

// This is passed as the log name to `conformer::pre_encode` in the encoder graph.
inline constexpr const char* kLogName = "canary_qwen";
inline constexpr const char* kRunTag = "canary_qwen run";
inline constexpr const char* kDefaultVariant = "canary-qwen-2.5b";
inline constexpr int32_t kInitialKv = 2048;
inline constexpr int32_t kPromptReserve = 32;

struct Hparams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t conv_kernel = 0;
    // The encoder graph accepts only 8 here.
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;  // read, steers nothing
    int32_t output_dim = 0;
    // The token repeated once per encoder frame in each prompt; its embedding rows are replaced by
    // the audio. -1 means it is unset.
    int32_t audio_locator_id = -1;
    int32_t dec_n_layers = 0;
    int32_t dec_hidden = 0;
    int32_t dec_intermediate = 0;
    int32_t dec_n_heads = 0;
    // This and `dec_n_heads` and `dec_head_dim` are copied into the decoder's attention parameters
    // by `attn_params`.
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    // Becomes the RoPE `n_ctx_orig` (negative values are clamped to 0) and, together with the
    // session's `n_ctx`, bounds the effective context.
    int32_t max_position_embeddings = 0;
    int32_t vocab_size = 0;
    // Used by every decoder RMS norm and by the final norm before the head.
    float rms_norm_eps = 0.0f;
    float rope_theta = 0.0f;
    uint8_t tie_word_embeddings = 1;  // validated only: the head is always the embedding
    int32_t n_vocab_tokenizer = 0;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    // Turns sample counts into segment times in batch results.
    int32_t sample_rate = 0;
    // The encoder graph accepts only 128 mel bins.
    int32_t num_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    std::string pad_mode;
    std::string normalize;
};

// The 41 slots of the shared FastConformer layer record.
using EncoderLayer = conformer::EncoderLayer;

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
    // Only this packed tensor, not `gate` or `up`, reaches `causal_lm::LayerWeights` through
    // `decoder_layer_weights`.
    ggml_tensor* gate_up = nullptr;  // packed at load
    ggml_tensor* down = nullptr;
};

struct Weights {
    conformer::PreEncodeWeights pre;  // the twelve "enc.pre_encode.*" handles
    std::vector<EncoderLayer> enc_layers;
    // Maps each encoder frame into the decoder width. A null `proj_b` skips the bias.
    ggml_tensor* proj_w = nullptr;
    ggml_tensor* proj_b = nullptr;
    // Serves as the decoder's input lookup table and as its output head: the logits are this
    // matrix times the final hidden state.
    ggml_tensor* token_embd = nullptr;
    std::vector<DecoderLayer> dec_layers;
    // The final RMS norm weight, applied just before the head in both prefill and step.
    ggml_tensor* output_norm = nullptr;
};

// Token ids of the chat-template pieces; each stays -1 until it is looked up.
struct ChatIds {
    int32_t im_start = -1;
    int32_t im_end = -1;
    int32_t user = -1;
    int32_t assistant = -1;
};

struct CanaryQwenModel : talvo_model {
    CanaryQwenModel() = default;
    ~CanaryQwenModel() override;

    // Exposes the model's own tokenizer, which also decodes batch output.
    const Tokenizer* tokenizer() const override { return &tok; }

    Tokenizer tok;
    Hparams hparams;
    Weights weights;
    ggml_context* meta_ctx = nullptr;
    BackendChoice backends;
    ggml_backend_buffer_t weights_buffer = nullptr;
    ggml_context* bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
    ggml_context* conv_ctx = nullptr;
    ggml_backend_buffer_t conv_buffer = nullptr;
    ggml_context* linear_ctx = nullptr;
    ggml_backend_buffer_t linear_buffer = nullptr;
    causal_lm::PackedWeights packed;
    // The batched run refuses to start without it, since it computes every recording's
    // spectrogram.
    std::unique_ptr<MelFrontend> frontend;
    // The fixed prompt tokens placed before and after the audio locators; the prefix length is
    // where the audio rows start.
    std::vector<int32_t> prefix_ids;
    std::vector<int32_t> suffix_ids;
    ChatIds chat_ids;
};

struct CanaryQwenSession : talvo_session {
    ~CanaryQwenSession() override;

    causal_lm::KvCache kv;
    // The cache written by the batched graphs. It is kept apart from `kv`, and the two sizes below
    // go to the batch driver with it.
    causal_lm::KvCache kv_batched;
    int32_t kv_batched_n = 0;
    int32_t kv_batched_n_kv = 0;
    // The spectrogram `encode_mel` reads; the batched run swaps each item's spectrogram in here in
    // turn.
    std::vector<float> mel;
    std::vector<float> pos_table;
    std::vector<float> inv_freq;
    // Encoder output `[H, t_audio]`; the batched run swaps it out into each item.
    std::vector<float> audio_emb;
    uint8_t flash_encoder = 0;
    // Defaults to on. It selects flash attention in the batched decoder graphs and is part of the
    // test for decoding a batch together.
    uint8_t flash_decoder = 1;
};

// ---- loading ----
talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params, talvo_model** out);
talvo_status init_context(talvo_model* model, const talvo_session_params* params,
                          talvo_session** out);
void set_capability_defaults(CanaryQwenModel& model);
// Keys in table order, then the checks; the first failure wins.
talvo_status read_hparams(const gguf_context* g, Hparams& hp);
// (positions - 288) x subsampling x hop x 1000 / rate; 0 below 289 positions.
int64_t max_audio_ms(const Hparams& hp);
talvo_status lookup_chat_pieces(const Tokenizer& tok, ChatIds& ids);
talvo_status encode_chat_template(CanaryQwenModel& model);
talvo_status build_weights(ggml_context* ctx, const Hparams& hp, Weights& w);
talvo_status fold_batch_norm(CanaryQwenModel& model);
talvo_status promote_conv_weights(CanaryQwenModel& model);
talvo_status promote_linear_weights(CanaryQwenModel& model);

// ---- graphs ----
struct EncoderGraph {
    // Shape `{n_mel_frames, num_mels}` in ggml order.
    ggml_tensor* mel_in = nullptr;
    // Created only when the encoder has layers: `enc_d_model` values for each of `2T - 1` relative
    // positions.
    ggml_tensor* pos_in = nullptr;
    ggml_tensor* out = nullptr;
    ggml_tensor* pre_encode = nullptr;
    ggml_tensor* block0 = nullptr;
    ggml_tensor* block_mid = nullptr;
    ggml_tensor* block_last = nullptr;
    ggml_tensor* final_out = nullptr;
    ggml_tensor* proj = nullptr;
    // Null whenever building failed, so callers must check it before using any other member.
    ggml_cgraph* graph = nullptr;
};

struct PrefillGraph {
    ggml_tensor* ids_in = nullptr;
    // Present only when there is audio: `dec_hidden` values for each audio frame.
    ggml_tensor* audio_in = nullptr;
    ggml_tensor* pos_in = nullptr;
    ggml_tensor* mask_in = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_tensor* injected = nullptr;
    ggml_tensor* block0 = nullptr;
    ggml_tensor* block_mid = nullptr;
    ggml_tensor* block_last = nullptr;
    ggml_tensor* before_head = nullptr;
    ggml_cgraph* graph = nullptr;
    // The four lengths are recorded even when building fails.
    int32_t t_prompt = 0;
    int32_t t_audio = 0;
    int32_t prefix_len = 0;
    int32_t suffix_len = 0;
};

struct StepGraph {
    ggml_tensor* id_in = nullptr;
    ggml_tensor* pos_in = nullptr;
    // The KV cache row that this step writes, as a 64-bit index.
    ggml_tensor* row_in = nullptr;
    ggml_tensor* mask_in = nullptr;
    // Computed in the graph, so the host reads back one id instead of the whole vocabulary.
    ggml_tensor* argmax = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_kv = 0;
};

// Node budgets for `ggml_new_graph_custom`; the batched builders reuse the prefill and step
// values.
inline constexpr size_t kEncoderGraphSize = 16384;
inline constexpr size_t kPrefillGraphSize = 16384;
inline constexpr size_t kStepGraphSize = 8192;
// Prefill flag bits: flash attention (bits 0-7), last position only (bits 8-15).
inline constexpr int32_t kFlagFlash = 1;
// For example, flags 257 = `kFlagFlash` | `kFlagLastOnly` asks for flash attention and the last
// position only.
inline constexpr int32_t kFlagLastOnly = 256;

causal_lm::AttnParams attn_params(const Hparams& hp);
causal_lm::LayerWeights decoder_layer_weights(const DecoderLayer& l);

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 int32_t n_mel_frames, int32_t flash_kv_type, bool flash,
                                 const char* backend_name);
// (2T - 1) x d values; row i encodes position T - 1 - i: sine at 2k, cosine
// at 2k + 1 of frequency exp(-ln(10000) x 2k / d).
void rel_pos_table(std::vector<float>& table, std::vector<float>& inv_freq, int32_t d, int32_t T);
PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 causal_lm::KvCache& kv, int32_t t_prompt, int32_t t_audio,
                                 int32_t prefix_len, int32_t suffix_len, int32_t flags);
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                           causal_lm::KvCache& kv, int32_t n_kv, bool flash);

// ---- run ----
talvo_status run(talvo_session* session, const float* samples, int n_samples,
                 const talvo_run_params* params);
// Encoder over the session's spectrogram into s.audio_emb ([H, t_audio]).
talvo_status encode_mel(CanaryQwenSession& s, const CanaryQwenModel& m, int32_t n_mels,
                        int32_t n_frames, bool dumps, int32_t& t_audio);

// ---- batch ----
causal_lm::BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const Weights& w,
                                                           const Hparams& hp,
                                                           causal_lm::KvCache& kv, int32_t T_max,
                                                           int32_t n_batch, bool flash);
causal_lm::BatchedStepBody build_step_graph_batched(ggml_context* ctx, const Weights& w,
                                                    const Hparams& hp, causal_lm::KvCache& kv,
                                                    int32_t max_n_kv, int32_t n_batch, bool flash);
talvo_status run_batch(talvo_session* session, const float* const* samples, const int* n_samples,
                       int n_items, const talvo_run_params* params);
talvo_status run_batch_serial(talvo_session* session, const float* const* samples,
                              const int* n_samples, int n_items, const talvo_run_params* params);

}  // namespace talvo::canary_qwen
