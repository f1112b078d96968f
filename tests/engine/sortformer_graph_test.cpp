// sortformer graphs: the position table, the transformer block against a
// plain loop, the flash and convolution switches, and one chunk of the
// streaming graphs against the offline forward.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/sortformer/sortformer.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "graph/compute.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"
#include "support/tiny_sortformer.h"

namespace {

using talvo::test::EnvGuard;
using talvo::test::TempDir;
using talvo::test::TinySortformer;
namespace sf = talvo::sortformer;

struct ModelFree {
    void operator()(talvo_model* m) const { talvo_model_free(m); }
};
using ModelPtr = std::unique_ptr<talvo_model, ModelFree>;

// rel_pos_table(table, inv, n, w) writes n rows of w floats for positions K-1 down to -(K-1), with
// K = (n + 1) / 2. Each pair is sin and cos of the position times inv[j]. With w = 4, inv is {1,
// 0.01}, so row 0 at position 2 is sin 2, cos 2, sin 0.02, cos 0.02.
TEST(SortformerGraphs, PositionTable) {
    std::vector<float> table, inv;
    sf::rel_pos_table(table, inv, 1, 4);  // K = 1: position 0 only
    EXPECT_EQ(table, (std::vector<float>{0.0f, 1.0f, 0.0f, 1.0f}));

    sf::rel_pos_table(table, inv, 5, 4);  // K = 3: rows for 2, 1, 0, -1, -2
    ASSERT_EQ(table.size(), 20u);
    ASSERT_EQ(inv.size(), 2u);
    EXPECT_NEAR(table[0], std::sin(2.0), 1e-6);
    EXPECT_NEAR(table[1], std::cos(2.0), 1e-6);
    EXPECT_NEAR(table[2], std::sin(0.02), 1e-6);
    EXPECT_NEAR(table[3], std::cos(0.02), 1e-6);
    // Index 16 is row 4, column 0, which is position -2.
    EXPECT_NEAR(table[16], std::sin(-2.0), 1e-6);  // last row: position -2

    sf::rel_pos_table(table, inv, 3, 5);  // odd width: the last value of a row stays 0
    ASSERT_EQ(table.size(), 15u);
    EXPECT_EQ(inv.size(), 2u);
    EXPECT_NEAR(table[0], std::sin(1.0), 1e-6);
    EXPECT_EQ(table[4], 0.0f);

    // A width of 1 holds no sin/cos pair, so the table stays zero and inv is empty.
    sf::rel_pos_table(table, inv, 3, 1);  // narrower than one pair: nothing written
    EXPECT_EQ(table, std::vector<float>(3, 0.0f));
    EXPECT_TRUE(inv.empty());
}

// A CPU context holding the block's weights and input.
struct BlockFixture {
    // T is the feature width, H the head count, K the frame count and F the feed-forward width. x
    // is T by K.
    int64_t T, H, K, F;
    ggml_context* ctx = nullptr;
    sf::TransformerBlockWeights w;
    ggml_tensor* x = nullptr;
    // The fixed seed, with tensors created in a fixed order, makes every weight reproducible.
    std::mt19937 rng{11};

    BlockFixture(int64_t t, int64_t h, int64_t k, int64_t f) : T(t), H(h), K(k), F(f) {
        // A 64 MiB context with allocation on, so tensor data is writable and the graph can be
        // computed in place.
        ggml_init_params p{64u << 20, nullptr, false};
        ctx = ggml_init(p);
        // Norm gains are drawn around 1 and biases around 0, each within 0.3.
        w.norm_1_w = make({T}, 1.0f, 0.3f);
        w.norm_1_b = make({T}, 0.0f, 0.3f);
        w.q_w = make({T, T});
        w.q_b = make({T});
        w.k_w = make({T, T});
        w.k_b = make({T});
        w.v_w = make({T, T});
        w.v_b = make({T});
        w.out_w = make({T, T});
        w.out_b = make({T});
        w.norm_2_w = make({T}, 1.0f, 0.3f);
        w.norm_2_b = make({T}, 0.0f, 0.3f);
        w.ff_in_w = make({T, F});
        w.ff_in_b = make({F});
        w.ff_out_w = make({F, T});
        w.ff_out_b = make({T});
        x = make({T, K}, 0.0f, 1.0f);
    }
    ~BlockFixture() { ggml_free(ctx); }

