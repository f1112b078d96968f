/*
 * Gives whisper run tests a loaded model with a one-thread session, noise input and default run
 * parameters. WhisperRig writes the spec to a temporary folder, loads it, optionally while a
 * device kind is reported, and opens a session only if loading worked, keeping the first failure
 * in status. run goes through the public talvo_run, while batch calls the descriptor's run_batch
 * directly and then end_run; segments copies the session's results as tuples.
 */
#include "support/whisper_session.h"

#include <random>

#include "arch.h"
#include "session.h"
#include "support/device_kind_seam.h"
#include "support/temp_dir.h"

namespace talvo::test {

std::vector<float> whisper_noise(size_t n, uint32_t seed) {
    // A fixed seed gives the same noise on every run.
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 0.1f);
    std::vector<float> x(n);
    for (float& v : x) v = d(rng);
    return x;
}

WhisperRig::WhisperRig(const TinyWhisper& spec, int32_t device_kind) {
    TempDir dir;
    const std::string path = spec.write(dir.file("m.gguf"));
    if (device_kind != 0) {
        // Scoped so the reported kind applies only while loading.
        ScopedDeviceKind kind(device_kind);
        status = load_whisper(path, &model);
    } else {
        status = load_whisper(path, &model);
    }
    talvo_session_params sp;
    talvo_session_params_init(&sp);
    sp.n_threads = 1;
    // A failed load skips session creation and keeps the load's status.
    if (status == TALVO_STATUS_OK) status = talvo_session_init(model, &sp, &session);
}

WhisperRig::~WhisperRig() {
    // The session is freed before the model it was made from.
    talvo_session_free(session);
    talvo_model_free(model);
}

talvo_status WhisperRig::run(const std::vector<float>& pcm, const talvo_run_params* p) {
    return talvo_run(session, pcm.data(), static_cast<int>(pcm.size()), p);
}

WhisperSegments WhisperRig::segments() const {
    WhisperSegments out;
    for (const auto& seg : session->segments) out.emplace_back(seg.text, seg.t0_ms, seg.t1_ms);
    return out;
}

talvo_status WhisperRig::batch(const std::vector<std::vector<float>>& audio,
                               const talvo_run_params* p, std::vector<const float*> pointers) {
    // Cleared first so the results hold only this batch.
    session->batch_results.clear();
    std::vector<int> counts;
    for (const auto& a : audio) counts.push_back(static_cast<int>(a.size()));
    // Caller-given pointers are used as they are, paired with counts taken from audio, so they
    // must number audio.size().
    if (pointers.empty()) {
        for (const auto& a : audio) pointers.push_back(a.data());
    }
    const talvo_status st = model->descriptor->run_batch(session, pointers.data(), counts.data(),
                                                         static_cast<int>(audio.size()), p);
    end_run(session);
    return st;
}

WhisperParams::WhisperParams(int32_t timestamps, const char* language) {
    talvo_run_params_init(&p);
    talvo_whisper_run_ext_init(&ext);
    ext.seed = 1;
    p.timestamps = timestamps;
    p.language = language;
    p.extension = &ext;
}

}  // namespace talvo::test
