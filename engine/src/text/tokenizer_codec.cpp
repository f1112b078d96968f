// Tokenizer decoding (ids to text) and encoding (text to ids).
#include <algorithm>
#include <climits>
#include <cstring>

#include "log.h"
#include "text/tokenizer.h"
#include "text/unicode.h"

namespace talvo {
namespace {

// Separator written between the left and right text of a merge key, so lookups match merge_ranks
// keys of the form left, 0x1F, right.
constexpr char kMergeJoin = '\x1F';
// SentencePiece's word-start marker: decode turns it into a space, and encode_sentencepiece puts
// it at the start of the text and in place of every space.
constexpr std::string_view kWordStart = "\xE2\x96\x81";  // U+2581

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "<0xXX>" stands for one byte; -1 for any other piece.
int byte_piece_value(const std::string& piece) {
    // Only the exact six-character form is accepted: "<0x41>" gives 4*16+1 = 65, while "<0x4G>" or
    // "<0x041>" give -1.
    if (piece.size() != 6 || piece[0] != '<' || piece[1] != '0' || piece[2] != 'x' ||
        piece[5] != '>') {
        return -1;
    }
    const int hi = hex_value(piece[3]);
    const int lo = hex_value(piece[4]);
    return (hi < 0 || lo < 0) ? -1 : hi * 16 + lo;
}

size_t char_length(std::string_view s, size_t pos) {
    // The length comes from the lead byte alone and is clipped to the bytes left in s, so a
    // character cut off at the end of the string is never read past its end.
    return std::min(unicode::utf8_length(static_cast<uint8_t>(s[pos])), s.size() - pos);
}

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Heap order: the top is the lowest rank, then the lowest left index.
bool candidate_after(const BpeCandidate& a, const BpeCandidate& b) {
    // push_heap and pop_heap keep the largest element on top under this comparator, so "after"
    // puts the lowest rank on top; ties go to the smaller left index, so "aaa" with an "aa" rule
    // merges positions 0 and 1 first.
    return a.rank != b.rank ? a.rank > b.rank : a.left > b.left;
}

// Scratch and rank rules of one encode call.
struct BpeMerger {
    const Tokenizer& tok;
    bool byte_level;
    // Doubly linked list of the word's symbols, linked by index; absorbed entries stay in the
    // vector with length 0.
    std::vector<BpeSymbol> symbols;
    // Binary heap of candidates; it may hold stale entries, which are dropped when popped.
    std::vector<BpeCandidate> queue;
    // Reused buffer for merge_ranks keys, so each lookup does not allocate a new string.
    std::string key;

    BpeMerger(const Tokenizer& t, bool bl) : tok(t), byte_level(bl) { symbols.reserve(64); }

    // Queues a merge of two adjacent live symbols. In byte-level mode the rank is the pair's
    // merge_ranks value. Otherwise the joined text must itself be a piece, and its id serves as
    // the rank, so lower ids merge first. A pair with no rank is not queued.
    void push_candidate(int32_t left, int32_t right) {
        const BpeSymbol& l = symbols[static_cast<size_t>(left)];
        const BpeSymbol& r = symbols[static_cast<size_t>(right)];
        // The joined bytes are stored so stale() can later tell whether either side has changed
        // since the candidate was made.
        std::string text;
        text.reserve(l.length + r.length);
        text.append(l.text, l.length);
        text.append(r.text, r.length);
        int32_t rank;
        if (byte_level) {
            key.assign(l.text, l.length);
            key += kMergeJoin;
            key.append(r.text, r.length);
            const auto it = tok.merge_ranks.find(key);
            if (it == tok.merge_ranks.end()) return;
            rank = it->second;
        } else {
            const auto it = tok.piece_ids.find(text);
            if (it == tok.piece_ids.end()) return;
            rank = it->second;
        }
        const uint64_t length = text.size();
        queue.push_back(BpeCandidate{left, right, std::move(text), rank, length});
        std::push_heap(queue.begin(), queue.end(), candidate_after);
    }

