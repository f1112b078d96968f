/*
 * Runs the live mode. A reader thread splits standard input into lines, parses each into an
 * operation and pushes it onto a byte-bounded MessageQueue. The main thread takes everything
 * queued at once, hands each message to LiveSession in order, then runs one partial step.
 * LiveSession holds at most one engine and one stream; audio is buffered into whole detector
 * windows, and each window with its probability drives the segmenter, whose events become replies
 * or phrases. When input ends, the queue closes, any stream is abandoned, the engine is freed and
 * the reply descriptor is closed.
 */
#include "live.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <type_traits>

#include "phrases.h"
#include "utf8.h"
#include "words.h"

namespace quelo {

// ---- queue ----------------------------------------------------------------

size_t MessageQueue::cost(const InboundMessage& message) {
    // This is an estimate rather than an exact size: the message's fixed size plus the lengths of
    // its strings and audio buffer.
    size_t bytes = sizeof(InboundMessage);
    // BadRequest returns early so that std::get<Op> below sees only operations.
    if (const auto* bad = std::get_if<BadRequest>(&message)) return bytes + bad->text.size();
    std::visit(
        [&bytes](const auto& op) {
            using T = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<T, Op::Load>) {
                bytes += op.model.size() + op.vad.size();
            } else if constexpr (std::is_same_v<T, Op::Pcm>) {
                bytes += op.id.size() + op.pcm.size();
            } else {
                bytes += op.id.size();
            }
        },
        std::get<Op>(message).value);
    return bytes;
}

bool MessageQueue::push(InboundMessage message) {
    const size_t bytes = cost(message);
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // An empty queue always accepts a message, so one larger than byte_limit_ still goes
        // through instead of blocking forever. With a limit of 1000 and 900 bytes queued, a
        // 200-byte message waits until the consumer takes the batch.
        room_.wait(lock, [&] {
            return consumer_gone_ || items_.empty() || bytes_ + bytes <= byte_limit_;
        });
        // Once the consumer is gone, push fails, and handle_line passes that on to end the reader.
        if (consumer_gone_) return false;
        items_.push_back(std::move(message));
        bytes_ += bytes;
    }
    ready_.notify_one();
    return true;
}

size_t MessageQueue::queued_bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

// Items already queued are still delivered. take_batch reports the end only when the queue is both
// empty and closed.
void MessageQueue::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    ready_.notify_one();
}

bool MessageQueue::take_batch(std::vector<InboundMessage>& out) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return false;
    while (!items_.empty()) {
        out.push_back(std::move(items_.front()));
        items_.pop_front();
    }
    // Every item was moved out, so the byte count returns to zero, and a push waiting for room can
    // proceed.
    bytes_ = 0;
    lock.unlock();
    room_.notify_one();
    return true;
}

// Drops queued items and wakes a waiting push, so it returns false instead of waiting for room
// that will never come.
void MessageQueue::drop_consumer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        consumer_gone_ = true;
        items_.clear();
        bytes_ = 0;
    }
    room_.notify_one();
}

// ---- reader thread --------------------------------------------------------

namespace {

// False when the reader must end.
bool handle_line(MessageQueue& queue, std::string_view line) {
    // Invalid UTF-8 ends the reader: this line and all later input are discarded, and the queue is
    // closed.
    if (!is_valid_utf8(line)) return false;
    if (is_blank(line)) return true;
    auto op = parse_op(line);
    if (op) return queue.push(std::move(op).value());
    // A parse failure still reaches the main loop, which answers it with an error reply.
    return queue.push(BadRequest{"Bad message: " + op.error()});
}

}  // namespace

void read_stdin_loop(std::shared_ptr<MessageQueue> queue, int fd) {
    // Holds a line that spans reads until its LF arrives. A CR directly before that LF is removed.
    std::string pending;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Any other read error ends input, just as end of file does.
        if (n < 0) break;
        if (n == 0) {
            if (!pending.empty()) handle_line(*queue, pending);  // a last line keeps its CR
            break;
        }
        std::string_view chunk(buf, static_cast<size_t>(n));
        bool go_on = true;
        for (size_t lf; go_on && (lf = chunk.find('\n')) != std::string_view::npos;) {
            pending.append(chunk.substr(0, lf));
            chunk.remove_prefix(lf + 1);
            if (!pending.empty() && pending.back() == '\r') pending.pop_back();
            go_on = handle_line(*queue, pending);
            pending.clear();
        }
        // Once a line stops the reader, the rest of this chunk is ignored.
        if (!go_on) break;
        pending.append(chunk);
    }
    // Reached on every exit path, so the main loop always sees the end of input.
    queue->close();
}

