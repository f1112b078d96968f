// A tiny whisper model written, loaded (optionally under a reported device
// kind, see device_kind_seam.h) and given one session of one thread, plus the
// run parameters with a WHRN extension that whisper run tests start from.
//
//   WhisperRig l(spec, DEVICE_KIND_CUDA);
//   WhisperParams p(TALVO_TIMESTAMPS_NONE);
//   l.run(pcm, &p.p);                        // talvo_run
//   l.batch({pcm_a, pcm_b}, &p.p);           // the descriptor's run_batch
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "arch/whisper/context.h"
#include "arch/whisper/model.h"
#include "support/tiny_whisper.h"
#include "talvo.h"

namespace talvo::test {

using WhisperSegments = std::vector<std::tuple<std::string, int64_t, int64_t>>;

// Seeded Gaussian noise of standard deviation 0.1.
std::vector<float> whisper_noise(size_t n, uint32_t seed = 1);

class WhisperRig {
public:
    explicit WhisperRig(const TinyWhisper& spec, int32_t device_kind = 0);
    ~WhisperRig();
    WhisperRig(const WhisperRig&) = delete;
    WhisperRig& operator=(const WhisperRig&) = delete;

    whisper::WhisperSession& s() { return *static_cast<whisper::WhisperSession*>(session); }
    const whisper::WhisperModel& m() const {
        return *static_cast<const whisper::WhisperModel*>(model);
    }

    talvo_status run(const std::vector<float>& pcm, const talvo_run_params* p);
    // The session's segments as (text, t0, t1).
    WhisperSegments segments() const;
    // The descriptor's run_batch over the recordings (or over `pointers`
    // with the recordings' counts), after clearing the batch results; the run
    // is ended afterwards as the engine's drivers do.
    talvo_status batch(const std::vector<std::vector<float>>& audio, const talvo_run_params* p,
                       std::vector<const float*> pointers = {});

    talvo_model* model = nullptr;
    talvo_session* session = nullptr;
    talvo_status status = TALVO_STATUS_OK;
};

// Run parameters with the language and timestamps given and a WHRN extension
// of the defaults with seed 1.
struct WhisperParams {
    talvo_run_params p;
    talvo_whisper_run_ext ext;
    explicit WhisperParams(int32_t timestamps = TALVO_TIMESTAMPS_SEGMENT,
                           const char* language = "en");
};

}  // namespace talvo::test
