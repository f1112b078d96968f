// Output classes of a classifier (codes, display names, aliases), and speaker
// segments from per-frame speaker activity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "session.h"
#include "talvo.h"

namespace talvo {

struct LabelTable {
    std::vector<std::string> codes;  // label index = position
    std::vector<std::string> names;  // display name per label, same order
    // Every code and alias; std::map on std::string orders byte-wise (unsigned).
    std::map<std::string, int32_t> index;
};

// Builds a table from parallel code/name lists and "alias=code" entries. On
// success codes and names are moved into `out` (leaving the caller's lists
// empty); on failure one level-3 line is logged, 4 is returned, and neither
// the inputs nor `out` change.
talvo_status build_label_table(std::vector<std::string>& codes, std::vector<std::string>& names,
                               const std::vector<std::string>& aliases, const char* log_name,
                               LabelTable& out);

// Index of (frame, speaker) in a row-major table of n_speakers probabilities
// per frame, in size_t: frames x speakers can pass 32 bits.
inline size_t speaker_prob_index(size_t frame, size_t n_speakers, size_t speaker) {
    return frame * n_speakers + speaker;
}

// Appends one entry per run of frames whose probability is above 0.5, speaker
// by speaker. `probs` is row-major n_frames x n_speakers (speaker fastest);
// times are frame indices x frame_ms rounded half away from zero; the score is
// NaN. Nothing is appended when n_speakers < 1 or n_frames, read as signed, is
// negative. The list is never cleared.
void speaker_segments_from_probs(const float* probs, uint32_t n_frames, int32_t n_speakers,
                                 std::vector<SpeakerSegmentEntry>& out, double frame_ms);

// One speaker's part of speaker_segments_from_probs: the runs of column
// `speaker` (0-based) of the table, appended as speaker + 1. The walk reads the
// table only through here, so a long table's indexing can be checked one
// column at a time.
void speaker_runs_from_probs(const float* probs, size_t n_frames, size_t n_speakers, size_t speaker,
                             std::vector<SpeakerSegmentEntry>& out, double frame_ms);

}  // namespace talvo
