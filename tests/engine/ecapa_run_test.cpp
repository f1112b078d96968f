// ecapa_tdnn identification through the registry's LangIdOps: agreement with a
// plain double-precision reference, short recordings, session reuse, abort.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "support/gguf_builder.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_ecapa.h"

namespace {

using talvo::test::GgufBuilder;
using talvo::test::LogCapture;
using talvo::test::TempDir;
using talvo::test::TinyEcapa;
using talvo::test::TinyEcapaOptions;
namespace ecapa = talvo::ecapa_tdnn;

using SessionPtr = std::unique_ptr<talvo_langid_session>;

// Each call looks up the ecapa_tdnn descriptor in the registry and returns its
// language-identification table. Every test reaches create_session and identify through this one
// path.
const talvo::LangIdOps& ops() {
    const talvo::ArchDescriptor* arch = talvo::find_arch_ops("ecapa_tdnn");
    EXPECT_NE(arch, nullptr);
    EXPECT_NE(arch->langid_ops, nullptr);
    return *arch->langid_ops;
}

// Creates the session through the registry, then fills the base fields that identify reads: the
// model it runs on and the thread count. Each test takes its own session from here.
SessionPtr new_session(talvo_model* model, int n_threads = 2) {
    SessionPtr s(ops().create_session(model));
    s->model = model;
    s->n_threads = n_threads;
    return s;
}

// Members are destroyed in reverse order, so the loaded model is released before the temporary
// directory holding its file is removed.
struct Fixture {
    TempDir dir;
    TinyEcapa fx;
    talvo::test::ModelPtr model;
};

// Writes a tiny ecapa_tdnn GGUF file built from `opt` into a fresh temporary directory and loads
// it. A failed load only records a test failure here, so callers check the model for null before
// using it.
std::unique_ptr<Fixture> make_model(const TinyEcapaOptions& opt = {}) {
    auto f = std::make_unique<Fixture>();
    GgufBuilder b;
    f->fx = talvo::test::add_tiny_ecapa(b, opt);
    talvo_status st = TALVO_STATUS_OK;
    f->model = talvo::test::load_model_file(b.write(f->dir.file("m.gguf")), &st);
    EXPECT_EQ(st, TALVO_STATUS_OK);
    return f;
}

// Frame-major features from the model's own front end.
std::vector<float> mel_frames(const talvo_model* model, const std::vector<float>& pcm, int* T) {
    // For this architecture the generic model handle is the ecapa model, which gives direct access
    // to the same front end that identify uses.
    const auto& m = *static_cast<const ecapa::Model*>(model);
    std::vector<float> band_major;
    int32_t M = 0, frames = 0;
    // The front end returns band-major features: band b of frame t sits at b * frames + t.
    EXPECT_EQ(m.frontend->compute(pcm.data(), pcm.size(), band_major, M, frames, 1, 0),
              TALVO_STATUS_OK);
    std::vector<float> out(band_major.size());
    // Transposes to frame-major layout. With M = 2 and 3 frames, band 1 of frame 2 moves from
    // band_major[1 * 3 + 2] = [5] to out[2 * 2 + 1] = [5], and band 0 of frame 1 moves from [1] to
    // [2].
    for (int32_t b = 0; b < M; ++b)
        for (int32_t t = 0; t < frames; ++t)
            out[static_cast<size_t>(t * M + b)] = band_major[b * frames + t];
    *T = frames;
    return out;
}

// Uses a relative tolerance with a floor of 1. With tol 1e-4, a wanted 250 allows an error of
// 0.025, while a wanted 0.3 still allows 1e-4.
void expect_close(const std::vector<float>& got, const std::vector<double>& want, double tol) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], want[i], tol * std::max(1.0, std::fabs(want[i]))) << "label " << i;
    }
}

