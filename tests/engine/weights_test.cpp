/*
 * Exercises the weight-loading helpers against small GGUF files and in-memory contexts on the CPU
 * backend. check_tensors looks up a tensor by name and checks its type and shape. load_tensor_data
 * and load_f32_side_tensor read tensor bytes back from the file. promote_conv_pw_f32,
 * promote_to_f32 and fold_batch_norm build new F32 tensors in a fresh context and buffer, then
 * write them into caller-owned pointer slots. Each check captures log lines so exact error
 * messages can be compared. On failing paths the tests confirm that no slot or output changes and
 * that the count of open file descriptors is unchanged.
 */
#include "weights.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "arch.h"
#include "backend.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"
#include "support/gguf_builder.h"
#include "support/log_capture.h"
#include "support/raw_file.h"
#include "support/temp_dir.h"

namespace {

using talvo::test::GgufBuilder;
using talvo::test::LogCapture;
using talvo::test::TempDir;

// Counts the entries of /proc/self/fd. The count includes the directory's own descriptor and the
// dot entries, so only before-and-after equality is meaningful: it shows a loader closed what it
// opened.
int open_fds() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

// Steps of 0.25 are exact in float, so round trips can compare with ==; seq(5, -3) gives -3,
// -2.75, -2.5, -2.25, -2.
std::vector<float> seq(size_t n, float start) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = start + 0.25f * static_cast<float>(i);
    return v;
}

