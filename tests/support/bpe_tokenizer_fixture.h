// A byte-level BPE ("gpt2" kind) vocabulary for model files written by tests,
// as the tokenizer.ggml.* keys the engine's talvo::Tokenizer loads.
//
//   BpeTokenizerFixture tok({.words = {"hello", " world", "user", "assistant"},
//                            .specials = {"<|im_start|>", "<|im_end|>", "<|endoftext|>"},
//                            .eos = "<|endoftext|>"});
//   GgufBuilder g;
//   tok.write(g);                       // plus the family's own keys and tensors
//   int32_t eot = tok.id("<|endoftext|>"), nl = tok.id("\n");   // nl's piece is "Ċ"
//
// Ids: 0..255 are the single bytes (id b is byte b's alphabet character), then
// the pieces the words need in the order they were made (each word's merge
// chain ends in the word itself), then the special pieces (token type 3,
// control), then "<unused_N>" control pieces up to n_vocab. Every word is
// guaranteed to encode to its single id when the pre-tokenizer hands it over
// as one word (e.g. " world" in "hello world"; "user" and "\n" in "user\n"):
// merges a word needs beyond the earlier words' merges are added with the
// lowest priority, which never changes how an earlier word merges.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/gguf_builder.h"

namespace talvo::test {

struct BpeVocab {
    std::vector<std::string> words;     // UTF-8 texts that become one token each
    std::vector<std::string> specials;  // control pieces, stored as written
    std::string pre = "qwen2";          // tokenizer.ggml.pre; empty leaves the key out
    // Pieces (a word's text or a special) whose ids go to the id keys; empty
    // leaves the key out.
    std::string bos, eos, unknown, blank;
    int32_t n_vocab = 0;  // padded with "<unused_N>" control pieces up to this size
};

class BpeTokenizerFixture {
public:
    // Throws std::invalid_argument for an empty word, a repeated special or an
    // id key naming an unknown piece.
    explicit BpeTokenizerFixture(BpeVocab vocab);

    // Id of a word or byte string (raw UTF-8, e.g. " world" or "\n") or of a
    // special piece; throws std::out_of_range when the text has no single id.
    int32_t id(const std::string& text) const;
    // The byte-level piece of raw text: " world" -> "Ġworld", "\n" -> "Ċ".
    static std::string piece(const std::string& text);

    int32_t n_vocab() const { return static_cast<int32_t>(tokens_.size()); }
    const std::vector<std::string>& tokens() const { return tokens_; }  // pieces by id
    const std::vector<std::string>& merges() const { return merges_; }  // "left right", by rank
    const std::vector<int32_t>& token_types() const { return types_; }

    // tokenizer.ggml.model "gpt2", .pre, .tokens, .token_type, .merges and the
    // bos/eos/unknown/blank id keys (u32) that were named.
    void write(GgufBuilder& g) const;

private:
    int32_t add_token(const std::string& piece, int32_t type);

    BpeVocab vocab_;
    std::vector<std::string> tokens_;
    std::vector<std::string> merges_;
    std::vector<int32_t> types_;
};

}  // namespace talvo::test
