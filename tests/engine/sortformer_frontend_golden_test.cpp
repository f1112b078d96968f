// The diarizer's log-mel front end, as its loader builds it, against independent
// numpy goldens (scripts/make_sortformer_goldens.py): 128 bands, per-band
// normalisation and the frame count rounded up, once for a whole number of
// hops (where rounding up gives one frame fewer) and once for a remainder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "arch/sortformer/sortformer.h"
#include "support/raw_file.h"
#include "support/temp_dir.h"
#include "support/tiny_ecapa.h"
#include "support/tiny_sortformer.h"

namespace {

TEST(SortformerFrontendGolden, MatchesNumpy) {
    talvo::test::TempDir dir;
    talvo::test::TinySortformer fx;
    fx.n_mels = 128;
    fx.window = "hann_periodic";  // the diarizer keeps its symmetric window anyway
    talvo_status st = TALVO_STATUS_OK;
    const talvo::test::ModelPtr model =
        talvo::test::load_model_file(fx.write(dir.file("m.gguf")), &st);
    ASSERT_EQ(st, TALVO_STATUS_OK);
    const auto& m = *static_cast<const talvo::sortformer::SortformerModel*>(model.get());
    ASSERT_NE(m.frontend, nullptr);

    const std::vector<float> pcm =
        talvo::test::read_f32_golden("sortformer/frontend_input.f32", 8111);
    struct Case {
        size_t samples;
        int32_t frames;
    };
    for (const Case c : {Case{8000, 50}, Case{8111, 51}}) {
        SCOPED_TRACE(c.samples);
        const std::vector<float> want = talvo::test::read_f32_golden(
            "sortformer/frontend_" + std::to_string(c.samples) + ".f32", size_t{128} * c.frames);
        std::vector<float> got;
        int32_t mels = 0, frames = 0;
        ASSERT_EQ(m.frontend->compute(pcm.data(), c.samples, got, mels, frames, 2, 0),
                  TALVO_STATUS_OK);
        EXPECT_EQ(mels, 128);
        ASSERT_EQ(frames, c.frames);
        ASSERT_EQ(got.size(), want.size());
        float worst = 0.0f;
        for (size_t i = 0; i < got.size(); ++i) {
            worst = std::max(worst, std::fabs(got[i] - want[i]));
        }
        EXPECT_LT(worst, 1e-5f);
    }
}

}  // namespace
