// The five audio-LLM batch runs with TALVO_NO_FLASH set when the session is
// made: every batch runs serially, equal to single runs; without it the same
// batch decodes together.
#include <gtest/gtest.h>

#include <vector>

#include "backend.h"
#include "support/audio_llm_batch.h"
#include "support/env_guard.h"

namespace talvo {
namespace {

TEST(AudioLlmBatchFlash, NoFlashSessionsRunSerially) {
    for (const test::TinyFamily& f : test::tiny_audio_llm_families()) {
        const std::vector<std::vector<float>> pcm = {test::noise_audio(f.samples, 1),
                                                     test::noise_audio(f.samples, 2)};
        {
            test::BatchRig r(f.write, DEVICE_KIND_METAL);
            ASSERT_NE(r.session, nullptr) << f.name;
            EXPECT_TRUE(test::batch_decoded_together(r, pcm)) << f.name;
        }
        test::EnvGuard no_flash("TALVO_NO_FLASH", "1");
        test::BatchRig r(f.write, DEVICE_KIND_METAL);
        ASSERT_NE(r.session, nullptr) << f.name;
        EXPECT_FALSE(test::batch_decoded_together(r, pcm)) << f.name;
    }
}

}  // namespace
}  // namespace talvo
