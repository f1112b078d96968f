// moss transcripts: plain text with speaker tags ([S1]) and time markers
// ([12.345]) embedded, turned into speaker turns, segments, speaker segments
// and clean text, and pruned by the run's timestamp and diarize switches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "session.h"
#include "talvo.h"

namespace talvo::moss {

struct SpeakerTurn {
    int64_t start = -1;  // milliseconds, -1 unset
    int64_t end = -1;    // milliseconds, -1 unset
    int32_t speaker = 0;
    std::string text;
};

// A time marker "[s]" or "[s.fff...]" at `index`: its value in milliseconds
// and the index after "]". False when none starts there (also on overflow).
bool parse_time_marker(const std::string& text, size_t index, int64_t& ms, size_t& after);

// A speaker tag "[Sn]" (1 <= n <= 2147483647) at `index`.
bool parse_speaker_tag(const std::string& text, size_t index, int32_t& speaker, size_t& after);

// Ends `open` with `end`, appends it to `turns` and leaves no turn open.
void close_turn(SpeakerTurn& open, bool& in_turn, int64_t end, std::vector<SpeakerTurn>& turns);

// The text without leading and trailing 0x20, 0x09, 0x0A and 0x0D bytes.
std::string trim_spaces(const std::string& text);

// True when at least one speaker tag was found; the three outputs are then
// replaced. False leaves them untouched.
bool parse_transcript(const std::string& text, int64_t duration_ms,
                      std::vector<SegmentEntry>& segments,
                      std::vector<SpeakerSegmentEntry>& speaker_segments, std::string& clean_text);

// Drops speakers unless diarize is 2; zeroes every time when timestamps is 0
// or no parameters were given.
void apply_output_switches(const talvo_run_params* params, std::vector<SegmentEntry>& segments,
                           std::vector<SpeakerSegmentEntry>& speaker_segments);

// TALVO_TIMESTAMPS_SEGMENT when the parameters ask for any timestamps, else 0.
int32_t timestamp_kind_for(const talvo_run_params* params);

// The run's result: the parsed turns with the switches applied, or one
// segment over the whole recording holding the decoded text as it is.
void store_result(talvo_session* session, const talvo_run_params* params, const std::string& text,
                  int64_t duration_ms);

}  // namespace talvo::moss
