// ecapa_tdnn identification: one graph over all frames of a recording, from the
// first TDNN to the classifier's raw logits.
#include <algorithm>
#include <cstring>
#include <utility>

#include "dump.h"
#include "ecapa_tdnn.h"
#include "ggml-alloc.h"
#include "graph/compute.h"
#include "graph/ops.h"
#include "log.h"
#include "parallel.h"

namespace talvo::ecapa_tdnn {
namespace {

// Floor for the graph's node capacity; graph_nodes raises it only when the Res2 kernels need more.
constexpr size_t kGraphNodes = 2048;
constexpr int kDefaultThreads = 8;
// Largest finite float, used as the upper bound of every clamp, so those clamps only raise values
// below eps.
constexpr float kMaxFloat = 3.4028235e38f;

const Model& model_of(const talvo_langid_session& s) { return *static_cast<const Model*>(s.model); }

// Nodes the graph needs: fixed at 2048 unless very wide Res2 kernels need
// more, so that no model file can overflow the graph.
size_t graph_nodes(const Hparams& hp) {
    size_t bound = 128;
    for (int n = 1; n <= kBlocks; ++n) {
        bound += 32 + kRes2Units * (12 + 4 * static_cast<size_t>(hp.kernel_sizes[n]));
    }
    return std::max(kGraphNodes, 2 * bound);
}

// ggml_mul_mat of w [in, out] and x [in, T] gives [out, T], so a weight applied this way acts as a
// kernel-1 convolution over time.
ggml_tensor* product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
    return f32_if_f16(ggml_mul_mat(ctx, w, x), w);
}

// relu(x + bias) * scale + shift, per channel on the innermost axis.
ggml_tensor* bias_relu_bn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias, ggml_tensor* scale,
                          ggml_tensor* shift) {
    if (bias != nullptr) x = ggml_add(ctx, x, bias);
    x = ggml_relu(ctx, x);
    return ggml_add(ctx, ggml_mul(ctx, x, scale), shift);
}

// Marks a tensor for dumps, together with the storage a view lives in.
ggml_tensor* keep_for_dump(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    mark_dump_output(t);
    if (t->view_src != nullptr) mark_dump_output(t->view_src);
    return t;
}

// Per-channel mean over time of x [C, T]: [C].
ggml_tensor* time_mean(ggml_context* ctx, ggml_tensor* x) {
    // ggml_mean reduces the innermost axis, so x is transposed to [T, C] first; that gives [1, C],
    // which is then flattened.
    ggml_tensor* xt = ggml_cont(ctx, ggml_transpose(ctx, x));
    return ggml_reshape_1d(ctx, ggml_mean(ctx, xt), x->ne[0]);
}

