// moonshine_streaming graphs: frame counts and refusals, the encoder against
// plain loops, causality and window masks, head padding, the adapter, cross
// keys and values projected in parts and committed equal to the whole-input
// graph, decoder bounds and the family's rotated width.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "arch/moonshine_streaming/graphs.h"
#include "graph/compute.h"
#include "graph/ops.h"
#include "parallel.h"
#include "support/graph_harness.h"
#include "support/log_capture.h"
#include "support/moonshine_streaming_reference.h"
#include "support/temp_dir.h"
#include "support/tiny_moonshine_streaming.h"

namespace {

namespace mss = talvo::moonshine_streaming;
namespace ref = talvo::test::ref;
using talvo::test::LogCapture;
using talvo::test::TempDir;
using talvo::test::TinyMoonshineStreaming;
using talvo::test::Tol;

// Copies the tensor's elements back from the backend as floats, so it expects an F32 tensor. The
// four ne extents keep ggml's order (ne[0] fastest), which is the layout the reference loops index
// with at(c, t).
ref::Array array_of(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return ref::Array({t->ne[0], t->ne[1], t->ne[2], t->ne[3]}, v);
}

// Same float copy as array_of but returned flat, for all_close comparisons and host-side
// concatenation.
std::vector<float> read(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// A fixed seed gives the same samples on every run, so a tolerance failure can be reproduced
// exactly.
std::vector<float> uniform(size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    return v;
}

// A loaded tiny model (F32 weights), a one-thread scheduler and a cache.
struct Rig {
    TempDir dir;
    // Owns the loaded model; the raw talvo_model pointer from the loader is cast to the family's
    // model type.
    std::unique_ptr<mss::MoonshineStreamingModel> model;
    ggml_backend_sched_t sched = nullptr;
    // Only tests that call kv_cache_init give this cache tensors; the destructor frees it in every
    // case.
    mss::KvCache cache;
    // At most one tensor context is alive at a time; fresh() replaces it.
    ggml_context* ctx = nullptr;

    // The model is written to a temporary GGUF and loaded through the public loader. EXPECT is
    // used because a constructor cannot stop the test, so each test asserts rig.model itself.
    explicit Rig(const TinyMoonshineStreaming& m) {
        talvo_model* raw = nullptr;
        const std::string path = m.write(dir.file("m.gguf"));
        EXPECT_EQ(talvo_model_load_file(path.c_str(), nullptr, &raw), TALVO_STATUS_OK);
        model.reset(static_cast<mss::MoonshineStreamingModel*>(raw));
        // A scheduler is built only when the load succeeded, and the thread setting below only
        // when a scheduler exists.
        if (model) talvo::ensure_scheduler(sched, model->backend.backends, 16384, nullptr);
        // One thread keeps results independent of the machine's core count.
        if (sched != nullptr) talvo::set_backend_threads(sched, 1);
    }
    // Order matters: the cache and context go first, the scheduler last.
    ~Rig() {
        mss::kv_cache_free(cache);
        if (ctx != nullptr) ggml_free(ctx);
        if (sched != nullptr) ggml_backend_sched_free(sched);
    }
    const mss::Hparams& hp() const { return model->hparams; }
    const mss::Weights& w() const { return model->weights; }
    // Freeing the previous context invalidates any graph built in it. Each graph must therefore be
    // built and computed before the next fresh() call; the new context is 16 MiB (16u << 20).
    ggml_context* fresh() {
        if (ctx != nullptr) ggml_free(ctx);
        ctx = talvo::new_tensor_context(16u << 20);
        return ctx;
    }
    // The scheduler is reset and the graph allocated before fill() runs, because input tensors
    // have no backend storage until allocation. Setting them earlier would write nowhere.
    void compute(ggml_cgraph* g, const std::function<void()>& fill) {
        ggml_backend_sched_reset(sched);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g));
        fill();
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, g), GGML_STATUS_SUCCESS);
    }
    // Encoder output [d, T] of the samples with each layer's window mask.
    std::vector<float> encode(const std::vector<float>& pcm, bool flash) {
        // A sample count that is not a whole number of frames yields a null graph, and encode then
        // returns an empty vector.
        const mss::EncoderGraph g =
            mss::build_encoder_graph(fresh(), w(), hp(), static_cast<int>(pcm.size()), flash);
        EXPECT_NE(g.graph, nullptr);
        if (g.graph == nullptr) return {};
        compute(g.graph, [&] {
            // Four bytes per float sample.
            ggml_backend_tensor_set(g.audio_in, pcm.data(), 0, pcm.size() * 4);
            // sliding_windows stores a (left, right) pair for each layer, so layer il reads
            // entries 2*il and 2*il+1. The mask is rebuilt on the host for every call.
            for (size_t il = 0; il < g.window_masks.size(); ++il) {
                std::vector<float> mask;
                mss::fill_window_mask(g.T_enc, hp().sliding_windows[2 * il],
                                      hp().sliding_windows[2 * il + 1], mask);
                ggml_backend_tensor_set(g.window_masks[il], mask.data(), 0, mask.size() * 4);
            }
        });
        return read(g.final);
    }
    // Recomputes the same encoder with host loops over the model's own weights read back from the
    // backend. The graph is checked against this result.
    ref::Array reference(const std::vector<float>& pcm) const {
        const mss::Weights& ws = w();
        // The compression parameter is a single F32 scalar; four bytes are read and widened to
        // double for the reference.
        double log_k = 0.0;
        {
            float v = 0.0f;
            ggml_backend_tensor_get(ws.comp_log_k, &v, 0, 4);
            log_k = v;
        }
        // Frames the samples by frame_len and applies the compression, linear projection and CMVN,
        // with the model's epsilon.
        ref::Array x = ref::streaming_embedder(pcm, hp().frame_len, log_k, array_of(ws.linear_w),
                                               hp().cmvn_eps);
        // The two convolutions shorten the frame axis. The tests below expect 4 encoder frames
        // from 13 input frames.
        x = ref::streaming_stem(x, array_of(ws.conv1_w), array_of(ws.conv1_b), array_of(ws.conv2_w),
                                array_of(ws.conv2_b));
        // Each layer uses its own window pair, matching the masks filled in encode().
        for (size_t il = 0; il < ws.enc_layers.size(); ++il) {
            const mss::EncoderLayerWeights& l = ws.enc_layers[il];
            const ref::EncoderLayerRef r{
                array_of(l.norm_attn), array_of(l.q),        array_of(l.k),     array_of(l.v),
                array_of(l.out),       array_of(l.norm_ffn), array_of(l.fc1_w), array_of(l.fc1_b),
                array_of(l.fc2_w),     array_of(l.fc2_b)};
            x = ref::window_encoder_layer(x, r, hp().enc_n_heads, hp().enc_head_dim,
                                          hp().sliding_windows[2 * il],
                                          hp().sliding_windows[2 * il + 1]);
        }
        const ref::Array fn = array_of(ws.enc_final_norm);
        // Final norm with a weight, no bias and epsilon 1e-5.
        return ref::layer_norm(x, &fn, nullptr, 1e-5);
    }
};

