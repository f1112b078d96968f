/*
 * Implements the test harness: persistent tensors are made in one no-alloc context, their values
 * are queued, and commit allocates and uploads them, with run calling it before every graph. run
 * builds each graph in a fresh context, marks and allocates its outputs with a reused graph
 * allocator, lets a fill callback write inputs that now have buffers, computes on the CPU backend
 * and reads the outputs back as floats. encode and decode convert float vectors to and from the
 * bytes of F32, F16, I32, I64 or quantized types, and round_trip uses them to predict storage
 * rounding. all_close checks results against double references, with each error divided by max(1,
 * |reference|).
 */
#include "support/graph_harness.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include "ggml-alloc.h"
#include "ggml-cpu.h"

namespace talvo::test {

// The trailing return only covers a value outside the three listed cases.
double tolerance(Tol tol) {
    switch (tol) {
        case Tol::Exact:
            return 0.0;
        case Tol::F32:
            return 2e-5;
        case Tol::F16:
            return 3e-3;
    }
    return 0.0;
}

::testing::AssertionResult all_close(const std::vector<float>& got, const std::vector<double>& want,
                                     Tol tol) {
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure()
               << "size " << got.size() << " != reference size " << want.size();
    }
    // An empty vector is rejected rather than passing with nothing compared; run returns empty
    // vectors on every failure.
    if (got.empty()) return ::testing::AssertionFailure() << "empty result";
    const double limit = tolerance(tol);
    double worst = 0.0;
    size_t worst_i = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const double g = got[i];
        const double w = want[i];
        // Infinities, such as those from masked scores, must match exactly, sign included; an
        // infinity on only one side fails at once.
        if (std::isinf(w) || std::isinf(g)) {
            if (g != w) {
                return ::testing::AssertionFailure() << "at " << i << ": " << g << " vs " << w;
            }
            continue;
        }
        // The error is absolute for |w| below 1 and relative above it: g = 100.002 against w = 100
        // gives 2e-5, which the F32 limit just accepts.
        const double err = std::fabs(g - w) / std::max(1.0, std::fabs(w));
        // The negated comparison is true for NaN, so any NaN sets worst to infinity, which exceeds
        // every limit, and finite errors can no longer replace it.
        if (!(err <= worst)) {  // NaN counts as worst
            worst = std::isnan(err) ? INFINITY : err;
            worst_i = i;
        }
    }
    // With Tol::Exact the limit is 0, so any nonzero error fails.
    if (worst > limit) {
        return ::testing::AssertionFailure()
               << "max error " << worst << " > " << limit << " at " << worst_i << ": "
               << got[worst_i] << " vs " << want[worst_i];
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult all_close(const std::vector<float>& got, const std::vector<float>& want,
                                     Tol tol) {
    return all_close(got, std::vector<double>(want.begin(), want.end()), tol);
}

// The context has no_alloc set and room for 4096 tensor headers; tensor data gets memory later, in
// commit.
GraphHarness::GraphHarness(uint32_t seed, int n_threads) : rng_(seed) {
    backend_ = ggml_backend_cpu_init();
    if (backend_ != nullptr) ggml_backend_cpu_set_n_threads(backend_, n_threads);
    ggml_init_params params = {ggml_tensor_overhead() * 4096, nullptr, true};
    ctx_ = ggml_init(params);
}

// The graph allocator and contexts are freed first, then the scheduler and buffers, and the
// backend last.
GraphHarness::~GraphHarness() {
    if (galloc_ != nullptr) ggml_gallocr_free(static_cast<ggml_gallocr_t>(galloc_));
    if (graph_ctx_ != nullptr) ggml_free(graph_ctx_);
    for (ggml_context* c : scratch_) ggml_free(c);
    if (sched_ != nullptr) ggml_backend_sched_free(sched_);
    for (ggml_backend_buffer_t b : buffers_) ggml_backend_buffer_free(b);
    if (ctx_ != nullptr) ggml_free(ctx_);
    if (backend_ != nullptr) ggml_backend_free(backend_);
}

ggml_backend_sched_t GraphHarness::sched() {
    if (sched_ == nullptr) {
        // One backend, the default buffer type, up to 8192 graph nodes, with no parallel copies
        // and no op offload.
        sched_ = ggml_backend_sched_new(&backend_, nullptr, 1, 8192, false, false);
    }
    return sched_;
}

ggml_tensor* GraphHarness::make(ggml_type type, const std::vector<int64_t>& ne) {
    // Dimensions not given stay 1, and an empty shape gives a one-element 1-D tensor.
    int64_t n[4] = {1, 1, 1, 1};
    for (size_t i = 0; i < ne.size() && i < 4; ++i) n[i] = ne[i];
    return ggml_new_tensor(ctx_, type, static_cast<int>(std::max<size_t>(ne.size(), 1)), n);
}

std::vector<float> GraphHarness::uniform(size_t n, float scale) {
    // Every draw comes from the one seeded rng_, so the values depend on the seed and on the order
    // of all earlier calls.
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng_);
    return v;
}