// The reference runs in double precision on the model's own front-end features. A mismatch
// therefore points at the network after the front end. identify itself starts again from the raw
// PCM.
void check_against_reference(const TinyEcapaOptions& opt, size_t n_samples, double tol) {
    auto f = make_model(opt);
    ASSERT_NE(f->model, nullptr);
    const std::vector<float> pcm = talvo::test::ecapa_test_signal(n_samples, 11);
    int T = 0;
    const std::vector<float> frames = mel_frames(f->model.get(), pcm, &T);
    const std::vector<double> want = talvo::test::ecapa_reference(f->fx, frames, T);

    SessionPtr s = new_session(f->model.get());
    std::vector<float> scores;
    ASSERT_EQ(ops().identify(s.get(), pcm.data(), static_cast<int>(pcm.size()), &scores),
              TALVO_STATUS_OK);
    expect_close(scores, want, tol);
    // Raw logits: not a probability distribution.
    double sum = 0.0;
    for (float v : scores) sum += v;
    // The scores summing far from 1 shows that no softmax is applied to the logits.
    EXPECT_GT(std::fabs(sum - 1.0), 1e-3);
}

TEST(EcapaRun, F32WeightsMatchReference) { check_against_reference({}, 2400, 1e-4); }

TEST(EcapaRun, ShortestAcceptedRecordingMatchesReference) {
    // Paddings 2, 2, 3, 4 need T >= 5: 64 samples give exactly 5 frames.
    check_against_reference({}, 64, 1e-4);
}

// Half-precision weights lose digits against the double reference, so the tolerance is 2e-2
// instead of 1e-4.
TEST(EcapaRun, F16WeightsMatchReference) {
    TinyEcapaOptions opt;
    opt.matrix_type = GGML_TYPE_F16;
    opt.conv_type = GGML_TYPE_F16;
    check_against_reference(opt, 2400, 2e-2);
}

// Only the matrix weights are Q8_0. The convolution weights keep the default type.
TEST(EcapaRun, WidenedQ8_0WeightsMatchReference) {
    TinyEcapaOptions opt;
    opt.matrix_type = GGML_TYPE_Q8_0;
    check_against_reference(opt, 2400, 2e-2);
}

TEST(EcapaRun, TooShortForReflectPaddingGives21) {
    auto f = make_model();
    struct Case {
        size_t samples;
        const char* message;
    };
    // 48 samples: 4 frames, stage 3 needs padding 4. 16 samples: 2 frames, and
    // stage 0 (padding 2) is checked first.
    for (const Case& c : {Case{48, "ecapa_tdnn run: T=4 is too short for reflect padding 4"},
                          Case{16, "ecapa_tdnn run: T=2 is too short for reflect padding 2"}}) {
        SCOPED_TRACE(c.samples);
        const std::vector<float> pcm = talvo::test::ecapa_test_signal(c.samples, 3);
        SessionPtr s = new_session(f->model.get());
        // The output is prefilled with a marker so the test can confirm that a refused run leaves
        // it untouched.
        std::vector<float> scores = {42.0f};
        LogCapture log;
        EXPECT_EQ(ops().identify(s.get(), pcm.data(), static_cast<int>(pcm.size()), &scores),
                  TALVO_STATUS_AUDIO_TOO_SHORT);
        EXPECT_TRUE(log.contains(c.message, TALVO_LOG_ERROR)) << log.dump();
        EXPECT_EQ(scores, std::vector<float>{42.0f});
    }
}

