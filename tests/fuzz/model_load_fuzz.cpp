// Fuzz target: any bytes as a model file. The file is loaded through the C
// API; a model that loads gets a recognition session and a one-second run, a
// voice-activity session and a one-second feed. Every refusal must be a
// status, never a crash, a hang or an unbounded allocation.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "talvo.h"

namespace {

std::string temp_path() {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/talvo-fuzz-" +
           std::to_string(::getpid()) + ".bin";
}

const std::vector<float>& one_second() {
    static const std::vector<float> audio = [] {
        std::vector<float> a(16000);
        for (size_t i = 0; i < a.size(); ++i) {
            a[i] = 0.3f * std::sin(0.07f * static_cast<float>(i)) * (i % 4000 < 2000 ? 1.0f : 0.1f);
        }
        return a;
    }();
    return audio;
}

void quiet(int, const char*, void*) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    talvo_log_set(quiet, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = temp_path();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);

    talvo_model_load_params lp;
    talvo_model_load_params_init(&lp);
    lp.backend = TALVO_BACKEND_CPU;
    talvo_model* model = nullptr;
    if (talvo_model_load_file(path.c_str(), &lp, &model) != TALVO_STATUS_OK) return 0;

    const std::vector<float>& audio = one_second();
    talvo_session_params sp;
    talvo_session_params_init(&sp);
    sp.n_threads = 1;
    talvo_session* session = nullptr;
    if (talvo_session_init(model, &sp, &session) == TALVO_STATUS_OK) {
        talvo_run_params rp;
        talvo_run_params_init(&rp);
        talvo_run(session, audio.data(), static_cast<int>(audio.size()), &rp);
        talvo_session_free(session);
    }
    talvo_vad_session_params vp;
    talvo_vad_session_params_init(&vp);
    vp.n_threads = 1;
    talvo_vad_session* vad = nullptr;
    if (talvo_vad_session_init(model, &vp, &vad) == TALVO_STATUS_OK) {
        talvo_vad_stream_feed(vad, audio.data(), static_cast<int>(audio.size()));
        talvo_vad_session_free(vad);
    }
    talvo_model_free(model);
    return 0;
}