// The four values fit ceil(n / 4): 5 frames give 2, 8 give 2 and 9 give 3.
TEST(MoonshineStreamingGraph, FrameCountsAndRefusals) {
    EXPECT_EQ(mss::encoder_frames(1), 1);
    EXPECT_EQ(mss::encoder_frames(5), 2);
    EXPECT_EQ(mss::encoder_frames(8), 2);
    EXPECT_EQ(mss::encoder_frames(9), 3);
    Rig rig{TinyMoonshineStreaming{}};
    ASSERT_TRUE(rig.model);
    LogCapture log;
    struct Case {
        int n;
        int T;
        const char* message;
    };
    // With frame_len 80, 80 samples are one frame (T 1), 400 are 5 frames (T 2) and 640 are 8
    // frames (T 2). 79 samples make no frame, 170 is not a multiple of 80, and 0 is refused as an
    // invalid argument.
    for (const Case c :
         {Case{80, 1, nullptr}, Case{400, 2, nullptr}, Case{640, 2, nullptr},
          Case{79, 0, "moonshine_streaming encoder: input too short (n_samples=79 → T_enc=0)"},
          Case{170, 0,
               "moonshine_streaming encoder: n_samples=170 not a multiple of "
               "frame_len=80 (caller must right-pad before calling)"},
          Case{0, 0, "moonshine_streaming encoder: invalid arg (ctx="}}) {
        SCOPED_TRACE(c.n);
        const mss::EncoderGraph g =
            mss::build_encoder_graph(rig.fresh(), rig.w(), rig.hp(), c.n, true);
        if (c.message == nullptr) {
            ASSERT_NE(g.graph, nullptr);
            EXPECT_EQ(g.T_enc, c.T);
            // The tiny model has two encoder layers, so two masks.
            EXPECT_EQ(g.window_masks.size(), 2u);
            EXPECT_EQ(g.final->ne[1], c.T);
        } else {
            EXPECT_EQ(g.graph, nullptr);
            EXPECT_TRUE(log.contains(c.message, TALVO_LOG_ERROR)) << log.dump();
        }
    }
}

