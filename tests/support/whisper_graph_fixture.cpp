/*
 * Supplies graph-test helpers for whisper. LoadedWhisper writes and loads a TinyWhisper and owns
 * the model; shared_whisper caches one loaded model per name for the whole test process; and
 * WhisperGraphRunner holds a scheduler and a tensor context for building, allocating and computing
 * graphs. The free functions move floats and ints between host vectors and backend tensors and
 * build additive attention masks. A runner is used in this order: fresh() for a context, build the
 * graph in it, alloc(), upload inputs, compute(), then download().
 */
#include "support/whisper_graph_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>

#include "arch/whisper/graph.h"
#include "graph/compute.h"
#include "graph/ops.h"
#include "parallel.h"
#include "support/temp_dir.h"

namespace talvo::test {

LoadedWhisper::LoadedWhisper(const TinyWhisper& m, const std::string& path) {
    status = load_whisper(m.write(path), &model);
}

LoadedWhisper::~LoadedWhisper() { talvo_model_free(model); }

const whisper::WhisperModel& shared_whisper(const std::string& name, const TinyWhisper& m) {
    // Cached models live until the process exits, and a later call with a cached name returns that
    // model whatever TinyWhisper it passes.
    static std::map<std::string, std::unique_ptr<LoadedWhisper>> loaded;
    auto it = loaded.find(name);
    if (it == loaded.end()) {
        TempDir dir;  // the weights live in the model once loaded
        auto model = std::make_unique<LoadedWhisper>(m, dir.file(name + ".gguf"));
        if (model->status != TALVO_STATUS_OK) {
            ADD_FAILURE() << "tiny whisper '" << name << "' did not load: " << model->status;
            // A failed load is not cached, so the next call with that name tries again.
            throw std::runtime_error("tiny whisper model did not load");
        }
        it = loaded.emplace(name, std::move(model)).first;
    }
    return it->second->w();
}

WhisperGraphRunner::WhisperGraphRunner(const whisper::WhisperModel& m, int n_threads) {
    // Threads are set only when a scheduler was actually made.
    if (ensure_scheduler(sched_, m.backend.backends, whisper::kBatchedStepGraphNodes,
                         "whisper test: no scheduler") == TALVO_STATUS_OK) {
        set_backend_threads(sched_, n_threads);
    }
}

WhisperGraphRunner::~WhisperGraphRunner() {
    if (sched_ != nullptr) ggml_backend_sched_free(sched_);
    if (ctx_ != nullptr) ggml_free(ctx_);
}

ggml_context* WhisperGraphRunner::fresh(size_t bytes) {
    // The scheduler is reset before the old context is freed, and tensors from any earlier fresh()
    // call are invalid once this returns.
    if (sched_ != nullptr) ggml_backend_sched_reset(sched_);
    if (ctx_ != nullptr) ggml_free(ctx_);
    ctx_ = new_tensor_context(bytes);
    return ctx_;
}

bool WhisperGraphRunner::alloc(ggml_cgraph* graph) {
    if (sched_ == nullptr || graph == nullptr) return false;
    // Resetting first lets the same runner allocate a new graph after an earlier one.
    ggml_backend_sched_reset(sched_);
    return ggml_backend_sched_alloc_graph(sched_, graph);
}

bool WhisperGraphRunner::compute(ggml_cgraph* graph) {
    return ggml_backend_sched_graph_compute(sched_, graph) == GGML_STATUS_SUCCESS;
}

void upload(ggml_tensor* t, const std::vector<float>& values, int64_t offset) {
    // offset counts elements, not bytes, and is scaled by the element size of the tensor's type.
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_set(t, values.data(), static_cast<size_t>(offset) * sizeof(float),
                                values.size() * sizeof(float));
    } else if (t->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> h(values.size());
        ggml_fp32_to_fp16_row(values.data(), h.data(), static_cast<int64_t>(values.size()));
        ggml_backend_tensor_set(t, h.data(), static_cast<size_t>(offset) * sizeof(ggml_fp16_t),
                                h.size() * sizeof(ggml_fp16_t));
    } else {
        throw std::invalid_argument("upload: not a float tensor");
    }
}

void upload_ints(ggml_tensor* t, const std::vector<int64_t>& values) {
    if (t->type == GGML_TYPE_I64) {
        ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(int64_t));
    } else if (t->type == GGML_TYPE_I32) {
        // The int64 values are narrowed to 32 bits for I32 tensors.
        std::vector<int32_t> v(values.begin(), values.end());
        ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(int32_t));
    } else {
        throw std::invalid_argument("upload_ints: not an integer tensor");
    }
}

std::vector<float> download(const ggml_tensor* t) {
    const int64_t n = ggml_nelements(t);
    std::vector<float> out(static_cast<size_t>(n));
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
    } else if (t->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> h(out.size());
        ggml_backend_tensor_get(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
        ggml_fp16_to_fp32_row(h.data(), out.data(), n);
    } else {
        throw std::invalid_argument("download: not a float tensor");
    }
    return out;
}

// Writes count copies of value, starting at element first.
void fill(ggml_tensor* t, float value, int64_t first, int64_t count) {
    upload(t, std::vector<float>(static_cast<size_t>(count), value), first);
}

std::vector<float> causal_mask(int A, int n_tokens, int n_past) {
    std::vector<float> m(static_cast<size_t>(A) * static_cast<size_t>(n_tokens), kMaskHidden);
    for (int i = 0; i < n_tokens; ++i)
        for (int c = 0; c <= n_past + i && c < A; ++c) m[static_cast<size_t>(i * A + c)] = 0.0f;
    return m;
}

std::vector<float> cross_mask(int R, int n_tokens, int T_enc) {
    std::vector<float> m(static_cast<size_t>(R) * static_cast<size_t>(n_tokens), kMaskHidden);
    for (int i = 0; i < n_tokens; ++i)
        for (int f = 0; f < T_enc && f < R; ++f) m[static_cast<size_t>(i * R + f)] = 0.0f;
    return m;
}

std::vector<float> row_mask(int n, int visible) {
    // Unlike the other masks, hidden entries here are negative infinity rather than kMaskHidden.
    std::vector<float> m(static_cast<size_t>(n), -std::numeric_limits<float>::infinity());
    for (int c = 0; c < visible && c < n; ++c) m[static_cast<size_t>(c)] = 0.0f;
    return m;
}

std::vector<float> column(const std::vector<float>& values, int64_t rows, int64_t col) {
    // values are column-major with rows entries per column; rows = 3 and col = 2 return elements 6
    // to 8.
    return {values.begin() + col * rows, values.begin() + (col + 1) * rows};
}

}  // namespace talvo::test
