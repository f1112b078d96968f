// parakeet buffered streaming: the PKBS extension check, the window geometry
// (pure and on a model), exact decodes of a constant-encoder model, feed-split
// invariance, the encoder window against a naive reference, aborts, failures
// and stream_reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "arch.h"
#include "arch/parakeet/inputs.h"
#include "arch/parakeet/model.h"
#include "arch/parakeet/stream.h"
#include "arch/parakeet/stream_buffered.h"
#include "support/env_guard.h"
#include "support/graph_harness.h"
#include "support/log_capture.h"
#include "support/parakeet_fixtures.h"
#include "support/parakeet_reference.h"
#include "support/temp_dir.h"
#include "support/tiny_parakeet.h"
#include "talvo.h"

namespace talvo::parakeet {
namespace {

using test::EnvGuard;
using test::LoadedParakeet;
using test::LogCapture;
using test::TempDir;
using test::TinyParakeet;
using test::ref::Array;

// At 16 kHz, 1280 samples are 80 ms, the unit that the PKBS millisecond fields must be multiples
// of.
constexpr int64_t kSpf = 1280;  // samples per encoder frame: 8 x 160

// Takes the model by value and returns it with the limited chunked style and the allowed L, C and
// R lists, all counted in encoder frames.
TinyParakeet with_menu(TinyParakeet m, std::vector<int32_t> left, std::vector<int32_t> chunk,
                       std::vector<int32_t> right) {
    m.style = "chunked_limited_with_rc";
    m.chunk_left = std::move(left);
    m.chunk_chunk = std::move(chunk);
    m.chunk_right = std::move(right);
    return m;
}

// The constant-encoder RNN-T model: every decoded frame emits token 1 ten times.
TinyParakeet constant_rnnt(std::vector<int32_t> left = {4}, std::vector<int32_t> chunk = {2},
                           std::vector<int32_t> right = {1}) {
    // The default menu offers only L = 4, C = 2 and R = 1, so a stream without an extension uses
    // these windows.
    return with_menu(test::constant_encoder_model("rnnt"), std::move(left), std::move(chunk),
                     std::move(right));
}

// Builds a complete PKBS record for the given millisecond values. Tests can then overwrite
// struct_size and kind to build bad records.
talvo_parakeet_buffered_ext pkbs(int32_t left_ms, int32_t chunk_ms, int32_t right_ms) {
    talvo_parakeet_buffered_ext e{};
    e.struct_size = sizeof e;
    e.kind = TALVO_EXT_PARAKEET_BUFFERED;
    e.left_ms = left_ms;
    e.chunk_ms = chunk_ms;
    e.right_ms = right_ms;
    return e;
}

// Begins a stream with no run params; only the extension slot is set.
talvo_status begin(LoadedParakeet& lp, const void* ext = nullptr) {
    talvo_stream_params sp;
    sp.extension = ext;
    return stream_begin(lp.session, nullptr, &sp);
}

// Feeds the n samples that start at offset from. The update is optional.
talvo_status feed(LoadedParakeet& lp, const std::vector<float>& pcm, size_t from, size_t n,
                  talvo_stream_update* up = nullptr) {
    return stream_feed(lp.session, pcm.data() + from, static_cast<int>(n), up);
}

// ---- PKBS extension -------------------------------------------------------------

struct PkbsCase {
    const char* name;
    bool has_ext;
    uint64_t size;
    uint32_t kind;
    int32_t left_ms, chunk_ms, right_ms;
    talvo_status status;
    // L, C and R are counted in encoder frames, after the check has turned milliseconds into
    // frames.
    int32_t L, C, R;      // outputs, untouched (-7) on failure
    const char* message;  // exact log line, or "" for none
};

// Each row runs through check_pkbs, stream_check and stream_begin on a model with the menu L = {2,
// 4}, C = {0, 1, 4}, R = {0, 1}.
TEST(ParakeetStreamBuffered, CheckPkbsTable) {
    const char* invalid_fmt =
        "parakeet buffered: requested (L, C, R)_ms = (%d, %d, %d) is invalid. Use -1 on any "
        "field to select the model default; otherwise the value must be 0 or a positive exact "
        "multiple of the 80 ms encoder frame.";
    auto invalid = [&](int l, int c, int r) {
        char buf[512];
        std::snprintf(buf, sizeof buf, invalid_fmt, l, c, r);
        return std::string(buf);
    };
    // The invalid-value message repeats the requested milliseconds as given, so each failing row
    // builds its own expected text.
    const std::string invalid_chunk = invalid(-1, 100, -1);
    const std::string invalid_left = invalid(-2, -1, -1);
    // Here -1 resolves to the defaults (4, 4, 1). Explicit 160, 80 and 0 ms become 2, 1 and 0
    // frames, and a 48-byte record is accepted. The 100 ms chunk is not a multiple of 80, -2 is
    // below -1, and 160 ms is C = 2, which the menu lacks. A zero chunk fails with no log line.
    // Sizes of 24 and 12 bytes are too small, and the PKST kind is refused.
    const std::vector<PkbsCase> cases = {
        {"no_extension", false, 32, 0, 0, 0, 0, TALVO_STATUS_OK, 4, 4, 1, ""},
        {"all_default", true, 32, TALVO_EXT_PARAKEET_BUFFERED, -1, -1, -1, TALVO_STATUS_OK, 4, 4, 1,
         ""},
        {"explicit", true, 32, TALVO_EXT_PARAKEET_BUFFERED, 160, 80, 0, TALVO_STATUS_OK, 2, 1, 0,
         ""},
        {"larger_record", true, 48, TALVO_EXT_PARAKEET_BUFFERED, 320, -1, 80, TALVO_STATUS_OK, 4, 4,
         1, ""},
        {"chunk_not_a_multiple", true, 32, TALVO_EXT_PARAKEET_BUFFERED, -1, 100, -1,
         TALVO_STATUS_INVALID_ARGUMENT, -7, -7, -7, invalid_chunk.c_str()},
        {"below_minus_one", true, 32, TALVO_EXT_PARAKEET_BUFFERED, -2, -1, -1,
         TALVO_STATUS_INVALID_ARGUMENT, -7, -7, -7, invalid_left.c_str()},
        {"not_in_menu", true, 32, TALVO_EXT_PARAKEET_BUFFERED, -1, 160, -1,
         TALVO_STATUS_INVALID_ARGUMENT, -7, -7, -7,
         "parakeet buffered: requested (L, C, R) = (4, 2, 1) encoder frames not in model menu. "
         "Allowed L=2,4, C=0,1,4, R=0,1,"},
        {"zero_chunk_silently", true, 32, TALVO_EXT_PARAKEET_BUFFERED, -1, 0, -1,
         TALVO_STATUS_INVALID_ARGUMENT, -7, -7, -7, ""},
        {"size_24", true, 24, TALVO_EXT_PARAKEET_BUFFERED, -1, -1, -1, TALVO_STATUS_BAD_STRUCT_SIZE,
         -7, -7, -7, ""},
        {"size_12", true, 12, TALVO_EXT_PARAKEET_BUFFERED, -1, -1, -1, TALVO_STATUS_BAD_STRUCT_SIZE,
         -7, -7, -7, ""},
        {"pkst_kind", true, 32, TALVO_EXT_PARAKEET_STREAM, -1, -1, -1,
         TALVO_STATUS_INVALID_ARGUMENT, -7, -7, -7, ""},
    };
    TempDir dir;
    LoadedParakeet lp;
    ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(
        with_menu(constant_rnnt(), {2, 4}, {0, 1, 4}, {0, 1}), dir, lp));
    for (const PkbsCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Room for the larger record; only the declared size is meant to be read.
        unsigned char record[48] = {};
        talvo_parakeet_buffered_ext e = pkbs(c.left_ms, c.chunk_ms, c.right_ms);
        e.struct_size = c.size;
        e.kind = c.kind;
        std::memcpy(record, &e, sizeof e);
        talvo_stream_params sp;
        sp.extension = c.has_ext ? record : nullptr;
        LogCapture log;
        // The -7 sentinels show whether check_pkbs wrote its outputs. On failure they must stay
        // -7.
        int32_t L = -7, C = -7, R = -7;
        EXPECT_EQ(check_pkbs(lp.pm(), &sp, L, C, R), c.status);
        EXPECT_EQ(L, c.L);
        EXPECT_EQ(C, c.C);
        EXPECT_EQ(R, c.R);
        const std::vector<test::LogLine> lines = log.lines();
        // An empty expected message means no log line at all, not just no error line.
        if (c.message[0] == '\0') {
            EXPECT_TRUE(lines.empty()) << log.dump();
        } else {
            ASSERT_EQ(lines.size(), 1u) << log.dump();
            EXPECT_EQ(lines[0].level, TALVO_LOG_ERROR);
            EXPECT_EQ(lines[0].text, c.message);
        }
        // The entry answers the same, and a refused begin leaves no stream.
        log.clear();
        EXPECT_EQ(stream_check(lp.session, nullptr, &sp), c.status);
        EXPECT_EQ(begin(lp, sp.extension), c.status);
        EXPECT_EQ(lp.pk().streaming.begun, c.status == TALVO_STATUS_OK);
        // Window sizes are kept in samples: the explicit row's C = 1 and R = 0 give 1280 and 0.
        if (c.status == TALVO_STATUS_OK) {
            EXPECT_EQ(lp.pk().streaming.C_samples, c.C * kSpf);
            EXPECT_EQ(lp.pk().streaming.R_samples, c.R * kSpf);
        }
    }
}

// The buffered record is accepted only in the stream slot, and the PKST kind is not accepted
// there.
TEST(ParakeetStreamBuffered, AcceptsOnlyPkbsInTheStreamSlot) {
    TempDir dir;
    LoadedParakeet lp;
    ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(constant_rnnt(), dir, lp));
    EXPECT_TRUE(accepts_ext_kind(lp.model, TALVO_EXT_SLOT_STREAM, TALVO_EXT_PARAKEET_BUFFERED));
    EXPECT_FALSE(accepts_ext_kind(lp.model, TALVO_EXT_SLOT_STREAM, TALVO_EXT_PARAKEET_STREAM));
    EXPECT_FALSE(accepts_ext_kind(lp.model, TALVO_EXT_SLOT_RUN, TALVO_EXT_PARAKEET_BUFFERED));
    EXPECT_FALSE(accepts_ext_kind(lp.model, TALVO_EXT_SLOT_DIARIZE, TALVO_EXT_PARAKEET_BUFFERED));
}

