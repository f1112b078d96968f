#include "session.h"

#include "backend.h"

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
    session->stream = StreamCounters{};
    session->committed_text.clear();
    session->pending_text.clear();
    session->pending_pieces.clear();
    session->committed_us = 0;
}

void end_run(SessionCore* session) {
    if (session == nullptr) return;
    release_compute(&session->sched, &session->graph_ctx);
    session->after_run();
}

}  // namespace talvo

talvo_session::~talvo_session() = default;
