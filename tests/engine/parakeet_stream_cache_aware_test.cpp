// Cache-aware streaming of "chunked_limited" parakeet models through the
// family's stream entries: extension checks, chunk geometry, chunk timing,
// published results, feed-split invariance, restarts and failures that must
// leave the stream where it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/parakeet/model.h"
#include "arch/parakeet/stream.h"
#include "ggml-backend.h"
#include "support/log_capture.h"
#include "support/parakeet_fixtures.h"
#include "support/temp_dir.h"
#include "support/tiny_parakeet.h"
#include "support/tiny_sortformer.h"
#include "talvo.h"

namespace talvo::parakeet {
namespace {

using test::LoadedParakeet;
using test::LogCapture;
using test::TempDir;
using test::TinyParakeet;

// Samples per mel-frame step. In the tests below, 16000 samples give 101 mel frames and 1000 ms of
// audio, so one hop is 10 ms and n samples give n / 160 + 1 frames.
constexpr int kHop = 160;

// Random-weight RNN-T model, left context 4 and right context 1 encoder frames:
// the first chunk takes 16 mel frames, later chunks 9 cached plus 16 new and
// drop 2 encoder frames. No normalisation or pre-emphasis, so a mel frame does
// not depend on where the audio buffer starts.
TinyParakeet random_model() {
    TinyParakeet m;
    m.head = "rnnt";
    m.style = "chunked_limited";
    m.n_layers = 2;
    m.att_left = 4;
    m.att_right = 1;
    // The menu is read as (left, right) pairs, here (4, 1) and (4, 0). A stream extension may
    // therefore pick right context 1 or 0; any other value is refused.
    m.att_choices = {4, 1, 4, 0};
    m.conv_left = 2;
    m.conv_right = 0;
    m.normalize = "none";
    m.pre_emphasis = 0.0f;
    m.scale = 0.3f;
    return m;
}

// Every encoder frame emits token 1 max_symbols (10) times.
TinyParakeet constant_model() {
    TinyParakeet m = test::constant_encoder_model("rnnt");
    // Gives the constant model the same contexts as random_model, so its chunk sizes match: a
    // first chunk of 16 mel frames, then 16 new frames plus 9 cached ones.
    m.style = "chunked_limited";
    m.att_left = 4;
    m.att_right = 1;
    m.conv_left = 2;
    m.conv_right = 0;
    return m;
}

// Only the extension field of the stream params is set here. A null rp passes no run params to
// stream_begin.
talvo_status begin(LoadedParakeet& lp, const talvo_run_params* rp = nullptr,
                   const void* ext = nullptr) {
    talvo_stream_params sp;
    sp.extension = ext;
    return stream_begin(lp.session, rp, &sp);
}

// up may be null, in which case the feed reports no update record.
talvo_status feed(LoadedParakeet& lp, const float* pcm, int n, talvo_stream_update* up = nullptr) {
    return stream_feed(lp.session, pcm, n, up);
}

talvo_status feed(LoadedParakeet& lp, const std::vector<float>& pcm,
                  talvo_stream_update* up = nullptr) {
    // Narrows the vector length to int; test audio stays far below that limit.
    return feed(lp, pcm.data(), static_cast<int>(pcm.size()), up);
}

// Copies a backend tensor to host memory. It reads ggml_nelements * sizeof(float) bytes, so it
// assumes the tensor holds F32 data.
std::vector<float> read(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// Everything a chunk moves.
struct Snapshot {
    // Per-layer cache contents in a fixed order: last_channel, last_time, last_k, then last_v.
    // Comparing two snapshots therefore also checks which cache holds which data.
    std::vector<std::vector<float>> caches;
    int32_t cache_fill = 0;
    int64_t consumed = 0;
    int64_t dropped = 0;
    int64_t decoded_frames = 0;
    int32_t chunk_counter = 0;
    int32_t last_token = 0;
    bool first_chunk = false;
    // LSTM h states followed by c states, so both halves of the decoder state are compared.
    std::vector<std::vector<float>> lstm;
    std::vector<DecodedToken> entries;
};

Snapshot snap(const ParakeetSession& s) {
    const StreamState& st = s.streaming;
    Snapshot out;
    // The list order fixes where each cache lands in out.caches; two snapshots can only be
    // compared if both are built by this same loop.
    for (const auto* list :
         {&st.caches.last_channel, &st.caches.last_time, &st.caches.last_k, &st.caches.last_v}) {
        for (const ggml_tensor* t : *list) out.caches.push_back(read(t));
    }
    out.cache_fill = st.cache_fill;
    out.consumed = st.consumed_frames;
    out.dropped = st.dropped_samples;
    out.decoded_frames = st.decoded_frames;
    out.chunk_counter = st.chunk_counter;
    out.last_token = st.last_token;
    out.first_chunk = st.first_chunk;
    out.lstm = st.lstm.h;
    // Appends c after h, so a swap between the two halves still shows up as a difference.
    out.lstm.insert(out.lstm.end(), st.lstm.c.begin(), st.lstm.c.end());
    out.entries = st.entries;
    return out;
}

// Compares two snapshots field by field. Entries are checked one at a time so that a failure names
// the index of the entry that differs.
void expect_same(const Snapshot& a, const Snapshot& b) {
    EXPECT_EQ(a.caches, b.caches);
    EXPECT_EQ(a.cache_fill, b.cache_fill);
    EXPECT_EQ(a.consumed, b.consumed);
    EXPECT_EQ(a.dropped, b.dropped);
    EXPECT_EQ(a.decoded_frames, b.decoded_frames);
    EXPECT_EQ(a.chunk_counter, b.chunk_counter);
    EXPECT_EQ(a.last_token, b.last_token);
    EXPECT_EQ(a.first_chunk, b.first_chunk);
    EXPECT_EQ(a.lstm, b.lstm);
    ASSERT_EQ(a.entries.size(), b.entries.size());
    for (size_t i = 0; i < a.entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a.entries[i].token, b.entries[i].token);
        EXPECT_EQ(a.entries[i].frame, b.entries[i].frame);
        EXPECT_EQ(a.entries[i].duration, b.entries[i].duration);
        // memcmp compares the float bits, so a NaN confidence equals itself, and +0 differs from
        // -0, where == would decide the other way in both cases.
        EXPECT_EQ(std::memcmp(&a.entries[i].confidence, &b.entries[i].confidence, sizeof(float)),
                  0);
    }
}

// Error lines without a trailing newline.
std::vector<std::string> errors(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& l : log.lines()) {
        if (l.level != TALVO_LOG_ERROR) continue;
        std::string t = l.text;
        while (!t.empty() && t.back() == '\n') t.pop_back();
        out.push_back(t);
    }
    return out;
}

// Mirrors the parakeet stream extension record: an 8-byte size, a 4-byte kind and 4 bytes of
// padding, then a 4-byte right context and 4 more bytes of padding, 24 bytes in all. The tail
// field lets a test declare 32 bytes while the memory really exists.
struct PkstExt {
    uint64_t struct_size = 24;
    uint32_t kind = TALVO_EXT_PARAKEET_STREAM;
    uint32_t pad0 = 0;
    // -1 asks for the model's default right context, as the "model_default" case shows.
    int32_t right = -1;
    int32_t pad1 = 0;
    uint64_t tail = 0;  // room for a larger declared size
};

// ---- extension checks and refusals -------------------------------------------------

TEST(ParakeetStreamCacheAware, PkstExtensionPicksFromTheTrainingMenu) {
    TempDir dir;
    TinyParakeet m;
    m.head = "rnnt";
    m.style = "chunked_limited";
    m.att_left = 70;
    m.att_right = 13;
    // Training menu pairs (70, 13), (70, 6), (70, 1) and (70, 0). The not-in-menu error lists
    // their right halves in this order: "13 6 1 0 ".
    m.att_choices = {70, 13, 70, 6, 70, 1, 70, 0};
    m.conv_left = 2;
    LoadedParakeet lp;
    ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(m, dir, lp));

