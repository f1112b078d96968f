/*
 * Implements the talvo C API with scripted behaviour, for tests that need no real models. A
 * "model" is a JSON file that must be an object with a "fake" key; fields such as load_status,
 * session_status, refuse_timestamps, runs, fail_feeds and window choose the results and failures.
 * Each recorded call goes into an in-process list and, when TALVO_FAKE_CALL_LOG is set, is
 * appended as a line to that file, so a test can read the calls its child made. Sessions replay
 * the runs list in order, and the detector side turns fed samples into one probability per whole
 * window. The getters copy out of the session's last stored result.
 */
#include "fake_engine.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "talvo.h"

using nlohmann::json;

// is_vad is true only when the spec's "fake" value is "vad", and it decides which session kind the
// model serves.
struct talvo_model {
    std::string path;
    json spec;
    bool is_vad = false;
};

struct talvo_session {
    talvo_model* model = nullptr;
    // runs_done indexes the spec's runs list; once it passes the end, each run uses "default".
    size_t runs_done = 0;
    // Last result.
    std::string text, raw_text, language;
    int timestamps = 0;
    std::vector<talvo_segment> segments;
    std::vector<talvo_word> words;
    std::vector<talvo_token> tokens;
    std::vector<talvo_speaker_segment> speakers;
    // The words, segments and tokens point into these strings, so the vector must not change after
    // those pointers are taken.
    std::vector<std::string> item_texts;  // storage for the items' text pointers
    talvo_timings timings{};
};

struct talvo_vad_session {
    talvo_model* model = nullptr;
    int window = 0;
    // feeds counts feeds that passed the argument checks, starting at 1, and fail_feeds entries
    // are matched against it.
    int feeds = 0;
    // carry holds the samples short of a whole window until a later feed completes it.
    std::vector<float> carry;
    std::vector<float> probs;
    int64_t windows_done = 0;
    // stream_position is windows_done as it stood before the latest feed, that is, the index of
    // the feed's first window.
    int64_t stream_position = 0;
};

namespace {

std::mutex g_mutex;
std::vector<json> g_calls;

// The lock covers both the list and the file append, so records from several threads never
// interleave. The file is opened in append mode for each record, so lines from several processes
// accumulate.
void record(json entry) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (const char* path = std::getenv("TALVO_FAKE_CALL_LOG")) {
        std::ofstream out(path, std::ios::app);
        out << entry.dump() << '\n';
    }
    g_calls.push_back(std::move(entry));
}

json text_or_null(const char* s) { return s ? json(s) : json(nullptr); }

// A missing key reads as 0, which means no failure is injected.
int status_field(const json& spec, const char* key) {
    return spec.contains(key) ? spec[key].get<int>() : 0;
}

// A text given as a string or as an array of byte values.
std::string text_of(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    std::string out;
    for (const auto& b : v) out += static_cast<char>(b.get<int>());
    return out;
}

template <class T>
T field(const json& item, size_t i, T fallback) {
    return i < item.size() ? item[i].get<T>() : fallback;
}

// Clearing item_texts along with the items drops the old text pointers together with the items
// that hold them.
void clear_result(talvo_session* s) {
    s->text.clear();
    s->raw_text.clear();
    s->language.clear();
    s->timestamps = 0;
    s->segments.clear();
    s->words.clear();
    s->tokens.clear();
    s->speakers.clear();
    s->item_texts.clear();
    talvo_timings_init(&s->timings);
}