// Sizes the copy at 4 bytes per element, so callers pass only F32 tensors.
std::vector<float> get(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// Sets only primary and kind; the other BackendChoice fields keep their defaults.
talvo::BackendChoice choice_on(ggml_backend_t primary, talvo::DeviceKind kind) {
    talvo::BackendChoice c;
    c.primary = primary;
    c.kind = kind;
    return c;
}

// A model file opened the way loaders see it: GGUF index, weight context
// with every tensor allocated in a CPU buffer.
class WeightFile : public ::testing::Test {
protected:
    // Indexes the file with no_alloc, so weights_ holds tensor metadata only, then allocates every
    // tensor in one CPU buffer. The data stays unread until a test calls load_tensor_data.
    void open(const GgufBuilder& b) {
        lctx_.path = b.write(dir_.file("m.gguf"));
        gguf_init_params p{true, &weights_};
        lctx_.gguf = gguf_init_from_file(lctx_.path.c_str(), p);
        ASSERT_NE(lctx_.gguf, nullptr);
        cpu_ = ggml_backend_cpu_init();
        buffer_ = ggml_backend_alloc_ctx_tensors(weights_, cpu_);
        ASSERT_NE(buffer_, nullptr);
    }
    // Cuts the file on disk after it was indexed.
    void truncate_file(size_t drop) {
        auto bytes = talvo::test::read_file(lctx_.path);
        // Drops the last drop bytes. The GGUF index still holds the original offsets, so reads of
        // the final tensor come up short.
        bytes.resize(bytes.size() - drop);
        talvo::test::write_file(lctx_.path, bytes);
    }
    // Frees the buffer before the context and backend; each may be null if open stopped at an
    // assertion.
    void TearDown() override {
        if (buffer_ != nullptr) ggml_backend_buffer_free(buffer_);
        if (weights_ != nullptr) ggml_free(weights_);
        if (cpu_ != nullptr) ggml_backend_free(cpu_);
    }
    TempDir dir_;
    talvo::LoadContext lctx_;
    ggml_context* weights_ = nullptr;
    ggml_backend_t cpu_ = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
};

TEST(CheckTensors, Messages) {
    // Metadata only, with room for the four tensors, because check_tensors reads names, types and
    // shapes, not data.
    ggml_init_params p{ggml_tensor_overhead() * 4, nullptr, true};
    ggml_context* ctx = ggml_init(p);
    ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 80), "w80");
    ggml_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 80, 2), "w80x2");
    ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_Q8_0, 32), "q");

    // With F16 and F32 allowed, the F32 tensors pass and the Q8_0 one fails.
    const std::vector<ggml_type> f16_f32{GGML_TYPE_F16, GGML_TYPE_F32};
    const struct {
        const char* name;
        std::vector<int64_t> ne;
        std::string message;  // empty: passes
    } cases[] = {
        {"nope", {80}, "fam: missing tensor \"nope\""},
        {"q", {32}, "fam: tensor \"q\" type mismatch: expected one of {f16,f32}, got q8_0"},
        {"w80", {}, "fam: bad expected_ne size 0 for \"w80\""},
        {"w80", {80, 1, 1, 1, 1}, "fam: bad expected_ne size 5 for \"w80\""},
        {"w80", {81}, "fam: tensor \"w80\" shape mismatch: expected ne[0]=81, got 80"},
        {"w80x2", {80, 3}, "fam: tensor \"w80x2\" shape mismatch: expected ne[1]=3, got 2"},
        {"w80x2", {80}, "fam: tensor \"w80x2\" has unexpected non-1 ne[1]=2 (rank too high)"},
        {"w80", {80}, ""},
        {"w80", {80, 1, 1, 1}, ""},
        {"w80x2", {80, 2}, ""},
    };
    // A fresh capture for each case: a pass returns the context's tensor and logs nothing, and a
    // failure returns null with exactly one error line.
    for (const auto& c : cases) {
        LogCapture log;
        ggml_tensor* t = talvo::check_tensors(ctx, c.name, f16_f32.data(), f16_f32.size(),
                                              c.ne.data(), c.ne.size(), "fam");
        if (c.message.empty()) {
            EXPECT_EQ(t, ggml_get_tensor(ctx, c.name));
            EXPECT_TRUE(log.lines().empty()) << log.dump();
        } else {
            EXPECT_EQ(t, nullptr) << c.message;
            ASSERT_EQ(log.lines().size(), 1u) << log.dump();
            EXPECT_EQ(log.lines()[0].text, c.message);
            EXPECT_EQ(log.lines()[0].level, TALVO_LOG_ERROR);
        }
    }

    // The allowed-type list in the message stops at 191 characters.
    LogCapture log;
    // 40 allowed types make the list too long for the message, so the text between the braces is
    // cut at 191 characters.
    const std::vector<ggml_type> many(40, GGML_TYPE_BF16);
    const int64_t ne[] = {32};
    EXPECT_EQ(talvo::check_tensors(ctx, "q", many.data(), many.size(), ne, 1, "fam"), nullptr);
    const std::string text = log.lines().at(0).text;
    const size_t open = text.find('{'), close = text.find('}');
    EXPECT_EQ(close - open - 1, 191u) << text;
    ggml_free(ctx);
}

TEST_F(WeightFile, TensorDataRoundTrips) {
    GgufBuilder b;
    b.str("general.architecture", "x")
        .tensor("a", GGML_TYPE_F32, {4, 3}, seq(12, 1.0f))
        .tensor("b", GGML_TYPE_F32, {5}, seq(5, -3.0f));
    open(b);
    // Counted after open, so load_tensor_data must close the file it opens itself.
    const int fds = open_fds();
    LogCapture log;
    EXPECT_EQ(talvo::load_tensor_data(&lctx_, lctx_.gguf, weights_, "fam"), 0) << log.dump();
    EXPECT_EQ(get(ggml_get_tensor(weights_, "a")), seq(12, 1.0f));
    EXPECT_EQ(get(ggml_get_tensor(weights_, "b")), seq(5, -3.0f));
    EXPECT_EQ(open_fds(), fds);
}

