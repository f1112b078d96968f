// Writes tiny granite_speech model files at test time: the byte-level BPE
// fixture with the five chat pieces, a seeded encoder through the Granite
// block writer, a seeded Q-Former projector, and a causal-LM decoder whose
// greedy output is forced (the Granite multipliers included).
//
//   TinyGraniteSpeech m;
//   m.set_forced(ForcedOutput::sequence({m.id("Hello"), m.id(" world")}, m.eos()));
//   std::string path = m.write(dir.file("g.gguf"));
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
#include "support/tiny_granite.h"
#include "talvo.h"

namespace talvo::test {

extern const GraniteBlockNames kGraniteSpeechBlockNames;

struct TinyGraniteSpeech {
    // Encoder: H 8, 2 heads of 4, ff x2, kernel 3, expansion 2, 4 mels.
    int32_t enc_layers = 2;
    GraniteEncoderShape enc;  // intermediate = hidden x ff_mult
    int32_t ff_mult = 2;
    int32_t num_mels = 4;
    int32_t output_dim = 5;
    int32_t context_size = 4;
    std::vector<int32_t> cat_hidden_layers;  // empty: key left out
    // Projector.
    int32_t prj_layers = 1;
    int32_t prj_hidden = 8;
    int32_t prj_intermediate = 16;
    int32_t prj_heads = 2;
    int32_t window_size = 15;
    int32_t downsample_rate = 5;
    // Decoder.
    int32_t dec_layers = 1;
    int32_t dec_hidden = 16;
    int32_t dec_heads = 2;
    int32_t dec_kv_heads = 1;
    int32_t dec_ffn = 16;
    int32_t max_positions = 1024;
    float embedding_multiplier = 1.5f;
    float logits_scaling = 2.0f;
    float attention_multiplier = 0.3f;
    float residual_multiplier = 1.0f;
    bool tie_word_embeddings = false;
    // Front end: 16 kHz, 64-point FFT, hop 32 (20 ms per audio token).
    int32_t n_fft = 64;
    int32_t hop_length = 32;
    bool write_filterbank = false;

    std::string variant;                                    // empty: key left out
    std::string chat_template = "{{'<|start_of_role|>'}}";  // empty: key left out
    bool word_timestamps = false;
    bool diarization = false;
    bool vocabulary = false;
    bool transcript_prefix = false;

    ggml_type matrix_type = GGML_TYPE_F32;
    uint32_t seed = 3;
    float scale = 0.3f;
    ForcedOutput forced;
    bool forced_set = false;

    std::function<void(GgufBuilder&)> edit_keys;
    std::function<void(std::vector<TinyTensor>&)> edit_tensors;

    explicit TinyGraniteSpeech(BpeVocab vocab = default_vocab());
    static BpeVocab default_vocab();

    const BpeTokenizerFixture& tokenizer() const { return *tok_; }
    int32_t id(const std::string& text) const { return tok_->id(text); }
    int32_t eos() const { return tok_->id("<|end_of_text|>"); }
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

using GraniteSpeechModelPtr = ModelPtr;

// Loads on the CPU backend; the status goes to *status.
GraniteSpeechModelPtr load_granite_speech(const std::string& path, talvo_status* status);
// One thread; n_ctx and kv_type as given.
GraniteSessionPtr granite_speech_session(talvo_model* model, int32_t n_ctx = 0,
                                         int32_t kv_type = 0);
// A deterministic clip of n samples (a chirp with some noise).
std::vector<float> granite_test_audio(int n, uint32_t seed = 1);

}  // namespace talvo::test
