// granite_speech: a conformer encoder over stacked log-mel frames (Shaw
// block attention, a self-conditioning CTC branch half-way, optional
// concatenation of intermediate layer outputs), a Q-Former projector turning
// fixed windows of encoder frames into a few audio embeddings each, and a
// Granite decoder-only language model that reads a chat prompt with the audio
// embeddings in place of audio positions and writes the transcript greedily.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/granite_conformer/conformer_layer.h"
#include "arch/granite_conformer/shaw_block.h"
#include "audio/mel_frontend.h"
#include "backend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graph/causal_lm.h"
#include "graph/causal_lm_batch_graph.h"
#include "model.h"
#include "session.h"
#include "talvo.h"
#include "text/tokenizer.h"

// Forward declaration only, so read_hparams can take a gguf pointer without this header pulling in
// gguf.
struct gguf_context;

namespace talvo::granite {

inline constexpr const char* kLogName = "granite";
inline constexpr const char* kDefaultVariant = "granite-speech";
inline constexpr const char* kRunTag = "granite run";
inline constexpr float kEncoderEps = 1e-5f;
// Positions kept for the prompt and the output when sizing the audio.
inline constexpr int32_t kReservedPositions = 320;

// Size arguments used when a graph context is replaced. The scheduler gets its own,
// kSchedulerGraphSize, which is twice the largest graph size here.
inline constexpr size_t kEncoderGraphSize = 16384;
inline constexpr size_t kProjectorGraphSize = 4096;
inline constexpr size_t kPrefillGraphSize = 16384;
inline constexpr size_t kStepGraphSize = 8192;
inline constexpr size_t kPrefillBatchedGraphSize = 16384;
inline constexpr size_t kStepBatchedGraphSize = 8192;
// Passed to ensure_scheduler, so one scheduler serves the encoder, projector and decoder graphs.
inline constexpr size_t kSchedulerGraphSize = 32768;

using granite_conformer::shaw_block_mask;
using granite_conformer::shaw_pos_rows;

// Sizes and settings filled by read_hparams, grouped by prefix into encoder (enc_), projector
// (prj_), decoder (dec_) and mel front-end fields. The zero defaults stand until the keys are
// read.
struct Hparams {
    std::string variant;
    int32_t enc_n_layers = 0;
    int32_t enc_hidden = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_input_dim = 0;
    int32_t enc_output_dim = 0;
    int32_t enc_ff_mult = 0;
    int32_t enc_conv_kernel = 0;
    int32_t enc_conv_expansion = 0;
    int32_t enc_max_pos_emb = 0;
    int32_t enc_context_size = 0;
    // Layer indices whose outputs the encoder concatenates. An empty list means no concatenation.
    std::vector<int32_t> cat_hidden_layers;
    int32_t prj_n_layers = 0;
    int32_t prj_hidden = 0;
    int32_t prj_intermediate = 0;
    int32_t prj_n_heads = 0;
    int32_t prj_encoder_hidden = 0;
    int32_t prj_cross_attn_frequency = 0;  // read; no effect
    std::string prj_hidden_act;
    float prj_eps = 0.0f;
    int32_t prj_max_pos_emb = 0;  // read; no effect
    std::string prj_position_embedding_type;
    int32_t dec_n_layers = 0;
    int32_t dec_hidden = 0;
    int32_t dec_intermediate = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    std::string dec_hidden_act;
    float dec_rms_eps = 0.0f;
    float dec_rope_theta = 0.0f;
    int32_t dec_max_positions = 0;
    bool dec_tie_embeddings = false;
    int32_t dec_vocab_size = 0;
    float embedding_multiplier = 0.0f;
    float logits_scaling = 0.0f;
    float attention_multiplier = 0.0f;
    float residual_multiplier = 0.0f;
    int32_t audio_token_id = 0;  // read; no effect
    int32_t downsample_rate = 0;
    int32_t window_size = 0;
    std::string frontend_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;  // read; no effect
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    std::string pad_mode;
    std::string mel_norm;
    bool center = true;  // read; no effect
    // After the keys.
    int32_t eos_id = -1;
    int32_t pad_id = -1;

