// moss transcript parser: speaker turns from tags and time markers.
#include "arch/moss/transcript.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace talvo::moss {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A seconds value above this is refused before the next digit is added, so seconds * 10 + 9 still
// fits in int64_t.
constexpr int64_t kSecondsDigitCeiling = 922337203685477579;
// One below the int64_t maximum, which leaves room for the one-millisecond round-up added after
// the range check.
constexpr int64_t kMaxMarkerMs = 9223372036854775806;
// The largest int32_t, so an accepted speaker number survives the narrowing cast.
constexpr int64_t kMaxSpeaker = 2147483647;

}  // namespace

bool parse_time_marker(const std::string& text, size_t index, int64_t& ms, size_t& after) {
    const size_t n = text.size();
    // Rejects unless '[' is followed by a digit, so "[.5]" and "[S1]" are not markers.
    if (index + 1 >= n || text[index] != '[' || !is_digit(text[index + 1])) return false;
    size_t j = index + 1;
    int64_t seconds = 0;
    while (j < n && is_digit(text[j])) {
        // A digit in the last byte means no ']' can follow; refusing it also keeps text[j] in
        // range for the checks below.
        if (seconds > kSecondsDigitCeiling || j == n - 1) return false;
        seconds = seconds * 10 + (text[j] - '0');
        ++j;
    }
    int64_t millis = 0;
    int64_t round_up = 0;
    int fraction_digits = 0;
    if (text[j] == '.') {
        // At least one digit must follow the dot, so "[3.]" is refused.
        if (j + 1 >= n || !is_digit(text[j + 1])) return false;
        ++j;
        while (j < n && is_digit(text[j])) {
            const int d = text[j] - '0';
            // The first three fraction digits are milliseconds, a fourth digit of 5 or more rounds
            // up by one, and later digits are ignored: "[1.23456]" gives 1000 + 234 + 1 = 1235 ms.
            if (fraction_digits < 3) {
                millis = millis * 10 + d;
            } else if (fraction_digits == 3 && d >= 5) {
                round_up = 1;
            }
            ++fraction_digits;
            ++j;
        }
        // Fraction digits running to the end of the text leave no room for ']'.
        if (j >= n) return false;
    }
    if (text[j] != ']') return false;
    // Scales short fractions to milliseconds: "[2.5]" gives millis 5, then 500, so 2500 ms in all.
    for (int k = fraction_digits; k < 3; ++k) millis *= 10;
    // The division keeps the range test itself from overflowing; seconds * 1000 + millis is then
    // at most kMaxMarkerMs.
    if (seconds > (kMaxMarkerMs - millis) / 1000) return false;
    ms = seconds * 1000 + millis + round_up;
    after = j + 1;
    return true;
}

bool parse_speaker_tag(const std::string& text, size_t index, int32_t& speaker, size_t& after) {
    const size_t n = text.size();
    // Needs "[S" plus at least one more byte.
    if (index + 2 >= n || text[index] != '[' || text[index + 1] != 'S') return false;
    size_t k = index + 2;
    int64_t value = 0;
    bool any = false;
    while (k < n && is_digit(text[k])) {
        value = value * 10 + (text[k] - '0');
        // Checked after each digit, so a long digit run stops before value itself can overflow.
        if (value > kMaxSpeaker) return false;
        any = true;
        ++k;
    }
    // "[S]", "[S0]" and an unclosed "[S12" are all refused.
    if (!any || k >= n || text[k] != ']' || value < 1) return false;
    speaker = static_cast<int32_t>(value);
    after = k + 1;
    return true;
}

void close_turn(SpeakerTurn& open, bool& in_turn, int64_t end, std::vector<SpeakerTurn>& turns) {
    open.end = end;
    turns.push_back(std::move(open));
    // The moved-from turn is reset so that the next turn starts from the defaults.
    open = SpeakerTurn{};
    in_turn = false;
}

std::string trim_spaces(const std::string& text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    size_t b = 0, e = text.size();
    while (b < e && space(text[b])) ++b;
    while (e > b && space(text[e - 1])) --e;
    return text.substr(b, e - b);
}

