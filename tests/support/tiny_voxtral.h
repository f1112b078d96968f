// Writes tiny voxtral model files at test time: the byte-level BPE fixture
// with the control pieces, a seeded random encoder and projector, and a
// causal-LM decoder with an untied head whose greedy output is forced (see
// forced_causal_lm.h), plus key and tensor edits for validation tables.
//
//   TinyVoxtral v;
//   v.set_forced(ForcedOutput::sequence({v.id(" Hello")}, v.eos()));
//   std::string path = v.write(dir.file("v.gguf"));
//
// Geometry: 0.2-s chunks (3200 samples, hop 32, 100 frames), 50 positions,
// downsample 2: 25 audio tokens per chunk; a one-chunk transcription prompt
// is 30 tokens.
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

struct TinyVoxtral {
    int32_t enc_layers = 1;
    int32_t d_model = 8;
    int32_t enc_heads = 2;
    int32_t enc_ffn = 16;
    int32_t num_mels = 16;
    int32_t max_source_positions = 50;
    int32_t downsample = 2;
    int32_t dec_layers = 2;
    int32_t hidden = 16;
    int32_t dec_heads = 2;
    int32_t dec_kv_heads = 1;
    int32_t head_dim = 4;
    int32_t intermediate = 16;
    int32_t max_positions = 1024;
    int32_t hop_length = 32;
    int32_t n_samples = 3200;
    int32_t nb_max_frames = 100;

    ggml_type matrix_type = GGML_TYPE_F32;
    uint32_t seed = 9;
    float scale = 0.3f;

    ForcedOutput forced;
    bool forced_set = false;

    std::function<void(GgufBuilder&)> edit_keys;
    std::function<void(std::vector<TinyTensor>&)> edit_tensors;

    // specials: the control pieces to write (all by default).
    explicit TinyVoxtral(int32_t n_vocab = 0, std::vector<std::string> specials = {});

    const BpeTokenizerFixture& tokenizer() const { return *tok_; }
    int32_t id(const std::string& text) const { return tok_->id(text); }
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

using VoxtralModelPtr = ModelPtr;
using VoxtralSessionPtr = TinySessionPtr;

VoxtralModelPtr load_voxtral(const std::string& path, talvo_status* status);
VoxtralSessionPtr voxtral_session(talvo_model* model, int32_t n_ctx = 0, int32_t kv_type = 0);

}  // namespace talvo::test