TEST_F(WeightFile, TruncatedFileStopsAtFirstTensorPastTheEnd) {
    GgufBuilder b;
    // b is the last tensor in the file, 16 floats or 64 bytes, so cutting 4 bytes leaves b short
    // while a stays fully readable.
    b.tensor("a", GGML_TYPE_F32, {8}, seq(8, 0.0f)).tensor("b", GGML_TYPE_F32, {16}, {});
    open(b);
    truncate_file(4);
    const int fds = open_fds();
    LogCapture log;
    // Failure returns 4, but a, read before the stop, keeps its values.
    EXPECT_EQ(talvo::load_tensor_data(&lctx_, lctx_.gguf, weights_, "fam"), 4);
    EXPECT_TRUE(log.contains("fam: short read for tensor \"b\" (64 bytes)", TALVO_LOG_ERROR))
        << log.dump();
    EXPECT_EQ(get(ggml_get_tensor(weights_, "a")), seq(8, 0.0f));
    EXPECT_EQ(open_fds(), fds);
}

TEST_F(WeightFile, TensorMissingFromFileOrFileGone) {
    GgufBuilder b;
    b.tensor("a", GGML_TYPE_F32, {2}, {1, 2});
    open(b);
    // ghost is allocated in its own context but absent from the GGUF index, so loading it is
    // refused without reading the file.
    ggml_init_params p{ggml_tensor_overhead(), nullptr, true};
    ggml_context* extra = ggml_init(p);
    ggml_set_name(ggml_new_tensor_1d(extra, GGML_TYPE_F32, 2), "ghost");
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(extra, cpu_);
    const int fds = open_fds();
    {
        LogCapture log;
        EXPECT_EQ(talvo::load_tensor_data(&lctx_, lctx_.gguf, extra, "fam"), 4);
        EXPECT_TRUE(log.contains("fam: tensor \"ghost\" not in gguf data")) << log.dump();
    }
    EXPECT_EQ(open_fds(), fds);
    ggml_backend_buffer_free(buf);
    ggml_free(extra);

    LogCapture log;
    const std::string path = lctx_.path;
    // Pointing path at a file that does not exist makes the reopen fail; the real path is restored
    // afterwards.
    lctx_.path = dir_.file("gone.gguf");
    EXPECT_EQ(talvo::load_tensor_data(&lctx_, lctx_.gguf, weights_, "fam"), 4);
    EXPECT_TRUE(log.contains("fam: failed to reopen " + lctx_.path + " for tensor data"))
        << log.dump();
    lctx_.path = path;
}

TEST_F(WeightFile, SideTensors) {
    GgufBuilder b;
    b.tensor("window", GGML_TYPE_F32, {80}, seq(80, 0.0f))
        .tensor("w81", GGML_TYPE_F32, {81}, {})
        .tensor("half", GGML_TYPE_F16, {8}, {})
        .tensor("last", GGML_TYPE_F32, {32}, seq(32, 2.0f));
    open(b);
    // absent returns 1 with no log; wrong type returns 2; wrong element count returns 3; an
    // expected count of 0 accepts any length.
    const struct {
        const char* name;
        size_t expected;
        int rc;
        std::string message;
    } cases[] = {
        {"absent", 0, 1, ""},
        {"half", 0, 2, "fam: tensor \"half\" has type 1, expected F32 (0)"},
        {"w81", 80, 3, "fam: tensor \"w81\" has 81 elements, expected 80"},
        {"window", 80, 0, ""},
        {"window", 0, 0, ""},
    };
    for (const auto& c : cases) {
        LogCapture log;
        // out starts with a 42 sentinel, so the checks show that every failure clears it and
        // success replaces it rather than appending.
        std::vector<float> out{42.0f};
        EXPECT_EQ(talvo::load_f32_side_tensor(lctx_.gguf, &lctx_, c.name, c.expected, "fam", out),
                  c.rc)
            << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(out, seq(80, 0.0f));
        } else {
            EXPECT_TRUE(out.empty());
        }
        if (c.message.empty()) {
            EXPECT_TRUE(log.lines().empty()) << log.dump();
        } else {
            ASSERT_EQ(log.lines().size(), 1u) << log.dump();
            EXPECT_EQ(log.lines()[0].text, c.message);
        }
    }

    // last is 32 floats, 128 bytes, at the file's end; cutting 8 bytes leaves 120 to read.
    truncate_file(8);
    LogCapture log;
    std::vector<float> out{42.0f};
    EXPECT_EQ(talvo::load_f32_side_tensor(lctx_.gguf, &lctx_, "last", 32, "fam", out), 4);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(log.contains("fam: short read for tensor \"last\" (got 120 of 128 bytes)"))
        << log.dump();

    // With the file gone, an open failure also returns 4 and clears out.
    lctx_.path = dir_.file("gone.gguf");
    EXPECT_EQ(talvo::load_f32_side_tensor(lctx_.gguf, &lctx_, "window", 0, "fam", out), 4);
    EXPECT_TRUE(log.contains("fam: failed to open " + lctx_.path + " for tensor \"window\""));
}