// Res2 stage. Channels are split into kRes2Scale chunks of w = C / kRes2Scale. Chunk 0 is copied
// unchanged. Each later chunk s is added to the previous chunk's output, then passed through a
// dilated convolution. The result is written back into chunk s of r.
ggml_tensor* res2(ggml_context* ctx, const Hparams& hp, const Block& blk, int n, ggml_tensor* u,
                  ggml_tensor* idx, ggml_tensor* chunk_ids) {
    const int64_t C = u->ne[0];
    const int64_t T = u->ne[1];
    const int64_t w = C / kRes2Scale;
    const int64_t k_n = hp.kernel_sizes[n];
    const int64_t d_n = hp.dilations[n];

    // Chunk 0 passes through; the others are scattered into a copy of u.
    ggml_tensor* r = ggml_reshape_3d(ctx, ggml_dup(ctx, u), w, kRes2Scale, T);
    ggml_tensor* prev = nullptr;
    for (int s = 1; s < kRes2Scale; ++s) {
        const ConvUnit& unit = blk.res2[s - 1];
        ggml_tensor* chunk =
            ggml_view_2d(ctx, u, w, T, u->nb[1], static_cast<size_t>(s * w) * sizeof(float));
        ggml_tensor* a = prev != nullptr ? ggml_add(ctx, chunk, prev) : ggml_cont(ctx, chunk);
        // Gathers frames by the reflect index list, giving T + 2*pad frames, so the convolution
        // below returns exactly T frames.
        ggml_tensor* a_pad = ggml_get_rows(ctx, a, idx);  // [w, T + 2 pad]
        ggml_tensor* acc = nullptr;
        for (int64_t k = 0; k < k_n; ++k) {
            // Tap k of the weight is a [w, w] slice taken at k times the third-axis stride.
            ggml_tensor* wk = ggml_view_2d(ctx, unit.weight, w, w, unit.weight->nb[1],
                                           static_cast<size_t>(k) * unit.weight->nb[2]);
            // Tap k reads padded frames k*d_n up to k*d_n+T-1. This stays inside the T + 2*pad
            // gathered frames only when (k_n-1)*d_n <= 2*pad.
            ggml_tensor* cols = ggml_view_2d(ctx, a_pad, w, T, a_pad->nb[1],
                                             static_cast<size_t>(k * d_n) * a_pad->nb[1]);
            ggml_tensor* p = product(ctx, wk, cols);
            acc = acc != nullptr ? ggml_add(ctx, acc, p) : p;
        }
        ggml_tensor* y = bias_relu_bn(ctx, acc, unit.bias, unit.bn_scale, unit.bn_shift);
        // A one-element view of chunk_ids holding index s. set_rows then overwrites chunk s of r
        // for all T frames.
        ggml_tensor* id = ggml_view_1d(ctx, chunk_ids, 1, static_cast<size_t>(s) * sizeof(int32_t));
        r = ggml_set_rows(ctx, r, ggml_reshape_3d(ctx, y, w, 1, T), id);
        prev = y;
    }
    return ggml_reshape_2d(ctx, r, C, T);
}

// Attentive statistics pooling of h [C3, T]: [2 C3].
ggml_tensor* pool(ggml_context* ctx, const Model& m, ggml_tensor* h, LangIdGraph& g) {
    const Weights& W = m.weights;
    const float eps = m.hparams.asp_eps;
    const int64_t C3 = h->ne[0];

    ggml_tensor* ht = ggml_cont(ctx, ggml_transpose(ctx, h));  // [T, C3]
    ggml_tensor* mu = ggml_mean(ctx, ht);                      // [1, C3]
    ggml_tensor* delta = ggml_sub(ctx, ht, mu);
    ggml_tensor* delta2 = ggml_sqr(ctx, delta);
    // The variance is clamped to eps before sqrt, so a channel that is constant over time gives
    // sqrt(eps), not 0.
    ggml_tensor* sigma = ggml_sqrt(ctx, ggml_clamp(ctx, ggml_mean(ctx, delta2), eps, kMaxFloat));

    ggml_tensor* mu_v = ggml_reshape_1d(ctx, mu, C3);
    ggml_tensor* sigma_v = ggml_reshape_1d(ctx, sigma, C3);
    // global is [A] and broadcasts over all T frames when added to q.
    ggml_tensor* global = ggml_add(ctx, product(ctx, W.asp_mean_weight, mu_v),
                                   product(ctx, W.asp_std_weight, sigma_v));
    global = ggml_add(ctx, global, W.asp_bias);
    ggml_tensor* q = ggml_add(ctx, product(ctx, W.asp_x_weight, h), global);  // [A, T]
    ggml_tensor* a = ggml_tanh(ctx, bias_relu_bn(ctx, q, nullptr, W.asp_bn_scale, W.asp_bn_shift));
    ggml_tensor* logits = product(ctx, W.attn_weight, a);  // [C3, T]
    // The bias is constant over time and cancels in the softmax.
    if (dump_active()) {
        g.attn_logits = keep_for_dump(ggml_add(ctx, logits, W.attn_bias), "enc.asp.attn_logits");
    }
    // Softmax runs over the innermost axis. After the transpose that axis is time, so each
    // channel's weights over frames sum to 1.
    ggml_tensor* alpha = ggml_soft_max(ctx, ggml_cont(ctx, ggml_transpose(ctx, logits)));

    ggml_tensor* m1 = ggml_sum_rows(ctx, ggml_mul(ctx, alpha, delta));   // [1, C3]
    ggml_tensor* m2 = ggml_sum_rows(ctx, ggml_mul(ctx, alpha, delta2));  // [1, C3]
    ggml_tensor* mu_w = ggml_add(ctx, mu, m1);
    ggml_tensor* var_w = ggml_sub(ctx, m2, ggml_sqr(ctx, m1));
    ggml_tensor* sigma_w = ggml_sqrt(ctx, ggml_clamp(ctx, var_w, eps, kMaxFloat));
    // The output holds the C3 weighted means followed by the C3 weighted stds.
    return ggml_concat(ctx, ggml_reshape_1d(ctx, mu_w, C3), ggml_reshape_1d(ctx, sigma_w, C3), 0);
}

}  // namespace

