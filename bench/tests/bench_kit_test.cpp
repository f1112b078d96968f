/*
 * Unit tests for the bench kit: seeded random-weight GGUF writing and key copying through
 * RandomGguf, busy-flag parsing by take_options, the BusyNeighbours child process, quiet and busy
 * phases in run_phases, the OpenBLAS ceiling measurements and the peak-RSS probes. Written files
 * are read back through gguf with tensor data loaded, so values can be compared element by
 * element. GgufFile owns both gguf and ggml contexts for one read, and as_floats turns any tensor
 * type into floats for the checks. Each test works in its own TempDir.
 */
#include "common/bench_kit.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "support/gguf_builder.h"
#include "support/temp_dir.h"

// Declared by hand so the ceiling test can compare the OpenBLAS thread count before and after the
// measurements.
extern "C" int openblas_get_num_threads(void);

namespace talvo::bench {
namespace {

// Holds one GGUF file read with its tensor data: g has the keys and catalogue, data the tensors
// themselves. g stays null when the file cannot be read, which tests check before use, and the
// destructor frees whichever of the two was made.
struct GgufFile {
    gguf_context* g = nullptr;
    ggml_context* data = nullptr;
    explicit GgufFile(const std::string& path) {
        gguf_init_params p{};
        // With allocation on, gguf loads the tensor bytes into *data, where ggml_get_tensor finds
        // them by name.
        p.no_alloc = false;
        p.ctx = &data;
        g = gguf_init_from_file(path.c_str(), p);
    }
    ~GgufFile() {
        if (g != nullptr) gguf_free(g);
        if (data != nullptr) ggml_free(data);
    }
};

// F32 is copied as it is, and other types such as F16 and Q8_0 go through the type's to_float
// conversion, so the checks see dequantized values.
std::vector<float> as_floats(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    if (t->type == GGML_TYPE_F32) {
        std::memcpy(v.data(), t->data, v.size() * sizeof(float));
    } else {
        ggml_get_type_traits(t->type)->to_float(t->data, v.data(), ggml_nelements(t));
    }
    return v;
}

// After the shape, the spec fields are scale then offset, and values land in offset ± scale: big
// (0.5, 1.0) in [0.5, 1.5], half within ±0.25, quant within ±0.1 with 0.001 of slack for Q8_0
// rounding.
TEST(RandomGguf, WritesTheDescribedTensorsWithValuesInRange) {
    test::TempDir dir;
    RandomGguf m;
    gguf_set_val_str(m.keys(), "general.architecture", "demo");
    gguf_set_val_u32(m.keys(), "demo.n_layers", 3);
    // Large enough that the writer streams it in several pieces.
    m.tensors.push_back({"big", GGML_TYPE_F32, {1000, 5000}, 0.5f, 1.0f});
    m.tensors.push_back({"half", GGML_TYPE_F16, {7, 3, 2}, 0.25f, 0.0f});
    m.tensors.push_back({"quant", GGML_TYPE_Q8_0, {64, 5}, 0.1f, 0.0f});
    const std::string path = dir.file("m.gguf");
    std::string error;
    ASSERT_TRUE(m.write(path, 7, &error)) << error;

    GgufFile f(path);
    ASSERT_NE(f.g, nullptr);
    EXPECT_STREQ(gguf_get_val_str(f.g, gguf_find_key(f.g, "general.architecture")), "demo");
    EXPECT_EQ(gguf_get_val_u32(f.g, gguf_find_key(f.g, "demo.n_layers")), 3u);
    ASSERT_EQ(gguf_get_n_tensors(f.g), 3);
    int64_t bytes = 0;
    for (int64_t i = 0; i < 3; ++i) bytes += static_cast<int64_t>(gguf_get_tensor_size(f.g, i));
    // The spec's own byte count must equal the sum gguf derives from each tensor's type and shape.
    EXPECT_EQ(m.weight_bytes(), bytes);

    const ggml_tensor* big = ggml_get_tensor(f.data, "big");
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->ne[0], 1000);
    EXPECT_EQ(big->ne[1], 5000);
    const std::vector<float> v = as_floats(big);
    // Five million draws must reach within 0.01 of both ends of the range, which a constant or
    // narrowed fill would miss.
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    EXPECT_GE(*lo, 0.5f);
    EXPECT_LE(*hi, 1.5f);
    EXPECT_LT(*lo, 0.51f);  // spread over the range, not constant
    EXPECT_GT(*hi, 1.49f);
    // The last piece is as random as the first.
    EXPECT_NE(v[v.size() - 1], v[v.size() - 2]);

