// The live protocol on the wire: requests, audio decoding and replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "output.h"
#include "result.h"

namespace quelo {

inline constexpr uint32_t kSampleRate = 16000;

// One request line. The index of each alternative is its op_variant index.
struct Op {
    struct Load {
        std::string model;
        std::string vad;
    };
    struct Start {
        std::string id;
    };
    struct Pcm {
        std::string id;
        std::string pcm;
    };
    struct Stop {
        std::string id;
    };
    struct Cancel {
        std::string id;
    };
    using Value = std::variant<Load, Start, Pcm, Stop, Cancel>;

    Value value;
};

// Index of a request kind by its "op" text (byte for byte), or none.
std::optional<size_t> op_variant(std::string_view op);

// Parses one whole request line; the error is the reader's fault description,
// to be shown after "Bad message: ".
Result<Op, std::string> parse_op(std::string_view line);

// Base64 text of little-endian f32 samples -> samples (non-finite to 0, clamped
// to [-1, 1]), or "The audio isn't base64." / "The audio isn't whole samples.".
Result<std::vector<float>, std::string> decode_pcm(std::string_view text);

// A stream position in samples as seconds: whole milliseconds (halves away
// from zero), then divided by 1000.
double samples_to_seconds(uint64_t samples);

// Reply objects.
Json ready_reply(uint64_t load_ms);
Json error_reply(const std::optional<std::string>& id, std::string_view message);
Json speech_reply(const std::string& id, uint64_t at_samples);
Json partial_reply(const std::string& id, const std::string& committed,
                   const std::string& tentative);
Json phrase_reply(const std::string& id, const std::string& text, uint64_t start_samples,
                  uint64_t end_samples);
Json done_reply(const std::string& id, const std::string& text);

// Log line "quelo-voice: " + message, then an "error" reply with a null id.
void reply_error(int fd, std::string_view message);

}  // namespace quelo