    struct Case {
        const char* name;
        bool with_ext;
        uint64_t size;
        uint32_t kind;
        int32_t right;
        talvo_status rc;
        int32_t left_out, right_out;
        const char* message;  // the only error line, or none
    };
    // A missing extension and right = -1 both yield the model default of 70/13. A declared size of
    // 32 is accepted, while 20 fails as a short record. A record of the buffered kind is refused
    // with no error line.
    const Case cases[] = {
        {"none", false, 24, TALVO_EXT_PARAKEET_STREAM, 0, TALVO_STATUS_OK, 70, 13, nullptr},
        {"model_default", true, 24, TALVO_EXT_PARAKEET_STREAM, -1, TALVO_STATUS_OK, 70, 13,
         nullptr},
        {"menu_entry", true, 24, TALVO_EXT_PARAKEET_STREAM, 6, TALVO_STATUS_OK, 70, 6, nullptr},
        {"menu_zero", true, 32, TALVO_EXT_PARAKEET_STREAM, 0, TALVO_STATUS_OK, 70, 0, nullptr},
        {"not_in_menu", true, 24, TALVO_EXT_PARAKEET_STREAM, 5, TALVO_STATUS_INVALID_ARGUMENT, 0, 0,
         "parakeet: requested att_context_right=5 not in model's training menu; available: "
         "13 6 1 0 "},
        {"below_minus_one", true, 24, TALVO_EXT_PARAKEET_STREAM, -2, TALVO_STATUS_INVALID_ARGUMENT,
         0, 0,
         "parakeet: att_context_right=-2 is invalid; use -1 for the model default or >=0 to "
         "pick an entry from the model's training menu"},
        {"short_record", true, 20, TALVO_EXT_PARAKEET_STREAM, 6, TALVO_STATUS_BAD_STRUCT_SIZE, 0, 0,
         nullptr},
        {"buffered_kind", true, 32, TALVO_EXT_PARAKEET_BUFFERED, 6, TALVO_STATUS_INVALID_ARGUMENT,
         0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PkstExt ext;
        ext.struct_size = c.size;
        ext.kind = c.kind;
        ext.right = c.right;
        talvo_stream_params sp;
        sp.extension = c.with_ext ? &ext : nullptr;
        LogCapture log;
        // These outputs are checked only when the call returns OK; on refusal their values are not
        // examined.
        int32_t left = 0, right = 0;
        EXPECT_EQ(check_pkst(lp.pm(), &sp, left, right), c.rc);
        if (c.rc == TALVO_STATUS_OK) {
            EXPECT_EQ(left, c.left_out);
            EXPECT_EQ(right, c.right_out);
        }
        const std::vector<std::string> lines = errors(log);
        if (c.message != nullptr) {
            EXPECT_EQ(lines, std::vector<std::string>{c.message});
        } else {
            EXPECT_TRUE(lines.empty()) << log.dump();
        }
        // The session-level check must return the same status as check_pkst for each case, so both
        // paths refuse the same records.
        EXPECT_EQ(stream_check(lp.session, nullptr, &sp), c.rc);
    }
    // The parakeet stream kind is accepted only in the stream slot: the buffered kind in the
    // stream slot and the stream kind in the run slot both return false.
    EXPECT_TRUE(accepts_ext_kind(lp.model, TALVO_EXT_SLOT_STREAM, TALVO_EXT_PARAKEET_STREAM));
    EXPECT_FALSE(accepts_ext_kind(lp.model, TALVO_EXT_SLOT_STREAM, TALVO_EXT_PARAKEET_BUFFERED));
    EXPECT_FALSE(accepts_ext_kind(lp.model, TALVO_EXT_SLOT_RUN, TALVO_EXT_PARAKEET_STREAM));
    EXPECT_EQ(talvo_model_accepts_ext_kind(lp.model, 1, TALVO_EXT_PARAKEET_STREAM), 1);
}

TEST(ParakeetStreamCacheAware, UnstreamableModelsAreRefused) {
    struct Case {
        const char* name;
        std::function<void(TinyParakeet&)> edit;
        talvo_status check_rc, begin_rc;
        const char* message;  // part of an error line begin logs
    };
    // Regular models, CTC and TDT heads, and a missing right context fail both the check and
    // begin. Without conv left context the check passes, and begin fails when it sizes the caches,
    // as the logged k-1=0 shows; T_cache=4 there is att_left.
    const Case cases[] = {
        {"regular", [](TinyParakeet& m) { m.style = "regular"; }, TALVO_STATUS_NOT_IMPLEMENTED,
         TALVO_STATUS_NOT_IMPLEMENTED, nullptr},
        {"ctc_head", [](TinyParakeet& m) { m.head = "ctc"; }, TALVO_STATUS_NOT_IMPLEMENTED,
         TALVO_STATUS_NOT_IMPLEMENTED, "parakeet stream: streaming needs an RNN-T head"},
        {"tdt_head", [](TinyParakeet& m) { m.head = "tdt"; }, TALVO_STATUS_NOT_IMPLEMENTED,
         TALVO_STATUS_NOT_IMPLEMENTED, "parakeet stream: streaming needs an RNN-T head"},
        {"negative_right",
         [](TinyParakeet& m) {
             // Removing att_right and the menu leaves a right context of -1, which the message
             // reports.
             m.att_right.reset();
             m.att_choices.clear();
         },
         TALVO_STATUS_INVALID_ARGUMENT, TALVO_STATUS_INVALID_ARGUMENT,
         "parakeet: att_context_right=-1 cannot stream cache-aware (needs >= 0)"},
        {"no_conv_context",
         [](TinyParakeet& m) {
             m.conv_left = 0;
             m.conv_right = 2;
         },
         TALVO_STATUS_OK, TALVO_STATUS_INVALID_ARGUMENT,
         "parakeet stream init_caches: degenerate sizes (n_layer=2, d_model=8, T_cache=4, "
         "k-1=0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        TinyParakeet m = random_model();
        c.edit(m);
        LoadedParakeet lp;
        ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(m, dir, lp));
        LogCapture log;
        talvo_stream_params sp;
        EXPECT_EQ(stream_check(lp.session, nullptr, &sp), c.check_rc);
        EXPECT_EQ(begin(lp), c.begin_rc);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.contains(c.message, 3)) << log.dump();
        }
        // Nothing was begun: feeds and finishes are refused without buffering.
        const std::vector<float> pcm = test::pcm_noise(4000);
        EXPECT_EQ(feed(lp, pcm), TALVO_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(lp.pk().streaming.audio.empty());
        EXPECT_EQ(lp.pk().streaming.fed_samples, 0);
        EXPECT_EQ(stream_finish(lp.session, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    }
}

TEST(ParakeetStreamCacheAware, ChunkGeometryFollowsTheStreamingKeys) {
    struct Case {
        int32_t cache_size, drop_extra, first_frames, right;
        ChunkGeometry want;
    };
    // The expected values follow first_new = s + 8 * right, later_new = 8 * (right + 1) and
    // later_total = c + later_new, with zero or negative keys falling back to c = 9 and s = 8. For
    // example, right 2 with s = 4 gives 4 + 16 = 20 first and 9 + 24 = 33 later. The first chunk
    // drops nothing in every case here.
    const Case cases[] = {
        {0, 0, 0, 13, {112, 112, 0, 112, 121, 2}},  // defaults: c = 9, d = 2, s = 8
        {0, 0, 0, 0, {8, 8, 0, 8, 17, 2}},
        {5, 0, 0, 1, {16, 16, 0, 16, 21, 1}},  // d = (5 - 1) / 8 + 1
        {0, 3, 4, 2, {20, 20, 0, 24, 33, 3}},
        {17, -1, -5, 1, {16, 16, 0, 16, 33, 3}},  // d = 16 / 8 + 1, s = 8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.right);
        Hparams hp;
        hp.subsampling_factor = 8;
        hp.pre_encode_cache_size = c.cache_size;
        hp.drop_extra_pre_encoded = c.drop_extra;
        hp.sampling_frames_first = c.first_frames;
        const ChunkGeometry g = chunk_geometry(hp, c.right);
        EXPECT_EQ(g.first_new, c.want.first_new);
        EXPECT_EQ(g.first_total, c.want.first_total);
        EXPECT_EQ(g.first_drop, c.want.first_drop);
        EXPECT_EQ(g.later_new, c.want.later_new);
        EXPECT_EQ(g.later_total, c.want.later_total);
        EXPECT_EQ(g.later_drop, c.want.later_drop);
    }
}

// ---- chunks, publishing and the update record --------------------------------------

TEST(ParakeetStreamCacheAware, FirstChunkWaitsForTwoLookaheadFrames) {
    TempDir dir;
    TinyParakeet m = constant_model();
    m.att_left = 14;
    // With left 14, the menu presumably holds right 13; first_new is then 8 + 8 * 13 = 112.
    m.att_right = 13;  // first chunk 8 + 8 * 13 = 112 mel frames
    LoadedParakeet lp;
    ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(m, dir, lp));
    ASSERT_EQ(begin(lp), TALVO_STATUS_OK);
    const StreamState& st = lp.pk().streaming;
    EXPECT_EQ(st.geometry.first_new, 112);

    const std::vector<float> pcm = test::pcm_noise(113 * kHop);
    talvo_stream_update up;
    // Preset to a nonzero value so the test proves that the feed writes changed even when nothing
    // happens.
    up.changed = 7;
    // Ten samples are less than one hop, so no mel frame is complete.
    ASSERT_EQ(feed(lp, pcm.data(), 10, &up), TALVO_STATUS_OK);  // less than a frame
    EXPECT_EQ(up.changed, 0);
    EXPECT_EQ(st.consumed_frames, 0);

    // 112 hops (17920 samples) give 113 mel frames by the n / 160 + 1 rule, checked on the next
    // line.
    const int n113 = 112 * kHop;  // 113 mel frames: one short of 112 + 2
    ASSERT_EQ(lp.mel_frames(std::vector<float>(pcm.begin(), pcm.begin() + n113)), 113);
    ASSERT_EQ(feed(lp, pcm.data() + 10, n113 - 10, &up), TALVO_STATUS_OK);
    EXPECT_EQ(up.changed, 0);
    EXPECT_EQ(st.consumed_frames, 0);
    EXPECT_EQ(st.chunk_counter, 0);

    // One more hop makes 114 frames, which is 112 plus 2 lookahead frames. The first chunk now
    // runs and consumes exactly its 112 frames.
    ASSERT_EQ(feed(lp, pcm.data() + n113, kHop, &up), TALVO_STATUS_OK);  // 114 frames
    EXPECT_EQ(up.changed, 1);
    EXPECT_EQ(st.consumed_frames, 112);
    EXPECT_EQ(st.chunk_counter, 1);
    EXPECT_FALSE(st.first_chunk);
}

TEST(ParakeetStreamCacheAware, ConstantEncoderPublishesTenTokensPerFrame) {
    TempDir dir;
    LoadedParakeet lp;
    ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(constant_model(), dir, lp));
    ASSERT_EQ(begin(lp), TALVO_STATUS_OK);
    const StreamState& st = lp.pk().streaming;