// Ten samples are rejected by the front end itself, with INVALID_ARGUMENT, before the network's
// reflect-padding check can report AUDIO_TOO_SHORT.
TEST(EcapaRun, FrontEndRejectionPassesThrough) {
    auto f = make_model();
    const std::vector<float> pcm(10, 0.1f);  // one frame
    SessionPtr s = new_session(f->model.get());
    std::vector<float> scores = {42.0f};
    EXPECT_EQ(ops().identify(s.get(), pcm.data(), static_cast<int>(pcm.size()), &scores),
              TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(scores, std::vector<float>{42.0f});
}

// The two signals have different lengths, so the reused session must handle a changed frame count.
// Results are compared exactly, not within a tolerance.
TEST(EcapaRun, ReusedSessionEqualsFreshSessions) {
    auto f = make_model();
    const std::vector<float> a = talvo::test::ecapa_test_signal(3200, 1);
    const std::vector<float> b = talvo::test::ecapa_test_signal(1500, 2);
    std::vector<float> fresh_a, fresh_b, reused_a, reused_b;
    {
        SessionPtr s = new_session(f->model.get());
        ASSERT_EQ(ops().identify(s.get(), a.data(), static_cast<int>(a.size()), &fresh_a), 0);
    }
    {
        SessionPtr s = new_session(f->model.get());
        ASSERT_EQ(ops().identify(s.get(), b.data(), static_cast<int>(b.size()), &fresh_b), 0);
    }
    SessionPtr s = new_session(f->model.get());
    ASSERT_EQ(ops().identify(s.get(), a.data(), static_cast<int>(a.size()), &reused_a), 0);
    // The scheduler pointer is recorded after the first run so the second run can be checked for
    // reusing it.
    ggml_backend_sched_t sched = s->sched;
    EXPECT_NE(sched, nullptr);
    ASSERT_EQ(ops().identify(s.get(), b.data(), static_cast<int>(b.size()), &reused_b), 0);
    EXPECT_EQ(s->sched, sched);  // the scheduler is kept between runs
    EXPECT_EQ(reused_a, fresh_a);
    EXPECT_EQ(reused_b, fresh_b);
    // Different inputs give different scores, so the equalities above are not trivially true.
    EXPECT_NE(fresh_a, fresh_b);
}

struct AbortState {
    int calls = 0;
    int abort_on = 0;  // 1-based call that asks to stop
};

// Pre-increments the count and asks to stop only on call number abort_on. With abort_on = -1 it
// never fires.
bool abort_cb(void* user) {
    auto* st = static_cast<AbortState*>(user);
    return ++st->calls == st->abort_on;
}

// Abort checks happen at the start of a run and again once features exist. Stopping at check 1 or
// 2 must return ABORTED, set the session flag and leave the scores untouched.
TEST(EcapaRun, AbortAtStartAndAfterFeatures) {
    auto f = make_model();
    const std::vector<float> pcm = talvo::test::ecapa_test_signal(1600, 5);
    for (int abort_on : {1, 2}) {
        SCOPED_TRACE(abort_on);
        SessionPtr s = new_session(f->model.get());
        AbortState st{0, abort_on};
        s->abort_callback = &abort_cb;
        s->abort_user_data = &st;
        std::vector<float> scores = {42.0f};
        EXPECT_EQ(ops().identify(s.get(), pcm.data(), static_cast<int>(pcm.size()), &scores),
                  TALVO_STATUS_ABORTED);
        EXPECT_EQ(s->aborted, 1);
        EXPECT_EQ(st.calls, abort_on);
        EXPECT_EQ(scores, std::vector<float>{42.0f});
        auto* es = static_cast<ecapa::Session*>(s.get());
        EXPECT_EQ(es->mel_frames.empty(), abort_on == 1);  // features exist after the first check
    }
    // A callback that never fires lets the run finish.
    SessionPtr s = new_session(f->model.get());
    AbortState st{0, -1};
    s->abort_callback = &abort_cb;
    s->abort_user_data = &st;
    std::vector<float> scores;
    EXPECT_EQ(ops().identify(s.get(), pcm.data(), static_cast<int>(pcm.size()), &scores),
              TALVO_STATUS_OK);
    // A full run consults the callback exactly twice, once at each check.
    EXPECT_EQ(st.calls, 2);
    // The tiny model has three labels.
    EXPECT_EQ(scores.size(), 3u);
    EXPECT_EQ(s->aborted, 0);
}

// Kernel 3 with dilation 2 gives padding 2 over 4 frames of 2 mels. Each frame's value is 10·t and
// its second mel is 10·t + 1, so the values identify their source frames.
TEST(EcapaRun, Im2colRowsReflectWithoutRepeatingEdges) {
    ecapa::Hparams hp;
    hp.num_mels = 2;
    hp.kernel_sizes = {3, 3, 3, 3, 1};
    hp.dilations = {2, 1, 1, 1, 1};  // padding 2
    const int T = 4;
    std::vector<float> frames;
    for (int t = 0; t < T; ++t) {
        frames.push_back(static_cast<float>(10 * t));
        frames.push_back(static_cast<float>(10 * t + 1));
    }
    // The output is prefilled with one stale value to show that im2col_mel resizes and overwrites
    // it.
    std::vector<float> out = {1.0f};
    ecapa::im2col_mel(hp, frames, T, out);
    // Each frame gets a 32-wide row. Only the first 6 columns (3 taps × 2 mels) carry data.
    ASSERT_EQ(out.size(), static_cast<size_t>(T * 32));
    // Taps read frames t - 2, t, t + 2 reflected at both ends.
    const int want_frames[T][3] = {{2, 0, 2}, {1, 1, 3}, {0, 2, 2}, {1, 3, 1}};
    for (int t = 0; t < T; ++t) {
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(out[t * 32 + k * 2], 10.0f * want_frames[t][k]) << t << "," << k;
            EXPECT_EQ(out[t * 32 + k * 2 + 1], 10.0f * want_frames[t][k] + 1) << t << "," << k;
        }
        // The columns after the used taps must be zero.
        for (int col = 6; col < 32; ++col) EXPECT_EQ(out[t * 32 + col], 0.0f);
    }
}

