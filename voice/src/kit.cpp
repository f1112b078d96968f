/*
 * Wraps the engine's C API in owning C++ types. KitModel::load checks the engine version once per
 * process and the path for NUL bytes, then loads a model that KitSession and KitVad share, each
 * freeing its own session before its share of the model. Every text passed to the engine is
 * checked for NUL bytes and every count for the i32 range before the engine is called. Runs, VAD
 * feeds and VAD resets take the model's mutex and refuse with Busy while a stream is flagged
 * active. Engine statuses become KitError values, and results are copied into KitResult with texts
 * repaired to valid UTF-8.
 */
#include "kit.h"

#include "utf8.h"

namespace quelo {
namespace {

// Indexed by the numeric value of KitError::Kind, so entry k must stay the prefix of kind k: 18
// entries for kinds 0 to 17, with Other last and empty. Adding or reordering a kind without
// changing this table shifts every later prefix or reads past the end.
constexpr const char* kPrefixes[] = {
    "invalid argument: ",
    "not implemented by this model: ",
    "model file not found: ",
    "model load failed: ",
    "out of memory: ",
    "backend error: ",
    "unsupported request: ",
    "ABI struct-size mismatch: ",
    "input too long: ",
    "operation aborted: ",
    "output truncated before end-of-stream: ",
    "output began repeating before end-of-stream: ",
    "unsupported role: ",
    "input too short: ",
    "native library version mismatch: ",
    "string contains an interior NUL byte: ",
    "model busy: ",
    "",
};

// Groups engine status codes into kinds, with several codes sharing one kind. Any code not listed,
// negative ones included, falls to Other, whose display prefix is empty.
KitError::Kind kind_of_status(int status) {
    using K = KitError::Kind;
    switch (status) {
        case 1:
        case 9:
            return K::InvalidArgument;
        case 2:
            return K::NotImplemented;
        case 3:
            return K::FileNotFound;
        case 4:
        case 5:
        case 6:
            return K::LoadFailed;
        case 7:
            return K::OutOfMemory;
        case 8:
            return K::Backend;
        case 10:
        case 11:
        case 12:
        case 15:
        case 16:
            return K::Unsupported;
        case 13:
            return K::Aborted;
        case 14:
            return K::StructSize;
        case 17:
            return K::InputTooLong;
        case 18:
            return K::Truncated;
        case 19:
            return K::Repetition;
        case 20:
            return K::UnsupportedRole;
        case 21:
            return K::InputTooShort;
        default:
            return K::Other;
    }
}

// Keeps the leading run of digits and dots, then drops trailing dots. So "0.4.0-rc1" and "0.4.0."
// both become "0.4.0", while "0.4.1" stays "0.4.1" and so differs from it.
std::string_view version_base(std::string_view v) {
    size_t n = 0;
    while (n < v.size() && ((v[n] >= '0' && v[n] <= '9') || v[n] == '.')) ++n;
    while (n > 0 && v[n - 1] == '.') --n;
    return v.substr(0, n);
}

// Null for an absent text; the text must have passed check_no_nul.
const char* c_text(const std::optional<std::string>& text) {
    return text ? text->c_str() : nullptr;
}

// An absent text passes. A present one must hold no NUL byte, since only its c_str pointer reaches
// the engine.
std::optional<KitError> check_optional(const std::optional<std::string>& text) {
    return text ? check_no_nul(*text) : std::nullopt;
}

}  // namespace

// ---- KitError -------------------------------------------------------------

const char* kit_error_prefix(KitError::Kind kind) { return kPrefixes[static_cast<int>(kind)]; }

// The message stays empty, and display() builds the text from the stored position instead.
KitError KitError::interior_nul(size_t position) {
    KitError e(Kind::InteriorNul, "");
    e.nul_position_ = position;
    return e;
}

// Builds "context: engine text (status N)". When the engine has no text for the status, the
// message is only "status N" and the context is dropped. The kind comes separately from
// kind_of_status, so the display prefix and the engine text are chosen independently.
KitError KitError::from_status(int status, std::optional<std::string_view> context) {
    const char* text = talvo_status_string(status);
    const std::string number = std::to_string(status);
    std::string message;
    if (text == nullptr) {
        message = "status " + number;
    } else {
        if (context) {
            message.append(*context);
            message += ": ";
        }
        message += repair_utf8(text);
        message += " (status " + number + ")";
    }
    return KitError(kind_of_status(status), std::move(message));
}

// Callable only on an rvalue, as in from_status(...).with_partial(...). It returns a reference to
// that same temporary, which must be moved into a value before the full expression ends, as run()
// does by returning it at once.
KitError&& KitError::with_partial(KitResult partial) && {
    partial_ = std::move(partial);
    return std::move(*this);
}

// An interior-NUL error shows its byte position after the prefix; every other kind shows its
// message.
std::string KitError::display() const {
    std::string out = kit_error_prefix(kind_);
    if (kind_ == Kind::InteriorNul)
        out += "nul byte found in provided data at position: " + std::to_string(nul_position_);
    else
        out += message_;
    return out;
}

// ---- checks ---------------------------------------------------------------

std::optional<KitError> check_i32_length(size_t n) {
    // 2147483647 is the largest i32. Counts are passed to the engine as int, so a larger value
    // would not survive the cast.
    if (n <= 2147483647u) return std::nullopt;
    return KitError(KitError::Kind::InvalidArgument,
                    "length " + std::to_string(n) + " exceeds i32::MAX");
}

// Only the first NUL is reported, for example "ab\0c" gives position 2.
std::optional<KitError> check_no_nul(std::string_view text) {
    const size_t at = text.find('\0');
    if (at == std::string_view::npos) return std::nullopt;
    return KitError::interior_nul(at);
}

// Only base versions are compared, so an engine reporting "0.4.0-rc1" is accepted by bindings for
// "0.4.0", but "0.4.1" is not.
std::optional<std::string> version_mismatch(std::string_view engine_version) {
    if (version_base(engine_version) == version_base(kBindingsVersion)) return std::nullopt;
    return "loaded talvo library is " + std::string(engine_version) +
           ", but these bindings were generated for " + kBindingsVersion +
           " (base versions must match pre-1.0)";
}

// A function-local static, so the engine version is read and compared once, on the first call. C++
// makes that first initialisation safe against concurrent callers, and later calls return the
// stored outcome.
const std::optional<std::string>& check_version() {
    static const std::optional<std::string> outcome =
        version_mismatch(repair_utf8(talvo_version()));
    return outcome;
}

// Indexed by the enum value, so the table order must follow KitBackend's values 0 to 6.
talvo_backend_request backend_request(KitBackend choice) {
    static constexpr talvo_backend_request kTable[] = {
        TALVO_BACKEND_AUTO,   TALVO_BACKEND_CPU,  TALVO_BACKEND_CPU_ACCEL, TALVO_BACKEND_METAL,
        TALVO_BACKEND_VULKAN, TALVO_BACKEND_CUDA, TALVO_BACKEND_ROCM,
    };
    return kTable[static_cast<int>(choice)];
}

// ---- KitModel -------------------------------------------------------------

Result<KitModel, KitError> KitModel::load(const std::string& path,
                                          const KitModelLoadOptions& options) {
    // The version check runs before any other engine call, so a mismatched library fails every
    // load with the same text.
    if (const auto& mismatch = check_version())
        return KitError(KitError::Kind::VersionMismatch, *mismatch);
    // The path reaches the engine as a C string, so an embedded NUL would cut it short.
    if (auto e = check_no_nul(path)) return std::move(*e);

    // Parameters start from the engine's defaults; only backend and device are overwritten.
    talvo_model_load_params params;
    talvo_model_load_params_init(&params);
    params.backend = backend_request(options.backend);
    params.device = options.device;

    talvo_model* model = nullptr;
    const int status = talvo_model_load_file(path.c_str(), &params, &model);
    // Errors carry the context "load <path>". An OK status that still yields no model is treated
    // as a failure of kind Other.
    if (status != TALVO_STATUS_OK) return KitError::from_status(status, "load " + path);
    if (model == nullptr)
        return KitError(KitError::Kind::Other, "load " + path + ": the engine returned no model");
    return KitModel(model);
}

// ---- KitSession -----------------------------------------------------------

Result<KitSession, KitError> KitSession::create(KitModel model,
                                                const talvo_session_params& params) {
    // The model is taken by value. On failure it is dropped here, which releases this holder's
    // share of the loaded model.
    talvo_session* session = nullptr;
    const int status = talvo_session_init(model.get(), &params, &session);
    if (status != TALVO_STATUS_OK) return KitError::from_status(status, "session init");
    return KitSession(std::move(model), session);
}

KitSession::KitSession(KitModel model, talvo_session* session)
    : model_(std::move(model)), session_(session) {}

KitSession::KitSession(KitSession&& other) noexcept
    : model_(std::move(other.model_)), session_(std::exchange(other.session_, nullptr)) {}

// The current session is freed before model_ is replaced, so a session never outlives the model it
// was made on. Assigning an object to itself does nothing.
KitSession& KitSession::operator=(KitSession&& other) noexcept {
    if (this != &other) {
        if (session_ != nullptr) talvo_session_free(session_);
        session_ = std::exchange(other.session_, nullptr);
        model_ = std::move(other.model_);
    }
    return *this;
}

// The body frees the session before the member model_ is destroyed, which keeps the
// session-before-model order.
KitSession::~KitSession() {
    if (session_ != nullptr) talvo_session_free(session_);
}

Result<KitResult, KitError> KitSession::run(const KitRunOptions& options,
                                            std::span<const float> samples) const {
    // Run parameters start from the engine's defaults, and the option fields are copied over
    // unconditionally. The string fields are checked for NUL bytes and then passed as pointers
    // into options, which must stay alive for the whole call.
    talvo_run_params params;
    talvo_run_params_init(&params);
    params.task = static_cast<int32_t>(options.task);
    params.timestamps = static_cast<int32_t>(options.timestamps);
    params.pnc = static_cast<int32_t>(options.pnc);
    params.itn = static_cast<int32_t>(options.itn);
    params.diarize = static_cast<int32_t>(options.diarize);
    params.keep_special_tokens = options.keep_special_tokens;
    params.family_option = options.family_option;

    if (auto e = check_optional(options.language)) return std::move(*e);
    if (auto e = check_optional(options.target_language)) return std::move(*e);
    params.language = c_text(options.language);
    params.target_language = c_text(options.target_language);

    // The engine reads the extension in place during the run.
    std::unique_ptr<talvo_whisper_run_ext> extension;
    // Fields are written only for options that are set, so the others keep the defaults from the
    // init call.
    if (options.whisper) {
        const KitWhisperOptions& w = *options.whisper;
        extension = std::make_unique<talvo_whisper_run_ext>();
        talvo_whisper_run_ext_init(extension.get());
        if (w.initial_prompt) {
            if (auto e = check_no_nul(*w.initial_prompt)) return std::move(*e);
            extension->initial_prompt = w.initial_prompt->c_str();
        }
        if (w.condition_on_prev_tokens)
            extension->condition_on_prev_tokens = *w.condition_on_prev_tokens ? 1 : 0;
        if (w.max_prev_tokens) extension->max_prev_tokens = *w.max_prev_tokens;
        if (w.temperature) extension->temperature = *w.temperature;
        if (w.temperature_inc) extension->temperature_inc = *w.temperature_inc;
        if (w.compression_ratio_threshold)
            extension->compression_ratio_threshold = *w.compression_ratio_threshold;
        if (w.logprob_threshold) extension->logprob_threshold = *w.logprob_threshold;
        if (w.no_speech_threshold) extension->no_speech_threshold = *w.no_speech_threshold;
        // The signed seed is converted to unsigned, so -1 becomes 4294967295.
        if (w.seed) extension->seed = static_cast<uint32_t>(*w.seed);
        if (w.max_initial_timestamp) extension->max_initial_timestamp = *w.max_initial_timestamp;
        params.extension = extension.get();
    }

    // These are pointers into options.vocabulary, not copies, so they stay valid only while
    // options does.
    std::vector<const char*> vocabulary;
    vocabulary.reserve(options.vocabulary.size());
    for (const std::string& term : options.vocabulary) {
        if (auto e = check_no_nul(term)) return std::move(*e);
        vocabulary.push_back(term.c_str());
    }
    if (auto e = check_optional(options.prompt)) return std::move(*e);
    if (auto e = check_optional(options.transcript_prefix)) return std::move(*e);

    if (auto e = check_i32_length(vocabulary.size())) return std::move(*e);
    // An empty list is passed as a null pointer with a count of 0.
    params.vocabulary = vocabulary.empty() ? nullptr : vocabulary.data();
    params.n_vocabulary = static_cast<int32_t>(vocabulary.size());
    params.prompt = c_text(options.prompt);
    params.transcript_prefix = c_text(options.transcript_prefix);

    // All argument checks finish before the lock is taken, so a rejected call never waits behind
    // another run.
    if (auto e = check_i32_length(samples.size())) return std::move(*e);

    int status;
    {
        // The lock covers only the busy check and the engine run; the result is read after the
        // lock is released.
        std::lock_guard<std::mutex> lock(model_.mutex());
        if (model_.stream_active())
            return KitError(KitError::Kind::Busy,
                            "a stream is active on this model; finish or drop it before run()");
        status = talvo_run(session_, samples.data(), static_cast<int>(samples.size()), &params);
    }
    if (status == TALVO_STATUS_OK) return collect_result(session_);
    // These three statuses still leave output on the session, so that output is copied into the
    // error as a partial result. Other failures carry none.
    if (status == TALVO_STATUS_ABORTED || status == TALVO_STATUS_OUTPUT_TRUNCATED ||
        status == TALVO_STATUS_OUTPUT_REPETITION)
        return KitError::from_status(status, "run").with_partial(collect_result(session_));
    return KitError::from_status(status, "run");
}

// ---- KitVad ---------------------------------------------------------------

Result<KitVad, KitError> KitVad::create(KitModel model, const talvo_vad_session_params& params) {
    talvo_vad_session* session = nullptr;
    const int status = talvo_vad_session_init(model.get(), &params, &session);
    if (status != TALVO_STATUS_OK) return KitError::from_status(status, "vad session init");
    return KitVad(std::move(model), session);
}

KitVad::KitVad(KitModel model, talvo_vad_session* session)
    : model_(std::move(model)), session_(session) {}

KitVad::KitVad(KitVad&& other) noexcept
    : model_(std::move(other.model_)), session_(std::exchange(other.session_, nullptr)) {}

KitVad& KitVad::operator=(KitVad&& other) noexcept {
    if (this != &other) {
        if (session_ != nullptr) talvo_vad_session_free(session_);
        session_ = std::exchange(other.session_, nullptr);
        model_ = std::move(other.model_);
    }
    return *this;
}

KitVad::~KitVad() {
    if (session_ != nullptr) talvo_vad_session_free(session_);
}

Result<KitVadOutput, KitError> KitVad::feed(std::span<const float> samples) const {
    // The length check runs before locking. The lock is then held through the feed and the reading
    // of its result.
    if (auto e = check_i32_length(samples.size())) return std::move(*e);

    std::lock_guard<std::mutex> lock(model_.mutex());
    if (model_.stream_active())
        return KitError(
            KitError::Kind::Busy,
            "a stream is active on this model; finish or drop it before vad stream_feed()");
    int status = talvo_vad_stream_feed(session_, samples.data(), static_cast<int>(samples.size()));
    if (status != TALVO_STATUS_OK) return KitError::from_status(status, "vad stream feed");

    talvo_vad_result result;
    talvo_vad_result_init(&result);
    status = talvo_vad_get_result(session_, &result);
    if (status != TALVO_STATUS_OK) return KitError::from_status(status, "vad result");

    KitVadOutput out;
    // Probabilities are copied only when the engine returns a pointer and a positive count.
    if (const float* probs = talvo_vad_probs(session_); probs != nullptr && result.n_probs > 0)
        out.probs.assign(probs, probs + result.n_probs);
    // A segment the getter refuses keeps its _init values, as result items do.
    for (int i = 0; i < result.n_segments; ++i) {
        talvo_vad_segment segment;
        talvo_vad_segment_init(&segment);
        talvo_vad_get_segment(session_, i, &segment);
        // Segments are kept in engine index order as start and end pairs, one per reported
        // segment.
        out.segments.emplace_back(segment.start, segment.end);
    }
    out.stream_position = result.stream_position;
    return out;
}

void KitVad::reset_stream() const {
    std::lock_guard<std::mutex> lock(model_.mutex());
    talvo_vad_stream_reset(session_);
}

// ---- results --------------------------------------------------------------

KitResult collect_result(const talvo_session* session) {
    // An empty detected language leaves language absent. A timestamp kind outside 0 to 4 is stored
    // as 0.
    KitResult r;
    r.text = repair_utf8(talvo_full_text(session));
    r.raw_text = repair_utf8(talvo_raw_text(session));
    if (std::string lang = repair_utf8(talvo_detected_language(session)); !lang.empty())
        r.language = std::move(lang);
    const int kind = talvo_returned_timestamp_kind(session);
    r.returned_timestamps = kind >= 0 && kind <= 4 ? static_cast<uint32_t>(kind) : 0;

    // An item the getter refuses keeps its _init values, so indices stay aligned.
    for (int i = 0, n = talvo_n_segments(session); i < n; ++i) {
        talvo_segment s;
        talvo_segment_init(&s);
        talvo_get_segment(session, i, &s);
        r.segments.push_back({s.t0_ms, s.t1_ms, s.first_word, s.n_words, s.first_token, s.n_tokens,
                              repair_utf8(s.text), s.speaker});
    }
    // Each count is read once, when its loop starts, and every entry is appended even if its
    // getter fails.
    for (int i = 0, n = talvo_n_words(session); i < n; ++i) {
        talvo_word w;
        talvo_word_init(&w);
        talvo_get_word(session, i, &w);
        r.words.push_back(
            {w.t0_ms, w.t1_ms, w.segment, w.first_token, w.n_tokens, repair_utf8(w.text)});
    }
    for (int i = 0, n = talvo_n_tokens(session); i < n; ++i) {
        talvo_token t;
        talvo_token_init(&t);
        talvo_get_token(session, i, &t);
        r.tokens.push_back(
            {t.id, t.confidence, t.t0_ms, t.t1_ms, t.segment, t.word, repair_utf8(t.text)});
    }
    for (int i = 0, n = talvo_n_speaker_segments(session); i < n; ++i) {
        talvo_speaker_segment s;
        talvo_speaker_segment_init(&s);
        talvo_get_speaker_segment(session, i, &s);
        r.speaker_segments.push_back({s.start_ms, s.end_ms, s.speaker, s.score});
    }
    // The getter's status is ignored, so a failed call leaves the timings at their init values.
    talvo_timings t;
    talvo_timings_init(&t);
    talvo_get_timings(session, &t);
    r.timings = {t.load_ms, t.mel_ms, t.encode_ms, t.decode_ms};
    return r;
}

}  // namespace quelo
