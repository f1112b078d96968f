// The transducer decoders' graphs: the LSTM step, the joint step and the
// one-shot projection of the encoder frames, on a private one-thread CPU
// backend (nothing is shared with the encoder's scheduler). A session keeps
// the step graphs for all its runs.
#include <algorithm>
#include <cmath>

#include "backend.h"
#include "decoder.h"
#include "dump.h"
#include "graph/compute.h"
#include "log.h"

namespace talvo::parakeet {

namespace {

// Creates a metadata-only context: no_alloc is true and no memory buffer is passed, so it holds
// just n_tensors tensor headers and one graph of graph_size nodes. The tensor data is placed later
// on a backend by ggml_backend_alloc_ctx_tensors. Every caller passes the same count for both
// arguments.
ggml_context* new_graph_context(size_t n_tensors, size_t graph_size) {
    ggml_init_params params = {
        n_tensors * ggml_tensor_overhead() + ggml_graph_overhead_custom(graph_size, false), nullptr,
        true};
    return ggml_init(params);
}

// n values per column, `width` columns.
ggml_tensor* new_input(ggml_context* ctx, int64_t n, int64_t width) {
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, width);
    ggml_set_input(t);
    return t;
}

// Matches the name exactly, so any other string, including "tanh", an empty name or a different
// letter case, gets tanh.
ggml_tensor* activate(ggml_context* ctx, ggml_tensor* x, const std::string& name) {
    if (name == "relu") return ggml_relu(ctx, x);
    if (name == "sigmoid") return ggml_sigmoid(ctx, x);
    return ggml_tanh(ctx, x);
}

// fmt must contain one %d, which receives the ggml_status code before false is returned.
bool compute(ggml_backend_t backend, ggml_cgraph* graph, const char* fmt) {
    const ggml_status st = ggml_backend_graph_compute(backend, graph);
    if (st != GGML_STATUS_SUCCESS) {
        log_printf(TALVO_LOG_ERROR, fmt, static_cast<int>(st));
        return false;
    }
    return true;
}

// In place: l - (max + ln sum exp(l - max)), the sum in double precision.
void log_softmax(float* v, int n) {
    // Subtracting the maximum keeps every exp at most 1, so large logits cannot overflow. Example:
    // {1, 1} gives mx 1, sum 2, shift 1 + ln 2, and both entries become about -0.693.
    if (n < 1) return;
    float mx = v[0];
    for (int i = 1; i < n; ++i) mx = std::max(mx, v[i]);
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += std::exp(static_cast<double>(v[i]) - mx);
    const double shift = mx + std::log(sum);
    for (int i = 0; i < n; ++i) v[i] = static_cast<float>(v[i] - shift);
}

}  // namespace

// Frees the buffer, then the context, then the backend the buffer was allocated on. Each free step
// tolerates null, so a partly built graph is also freed.
PredictorGraph::~PredictorGraph() {
    safe_buffer_free(buffer);
    if (ctx != nullptr) ggml_free(ctx);
    safe_backend_free(backend);
}

// Leaves the backend alone because it belongs to the PredictorGraph, which must therefore outlive
// this graph.
JointGraph::~JointGraph() {
    safe_buffer_free(buffer);
    if (ctx != nullptr) ggml_free(ctx);
}