ggml_tensor* GraphHarness::tensor(ggml_type type, const std::vector<int64_t>& ne,
                                  const std::vector<float>& values) {
    ggml_tensor* t = make(type, ne);
    // The values wait in pending_ and are uploaded by the next commit; nothing here checks their
    // count against the shape.
    pending_.push_back({t, values, {}});
    return t;
}

ggml_tensor* GraphHarness::random(ggml_type type, const std::vector<int64_t>& ne, float scale) {
    // The element count is the product of the shape; an empty shape counts as one element.
    int64_t n = 1;
    for (int64_t x : ne) n *= x;
    return tensor(type, ne, uniform(static_cast<size_t>(n), scale));
}

ggml_tensor* GraphHarness::zeros(ggml_type type, const std::vector<int64_t>& ne) {
    int64_t n = 1;
    for (int64_t x : ne) n *= x;
    return tensor(type, ne, std::vector<float>(static_cast<size_t>(n), 0.0f));
}

ggml_tensor* GraphHarness::ints(ggml_type type, const std::vector<int64_t>& ne,
                                const std::vector<int64_t>& values) {
    // Integer values go in the i vector, and commit writes them as I64 or I32 according to the
    // tensor's type.
    ggml_tensor* t = make(type, ne);
    pending_.push_back({t, {}, values});
    return t;
}

namespace {

std::vector<uint8_t> encode(ggml_type type, const std::vector<float>& values, int64_t row) {
    const int64_t n = static_cast<int64_t>(values.size());
    std::vector<uint8_t> bytes;
    switch (type) {
        case GGML_TYPE_F32:
            bytes.resize(n * sizeof(float));
            std::memcpy(bytes.data(), values.data(), bytes.size());
            break;
        case GGML_TYPE_F16:
            bytes.resize(n * sizeof(ggml_fp16_t));
            ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t*>(bytes.data()), n);
            break;
        case GGML_TYPE_I32: {
            bytes.resize(n * sizeof(int32_t));
            auto* p = reinterpret_cast<int32_t*>(bytes.data());
            // Floats are truncated toward zero when they become I32.
            for (int64_t i = 0; i < n; ++i) p[i] = static_cast<int32_t>(values[i]);
            break;
        }
        default: {
            // Quantized data is split into rows of `row` values, each ggml_row_size bytes: 64
            // values with row 32 make 2 rows. A row of 0 encodes nothing.
            const int64_t rows = row > 0 ? n / row : 0;
            bytes.resize(ggml_row_size(type, row) * rows);
            ggml_quantize_chunk(type, values.data(), bytes.data(), 0, rows, row, nullptr);
            break;
        }
    }
    return bytes;
}

// Integer types are widened to float; F16 and quantized types go through ggml's to_float for the
// type.
std::vector<float> decode(ggml_type type, const uint8_t* bytes, int64_t n) {
    std::vector<float> out(static_cast<size_t>(n));
    switch (type) {
        case GGML_TYPE_F32:
            std::memcpy(out.data(), bytes, n * sizeof(float));
            break;
        case GGML_TYPE_I32:
            for (int64_t i = 0; i < n; ++i) out[i] = reinterpret_cast<const int32_t*>(bytes)[i];
            break;
        case GGML_TYPE_I64:
            for (int64_t i = 0; i < n; ++i) {
                out[i] = static_cast<float>(reinterpret_cast<const int64_t*>(bytes)[i]);
            }
            break;
        default:
            ggml_get_type_traits(type)->to_float(bytes, out.data(), n);
            break;
    }
    return out;
}

}  // namespace

std::vector<float> round_trip(ggml_type type, const std::vector<float>& values) {
    // The whole vector is encoded as a single row, so quantization blocks run across all of it.
    const std::vector<uint8_t> bytes = encode(type, values, static_cast<int64_t>(values.size()));
    return decode(type, bytes.data(), static_cast<int64_t>(values.size()));
}

void GraphHarness::commit() {
    // With nothing pending no buffer is made. ggml_backend_alloc_ctx_tensors only places tensors
    // that have no data yet, so each commit adds one buffer holding the tensors created since the
    // last; a null buffer is not kept.
    if (pending_.empty()) return;
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx_, backend_);
    if (buf != nullptr) buffers_.push_back(buf);
    for (Pending& p : pending_) {
        // I64 tensors are written straight from the integer list. I32 tensors made by ints are
        // narrowed from it, while I32 tensors made by tensor() have an empty list and go through
        // write, which converts their floats.
        if (p.t->type == GGML_TYPE_I64) {
            ggml_backend_tensor_set(p.t, p.i.data(), 0, p.i.size() * sizeof(int64_t));
        } else if (p.t->type == GGML_TYPE_I32 && !p.i.empty()) {
            std::vector<int32_t> v(p.i.begin(), p.i.end());
            ggml_backend_tensor_set(p.t, v.data(), 0, v.size() * sizeof(int32_t));
        } else {
            write(p.t, p.f);
        }
    }
    pending_.clear();
}

