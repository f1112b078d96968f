// whisper window results: segments cut at timestamp pairs, their texts, the
// raw text with time markers, and the end of a run (texts, timing report).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "arch/whisper/context.h"
#include "arch/whisper/run_state.h"
#include "session.h"

namespace talvo {
class Tokenizer;
}

namespace talvo::whisper {

struct WindowResult {
    std::vector<SegmentEntry> segments;             // text, start and end ms
    std::vector<std::vector<int32_t>> token_lists;  // one per accepted slice
    int32_t seek_advance = 0;                       // mel frames
};

// Strips {tab, LF, CR, space} from both ends (whisper's own set; the generic
// prompt and the prefix use talvo::trim_whitespace instead).
std::string trim_whisper(std::string_view text);

void split_window_segments(WindowResult& out, const std::vector<int32_t>& tokens,
                           const Tokenizer& tokenizer, int64_t window_start_ms,
                           int32_t window_frames, bool use_timestamps, int32_t ts_begin,
                           int64_t n_vocab);

// The trimmed decode of the text tokens among tokens[first, end).
void segment_text(std::string& out, const std::vector<int32_t>& tokens, int32_t ts_begin,
                  int64_t n_vocab, const Tokenizer& tokenizer, int64_t first, int64_t end);

// Text with "<|%.2f|>" markers for every id at or above ts_begin.
void render_timestamped_text(std::string& out, const Tokenizer& tokenizer, const int32_t* begin,
                             const int32_t* end, int32_t ts_begin);

// The report lines (6, or 9 when `value` contains "cpu" or "all") at level 4.
void write_perf_report(const PerfCounters& perf, const char* value);

// Stores the texts and timestamp kind in the session; reports timings when
// TALVO_PERF_DEBUG is on.
void finish_run(RunState& state);

}  // namespace talvo::whisper