// ---- window geometry -------------------------------------------------------------

TEST(ParakeetStreamBuffered, WindowGeometry) {
    // L = 4, C = 2, R = 1 encoder frames of 1280 samples.
    const int64_t Ls = 4 * kSpf, Cs = 2 * kSpf, Rs = 1 * kSpf;
    // need is what buffered_need must return before a regular window. extra is the number of
    // samples added to a final window, and the last five fields are the expected window and cursor
    // after the step.
    struct Step {
        int64_t need;  // for a regular window; the final one takes `n_new`
        bool final_window;
        int64_t n_new, extra;
        int64_t begin, total, left, centre, carry;
    };
    // The first window needs C + R = 3840 samples and later ones need C = 2560. Totals grow by one
    // centre per window until the left context reaches L = 5120. From then on the 8960-sample
    // window slides: the fourth ends at 11520, so it begins at 11520 - 8960 = 2560.
    const std::vector<Step> four = {
        {3840, false, 3840, 0, 0, 3840, 0, 2560, 1280},
        {2560, false, 2560, 0, 0, 6400, 2560, 2560, 1280},
        {2560, false, 2560, 0, 0, 8960, 5120, 2560, 1280},
        {2560, false, 2560, 0, 2560, 8960, 5120, 2560, 1280},
    };
    // Copies the list and adds a final step, so each scenario shares the four regular windows.
    auto then = [](std::vector<Step> v, const Step& last) {
        v.push_back(last);
        return v;
    };
    const std::vector<std::pair<const char*, std::vector<Step>>> scenarios = {
        // Finish exactly on a boundary: the pending right context plus R zeros.
        {"boundary", then(four, {0, true, 0, 1280, 2560, 10240, 7680, 2560, 0})},
        // 2000 more samples: the left context gives way so the window stays L + C + R.
        {"partial_chunk", then(four, {0, true, 2000, 1280, 4560, 10240, 5680, 4560, 0})},
        {"after_one_window", {four[0], {0, true, 1000, 1280, 0, 6120, 2560, 3560, 0}}},
        {"shorter_than_a_window", {{0, true, 3000, 1280, 0, 4280, 0, 4280, 0}}},
    };
    for (const auto& [name, steps] : scenarios) {
        BufferedCursor cur;
        bool done = false;
        for (size_t i = 0; i < steps.size(); ++i) {
            const Step& s = steps[i];
            SCOPED_TRACE(std::string(name) + " " + std::to_string(i));
            if (!s.final_window) {
                // The first window needs C + R and every later one needs only C, because the
                // previous window's right context is carried.
                EXPECT_EQ(buffered_need(Cs, Rs, done), s.need);
            }
            const BufferedWindow w =
                buffered_window_step(cur, Ls, Cs, Rs, s.n_new, s.final_window, s.extra);
            EXPECT_EQ(w.begin, s.begin);
            EXPECT_EQ(w.total, s.total);
            EXPECT_EQ(cur.left_ctx, s.left);
            EXPECT_EQ(cur.centre_len, s.centre);
            EXPECT_EQ(cur.carry, s.carry);
            // The test moves window_pos by the samples each window consumed, because the next step
            // works out its begin from it.
            cur.window_pos += s.n_new;
            done = true;
        }
    }
}

