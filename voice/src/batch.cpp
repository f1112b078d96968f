/*
 * Transcribes a whole recording in one pass. `run_batch` loads the engine, reads all of standard
 * input as little-endian 32-bit floats, runs the voice detector over whole windows and lets the
 * segmenter cut utterances. Each utterance goes through the speech model; its text is split into
 * words timed by their share of code points, then placed at recording positions clamped to the
 * speech bounds plus a margin. The detected languages are voted on and one JSON reply is written
 * to the protocol descriptor; any failure logs, writes an error object and exits with status 1.
 */
#include "batch.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "entry.h"
#include "live.h"
#include "output.h"
#include "protocol.h"
#include "segmenter.h"
#include "words.h"

namespace quelo {
namespace {

// speech_start and speech_end are compared with recording positions in place_word, alongside base.
struct BatchUtterance {
    std::vector<float> samples;  // pre-roll and trailing silence included
    uint64_t base = 0;           // recording position of samples[0]
    uint64_t speech_start = 0;
    uint64_t speech_end = 0;
};

Json error_object(const std::string& message) {
    Json j = Json::object();
    j["error"] = message;
    return j;
}

[[noreturn]] void fail(int fd, const std::string& message) {
    log_line(message);
    write_line(fd, error_object(message));
    std::exit(1);
}

// All of standard input; the error is the system's description.
Result<std::string, int> read_all_input() {
    // Reads in 64 KiB blocks; interrupted reads are retried, end of input returns everything read.
    std::string data;
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return data;
        data.append(buf, static_cast<size_t>(n));
    }
}

std::vector<float> samples_of(const std::string& bytes) {
    // Bytes are assembled explicitly as little-endian, so the result does not depend on the host's
    // byte order; 9 bytes give 2 samples.
    std::vector<float> samples(bytes.size() / 4);  // a trailing partial sample is ignored
    for (size_t i = 0; i < samples.size(); ++i) {
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + i * 4);
        const uint32_t word = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                              (static_cast<uint32_t>(b[2]) << 16) |
                              (static_cast<uint32_t>(b[3]) << 24);
        samples[i] = std::bit_cast<float>(word);
    }
    return samples;
}

// x * 16 + base, saturating rather than wrapping on absurd engine times.
uint64_t at_sample(uint64_t base, int64_t ms) {
    // Negative times count as 0; the overflow test is exact, since m > (max − base) / 16 holds
    // exactly when m * 16 exceeds max − base. Example: base 1000, 250 ms gives 5000.
    const uint64_t m = ms < 0 ? 0 : static_cast<uint64_t>(ms);
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    if (m > (kMax - base) / 16) return kMax;
    return base + m * 16;
}

// round(count * span / total), computed in double precision, never above span.
uint64_t share_of(size_t count, uint64_t span, size_t total) {
    // A NaN result also fails the comparison and yields span. Example: count 3, span 1000, total 7
    // gives 428.57, rounded to 429.
    const double v = std::round(static_cast<double>(count) * static_cast<double>(span) /
                                static_cast<double>(total));
    if (!(v < static_cast<double>(span))) return span;
    return static_cast<uint64_t>(v);
}

// The items of one result: words, else timed segments, else the whole text.
std::vector<TimedText> items_of(const KitResult& result, size_t n_samples) {
    // Segments are used only when at least one has a nonzero end; otherwise the whole text spans
    // the utterance, its length in samples converted to milliseconds.
    std::vector<TimedText> items;
    if (!result.words.empty()) {
        for (const auto& w : result.words) items.push_back({w.text, w.t0_ms, w.t1_ms});
        return items;
    }
    const bool timed = std::any_of(result.segments.begin(), result.segments.end(),
                                   [](const auto& s) { return s.t1_ms > 0; });
    if (timed) {
        for (const auto& s : result.segments) items.push_back({s.text, s.t0_ms, s.t1_ms});
        return items;
    }
    items.push_back({result.text, 0, static_cast<int64_t>(n_samples * 1000 / kSampleRate)});
    return items;
}

}  // namespace

// Each piece spans the shares of the code points before it and through it, so neighbours share
// boundaries and the last ends exactly at end_ms. Example: "hi there" from 0 to 700 ms has counts
// 2 and 5, giving 0–200 and 200–700. Reversed or equal times give span 0, putting every piece at
// start_ms.
std::vector<TimedText> split_words(const std::vector<TimedText>& items) {
    std::vector<TimedText> words;
    for (const TimedText& item : items) {
        const std::vector<std::string> pieces = split_words_at_space(item.text);
        if (pieces.empty()) continue;
        std::vector<size_t> counts;
        size_t total = 0;
        for (const auto& p : pieces) total += counts.emplace_back(count_code_points(p));
        // The difference fits in 64 unsigned bits even when the signed one would not.
        const uint64_t span = item.end_ms > item.start_ms ? static_cast<uint64_t>(item.end_ms) -
                                                                static_cast<uint64_t>(item.start_ms)
                                                          : 0;
        size_t before = 0;
        for (size_t k = 0; k < pieces.size(); ++k) {
            const size_t through = before + counts[k];
            // start + share lies within [start, end], so the wrapped sum is exact.
            const auto at = [&](size_t count) {
                return static_cast<int64_t>(static_cast<uint64_t>(item.start_ms) +
                                            share_of(count, span, total));
            };
            words.push_back({pieces[k], at(before), at(through)});
            before = through;
        }
    }
    return words;
}

