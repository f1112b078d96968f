/*
 * The wire side of live mode: maps op names to variant indices, decodes base64 float audio and
 * builds the reply objects. Each reply is a new Json object with fixed keys; serialize_json writes
 * keys in byte order whatever order they were set in. reply_error both logs the message and sends
 * an error reply with a null id.
 */
#include "protocol.h"

#include <bit>
#include <cmath>

namespace quelo {
namespace {

// The index of each name is what op_variant returns, so this order must match the alternatives of
// Op::Value and the kShapes table of the request reader.
constexpr const char* kOpNames[] = {"load", "start", "pcm", "stop", "cancel"};

// Six-bit value of a base64 character of the standard alphabet, or -1.
int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::optional<size_t> op_variant(std::string_view op) {
    for (size_t i = 0; i < std::size(kOpNames); ++i)
        if (op == kOpNames[i]) return i;
    return std::nullopt;
}

Result<std::vector<float>, std::string> decode_pcm(std::string_view text) {
    static const std::string kNotBase64 = "The audio isn't base64.";
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    if (text.size() % 4 == 1) return kNotBase64;

    std::vector<unsigned char> bytes;
    // Each group of 4 characters gives 3 bytes, plus at most 2 from a tail of 2 or 3 characters.
    bytes.reserve(text.size() / 4 * 3 + 2);
    uint32_t bits = 0;
    int nbits = 0;
    for (char ch : text) {
        const int v = base64_value(static_cast<unsigned char>(ch));
        if (v < 0) return kNotBase64;
        // The leftover bits cycle through 6, 4, 2 and 0, so bits never holds more than 12 bits.
        bits = (bits << 6) | static_cast<uint32_t>(v);
        nbits += 6;
        if (nbits >= 8) {
            nbits -= 8;
            bytes.push_back(static_cast<unsigned char>(bits >> nbits));
            bits &= (1u << nbits) - 1;  // leftover low bits of a short last group are ignored
        }
    }
    // Each sample takes four bytes: 8 base64 characters give 6 bytes and are refused, 16 give 12
    // bytes, which is three samples.
    if (bytes.size() % 4 != 0) return std::string("The audio isn't whole samples.");

    std::vector<float> samples(bytes.size() / 4);
    for (size_t i = 0; i < samples.size(); ++i) {
        const unsigned char* b = &bytes[i * 4];
        const uint32_t word = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                              (static_cast<uint32_t>(b[2]) << 16) |
                              (static_cast<uint32_t>(b[3]) << 24);
        const float f = std::bit_cast<float>(word);
        // Non-finite values become silence and finite ones outside the range are clamped, so 1.5
        // reads as 1.0 and -3.0 as -1.0.
        samples[i] = std::isfinite(f) ? std::fmin(std::fmax(f, -1.0f), 1.0f) : 0.0f;
    }
    return samples;
}

double samples_to_seconds(uint64_t samples) {
    // For example, 8 samples are 0.5 ms, which rounds to 1 ms and gives 0.001; 16000 samples give
    // exactly 1.0.
    const double ms = std::round(static_cast<double>(samples) * 1000.0 / kSampleRate);
    return ms / 1000.0;
}

Json ready_reply(uint64_t load_ms) {
    Json j = Json::object();
    j["loadMs"] = load_ms;
    j["type"] = "ready";
    return j;
}

Json error_reply(const std::optional<std::string>& id, std::string_view message) {
    Json j = Json::object();
    // The id is JSON null when the error cannot be tied to a request.
    j["id"] = id ? Json(*id) : Json(nullptr);
    j["message"] = std::string(message);
    j["type"] = "error";
    return j;
}

Json speech_reply(const std::string& id, uint64_t at_samples) {
    Json j = Json::object();
    j["at"] = samples_to_seconds(at_samples);
    j["id"] = id;
    j["type"] = "speech";
    return j;
}

Json partial_reply(const std::string& id, const std::string& committed,
                   const std::string& tentative) {
    Json j = Json::object();
    j["committed"] = committed;
    j["id"] = id;
    j["tentative"] = tentative;
    j["type"] = "partial";
    return j;
}

Json phrase_reply(const std::string& id, const std::string& text, uint64_t start_samples,
                  uint64_t end_samples) {
    Json j = Json::object();
    j["end"] = samples_to_seconds(end_samples);
    j["id"] = id;
    j["start"] = samples_to_seconds(start_samples);
    j["text"] = text;
    j["type"] = "phrase";
    return j;
}

Json done_reply(const std::string& id, const std::string& text) {
    Json j = Json::object();
    j["id"] = id;
    j["text"] = text;
    j["type"] = "done";
    return j;
}

void reply_error(int fd, std::string_view message) {
    log_line(message);
    write_line(fd, error_reply(std::nullopt, message));
}

}  // namespace quelo
