/*
 * Validates and assembles a LabelTable from parallel code and name lists plus "alias=code"
 * strings, and turns a frame-by-speaker probability table into speaker segments. build_label_table
 * builds its index in a local map and moves data into out only after every check passes, so a
 * failure leaves the inputs and out untouched. The segment walk handles each speaker's column on
 * its own: a run opens at the first frame above 0.5 and closes at the next frame that is not.
 */
#include "label_table.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "log.h"

namespace talvo {
namespace {

// Logs one line and returns the load error, so each check is a single return.
talvo_status label_error(const char* log_name, const char* what, const std::string& subject) {
    log_printf(TALVO_LOG_ERROR, "%s: label table: %s '%s'", log_name, what, subject.c_str());
    return TALVO_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace

talvo_status build_label_table(std::vector<std::string>& codes, std::vector<std::string>& names,
                               const std::vector<std::string>& aliases, const char* log_name,
                               LabelTable& out) {
    if (log_name == nullptr) log_name = "";
    if (codes.empty() || codes.size() != names.size()) {
        log_printf(TALVO_LOG_ERROR, "%s: label table: %zu codes vs %zu names", log_name,
                   codes.size(), names.size());
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }

    // Codes map to their list position; aliases are added later with their target's position.
    std::map<std::string, int32_t> index;
    for (size_t i = 0; i < codes.size(); ++i) {
        if (codes[i].empty())
            return label_error(log_name, "empty code at index", std::to_string(i));
        // A repeated code is refused at its second occurrence: ["en","de","en"] fails at "en".
        if (!index.emplace(codes[i], static_cast<int32_t>(i)).second)
            return label_error(log_name, "duplicate code", codes[i]);
    }

    for (const std::string& entry : aliases) {
        const size_t eq = entry.find('=');
        // Splits at the first '=': "a=b=c" gives alias "a" and code "b=c". "=x", "x=" and strings
        // without '=' are refused.
        if (eq == std::string::npos || eq == 0 || eq + 1 == entry.size())
            return label_error(log_name, "malformed alias (want alias=code)", entry);
        const std::string alias = entry.substr(0, eq);
        const std::string code = entry.substr(eq + 1);
        // Only a real code may be aliased, not another alias.
        auto it = index.find(code);
        // The map already holds earlier aliases. An alias key maps to its target's index, whose
        // code string differs from the key, so the comparison refuses it: with codes ["en"],
        // "eng=en" passes but "e=eng" fails, since codes[0] is "en", not "eng".
        if (it == index.end() || codes[static_cast<size_t>(it->second)] != code)
            return label_error(log_name, "alias names an unknown code", entry);
        const int32_t target = it->second;
        if (!index.emplace(alias, target).second)
            return label_error(log_name, "alias collides with a code or another alias", entry);
    }

    out.codes = std::move(codes);
    out.names = std::move(names);
    out.index = std::move(index);
    // The lists are cleared explicitly because a moved-from vector is not guaranteed to be empty.
    codes.clear();
    names.clear();
    return TALVO_STATUS_OK;
}

void speaker_segments_from_probs(const float* probs, uint32_t n_frames, int32_t n_speakers,
                                 std::vector<SpeakerSegmentEntry>& out, double frame_ms) {
    // A frame count above INT32_MAX turns negative as int32 and is refused.
    if (n_speakers < 1 || static_cast<int32_t>(n_frames) < 0) return;
    // A null table is accepted only with zero frames, where the walk reads nothing.
    if (probs == nullptr && n_frames > 0) return;
    const size_t speakers = static_cast<size_t>(n_speakers);
    for (size_t s = 0; s < speakers; ++s) {
        speaker_runs_from_probs(probs, n_frames, speakers, s, out, frame_ms);
    }
}

void speaker_runs_from_probs(const float* probs, size_t n_frames, size_t n_speakers, size_t speaker,
                             std::vector<SpeakerSegmentEntry>& out, double frame_ms) {
    bool open = false;
    size_t start = 0;
    // The walk goes one step past the last frame, where active is false, so a run still open at
    // the end gets closed.
    for (size_t f = 0; f <= n_frames; ++f) {
        const bool active =
            f < n_frames && probs[speaker_prob_index(f, n_speakers, speaker)] > 0.5f;
        if (active && !open) {
            open = true;
            start = f;
        } else if (!active && open) {
            SpeakerSegmentEntry e;
            // Times come from frame indices: a run from frame 3 up to frame 7 at 40 ms is 120 to
            // 280 ms. llround rounds 2.5 to 3.
            e.start_ms = std::llround(static_cast<double>(start) * frame_ms);
            e.end_ms = std::llround(static_cast<double>(f) * frame_ms);
            e.speaker = static_cast<int32_t>(speaker + 1);
            e.score = std::numeric_limits<float>::quiet_NaN();
            out.push_back(e);
            open = false;
        }
    }
}

}  // namespace talvo
