// Writes tiny whisper model files at test time: every stt.whisper.*,
// stt.frontend.*, capability, language and tokenizer key, the two front-end
// side tensors and the full tensor catalogue; F32/F16/Q8_0 matrices, F32/F16
// convolution kernels, seeded random, zero or hand-set weights, and key or
// tensor edits for validation tables.
//
//   TinyWhisper m;                       // real 51865-token id layout
//   m.layout = TinyWhisper::Layout::Compact;
//   m.fill = [](const std::string& name, const auto&, std::vector<float>& v) { ... };
//   m.edit_keys = [](GgufBuilder& b) { b.remove("stt.whisper.sot_token_id"); };
//   std::string path = m.write(dir.file("m.gguf"));
//   auto weights = m.tensors();          // the values written
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ggml.h"
#include "support/gguf_builder.h"
#include "support/tiny_parakeet.h"  // TinyTensor, effective_values, find_tensor
#include "talvo.h"

namespace talvo::test {

// Token ids of a layout.
struct WhisperIds {
    int32_t vocab = 0;
    int32_t eot = 0;
    int32_t sot = 0;
    int32_t first_language = 0;  // "<|xx|>" of language-table position p is first_language + p
    int32_t n_languages = 0;
    int32_t translate = 0;
    int32_t transcribe = 0;
    int32_t startofprev = 0;
    int32_t nospeech = 0;
    int32_t notimestamps = 0;
    int32_t timestamp_begin = 0;  // "<|0.00|>"
    int32_t first_merge = 256;    // merged byte pieces start here
};

struct TinyWhisper {
    enum class Init { Random, Zeros };
    // Real: whisper's 51865-token layout (text tokens below 50257). Compact: 367
    // tokens with the specials right after the bytes; for load tables only.
    enum class Layout { Real, Compact };

    int32_t enc_layers = 2;
    int32_t dec_layers = 2;
    int32_t d_model = 8;
    int32_t n_heads = 2;
    int32_t ffn_dim = 16;
    int32_t n_mels = 8;
    int32_t n_audio = 100;  // max_source_positions
    int32_t n_text = 32;    // max_target_positions
    Layout layout = Layout::Real;
    std::vector<std::string> languages = {"en", "de"};  // general.languages
    bool lang_detect = true;
    bool translate = true;
    std::string variant;  // stt.variant, written when non-empty

    // Matrices (Q8_0 only where ne0 is a multiple of 32, else F32) and the two
    // convolution kernels (F32 or F16).
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32;
    // Weights uniform in [-scale, scale] from `seed` (norm weights 1 + that),
    // or zeros; `fill` may then change any tensor's values.
    Init init = Init::Random;
    // tensors() lists names, types and shapes only (no values; write() then
    // stores no tensors): for writers that stream their own values.
    bool shapes_only = false;
    uint32_t seed = 1;
    float scale = 0.1f;
    std::function<void(const std::string& name, const std::vector<int64_t>& shape,
                       std::vector<float>& values)>
        fill;
    std::function<void(GgufBuilder&)> edit_keys;
    std::function<void(std::vector<TinyTensor>&)> edit_tensors;

    WhisperIds ids() const;
    // The tokenizer pieces, one per id: the test kit's byte alphabet and merged
    // words, empty fillers, and the special pieces at their ids.
    std::vector<std::string> pieces() const;
    // Token types: 3 (control) for every "<|...|>" piece, else 1.
    std::vector<int32_t> token_types() const;
    // The tensors write() stores (edit_tensors applied).
    std::vector<TinyTensor> tensors() const;
    std::string write(const std::string& path) const;
};

// Loads through the public API (talvo_model_load_file).
talvo_status load_whisper(const std::string& path, talvo_model** out,
                          const talvo_model_load_params* params = nullptr);

}  // namespace talvo::test
