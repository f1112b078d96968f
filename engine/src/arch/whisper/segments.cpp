/*
 * Cuts one decoded window into timed segments at pairs of timestamp ids, renders token ids as text
 * with time markers, and closes a run by writing its texts into the session. Timestamp ids count
 * up from ts_begin; this code treats each step as 20 ms of time and as two mel frames of seek.
 * split_window_segments and segment_text share one tokenizer and the same ts_begin and n_vocab
 * bounds. finish_run builds the session's text, raw text and result flag from a RunState's token
 * lists with trim_whisper and render_timestamped_text, and calls write_perf_report only when
 * TALVO_PERF_DEBUG is set.
 */
#include "arch/whisper/segments.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "arch/whisper/choice.h"
#include "arch/whisper/model.h"
#include "env.h"
#include "ggml.h"
#include "log.h"
#include "text/tokenizer.h"

namespace talvo::whisper {
namespace {

// These are the only four bytes trimmed here; vertical tab, form feed and non-ASCII spaces are
// kept.
bool is_whisper_space(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Decodes all queued text ids in one call, appends the result and empties the queue; an empty
// queue appends nothing and skips the tokenizer.
void flush_text(std::string& out, const Tokenizer& tokenizer, std::vector<int32_t>& pending) {
    if (pending.empty()) return;
    out += tokenizer.decode(pending.data(), static_cast<int32_t>(pending.size()));
    pending.clear();
}

// Microseconds to milliseconds for the report; avg_us returns 0 instead of dividing by a zero
// count.
double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }
double avg_us(const PerfTimer& t) {
    return t.count < 1 ? 0.0 : static_cast<double>(t.total) / t.count;
}

}  // namespace

// Scans in from both ends; an empty or all-space view returns an empty string because b meets e.
std::string trim_whisper(std::string_view text) {
    size_t b = 0;
    size_t e = text.size();
    while (b < e && is_whisper_space(text[b])) ++b;
    while (e > b && is_whisper_space(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

void segment_text(std::string& out, const std::vector<int32_t>& tokens, int32_t ts_begin,
                  int64_t n_vocab, const Tokenizer& tokenizer, int64_t first, int64_t end) {
    // out is cleared first, so every early return leaves an empty text.
    out.clear();
    // Out-of-range bounds are clamped, not rejected: first -3 and end 99 over 10 tokens read
    // tokens[0, 10).
    first = std::max<int64_t>(first, 0);
    end = std::min<int64_t>(end, static_cast<int64_t>(tokens.size()));
    if (first >= end) return;
    std::vector<int32_t> text;
    for (int64_t i = first; i < end; ++i) {
        // Ids that is_text_token rejects are skipped, so a range holding none it accepts yields an
        // empty text.
        if (is_text_token(tokens[i], ts_begin, n_vocab)) text.push_back(tokens[i]);
    }
    if (text.empty()) return;
    out = trim_whisper(tokenizer.decode(text.data(), static_cast<int32_t>(text.size())));
}

void split_window_segments(WindowResult& out, const std::vector<int32_t>& tokens,
                           const Tokenizer& tokenizer, int64_t window_start_ms,
                           int32_t window_frames, bool use_timestamps, int32_t ts_begin,
                           int64_t n_vocab) {
    out.segments.clear();
    out.token_lists.clear();
    // The default advance is the whole window; only a list that ends in an unfinished tail
    // shortens it further down.
    out.seek_advance = window_frames;
    const int64_t n = static_cast<int64_t>(tokens.size());
    // No tokens gives no segments and no token lists, and seek still moves a full window.
    if (n == 0) return;
    auto ts = [&](int64_t i) { return is_timestamp_token(tokens[i], ts_begin, n_vocab); };
    auto add_segment = [&](int64_t start_ms, int64_t end_ms, int64_t first, int64_t end) {
        // Without timestamps no segment is made, but the callers still push the token list.
        if (!use_timestamps) return;
        SegmentEntry seg;
        segment_text(seg.text, tokens, ts_begin, n_vocab, tokenizer, first, end);
        // A slice whose text trims to nothing gets no segment, although its token list is still
        // kept.
        if (seg.text.empty()) return;
        seg.t0_ms = start_ms;
        seg.t1_ms = end_ms;
        out.segments.push_back(std::move(seg));
    };

    // Each point is the index just after two adjacent timestamp ids, where the next slice starts:
    // for T0 a T5 T5 b the point is 3.
    std::vector<int64_t> points;
    for (int64_t i = 0; i + 1 < n; ++i) {
        if (ts(i) && ts(i + 1)) points.push_back(i + 1);
    }
    // True when the list closes on one lone timestamp, as in … b T9; the final slice is then
    // complete and runs to n.
    const bool single_ending = n >= 2 && !ts(n - 2) && ts(n - 1);

    // With no pair, the whole window is one segment that ends at the last timestamp other than the
    // first step. Example: window_frames 3000 and no such timestamp give v = 1500 and an end 30000
    // ms after the start; a last id of ts_begin + 250 gives 5000 ms.
    if (n == 1 || points.empty()) {
        int64_t v = window_frames / 2;
        for (int64_t i = n - 1; i >= 0; --i) {
            if (ts(i) && tokens[i] != ts_begin) {
                v = tokens[i] - ts_begin;
                break;
            }
        }
        add_segment(window_start_ms, window_start_ms + 20 * v, 0, n);
        out.token_lists.push_back(tokens);
        return;
    }

    // A lone closing timestamp adds a final point at n. Otherwise the last point moves one past
    // its pair, so the last kept slice holds both timestamps of that pair and any tokens after
    // them are left out.
    if (single_ending) {
        points.push_back(n);
    } else {
        points.back() += 1;
    }
    int64_t m = 0;
    // Slices are [m, o) between consecutive points, kept only when they start and close on a
    // timestamp. Trace: T0 a T5 T5 b T9 T9 c (n = 8) gives points 3 and 7, slices [0,3) at 0..100
    // ms and [3,7) at 100..180 ms, and c is not kept.
    for (size_t j = 0; j < points.size(); ++j) {
        const int64_t o = points[j];
        if (o > m && ts(m)) {
            const bool last = j + 1 == points.size();
            // The last slice of a list without a single ending closes at o - 2, the first id of
            // the moved pair; every other slice closes just before o.
            const int64_t e = (last && !single_ending) ? o - 2 : o - 1;
            if (e >= m && e < n && ts(e)) {
                const int64_t open = tokens[m] - ts_begin;
                // close never precedes open, so t1_ms is at least t0_ms even when timestamps run
                // backwards.
                const int64_t close = std::max<int64_t>(tokens[e] - ts_begin, open);
                add_segment(window_start_ms + 20 * open, window_start_ms + 20 * close, m, o);
                out.token_lists.emplace_back(tokens.begin() + m, tokens.begin() + o);
            }
        }
        m = o;
    }
    // Seek moves to the first timestamp of the last pair at two frames per step: in the trace
    // above T9 gives 18 frames, so the next window starts at c. A single ending keeps the full
    // window.
    if (!single_ending) {
        const int64_t o = points.back();
        if (o >= 2 && o - 2 < n && ts(o - 2)) {
            out.seek_advance = static_cast<int32_t>(2 * (tokens[o - 2] - ts_begin));
        }
    }
}

void render_timestamped_text(std::string& out, const Tokenizer& tokenizer, const int32_t* begin,
                             const int32_t* end, int32_t ts_begin) {
    out.clear();
    std::vector<int32_t> pending;
    // Ids below ts_begin queue as text; each id at or above it flushes the queue first, then
    // becomes a marker at (id - ts_begin) × 0.02 s, so ts_begin + 150 gives <|3.00|>.
    for (const int32_t* p = begin; p != end; ++p) {
        if (*p < ts_begin) {
            pending.push_back(*p);
            continue;
        }
        flush_text(out, tokenizer, pending);
        char marker[48];
        std::snprintf(marker, sizeof marker, "<|%.2f|>",
                      static_cast<double>(static_cast<int64_t>(*p) - ts_begin) * 0.02);
        out += marker;
    }
    // Text after the last marker is flushed here.
    flush_text(out, tokenizer, pending);
}

void write_perf_report(const PerfCounters& p, const char* value) {
    const int L = TALVO_LOG_DEBUG;
    log_printf(L, "[whisper-perf] chunks=%d  encs=%d  crosses=%d  prompts=%d  steps=%d", p.chunks,
               p.enc_compute.count, p.cross_compute.count, p.prompt_compute.count,
               p.step_compute.count);
    // Each total line sums its stage parts before converting to ms; the avg lines divide each
    // timer by its own count.
    log_printf(L,
               "[whisper-perf] enc    total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  "
               "tget=%7.2f",
               ms(p.enc_build.total + p.enc_alloc.total + p.enc_compute.total + p.enc_tget.total),
               ms(p.enc_build.total), ms(p.enc_alloc.total), ms(p.enc_compute.total),
               ms(p.enc_tget.total));
    log_printf(L, "[whisper-perf] cross  total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f",
               ms(p.cross_build.total + p.cross_alloc.total + p.cross_compute.total),
               ms(p.cross_build.total), ms(p.cross_alloc.total), ms(p.cross_compute.total));
    log_printf(L,
               "[whisper-perf] prompt total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  "
               "tget=%7.2f  cpu=%7.2f",
               ms(p.prompt_build.total + p.prompt_alloc.total + p.prompt_compute.total +
                  p.prompt_tget.total + p.prompt_cpu.total),
               ms(p.prompt_build.total), ms(p.prompt_alloc.total), ms(p.prompt_compute.total),
               ms(p.prompt_tget.total), ms(p.prompt_cpu.total));
    log_printf(L,
               "[whisper-perf] step   total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  "
               "tget=%7.2f  cpu=%7.2f",
               ms(p.step_build.total + p.step_alloc.total + p.step_compute.total +
                  p.step_tget.total + p.step_cpu.total),
               ms(p.step_build.total), ms(p.step_alloc.total), ms(p.step_compute.total),
               ms(p.step_tget.total), ms(p.step_cpu.total));
    log_printf(L,
               "[whisper-perf] step avg us  build=%6.1f  alloc=%6.1f  compute=%6.1f  tget=%6.1f  "
               "cpu=%6.1f",
               avg_us(p.step_build), avg_us(p.step_alloc), avg_us(p.step_compute),
               avg_us(p.step_tget), avg_us(p.step_cpu));
    // A null value, or one that names neither cpu nor all, stops after the summary lines.
    if (value == nullptr ||
        (std::strstr(value, "cpu") == nullptr && std::strstr(value, "all") == nullptr)) {
        return;
    }
    log_printf(L,
               "[whisper-perf] prompt cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  "
               "(ms)",
               ms(p.prompt_suppress.total), ms(p.prompt_ts.total), ms(p.prompt_sample.total),
               ms(p.prompt_logprob.total));
    log_printf(L,
               "[whisper-perf] step   cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  "
               "(ms)",
               ms(p.step_suppress.total), ms(p.step_ts.total), ms(p.step_sample.total),
               ms(p.step_logprob.total));
    log_printf(
        L, "[whisper-perf] step avg us  suppress=%6.1f  ts=%6.1f  sample=%6.1f  logprob=%6.1f",
        avg_us(p.step_suppress), avg_us(p.step_ts), avg_us(p.step_sample), avg_us(p.step_logprob));
}

void finish_run(RunState& state) {
    WhisperSession& s = *state.session;
    const WhisperModel& model = *state.model;
    const Tokenizer& tok = model.tok;
    // Decode time runs from the recorded start to now and is 0 when no start was taken.
    s.decode_us = state.decode_start_taken ? ggml_time_us() - state.decode_start_us : 0;

    std::string text;
    // No text tokens leaves text empty without calling the tokenizer.
    if (!state.text_tokens.empty()) {
        text = trim_whisper(
            tok.decode(state.text_tokens.data(), static_cast<int32_t>(state.text_tokens.size())));
    }
    // Without timestamps the run gets one segment holding the whole text, added even when that
    // text is empty; text is copied here before it is moved into s.text below.
    if (!state.use_timestamps) {
        SegmentEntry seg;
        seg.text = text;
        s.segments.push_back(std::move(seg));
    }
    // Ids from one past no_timestamps_token_id upward are rendered as time markers in the raw
    // text.
    const int32_t ts_begin = model.hparams.no_timestamps_token_id + 1;
    render_timestamped_text(s.raw_text, tok, state.timestamped_tokens.data(),
                            state.timestamped_tokens.data() + state.timestamped_tokens.size(),
                            ts_begin);
    s.text = std::move(text);
    s.returned_timestamps = state.use_timestamps ? TALVO_TIMESTAMPS_SEGMENT : TALVO_TIMESTAMPS_NONE;
    s.has_result = 1;
    // Word and token lists from an earlier result are cleared, because this path fills neither.
    s.words.clear();
    s.tokens.clear();

    if (env_flag("TALVO_PERF_DEBUG"))
        write_perf_report(s.perf, getenv_nonempty("TALVO_PERF_DEBUG"));
}

}  // namespace talvo::whisper