// Weights are scaled down to 0.3, which keeps activations small enough for the F16 tolerance on
// the flash path.
TEST(MoonshineStreamingGraph, EncoderMatchesThePlainLoops) {
    TinyMoonshineStreaming m;
    m.scale = 0.3f;
    Rig rig(m);
    ASSERT_TRUE(rig.model);
    // 13 frames of samples; the assertion below confirms that this gives 4 encoder frames.
    const std::vector<float> pcm = uniform(80 * 13, 4, 0.5f);
    const ref::Array want = rig.reference(pcm);
    ASSERT_EQ(want.ne[1], 4);
    // The flash path is held to F16 tolerance and the plain path to F32.
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash);
        EXPECT_TRUE(
            talvo::test::all_close(rig.encode(pcm, flash), want.v, flash ? Tol::F16 : Tol::F32));
    }
}

TEST(MoonshineStreamingGraph, HeadPaddingChangesNothing) {
    // hd 36 padded to 64 for the attention; the output stays the unpadded one.
    TinyMoonshineStreaming m;
    // A width of 72 with head dim 36 is two heads of 36 in both stacks.
    m.enc_d_model = 72;
    m.enc_head_dim = 36;
    m.dec_d_model = 72;
    m.dec_head_dim = 36;
    m.scale = 0.2f;
    // 9 input frames give 3 encoder frames.
    const std::vector<float> pcm = uniform(80 * 9, 6, 0.5f);
    Rig plain(m);
    // The same description is mutated after the plain rig has loaded its own copy, so the two
    // models differ only in head padding.
    m.pad_head_dim = 32;
    Rig padded(m);
    ASSERT_TRUE(plain.model && padded.model);
    const ref::Array want = plain.reference(pcm);
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash);
        const std::vector<float> a = plain.encode(pcm, flash), b = padded.encode(pcm, flash);
        EXPECT_TRUE(talvo::test::all_close(b, want.v, flash ? Tol::F16 : Tol::F32));
        // Padded output must match both the host reference and the unpadded graph.
        EXPECT_TRUE(talvo::test::all_close(b, a, flash ? Tol::F16 : Tol::F32));
    }
}

TEST(MoonshineStreamingGraph, OutputFramesDependOnlyOnEarlierInput) {
    // Windows (1, 1): no attention reach, so frame t depends on input frames <= 4t + 3.
    TinyMoonshineStreaming m;
    // Left 1 and right 1 leave only the diagonal in each mask, as the {3, 1, 1} case of
    // WindowMaskTable shows. Any spread across frames then comes from the convolutions alone.
    m.windows = {1, 1, 1, 1};
    Rig rig(m);
    ASSERT_TRUE(rig.model);
    // 16 input frames give 4 encoder frames of width 16.
    std::vector<float> pcm = uniform(80 * 16, 8, 0.5f);
    const std::vector<float> a = rig.encode(pcm, true);
    // Every sample from input frame 8 on is flipped and scaled, so frames 0..7 are untouched.
    for (size_t i = 80 * 8; i < pcm.size(); ++i) pcm[i] = -pcm[i] * 1.5f;  // frames 8.. changed
    const std::vector<float> b = rig.encode(pcm, true);
    const size_t d = 16;
    ASSERT_EQ(a.size(), 4 * d);
    // Encoder frames 0 and 1 read input frames 0..7 only.
    EXPECT_EQ(std::vector<float>(a.begin(), a.begin() + 2 * d),
              std::vector<float>(b.begin(), b.begin() + 2 * d));
    // The later frames must change, otherwise the equality above would prove nothing.
    EXPECT_NE(std::vector<float>(a.begin() + 2 * d, a.end()),
              std::vector<float>(b.begin() + 2 * d, b.end()));
    // A shorter input gives the same leading frames.
    const std::vector<float> shorter = rig.encode({pcm.begin(), pcm.begin() + 80 * 8}, true);
    EXPECT_TRUE(talvo::test::all_close(shorter, std::vector<float>(b.begin(), b.begin() + 2 * d),
                                       Tol::F32));
}