    // Values are drawn uniformly from centre ± spread, in creation order.
    ggml_tensor* make(std::vector<int64_t> ne, float centre = 0.0f, float spread = 0.5f) {
        ggml_tensor* t = ne.size() == 1 ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, ne[0])
                                        : ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne[0], ne[1]);
        std::uniform_real_distribution<float> u(centre - spread, centre + spread);
        float* d = static_cast<float*>(t->data);
        for (int64_t i = 0; i < ggml_nelements(t); ++i) d[i] = u(rng);
        return t;
    }
    // Element (i0, i1) in ggml order, with ne[0] contiguous.
    static double at(const ggml_tensor* t, int64_t i0, int64_t i1 = 0) {
        return static_cast<const float*>(t->data)[i1 * t->ne[0] + i0];
    }
    // y[o][k] = W x + b for W [in, out] (ggml order).
    static std::vector<double> lin(const ggml_tensor* W, const ggml_tensor* b,
                                   const std::vector<double>& x, int64_t in, int64_t n) {
        // The output width comes from W's second dimension. x holds n rows of in values, one per
        // frame.
        const int64_t out = W->ne[1];
        std::vector<double> y(static_cast<size_t>(out * n));
        for (int64_t k = 0; k < n; ++k) {
            for (int64_t o = 0; o < out; ++o) {
                double s = at(b, o);
                for (int64_t i = 0; i < in; ++i) s += at(W, i, o) * x[k * in + i];
                y[k * out + o] = s;
            }
        }
        return y;
    }
    // Layer norm over each row uses population variance and epsilon 1e-5.
    static void norm(std::vector<double>& v, const ggml_tensor* g, const ggml_tensor* b,
                     int64_t width, int64_t n) {
        for (int64_t k = 0; k < n; ++k) {
            double mean = 0, var = 0;
            for (int64_t i = 0; i < width; ++i) mean += v[k * width + i];
            mean /= width;
            for (int64_t i = 0; i < width; ++i) var += std::pow(v[k * width + i] - mean, 2);
            var /= width;
            for (int64_t i = 0; i < width; ++i) {
                v[k * width + i] =
                    (v[k * width + i] - mean) / std::sqrt(var + 1e-5) * at(g, i) + at(b, i);
            }
        }
    }
    // The post-norm block in double precision: multi-head attention, output projection plus
    // residual, norm 1, a ReLU feed-forward plus residual, then norm 2.
    std::vector<double> reference() const {
        std::vector<double> xs(static_cast<size_t>(T * K));
        for (int64_t i = 0; i < T * K; ++i) xs[i] = static_cast<const float*>(x->data)[i];
        const auto q = lin(w.q_w, w.q_b, xs, T, K), k = lin(w.k_w, w.k_b, xs, T, K),
                   v = lin(w.v_w, w.v_b, xs, T, K);
        const int64_t hd = T / H;
        std::vector<double> c(static_cast<size_t>(T * K), 0.0);
        for (int64_t h = 0; h < H; ++h) {
            for (int64_t qi = 0; qi < K; ++qi) {
                std::vector<double> s(static_cast<size_t>(K));
                double mx = -1e300;
                for (int64_t ki = 0; ki < K; ++ki) {
                    double dot = 0;
                    for (int64_t d = 0; d < hd; ++d) {
                        dot += q[qi * T + h * hd + d] * k[ki * T + h * hd + d];
                    }
                    // Scores are scaled by 1/sqrt(head width). With T = 8 and H = 2 the head width
                    // is 4, so dots are halved.
                    s[ki] = dot / std::sqrt(static_cast<double>(hd));
                    mx = std::max(mx, s[ki]);
                }
                double z = 0;
                // The row maximum is subtracted before exp so the softmax cannot overflow.
                for (double& e : s) z += (e = std::exp(e - mx));
                for (int64_t d = 0; d < hd; ++d) {
                    double acc = 0;
                    for (int64_t ki = 0; ki < K; ++ki) acc += s[ki] / z * v[ki * T + h * hd + d];
                    c[qi * T + h * hd + d] = acc;
                }
            }
        }
        auto x1 = lin(w.out_w, w.out_b, c, T, K);
        for (int64_t i = 0; i < T * K; ++i) x1[i] += xs[i];
        norm(x1, w.norm_1_w, w.norm_1_b, T, K);
        auto f = lin(w.ff_in_w, w.ff_in_b, x1, T, K);
        for (double& e : f) e = std::max(e, 0.0);
        auto y = lin(w.ff_out_w, w.ff_out_b, f, F, K);
        for (int64_t i = 0; i < T * K; ++i) y[i] += x1[i];
        norm(y, w.norm_2_w, w.norm_2_b, T, K);
        return y;
    }
};

