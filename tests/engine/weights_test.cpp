#include "weights.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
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

int open_fds() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

std::vector<float> seq(size_t n, float start) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = start + 0.25f * static_cast<float>(i);
    return v;
}

std::vector<float> get(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// A model file opened the way loaders see it: GGUF index, weight context
// with every tensor allocated in a CPU buffer.
class WeightFile : public ::testing::Test {
protected:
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
        bytes.resize(bytes.size() - drop);
        talvo::test::write_file(lctx_.path, bytes);
    }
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
    ggml_init_params p{ggml_tensor_overhead() * 4, nullptr, true};
    ggml_context* ctx = ggml_init(p);
    ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 80), "w80");
    ggml_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 80, 2), "w80x2");
    ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_Q8_0, 32), "q");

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
    const int fds = open_fds();
    LogCapture log;
    EXPECT_EQ(talvo::load_tensor_data(&lctx_, lctx_.gguf, weights_, "fam"), 0) << log.dump();
    EXPECT_EQ(get(ggml_get_tensor(weights_, "a")), seq(12, 1.0f));
    EXPECT_EQ(get(ggml_get_tensor(weights_, "b")), seq(5, -3.0f));
    EXPECT_EQ(open_fds(), fds);
}

TEST_F(WeightFile, TruncatedFileStopsAtFirstTensorPastTheEnd) {
    GgufBuilder b;
    b.tensor("a", GGML_TYPE_F32, {8}, seq(8, 0.0f)).tensor("b", GGML_TYPE_F32, {16}, {});
    open(b);
    truncate_file(4);
    const int fds = open_fds();
    LogCapture log;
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

    truncate_file(8);
    LogCapture log;
    std::vector<float> out{42.0f};
    EXPECT_EQ(talvo::load_f32_side_tensor(lctx_.gguf, &lctx_, "last", 32, "fam", out), 4);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(log.contains("fam: short read for tensor \"last\" (got 120 of 128 bytes)"))
        << log.dump();

    lctx_.path = dir_.file("gone.gguf");
    EXPECT_EQ(talvo::load_f32_side_tensor(lctx_.gguf, &lctx_, "window", 0, "fam", out), 4);
    EXPECT_TRUE(log.contains("fam: failed to open " + lctx_.path + " for tensor \"window\""));
}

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
    static std::vector<float> expected(const ggml_tensor* t) {
        std::vector<ggml_fp16_t> h(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
        std::vector<float> v;
        for (ggml_fp16_t x : h) v.push_back(ggml_fp16_to_fp32(x));
        return v;
    }
    talvo::BackendChoice choice(talvo::DeviceKind kind) {
        talvo::BackendChoice c;
        c.primary = cpu_;
        c.kind = kind;
        return c;
    }
    ggml_backend_t cpu_ = nullptr;
    ggml_context* ctx_ = nullptr;
    ggml_tensor *pw1_ = nullptr, *pw2_ = nullptr, *f32_ = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
};

TEST_F(Promotion, CpuConvertsAndSwapsPointers) {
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

}  // namespace