TEST(MoonshineStreamingGraph, WindowMaskTable) {
    const float X = -INFINITY;
    struct Case {
        int T, left, right;
        std::vector<float> want;
    };
    // Entry q*T + k is 0 when key k lies from left-1 frames before query q to right-1 frames after
    // it, and -inf otherwise. For T 4, left 2, right 1, query 2 allows keys 1 and 2, giving X, 0,
    // 0, X.
    const Case cases[] = {
        {4, 2, 1, {0, X, X, X, 0, 0, X, X, X, 0, 0, X, X, X, 0, 0}},
        {3, 1, 1, {0, X, X, X, 0, X, X, X, 0}},
        {3, 3, 3, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {4, 1, 2, {0, 0, X, X, X, 0, 0, X, X, X, 0, 0, X, X, X, 0}},
    };
    for (const Case& c : cases) {
        std::vector<float> got;
        mss::fill_window_mask(c.T, c.left, c.right, got);
        EXPECT_EQ(got, c.want) << c.T << " " << c.left << " " << c.right;
    }
}

TEST(MoonshineStreamingGraph, DumpBlockSelection) {
    for (int l = 0; l < 8; ++l) EXPECT_TRUE(mss::dump_block_selected(l, 8));
    std::vector<int> chosen;
    for (int l = 0; l < 12; ++l) {
        if (mss::dump_block_selected(l, 12)) chosen.push_back(l);
    }
    // With 12 layers the expected set is the first, the last and the rounded quarter points of
    // index 11. rint(5.5) rounds to the even 6.
    EXPECT_EQ(chosen, (std::vector<int>{0, 3, 6, 8, 11}));  // rint(2.75), rint(5.5), rint(8.25)
}

TEST(MoonshineStreamingGraph, AdapterAddsPositionsAndProjects) {
    for (bool proj : {false, true}) {
        SCOPED_TRACE(proj);
        TinyMoonshineStreaming m;
        m.adapter_proj = proj;
        Rig rig(m);
        ASSERT_TRUE(rig.model);
        const int T = 3;
        const std::vector<float> enc = uniform(16 * T, 2);
        // Positions start at 5, so the table rows must come from pos_ids rather than from the
        // frame index.
        const std::vector<int32_t> pos = {5, 6, 7};
        const mss::AdapterGraph g = mss::build_adapter_graph(rig.fresh(), rig.w(), rig.hp(), T);
        ASSERT_NE(g.graph, nullptr);
        rig.compute(g.graph, [&] {
            ggml_backend_tensor_set(g.encoder_in, enc.data(), 0, enc.size() * 4);
            ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * 4);
        });
        const ref::Array table = array_of(rig.w().adapter_pos_emb);
        // Reference: add table row pos[t] to frame t, then apply the projection matrix only when
        // the model has one.
        ref::Array x({16, T, 1, 1}, enc);
        for (int t = 0; t < T; ++t) {
            for (int c = 0; c < 16; ++c) x.at(c, t) += table.at(c, pos[static_cast<size_t>(t)]);
        }
        if (proj) x = ref::matmul(array_of(rig.w().adapter_proj), x);
        EXPECT_TRUE(talvo::test::all_close(read(g.out), x.v, Tol::F32));
    }
    // Decoder width 8 with no adapter projection: the model loads, but the adapter graph must
    // refuse.
    TinyMoonshineStreaming narrow;
    narrow.dec_d_model = 8;
    narrow.dec_head_dim = 4;
    Rig rig(narrow);
    ASSERT_TRUE(rig.model);
    LogCapture log;
    EXPECT_EQ(mss::build_adapter_graph(rig.fresh(), rig.w(), rig.hp(), 3).graph, nullptr);
    EXPECT_TRUE(log.contains(
        "moonshine_streaming adapter: enc_h (16) != dec_h (8) but adapter_has_proj=false",
        TALVO_LOG_ERROR));
    // Zero frames are refused as an invalid argument.
    EXPECT_EQ(mss::build_adapter_graph(rig.fresh(), rig.w(), rig.hp(), 0).graph, nullptr);
    EXPECT_TRUE(log.contains("moonshine_streaming adapter: invalid arg (ctx=", TALVO_LOG_ERROR));
}

