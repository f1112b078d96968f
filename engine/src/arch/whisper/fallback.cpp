/*
 * Drives temperature fallback for one window. temperature_list builds the schedule, and
 * decode_window_with_fallback runs one attempt per temperature through an AttemptRunner. Each
 * attempt is scored by its average log-probability and by compression_ratio, and the loop stops at
 * the first attempt judged silent or acceptable. The last attempt run stays in state.window;
 * silence clears its tokens, and one chunk trace is appended to the session. compression_ratio
 * calls a replaceable compressor pointer, zlib by default.
 */
#include "arch/whisper/fallback.h"

#include <zlib.h>

#include <cmath>
#include <limits>

#include "arch/whisper/context.h"
#include "log.h"

namespace talvo::whisper {
namespace {

// On entry *dst_len is the capacity of dst; on return it is the compressed size.
int zlib_compress(unsigned char* dst, unsigned long* dst_len, const unsigned char* src,
                  unsigned long src_len) {
    uLongf len = *dst_len;
    const int rc = compress2(dst, &len, src, src_len, Z_DEFAULT_COMPRESSION);
    *dst_len = len;
    return rc;
}

CompressFn g_compress = &zlib_compress;

}  // namespace

void set_compress_for_test(CompressFn fn) { g_compress = fn != nullptr ? fn : &zlib_compress; }

std::vector<float> temperature_list(float first, float inc) {
    std::vector<float> list{first};
    // A zero, negative or NaN increment gives the single first temperature. The limit 1.0001 keeps
    // a float sum that lands just above 1, such as 0 plus five steps of 0.2, in the list.
    if (!(inc > 0.0f)) return list;
    const float limit = 1.0001f;
    float t = first + inc;
    while (t <= limit) {
        // A step that no longer moves t would never end the list.
        if (!(t > list.back())) break;
        if (static_cast<int>(list.size()) >= kMaxTemperatures) {
            log_printf(TALVO_LOG_WARN, "whisper run: temperature list cut at %d entries",
                       kMaxTemperatures);
            break;
        }
        list.push_back(t);
        t = inc + t;
    }
    return list;
}

int32_t max_initial_index(float value, int32_t n_timestamps) {
    if (!std::isfinite(value) || value < 0.0f) return -1;
    // Capping at n_timestamps bounds the cast. Example: value 100 with n_timestamps 1501 gives
    // 5000, which is clamped to 1501.
    double index = std::floor(static_cast<double>(value) / 0.02);
    // Past the last timestamp every index masks nothing; clamping keeps the
    // conversion defined.
    const double cap = n_timestamps > 0 ? n_timestamps : 0;
    if (index > cap) index = cap;
    return static_cast<int32_t>(index);
}

float compression_ratio(const std::vector<int32_t>& tokens, int64_t vocab_size) {
    if (tokens.empty()) return 0.0f;
    size_t k = 1;
    if (vocab_size >= 2) {
        // Each id takes k = floor(log2(V) / 8) + 1 bytes, least significant first. Example: V
        // 51865 gives log2 ≈ 15.66, so k = 1 + 1 = 2.
        k = static_cast<size_t>(std::floor(std::log2(static_cast<double>(vocab_size)) * 0.125)) + 1;
    }
    std::vector<unsigned char> raw(tokens.size() * k, 0);
    for (size_t i = 0; i < tokens.size(); ++i) {
        // Ids are taken as their 32-bit unsigned bit pattern. Bytes past the fourth stay zero.
        const uint64_t v = static_cast<uint32_t>(tokens[i]);
        for (size_t b = 0; b < k && b < 8; ++b) {
            raw[i * k + b] = static_cast<unsigned char>((v >> (8 * b)) & 0xff);
        }
    }
    // compressBound gives the worst-case output size, so the buffer is never too small for
    // compress2.
    unsigned long out_len = compressBound(static_cast<uLong>(raw.size()));
    std::vector<unsigned char> out(out_len);
    const int rc =
        g_compress(out.data(), &out_len, raw.data(), static_cast<unsigned long>(raw.size()));
    if (rc != Z_OK || out_len == 0) return 0.0f;
    return static_cast<float>(static_cast<double>(raw.size()) / static_cast<double>(out_len));
}

talvo_status decode_window_with_fallback(RunState& state, const WindowInputs& inputs,
                                         AttemptRunner& runner) {
    const talvo_whisper_run_ext& ext = state.ext;
    const std::vector<float> temperatures = temperature_list(ext.temperature, ext.temperature_inc);
    WindowOutcome& w = state.window;
    w = WindowOutcome{};

    AttemptOutputs out;
    std::vector<int32_t> measured;
    for (size_t i = 0; i < temperatures.size(); ++i) {
        const float t = temperatures[i];
        out = AttemptOutputs{};
        const talvo_status st = runner.run_attempt(state, inputs, t, static_cast<int32_t>(i), out);
        if (st != TALVO_STATUS_OK) return st;
        // Only attempt 0 computes the no-speech probability, so it is kept from that attempt.
        if (i == 0) w.no_speech_prob = out.no_speech_prob;

        measured = out.chosen;
        // End-of-text counts in the compression measure only when the attempt actually ended on
        // it.
        if (out.last_token == inputs.eot) measured.push_back(inputs.eot);
        w.compression_ratio = compression_ratio(measured, inputs.n_vocab);
        // An attempt with no choices gets -infinity, so it can never pass the log-probability
        // threshold.
        w.avg_logprob = out.logprob_count < 1
                            ? -std::numeric_limits<float>::infinity()
                            : static_cast<float>(out.logprob_sum / out.logprob_count);
        w.temperature = t;
        w.temperature_index = static_cast<int32_t>(i);
        w.chosen = out.chosen;
        w.text = out.text;

        // A low log-probability together with a high no-speech probability ends the window as
        // silence, with no retry at a higher temperature.
        if (w.avg_logprob < ext.logprob_threshold && w.no_speech_prob > ext.no_speech_threshold) {
            w.silent = true;
            break;
        }
        // Accepted. Otherwise the next temperature runs; if none is accepted, the last attempt's
        // measures and tokens remain.
        if (w.avg_logprob >= ext.logprob_threshold &&
            w.compression_ratio <= ext.compression_ratio_threshold) {
            break;
        }
    }
    if (w.silent) {
        w.chosen.clear();
        w.text.clear();
    }

    talvo_whisper_chunk_trace trace;
    talvo_whisper_chunk_trace_init(&trace);
    // Times are 10 ms per mel frame. Example: seek 3000 gives start_ms 30000.
    trace.start_ms = 10 * inputs.seek;
    trace.end_ms = 10 * (inputs.seek + inputs.window_frames);
    trace.temperature = w.temperature;
    trace.compression_ratio = w.compression_ratio;
    trace.avg_logprob = w.avg_logprob;
    trace.no_speech_prob = w.no_speech_prob;
    trace.is_silence = w.silent ? 1 : 0;
    trace.temperature_index = w.temperature_index;
    state.session->chunk_traces.push_back(trace);
    return TALVO_STATUS_OK;
}

}  // namespace talvo::whisper
