// Batch mode: one recording on standard input, one result line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quelo {

// Samples of margin kept around an utterance's speech when placing words.
inline constexpr uint64_t WORD_MARGIN_SAMPLES = 1024;
// About 10 s of audio per voice-detector call.
inline constexpr uint64_t FEED_CHUNK_SAMPLES = 160000;

// A text with times in milliseconds relative to the recognised audio.
struct TimedText {
    std::string text;
    int64_t start_ms = 0;
    int64_t end_ms = 0;
};

// Splits each item at white space and spreads its time over the pieces by
// their code point counts.
std::vector<TimedText> split_words(const std::vector<TimedText>& items);

// A word's place on the recording's time line, in samples: its times moved
// by the utterance's base and kept within the margins around its speech.
struct WordSpan {
    uint64_t start = 0;
    uint64_t end = 0;
};
WordSpan place_word(const TimedText& word, uint64_t base, uint64_t speech_start,
                    uint64_t speech_end);

// The most frequent language, the earliest of equally frequent ones.
std::optional<std::string> vote_language(const std::vector<std::string>& detected);

// `args` are the arguments after the program path ("transcribe" first). Ends
// the process with status 1 after an error reply; otherwise returns 0.
int run_batch(const std::vector<std::string>& args, int protocol_fd);

}  // namespace quelo