TEST(MoonshineStreamingGraph, ProjectedPartsCommittedEqualTheWholeInput) {
    TinyMoonshineStreaming m;
    m.dec_layers = 2;
    Rig rig(m);
    ASSERT_TRUE(rig.model);
    // 7 frames, width 16, 2 decoder layers.
    const int T = 7, dd = 16, L = 2;
    const std::vector<float> adapted = uniform(static_cast<size_t>(dd * T), 12);
    // F32 cache storage lets the comparisons use F32 tolerance.
    ASSERT_TRUE(
        mss::kv_cache_init(rig.cache, rig.model->backend.primary, 32, T, dd, L, GGML_TYPE_F32));
    {
        // The whole-input graph writes straight into the cache's cross keys and values, which are
        // snapshotted below.
        const mss::CrossKvGraph g =
            mss::build_cross_kv_graph(rig.fresh(), rig.w(), rig.hp(), rig.cache, T);
        ASSERT_NE(g.graph, nullptr);
        rig.compute(g.graph, [&] {
            ggml_backend_tensor_set(g.encoder_out, adapted.data(), 0, adapted.size() * 4);
        });
    }
    const std::vector<float> whole_k = read(rig.cache.k_cross), whole_v = read(rig.cache.v_cross);
    // Frames [0, 3) and [3, 7) projected apart, appended on the host.
    std::vector<std::vector<float>> k(L), v(L);
    // 3 + 4 frames cover all 7. Each part is projected in its own graph, independent of the cache.
    for (const auto& [first, count] : {std::pair<int, int>{0, 3}, std::pair<int, int>{3, 4}}) {
        const mss::CrossKvProjGraph g =
            mss::build_cross_kv_proj_graph(rig.fresh(), rig.w(), rig.hp(), count);
        ASSERT_NE(g.graph, nullptr);
        ASSERT_EQ(g.k.size(), 2u);
        rig.compute(g.graph, [&] {
            // Part input begins at frame first, that is first * 16 floats into the adapted buffer.
            ggml_backend_tensor_set(g.input, adapted.data() + first * dd, 0,
                                    static_cast<size_t>(count * dd) * 4);
        });
        for (int l = 0; l < L; ++l) {
            const std::vector<float> kk = read(g.k[static_cast<size_t>(l)]),
                                     vv = read(g.v[static_cast<size_t>(l)]);
            // Per layer, parts are appended in frame order, so the host vectors hold all 7 frames
            // as the commit graph expects.
            k[static_cast<size_t>(l)].insert(k[static_cast<size_t>(l)].end(), kk.begin(), kk.end());
            v[static_cast<size_t>(l)].insert(v[static_cast<size_t>(l)].end(), vv.begin(), vv.end());
        }
    }
    // Zeroing the cache first means the comparison can only pass if the commit writes every
    // element.
    ggml_backend_buffer_clear(rig.cache.buffer, 0);
    const mss::CrossKvCommitGraph g =
        mss::build_cross_kv_commit_graph(rig.fresh(), rig.hp(), rig.cache, T);
    ASSERT_NE(g.graph, nullptr);
    rig.compute(g.graph, [&] {
        for (int l = 0; l < L; ++l) {
            ggml_backend_tensor_set(g.k_in[static_cast<size_t>(l)],
                                    k[static_cast<size_t>(l)].data(), 0,
                                    k[static_cast<size_t>(l)].size() * 4);
            ggml_backend_tensor_set(g.v_in[static_cast<size_t>(l)],
                                    v[static_cast<size_t>(l)].data(), 0,
                                    v[static_cast<size_t>(l)].size() * 4);
        }
    });
    EXPECT_TRUE(talvo::test::all_close(read(rig.cache.k_cross), whole_k, Tol::F32));
    EXPECT_TRUE(talvo::test::all_close(read(rig.cache.v_cross), whole_v, Tol::F32));
    // A zero snapshot would make the cleared-cache comparison pass trivially.
    EXPECT_NE(whole_k, std::vector<float>(whole_k.size(), 0.0f));

    LogCapture log;
    // The cache was sized for 7 frames, so asking for 6 is refused.
    EXPECT_EQ(mss::build_cross_kv_graph(rig.fresh(), rig.w(), rig.hp(), rig.cache, 6).graph,
              nullptr);
    EXPECT_TRUE(log.contains("moonshine_streaming cross_kv: invalid arg (ctx=", TALVO_LOG_ERROR));
    EXPECT_EQ(mss::build_cross_kv_proj_graph(rig.fresh(), rig.w(), rig.hp(), 0).graph, nullptr);
    EXPECT_TRUE(
        log.contains("moonshine_streaming cross_kv_proj: invalid arg (ctx=", TALVO_LOG_ERROR));
    // A default cache has no storage, and the commit graph refuses it.
    mss::KvCache none;
    EXPECT_EQ(mss::build_cross_kv_commit_graph(rig.fresh(), rig.hp(), none, 3).graph, nullptr);
    EXPECT_TRUE(log.contains(", T_enc=3, cache=null)", TALVO_LOG_ERROR));
}

