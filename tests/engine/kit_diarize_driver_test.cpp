// The test kit's DiarizeOps driver against a small fake table.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "arch.h"
#include "ggml.h"
#include "support/diarize_driver.h"
#include "support/log_capture.h"

namespace {

using talvo::DiarizeOutput;
using talvo::DiarizeParams;
using talvo::test::DiarizeDriver;
using talvo::test::DiarizeDriverOptions;
using talvo::test::LogCapture;

// What the fake saw; reset by each test's Fake.
struct Seen {
    // Each counter counts calls to one fake entry point, and the tests compare the counts to see
    // what the driver called and how often.
    int created = 0, destroyed = 0, check_ext = 0, diarize = 0, after_run = 0;
    int graph_made = 0;  // graph contexts the fake had to make (none was kept)
    // The session pointer each diarize call received, so a test can see that one session was
    // reused.
    std::vector<talvo_diarize_session*> sessions;
    // The extension pointer check_ext saw on each call.
    std::vector<const void*> extensions;
    // Makes create_session return null, for the set-up failure test.
    bool make_null = false;
    // Chooses an exception for diarize to throw, to test how the driver maps exceptions to status
    // codes.
    enum { kNone, kRuntime, kBadAlloc } throw_in_diarize = kNone;
};
// The ops entry points are plain functions without a user pointer, so they reach the current
// Fake's record through this pointer. Only one Fake can be live at a time.
Seen* g_seen = nullptr;

struct FakeSession : talvo_diarize_session {
    int64_t samples_so_far = 0;  // state a streaming family carries between calls
    // Counts destruction, so tests can see when the driver freed the session.
    ~FakeSession() override { ++g_seen->destroyed; }
    void after_run() override { ++g_seen->after_run; }
};

int32_t max_speakers(const talvo_model*) { return 3; }

// Counted even when null is returned.
talvo_diarize_session* create_session() {
    ++g_seen->created;
    return g_seen->make_null ? nullptr : new FakeSession();
}

// Refuses a record whose first 32-bit value is above 3.
talvo_status check_ext(const DiarizeParams* p) {
    ++g_seen->check_ext;
    g_seen->extensions.push_back(p->extension);
    // The extension is read as an int32 only when present: 2 passes and 4 is refused.
    if (p->extension != nullptr && *static_cast<const int32_t*>(p->extension) > 3) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    return TALVO_STATUS_OK;
}

// One frame per 1280 samples (rounded up), 3 speakers, each value the stream
// position in samples where the call began.
talvo_status diarize(talvo_diarize_session* session, const float*, int n, const DiarizeParams*,
                     DiarizeOutput* out) {
    ++g_seen->diarize;
    g_seen->sessions.push_back(session);
    // Both throws come before the session's stream position advances.
    if (g_seen->throw_in_diarize == Seen::kRuntime) throw std::runtime_error("boom");
    if (g_seen->throw_in_diarize == Seen::kBadAlloc) throw std::bad_alloc();
    if (session->abort_requested()) return TALVO_STATUS_ABORTED;
    // The context is made on demand. When the driver cleared it after the previous call, it is
    // made again, so graph_made counts how often it was cleared. It holds one tensor's overhead
    // with no_alloc set.
    if (session->graph_ctx == nullptr) {
        ggml_init_params params = {ggml_tensor_overhead(), nullptr, true};
        session->graph_ctx = ggml_init(params);
        ++g_seen->graph_made;
    }
    auto* s = static_cast<FakeSession*>(session);
    // Rounds up: 1600 samples gives (1600 + 1279) / 1280 = 2 frames, 700 gives 1, and 0 gives 0.
    out->frames = (n + 1279) / 1280;
    out->speakers = 3;
    out->frame_ms = 80.0;
    // Every value is the position before this call, and the position then advances by n.
    out->probs.assign(size_t(out->frames) * 3, static_cast<float>(s->samples_so_far));
    s->samples_so_far += n;
    return TALVO_STATUS_OK;
}

// Bundles the record, the ops table, the descriptor and the model, wiring model to table to ops
// and installing g_seen.
struct Fake {
    Seen seen;
    talvo::DiarizeOps ops{max_speakers, create_session, check_ext, diarize};
    talvo::ArchDescriptor table{};
    talvo_model model;
    Fake() {
        g_seen = &seen;
        table.name = "fake_diarizer";
        table.diarize_ops = &ops;
        model.descriptor = &table;
        // The diarize role is what lets the driver accept the model.
        model.roles = TALVO_ROLE_DIARIZE;
    }
    // Clears the global so nothing points at the destroyed record.
    ~Fake() { g_seen = nullptr; }
};

TEST(KitDiarizeDriver, StreamingCallerKeepsOneSessionAcrossCalls) {
    Fake f;
    {
        // Only n_threads is set; the test then checks that the session was given it and the model.
        DiarizeDriver drv(&f.model, {.n_threads = 3});
        ASSERT_EQ(drv.status(), TALVO_STATUS_OK);
        EXPECT_EQ(drv.max_speakers(), 3);
        talvo_diarize_session* s = drv.session();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->model, &f.model);
        EXPECT_EQ(s->n_threads, 3);

        // Ten full 1600-sample chunks and a 700-sample tail make 11 calls: 2 frames each for the
        // full chunks and 1 for the tail.
        const std::vector<float> audio(10 * 1600 + 700, 0.1f);
        std::vector<DiarizeOutput> parts;
        ASSERT_EQ(drv.diarize_chunks(audio, 1600, nullptr, parts), TALVO_STATUS_OK);
        ASSERT_EQ(parts.size(), 11u);
        for (size_t k = 0; k < parts.size(); ++k) {
            EXPECT_EQ(parts[k].frames, k < 10 ? 2 : 1) << k;
            // The session carried the stream position from call to call.
            EXPECT_EQ(parts[k].probs.front(), static_cast<float>(1600 * k)) << k;
        }
        EXPECT_EQ(f.seen.created, 1);
        EXPECT_EQ(f.seen.sessions, std::vector<talvo_diarize_session*>(11, s));
        // Released after every call, as after every run.
        EXPECT_EQ(f.seen.after_run, 11);
        // With 11 after_run calls the context was cleared every time, so diarize rebuilt it on
        // each of the 11 calls.
        EXPECT_EQ(f.seen.graph_made, 11);
        EXPECT_EQ(s->graph_ctx, nullptr);
        EXPECT_EQ(drv.calls(), 11);
        // The session lives as long as the driver, and it is destroyed once the driver leaves
        // scope.
        EXPECT_EQ(f.seen.destroyed, 0);
    }
    EXPECT_EQ(f.seen.destroyed, 1);
}

