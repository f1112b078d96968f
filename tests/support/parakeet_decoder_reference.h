// Test kit for the parakeet decoder heads: a description of a small head with
// its float weights, an in-memory weight context built from it, and
// plain-loop greedy decoders in double precision to compare against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/parakeet/decoder.h"
#include "arch/parakeet/hparams.h"
#include "ggml.h"

namespace talvo::test {

// Float weights in the model file's layouts (first dimension fastest):
// embed [V x H], wx/wh per layer [4H x H] (gate rows i, f, c~, o), enc_w
// [J x D], pred_w [J x H], out_w [N x J], ctc_w [K x D].
struct RefHead {
    int32_t head_kind = parakeet::HEAD_TDT;
    int32_t d_enc = 0;
    int32_t hidden = 0;  // predictor H
    int32_t vocab = 0;   // predictor V, blank last
    int32_t joint_hidden = 0;
    std::string activation = "relu";
    std::vector<int32_t> durations;
    int32_t max_symbols = 10;
    bool global_budget = false;
    std::vector<float> embed;
    std::vector<std::vector<float>> wx, wh, b;
    std::vector<float> enc_w, enc_b, pred_w, pred_b, out_w, out_b;
    int32_t ctc_classes = 0;
    std::vector<float> ctc_w, ctc_b;

    int32_t n_out() const { return vocab + static_cast<int32_t>(durations.size()); }
};

// Uniform values in [-scale, scale] from a fixed seed.
std::vector<float> random_values(size_t n, uint32_t seed, float scale);

// The values after a round trip through a tensor of `type` (ggml's own
// quantisation and to_float).
std::vector<float> dequantised(ggml_type type, const std::vector<int64_t>& shape,
                               const std::vector<float>& values);

// A transducer head with random weights (n_layers LSTM layers).
RefHead random_transducer(int32_t head_kind, int d_enc, int hidden, int vocab, int joint_hidden,
                          int n_layers, std::vector<int32_t> durations, uint32_t seed);

// A head whose joint passes each encoder frame through unchanged: d_enc =
// joint hidden = N (vocab + durations), identity encoder and output weights,
// zero predictor weight and biases, relu. Frame values are then the logits.
RefHead identity_joint(int32_t head_kind, int vocab, std::vector<int32_t> durations,
                       int32_t max_symbols, bool global_budget);

// The head as parakeet Hparams and Weights over an in-memory context. Matrix
// tensors get `matrix_type`, biases stay F32.
class HeadModel {
public:
    explicit HeadModel(const RefHead& ref, ggml_type matrix_type = GGML_TYPE_F32);
    ~HeadModel();
    HeadModel(const HeadModel&) = delete;
    HeadModel& operator=(const HeadModel&) = delete;

    parakeet::Hparams hp;
    parakeet::Weights w;
    ggml_context* ctx = nullptr;

    // A tensor of this context with the values converted to `type`.
    ggml_tensor* add(const char* name, ggml_type type, std::vector<int64_t> shape,
                     const std::vector<float>& values);
};

// Reference decoders: plain loops in double precision following the greedy
// rules; `status` receives 0 or 8 (iteration cap).
std::vector<parakeet::DecodedToken> ref_decode_tdt(const RefHead& ref, const float* frames,
                                                   int n_frames, int* status = nullptr);
std::vector<parakeet::DecodedToken> ref_decode_rnnt(const RefHead& ref, const float* frames,
                                                    int n_frames, int* status = nullptr);
std::vector<parakeet::DecodedToken> ref_decode_ctc(const RefHead& ref, const float* frames,
                                                   int n_frames);
double ref_entropy_confidence(const std::vector<double>& logits);

}  // namespace talvo::test