    // One second: 101 mel frames. Chunks: the first (16 frames, 3 encoder
    // frames) and five later ones (16 frames, 2 encoder frames each) leave 5
    // frames, too few for another chunk plus lookahead.
    const std::vector<float> pcm = test::pcm_noise(16000);
    talvo_stream_update up;
    ASSERT_EQ(feed(lp, pcm, &up), TALVO_STATUS_OK);
    // 16 + 5 * 16 = 96 frames consumed. The 5 of 101 left over cannot cover 16 new frames plus
    // lookahead.
    EXPECT_EQ(st.consumed_frames, 96);
    // 3 + 5 * 2 = 13 encoder frames; at 10 tokens each that is the 130 entries checked below.
    EXPECT_EQ(st.decoded_frames, 13);
    EXPECT_EQ(st.chunk_counter, 6);
    // After 13 encoder frames the fill equals the left context of 4.
    EXPECT_EQ(st.cache_fill, 4);
    ASSERT_EQ(st.entries.size(), 130u);
    for (size_t i = 0; i < st.entries.size(); ++i) {
        EXPECT_EQ(st.entries[i].token, test::kParakeetThe);
        EXPECT_EQ(st.entries[i].frame, static_cast<int32_t>(i / 10));
    }
    EXPECT_EQ(up.changed, 1);
    EXPECT_EQ(up.update_counter, 1);
    // audio_ms counts fed samples (16000 = 1000 ms). decoded_ms counts consumed mel frames (96 *
    // 10 = 960 ms). latency_ms is the gap between them: 40 ms.
    EXPECT_EQ(up.audio_ms, 1000);
    EXPECT_EQ(up.decoded_ms, 960);
    EXPECT_EQ(up.latency_ms, 40);