// first is left divided by samples per frame. A regular window decodes at most centre / 1280
// frames, and a final window decodes every frame after the left context. Both counts are cut to
// the T frames present and never go below zero, while first is not cut to T.
TEST(ParakeetStreamBuffered, DecodeSpan) {
    struct Case {
        int64_t left, centre, T;
        bool final_window;
        int64_t first, count;
    };
    const std::vector<Case> cases = {
        {0, 2560, 4, false, 0, 2},     // first window: the centre only
        {2560, 2560, 6, false, 2, 2},  // after two frames of left context
        {0, 2560, 1, false, 0, 1},     // fewer frames than the centre
        {7680, 2560, 9, true, 6, 3},   // final: everything after the left context
        {5120, 2560, 4, false, 4, 0},  // left context covers the window
        {5120, 2560, 3, true, 4, 0},
    };
    for (const Case& c : cases) {
        const BufferedDecodeSpan d =
            buffered_decode_span(c.left, c.centre, kSpf, c.T, c.final_window);
        EXPECT_EQ(d.first, c.first) << c.left << " " << c.T;
        EXPECT_EQ(d.count, c.count) << c.left << " " << c.T;
    }
}

// ---- streams on the constant-encoder model ----------------------------------------

TEST(ParakeetStreamBuffered, ConstantEncoderWindowsAndTokens) {
    TempDir dir;
    LoadedParakeet lp;
    ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(constant_rnnt(), dir, lp));
    const StreamState& st = lp.pk().streaming;
    ASSERT_EQ(begin(lp), TALVO_STATUS_OK);
    const std::vector<float> pcm = test::pcm_noise(11520, 5);
    struct Step {
        size_t n;
        int32_t windows;
        int64_t left, frames, decoded_ms;
        uint8_t changed;
    };
    // One sample short of C + R nothing runs, and the next sample starts the first window. After
    // the 2559-sample step the buffer holds 8959 of the 8960 samples the third window needs, so
    // changed stays 0. Here audio_ms is fed samples divided by 16, e.g. 3840 gives 240.
    const std::vector<Step> steps = {
        {3839, 0, 0, 0, 0, 0},       // one sample short of C + R
        {1, 1, 0, 2, 160, 1},        // [0, 3840): decodes the centre's 2 frames
        {2560, 2, 2560, 4, 320, 1},  // 2 frames of left context
        {2559, 2, 2560, 4, 320, 0},  //
        {1, 3, 5120, 6, 480, 1},     // 4 frames
        {2560, 4, 5120, 8, 640, 1},  // capped at L
    };
    size_t fed = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(fed);
        talvo_stream_update up;
        ASSERT_EQ(feed(lp, pcm, fed, s.n, &up), TALVO_STATUS_OK);
        fed += s.n;
        EXPECT_EQ(st.window_counter, s.windows);
        EXPECT_EQ(st.left_ctx, s.left);
        EXPECT_EQ(st.decoded_frames, s.frames);
        EXPECT_EQ(st.entries.size(), static_cast<size_t>(10 * s.frames));
        EXPECT_EQ(st.audio.size(), fed);  // never trimmed
        EXPECT_EQ(up.changed, s.changed);
        EXPECT_EQ(up.audio_ms, static_cast<int64_t>(fed) / 16);
        EXPECT_EQ(up.decoded_ms, s.decoded_ms);
        EXPECT_EQ(up.latency_ms, up.audio_ms - up.decoded_ms);
    }
    // One frame of right context is still waiting for its window.
    EXPECT_EQ(st.carry, kSpf);

    // The last feed ended on a window boundary; finish still decodes the
    // pending right context: window [2560, 12800) of 9 frames, 6 of them left.
    talvo_stream_update up;
    ASSERT_EQ(stream_finish(lp.session, &up), TALVO_STATUS_OK);
    EXPECT_EQ(st.window_counter, 5);
    EXPECT_EQ(st.carry, 0);
    EXPECT_EQ(st.window_pos, 11520);
    // Finish adds 3 frames, after 6 frames of left context in a 9-frame window, to the 8 already
    // decoded. That makes 11 frames or 110 entries, while window_pos counts only real samples and
    // not the padded zeros.
    EXPECT_EQ(st.decoded_frames, 11);
    ASSERT_EQ(st.entries.size(), 110u);
    for (size_t i = 0; i < st.entries.size(); ++i) {
        EXPECT_EQ(st.entries[i].token, test::kParakeetThe);
        EXPECT_EQ(st.entries[i].frame, static_cast<int32_t>(i / 10));
    }
    EXPECT_EQ(up.changed, 1);
    EXPECT_EQ(up.audio_ms, 720);
    EXPECT_EQ(up.decoded_ms, 720);
    EXPECT_EQ(up.latency_ms, 0);

    // Token times never pass the audio received.
    const ParakeetSession& s = lp.pk();
    ASSERT_EQ(s.tokens.size(), 110u);
    for (size_t i = 0; i < s.tokens.size(); ++i) {
        const int64_t f = static_cast<int64_t>(i / 10);
        // Frames 9 and 10 lie past the 720 ms received, so their times are clamped. Frame 10 gets
        // t0 = min(800, 720) and t1 = min(880, 720), both 720.
        EXPECT_EQ(s.tokens[i].t1_ms, std::min<int64_t>(80 * (f + 1), 720));
        EXPECT_EQ(s.tokens[i].t0_ms, std::min<int64_t>(80 * f, 720));
    }
}