TEST(SortformerGraphs, TransformerBlockMatchesPlainLoop) {
    // One head and two heads cover both the unsplit and split layouts.
    for (int64_t H : {1, 2}) {
        SCOPED_TRACE(H);
        BlockFixture fx(8, H, 5, 12);
        ggml_tensor* y = sf::transformer_block(fx.ctx, fx.w, fx.x, fx.T, fx.H, fx.K);
        ggml_cgraph* g = ggml_new_graph(fx.ctx);
        ggml_build_forward_expand(g, y);
        // The graph is computed single-threaded in the fixture's own context.
        ASSERT_EQ(ggml_graph_compute_with_ctx(fx.ctx, g, 1), GGML_STATUS_SUCCESS);
        const std::vector<double> want = fx.reference();
        ASSERT_EQ(ggml_nelements(y), static_cast<int64_t>(want.size()));
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_NEAR(static_cast<const float*>(y->data)[i], want[i], 2e-5) << i;
        }
    }
}

// A failed load is only recorded and returns null. Callers check the result with ASSERT_NE.
ModelPtr load_tiny(const TinySortformer& fx, TempDir& dir) {
    talvo_model* m = nullptr;
    EXPECT_EQ(talvo::test::load_sortformer(fx.write(dir.file("m.gguf")), &m), TALVO_STATUS_OK);
    return ModelPtr(m);
}

const sf::SortformerModel& as_sf(const ModelPtr& m) {
    return *static_cast<const sf::SortformerModel*>(m.get());
}

// ggml's graph accessors take non-const pointers.
int count_ops(const ggml_cgraph* g, ggml_op op) {
    int n = 0;
    for (int i = 0; i < ggml_graph_n_nodes(const_cast<ggml_cgraph*>(g)); ++i) {
        n += ggml_graph_node(const_cast<ggml_cgraph*>(g), i)->op == op ? 1 : 0;
    }
    return n;
}

// By default each conformer layer uses flash attention, giving 2. TALVO_NO_FLASH alone gives 0,
// and TALVO_FORCE_FLASH outranks it, giving 2 again.
TEST(SortformerGraphs, FlashFollowsTheEncoderPolicyOnly) {
    TempDir dir;
    TinySortformer fx;
    fx.n_layers = 2;
    ModelPtr model = load_tiny(fx, dir);
    ASSERT_NE(model, nullptr);
    const sf::SortformerCore& core = as_sf(model).core;
    const struct {
        const char* no_flash;
        const char* force;
        int want;
    } rows[] = {{nullptr, nullptr, 2}, {"1", nullptr, 0}, {"1", "1", 2}};
    for (const auto& r : rows) {
        EnvGuard env;
        // Both variables are cleared first, so the surrounding environment cannot decide a row.
        env.unset("TALVO_NO_FLASH").unset("TALVO_FORCE_FLASH");
        if (r.no_flash) env.set("TALVO_NO_FLASH", r.no_flash);
        if (r.force) env.set("TALVO_FORCE_FLASH", r.force);
        ggml_context* ctx = nullptr;
        ASSERT_EQ(talvo::replace_graph_context(ctx, sf::kGraphNodes, nullptr), TALVO_STATUS_OK);
        // The graph is built for 6 frames and never computed; only its nodes are counted.
        const sf::InferGraph g = sf::build_infer_graph(ctx, core, 6, "CPU");
        ASSERT_NE(g.graph, nullptr);
        // Two conformer layers; the transformer block always uses soft_max.
        EXPECT_EQ(count_ops(g.graph, GGML_OP_FLASH_ATTN_EXT), r.want);
        EXPECT_GE(count_ops(g.graph, GGML_OP_SOFT_MAX), 1);
        ggml_free(ctx);
    }
}

TEST(SortformerGraphs, ChunkGraphsTakeTheFirstConvolutionThroughIm2col) {
    TempDir dir;
    TinySortformer fx;
    ModelPtr model = load_tiny(fx, dir);
    ASSERT_NE(model, nullptr);
    const sf::SortformerCore& core = as_sf(model).core;
    EnvGuard env;
    env.unset("TALVO_CONV_DIRECT_DW").unset("TALVO_CONV_NO_DIRECT_DW");
    ggml_context* ctx = nullptr;
    ASSERT_EQ(talvo::replace_graph_context(ctx, sf::kGraphNodes, nullptr), TALVO_STATUS_OK);
    const sf::PreEncodeGraph cpu = sf::build_pre_encode_graph(ctx, core, 32, "CPU");
    ASSERT_NE(cpu.graph, nullptr);
    // 32 mel frames subsample by 8 to 4 frames, each 16 wide.
    EXPECT_EQ(cpu.out->ne[0], 16);
    EXPECT_EQ(cpu.out->ne[1], 4);
    EXPECT_GE(count_ops(cpu.graph, GGML_OP_IM2COL), 1);
    // The CPU count is taken before the context is replaced for the second build.
    const int cpu_dw = count_ops(cpu.graph, GGML_OP_CONV_2D_DW);
    ASSERT_EQ(talvo::replace_graph_context(ctx, sf::kGraphNodes, nullptr), TALVO_STATUS_OK);
    // The backend name alone selects the path, so a Metal graph can be built on a CPU-only
    // machine.
    const sf::PreEncodeGraph metal = sf::build_pre_encode_graph(ctx, core, 32, "Metal");
    ASSERT_NE(metal.graph, nullptr);
    // Metal turns the subsampling depthwise kernel off.
    EXPECT_GT(cpu_dw, count_ops(metal.graph, GGML_OP_CONV_2D_DW));
    ggml_free(ctx);
}

