// whisper run entry and the window encoder it shares with the batch run.
#pragma once

#include <cstdint>

#include "arch/whisper/context.h"
#include "arch/whisper/model.h"

namespace talvo::whisper {

// Encodes n_frames frame-major mel frames into the session's enc_out and
// reports the encoder frame count.
talvo_status encode_window(WhisperSession& s, const WhisperModel& model, const float* mel,
                           int n_mels, int n_frames, bool dump, int32_t& n_audio_ctx);

}  // namespace talvo::whisper