    // The published result: tokens only.
    EXPECT_EQ(talvo_returned_timestamp_kind(lp.session), TALVO_TIMESTAMPS_TOKEN);
    ASSERT_EQ(talvo_n_tokens(lp.session), 130);
    EXPECT_EQ(talvo_n_words(lp.session), 0);
    EXPECT_EQ(talvo_n_segments(lp.session), 0);
    std::string text;
    for (int i = 0; i < 130; ++i) text += i == 0 ? "the" : " the";
    EXPECT_EQ(std::string(talvo_full_text(lp.session)), text);
    EXPECT_EQ(std::string(talvo_raw_text(lp.session)), " " + text);  // not collapsed
    talvo_token tok;
    talvo_token_init(&tok);
    ASSERT_EQ(talvo_get_token(lp.session, 129, &tok), TALVO_STATUS_OK);
    EXPECT_EQ(tok.id, test::kParakeetThe);
    // An encoder frame spans 8 mel frames of 10 ms, so token 129 on frame 12 covers 960 to 1040
    // ms.
    EXPECT_EQ(tok.t0_ms, 960);  // frame 12 at 80 ms per frame
    EXPECT_EQ(tok.t1_ms, 1040);
    EXPECT_EQ(tok.word, -1);
    EXPECT_EQ(lp.pk().stream.stable_tokens, 130);