// ---- engine ---------------------------------------------------------------

Result<VoiceEngine, std::string> load_engine(const std::string& model_path,
                                             const std::string& vad_path) {
    // Each failure text starts with the part that failed, followed by the KitError display text.
    const std::string speech_failed = "Couldn't load the speech model: ";
    const std::string detector_failed = "Couldn't load the voice detector: ";

    auto speech_model = KitModel::load(model_path, {KitBackend::Auto, nullptr});
    if (!speech_model) return speech_failed + speech_model.error().display();
    talvo_session_params session_params;
    talvo_session_params_init(&session_params);
    auto session = KitSession::create(std::move(speech_model).value(), session_params);
    if (!session) return speech_failed + session.error().display();

    // The voice detector uses the CPU backend with one thread, while the speech model takes the
    // automatic backend choice.
    auto vad_model = KitModel::load(vad_path, {KitBackend::Cpu, nullptr});
    if (!vad_model) return detector_failed + vad_model.error().display();
    talvo_vad_info info;
    talvo_vad_info_init(&info);
    if (const int status = talvo_vad_get_info(vad_model.value().get(), &info); status != 0)
        return detector_failed + KitError::from_status(status, "vad info").display();
    // Windows are the unit of every feed; a model without them is unusable.
    if (info.window < 1)
        return detector_failed + "the model reports a window of " + std::to_string(info.window) +
               " samples";
    talvo_vad_session_params vad_params;
    talvo_vad_session_params_init(&vad_params);
    vad_params.n_threads = 1;
    auto vad = KitVad::create(std::move(vad_model).value(), vad_params);
    // On any failure return, the sessions and models made so far are freed as their locals go out
    // of scope.
    if (!vad) return detector_failed + vad.error().display();

    // The window is at least 1 here, so on(Pcm) never divides by zero.
    return VoiceEngine{model_path, vad_path, std::move(vad).value(), std::move(session).value(),
                       static_cast<uint32_t>(info.window)};
}

// ---- main loop ------------------------------------------------------------

namespace {

class LiveSession {
public:
    explicit LiveSession(int fd) : fd_(fd) {}

    // A BadRequest gets an error reply; an operation goes to the on overload for its type.
    void handle(InboundMessage& message) {
        if (auto* bad = std::get_if<BadRequest>(&message)) {
            reply_error(fd_, bad->text);
            return;
        }
        std::visit([this](auto& op) { on(op); }, std::get<Op>(message).value);
    }

    // Called once after each batch. A missing engine or stream is passed as a null pointer.
    void partial_step() {
        run_partial(engine_ ? &*engine_ : nullptr, stream_ ? &*stream_ : nullptr, fd_);
    }

    // An active stream is abandoned: no "phrase", no "done".
    void end() {
        stream_.reset();
        engine_.reset();
    }

private:
    void on(Op::Load& load) {
        // Asking for the models already loaded replies ready with 0 ms and keeps the current
        // stream.
        if (engine_ && engine_->model_path == load.model && engine_->vad_path == load.vad) {
            write_line(fd_, ready_reply(0));
            return;
        }
        // The old stream and engine are dropped before loading, so two sets of models are never
        // held at once. If the load then fails, no engine remains, and later starts are refused.
        stream_.reset();
        engine_.reset();
        const auto started = std::chrono::steady_clock::now();
        auto loaded = load_engine(load.model, load.vad);
        if (!loaded) {
            reply_error(fd_, loaded.error());
            return;
        }
        // The time covers loading both models and creating their sessions.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
        log_line("loaded " + load.model + " in " + std::to_string(ms) + " ms");
        engine_.emplace(std::move(loaded).value());
        write_line(fd_, ready_reply(static_cast<uint64_t>(ms)));
    }