// After one window, reset drops the buffered audio but keeps the window cursor, the decoder state
// and the decoded entries.
TEST(ParakeetStreamBuffered, ResetKeepsWindowCursorAndDecoder) {
    TempDir dir;
    LoadedParakeet lp;
    ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(constant_rnnt(), dir, lp));
    const StreamState& st = lp.pk().streaming;
    ASSERT_EQ(begin(lp), TALVO_STATUS_OK);
    const std::vector<float> pcm = test::pcm_noise(8000, 9);
    ASSERT_EQ(feed(lp, pcm, 0, 3840), TALVO_STATUS_OK);
    ASSERT_EQ(st.window_counter, 1);
    // A copy of the state before the reset, for the field-by-field comparison.
    const StreamState kept = st;

    stream_reset(lp.session);
    EXPECT_TRUE(st.audio.empty());
    EXPECT_EQ(st.fed_samples, 0);
    EXPECT_EQ(st.window_pos, kept.window_pos);
    EXPECT_EQ(st.left_ctx, kept.left_ctx);
    EXPECT_EQ(st.centre_len, kept.centre_len);
    EXPECT_EQ(st.carry, kept.carry);
    EXPECT_EQ(st.decoded_frames, kept.decoded_frames);
    EXPECT_EQ(st.last_token, kept.last_token);
    EXPECT_EQ(st.lstm.h, kept.lstm.h);
    EXPECT_EQ(st.lstm.c, kept.lstm.c);
    EXPECT_EQ(st.entries.size(), kept.entries.size());

    // The next window again starts at window_pos of the new buffer.
    ASSERT_EQ(feed(lp, pcm, 0, 6399), TALVO_STATUS_OK);
    EXPECT_EQ(st.window_counter, 1);
    ASSERT_EQ(feed(lp, pcm, 6399, 1), TALVO_STATUS_OK);
    EXPECT_EQ(st.window_counter, 2);
    EXPECT_EQ(st.window_pos, 6400);
    EXPECT_EQ(st.decoded_frames, 4);
    EXPECT_EQ(st.entries.size(), 40u);
}

