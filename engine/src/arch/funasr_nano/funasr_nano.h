// funasr_nano: a SANM encoder over Kaldi filterbank features with
// low-frame-rate stacking, a small transformer adaptor into the decoder width,
// and a causal-LM decoder continuing a ChatML prompt whose user turn carries
// the audio embeddings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arch.h"
#include "audio/kaldi_fbank.h"
#include "backend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graph/causal_lm.h"
#include "graph/causal_lm_batch_graph.h"
#include "graph/prenorm.h"
#include "graph/sanm.h"
#include "model.h"
#include "session.h"
#include "talvo.h"
#include "text/prompt.h"
#include "text/tokenizer.h"

struct gguf_context;

namespace talvo::funasr_nano {

// Prefix for this family's log lines.
inline constexpr const char* kLogName = "funasr_nano";
inline constexpr const char* kRunTag = "funasr_nano run";
inline constexpr const char* kDefaultVariant = "fun-asr-nano-2512";
inline constexpr int32_t kInitialKv = 2048;
inline constexpr int32_t kPromptReserve = 48;
// Context tokens held back from the hotword budget: run_batch subtracts this from the effective
// context before sizing the shared hotword block.
inline constexpr int32_t kHotwordReserve = 304;

// Values read from the model's metadata. They are grouped as the encoder (enc_), the adaptor
// (ad_), the decoder (dec_, vocab, positions, norms, rope) and the frontend (fbank and
// low-frame-rate stacking, lfr_m / lfr_n).
struct Hparams {
    int32_t enc_n_blocks = 0;
    int32_t enc_tp_blocks = 0;
    int32_t enc_d_model = 0;
    int32_t enc_d_input = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t enc_kernel_size = 0;
    int32_t enc_sanm_shift = 0;  // read, steers nothing
    std::string enc_attention_type;
    uint8_t enc_normalize_before = 1;  // read, steers nothing
    int32_t ad_n_blocks = 0;
    int32_t ad_encoder_dim = 0;
    int32_t ad_llm_dim = 0;
    int32_t ad_pre_ffn_dim = 0;
    int32_t ad_block_ffn_dim = 0;
    int32_t ad_n_heads = 0;
    int32_t ad_d_head = 0;
    float ad_layer_norm_eps = 0.0f;
    std::string ad_activation;
    int32_t ad_downsample_rate = 0;  // read, steers nothing
    // Nonzero makes audio_token_count give ceil(T / 8) decoder tokens for T stacked frames; zero
    // gives T.
    uint8_t use_low_frame_rate = 1;
    int32_t dec_n_layers = 0;
    int32_t dec_hidden = 0;
    int32_t dec_intermediate = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    int32_t vocab_size = 0;
    int32_t max_positions = 0;
    float rms_norm_eps = 0.0f;
    float rope_theta = 0.0f;
    // The graphs project logits through token_embd, the same table used for input lookup.
    uint8_t tie_word_embeddings = 1;
    std::string dec_activation;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t n_tokenizer_pieces = 0;
    std::string frontend_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;  // read, steers nothing
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    std::string fbank_style;
    float dither = 0.0f;  // read, steers nothing
    uint8_t upscale_samples = 1;
    uint8_t snip_edges = 1;  // read, steers nothing
    int32_t lfr_m = 0;
    int32_t lfr_n = 0;
    uint8_t apply_cmvn = 0;
};

// norm_attn w/b, q w/b, k w/b, v w/b, out w/b, norm_ffn w/b, fc1 w/b, fc2 w/b:
// the core's pre-norm layer.
using AdaptorBlock = prenorm::LayerWeights;

// One causal-LM decoder layer. gate and up are the separate projections, while gate_up holds them
// packed. decoder_layer_weights passes only gate_up and down to the graph, so gate and up never
// reach it.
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

// Weights in the order the graphs use them. The encoder path is first, encoders, after_norm,
// tp_encoders, then tp_norm; the adaptor is linear1, ReLU, linear2, then the blocks; the decoder
// uses token_embd, dec_layers and output_norm. token_embd serves both the input lookup and the
// output projection.
struct Weights {
    sanm::LayerWeights first;
    std::vector<sanm::LayerWeights> encoders;
    ggml_tensor* after_norm_w = nullptr;
    ggml_tensor* after_norm_b = nullptr;
    std::vector<sanm::LayerWeights> tp_encoders;
    ggml_tensor* tp_norm_w = nullptr;
    ggml_tensor* tp_norm_b = nullptr;
    ggml_tensor* linear1_w = nullptr;
    ggml_tensor* linear1_b = nullptr;
    ggml_tensor* linear2_w = nullptr;
    ggml_tensor* linear2_b = nullptr;
    std::vector<AdaptorBlock> adaptor_blocks;
    ggml_tensor* token_embd = nullptr;
    std::vector<DecoderLayer> dec_layers;
    ggml_tensor* output_norm = nullptr;
};

// Token ids of the ChatML markers used to build prompts. Each stays -1 until set.
struct ChatIds {
    int32_t im_start = -1;
    int32_t im_end = -1;
    int32_t newline = -1;  // "Ċ"
    int32_t system = -1;
    int32_t user = -1;
    int32_t assistant = -1;
};

// run_batch checks that descriptor equals kArchDescriptor before casting a talvo_model to this
// type.
struct FunAsrNanoModel : talvo_model {
    FunAsrNanoModel() = default;
    ~FunAsrNanoModel() override;

