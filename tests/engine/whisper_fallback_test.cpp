// whisper temperature fallback: the temperature list (with its guaranteed
// end), the first-timestamp index, the compression ratio (byte layout through
// the compressor seam, pinned zlib sizes) and the accept / retry / silence
// decisions with their chunk traces, against scripted attempts.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "arch/whisper/context.h"
#include "arch/whisper/fallback.h"
#include "support/log_capture.h"

namespace talvo::whisper {
namespace {

using test::LogCapture;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr int32_t kEot = 50257;
// Vocabulary size used for compression byte widths and window inputs.
constexpr int64_t kV = 51865;

// Rows cover a zero, negative or NaN step, which gives one entry, and a first value above 1.0,
// which gives only itself. 0.5 stepping 0.3 gives 0.5 and 0.8, since the next value would pass
// 1.0. At -1e10 a step of 0.2 leaves the float unchanged.
TEST(WhisperFallback, TemperatureListTable) {
    struct Row {
        float first, inc;
        std::vector<float> list;
    } rows[] = {
        {0.0f, 0.2f, {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f}},
        {0.0f, 0.0f, {0.0f}},
        {0.0f, -0.2f, {0.0f}},
        {0.0f, kNaN, {0.0f}},
        {0.5f, 0.3f, {0.5f, 0.8f}},
        {1.2f, 0.2f, {1.2f}},
        {-1e10f, 0.2f, {-1e10f}},  // the step no longer moves the value
    };
    for (const Row& r : rows) {
        const std::vector<float> got = temperature_list(r.first, r.inc);
        ASSERT_EQ(got.size(), r.list.size()) << r.first << " " << r.inc;
        for (size_t i = 0; i < got.size(); ++i) {
            // The exact single-precision sums of the list's own loop.
            float want = r.list[i];
            if (i > 0) {
                want = r.first + r.inc;
                for (size_t k = 1; k < i; ++k) want = r.inc + want;
            }
            EXPECT_EQ(got[i], want) << r.first << " " << r.inc << " [" << i << "]";
        }
    }
    EXPECT_FLOAT_EQ(temperature_list(0.0f, 0.2f).back(), 1.0f);
}

TEST(WhisperFallback, TemperatureListAlwaysEnds) {
    struct Row {
        float first, inc;
        bool cut;
    } rows[] = {
        {-kInf, 0.2f, false}, {-1e10f, 0.2f, false}, {-4e6f, 0.2f, true},
        {0.5f, 1e-9f, false}, {0.0f, 1e-7f, true},
    };
    for (const Row& r : rows) {
        LogCapture log;
        const std::vector<float> list = temperature_list(r.first, r.inc);
        EXPECT_LE(list.size(), static_cast<size_t>(kMaxTemperatures)) << r.first << " " << r.inc;
        for (size_t i = 1; i < list.size(); ++i) ASSERT_GT(list[i], list[i - 1]);
        EXPECT_EQ(log.contains("whisper run: temperature list cut at 1000 entries", TALVO_LOG_WARN),
                  r.cut)
            << r.first << " " << r.inc;
        if (r.cut) {
            EXPECT_EQ(list.size(), static_cast<size_t>(kMaxTemperatures));
        }
    }
}

// seconds / 0.02 is floored and clamped to n_ts: 1.0 gives 50, 0.5 gives 25, 30.0 gives 1500 and
// 1e9 gives 1501. Negative, NaN and infinite values give -1, and 1e-30 floors to 0.
TEST(WhisperFallback, MaxInitialIndexTable) {
    const int32_t n_ts = 1501;
    struct Row {
        float value;
        int32_t index;
    } rows[] = {
        {1.0f, 50},  {0.0f, 0},  {-0.0f, 0},   {-0.5f, -1},     {kNaN, -1},    {kInf, -1},
        {-kInf, -1}, {0.5f, 25}, {1e9f, n_ts}, {FLT_MAX, n_ts}, {30.0f, 1500}, {1e-30f, 0},
    };
    for (const Row& r : rows) EXPECT_EQ(max_initial_index(r.value, n_ts), r.index) << r.value;
    // The edge value is formed in float, and the expectation is derived in double and clamped to
    // 1501. This way the test does not fix which side of the boundary the float lands on.
    const float edge = n_ts * 0.02f;  // exactly (d - a) x 0.02 in single precision
    const double raw = std::floor(static_cast<double>(edge) / 0.02);
    EXPECT_EQ(max_initial_index(edge, n_ts), static_cast<int32_t>(std::min(raw, 1501.0)));
}

// Records what the compressor was given and answers with zlib or a scripted
// failure.
struct Recorder {
    // Copy of the bytes given to the last compress call.
    static inline std::vector<unsigned char> src;
    // Compressed length of the last successful zlib call.
    static inline unsigned long out_len = 0;
    static inline int mode = 0;  // 0 zlib, 1 error status, 2 zero length
    // Mode 1 returns an error without output, and mode 2 reports zero length with Z_OK. Otherwise
    // it compresses at the default level into the caller's buffer, whose capacity comes in through
    // dst_len.
    static int compress(unsigned char* dst, unsigned long* dst_len, const unsigned char* s,
                        unsigned long n) {
        src.assign(s, s + n);
        if (mode == 1) return Z_BUF_ERROR;
        if (mode == 2) {
            *dst_len = 0;
            return Z_OK;
        }
        uLongf len = *dst_len;
        const int rc = compress2(dst, &len, s, n, Z_DEFAULT_COMPRESSION);
        *dst_len = len;
        out_len = len;
        return rc;
    }
};

class CompressionRatio : public ::testing::Test {
protected:
    // The seam is installed before each test and removed (nullptr) after, so other tests see the
    // default compressor.
    void SetUp() override {
        Recorder::mode = 0;
        set_compress_for_test(&Recorder::compress);
    }
    void TearDown() override { set_compress_for_test(nullptr); }
};

// Each id takes the fewest bytes that hold the vocabulary size itself, with at least one byte. So
// 255 needs 1, 256 and 51865 need 2, 65536 needs 3 and 2^40 needs 6. The bytes are the id's 32-bit
// value little-endian, zero beyond the fourth byte. For example, 0x00abcdef at width 2 is ef cd,
// and -1 is all ff.
TEST_F(CompressionRatio, BytesPerIdAndLayout) {
    struct Row {
        int64_t vocab;
        size_t k;
    } rows[] = {{0, 1},     {1, 1},     {2, 1},     {255, 1},   {256, 2},
                {51864, 2}, {51865, 2}, {65536, 3}, {65537, 3}, {int64_t{1} << 40, 6}};
    const std::vector<int32_t> ids = {0x00abcdef, -1, 7};
    for (const Row& r : rows) {
        compression_ratio(ids, r.vocab);
        ASSERT_EQ(Recorder::src.size(), ids.size() * r.k) << r.vocab;
        for (size_t i = 0; i < ids.size(); ++i) {
            const uint64_t v = static_cast<uint32_t>(ids[i]);
            for (size_t b = 0; b < r.k; ++b) {
                const unsigned char want = b < 8 ? static_cast<unsigned char>(v >> (8 * b)) : 0;
                EXPECT_EQ(Recorder::src[i * r.k + b], want)
                    << r.vocab << " id " << i << " byte " << b;
            }
        }
    }
}

// An empty list gives 0 without calling the compressor, so the three sentinel bytes stay. An error
// status or a zero length also gives 0.
TEST_F(CompressionRatio, EmptyAndFailuresGiveZero) {
    Recorder::src.assign(3, 1);
    EXPECT_EQ(compression_ratio({}, kV), 0.0f);
    EXPECT_EQ(Recorder::src.size(), 3u);  // nothing compressed
    Recorder::mode = 1;
    EXPECT_EQ(compression_ratio({1, 2, 3}, kV), 0.0f);
    Recorder::mode = 2;
    EXPECT_EQ(compression_ratio({1, 2, 3}, kV), 0.0f);
}

TEST_F(CompressionRatio, PinnedSizesOnKnownInputs) {
    std::printf("zlib %s\n", zlibVersion());
    const std::vector<int32_t> sentence = {
        383, 2068, 7586, 21831, 18045, 625,  262,  16931, 3290, 13,   843, 788,  340, 4539,
        656, 262,  8222, 11,    810,   262,  7150, 389,   7331, 290,  262, 1633, 318, 3024,
        13,  632,  373,  257,   922,   1110, 329,  257,   2890, 1110, 13,  50257};
    std::vector<int32_t> phrase;
    for (int i = 0; i < 10; ++i) {
        phrase.insert(phrase.end(), {40, 1101, 407, 1654, 611, 428, 318, 257, 922, 2126, 13, 220});
    }
    const std::vector<int32_t> same(100, 1000);
    std::vector<int32_t> distinct;
    for (int32_t i = 0; i < 20; ++i) distinct.push_back(5000 + i);

    // Clear-cut on either side of 2.4 under any deflate.
    EXPECT_GT(compression_ratio(same, kV), 5.0f);
    EXPECT_LT(compression_ratio(distinct, kV), 1.5f);

    // Sizes from Debian 12's zlib 1.2.13 (the CI platform), cross-checked with
    // Python's zlib.compress at the default level.
    if (std::strcmp(zlibVersion(), "1.2.13") != 0) {
        GTEST_SKIP() << "pinned sizes are for zlib 1.2.13, this is " << zlibVersion();
    }
    struct Row {
        const std::vector<int32_t>* ids;
        unsigned long compressed;
    } rows[] = {{&sentence, 86}, {&phrase, 36}, {&same, 13}, {&distinct, 41}};
    for (const Row& r : rows) {
        const float ratio = compression_ratio(*r.ids, kV);
        EXPECT_EQ(Recorder::out_len, r.compressed);
        // The ratio is raw bytes (2 per id at kV) over compressed bytes, formed in double and then
        // narrowed. For example, 100 equal ids give 200 / 13.
        const double raw = 2.0 * static_cast<double>(r.ids->size());
        EXPECT_EQ(ratio, static_cast<float>(raw / static_cast<double>(r.compressed)));
    }
}

// Attempts scripted by index; records the temperatures asked for.
class ScriptedRunner : public AttemptRunner {
public:
    // Attempt i returns script entry i, or the last entry once i runs past the end.
    std::vector<AttemptOutputs> script;
    talvo_status fail_at_status = TALVO_STATUS_OK;
    // At this index the runner returns fail_at_status without writing the outputs.
    int32_t fail_at = -1;
    std::vector<float> temperatures;
    std::vector<int32_t> indices;

