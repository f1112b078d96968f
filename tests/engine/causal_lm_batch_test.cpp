/*
 * Checks the host-side helpers of batched causal language model decoding on small hand-built
 * inputs: packing ragged prompts with inlined audio rows into fixed T-slot buffers, reusing or
 * rebuilding a batched key/value cache by shape, and turning per-sequence outcomes into session
 * result records. Every output is compared with values worked out by hand.
 */
#include "graph/causal_lm_batch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ggml-cpu.h"

namespace {

namespace lm = talvo::causal_lm;

TEST(CausalLmBatch, PacksRaggedPrompts) {
    // Three prompts: 5 ids with 2 audio rows at 1, 3 ids without audio, and an
    // inactive one; T 6, G 2.
    const std::vector<float> audio0 = {1, 2, 3, 4};
    std::vector<lm::PrefillSequence> seqs(3);
    // The fields follow this order: active, ids, audio, audio row count, first audio slot. seqs[2]
    // is left inactive, so its ids never reach the pack.
    seqs[0] = {true, {7, 0, 0, 8, 9}, audio0.data(), 2, 1};
    seqs[1] = {true, {5, 6, 4}, nullptr, 0, 0};
    seqs[2].ids = {3, 3};
    lm::PrefillPack p;
    ASSERT_TRUE(lm::pack_prefill(seqs, 6, 2, p));
    // Each sequence gets T = 6 slots, padded with id 0.
    EXPECT_EQ(p.ids, (std::vector<int32_t>{7, 0, 0, 8, 9, 0, 5, 6, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // keep is 0 only at sequence 0's audio slots, 1 and 2.
    EXPECT_EQ(p.keep, (std::vector<float>{1, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
    std::vector<float> rows(36, 0.0f);
    // Each slot holds G = 2 floats, so 18 slots give 36; slot 1 starts at float 2, so the two
    // audio rows fill floats 2 to 5.
    rows[2] = 1, rows[3] = 2, rows[4] = 3, rows[5] = 4;
    EXPECT_EQ(p.audio_rows, rows);
    EXPECT_EQ(p.positions,
              (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(p.rows, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5}));
    // This is the index of each final real token: 5 ids give 4, 3 ids give 2, and the inactive
    // sequence gives 0.
    EXPECT_EQ(p.last, (std::vector<int32_t>{4, 2, 0}));
    ASSERT_EQ(p.mask.size(), 36u);
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 6; ++c) EXPECT_EQ(p.mask[r * 6 + c], c <= r ? 0.0f : -INFINITY);

    // Refusals: a prompt longer than T, audio past its prompt, audio without rows.
    lm::PrefillPack untouched = p;
    seqs[1].ids.assign(7, 1);
    EXPECT_FALSE(lm::pack_prefill(seqs, 6, 2, p));
    seqs[1].ids = {1};
    // Two rows starting at slot 4 need slots 4 and 5, which lie past sequence 0's last id at index
    // 4.
    seqs[0].audio_at = 4;
    EXPECT_FALSE(lm::pack_prefill(seqs, 6, 2, p));
    seqs[0].audio_at = 1;
    seqs[0].audio = nullptr;
    EXPECT_FALSE(lm::pack_prefill(seqs, 6, 2, p));
    EXPECT_EQ(p.ids, untouched.ids);
}

TEST(CausalLmBatch, CacheIsReusedOnlyForTheSameShape) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    lm::KvCache c;
    // Calling again with the same arguments must keep the buffer but zero both the contents and
    // n_filled.
    ASSERT_TRUE(lm::prepare_batched_cache(c, cpu, 16, 4, 2, 1, 3, 0));
    ggml_backend_buffer_t first = c.buffer;
    std::vector<float> ones(static_cast<size_t>(ggml_nelements(c.k)), 1.0f);
    ggml_backend_tensor_set(c.k, ones.data(), 0, ones.size() * sizeof(float));
    c.n_filled = 5;
    ASSERT_TRUE(lm::prepare_batched_cache(c, cpu, 16, 4, 2, 1, 3, 0));
    EXPECT_EQ(c.buffer, first);
    EXPECT_EQ(c.n_filled, 0);
    std::vector<float> back(ones.size(), 1.0f);
    ggml_backend_tensor_get(c.k, back.data(), 0, back.size() * sizeof(float));
    EXPECT_EQ(back, std::vector<float>(ones.size(), 0.0f));

    ASSERT_TRUE(lm::prepare_batched_cache(c, cpu, 16, 4, 2, 1, 2, 0));  // another n
    EXPECT_EQ(c.n_seq, 2);
    ASSERT_TRUE(lm::prepare_batched_cache(c, cpu, 32, 4, 2, 1, 2, 0));  // another capacity
    EXPECT_EQ(c.n_ctx, 32);
    lm::kv_free(c);  // the capacity and count stay recorded, the tensors are gone
    // The recorded shape still matches, so the call must notice that the tensors were freed and
    // allocate again.
    ASSERT_TRUE(lm::prepare_batched_cache(c, cpu, 32, 4, 2, 1, 2, 0));
    EXPECT_NE(c.k, nullptr);
    lm::kv_free(c);
    ggml_backend_free(cpu);
}

TEST(CausalLmBatch, ResultRecords) {
    talvo_session s;
    std::vector<lm::BatchedOutcome> out(5);
    out[0].encoded = true;
    out[0].tokens = {4, 5, 2};  // ends with end of text (2)
    out[1].encoded = true;
    out[1].tokens = {6, 6};
    out[1].stop_reason = 1;
    out[2].status = TALVO_STATUS_AUDIO_TOO_LONG;
    out[3].encoded = true;
    out[3].tokens = {7};
    out[3].stop_reason = 2;
    out[4].status = TALVO_STATUS_INVALID_ARGUMENT;
    std::vector<std::vector<int32_t>> seen(5);
    // End-of-text id 2 is stripped before the callback. The totals 30, 60 and 90 are split over
    // the three encoded outcomes, giving 10, 20 and 30 each.
    lm::append_batched_results(&s, out, 2, 30, 60, 90,
                               [&](int i, const std::vector<int32_t>& ids, talvo::BatchResult& r) {
                                   seen[i] = ids;
                                   r.text.assign(1, 'x');
                               });
    ASSERT_EQ(s.batch_results.size(), 5u);
    EXPECT_EQ(seen[0], (std::vector<int32_t>{4, 5}));
    EXPECT_EQ(seen[1], (std::vector<int32_t>{6, 6}));
    // Stop reason 1 becomes truncated and 2 becomes repetition; outcomes that were never encoded
    // keep their own status, with no text and zero times.
    const talvo_status want[] = {TALVO_STATUS_OK, TALVO_STATUS_OUTPUT_TRUNCATED,
                                 TALVO_STATUS_AUDIO_TOO_LONG, TALVO_STATUS_OUTPUT_REPETITION,
                                 TALVO_STATUS_INVALID_ARGUMENT};
    for (int i = 0; i < 5; ++i) {
        const talvo::BatchResult& r = s.batch_results[i];
        EXPECT_EQ(r.status, want[i]) << i;
        const bool encoded = out[i].encoded;
        EXPECT_EQ(r.has_result, encoded ? 1 : 0) << i;
        EXPECT_EQ(r.text, encoded ? "x" : "") << i;
        EXPECT_EQ(r.mel_us, encoded ? 10 : 0) << i;
        EXPECT_EQ(r.encode_us, encoded ? 20 : 0) << i;
        EXPECT_EQ(r.decode_us, encoded ? 30 : 0) << i;
    }
    EXPECT_EQ(s.hit_limit, 1);
}

}  // namespace