TEST(KitDiarizeDriver, KeptSchedulerSurvivesBetweenCalls) {
    Fake f;
    // With keep_scheduler set, after_run is never called, so the context made on the first of the
    // 5 calls stays on the session.
    DiarizeDriver drv(&f.model, {.keep_scheduler = true});
    std::vector<DiarizeOutput> parts;
    ASSERT_EQ(drv.diarize_chunks(std::vector<float>(5000, 0.0f), 1000, nullptr, parts),
              TALVO_STATUS_OK);
    EXPECT_EQ(parts.size(), 5u);
    EXPECT_EQ(f.seen.graph_made, 1);
    EXPECT_EQ(f.seen.after_run, 0);
    EXPECT_NE(drv.session()->graph_ctx, nullptr);  // freed with the session
}

TEST(KitDiarizeDriver, ExtensionCheckSamplesAbortAndExceptions) {
    Fake f;
    bool abort_now = false;
    DiarizeDriverOptions o;
    o.abort_callback = [](void* user) { return *static_cast<bool*>(user); };
    o.abort_user_data = &abort_now;
    DiarizeDriver drv(&f.model, o);
    const std::vector<float> audio(2560, 0.0f);
    DiarizeOutput out;
    // A sentinel value that shows whether a refused call wrote any output.
    out.frames = -7;

    const int32_t preset_ok = 2, preset_bad = 4;
    // 2560 samples gives 2 frames.
    EXPECT_EQ(drv.diarize(audio.data(), 2560, &preset_ok, out), TALVO_STATUS_OK);
    EXPECT_EQ(out.frames, 2);
    EXPECT_EQ(f.seen.extensions.back(), &preset_ok);
    out.frames = -7;
    EXPECT_EQ(drv.diarize(audio.data(), 2560, &preset_bad, out), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(f.seen.diarize, 1);  // refused before diarize
    EXPECT_EQ(out.frames, -7);
    EXPECT_EQ(f.seen.after_run, 1);  // no run, no end_run

    // Samples are checked before the family sees them.
    std::vector<float> bad = audio;
    bad[100] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(drv.diarize(bad.data(), 2560, nullptr, out), TALVO_STATUS_INVALID_ARGUMENT);
    bad[100] = std::numeric_limits<float>::infinity();
    EXPECT_EQ(drv.diarize(bad.data(), 2560, nullptr, out), TALVO_STATUS_INVALID_ARGUMENT);
    // A null buffer with a positive count and a negative count are refused the same way as
    // non-finite samples.
    EXPECT_EQ(drv.diarize(nullptr, 10, nullptr, out), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(drv.diarize(audio.data(), -1, nullptr, out), TALVO_STATUS_INVALID_ARGUMENT);
    std::vector<DiarizeOutput> parts;
    EXPECT_EQ(drv.diarize_chunks(audio, 0, nullptr, parts), TALVO_STATUS_INVALID_ARGUMENT);
    // Still 2: none of the refused sample checks reached check_ext.
    EXPECT_EQ(f.seen.check_ext, 2);
    // A null buffer with a count of zero passes the checks, and the fake reports 0 frames.
    EXPECT_EQ(drv.diarize(nullptr, 0, nullptr, out), TALVO_STATUS_OK);  // empty is the family's
    EXPECT_EQ(out.frames, 0);

    abort_now = true;
    EXPECT_EQ(drv.diarize(audio.data(), 2560, nullptr, out), TALVO_STATUS_ABORTED);
    // The session records the abort.
    EXPECT_EQ(drv.session()->aborted, 1);
    abort_now = false;

    LogCapture log;
    f.seen.throw_in_diarize = Seen::kRuntime;
    // A std::runtime_error becomes a backend error, logged with its message.
    EXPECT_EQ(drv.diarize(audio.data(), 2560, nullptr, out), TALVO_STATUS_BACKEND_ERROR);
    EXPECT_TRUE(log.contains("diarize: caught backend exception: boom", TALVO_LOG_ERROR))
        << log.dump();
    f.seen.throw_in_diarize = Seen::kBadAlloc;
    // std::bad_alloc becomes an out-of-memory status.
    EXPECT_EQ(drv.diarize(audio.data(), 2560, nullptr, out), TALVO_STATUS_OUT_OF_MEMORY);
    // A stream stops at the first failure.
    parts.clear();
    EXPECT_EQ(drv.diarize_chunks(audio, 1000, nullptr, parts), TALVO_STATUS_OUT_OF_MEMORY);
    // The 2560 samples make three 1000-sample chunks, but parts ends with one entry, so no chunk
    // after the failing first one was tried.
    EXPECT_EQ(parts.size(), 1u);
    // Every call in this test used the one session made at set-up.
    EXPECT_EQ(f.seen.created, 1);
}

TEST(KitDiarizeDriver, SetUpRefusals) {
    Fake f;
    EXPECT_EQ(DiarizeDriver(nullptr).status(), TALVO_STATUS_INVALID_ARGUMENT);
    f.model.roles = TALVO_ROLE_ASR;
    EXPECT_EQ(DiarizeDriver(&f.model).status(), TALVO_STATUS_ROLE_NOT_SERVED);
    f.model.roles = TALVO_ROLE_DIARIZE;
    f.table.diarize_ops = nullptr;
    EXPECT_EQ(DiarizeDriver(&f.model).status(), TALVO_STATUS_ROLE_NOT_SERVED);
    f.table.diarize_ops = &f.ops;
    // Without check_ext the ops are incomplete, and the driver then refuses every call with the
    // same status and reports -1 speakers.
    f.ops.check_ext = nullptr;
    {
        LogCapture log;
        DiarizeDriver drv(&f.model);
        EXPECT_EQ(drv.status(), TALVO_STATUS_NOT_IMPLEMENTED);
        EXPECT_TRUE(log.contains("diarize: the model's diarization operations are incomplete",
                                 TALVO_LOG_ERROR));
        DiarizeOutput out;
        EXPECT_EQ(drv.diarize(nullptr, 0, nullptr, out), TALVO_STATUS_NOT_IMPLEMENTED);
        EXPECT_EQ(drv.max_speakers(), -1);
    }
    f.ops.check_ext = check_ext;
    f.seen.make_null = true;
    // created stays at 1 because the earlier refusals never reached session creation, and diarize
    // is never called on a null session.
    EXPECT_EQ(DiarizeDriver(&f.model).status(), TALVO_STATUS_BACKEND_ERROR);
    EXPECT_EQ(f.seen.created, 1);
    EXPECT_EQ(f.seen.diarize, 0);
}

}  // namespace