// Builds one LSTM step for all layers. Each layer computes gates g = Wx·x + Wh·h_in + b, of shape
// [4H, width], slices them into the four gates and writes new c and h columns. An early false
// leaves pg partly filled; its destructor frees whatever was made.
bool build_predictor_graph(const Decoder& dec, PredictorGraph& pg, int width) {
    const DecoderPredictor& p = dec.pred;
    if (!p.ready || p.hidden < 1 || p.layers.empty() || width < kMinStepWidth) return false;
    // A step holds a few matrix-vector products: one thread, no pool to wake.
    pg.backend = new_step_backend();
    if (pg.backend == nullptr) return false;

    const int64_t H = p.hidden;
    const int n_layers = static_cast<int>(p.layers.size());
    // Per layer the graph makes about 19 tensors: two inputs, two products, two adds, four views,
    // four activations and five cell ops, plus the shared weight leaves. 32 per layer plus 16
    // leaves headroom for both the tensor count and the graph size.
    const size_t graph_size = 32 * static_cast<size_t>(n_layers) + 16;
    pg.ctx = new_graph_context(graph_size, graph_size);
    if (pg.ctx == nullptr) return false;
    ggml_context* ctx = pg.ctx;
    pg.hidden = p.hidden;
    pg.n_layers = n_layers;
    pg.width = width;
    pg.embed_in = new_input(ctx, H, width);
    pg.h_in.assign(n_layers, nullptr);
    pg.c_in.assign(n_layers, nullptr);
    pg.h_out.assign(n_layers, nullptr);
    pg.c_out.assign(n_layers, nullptr);
    ggml_tensor* x = pg.embed_in;
    // Byte size of one gate block inside a column of g, which holds 4H values per column. Gate k
    // starts at k*row, and the views step between columns by g->nb[1]. Example: H = 640 gives row
    // = 2560 bytes, so the c~ gate starts at 5120.
    const size_t row = static_cast<size_t>(H) * sizeof(float);
    for (int l = 0; l < n_layers; ++l) {
        const DecoderLstmLayer& w = p.layers[l];
        pg.h_in[l] = new_input(ctx, H, width);
        pg.c_in[l] = new_input(ctx, H, width);
        ggml_tensor* g = ggml_add(
            ctx, ggml_add(ctx, ggml_mul_mat(ctx, w.wx, x), ggml_mul_mat(ctx, w.wh, pg.h_in[l])),
            w.b);
        auto gate = [&](size_t k) { return ggml_view_2d(ctx, g, H, width, g->nb[1], k * row); };
        ggml_tensor* gi = ggml_sigmoid(ctx, gate(0));
        ggml_tensor* gf = ggml_sigmoid(ctx, gate(1));
        ggml_tensor* gc = ggml_tanh(ctx, gate(2));
        ggml_tensor* go = ggml_sigmoid(ctx, gate(3));
        // c' = f*c + i*c~ and h' = o*tanh(c'). Setting x = h afterwards feeds each layer's h into
        // the next layer, so only layer 0 reads the embedding.
        ggml_tensor* c = ggml_add(ctx, ggml_mul(ctx, gf, pg.c_in[l]), ggml_mul(ctx, gi, gc));
        ggml_tensor* h = ggml_mul(ctx, go, ggml_tanh(ctx, c));
        ggml_set_output(c);
        ggml_set_output(h);
        pg.c_out[l] = c;
        pg.h_out[l] = h;
        x = h;
    }
    pg.graph = ggml_new_graph_custom(ctx, graph_size, false);
    // Both outputs of every layer are expanded, so the lower layers' c and h are computed and kept
    // for the next step's state, not only the top h.
    for (int l = 0; l < n_layers; ++l) {
        ggml_build_forward_expand(pg.graph, pg.h_out[l]);
        ggml_build_forward_expand(pg.graph, pg.c_out[l]);
    }
    pg.buffer = ggml_backend_alloc_ctx_tensors(ctx, pg.backend);
    if (pg.buffer == nullptr) return false;
    ggml_backend_buffer_clear(pg.buffer, 0);  // unused columns hold zeros
    pg.ready = true;
    return true;
}

// z adds enc_in, which already holds W_enc·x + b_enc from project_encoder_frames, so the encoder
// side is not multiplied again at each step. The backend is borrowed from pg, so pg must be built
// first.
bool build_joint_graph(const Decoder& dec, const PredictorGraph& pg, JointGraph& jg) {
    const DecoderJoint& j = dec.joint;
    if (!j.ready || pg.backend == nullptr) return false;
    const size_t graph_size = 16;
    jg.backend = pg.backend;
    jg.ctx = new_graph_context(graph_size, graph_size);
    if (jg.ctx == nullptr) return false;
    ggml_context* ctx = jg.ctx;
    jg.width = pg.width;
    jg.pred_in = new_input(ctx, j.pred_hidden, pg.width);
    jg.enc_in = new_input(ctx, j.hidden, pg.width);
    ggml_tensor* z =
        ggml_add(ctx, jg.enc_in, ggml_add(ctx, ggml_mul_mat(ctx, j.pred_w, jg.pred_in), j.pred_b));
    ggml_tensor* a = activate(ctx, z, j.activation);
    // out is [N_j, width]; per the header, N_j is the vocabulary, blank included, followed by the
    // durations.
    jg.out = ggml_add(ctx, ggml_mul_mat(ctx, j.out_w, a), j.out_b);
    ggml_set_output(jg.out);
    jg.graph = ggml_new_graph_custom(ctx, graph_size, false);
    ggml_build_forward_expand(jg.graph, jg.out);
    jg.buffer = ggml_backend_alloc_ctx_tensors(ctx, jg.backend);
    if (jg.buffer == nullptr) return false;
    ggml_backend_buffer_clear(jg.buffer, 0);
    jg.ready = true;
    return true;
}