// One kernel-1 TDNN layer: weight product, bias, ReLU, then the folded batch norm.
ggml_tensor* tdnn_unit(ggml_context* ctx, const ConvUnit& unit, ggml_tensor* x) {
    return bias_relu_bn(ctx, product(ctx, unit.weight, x), unit.bias, unit.bn_scale, unit.bn_shift);
}

LangIdGraph build_graph(ggml_context* ctx, const Model& model, int32_t T) {
    const Hparams& hp = model.hparams;
    const Weights& W = model.weights;
    LangIdGraph g;
    // The node count must match the one run_impl passes to replace_graph_context and
    // ensure_scheduler, so both use graph_nodes(hp).
    g.graph = ggml_new_graph_custom(ctx, graph_nodes(hp), false);

    // Each of the T rows holds the reflect-padded mel window that im2col_mel prepares. This lets
    // the first convolution run as a single matrix product.
    g.mel_im2col = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, im2col_width(hp), T);
    ggml_set_name(g.mel_im2col, "fe.mel.im2col");
    ggml_set_input(g.mel_im2col);
    for (int b = 0; b < kBlocks; ++b) {
        // Block b's index list covers T + 2*pad frames, using the padding of stage b+1. run_impl
        // fills these lists after allocation.
        g.reflect_idx[b] = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T + 2 * stage_pad(hp, b + 1));
        ggml_format_name(g.reflect_idx[b], "reflect.idx.%d", b);
        ggml_set_input(g.reflect_idx[b]);
    }
    g.chunk_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, kRes2Scale);
    ggml_set_name(g.chunk_ids, "res2.chunk_ids");
    ggml_set_input(g.chunk_ids);

    ggml_tensor* x = bias_relu_bn(ctx, product(ctx, W.conv0_weight_im2col, g.mel_im2col),
                                  W.conv0_bias, W.conv0_bn_scale, W.conv0_bn_shift);
    g.blk0_out = keep_for_dump(x, "enc.blk.0.out");

    // Each block runs tdnn1, Res2, tdnn2 and a squeeze-excitation gate. It then adds its input
    // back, so e must have as many channels as x.
    for (int n = 1; n <= kBlocks; ++n) {
        const Block& blk = W.blocks[n - 1];
        ggml_tensor* u = tdnn_unit(ctx, blk.tdnn1, x);
        ggml_tensor* r = res2(ctx, hp, blk, n, u, g.reflect_idx[n - 1], g.chunk_ids);
        ggml_tensor* v = tdnn_unit(ctx, blk.tdnn2, r);
        ggml_tensor* z = ggml_relu(
            ctx, ggml_add(ctx, product(ctx, blk.se_c1_weight, time_mean(ctx, v)), blk.se_c1_bias));
        ggml_tensor* gate =
            ggml_sigmoid(ctx, ggml_add(ctx, product(ctx, blk.se_c2_weight, z), blk.se_c2_bias));
        ggml_tensor* e = ggml_mul(ctx, v, gate);
        if (n == 1) {
            g.blk1_tdnn1_out = keep_for_dump(u, "enc.blk.1.tdnn1.out");
            g.blk1_res2_out = keep_for_dump(r, "enc.blk.1.res2.out");
            g.blk1_se_out = keep_for_dump(e, "enc.blk.1.se.out");
        }
        x = ggml_add(ctx, e, x);
        ggml_format_name(x, "enc.blk.%d.out", n);
        g.blk_out[n - 1] = keep_for_dump(x, x->name);
    }

    // Multi-layer aggregation: each block output gets its own weight slice, and the products are
    // summed before one bias, ReLU and batch norm.
    ggml_tensor* h = ggml_add(ctx, product(ctx, W.mfa_weight[2], g.blk_out[2]),
                              product(ctx, W.mfa_weight[0], g.blk_out[0]));
    h = ggml_add(ctx, h, product(ctx, W.mfa_weight[1], g.blk_out[1]));
    h = bias_relu_bn(ctx, h, W.mfa_bias, W.mfa_bn_scale, W.mfa_bn_shift);
    g.mfa_out = keep_for_dump(h, "enc.mfa.out");

    g.asp_out = keep_for_dump(pool(ctx, model, h, g), "enc.asp.out");
    g.emb =
        keep_for_dump(ggml_add(ctx, product(ctx, W.fc_weight, g.asp_out), W.fc_bias), "enc.emb");

    // The embedding goes through leaky ReLU, a hidden linear layer with leaky ReLU, then the
    // output layer. The logits are left without softmax.
    const float slope = hp.classifier_leaky_slope;
    ggml_tensor* c = ggml_leaky_relu(ctx, g.emb, slope, false);
    c = ggml_leaky_relu(ctx, ggml_add(ctx, product(ctx, W.cls_l1_weight, c), W.cls_l1_bias), slope,
                        false);
    g.cls_hidden = keep_for_dump(c, "cls.hidden");
    g.logits = ggml_add(ctx, product(ctx, W.cls_out_weight, c), W.cls_out_bias);
    ggml_set_name(g.logits, "cls.logits_raw");
    ggml_set_output(g.logits);

    ggml_build_forward_expand(g.graph, g.logits);
    // attn_logits feeds nothing on the path to the logits, so it must be expanded on its own or it
    // would never be computed. It is set only when dumping is active.
    if (g.attn_logits != nullptr) ggml_build_forward_expand(g.graph, g.attn_logits);
    return g;
}

