// Runs small ggml graphs on the CPU backend for builder tests: seeded random
// weights of any float or quantized type, persistent tensors (weights, inputs,
// caches) that survive between graphs, one-call build/allocate/compute/read,
// and the comparator with the suite's one tolerance table.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "support/graph_reference.h"

namespace talvo::test {

// Max abs error allowed on O(1) activations (scaled by max(1, |reference|)).
enum class Tol {
    Exact,  // bit-identical paths
    F32,    // F32 weights and activations: 2e-5
    F16,    // F16 weights, F16 K/V or F16 masks: 3e-3
};
double tolerance(Tol tol);

::testing::AssertionResult all_close(const std::vector<float>& got, const std::vector<double>& want,
                                     Tol tol);
::testing::AssertionResult all_close(const std::vector<float>& got, const std::vector<float>& want,
                                     Tol tol);

class GraphHarness {
public:
    explicit GraphHarness(uint32_t seed = 20240611u, int n_threads = 2);
    ~GraphHarness();
    GraphHarness(const GraphHarness&) = delete;
    GraphHarness& operator=(const GraphHarness&) = delete;

    ggml_backend_t backend() const { return backend_; }
    // A scheduler over the CPU backend, made on first use.
    ggml_backend_sched_t sched();

    // Persistent tensors, allocated and uploaded before the next graph runs.
    ggml_tensor* tensor(ggml_type type, const std::vector<int64_t>& ne,
                        const std::vector<float>& values);
    ggml_tensor* random(ggml_type type, const std::vector<int64_t>& ne, float scale = 0.5f);
    ggml_tensor* zeros(ggml_type type, const std::vector<int64_t>& ne);
    ggml_tensor* ints(ggml_type type, const std::vector<int64_t>& ne,
                      const std::vector<int64_t>& values);  // I32 or I64
    // Seeded uniform values in [-scale, scale].
    std::vector<float> uniform(size_t n, float scale = 0.5f);

    // Allocates and uploads what was created since the last commit.
    void commit();

    // Values of an allocated tensor (persistent or a graph output) as floats;
    // the tensor must be contiguous.
    std::vector<float> read(const ggml_tensor* t);
    std::vector<double> read_double(const ggml_tensor* t);
    // The same as a reference array of the tensor's shape.
    ref::Array read_array(const ggml_tensor* t);
    // Uploads floats (converted to the tensor's type) into an allocated tensor.
    void write(ggml_tensor* t, const std::vector<float>& values);

    // Builds one graph in a fresh context, allocates it, lets `fill` set the
    // graph's own inputs, computes and returns each output's values. A NULL
    // output from `build` gives an empty result (and computes nothing).
    using BuildFn = std::function<std::vector<ggml_tensor*>(ggml_context*, ggml_cgraph*)>;
    std::vector<std::vector<float>> run(const BuildFn& build,
                                        const std::function<void()>& fill = {});
    // Single-output form.
    std::vector<float> run1(const std::function<ggml_tensor*(ggml_context*, ggml_cgraph*)>& build,
                            const std::function<void()>& fill = {});

    // A throw-away context for building graphs that are never computed.
    ggml_context* scratch();

private:
    struct Pending {
        ggml_tensor* t;
        std::vector<float> f;
        std::vector<int64_t> i;
    };
    ggml_tensor* make(ggml_type type, const std::vector<int64_t>& ne);

    ggml_backend_t backend_ = nullptr;
    ggml_backend_sched_t sched_ = nullptr;
    ggml_context* ctx_ = nullptr;
    std::vector<ggml_backend_buffer_t> buffers_;
    std::vector<Pending> pending_;
    std::vector<ggml_context*> scratch_;
    ggml_context* graph_ctx_ = nullptr;  // the last run's context, kept while its outputs matter
    void* galloc_ = nullptr;
    std::mt19937 rng_;
};

// Float values converted to a type and back (F16 rounding, quantization).
std::vector<float> round_trip(ggml_type type, const std::vector<float>& values);

}  // namespace talvo::test