// Two F16 tensors and one F32 tensor share one CPU buffer. The F32 tensor is unnamed and never
// written, since promotion only passes it through.
class Promotion : public ::testing::Test {
protected:
    void SetUp() override {
        cpu_ = ggml_backend_cpu_init();
        ggml_init_params p{ggml_tensor_overhead() * 3, nullptr, true};
        ctx_ = ggml_init(p);
        pw1_ = ggml_new_tensor_2d(ctx_, GGML_TYPE_F16, 3, 2);
        ggml_set_name(pw1_, "pw1");
        pw2_ = ggml_new_tensor_1d(ctx_, GGML_TYPE_F16, 4);
        ggml_set_name(pw2_, "pw2");
        f32_ = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, 2);
        buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, cpu_);
        // 65504 is the largest F16 value and 1e-8 is too small for F16. Because expected() reads
        // the stored halves, rounding does not affect the comparison.
        set_half(pw1_, {0.1f, -1.25f, 3.0f, 65504.0f, 1e-8f, -0.0f});
        set_half(pw2_, {1.0f / 3.0f, 2.0f, -7.5f, 0.7f});
    }
    void TearDown() override {
        ggml_backend_buffer_free(buffer_);
        ggml_free(ctx_);
        ggml_backend_free(cpu_);
    }
    static void set_half(ggml_tensor* t, const std::vector<float>& v) {
        std::vector<ggml_fp16_t> h;
        for (float x : v) h.push_back(ggml_fp32_to_fp16(x));
        ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    }
    // Decodes the halves the tensor actually stores, so comparisons use what F16 kept rather than
    // the floats that were set.
    static std::vector<float> expected(const ggml_tensor* t) {
        std::vector<ggml_fp16_t> h(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
        std::vector<float> v;
        for (ggml_fp16_t x : h) v.push_back(ggml_fp16_to_fp32(x));
        return v;
    }
    talvo::BackendChoice choice(talvo::DeviceKind kind) { return choice_on(cpu_, kind); }
    ggml_backend_t cpu_ = nullptr;
    ggml_context* ctx_ = nullptr;
    ggml_tensor *pw1_ = nullptr, *pw2_ = nullptr, *f32_ = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
};

