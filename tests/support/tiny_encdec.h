// Tiny cohere_asr model files written at test time, and the decoder
// recipes the encoder-decoder tests force outputs with.
//
//   TinyCohere m;
//   m.counting({{m.id("<|nodiarize|>"), m.id("\xE2\x96\x81" "a")}, ...});  // successor chain
//   std::string path = m.write(dir.file("c.gguf"));
//
// The encoder tensors are the tiny parakeet writer's (same names and shapes,
// every bias present); the decoder, tokenizer and keys are cohere's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ggml.h"
#include "support/gguf_builder.h"
#include "support/tiny_parakeet.h"
#include "talvo.h"

namespace talvo::test {

struct TinyCohere {
    virtual ~TinyCohere() = default;
    // Encoder.
    int32_t enc_layers = 1;
    int32_t d_model = 8;
    int32_t enc_heads = 2;
    int32_t d_ff = 16;
    int32_t conv_kernel = 3;
    int32_t sub_channels = 2;
    int32_t pos_emb_max_len = 64;
    // Decoder.
    int32_t dec_layers = 1;
    int32_t hidden = 32;
    int32_t dec_heads = 2;
    int32_t inner = 32;
    int32_t max_seq_len = 128;
    std::string activation = "relu";
    // Vocabulary: "<unk>", the end piece, the ten prompt pieces (with
    // "<|en|>" and "<|de|>"), then word pieces "▁a", "▁b", "c", "d", ...
    // up to n_vocab pieces.
    int32_t n_vocab = 32;
    std::string eos_piece = "<|endoftext|>";
    bool write_eos = true;

    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32;
    uint32_t seed = 3;
    float scale = 0.1f;
    // Runs on each tensor after the seeded values are set.
    std::function<void(const std::string& name, const std::vector<int64_t>& shape,
                       std::vector<float>& values)>
        fill;
    std::function<void(GgufBuilder&)> edit_keys;
    std::function<void(std::vector<TinyTensor>&)> edit_tensors;

    virtual std::vector<std::string> pieces() const;
    int32_t id(const std::string& piece) const;  // throws for an absent piece
    int32_t eos() const { return id(eos_piece); }
    std::vector<int32_t> prompt(const std::string& language = "en") const;

    // Hand-set decoder weights emitting S(t) after token t whatever the audio:
    // one-hot embeddings, zero positions and attention outputs, an identity
    // dense_in and dense_out = 4 Perm(S). Needs hidden = inner >= n_vocab and
    // one decoder layer. Tokens without a successor map to themselves.
    void counting(const std::map<int32_t, int32_t>& successor);
    // Final norm zero: the logits are the head bias (token `token` highest).
    void constant_token(int32_t token);

    std::vector<TinyTensor> tensors() const;
    std::string write(const std::string& path) const;

protected:
    // Canary's tensor names: "enc.proj.*" (only with projection_),
    // "dec.layer.%d.{norm1,norm2,norm3,self_attn.o,ffn.up,ffn.down}", "dec.norm.*",
    // and its own head "dec.head.weight" / "dec.head.bias".
    bool canary_layout_ = false;
    virtual bool writes_projection() const { return true; }
};

// Tiny canary model files. Vocabulary (32 pieces by default): "<unk>",
// "<|endoftext|>", "▁", the prompt specials ("<|startoftranscript|>",
// "<|startofcontext|>", "<|pad|>", "<|pnc|>", "<|nopnc|>", "<|noitn|>",
// "<|notimestamp|>", "<|nodiarize|>", "<|transcribe|>", "<|translate|>",
// "<|emo:undefined|>", "<|en|>", "<|de|>"), then the "en" sub-vocabulary
// [16, 24) "▁a", "▁b", "c" .. "h" and the "de" one [24, 32) "▁a", "▁x", "y" ..
// "t"; pieces past 32 are "p32", "p33", ... Specials are control pieces.
// Every special present in the vocabulary gets its "stt.canary.special.*" id.
struct TinyCanary : TinyCohere {
    TinyCanary();
    std::vector<std::string> pieces() const override;

    std::string prompt_format = "canary2";
    bool single_sp = false;
    bool projection = true;  // encoder d_model 8 -> decoder 32 through "enc.proj.*"
    bool write_sub_vocabularies = true;
    std::vector<std::string> lang_codes = {"en", "de"};
    std::vector<int32_t> lang_offsets = {16, 24};
    std::vector<int32_t> lang_sizes = {8, 8};
    std::vector<std::string> languages = {"en", "de"};  // general.languages
    std::vector<std::string> pairs = {"en>de"};         // stt.translation.pairs (empty: none)
    // Specials left out of the vocabulary (and so of the keys).
    std::vector<std::string> without;

    // Id of a special piece's key name ("pnc" -> "<|pnc|>"), -1 when absent.
    int32_t special(const std::string& name) const;
    std::string write(const std::string& path) const;

protected:
    bool writes_projection() const override { return projection; }
};

// Opens the file and runs the canary load entry directly.
talvo_status load_canary(const std::string& path, talvo_model** out,
                         const talvo_model_load_params* params = nullptr);

// Opens the file and runs the cohere load entry directly.
talvo_status load_cohere(const std::string& path, talvo_model** out,
                         const talvo_model_load_params* params = nullptr);

// Plain-loop double-precision decoder over the file's tensors: logits of
// every row for tokens at positions 0 .. n - 1 (causal self-attention,
// unmasked cross-attention over enc [H, T] given frame-major).
struct DecoderReference {
    DecoderReference(const std::vector<TinyTensor>& tensors, int32_t hidden, int32_t heads,
                     int32_t layers, bool silu);
    // [n][V] logits (before any log-softmax).
    std::vector<std::vector<double>> logits(const std::vector<int32_t>& tokens,
                                            const std::vector<float>& enc, int T) const;
    // The cross keys of layer l, frame f, channel c.
    double cross_key(const std::vector<float>& enc, int T, int l, int f, int c) const;

private:
    const std::vector<double>& get(const std::string& name) const;
    std::map<std::string, std::vector<double>> w_;
    int32_t H_, heads_, layers_;
    bool silu_;
    int64_t V_ = 0;
};

}  // namespace talvo::test