    talvo_status run_attempt(RunState&, const WindowInputs&, float t, int32_t i,
                             AttemptOutputs& out) override {
        temperatures.push_back(t);
        indices.push_back(i);
        if (i == fail_at) return fail_at_status;
        out = script.at(static_cast<size_t>(std::min<int32_t>(i, script.size() - 1)));
        return TALVO_STATUS_OK;
    }
};

// text mirrors chosen. last_token is end-of-text when ended_by_eot is set, otherwise the last
// chosen id, or -1 for an empty list.
AttemptOutputs attempt(std::vector<int32_t> chosen, double sum, int32_t count, float no_speech,
                       bool ended_by_eot = true) {
    AttemptOutputs a;
    a.text = chosen;
    a.chosen = std::move(chosen);
    a.logprob_sum = sum;
    a.logprob_count = count;
    a.last_token = ended_by_eot ? kEot : (a.chosen.empty() ? -1 : a.chosen.back());
    a.no_speech_prob = no_speech;
    return a;
}

class WindowFallback : public ::testing::Test {
protected:
    void SetUp() override {
        state.session = &session;
        talvo_whisper_run_ext_init(&state.ext);
        inputs.eot = kEot;
        inputs.n_vocab = kV;
        // seek 3000 with 3000 frames gives a trace of 30000 to 60000 ms, which is 10 ms per frame.
        inputs.seek = 3000;
        inputs.window_frames = 3000;
    }
    talvo_status decode() { return decode_window_with_fallback(state, inputs, runner); }
    const talvo_whisper_chunk_trace& trace() const { return session.chunk_traces.back(); }

