// parakeet decoder heads: the TDT and RNN-T transducers (an LSTM predictor and
// a joint network run as small graphs on a private one-thread CPU backend,
// kept by the session) and the CTC
// head (one host matrix product). Encoder frames come in as host floats,
// frame-major [T_enc x d_enc]; decoded tokens are appended to a caller array.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "hparams.h"
#include "talvo.h"

namespace talvo::parakeet {

struct DecodedToken {
    int32_t token = 0;
    float confidence = 0.0f;
    int32_t frame = 0;     // encoder frame; absolute within a stream
    int32_t duration = 1;  // in encoder frames; 1 for RNN-T and CTC
};

// Prediction network: the embedding table on the host, the LSTM layers as F32
// tensors on the decoder's own CPU backend.
struct DecoderLstmLayer {
    std::vector<float> wx_host;  // released after upload
    std::vector<float> wh_host;
    std::vector<float> b_host;
    ggml_tensor* wx = nullptr;  // [H, 4H], gate rows i, f, c~, o
    ggml_tensor* wh = nullptr;  // [H, 4H]
    ggml_tensor* b = nullptr;   // [4H]
};

struct DecoderPredictor {
    int32_t hidden = 0;        // H
    int32_t vocab = 0;         // V, blank included
    std::vector<float> embed;  // [V x H], one row per token
    std::vector<DecoderLstmLayer> layers;
    ggml_context* ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    bool ready = false;
};

struct DecoderJoint {
    int32_t d_enc = 0;
    int32_t pred_hidden = 0;
    int32_t hidden = 0;             // Hj
    int32_t n_out = 0;              // N_j = V + number of durations
    std::string activation;         // "relu", "sigmoid", anything else is tanh
    std::vector<float> enc_w_host;  // released after upload
    std::vector<float> enc_b_host;
    std::vector<float> pred_w_host;
    std::vector<float> pred_b_host;
    std::vector<float> out_b_host;
    ggml_context* ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_tensor* enc_w = nullptr;   // [d_enc, Hj]
    ggml_tensor* enc_b = nullptr;   // [Hj]
    ggml_tensor* pred_w = nullptr;  // [H, Hj]
    ggml_tensor* pred_b = nullptr;  // [Hj]
    ggml_tensor* out_w = nullptr;   // [Hj, N_j]
    ggml_tensor* out_b = nullptr;   // [N_j]
    bool ready = false;
};

struct DecoderCtc {
    int32_t n_classes = 0;  // K, blank last
    int32_t blank = -1;
    int32_t d_enc = 0;
    std::vector<float> weight;  // [K x d_enc], one row per class
    std::vector<float> bias;    // [K]
};

// The model's prepared head. Owns its backends and buffers.
struct Decoder {
    int32_t head_kind = HEAD_TDT;
    DecoderPredictor pred;
    DecoderJoint joint;
    DecoderCtc ctc;
    std::vector<int32_t> durations;
    int32_t max_symbols = 10;
    bool global_budget = false;
    int32_t blank_id = -1;

    Decoder() = default;
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
};

// Frees the backends, buffers and host arrays and returns the record to its
// defaults.
void release_decoder(Decoder& dec);

struct LstmState {
    std::vector<std::vector<float>> h;  // per layer, H values
    std::vector<std::vector<float>> c;
};

// n layers of H zeros each.
void reset_lstm_state(LstmState& state, int n, int H);

// Copies any tensor whose type converts to float into host floats. False after
// a level-3 message.
bool read_tensor_to_f32(const ggml_tensor* t, std::vector<float>& out);

// Prepares the head at load time: 0, 4 (conversion or size error) or 8
// (backend failure). A failure leaves the record released.
talvo_status init_decoder(const Hparams& hp, const Weights& w, Decoder& dec);

// Uploads the joint's host copies and its output weight to a second CPU
// backend; 0, or 8 on any failure.
talvo_status upload_joint_weights(DecoderJoint& joint, const ggml_tensor* out_w);

// Step graphs compute `width` columns (items) at once. ggml multiplies a
// single column with a different summation order than several, so every
// step, even a lone item's, has at least two columns: one item's results are
// then the same whichever other items share its step.
constexpr int kMinStepWidth = 2;
// The most items one lockstep decode takes.
constexpr int kMaxStepWidth = 8;

// The step graphs on a private one-thread CPU backend (new_step_backend).
struct PredictorGraph {
    ggml_backend_t backend = nullptr;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_tensor* embed_in = nullptr;                     // [H, width]
    std::vector<ggml_tensor*> h_in, c_in, h_out, c_out;  // [H, width]
    int32_t hidden = 0;
    int32_t n_layers = 0;
    int32_t width = 0;
    bool ready = false;

