// Runs whisper graphs on a tiny model's backends for tests: a loaded model,
// a scheduler over its backends, fresh graph contexts, tensor upload and
// read-back in any float type, and the masks the runs fill (float masks 0 or
// -1e9, half-precision ones 0 or -inf).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/whisper/context.h"
#include "arch/whisper/model.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "support/tiny_whisper.h"

namespace talvo::test {

// A model loaded through the public API, freed with the guard.
struct LoadedWhisper {
    talvo_model* model = nullptr;
    talvo_status status = TALVO_STATUS_OK;
    LoadedWhisper(const TinyWhisper& m, const std::string& path);
    ~LoadedWhisper();
    LoadedWhisper(const LoadedWhisper&) = delete;
    LoadedWhisper& operator=(const LoadedWhisper&) = delete;
    const whisper::WhisperModel& w() const {
        return *static_cast<const whisper::WhisperModel*>(model);
    }
};

// A model written and loaded once per process for each name, kept until the
// process ends; a failed load fails the calling test and throws.
const whisper::WhisperModel& shared_whisper(const std::string& name, const TinyWhisper& m);

class WhisperGraphRunner {
public:
    explicit WhisperGraphRunner(const whisper::WhisperModel& m, int n_threads = 1);
    ~WhisperGraphRunner();
    WhisperGraphRunner(const WhisperGraphRunner&) = delete;
    WhisperGraphRunner& operator=(const WhisperGraphRunner&) = delete;

    // Replaces the graph context with a fresh metadata-only one.
    ggml_context* fresh(size_t bytes = size_t{32} << 20);
    // Resets the scheduler and allocates the graph; false when it cannot.
    bool alloc(ggml_cgraph* graph);
    bool compute(ggml_cgraph* graph);

private:
    ggml_backend_sched_t sched_ = nullptr;
    ggml_context* ctx_ = nullptr;
};

// Uploads floats (converted to the tensor's F32 or F16 type) or integers
// (I32 or I64) into an allocated tensor, from element `offset`.
void upload(ggml_tensor* t, const std::vector<float>& values, int64_t offset = 0);
void upload_ints(ggml_tensor* t, const std::vector<int64_t>& values);
// A contiguous F32 or F16 tensor's values as floats.
std::vector<float> download(const ggml_tensor* t);
// Sets `count` elements from `first` to one value.
void fill(ggml_tensor* t, float value, int64_t first, int64_t count);

constexpr float kMaskHidden = -1e9f;
// {A, n_tokens}: row i sees columns 0 .. n_past + i.
std::vector<float> causal_mask(int A, int n_tokens, int n_past);
// {R, n_tokens}: every row sees frames 0 .. T_enc - 1.
std::vector<float> cross_mask(int R, int n_tokens, int T_enc);
// One row of n values, visible below `visible` (-inf beyond once cast to F16).
std::vector<float> row_mask(int n, int visible);

// One column of a {V, n} logits array.
std::vector<float> column(const std::vector<float>& values, int64_t rows, int64_t col);

}  // namespace talvo::test
