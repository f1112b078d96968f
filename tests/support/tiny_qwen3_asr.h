// Writes tiny qwen3_asr model files at test time: the byte-level BPE fixture
// with the chat pieces, a seeded random audio encoder, and a causal-LM decoder
// whose greedy output is forced (see forced_causal_lm.h), plus key and tensor
// edits for validation tables.
//
//   TinyQwen3Asr m;
//   m.forced = ForcedOutput::sequence({m.tokenizer().id("Hello")}, m.eos());
//   std::string path = m.write(dir.file("q.gguf"));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ggml.h"
#include "support/bpe_tokenizer_fixture.h"
#include "support/forced_causal_lm.h"
#include "support/gguf_builder.h"
#include "support/tiny_audio_llm.h"
#include "support/tiny_parakeet.h"
#include "talvo.h"

namespace talvo::test {

struct TinyQwen3Asr {
    // Encoder.
    int32_t enc_layers = 1;
    int32_t d_model = 8;
    int32_t enc_heads = 2;
    int32_t enc_ffn = 16;
    int32_t num_mels = 16;
    int32_t conv_channels = 4;
    int32_t n_window = 8;
    // Decoder (output_dim = hidden).
    int32_t dec_layers = 2;
    int32_t hidden = 8;
    int32_t dec_heads = 2;
    int32_t dec_kv_heads = 1;
    int32_t head_dim = 4;
    int32_t intermediate = 16;
    int32_t max_positions = 1024;
    // Front end: 16 kHz, hop 32 (16 ms per audio token).
    int32_t hop_length = 32;

    ggml_type matrix_type = GGML_TYPE_F32;
    uint32_t seed = 3;
    float scale = 0.3f;

    // The decoder's output after any prompt; default: end of text at once.
    ForcedOutput forced;
    bool forced_set = false;

    std::function<void(GgufBuilder&)> edit_keys;
    std::function<void(std::vector<TinyTensor>&)> edit_tensors;

    // n_vocab > 0 pads the vocabulary with control pieces up to that size.
    explicit TinyQwen3Asr(int32_t n_vocab = 0);

    const BpeTokenizerFixture& tokenizer() const { return *tok_; }
    int32_t eos() const;
    int32_t vocab() const { return tok_->n_vocab(); }
    void set_forced(const ForcedOutput& f) {
        forced = f;
        forced_set = true;
    }

    std::vector<TinyTensor> tensors() const;
    void write_keys(GgufBuilder& b) const;
    std::string write(const std::string& path) const;

private:
    std::shared_ptr<BpeTokenizerFixture> tok_;
};

// Loads on the CPU backend; the status goes to *status.
using QwenModelPtr = ModelPtr;
using QwenSessionPtr = TinySessionPtr;

QwenModelPtr load_qwen3_asr(const std::string& path, talvo_status* status);
// One thread; n_ctx and kv_type as given.
QwenSessionPtr qwen3_asr_session(talvo_model* model, int32_t n_ctx = 0, int32_t kv_type = 0);

// Samples of a quiet chirp, n long.
std::vector<float> qwen_test_audio(int n);

}  // namespace talvo::test