// The graph is built for 20 frames with dumps off. The test checks tensor names and widths: im2col
// is 64 × 20, and reflect index 2 covers 20 + 2·4 = 28 positions.
TEST(EcapaRun, GraphWithoutDumpsHasNoAttentionLogits) {
    auto f = make_model();
    const auto& m = *static_cast<const ecapa::Model*>(f->model.get());
    ggml_init_params ip{};
    ip.mem_size = size_t{4} << 20;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    ASSERT_NE(ctx, nullptr);
    const ecapa::LangIdGraph g = ecapa::build_graph(ctx, m, 20);
    EXPECT_EQ(g.attn_logits, nullptr);
    ASSERT_NE(g.logits, nullptr);
    EXPECT_STREQ(g.logits->name, "cls.logits_raw");
    EXPECT_EQ(g.logits->ne[0], 3);
    EXPECT_STREQ(g.mel_im2col->name, "fe.mel.im2col");
    EXPECT_EQ(g.mel_im2col->ne[0], 64);
    EXPECT_EQ(g.mel_im2col->ne[1], 20);
    EXPECT_STREQ(g.reflect_idx[2]->name, "reflect.idx.2");
    EXPECT_EQ(g.reflect_idx[2]->ne[0], 20 + 2 * 4);
    EXPECT_STREQ(g.chunk_ids->name, "res2.chunk_ids");
    EXPECT_EQ(g.asp_out->ne[0], 2 * 96);
    ggml_free(ctx);
}

// Every matrix product whose weight is F16 must ask for F32 accumulation through op_params[0].
TEST(EcapaRun, F16ProductsRequestSinglePrecision) {
    TinyEcapaOptions opt;
    opt.matrix_type = GGML_TYPE_F16;
    opt.conv_type = GGML_TYPE_F16;
    auto f = make_model(opt);
    const auto& m = *static_cast<const ecapa::Model*>(f->model.get());
    ggml_init_params ip{};
    ip.mem_size = size_t{4} << 20;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    ASSERT_NE(ctx, nullptr);
    const ecapa::LangIdGraph g = ecapa::build_graph(ctx, m, 12);
    int f16_products = 0;
    for (int i = 0; i < ggml_graph_n_nodes(g.graph); ++i) {
        const ggml_tensor* node = ggml_graph_node(g.graph, i);
        if (node->op != GGML_OP_MUL_MAT || node->src[0]->type != GGML_TYPE_F16) continue;
        ++f16_products;
        EXPECT_EQ(node->op_params[0], GGML_PREC_F32) << node->src[0]->name;
    }
    // First conv, 3 x (2 TDNN + 7 x 3 taps + 2 SE), 3 MFA, 4 ASP, 3 classifier.
    EXPECT_EQ(f16_products, 1 + 3 * (2 + 7 * 3 + 2) + 3 + 4 + 3);
    ggml_free(ctx);
}

}  // namespace