    // A feed that completes no chunk changes nothing but the audio counters.
    ASSERT_EQ(feed(lp, pcm.data(), 800, &up), TALVO_STATUS_OK);
    EXPECT_EQ(up.changed, 0);
    EXPECT_EQ(up.update_counter, 1);
    EXPECT_EQ(up.audio_ms, 1050);
    EXPECT_EQ(up.decoded_ms, 960);
    EXPECT_EQ(up.latency_ms, 90);

    // Finish decodes the last 10 frames (106 in all) in one chunk without
    // lookahead: 9 cached + 10 new mel frames give 4 - 2 = 2 encoder frames.
    ASSERT_EQ(stream_finish(lp.session, &up), TALVO_STATUS_OK);
    // 16800 samples give 106 frames, and finish consumes them all, lookahead included.
    EXPECT_EQ(st.consumed_frames, 106);
    // 13 + 2 = 15 encoder frames, so 150 tokens in all, and latency falls to 0.
    EXPECT_EQ(st.decoded_frames, 15);
    EXPECT_EQ(st.entries.size(), 150u);
    EXPECT_EQ(talvo_n_tokens(lp.session), 150);
    EXPECT_EQ(up.changed, 1);
    EXPECT_EQ(up.update_counter, 2);
    EXPECT_EQ(up.audio_ms, 1050);
    EXPECT_EQ(up.decoded_ms, 1050);
    EXPECT_EQ(up.latency_ms, 0);
}

// Multitalker recognition is a single-run feature: a stream asking for it on a
// model with an embedded diarizer warns and decodes single-speaker.
TEST(ParakeetStreamCacheAware, DiarizeOnAModelWithADiarizerWarns) {
    TempDir dir;
    LoadedParakeet lp;
    TinyParakeet m = constant_model();
    auto diarizer = std::make_shared<test::TinySortformer>();
    diarizer->max_speakers = 4;
    m.diarizer = diarizer;
    ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(m, dir, lp));
    ASSERT_NE(lp.pm().diarizer, nullptr);
    talvo_run_params rp;
    talvo_run_params_init(&rp);
    // Runs one stream per value on the same session; begin restarts it each time. Only the value 2
    // is expected to log the warning.
    for (int32_t diarize : {0, 2}) {
        SCOPED_TRACE(diarize);
        rp.diarize = diarize;
        LogCapture log;
        ASSERT_EQ(begin(lp, &rp), TALVO_STATUS_OK);
        EXPECT_EQ(log.count("parakeet: diarize=ON is not yet supported on the streaming API; the "
                            "stream is decoded single-speaker (use talvo_run for multitalker)"),
                  diarize == 2 ? 1 : 0)
            << log.dump();
        ASSERT_EQ(feed(lp, test::pcm_noise(16000)), TALVO_STATUS_OK);
        // Both values give the single-speaker result of 13 frames at 10 tokens, and neither fills
        // segments.
        EXPECT_EQ(lp.pk().streaming.entries.size(), 130u);
        EXPECT_TRUE(lp.pk().segments.empty());
    }
}

