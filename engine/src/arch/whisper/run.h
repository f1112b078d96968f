// whisper run entry, and the window encoder and language detection it shares
// with the batch run.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/whisper/context.h"
#include "arch/whisper/model.h"

namespace talvo::whisper {

// Encodes n_frames frame-major mel frames into the session's enc_out and
// reports the encoder frame count.
talvo_status encode_window(WhisperSession& s, const WhisperModel& model, const float* mel,
                           int n_mels, int n_frames, bool dump, int32_t& n_audio_ctx);

// Language detection over one encoder output (enc: T_enc x D floats on the
// host): the cache-free decoder at the start-of-transcript token, then the
// language token with the strictly greatest raw logit, first of equals in
// list order. token and index (into the language lists) stay untouched when
// no listed id lies inside the vocabulary.
talvo_status detect_language_token(WhisperSession& s, const WhisperModel& model, const float* enc,
                                   int32_t T_enc, std::vector<float>& logits, int32_t& token,
                                   int32_t& index);

}  // namespace talvo::whisper
