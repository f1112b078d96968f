// parakeet encoder graphs: argument checks, the geometry table, and numerics
// of the whole encoder, prompt head, speaker kernels and VAD head against
// plain-loop references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "arch/parakeet/encoder.h"
#include "arch/parakeet/inputs.h"
#include "arch/parakeet/model.h"
#include "ggml-backend.h"
#include "parallel.h"
#include "support/env_guard.h"
#include "support/graph_harness.h"
#include "support/log_capture.h"
#include "support/parakeet_reference.h"
#include "support/temp_dir.h"
#include "support/tiny_parakeet.h"

namespace talvo::parakeet {
namespace {

using test::EnvGuard;
using test::LogCapture;
using test::TempDir;
using test::TinyParakeet;
using test::Tol;
using test::ref::Array;

// Writes the tiny model to a GGUF file inside dir, loads it and expects success. A failed load
// leaves raw null, so the returned pointer is empty; callers check that with ASSERT_NE. The file
// name parameter lets many models share one TempDir, as GeometryTable does with one file per case.
std::unique_ptr<ParakeetModel> load(const TinyParakeet& m, const TempDir& dir,
                                    const std::string& file = "m.gguf") {
    talvo_model* raw = nullptr;
    EXPECT_EQ(test::load_parakeet(m.write(dir.file(file)), &raw), TALVO_STATUS_OK);
    return std::unique_ptr<ParakeetModel>(static_cast<ParakeetModel*>(raw));
}

// A graph context and a scheduler over the model's backends.
struct Runner {
    // Holds only tensor headers and graph nodes, because the constructor sets no_alloc; tensor
    // data comes from the scheduler.
    ggml_context* ctx = nullptr;
    ggml_backend_sched_t sched = nullptr;

