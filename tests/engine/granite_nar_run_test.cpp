/*
 * End-to-end runs of granite_nar sessions on tiny models. exact_model rigs the weights so the
 * decoded text is known in advance, new_session and SessionPtr create and free sessions, and tone
 * supplies a repeatable two-sine signal. run calls talvo_run with default run parameters. The
 * tests check the text, segments and frame counts of a successful run, the context-length limit,
 * the empty result without a BPE head, and the refusal of audio too short to stack.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/granite_nar/granite_nar.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_ecapa.h"
#include "support/tiny_granite_nar.h"

namespace {

namespace gn = talvo::granite_nar;
using talvo::test::LogCapture;
using talvo::test::TempDir;
using talvo::test::TinyGraniteNar;

// rfind starting at position 0 matches only a prefix.
bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// Every frame's BPE logits favour `bpe_class`, the middle CTC is far from
// blank, the decoder blocks add nothing and the token embedding is the
// identity: each slot's arg-max is its own id, so the text is the hypothesis.
TinyGraniteNar exact_model(int bpe_class) {
    TinyGraniteNar t;
    t.fill = [bpe_class](const std::string& name, std::vector<float>& v) {
        // A zero weight plus a bias of 20 on one class makes every frame's BPE arg-max bpe_class,
        // whatever the input.
        if (name == "enc.ctc_bpe.weight") std::fill(v.begin(), v.end(), 0.0f);
        if (name == "enc.ctc_bpe.bias") {
            std::fill(v.begin(), v.end(), 0.0f);
            v[static_cast<size_t>(bpe_class)] = 20.0f;
        }
        if (name == "enc.ctc_proj.weight") std::fill(v.begin(), v.end(), 0.0f);
        if (name == "enc.ctc_proj.bias") {
            std::fill(v.begin(), v.end(), 0.0f);
            // Class 0 of the middle CTC projection gets -20 so it never wins.
            v[0] = -20.0f;
        }
        // Tensors whose names contain "norm" keep their generated values.
        if (starts_with(name, "dec.blocks.") && name.find("norm") == std::string::npos) {
            std::fill(v.begin(), v.end(), 0.0f);
        }
        if (name == "dec.token_embd.weight") {
            std::fill(v.begin(), v.end(), 0.0f);
            // 16 × 16 identity: row i has a 1 at column i.
            for (size_t i = 0; i < 16; ++i) v[i * 16 + i] = 1.0f;
        }
        if (name == "dec.output_norm.weight") std::fill(v.begin(), v.end(), 1.0f);
    };
    return t;
}

using Loaded = talvo::test::LoadedGraniteNar;

talvo_session* new_session(const Loaded& l, int32_t n_ctx = 0) {
    talvo_session_params sp;
    talvo_session_params_init(&sp);
    sp.n_threads = 1;
    // Tests pass 0 here unless they probe the context limit.
    sp.n_ctx = n_ctx;
    talvo_session* s = nullptr;
    EXPECT_EQ(talvo_session_init(l.model.get(), &sp, &s), TALVO_STATUS_OK);
    return s;
}

struct SessionPtr {
    talvo_session* s;
    // Frees the session when the test scope ends, including after a failed ASSERT.
    ~SessionPtr() { talvo_session_free(s); }
    gn::GraniteNarSession& operator*() const { return *static_cast<gn::GraniteNarSession*>(s); }
};

std::vector<float> tone(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = 0.4f * std::sin(0.031f * static_cast<float>(i)) +
               0.2f * std::sin(0.27f * static_cast<float>(i));
    }
    return v;
}

talvo_status run(talvo_session* s, const std::vector<float>& pcm) {
    talvo_run_params rp;
    talvo_run_params_init(&rp);
    return talvo_run(s, pcm.data(), static_cast<int>(pcm.size()), &rp);
}

TEST(GraniteNarRun, ExactTextEndToEnd) {
    // Class 3 with blank 0 is token 2 ("b"); with blank 3 class 5 is token 5 ("e").
    struct Case {
        int bpe_class;
        int blank;
        const char* text;
    };
    // A blank of -1 gives the blank-0 case described above.
    for (const Case& c : {Case{3, -1, "b"}, Case{5, 3, "e"}}) {
        TinyGraniteNar t = exact_model(c.bpe_class);
        t.bpe_blank_id = c.blank;
        Loaded l(t);
        ASSERT_NE(l.model, nullptr);
        SessionPtr s{new_session(l)};
        const std::vector<float> pcm = tone(4000);
        ASSERT_EQ(run(s.s, pcm), TALVO_STATUS_OK);
        EXPECT_EQ((*s).text, c.text);
        EXPECT_EQ((*s).raw_text, c.text);
        EXPECT_EQ((*s).returned_timestamps, 0);
        // A run fills no token list.
        EXPECT_TRUE((*s).tokens.empty());
        ASSERT_EQ((*s).segments.size(), 1u);
        EXPECT_EQ((*s).segments[0].text, c.text);
        EXPECT_EQ((*s).segments[0].t0_ms, 0);
        // 4000 samples at 16 kHz span 250 ms.
        EXPECT_EQ((*s).segments[0].t1_ms, 250);
        // 4000 samples: 125 kept mel frames, T 62, Na = min(2 x 16, 62 / 2).
        EXPECT_EQ((*s).T, 62);
        EXPECT_EQ((*s).Na, 31);
    }
}

TEST(GraniteNarRun, ContextLimit) {
    Loaded l(exact_model(3));
    ASSERT_NE(l.model, nullptr);
    const std::vector<float> pcm = tone(4000);
    // 31 audio positions plus 8 text slots: a context of 38 fails and 39 fits.
    const int32_t needed = 31 + 8;  // Na + Ns
    {
        SessionPtr s{new_session(l, needed - 1)};
        LogCapture log;
        EXPECT_EQ(run(s.s, pcm), TALVO_STATUS_AUDIO_TOO_LONG);
        EXPECT_TRUE(
            log.contains("granite_nar run: input too long — 31 audio + 8 text tokens "
                         "exceed the 38-token context.",
                         3))
            << log.dump();
        // A refused run leaves no result and no segments.
        EXPECT_EQ((*s).has_result, 0);
        EXPECT_TRUE((*s).segments.empty());
    }
    {
        SessionPtr s{new_session(l, needed)};
        EXPECT_EQ(run(s.s, pcm), TALVO_STATUS_OK);
        EXPECT_EQ((*s).text, "b");
    }
}

TEST(GraniteNarRun, EmptyResultWithoutBpeHead) {
    // A long front-end hop keeps the three-minute clip cheap.
    TinyGraniteNar t;
    t.bpe_output_dim = 0;
    // A 1600-sample hop at 16 kHz gives 10 mel frames per second, so 180 s of audio yields about
    // 1800 frames.
    t.n_fft = 2048;
    t.win_length = 2048;
    t.hop_length = 1600;
    Loaded l(t);
    ASSERT_NE(l.model, nullptr);
    SessionPtr s{new_session(l)};
    const std::vector<float> pcm = tone(180 * 16000);
    ASSERT_EQ(run(s.s, pcm), TALVO_STATUS_OK);
    EXPECT_EQ((*s).text, "");
    // Without a BPE head a result still exists: empty text in one segment covering all 180000 ms.
    EXPECT_EQ((*s).has_result, 1);
    ASSERT_EQ((*s).segments.size(), 1u);
    EXPECT_EQ((*s).segments[0].text, "");
    EXPECT_EQ((*s).segments[0].t0_ms, 0);
    EXPECT_EQ((*s).segments[0].t1_ms, 180000);
}

TEST(GraniteNarRun, TooLittleAudio) {
    Loaded l(exact_model(3));
    ASSERT_NE(l.model, nullptr);
    SessionPtr s{new_session(l)};
    LogCapture log;
    EXPECT_EQ(run(s.s, tone(40)), TALVO_STATUS_INVALID_ARGUMENT);  // one mel frame
    EXPECT_TRUE(log.contains("granite_nar run: mel/stack failed (invalid argument)", 3))
        << log.dump();
    EXPECT_EQ((*s).has_result, 0);
}

}  // namespace