// jg is reset first because it allocated its buffer on pg's backend, which PredictorGraph's
// destructor frees.
void release_decoder_graphs(DecoderGraphs& graphs) {
    graphs.jg.reset();
    graphs.pg.reset();
    graphs.decoder = nullptr;
}

bool ensure_decoder_graphs(const Decoder& dec, DecoderGraphs& graphs, int width) {
    // Reuses the graphs only for the same Decoder object and the same width. Any other width
    // rebuilds everything, backend included.
    if (graphs.decoder == &dec && graphs.pg && graphs.jg && graphs.pg->width == width) return true;
    release_decoder_graphs(graphs);
    auto pg = std::make_unique<PredictorGraph>();
    auto jg = std::make_unique<JointGraph>();
    // On failure the local jg is destroyed before the local pg, since it was declared later, and
    // graphs has already been released, so it stays empty.
    if (!build_predictor_graph(dec, *pg, width) || !build_joint_graph(dec, *pg, *jg)) return false;
    graphs.pg = std::move(pg);
    graphs.jg = std::move(jg);
    graphs.decoder = &dec;
    return true;
}

bool project_encoder_frames(const Decoder& dec, const PredictorGraph& pg, const float* frames,
                            int n_frames, std::vector<float>& out) {
    const DecoderJoint& j = dec.joint;
    out.clear();
    // out is cleared first, so every failure leaves it empty.
    if (!j.ready || pg.backend == nullptr || frames == nullptr || n_frames < 1) return false;
    const size_t graph_size = 8;
    ggml_context* ctx = new_graph_context(graph_size, graph_size);
    if (ctx == nullptr) return false;
    ggml_backend_buffer_t buffer = nullptr;
    bool ok = false;
    {
        // Makes one column of d_enc values per frame, matching the frame-major host layout, so the
        // frames are copied as d_enc*n_frames contiguous floats.
        ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, j.d_enc, n_frames);
        ggml_set_input(x);
        ggml_tensor* e = ggml_add(ctx, ggml_mul_mat(ctx, j.enc_w, x), j.enc_b);
        ggml_set_output(e);
        ggml_cgraph* graph = ggml_new_graph_custom(ctx, graph_size, false);
        ggml_build_forward_expand(graph, e);
        // Allocates a temporary buffer on the step backend and frees it, together with its
        // context, before returning. The step graphs' buffers are untouched.
        buffer = ggml_backend_alloc_ctx_tensors(ctx, pg.backend);
        if (buffer != nullptr) {
            ggml_backend_tensor_set(x, frames, 0, ggml_nbytes(x));
            if (compute(pg.backend, graph, "parakeet decoder: enc_proj compute failed (%d)")) {
                // Frame-major [n_frames x Hj]: frame t starts at t*Hj. Example: Hj = 640 and 100
                // frames give 64000 floats.
                out.resize(static_cast<size_t>(j.hidden) * static_cast<size_t>(n_frames));
                ggml_backend_tensor_get(e, out.data(), 0, ggml_nbytes(e));
                ok = true;
            }
        }
    }
    safe_buffer_free(buffer);
    ggml_free(ctx);
    return ok;
}

