// Binding layer over the engine's C API: owned handles, owned results, error
// values with readable texts, and one lock per model around engine calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"
#include "talvo.h"

namespace quelo {

// The engine version these bindings were written for.
inline constexpr const char* kBindingsVersion = "0.4.0";

// Owned copy of a finished run.
struct KitResult {
    struct Segment {
        int64_t t0_ms = 0;
        int64_t t1_ms = 0;
        int32_t first_word = 0;
        int32_t n_words = 0;
        int32_t first_token = 0;
        int32_t n_tokens = 0;
        std::string text;
        int32_t speaker = 0;
    };
    struct Word {
        int64_t t0_ms = 0;
        int64_t t1_ms = 0;
        int32_t segment = 0;
        int32_t first_token = 0;
        int32_t n_tokens = 0;
        std::string text;
    };
    struct Token {
        int32_t id = 0;
        float confidence = 0;
        int64_t t0_ms = 0;
        int64_t t1_ms = 0;
        int32_t segment = 0;
        int32_t word = -1;
        std::string text;
    };
    struct SpeakerSegment {
        int64_t start_ms = 0;
        int64_t end_ms = 0;
        int32_t speaker = 0;
        float score = 0;
    };
    struct Timings {
        float load_ms = 0;
        float mel_ms = 0;
        float encode_ms = 0;
        float decode_ms = 0;
    };

    std::string text;
    std::string raw_text;
    std::optional<std::string> language;  // absent when the engine reports ""
    uint32_t returned_timestamps = 0;     // 0..4
    std::vector<Segment> segments;
    std::vector<Word> words;
    std::vector<Token> tokens;
    std::vector<SpeakerSegment> speaker_segments;
    Timings timings;
};

struct KitVadOutput {
    std::vector<float> probs;                           // one per window of the feed
    std::vector<std::pair<int64_t, int64_t>> segments;  // start, end
    int64_t stream_position = 0;
};

class KitError {
public:
    enum class Kind {
        InvalidArgument = 0,
        NotImplemented = 1,
        FileNotFound = 2,
        LoadFailed = 3,
        OutOfMemory = 4,
        Backend = 5,
        Unsupported = 6,
        StructSize = 7,
        InputTooLong = 8,
        Aborted = 9,
        Truncated = 10,
        Repetition = 11,
        UnsupportedRole = 12,
        InputTooShort = 13,
        VersionMismatch = 14,
        InteriorNul = 15,
        Busy = 16,
        Other = 17,
    };

    KitError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    static KitError interior_nul(size_t position);

    // The error for a non-zero engine status: "context: text (status N)".
    static KitError from_status(int status, std::optional<std::string_view> context);

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    size_t nul_position() const { return nul_position_; }

    // Aborted, truncated and repeating runs keep what the engine produced.
    const std::optional<KitResult>& partial() const { return partial_; }
    KitError&& with_partial(KitResult partial) &&;

    // Prefix of the kind followed by the message.
    std::string display() const;

private:
    Kind kind_;
    std::string message_;
    size_t nul_position_ = 0;
    std::optional<KitResult> partial_;
};

// Display prefix of each kind ("" for Other).
const char* kit_error_prefix(KitError::Kind kind);

// Backend choices, in the order of the option table.
enum class KitBackend {
    Auto = 0,
    Cpu = 1,
    CpuAccel = 2,
    Metal = 3,
    Vulkan = 4,
    Cuda = 5,
    Rocm = 6
};
talvo_backend_request backend_request(KitBackend choice);

struct KitModelLoadOptions {
    KitBackend backend = KitBackend::Auto;
    ggml_backend_device* device = nullptr;
};

// Whisper decoding options, each written over its field of the engine's
// default "WHRN" run extension when given.
struct KitWhisperOptions {
    std::optional<std::string> initial_prompt;
    std::optional<bool> condition_on_prev_tokens;
    std::optional<int32_t> max_prev_tokens;
    std::optional<float> temperature;
    std::optional<float> temperature_inc;
    std::optional<float> compression_ratio_threshold;
    std::optional<float> logprob_threshold;
    std::optional<float> no_speech_threshold;
    std::optional<int32_t> seed;
    std::optional<float> max_initial_timestamp;
};

struct KitRunOptions {
    uint32_t task = 0;
    uint32_t timestamps = TALVO_TIMESTAMPS_AUTO;
    uint32_t pnc = 0;
    uint32_t itn = 0;
    uint32_t diarize = 0;
    uint8_t keep_special_tokens = 0;
    int32_t family_option = -1;
    std::optional<std::string> language;
    std::optional<std::string> target_language;
    std::optional<std::string> prompt;
    std::optional<std::string> transcript_prefix;
    std::vector<std::string> vocabulary;
    std::optional<KitWhisperOptions> whisper;
};

// Shared handle to a loaded model; the last holder frees it.
class KitModel {
public:
    static Result<KitModel, KitError> load(const std::string& path,
                                           const KitModelLoadOptions& options);

    talvo_model* get() const { return state_->model; }
    // Serialises runs, VAD feeds and VAD resets on this model.
    std::mutex& mutex() const { return state_->mutex; }
    // Never set by this program; guarded calls refuse while it is.
    bool stream_active() const { return state_->stream_active; }

private:
    struct State {
        explicit State(talvo_model* m) : model(m) {}
        ~State() { talvo_model_free(model); }
        State(const State&) = delete;
        State& operator=(const State&) = delete;

        std::mutex mutex;
        bool stream_active = false;
        talvo_model* model;
    };
    explicit KitModel(talvo_model* model) : state_(std::make_shared<State>(model)) {}

    std::shared_ptr<State> state_;
};

// A model and a recognition session on it; frees the session first.
class KitSession {
public:
    // talvo_session_init; errors carry the context "session init".
    static Result<KitSession, KitError> create(KitModel model, const talvo_session_params& params);
    KitSession(KitModel model, talvo_session* session);
    KitSession(KitSession&& other) noexcept;
    KitSession& operator=(KitSession&& other) noexcept;
    ~KitSession();

    const KitModel& model() const { return model_; }
    talvo_session* get() const { return session_; }

    Result<KitResult, KitError> run(const KitRunOptions& options,
                                    std::span<const float> samples) const;

private:
    KitModel model_;
    talvo_session* session_;
};

// A model and a voice-activity session on it; frees the session first.
class KitVad {
public:
    // talvo_vad_session_init; errors carry the context "vad session init".
    static Result<KitVad, KitError> create(KitModel model, const talvo_vad_session_params& params);
    KitVad(KitModel model, talvo_vad_session* session);
    KitVad(KitVad&& other) noexcept;
    KitVad& operator=(KitVad&& other) noexcept;
    ~KitVad();

    const KitModel& model() const { return model_; }
    talvo_vad_session* get() const { return session_; }

    Result<KitVadOutput, KitError> feed(std::span<const float> samples) const;
    // talvo_vad_stream_reset under the model's lock.
    void reset_stream() const;

private:
    KitModel model_;
    talvo_vad_session* session_;
};

// Copies the session's last result (texts repaired to valid UTF-8).
KitResult collect_result(const talvo_session* session);

// The once-per-process version comparison: the mismatch text, or none.
const std::optional<std::string>& check_version();
// The comparison itself, for an engine reporting `engine_version`.
std::optional<std::string> version_mismatch(std::string_view engine_version);

// Variant 0 "length N exceeds i32::MAX" when n does not fit an i32 count.
std::optional<KitError> check_i32_length(size_t n);
// Variant 15 when the text holds a NUL byte.
std::optional<KitError> check_no_nul(std::string_view text);

}  // namespace quelo
