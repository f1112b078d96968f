// The shared batched tail on a random two-layer decoder: ragged prompts with
// audio rows (and garbage in the padding) decode to the tokens a single
// sequence's prefill gives token by token; the prefill body's logits are each
// sequence's single prefill; a failed compute leaves the outcomes; the
// builders' shape rule.
#include "graph/causal_lm_batch_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "graph/ops.h"
#include "session.h"
#include "support/causal_lm_reference.h"
#include "support/compute_fault.h"
#include "support/graph_harness.h"

namespace talvo::causal_lm {
namespace {

using test::GraphHarness;

// Checks the batched decode tail of graph/causal_lm_batch_graph against single-sequence references
// on a small random decoder with a 24-entry vocabulary. Decoder holds two random layers with a
// tied embedding and head. Its single_prefill runs one unbatched causal prefill and returns the
// last row's logits, and rows_of builds that prefill's input rows from ids, audio rows and
// generated tokens. tail_over wires the decoder's batched prefill and step bodies into a
// BatchedTail over a caller's cache and session. run_batched_tail is then compared to greedy
// argmax over repeated single prefills, to its own prefill logits, and to its behaviour under
// injected compute failures.
constexpr int64_t kV = 24;

// Random, but fixed by the harness seed 4242, so every test sees the same weights.
struct Decoder {
    GraphHarness h;
    test::RandomCausalLmLayer l0, l1;
    ggml_tensor* embd;
    ggml_tensor* norm;
    DecoderView view;
    std::vector<float> embd_host;

    Decoder()
        : h(4242u, 1),
          l0(h, {}, GGML_TYPE_F32, true, false),
          l1(h, {}, GGML_TYPE_F32, true, false),
          embd(h.random(GGML_TYPE_F32, {16, kV}, 1.0f)),
          norm(h.random(GGML_TYPE_F32, {16}, 0.1f)) {
        l0.load(h);
        l1.load(h);
        embd_host = h.read(embd);
        std::vector<float> n = h.read(norm);
        // Shifted by 1 so the norm weights sit near one.
        for (float& v : n) v += 1.0f;
        h.write(norm, n);
        // Tied: the same table embeds tokens and produces logits.
        view.token_embd = view.head = embd;
        view.output_norm = norm;
        view.layers = {l0.w, l1.w};
        view.attn = test::attn_params({});
    }

