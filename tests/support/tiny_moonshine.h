// Writes tiny moonshine model files at test time: every stt.moonshine.* key,
// the front-end and tokenizer keys and the full tensor catalogue; F32/F16/Q8_0
// matrices, F32/F16 stem kernels, seeded random, zero or hand-set weights,
// and key or tensor edits for validation tables.
//
//   TinyMoonshine m;
//   m.fill = [](const std::string& name, const auto& shape, std::vector<float>& v) { ... };
//   m.edit_keys = [](GgufBuilder& b) { b.remove("stt.moonshine.rope_theta"); };
//   std::string path = m.write(dir.file("m.gguf"));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ggml.h"
#include "support/gguf_builder.h"
#include "support/tiny_parakeet.h"  // TinyTensor, effective_values, find_tensor
#include "talvo.h"

namespace talvo::test {

struct TinyMoonshine {
    enum class Init { Random, Zeros };

    int32_t enc_layers = 1;
    int32_t dec_layers = 1;
    int32_t d_model = 16;
    int32_t enc_heads = 2;
    int32_t dec_heads = 2;
    int32_t enc_ffn = 32;
    int32_t dec_ffn = 16;  // fc1 is [d_model, 2 * dec_ffn]
    int32_t max_positions = 40;
    std::vector<int32_t> channels = {16, 8, 16};
    std::vector<int32_t> kernels = {4, 3, 3};
    std::vector<int32_t> strides = {4, 2, 2};
    float rotary_factor = 0.9f;  // written unless negative
    int32_t pad_head_dim = 0;    // written when positive
    int32_t bos = 1;
    int32_t eos = 2;
    int32_t pad = 0;
    int32_t start = 1;  // decoder_start_token_id
    bool translate = false;
    std::string variant;  // stt.variant, written when non-empty
    // One piece per token id ("▁" marks a word start); vocab_size is its length.
    std::vector<std::string> pieces = {"<pad>",
                                       "<s>",
                                       "</s>",
                                       "\xe2\x96\x81"
                                       "hello",
                                       "\xe2\x96\x81"
                                       "world",
                                       "s",
                                       "\xe2\x96\x81"
                                       "a",
                                       "b",
                                       "\xe2\x96\x81"
                                       "the",
                                       "c",
                                       "d",
                                       "e",
                                       "\xe2\x96\x81"
                                       "to",
                                       "f",
                                       "g",
                                       "h"};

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
    int32_t id(const std::string& piece) const;  // -1 when absent

    // Decoder weights that choose successor[t] (t itself when absent) after
    // token t, whatever the audio: one-hot embeddings (so a one-hot head),
    // zero attention outputs, a feed-forward that adds 32 * LN(x)[t] at the
    // successor's row. Needs dec_ffn == d_model >= vocab().
    void counting(const std::map<int32_t, int32_t>& successor);
    // A zero final-norm weight: every logit is 0, so token 0 (first maximum).
    void constant_token();
    // The tensors write() stores (edit_tensors applied).
    std::vector<TinyTensor> tensors() const;
    std::string write(const std::string& path) const;
};

// Loads through the public API (talvo_model_load_file).
talvo_status load_moonshine(const std::string& path, talvo_model** out,
                            const talvo_model_load_params* params = nullptr);

}  // namespace talvo::test
