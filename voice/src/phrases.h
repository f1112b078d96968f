// Running text of the utterance in progress ("partial") and the final text
// of each utterance ("phrase").
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kit.h"
#include "live.h"
#include "result.h"
#include "segmenter.h"

namespace quelo {

// Growth of the utterance buffer between two partial recognitions (0.7 s).
inline constexpr uint64_t PARTIAL_STEP_SAMPLES = 11200;

struct RunFailure {
    std::string message;  // "The speech model failed: ..."
};

// Recognises the samples and logs the timing line; the result is the text
// trimmed of white space.
Result<std::string, RunFailure> run_utterance(const KitSession& session,
                                              std::span<const float> samples);

// Takes a new partial result of the utterance in progress: grows the
// committed words by the prefix two results agree on and works out the shown
// texts. Returns the committed and tentative texts when they differ from the
// shown ones (they are then the shown ones).
std::optional<std::pair<std::string, std::string>> advance_partial(LiveStream& stream,
                                                                   std::string_view text);

// The partial step after each batch of requests.
void run_partial(const VoiceEngine* engine, LiveStream* stream, int fd);

// Ends an utterance (Utterance or Dropped): "phrase" for a non-empty text,
// then a clearing "partial" if running text was shown.
void emit_phrase(const VoiceEngine& engine, LiveStream& stream, SegmentEvent event, int fd);

}  // namespace quelo