void store_result(talvo_session* s, const json& run, int requested_timestamps) {
    clear_result(s);
    s->text = run.contains("text") ? text_of(run["text"]) : "";
    s->raw_text = run.contains("raw_text") ? text_of(run["raw_text"]) : s->text;
    s->language = run.contains("language") ? text_of(run["language"]) : "";
    // The timestamp kind reported back is the run's own "timestamps" when given, otherwise the
    // kind that was asked for.
    s->timestamps = run.value("timestamps", requested_timestamps);
    // Item texts are stored first so their pointers stay put.
    for (const char* key : {"words", "segments", "tokens"})
        if (run.contains(key))
            for (const auto& item : run[key]) s->item_texts.push_back(text_of(item[0]));
    s->item_texts.shrink_to_fit();
    size_t t = 0;
    for (const auto& w : run.value("words", json::array())) {
        talvo_word x;
        talvo_word_init(&x);
        x.text = s->item_texts[t++].c_str();
        x.t0_ms = field<int64_t>(w, 1, 0);
        x.t1_ms = field<int64_t>(w, 2, 0);
        x.segment = field<int32_t>(w, 3, 0);
        x.first_token = field<int32_t>(w, 4, 0);
        x.n_tokens = field<int32_t>(w, 5, 0);
        s->words.push_back(x);
    }
    for (const auto& g : run.value("segments", json::array())) {
        talvo_segment x;
        talvo_segment_init(&x);
        x.text = s->item_texts[t++].c_str();
        x.t0_ms = field<int64_t>(g, 1, 0);
        x.t1_ms = field<int64_t>(g, 2, 0);
        x.first_word = field<int32_t>(g, 3, 0);
        x.n_words = field<int32_t>(g, 4, 0);
        x.first_token = field<int32_t>(g, 5, 0);
        x.n_tokens = field<int32_t>(g, 6, 0);
        x.speaker = field<int32_t>(g, 7, 0);
        s->segments.push_back(x);
    }
    for (const auto& k : run.value("tokens", json::array())) {
        talvo_token x;
        talvo_token_init(&x);
        x.text = s->item_texts[t++].c_str();
        x.id = field<int32_t>(k, 1, 0);
        x.t0_ms = field<int64_t>(k, 2, 0);
        x.t1_ms = field<int64_t>(k, 3, 0);
        x.confidence = field<float>(k, 4, 1.0f);
        x.segment = field<int32_t>(k, 5, 0);
        x.word = field<int32_t>(k, 6, -1);
        s->tokens.push_back(x);
    }
    for (const auto& p : run.value("speakers", json::array())) {
        talvo_speaker_segment x;
        talvo_speaker_segment_init(&x);
        x.start_ms = field<int64_t>(p, 0, 0);
        x.end_ms = field<int64_t>(p, 1, 0);
        // Speaker items are [start, end, speaker, score]; the speaker defaults to 1 and the score
        // to NaN.
        x.speaker = field<int32_t>(p, 2, 1);
        x.score = field<float>(p, 3, NAN);
        s->speakers.push_back(x);
    }
    // The timings array is ordered load, mel, encode, decode, in milliseconds.
    if (run.contains("timings")) {
        const auto& tm = run["timings"];
        s->timings.load_ms = field<float>(tm, 0, 0);
        s->timings.mel_ms = field<float>(tm, 1, 0);
        s->timings.encode_ms = field<float>(tm, 2, 0);
        s->timings.decode_ms = field<float>(tm, 3, 0);
    }
}

// Any non-null extension is read as a whisper run extension, and its 4-byte kind is copied raw
// into a string.
json extension_entry(const void* ext) {
    if (ext == nullptr) return nullptr;
    const auto* w = static_cast<const talvo_whisper_run_ext*>(ext);
    std::string kind(4, ' ');
    std::memcpy(kind.data(), &w->kind, 4);
    return {{"struct_size", w->struct_size},
            {"kind", kind},
            {"initial_prompt", text_or_null(w->initial_prompt)},
            {"condition_on_prev_tokens", w->condition_on_prev_tokens},
            {"max_prev_tokens", w->max_prev_tokens},
            {"temperature", w->temperature},
            {"temperature_inc", w->temperature_inc},
            {"compression_ratio_threshold", w->compression_ratio_threshold},
            {"logprob_threshold", w->logprob_threshold},
            {"no_speech_threshold", w->no_speech_threshold},
            {"seed", w->seed},
            {"max_initial_timestamp", w->max_initial_timestamp}};
}

template <class T>
T* init_record(T* p) {
    if (p == nullptr) return nullptr;
    std::memset(p, 0, sizeof *p);
    p->struct_size = sizeof *p;
    return p;
}

template <class T>
talvo_status get_item(const std::vector<T>* items, int index, T* out) {
    if (items == nullptr || out == nullptr || index < 0 ||
        static_cast<size_t>(index) >= items->size())
        return TALVO_STATUS_INVALID_ARGUMENT;
    *out = (*items)[static_cast<size_t>(index)];
    return TALVO_STATUS_OK;
}

}  // namespace

namespace fake_engine {

// Returns a copy taken under the lock, so the caller can read it while other threads keep
// recording.
std::vector<json> calls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_calls;
}

void clear_calls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
}

}  // namespace fake_engine