std::vector<float> GraphHarness::read(const ggml_tensor* t) {
    std::vector<uint8_t> bytes(ggml_nbytes(t));
    ggml_backend_tensor_get(t, bytes.data(), 0, bytes.size());
    return decode(t->type, bytes.data(), ggml_nelements(t));
}

std::vector<double> GraphHarness::read_double(const ggml_tensor* t) {
    const std::vector<float> f = read(t);
    return std::vector<double>(f.begin(), f.end());
}

ref::Array GraphHarness::read_array(const ggml_tensor* t) {
    // The array keeps all four ggml dimensions, so trailing ones stay as 1.
    return ref::Array({t->ne[0], t->ne[1], t->ne[2], t->ne[3]}, read(t));
}

void GraphHarness::write(ggml_tensor* t, const std::vector<float>& values) {
    // ne[0] is the row length for quantized encoding. The upload is clamped to the tensor's byte
    // size, so surplus values are dropped.
    const std::vector<uint8_t> bytes = encode(t->type, values, t->ne[0]);
    ggml_backend_tensor_set(t, bytes.data(), 0, std::min(bytes.size(), ggml_nbytes(t)));
}

ggml_context* GraphHarness::scratch() {
    // Each call makes a new context with room for 8192 tensors and an 8192-node graph. It is kept
    // until the harness is destroyed.
    ggml_init_params params = {
        ggml_tensor_overhead() * 8192 + ggml_graph_overhead_custom(8192, false), nullptr, true};
    scratch_.push_back(ggml_init(params));
    return scratch_.back();
}

std::vector<std::vector<float>> GraphHarness::run(const BuildFn& build,
                                                  const std::function<void()>& fill) {
    // Committing first ensures persistent tensors created since the last run hold their data
    // before the graph reads them.
    commit();
    // The previous run's context is freed here, so its tensors are invalid once the next run
    // starts.
    if (graph_ctx_ != nullptr) ggml_free(graph_ctx_);
    ggml_init_params params = {
        ggml_tensor_overhead() * 16384 + ggml_graph_overhead_custom(16384, false), nullptr, true};
    graph_ctx_ = ggml_init(params);
    ggml_cgraph* gf = ggml_new_graph_custom(graph_ctx_, 16384, false);
    std::vector<ggml_tensor*> outs = build(graph_ctx_, gf);
    for (ggml_tensor* t : outs) {
        // A null output stops the run before any allocation or compute.
        if (t == nullptr) return {};
    }
    for (ggml_tensor* t : outs) {
        // Marking a tensor as an output keeps the allocator from reusing its memory for later
        // nodes, so it can still be read after compute.
        ggml_set_output(t);
        ggml_build_forward_expand(gf, t);
    }
    // The allocator is created once and reused by every run; allocating a graph reuses or enlarges
    // its buffer.
    if (galloc_ == nullptr) {
        galloc_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_));
    }
    auto* galloc = static_cast<ggml_gallocr_t>(galloc_);
    if (!ggml_gallocr_alloc_graph(galloc, gf)) {
        ADD_FAILURE() << "graph allocation failed";
        return {};
    }
    // fill runs after allocation, so graph inputs have memory to write into, and before compute,
    // so it sees them.
    if (fill) fill();
    if (ggml_backend_graph_compute(backend_, gf) != GGML_STATUS_SUCCESS) {
        ADD_FAILURE() << "graph compute failed";
        return {};
    }
    std::vector<std::vector<float>> result;
    for (ggml_tensor* t : outs) {
        // read copies ggml_nbytes from the start of the data, which only gives the element values
        // in order for a contiguous tensor. A non-contiguous output is reported but still read.
        EXPECT_TRUE(ggml_is_contiguous(t)) << "output " << ggml_get_name(t) << " not contiguous";
        result.push_back(read(t));
    }
    return result;
}

std::vector<float> GraphHarness::run1(
    const std::function<ggml_tensor*(ggml_context*, ggml_cgraph*)>& build,
    const std::function<void()>& fill) {
    auto r = run([&](ggml_context* ctx,
                     ggml_cgraph* gf) { return std::vector<ggml_tensor*>{build(ctx, gf)}; },
                 fill);
    // An empty vector means the run failed or build returned null.
    return r.empty() ? std::vector<float>{} : r[0];
}

}  // namespace talvo::test