bool parse_transcript(const std::string& text, int64_t duration_ms,
                      std::vector<SegmentEntry>& segments,
                      std::vector<SpeakerSegmentEntry>& speaker_segments, std::string& clean_text) {
    const size_t n = text.size();
    std::string preamble;
    SpeakerTurn open;
    bool in_turn = false;
    std::vector<SpeakerTurn> turns;
    // Start may be -1 for a tag without a time marker; the end always starts unknown.
    auto open_turn = [&](int64_t start, int32_t speaker) {
        open = SpeakerTurn{start, -1, speaker, std::string()};
        in_turn = true;
    };
    size_t i = 0;
    while (i < n) {
        if (text[i] == '[') {
            int64_t m1 = 0;
            size_t e = 0;
            int32_t speaker = 0;
            size_t after = 0;
            // "[t][Sn]" ends any open turn at t and opens speaker n's turn at t.
            if (parse_time_marker(text, i, m1, e)) {
                if (parse_speaker_tag(text, e, speaker, after)) {
                    if (in_turn) close_turn(open, in_turn, m1, turns);
                    open_turn(m1, speaker);
                    i = after;
                    continue;
                }
                int64_t m2 = 0;
                size_t e2 = 0;
                // "[t1][t2][Sn]" ends the open turn at t1 and starts the next at t2. With no turn
                // open, only "[t1]" is copied into the preamble, and the next pass reads
                // "[t2][Sn]" as a marker and a tag.
                if (parse_time_marker(text, e, m2, e2) &&
                    parse_speaker_tag(text, e2, speaker, after)) {
                    if (in_turn) {
                        close_turn(open, in_turn, m1, turns);
                        open_turn(m2, speaker);
                        i = after;
                    } else {
                        preamble.append(text, i, e - i);
                        i = e;
                    }
                    continue;
                }
                // A marker that ends the text closes the open turn at its time instead of becoming
                // text.
                if (in_turn && e == n) {
                    close_turn(open, in_turn, m1, turns);
                    i = e;
                    continue;
                }
                (in_turn ? open.text : preamble).append(text, i, e - i);
                i = e;
                continue;
            }
            // A bare "[Sn]" opens a turn whose start is filled in after the scan.
            if (parse_speaker_tag(text, i, speaker, after)) {
                if (in_turn) close_turn(open, in_turn, -1, turns);
                open_turn(-1, speaker);
                i = after;
                continue;
            }
        }
        (in_turn ? open.text : preamble).push_back(text[i]);
        ++i;
    }
    if (in_turn) close_turn(open, in_turn, -1, turns);
    // With no speaker tag the outputs are left untouched and the caller falls back.
    if (turns.empty()) return false;

    if (turns[0].start < 0) turns[0].start = 0;
    for (size_t k = 1; k < turns.size(); ++k) {
        SpeakerTurn& t = turns[k];
        const SpeakerTurn& prev = turns[k - 1];
        // An unknown start takes the previous turn's end, or else its start, which this forward
        // pass has already resolved.
        if (t.start == -1) t.start = prev.end != -1 ? prev.end : prev.start;
        if (t.start < 0) t.start = 0;
    }
    for (size_t k = turns.size(); k-- > 0;) {
        SpeakerTurn& t = turns[k];
        // An unknown end takes the next turn's resolved start, or duration_ms for the last turn.
        // For "[S1] hi [S2] yo" with 5000 ms, both starts become 0, S1 ends at 0 and S2 ends at
        // 5000.
        if (t.end == -1) t.end = k + 1 < turns.size() ? turns[k + 1].start : duration_ms;
        if (t.end < t.start) t.end = t.start;
    }

    segments.clear();
    speaker_segments.clear();
    clean_text.clear();
    // Text before the first tag becomes a segment with no speaker set, running from 0 to the first
    // turn's start, and only when it is not blank.
    const std::string intro = trim_spaces(preamble);
    if (!intro.empty()) {
        SegmentEntry seg;
        seg.text = intro;
        seg.t0_ms = 0;
        seg.t1_ms = turns[0].start;
        segments.push_back(seg);
        clean_text = intro;
    }
    for (const SpeakerTurn& t : turns) {
        SegmentEntry seg;
        seg.text = trim_spaces(t.text);
        seg.t0_ms = t.start;
        seg.t1_ms = t.end;
        seg.speaker = t.speaker;
        // A turn with blank text still yields a segment and a speaker segment but adds nothing to
        // clean_text.
        if (!seg.text.empty()) {
            if (!clean_text.empty()) clean_text.push_back(' ');
            clean_text += seg.text;
        }
        segments.push_back(seg);
        SpeakerSegmentEntry sp;
        sp.start_ms = t.start;
        sp.end_ms = t.end;
        sp.speaker = t.speaker;
        speaker_segments.push_back(sp);
    }
    return true;
}

void apply_output_switches(const talvo_run_params* params, std::vector<SegmentEntry>& segments,
                           std::vector<SpeakerSegmentEntry>& speaker_segments) {
    // Speaker data survives only when diarize is exactly 2.
    if (params == nullptr || params->diarize != 2) {
        speaker_segments.clear();
        for (SegmentEntry& s : segments) s.speaker = 0;
    }
    if (params == nullptr || params->timestamps == TALVO_TIMESTAMPS_NONE) {
        for (SegmentEntry& s : segments) s.t0_ms = s.t1_ms = 0;
        for (SpeakerSegmentEntry& s : speaker_segments) s.start_ms = s.end_ms = 0;
    }
}

int32_t timestamp_kind_for(const talvo_run_params* params) {
    return params != nullptr && params->timestamps != TALVO_TIMESTAMPS_NONE
               ? TALVO_TIMESTAMPS_SEGMENT
               : TALVO_TIMESTAMPS_NONE;
}

void store_result(talvo_session* session, const talvo_run_params* params, const std::string& text,
                  int64_t duration_ms) {
    // The undecoded text is kept whether or not parsing succeeds.
    session->raw_text = text;
    session->has_result = 1;
    if (parse_transcript(text, duration_ms, session->segments, session->speaker_segments,
                         session->text)) {
        apply_output_switches(params, session->segments, session->speaker_segments);
        session->returned_timestamps = timestamp_kind_for(params);
        return;
    }
    // Without any speaker tag, the decoded text is the result as it is: one segment from 0 to
    // duration_ms.
    session->text = text;
    session->returned_timestamps = TALVO_TIMESTAMPS_NONE;
    SegmentEntry seg;
    seg.text = text;
    seg.t0_ms = 0;
    seg.t1_ms = duration_ms;
    session->segments.push_back(seg);
}

}  // namespace talvo::moss
