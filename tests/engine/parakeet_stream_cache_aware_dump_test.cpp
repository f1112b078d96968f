// Debug dumps of cache-aware streaming. TALVO_DUMP_DIR is latched per
// process, so this runs in its own executable. With dumps on, chunks use the
// attention-input caches and never keep a graph between chunks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/parakeet/model.h"
#include "arch/parakeet/stream.h"
#include "dump.h"
#include "ggml-backend.h"
#include "support/dump_dir.h"
#include "support/parakeet_fixtures.h"
#include "support/temp_dir.h"
#include "support/tiny_parakeet.h"
#include "talvo.h"

namespace {

namespace fs = std::filesystem;
using talvo::test::LoadedParakeet;

const auto* const g_env = talvo::test::enable_dumps("dumps");

bool all_zero(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    for (float x : v) {
        if (x != 0.0f) return false;
    }
    return true;
}

TEST(ParakeetStreamCacheAwareDump, ChunksWriteTheirInputsCachesAndOutputs) {
    ASSERT_TRUE(talvo::dump_enabled());
    talvo::test::TinyParakeet m;
    m.head = "rnnt";
    m.style = "chunked_limited";
    m.n_layers = 3;  // dump layers 0, 1 and 2
    m.att_left = 4;
    m.att_right = 1;
    m.conv_left = 2;
    m.conv_right = 0;
    LoadedParakeet lp;
    ASSERT_NO_FATAL_FAILURE(
        talvo::test::load_parakeet_session(m, talvo::test::dump_temp_dir(), lp));
    talvo_stream_params sp;
    ASSERT_EQ(talvo::parakeet::stream_begin(lp.session, nullptr, &sp), TALVO_STATUS_OK);
    // 51 mel frames: the first chunk (16 frames) and two later ones (9 + 16).
    const std::vector<float> pcm = talvo::test::pcm_noise(8000);
    testing::internal::CaptureStderr();
    ASSERT_EQ(talvo::parakeet::stream_feed(lp.session, pcm.data(), 8000, nullptr), TALVO_STATUS_OK);
    testing::internal::GetCapturedStderr();
    const talvo::parakeet::StreamState& st = lp.pk().streaming;
    ASSERT_EQ(st.chunk_counter, 3);
    EXPECT_FALSE(st.cached.valid);

    EXPECT_EQ(talvo::test::read_dump("stream.chunk.0.mel_in").size(), 16u * 16u);
    EXPECT_EQ(talvo::test::read_dump("stream.chunk.2.mel_in").size(), 16u * 25u);
    EXPECT_EQ(talvo::test::read_dump("stream.chunk.0.enc_out").size(), 3u * 8u);
    EXPECT_EQ(talvo::test::read_dump("stream.chunk.2.enc_out").size(), 2u * 8u);
    for (int i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(talvo::test::read_dump("stream.chunk.1.cache_lc_in_" + n).size(), 8u * 4u) << i;
        EXPECT_EQ(talvo::test::read_dump("stream.chunk.1.cache_lt_in_" + n).size(), 2u * 8u) << i;
        EXPECT_EQ(talvo::test::read_dump("stream.chunk.1.cache_lc_out_" + n).size(), 8u * 4u) << i;
        EXPECT_EQ(talvo::test::read_dump("stream.chunk.1.cache_lt_out_" + n).size(), 2u * 8u) << i;
    }
    EXPECT_TRUE(talvo::test::read_dump("stream.chunk.1.cache_lc_in_3").empty());
    // The chunk's cache output is the next chunk's input.
    EXPECT_EQ(talvo::test::read_dump("stream.chunk.1.cache_lc_out_1"),
              talvo::test::read_dump("stream.chunk.2.cache_lc_in_1"));
    EXPECT_EQ(talvo::test::read_dump("stream.chunk.0.channel_len"), std::vector<float>{3.0f});
    EXPECT_EQ(talvo::test::read_dump("stream.chunk.1.channel_len"), std::vector<float>{4.0f});

    // Attention-input caches in use; key and value caches untouched.
    EXPECT_FALSE(all_zero(st.caches.last_channel[0]));
    EXPECT_TRUE(all_zero(st.caches.last_k[0]));
    EXPECT_TRUE(all_zero(st.caches.last_v[0]));
}

}  // namespace
