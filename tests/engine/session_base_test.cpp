/*
 * Checks the base session's lifetime rules. reset_result clears the result and streaming fields
 * but keeps configuration, limit flags, batch results and timings. end_run frees the scheduler and
 * graph context before it calls the after_run hook. Deleting through the SessionCore base runs the
 * derived destructor even with compute still attached. Fresh sessions and entries start empty.
 * fill gives every field a non-default value so each assertion can tell cleared fields from kept
 * ones, and CountingSession records what the hook saw.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "session.h"

namespace {

// It counts after_run calls and its own destruction, and records the scheduler and context as they
// were when the hook ran.
struct CountingSession : talvo_session {
    ~CountingSession() override {
        if (destroyed != nullptr) ++*destroyed;
    }
    void after_run() override {
        ++after_runs;
        sched_at_after_run = sched;
        ctx_at_after_run = graph_ctx;
    }
    int after_runs = 0;
    // A non-null sentinel that is never dereferenced. Finding null here proves the hook ran after
    // the release, and not that the field was simply never written.
    ggml_backend_sched_t sched_at_after_run = reinterpret_cast<ggml_backend_sched_t>(1);
    ggml_context* ctx_at_after_run = reinterpret_cast<ggml_context*>(1);
    // It points at a counter owned by the caller, so the count can still be read after the object
    // is deleted.
    int* destroyed = nullptr;
    // A heap-backed member of the derived type. Deleting through the base must run the derived
    // destructor, or the leak checker reports this buffer.
    std::vector<float> family_state = std::vector<float>(500, 2.0f);
};

// A metadata-only context (no_alloc), so 16 KiB is plenty. Once assigned, the session frees it.
ggml_context* make_graph_ctx() {
    ggml_init_params ip{};
    ip.mem_size = 16 * 1024;
    ip.no_alloc = true;
    return ggml_init(ip);
}

// A scheduler over a CPU backend; the backend outlives it.
struct CpuSched {
    // A scheduler over the single CPU backend, with room for 64 graph nodes.
    CpuSched() {
        backend = ggml_backend_cpu_init();
        ggml_backend_t list[] = {backend};
        sched = ggml_backend_sched_new(list, nullptr, 1, 64, false, true);
    }
    // Only the backend is freed here. Tests declare CpuSched before the session, so the session
    // and its scheduler are destroyed first.
    ~CpuSched() { ggml_backend_free(backend); }
    ggml_backend_t backend = nullptr;
    ggml_backend_sched_t sched = nullptr;  // handed to a session, which frees it
};

// Each field is set away from its default. Strings of 40 characters go past the small-string
// buffer, so they hold heap memory.
void fill(talvo_session& s) {
    talvo::TokenEntry tok;
    tok.piece = std::string(40, 't');
    s.tokens.push_back(tok);
    s.words.push_back({std::string(40, 'w'), 1, 2, 0, 0, 1});
    talvo::SegmentEntry seg;
    seg.text = "segment";
    s.segments.push_back(seg);
    s.speaker_segments.push_back({0, 80, 1, 0.5f});
    s.text = "text";
    s.raw_text = "raw";
    s.language = "en";
    s.returned_timestamps = 3;
    s.has_result = 1;
    s.batch_results.emplace_back();
    s.hit_limit = 1;
    s.repetition = 1;
    s.stream_state = 1;
    s.owns_model = 1;
    s.n_ctx = 512;
    s.kv_type = 2;
    s.mel_us = 10;
    s.encode_us = 20;
    s.decode_us = 30;
    s.aborted = 1;
    s.stream.revision = 4;
    s.stream.stable_segments = 1;
    s.stream.stable_words = 2;
    s.stream.stable_tokens = 3;
    s.stream.received_us = 1000;
    s.stream.decoded_us = 900;
    s.stream.stable_history = 1;
    s.committed_text = "committed";
    s.pending_text = "pending";
    s.pending_pieces = {"a", "b"};
    s.committed_us = 77;
}

TEST(SessionBase, ResetResultClearsExactlyTheResult) {
    talvo_session s;
    fill(s);
    talvo::reset_result(&s);

    EXPECT_TRUE(s.tokens.empty());
    EXPECT_TRUE(s.words.empty());
    EXPECT_TRUE(s.segments.empty());
    EXPECT_TRUE(s.speaker_segments.empty());
    EXPECT_TRUE(s.text.empty());
    EXPECT_TRUE(s.raw_text.empty());
    EXPECT_TRUE(s.language.empty());
    EXPECT_EQ(s.returned_timestamps, 0);
    EXPECT_EQ(s.has_result, 0);
    EXPECT_EQ(s.stream.revision, 0);
    EXPECT_EQ(s.stream.stable_segments, 0);
    EXPECT_EQ(s.stream.stable_words, 0);
    EXPECT_EQ(s.stream.stable_tokens, 0);
    EXPECT_EQ(s.stream.received_us, 0);
    EXPECT_EQ(s.stream.decoded_us, 0);
    EXPECT_EQ(s.stream.stable_history, 0);
    EXPECT_TRUE(s.committed_text.empty());
    EXPECT_TRUE(s.pending_text.empty());
    EXPECT_TRUE(s.pending_pieces.empty());
    EXPECT_EQ(s.committed_us, 0);

    // Left alone: batch results, the limit flags, the stream flag and the rest.
    EXPECT_EQ(s.batch_results.size(), 1u);
    EXPECT_EQ(s.hit_limit, 1);
    EXPECT_EQ(s.repetition, 1);
    EXPECT_EQ(s.stream_state, 1);
    EXPECT_EQ(s.owns_model, 1);
    EXPECT_EQ(s.n_ctx, 512);
    EXPECT_EQ(s.kv_type, 2);
    EXPECT_EQ(s.mel_us, 10);
    EXPECT_EQ(s.encode_us, 20);
    EXPECT_EQ(s.decode_us, 30);
    EXPECT_EQ(s.aborted, 1);

    // A null session is accepted and nothing happens.
    talvo::reset_result(nullptr);
}

TEST(SessionBase, EndRunWithoutSchedulerOnlyCallsAfterRun) {
    CountingSession s;
    // With no scheduler or context attached, end_run still calls the hook exactly once.
    talvo::end_run(&s);
    EXPECT_EQ(s.after_runs, 1);
    EXPECT_EQ(s.sched, nullptr);
    EXPECT_EQ(s.graph_ctx, nullptr);
    talvo::end_run(nullptr);
}

TEST(SessionBase, EndRunReleasesComputeBeforeAfterRun) {
    CpuSched cpu;
    ASSERT_NE(cpu.sched, nullptr);
    CountingSession s;
    s.sched = cpu.sched;
    s.graph_ctx = make_graph_ctx();
    ASSERT_NE(s.graph_ctx, nullptr);
    talvo::end_run(&s);
    EXPECT_EQ(s.after_runs, 1);
    EXPECT_EQ(s.sched, nullptr);
    EXPECT_EQ(s.graph_ctx, nullptr);
    EXPECT_EQ(s.sched_at_after_run, nullptr);  // released before the hook ran
    EXPECT_EQ(s.ctx_at_after_run, nullptr);
}

TEST(SessionBase, DestroyedThroughTheBaseWithComputeLeftOver) {
    CpuSched cpu;
    int destroyed = 0;
    auto* s = new CountingSession();
    s->destroyed = &destroyed;
    fill(*s);
    s->sched = cpu.sched;
    s->graph_ctx = make_graph_ctx();
    // Deleting through a SessionCore pointer requires a virtual destructor in the base.
    talvo::SessionCore* base = s;
    delete base;  // the leak checker sees anything left behind
    EXPECT_EQ(destroyed, 1);
}

TEST(SessionBase, RoleSessionsStartEmpty) {
    talvo_vad_session vad;
    EXPECT_TRUE(vad.carry.empty());
    EXPECT_EQ(vad.windows_fed, 0);
    EXPECT_EQ(vad.reset_pending, 0);
    EXPECT_TRUE(vad.probs.empty());
    EXPECT_EQ(vad.stream_position, 0);
    EXPECT_TRUE(vad.segments.empty());

    // Held as SessionCore pointers, so their destruction also goes through the base.
    std::unique_ptr<talvo::SessionCore> langid(new talvo_langid_session());
    std::unique_ptr<talvo::SessionCore> diarize(new talvo_diarize_session());
    EXPECT_EQ(langid->model, nullptr);
    EXPECT_EQ(diarize->sched, nullptr);

    talvo_session s;
    EXPECT_EQ(s.model, nullptr);
    EXPECT_EQ(s.abort_callback, nullptr);
    EXPECT_EQ(s.owns_model, 0);
    EXPECT_EQ(s.hit_limit, 0);
    EXPECT_EQ(s.stream_state, 0);

    talvo::TokenEntry tok;
    // A token's word index defaults to -1, and a speaker segment's score defaults to NaN.
    EXPECT_EQ(tok.word, -1);
    talvo::SpeakerSegmentEntry sp;
    EXPECT_TRUE(std::isnan(sp.score));
    talvo::BatchResult br;
    EXPECT_EQ(br.status, TALVO_STATUS_OK);
    EXPECT_EQ(br.has_result, 0);
}

}  // namespace