    PredictorGraph() = default;
    ~PredictorGraph();
    PredictorGraph(const PredictorGraph&) = delete;
    PredictorGraph& operator=(const PredictorGraph&) = delete;
};

struct JointGraph {
    ggml_backend_t backend = nullptr;  // the predictor graph's, not owned
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_tensor* pred_in = nullptr;  // [H, width]
    ggml_tensor* enc_in = nullptr;   // [Hj, width]
    ggml_tensor* out = nullptr;      // [N_j, width]
    int32_t width = 0;
    bool ready = false;

    JointGraph() = default;
    ~JointGraph();
    JointGraph(const JointGraph&) = delete;
    JointGraph& operator=(const JointGraph&) = delete;
};

// Creates the one-thread backend and the LSTM step graph of `width` columns
// (at least kMinStepWidth). False on failure.
bool build_predictor_graph(const Decoder& dec, PredictorGraph& pg, int width);
// The joint step graph on the predictor graph's backend, as wide.
bool build_joint_graph(const Decoder& dec, const PredictorGraph& pg, JointGraph& jg);
// A session's transducer step graphs and their backend: made at its first
// decode, reused by every later run and stream chunk, freed with the session.
struct DecoderGraphs {
    const Decoder* decoder = nullptr;  // the head they were built for
    std::unique_ptr<PredictorGraph> pg;
    std::unique_ptr<JointGraph> jg;  // declared after pg: freed before the backend
};

// Builds the graphs for `dec` and `width` unless they are already built so.
// False on failure, with the graphs released.
bool ensure_decoder_graphs(const Decoder& dec, DecoderGraphs& graphs, int width = kMinStepWidth);
void release_decoder_graphs(DecoderGraphs& graphs);

// E = W_enc X + b_enc for all frames, frame-major [T x Hj] into `out`.
bool project_encoder_frames(const Decoder& dec, const PredictorGraph& pg, const float* frames,
                            int n_frames, std::vector<float>& out);
// One LSTM step from `state` with `token` (negative: zero embedding); the new
// state goes to `cand`, whose top h is the predictor output.
bool predictor_step(const Decoder& dec, PredictorGraph& pg, int32_t token, const LstmState& state,
                    LstmState& cand);
// Joint outputs [N_j] for one projected frame and a predictor output.
bool joint_step(const Decoder& dec, JointGraph& jg, const float* enc_proj, const float* pred_out,
                std::vector<float>& logits);
// The same for n <= width items at once, item k in column k: states[k] and
// tokens[k] give cands[k]; the joint's outputs go to logits [n x N_j].
bool predictor_steps(const Decoder& dec, PredictorGraph& pg, const int32_t* tokens,
                     const LstmState* const* states, LstmState* const* cands, int n);
bool joint_steps(const Decoder& dec, JointGraph& jg, const float* const* enc_proj,
                 const float* const* pred_out, int n, std::vector<float>& logits);

// 1 - H(softmax(logits)) / ln(n); 1 when ln(n) <= 0.
float entropy_confidence(const float* logits, int n);

// Greedy decoders. Statuses: 0, 1 (bad arguments or width), 8 (graph or
// compute failure, iteration cap); the stream decoder also 2 (not RNN-T).
// The step graphs always compute on one thread, so `n_threads` does not
// change them; `graphs` is the session's (null: made for this call only).
talvo_status decode_tdt(const Decoder& dec, const float* frames, int n_frames, int d_enc,
                        int n_threads, std::vector<DecodedToken>& out,
                        DecoderGraphs* graphs = nullptr);
talvo_status decode_rnnt(const Decoder& dec, const float* frames, int n_frames, int d_enc,
                         int n_threads, std::vector<DecodedToken>& out,
                         DecoderGraphs* graphs = nullptr);
// One chunk of a stream: the LSTM state and last token are carried between
// chunks and only updated when the chunk decodes successfully.
talvo_status decode_rnnt_stream(const Decoder& dec, const float* frames, int n_frames, int d_enc,
                                LstmState& state, int32_t& last_token, int32_t frame_offset,
                                int n_threads, std::vector<DecodedToken>& out,
                                DecoderGraphs* graphs = nullptr);
// Step graphs of every width up to kMaxStepWidth, made at first use.
struct LockstepGraphs {
    std::vector<DecoderGraphs> by_width;
};

// Greedy TDT or RNN-T decodes of n_items (at most kMaxStepWidth) on one
// thread, in lockstep: each step computes the predictor and joint of all
// items that need them in one pass over the weights. Item k's frames
// [n_frames[k] x d_enc] give outs[k] and statuses[k] exactly as decode_tdt or
// decode_rnnt would alone. Returns 8 when graphs cannot be made, else 0.
talvo_status decode_lockstep(const Decoder& dec, const float* const* frames, const int* n_frames,
                             int n_items, int d_enc, LockstepGraphs& graphs,
                             std::vector<DecodedToken>* outs, talvo_status* statuses);

// Host-side CTC greedy collapse; the thread count is unused.
talvo_status decode_ctc(const Decoder& dec, const float* frames, int n_frames, int d_enc,
                        int n_threads, std::vector<DecodedToken>& out);

}  // namespace talvo::parakeet
