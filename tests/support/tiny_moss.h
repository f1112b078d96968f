// Writes tiny moss model files at test time: the byte-level BPE fixture with
// the prompt pieces and transcript words, a seeded random audio encoder and
// adaptor, and a causal-LM decoder whose greedy output is forced (see
// forced_causal_lm.h), plus key and tensor edits for validation tables.
//
//   TinyMoss m;
//   m.set_forced(ForcedOutput::sequence({m.tokenizer().id("[S1]")}, m.eos()));
//   std::string path = m.write(dir.file("m.gguf"));
//
// Geometry: 0.2-s chunks (3200 samples, hop 32): 101 frames, 100 kept, 50
// encoder frames, 25 audio tokens per chunk with merge 2 (8 ms per token).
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

struct TinyMoss {
    // Encoder (d_model = hidden, as the adaptor requires).
    int32_t enc_layers = 1;
    int32_t enc_heads = 2;
    int32_t enc_ffn = 16;
    int32_t num_mels = 16;
    int32_t max_source_positions = 50;
    int32_t merge = 2;
    // Decoder.
    int32_t dec_layers = 2;
    int32_t hidden = 16;
    int32_t dec_heads = 2;
    int32_t dec_kv_heads = 1;
    int32_t head_dim = 4;
    int32_t intermediate = 16;
    int32_t max_positions = 1024;
    // Front end: 16 kHz, hop 32, chunks of n_samples.
    int32_t hop_length = 32;
    int32_t n_samples = 3200;
    float tokens_per_second = 125.0f;
    int32_t marker_every = 1;
    // Writes the instruction and its head/tail lists (the vocabulary feature).
    bool instruction = true;

    ggml_type matrix_type = GGML_TYPE_F32;
    uint32_t seed = 5;
    float scale = 0.3f;

    ForcedOutput forced;
    bool forced_set = false;

    std::function<void(GgufBuilder&)> edit_keys;
    std::function<void(std::vector<TinyTensor>&)> edit_tensors;

    explicit TinyMoss(int32_t n_vocab = 0);

    const BpeTokenizerFixture& tokenizer() const { return *tok_; }
    int32_t id(const std::string& text) const { return tok_->id(text); }
    int32_t eos() const;
    int32_t vocab() const { return tok_->n_vocab(); }
    void set_forced(const ForcedOutput& f) {
        forced = f;
        forced_set = true;
    }

    std::vector<int32_t> prefix() const;
    std::vector<int32_t> head() const;
    std::vector<int32_t> tail() const;
    std::vector<int32_t> suffix() const;  // head + encode("Transcribe") + tail
    std::vector<int32_t> digits() const;

    std::vector<TinyTensor> tensors() const;
    void write_keys(GgufBuilder& b) const;
    std::string write(const std::string& path) const;

private:
    std::shared_ptr<BpeTokenizerFixture> tok_;
};

using MossModelPtr = ModelPtr;
using MossSessionPtr = TinySessionPtr;

// Loads on the CPU backend; the status goes to *status.
MossModelPtr load_moss(const std::string& path, talvo_status* status);
// One thread; n_ctx and kv_type as given.
MossSessionPtr moss_session(talvo_model* model, int32_t n_ctx = 0, int32_t kv_type = 0);

}  // namespace talvo::test