// Where the abort callback turns true decides whether the stream moved.
TEST(ParakeetStreamBuffered, AbortsNeverFailTheStream) {
    struct Case {
        int abort_call;  // 1: the entry, 2: the feed, 3: the window, 4: after the window
        int32_t windows;
    };
    // Only an abort after the window leaves one window counted with one frame carried. Earlier
    // aborts leave no window, and an abort at the entry also leaves the audio unbuffered.
    const std::vector<Case> cases = {{1, 0}, {2, 0}, {3, 0}, {4, 1}};
    TempDir dir;
    LoadedParakeet lp;
    ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(constant_rnnt(), dir, lp));
    ParakeetSession& s = lp.pk();
    const StreamState& st = s.streaming;
    const std::vector<float> pcm = test::pcm_noise(6400, 11);
    struct Counter {
        int calls = 0;
        int abort_at = 0;
    } counter;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.abort_call);
        ASSERT_EQ(begin(lp), TALVO_STATUS_OK);
        // The counter starts again for each case. The user-data pointer refers to this local
        // struct, which outlives the loop.
        counter = Counter{0, c.abort_call};
        s.abort_user_data = &counter;
        s.abort_callback = [](void* user) {
            auto* k = static_cast<Counter*>(user);
            return ++k->calls == k->abort_at;
        };
        // The flag is cleared so that the 1 checked below comes from this feed.
        s.aborted = 0;
        EXPECT_EQ(feed(lp, pcm, 0, 3840), TALVO_STATUS_ABORTED);
        EXPECT_EQ(s.aborted, 1);
        EXPECT_EQ(st.failed, TALVO_STATUS_OK);
        EXPECT_EQ(st.audio.size(), c.abort_call == 1 ? 0u : 3840u);
        EXPECT_EQ(st.window_counter, c.windows);
        EXPECT_EQ(st.left_ctx, 0);
        EXPECT_EQ(st.carry, c.windows == 0 ? 0 : kSpf);
        // The stream goes on as if nothing had happened.
        const size_t have = st.audio.size();
        // Feeding the rest of the 6400 samples in every case reaches the same two windows, 4
        // frames and 40 tokens.
        ASSERT_EQ(feed(lp, pcm, have, pcm.size() - have), TALVO_STATUS_OK);
        EXPECT_EQ(st.window_counter, 2);
        EXPECT_EQ(st.decoded_frames, 4);
        EXPECT_EQ(st.entries.size(), 40u);
        EXPECT_EQ(lp.pk().tokens.size(), 40u);
        // Without the callback, the next case's begin runs with no abort pending.
        s.abort_callback = nullptr;
    }
}

