// Shared fixtures of the parakeet run and streaming tests: a tiny model whose
// encoder output is one constant vector (the last layer's output norm has
// weight 0 and bias (2, b1, 0, ...), and the joint ignores the predictor), so
// every decode step sees the same logits and results are exactly predictable;
// seeded noise; a loaded model with a one-thread session.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arch/parakeet/model.h"
#include "support/temp_dir.h"
#include "support/tiny_parakeet.h"
#include "support/tiny_sortformer.h"
#include "talvo.h"

namespace talvo::test {

inline constexpr int kParakeetThe = 1;  // "\xE2\x96\x81the" in the tiny vocabulary
inline constexpr int kParakeetCat = 2;  // "\xE2\x96\x81cat"

// The joint reads token 1's logit from feature 0 and token 2's from feature 1;
// the duration index `dur` gets logit 1 (TDT). The CTC head reads the same.
TinyParakeet constant_encoder_model(const std::string& head, int dur = 1, float b1 = 0.0f);

// constant_encoder_model("tdt") with a VAD head whose output is fixed by its
// bias (+10: every frame is speech; -10: none is) and segmenter settings in
// seconds small enough for a few seconds of audio.
TinyParakeet constant_longform_model(float vad_bias, float max_seg = 1.0f, float min_seg = 0.5f,
                                     float scan_block = 2.0f, float min_pause = 0.2f);

// Multitalker fixtures: chunked attention with right context 1 (chunks of
// kMultitalkerG encoder frames) and explicit streaming keys.
inline constexpr int32_t kMultitalkerG = 2;
inline constexpr int32_t kMultitalkerFirst = 1;  // sampling_frames_first
inline constexpr int32_t kMultitalkerCache = 9;  // pre_encode_cache_size
inline constexpr int32_t kMultitalkerDrop = 2;   // drop_extra_pre_encoded

// A 4-speaker diarizer whose head ignores its input: sigmoid(bias) everywhere.
std::shared_ptr<TinySortformer> constant_diarizer(std::array<float, 4> bias,
                                                  int32_t frame_hop = 1280);
// Chunked attention (left 4, right kMultitalkerG - 1) and the streaming keys.
void streaming_keys(TinyParakeet& m);
// constant_encoder_model("rnnt") (every decoded frame: "the" ten times) with
// streaming_keys, layer-0 speaker kernels and constant_diarizer(bias):
// by default speakers 1 and 3 talk everywhere.
TinyParakeet constant_multitalker(bool kernels = true,
                                  std::array<float, 4> bias = {8.0f, -8.0f, 8.0f, -8.0f});

// Uniform noise in [-0.1, 0.1) from a linear congruential generator.
std::vector<float> pcm_noise(int n, uint32_t seed = 3);

struct LoadedParakeet {
    talvo_model* model = nullptr;
    talvo_session* session = nullptr;
    LoadedParakeet() = default;
    LoadedParakeet(const LoadedParakeet&) = delete;
    LoadedParakeet& operator=(const LoadedParakeet&) = delete;
    ~LoadedParakeet();
    parakeet::ParakeetSession& pk() { return *static_cast<parakeet::ParakeetSession*>(session); }
    const parakeet::ParakeetModel& pm() const {
        return *static_cast<const parakeet::ParakeetModel*>(model);
    }
    // Mel frames of `pcm` by the model's own front end.
    int32_t mel_frames(const std::vector<float>& pcm) const;
};

// Writes `m` into `dir`, loads it through the registry and opens a session
// with one thread (the tiny graphs gain nothing from more). Use with
// ASSERT_NO_FATAL_FAILURE.
void load_parakeet_session(const TinyParakeet& m, const TempDir& dir, LoadedParakeet& out,
                           const std::string& file = "m.gguf");

}  // namespace talvo::test