    void on(Op::Start& start) {
        // Without an engine, the start is refused with an error reply carrying its id, and no
        // stream is created.
        if (!engine_) {
            static const std::string kNotLoaded = "The speech model isn't loaded.";
            log_line(kNotLoaded);
            write_line(fd_, error_reply(start.id, kNotLoaded));
            return;
        }
        // No samples of an earlier stream may carry over into this one.
        engine_->vad.reset_stream();
        // Replaces any current stream, which gets no done reply.
        stream_.emplace(start.id);
    }

    void on(Op::Pcm& pcm) {
        // Audio for another stream id, or arriving with no engine or stream, is dropped silently.
        if (!engine_ || !stream_ || stream_->id != pcm.id) return;
        auto samples = decode_pcm(pcm.pcm);
        // Undecodable audio is only logged; no reply is sent, and the stream continues.
        if (!samples) {
            log_line(samples.error());
            return;
        }
        LiveStream& stream = *stream_;
        const size_t window = engine_->window;
        std::vector<float>& pending = stream.pending;
        pending.insert(pending.end(), samples.value().begin(), samples.value().end());
        if (pending.size() < window) return;

        // Only whole windows go to the detector; the rest waits for more audio.
        const size_t whole = pending.size() / window * window;
        // With a window of 512 and 300 samples pending, 1000 new samples make 1300: 1024 are fed
        // as two windows, and 276 stay pending.
        std::vector<float> fed(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(whole));
        pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(whole));
        auto output = engine_->vad.feed(fed);
        if (!output) {
            log_line("The voice detector failed: " + output.error().display());
            return;
        }
        const std::vector<float>& probs = output.value().probs;
        // Probabilities are paired with windows in order. Extra probabilities are ignored, and
        // windows beyond their count never reach the segmenter.
        for (size_t w = 0; w < probs.size() && (w + 1) * window <= fed.size(); ++w) {
            const std::span<const float> samples_of_window(fed.data() + w * window, window);
            SegmentEvent event = stream.segmenter.push_window(samples_of_window, probs[w]);
            // A speech start is reported at once; every other event except Nothing becomes a
            // phrase.
            if (const auto* started = std::get_if<SegmentEvent::SpeechStarted>(&event.value)) {
                write_line(fd_, speech_reply(stream.id, started->at));
            } else if (!std::holds_alternative<SegmentEvent::Nothing>(event.value)) {
                emit_phrase(*engine_, stream, std::move(event), fd_);
            }
        }
    }

    void on(Op::Stop& stop) {
        // A stop for an unknown or already-ended stream still gets a done reply, with empty text.
        if (!stream_ || stream_->id != stop.id) {
            write_line(fd_, done_reply(stop.id, ""));
            return;
        }
        // The stream is taken out first, so stream_ is already empty while the last phrase is
        // produced.
        LiveStream stream = std::move(*stream_);
        stream_.reset();
        // Speech still open at stop is finished into a last phrase before done, whose text joins
        // all of the stream's phrases.
        if (engine_ && stream.segmenter.in_speech())
            emit_phrase(*engine_, stream, stream.segmenter.finish(), fd_);
        write_line(fd_, done_reply(stream.id, join_words(stream.phrases)));
    }

    void on(Op::Cancel& cancel) {
        // Cancel drops only the matching stream and sends no reply.
        if (stream_ && stream_->id == cancel.id) stream_.reset();
    }

    int fd_;
    // The stream is declared after the engine so it is dropped first.
    std::optional<VoiceEngine> engine_;
    std::optional<LiveStream> stream_;
};

}  // namespace

int run_live(int protocol_fd) {
    auto queue = std::make_shared<MessageQueue>();
    try {
        // The detached reader shares the queue through a shared_ptr, so the queue outlives
        // whichever side stops first.
        std::thread(read_stdin_loop, queue, STDIN_FILENO).detach();
    } catch (const std::system_error& e) {
        fatal_error(std::string("failed to spawn thread: ") + e.what());
    }

    LiveSession session(protocol_fd);
    std::vector<InboundMessage> batch;
    // Each batch is handled in arrival order, followed by one partial step, so partial output runs
    // at most once per batch.
    while (queue->take_batch(batch)) {
        for (InboundMessage& message : batch) session.handle(message);
        batch.clear();
        session.partial_step();
    }
    // Reached after the queue is closed and drained. An open stream ends without a phrase or done
    // reply, then the reply descriptor is closed.
    session.end();
    ::close(protocol_fd);
    return 0;
}

}  // namespace quelo
