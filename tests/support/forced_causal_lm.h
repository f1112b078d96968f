// Causal-LM decoder weights that force what greedy decoding emits, for the
// audio-LLM and granite families' model files (the engine's causal_lm blocks:
// RMS norms, grouped-KV attention, SwiGLU feed-forward, output norm, then
// logits through the output matrix or the tied embedding).
//
//   const ForcedOutput f = ForcedOutput::sequence({tok.id("hello"), tok.id(" world")}, eot);
//   CausalLmDims d{.n_vocab = tok.n_vocab(), .hidden = 32, .n_layer = 2, .n_head = 4,
//                  .n_head_kv = 2, .head_dim = 8, .ffn = 24};
//   GgufBuilder g;
//   write_causal_lm(g, CausalLmNames{}, forced_causal_lm(d, f));   // "dec.blocks.%d." names
//   // -> after any prompt the decoder emits "hello", " world", eot.
//
// How: the next token depends only on the token at the last position. Each
// token of the preset (and one "any other token" code) owns one hidden
// dimension; its embedding is that unit vector. Layer 0's feed-forward has one
// unit per code that adds gain x the unit vector of the code's successor, so
// the final hidden state is u(token) + ~gain u(next) and the logits (output
// rows = embeddings, tied or not) peak at the successor. Every attention
// projection and every later feed-forward writes only into the remaining
// "junk" dimensions, which no embedding touches: the attention, the KV cache
// and the positions all compute real values without moving the argmax.
//
// Limits: hidden >= (distinct preset tokens) + 2, ffn >= (distinct preset
// tokens) + 1. The state is the last token, so a preset's tokens are distinct,
// and the prompt's last token should be none of them (a prompt ending in one
// continues from it). The last fed position must be a token embedding, not an
// audio embedding. A family that multiplies the embedding by e and the
// residual branches by r needs gain x r > e (see CausalLmDims::gain).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ggml.h"
#include "support/gguf_builder.h"

namespace talvo::test {

struct CausalLmDims {
    int64_t n_vocab = 0;
    int64_t hidden = 0;
    int64_t n_layer = 1;
    int64_t n_head = 1;
    int64_t n_head_kv = 1;
    int64_t head_dim = 0;
    int64_t ffn = 0;       // feed-forward width (gate and up each)
    bool qk_norm = false;  // writes per-head q/k norm weights (ones)
    float gain = 8.0f;     // successor weight in the final hidden state (~0.8x after attention)
};

// Tensor names. The block prefix holds "%d" for the layer index and is put in
// front of every per-layer suffix.
struct CausalLmNames {
    std::string token_embd = "dec.token_embd.weight";
    std::string output_norm = "dec.output_norm.weight";
    std::string output = "";  // empty: logits through the tied embedding (nothing written)
    std::string block = "dec.blocks.%d.";
    std::string attn_norm = "norm_attn.weight";
    std::string ffn_norm = "norm_ffn.weight";
    std::string q = "attn.q.weight";
    std::string k = "attn.k.weight";
    std::string v = "attn.v.weight";
    std::string o = "attn.o.weight";
    std::string q_norm = "attn.q_norm.weight";
    std::string k_norm = "attn.k_norm.weight";
    std::string gate = "ffn.gate.weight";
    std::string up = "ffn.up.weight";
    std::string down = "ffn.down.weight";

    std::string layer(int64_t il, const std::string& suffix) const;
};

// What greedy decoding emits: after token t comes next[t] when t has an entry,
// else `first`.
struct ForcedOutput {
    int32_t first = 0;
    std::map<int32_t, int32_t> next;

    int32_t after(int32_t token) const;
    // Tokens emitted after a prompt ending in `last`: up to max_tokens, ending
    // early with eot (included).
    std::vector<int32_t> emitted(int32_t last, int32_t eot, size_t max_tokens) const;
    // Every token that owns a code, ascending.
    std::vector<int32_t> tokens() const;

    // ids..., then eot.
    static ForcedOutput sequence(const std::vector<int32_t>& ids, int32_t eot);
    // eot right away.
    static ForcedOutput end_of_text(int32_t eot);
    // ids, ids, ... (one id: the same token forever, the repetition guard's case).
    static ForcedOutput loop(const std::vector<int32_t>& ids);
    // first_id, first_id + 1, ..., first_id + period - 1, again: never end of
    // text; no repeat at all within `period` tokens (budget stops).
    static ForcedOutput never_stop(int32_t first_id, int32_t period);
};

// A tiny model of type Tiny whose decoder says `words` (one vocabulary piece
// each), then end of text.
template <class Tiny>
Tiny forced_to_say(const std::vector<std::string>& words) {
    Tiny t;
    std::vector<int32_t> ids;
    for (const std::string& w : words) {
        if constexpr (requires { t.id(w); }) {
            ids.push_back(t.id(w));
        } else {
            ids.push_back(t.tokenizer().id(w));
        }
    }
    t.set_forced(ForcedOutput::sequence(ids, t.eos()));
    return t;
}

// Host values (ggml order, ne0 first) of every tensor the names list.
struct CausalLmTensor {
    std::vector<int64_t> shape;
    std::vector<float> values;
};
struct CausalLmLayerValues {
    CausalLmTensor attn_norm, ffn_norm, q, k, v, o, q_norm, k_norm, gate, up, down;
};
struct CausalLmWeights {
    CausalLmDims dims;
    CausalLmTensor token_embd, output_norm, output;  // output = token_embd's values
    std::vector<CausalLmLayerValues> layers;
};

// Throws std::invalid_argument when the dimensions cannot hold the preset.
CausalLmWeights forced_causal_lm(const CausalLmDims& dims, const ForcedOutput& forced,
                                 uint32_t seed = 7);

// The tensors in file order: matrices (embedding, output, projections) as
// matrix_type, norms as F32; the output matrix only when names.output is set,
// the Q/K norms only when the weights have them.
std::vector<TinyTensor> causal_lm_tensors(const CausalLmNames& names, const CausalLmWeights& w,
                                          ggml_type matrix_type = GGML_TYPE_F32);

// Adds causal_lm_tensors to the file.
void write_causal_lm(GgufBuilder& g, const CausalLmNames& names, const CausalLmWeights& w,
                     ggml_type matrix_type = GGML_TYPE_F32);

}  // namespace talvo::test
