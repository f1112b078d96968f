// Writes tiny sensevoice model files at test time: the Kaldi filterbank keys,
// the SANM stack, a 12-piece vocabulary with control tags, seeded random or
// hand-set weights, and key or tensor edits for validation tables.
//
//   TinySenseVoice m;
//   m.fill = [](const std::string& name, const auto&, std::vector<float>& v) { ... };
//   m.edit_keys = [](GgufBuilder& b) { b.remove("stt.frontend.window"); };
//   std::string path = m.write(dir.file("m.gguf"));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ggml.h"
#include "support/gguf_builder.h"
#include "support/tiny_model.h"
#include "support/tiny_parakeet.h"
#include "talvo.h"

namespace talvo::test {

struct TinySenseVoice {
    int32_t n_blocks = 2;
    int32_t tp_blocks = 1;
    int32_t d_model = 8;
    int32_t n_heads = 2;
    int32_t d_ff = 16;
    int32_t kernel = 3;
    int32_t num_mels = 4;
    int32_t lfr_m = 3;
    int32_t lfr_n = 2;
    int32_t hop_length = 160;  // a long hop keeps minutes of audio cheap

    // 0 "<blank>" ... 11 "▁c"; ids 3-8 are control tags.
    std::vector<std::string> pieces = {"<blank>",
                                       "<s>",
                                       "</s>",
                                       "<|en|>",
                                       "<|zh|>",
                                       "<|nospeech|>",
                                       "<|HAPPY|>",
                                       "<|Speech|>",
                                       "<|withitn|>",
                                       "\xE2\x96\x81"
                                       "a",
                                       "b",
                                       "\xE2\x96\x81"
                                       "c"};
    std::vector<int32_t> token_types = {1, 1, 1, 3, 3, 3, 3, 3, 3, 1, 1, 1};

    ggml_type matrix_type = GGML_TYPE_F32;  // Q8_0 only where ne0 splits into 32-value blocks
    ggml_type fsmn_type = GGML_TYPE_F32;

    // Uniform in [-scale, scale] from `seed`; norm weights around 1; CMVN a
    // fixed non-trivial shift and scale. `fill` may then change any tensor.
    uint32_t seed = 1;
    float scale = 0.3f;
    bool with_values = true;  // false: tensors() lists names, types and shapes only
    std::function<void(const std::string& name, const std::vector<int64_t>& shape,
                       std::vector<float>& values)>
        fill;
    std::function<void(GgufBuilder&)> edit_keys;
    std::function<void(std::vector<TinyTensor>&)> edit_tensors;

    int32_t d_input() const { return num_mels * lfr_m; }
    int32_t vocab() const { return static_cast<int32_t>(pieces.size()); }

    std::vector<TinyTensor> tensors() const;
    std::string write(const std::string& path) const;
};

// A head that ignores the encoder: zero weights, bias 0 except `peak` at id.
TinySenseVoice hand_set_head(int32_t id, float peak = 10.0f);

using SenseVoiceModelPtr = ModelPtr;
using SenseVoiceSessionPtr = TinySessionPtr;

// Loads through the C API on the CPU backend.
SenseVoiceModelPtr load_sensevoice(const std::string& path, talvo_status* status);
// One-thread session (the tiny graphs gain nothing from more).
SenseVoiceSessionPtr sensevoice_session(talvo_model* model);

// Seeded speech-like noise: a few tones under noise, in [-0.5, 0.5].
std::vector<float> sensevoice_audio(size_t n, uint32_t seed);

}  // namespace talvo::test
