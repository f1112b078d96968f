// Dumps switched on for the whole process: TALVO_DUMP_DIR is set before the
// first dump_enabled call (the switch is latched per process).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dump.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "support/dump_dir.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Runs at namespace scope during static initialisation, so it comes before every test body and
// before the first dump_enabled call; because the switch is latched per process, every test below
// sees dumps on and dump_dir already set to talvo::test::dump_path(), as EnableLineIsWrittenOnce
// checks.
const auto* const g_env = talvo::test::enable_dumps();

// Reads the whole file as raw bytes; a file that cannot be opened reads as an empty string, which
// the equality checks then report as a mismatch.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reinterprets the bytes as native floats; a byte count that is not a multiple of four loses its
// tail, e.g. 10 bytes give 2 floats, and an empty file gives an empty vector.
std::vector<float> read_f32(const fs::path& p) {
    const std::string bytes = read_text(p);
    std::vector<float> v(bytes.size() / sizeof(float));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
}

// All tests share the one process-wide dump directory, so SetUp empties it first; file_count and
// the exists checks then see only files written by the current test.
class DumpOn : public testing::Test {
protected:
    void SetUp() override {
        for (const auto& e : fs::directory_iterator(talvo::test::dump_path()))
            fs::remove_all(e.path());
    }
    // Pops every prefix left on the global name stack, so a test that stops early cannot prefix
    // the next test's file names; buffers are freed before the contexts that hold their tensors'
    // headers.
    void TearDown() override {
        while (!talvo::dump_name_stack.empty()) talvo::dump_pop_name();
        for (ggml_backend_buffer_t b : buffers_) ggml_backend_buffer_free(b);
        for (ggml_context* c : ctxs_) ggml_free(c);
    }

    fs::path file(const std::string& name) const { return talvo::test::dump_path() / name; }
    // Counts directory entries; the rejection tests expect 0 to show that a refused call wrote
    // neither the .f32 nor the .json file.
    size_t file_count() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(talvo::test::dump_path()),
                                                 fs::directory_iterator()));
    }

    // A CPU-backed F32 tensor holding 0, 1, 2, ... (or the given values).
    ggml_tensor* tensor(std::vector<int64_t> ne, ggml_type type = GGML_TYPE_F32,
                        bool allocate = true) {
        // no_alloc is true, so the context holds tensor headers only; room for four leaves space
        // for the view TensorRejections later adds with ggml_transpose on ctxs_.front().
        ggml_init_params params{ggml_tensor_overhead() * 4, nullptr, true};
        ggml_context* ctx = ggml_init(params);
        ctxs_.push_back(ctx);
        // Missing outer dims become 1, e.g. {4} becomes {4, 1, 1, 1} and {0, 3} becomes {0, 3, 1,
        // 1}.
        ne.resize(4, 1);
        ggml_tensor* t = ggml_new_tensor_4d(ctx, type, ne[0], ne[1], ne[2], ne[3]);
        if (!allocate) return t;
        ggml_backend_buffer_t buf =
            ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_cpu_buffer_type());
        if (buf == nullptr) return t;
        buffers_.push_back(buf);
        if (type == GGML_TYPE_F32) {
            std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
            // Element i holds i * 0.5 - 3, so 0 gives -3, 1 gives -2.5 and 7 gives 0.5; tensors of
            // other types are allocated but left unfilled.
            for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i) * 0.5f - 3.0f;
            ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
        }
        return t;
    }

    std::vector<ggml_context*> ctxs_;
    std::vector<ggml_backend_buffer_t> buffers_;
};