// frames is frame-major, with frame t at offset t*M. Output row t holds k0 slots of M mels, one
// slot per kernel tap, read from frame t - p0 + k*d0. Frame indices past either edge are mirrored
// without repeating the edge frame. With T=10, p0=2, d0=1, k0=5, row 0 reads frames 2,1,0,1,2. One
// mirror is enough only when p0 < T, which run_impl checks first.
void im2col_mel(const Hparams& hp, const std::vector<float>& frames, int32_t T,
                std::vector<float>& out) {
    const int64_t M = hp.num_mels;
    const int64_t k0 = hp.kernel_sizes[0];
    const int64_t d0 = hp.dilations[0];
    const int64_t p0 = stage_pad(hp, 0);
    const int64_t width = im2col_width(hp);
    out.assign(static_cast<size_t>(T * width), 0.0f);
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t k = 0; k < k0; ++k) {
            int64_t j = t - p0 + k * d0;
            if (j < 0) j = -j;
            if (j >= T) j = 2 * (T - 1) - j;
            std::memcpy(&out[static_cast<size_t>(t * width + k * M)],
                        &frames[static_cast<size_t>(j * M)],
                        static_cast<size_t>(M) * sizeof(float));
        }
    }
}

// Returns null for a null model; otherwise returns the label table inside it.
const LabelTable* labels(const talvo_model* model) {
    return model != nullptr ? &static_cast<const Model*>(model)->labels : nullptr;
}