    const Tokenizer* tokenizer() const override { return &tok; }

    Tokenizer tok;
    Hparams hparams;
    Weights weights;
    ggml_context* weight_ctx = nullptr;
    BackendChoice backends;
    ggml_backend_buffer_t weight_buffer = nullptr;
    causal_lm::PackedWeights packed;
    // The Kaldi filterbank frontend; run_batch returns an invalid-argument error when it is null.
    std::unique_ptr<KaldiFbank> frontend;
    std::string chat_template;  // kept, never interpreted
    ChatIds chat;
};

// Per-session state. kv serves single runs; kv_batched, with its batch size and span, serves
// batched decoding. features and adaptor_out are the encoder's input and the adaptor's output
// buffers, and run_batch swaps per-recording buffers through them.
struct FunAsrNanoSession : talvo_session {
    ~FunAsrNanoSession() override;

    causal_lm::KvCache kv;
    // Handed to the batch driver together with kv_batched_n and kv_batched_n_kv.
    causal_lm::KvCache kv_batched;
    int32_t kv_batched_n = 0;
    int32_t kv_batched_n_kv = 0;
    std::vector<float> features;
    std::vector<float> positions;
    std::vector<float> encoder_out;
    std::vector<float> adaptor_out;
    bool encoder_flash = true;  // steers nothing: the encoder and adaptor always use flash
    // Chooses flash attention for the decoder prefill and step graphs, and feeds
    // batch_decodes_together.
    bool decoder_flash = true;
};

// ---- loading ----
talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params, talvo_model** out);
talvo_status init_context(talvo_model* model, const talvo_session_params* params,
                          talvo_session** out);
void set_capability_defaults(FunAsrNanoModel& model);
// Keys in table order, then the checks; the first failure wins.
talvo_status read_hparams(const gguf_context* g, Hparams& hp);
uint64_t compute_max_audio_ms(const Hparams& hp);
talvo_status bind_sanm_layer(ggml_context* ctx, const char* prefix, int32_t d_in, int32_t d_model,
                             int32_t d_ff, int32_t kernel, sanm::LayerWeights& w);
talvo_status build_weights(ggml_context* ctx, const Hparams& hp, Weights& w);

// ---- prompts ----
// The hotword block: the run's vocabulary terms inside the family's framing,
// trimmed to `budget` tokens; the run's prompt text never reaches the model.
talvo_status context_prompt(const Tokenizer& tok, const talvo_run_params* params, int32_t budget,
                            const char* tag, PromptTokens& out);