TEST(ParakeetStreamCacheAware, FinishNeedsNoLookaheadAndPollsNoAbort) {
    TempDir dir;
    LoadedParakeet lp;
    ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(constant_model(), dir, lp));

    // Finish with nothing buffered only publishes (an empty result).
    ASSERT_EQ(begin(lp), TALVO_STATUS_OK);
    talvo_stream_update up;
    // Finish with nothing buffered still counts as an update (update_counter 1) but reports no
    // change.
    ASSERT_EQ(stream_finish(lp.session, &up), TALVO_STATUS_OK);
    EXPECT_EQ(up.changed, 0);
    EXPECT_EQ(up.update_counter, 1);
    EXPECT_EQ(lp.pk().streaming.chunk_counter, 0);
    EXPECT_EQ(talvo_n_tokens(lp.session), 0);

    // 17 mel frames: too few for the first chunk (16 + 2) while feeding.
    ASSERT_EQ(begin(lp), TALVO_STATUS_OK);
    // 2560 samples give 17 mel frames, one short of the 16 + 2 the first chunk needs while
    // feeding.
    const std::vector<float> pcm = test::pcm_noise(16 * kHop);
    ASSERT_EQ(feed(lp, pcm, &up), TALVO_STATUS_OK);
    EXPECT_EQ(lp.pk().streaming.chunk_counter, 0);
    // The callback always answers true. Finish still decodes and leaves aborted at 0, showing that
    // it does not poll the callback.
    lp.pk().abort_callback = [](void*) { return true; };
    ASSERT_EQ(stream_finish(lp.session, &up), TALVO_STATUS_OK);
    EXPECT_EQ(lp.pk().aborted, 0);
    EXPECT_EQ(lp.pk().streaming.chunk_counter, 1);
    EXPECT_EQ(lp.pk().streaming.consumed_frames, 17);
    EXPECT_EQ(lp.pk().streaming.decoded_frames, 3);  // 17 -> 9 -> 5 -> 3
    // 3 encoder frames at 10 tokens each.
    EXPECT_EQ(talvo_n_tokens(lp.session), 30);
    EXPECT_EQ(up.changed, 1);

    // A second finish has nothing left to decode and publishes again.
    ASSERT_EQ(stream_finish(lp.session, &up), TALVO_STATUS_OK);
    EXPECT_EQ(lp.pk().streaming.chunk_counter, 1);
    EXPECT_EQ(talvo_n_tokens(lp.session), 30);
    EXPECT_EQ(up.changed, 1);
}

TEST(ParakeetStreamCacheAware, AbortStopsBeforeAnythingMoves) {
    struct Case {
        const char* name;
        int abort_on_call;  // the poll that answers true (1: before appending)
        size_t buffered;    // samples buffered after the aborted feed
    };
    // The first poll aborts before any audio is appended. The second poll comes after all 16000
    // samples are buffered but before the first chunk runs.
    const Case cases[] = {{"before_append", 1, 0}, {"before_first_chunk", 2, 16000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        LoadedParakeet lp;
        ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(constant_model(), dir, lp));
        ASSERT_EQ(begin(lp), TALVO_STATUS_OK);
        const Snapshot before = snap(lp.pk());
        struct Counter {
            int calls = 0;
            int abort_on = 0;
        } counter{0, c.abort_on_call};
        // Has no captures, so it converts to a plain function pointer; the poll count lives in the
        // user-data Counter.
        lp.pk().abort_callback = [](void* u) {
            auto* k = static_cast<Counter*>(u);
            return ++k->calls == k->abort_on;
        };
        lp.pk().abort_user_data = &counter;
        const std::vector<float> pcm = test::pcm_noise(16000);
        EXPECT_EQ(feed(lp, pcm), TALVO_STATUS_ABORTED);
        EXPECT_EQ(lp.pk().aborted, 1);
        EXPECT_EQ(lp.pk().streaming.audio.size(), c.buffered);
        // Only the audio buffer may differ; caches, counters, decoder state and entries must match
        // the state before the feed.
        expect_same(snap(lp.pk()), before);
        EXPECT_EQ(talvo_n_tokens(lp.session), 0);
    }
}

// ---- invariance, restarts and failures ---------------------------------------------

TEST(ParakeetStreamCacheAware, FeedSplitsDoNotChangeTheStream) {
    TempDir dir;
    LoadedParakeet one, many;
    ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(random_model(), dir, one, "a.gguf"));
    ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(random_model(), dir, many, "b.gguf"));
    const std::vector<float> pcm = test::pcm_noise(40000, 11);

    ASSERT_EQ(begin(one), TALVO_STATUS_OK);
    ASSERT_EQ(feed(one, pcm), TALVO_STATUS_OK);

    ASSERT_EQ(begin(many), TALVO_STATUS_OK);
    const StreamState& st = many.pk().streaming;
    // Mel frames each later chunk reads from before its new frames: 25 - 16 = 9 for random_model.
    const int32_t cached_frames = st.geometry.later_total - st.geometry.later_new;
    // A fixed-seed linear congruential sequence picks piece sizes from 0 to 2999 samples.
    // Zero-length feeds are therefore included, and every run uses the same split.
    uint32_t x = 5;
    size_t pos = 0;
    while (pos < pcm.size()) {
        x = x * 1664525u + 1013904223u;
        const size_t n = std::min<size_t>(pcm.size() - pos, (x >> 16) % 3000);  // 0 included
        ASSERT_EQ(feed(many, pcm.data() + pos, static_cast<int>(n)), TALVO_STATUS_OK);
        pos += n;
        // The buffer keeps every sample from the first window the next chunk reads.
        EXPECT_EQ(st.dropped_samples + static_cast<int64_t>(st.audio.size()), st.fed_samples);
        // Audio is only dropped in whole hops, so the mel frames of the kept samples line up with
        // those of the full buffer.
        EXPECT_EQ(st.dropped_samples % kHop, 0);
        // The dropped count stays at least 256 samples behind the first sample of the cached
        // frames the next chunk reads.
        EXPECT_LE(st.dropped_samples,
                  std::max<int64_t>(0, kHop * (st.consumed_frames - cached_frames) - 256));
    }
    ASSERT_GT(st.chunk_counter, 10);
    expect_same(snap(many.pk()), snap(one.pk()));
    // The encoder outputs match bit for bit, not just the decoded tokens.
    EXPECT_EQ(many.pk().streaming.enc_host, one.pk().streaming.enc_host);
    // Once feeding ends, exactly two frames before the cached window are still kept.
    EXPECT_EQ(st.dropped_samples, kHop * (st.consumed_frames - cached_frames - 2));
    EXPECT_EQ(std::string(talvo_raw_text(many.session)), talvo_raw_text(one.session));
    EXPECT_FALSE(st.entries.empty());

    // The last partial chunk agrees too.
    ASSERT_EQ(stream_finish(one.session, nullptr), TALVO_STATUS_OK);
    ASSERT_EQ(stream_finish(many.session, nullptr), TALVO_STATUS_OK);
    expect_same(snap(many.pk()), snap(one.pk()));
}

