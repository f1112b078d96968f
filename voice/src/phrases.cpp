/*
 * Turns recognition results into partial and phrase replies for the active live stream.
 * run_utterance runs the speech session over a span of samples, logs its timing and returns
 * trimmed text. run_partial calls it on the growing utterance buffer once that buffer has grown by
 * PARTIAL_STEP_SAMPLES, and hands the text to advance_partial, which keeps the committed and shown
 * texts in the LiveStream. emit_phrase resets that per-utterance state, runs the final recognition
 * for an Utterance event, and clears any partial text still shown.
 */
#include "phrases.h"

#include <chrono>

#include "output.h"
#include "protocol.h"
#include "words.h"

namespace quelo {

Result<std::string, RunFailure> run_utterance(const KitSession& session,
                                              std::span<const float> samples) {
    KitRunOptions options;
    options.timestamps = TALVO_TIMESTAMPS_AUTO;
    const auto started = std::chrono::steady_clock::now();
    auto result = session.run(options, samples);
    if (!result) return RunFailure{"The speech model failed: " + result.error().display()};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    // Audio length in whole milliseconds, rounded down: 16000 samples give 1000 ms, 11200 give
    // 700.
    const uint64_t audio_ms = static_cast<uint64_t>(samples.size()) * 1000 / kSampleRate;
    const KitResult& r = result.value();
    log_line(std::to_string(audio_ms) + " ms of audio in " + std::to_string(ms) + " ms (" +
             r.language.value_or("?") + ")");
    return std::string(trim_space(r.text));
}

std::optional<std::pair<std::string, std::string>> advance_partial(LiveStream& stream,
                                                                   std::string_view text) {
    std::vector<std::string> words = split_words_at_space(text);
    const size_t limit = std::min(words.size(), stream.last_partial_words.size());
    size_t agreed = 0;
    // agreed stops at the first position where words_agree rejects the pair or either result ends:
    // with a previous result of 3 words and a new one of 5, limit is 3, and if only the first two
    // agree, agreed is 2.
    while (agreed < limit && words_agree(words[agreed], stream.last_partial_words[agreed]))
        ++agreed;
    // Committed words only ever grow within an utterance, in the newest spelling.
    for (size_t i = stream.committed_words.size(); i < agreed; ++i)
        stream.committed_words.push_back(words[i]);

    // Tentative text is every word of the new result past the committed count; if fewer words
    // agree than are already committed, the committed words stay and only the words after them are
    // tentative.
    std::string tentative = join_words(words, stream.committed_words.size());
    std::string committed = join_words(stream.committed_words);
    stream.last_partial_words = std::move(words);
    // The separating space is added only when both parts are non-empty, so the client can join
    // committed and tentative text directly.
    if (!committed.empty() && !tentative.empty()) tentative.insert(0, 1, ' ');
    if (committed == stream.shown_committed && tentative == stream.shown_tentative)
        return std::nullopt;
    stream.shown_committed = committed;
    stream.shown_tentative = tentative;
    return std::make_pair(std::move(committed), std::move(tentative));
}

void run_partial(const VoiceEngine* engine, LiveStream* stream, int fd) {
    if (engine == nullptr || stream == nullptr) return;
    const std::vector<float>& utterance = stream->segmenter.utterance();
    const uint64_t length = utterance.size();
    // After a run at 11200 samples, the next run waits until the utterance holds 22400; an empty
    // buffer never runs.
    if (length == 0 || length < stream->last_partial_len + PARTIAL_STEP_SAMPLES) return;
    // Moves on even if the run fails, so a failing model is not retried at once.
    stream->last_partial_len = length;
    auto text = run_utterance(engine->session, utterance);
    if (!text) {
        log_line(text.error().message);
        return;
    }
    if (auto shown = advance_partial(*stream, text.value()))
        write_line(fd, partial_reply(stream->id, shown->first, shown->second));
}

void emit_phrase(const VoiceEngine& engine, LiveStream& stream, SegmentEvent event, int fd) {
    // Per-utterance state is reset before recognition, so the next utterance starts clean even if
    // this run fails.
    stream.committed_words.clear();
    stream.last_partial_words.clear();
    stream.last_partial_len = 0;
    // The shown texts are taken out before the reset so the check at the end can still tell
    // whether a clearing partial is needed.
    const std::string shown_committed = std::exchange(stream.shown_committed, {});
    const std::string shown_tentative = std::exchange(stream.shown_tentative, {});

    if (auto* utterance = std::get_if<SegmentEvent::Utterance>(&event.value)) {
        auto text = run_utterance(engine.session, utterance->samples);
        if (!text) {
            log_line(text.error().message);
        } else if (!text.value().empty()) {
            write_line(fd, phrase_reply(stream.id, text.value(), utterance->speech_start,
                                        utterance->speech_end));
            stream.phrases.push_back(std::move(text).value());
        }
    }
    // This also holds for events that are not an Utterance: they skip recognition but still clear
    // text the client was shown.
    if (!shown_committed.empty() || !shown_tentative.empty())
        write_line(fd, partial_reply(stream.id, "", ""));
}

}  // namespace quelo