extern "C" {

const char* talvo_version(void) {
    // The environment is read on every call; the returned pointer stays valid only until the next
    // call changes the static string.
    static std::string version;
    const char* v = std::getenv("TALVO_FAKE_VERSION");
    version = v ? v : "0.4.0";
    return version.c_str();
}

void talvo_log_set(talvo_log_callback callback, void*) {
    // Only whether a callback was given is recorded; the callback itself is never called.
    record({{"call", "log_set"}, {"callback", callback != nullptr}});
}

talvo_model_load_params* talvo_model_load_params_init(talvo_model_load_params* p) {
    return init_record(p);
}
talvo_session_params* talvo_session_params_init(talvo_session_params* p) { return init_record(p); }
talvo_run_params* talvo_run_params_init(talvo_run_params* p) {
    if (init_record(p) == nullptr) return nullptr;
    p->timestamps = TALVO_TIMESTAMPS_AUTO;
    p->family_option = -1;
    return p;
}
talvo_timings* talvo_timings_init(talvo_timings* p) { return init_record(p); }
talvo_segment* talvo_segment_init(talvo_segment* p) { return init_record(p); }
talvo_word* talvo_word_init(talvo_word* p) { return init_record(p); }
talvo_token* talvo_token_init(talvo_token* p) {
    // A token starts with word -1, and a speaker segment with a NaN score, not 0.
    if (init_record(p) != nullptr) p->word = -1;
    return p;
}
talvo_speaker_segment* talvo_speaker_segment_init(talvo_speaker_segment* p) {
    if (init_record(p) != nullptr) p->score = NAN;
    return p;
}
talvo_vad_info* talvo_vad_info_init(talvo_vad_info* p) { return init_record(p); }
talvo_vad_session_params* talvo_vad_session_params_init(talvo_vad_session_params* p) {
    return init_record(p);
}
talvo_vad_result* talvo_vad_result_init(talvo_vad_result* p) { return init_record(p); }
talvo_vad_segment* talvo_vad_segment_init(talvo_vad_segment* p) { return init_record(p); }

void talvo_whisper_run_ext_init(talvo_whisper_run_ext* ext) {
    if (ext == nullptr) return;
    std::memset(ext, 0, sizeof *ext);
    // struct_size is set to a fixed 80 rather than to sizeof, and the defaults below are what
    // extension_entry will record when left as they are.
    ext->struct_size = 80;
    ext->kind = TALVO_EXT_WHISPER_RUN;
    ext->max_prev_tokens = 223;
    ext->temperature = 0.0f;
    ext->temperature_inc = 0.2f;
    ext->compression_ratio_threshold = 2.4f;
    ext->logprob_threshold = -1.0f;
    ext->no_speech_threshold = 0.6f;
    ext->seed = 0;
    ext->max_initial_timestamp = 1.0f;
}

talvo_status talvo_model_load_file(const char* path, const talvo_model_load_params* params,
                                   talvo_model** out) {
    if (out != nullptr) *out = nullptr;
    // The call is recorded before any check, so loads that fail also appear in the log.
    record({{"call", "model_load"},
            {"path", text_or_null(path)},
            {"backend", params ? static_cast<int>(params->backend) : 0},
            {"device", params != nullptr && params->device != nullptr}});
    // Setting TALVO_FAKE_STDOUT_NOISE to "1" puts a line on the process's standard output, flushed
    // at once.
    if (const char* noise = std::getenv("TALVO_FAKE_STDOUT_NOISE"); noise && *noise == '1') {
        std::printf("fake engine: loading %s\n", path ? path : "");
        std::fflush(stdout);
    }
    // Failures are tried in this order: null arguments, a file that can't be opened, content that
    // isn't an object with "fake" (parsing without exceptions marks bad JSON as discarded), then
    // an injected load_status.
    if (path == nullptr || out == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    std::ifstream in(path);
    if (!in) return TALVO_STATUS_FILE_NOT_FOUND;
    json spec = json::parse(in, nullptr, false);
    if (spec.is_discarded() || !spec.is_object() || !spec.contains("fake"))
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    if (int status = status_field(spec, "load_status")) return static_cast<talvo_status>(status);
    // The caller owns the model until talvo_model_free.
    auto* model = new talvo_model{path, spec, spec["fake"] == "vad"};
    *out = model;
    return TALVO_STATUS_OK;
}

void talvo_model_free(talvo_model* model) {
    if (model == nullptr) return;
    record({{"call", "model_free"}, {"path", model->path}});
    delete model;
}

talvo_status talvo_session_init(talvo_model* model, const talvo_session_params* params,
                                talvo_session** out) {
    if (out != nullptr) *out = nullptr;
    json entry = {{"call", "session_init"}, {"params", params != nullptr}};
    if (params) {
        entry["n_threads"] = params->n_threads;
        entry["kv_type"] = params->kv_type;
        entry["n_ctx"] = params->n_ctx;
    }
    record(entry);
    if (model == nullptr || out == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    // A detector model can't open a speech session; that check comes before the injected
    // session_status.
    if (model->is_vad) return TALVO_STATUS_ROLE_NOT_SERVED;
    if (int status = status_field(model->spec, "session_status"))
        return static_cast<talvo_status>(status);
    *out = new talvo_session{};
    (*out)->model = model;
    talvo_timings_init(&(*out)->timings);
    return TALVO_STATUS_OK;
}

void talvo_session_free(talvo_session* session) {
    if (session == nullptr) return;
    record({{"call", "session_free"}});
    delete session;
}

talvo_status talvo_run(talvo_session* session, const float* samples, int n_samples,
                       const talvo_run_params* params) {
    talvo_run_params defaults;
    talvo_run_params_init(&defaults);
    // A null params pointer runs with the same defaults that talvo_run_params_init sets.
    const talvo_run_params& p = params ? *params : defaults;
    json vocabulary = nullptr;
    if (p.vocabulary != nullptr) {
        vocabulary = json::array();
        for (int i = 0; i < p.n_vocabulary; ++i) vocabulary.push_back(p.vocabulary[i]);
    }
    record({{"call", "run"},
            {"n_samples", n_samples},
            {"task", p.task},
            {"timestamps", p.timestamps},
            {"pnc", p.pnc},
            {"itn", p.itn},
            {"diarize", p.diarize},
            {"language", text_or_null(p.language)},
            {"target_language", text_or_null(p.target_language)},
            {"keep_special_tokens", p.keep_special_tokens},
            {"extension", extension_entry(p.extension)},
            {"family_option", p.family_option},
            {"vocabulary", vocabulary},
            {"n_vocabulary", p.n_vocabulary},
            {"prompt", text_or_null(p.prompt)},
            {"transcript_prefix", text_or_null(p.transcript_prefix)}});
    // The call is logged before the argument checks, so invalid calls are counted too.
    if (session == nullptr || n_samples < 0 || (samples == nullptr && n_samples > 0))
        return TALVO_STATUS_INVALID_ARGUMENT;
    clear_result(session);
    const json& spec = session->model->spec;
    // A refused timestamp kind returns before runs_done grows, so a retry with another kind
    // receives the same scripted run.
    for (const auto& refused : spec.value("refuse_timestamps", json::array()))
        if (refused.get<int>() == p.timestamps) return TALVO_STATUS_UNSUPPORTED_TIMESTAMPS;
    const json& runs = spec.value("runs", json::array());
    // Past the end of runs, the "default" object is used, or an empty object, which succeeds with
    // empty text.
    const json run = session->runs_done < runs.size() ? runs[session->runs_done]
                                                      : spec.value("default", json::object());
    ++session->runs_done;
    const int status = run.value("status", 0);
    // Status 0 and the aborted, truncated and repetition statuses keep the run's result for the
    // getters; any other status leaves the result cleared.
    if (status == 0 || status == TALVO_STATUS_ABORTED || status == TALVO_STATUS_OUTPUT_TRUNCATED ||
        status == TALVO_STATUS_OUTPUT_REPETITION)
        store_result(session, run, p.timestamps);
    return static_cast<talvo_status>(status);
}

// The returned pointers stay valid until the next run on this session clears or replaces the
// result.
const char* talvo_full_text(const talvo_session* s) { return s ? s->text.c_str() : nullptr; }
const char* talvo_raw_text(const talvo_session* s) { return s ? s->raw_text.c_str() : nullptr; }
const char* talvo_detected_language(const talvo_session* s) {
    return s ? s->language.c_str() : nullptr;
}
int talvo_returned_timestamp_kind(const talvo_session* s) { return s ? s->timestamps : 0; }
int talvo_n_segments(const talvo_session* s) {
    return s ? static_cast<int>(s->segments.size()) : 0;
}
int talvo_n_words(const talvo_session* s) { return s ? static_cast<int>(s->words.size()) : 0; }
int talvo_n_tokens(const talvo_session* s) { return s ? static_cast<int>(s->tokens.size()) : 0; }
int talvo_n_speaker_segments(const talvo_session* s) {
    return s ? static_cast<int>(s->speakers.size()) : 0;
}

talvo_status talvo_get_segment(const talvo_session* s, int index, talvo_segment* out) {
    return get_item(s ? &s->segments : nullptr, index, out);
}
talvo_status talvo_get_word(const talvo_session* s, int index, talvo_word* out) {
    return get_item(s ? &s->words : nullptr, index, out);
}
talvo_status talvo_get_token(const talvo_session* s, int index, talvo_token* out) {
    return get_item(s ? &s->tokens : nullptr, index, out);
}
talvo_status talvo_get_speaker_segment(const talvo_session* s, int index,
                                       talvo_speaker_segment* out) {
    return get_item(s ? &s->speakers : nullptr, index, out);
}
talvo_status talvo_get_timings(const talvo_session* s, talvo_timings* out) {
    if (s == nullptr || out == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    *out = s->timings;
    return TALVO_STATUS_OK;
}

talvo_status talvo_vad_get_info(const talvo_model* model, talvo_vad_info* out) {
    record({{"call", "vad_info"}});
    if (model == nullptr || out == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    if (!model->is_vad) return TALVO_STATUS_ROLE_NOT_SERVED;
    if (int status = status_field(model->spec, "info_status"))
        return static_cast<talvo_status>(status);
    // The sample rate is always 16000, and the window comes from the spec, 512 when it isn't
    // given.
    out->sample_rate = 16000;
    out->window = model->spec.value("window", 512);
    return TALVO_STATUS_OK;
}

talvo_status talvo_vad_session_init(talvo_model* model, const talvo_vad_session_params* params,
                                    talvo_vad_session** out) {
    if (out != nullptr) *out = nullptr;
    record({{"call", "vad_session_init"}, {"n_threads", params ? params->n_threads : -1}});
    if (model == nullptr || out == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    if (!model->is_vad) return TALVO_STATUS_ROLE_NOT_SERVED;
    if (int status = status_field(model->spec, "session_status"))
        return static_cast<talvo_status>(status);
    *out = new talvo_vad_session{};
    (*out)->model = model;
    (*out)->window = model->spec.value("window", 512);
    return TALVO_STATUS_OK;
}

void talvo_vad_session_free(talvo_vad_session* session) {
    if (session == nullptr) return;
    record({{"call", "vad_session_free"}});
    delete session;
}

talvo_status talvo_vad_stream_feed(talvo_vad_session* s, const float* samples, int n_samples) {
    record({{"call", "vad_feed"}, {"n_samples", n_samples}});
    // A single non-finite sample rejects the whole feed before anything changes, so feeds, carry
    // and the previous probabilities stay as they were.
    if (s == nullptr || n_samples < 0 || (samples == nullptr && n_samples > 0) || s->window < 1)
        return TALVO_STATUS_INVALID_ARGUMENT;
    for (int i = 0; i < n_samples; ++i)
        if (!std::isfinite(samples[i])) return TALVO_STATUS_INVALID_ARGUMENT;
    ++s->feeds;
    if (const int delay = s->model->spec.value("feed_delay_ms", 0); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    // fail_feeds holds [feed number, status] pairs, and a match returns that status without
    // storing the feed's samples.
    for (const auto& failure : s->model->spec.value("fail_feeds", json::array()))
        if (failure[0].get<int>() == s->feeds)
            return static_cast<talvo_status>(failure[1].get<int>());
    s->carry.insert(s->carry.end(), samples, samples + n_samples);
    // The probability of each whole window is its first sample. With a 512 window, 100 carried
    // samples plus 1000 new ones make 1100: two windows, whose probabilities are carry[0] and
    // carry[512], and 76 samples kept.
    const size_t window = static_cast<size_t>(s->window);
    const size_t whole = s->carry.size() / window;
    s->probs.clear();
    for (size_t w = 0; w < whole; ++w) s->probs.push_back(s->carry[w * window]);
    s->carry.erase(s->carry.begin(), s->carry.begin() + static_cast<long>(whole * window));
    s->stream_position = s->windows_done;
    s->windows_done += static_cast<int64_t>(whole);
    return TALVO_STATUS_OK;
}

// Reset does not clear feeds, so fail_feeds numbering continues across resets.
void talvo_vad_stream_reset(talvo_vad_session* s) {
    record({{"call", "vad_reset"}});
    if (s == nullptr) return;
    s->carry.clear();
    s->probs.clear();
    s->windows_done = 0;
    s->stream_position = 0;
}

talvo_status talvo_vad_get_result(const talvo_vad_session* s, talvo_vad_result* out) {
    if (s == nullptr || out == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    out->n_probs = static_cast<int32_t>(s->probs.size());
    out->stream_position = s->stream_position;
    // This fake never reports segments, and talvo_vad_get_segment always fails.
    out->n_segments = 0;
    return TALVO_STATUS_OK;
}

const float* talvo_vad_probs(const talvo_vad_session* s) {
    // Null when the last feed completed no window, even if samples are carried.
    return s == nullptr || s->probs.empty() ? nullptr : s->probs.data();
}

talvo_status talvo_vad_get_segment(const talvo_vad_session*, int, talvo_vad_segment*) {
    return TALVO_STATUS_INVALID_ARGUMENT;
}

}  // extern "C"