TEST_F(Promotion, CpuConvertsAndSwapsPointers) {
    // These stand for the model's pointer slots: promotion writes new tensors into them and leaves
    // the source tensors in place.
    ggml_tensor* model_pw1 = pw1_;
    ggml_tensor* model_pw2 = pw2_;
    ggml_tensor* model_f32 = f32_;
    ggml_context* out_ctx = nullptr;
    ggml_backend_buffer_t out_buf = nullptr;
    LogCapture log;
    EXPECT_EQ(
        talvo::promote_conv_pw_f32(choice(talvo::DEVICE_KIND_CPU),
                                   {{&model_pw1, pw1_}, {&model_f32, f32_}, {&model_pw2, pw2_}},
                                   "fam", &out_ctx, &out_buf),
        0);
    ASSERT_NE(out_ctx, nullptr);
    ASSERT_NE(out_buf, nullptr);
    EXPECT_EQ(ggml_backend_buffer_get_usage(out_buf), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_EQ(model_f32, f32_);  // not F16: kept as it is
    // Each promoted slot must point to a new F32 tensor with the source's name, shape and values.
    for (auto [model, src] : {std::pair{model_pw1, pw1_}, std::pair{model_pw2, pw2_}}) {
        ASSERT_NE(model, src);
        EXPECT_EQ(model->type, GGML_TYPE_F32);
        EXPECT_STREQ(model->name, src->name);
        EXPECT_TRUE(ggml_are_same_shape(model, src));
        EXPECT_EQ(get(model), expected(src));
    }
    EXPECT_TRUE(log.contains(
        "fam: promoted 2 conv pointwise weights from F16 → F32 for CPU backend", TALVO_LOG_INFO))
        << log.dump();
    // The caller owns the returned buffer and context and frees them.
    ggml_backend_buffer_free(out_buf);
    ggml_free(out_ctx);
}

TEST_F(Promotion, NothingHappensOffCpuOrWithoutWork) {
    ggml_tensor* model_pw1 = pw1_;
    const struct {
        talvo::DeviceKind kind;
        bool primary;
        bool empty_list;
    } cases[] = {
        {talvo::DEVICE_KIND_METAL, true, false},
        {talvo::DEVICE_KIND_CPU, false, false},
        {talvo::DEVICE_KIND_CPU, true, true},
    };
    for (const auto& c : cases) {
        LogCapture log;
        talvo::BackendChoice ch = choice(c.kind);
        if (!c.primary) ch.primary = nullptr;
        std::vector<talvo::ConvPwPromotion> list;
        if (!c.empty_list) list.push_back({&model_pw1, pw1_});
        ggml_context* out_ctx = nullptr;
        ggml_backend_buffer_t out_buf = nullptr;
        EXPECT_EQ(talvo::promote_conv_pw_f32(ch, list, "fam", &out_ctx, &out_buf), 0);
        EXPECT_EQ(out_ctx, nullptr);
        EXPECT_EQ(out_buf, nullptr);
        EXPECT_EQ(model_pw1, pw1_);
        EXPECT_TRUE(log.lines().empty()) << log.dump();
    }
}

// Weights of every source type for the transforms: F32, F16 and BF16 tensors
// in one CPU buffer, values set from floats.
class Transforms : public ::testing::Test {
protected:
    void SetUp() override {
        cpu_ = ggml_backend_cpu_init();
        // Room for 16 tensor headers, more than any single test here adds.
        ggml_init_params p{ggml_tensor_overhead() * 16, nullptr, true};
        ctx_ = ggml_init(p);
    }
    void TearDown() override {
        // Clears the injected promotion fault, so a test that set it cannot affect later tests.
        talvo::set_promotion_fault_for_test(0);
        ggml_backend_buffer_free(buffer_);
        ggml_free(ctx_);
        ggml_backend_free(cpu_);
    }
    // Creates the tensor now and queues its values. allocate() must come after every add, since it
    // allocates the whole context at once.
    ggml_tensor* add(const char* name, ggml_type type, std::vector<int64_t> ne,
                     std::vector<float> values) {
        ggml_tensor* t = ggml_new_tensor(ctx_, type, static_cast<int>(ne.size()), ne.data());
        ggml_set_name(t, name);
        pending_.push_back({t, std::move(values)});
        return t;
    }
    // F32 values are copied raw. Every other type, Q8_0 included, is encoded by the CPU type
    // traits' from_float before upload.
    void allocate() {
        buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, cpu_);
        ASSERT_NE(buffer_, nullptr);
        for (auto& [t, v] : pending_) {
            std::vector<uint8_t> bytes(ggml_nbytes(t));
            if (t->type == GGML_TYPE_F32) {
                std::memcpy(bytes.data(), v.data(), bytes.size());
            } else {
                ggml_get_type_traits_cpu(t->type)->from_float(v.data(), bytes.data(),
                                                              static_cast<int64_t>(v.size()));
            }
            ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
        }
    }
    // The stored value of element i, decoded by hand from its bits.
    static float stored(const ggml_tensor* t, size_t i) {
        if (t->type == GGML_TYPE_F32) {
            float f = 0.0f;
            ggml_backend_tensor_get(t, &f, i * sizeof f, sizeof f);
            return f;
        }
        uint16_t h = 0;
        ggml_backend_tensor_get(t, &h, i * sizeof h, sizeof h);
        if (t->type == GGML_TYPE_F16) return ggml_fp16_to_fp32(h);
        const uint32_t u = static_cast<uint32_t>(h) << 16;  // BF16: the high half of an F32
        float f = 0.0f;
        std::memcpy(&f, &u, sizeof f);
        return f;
    }
    talvo::BackendChoice choice(talvo::DeviceKind kind) { return choice_on(cpu_, kind); }

    ggml_backend_t cpu_ = nullptr;
    ggml_context* ctx_ = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
    std::vector<std::pair<ggml_tensor*, std::vector<float>>> pending_;
};