    const ggml_tensor* half = ggml_get_tensor(f.data, "half");
    ASSERT_NE(half, nullptr);
    EXPECT_EQ(half->type, GGML_TYPE_F16);
    EXPECT_EQ(ggml_n_dims(half), 3);
    for (float x : as_floats(half)) EXPECT_LE(std::fabs(x), 0.25f);
    const ggml_tensor* quant = ggml_get_tensor(f.data, "quant");
    ASSERT_NE(quant, nullptr);
    EXPECT_EQ(quant->type, GGML_TYPE_Q8_0);
    for (float x : as_floats(quant)) EXPECT_LE(std::fabs(x), 0.101f);
}

// Seed 1 written twice must give identical floats, and seed 2 different ones, so nothing but the
// seed feeds the generator.
TEST(RandomGguf, TheSeedAloneDecidesTheBytes) {
    test::TempDir dir;
    RandomGguf m;
    m.tensors.push_back({"a", GGML_TYPE_F32, {16, 4}});
    m.tensors.push_back({"b", GGML_TYPE_F16, {8}});
    std::string error;
    ASSERT_TRUE(m.write(dir.file("1.gguf"), 1, &error)) << error;
    ASSERT_TRUE(m.write(dir.file("1again.gguf"), 1, &error)) << error;
    ASSERT_TRUE(m.write(dir.file("2.gguf"), 2, &error)) << error;
    GgufFile a(dir.file("1.gguf")), again(dir.file("1again.gguf")), other(dir.file("2.gguf"));
    EXPECT_EQ(as_floats(ggml_get_tensor(a.data, "a")), as_floats(ggml_get_tensor(again.data, "a")));
    EXPECT_NE(as_floats(ggml_get_tensor(a.data, "a")), as_floats(ggml_get_tensor(other.data, "a")));
}

// The four fixed indices sit at both ends of the tensor and on both sides of the piece boundary,
// so an off-by-one in either piece's offset would misplace one of them.
TEST(RandomGguf, FixedElementsReplaceTheRandomOnesWhereverThePiecesSplit) {
    test::TempDir dir;
    RandomGguf m;
    // 1000-wide rows go out 4194 rows a piece: the second piece starts at 4'194'000.
    const std::vector<std::pair<int64_t, float>> fixed = {
        {0, 7.0f}, {4'193'999, -3.0f}, {4'194'000, 2.5f}, {4'999'999, 9.0f}};
    m.tensors.push_back({"big", GGML_TYPE_F32, {1000, 5000}, 0.5f, 0.0f, fixed});
    std::string error;
    ASSERT_TRUE(m.write(dir.file("m.gguf"), 3, &error)) << error;
    GgufFile f(dir.file("m.gguf"));
    ASSERT_NE(f.g, nullptr);
    const std::vector<float> v = as_floats(ggml_get_tensor(f.data, "big"));
    // Indices are flat, with ne[0] fastest, and << at labels a failing check with the index.
    for (const auto& [at, value] : fixed) EXPECT_EQ(v[static_cast<size_t>(at)], value) << at;
    // Everything else is what the spec without fixed elements writes.
    RandomGguf same;
    same.tensors.push_back({"big", GGML_TYPE_F32, {1000, 5000}, 0.5f, 0.0f});
    ASSERT_TRUE(same.write(dir.file("same.gguf"), 3, &error)) << error;
    GgufFile g(dir.file("same.gguf"));
    std::vector<float> w = as_floats(ggml_get_tensor(g.data, "big"));
    // Laying the fixed values over the plain write must reproduce v exactly, so fixed elements
    // neither use draws from the generator nor shift the ones after them.
    for (const auto& [at, value] : fixed) w[static_cast<size_t>(at)] = value;
    EXPECT_EQ(v, w);
}

// Each bad spec follows a valid tensor "ok", so the write must fail on the second tensor, leave no
// file at the path and put the case's phrase in the error.
TEST(RandomGguf, RefusesBadSpecsAndWritesNothing) {
    struct Case {
        const char* what;
        TensorSpec spec;
        const char* in_error;
    };
    // Limits exercised: one to four dims with every extent positive, Q8_0 rows in whole 32-element
    // blocks (30 is not), float-like types only, names nonempty and shorter than GGML_MAX_NAME so
    // the terminator fits, and fixed indices in [0, elements), where 8 is past the end of a 4×2
    // tensor.
    const std::vector<Case> cases = {
        {"no shape", {"t", GGML_TYPE_F32, {}}, "t: bad shape"},
        {"five dims", {"t", GGML_TYPE_F32, {1, 1, 1, 1, 1}}, "t: bad shape"},
        {"zero extent", {"t", GGML_TYPE_F32, {4, 0}}, "t: bad shape"},
        {"row not whole blocks", {"t", GGML_TYPE_Q8_0, {30, 2}}, "multiple of q8_0"},
        {"integer type", {"t", GGML_TYPE_I32, {4}}, "type not supported"},
        {"needs an importance matrix", {"t", GGML_TYPE_IQ2_XXS, {256}}, "type not supported"},
        {"no name", {"", GGML_TYPE_F32, {4}}, "bad tensor name"},
        {"name too long", {std::string(GGML_MAX_NAME, 'n'), GGML_TYPE_F32, {4}}, "bad tensor name"},
        {"fixed past the end",
         {"t", GGML_TYPE_F32, {4, 2}, 0.03f, 0.0f, {{8, 1.0f}}},
         "fixed element 8 outside"},
        {"fixed below zero",
         {"t", GGML_TYPE_F32, {4}, 0.03f, 0.0f, {{-1, 1.0f}}},
         "fixed element -1 outside"},
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RandomGguf m;
        m.tensors.push_back({"ok", GGML_TYPE_F32, {4}});
        m.tensors.push_back(c.spec);
        std::string error;
        const std::string path = dir.file("bad.gguf");
        EXPECT_FALSE(m.write(path, 1, &error));
        EXPECT_NE(error.find(c.in_error), std::string::npos) << error;
        // A refused write leaves nothing behind, not even a partial file.
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    // Duplicate names are caught across tensors even when their types differ.
    RandomGguf twice;
    twice.tensors = {{"same", GGML_TYPE_F32, {4}}, {"same", GGML_TYPE_F16, {4}}};
    std::string error;
    EXPECT_FALSE(twice.write(dir.file("twice.gguf"), 1, &error));
    EXPECT_NE(error.find("duplicate tensor name same"), std::string::npos) << error;
}

// copy_keys takes every key of another GGUF, arrays included, but none of its tensors, and keys
// set afterwards add to the copy.
TEST(RandomGguf, CopiesTheKeysOfAnotherFile) {
    test::TempDir dir;
    const std::string source = test::GgufBuilder()
                                   .str("general.architecture", "demo")
                                   .i32_array("demo.list", {3, -1})
                                   .tensor("tiny", GGML_TYPE_F32, {2})
                                   .write(dir.file("tiny.gguf"));
    RandomGguf m;
    std::string error;
    ASSERT_TRUE(m.copy_keys(source, &error)) << error;
    gguf_set_val_u32(m.keys(), "demo.extra", 5);
    m.tensors.push_back({"big", GGML_TYPE_F32, {8, 8}});
    ASSERT_TRUE(m.write(dir.file("big.gguf"), 1, &error)) << error;
    GgufFile f(dir.file("big.gguf"));
    ASSERT_NE(f.g, nullptr);
    EXPECT_STREQ(gguf_get_val_str(f.g, gguf_find_key(f.g, "general.architecture")), "demo");
    const int64_t list = gguf_find_key(f.g, "demo.list");
    ASSERT_GE(list, 0);
    EXPECT_EQ(gguf_get_arr_n(f.g, list), 2u);
    EXPECT_GE(gguf_find_key(f.g, "demo.extra"), 0);
    EXPECT_EQ(gguf_find_tensor(f.g, "tiny"), -1);  // keys only

    // A missing source fails with its path in the error.
    EXPECT_FALSE(m.copy_keys(dir.file("missing.gguf"), &error));
    EXPECT_NE(error.find("missing.gguf"), std::string::npos);
}

// take_options removes --busy N and --busy-only N from argv, shrinks argc and keeps the nullptr
// terminator. It rejects a missing, zero or non-numeric count and one as large as 2000.
TEST(BenchOptions, TakesTheBusyFlagsAndLeavesTheRest) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        int busy;
        bool busy_only;
        std::vector<std::string> rest;
    };
    const std::vector<Case> cases = {
        {{"--quick"}, true, 0, false, {"--quick"}},
        {{"--busy", "8", "--quick"}, true, 8, false, {"--quick"}},
        {{"m.gguf", "--busy-only", "2", "s.s16", "3"}, true, 2, true, {"m.gguf", "s.s16", "3"}},
        {{"--busy"}, false, 0, false, {}},
        {{"--busy", "0"}, false, 0, false, {}},
        {{"--busy", "4x"}, false, 0, false, {}},
        {{"--busy-only", "2000"}, false, 0, false, {}},
    };
    for (const Case& c : cases) {
        // argv is rebuilt over writable strings with the program name first and a trailing
        // nullptr, as main receives it, because take_options edits it in place.
        std::vector<std::string> storage = {"bench"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& s : storage) argv.push_back(s.data());
        argv.push_back(nullptr);
        int argc = static_cast<int>(storage.size());
        Options opt;
        SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
        ASSERT_EQ(take_options(argc, argv.data(), opt), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(opt.busy, c.busy);
        EXPECT_EQ(opt.busy_only, c.busy_only);
        // argc comes back reduced, so the surviving arguments are argv[1..argc).
        std::vector<std::string> rest(argv.begin() + 1, argv.begin() + argc);
        EXPECT_EQ(rest, c.rest);
        EXPECT_EQ(argv[static_cast<size_t>(argc)], nullptr);
    }
}

// getrusage with RUSAGE_CHILDREN counts only children that have been waited for, so a rise in user
// time after the scope shows the spinning child both ran and was reaped.
TEST(BusyNeighbours, SpinInAChildUntilStopped) {
    rusage before{};
    getrusage(RUSAGE_CHILDREN, &before);
    {
        BusyNeighbours n(2);
        ASSERT_TRUE(n.running());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        n.stop();
        EXPECT_FALSE(n.running());
    }
    // The child was reaped, and it did burn CPU while it ran.
    rusage after{};
    getrusage(RUSAGE_CHILDREN, &after);
    const double used =
        static_cast<double>(after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
        1e-6 * static_cast<double>(after.ru_utime.tv_usec - before.ru_utime.tv_usec);
    EXPECT_GT(used, 0.01);
    // A count of zero starts no child.
    EXPECT_FALSE(BusyNeighbours(0).running());
}

// run_phases calls the body once per mode, quiet and then busy N. Besides each tagged figure it
// prints the busy/quiet ratio of figures with the same label: 3.5 / 2.0 gives 1.750.
TEST(Phases, QuietThenBusyWithTheSameFiguresSideBySide) {
    Options opt;
    opt.busy = 1;
    std::vector<std::string> modes;
    testing::internal::CaptureStdout();
    const bool ok = run_phases(opt, std::vector<int>{}, [&](Phase& p) {
        modes.push_back(p.mode());
        p.figure("work", p.busy() ? 3.5 : 2.0, "ms");
        p.ratio("work / nothing", 0.5);
        return true;
    });
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok);
    EXPECT_EQ(modes, (std::vector<std::string>{"quiet", "busy 1"}));
    EXPECT_NE(out.find("work [quiet]: 2 ms\n"), std::string::npos) << out;
    EXPECT_NE(out.find("work [busy 1]: 3.500 ms\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ratio work / nothing [busy 1]: 0.5\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ratio work busy/quiet: 1.750\n"), std::string::npos) << out;

    // A failing phase stops the run.
    int calls = 0;
    // The body returns false on its first call (1 > 5 is false), so run_phases reports failure
    // after one call.
    opt.busy_only = true;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(run_phases(opt, std::vector<int>{}, [&](Phase&) { return ++calls > 5; }));
    // The output is captured only to keep it out of the test log.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(calls, 1);
}

// Both ceilings must report positive GFLOPS and leave the OpenBLAS thread count as it was, and a
// zero dimension yields 0.
TEST(Ceilings, MeasureAndLeaveOpenBlasThreadsAsTheyWere) {
    const int threads = openblas_get_num_threads();
    EXPECT_GT(sgemm_gflops(2, {64, 64, 64}, 0.02), 0.0);
    EXPECT_GT(sgemv_gflops(2, {256, 256}, 0.02), 0.0);
    EXPECT_EQ(openblas_get_num_threads(), threads);
    EXPECT_EQ(sgemm_gflops(1, {0, 64, 64}, 0.02), 0.0);
}

// Skipped where the peak cannot be reset. Touching 96 MiB must raise the peak by at least 80 MiB,
// and after unmapping and a reset the peak must fall back below that mark.
TEST(Memory, PeakFollowsTouchedMemoryAndCanStartOver) {
    if (!reset_peak_rss()) GTEST_SKIP() << "this system does not allow resetting the peak";
    const int64_t start = peak_rss_bytes();  // about the current size now
    ASSERT_GT(start, 0);
    // mmap, not the heap: memory a sanitizer keeps in quarantine would stay resident.
    const size_t size = size_t{96} << 20;
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    // Writing every byte makes each page resident, and mapping alone would not raise the peak.
    std::memset(block, 1, size);
    EXPECT_GE(peak_rss_bytes(), start + (int64_t{80} << 20));
    munmap(block, size);
    ASSERT_TRUE(reset_peak_rss());
    EXPECT_LT(peak_rss_bytes(), start + (int64_t{80} << 20));
}

}  // namespace
}  // namespace talvo::bench
