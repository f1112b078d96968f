// parakeet streaming entries: the steps both schemes share (model checks, the
// audio buffer, the run-parameter copy, publishing and the update record);
// each scheme's chunk or window work lives in its own file.
#include "arch/parakeet/stream.h"

#include <algorithm>
#include <cstring>

#include "arch/parakeet/model.h"
#include "arch/parakeet/text.h"
#include "dump.h"
#include "log.h"
#include "records.h"

namespace talvo::parakeet {
namespace {

// Downcasts only after checking that the session's model carries this architecture's descriptor,
// so a session of another architecture gets null. Every entry below calls this first and returns
// INVALID_ARGUMENT, or does nothing in stream_reset, on null.
ParakeetSession* parakeet_session(talvo_session* session) {
    if (session == nullptr || session->model == nullptr ||
        session->model->descriptor != &kArchDescriptor) {
        return nullptr;
    }
    return static_cast<ParakeetSession*>(session);
}

const ParakeetModel& model_of(const ParakeetSession& s) {
    return static_cast<const ParakeetModel&>(*s.model);
}

bool has_backend(const ParakeetModel& m) { return !m.backends.backends.empty(); }

// Only the two chunked-limited attention styles can stream: ATT_CHUNKED_LIMITED selects the
// cache-aware scheme and ATT_CHUNKED_LIMITED_WITH_RC the buffered one (see stream_begin).
bool streams(const Hparams& hp) {
    return hp.att_context_style == ATT_CHUNKED_LIMITED ||
           hp.att_context_style == ATT_CHUNKED_LIMITED_WITH_RC;
}

// The stream decoder is RNN-T only; refuse other heads before any state moves.
bool rnnt_head(const ParakeetModel& m) {
    if (m.decoder.head_kind == HEAD_RNNT) return true;
    log_printf(TALVO_LOG_ERROR, "parakeet stream: streaming needs an RNN-T head");
    return false;
}

// Unset fields come from talvo_run_params_init's defaults through overlay_params. language_copy is
// cleared first so a previous stream's language cannot survive into a stream that gives none.
void copy_run_params(StreamState& st, const talvo_run_params* params) {
    talvo_run_params defaults;
    talvo_run_params_init(&defaults);
    st.params = overlay_params(defaults, params);
    st.language_copy.clear();
    const bool has_language = st.params.language != nullptr;
    if (has_language) st.language_copy = st.params.language;
    // Only the language and keep_special_tokens are read later; the other
    // pointers are the caller's and must not outlive this call.
    st.params.language = has_language ? st.language_copy.c_str() : nullptr;
    st.params.target_language = nullptr;
    st.params.extension = nullptr;
    st.params.vocabulary = nullptr;
    st.params.n_vocabulary = 0;
    st.params.prompt = nullptr;
    st.params.transcript_prefix = nullptr;
}

// Times are kept in microseconds and truncated to milliseconds here. For example, received_us
// 1,250,000 and decoded_us 960,000 give audio_ms 1250, decoded_ms 960 and latency_ms 290.
void fill_update(const ParakeetSession& s, talvo_stream_update* out, bool changed) {
    if (out == nullptr) return;
    out->changed = changed ? 1 : 0;
    out->update_counter = s.stream.revision;
    out->audio_ms = s.stream.received_us / 1000;
    out->decoded_ms = s.stream.decoded_us / 1000;
    out->latency_ms = (s.stream.received_us - s.stream.decoded_us) / 1000;
}

// Publishes the decoded entries when they changed since `before`.
void publish_if_grown(ParakeetSession& s, const ParakeetModel& m, size_t before) {
    // Only the entry count is compared. Words and segments are zeroed because stream_text_update
    // builds tokens only, and the revision bump is what tells callers a new result exists.
    if (s.streaming.entries.size() == before) return;
    stream_text_update(s, m);
    s.stream.stable_tokens = static_cast<int32_t>(s.tokens.size());
    s.stream.stable_words = 0;
    s.stream.stable_segments = 0;
    s.stream.revision += 1;
}

}  // namespace

// Resets graph and io to empty values, so nothing keeps pointing into a graph context that may be
// replaced.
void drop_cached_graph(StreamState& st) {
    st.cached.valid = false;
    st.cached.graph = EncoderGraph{};
    st.cached.io = StreamCacheIO{};
}

void invalidate_stream_graph(StreamState& st) {
    drop_cached_graph(st);
    // -1 is the memo's "empty" value, so the next chunk graph rebuilds the positional projections
    // instead of reusing tensors from the old context.
    st.memo.positions = -1;
}

void free_memo(PositionalMemo& memo) {
    // Frees the buffer before the context. It then resets the struct, so a second call finds null
    // pointers and frees nothing.
    if (memo.buffer != nullptr) ggml_backend_buffer_free(memo.buffer);
    if (memo.ctx != nullptr) ggml_free(memo.ctx);
    memo = PositionalMemo{};
}

void release_stream_state(StreamState& st) {
    drop_cached_graph(st);
    if (st.caches.buffer != nullptr) ggml_backend_buffer_free(st.caches.buffer);
    if (st.caches.ctx != nullptr) ggml_free(st.caches.ctx);
    st.caches = StreamCaches{};
    free_memo(st.memo);
}

// Validates without touching any stream state, in the order session, backend, streaming style,
// RNN-T head, then the scheme's own extension check. The window sizes the checks compute are
// thrown away here.
talvo_status stream_check(talvo_session* session, const talvo_run_params* /*unused*/,
                          const talvo_stream_params* stream) {
    ParakeetSession* s = parakeet_session(session);
    if (s == nullptr || !has_backend(model_of(*s))) return TALVO_STATUS_INVALID_ARGUMENT;
    const ParakeetModel& m = model_of(*s);
    if (!streams(m.hparams)) return TALVO_STATUS_NOT_IMPLEMENTED;
    if (!rnnt_head(m)) return TALVO_STATUS_NOT_IMPLEMENTED;
    if (m.hparams.att_context_style == ATT_CHUNKED_LIMITED) {
        int32_t left = 0, right = 0;
        return check_pkst(m, stream, left, right);
    }
    int32_t L = 0, C = 0, R = 0;
    return check_pkbs(m, stream, L, C, R);
}

talvo_status stream_begin(talvo_session* session, const talvo_run_params* params,
                          const talvo_stream_params* stream) {
    ParakeetSession* s = parakeet_session(session);
    if (s == nullptr || !has_backend(model_of(*s))) return TALVO_STATUS_INVALID_ARGUMENT;
    const ParakeetModel& m = model_of(*s);
    (void)dump_enabled();
    if (!streams(m.hparams)) return TALVO_STATUS_NOT_IMPLEMENTED;
    if (!rnnt_head(m)) return TALVO_STATUS_NOT_IMPLEMENTED;
    StreamState& st = s->streaming;
    // begun stays false until the scheme's begin succeeds, so after a failed begin every feed and
    // finish is rejected. failed is cleared so an earlier stream's error does not carry over.
    st.fed_samples = 0;
    st.begun = false;
    st.failed = TALVO_STATUS_OK;
    // The scheme is fixed by the model's attention style, not by the caller. Each scheme's begin
    // also checks that the extension kind matches it.
    st.buffered = m.hparams.att_context_style == ATT_CHUNKED_LIMITED_WITH_RC;
    copy_run_params(st, params);
    const talvo_status rc =
        st.buffered ? buffered_begin(*s, m, stream) : cache_aware_begin(*s, m, stream);
    if (rc != TALVO_STATUS_OK) return rc;
    st.begun = true;
    return TALVO_STATUS_OK;
}

talvo_status stream_feed(talvo_session* session, const float* samples, int n_samples,
                         talvo_stream_update* out) {
    ParakeetSession* s = parakeet_session(session);
    if (s == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    StreamState& st = s->streaming;
    // A null pointer with zero samples is accepted as an empty feed.
    if (n_samples < 0 || (samples == nullptr && n_samples > 0)) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    // Without a stream the samples would have nowhere to go.
    if (!st.begun) return TALVO_STATUS_INVALID_ARGUMENT;
    if (s->abort_requested()) return TALVO_STATUS_ABORTED;
    // Audio is stored and received_us updated before the backend and sticky-failure checks, so a
    // failed stream still reports the audio it received. The conversion assumes 16 kHz: 8000 fed
    // samples give 500,000 us.
    if (n_samples > 0) st.audio.insert(st.audio.end(), samples, samples + n_samples);
    st.fed_samples += n_samples;
    s->stream.received_us = st.fed_samples * 1000000 / 16000;
    const ParakeetModel& m = model_of(*s);
    if (!has_backend(m) || !m.frontend) return TALVO_STATUS_INVALID_ARGUMENT;
    // A failure recorded by a scheme is returned on every later feed until the next stream_begin.
    if (st.failed != TALVO_STATUS_OK) return st.failed;

    const size_t before = st.entries.size();
    const talvo_status rc = st.buffered ? buffered_feed(*s, m) : cache_aware_feed(*s, m);
    // Chunks decoded before a failure stay decoded; publish them either way.
    publish_if_grown(*s, m, before);
    if (rc != TALVO_STATUS_OK) return rc;
    // changed is 1 only when this feed added decoded entries.
    fill_update(*s, out, st.entries.size() != before);
    return TALVO_STATUS_OK;
}

talvo_status stream_finish(talvo_session* session, talvo_stream_update* out) {
    ParakeetSession* s = parakeet_session(session);
    if (s == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    StreamState& st = s->streaming;
    const ParakeetModel& m = model_of(*s);
    if (!has_backend(m) || !m.frontend || !st.begun) return TALVO_STATUS_INVALID_ARGUMENT;
    if (st.failed != TALVO_STATUS_OK) return st.failed;

    const size_t before = st.entries.size();
    const talvo_status rc = st.buffered ? buffered_finish(*s, m) : cache_aware_finish(*s, m);
    if (rc != TALVO_STATUS_OK) return rc;
    // Rebuilds the text when the final pass added entries, or when no result exists yet. With no
    // entries at all, this leaves has_result 0.
    if (st.entries.size() != before || s->has_result == 0) stream_text_update(*s, m);

    // After finish nothing will change, so all received audio counts as decoded and every token,
    // word and segment is marked stable.
    s->stream.decoded_us = s->stream.received_us;
    s->stream.stable_tokens = static_cast<int32_t>(s->tokens.size());
    s->stream.stable_words = static_cast<int32_t>(s->words.size());
    s->stream.stable_segments = static_cast<int32_t>(s->segments.size());
    s->stream.revision += 1;
    fill_update(*s, out, s->has_result != 0);
    return TALVO_STATUS_OK;
}

// Clears only the audio buffer and the fed count. begun, the decoded entries and each scheme's
// cursors are left as they are, which is why buffered_finish copes with a buffer shorter than
// window_pos.
void stream_reset(talvo_session* session) {
    ParakeetSession* s = parakeet_session(session);
    if (s == nullptr) return;
    s->streaming.audio.clear();
    s->streaming.fed_samples = 0;
}

// Extensions are accepted only in the stream slot, and each kind only for the attention style
// whose scheme reads it.
bool accepts_ext_kind(const talvo_model* model, int slot, uint32_t kind) {
    if (model == nullptr || model->descriptor != &kArchDescriptor) return false;
    if (slot != TALVO_EXT_SLOT_STREAM) return false;
    const int32_t style = static_cast<const ParakeetModel*>(model)->hparams.att_context_style;
    return (kind == TALVO_EXT_PARAKEET_STREAM && style == ATT_CHUNKED_LIMITED) ||
           (kind == TALVO_EXT_PARAKEET_BUFFERED && style == ATT_CHUNKED_LIMITED_WITH_RC);
}

// Rebuilds the whole result from all entries on every call. Hidden tokens are left out of tokens
// and text unless keep_special_tokens is set, but raw_text decodes every entry.
void stream_text_update(ParakeetSession& s, const ParakeetModel& m) {
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    s.text.clear();
    s.raw_text.clear();
    const StreamState& st = s.streaming;
    if (st.entries.empty()) {
        s.has_result = 0;
        s.returned_timestamps = TALVO_TIMESTAMPS_NONE;
        return;
    }
    const Hparams& hp = m.hparams;
    const Tokenizer& tok = m.tok;
    const double ms_per_frame = ms_per_encoder_frame(hp);
    const bool keep_hidden = st.params.keep_special_tokens != 0;
    const int64_t audio_ms = s.stream.received_us / 1000;
    std::vector<int32_t> kept, all;
    all.reserve(st.entries.size());
    for (const DecodedToken& d : st.entries) {
        all.push_back(d.token);
        if (!keep_hidden && is_hidden_token(tok, d.token)) continue;
        TokenEntry t = token_entry(tok, d, ms_per_frame);
        // A buffered final window decodes zero-padded right context past the received audio, so
        // token times are clamped. For example, a token at 1300–1380 ms with 1250 ms received
        // becomes 1250–1250.
        if (st.buffered) {
            t.t1_ms = std::min(t.t1_ms, audio_ms);
            t.t0_ms = std::min(t.t0_ms, t.t1_ms);
        }
        s.tokens.push_back(std::move(t));
        kept.push_back(d.token);
    }
    s.text = tok.decode(kept.data(), static_cast<int32_t>(kept.size()));
    collapse_spaces(s.text);
    s.raw_text = tok.decode(all.data(), static_cast<int32_t>(all.size()));
    s.returned_timestamps = TALVO_TIMESTAMPS_TOKEN;
    s.has_result = 1;
}

}  // namespace talvo::parakeet
