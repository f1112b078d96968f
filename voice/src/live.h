// Live mode: a reader thread turns request lines into messages for the main
// loop, which owns the engine and answers on the protocol descriptor.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kit.h"
#include "protocol.h"
#include "result.h"
#include "segmenter.h"

namespace quelo {

// A line that is not a valid request: its full "Bad message: ..." text.
struct BadRequest {
    std::string text;
};

using InboundMessage = std::variant<Op, BadRequest>;

// Requests waiting for the main loop may hold this many bytes (about 24 s of
// base64 audio); beyond it the reader waits, so a client that writes faster
// than recognition runs is held back by the pipe instead of growing the
// process.
inline constexpr size_t kQueueByteLimit = 2u << 20;

// Bounded FIFO from the reader thread (the only producer) to the main loop
// (the only consumer). A message larger than the limit still passes alone.
class MessageQueue {
public:
    explicit MessageQueue(size_t byte_limit = kQueueByteLimit) : byte_limit_(byte_limit) {}

    // Waits while the queue is full. False when the consumer has gone; the
    // message is then dropped.
    bool push(InboundMessage message);
    // The producer is done; the queue closes once it is empty.
    void close();
    // Waits for one message, then takes every message already waiting.
    // False when the queue is closed and empty.
    bool take_batch(std::vector<InboundMessage>& out);
    void drop_consumer();
    // Bytes the waiting messages hold, as counted against the limit.
    size_t queued_bytes();
    // What one message counts against the limit: its record and its texts.
    static size_t cost(const InboundMessage& message);

private:
    const size_t byte_limit_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<InboundMessage> items_;
    size_t bytes_ = 0;
    bool closed_ = false;
    bool consumer_gone_ = false;
};

// Reader thread body: lines from `fd` (LF or CRLF), blank lines skipped,
// until end of input, a read error or a line that is not UTF-8.
void read_stdin_loop(std::shared_ptr<MessageQueue> queue, int fd);

// The models and sessions of one successful "load".
struct VoiceEngine {
    std::string model_path;
    std::string vad_path;
    // Declared before the session so that it is released after it: the
    // recognition side goes first, then the voice-activity side.
    KitVad vad;
    KitSession session;
    uint32_t window = 0;  // samples per VAD window, at least 1
};

// The one active audio stream of live mode.
struct LiveStream {
    explicit LiveStream(std::string stream_id) : id(std::move(stream_id)) {}

    std::string id;
    Segmenter segmenter;  // positions count the stream's samples from 0
    std::vector<std::string> committed_words;
    std::vector<std::string> last_partial_words;
    std::vector<float> pending;  // less than one VAD window between requests
    std::string shown_committed;
    std::string shown_tentative;
    std::vector<std::string> phrases;
    uint64_t last_partial_len = 0;
};

// Loads both models and their sessions; the error is the full reply message.
Result<VoiceEngine, std::string> load_engine(const std::string& model_path,
                                             const std::string& vad_path);

// Runs live mode until standard input ends; the result is the exit status.
int run_live(int protocol_fd);

}  // namespace quelo