    bool stale(const BpeCandidate& c) const {
        const BpeSymbol& l = symbols[static_cast<size_t>(c.left)];
        const BpeSymbol& r = symbols[static_cast<size_t>(c.right)];
        // A candidate is stale once either symbol has been absorbed (length 0), or has grown or
        // changed through another merge; checking the total length and then the bytes catches both
        // cases.
        if (l.length == 0 || r.length == 0 || l.length + r.length != c.length) return true;
        return std::memcmp(l.text, c.text.data(), l.length) != 0 ||
               std::memcmp(r.text, c.text.data() + l.length, r.length) != 0;
    }

    // The word must be non-empty, because symbols.back() is used below; encode_words skips empty
    // words before calling this.
    void merge_word(std::string_view word) {
        symbols.clear();
        queue.clear();
        for (size_t pos = 0; pos < word.size();) {
            // Byte-level words start with one symbol per UTF-8 character (byte-alphabet text); raw
            // mode starts with one symbol per byte.
            const size_t len = byte_level ? char_length(word, pos) : 1;
            const auto index = static_cast<int32_t>(symbols.size());
            symbols.push_back(BpeSymbol{word.data() + pos, len, index - 1, index + 1});
            pos += len;
        }
        symbols.back().next = -1;
        for (size_t k = 1; k < symbols.size(); ++k) {
            push_candidate(static_cast<int32_t>(k - 1), static_cast<int32_t>(k));
        }
        // Trace with ranks ab=0, bc=1 on "abc": pop (0,1), so symbol 0 becomes "ab" and symbol 1
        // gets length 0; (0,2) is queued if "abc" has a rank; the old (1,2) is popped later and
        // discarded as stale. Symbol 0 is never absorbed, because a merge always keeps the left
        // symbol.
        while (!queue.empty()) {
            std::pop_heap(queue.begin(), queue.end(), candidate_after);
            const BpeCandidate top = std::move(queue.back());
            queue.pop_back();
            if (stale(top)) continue;
            BpeSymbol& l = symbols[static_cast<size_t>(top.left)];
            BpeSymbol& r = symbols[static_cast<size_t>(top.right)];
            l.length += r.length;
            r.length = 0;
            l.next = r.next;
            if (l.next >= 0) symbols[static_cast<size_t>(l.next)].prev = top.left;
            const int32_t prev = l.prev;
            const int32_t next = l.next;
            // Only the pairs that touch the grown symbol get new candidates; older entries that
            // name it are left in the heap for stale() to reject.
            if (prev >= 0) push_candidate(prev, top.left);
            if (next >= 0) push_candidate(top.left, next);
        }
    }
};

// Rebuilds the code point from a unit (starting at a byte >= 0x80, as for_each_unit yields it) and
// appends its normalised form. For example, U+FF21 lies in 0xFF01..0xFF5E and becomes 0xFF21 -
// 0xFF01 + 0x21 = 0x41, 'A'. Units not listed are copied unchanged.
void normalise_unit(std::string_view unit, std::string& out) {
    const auto lead = static_cast<uint8_t>(unit[0]);
    // The lead-byte mask keeps 5 bits for two-byte units, 4 for three-byte units and 3 for any
    // other length.
    const uint32_t mask = unit.size() == 2 ? 0x1F : unit.size() == 3 ? 0x0F : 0x07;
    uint32_t value = lead & mask;
    // Unsigned: runs of continuation bytes may be arbitrarily long.
    for (size_t k = 1; k < unit.size(); ++k) {
        value = (value << 6) | (static_cast<uint8_t>(unit[k]) & 0x3Fu);
    }
    static const char* const kLigatures[] = {"ff", "fi", "fl", "ffi", "ffl"};
    if (value == 0x00A0 || value == 0x3000) {
        out += ' ';
    } else if (value == 0x2026) {
        out += "...";
    } else if (value >= 0xFF01 && value <= 0xFF5E) {
        out += static_cast<char>(value - 0xFF01 + 0x21);
    } else if (value >= 0xFB00 && value <= 0xFB04) {
        out += kLigatures[value - 0xFB00];
    } else {
        out += unit;
    }
}

// Splits text into units: an ASCII byte, or a byte >= 0x80 with every
// continuation byte after it.
template <class F>
void for_each_unit(std::string_view text, F&& f) {
    // A unit starting with a byte >= 0x80, a stray continuation byte included, takes all the
    // continuation bytes that follow it; each ASCII byte is its own unit.
    for (size_t i = 0; i < text.size();) {
        size_t j = i + 1;
        if (static_cast<uint8_t>(text[i]) >= 0x80) {
            while (j < text.size() && is_continuation(static_cast<uint8_t>(text[j]))) ++j;
        }
        f(text.substr(i, j - i));
        i = j;
    }
}

}  // namespace

// Appends each valid id's text according to kind. RawBytes copies the piece. ByteLevelBpe maps
// each byte-alphabet character back to its byte. SentencePiece turns "<0xXX>" pieces into one raw
// byte and each word-start marker into a space, so "▁Hello" decodes to " Hello". Output is built
// byte by byte and is not checked for UTF-8 validity.
std::string Tokenizer::decode(const int32_t* ids, int32_t count) const {
    std::string out;
    if (ids == nullptr || count <= 0) return out;
    // The reserve is only a size guess: 4 bytes per id for SentencePiece and 2 for the other
    // kinds.
    out.reserve(static_cast<size_t>(count) * (kind == SentencePiece ? 4 : 2));
    for (int32_t k = 0; k < count; ++k) {
        const int32_t id = ids[k];
        if (id < 0 || static_cast<size_t>(id) >= pieces.size()) continue;
        const std::string& piece = pieces[static_cast<size_t>(id)];
        if (kind == RawBytes) {
            out += piece;
        } else if (kind == ByteLevelBpe) {
            for (size_t pos = 0; pos < piece.size();) {
                const size_t len = char_length(piece, pos);
                const std::string_view ch(piece.data() + pos, len);
                // Characters outside the byte alphabet give -1 and are copied through as their
                // UTF-8 bytes.
                const int b = unicode::byte_of_char(ch);
                if (b >= 0) {
                    out += static_cast<char>(b);
                } else {
                    out += ch;
                }
                pos += len;
            }
        } else {
            const int b = byte_piece_value(piece);
            if (b >= 0) {
                out += static_cast<char>(b);
                continue;
            }
            for (size_t pos = 0; pos < piece.size();) {
                if (piece.compare(pos, kWordStart.size(), kWordStart) == 0) {
                    out += ' ';
                    pos += kWordStart.size();
                } else {
                    out += piece[pos++];
                }
            }
        }
    }
    return out;
}

// Appends to out without clearing it, so callers clear it first. Each word is merged, and each
// final symbol is emitted as its piece id. A symbol that is not a piece is split back into units
// (characters in byte-level mode, single bytes otherwise), and each unit must be a piece. If one
// is missing, the error is logged and out keeps the ids of the earlier words.
talvo_status Tokenizer::encode_words(const std::vector<std::string>& words, bool byte_level,
                                     std::vector<int32_t>& out) const {
    out.reserve(words.size() * 2);
    BpeMerger merger(*this, byte_level);
    for (const std::string& word : words) {
        if (word.empty()) continue;
        merger.merge_word(word);
        // Walks the live symbols from index 0 through next, which yields the merged word in order.
        for (int32_t i = 0; i >= 0; i = merger.symbols[static_cast<size_t>(i)].next) {
            const BpeSymbol& s = merger.symbols[static_cast<size_t>(i)];
            const std::string_view text(s.text, s.length);
            if (auto it = piece_ids.find(text); it != piece_ids.end()) {
                out.push_back(it->second);
                continue;
            }
            for (size_t pos = 0; pos < text.size();) {
                const size_t len = byte_level ? char_length(text, pos) : 1;
                const std::string_view unit = text.substr(pos, len);
                const auto it = piece_ids.find(unit);
                if (it == piece_ids.end()) {
                    if (byte_level) {
                        const std::string shown(unit);
                        log_printf(TALVO_LOG_ERROR,
                                   "tokenizer.encode: byte-fallback piece not in vocab (\"%s\")",
                                   shown.c_str());
                    } else {
                        log_printf(TALVO_LOG_ERROR, "tokenizer.encode: byte 0x%02X not in vocab",
                                   static_cast<unsigned>(static_cast<uint8_t>(unit[0])));
                    }
                    return TALVO_STATUS_GGUF_LOAD_ERROR;
                }
                out.push_back(it->second);
                pos += len;
            }
        }
    }
    return TALVO_STATUS_OK;
}

// RawBytes needs a vocabulary and either no pretokenizer name or "gpt2"; it splits without the
// byte alphabet and merges byte by byte, ranked by piece ids. Every other kind needs model "gpt2"
// with merges loaded. These checks run before the empty-text shortcut, so empty text can still
// fail. The splitters throw std::invalid_argument on malformed UTF-8.
talvo_status Tokenizer::encode(std::string_view text, std::vector<int32_t>& out) const {
    out.clear();
    if (kind == RawBytes) {
        if (pieces.empty()) return TALVO_STATUS_GGUF_LOAD_ERROR;
        if (text.empty()) return TALVO_STATUS_OK;
        if (!pre_name.empty() && pre_name != "gpt2") {
            log_printf(TALVO_LOG_ERROR,
                       "tokenizer.encode: pretokenizer \"%s\" not supported with raw-bytes vocab",
                       pre_name.c_str());
            return TALVO_STATUS_INVALID_ARGUMENT;
        }
        return encode_words(unicode::split_gpt2_raw(text), false, out);
    }
    if (model_name != "gpt2") return TALVO_STATUS_NOT_IMPLEMENTED;
    if (merge_ranks.empty()) {
        log_printf(TALVO_LOG_ERROR,
                   "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; "
                   "encode unavailable");
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    if (text.empty()) return TALVO_STATUS_OK;
    std::vector<std::string> words;
    if (pre_name == "gpt2") {
        words = unicode::split_gpt2(text);
    } else if (pre_name == "granite") {
        words = unicode::split_granite(text);
    } else if (pre_name == "tekken") {
        words = unicode::split_tekken(text);
    } else {
        // Any unrecognised pretokenizer name, or none, uses the qwen2 rules; only names other than
        // "qwen2" produce the warning.
        if (!pre_name.empty() && pre_name != "qwen2") {
            log_printf(TALVO_LOG_WARN,
                       "tokenizer.encode: unknown tokenizer.ggml.pre \"%s\"; falling back to qwen2",
                       pre_name.c_str());
        }
        words = unicode::split_qwen2(text);
    }
    return encode_words(words, true, out);
}

talvo_status Tokenizer::encode_sentencepiece(std::string_view text, std::vector<int32_t>& out,
                                             int32_t first, int32_t end, bool collapse) const {
    out.clear();
    if (model_name != "unigram" && model_name != "bpe") return TALVO_STATUS_NOT_IMPLEMENTED;
    const size_t n_pieces = pieces.size();
    // A negative or oversized end means the whole vocabulary, and a negative first means 0; if
    // first is at or beyond end, the range is empty and every symbol comes out as the unknown id.
    const size_t range_end =
        (end < 0 || static_cast<size_t>(end) > n_pieces) ? n_pieces : static_cast<size_t>(end);
    const size_t range_begin = first < 0 ? 0 : static_cast<size_t>(first);

    std::string norm;
    norm.reserve(text.size());
    for_each_unit(text, [&](std::string_view unit) {
        if (static_cast<uint8_t>(unit[0]) < 0x80) {
            const char c = unit[0];
            // Tab, LF and CR become spaces before any collapsing, so "a\tb" is treated like "a b".
            norm += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
        } else {
            normalise_unit(unit, norm);
        }
    });
    // Collapsing drops leading spaces, squeezes space runs into one and drops a trailing space: "
    // a   b " becomes "a b".
    if (collapse) {
        std::string collapsed;
        collapsed.reserve(norm.size());
        for (char c : norm) {
            if (c == ' ' && (collapsed.empty() || collapsed.back() == ' ')) continue;
            collapsed += c;
        }
        if (!collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
        norm = std::move(collapsed);
    }
    if (norm.empty()) return TALVO_STATUS_OK;

    std::vector<std::string> symbols;
    // The text always starts with a word-start symbol, so "a b" becomes the symbols "▁", "a", "▁",
    // "b"; multi-byte units stay whole.
    symbols.emplace_back(kWordStart);
    for_each_unit(norm, [&](std::string_view unit) {
        symbols.emplace_back(unit[0] == ' ' ? kWordStart : unit);
    });

    // Only pieces inside the range go into sub. Unknown pieces (by type or by the text "<unk>")
    // are left out, but the first one becomes the range's unknown id. Control and empty pieces are
    // skipped. emplace keeps the first id it sees, so duplicate texts map to their lowest id.
    TokenMap sub;
    sub.reserve(range_end > range_begin ? range_end - range_begin : 0);
    int32_t range_unknown = -1;
    for (size_t id = range_begin; id < range_end; ++id) {
        const int32_t type =
            id < token_types.size() ? token_types[id] : static_cast<int32_t>(TokenType::Normal);
        const std::string& piece = pieces[id];
        if (type == static_cast<int32_t>(TokenType::Unknown) || piece == "<unk>") {
            if (range_unknown < 0) range_unknown = static_cast<int32_t>(id);
            continue;
        }
        if (type == static_cast<int32_t>(TokenType::Control) || piece.empty()) continue;
        sub.emplace(piece, static_cast<int32_t>(id));
    }
    // Without an unknown piece in the range, the tokenizer-wide unknown_id is used; if neither
    // exists, encoding fails.
    const int32_t unk = range_unknown >= 0 ? range_unknown : unknown_id;
    if (unk < 0) return TALVO_STATUS_GGUF_LOAD_ERROR;

    // pair_ids[k]: id of symbols k and k+1 joined, INT_MAX when not a piece.
    std::string joined;
    auto pair_id = [&](size_t k) {
        joined = symbols[k];
        joined += symbols[k + 1];
        const auto it = sub.find(joined);
        return it == sub.end() ? INT_MAX : it->second;
    };
    std::vector<int32_t> pair_ids;
    for (size_t k = 0; k + 1 < symbols.size(); ++k) pair_ids.push_back(pair_id(k));
    // Each round scans for the adjacent pair with the lowest id (the leftmost on ties, because the
    // comparison is strict), merges it, and recomputes only the two pairs touching the merged
    // symbol. For example, with "▁a"=5 and "ab"=3, the symbols "▁","a","b" merge "ab" first, then
    // "▁ab" if that is in sub.
    while (symbols.size() >= 2) {
        size_t best = 0;
        for (size_t k = 1; k < pair_ids.size(); ++k) {
            if (pair_ids[k] < pair_ids[best]) best = k;
        }
        if (pair_ids[best] == INT_MAX) break;
        symbols[best] += symbols[best + 1];
        symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
        pair_ids.erase(pair_ids.begin() + static_cast<std::ptrdiff_t>(best));
        if (best + 1 < symbols.size()) pair_ids[best] = pair_id(best);
        if (best > 0) pair_ids[best - 1] = pair_id(best - 1);
    }

    // Symbols that are pieces emit their id; any other symbol emits the unknown id, and a run of
    // adjacent unknowns comes out as a single unknown id.
    for (const std::string& s : symbols) {
        const auto it = sub.find(s);
        if (it != sub.end() && it->second != unk) {
            out.push_back(it->second);
        } else if (out.empty() || out.back() != unk) {
            out.push_back(unk);
        }
    }
    return TALVO_STATUS_OK;
}

}  // namespace talvo