// The enable line was printed when enable_dumps first read the switch; a later dump_enabled call
// must print nothing, so the line appears once per process.
TEST_F(DumpOn, EnableLineIsWrittenOnce) {
    EXPECT_EQ(talvo::test::dump_enable_output(),
              "talvo-debug: dumping tensors to " + talvo::test::dump_path().string() + "\n");
    EXPECT_EQ(talvo::dump_dir, talvo::test::dump_path().string());
    testing::internal::CaptureStderr();
    EXPECT_TRUE(talvo::dump_enabled());
    EXPECT_TRUE(talvo::dump_active());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Statistics print with nine significant digits: 0.1f prints as 0.100000001, and the mean
// (1+2+3+4+5+0.1)/6 = 15.1/6 prints as 2.51666667; the shape is written in the order given.
TEST_F(DumpOn, HostArrayFileAndDescription) {
    const float data[6] = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 0.1f};
    const int64_t shape[2] = {2, 3};
    talvo::dump_host_f32("enc.x", data, 6, shape, 2, "encoder");
    EXPECT_EQ(read_f32(file("enc.x.f32")), std::vector<float>(data, data + 6));
    EXPECT_EQ(read_text(file("enc.x.json")),
              "{\n"
              "  \"name\": \"enc.x\",\n"
              "  \"stage\": \"encoder\",\n"
              "  \"shape\": [2, 3],\n"
              "  \"dtype\": \"f32\",\n"
              "  \"layout\": \"row-major\",\n"
              "  \"min\": 0.100000001,\n"
              "  \"max\": 5,\n"
              "  \"mean\": 2.51666667,\n"
              "  \"source\": { \"kind\": \"talvo\" }\n"
              "}\n");

    // No stage member when the stage is absent or empty.
    talvo::dump_host_f32("a", data, 6, shape, 2, "");
    talvo::dump_host_f32("b", data, 6, shape, 2);
    for (const char* name : {"a.json", "b.json"}) {
        const auto j = nlohmann::json::parse(read_text(file(name)));
        EXPECT_FALSE(j.contains("stage")) << name;
        EXPECT_EQ(j["shape"], nlohmann::json::array({2, 3})) << name;
    }
}

TEST_F(DumpOn, StatisticsSkipNanAndWriteNullForNonFinite) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<float> v;
        const char* min;
        const char* max;
        const char* mean;
    };
    const Case cases[] = {
        {{1.0f, 2.0f}, "1", "2", "1.5"},
        {{nan, 1.0f, -2.0f}, "-2", "1", "null"},
        {{nan, nan}, "null", "null", "null"},
        {{inf, 1.0f}, "1", "null", "null"},
        {{-inf, 1.0f}, "null", "1", "null"},
        {{1.0f / 3.0f, 1e-20f}, "9.99999968e-21", "0.333333343", "0.166666672"},
    };
    // Every case writes the same name "s" and overwrites s.json, so each check reads the file
    // right after its own write.
    for (const Case& tc : cases) {
        const int64_t shape[1] = {static_cast<int64_t>(tc.v.size())};
        talvo::dump_host_f32("s", tc.v.data(), shape[0], shape, 1);
        const std::string text = read_text(file("s.json"));
        EXPECT_NE(text.find(std::string("  \"min\": ") + tc.min + ",\n"), std::string::npos)
            << text;
        EXPECT_NE(text.find(std::string("  \"max\": ") + tc.max + ",\n"), std::string::npos)
            << text;
        EXPECT_NE(text.find(std::string("  \"mean\": ") + tc.mean + ",\n"), std::string::npos)
            << text;
        // nlohmann accepts only standard JSON, so this fails if a NaN or infinity literal ever
        // reaches the text.
        EXPECT_TRUE(nlohmann::json::accept(text)) << text;
    }
}

// ggml's ne lists the innermost dim first; the dump reverses it and drops outer dims of size 1 but
// keeps inner ones: {80, 1, 300, 1} gives [300, 1, 80], and an all-ones tensor keeps a single [1].
TEST_F(DumpOn, TensorShapeIsOutermostFirstWithoutTrailingOnes) {
    struct Case {
        std::vector<int64_t> ne;
        std::vector<int64_t> shape;
    };
    const Case cases[] = {
        {{80, 300, 1, 1}, {300, 80}},    {{5, 1, 1, 1}, {5}},          {{1, 1, 1, 1}, {1}},
        {{80, 1, 300, 1}, {300, 1, 80}}, {{2, 3, 4, 5}, {5, 4, 3, 2}},
    };
    for (const Case& tc : cases) {
        ggml_tensor* t = tensor(tc.ne);
        talvo::dump_tensor("t", t, "graph");
        const auto j = nlohmann::json::parse(read_text(file("t.json")));
        EXPECT_EQ(j["shape"].get<std::vector<int64_t>>(), tc.shape);
        EXPECT_EQ(j["stage"], "graph");
        // The expected payload is the backend data read back as-is, so the .f32 file holds the
        // tensor in its own ne[0]-fastest order.
        std::vector<float> want(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, want.data(), 0, ggml_nbytes(t));
        EXPECT_EQ(read_f32(file("t.f32")), want);
    }
}

