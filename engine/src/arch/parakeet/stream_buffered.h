// Window geometry of buffered streaming ("chunked_limited_with_rc" encoders),
// kept pure so it can be checked without running a model.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arch/parakeet/stream.h"

namespace talvo::parakeet {

// The part of the stream state the window geometry moves, in samples.
struct BufferedCursor {
    int64_t window_pos = 0;  // handed to windows as new audio
    int64_t left_ctx = 0;    // left context of the latest window
    int64_t centre_len = 0;  // centre of the latest window (plus final padding)
    int64_t carry = 0;       // received, not yet in a centre
};

// A window as a span of the audio buffer; positions outside the buffer are zeros.
struct BufferedWindow {
    int64_t begin = 0;
    int64_t total = 0;
};

// Encoder frames of a window that go to the decoder.
struct BufferedDecodeSpan {
    int64_t first = 0;  // left context frames
    int64_t count = 0;  // 0: nothing to decode
};

// New samples the next window needs beyond window_pos.
int64_t buffered_need(int64_t C_samples, int64_t R_samples, bool first_window_done);

// Moves left_ctx, centre_len and carry for a window of `n_new` new samples and
// returns its span. A final window takes everything pending and `extra_right`
// samples of zeros after it. window_pos is left alone: it advances only once
// the window has been decoded.
BufferedWindow buffered_window_step(BufferedCursor& cursor, int64_t L_samples, int64_t C_samples,
                                    int64_t R_samples, int64_t n_new, bool final_window,
                                    int64_t extra_right);

// The frames of a T-frame window to decode: every frame after the left
// context in a final window, else at most the centre's frames.
BufferedDecodeSpan buffered_decode_span(int64_t left_ctx, int64_t centre_len,
                                        int64_t samples_per_frame, int64_t T, bool final_window);

}  // namespace talvo::parakeet