TEST_F(Transforms, FoldBatchNormMatchesPlainLoop) {
    // Layer 0 all F32; layer 1 mixes F16 and BF16 sources.
    const std::vector<float> g0{1.0f, -2.0f, 0.5f}, b0{0.1f, 0.2f, -0.3f}, m0{3.0f, -1.0f, 0.0f},
        v0{0.25f, 4.0f, 1e-6f};
    const std::vector<float> g1{0.75f, 1.5f, -1.0f}, b1{-2.0f, 0.0f, 5.0f}, m1{0.5f, 0.125f, -8.0f},
        v1{2.0f, 0.5f, 9.0f};
    // Each row holds gamma, beta, mean and variance in BatchNormFold order, as the reference
    // formula below reads them.
    ggml_tensor* src[2][4] = {
        {add("g0", GGML_TYPE_F32, {3}, g0), add("b0", GGML_TYPE_F32, {3}, b0),
         add("m0", GGML_TYPE_F32, {3}, m0), add("v0", GGML_TYPE_F32, {3}, v0)},
        {add("g1", GGML_TYPE_F16, {3}, g1), add("b1", GGML_TYPE_BF16, {3}, b1),
         add("m1", GGML_TYPE_F16, {3}, m1), add("v1", GGML_TYPE_BF16, {3}, v1)},
    };
    allocate();
    // The fold writes each layer's new scale and shift tensors into these slots.
    ggml_tensor* slots[2][2] = {};
    std::vector<talvo::BatchNormFold> list;
    for (int l = 0; l < 2; ++l) {
        list.push_back({src[l][0], src[l][1], src[l][2], src[l][3], &slots[l][0], &slots[l][1],
                        "bn" + std::to_string(l) + ".scale", "bn" + std::to_string(l) + ".shift"});
    }
    ggml_context* out_ctx = nullptr;
    ggml_backend_buffer_t out_buf = nullptr;
    const float eps = 1e-3f;
    ASSERT_EQ(talvo::fold_batch_norm(list, 3, cpu_, "fam", &out_ctx, &out_buf, eps), 0);
    ASSERT_NE(out_ctx, nullptr);
    ASSERT_NE(out_buf, nullptr);
    EXPECT_EQ(ggml_backend_buffer_get_usage(out_buf), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    for (int l = 0; l < 2; ++l) {
        ggml_tensor* scale = slots[l][0];
        ggml_tensor* shift = slots[l][1];
        ASSERT_NE(scale, nullptr);
        ASSERT_NE(shift, nullptr);
        EXPECT_EQ(scale->type, GGML_TYPE_F32);
        EXPECT_EQ(ggml_nelements(shift), 3);
        EXPECT_EQ(std::string(scale->name), "bn" + std::to_string(l) + ".scale");
        EXPECT_EQ(std::string(shift->name), "bn" + std::to_string(l) + ".shift");
        const std::vector<float> got_scale = get(scale), got_shift = get(shift);
        for (size_t c = 0; c < 3; ++c) {
            // The reference uses the stored values, so F16 and BF16 rounding is not counted as
            // error. For layer 0 channel 0, scale = 1/sqrt(0.25+0.001) ≈ 1.996 and shift = 0.1 -
            // 3*1.996 ≈ -5.888.
            const double g = stored(src[l][0], c), b = stored(src[l][1], c);
            const double m = stored(src[l][2], c), v = stored(src[l][3], c);
            const double want_scale = g / std::sqrt(v + eps);
            const double want_shift = b - m * want_scale;
            EXPECT_NEAR(got_scale[c], want_scale, 1e-6 * std::fabs(want_scale)) << l << "/" << c;
            EXPECT_NEAR(got_shift[c], want_shift, 1e-5 * (1.0 + std::fabs(want_shift)))
                << l << "/" << c;
        }
    }
    ggml_backend_buffer_free(out_buf);
    ggml_free(out_ctx);
}

TEST_F(Transforms, FailedFoldChangesNothing) {
    const std::vector<float> ones{1.0f, 1.0f, 1.0f};
    ggml_tensor* good = add("good", GGML_TYPE_F32, {3}, ones);
    ggml_tensor* short_var = add("short_var", GGML_TYPE_F32, {2}, {1.0f, 1.0f});
    ggml_tensor* q8 = add("q8", GGML_TYPE_Q8_0, {32}, std::vector<float>(32, 1.0f));
    allocate();
    // Every slot is prefilled with this sentinel to show a failed fold writes none of them, not
    // even the valid entry 0.
    ggml_tensor* sentinel = good;
    const struct {
        ggml_tensor* var;
        const char* message;
    } cases[] = {
        {short_var,
         "fam: batch-norm tensor \"short_var\" (var of entry 1) has the wrong number "
         "of values"},
        {q8, "fam: batch-norm tensor \"q8\" (var of entry 1) is not F32, F16 or BF16"},
        {nullptr, "fam: batch-norm tensor \"\" (var of entry 1) is missing"},
    };
    for (const auto& c : cases) {
        ggml_tensor* slots[4] = {sentinel, sentinel, sentinel, sentinel};
        const std::vector<talvo::BatchNormFold> list = {
            {good, good, good, good, &slots[0], &slots[1], "", ""},
            {good, good, good, c.var, &slots[2], &slots[3], "", ""},
        };
        ggml_context* out_ctx = nullptr;
        ggml_backend_buffer_t out_buf = nullptr;
        LogCapture log;
        // Failure returns 4 and names the bad tensor, its role and its entry index, where entry 1
        // is the second entry.
        EXPECT_EQ(talvo::fold_batch_norm(list, 3, cpu_, "fam", &out_ctx, &out_buf), 4);
        EXPECT_TRUE(log.contains(c.message, TALVO_LOG_ERROR)) << log.dump();
        for (ggml_tensor* s : slots) EXPECT_EQ(s, sentinel);
        EXPECT_EQ(out_ctx, nullptr);
        EXPECT_EQ(out_buf, nullptr);
    }
}

TEST_F(Transforms, PromotesOnlyTheNamedTypeWhereAllowed) {
    // 1e30 fits BF16's range, which shares F32's exponent, but would overflow F16.
    ggml_tensor* bf = add("lin.bf16", GGML_TYPE_BF16, {4, 2},
                          {0.1f, -1.25f, 3.0f, 1e30f, -7.0f, 1.0f / 3.0f, 0.0f, 2.5f});
    ggml_tensor* half = add("conv.f16", GGML_TYPE_F16, {2}, {1.5f, -0.5f});
    allocate();
    // Only the promoted message is set; the other messages keep their defaults.
    talvo::PromotionMessages msg;
    msg.promoted = "fam: promoted %zu BF16 linear weights to F32";
    const struct {
        talvo::DeviceKind kind;
        talvo::PromoteOn when;
        bool promotes;
    } cases[] = {
        {talvo::DEVICE_KIND_CPU, talvo::PromoteOn::cpu_backend, true},
        {talvo::DEVICE_KIND_METAL, talvo::PromoteOn::cpu_backend, false},
        {talvo::DEVICE_KIND_METAL, talvo::PromoteOn::any_backend, true},
    };
    for (const auto& c : cases) {
        ggml_tensor* slot_bf = bf;
        ggml_tensor* slot_half = half;
        ggml_context* out_ctx = nullptr;
        ggml_backend_buffer_t out_buf = nullptr;
        LogCapture log;
        EXPECT_EQ(talvo::promote_to_f32(choice(c.kind), {{&slot_bf, bf}, {&slot_half, half}},
                                        GGML_TYPE_BF16, c.when, msg, &out_ctx, &out_buf),
                  0);
        EXPECT_EQ(slot_half, half);  // F16 is not the type asked for
        if (!c.promotes) {
            EXPECT_EQ(slot_bf, bf);
            EXPECT_EQ(out_ctx, nullptr);
            EXPECT_TRUE(log.lines().empty()) << log.dump();
            continue;
        }
        ASSERT_NE(slot_bf, bf);
        EXPECT_EQ(slot_bf->type, GGML_TYPE_F32);
        EXPECT_STREQ(slot_bf->name, "lin.bf16");
        EXPECT_TRUE(ggml_are_same_shape(slot_bf, bf));
        const std::vector<float> got = get(slot_bf);
        // BF16 to F32 is lossless, so exact equality with the stored bits holds.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], stored(bf, i)) << i;
        EXPECT_TRUE(log.contains("fam: promoted 1 BF16 linear weights to F32", TALVO_LOG_INFO))
            << log.dump();
        ggml_backend_buffer_free(out_buf);
        ggml_free(out_ctx);
    }
}

TEST_F(Transforms, FailedPromotionLeavesEveryTensor) {
    ggml_tensor* a = add("a", GGML_TYPE_F16, {3}, {1.0f, 2.0f, 3.0f});
    ggml_tensor* b = add("b", GGML_TYPE_F16, {2}, {4.0f, 5.0f});
    ggml_tensor* c = add("c", GGML_TYPE_F16, {2}, {6.0f, 7.0f});
    allocate();
    ggml_tensor *slot_a = a, *slot_b = b, *slot_c = c;
    ggml_context* out_ctx = nullptr;
    ggml_backend_buffer_t out_buf = nullptr;
    talvo::set_promotion_fault_for_test(3);  // the last conversion fails
    // The fault surfaces as std::bad_alloc, yet no slot and no output is changed even though the
    // fault hits only the last of three conversions.
    EXPECT_THROW(talvo::promote_to_f32(choice(talvo::DEVICE_KIND_CPU),
                                       {{&slot_a, a}, {&slot_b, b}, {&slot_c, c}}, GGML_TYPE_F16,
                                       talvo::PromoteOn::any_backend, {}, &out_ctx, &out_buf),
                 std::bad_alloc);
    EXPECT_EQ(slot_a, a);
    EXPECT_EQ(slot_b, b);
    EXPECT_EQ(slot_c, c);
    EXPECT_EQ(out_ctx, nullptr);
    EXPECT_EQ(out_buf, nullptr);
    EXPECT_EQ(stored(a, 2), 3.0f);  // the sources are untouched too
}

}  // namespace