bool predictor_steps(const Decoder& dec, PredictorGraph& pg, const int32_t* tokens,
                     const LstmState* const* states, LstmState* const* cands, int n) {
    const DecoderPredictor& p = dec.pred;
    const size_t H = static_cast<size_t>(pg.hidden);
    const size_t col = H * sizeof(float);
    // Width is checked before any upload; item k always uses column k.
    if (!pg.ready || n < 1 || n > pg.width) return false;
    const std::vector<float> zeros(H, 0.0f);
    for (int k = 0; k < n; ++k) {
        const LstmState& state = *states[k];
        // A state whose layer count or sizes mismatch returns false mid-loop. Earlier columns may
        // already be written, but no cand has been touched.
        if (state.h.size() != static_cast<size_t>(pg.n_layers) ||
            state.c.size() != static_cast<size_t>(pg.n_layers)) {
            return false;
        }
        const int32_t token = tokens[k];
        // Any token outside [0, vocab), such as a negative start marker or vocab itself, gets a
        // zero embedding.
        const float* embed = token >= 0 && token < p.vocab
                                 ? p.embed.data() + static_cast<size_t>(token) * H
                                 : zeros.data();
        ggml_backend_tensor_set(pg.embed_in, embed, k * col, col);
        for (int l = 0; l < pg.n_layers; ++l) {
            if (state.h[l].size() != H || state.c[l].size() != H) return false;
            ggml_backend_tensor_set(pg.h_in[l], state.h[l].data(), k * col, col);
            ggml_backend_tensor_set(pg.c_in[l], state.c[l].data(), k * col, col);
        }
    }
    if (!compute(pg.backend, pg.graph, "parakeet decoder: predictor compute failed (%d)")) {
        return false;
    }
    // Outputs are copied only after a successful compute, and all inputs were uploaded before any
    // cand is reset. A cand may therefore be the same object as its state, and a failure leaves
    // every cand unchanged.
    for (int k = 0; k < n; ++k) {
        LstmState& cand = *cands[k];
        reset_lstm_state(cand, pg.n_layers, pg.hidden);
        for (int l = 0; l < pg.n_layers; ++l) {
            ggml_backend_tensor_get(pg.h_out[l], cand.h[l].data(), k * col, col);
            ggml_backend_tensor_get(pg.c_out[l], cand.c[l].data(), k * col, col);
        }
    }
    return true;
}

bool predictor_step(const Decoder& dec, PredictorGraph& pg, int32_t token, const LstmState& state,
                    LstmState& cand) {
    // Single-item form: the full-width graph runs with the item in column 0.
    const LstmState* in = &state;
    LstmState* out = &cand;
    return predictor_steps(dec, pg, &token, &in, &out, 1);
}

bool joint_steps(const Decoder& dec, JointGraph& jg, const float* const* enc_proj,
                 const float* const* pred_out, int n, std::vector<float>& logits) {
    const DecoderJoint& j = dec.joint;
    // enc_proj[k] must point to Hj floats, one frame row from project_encoder_frames, and
    // pred_out[k] to H floats, the top h of a predictor cand.
    if (!jg.ready || n < 1 || n > jg.width) return false;
    const size_t enc_col = static_cast<size_t>(j.hidden) * sizeof(float);
    const size_t pred_col = static_cast<size_t>(j.pred_hidden) * sizeof(float);
    for (int k = 0; k < n; ++k) {
        ggml_backend_tensor_set(jg.enc_in, enc_proj[k], k * enc_col, enc_col);
        ggml_backend_tensor_set(jg.pred_in, pred_out[k], k * pred_col, pred_col);
    }
    if (!compute(jg.backend, jg.graph, "parakeet decoder: joint compute failed (%d)")) {
        return false;
    }
    // Column k of out starts at k*N_j, so reading the first n*N_j floats gives items 0..n-1
    // item-major and skips the unused columns.
    logits.resize(static_cast<size_t>(j.n_out) * static_cast<size_t>(n));
    ggml_backend_tensor_get(jg.out, logits.data(), 0, logits.size() * sizeof(float));
    // Dumps compare against log-probabilities; the decisions do not change.
    if (dump_enabled()) {
        // Each item's N_j values are normalised separately in place. The largest logit stays the
        // largest, so the greedy choices are the same as without the dump.
        for (int k = 0; k < n; ++k)
            log_softmax(logits.data() + static_cast<size_t>(k) * j.n_out, j.n_out);
    }
    return true;
}

bool joint_step(const Decoder& dec, JointGraph& jg, const float* enc_proj, const float* pred_out,
                std::vector<float>& logits) {
    // Single-item form, writing N_j logits for column 0.
    return joint_steps(dec, jg, &enc_proj, &pred_out, 1, logits);
}

}  // namespace talvo::parakeet