    // Audio embeddings per projector window.
    int32_t queries_per_window() const { return window_size / downsample_rate; }
};

// Token ids of the chat markers, filled by lookup_chat_pieces from the tokenizer. -1 marks a piece
// not yet looked up.
struct ChatPieces {
    int32_t audio = -1;
    int32_t end_of_text = -1;
    int32_t pad = -1;
    int32_t start_of_role = -1;
    int32_t end_of_role = -1;
};

// One conformer layer: a first feed-forward, attention, a convolution module with batch norm, a
// second feed-forward and a closing norm. Each step has its own pre-norm weight and bias.
struct EncoderLayer {
    ggml_tensor* norm_ff1_w = nullptr;
    ggml_tensor* norm_ff1_b = nullptr;
    ggml_tensor* ff1_up_w = nullptr;
    ggml_tensor* ff1_up_b = nullptr;
    ggml_tensor* ff1_down_w = nullptr;
    ggml_tensor* ff1_down_b = nullptr;
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* norm_attn_b = nullptr;
    ggml_tensor* attn_q = nullptr;
    ggml_tensor* attn_kv = nullptr;
    ggml_tensor* attn_out_w = nullptr;
    ggml_tensor* attn_out_b = nullptr;
    ggml_tensor* rel_pos_emb = nullptr;
    ggml_tensor* norm_conv_w = nullptr;
    ggml_tensor* norm_conv_b = nullptr;
    ggml_tensor* pw1_w = nullptr;
    ggml_tensor* pw1_b = nullptr;
    ggml_tensor* dw_w = nullptr;
    ggml_tensor* bn_w = nullptr;
    ggml_tensor* bn_b = nullptr;
    ggml_tensor* bn_mean = nullptr;
    ggml_tensor* bn_var = nullptr;
    ggml_tensor* pw2_w = nullptr;
    ggml_tensor* pw2_b = nullptr;
    // Together with bn_shift, these tensors are derived from bn_w, bn_b, bn_mean and bn_var by
    // fuse_batch_norm. The model keeps them in their own context and buffer (bn_ctx, bn_buffer).
    ggml_tensor* bn_scale = nullptr;  // folded at load
    ggml_tensor* bn_shift = nullptr;
    ggml_tensor* norm_ff2_w = nullptr;
    ggml_tensor* norm_ff2_b = nullptr;
    ggml_tensor* ff2_up_w = nullptr;
    ggml_tensor* ff2_up_b = nullptr;
    ggml_tensor* ff2_down_w = nullptr;
    ggml_tensor* ff2_down_b = nullptr;
    ggml_tensor* norm_post_w = nullptr;
    ggml_tensor* norm_post_b = nullptr;
};

// One Q-Former block: self-attention over the queries, cross-attention into the encoder frames,
// then a feed-forward. Each sub-layer has its own norm weight and bias.
struct QFormerBlock {
    ggml_tensor* sa_q_w = nullptr;
    ggml_tensor* sa_q_b = nullptr;
    ggml_tensor* sa_k_w = nullptr;
    ggml_tensor* sa_k_b = nullptr;
    ggml_tensor* sa_v_w = nullptr;
    ggml_tensor* sa_v_b = nullptr;
    ggml_tensor* sa_out_w = nullptr;
    ggml_tensor* sa_out_b = nullptr;
    ggml_tensor* norm_sa_w = nullptr;
    ggml_tensor* norm_sa_b = nullptr;
    ggml_tensor* ca_q_w = nullptr;
    ggml_tensor* ca_q_b = nullptr;
    ggml_tensor* ca_k_w = nullptr;
    ggml_tensor* ca_k_b = nullptr;
    ggml_tensor* ca_v_w = nullptr;
    ggml_tensor* ca_v_b = nullptr;
    ggml_tensor* ca_out_w = nullptr;
    ggml_tensor* ca_out_b = nullptr;
    ggml_tensor* norm_ca_w = nullptr;
    ggml_tensor* norm_ca_b = nullptr;
    ggml_tensor* ffn_up_w = nullptr;
    ggml_tensor* ffn_up_b = nullptr;
    ggml_tensor* ffn_down_w = nullptr;
    ggml_tensor* ffn_down_b = nullptr;
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* norm_ffn_b = nullptr;
};

// One decoder layer in the form decoder_layer_weights hands to the shared causal-LM code.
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

// All tensors of the three stages: the encoder input projection, CTC branch and layers; the
// projector queries, linear layer, norm and blocks; and the decoder embedding, layers and head.
struct Weights {
    ggml_tensor* input_linear_w = nullptr;
    ggml_tensor* input_linear_b = nullptr;
    ggml_tensor* ctc_proj_w = nullptr;
    ggml_tensor* ctc_proj_b = nullptr;
    ggml_tensor* ctc_bypass_w = nullptr;
    ggml_tensor* ctc_bypass_b = nullptr;
    std::vector<EncoderLayer> enc_layers;
    ggml_tensor* query = nullptr;
    ggml_tensor* proj_linear_w = nullptr;
    ggml_tensor* proj_linear_b = nullptr;
    ggml_tensor* final_norm_w = nullptr;
    ggml_tensor* final_norm_b = nullptr;
    std::vector<QFormerBlock> qformer;
    ggml_tensor* token_embd = nullptr;
    std::vector<DecoderLayer> dec_layers;
    ggml_tensor* output_norm = nullptr;
    ggml_tensor* output = nullptr;  // the token embedding when tied
};

// Owns the weight context and backend buffer and a second pair for the folded batch-norm tensors.
// The destructor is declared here and defined out of line.
struct GraniteModel : talvo_model {
    GraniteModel() = default;
    ~GraniteModel() override;

