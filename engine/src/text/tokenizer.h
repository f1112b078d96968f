// The engine's text codec: vocabulary, merges and special ids loaded from the
// tokenizer.ggml.* keys (or a legacy vocabulary), with decoding to text and
// encoding of text to ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "talvo.h"

struct gguf_context;

namespace talvo {

// Hash that lets the maps be probed with a string_view without a copy.
struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
        return std::hash<std::string_view>{}(s);
    }
};
using TokenMap = std::unordered_map<std::string, int32_t, StringHash, std::equal_to<>>;

enum class TokenType : int32_t { Normal = 1, Unknown = 2, Control = 3 };

// One symbol of the word being merged.
struct BpeSymbol {
    const char* text;  // first byte inside the word
    uint64_t length;   // 0 once absorbed by its left neighbour
    int32_t prev;      // previous live symbol, -1 for none
    int32_t next;      // next live symbol, -1 for none
};

// One possible merge of two adjacent symbols.
struct BpeCandidate {
    int32_t left;
    int32_t right;
    std::string text;  // both symbols' bytes when the candidate was made
    int32_t rank;      // lower merges first
    uint64_t length;
};

class Tokenizer {
public:
    enum Kind : int32_t { SentencePiece = 0, ByteLevelBpe = 1, RawBytes = 2 };

    Tokenizer();

    // Loading (once, before the model is shared).
    talvo_status load_gguf(const gguf_context* ctx);
    // Installs a legacy vocabulary as RawBytes; 1 (nothing changed) when empty.
    talvo_status load_raw_vocab(std::vector<std::string> new_pieces, int32_t unknown, int32_t bos,
                                int32_t eos, int32_t blank);
    void add_special_token(const std::string& piece, int32_t id);

    // Lookups.
    const std::string& token_piece(int32_t id) const;
    int32_t token_to_id(std::string_view piece) const;
    bool is_control(int32_t id) const;
    bool is_unknown_or_control(int32_t id) const;
    bool can_encode() const;

    // Ids outside the vocabulary are skipped; never fails.
    std::string decode(const int32_t* ids, int32_t count) const;
    // ByteLevelBpe ("gpt2") and RawBytes. Malformed UTF-8 throws std::invalid_argument.
    talvo_status encode(std::string_view text, std::vector<int32_t>& out) const;
    // SentencePiece ("unigram", "bpe") over the id range [first, end); end < 0
    // means the whole vocabulary.
    talvo_status encode_sentencepiece(std::string_view text, std::vector<int32_t>& out,
                                      int32_t first, int32_t end, bool collapse) const;

    // Prompting text: refuses control and special tokens written as text.
    talvo_status reject_control_tokens(std::string_view text, const char* name) const;
    talvo_status encode_prompting_text(std::string_view text, std::vector<int32_t>& out,
                                       const char* name) const;

    std::string model_name;
    std::string pre_name;
    Kind kind = SentencePiece;
    std::vector<std::string> pieces;
    std::vector<float> scores;
    std::vector<int32_t> token_types;
    TokenMap piece_ids;    // piece text -> lowest id with that text
    TokenMap special_ids;  // extra named pieces
    TokenMap merge_ranks;  // left 0x1F right -> index of the first rule for the pair
    int32_t unknown_id = -1;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t blank_id = -1;

private:
    void index_pieces();
    talvo_status encode_words(const std::vector<std::string>& words, bool byte_level,
                              std::vector<int32_t>& out) const;
};

}  // namespace talvo
