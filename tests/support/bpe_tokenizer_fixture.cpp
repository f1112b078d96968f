/*
 * Builds a byte-level BPE vocabulary for test model files. The constructor first adds the 256
 * byte-alphabet characters. For each word it merges the word's characters with the rules made so
 * far, then adds new rules that join the two leftmost symbols until one symbol remains. It then
 * appends the specials and pads with control pieces. id() resolves control pieces by raw text and
 * normal pieces by their byte-level form, and write() emits the tokens, types, merges and the
 * named id keys into a GgufBuilder.
 */
#include "support/bpe_tokenizer_fixture.h"

#include <algorithm>
#include <climits>
#include <map>
#include <stdexcept>
#include <utility>

namespace talvo::test {

namespace {

// Token type values stored in types_; id() searches control pieces by raw text and normal pieces
// by their byte-level piece.
constexpr int32_t kNormal = 1;
constexpr int32_t kControl = 3;

// Emits only the one- and two-byte UTF-8 forms, which is enough for code points below 0x800 and so
// for every byte-alphabet code point.
std::string utf8(uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// The GPT-2 byte alphabet: printable Latin-1 bytes stand for themselves, the
// others take the code points from 256 on in byte order.
const std::vector<std::string>& byte_chars() {
    // Built once on first use and shared by piece(), the constructor and every fixture.
    static const std::vector<std::string> chars = [] {
        std::vector<std::string> c(256);
        uint32_t next = 256;
        for (uint32_t b = 0; b < 256; ++b) {
            const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
            // Non-printable bytes take 256, 257, … in byte order: '\n' (0x0A) is the eleventh, so
            // it gets U+010A "Ċ", and ' ' (0x20) is the thirty-third, so it gets U+0120 "Ġ".
            c[b] = utf8(printable ? b : next++);
        }
        return c;
    }();
    return chars;
}

// Lowest-rank-first merging of one word's characters (leftmost on equal rank).
std::vector<std::string> merge_word(
    std::vector<std::string> symbols,
    const std::map<std::pair<std::string, std::string>, int>& rank) {
    // Each pass scans every adjacent pair for the lowest rank, and the strict < keeps the leftmost
    // pair on ties. It merges that pair and rescans, returning once no adjacent pair has a rule.
    for (;;) {
        int best = INT_MAX;
        size_t at = 0;
        for (size_t k = 0; k + 1 < symbols.size(); ++k) {
            const auto it = rank.find({symbols[k], symbols[k + 1]});
            if (it != rank.end() && it->second < best) {
                best = it->second;
                at = k;
            }
        }
        if (best == INT_MAX) return symbols;
        symbols[at] += symbols[at + 1];
        symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    }
}

}  // namespace

// Maps each raw byte to its alphabet character, so multi-byte UTF-8 text becomes one alphabet
// character per byte.
std::string BpeTokenizerFixture::piece(const std::string& text) {
    std::string out;
    for (unsigned char b : text) out += byte_chars()[b];
    return out;
}

// Pieces are unique: a piece already present returns its existing id and keeps its first type, so
// re-adding a byte or a word costs nothing.
int32_t BpeTokenizerFixture::add_token(const std::string& p, int32_t type) {
    const auto it = std::find(tokens_.begin(), tokens_.end(), p);
    if (it != tokens_.end()) return static_cast<int32_t>(it - tokens_.begin());
    tokens_.push_back(p);
    types_.push_back(type);
    return static_cast<int32_t>(tokens_.size() - 1);
}

BpeTokenizerFixture::BpeTokenizerFixture(BpeVocab vocab) : vocab_(std::move(vocab)) {
    // Ids 0..255 are therefore byte b's character at id b, since the 256 alphabet strings are all
    // distinct.
    for (const std::string& c : byte_chars()) add_token(c, kNormal);
    std::map<std::pair<std::string, std::string>, int> rank;
    for (const std::string& word : vocab_.words) {
        if (word.empty()) throw std::invalid_argument("empty word");
        std::vector<std::string> chars;
        for (unsigned char b : word) chars.push_back(byte_chars()[b]);
        // Merge with the rules so far; join what is left from the left with
        // new rules of the lowest priority.
        std::vector<std::string> left = merge_word(chars, rank);
        // Each new rule gets rank merges_.size(), which is above every existing rule, and
        // re-merging from the original characters applies it. For "hello" with no rules: "h e"
        // gives he,l,l,o, then "he l" gives hel,l,o, and so on until "hello" is one symbol.
        while (left.size() > 1) {
            rank.emplace(std::make_pair(left[0], left[1]), static_cast<int>(merges_.size()));
            merges_.push_back(left[0] + " " + left[1]);
            add_token(left[0] + left[1], kNormal);
            left = merge_word(chars, rank);
        }
        // A one-byte word never enters the loop and resolves to its existing byte id; a longer
        // word adds itself as the last piece of its chain.
        add_token(left[0], kNormal);
    }
    for (const std::string& s : vocab_.specials) {
        // Specials are compared in raw form against every piece, including byte-level ones.
        if (std::find(tokens_.begin(), tokens_.end(), s) != tokens_.end()) {
            throw std::invalid_argument("special piece already in the vocabulary: " + s);
        }
        add_token(s, kControl);
    }
    // Padding only runs while the vocabulary is smaller than vocab_.n_vocab; zero or a smaller
    // value adds nothing.
    for (int32_t k = 0; n_vocab() < vocab_.n_vocab; ++k) {
        add_token("<unused_" + std::to_string(k) + ">", kControl);
    }
    // Each named key must resolve now; id() throws std::out_of_range otherwise.
    for (const std::string* key : {&vocab_.bos, &vocab_.eos, &vocab_.unknown, &vocab_.blank}) {
        if (!key->empty()) (void)id(*key);  // throws for an unknown piece
    }
}

// Control pieces match the raw text first, so a special wins over a word with the same bytes; then
// normal pieces match the byte-level form.
int32_t BpeTokenizerFixture::id(const std::string& text) const {
    for (size_t i = 0; i < tokens_.size(); ++i) {
        if (types_[i] == kControl && tokens_[i] == text) return static_cast<int32_t>(i);
    }
    const std::string p = piece(text);
    for (size_t i = 0; i < tokens_.size(); ++i) {
        if (types_[i] == kNormal && tokens_[i] == p) return static_cast<int32_t>(i);
    }
    throw std::out_of_range("no token for \"" + text + "\"");
}

void BpeTokenizerFixture::write(GgufBuilder& g) const {
    g.str("tokenizer.ggml.model", "gpt2")
        .str_array("tokenizer.ggml.tokens", tokens_)
        .i32_array("tokenizer.ggml.token_type", types_)
        .str_array("tokenizer.ggml.merges", merges_);
    // An empty pre leaves tokenizer.ggml.pre out of the file.
    if (!vocab_.pre.empty()) g.str("tokenizer.ggml.pre", vocab_.pre);
    const std::pair<const char*, const std::string*> keys[] = {
        {"tokenizer.ggml.bos_token_id", &vocab_.bos},
        {"tokenizer.ggml.eos_token_id", &vocab_.eos},
        {"tokenizer.ggml.unknown_token_id", &vocab_.unknown},
        {"tokenizer.ggml.blank_token_id", &vocab_.blank}};
    // Only the keys whose piece name is non-empty are written, each as the u32 of id().
    for (const auto& [key, name] : keys) {
        if (!name->empty()) g.u32(key, static_cast<uint32_t>(id(*name)));
    }
}

}  // namespace talvo::test
