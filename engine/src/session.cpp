/*
 * Handles the recognition session's result store and the end of a run. reset_result empties the
 * store and the streaming state before a run. store_frame_token_result fills the store from a
 * greedy decode whose tokens sit on encoder frames. end_run releases the run's scheduler and graph
 * context, then calls the session's after_run hook. The core's destructor makes the same release
 * call for a run that never reached end_run.
 */
#include "session.h"

#include <algorithm>

#include "backend.h"
#include "text/tokenizer.h"

namespace talvo {

SessionCore::~SessionCore() { release_compute(&sched, &graph_ctx); }

void reset_result(talvo_session* session) {
    if (session == nullptr) return;
    session->tokens.clear();
    session->words.clear();
    session->segments.clear();
    session->speaker_segments.clear();
    session->text.clear();
    session->raw_text.clear();
    session->language.clear();
    session->returned_timestamps = 0;
    session->has_result = 0;
    // Assigning a value-initialised StreamCounters zeroes every counter at once, stable_history
    // included.
    session->stream = StreamCounters{};
    session->committed_text.clear();
    session->pending_text.clear();
    session->pending_pieces.clear();
    session->committed_us = 0;
}

void store_frame_token_result(talvo_session* session, const Tokenizer& tok,
                              const std::vector<int32_t>& ids, const std::vector<int32_t>& frames,
                              int64_t frame_ms) {
    if (session == nullptr) return;
    // Only the common length of ids and frames is used, so the longer array's tail is ignored
    // instead of being read past the shorter one.
    const size_t n = std::min(ids.size(), frames.size());
    session->raw_text = tok.decode(ids.data(), static_cast<int32_t>(n));
    session->text = session->raw_text;
    // Only one leading space is removed, and raw_text keeps it.
    if (!session->text.empty() && session->text[0] == ' ') session->text.erase(0, 1);
    session->returned_timestamps = TALVO_TIMESTAMPS_TOKEN;
    session->has_result = 1;
    // Words and segments are cleared because this result holds tokens only; speaker_segments is
    // left as it was.
    session->words.clear();
    session->segments.clear();
    session->tokens.clear();
    session->tokens.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        TokenEntry t;
        t.id = ids[i];
        t.piece = tok.token_piece(ids[i]);
        // The frame is widened to 64 bits before the multiply; frame 7 at 80 ms gives t0 560 and
        // t1 640.
        t.t0_ms = static_cast<int64_t>(frames[i]) * frame_ms;
        t.t1_ms = t.t0_ms + frame_ms;
        session->tokens.push_back(std::move(t));
    }
}

void end_run(SessionCore* session) {
    if (session == nullptr) return;
    // Compute objects are released before after_run, so a family's hook runs after they are gone.
    release_compute(&session->sched, &session->graph_ctx);
    session->after_run();
}

}  // namespace talvo

talvo_session::~talvo_session() = default;