// With a prefix pushed, both dump functions prefix the file name, but dump_tensor records the bare
// name in the JSON while dump_host_f32 records the prefixed one; the second write hits the same
// two files, so the count stays 2.
TEST_F(DumpOn, NamePrefixStack) {
    ggml_tensor* t = tensor({4});
    talvo::dump_push_name("seg.3.");
    talvo::dump_tensor("enc.final", t);
    ASSERT_TRUE(fs::exists(file("seg.3.enc.final.f32")));
    EXPECT_EQ(nlohmann::json::parse(read_text(file("seg.3.enc.final.json")))["name"], "enc.final");

    const float data[2] = {1.0f, 2.0f};
    const int64_t shape[1] = {2};
    talvo::dump_host_f32("enc.final", data, 2, shape, 1);
    EXPECT_EQ(nlohmann::json::parse(read_text(file("seg.3.enc.final.json")))["name"],
              "seg.3.enc.final");
    EXPECT_EQ(file_count(), 2u);

    talvo::dump_push_name("stream.chunk.2.");
    EXPECT_EQ(talvo::dump_file_name("x"), "stream.chunk.2.x");  // only the top counts
    // A null push is ignored: the stack keeps its two entries, and the next pop removes
    // stream.chunk.2. rather than a null entry.
    talvo::dump_push_name(nullptr);
    EXPECT_EQ(talvo::dump_name_stack.size(), 2u);
    talvo::dump_pop_name();
    EXPECT_EQ(talvo::dump_file_name("x"), "seg.3.x");
    talvo::dump_pop_name();
    talvo::dump_pop_name();  // empty: no effect
    EXPECT_EQ(talvo::dump_file_name("x"), "x");
}

// mark_dump_output only sets the output flag, so an unallocated tensor is enough; it returns its
// argument, null included.
TEST_F(DumpOn, MarkDumpOutputFlagsTheTensor) {
    ggml_tensor* t = tensor({3}, GGML_TYPE_F32, false);
    EXPECT_EQ(t->flags & GGML_TENSOR_FLAG_OUTPUT, 0);
    EXPECT_EQ(talvo::mark_dump_output(t), t);
    EXPECT_NE(t->flags & GGML_TENSOR_FLAG_OUTPUT, 0);
    EXPECT_EQ(talvo::mark_dump_output(nullptr), nullptr);
}

// The messages show null data or zero count is checked before the name (a null name with null data
// reports the data), and each extent before the product: shape {2, 0} reports the 0, not a product
// of 0 against 4, while {2, 4} gives 8 against n 6. Control bytes such as 0x01 and 0x1f are
// refused in names.
TEST_F(DumpOn, HostArrayRejections) {
    const float data[8] = {};
    const int64_t one[1] = {4};
    const int64_t zero_dim[2] = {2, 0};
    const int64_t negative[1] = {-1};
    const int64_t two_by_four[2] = {2, 4};
    struct Case {
        const char* name;
        const float* data;
        int64_t n;
        const int64_t* shape;
        int32_t dims;
        const char* message;
    };
    const Case cases[] = {
        {"h", nullptr, 4, one, 1, "dump_host_f32(\"h\"): null data or zero elements"},
        {"h", data, 0, one, 1, "dump_host_f32(\"h\"): null data or zero elements"},
        {nullptr, nullptr, 4, one, 1, "dump_host_f32(\"(null)\"): null data or zero elements"},
        {nullptr, data, 4, one, 1, "dump_host_f32: rejecting unsafe name \"(null)\""},
        {"", data, 4, one, 1, "dump_host_f32: rejecting unsafe name \"\""},
        {"a/b", data, 4, one, 1, "dump_host_f32: rejecting unsafe name \"a/b\""},
        {"a\\b", data, 4, one, 1, "dump_host_f32: rejecting unsafe name \"a\\b\""},
        {"a\x01", data, 4, one, 1, "dump_host_f32: rejecting unsafe name \"a\x01\""},
        {"a\x1f", data, 4, one, 1, "dump_host_f32: rejecting unsafe name \"a\x1f\""},
        {"h", data, 4, nullptr, 1, "dump_host_f32(\"h\"): missing shape"},
        {"h", data, 4, one, 0, "dump_host_f32(\"h\"): missing shape"},
        {"h", data, 4, zero_dim, 2, "dump_host_f32(\"h\"): non-positive shape[1]=0"},
        {"h", data, 4, negative, 1, "dump_host_f32(\"h\"): non-positive shape[0]=-1"},
        {"h", data, 6, two_by_four, 2, "dump_host_f32(\"h\"): shape product 8 != n_elem 6"},
    };
    // Each refusal must print exactly one prefixed line and leave the directory empty.
    for (const Case& tc : cases) {
        testing::internal::CaptureStderr();
        talvo::dump_host_f32(tc.name, tc.data, tc.n, tc.shape, tc.dims);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("talvo-debug: ") + tc.message + "\n");
        EXPECT_EQ(file_count(), 0u) << tc.message;
    }
    // Names with spaces, dots and dashes are fine.
    talvo::dump_host_f32("ok name-1.x", data, 4, one, 1);
    EXPECT_TRUE(fs::exists(file("ok name-1.x.json")));
}