    WhisperSession session;
    RunState state;
    WindowInputs inputs;
    ScriptedRunner runner;
    const std::vector<int32_t> good = {100, 200, 300, 400};
    const std::vector<int32_t> loop = std::vector<int32_t>(100, 1000);  // ratio far above 2.4
};

// A no-speech probability of 0.9 alone does not silence the window when the average
// log-probability, -0.8 / 4 = -0.2, is good. The compression ratio covers the chosen ids plus
// end-of-text.
TEST_F(WindowFallback, AcceptedAtTheFirstTemperature) {
    runner.script = {attempt(good, -0.8, 4, 0.9f)};
    ASSERT_EQ(decode(), TALVO_STATUS_OK);
    EXPECT_EQ(runner.temperatures, (std::vector<float>{0.0f}));
    EXPECT_EQ(state.window.chosen, good);
    EXPECT_FALSE(state.window.silent);
    ASSERT_EQ(session.chunk_traces.size(), 1u);
    const auto& t = trace();
    EXPECT_EQ(t.struct_size, 48u);
    EXPECT_EQ(t.start_ms, 30000);
    EXPECT_EQ(t.end_ms, 60000);
    EXPECT_EQ(t.temperature, 0.0f);
    EXPECT_EQ(t.temperature_index, 0);
    EXPECT_EQ(t.avg_logprob, -0.2f);
    EXPECT_EQ(t.no_speech_prob, 0.9f);
    EXPECT_EQ(t.is_silence, 0);
    std::vector<int32_t> with_eot = good;
    with_eot.push_back(kEot);
    EXPECT_EQ(t.compression_ratio, compression_ratio(with_eot, kV));
}

TEST_F(WindowFallback, ThresholdsAreInclusive) {
    // A ratio exactly at its threshold passes, and an average exactly at its own.
    state.ext.compression_ratio_threshold = compression_ratio(loop, kV);
    runner.script = {attempt(loop, -100.0, 100, 0.0f, false)};
    ASSERT_EQ(decode(), TALVO_STATUS_OK);
    EXPECT_EQ(runner.indices.size(), 1u);
    EXPECT_EQ(trace().avg_logprob, -1.0f);
    EXPECT_EQ(state.window.chosen, loop);
}

TEST_F(WindowFallback, SilentAfterTheFirstAttempt) {
    // An average of -8 / 4 = -2.0 with a no-speech probability of 0.61 marks the window silent at
    // once. chosen and text are cleared and no retry runs.
    runner.script = {attempt(good, -8.0, 4, 0.61f)};
    ASSERT_EQ(decode(), TALVO_STATUS_OK);
    EXPECT_EQ(runner.indices.size(), 1u);
    EXPECT_TRUE(state.window.silent);
    EXPECT_TRUE(state.window.chosen.empty());
    EXPECT_TRUE(state.window.text.empty());
    EXPECT_EQ(trace().is_silence, 1);
    EXPECT_EQ(trace().avg_logprob, -2.0f);
}

TEST_F(WindowFallback, SixAttemptsKeepTheOneAtOne) {
    // Below the log-probability threshold with a no-speech probability exactly
    // at its threshold: never silent, never accepted.
    std::vector<AttemptOutputs> script;
    // Every attempt averages -2.0, so none is accepted. All six temperatures run and the last
    // attempt's {15, 25} is kept. The trace's no-speech value stays attempt 0's 0.6.
    for (int i = 0; i < 6; ++i) script.push_back(attempt({10 + i, 20 + i}, -4.0, 2, 0.6f));
    script[3].no_speech_prob = 0.99f;  // only attempt 0's measure counts
    runner.script = script;
    ASSERT_EQ(decode(), TALVO_STATUS_OK);
    EXPECT_EQ(runner.temperatures, temperature_list(0.0f, 0.2f));
    EXPECT_EQ(runner.indices, (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(state.window.chosen, (std::vector<int32_t>{15, 25}));
    EXPECT_EQ(trace().temperature, temperature_list(0.0f, 0.2f).back());
    EXPECT_EQ(trace().temperature_index, 5);
    EXPECT_EQ(trace().no_speech_prob, 0.6f);
    EXPECT_EQ(trace().is_silence, 0);
}

TEST_F(WindowFallback, RetriesOnRepetitionAndOnNaN) {
    // Attempt 0 fails on repetition and attempt 1 on a NaN sum. Attempt 2 is accepted at index 2,
    // temperature 0.4.
    runner.script = {attempt(loop, -1.0, 100, 0.0f, false), attempt(good, kNaN, 4, 0.0f),
                     attempt(good, -0.5, 4, 0.0f)};
    ASSERT_EQ(decode(), TALVO_STATUS_OK);
    EXPECT_EQ(runner.indices, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(trace().temperature_index, 2);
    EXPECT_FLOAT_EQ(trace().temperature, 0.4f);
}

TEST_F(WindowFallback, NoCountMeansMinusInfinity) {
    // A count of 0 gives an average of -inf.
    state.ext.temperature_inc = 0.0f;  // one attempt whatever the quality
    runner.script = {attempt({}, 0.0, 0, 0.0f)};
    ASSERT_EQ(decode(), TALVO_STATUS_OK);
    EXPECT_EQ(runner.indices.size(), 1u);
    EXPECT_EQ(trace().avg_logprob, -kInf);
}

TEST_F(WindowFallback, EotCountsOnlyWhenItWasTheLastChoice) {
    set_compress_for_test(&Recorder::compress);
    Recorder::mode = 0;
    for (bool eot : {true, false}) {
        // The runner is reset on each pass, while the session's traces accumulate. Each id takes 2
        // bytes, and end-of-text is appended only when it ended the attempt. Bytes 8 and 9 are the
        // fifth id, little-endian.
        runner = ScriptedRunner{};
        runner.script = {attempt(good, -0.1, 4, 0.0f, eot)};
        ASSERT_EQ(decode(), TALVO_STATUS_OK);
        EXPECT_EQ(Recorder::src.size(), 2 * (good.size() + (eot ? 1 : 0)));
        if (eot) {
            EXPECT_EQ(Recorder::src[8] | (Recorder::src[9] << 8), kEot);
        }
    }
    set_compress_for_test(nullptr);
}

TEST_F(WindowFallback, AFailingAttemptEndsTheWindowWithoutATrace) {
    // Attempt 0 is retried for repetition and attempt 1 fails. Its status is returned as is, and
    // no chunk trace is written.
    for (talvo_status st : {TALVO_STATUS_BACKEND_ERROR, TALVO_STATUS_ABORTED}) {
        runner = ScriptedRunner{};
        runner.script = {attempt(loop, -1.0, 100, 0.0f, false)};
        runner.fail_at = 1;
        runner.fail_at_status = st;
        EXPECT_EQ(decode(), st);
        EXPECT_EQ(runner.indices, (std::vector<int32_t>{0, 1}));
        EXPECT_TRUE(session.chunk_traces.empty());
    }
}

TEST_F(WindowFallback, TraceOfALastPartialWindow) {
    // seek 6000 starts the trace at 60000 ms, and 1234 frames add 12340 ms. The first attempt uses
    // ext.temperature, 0.3.
    inputs.seek = 6000;
    inputs.window_frames = 1234;
    state.ext.temperature = 0.3f;
    runner.script = {attempt(good, -0.1, 4, 0.2f)};
    ASSERT_EQ(decode(), TALVO_STATUS_OK);
    EXPECT_EQ(trace().start_ms, 60000);
    EXPECT_EQ(trace().end_ms, 72340);
    EXPECT_EQ(trace().temperature, 0.3f);
    EXPECT_EQ(runner.temperatures.front(), 0.3f);
}

}  // namespace
}  // namespace talvo::whisper