// The model argument is ignored. run rejects a session whose model pointer is still null.
talvo_langid_session* create_session(const talvo_model* /*model*/) { return new Session(); }

namespace {

// Steps in order: front end, host reshaping of the mel and index inputs, graph build, scheduler
// allocation, upload, compute, readback, then optional dumps. Abort is polled before and after the
// front end.
talvo_status run_impl(Session& s, const float* samples, int n_samples, std::vector<float>* scores) {
    if (s.abort_requested()) return TALVO_STATUS_ABORTED;
    const Model& m = model_of(s);
    const Hparams& hp = m.hparams;
    const bool dumps = dump_enabled();
    const int threads = s.n_threads > 0 ? s.n_threads : resolve_n_threads(kDefaultThreads);

    int64_t t0 = ggml_time_us();
    int32_t M = 0;
    int32_t T = 0;
    talvo_status st =
        m.frontend->compute(samples, static_cast<uint64_t>(n_samples), s.mel, M, T, threads, 0);
    if (st != TALVO_STATUS_OK) return st;
    // The front end writes mels channel-major, at b*T+t. They are turned here into frame-major
    // rows of M, as im2col_mel expects.
    s.mel_frames.resize(static_cast<size_t>(M) * T);
    for (int32_t b = 0; b < M; ++b) {
        for (int32_t t = 0; t < T; ++t) {
            s.mel_frames[static_cast<size_t>(t) * M + b] = s.mel[static_cast<size_t>(b) * T + t];
        }
    }
    s.mel_us = ggml_time_us() - t0;
    if (s.abort_requested()) return TALVO_STATUS_ABORTED;
    if (dumps) {
        const int64_t shape[2] = {T, M};
        dump_host_f32("fe.mel", s.mel_frames.data(), static_cast<int64_t>(T) * M, shape, 2,
                      "frontend");
    }

    // The stage padding of the first conv (stage 0) and of every block must be below T. Otherwise
    // one reflection cannot cover the padded range, and the run returns AUDIO_TOO_SHORT.
    for (int stage = 0; stage <= kBlocks; ++stage) {
        const int64_t pad = stage_pad(hp, stage);
        if (pad >= T) {
            log_printf(TALVO_LOG_ERROR, "%s run: T=%d is too short for reflect padding %lld",
                       kLogName, T, static_cast<long long>(pad));
            return TALVO_STATUS_AUDIO_TOO_SHORT;
        }
    }
    im2col_mel(hp, s.mel_frames, T, s.mel_im2col);
    // Reflect index lists: mirrored frames pad down to 1, then 0..T-1, then T-2 down to T-1-pad.
    // For T=5 and pad=2 this gives 2,1,0,1,2,3,4,3,2.
    for (int b = 0; b < kBlocks; ++b) {
        const int32_t pad = static_cast<int32_t>(stage_pad(hp, b + 1));
        std::vector<int32_t>& idx = s.reflect_idx[b];
        idx.clear();
        idx.reserve(static_cast<size_t>(T) + 2 * static_cast<size_t>(pad));
        for (int32_t j = pad; j >= 1; --j) idx.push_back(j);
        for (int32_t t = 0; t < T; ++t) idx.push_back(t);
        for (int32_t j = T - 2; j >= T - 1 - pad; --j) idx.push_back(j);
    }

    const size_t nodes = graph_nodes(hp);
    // The graph depends on T, so the compute context is recreated on every run.
    st = replace_graph_context(s.graph_ctx, nodes,
                               "ecapa_tdnn run: compute context allocation failed");
    if (st != TALVO_STATUS_OK) return st;
    LangIdGraph g = build_graph(s.graph_ctx, m, T);

    st =
        ensure_scheduler(s.sched, m.backend.backends, nodes,
                         "ecapa_tdnn run: scheduler allocation failed", TALVO_STATUS_OUT_OF_MEMORY);
    if (st != TALVO_STATUS_OK) return st;
    set_backend_threads(s.sched, threads);
    ggml_backend_sched_reset(s.sched);
    // Inputs can be uploaded only after this allocation, which gives them backend buffers.
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        log_printf(TALVO_LOG_ERROR, "%s run: graph allocation failed", kLogName);
        return TALVO_STATUS_OUT_OF_MEMORY;
    }

