// Session base classes: the shared core, the recognition session with its
// result store, and the voice-activity, language-identification and
// diarization role sessions.
#pragma once

#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "talvo.h"

namespace talvo {

// Result-store entries; the getters copy them into the C API records.
struct TokenEntry {
    int32_t id = 0;
    std::string piece;
    float confidence = 0.0f;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t segment = 0;
    int32_t word = -1;  // -1 when the token belongs to no word
};

struct WordEntry {
    std::string text;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t segment = 0;
    int32_t first_token = 0;
    int32_t n_tokens = 0;
};

struct SegmentEntry {
    std::string text;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t first_word = 0;
    int32_t n_words = 0;
    int32_t first_token = 0;
    int32_t n_tokens = 0;
    int32_t speaker = 0;  // 1-based; 0 when speakers are not attributed
};

struct SpeakerSegmentEntry {
    int64_t start_ms = 0;
    int64_t end_ms = 0;
    int32_t speaker = 0;                                    // 1-based
    float score = std::numeric_limits<float>::quiet_NaN();  // NaN when not computed
};

// One utterance of a batch run. A failed utterance without a result is an
// empty record carrying only its status.
struct BatchResult {
    std::vector<TokenEntry> tokens;
    std::vector<WordEntry> words;
    std::vector<SegmentEntry> segments;
    std::vector<SpeakerSegmentEntry> speaker_segments;
    std::string text;
    std::string raw_text;
    std::string language;
    int32_t returned_timestamps = 0;
    uint8_t has_result = 0;
    talvo_status status = TALVO_STATUS_OK;
    int64_t mel_us = 0;
    int64_t encode_us = 0;
    int64_t decode_us = 0;
};

// Returns true when the running operation should stop.
using AbortCallback = bool (*)(void* user_data);

// Base of every session. The scheduler and graph context live only during a
// run: end_run releases them afterwards, the destructor if a run left them.
struct SessionCore {
    SessionCore() = default;
    virtual ~SessionCore();
    SessionCore(const SessionCore&) = delete;
    SessionCore& operator=(const SessionCore&) = delete;

    // Called once after every run that started; families drop per-run state.
    virtual void after_run() {}

    talvo_model* model = nullptr;  // not owned (see talvo_session::owns_model)
    int32_t n_threads = 0;         // 0 = the family's default
    int64_t mel_us = 0;
    int64_t encode_us = 0;
    int64_t decode_us = 0;
    AbortCallback abort_callback = nullptr;
    void* abort_user_data = nullptr;
    uint8_t aborted = 0;  // set when an abort was honoured
    ggml_backend_sched_t sched = nullptr;
    ggml_context* graph_ctx = nullptr;

    // Asks the caller's abort callback; a true answer is remembered in `aborted`.
    bool abort_requested() {
        if (abort_callback == nullptr || !abort_callback(abort_user_data)) return false;
        aborted = 1;
        return true;
    }
};

// Stream counters the streaming families keep in the recognition session
// between feeds. All of them are zeroed by reset_result. The parakeet streaming
// entries call the revision the "update counter" and the decoded audio the
// "audio decoded"; the moonshine_streaming entries call it "audio finalised".
struct StreamCounters {
    int32_t revision = 0;
    int32_t stable_segments = 0;
    int32_t stable_words = 0;
    int32_t stable_tokens = 0;
    int64_t received_us = 0;  // audio received so far
    int64_t decoded_us = 0;   // audio decoded (finalised) so far
    // 0: stability over three hypotheses; 1: the newest hypothesis is stable.
    int32_t stable_history = 0;
};

}  // namespace talvo

// Recognition session. Families derive their session from it.
struct talvo_session : talvo::SessionCore {
    ~talvo_session() override;

    uint8_t owns_model = 0;  // freeing the session also frees the model
    int32_t n_ctx = 0;
    int32_t kv_type = 0;

    // Result store: the last run's result, valid until the next run.
    std::vector<talvo::TokenEntry> tokens;
    std::vector<talvo::WordEntry> words;
    std::vector<talvo::SegmentEntry> segments;
    std::vector<talvo::SpeakerSegmentEntry> speaker_segments;
    std::string text;
    std::string raw_text;
    std::vector<talvo::BatchResult> batch_results;  // filled only by the batch drivers
    std::string language;
    int32_t returned_timestamps = 0;
    uint8_t has_result = 0;
    // The "truncated" flag of the decoder families: set when output stopped at a
    // budget, position or capacity limit, or by the repetition guard; the serial
    // batch driver sets it when any utterance returned 18 or 19.
    uint8_t hit_limit = 0;
    uint8_t repetition = 0;  // set by the repetition guard; cleared with hit_limit

    int32_t stream_state = 0;  // 1 while a stream is active (runs are refused)

    // Streaming state the streaming families keep between feeds.
    talvo::StreamCounters stream;
    std::string committed_text;              // text no later feed will change
    std::string pending_text;                // tentative text after it
    std::deque<std::string> pending_pieces;  // text pieces not yet published
    int64_t committed_us = 0;                // audio covered by committed_text
};

// Voice-activity session: the stream state of the VAD API.
struct talvo_vad_session : talvo::SessionCore {
    std::vector<float> carry;     // samples of the last incomplete window
    int64_t windows_fed = 0;      // whole windows since the stream began or was reset
    uint8_t reset_pending = 0;    // 1 while a reset is under way or after one failed
    std::vector<float> probs;     // one speech probability per window of the last feed
    int64_t stream_position = 0;  // windows_fed at the start of the last feed
    std::vector<std::pair<int64_t, int64_t>> segments;  // (start, end) a family may add
};

// Language-identification session; the family defines its state.
struct talvo_langid_session : talvo::SessionCore {
    std::vector<float> scores;
};

// Diarization session; the family defines its state.
struct talvo_diarize_session : talvo::SessionCore {
    std::vector<float> probs;
};

namespace talvo {

class Tokenizer;

// Empties the result store and the streaming state before a run. Leaves the
// batch results, hit_limit, repetition and stream_state alone.
void reset_result(talvo_session* session);

// Stores the result of a greedy CTC or transducer decode whose tokens sit on
// encoder frames of a fixed duration: raw text = the decoded ids, text = the
// same without one leading space, one token per id (its piece, from
// frame x frame_ms to frame x frame_ms + frame_ms, no word), timestamp kind 4
// (token), no words or segments, result marked. ids and frames are parallel.
void store_frame_token_result(talvo_session* session, const Tokenizer& tok,
                              const std::vector<int32_t>& ids, const std::vector<int32_t>& frames,
                              int64_t frame_ms);

// Releases the run's scheduler and graph context, then calls after_run.
void end_run(SessionCore* session);

}  // namespace talvo