    // Hands out the model's own tokenizer, so the pointer lives as long as the model.
    const Tokenizer* tokenizer() const override { return &tok; }

    Tokenizer tok;
    Hparams hparams;
    Weights weights;
    BackendChoice backends;
    ggml_context* weight_ctx = nullptr;
    ggml_backend_buffer_t weight_buffer = nullptr;
    ggml_context* bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
    causal_lm::PackedWeights packed;
    // run_batch rejects a model without a front end before any feature work starts.
    std::unique_ptr<MelFrontend> frontend;
    std::string chat_template;
    ChatPieces chat;
};

// Per-session scratch: features, audio embeddings, one KV cache for single runs and a separate one
// for batched decoding, with the batch size and capacity recorded beside it.
struct GraniteSession : talvo_session {
    ~GraniteSession() override;

    bool encoder_flash = false;
    // Defaults to on. Turning it off makes run_batch take the serial path every time.
    bool decoder_flash = true;
    std::vector<float> features;  // T x input_dim
    std::vector<float> audio;     // n_audio x G
    int32_t n_audio = 0;
    causal_lm::KvCache kv;
    causal_lm::KvCache kv_batched;
    int32_t kv_batched_n = 0;     // the sequences the batched cache was made for
    int32_t kv_batched_n_kv = 0;  // and its capacity
};

// ---- loading ----
talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params, talvo_model** out);
talvo_status init_context(talvo_model* model, const talvo_session_params* params,
                          talvo_session** out);
talvo_status lookup_chat_pieces(const Tokenizer& tok, ChatPieces& out);
// Keys in table order, then the checks; the first failure wins (4).
talvo_status read_hparams(const gguf_context* g, Hparams& hp);
// Longest accepted audio in ms; 0 when the sizes allow none.
int64_t max_audio_ms(const Hparams& hp);
// Milliseconds of audio per audio token; 0 when it cannot be computed.
double ms_per_audio_token(const Hparams& hp);
talvo_status build_weights(ggml_context* ctx, const Hparams& hp, Weights& w);
talvo_status fuse_batch_norm(GraniteModel& model);

// ---- features and graphs ----
// T stacked frames of 2 x num_mels values (mel frames 2t and 2t + 1).
talvo_status compute_features(const MelFrontend& fe, const float* pcm, int64_t n, int32_t n_threads,
                              std::vector<float>& out, int32_t& T);

// The encoder graph for T stacked frames. mel_in, pos_rows, block_mask and zero_pad are the
// host-filled inputs; block0, block_mid and block_last are intermediate tensors kept beside the
// output.
struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;
    ggml_tensor* pos_rows = nullptr;
    ggml_tensor* block_mask = nullptr;
    ggml_tensor* zero_pad = nullptr;
    ggml_tensor* out = nullptr;
    ggml_tensor* input_linear = nullptr;
    ggml_tensor* block0 = nullptr;
    ggml_tensor* block_mid = nullptr;
    ggml_tensor* block_last = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t T = 0;
    int32_t n_blocks = 0;
};

// The projector graph. enc_in receives the encoder output read back to the host, enc_pad (when
// non-null) is zero-filled, and n_audio is the embedding count the prompt must reserve.
struct ProjectorGraph {
    ggml_tensor* enc_in = nullptr;
    ggml_tensor* enc_pad = nullptr;
    ggml_tensor* out = nullptr;
    ggml_tensor* qformer_out = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_win = 0;
    int32_t n_audio = 0;
    int32_t n_zero = 0;
};

