/*
 * Turns a parakeet decode into the session's result. Decoded tokens become timed token entries,
 * dropping unknown, control and language-tag ids unless the caller keeps them. Those tokens are
 * grouped into words at pieces that open a new word, and one segment covers them all with
 * space-collapsed text, while raw_text decodes every id unfiltered. Frame indices become
 * milliseconds through the encoder frame length derived from the hyperparameters. Granularity is
 * resolved last, and reduce_granularity must run after tokens, words and segment exist, since it
 * clears or zeroes them.
 */
#include "arch/parakeet/text.h"

#include <cmath>
#include <vector>

#include "arch/parakeet/model.h"

namespace talvo::parakeet {
namespace {

// ASCII-only tests; no byte of a multibyte UTF-8 character matches.
bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool letter(char c) { return lower(c) || (c >= 'A' && c <= 'Z'); }

// "<" 2-3 lowercase letters "-" 2-4 letters ">".
bool is_language_tag(const std::string& p) {
    // Seven characters is the shortest tag. Example "<en-US>": the lowercase scan stops at index 3
    // (head 2), '-' sits there, the letter scan covers 4..5 (tail 2) and stops on '>' at size-1 =
    // 6.
    if (p.size() < 7 || p.front() != '<' || p.back() != '>') return false;
    size_t i = 1;
    while (i < p.size() && lower(p[i])) ++i;
    const size_t head = i - 1;
    if (head < 2 || head > 3 || i >= p.size() || p[i] != '-') return false;
    const size_t start = ++i;
    while (i < p.size() && letter(p[i])) ++i;
    const size_t tail = i - start;
    // i must land on the final character, so something like "<en-US-x>" fails: the letter scan
    // stops at the second '-', not at '>'.
    return tail >= 2 && tail <= 4 && i == p.size() - 1;
}

// True when the piece starts with the three bytes that mark a new word; assemble_result splits
// words on this.
bool starts_word(const std::string& piece) {
    return piece.size() >= 3 && static_cast<unsigned char>(piece[0]) == 0xE2 &&
           static_cast<unsigned char>(piece[1]) == 0x96 &&
           static_cast<unsigned char>(piece[2]) == 0x81;
}

}  // namespace

// Segment text is never touched, and word text and times survive WORD. Every index range into a
// cleared vector is zeroed so nothing points past its end.
void reduce_granularity(talvo_session& s, int32_t G) {
    if (G == TALVO_TIMESTAMPS_NONE) {
        s.tokens.clear();
        s.words.clear();
        for (SegmentEntry& seg : s.segments) {
            seg.t0_ms = seg.t1_ms = 0;
            seg.first_word = seg.n_words = seg.first_token = seg.n_tokens = 0;
        }
    } else if (G == TALVO_TIMESTAMPS_SEGMENT) {
        s.tokens.clear();
        s.words.clear();
        for (SegmentEntry& seg : s.segments) {
            seg.first_word = seg.n_words = seg.first_token = seg.n_tokens = 0;
        }
    } else if (G == TALVO_TIMESTAMPS_WORD) {
        s.tokens.clear();
        for (WordEntry& w : s.words) w.first_token = w.n_tokens = 0;
        for (SegmentEntry& seg : s.segments) seg.first_token = seg.n_tokens = 0;
    }
}

bool is_hidden_token(const Tokenizer& tok, int32_t id) {
    if (tok.is_unknown_or_control(id)) return true;
    // Tags are recognised by the shape of the piece string, so any id whose piece looks like a tag
    // is hidden.
    return is_language_tag(tok.token_piece(id));
}

void collapse_spaces(std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Skipping a space while out is empty drops leading spaces; skipping one after a space
        // folds runs. So "  a   b " becomes "a b " here, and the pop below gives "a b". Tabs and
        // other whitespace are kept.
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out += c;
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    text = std::move(out);
}

int64_t frame_ms(double ms_per_frame, int64_t frame) {
    return static_cast<int64_t>(std::round(ms_per_frame * static_cast<double>(frame)));
}

// Example: subsampling 8, hop 160 and sample rate 16000 give 8*1000*160/16000 = 80 ms per encoder
// frame.
double ms_per_encoder_frame(const Hparams& hp) {
    return hp.sample_rate > 0
               ? static_cast<double>(hp.subsampling_factor) * 1000.0 *
                     static_cast<double>(hp.hop_length) / static_cast<double>(hp.sample_rate)
               : 0.0;
}

TokenEntry token_entry(const Tokenizer& tok, const DecodedToken& d, double ms_per_frame) {
    TokenEntry t;
    t.id = d.token;
    t.piece = tok.decode(&d.token, 1);
    t.confidence = d.confidence;
    t.t0_ms = frame_ms(ms_per_frame, d.frame);
    // The sum is taken in 64 bits. At 80 ms per frame, frame 10 with duration 2 gives t0 800 and
    // t1 960.
    t.t1_ms = frame_ms(ms_per_frame, static_cast<int64_t>(d.frame) + d.duration);
    t.segment = 0;
    t.word = -1;
    return t;
}

talvo_status assemble_result(ParakeetSession& session, const ParakeetModel& model,
                             const talvo_run_params* params) {
    const Tokenizer& tok = model.tok;
    const double ms_per_frame = ms_per_encoder_frame(model.hparams);
    // A null params filters hidden tokens.
    const bool keep_hidden = params != nullptr && params->keep_special_tokens != 0;

    // kept holds the ids of the tokens appended here in the same order, so kept[i] and
    // session.tokens[i] are the same token; the word loop relies on this.
    std::vector<int32_t> kept;
    for (const DecodedToken& d : session.decoded) {
        if (!keep_hidden && is_hidden_token(tok, d.token)) continue;
        session.tokens.push_back(token_entry(tok, d, ms_per_frame));
        kept.push_back(d.token);
    }
    // Returns before words, segment, texts and has_result are set. It also keeps front() and
    // back() below from running on an empty token list.
    if (kept.empty()) return TALVO_STATUS_OK;

    // Words open at pieces that begin with U+2581.
    std::vector<int32_t> ids;
    // Closes the half-open token range [first, end) as one word. Its text is decoded from the
    // accumulated ids with one leading space removed, and its times run from the first token's
    // start to the last token's end. ids is then cleared for the next word.
    auto close_word = [&](size_t first, size_t end) {
        WordEntry w;
        w.text = tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
        if (!w.text.empty() && w.text.front() == ' ') w.text.erase(0, 1);
        w.t0_ms = session.tokens[first].t0_ms;
        w.t1_ms = session.tokens[end - 1].t1_ms;
        w.segment = 0;
        w.first_token = static_cast<int32_t>(first);
        w.n_tokens = static_cast<int32_t>(end - first);
        session.words.push_back(std::move(w));
        ids.clear();
    };
    size_t first = 0;
    for (size_t i = 0; i < kept.size(); ++i) {
        // Token 0 always opens the first word. For three tokens where only the third starts a
        // word, the words cover [0,2) and [2,3).
        if (i > 0 && starts_word(tok.token_piece(kept[i]))) {
            close_word(first, i);
            first = i;
        }
        ids.push_back(kept[i]);
        // words.size() is the index the open word will get, because a word is pushed only when it
        // is closed.
        session.tokens[i].word = static_cast<int32_t>(session.words.size());
    }
    // Closes the last open word, which always holds at least one token.
    close_word(first, kept.size());

    std::string text = tok.decode(kept.data(), static_cast<int32_t>(kept.size()));
    collapse_spaces(text);
    SegmentEntry seg;
    seg.text = text;
    seg.t0_ms = session.tokens.front().t0_ms;
    seg.t1_ms = session.tokens.back().t1_ms;
    seg.first_word = 0;
    seg.n_words = static_cast<int32_t>(session.words.size());
    seg.first_token = 0;
    seg.n_tokens = static_cast<int32_t>(session.tokens.size());
    session.segments.push_back(std::move(seg));
    session.text = std::move(text);

    // raw_text includes hidden ids and is not space-collapsed.
    std::vector<int32_t> all;
    all.reserve(session.decoded.size());
    for (const DecodedToken& d : session.decoded) all.push_back(d.token);
    session.raw_text = tok.decode(all.data(), static_cast<int32_t>(all.size()));

    // The request wins, then the model's capability; TOKEN is used when both say AUTO.
    int32_t G = params != nullptr ? params->timestamps : TALVO_TIMESTAMPS_AUTO;
    if (G == TALVO_TIMESTAMPS_AUTO) G = model.capabilities.timestamps;
    if (G == TALVO_TIMESTAMPS_AUTO) G = TALVO_TIMESTAMPS_TOKEN;
    reduce_granularity(session, G);
    session.returned_timestamps = G;
    session.has_result = 1;
    return TALVO_STATUS_OK;
}

}  // namespace talvo::parakeet
