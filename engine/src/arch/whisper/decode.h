// whisper decode pass: the window's cache and cross-attention projection, and
// one decode attempt (prompt pass, no-speech probability, one-token steps) on
// the per-step path or the persistent step graph.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arch/whisper/context.h"
#include "arch/whisper/fallback.h"
#include "arch/whisper/model.h"

namespace talvo::whisper {

inline constexpr int kMaxSteps = 256;
inline constexpr size_t kMiB = size_t{1} << 20;

// Keeps the session's graph context at least `bytes` large: reset when it is,
// recreated at exactly `bytes` otherwise. False when ggml cannot make it.
bool ensure_compute_ctx(WhisperSession& s, size_t bytes);

// GPU-class devices decode on one persistent step graph, unless dumps are on.
bool use_persistent_step(const WhisperModel& model);

// The cache for n_audio_ctx frames (kept when it fits) and the cross rows.
talvo_status prepare_window(WhisperSession& s, const WhisperModel& model, int32_t n_audio_ctx);

// The graph-backed attempt for decode_window_with_fallback.
class GraphAttemptRunner : public AttemptRunner {
public:
    explicit GraphAttemptRunner(bool dumps) : dumps_(dumps) {}
    talvo_status run_attempt(RunState& state, const WindowInputs& inputs, float temperature,
                             int32_t index, AttemptOutputs& out) override;

private:
    bool dumps_;
};

}  // namespace talvo::whisper
