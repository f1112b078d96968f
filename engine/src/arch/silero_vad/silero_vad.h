// silero_vad: a small voice-activity network (STFT magnitude, four 1-D
// convolutions, one LSTM cell, a logistic head) giving one speech probability
// per window of 16 kHz audio. Loaded from GGUF or from the legacy Silero .bin.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "arch.h"
#include "backend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "model.h"
#include "session.h"
#include "talvo.h"

struct gguf_context;

namespace talvo::silero_vad {

inline constexpr const char* kLogName = "silero_vad";
inline constexpr int kStages = 4;

struct Hparams {
    int32_t sample_rate = 16000;
    int32_t n_fft = 256;
    int32_t hop_length = 128;
    int32_t frame_samples = 512;
    int32_t context_samples = 64;
    int32_t reflect_pad = 64;
    std::array<int32_t, kStages + 1> encoder_channels{};  // input of stage 0, outputs of 0..3
    std::array<int32_t, kStages> encoder_strides{};
    int32_t lstm_hidden = 128;
    // Derived.
    int32_t n_freq = 0;      // n_fft / 2 + 1
    int32_t n_freq_pad = 0;  // n_freq rounded up to a multiple of 8
    int32_t unpadded_len = 0;
    int32_t padded_len = 0;
    std::array<int32_t, kStages + 1> time_steps{};  // STFT frames, then after each stage
};

// The 15 F32 weight tensors (ggml order, innermost first).
struct Weights {
    ggml_tensor* stft_basis = nullptr;  // [n_fft, 2 n_freq]: real rows, then imaginary rows
    std::array<ggml_tensor*, kStages> conv_weight{};  // [3, C[i], C[i+1]]
    std::array<ggml_tensor*, kStages> conv_bias{};    // [C[i+1]]
    ggml_tensor* lstm_weight_ih = nullptr;            // [C[4], 4H], gates i, f, g, o
    ggml_tensor* lstm_weight_hh = nullptr;            // [H, 4H]
    ggml_tensor* lstm_bias_ih = nullptr;              // [4H]
    ggml_tensor* lstm_bias_hh = nullptr;              // [4H]
    ggml_tensor* head_weight = nullptr;               // [H]
    ggml_tensor* head_bias = nullptr;                 // [1]
};

// Weights prepared at load so the convolutional front runs as matrix products.
struct DerivedWeights {
    ggml_tensor* stft_basis_pad = nullptr;           // [n_fft, 2 n_freq_pad]
    std::array<ggml_tensor*, kStages> dense{};       // [m_i T_i, C[i+1] T_{i+1}]
    std::array<ggml_tensor*, kStages> dense_bias{};  // [C[i+1] T_{i+1}]
    ggml_tensor* lstm_bias = nullptr;                // [4H] = bias_ih + bias_hh
};

struct Model : talvo_model {
    Model() = default;
    ~Model() override;

    Hparams hparams;
    Weights weights;
    DerivedWeights derived;
    ggml_context* weight_ctx = nullptr;
    ggml_backend_buffer_t weight_buffer = nullptr;
    ggml_context* derived_ctx = nullptr;
    ggml_backend_buffer_t derived_buffer = nullptr;
    BackendChoice backend;
    // Host side of the recurrence and the head.
    std::vector<float> weight_hh_t;  // H rows of 4H: row t holds hidden input t's weights
    std::vector<float> head_weight;  // H
    float head_bias = 0.0f;
};

// Tensors of the cached encoder graph.
struct EncoderGraph {
    ggml_cgraph* graph = nullptr;
    ggml_tensor* windows = nullptr;               // "fe.windows"
    ggml_tensor* stft_mag = nullptr;              // "fe.stft_mag"
    std::array<ggml_tensor*, kStages> enc_out{};  // "enc.%d.out"
    ggml_tensor* gates_in = nullptr;              // "dec.gates_in"
};

// Per-window debug values kept while tensor dumps are on.
enum HistoryIndex {
    kHistStftMag = 0,
    kHistEnc0 = 1,  // ... kHistEnc0 + 3
    kHistLstmH = 5,
    kHistLstmC = 6,
    kHistProbs = 7,
    kHistCount = 8,
};

struct Session : talvo_vad_session {
    Session() = default;
    ~Session() override;
    void after_run() override;