    // Reserves 4 MiB of graph metadata and builds one scheduler over every backend the model
    // loaded. No buffer types are given, and graphs can have up to 8192 nodes.
    explicit Runner(ParakeetModel& m) {
        ggml_init_params p{};
        p.mem_size = 4u << 20;
        p.no_alloc = true;
        ctx = ggml_init(p);
        sched =
            ggml_backend_sched_new(m.backends.backends.data(), nullptr,
                                   static_cast<int>(m.backends.backends.size()), 8192, false, true);
    }
    // The scheduler is freed before the context that holds the graph tensors it was scheduling.
    ~Runner() {
        ggml_backend_sched_free(sched);
        ggml_free(ctx);
    }
    // Resets the scheduler first, so the same Runner can allocate a new graph after an earlier
    // one. Returns false when the scheduler cannot place or allocate the graph.
    bool alloc(ggml_cgraph* g) {
        ggml_backend_sched_reset(sched);
        return ggml_backend_sched_alloc_graph(sched, g);
    }
    bool compute(ggml_cgraph* g) {
        return ggml_backend_sched_graph_compute(sched, g) == GGML_STATUS_SUCCESS;
    }
};

// Copies the whole tensor to the host. The byte count is nelements times sizeof(float), so this
// only suits F32 tensors.
std::vector<float> read(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// A size mismatch fails the test with the tensor's name. Since ASSERT only returns from this void
// helper, the caller keeps running and the tensor is left unwritten.
void write(ggml_tensor* t, const std::vector<float>& v) {
    ASSERT_EQ(static_cast<size_t>(ggml_nelements(t)), v.size()) << ggml_get_name(t);
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

// Gives the same mel for the same seed, with values uniform in [-0.5, 0.5). The shape is {T, M, 1,
// B} with time fastest, so ne[0] is the frame count and ne[3] is the batch, as encode reads them.
Array random_mel(int64_t T, int64_t M, int64_t B, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> v(static_cast<size_t>(T * M * B));
    for (float& x : v) x = d(rng);
    return Array({T, M, 1, B}, v);
}

// Narrows the reference Array's double values to the float layout that graph inputs take.
std::vector<float> floats(const Array& a) { return std::vector<float>(a.v.begin(), a.v.end()); }

// Keeps the built graph so tests can reach its input and tap tensors, along with host copies of
// the final output and the pre-encode output.
struct Encoded {
    EncoderGraph g;
    std::vector<float> out;
    std::vector<float> pre;
};

// Builds, fills (mel, positions, chunk mask, optional extra) and computes.
Encoded encode(ParakeetModel& m, Runner& r, const Array& mel, uint64_t options = 0, int32_t kv = 1,
               const std::function<void(const EncoderGraph&)>& extra = {}) {
    // Order matters here: build, mark extra outputs, allocate, then write inputs. Tensors in a
    // no_alloc context only get storage when the scheduler allocates the graph.
    Encoded e;
    // The frame count comes from mel.ne[0] and the batch from mel.ne[3]. The kv argument only
    // selects the flash key/value type through flash_kv_type_for.
    e.g = build_encoder_graph(r.ctx, m.weights, m.hparams, static_cast<int>(mel.ne[0]),
                              flash_kv_type_for(kv), m.backend_name.c_str(), nullptr,
                              static_cast<int>(mel.ne[3]), options);
    EXPECT_NE(e.g.graph, nullptr);
    // On a failed build, out and pre stay empty; tests check for that before comparing.
    if (e.g.graph == nullptr) return e;
    // Flagged as an output before allocation so its buffer still holds the pre-encode result after
    // compute, and read can fetch it.
    ggml_set_output(e.g.pre_encode_out);
    EXPECT_TRUE(r.alloc(e.g.graph));
    write(e.g.mel_in, floats(mel));
    // Host scratch vectors that fill_attention_inputs fills while writing the positional and mask
    // inputs. They live until encode returns.
    std::vector<float> table, inv;
    fill_attention_inputs(m.hparams, e.g, table, inv);
    // Runs after the standard inputs, so a test can write graph-specific inputs such as prompt
    // one-hots, speaker masks or length masks, or overwrite standard ones.
    if (extra) extra(e.g);
    EXPECT_TRUE(r.compute(e.g.graph));
    e.out = read(e.g.out);
    e.pre = read(e.g.pre_encode_out);
    return e;
}

// ---- argument checks ----------------------------------------------------------

TEST(ParakeetEncoder, ArgumentChecks) {
    TempDir dir;
    TinyParakeet tm;
    auto m = load(tm, dir);
    ASSERT_NE(m, nullptr);
    Runner r(*m);
    LogCapture log;

    // Zero mel frames are rejected and logged with both the context pointer and the frame count. A
    // null context is rejected the same way.
    EXPECT_EQ(
        build_encoder_graph(r.ctx, m->weights, m->hparams, 0, 0, nullptr, nullptr, 1, 0).graph,
        nullptr);
    EXPECT_TRUE(log.contains("parakeet encoder: invalid arg (ctx=", TALVO_LOG_ERROR));
    EXPECT_TRUE(log.contains(", n_mel_frames=0)"));
    EXPECT_EQ(
        build_encoder_graph(nullptr, m->weights, m->hparams, 8, 0, nullptr, nullptr, 1, 0).graph,
        nullptr);

    // 84 mel bins over a factor of 8 gives 10.5, so the build stops before even creating mel_in.
    Hparams hp = m->hparams;
    hp.num_mels = 84;
    log.clear();
    EXPECT_EQ(build_encoder_graph(r.ctx, m->weights, hp, 16, 0, nullptr, nullptr, 1, 0).mel_in,
              nullptr);
    EXPECT_TRUE(log.contains("parakeet encoder: n_mels=84 not divisible by subsampling_factor=8"));
    hp = m->hparams;
    // Only subsampling by 8 is accepted, so a factor of 4 yields no graph.
    hp.subsampling_factor = 4;
    log.clear();
    EXPECT_EQ(build_encoder_graph(r.ctx, m->weights, hp, 16, 0, nullptr, nullptr, 1, 0).graph,
              nullptr);
    EXPECT_TRUE(
        log.contains("parakeet encoder: unsupported subsampling_factor=4 (only 8 implemented)"));

    // An empty StreamCacheIO fails three checks in turn. First, the default style is not
    // ChunkedLimited. Second, with the style set, the cache vectors are still empty rather than
    // one per layer. Third, a zero-frame chunk is rejected.
    StreamCacheIO io;
    log.clear();
    EXPECT_EQ(
        build_stream_encoder_graph(r.ctx, m->weights, m->hparams, 16, 0, io, 0, nullptr, false)
            .graph,
        nullptr);
    EXPECT_TRUE(
        log.contains("parakeet streaming encoder: requires att_context_style=ChunkedLimited"));
    hp = m->hparams;
    hp.att_context_style = ATT_CHUNKED_LIMITED;
    log.clear();
    EXPECT_EQ(build_stream_encoder_graph(r.ctx, m->weights, hp, 16, 0, io, 0, nullptr, false).graph,
              nullptr);
    EXPECT_TRUE(
        log.contains("parakeet streaming encoder: cache_io.in vectors must be sized to "
                     "n_layers=1 (got channel=0, time=0)"));
    log.clear();
    EXPECT_EQ(build_stream_encoder_graph(r.ctx, m->weights, hp, 0, 0, io, 0, nullptr, false).graph,
              nullptr);
    EXPECT_TRUE(log.contains(", n_mel_chunk_frames=0)"));

    log.clear();
    // The default tiny model has no VAD head, so even 16 valid frames produce no graph.
    EXPECT_EQ(build_vad_graph(r.ctx, m->weights, m->hparams, 16, nullptr).graph, nullptr);
    EXPECT_TRUE(log.contains("parakeet vad: invalid arg (no vad head or empty mel)"));
}

// ---- geometry -----------------------------------------------------------------

TEST(ParakeetEncoder, OptionsWord) {
    // Layout of the options word: the first flag sets bit 0, the second sets bit 8, and the
    // kept-frame count sits in the upper 32 bits. For example, 5 kept frames add 5 << 32.
    // All-false with zero kept frames gives 0.
    EXPECT_EQ(encoder_options(true, true, 5), 0x1u | 0x100u | (uint64_t{5} << 32));
    EXPECT_EQ(encoder_options(false, false, 0), 0u);
}

// With left 70 and right 13, the chunk is 13 + 1 = 14 and the window is 70 + 14 = 84. At 1008
// frames the full relative table of 2 * 1008 - 1 = 2015 entries is kept. At 1009 frames windowing
// turns on, and the table shrinks to window + right = 97. A batch of 2, or setting the fourth
// argument, keeps it unwindowed.
TEST(ParakeetEncoder, WindowedThresholdUsesTheFormula) {
    Hparams hp;
    hp.att_context_style = ATT_CHUNKED_LIMITED;
    hp.att_context_left = 70;
    hp.att_context_right = 13;
    AttentionGeometry g = attention_geometry(hp, 1008, 1, false, false);
    EXPECT_EQ(g.chunk, 14);
    EXPECT_EQ(g.window, 84);
    EXPECT_FALSE(g.windowed);
    EXPECT_EQ(g.pos_len, 2 * 1008 - 1);
    g = attention_geometry(hp, 1009, 1, false, false);
    EXPECT_TRUE(g.windowed);
    EXPECT_EQ(g.pos_len, 84 + 13);
    EXPECT_FALSE(attention_geometry(hp, 1009, 2, false, false).windowed);
    EXPECT_FALSE(attention_geometry(hp, 1009, 1, true, false).windowed);
}

// One row of the geometry table. It pairs a model setup and build arguments with the input shapes
// and optional inputs the resulting graph must expose.
struct GeometryCase {
    const char* name;
    std::function<void(TinyParakeet&)> setup;
    int T_mel;
    int B;
    uint64_t options;
    bool chunk_info;
    // Expected: positional length, chunk-mask shape (empty: none), windowed,
    // conv pad mask shape, attention pad mask shape, masks on pre_encode,
    // speaker / background / keep inputs.
    int64_t pos_len;
    std::vector<int64_t> chunk_mask;
    bool windowed;
    std::vector<int64_t> conv_mask;
    std::vector<int64_t> attn_mask;
    bool sub_masks;
    bool spk, bg;
    int64_t keep;
};

// Maps an absent tensor to an empty vector, so "no such input" compares equal to an empty
// expectation in the table.
std::vector<int64_t> shape(const ggml_tensor* t) {
    if (t == nullptr) return {};
    return {t->ne[0], t->ne[1], t->ne[2], t->ne[3]};
}

TEST(ParakeetEncoder, GeometryTable) {
    // Returns a setup lambda for a chunked_limited model with the given attention context. This
    // lets several rows share the same style with different limits.
    auto chunked = [](int left, int right) {
        return [left, right](TinyParakeet& m) {
            m.style = "chunked_limited";
            m.att_left = left;
            m.att_right = right;
        };
    };
    // 64 mel frames: T 8 regular, 9 chunked_limited; 400: T 50 / 51.
    const std::vector<GeometryCase> cases = {
        {"regular_unlimited",
         [](TinyParakeet&) {},
         64,
         1,
         0,
         false,
         15,
         {},
         false,
         {},
         {},
         false,
         false,
         false,
         0},
        {"regular_narrowed",
         [](TinyParakeet& m) {
             // A limited context shrinks the positional table to left + right + 1 = 7, against 2 *
             // 8 - 1 = 15 unlimited for T = 8. In chunked_short, T = 9 gives 17 and a 9 x 9 chunk
             // mask. In chunked_windowed, chunk 2 and window 4 give 4 + 1 = 5 positions and a {4,
             // 2, 1, 26} mask, since 26 chunks of 2 cover 51 frames.
             m.att_left = 4;
             m.att_right = 2;
         },
         64,
         1,
         0,
         false,
         7,
         {},
         false,
         {},
         {},
         false,
         false,
         false,
         0},
        {"chunked_short",
         chunked(2, 1),
         64,
         1,
         0,
         false,
         17,
         {9, 9, 1, 1},
         false,
         {},
         {},
         false,
         false,
         false,
         0},
        {"chunked_windowed",
         chunked(2, 1),
         400,
         1,
         0,
         false,
         5,
         {4, 2, 1, 26},
         true,
         {},
         {},
         false,
         false,
         false,
         0},
        {"chunked_batch_not_windowed",
         chunked(2, 1),
         400,
         2,
         0,
         false,
         101,
         {51, 51, 1, 1},
         false,
         {},
         {},
         false,
         false,
         false,
         0},
        {"length_masks_single_off",
         [](TinyParakeet&) {},
         64,
         1,
         kOptLengthMasks,
         false,
         15,
         {},
         false,
         {},
         {},
         false,
         false,
         false,
         0},
        {"length_masks_batch",
         [](TinyParakeet&) {},
         64,
         2,
         kOptLengthMasks,
         false,
         15,
         {},
         false,
         {8, 1, 2, 1},
         {8, 1, 1, 2},
         true,
         false,
         false,
         0},
        {"kestrel_single",
         [](TinyParakeet& m) { m.length_masking = "kestrel"; },
         64,
         1,
         kOptLengthMasks,
         false,
         15,
         {},
         false,
         {8, 1, 1, 1},
         {8, 1, 1, 1},
         true,
         false,
         false,
         0},
        {"ignored_option_bits",
         [](TinyParakeet&) {},
         64,
         2,
         0x10000u,
         false,
         15,
         {},
         false,
         {},
         {},
         false,
         false,
         false,
         0},
        {"rc_without_chunk_info",
         [](TinyParakeet& m) {
             // The rc style without a ChunkInfo argument gets no chunk mask and a positional
             // length of 6.
             m.style = "chunked_limited_with_rc";
             m.att_left = 4;
             m.att_right = 1;
             m.chunk_left = {4};
             m.chunk_chunk = {2};
             m.chunk_right = {1};
         },
         64,
         1,
         0,
         false,
         6,
         {},
         false,
         {},
         {},
         false,
         false,
         false,
         0},
        {"rc_with_chunk_info",
         [](TinyParakeet& m) {
             // With the ChunkInfo argument, the same rc model gets the full 15-entry table, an 8 x
             // 8 chunk mask and an 8-frame conv pad mask, but no attention pad mask.
             m.style = "chunked_limited_with_rc";
             m.att_left = 4;
             m.att_right = 1;
             m.chunk_left = {4};
             m.chunk_chunk = {2};
             m.chunk_right = {1};
         },
         64,
         1,
         0,
         true,
         15,
         {8, 8, 1, 1},
         false,
         {8, 1, 1, 1},
         {},
         false,
         false,
         false,
         0},
        {"speaker_mode",
         [](TinyParakeet& m) {
             // Speaker mode exposes a speaker mask input, plus a background mask only when bg_spk
             // is set, as the next row checks.
             m.spk_layers = {0};
             m.bg_spk = true;
         },
         64,
         1,
         encoder_options(false, true, 0),
         false,
         15,
         {},
         false,
         {},
         {},
         false,
         true,
         true,
         0},
        {"speaker_mode_no_background",
         [](TinyParakeet& m) { m.spk_layers = {0}; },
         64,
         1,
         encoder_options(false, true, 0),
         false,
         15,
         {},
         false,
         {},
         {},
         false,
         true,
         false,
         0},
        {"speaker_mode_kept_frames",
         [](TinyParakeet& m) {
             // Keeping 3 frames makes keep_in 3 long and shortens the table to 2 * 3 - 1 = 5. With
             // batch 2, in the following row, the speaker options leave no speaker inputs.
             m.spk_layers = {0};
             m.bg_spk = true;
         },
         64,
         1,
         encoder_options(false, true, 3),
         false,
         5,
         {},
         false,
         {},
         {},
         false,
         true,
         true,
         3},
        {"speaker_mode_batch_ignored",
         [](TinyParakeet& m) { m.spk_layers = {0}; },
         64,
         2,
         encoder_options(false, true, 3),
         false,
         15,
         {},
         false,
         {},
         {},
         false,
         false,
         false,
         0},
    };
    // One directory for every case; each case writes its own file name, so models do not overwrite
    // each other.
    TempDir dir;
    for (const GeometryCase& c : cases) {
        SCOPED_TRACE(c.name);
        TinyParakeet tm;
        c.setup(tm);
        auto m = load(tm, dir, std::string(c.name) + ".gguf");
        ASSERT_NE(m, nullptr);
        Runner r(*m);
        // Passed only for cases with chunk_info set; every other case builds with a null
        // ChunkInfo.
        ChunkInfo info{4, 2, 1, 5};
        EncoderGraph g = build_encoder_graph(r.ctx, m->weights, m->hparams, c.T_mel, 0, nullptr,
                                             c.chunk_info ? &info : nullptr, c.B, c.options);
        ASSERT_NE(g.graph, nullptr);
        ASSERT_NE(g.pos_emb_in, nullptr);
        // The positional embedding width is 8 in every case; only its length varies.
        EXPECT_EQ(g.pos_emb_in->ne[0], 8);
        EXPECT_EQ(g.pos_emb_in->ne[1], c.pos_len);
        EXPECT_EQ(shape(g.chunk_mask_in), c.chunk_mask);
        EXPECT_EQ(g.windowed != 0, c.windowed);
        EXPECT_EQ(shape(g.conv_pad_mask_in), c.conv_mask);
        EXPECT_EQ(shape(g.attn_pad_mask_in), c.attn_mask);
        EXPECT_EQ(g.sub_masks.valid_s1 != nullptr, c.sub_masks);
        EXPECT_EQ(g.spk_mask_in != nullptr, c.spk);
        EXPECT_EQ(g.bg_mask_in != nullptr, c.bg);
        EXPECT_EQ(g.keep_in != nullptr ? g.keep_in->ne[0] : 0, c.keep);
        EXPECT_EQ(g.out->ne[2], c.B);
        EXPECT_EQ(std::string(ggml_get_name(g.mel_in)), "mel.in");
        // Without a prompt head, the graph's output is the final encoder tensor itself.
        EXPECT_EQ(g.out, g.enc_final);
        EXPECT_EQ(g.layer_outs.size(), 1u);
        for (ggml_tensor* t : g.block0_taps) EXPECT_NE(t, nullptr);
        EXPECT_EQ(std::string(ggml_get_name(g.block0_taps[0])), "enc.block.0.after_ff1");
        EXPECT_EQ(g.mid_out, nullptr);  // a single layer has no mid or last tap
        EXPECT_EQ(g.last_out, nullptr);
    }
}

// ---- numerics ------------------------------------------------------------------

struct NumericCase {
    // One numeric case: a model setup, mel length, whether flash attention is allowed, the
    // key/value type selector passed to encode, and the tolerance.
    const char* name;
    std::function<void(TinyParakeet&)> setup;
    int T_mel;
    bool flash;
    int32_t kv;
    Tol tol;
    double rel = 0.0;  // > 0: |got - want| <= rel * max(1, |want|) instead of `tol`
};

// Lets gtest print a case by its name instead of a byte dump of the struct.
void PrintTo(const NumericCase& c, std::ostream* os) { *os << c.name; }

::testing::AssertionResult close(const std::vector<float>& got, const std::vector<double>& want,
                                 Tol tol, double rel) {
    // With rel > 0 each element must satisfy err <= rel * max(1, |want|). With rel 1e-4, want 3.0
    // allows 3e-4, and want 0.2 allows 1e-4. The negated comparison also fails on NaN.
    if (rel <= 0.0) return test::all_close(got, want, tol);
    if (got.size() != want.size()) return ::testing::AssertionFailure() << "size mismatch";
    for (size_t i = 0; i < got.size(); ++i) {
        const double err = std::fabs(static_cast<double>(got[i]) - want[i]);
        if (!(err <= rel * std::max(1.0, std::fabs(want[i])))) {
            return ::testing::AssertionFailure() << "error " << err << " at " << i;
        }
    }
    return ::testing::AssertionSuccess();
}

const std::vector<NumericCase>& numeric_cases() {
    // Chunked causal model: attention context 2 left and 1 right, with a convolution that only
    // looks 2 frames back.
    auto chunked = [](TinyParakeet& m) {
        m.style = "chunked_limited";
        m.att_left = 2;
        m.att_right = 1;
        m.conv_left = 2;
        m.conv_right = 0;
    };
    // Static, so the vector outlives ValuesIn and is built only once.
    static const std::vector<NumericCase> cases = {
        {"regular", [](TinyParakeet&) {}, 72, false, 1, Tol::F32},
        {"regular_flash_f32", [](TinyParakeet&) {}, 72, true, 1, Tol::F16},
        {"regular_flash_f16", [](TinyParakeet&) {}, 72, true, 2, Tol::F16},
        {"layer_norm_bias_two_layers_xscaling",
         [](TinyParakeet& m) {
             // Covers layer-norm convolution normalization, biases, two layers and input scaling
             // together.
             m.conv_norm = "layer_norm";
             m.use_bias = true;
             m.n_layers = 2;
             m.xscaling = true;
         },
         72, false, 1, Tol::F32},
        {"narrowed",
         [](TinyParakeet& m) {
             // A limited but unchunked attention context, on a longer input of 96 frames.
             m.att_left = 3;
             m.att_right = 1;
         },
         96, false, 1, Tol::F32},
        {"chunked_causal", chunked, 72, false, 1, Tol::F32},
        {"chunked_causal_flash", chunked, 72, true, 1, Tol::F16},
        // 51 frames: subsampling sums drift past the 2e-5 absolute bound.
        {"windowed", chunked, 400, false, 1, Tol::F32, 1e-4},
        {"windowed_flash", chunked, 400, true, 2, Tol::F16},
        {"f16_convs_promoted", [](TinyParakeet& m) { m.conv_type = GGML_TYPE_F16; }, 72, false, 1,
         Tol::F16},
    };
    return cases;
}

class ParakeetEncoderNumerics : public ::testing::TestWithParam<NumericCase> {};

TEST_P(ParakeetEncoderNumerics, MatchesReference) {
    const NumericCase& c = GetParam();
    TempDir dir;
    {
        // Restores the environment when the block ends. It is declared before the model, so it is
        // undone only after the model, runner and harness are destroyed.
        EnvGuard env;
        // Non-flash cases force flash attention off through the environment before the model is
        // loaded.
        if (!c.flash) env.set("TALVO_NO_FLASH", "1");
        TinyParakeet tm;
        // Shrinks the random weights, keeping activations small across layers so the fixed
        // tolerances hold.
        tm.scale = 0.3f;
        c.setup(tm);
        auto m = load(tm, dir, std::string(c.name) + ".gguf");
        ASSERT_NE(m, nullptr);
        test::GraphHarness h;
        test::pk::Reference ref(tm, h);
        // Seed 7 gives every case the same random mel for a given length.
        const Array mel = random_mel(c.T_mel, tm.n_mels, 1, 7);
        Runner r(*m);
        const Encoded e = encode(*m, r, mel, 0, c.kv);
        ASSERT_FALSE(e.out.empty());
        // The reference must see the same attention pattern as the model. Chunked models use chunk
        // visibility with the 2/1 context set in their setup; others use full visibility, where -1
        // stands for an unset side.
        const bool is_chunked = tm.style == "chunked_limited";
        const auto visible = is_chunked ? test::pk::chunk_visibility(2, 1)
                                        : test::pk::full_visibility(tm.att_left.value_or(-1),
                                                                    tm.att_right.value_or(-1));
        const Array want = ref.encoder(mel, visible);
        // rfind at position 0 is a prefix test, so only the cases named "windowed..." must build a
        // windowed graph.
        EXPECT_EQ(e.g.windowed != 0, std::string(c.name).rfind("windowed", 0) == 0);
        EXPECT_TRUE(close(e.pre, ref.pre_encode(mel).v, c.tol, c.rel));
        EXPECT_TRUE(close(e.out, want.v, c.tol, c.rel));
    }
}

// Names each instantiated test after its case.
INSTANTIATE_TEST_SUITE_P(Cases, ParakeetEncoderNumerics, ::testing::ValuesIn(numeric_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParakeetEncoder, PromptHeadConcatenatesFeaturesThenOneHot) {
    EnvGuard env("TALVO_NO_FLASH", "1");
    TempDir dir;
    TinyParakeet tm;
    tm.num_prompts = 3;
    tm.scale = 0.3f;
    auto m = load(tm, dir);
    ASSERT_NE(m, nullptr);
    test::GraphHarness h;
    test::pk::Reference ref(tm, h);
    const Array mel = random_mel(64, tm.n_mels, 1, 3);
    Runner r(*m);
    const Encoded e = encode(*m, r, mel, 0, 1, [&](const EncoderGraph& g) {
        // Writes a one-hot for prompt 2 on every frame. An ASSERT here only leaves the callback,
        // so the later null check on prompted still fails the test.
        ASSERT_NE(g.prompt_one_hot_in, nullptr);
        // The input is laid out prompt-fastest: P prompts per frame over T frames, so frame t,
        // prompt 2 is at t * P + 2.
        const int64_t P = g.prompt_one_hot_in->ne[0], T = g.prompt_one_hot_in->ne[1];
        std::vector<float> v(static_cast<size_t>(P * T), 0.0f);
        for (int64_t t = 0; t < T; ++t) v[static_cast<size_t>(t * P + 2)] = 1.0f;
        write(g.prompt_one_hot_in, v);
    });
    ASSERT_NE(e.g.prompted, nullptr);
    // With a prompt head, out is the prompted tensor, while enc_final still holds the plain
    // encoder output checked below.
    EXPECT_EQ(e.g.out, e.g.prompted);
    EXPECT_EQ(std::string(ggml_get_name(e.g.prompted)), "enc.prompted");
    const Array enc = ref.encoder(mel, test::pk::full_visibility());
    EXPECT_TRUE(test::all_close(read(e.g.enc_final), enc.v, Tol::F32));
    EXPECT_TRUE(test::all_close(e.out, ref.prompt(enc, {2}).v, Tol::F32));
}

TEST(ParakeetEncoder, SpeakerKernels) {
    EnvGuard env("TALVO_NO_FLASH", "1");
    TempDir dir;
    TinyParakeet tm;
    tm.spk_layers = {0};
    tm.bg_spk = true;
    tm.scale = 0.3f;
    auto m = load(tm, dir);
    ASSERT_NE(m, nullptr);
    test::GraphHarness h;
    test::pk::Reference ref(tm, h);
    const Array mel = random_mel(64, tm.n_mels, 1, 5);
    const Array pre = ref.pre_encode(mel);
    // Speaker kernels act on the subsampled frames, so the masks are sized by the pre-encode
    // length.
    const int64_t T = pre.ne[1];
    // Runs only the layers, starting from an already-prepared pre-encode output. This lets the
    // expectation apply the speaker kernels between subsampling and the layers.
    auto encoder_from = [&](const Array& x) {
        Array y = x;
        for (int il = 0; il < tm.n_layers; ++il) y = ref.layer(il, y, test::pk::full_visibility());
        return y;
    };

    {  // No masks: the background kernel runs on a zero input.
        Runner r(*m);
        // Default options on a speaker model still apply the kernels, matching the reference with
        // empty masks.
        const Encoded e = encode(*m, r, mel);
        EXPECT_TRUE(
            test::all_close(e.out, encoder_from(ref.speaker_kernels(pre, {}, {})).v, Tol::F32));
    }
    std::vector<double> spk(static_cast<size_t>(T)), bg(static_cast<size_t>(T));
    for (int64_t t = 0; t < T; ++t) {
        // The speaker mask drops every third frame, and the background mask marks even frames, so
        // both kernels see mixed frames.
        spk[static_cast<size_t>(t)] = t % 3 == 0 ? 0.0 : 1.0;
        bg[static_cast<size_t>(t)] = t % 2 == 0 ? 1.0 : 0.0;
    }
    {  // Speaker-kernel mode with both masks.
        Runner r(*m);
        const Encoded e =
            encode(*m, r, mel, encoder_options(false, true, 0), 1, [&](const EncoderGraph& g) {
                write(g.spk_mask_in, std::vector<float>(spk.begin(), spk.end()));
                write(g.bg_mask_in, std::vector<float>(bg.begin(), bg.end()));
            });
        EXPECT_TRUE(
            test::all_close(e.out, encoder_from(ref.speaker_kernels(pre, spk, bg)).v, Tol::F32));
    }
    {  // Kept-frame gather before the kernels.
        // Kept indices are out of order, so the gather must follow keep order, not time order.
        // Frame 5 becomes the first row.
        const std::vector<int32_t> keep = {5, 1, 2};
        Array kept({pre.ne[0], 3, 1, 1});
        for (int64_t i = 0; i < 3; ++i)
            for (int64_t d = 0; d < pre.ne[0]; ++d)
                kept.at(d, i) = pre.at(d, keep[static_cast<size_t>(i)]);
        Runner r(*m);
        const std::vector<double> ones(3, 1.0), zeros(3, 0.0);
        const Encoded e =
            encode(*m, r, mel, encoder_options(false, true, 3), 1, [&](const EncoderGraph& g) {
                // Set directly, because write only handles float data and keep_in takes int32
                // indices.
                ggml_backend_tensor_set(g.keep_in, keep.data(), 0, keep.size() * sizeof(int32_t));
                write(g.spk_mask_in, {1.0f, 1.0f, 1.0f});
                write(g.bg_mask_in, {0.0f, 0.0f, 0.0f});
            });
        // Only the three gathered frames reach the output.
        ASSERT_EQ(e.g.out->ne[1], 3);
        EXPECT_TRUE(test::all_close(e.out, encoder_from(ref.speaker_kernels(kept, ones, zeros)).v,
                                    Tol::F32));
    }
}

TEST(ParakeetEncoder, VadHead) {
    TempDir dir;
    TinyParakeet tm;
    tm.vad_head = true;
    tm.vad_hidden = 4;
    tm.vad_kernel = 3;
    tm.scale = 0.3f;
    auto m = load(tm, dir);
    ASSERT_NE(m, nullptr);
    test::GraphHarness h;
    test::pk::Reference ref(tm, h);
    const Array mel = random_mel(80, tm.n_mels, 1, 9);
    Runner r(*m);
    // 80 mel frames with no length masking, which the null valid_s1 below confirms.
    VadGraph g = build_vad_graph(r.ctx, m->weights, m->hparams, 80, m->backend_name.c_str());
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.sub_masks.valid_s1, nullptr);
    ggml_set_output(g.pre_encode_out);
    ASSERT_TRUE(r.alloc(g.graph));
    write(g.mel_in, floats(mel));
    ASSERT_TRUE(r.compute(g.graph));
    const Array pre = ref.pre_encode(mel);
    EXPECT_TRUE(test::all_close(read(g.pre_encode_out), pre.v, Tol::F32));
    // The VAD reference is fed the reference pre-encode output, so a mismatch here points at the
    // head rather than at subsampling.
    const std::vector<double> want = ref.vad(pre);
    const std::vector<float> got = read(g.prob);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(test::all_close(got, want, Tol::F32));
}

TEST(ParakeetEncoder, BatchWithLengthMasksMatchesSingleRuns) {
    EnvGuard env("TALVO_NO_FLASH", "1");
    TempDir dir;
    TinyParakeet tm;
    tm.scale = 0.3f;
    tm.n_layers = 2;
    auto m = load(tm, dir);
    ASSERT_NE(m, nullptr);
    // Items of 72 and 48 frames share one batch padded to 72. The second item fills only its first
    // 48 frames.
    const std::vector<int64_t> frames = {72, 48};
    std::vector<Array> mels;
    for (size_t i = 0; i < frames.size(); ++i) {
        mels.push_back(random_mel(frames[i], tm.n_mels, 1, 20 + static_cast<uint32_t>(i)));
    }
    const int64_t Tm = 72, M = tm.n_mels;
    Array batch({Tm, M, 1, 2});
    for (int64_t b = 0; b < 2; ++b)
        for (int64_t f = 0; f < M; ++f)
            for (int64_t t = 0; t < frames[static_cast<size_t>(b)]; ++t)
                batch.at(t, f, 0, b) = mels[static_cast<size_t>(b)].at(t, f);

    Runner r(*m);
    std::vector<int> valid;
    const Encoded e = encode(*m, r, batch, kOptLengthMasks, 1, [&](const EncoderGraph& g) {
        const conformer::PreEncodeMasks& sm = g.sub_masks;
        ASSERT_NE(sm.valid_s3, nullptr);
        ASSERT_NE(g.attn_pad_mask_in, nullptr);
        std::vector<std::array<int32_t, 4>> lens;
        for (int64_t f : frames) {
            // Each entry gives lengths through subsampling. Stage s reads entry s + 1, and the
            // final frame count is entry 3.
            lens.push_back(subsampled_lengths(m->hparams, 0, static_cast<int32_t>(f)));
        }
        ggml_tensor* stage[3] = {sm.valid_s1, sm.valid_s2, sm.valid_s3};
        for (int s = 0; s < 3; ++s) {
            // Each stage mask is [W, 2]: ones on an item's valid positions, capped at the stage
            // width W.
            const int64_t W = stage[s]->ne[1];
            std::vector<float> v(static_cast<size_t>(W * 2), 0.0f);
            for (int64_t b = 0; b < 2; ++b)
                for (int64_t t = 0; t < std::min<int64_t>(lens[static_cast<size_t>(b)][s + 1], W);
                     ++t)
                    v[static_cast<size_t>(b * W + t)] = 1.0f;
            write(stage[s], v);
        }
        const int T = static_cast<int>(g.out->ne[1]);
        // Valid final frames are capped at the graph's T. Here 72 frames gives 9 and 48 gives 6,
        // as asserted below.
        for (const auto& l : lens) valid.push_back(std::min(T, l[3]));
        // Both padding masks use the same valid counts: one masks keys in attention, the other
        // marks valid frames for the convolution.
        key_padding_mask(g.attn_pad_mask_in, valid, T, 2);
        valid_frame_mask(g.conv_pad_mask_in, valid, T, 2);
    });
    ASSERT_FALSE(e.out.empty());
    ASSERT_EQ(valid, (std::vector<int>{9, 6}));
    const int64_t D = tm.d_model, T = e.g.out->ne[1];
    for (size_t b = 0; b < 2; ++b) {
        SCOPED_TRACE(b);
        Runner single(*m);
        const Encoded one = encode(*m, single, mels[b]);
        ASSERT_EQ(one.g.out->ne[1], valid[b]);
        // Item b's rows start at b * T * D in the batched output. Only its first valid[b] frames
        // are compared, since padded frames have no single-run counterpart.
        const std::vector<float> got(e.out.begin() + static_cast<int64_t>(b) * T * D,
                                     e.out.begin() + (static_cast<int64_t>(b) * T + valid[b]) * D);
        EXPECT_TRUE(test::all_close(got, one.out, Tol::F32));
    }
}

// ---- streaming builder -----------------------------------------------------------

TEST(ParakeetEncoder, StreamChunkModesAgreeAndCachesHoldTheLastFrames) {
    EnvGuard env("TALVO_NO_FLASH", "1");
    TempDir dir;
    TinyParakeet tm;
    tm.style = "chunked_limited";
    tm.att_left = 4;
    tm.att_right = 1;
    tm.conv_left = 2;
    tm.conv_right = 0;
    tm.scale = 0.3f;
    auto m = load(tm, dir);
    ASSERT_NE(m, nullptr);
    const int64_t D = tm.d_model;
    // With 5 new frames, L = 3 exercises a cache shorter than the chunk, and L = 12 one longer
    // than it.
    for (const int64_t L : {int64_t{3}, int64_t{12}}) {  // T >= L and T < L
        SCOPED_TRACE(L);
        const Array mel = random_mel(32, tm.n_mels, 1, 11);  // 5 frames after subsampling
        std::vector<float> cache_vals(static_cast<size_t>(D * L));
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (float& v : cache_vals) v = dist(rng);
        // Two frames per channel, matching the convolution's left context of 2.
        std::vector<float> conv_vals(static_cast<size_t>(2 * D));
        for (float& v : conv_vals) v = dist(rng);

        // Host projections W x of the cached inputs x [D, L] (no biases in this model).
        auto project = [&](const ggml_tensor* weight, const std::vector<float>& x, int64_t n) {
            const std::vector<float> wt = read(weight);
            std::vector<float> y(static_cast<size_t>(D * n));
            for (int64_t t = 0; t < n; ++t)
                for (int64_t o = 0; o < D; ++o) {
                    double acc = 0.0;
                    for (int64_t i = 0; i < D; ++i) {
                        acc += static_cast<double>(wt[static_cast<size_t>(o * D + i)]) *
                               x[static_cast<size_t>(t * D + i)];
                    }
                    y[static_cast<size_t>(t * D + o)] = static_cast<float>(acc);
                }
            return y;
        };
        const int64_t T = 5;  // 32 mel frames after causal subsampling
        // The positional table spans cache plus chunk: for L = 3, P = 3 + 10 - 1 = 12 with center
        // 5; for L = 12, P = 21 with center 10.
        const int64_t P = L + 2 * T - 1;
        std::vector<float> table, inv;
        positional_table(table, inv, static_cast<int>(D), P, (P - 1) / 2);

        // InputCache passes raw cached inputs. KvCache also passes their key and value
        // projections. MemoPositions passes the positional projection per head instead of the
        // positional table.
        enum class Mode { InputCache, KvCache, MemoPositions };
        auto run = [&](Mode mode, std::vector<float>* attn_cache_out) -> std::vector<float> {
            const bool kv = mode == Mode::KvCache;
            Runner r(*m);
            ggml_init_params p{};
            // Room for the few cache tensors only; the no_alloc context keeps their data in the
            // backend buffer allocated below.
            p.mem_size = 16 * ggml_tensor_overhead();
            p.no_alloc = true;
            ggml_context* cctx = ggml_init(p);
            StreamCacheIO io;
            io.attn_in.push_back(ggml_new_tensor_2d(cctx, GGML_TYPE_F32, D, L));
            // The conv cache is laid out [2, D], time-fastest per channel, unlike the [D, L]
            // attention cache.
            io.conv_in.push_back(ggml_new_tensor_2d(cctx, GGML_TYPE_F32, 2, D));
            if (kv) {
                io.k_in.push_back(ggml_new_tensor_2d(cctx, GGML_TYPE_F32, D, L));
                io.v_in.push_back(ggml_new_tensor_2d(cctx, GGML_TYPE_F32, D, L));
            }
            const int64_t H = tm.n_heads, d = D / H;
            if (mode == Mode::MemoPositions) {
                io.pos_proj.push_back(ggml_new_tensor_3d(cctx, GGML_TYPE_F32, d, P, H));
                io.pos_len = static_cast<int32_t>(P);
            }
            // The cache tensors live on the last backend in the model's list.
            ggml_backend_buffer_t buf =
                ggml_backend_alloc_ctx_tensors(cctx, m->backends.backends.back());
            write(io.attn_in[0], cache_vals);
            write(io.conv_in[0], conv_vals);
            const LayerTensors& lt = m->weights.layers[0];
            if (kv) {  // the key/value caches hold projections of the cached inputs
                write(io.k_in[0], project(lt.k_w, cache_vals, L));
                write(io.v_in[0], project(lt.v_w, cache_vals, L));
            }
            if (mode == Mode::MemoPositions) {
                const std::vector<float> rp = project(lt.pos_w, table, P);  // [D, P]
                // Reorders the projection from [P][D] into per-head blocks [H][P][d], taking head
                // h from columns h * d to h * d + d - 1.
                std::vector<float> dph(rp.size());
                for (int64_t h = 0; h < H; ++h)
                    for (int64_t q = 0; q < P; ++q)
                        for (int64_t e = 0; e < d; ++e) {
                            dph[static_cast<size_t>((h * P + q) * d + e)] =
                                rp[static_cast<size_t>(q * D + h * d + e)];
                        }
                write(io.pos_proj[0], dph);
            }
            // 32 mel frames per chunk, which is 5 frames after subsampling.
            EncoderGraph g = build_stream_encoder_graph(r.ctx, m->weights, m->hparams, 32, 0, io, 0,
                                                        nullptr, false);
            std::vector<float> out;
            EXPECT_NE(g.graph, nullptr);
            if (g.graph != nullptr && r.alloc(g.graph)) {
                // In KvCache mode the graph emits key/value write-backs instead of the input
                // write-back. When positions are memoized, it takes no positional embedding input.
                EXPECT_EQ(io.conv_out.size(), 1u);
                EXPECT_EQ(io.k_out[0] != nullptr, kv);
                EXPECT_EQ(io.attn_out[0] != nullptr, !kv);
                EXPECT_EQ(g.pos_emb_in == nullptr, mode == Mode::MemoPositions);
                write(g.mel_in, floats(mel));
                if (g.pos_emb_in != nullptr) {
                    EXPECT_EQ(g.pos_emb_in->ne[1], P);
                    write(g.pos_emb_in, table);
                }
                // The chunk mask is filled with zeros in every mode, so only the caches and
                // positional inputs differ between runs.
                write(
                    g.chunk_mask_in,
                    std::vector<float>(static_cast<size_t>(ggml_nelements(g.chunk_mask_in)), 0.0f));
                EXPECT_TRUE(r.compute(g.graph));
                out = read(g.out);
                if (attn_cache_out != nullptr) *attn_cache_out = read(io.attn_out[0]);
            }
            // The cache buffer is released only after compute and read, since the graph reads its
            // tensors.
            safe_buffer_free(buf);
            ggml_free(cctx);
            return out;
        };
        std::vector<float> cache_out;
        // The input-cache run is the baseline; the other two modes must reproduce it.
        const std::vector<float> a = run(Mode::InputCache, &cache_out);
        ASSERT_EQ(a.size(), static_cast<size_t>(D * T));
        EXPECT_TRUE(test::all_close(run(Mode::KvCache, nullptr), a, Tol::F32));
        EXPECT_TRUE(test::all_close(run(Mode::MemoPositions, nullptr), a, Tol::F32));
        // The write-back holds the last L frames of [cache; new frames].
        ASSERT_EQ(cache_out.size(), static_cast<size_t>(D * L));
        // When the chunk is shorter than the cache, the first L - T rows of the write-back are the
        // old cache shifted by T. For L = 12, rows 0 to 6 equal input rows 5 to 11. For L = 3
        // every row is a new frame, so only the size is checked.
        if (T < L) {
            for (int64_t t = 0; t < L - T; ++t)
                for (int64_t d = 0; d < D; ++d)
                    EXPECT_EQ(cache_out[static_cast<size_t>(t * D + d)],
                              cache_vals[static_cast<size_t>((t + T) * D + d)]);
        }
    }
}

}  // namespace
}  // namespace talvo::parakeet