// The null tensor is checked before the name, and the {0, 3} tensor, also unallocated, reports 0
// bytes, so the size check comes before the backend-data check.
TEST_F(DumpOn, TensorRejections) {
    ggml_tensor* good = tensor({4, 3});
    ggml_tensor* half = tensor({4}, GGML_TYPE_F16);
    ggml_tensor* empty = tensor({0, 3}, GGML_TYPE_F32, false);
    ggml_tensor* unallocated = tensor({4}, GGML_TYPE_F32, false);
    // A view of good that shares its allocated data but has swapped strides, so only the
    // contiguity check can refuse it; it lives in good's context, which has room for it.
    ggml_tensor* transposed = ggml_transpose(ctxs_.front(), good);
    struct Case {
        const char* name;
        const ggml_tensor* t;
        const char* message;
    };
    const Case cases[] = {
        {"t", nullptr, "dump_tensor(\"t\"): null tensor"},
        {nullptr, nullptr, "dump_tensor(\"(null)\"): null tensor"},
        {nullptr, good, "dump_tensor: rejecting unsafe name \"(null)\""},
        {"a/b", good, "dump_tensor: rejecting unsafe name \"a/b\""},
        {"\x02", good, "dump_tensor: rejecting unsafe name \"\x02\""},
        {"t", half, "dump_tensor(\"t\"): only fp32 supported, got f16"},
        {"t", empty, "dump_tensor(\"t\"): tensor has 0 bytes"},
        {"t", transposed, "dump_tensor(\"t\"): tensor is not contiguous"},
        {"t", unallocated, "dump_tensor(\"t\"): tensor has no backend data"},
    };
    for (const Case& tc : cases) {
        testing::internal::CaptureStderr();
        talvo::dump_tensor(tc.name, tc.t);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("talvo-debug: ") + tc.message + "\n");
        EXPECT_EQ(file_count(), 0u) << tc.message;
    }
}

// dump_dir is pointed at a subdirectory that does not exist; the messages show the dump functions
// do not create it and that opening the .f32 file is where each call fails. It is restored before
// the checks so later dumps go to the real directory.
TEST_F(DumpOn, UnwritableDirectoryIsLoggedAndSurvived) {
    const std::string saved = talvo::dump_dir;
    talvo::dump_dir = (talvo::test::dump_path() / "missing").string();
    const float data[1] = {1.0f};
    const int64_t shape[1] = {1};
    testing::internal::CaptureStderr();
    talvo::dump_host_f32("u", data, 1, shape, 1);
    talvo::dump_tensor("v", tensor({2}));
    const std::string err = testing::internal::GetCapturedStderr();
    talvo::dump_dir = saved;
    EXPECT_EQ(err, "talvo-debug: dump_host_f32(\"u\"): cannot open " +
                       talvo::test::dump_path().string() +
                       "/missing/u.f32 for write\n"
                       "talvo-debug: dump_tensor(\"v\"): cannot open " +
                       talvo::test::dump_path().string() + "/missing/v.f32 for write\n");
    // After restoring, the same call succeeds, so the failed writes left no lasting state.
    talvo::dump_host_f32("u", data, 1, shape, 1);  // the directory is back
    EXPECT_TRUE(fs::exists(file("u.json")));
}

TEST_F(DumpOn, DebugLogGoesToStderrWithPrefix) {
    testing::internal::CaptureStderr();
    talvo::debug_log("value %d of %s", 3, "x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "talvo-debug: value 3 of x\n");
}

}  // namespace