// Streaming over one chunk (no context, cache or FIFO) equals the offline
// forward: pre-encode paths, input scaling, positions, folded batch norm
// and head all agree.
TEST(SortformerGraphs, OneChunkStreamEqualsOfflineForward) {
    TempDir dir;
    TinySortformer fx;
    fx.n_layers = 2;
    fx.tf_layers = 2;
    fx.scale = 0.3f;
    ModelPtr model = load_tiny(fx, dir);
    ASSERT_NE(model, nullptr);
    const sf::SortformerModel& m = as_sf(model);
    // 160 samples per mel frame, so 5120 samples give the 32 frames asserted below.
    std::vector<float> pcm(160 * 32);
    std::mt19937 rng(5);
    std::normal_distribution<float> n(0.0f, 0.2f);
    for (float& v : pcm) v = n(rng);
    std::vector<float> mel;
    int32_t B = 0, N = 0;
    ASSERT_EQ(m.frontend->compute(pcm.data(), pcm.size(), mel, B, N, 1), TALVO_STATUS_OK);
    ASSERT_EQ(N, 32);

    ggml_backend_sched_t sched = nullptr;
    ASSERT_EQ(talvo::ensure_scheduler(sched, m.backends.backends, sf::kGraphNodes, nullptr),
              TALVO_STATUS_OK);
    sf::StreamConfig cfg = sf::resolve_stream_config(m.core, 0);
    // 4 encoder frames times 8 mel frames each is 32, the whole input.
    cfg.chunk_len = 4;  // 32 mel frames: one chunk
    sf::StreamState st;
    ASSERT_EQ(sf::stream_step(st, m.core, m.backend_name.c_str(), sched, 1, cfg, mel.data(), B, N,
                              nullptr),
              TALVO_STATUS_OK);
    ASSERT_EQ(st.emitted, 4);

    ggml_context* ctx = nullptr;
    ASSERT_EQ(talvo::replace_graph_context(ctx, sf::kGraphNodes, nullptr), TALVO_STATUS_OK);
    const sf::OfflineGraph g = sf::build_offline_graph(ctx, m.core, N, m.backend_name.c_str());
    ASSERT_NE(g.probs, nullptr);
    // The scheduler is reset because stream_step already used it, and the offline graph needs
    // fresh buffers.
    ggml_backend_sched_reset(sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g.encoder.graph));
    ggml_backend_tensor_set(g.encoder.mel_in, mel.data(), 0, ggml_nbytes(g.encoder.mel_in));
    std::vector<float> table, inv;
    // Rows follow the graph's position input, and the width of 16 is the encoder width.
    sf::rel_pos_table(table, inv, g.encoder.pos_emb_in->ne[1], 16);
    ggml_backend_tensor_set(g.encoder.pos_emb_in, table.data(), 0,
                            ggml_nbytes(g.encoder.pos_emb_in));
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched, g.encoder.graph), GGML_STATUS_SUCCESS);
    std::vector<float> offline(static_cast<size_t>(ggml_nelements(g.probs)));
    ggml_backend_tensor_get(g.probs, offline.data(), 0, ggml_nbytes(g.probs));
    // Both outputs hold 4 frames of speaker probabilities.
    ASSERT_EQ(offline.size(), st.output.size());
    double spread = 0;
    for (size_t i = 0; i < offline.size(); ++i) {
        EXPECT_NEAR(st.output[i], offline[i], 1e-4) << i;
        spread += std::fabs(offline[i] - offline[0]);
    }
    // A nearly constant output would match trivially, so the values must vary.
    EXPECT_GT(spread, 1e-3);  // the comparison sees varying values
    ggml_free(ctx);
    // The context and scheduler were created here, so they are freed here.
    ggml_backend_sched_free(sched);
}

}  // namespace