    // Logits after the last of `rows` ([16, T] input rows), one sequence.
    std::vector<float> single_prefill(const std::vector<float>& rows) {
        // rows holds T rows of 16 floats each.
        const int32_t T = static_cast<int32_t>(rows.size() / 16);
        KvCache kv;
        // Each call gets a fresh single-sequence cache of 64 positions, freed before returning.
        EXPECT_TRUE(kv_init(kv, h.backend(), 64, 4, 2, 2, 0));
        ggml_tensor* x = h.tensor(GGML_TYPE_F32, {16, T}, rows);
        std::vector<int64_t> pos(static_cast<size_t>(T));
        for (int32_t i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
        ggml_tensor* p = h.ints(GGML_TYPE_I32, {T}, pos);
        std::vector<ggml_fp16_t> m16(static_cast<size_t>(T) * T);
        // prefill_mask writes a causal T×T mask in fp16; it is widened to float for h.tensor,
        // which stores it as F16.
        prefill_mask(m16.data(), T, T, 0);
        std::vector<float> m(m16.size());
        for (size_t i = 0; i < m.size(); ++i) m[i] = ggml_fp16_to_fp32(m16[i]);
        ggml_tensor* mask = h.tensor(GGML_TYPE_F16, {T, T}, m);
        const std::vector<float> out = h.run1([&](ggml_context* ctx, ggml_cgraph* gf) {
            ggml_tensor* y = x;
            for (int32_t il = 0; il < 2; ++il) {
                // kPrefillLastRow on the second layer keeps only the last row, so the result is kV
                // logits for the final token.
                y = block_prefill(ctx, gf, y, view.layers[static_cast<size_t>(il)], view.attn, kv,
                                  il, T, mask, p, kPrefillFlash | (il == 1 ? kPrefillLastRow : 0));
            }
            y = ggml_mul(ctx, ggml_rms_norm(ctx, y, view.norm_eps), norm);
            return ggml_mul_mat(ctx, embd, y);
        });
        kv_free(kv);
        return out;
    }

    std::vector<float> rows_of(const PrefillSequence& s, const std::vector<int32_t>& generated) {
        std::vector<float> rows;
        std::vector<int32_t> ids = s.ids;
        ids.insert(ids.end(), generated.begin(), generated.end());
        for (size_t t = 0; t < ids.size(); ++t) {
            // Positions inside the audio span take the caller's audio rows, and their ids are
            // never embedded.
            const bool audio = static_cast<int32_t>(t) >= s.audio_at &&
                               static_cast<int32_t>(t) < s.audio_at + s.n_audio;
            const float* src = audio ? s.audio + (t - s.audio_at) * 16
                                     : embd_host.data() + static_cast<size_t>(ids[t]) * 16;
            rows.insert(rows.end(), src, src + 16);
        }
        return rows;
    }
};

// The shared tail over the decoder's bodies and a batched cache of 32 rows.
BatchedTail tail_over(Decoder& dec, KvCache& kv, talvo_session& session,
                      const std::vector<ggml_backend_t>& backends, int32_t budget) {
    BatchedTail tail;
    tail.session = &session;
    tail.backends = &backends;
    // The builders capture dec and kv by reference, so both must outlive the returned tail.
    tail.build_prefill = [&dec, &kv](ggml_context* ctx, int32_t T, int32_t n) {
        return batched_prefill_body(ctx, dec.view, kv, T, n, 4096);
    };
    tail.build_step = [&dec, &kv](ggml_context* ctx, int32_t n_kv, int32_t n) {
        return batched_step_body(ctx, dec.view, kv, n_kv, n, 4096);
    };
    tail.prefill_graph_size = tail.step_graph_size = 4096;
    tail.hidden = 16;
    // argmax never returns -1, so no sequence stops on end of text and each active one runs to the
    // budget.
    tail.eos = -1;
    tail.budget = budget;
    // Matches the 32 positions these tests give kv_init_batched.
    tail.n_kv = 32;
    return tail;
}

std::vector<float> uniform(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

TEST(CausalLmBatchGraph, RaggedPromptsDecodeAsSingleSequencesTokenByToken) {
    Decoder dec;
    const std::vector<float> audio0 = uniform(2 * 16, 1), audio2 = uniform(3 * 16, 2);
    std::vector<PrefillSequence> seqs(4);
    // seqs[0] has two audio rows (audio0 is 2×16) and seqs[3] has three; seqs[2] is inactive and
    // must end with no tokens and stop_reason 0.
    seqs[0] = {true, {3, 0, 0, 7, 9}, audio0.data(), 2, 1};
    seqs[1] = {true, {5, 11, 2}, nullptr, 0, 0};
    seqs[2] = {false, {}, nullptr, 0, 0};  // an empty member
    seqs[3] = {true, {1, 4, 0, 0, 0, 8, 6}, audio2.data(), 3, 2};
    const int32_t budget = 6;

    // Reference: each step is the argmax of a single prefill over everything so far.
    std::vector<std::vector<int32_t>> want(seqs.size());
    for (size_t i = 0; i < seqs.size(); ++i) {
        if (!seqs[i].active) continue;
        while (static_cast<int32_t>(want[i].size()) < budget) {
            const std::vector<float> logits = dec.single_prefill(dec.rows_of(seqs[i], want[i]));
            std::vector<float> sorted = logits;
            std::sort(sorted.rbegin(), sorted.rend());
            // A top-two gap above 1e-3 keeps the argmax from flipping on float differences between
            // the batched and single paths.
            ASSERT_GT(sorted[0] - sorted[1], 1e-3f) << "sequence " << i << ": no clear argmax";
            want[i].push_back(argmax_first(logits.data(), static_cast<int64_t>(logits.size())));
        }
    }

    for (const bool garbage : {false, true}) {
        talvo_session session;
        session.n_threads = 1;
        KvCache kv;
        ASSERT_TRUE(kv_init_batched(kv, dec.h.backend(), 32, 4, 2, 2, 4, 0));
        const std::vector<ggml_backend_t> backends = {dec.h.backend()};
        BatchedTail tail = tail_over(dec, kv, session, backends, budget);
        if (garbage) {
            // Padding and inactive rows hold other ids and audio rows.
            tail.place_audio = [&](PrefillPack& p) {
                std::mt19937 rng(9);
                for (int32_t l = 0; l < p.n; ++l) {
                    const size_t len = seqs[static_cast<size_t>(l)].ids.size();
                    for (int32_t t = static_cast<int32_t>(len); t < p.T; ++t) {
                        const size_t cell = static_cast<size_t>(l) * p.T + t;
                        p.ids[cell] = static_cast<int32_t>(rng() % kV);
                        p.keep[cell] = (t % 2) ? 0.0f : 1.0f;
                        for (size_t e = 0; e < 16; ++e) p.audio_rows[cell * 16 + e] = 5.0f;
                    }
                }
            };
        }
        std::vector<BatchedOutcome> outcomes(seqs.size());
        BatchedTailStats stats;
        ASSERT_EQ(run_batched_tail(tail, seqs, outcomes, &stats), TALVO_STATUS_OK);
        // The prefill gives the first token and each step one more, so 6 tokens take 5 steps.
        EXPECT_EQ(stats.steps, budget - 1);
        for (size_t i = 0; i < seqs.size(); ++i) {
            EXPECT_EQ(outcomes[i].tokens, want[i]) << "sequence " << i << " garbage " << garbage;
            // Active sequences end with stop reason 1 after the budget; the inactive one stays at
            // 0.
            EXPECT_EQ(outcomes[i].stop_reason, seqs[i].active ? 1 : 0) << i;
        }
        kv_free(kv);
    }
}

TEST(CausalLmBatchGraph, AFailedComputeReturns8WithTheOutcomesUntouched) {
    Decoder dec;
    const std::vector<float> audio0 = uniform(2 * 16, 1);
    std::vector<PrefillSequence> seqs(3);
    seqs[0] = {true, {3, 0, 0, 7, 9}, audio0.data(), 2, 1};
    seqs[1] = {false, {}, nullptr, 0, 0};
    seqs[2] = {true, {5, 11, 2}, nullptr, 0, 0};
    // The tail asks once before the prefill and once before each step: the
    // prefill, the first step and the third fail.
    for (const int at : {1, 2, 4}) {
        talvo_session session;
        session.n_threads = 1;
        KvCache kv;
        ASSERT_TRUE(kv_init_batched(kv, dec.h.backend(), 32, 4, 2, 2, 3, 0));
        const std::vector<ggml_backend_t> backends = {dec.h.backend()};
        const BatchedTail tail = tail_over(dec, kv, session, backends, 6);
        std::vector<BatchedOutcome> outcomes(seqs.size());
        for (size_t i = 0; i < outcomes.size(); ++i) {
            // Sentinel outcomes are tokens 20 + i and stop reason 9, with steps -7, so any write
            // by a failing tail would show.
            outcomes[i].encoded = seqs[i].active;
            outcomes[i].tokens = {static_cast<int32_t>(20 + i)};
            outcomes[i].stop_reason = 9;
        }
        BatchedTailStats stats;
        stats.steps = -7;
        {
            // Fails the compute on ask number at; calls equal to at shows that nothing is asked
            // after the failure.
            test::ComputeFailAt fail(&session, backends, at);
            EXPECT_EQ(run_batched_tail(tail, seqs, outcomes, &stats), TALVO_STATUS_BACKEND_ERROR)
                << "after ask " << at;
            EXPECT_EQ(fail.calls(), at);
            EXPECT_TRUE(fail.failed());
        }
        for (size_t i = 0; i < outcomes.size(); ++i) {
            EXPECT_EQ(outcomes[i].tokens, std::vector<int32_t>{static_cast<int32_t>(20 + i)})
                << "after ask " << at;
            EXPECT_EQ(outcomes[i].stop_reason, 9);
        }
        // The stats are untouched too.
        EXPECT_EQ(stats.steps, -7);
        kv_free(kv);
    }
}

TEST(CausalLmBatchGraph, PrefillLogitsAreEachSequencesSinglePrefill) {
    Decoder dec;
    const std::vector<float> audio = uniform(2 * 16, 3);
    std::vector<PrefillSequence> seqs(2);
    seqs[0] = {true, {3, 0, 0, 7}, audio.data(), 2, 1};
    seqs[1] = {true, {5, 11}, nullptr, 0, 0};
    PrefillPack pack;
    ASSERT_TRUE(pack_prefill(seqs, 4, 16, pack));
    KvCache kv;
    ASSERT_TRUE(kv_init_batched(kv, dec.h.backend(), 8, 4, 2, 2, 2, 0));
    BatchedPrefillGraph g;
    const std::vector<std::vector<float>> out = dec.h.run(
        [&](ggml_context* ctx, ggml_cgraph*) {
            // Built for T 4 and 2 sequences, so seqs[1], with only two ids, is padded.
            g = batched_prefill_body(ctx, dec.view, kv, 4, 2, 4096);
            return std::vector<ggml_tensor*>{g.logits};
        },
        [&] { upload_prefill_pack(g, pack); });
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), static_cast<size_t>(2 * kV));
    for (size_t i = 0; i < seqs.size(); ++i) {
        const std::vector<float> want = dec.single_prefill(dec.rows_of(seqs[i], {}));
        // Logits come back as kV values per sequence, in sequence order.
        const std::vector<float> got(out[0].begin() + i * kV, out[0].begin() + (i + 1) * kV);
        EXPECT_TRUE(test::all_close(got, want, test::Tol::F32)) << "sequence " << i;
    }
    kv_free(kv);
}

TEST(CausalLmBatchGraph, ShapeRuleOfTheBuilders) {
    GraphHarness h;
    KvCache kv;
    EXPECT_FALSE(batched_shape_ok(kv, 8, 2, true));  // no cache
    ASSERT_TRUE(kv_init_batched(kv, h.backend(), 16, 4, 2, 1, 2, 1));
    // Only the exact shape with the flag set passes; one position more, zero positions, a third
    // sequence or the flag cleared are each refused.
    EXPECT_TRUE(batched_shape_ok(kv, 16, 2, true));
    EXPECT_FALSE(batched_shape_ok(kv, 16, 2, false));
    EXPECT_FALSE(batched_shape_ok(kv, 17, 2, true));
    EXPECT_FALSE(batched_shape_ok(kv, 8, 3, true));
    EXPECT_FALSE(batched_shape_ok(kv, 0, 2, true));
    kv_free(kv);
    // A freed cache is refused just like an unallocated one.
    EXPECT_FALSE(batched_shape_ok(kv, 8, 2, true));  // freed
}

}  // namespace
}  // namespace talvo::causal_lm
