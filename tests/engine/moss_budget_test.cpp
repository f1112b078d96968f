// moss with the repetition guard off for the process (the switch is read
// once): a decoder that never ends runs to its budget and returns 18 with the
// truncation note; the text still goes through the transcript parser.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "arch/moss/moss.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_moss.h"

namespace talvo::moss {
namespace {

const int g_guard_off = setenv("TALVO_NO_REPETITION_GUARD", "1", 1);

TEST(MossBudget, RunsToTheBudgetAndKeepsEveryToken) {
    ASSERT_EQ(g_guard_off, 0);
    test::TinyMoss t;
    t.set_forced(test::ForcedOutput::loop({t.id("[S1]"), t.id(" Hello")}));
    test::TempDir dir;
    talvo_status st = TALVO_STATUS_OK;
    test::MossModelPtr model = test::load_moss(t.write(dir.file("m.gguf")), &st);
    ASSERT_EQ(st, TALVO_STATUS_OK);
    test::MossSessionPtr session = test::moss_session(model.get());
    ASSERT_NE(session, nullptr);
    const std::vector<float> x(6400, 0.01f);
    test::LogCapture log;
    talvo_run_params p;
    talvo_run_params_init(&p);
    p.diarize = 2;
    ASSERT_EQ(talvo_run(session.get(), x.data(), static_cast<int>(x.size()), &p),
              TALVO_STATUS_OUTPUT_TRUNCATED);
    // 50 audio tokens: max(100, 128) + 128 = 256 tokens.
    EXPECT_TRUE(log.contains("moss run: output truncated at 256 tokens", 2)) << log.dump();
    const auto& s = *static_cast<const MossSession*>(session.get());
    EXPECT_EQ(s.hit_limit, 1);
    EXPECT_EQ(s.repetition, 0);
    EXPECT_EQ(s.segments.size(), 128u);
    EXPECT_EQ(s.speaker_segments.size(), 128u);
}

}  // namespace
}  // namespace talvo::moss
