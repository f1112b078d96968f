// Long-form dumps: the voice-activity scan of every block, all probabilities,
// the segment table and each segment's offline run under its own prefix. The
// dump switch is latched per process, so this runs in its own executable.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dump.h"
#include "support/dump_dir.h"
#include "support/parakeet_fixtures.h"
#include "talvo.h"

namespace {

namespace fs = std::filesystem;
using talvo::test::LoadedParakeet;

const auto* const g_env = talvo::test::enable_dumps("dumps");

TEST(ParakeetLongformDump, ScanBlocksSegmentsAndSegmentRunsAreWritten) {
    ASSERT_TRUE(talvo::dump_enabled());
    LoadedParakeet l;
    ASSERT_NO_FATAL_FAILURE(talvo::test::load_parakeet_session(
        talvo::test::constant_longform_model(10.0f), talvo::test::dump_temp_dir(), l));
    // 2.5 s: scan blocks of 32000 and 8000 samples; all speech, cut every 1 s.
    const std::vector<float> pcm = talvo::test::pcm_noise(40000);
    testing::internal::CaptureStderr();
    ASSERT_EQ(talvo_run(l.session, pcm.data(), 40000, nullptr), TALVO_STATUS_OK);
    testing::internal::GetCapturedStderr();

    const std::vector<float> segments = talvo::test::read_dump("longform.segments");
    EXPECT_EQ(segments, (std::vector<float>{0, 16000, 16000, 16000, 32000, 8000}));

    // Per block: mel, the head's stages and the kept probabilities; their
    // concatenation is "vad.prob".
    std::vector<float> joined;
    for (const char* block : {"vad.b0.", "vad.b1."}) {
        for (const char* stage : {"mel", "pre_encode", "proj", "ctx"}) {
            EXPECT_FALSE(talvo::test::read_dump(std::string(block) + stage).empty())
                << block << stage;
        }
        const std::vector<float> probs = talvo::test::read_dump(std::string(block) + "prob");
        ASSERT_FALSE(probs.empty()) << block;
        for (float p : probs) EXPECT_GT(p, 0.99f);
        joined.insert(joined.end(), probs.begin(), probs.end());
    }
    EXPECT_FALSE(fs::exists(talvo::test::dump_path() / "vad.b2.prob.f32"));
    EXPECT_EQ(talvo::test::read_dump("vad.prob"), joined);

    // Each segment's offline run dumps under "seg.<i>.".
    for (int i = 0; i < 3; ++i) {
        const std::string prefix = "seg." + std::to_string(i) + ".";
        EXPECT_FALSE(talvo::test::read_dump(prefix + "enc.mel.in").empty()) << prefix;
    }
    EXPECT_FALSE(fs::exists(talvo::test::dump_path() / "seg.3.enc.mel.in.f32"));
}

}  // namespace
