/*
 * Builds the long-form segmentation settings from the model's hyper-parameters and tests whether a
 * recording fits in one segment. Each float duration from the file is widened to double through a
 * six-significant-digit decimal round trip, so a float stored as 0.1 becomes the double 0.1 and
 * not 0.100000001490116. The tail settings and min_block_samples are not read from the file and
 * keep their defaults.
 */
#include "arch/parakeet/longform_config.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace talvo::parakeet {
namespace {

// "%.6g" keeps six significant digits, enough to recover the short decimal a float was written
// from; strtod then parses it at full double precision.
double as_short_decimal(float v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", static_cast<double>(v));
    return std::strtod(text, nullptr);
}

}  // namespace

LongformConfig make_longform_config(const Hparams& hp) {
    LongformConfig c;
    c.sample_rate = hp.sample_rate;
    // Seconds per encoder frame: hop_length samples per mel frame times subsampling_factor mel
    // frames per encoder frame, e.g. 160 / 16000 x 8 = 0.08 s. A non-positive sample rate gives
    // 0.0 rather than a division by zero.
    c.frame_seconds = hp.sample_rate > 0 ? static_cast<double>(hp.hop_length) /
                                               static_cast<double>(hp.sample_rate) *
                                               static_cast<double>(hp.subsampling_factor)
                                         : 0.0;
    c.speech_threshold = hp.speech_threshold;
    c.min_speech_seconds = as_short_decimal(hp.min_speech_seconds);
    c.min_gap_seconds = as_short_decimal(hp.min_gap_seconds);
    c.max_segment_seconds = as_short_decimal(hp.max_segment_seconds);
    c.min_segment_seconds = as_short_decimal(hp.min_segment_seconds);
    c.min_pause_seconds = as_short_decimal(hp.min_pause_seconds);
    c.scan_block_seconds = as_short_decimal(hp.scan_block_seconds);
    return c;
}

bool fits_one_segment(int64_t n_samples, const LongformConfig& cfg) {
    // Rounded to whole samples before comparing, e.g. 30.0 s x 16000 = 480000, so a recording of
    // exactly 480000 samples still fits.
    const double limit = std::rint(cfg.max_segment_seconds * static_cast<double>(cfg.sample_rate));
    return limit >= static_cast<double>(n_samples);
}

}  // namespace talvo::parakeet
