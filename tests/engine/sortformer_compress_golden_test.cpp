// sortformer speaker-cache compression against independent numpy goldens
// (scripts/make_sortformer_goldens.py): a few hundred random caches with
// frequent score ties, every setting of the configuration varied.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "arch/sortformer/sortformer.h"
#include "support/raw_file.h"

namespace {

namespace sf = talvo::sortformer;

// It reads the byte buffer as native-endian floats behind a forward cursor. A trailing partial
// float would be dropped.
class Reader {
public:
    explicit Reader(const std::vector<uint8_t>& bytes) : v_(bytes.size() / 4) {
        std::memcpy(v_.data(), bytes.data(), v_.size() * 4);
    }
    bool has(size_t n) const { return pos_ + n <= v_.size(); }
    // one() checks bounds through at(), but take() does not, so callers check has() first.
    float one() { return v_.at(pos_++); }
    std::vector<float> take(size_t n) {
        std::vector<float> out(v_.begin() + static_cast<std::ptrdiff_t>(pos_),
                               v_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
        pos_ += n;
        return out;
    }
    bool done() const { return pos_ == v_.size(); }

private:
    std::vector<float> v_;
    size_t pos_ = 0;
};

TEST(SortformerCompressGolden, MatchesNumpy) {
    const std::vector<uint8_t> bytes =
        talvo::test::read_file(talvo::test::test_data_path("sortformer/compress.f32"));
    ASSERT_EQ(bytes.size() % 4, 0u);
    Reader r(bytes);
    ASSERT_TRUE(r.has(1));
    // The file starts with the case count. Each case then has 11 scalars: S, c, L, sil and D, the
    // six config values, and after them the cache arrays and the expected output.
    const int cases = static_cast<int>(r.one());
    ASSERT_GE(cases, 100);
    int with_padding = 0, with_unfilled = 0;
    for (int k = 0; k < cases; ++k) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(r.has(11));
        const auto S = static_cast<int32_t>(r.one());
        const auto c = static_cast<int32_t>(r.one());
        const auto L = static_cast<int32_t>(r.one());
        const auto sil = static_cast<int32_t>(r.one());
        const auto D = static_cast<int32_t>(r.one());
        sf::StreamConfig cfg;
        cfg.spkcache_len = L;
        cfg.sil_frames_per_spk = sil;
        cfg.pred_score_threshold = r.one();
        cfg.min_pos_scores_rate = r.one();
        cfg.strong_boost_rate = r.one();
        cfg.weak_boost_rate = r.one();
        cfg.scores_boost_latest = r.one();
        cfg.max_index = static_cast<int32_t>(r.one());
        const size_t cs = static_cast<size_t>(c) * S, cd = static_cast<size_t>(c) * D;
        const size_t ls = static_cast<size_t>(L) * S, ld = static_cast<size_t>(L) * D;
        // The arrays are: input predictions c*S, embeddings c*D, the silence mean D, expected
        // predictions L*S and expected embeddings L*D.
        ASSERT_TRUE(r.has(cs + cd + D + ls + ld));
        sf::StreamState st;
        st.cache_preds = r.take(cs);
        st.cache_emb = r.take(cd);
        st.sil_mean = r.take(static_cast<size_t>(D));
        st.cache_len = c;
        const std::vector<float> want_p = r.take(ls);
        const std::vector<float> want_e = r.take(ld);

        // Compression shrinks the cache from c rows to exactly L rows and counts one compression.
        ASSERT_EQ(sf::compress_speaker_cache(st, cfg, S, D), TALVO_STATUS_OK);
        EXPECT_EQ(st.cache_len, L);
        EXPECT_EQ(st.compressions, 1);
        // Results must equal the golden floats exactly, with no tolerance.
        EXPECT_EQ(st.cache_preds, want_p);
        EXPECT_EQ(st.cache_emb, want_e);
        for (int32_t i = 0; i < L; ++i) {
            const float* row = want_e.data() + static_cast<size_t>(i) * D;
            // Rows identical to the silence mean count as padding when silence frames per speaker
            // are reserved, and as unfilled slots otherwise.
            if (std::memcmp(row, st.sil_mean.data(), static_cast<size_t>(D) * 4) == 0) {
                ++(sil > 0 ? with_padding : with_unfilled);
            }
        }
    }
    // Every float in the file must be used.
    EXPECT_TRUE(r.done());
    // The set reaches both kinds of silence-embedding slots.
    EXPECT_GT(with_padding, 0);
    EXPECT_GT(with_unfilled, 0);
}

}  // namespace