    std::vector<float> lstm_h;
    std::vector<float> lstm_c;
    std::vector<float> context;       // last context_samples new samples of the previous window
    std::vector<float> padded_frame;  // one window: context, new samples, reflect padding
    std::vector<float> windows;       // graph input: batch x T[0] x n_fft
    std::vector<float> gates_in;      // graph output: batch x 4H
    std::vector<float> gates;         // 4H scratch of the recurrent step
    EncoderGraph graph;
    int32_t graph_batch = 0;  // batch the cached graph was built for; 0 when none
    // The session's own CPU backend: a CPU backend keeps mutable state (work
    // buffer, thread count), so sessions that run at once must not share one.
    ggml_backend_t cpu = nullptr;
    std::array<std::vector<float>, kHistCount> history;
    int64_t history_windows = 0;
};

// The legacy file with the count of bytes not yet consumed.
class BinReader {
public:
    BinReader() = default;
    ~BinReader();
    BinReader(const BinReader&) = delete;
    BinReader& operator=(const BinReader&) = delete;

    // Opens the file and takes its size; false when that fails.
    bool open(const char* path);
    bool read_bytes(void* dst, uint64_t n);
    bool read_u32(uint32_t& out);
    // Moves past n bytes (at most the remaining count).
    bool skip(uint64_t n);
    int64_t position() const;
    // Reads n bytes at an absolute position; leaves the remaining count alone.
    bool read_at(int64_t pos, void* dst, uint64_t n);
    uint64_t remaining() const { return remaining_; }

private:
    std::FILE* file_ = nullptr;
    uint64_t remaining_ = 0;
};

// The legacy file's 19 geometry words, in file order.
inline constexpr std::array<uint32_t, 19> kLegacyGeometry = {
    512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1};

struct LegacyTensor {
    const char* record_name;
    const char* name;
    uint32_t n_dims;
    std::array<uint32_t, 3> dims;
};

inline constexpr std::array<LegacyTensor, 15> kLegacyTensors = {{
    {"_model.encoder.0.reparam_conv.weight", "enc.0.conv.weight", 3, {3, 129, 128}},
    {"_model.encoder.0.reparam_conv.bias", "enc.0.conv.bias", 1, {128, 0, 0}},
    {"_model.encoder.1.reparam_conv.weight", "enc.1.conv.weight", 3, {3, 128, 64}},
    {"_model.encoder.1.reparam_conv.bias", "enc.1.conv.bias", 1, {64, 0, 0}},
    {"_model.encoder.2.reparam_conv.weight", "enc.2.conv.weight", 3, {3, 64, 64}},
    {"_model.encoder.2.reparam_conv.bias", "enc.2.conv.bias", 1, {64, 0, 0}},
    {"_model.encoder.3.reparam_conv.weight", "enc.3.conv.weight", 3, {3, 64, 128}},
    {"_model.encoder.3.reparam_conv.bias", "enc.3.conv.bias", 1, {128, 0, 0}},
    {"_model.decoder.rnn.weight_ih", "lstm.weight_ih", 2, {128, 512, 0}},
    {"_model.decoder.rnn.weight_hh", "lstm.weight_hh", 2, {128, 512, 0}},
    {"_model.decoder.rnn.bias_ih", "lstm.bias_ih", 1, {512, 0, 0}},
    {"_model.decoder.rnn.bias_hh", "lstm.bias_hh", 1, {512, 0, 0}},
    {"_model.decoder.decoder.2.weight", "head.weight", 1, {128, 0, 0}},
    {"_model.decoder.decoder.2.bias", "head.bias", 0, {0, 0, 0}},
    {"_model.stft.forward_basis_buffer", "frontend.stft_basis", 3, {256, 1, 258}},
}};

// ---- Loading -------------------------------------------------------------

talvo_status load_silero_bin(const char* path, const talvo_model_load_params* params,
                             talvo_model** out);
talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params, talvo_model** out);
talvo_status read_hparams(const gguf_context* gguf, Hparams& hp);
talvo_status read_i32_array(const gguf_context* gguf, const char* key, int32_t* dst, size_t n);
talvo_status bind_weights(ggml_context* weights, const Hparams& hp, Weights& w);
talvo_status init_backend(Model* model, const talvo_model_load_params* params);
talvo_status build_derived_weights(Model* model);

// ---- Inference -----------------------------------------------------------

int window_size(const talvo_model* model);
talvo_vad_session* create_session(const talvo_model* model, const talvo_vad_session_params* params);
void reset_stream(talvo_vad_session* session);
talvo_status process_windows(talvo_vad_session* session, const float* samples, int n_windows,
                             float* probs_out);

void frame_windows(Session& s, const Hparams& hp, const float* samples, int chunk);
talvo_status run_encoder(Session& s, const Model& m, int batch, int chunk);
void decode_windows(Session& s, const Model& m, int chunk, float* probs_out);

extern const VadOps kVadOps;

}  // namespace talvo::silero_vad
