// medasr front end against the numpy golden (scripts/make_medasr_goldens.py):
// the model's window at offset 0 without padding, its stored filterbank
// transposed, the log guard, and frame-major features through a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "arch/medasr/model.h"
#include "support/raw_file.h"
#include "support/temp_dir.h"
#include "support/tiny_medasr.h"
#include "talvo.h"

namespace talvo::medasr {
namespace {

// Loads count floats from a test-data file by copying its raw bytes. A size mismatch is only a
// non-fatal failure, and the vector then holds as many whole floats as the file had, so the
// caller's later size assertion still stops the test.
std::vector<float> read_f32(const std::string& relative, size_t count) {
    const std::vector<uint8_t> bytes = test::read_file(test::test_data_path(relative));
    EXPECT_EQ(bytes.size(), count * sizeof(float)) << relative;
    std::vector<float> v(bytes.size() / sizeof(float));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
}

// Builds a tiny model whose window and filterbank come from the golden files rather than its own
// values. So any difference in features comes from the run's front end, not from the model's
// stored front-end data.
TEST(MedasrFrontend, MatchesNumpyGolden) {
    // M mel bands and 257 frequency bins. The filterbank file is read as bins*M floats, and the
    // expected features as frames*M floats.
    const size_t M = 16, bins = 257, frames = 48;
    test::TinyMedasr m;
    m.num_mels = 16;
    m.window = read_f32("medasr/window.f32", 400);
    m.filterbank = read_f32("medasr/filterbank.f32", bins * M);
    const std::vector<float> want = read_f32("medasr/features.f32", frames * M);
    const std::vector<float> pcm = read_f32("frontend/input.f32", 8000);
    // Writes the tiny model to a temporary file and opens a session on it. A null session means
    // the load failed, and the run below would be meaningless.
    test::LoadedMedasr l(m, test::TempDir().file("m.gguf"));
    ASSERT_NE(l.session, nullptr);
    ASSERT_EQ(talvo_run(l.session, pcm.data(), static_cast<int>(pcm.size()), nullptr),
              TALVO_STATUS_OK);
    // The session's mel buffer after the run is compared element by element with the golden, so
    // both must hold the same frame-major layout and count.
    const std::vector<float>& got = l.s().mel;
    ASSERT_EQ(got.size(), want.size());
    // Keeps the largest absolute difference so one bad element fails the test. The 1e-4 bound
    // allows for float rounding against the numpy reference.
    double worst = 0.0;
    for (size_t i = 0; i < got.size(); ++i)
        worst = std::max(worst, static_cast<double>(std::fabs(got[i] - want[i])));
    EXPECT_LT(worst, 1e-4);
}

}  // namespace
}  // namespace talvo::medasr