TEST(ParakeetStreamCacheAware, ReusedChunkGraphMatchesARebuiltOne) {
    TempDir dir;
    LoadedParakeet reused, rebuilt;
    ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(random_model(), dir, reused, "a.gguf"));
    ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(random_model(), dir, rebuilt, "b.gguf"));
    ASSERT_EQ(begin(reused), TALVO_STATUS_OK);
    ASSERT_EQ(begin(rebuilt), TALVO_STATUS_OK);
    const std::vector<float> pcm = test::pcm_noise(32000, 17);
    const int piece = 16 * kHop;  // one chunk per feed once started
    int reuses = 0;
    for (int pos = 0; pos < 32000; pos += piece) {
        const int n = std::min(piece, 32000 - pos);
        // Records the cached graph pointer before the feed, so that a feed keeping a valid graph
        // counts as a reuse.
        const ggml_cgraph* before = reused.pk().streaming.cached.graph.graph;
        const bool valid = reused.pk().streaming.cached.valid;
        ASSERT_EQ(feed(reused, pcm.data() + pos, n), TALVO_STATUS_OK);
        if (valid && reused.pk().streaming.cached.graph.graph == before) ++reuses;
        rebuilt.pk().streaming.cached.valid = false;  // forces a fresh build per chunk
        ASSERT_EQ(feed(rebuilt, pcm.data() + pos, n), TALVO_STATUS_OK);
        expect_same(snap(reused.pk()), snap(rebuilt.pk()));
    }
    // 32000 samples in 2560-sample pieces make 13 feeds, so most of the later chunks must reuse
    // the graph.
    EXPECT_GT(reuses, 5);
}

TEST(ParakeetStreamCacheAware, RestartResetAndRunKeepTheirState) {
    TempDir dir;
    LoadedParakeet lp;
    ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(random_model(), dir, lp));
    ParakeetSession& s = lp.pk();
    const StreamState& st = s.streaming;
    const std::vector<float> pcm = test::pcm_noise(32000, 5);

    ASSERT_EQ(begin(lp), TALVO_STATUS_OK);
    // 16000 samples run 6 chunks, as in the constant-model test above.
    ASSERT_EQ(feed(lp, pcm.data(), 16000), TALVO_STATUS_OK);
    ASSERT_TRUE(st.cached.valid);
    const ggml_cgraph* graph = st.cached.graph.graph;
    const int32_t chunks = st.chunk_counter;
    ASSERT_EQ(feed(lp, pcm.data() + 16000, 16 * kHop), TALVO_STATUS_OK);  // one more chunk
    EXPECT_EQ(st.chunk_counter, chunks + 1);
    EXPECT_TRUE(st.cached.valid);
    EXPECT_EQ(st.cached.graph.graph, graph);  // built once for the later chunks

    // Reset drops the buffered audio only.
    const Snapshot kept = snap(s);
    // Reset clears the buffered audio and fed_samples; the snapshot check below shows that caches,
    // counters and entries stay as they were.
    stream_reset(lp.session);
    EXPECT_TRUE(st.audio.empty());
    EXPECT_EQ(st.fed_samples, 0);
    expect_same(snap(s), kept);

    // A new stream starts from zeroed caches and a fresh decoder; the chunk
    // graph of the same geometry stays cached.
    ASSERT_EQ(begin(lp), TALVO_STATUS_OK);
    const Snapshot fresh = snap(s);
    for (const auto& c : fresh.caches) EXPECT_EQ(c, std::vector<float>(c.size(), 0.0f));
    EXPECT_EQ(fresh.cache_fill, 0);
    EXPECT_EQ(fresh.consumed, 0);
    EXPECT_EQ(fresh.dropped, 0);
    EXPECT_EQ(fresh.decoded_frames, 0);
    EXPECT_EQ(fresh.chunk_counter, 0);
    // -1 marks a decoder that has not emitted any token yet.
    EXPECT_EQ(fresh.last_token, -1);
    EXPECT_TRUE(fresh.first_chunk);
    for (const auto& v : fresh.lstm) EXPECT_EQ(v, std::vector<float>(v.size(), 0.0f));
    EXPECT_TRUE(fresh.entries.empty());
    EXPECT_TRUE(st.cached.valid);
    EXPECT_EQ(st.cached.graph.graph, graph);

    // The restarted stream decodes as a new session would.
    ASSERT_EQ(feed(lp, pcm.data(), 16000), TALVO_STATUS_OK);
    {
        TempDir dir2;
        LoadedParakeet other;
        ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(random_model(), dir2, other));
        ASSERT_EQ(begin(other), TALVO_STATUS_OK);
        ASSERT_EQ(feed(other, pcm.data(), 16000), TALVO_STATUS_OK);
        expect_same(snap(s), snap(other.pk()));
    }

    // A run frees the graph context the cached graph lived in.
    ASSERT_EQ(talvo_run(lp.session, pcm.data(), 16000, nullptr), TALVO_STATUS_OK);
    EXPECT_FALSE(st.cached.valid);
    EXPECT_EQ(st.memo.positions, -1);
}