// The start is held no earlier than WORD_MARGIN_SAMPLES before speech (floored at 0), the end no
// later than that margin after it; the end is then raised to the start so a span never runs
// backwards.
WordSpan place_word(const TimedText& word, uint64_t base, uint64_t speech_start,
                    uint64_t speech_end) {
    const uint64_t earliest =
        speech_start >= WORD_MARGIN_SAMPLES ? speech_start - WORD_MARGIN_SAMPLES : 0;
    const uint64_t latest = speech_end + WORD_MARGIN_SAMPLES;
    WordSpan span;
    span.start = std::max(at_sample(base, word.start_ms), earliest);
    span.end = std::min(at_sample(base, word.end_ms), latest);
    span.end = std::max(span.end, span.start);
    return span;
}

// Plurality vote: only a strictly larger count replaces the best, so ties go to the language seen
// first; no detections give no language.
std::optional<std::string> vote_language(const std::vector<std::string>& detected) {
    std::optional<std::string> best;
    size_t best_count = 0;
    for (size_t i = 0; i < detected.size(); ++i) {
        const size_t count =
            static_cast<size_t>(std::count(detected.begin(), detected.end(), detected[i]));
        if (count > best_count) best = detected[i], best_count = count;
    }
    return best;
}

int run_batch(const std::vector<std::string>& args, int protocol_fd) {
    const auto model = find_option(args, "--model");
    const auto vad = find_option(args, "--vad");
    // Exits with status 1 before any engine is loaded.
    if (!model || !vad) {
        write_line(protocol_fd, error_object("transcribe needs --model and --vad"));
        std::exit(1);
    }
    auto loaded = load_engine(*model, *vad);
    if (!loaded) fail(protocol_fd, loaded.error());
    // Held in an optional so the engine can be released before the reply is written.
    std::optional<VoiceEngine> engine(std::move(loaded).value());

    auto input = read_all_input();
    if (!input)
        fail(protocol_fd, std::string("Couldn't read the audio: ") + std::strerror(input.error()));
    const std::vector<float> samples = samples_of(input.value());
    // The raw bytes are freed once the samples have been decoded from them.
    input.value().clear();
    input.value().shrink_to_fit();
    const auto started = std::chrono::steady_clock::now();

    // Voice activity over whole windows only, about 10 s per call.
    const size_t window = engine->window;
    // Rounds down to whole windows: with a window of 512 and 1300 samples, 1024 are examined and
    // the tail is never fed.
    const size_t examined = samples.size() / window * window;
    // FEED_CHUNK_SAMPLES rounded down to whole windows, but never less than one window.
    const size_t chunk = window * std::max<size_t>(1, FEED_CHUNK_SAMPLES / window);
    Segmenter segmenter;
    std::vector<BatchUtterance> utterances;
    const auto keep = [&](SegmentEvent& event) {
        if (auto* u = std::get_if<SegmentEvent::Utterance>(&event.value)) {
            // The utterance ends at the segmenter's current position, so subtracting its length
            // gives the recording position of its first sample.
            const uint64_t base = segmenter.position() - u->samples.size();
            utterances.push_back({std::move(u->samples), base, u->speech_start, u->speech_end});
        }
    };
    for (size_t offset = 0; offset < examined; offset += chunk) {
        const size_t n = std::min(chunk, examined - offset);
        const std::span<const float> fed(samples.data() + offset, n);
        auto output = engine->vad.feed(fed);
        if (!output) fail(protocol_fd, "The voice detector failed: " + output.error().display());
        const std::vector<float>& probs = output.value().probs;
        // Stops at whichever runs out first: the probabilities returned or the whole windows in
        // this chunk.
        for (size_t w = 0; w < probs.size() && (w + 1) * window <= n; ++w) {
            SegmentEvent event = segmenter.push_window(fed.subspan(w * window, window), probs[w]);
            keep(event);
        }
    }
    // Speech still open at the end of input is closed so the final utterance is kept.
    if (segmenter.in_speech()) {
        SegmentEvent event = segmenter.finish();
        keep(event);
    }

    // Word times first; models that refuse them get the automatic kind.
    std::vector<std::string> languages;
    Json words = Json::array();
    size_t n_words = 0;
    for (const BatchUtterance& u : utterances) {
        KitRunOptions options;
        options.timestamps = TALVO_TIMESTAMPS_WORD;
        // Word timestamps are tried first; a failure retries with automatic timestamps, and a
        // second failure is fatal.
        auto result = engine->session.run(options, u.samples);
        if (!result) {
            options.timestamps = TALVO_TIMESTAMPS_AUTO;
            result = engine->session.run(options, u.samples);
        }
        if (!result) fail(protocol_fd, "The speech model failed: " + result.error().display());
        const KitResult& r = result.value();
        if (r.language) languages.push_back(*r.language);
        for (const TimedText& word : split_words(items_of(r, u.samples.size()))) {
            // Words that are empty after trimming are left out and not counted.
            const std::string_view text = trim_space(word.text);
            if (text.empty()) continue;
            const WordSpan span = place_word(word, u.base, u.speech_start, u.speech_end);
            Json item = Json::object();
            item["end"] = samples_to_seconds(span.end);
            item["start"] = samples_to_seconds(span.start);
            item["text"] = std::string(text);
            words.push_back(std::move(item));
            ++n_words;
        }
    }
    // Every model run is done, so the engine is released before the reply is built and written.
    engine.reset();

    Json reply = Json::object();
    const auto language = vote_language(languages);
    reply["language"] = language ? Json(*language) : Json(nullptr);
    reply["words"] = std::move(words);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    // The audio length is truncated to whole seconds by integer division.
    log_line(std::to_string(samples.size() / kSampleRate) + " s of audio heard in " +
             std::to_string(ms) + " ms, " + std::to_string(n_words) + " words");
    write_line(protocol_fd, reply);
    ::close(protocol_fd);
    return 0;
}

}  // namespace quelo
