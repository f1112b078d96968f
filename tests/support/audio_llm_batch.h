// Shared pieces of the audio-LLM batch tests: batch and single runs read back
// as comparable records, and random decoder weights for a tiny model.
//
//   auto items = test::batch_items(model, session, {a, b}, nullptr, &status);
//   EXPECT_EQ(items[0], test::single_item(model, session, a, nullptr));
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "graph/causal_lm.h"
#include "support/temp_dir.h"
#include "support/tiny_parakeet.h"
#include "talvo.h"

namespace talvo::test {

struct RunRecord {
    talvo_status status = TALVO_STATUS_OK;
    bool has_result = false;
    std::string text, raw, language;
    std::vector<int64_t> segment_ends;  // t1 of every segment
    bool operator==(const RunRecord&) const = default;
};
std::ostream& operator<<(std::ostream& o, const RunRecord& r);

// run_batch through the model's descriptor; empty recordings pass NULL.
std::vector<RunRecord> batch_items(talvo_model* model, talvo_session* session,
                                   const std::vector<std::vector<float>>& pcm,
                                   const talvo_run_params* params, talvo_status* status = nullptr);
// One direct run of the family.
RunRecord single_item(talvo_model* model, talvo_session* session, const std::vector<float>& pcm,
                      const talvo_run_params* params);

// Replaces every decoder matrix (names starting with `prefix`, norms left
// alone) with seeded uniform values in [-scale, scale].
void randomize_decoder(std::vector<TinyTensor>& tensors, const std::string& prefix, uint32_t seed,
                       float scale);

// A model written by `write` (given a file path), loaded on the CPU backend
// while it reports device kind `kind` (the GPU-class seam), and a one-thread
// session.
class BatchRig {
public:
    BatchRig(const std::function<std::string(const std::string&)>& write, int32_t kind,
             int32_t n_ctx = 0, int32_t kv_type = 0);
    ~BatchRig();
    BatchRig(const BatchRig&) = delete;
    BatchRig& operator=(const BatchRig&) = delete;

    template <class S>
    S& as() {
        return static_cast<S&>(*session);
    }
    std::vector<RunRecord> batch(const std::vector<std::vector<float>>& pcm,
                                 const talvo_run_params* params = nullptr,
                                 talvo_status* status = nullptr);
    // Single runs; an empty recording gives the record of status 1.
    std::vector<RunRecord> singles(const std::vector<std::vector<float>>& pcm,
                                   const talvo_run_params* params = nullptr);

    TempDir dir;
    talvo_model* model = nullptr;
    talvo_session* session = nullptr;
};

// An abort callback answering true from its `at`-th call on.
struct AbortAt {
    int calls = 0;
    int at = 0;
    static bool callback(void* self);
};

// With a decoder that repeats one token: every record 19 with hit_limit and
// equal to its single run; a second batch of the same shape keeps the
// batched cache's buffer (made for pcm.size() sequences); an abort answered
// at each of `abort_at` calls returns 13 with nothing appended.
void expect_repetition_reuse_and_aborts(BatchRig& rig, const std::vector<std::vector<float>>& pcm,
                                        const causal_lm::KvCache& cache,
                                        const std::vector<int>& abort_at);

// After one batch that decodes, a compute failed on `backends` (the model's)
// after each of the run's abort checks numbered in `fail_at` (see
// ComputeFailAt) returns 8 with the batch store as it was; the session then
// decodes the batch as before.
void expect_compute_failures_append_nothing(BatchRig& rig,
                                            const std::vector<std::vector<float>>& pcm,
                                            const std::vector<ggml_backend_t>& backends,
                                            const std::vector<int>& fail_at);

// A family's batched builder over a cache: true when it built a graph.
using BuildsBatched = std::function<bool(ggml_context* ctx, causal_lm::KvCache& kv, int32_t size,
                                         int32_t n, bool flash)>;
// The refusals every batched builder shares, on a 64-row cache of two
// sequences: without flash, for three sequences, for 65 rows (each logs its
// builder's message); 8 rows for two sequences with flash builds.
void expect_batched_refusals(ggml_backend_t backend, int32_t head_dim, int32_t n_kv_heads,
                             int32_t n_layers, const BuildsBatched& prefill,
                             const BuildsBatched& step, const std::string& prefill_message,
                             const std::string& step_message);

// The five families' tiny models with their default (end of text first)
// decoders, and a recording length each accepts.
struct TinyFamily {
    const char* name;
    std::function<std::string(const std::string&)> write;
    int samples;
};
std::vector<TinyFamily> tiny_audio_llm_families();

// Runs a batch of two recordings with TALVO_PERF_DEBUG on and checks it
// against single runs; true when it decoded together (the shared driver's
// perf line).
bool batch_decoded_together(BatchRig& rig, const std::vector<std::vector<float>>& pcm);

// Seeded noise of n samples in [-amp, amp].
std::vector<float> noise_audio(int n, uint32_t seed, float amp = 0.3f);

}  // namespace talvo::test
