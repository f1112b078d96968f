// Writes tiny moonshine_streaming model files at test time: every
// stt.moonshine_streaming.* key, the front-end and tokenizer keys and the full
// tensor catalogue; F32/F16/Q8_0 matrices, seeded random, zero or hand-set
// weights, and key or tensor edits for validation tables.
//
//   TinyMoonshineStreaming m;
//   m.windows = {9, 3, 9, 3};
//   std::string path = m.write(dir.file("m.gguf"));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ggml.h"
#include "support/gguf_builder.h"
#include "support/tiny_moonshine.h"
#include "support/tiny_parakeet.h"  // TinyTensor
#include "talvo.h"

namespace talvo::test {

struct TinyMoonshineStreaming {
    enum class Init { Random, Zeros };

    int32_t enc_layers = 2;
    int32_t enc_d_model = 16;
    int32_t enc_heads = 2;
    int32_t enc_head_dim = 8;
    int32_t enc_ffn = 32;
    float frame_ms = 5.0f;
    int32_t frame_len = 80;
    std::vector<int32_t> windows = {3, 3, 3, 1};  // (left, right) per encoder layer
    int32_t dec_layers = 1;
    int32_t dec_d_model = 16;
    int32_t dec_heads = 2;
    int32_t dec_head_dim = 8;
    int32_t dec_ffn = 16;  // fc1 is [dec_d_model, 2 * dec_ffn]
    int32_t max_positions = 512;
    bool adapter_proj = false;   // writes adapter_has_proj and the tensor when true
    float rotary_factor = 0.8f;  // written unless negative
    int32_t pad_head_dim = 0;    // written when positive
    int32_t bos = 1;
    int32_t eos = 2;
    int32_t pad = 0;
    int32_t start = 1;    // decoder_start_token_id
    int streaming = -1;   // stt.capability.streaming: written as a bool when 0 or 1
    std::string variant;  // stt.variant, written when non-empty
    std::vector<std::string> pieces = TinyMoonshine().pieces;

    ggml_type matrix_type = GGML_TYPE_F32;  // Q8_0 only where ne0 % 32 == 0, else F32
    ggml_type conv_type = GGML_TYPE_F32;
    Init init = Init::Random;
    uint32_t seed = 1;
    float scale = 0.1f;  // uniform in [-scale, scale]; norm weights 1 + that
    std::function<void(const std::string& name, const std::vector<int64_t>& shape,
                       std::vector<float>& values)>
        fill;
    std::function<void(GgufBuilder&)> edit_keys;
    std::function<void(std::vector<TinyTensor>&)> edit_tensors;

    int32_t vocab() const { return static_cast<int32_t>(pieces.size()); }
    // moonshine's counting decoder (successor[t] after token t, whatever the
    // audio) with the separate head one-hot. Needs dec_ffn == dec_d_model >= vocab().
    void counting(const std::map<int32_t, int32_t>& successor);
    // A zero decoder final norm: every logit is 0, so token 0 at every step.
    void constant_token();
    // The tensors write() stores (edit_tensors applied).
    std::vector<TinyTensor> tensors() const;
    std::string write(const std::string& path) const;
};

}  // namespace talvo::test
