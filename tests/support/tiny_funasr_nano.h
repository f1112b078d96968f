// Writes tiny funasr_nano model files at test time: the byte-level BPE fixture
// with the ChatML pieces, the SANM encoder tensors of a TinySenseVoice, a
// random adaptor, and a causal-LM decoder whose greedy output is forced.
//
//   TinyFunAsrNano m;
//   m.set_forced(ForcedOutput::sequence({m.tokenizer().id("Hello")}, m.eos()));
//   std::string path = m.write(dir.file("f.gguf"));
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
#include "support/tiny_sensevoice.h"
#include "talvo.h"

namespace talvo::test {

struct TinyFunAsrNano {
    // Encoder (d_model 8, 2 heads, d_ff 16, kernel 3, 8 mels x lfr 3/2 ->
    // d_input 24); its tensors come from this TinySenseVoice.
    TinySenseVoice encoder;
    // Adaptor.
    int32_t ad_blocks = 1;
    int32_t ad_pre_ffn = 16;
    int32_t ad_block_ffn = 16;
    int32_t ad_heads = 2;
    // Decoder (llm_dim = hidden = ad_heads x 4).
    int32_t dec_layers = 2;
    int32_t hidden = 8;
    int32_t dec_heads = 2;
    int32_t dec_kv_heads = 1;
    int32_t head_dim = 4;
    int32_t intermediate = 16;
    int32_t max_positions = 1024;

    ggml_type matrix_type = GGML_TYPE_F32;  // adaptor and decoder matrices
    uint32_t seed = 13;
    float scale = 0.3f;

    ForcedOutput forced;
    bool forced_set = false;

    std::function<void(GgufBuilder&)> edit_keys;
    std::function<void(std::vector<TinyTensor>&)> edit_tensors;

    explicit TinyFunAsrNano(int32_t n_vocab = 0);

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

using FunAsrModelPtr = ModelPtr;
using FunAsrSessionPtr = TinySessionPtr;

// Loads on the CPU backend; the status goes to *status.
FunAsrModelPtr load_funasr_nano(const std::string& path, talvo_status* status);
// One thread; n_ctx and kv_type as given.
FunAsrSessionPtr funasr_nano_session(talvo_model* model, int32_t n_ctx = 0, int32_t kv_type = 0);

}  // namespace talvo::test