// The single-utterance prefill. Token ids and audio embeddings are separate inputs, and several
// intermediate tensors are exposed beside the logits.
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
    ggml_cgraph* graph = nullptr;
};

// One decode step over a cache of up to n_kv positions. It exposes both the logits and an argmax
// for greedy picking.
struct StepGraph {
    ggml_tensor* id_in = nullptr;
    ggml_tensor* pos_in = nullptr;
    ggml_tensor* row_in = nullptr;
    ggml_tensor* mask_in = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_tensor* argmax = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_kv = 0;
};

causal_lm::AttnParams attn_params(const Hparams& hp);
causal_lm::LayerWeights decoder_layer_weights(const DecoderLayer& l);
// The decoder as the shared batched bodies run it: the embedding multiplier on
// the input rows, the head accumulated at F32 and divided by logits_scaling.
causal_lm::DecoderView decoder_view(const Weights& w, const Hparams& hp);

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t T);
// Per window and head attention of the Q-Former (no mask).
ggml_tensor* qformer_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                               int32_t n_head);
ProjectorGraph build_projector_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                     int32_t T);
PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 causal_lm::KvCache& kv, int32_t t_prompt, int32_t n_audio,
                                 int32_t prefix_len, int32_t suffix_len, bool flash);
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                           causal_lm::KvCache& kv, int32_t max_n_kv, bool flash);
// longest_audio sizes the audio input shared by all n sequences. run_batch passes the largest
// per-item audio count, at least 1.
causal_lm::BatchedPrefillGraph build_prefill_batched_graph(ggml_context* ctx, const Weights& w,
                                                           const Hparams& hp,
                                                           causal_lm::KvCache& kv, int32_t T,
                                                           int32_t longest_audio, int32_t n,
                                                           bool flash);
causal_lm::BatchedStepBody build_step_batched_graph(ggml_context* ctx, const Weights& w,
                                                    const Hparams& hp, causal_lm::KvCache& kv,
                                                    int32_t max_n_kv, int32_t n, bool flash);

// The encoder's host inputs for T frames: pos rows, the block mask (zeros,
// the last slice masked past rem) and the zero pad.
void upload_encoder_inputs(const EncoderGraph& g, const Hparams& hp);

// ---- prompt ----
talvo_status validate_run_params(talvo_session* session, const talvo_run_params* params);
bool speaker_attribution_requested(const GraniteModel* model, const talvo_run_params* params);
bool word_timestamps_requested(const GraniteModel& model, const talvo_run_params* params);
talvo_status build_prompt(const GraniteModel& model, const talvo_run_params* params,
                          int32_t keyword_budget, std::vector<int32_t>& prefix,
                          std::vector<int32_t>& suffix, int32_t* n_keyword_tokens);

// ---- run ----
talvo_status run(talvo_session* session, const float* samples, int n_samples,
                 const talvo_run_params* params);
talvo_status run_batch(talvo_session* session, const float* const* samples, const int* n_samples,
                       int n_items, const talvo_run_params* params);
talvo_status run_batch_serial(talvo_session* session, const float* const* samples,
                              const int* n_samples, int n_items, const talvo_run_params* params);
// Tokens the decode may produce for n_audio audio tokens before the 256 floor.
int32_t generation_budget(const GraniteModel& model, const talvo_run_params* params,
                          int32_t n_audio);

// The fields a run stores, in the session's store or in a batch record.
struct ParsedResult {
    std::string text;
    std::string raw_text;
    std::vector<WordEntry> words;
    std::vector<SegmentEntry> segments;
    std::vector<SpeakerSegmentEntry> speaker_segments;
    int32_t returned_timestamps = 0;
};
bool parse_result(const GraniteModel& model, const talvo_run_params* params,
                  const std::string& text, int64_t duration_ms, ParsedResult& out);
bool store_result(const GraniteModel& model, const talvo_run_params* params,
                  const std::string& text, int64_t duration_ms, talvo_session& s);
bool store_batch_result(const GraniteModel& model, const talvo_run_params* params,
                        const std::string& text, int64_t duration_ms, BatchResult& r);

bool parse_word_timestamps(const std::string& text, int64_t duration_ms, std::string& cleaned,
                           std::vector<WordEntry>& words, std::vector<SegmentEntry>& segments);
bool parse_speaker_turns(const std::string& text, std::vector<SegmentEntry>& segments,
                         std::vector<SpeakerSegmentEntry>& speakers, std::string& out_text);

}  // namespace talvo::granite