TEST(MoonshineStreamingGraph, DecoderBoundsAndRotatedWidth) {
    TinyMoonshineStreaming m;
    Rig rig(m);
    ASSERT_TRUE(rig.model);
    ASSERT_TRUE(
        mss::kv_cache_init(rig.cache, rig.model->backend.primary, 8, 5, 16, 1, GGML_TYPE_F16));
    LogCapture log;
    // One token after 7 gives n_kv 8, which fits n_ctx 8; after 8 the count reaches 9, and the log
    // shows it refused.
    EXPECT_NE(
        mss::build_decoder_kv_graph(rig.fresh(), rig.w(), rig.hp(), rig.cache, 1, 7, 5, true, true)
            .graph,
        nullptr);
    EXPECT_EQ(
        mss::build_decoder_kv_graph(rig.fresh(), rig.w(), rig.hp(), rig.cache, 1, 8, 5, true, true)
            .graph,
        nullptr);
    EXPECT_TRUE(
        log.contains("moonshine_streaming decoder_kv: n_kv=9 exceeds n_ctx=8", TALVO_LOG_ERROR));
    // The batched step is built only for the flash path; passing false is refused.
    EXPECT_EQ(
        mss::build_step_graph_batched(rig.fresh(), rig.w(), rig.hp(), rig.cache, 8, 5, 1, false)
            .graph,
        nullptr);
    EXPECT_TRUE(
        log.contains("moonshine_streaming step(batched): requires flash path", TALVO_LOG_ERROR));
    // The head is the model's own projection.
    const talvo::RotaryDecoderSpec spec = mss::decoder_spec(rig.w(), rig.hp());
    EXPECT_EQ(spec.head, rig.w().lm_head);
    // With decoder head dim 8, 0.8 * 8 = 6.4 is truncated to 6.
    EXPECT_EQ(spec.n_rot, 6);  // trunc(0.8 * 8) = 6
    // The shared helper gives 50 for width 64, below the truncated 51.
    EXPECT_EQ(talvo::rotary_dims(64, 0.8f), 50);
    mss::kv_cache_free(rig.cache);
    // After freeing, the encoder length reads 0 while the context size stays 8.
    EXPECT_EQ(rig.cache.t_enc, 0);
    EXPECT_EQ(rig.cache.n_ctx, 8);
}

}  // namespace
