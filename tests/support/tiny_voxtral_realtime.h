// Writes tiny voxtral_realtime model files at test time, and plain-loop
// references of the family's causal embedder, encoder and ada scale.
//
//   TinyVoxtralRealtime v;                          // forced decoder, eos first
//   v.set_forced(ForcedOutput::sequence({v.id(" Hello")}, v.eos()));
//   std::string path = v.write(dir.file("vr.gguf"));
//
// The decoder is core-7's forced causal LM (tied head) with the two ada
// linears per layer; the presets zero ada.linear_2 (ada = 0, the FFN norm is
// the plain norm) and proj.linear_2 (every audio embedding is 0), so the
// forced output holds at every position. `random_decoder` instead writes
// seeded random decoder weights (and keeps both linears), for tests that
// compare two roads through the same numbers.
//
// Geometry: hop 32, 4 mel frames (128 samples, 8 ms) per audio token,
// downsample 2; 1 s gives 125 audio tokens plus 32 + 30 + 11 of padding.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "ggml.h"
#include "support/bpe_tokenizer_fixture.h"
#include "support/forced_causal_lm.h"
#include "support/gguf_builder.h"
#include "support/graph_reference.h"
#include "support/tiny_audio_llm.h"
#include "support/tiny_parakeet.h"
#include "talvo.h"

namespace talvo::test {

struct TinyVoxtralRealtime {
    int32_t enc_layers = 1;
    int32_t d_model = 8;
    int32_t enc_heads = 2;
    int32_t enc_head_dim = 4;
    int32_t enc_ffn = 16;
    int32_t num_mels = 16;
    int32_t enc_window = 16;
    int32_t downsample = 2;
    int32_t audio_length_per_tok = 0;  // mel frames per audio token; 0: 2 * downsample
    int32_t dec_layers = 2;
    int32_t hidden = 16;
    int32_t dec_heads = 2;
    int32_t dec_kv_heads = 1;
    int32_t head_dim = 8;
    int32_t intermediate = 16;
    int32_t dec_window = 8192;
    int32_t dec_max_positions = 8192;
    int32_t ada_hidden = 4;
    int32_t hop_length = 32;
    std::string normalize = "global";

    ggml_type matrix_type = GGML_TYPE_F32;
    uint32_t seed = 11;
    float scale = 0.4f;
    bool random_decoder = false;

    ForcedOutput forced;
    bool forced_set = false;

    std::function<void(GgufBuilder&)> edit_keys;
    std::function<void(std::vector<TinyTensor>&)> edit_tensors;

    explicit TinyVoxtralRealtime(int32_t n_vocab = 300);

    const BpeTokenizerFixture& tokenizer() const { return *tok_; }
    int32_t id(const std::string& text) const { return tok_->id(text); }
    int32_t eos() const { return tok_->id("</s>"); }
    int32_t bos() const { return tok_->id("<s>"); }
    int32_t pad() const { return tok_->id("[STREAMING_PAD]"); }
    int32_t vocab() const { return tok_->n_vocab(); }
    void set_forced(const ForcedOutput& f) {
        forced = f;
        forced_set = true;
    }
    int32_t frames_per_token() const {
        return audio_length_per_tok > 0 ? audio_length_per_tok : 2 * downsample;
    }
    // Samples per audio token of the padding.
    int32_t samples_per_token() const { return frames_per_token() * hop_length; }

    std::vector<TinyTensor> tensors() const;
    void write_keys(GgufBuilder& b) const;
    std::string write(const std::string& path) const;

private:
    std::shared_ptr<BpeTokenizerFixture> tok_;
};

using VrModelPtr = ModelPtr;
using VrSessionPtr = TinySessionPtr;

VrModelPtr load_voxtral_realtime(const std::string& path, talvo_status* status);
VrSessionPtr voxtral_realtime_session(talvo_model* model, int32_t kv_type = 0);

// A loaded tiny model with one session (one thread), as the family's types.
struct VrFixture {
    VrModelPtr model;
    VrSessionPtr session;
    const voxtral_realtime::Model& m() const {
        return *static_cast<const voxtral_realtime::Model*>(model.get());
    }
    voxtral_realtime::Session& s() const {
        return *static_cast<voxtral_realtime::Session*>(session.get());
    }
    talvo_session* ts() const { return session.get(); }
};
// Writes, loads and opens a session; a failed load is a test failure.
VrFixture open_voxtral_realtime(const TinyVoxtralRealtime& t, int32_t kv_type = 0);
// A deterministic test signal of n samples (tones with a slow envelope).
std::vector<float> vr_test_audio(int64_t n, uint32_t seed = 5);

namespace ref {

// Causal embedder over frame-major mel [M, n] (frame t's bins contiguous):
// [d, (n - 2) / 2 + 1].
Array vr_embedder(const voxtral_realtime::Weights& w, const Array& mel);
// One encoder layer over x [d, T] at absolute positions first .. first + T - 1
// with the sliding window.
Array vr_encoder_layer(const voxtral_realtime::EncoderLayer& l, const voxtral_realtime::Hparams& hp,
                       const Array& x, int64_t first);
// Embedder, layers, final norm, frame stacking and projector: [h, n_audio].
Array vr_encoder(const voxtral_realtime::Weights& w, const voxtral_realtime::Hparams& hp,
                 const Array& mel);
// (1 + ada_L(t)) x norm_ffn_L, column by column: [h, L].
Array vr_ada_scale(const voxtral_realtime::Weights& w, const voxtral_realtime::Hparams& hp,
                   int32_t delay);

}  // namespace ref
}  // namespace talvo::test
