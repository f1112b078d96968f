// voxtral_realtime with an audio token of 4 mel frames and a downsample of 4
// (the encoder makes one token per 8 frames, the padding counts 4): the
// offline run's clip-too-short refusal at its boundary, the stream equal to
// the offline run, and batch runs (batched and serial) equal to single runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/tiny_voxtral_realtime.h"

namespace talvo::voxtral_realtime {
namespace {

using test::ForcedOutput;
using test::LogCapture;
using test::TinyVoxtralRealtime;

using Fixture = test::VrFixture;

// Both tests build on this model: a downsample of 4 and 4 mel frames per audio token, which gives
// the padding arithmetic stated below.
TinyVoxtralRealtime short_tokens() {
    TinyVoxtralRealtime t;
    t.downsample = 4;
    t.audio_length_per_tok = 4;
    return t;
}

// Same geometry with a random decoder, so the stream and batch comparisons check varied output
// rather than one forced token.
TinyVoxtralRealtime short_tokens_random() {
    TinyVoxtralRealtime t = short_tokens();
    t.random_decoder = true;
    return t;
}

// A recording of n_tok tokens is padded to n_tok + 73 tokens of 4 frames,
// (n_tok + 73) * 2 encoder frames, so n_audio = (n_tok + 73) / 2: 54 tokens
// give 63 audio tokens, 55 give 64.
constexpr int kTokensFor63 = 54;

// Gets the audio token count of the last run by dividing the session's audio embedding length by
// the decoder width; 64 tokens of width d leave 64*d floats.
int32_t n_audio(const Fixture& f) {
    return static_cast<int32_t>(f.s().audio_embd.size() /
                                static_cast<size_t>(f.m().hparams.dec_hidden));
}

// Keeps only error-level lines, so info or warning output cannot break the exact-message
// comparisons.
std::vector<std::string> errors(const LogCapture& log) {
    std::vector<std::string> out;
    for (const test::LogLine& l : log.lines()) {
        if (l.level == TALVO_LOG_ERROR) out.push_back(l.text);
    }
    return out;
}

// Decodes ids with the model's tokenizer, so a stream's generated tokens can be compared with the
// offline run's raw_text.
std::string raw(const Fixture& f, const std::vector<int32_t>& tokens) {
    return f.m().tok.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
}

TEST(VoxtralRealtimeTokenLength, ClipTooShortAtItsBoundary) {
    TinyVoxtralRealtime t = short_tokens();
    t.set_forced(ForcedOutput::loop({t.id("R")}));
    Fixture f = test::open_voxtral_realtime(t);
    ASSERT_NE(f.session, nullptr);
    // n63 is exactly 54 tokens of samples, which pads to 63 audio tokens and equals the prompt, so
    // the run is refused. One more sample starts a 55th token and gives 64, as the n_audio check
    // below expects.
    const int n63 = kTokensFor63 * t.samples_per_token();
    // One buffer serves both runs: the refused run reads only its first n63 samples.
    const std::vector<float> x = test::vr_test_audio(n63 + 1);
    talvo_run_params p;
    talvo_run_params_init(&p);
    // The boundary must be the same for every family_option tried, so the refusal does not depend
    // on that option.
    for (int32_t k : {0, 1, 8}) {
        p.family_option = k;
        LogCapture log;
        EXPECT_EQ(talvo_run(f.ts(), x.data(), n63, &p), TALVO_STATUS_INVALID_ARGUMENT) << k;
        EXPECT_EQ(errors(log),
                  std::vector<std::string>{
                      "voxtral_realtime run: prompt 63 >= n_audio 63 (clip too short)"})
            << k;
        // A refused run leaves no text and no segments from earlier state.
        EXPECT_STREQ(talvo_full_text(f.ts()), "");
        EXPECT_EQ(talvo_n_segments(f.ts()), 0);

        // Clears the capture so only the successful run's own errors are checked.
        log.clear();
        ASSERT_EQ(talvo_run(f.ts(), x.data(), n63 + 1, &p), TALVO_STATUS_OK) << k;
        EXPECT_TRUE(errors(log).empty()) << log.dump();
        EXPECT_EQ(n_audio(f), 64) << k;
        // The prefill's token and one step at position 63.
        EXPECT_STREQ(talvo_full_text(f.ts()), "RR") << k;
    }
}

// Starts a stream whose extension differs only in the interval passed in; the other extension
// fields are the same for every stream in this file.
talvo_status begin(Fixture& f, int32_t interval) {
    const talvo_voxtral_realtime_stream_ext ext{24, kStreamKind, 0, -1, interval};
    talvo_stream_params p;
    p.extension = &ext;
    return stream_begin(f.ts(), nullptr, &p);
}

TEST(VoxtralRealtimeTokenLength, StreamEqualsTheOfflineRun) {
    const TinyVoxtralRealtime t = short_tokens_random();
    Fixture f = test::open_voxtral_realtime(t);
    ASSERT_NE(f.session, nullptr);
    // n64 is one sample past the refusal boundary and is the shortest clip that decodes; 20000 and
    // 48000 add longer clips.
    const int n64 = kTokensFor63 * t.samples_per_token() + 1;
    for (int n : {n64, 20000, 48000}) {
        const std::vector<float> x = test::vr_test_audio(n);
        std::string text;
        // The offline run's raw text and audio token count are the reference each streamed run
        // must reproduce exactly.
        ASSERT_EQ(run_offline(f.s(), f.m(), x.data(), n, 30, false, 0, text), TALVO_STATUS_OK) << n;
        const std::string offline = f.s().raw_text;
        const int32_t tokens = n_audio(f);
        EXPECT_FALSE(offline.empty());
        for (int32_t interval : {0, -1}) {
            ASSERT_EQ(begin(f, interval), TALVO_STATUS_OK);
            // The feed sizes cycle through tiny, odd and large chunks so chunk edges fall at many
            // offsets inside a token. The last chunk is clipped to the samples that remain.
            const int sizes[] = {1, 7, 160, 3000, 33, 1280};
            for (size_t i = 0, at = 0; at < x.size(); ++i) {
                const int c = std::min<int>(sizes[i % 6], static_cast<int>(x.size() - at));
                ASSERT_EQ(stream_feed(f.ts(), x.data() + at, c, nullptr), TALVO_STATUS_OK);
                at += static_cast<size_t>(c);
            }
            ASSERT_EQ(stream_finish(f.ts(), nullptr), TALVO_STATUS_OK);
            // After finish, both the final and the running audio token count must equal the
            // offline count.
            EXPECT_EQ(f.s().final_audio_tokens, tokens) << n << " " << interval;
            EXPECT_EQ(f.s().audio_tokens, tokens) << n << " " << interval;
            EXPECT_EQ(raw(f, f.s().generated), offline) << n << " " << interval;
        }
    }
    // Too short for the prompt: nothing is decoded, and finish still succeeds.
    const std::vector<float> x = test::vr_test_audio(100);
    ASSERT_EQ(begin(f, 0), TALVO_STATUS_OK);
    ASSERT_EQ(stream_feed(f.ts(), x.data(), 100, nullptr), TALVO_STATUS_OK);
    ASSERT_EQ(stream_finish(f.ts(), nullptr), TALVO_STATUS_OK);
    // 100 samples start a single token, and (1 + 73) / 2 = 37 audio tokens is below the prompt, so
    // prefill never runs.
    EXPECT_EQ(f.s().final_audio_tokens, (1 + 73) / 2);
    EXPECT_FALSE(f.s().prefilled);
    EXPECT_TRUE(f.s().generated.empty());
    EXPECT_EQ(f.s().text, "");
}

TEST(VoxtralRealtimeTokenLength, BatchRunsEqualSingleRuns) {
    const TinyVoxtralRealtime t = short_tokens_random();
    // n63 is refused and n63 + 1 decodes, the same boundary ClipTooShortAtItsBoundary checks.
    const int n63 = kTokensFor63 * t.samples_per_token();
    // 4000 samples: 32 tokens, 52 audio tokens.
    const std::vector<int> lengths = {4000, 20000, 0, n63, n63 + 1, 9000};
    // Statuses in the same order as lengths: 4000 samples, the empty clip and n63 are too short;
    // the other three decode.
    const std::vector<talvo_status> want = {
        TALVO_STATUS_INVALID_ARGUMENT, TALVO_STATUS_OK, TALVO_STATUS_INVALID_ARGUMENT,
        TALVO_STATUS_INVALID_ARGUMENT, TALVO_STATUS_OK, TALVO_STATUS_OK};
    std::vector<std::vector<float>> audio;
    std::vector<const float*> ptrs;
    for (size_t i = 0; i < lengths.size(); ++i) {
        // An empty recording still gets a one-sample buffer but is passed as a null pointer with
        // length 0. Each clip gets its own seed, i + 3, so the recordings differ.
        audio.push_back(test::vr_test_audio(std::max(lengths[i], 1), static_cast<uint32_t>(i + 3)));
        ptrs.push_back(lengths[i] > 0 ? audio.back().data() : nullptr);
    }
    for (bool batched : {true, false}) {
        SCOPED_TRACE(batched ? "batched" : "serial");
        // EnvGuard restores TALVO_NO_FLASH when each pass ends. Unsetting it takes the batched
        // road and setting it takes the serial one, which the kv_batched check confirms.
        test::EnvGuard env;
        if (batched) {
            env.unset("TALVO_NO_FLASH");
        } else {
            env.set("TALVO_NO_FLASH", "1");
        }
        // A fresh fixture for each pass, so the serial pass does not inherit the batched pass's
        // cache.
        Fixture f = test::open_voxtral_realtime(t, 1);
        ASSERT_NE(f.session, nullptr);
        LogCapture log;
        ASSERT_EQ(
            run_batch(f.ts(), ptrs.data(), lengths.data(), static_cast<int>(ptrs.size()), nullptr),
            TALVO_STATUS_OK);
        EXPECT_EQ(f.s().kv_batched.k != nullptr, batched);
        // The serial road says why a recording is too short; the batched one
        // only gives its status.
        EXPECT_EQ(log.count("(clip too short)"), batched ? 0 : 2) << log.dump();
        const std::vector<BatchResult> got = f.s().batch_results;
        ASSERT_EQ(got.size(), lengths.size());
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].status, want[i]) << i;
            if (want[i] != TALVO_STATUS_OK) continue;
            // Each accepted recording is rerun alone through talvo_run, and its raw text must
            // match the batch result, so batching changes no output.
            ASSERT_EQ(talvo_run(f.ts(), ptrs[i], lengths[i], nullptr), TALVO_STATUS_OK) << i;
            EXPECT_EQ(got[i].raw_text, talvo_raw_text(f.ts())) << i;
            EXPECT_FALSE(got[i].raw_text.empty()) << i;
        }
    }
}

}  // namespace
}  // namespace talvo::voxtral_realtime