TEST(ParakeetStreamBuffered, FailedWindowFailsTheStreamUntilBegin) {
    TempDir dir;
    LoadedParakeet lp;
    // With L = 0, C = 1 and R = 0, each window is one 1280-sample frame, so a single sample never
    // fills a regular window.
    ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(constant_rnnt({0}, {1}, {0}), dir, lp));
    const StreamState& st = lp.pk().streaming;
    const std::vector<float> pcm = test::pcm_noise(1280, 13);
    ASSERT_EQ(begin(lp), TALVO_STATUS_OK);
    ASSERT_EQ(feed(lp, pcm, 0, 1), TALVO_STATUS_OK);
    {
        // A one-sample final window is too short for the front end.
        LogCapture log;
        EXPECT_EQ(stream_finish(lp.session, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(log.contains("parakeet buffered: MelFrontend::compute failed (" +
                                 std::string(talvo_status_string(TALVO_STATUS_INVALID_ARGUMENT)) +
                                 ")"))
            << log.dump();
    }
    EXPECT_EQ(st.failed, TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(st.window_pos, 0);
    EXPECT_EQ(st.centre_len, 1);  // the geometry had moved

    // Later calls keep answering the failure and decode nothing.
    EXPECT_EQ(feed(lp, pcm, 0, 1280), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(stream_finish(lp.session, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(st.window_counter, 0);
    EXPECT_TRUE(st.entries.empty());

    // A new begin clears the failure, and a full 1280-sample frame then decodes one window of ten
    // entries.
    ASSERT_EQ(begin(lp), TALVO_STATUS_OK);
    EXPECT_EQ(st.failed, TALVO_STATUS_OK);
    ASSERT_EQ(feed(lp, pcm, 0, 1280), TALVO_STATUS_OK);
    EXPECT_EQ(st.window_counter, 1);
    EXPECT_EQ(st.entries.size(), 10u);
}

// The language is not checked at begin. The unknown language surfaces only when the first window
// runs, and it fails the stream.
TEST(ParakeetStreamBuffered, UnknownPromptLanguageFailsTheWindow) {
    TempDir dir;
    TinyParakeet m = constant_rnnt();
    m.num_prompts = 2;
    LoadedParakeet lp;
    ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(m, dir, lp));
    talvo_run_params rp;
    talvo_run_params_init(&rp);
    rp.language = "xx-XX";
    talvo_stream_params sp;
    ASSERT_EQ(stream_begin(lp.session, &rp, &sp), TALVO_STATUS_OK);
    const std::vector<float> pcm = test::pcm_noise(3840, 17);
    LogCapture log;
    EXPECT_EQ(feed(lp, pcm, 0, 3840), TALVO_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.contains("parakeet buffered: language \"xx-XX\" not in prompt dictionary"))
        << log.dump();
    EXPECT_EQ(lp.pk().streaming.failed, TALVO_STATUS_UNSUPPORTED_LANGUAGE);

    // With a language that the tiny model's prompt dictionary holds, a new begin clears the
    // failure and the same 3840 samples decode one window.
    rp.language = "de-DE";
    ASSERT_EQ(stream_begin(lp.session, &rp, &sp), TALVO_STATUS_OK);
    ASSERT_EQ(feed(lp, pcm, 0, 3840), TALVO_STATUS_OK);
    EXPECT_EQ(lp.pk().streaming.window_counter, 1);
}

// ---- random-weight models ---------------------------------------------------------

TinyParakeet random_rnnt() {
    // An RNN-T head with the menu L = {2, 4}, C = {1, 2}, R = {0, 1}, two encoder layers and no
    // normalization or pre-emphasis.
    TinyParakeet m = with_menu(TinyParakeet{}, {2, 4}, {1, 2}, {0, 1});
    m.head = "rnnt";
    m.normalize = "none";
    m.pre_emphasis = 0.0f;
    m.n_layers = 2;
    m.scale = 0.3f;
    return m;
}

TEST(ParakeetStreamBuffered, FeedSplitDoesNotChangeTheResult) {
    TempDir dir;
    LoadedParakeet lp;
    ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(random_rnnt(), dir, lp));
    const StreamState& st = lp.pk().streaming;
    const std::vector<float> pcm = test::pcm_noise(23000, 21);

    struct Outcome {
        std::vector<DecodedToken> fed, finished;
        int64_t window_pos, left_ctx, centre_len, carry, frames;
        int32_t windows;
    };
    // Records the cursor and the entries decoded by the feeds, then finishes and records the final
    // entries.
    auto outcome = [&](std::vector<DecodedToken> fed) {
        Outcome o{std::move(fed), {},       st.window_pos,     st.left_ctx,
                  st.centre_len,  st.carry, st.decoded_frames, st.window_counter};
        EXPECT_EQ(stream_finish(lp.session, nullptr), TALVO_STATUS_OK);
        o.finished = st.entries;
        return o;
    };

    ASSERT_EQ(begin(lp), TALVO_STATUS_OK);
    ASSERT_EQ(feed(lp, pcm, 0, pcm.size()), TALVO_STATUS_OK);
    const Outcome whole = outcome(st.entries);

    ASSERT_EQ(begin(lp), TALVO_STATUS_OK);
    uint32_t x = 12345;
    for (size_t at = 0; at < pcm.size();) {
        x = x * 1664525u + 1013904223u;
        // Chunk sizes come from a fixed LCG in [0, 2999], so zero-sample feeds occur as well and
        // the split is the same on every run.
        const size_t n = std::min<size_t>(pcm.size() - at, (x >> 8) % 3000);
        ASSERT_EQ(feed(lp, pcm, at, n), TALVO_STATUS_OK);
        at += n;
    }
    const Outcome split = outcome(st.entries);

    ASSERT_FALSE(whole.finished.empty());
    EXPECT_EQ(split.window_pos, whole.window_pos);
    EXPECT_EQ(split.left_ctx, whole.left_ctx);
    EXPECT_EQ(split.centre_len, whole.centre_len);
    EXPECT_EQ(split.carry, whole.carry);
    EXPECT_EQ(split.frames, whole.frames);
    EXPECT_EQ(split.windows, whole.windows);
    // Confidences must match exactly, not within a tolerance. Each window must therefore see the
    // same samples in the same order however the audio was split.
    auto same = [](const std::vector<DecodedToken>& a, const std::vector<DecodedToken>& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (a[i].token != b[i].token || a[i].frame != b[i].frame ||
                a[i].duration != b[i].duration || a[i].confidence != b[i].confidence) {
                return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(same(split.fed, whole.fed));
    EXPECT_TRUE(same(split.finished, whole.finished));
}

// The window encoder equals a naive encoder with the window mask, padding
// frame included, and stays finite on the explicit-softmax path.
TEST(ParakeetStreamBuffered, WindowEncoderMatchesReference) {
    EnvGuard env("TALVO_NO_FLASH", "1");
    TempDir dir;
    TinyParakeet tm = with_menu(random_rnnt(), {4}, {2}, {1});
    tm.scale = 1.0f;  // attention and positions weigh enough to be checked
    LoadedParakeet lp;
    ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(tm, dir, lp));
    const ParakeetSession& s = lp.pk();
    test::GraphHarness h;
    test::pk::Reference ref(tm, h);
    const std::vector<float> pcm = test::pcm_noise(6400, 23);
    ASSERT_EQ(begin(lp), TALVO_STATUS_OK);

    struct Window {
        size_t from, n;
        int64_t T, valid;
    };
    // [0, 3840): 4 frames, 3 valid; [0, 6400): 6 frames, 5 valid.
    const std::vector<Window> windows = {{0, 3840, 4, 3}, {3840, 2560, 6, 5}};
    for (const Window& w : windows) {
        SCOPED_TRACE(w.from);
        ASSERT_EQ(feed(lp, pcm, w.from, w.n), TALVO_STATUS_OK);
        const int64_t D = tm.d_model, T_mel = static_cast<int64_t>(s.mel.size()) / tm.n_mels;
        ASSERT_EQ(static_cast<int64_t>(s.enc_host.size()), w.T * D);
        for (float v : s.enc_host) ASSERT_TRUE(std::isfinite(v));

        std::vector<float> mask;
        // The mask uses row i, column j at i * T + j, and 0.0 marks a key that the query can see.
        buffered_window_mask(mask, w.T, 4, 2, 1, w.valid);
        const auto visible = [&](int64_t i, int64_t j, int64_t) {
            return mask[static_cast<size_t>(i * w.T + j)] == 0.0f;
        };
        // Only the valid frames get 1 for the convolution; the padding frame stays masked.
        Array conv_mask({w.T, 1, 1, 1});
        for (int64_t t = 0; t < w.valid; ++t) conv_mask.at(t) = 1.0;
        // The reference starts from the engine's mel of the same window and applies the same mask
        // to every layer.
        Array x = ref.pre_encode(Array({T_mel, tm.n_mels, 1, 1}, s.mel));
        for (int il = 0; il < tm.n_layers; ++il) x = ref.layer(il, x, visible, &conv_mask);
        // Unit-scale weights make a wrong position or mask show at the 1e-2 level.
        double worst = 0.0;
        // Only the frames the reference produced are compared, each against the engine element at
        // the same index.
        for (size_t i = 0; i < x.v.size(); ++i) {
            worst = std::max(worst, std::fabs(static_cast<double>(s.enc_host[i]) - x.v[i]));
        }
        EXPECT_LT(worst, 1e-3);
    }
}

}  // namespace
}  // namespace talvo::parakeet
