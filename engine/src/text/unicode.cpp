/*
 * Supplies UTF-8 conversion, per-code-point class flags, the byte alphabet and the pretokenizer
 * splitters. Each split_* function decodes the text to code points (throwing std::invalid_argument
 * on malformed input), finds piece end indices with the gpt2 rules or one of three qwen2-like
 * flavours, and passes them to build_pieces. build_pieces re-encodes each span either as plain
 * UTF-8 or with every byte spelled by the byte alphabet. Flags come from flag_table: a dense
 * cached vector for code points below 0x10000 and a binary search above that, with whitespace ORed
 * in. Every shared table is a function-local static built once.
 */
#include "text/unicode.h"

#include <algorithm>
#include <stdexcept>

namespace talvo::unicode {
namespace {

constexpr uint32_t kMaxCodepoint = 0x10FFFF;
constexpr uint32_t kLF = 0x0A;
constexpr uint32_t kCR = 0x0D;
constexpr uint32_t kSpace = 0x20;
constexpr uint32_t kApostrophe = 0x27;

const std::unordered_set<uint32_t>& build_whitespace_set() {
    static const std::unordered_set<uint32_t> set = [] {
        // The whitespace set is these listed code points plus the range 0x2000..0x200A added
        // below.
        std::unordered_set<uint32_t> s = {0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085,
                                          0x00A0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
        for (uint32_t cp = 0x2000; cp <= 0x200A; ++cp) s.insert(cp);
        return s;
    }();
    return set;
}

// Built before main so that the first lookup never races on it.
[[maybe_unused]] const auto& g_whitespace_init = build_whitespace_set();

// Requires flag_table to be sorted by first. upper_bound finds the first range starting after cp,
// the range before it covers cp, and code points below the first range get flags 0.
uint16_t table_flags(uint32_t cp) {
    const FlagRange* end = flag_table + flag_table_size;
    const FlagRange* it = std::upper_bound(
        flag_table, end, cp, [](uint32_t v, const FlagRange& r) { return v < r.first; });
    return it == flag_table ? 0 : (it - 1)->flags;
}

// One sweep over the sorted ranges fills all 65536 entries, then the Whitespace bit is ORed in;
// this runs on the first call only.
const std::vector<uint16_t>& bmp_flags() {
    static const std::vector<uint16_t> dense = [] {
        std::vector<uint16_t> d(0x10000);
        size_t r = 0;
        for (uint32_t cp = 0; cp < 0x10000; ++cp) {
            while (r + 1 < flag_table_size && flag_table[r + 1].first <= cp) ++r;
            d[cp] = flag_table[r].flags;
        }
        for (uint32_t cp : whitespace_set()) {
            if (cp < 0x10000) d[cp] |= Whitespace;
        }
        return d;
    }();
    return dense;
}

[[noreturn]] void malformed(const char* what) {
    // The message is the fixed prefix followed by what, for example "... malformed UTF-8
    // (3-byte)".
    throw std::invalid_argument(std::string("talvo::unicode: malformed UTF-8") + what);
}

bool is_continuation(std::string_view text, size_t pos) {
    return pos < text.size() && (static_cast<uint8_t>(text[pos]) & 0xC0) == 0x80;
}

// Character classes of the pre-tokenizers.
struct Classes {
    // Held by reference, so the code-point vector must outlive this object.
    const std::vector<uint32_t>& cps;
    std::vector<uint16_t> flags;

    explicit Classes(const std::vector<uint32_t>& c) : cps(c), flags(c.size()) {
        for (size_t i = 0; i < c.size(); ++i) flags[i] = codepoint_flags(c[i]);
    }
    size_t size() const { return cps.size(); }
    bool ws(size_t i) const { return flags[i] & Whitespace; }
    bool letter(size_t i) const { return flags[i] & Letter; }
    bool number(size_t i) const { return flags[i] & Number; }
    // Code points whose flags are 0 belong to no class at all (not letter, number, other or
    // whitespace), so each splitter's fallback turns them into single pieces.
    bool other(size_t i) const {
        return flags[i] != 0 && (flags[i] & (Whitespace | Letter | Number)) == 0;
    }
    bool newline(size_t i) const { return cps[i] == kLF || cps[i] == kCR; }

    template <class Pred>
    size_t run_end(size_t from, Pred pred) const {
        while (from < size() && pred(from)) ++from;
        return from;
    }
};

uint32_t fold_ascii(uint32_t cp) { return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp; }

// Length of the contraction piece at i ('s 't 'm 'd 're 've 'll), or 0.
size_t contraction(const std::vector<uint32_t>& cps, size_t i, bool fold) {
    // fold lets "'S" and "'LL" match like "'s" and "'ll"; the qwen2-like rules fold, but gpt2 does
    // not. Example: "'ll" returns 3, "'x" returns 0, and an apostrophe at the very end returns 0.
    const size_t n = cps.size();
    if (cps[i] != kApostrophe || i + 1 >= n) return 0;
    auto at = [&](size_t k) { return fold ? fold_ascii(cps[k]) : cps[k]; };
    const uint32_t a = at(i + 1);
    if (a == 's' || a == 't' || a == 'm' || a == 'd') return 2;
    if (i + 2 < n) {
        const uint32_t b = at(i + 2);
        if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return 3;
    }
    return 0;
}

// Whitespace rule shared by qwen2, granite and tekken.
size_t whitespace_piece_end(const Classes& cl, size_t i) {
    // A non-whitespace character comes back as a one-character piece. A run that contains a
    // newline ends just after its last newline: " \n \n  x" ends after the second "\n". Otherwise
    // a run of two or more that is followed by more text leaves its last character for the next
    // piece; a run that reaches the end of the text is kept whole.
    const size_t end = cl.run_end(i, [&](size_t k) { return cl.ws(k); });
    if (end == i) return i + 1;
    size_t last_nl = 0;
    bool has_nl = false;
    for (size_t k = i; k < end; ++k) {
        if (cl.newline(k)) {
            last_nl = k;
            has_nl = true;
        }
    }
    if (has_nl) return last_nl + 1;
    if (end - i >= 2 && end < cl.size()) return end - 1;
    return end;
}

enum class Flavour { Qwen2, Granite, Tekken };

// Rule 3 of qwen2-like splitters: optional space, run of "other", then a tail.
// Returns 0 when the rule does not apply.
size_t other_piece_end(const Classes& cl, size_t i, Flavour fl) {
    const size_t n = cl.size();
    const bool space = cl.cps[i] == kSpace;
    if (!(space && i + 1 == n)) {
        const uint16_t g = (space && i + 1 < n) ? cl.flags[i + 1] : cl.flags[i];
        const bool g_plain = (g & (Whitespace | Letter | Number)) == 0;
        const bool c_any = (cl.flags[i] & ~Number) != 0;
        if (!(g_plain && c_any)) return 0;
    }
    size_t end = cl.run_end(space ? i + 1 : i, [&](size_t k) { return cl.other(k); });
    if (fl == Flavour::Qwen2) {
        end = cl.run_end(end, [&](size_t k) { return cl.newline(k); });
    } else if (fl == Flavour::Tekken) {
        end = cl.run_end(end, [&](size_t k) { return cl.newline(k) || cl.cps[k] == '/'; });
    }
    return std::max(end, i + 1);
}

// Tekken's case classes decide case by ASCII only.
bool tekken_upper(const Classes& cl, size_t k) {
    // A mark counts as both upper and lower case, and so does any letter outside ASCII.
    if (cl.flags[k] & Mark) return true;
    return cl.letter(k) && !(cl.cps[k] >= 'a' && cl.cps[k] <= 'z');
}
bool tekken_lower(const Classes& cl, size_t k) {
    if (cl.flags[k] & Mark) return true;
    return cl.letter(k) && !(cl.cps[k] >= 'A' && cl.cps[k] <= 'Z');
}

// U* Lw+ from s with giving back; 0 when it does not match.
size_t tekken_word_lower(const Classes& cl, size_t s) {
    // The upper run is greedy. If no lower character follows it, the match gives back to the last
    // character in the run that also counts as lower, for example a non-ASCII letter; with none,
    // the match fails.
    const size_t u = cl.run_end(s, [&](size_t k) { return tekken_upper(cl, k); });
    if (u < cl.size() && tekken_lower(cl, u)) {
        return cl.run_end(u, [&](size_t k) { return tekken_lower(cl, k); });
    }
    for (size_t p = u; p > s; --p) {
        if (tekken_lower(cl, p - 1)) return p;
    }
    return 0;
}

// U+ Lw* from s; 0 when it does not match.
size_t tekken_word_upper(const Classes& cl, size_t s) {
    const size_t u = cl.run_end(s, [&](size_t k) { return tekken_upper(cl, k); });
    if (u == s) return 0;
    return cl.run_end(u, [&](size_t k) { return tekken_lower(cl, k); });
}

// Rule order per flavour. tekken tries words with an optional one-character prefix (not a newline,
// letter or number), lower-ending forms before upper ones. The others try a contraction, then
// letters with an optional prefix that is neither a newline nor a number, so "$abc" and " hello"
// are single pieces. Digits come out one at a time except in granite, which takes up to three:
// "12345" gives "123", "45". Other characters come next, then whitespace.
size_t qwen2_like_step(const Classes& cl, size_t i, Flavour fl) {
    const size_t n = cl.size();
    const std::vector<uint32_t>& cps = cl.cps;
    if (fl == Flavour::Tekken) {
        const bool prefix = !cl.newline(i) && !cl.letter(i) && !cl.number(i);
        if (prefix && i + 1 < n) {
            if (size_t e = tekken_word_lower(cl, i + 1)) return e;
        }
        if (size_t e = tekken_word_lower(cl, i)) return e;
        if (prefix && i + 1 < n) {
            if (size_t e = tekken_word_upper(cl, i + 1)) return e;
        }
        if (size_t e = tekken_word_upper(cl, i)) return e;
    } else if (!cl.newline(i)) {
        if (size_t len = contraction(cps, i, true)) return i + len;
        if (!cl.number(i)) {
            if (i + 1 < n && (cl.letter(i) || cl.letter(i + 1))) {
                return cl.run_end(i + 1, [&](size_t k) { return cl.letter(k); });
            }
            if (i + 1 == n && cl.letter(i)) return i + 1;
        }
    }
    if (cl.number(i)) {
        if (fl != Flavour::Granite) return i + 1;
        size_t e = i + 1;
        while (e < n && e < i + 3 && cl.number(e)) ++e;
        return e;
    }
    if (size_t e = other_piece_end(cl, i, fl)) return e;
    return whitespace_piece_end(cl, i);
}

std::vector<size_t> qwen2_like_boundaries(const std::vector<uint32_t>& cps, Flavour fl) {
    const Classes cl(cps);
    std::vector<size_t> ends;
    for (size_t i = 0; i < cps.size();) {
        // Every rule returns an index greater than i, so the loop always advances and the last end
        // equals cps.size().
        i = qwen2_like_step(cl, i, fl);
        ends.push_back(i);
    }
    return ends;
}

// ends must increase and finish at cps.size(). In byte-level mode each UTF-8 byte is replaced by
// its alphabet text; for example, a space becomes the text of U+0120.
std::vector<std::string> build_pieces(const std::vector<uint32_t>& cps,
                                      const std::vector<size_t>& ends, bool byte_level) {
    const ByteAlphabet* alphabet = byte_level ? &byte_alphabet() : nullptr;
    std::vector<std::string> pieces;
    pieces.reserve(ends.size());
    size_t start = 0;
    for (size_t end : ends) {
        std::string piece;
        for (size_t k = start; k < end; ++k) {
            const std::string bytes = encode_utf8(cps[k]);
            if (alphabet == nullptr) {
                piece += bytes;
                continue;
            }
            for (char b : bytes) piece += alphabet->byte_text[static_cast<uint8_t>(b)];
        }
        pieces.push_back(std::move(piece));
        start = end;
    }
    return pieces;
}

}  // namespace

size_t utf8_length(uint8_t lead) {
    // The index is lead >> 4: 0xC and 0xD give 2, 0xE gives 3, 0xF gives 4, and everything else
    // gives 1, continuation bytes 0x80..0xBF included; nothing is validated.
    static constexpr size_t kLengths[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return kLengths[lead >> 4];
}

std::string encode_utf8(uint32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp <= kMaxCodepoint) {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        throw std::invalid_argument("talvo::unicode: codepoint out of range");
    }
    return out;
}

// Checks only the lead-byte bit pattern and that enough continuation bytes follow; offset moves
// past the character only on success. byte_of_char adds the round-trip check.
uint32_t decode_utf8_at(std::string_view text, size_t& offset) {
    if (offset >= text.size()) malformed(" lead byte");
    const size_t o = offset;
    const uint32_t b = static_cast<uint8_t>(text[o]);
    auto cont = [&](size_t k) {
        return static_cast<uint32_t>(static_cast<uint8_t>(text[o + k])) & 0x3F;
    };
    if (b < 0x80) {
        offset = o + 1;
        return b;
    }
    if ((b & 0xE0) == 0xC0) {
        if (!is_continuation(text, o + 1)) malformed(" (2-byte)");
        offset = o + 2;
        return ((b & 0x1F) << 6) | cont(1);
    }
    if ((b & 0xF0) == 0xE0) {
        if (!is_continuation(text, o + 1) || !is_continuation(text, o + 2)) malformed(" (3-byte)");
        offset = o + 3;
        return ((b & 0x0F) << 12) | (cont(1) << 6) | cont(2);
    }
    if ((b & 0xF8) == 0xF0) {
        if (!is_continuation(text, o + 1) || !is_continuation(text, o + 2) ||
            !is_continuation(text, o + 3)) {
            malformed(" (4-byte)");
        }
        offset = o + 4;
        return ((b & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    }
    malformed(" lead byte");
}

// The first malformed sequence throws, and no partial result is returned.
std::vector<uint32_t> decode_utf8(std::string_view text) {
    std::vector<uint32_t> cps;
    cps.reserve(text.size());
    size_t offset = 0;
    while (offset < text.size()) cps.push_back(decode_utf8_at(text, offset));
    return cps;
}

const std::unordered_set<uint32_t>& whitespace_set() { return build_whitespace_set(); }

uint16_t codepoint_flags(uint32_t cp) {
    if (cp < 0x10000) return bmp_flags()[cp];
    uint16_t f = table_flags(cp);
    if (whitespace_set().count(cp) != 0) f |= Whitespace;
    return f;
}

// The bytes 0x21..0x7E, 0xA1..0xAC and 0xAE..0xFF keep their own value as code point; the other 68
// bytes get 0x100 upward in byte order. So byte 0x00 maps to U+0100, and byte 0x20 (the 33rd such
// byte) maps to 0x100 + 32 = U+0120. cp_byte is the inverse map.
const ByteAlphabet& byte_alphabet() {
    static const ByteAlphabet alphabet = [] {
        ByteAlphabet a;
        bool direct[256] = {};
        for (int b = 0x21; b <= 0x7E; ++b) direct[b] = true;
        for (int b = 0xA1; b <= 0xAC; ++b) direct[b] = true;
        for (int b = 0xAE; b <= 0xFF; ++b) direct[b] = true;
        uint32_t next = 0x100;
        for (int b = 0; b < 256; ++b) {
            const uint32_t cp = direct[b] ? static_cast<uint32_t>(b) : next++;
            a.byte_cp[b] = cp;
            a.byte_text[b] = encode_utf8(cp);
            a.cp_byte.emplace(cp, static_cast<uint8_t>(b));
        }
        return a;
    }();
    return alphabet;
}

int byte_of_char(std::string_view text) {
    // text must be exactly one character in shortest form: "\xC4\xA0" decodes to U+0120 and
    // returns 0x20, while "AB" gives -1 because decoding stops after one byte.
    if (text.empty()) return -1;
    try {
        size_t offset = 0;
        const uint32_t cp = decode_utf8_at(text, offset);
        // Overlong forms do not round-trip and are not accepted as characters.
        if (offset != text.size() || encode_utf8(cp) != text) return -1;
        const auto& map = byte_alphabet().cp_byte;
        const auto it = map.find(cp);
        return it == map.end() ? -1 : it->second;
    } catch (const std::invalid_argument&) {
        return -1;
    }
}

// Contractions are case-sensitive here. Otherwise one optional leading space joins a run of
// letters, numbers or other characters. A whitespace run longer than one that does not reach the
// end is split: "a   b" gives "a", " ", " ", " b".
std::vector<size_t> gpt2_boundaries(const std::vector<uint32_t>& cps) {
    const Classes cl(cps);
    const size_t n = cps.size();
    std::vector<size_t> ends;
    size_t i = 0;
    while (i < n) {
        if (size_t len = contraction(cps, i, false)) {
            i += len;
            ends.push_back(i);
            continue;
        }
        const size_t j = cps[i] == kSpace ? i + 1 : i;
        size_t end = 0;
        if (j < n && cl.letter(j)) {
            end = cl.run_end(j, [&](size_t k) { return cl.letter(k); });
        } else if (j < n && cl.number(j)) {
            end = cl.run_end(j, [&](size_t k) { return cl.number(k); });
        } else if (j < n && cl.other(j)) {
            end = cl.run_end(j, [&](size_t k) { return cl.other(k); });
        } else if (cl.ws(i)) {
            const size_t run = cl.run_end(i, [&](size_t k) { return cl.ws(k); });
            if (run == n || run - i == 1) {
                end = run;
            } else {
                // All but the run's last character become single pieces; the
                // last one starts the next step.
                for (size_t k = i + 1; k < run - 1; ++k) ends.push_back(k);
                end = run - 1;
            }
        } else {
            // A code point with no class flags becomes a piece of its own.
            end = i + 1;
        }
        ends.push_back(end);
        i = end;
    }
    return ends;
}

// Keeps the pieces as plain UTF-8 for the RawBytes vocabulary, which encode_words merges byte by
// byte.
std::vector<std::string> split_gpt2_raw(std::string_view text) {
    const std::vector<uint32_t> cps = decode_utf8(text);
    return build_pieces(cps, gpt2_boundaries(cps), false);
}

std::vector<std::string> split_gpt2(std::string_view text) {
    const std::vector<uint32_t> cps = decode_utf8(text);
    return build_pieces(cps, gpt2_boundaries(cps), true);
}

std::vector<std::string> split_qwen2(std::string_view text) {
    const std::vector<uint32_t> cps = decode_utf8(text);
    return build_pieces(cps, qwen2_like_boundaries(cps, Flavour::Qwen2), true);
}

std::vector<std::string> split_granite(std::string_view text) {
    const std::vector<uint32_t> cps = decode_utf8(text);
    return build_pieces(cps, qwen2_like_boundaries(cps, Flavour::Granite), true);
}

std::vector<std::string> split_tekken(std::string_view text) {
    const std::vector<uint32_t> cps = decode_utf8(text);
    return build_pieces(cps, qwen2_like_boundaries(cps, Flavour::Tekken), true);
}

}  // namespace talvo::unicode