    ggml_backend_tensor_set(g.mel_im2col, s.mel_im2col.data(), 0,
                            s.mel_im2col.size() * sizeof(float));
    for (int b = 0; b < kBlocks; ++b) {
        ggml_backend_tensor_set(g.reflect_idx[b], s.reflect_idx[b].data(), 0,
                                s.reflect_idx[b].size() * sizeof(int32_t));
    }
    // Each chunk id is just its own index. Res2's view at offset s thus names chunk s.
    const int32_t chunk_ids[kRes2Scale] = {0, 1, 2, 3, 4, 5, 6, 7};
    ggml_backend_tensor_set(g.chunk_ids, chunk_ids, 0, sizeof chunk_ids);

    t0 = ggml_time_us();
    const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        log_printf(TALVO_LOG_ERROR, "%s run: graph compute failed (%d)", kLogName,
                   static_cast<int>(cs));
        return TALVO_STATUS_BACKEND_ERROR;
    }
    s.encode_us = ggml_time_us() - t0;

    std::vector<float> out(static_cast<size_t>(hp.n_labels), 0.0f);
    // Exactly n_labels floats are read from the logits tensor.
    ggml_backend_tensor_get(g.logits, out.data(), 0, out.size() * sizeof(float));
    *scores = std::move(out);

    // Dumps run after compute, since the dump-marked tensors then hold their values. attn_logits
    // is null when dumping was inactive at build time, hence the null check.
    if (dumps) {
        const std::pair<const char*, ggml_tensor*> encoder[] = {
            {"enc.blk.0.out", g.blk0_out},
            {"enc.blk.1.tdnn1.out", g.blk1_tdnn1_out},
            {"enc.blk.1.res2.out", g.blk1_res2_out},
            {"enc.blk.1.se.out", g.blk1_se_out},
            {"enc.blk.1.out", g.blk_out[0]},
            {"enc.blk.2.out", g.blk_out[1]},
            {"enc.blk.3.out", g.blk_out[2]},
            {"enc.mfa.out", g.mfa_out},
            {"enc.asp.attn_logits", g.attn_logits},
            {"enc.asp.out", g.asp_out},
            {"enc.emb", g.emb},
        };
        for (const auto& [name, t] : encoder) {
            if (t != nullptr) dump_tensor(name, t, "encoder");
        }
        dump_tensor("cls.hidden", g.cls_hidden, "classifier");
        dump_tensor("cls.logits_raw", g.logits, "classifier");
    }
    return TALVO_STATUS_OK;
}

}  // namespace

talvo_status run(talvo_langid_session* session, const float* samples, int n_samples,
                 std::vector<float>* scores) {
    // Negative sample counts and missing session, model or output pointers are rejected before
    // run_impl.
    if (session == nullptr || session->model == nullptr || scores == nullptr || n_samples < 0) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    Session& s = *static_cast<Session*>(session);
    return guard_api("ecapa_tdnn run", [&] { return run_impl(s, samples, n_samples, scores); });
}

// Dispatch table for this architecture, in the order labels, create_session, run.
const LangIdOps kLangIdOps = {
    &labels,
    &create_session,
    &run,
};

}  // namespace talvo::ecapa_tdnn