TEST(ParakeetStreamCacheAware, StreamKeepsItsOwnCopyOfTheLanguage) {
    TempDir dir;
    TinyParakeet m = random_model();
    m.num_prompts = 2;
    const std::vector<float> pcm = test::pcm_noise(8000, 9);
    // Returns the encoder output for one stream. The language text can be overwritten and freed
    // right after begin, before any chunk runs.
    auto encoded = [&](const char* language, const std::string& file, bool free_after_begin) {
        LoadedParakeet lp;
        test::load_parakeet_session(m, dir, lp, file);
        talvo_run_params rp;
        talvo_run_params_init(&rp);
        std::string* heap = new std::string(language);
        rp.language = heap->c_str();
        EXPECT_EQ(begin(lp, &rp), TALVO_STATUS_OK);
        if (free_after_begin) {
            // Overwrites and frees the text before the feed, so the result can only match the
            // unfreed run if begin kept its own copy.
            heap->assign(heap->size(), 'x');
            delete heap;
            heap = nullptr;
        }
        EXPECT_EQ(feed(lp, pcm), TALVO_STATUS_OK);
        // Deleting a null pointer does nothing, so this also covers the freed case.
        delete heap;
        EXPECT_GT(lp.pk().streaming.chunk_counter, 0);
        return lp.pk().streaming.enc_host;
    };
    const std::vector<float> freed = encoded("de-DE", "a.gguf", true);
    ASSERT_FALSE(freed.empty());
    EXPECT_EQ(freed, encoded("de-DE", "b.gguf", false));
    // With two prompts the language changes the encoder output, so the comparison above is not
    // trivially equal.
    EXPECT_NE(freed, encoded("en-US", "c.gguf", false));
}

TEST(ParakeetStreamCacheAware, FailedChunksLeaveTheStreamWhereItWas) {
    TempDir dir;
    const std::vector<float> pcm = test::pcm_noise(16000, 13);

    {  // An unknown language fails the first chunk before any state moves.
        TinyParakeet m = random_model();
        // A model with a prompt dictionary; "fr-FR" is not one of its entries.
        m.num_prompts = 2;
        LoadedParakeet lp;
        ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(m, dir, lp, "prompt.gguf"));
        talvo_run_params rp;
        talvo_run_params_init(&rp);
        rp.language = "fr-FR";
        ASSERT_EQ(begin(lp, &rp), TALVO_STATUS_OK);
        const Snapshot before = snap(lp.pk());
        LogCapture log;
        EXPECT_EQ(feed(lp, pcm), TALVO_STATUS_UNSUPPORTED_LANGUAGE);
        EXPECT_TRUE(log.contains("parakeet stream: language \"fr-FR\" not in prompt dictionary", 3))
            << log.dump();
        expect_same(snap(lp.pk()), before);
        // The audio stays buffered, so a later feed can retry the chunk.
        EXPECT_EQ(lp.pk().streaming.audio.size(), pcm.size());
    }

    // A decoder failure leaves caches, counters and entries as they were; the
    // same chunk decodes once the decoder works again, as if nothing happened.
    LoadedParakeet lp, ref;
    ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(random_model(), dir, lp, "a.gguf"));
    ASSERT_NO_FATAL_FAILURE(test::load_parakeet_session(random_model(), dir, ref, "b.gguf"));
    ASSERT_EQ(begin(lp), TALVO_STATUS_OK);
    ASSERT_EQ(begin(ref), TALVO_STATUS_OK);
    ASSERT_EQ(feed(lp, pcm.data(), 8000), TALVO_STATUS_OK);
    const Snapshot before = snap(lp.pk());
    ASSERT_GT(before.chunk_counter, 1);
    const int32_t published = talvo_n_tokens(lp.session);

    // Switching the shared decoder to TDT makes the next chunk's decode fail with NOT_IMPLEMENTED;
    // it is switched back right after.
    Decoder& dec = const_cast<Decoder&>(lp.pm().decoder);
    dec.head_kind = HEAD_TDT;
    EXPECT_EQ(feed(lp, pcm.data() + 8000, 8000), TALVO_STATUS_NOT_IMPLEMENTED);
    dec.head_kind = HEAD_RNNT;
    expect_same(snap(lp.pk()), before);
    EXPECT_EQ(talvo_n_tokens(lp.session), published);

    // A zero-length feed retries the buffered chunks. The stream must then match a reference fed
    // all 16000 samples at once.
    ASSERT_EQ(feed(lp, nullptr, 0), TALVO_STATUS_OK);
    ASSERT_EQ(feed(ref, pcm), TALVO_STATUS_OK);
    expect_same(snap(lp.pk()), snap(ref.pk()));
    EXPECT_EQ(std::string(talvo_raw_text(lp.session)), talvo_raw_text(ref.session));
}

}  // namespace
}  // namespace talvo::parakeet