// The ChatML prompt with n_audio placeholder ids (0) starting at *audio_start.
talvo_status build_prompt(const Tokenizer& tok, const ChatIds& chat, const std::string& hotwords,
                          const char* language, bool itn_on, int32_t n_audio,
                          std::vector<int32_t>& out, int32_t* audio_start);
// Encodes text, turning each literal "<|im_start|>" / "<|im_end|>" into its id.
talvo_status tokenize_chat_text(const Tokenizer& tok, const ChatIds& chat, const std::string& text,
                                std::vector<int32_t>& ids);

// ---- graphs ----
struct EncoderGraph {
    // features_in, pos_in and out are the working tensors. The remaining members are dump taps,
    // and keep_stack_dumps may leave the middle and last ones null.
    ggml_tensor* features_in = nullptr;
    ggml_tensor* pos_in = nullptr;
    ggml_tensor* out = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_tensor* embed = nullptr;
    ggml_tensor* first_layer = nullptr;
    ggml_tensor* enc_first = nullptr;
    ggml_tensor* enc_mid = nullptr;
    ggml_tensor* enc_last = nullptr;
    ggml_tensor* after_norm = nullptr;
    ggml_tensor* tp_first = nullptr;
    ggml_tensor* tp_mid = nullptr;
    ggml_tensor* tp_last = nullptr;
    ggml_tensor* tp_norm = nullptr;
};

struct AdaptorGraph {
    ggml_tensor* in = nullptr;
    ggml_tensor* out = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_tensor* linear1 = nullptr;
    ggml_tensor* linear2 = nullptr;
    ggml_tensor* block0 = nullptr;
    ggml_tensor* final_out = nullptr;
};

// The prompt is laid out as prefix_len text ids, t_audio audio rows and suffix_len text ids, so
// the three must sum to t_prompt.
struct PrefillGraph {
    ggml_tensor* ids_in = nullptr;
    ggml_tensor* audio_in = nullptr;
    ggml_tensor* pos_in = nullptr;
    ggml_tensor* mask_in = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_tensor* token_emb = nullptr;
    ggml_tensor* with_audio = nullptr;
    ggml_tensor* block0 = nullptr;
    ggml_tensor* block_last = nullptr;
    ggml_tensor* before_head = nullptr;
    int32_t t_prompt = 0;
    int32_t t_audio = 0;
    int32_t prefix_len = 0;
    int32_t suffix_len = 0;
};

// A one-token decoder step. row_in is the KV cache row it writes, mask_in covers n_kv cache rows,
// and argmax gives the chosen id computed inside the graph.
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

// Node capacities passed to ggml_new_graph_custom for each graph.
inline constexpr size_t kEncoderGraphSize = 8192;
inline constexpr size_t kAdaptorGraphSize = 2048;
inline constexpr size_t kPrefillGraphSize = 16384;
inline constexpr size_t kStepGraphSize = 8192;
// Prefill flag bits. The low byte turns on flash and the second byte turns on last-only logits;
// kFlagFlash | kFlagLastOnly is 257.
inline constexpr int32_t kFlagFlash = 1;
inline constexpr int32_t kFlagLastOnly = 256;

causal_lm::AttnParams attn_params(const Hparams& hp);
causal_lm::LayerWeights decoder_layer_weights(const DecoderLayer& l);

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t T);
AdaptorGraph build_adaptor_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t T);
PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 causal_lm::KvCache& kv, int32_t t_prompt, int32_t t_audio,
                                 int32_t prefix_len, int32_t suffix_len, int32_t flags);
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                           causal_lm::KvCache& kv, int32_t n_kv, bool flash);

// ---- run ----
// Audio tokens the decoder takes from T stacked frames: ceil(T / 8) with the
// low frame rate, else T.
int32_t audio_token_count(int32_t T, bool low_frame_rate);
// Encoder and adaptor over the session's features (T frames) into
// s.adaptor_out.
talvo_status encode_features(FunAsrNanoSession& s, const FunAsrNanoModel& m, int32_t T, bool dumps);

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
talvo_status run(talvo_session* session, const float* samples, int n_samples,
                 const talvo_run_params* params);

}  // namespace talvo::funasr_nano
