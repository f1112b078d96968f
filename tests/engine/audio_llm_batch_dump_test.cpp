// The five audio-LLM batch runs with TALVO_DUMP_DIR set for the process: the
// first batch (before anything read the switch) decodes together; once dumps
// are on every batch runs serially, equal to single runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "backend.h"
#include "dump.h"
#include "support/audio_llm_batch.h"
#include "support/temp_dir.h"

namespace talvo {
namespace {

const test::TempDir g_dumps;
const int g_dump_dir = setenv("TALVO_DUMP_DIR", g_dumps.path().c_str(), 1);

TEST(AudioLlmBatchDumps, BatchesRunSeriallyOnceTheSwitchWasRead) {
    ASSERT_EQ(g_dump_dir, 0);
    const std::vector<test::TinyFamily> families = test::tiny_audio_llm_families();
    // Nothing has read the switch yet: the first batch decodes together.
    {
        const test::TinyFamily& f = families.front();
        test::BatchRig r(f.write, DEVICE_KIND_METAL);
        ASSERT_NE(r.session, nullptr);
        EXPECT_TRUE(test::batch_decoded_together(
            r, {test::noise_audio(f.samples, 1), test::noise_audio(f.samples, 2)}));
    }
    ASSERT_TRUE(dump_enabled());
    for (const test::TinyFamily& f : families) {
        test::BatchRig r(f.write, DEVICE_KIND_METAL);
        ASSERT_NE(r.session, nullptr) << f.name;
        EXPECT_FALSE(test::batch_decoded_together(
            r, {test::noise_audio(f.samples, 1), test::noise_audio(f.samples, 2)}))
            << f.name;
    }
}

}  // namespace
}  // namespace talvo
