// The transducer step graphs: they compute on one thread whatever the
// session's thread count, and a session builds them (with their backend) once
// and keeps them for every run and stream chunk until it is freed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/parakeet/decoder.h"
#include "arch/parakeet/model.h"
#include "support/parakeet_fixtures.h"
#include "support/temp_dir.h"
#include "support/tiny_parakeet.h"
#include "talvo.h"

namespace talvo::parakeet {
namespace {

using test::pcm_noise;
using test::TempDir;
using test::TinyParakeet;

// Random weights large enough that the heads emit tokens. `hidden` 16 or more
// puts the step products on ggml's tiled kernel.
TinyParakeet emitting_model(const std::string& head, int hidden = 8) {
    TinyParakeet m;
    m.head = head;
    m.d_model = 16;
    m.d_ff = 32;
    m.pred_hidden = hidden;
    m.joint_hidden = hidden;
    m.scale = 0.8f;
    m.seed = 5;
    return m;
}

talvo_session* open_session(talvo_model* model, int32_t n_threads) {
    talvo_session_params sp;
    talvo_session_params_init(&sp);
    sp.n_threads = n_threads;
    talvo_session* session = nullptr;
    EXPECT_EQ(talvo_session_init(model, &sp, &session), TALVO_STATUS_OK);
    return session;
}

talvo_model* load_emitting(const char* head, const TempDir& dir, int hidden = 8) {
    talvo_model* model = nullptr;
    EXPECT_EQ(talvo_model_load_file(emitting_model(head, hidden).write(dir.file("m.gguf")).c_str(),
                                    nullptr, &model),
              TALVO_STATUS_OK);
    return model;
}

// Ids, times and confidences (bit for bit) of two token lists.
template <typename TokenA, typename TokenB>
void expect_same_tokens(const std::vector<TokenA>& a, const std::vector<TokenB>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].id, b[i].id) << i;
        EXPECT_EQ(a[i].t0_ms, b[i].t0_ms) << i;
        EXPECT_EQ(a[i].t1_ms, b[i].t1_ms) << i;
        EXPECT_EQ(std::memcmp(&a[i].confidence, &b[i].confidence, sizeof(float)), 0) << i;
    }
}

std::vector<talvo_token> tokens_of(const talvo_session* session) {
    std::vector<talvo_token> out(static_cast<size_t>(talvo_n_tokens(session)));
    for (size_t i = 0; i < out.size(); ++i) {
        talvo_token_init(&out[i]);
        EXPECT_EQ(talvo_get_token(session, static_cast<int>(i), &out[i]), TALVO_STATUS_OK);
    }
    return out;
}

TEST(ParakeetDecoderThreads, OneAndEightThreadsGiveTheSameEntries) {
    for (const char* head : {"tdt", "rnnt"}) {
        SCOPED_TRACE(head);
        TempDir dir;
        talvo_model* model = load_emitting(head, dir);
        ASSERT_NE(model, nullptr);
        talvo_session* one = open_session(model, 1);
        talvo_session* eight = open_session(model, 8);
        ASSERT_NE(one, nullptr);
        ASSERT_NE(eight, nullptr);
        const std::vector<float> pcm = pcm_noise(24000);
        ASSERT_EQ(talvo_run(one, pcm.data(), static_cast<int>(pcm.size()), nullptr),
                  TALVO_STATUS_OK);
        ASSERT_EQ(talvo_run(eight, pcm.data(), static_cast<int>(pcm.size()), nullptr),
                  TALVO_STATUS_OK);
        const auto a = tokens_of(one);
        EXPECT_GE(a.size(), 3u) << "the model should emit tokens";
        expect_same_tokens(a, tokens_of(eight));
        EXPECT_STREQ(talvo_full_text(one), talvo_full_text(eight));
        talvo_session_free(one);
        talvo_session_free(eight);
        talvo_model_free(model);
    }
}

// The backend is made at the first decode and the same one serves later runs;
// freeing the session frees it (the sanitizer build's leak check sees it).
TEST(ParakeetDecoderSession, KeepsItsStepBackendAcrossRuns) {
    TempDir dir;
    talvo_model* model = load_emitting("tdt", dir);
    ASSERT_NE(model, nullptr);
    talvo_session* session = open_session(model, 2);
    ASSERT_NE(session, nullptr);
    auto& graphs = static_cast<ParakeetSession*>(session)->decoder_graphs;
    EXPECT_EQ(graphs.pg, nullptr);

    const std::vector<float> pcm = pcm_noise(32000);
    ASSERT_EQ(talvo_run(session, pcm.data(), 32000, nullptr), TALVO_STATUS_OK);
    ASSERT_NE(graphs.pg, nullptr);
    const PredictorGraph* first = graphs.pg.get();
    const ggml_backend_t backend = graphs.pg->backend;
    ASSERT_NE(backend, nullptr);
    const auto tokens = tokens_of(session);
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(talvo_run(session, pcm.data(), 32000, nullptr), TALVO_STATUS_OK);
        EXPECT_EQ(graphs.pg.get(), first);
        EXPECT_EQ(graphs.pg->backend, backend);
        const auto again = tokens_of(session);
        ASSERT_EQ(again.size(), tokens.size());
        for (size_t i = 0; i < tokens.size(); ++i) EXPECT_EQ(again[i].id, tokens[i].id);
    }
    talvo_session_free(session);
    talvo_model_free(model);
}

// Items decoded together, sharing every step, get what each gets alone from
// the same frames, whichever items share its steps and whenever they finish.
// Hidden sizes of 16 put the step products on ggml's tiled kernel, whose
// summation differs from its one-column path: a lone item computes two
// columns for that reason, and this test fails if it does not.
TEST(ParakeetLockstepDecode, ItemsGetWhatTheyGetAlone) {
    for (const char* head : {"tdt", "rnnt"}) {
        SCOPED_TRACE(head);
        TempDir dir;
        talvo_model* model = load_emitting(head, dir, 16);
        ASSERT_NE(model, nullptr);
        const Decoder& dec = static_cast<const ParakeetModel*>(model)->decoder;
        const int d = dec.joint.d_enc;
        const std::vector<int> lengths = {23, 5, 40, 1, 17, 31, 9, 12};
        std::vector<std::vector<float>> frames;
        std::vector<const float*> ptrs;
        for (size_t k = 0; k < lengths.size(); ++k) {
            frames.push_back(pcm_noise(lengths[k] * d, static_cast<uint32_t>(k + 11)));
            for (float& v : frames.back()) v *= 40.0f;
            ptrs.push_back(frames.back().data());
        }
        ptrs[6] = nullptr;  // a bad item fails alone
        LockstepGraphs graphs;
        for (size_t n : {lengths.size(), size_t{3}}) {
            SCOPED_TRACE(n);
            std::vector<std::vector<DecodedToken>> got(n);
            std::vector<talvo_status> statuses(n);
            ASSERT_EQ(decode_lockstep(dec, ptrs.data(), lengths.data(), static_cast<int>(n), d,
                                      graphs, got.data(), statuses.data()),
                      TALVO_STATUS_OK);
            size_t emitted = 0;
            for (size_t k = 0; k < n; ++k) {
                SCOPED_TRACE(k);
                std::vector<DecodedToken> want;
                DecoderGraphs alone;
                const talvo_status st =
                    std::string(head) == "tdt"
                        ? decode_tdt(dec, ptrs[k], lengths[k], d, 1, want, &alone)
                        : decode_rnnt(dec, ptrs[k], lengths[k], d, 1, want, &alone);
                EXPECT_EQ(statuses[k], st);
                emitted += want.size();
                ASSERT_EQ(got[k].size(), want.size());
                for (size_t i = 0; i < want.size(); ++i) {
                    EXPECT_EQ(got[k][i].token, want[i].token) << i;
                    EXPECT_EQ(got[k][i].frame, want[i].frame) << i;
                    EXPECT_EQ(got[k][i].duration, want[i].duration) << i;
                    EXPECT_EQ(
                        std::memcmp(&got[k][i].confidence, &want[i].confidence, sizeof(float)), 0)
                        << i;
                }
            }
            EXPECT_EQ(statuses[std::min<size_t>(6, n - 1)] == TALVO_STATUS_OK, n <= 6);
            EXPECT_GE(emitted, 2 * n) << "the model should emit tokens";
        }
        talvo_model_free(model);
    }
}

// A batch decodes its items in lockstep groups, the groups side by side on
// several threads: the same entries as on one thread. The step graphs of
// every thread stay with the session for the next batch.
TEST(ParakeetDecoderThreads, BatchGroupsDecodeSideBySideAsOnOneThread) {
    const ArchDescriptor* table = find_arch_ops("parakeet");
    ASSERT_NE(table, nullptr);
    for (const char* head : {"tdt", "rnnt"}) {
        SCOPED_TRACE(head);
        TempDir dir;
        talvo_model* model = load_emitting(head, dir, 16);
        ASSERT_NE(model, nullptr);
        // Two groups (more items than one group takes), of different lengths.
        std::vector<std::vector<float>> audio;
        std::vector<const float*> ptrs;
        std::vector<int> counts;
        for (int n : {24000, 9600, 16000, 30400, 12800, 4800, 20800, 8000, 27200, 14400}) {
            audio.push_back(pcm_noise(n, static_cast<uint32_t>(n)));
            ptrs.push_back(audio.back().data());
            counts.push_back(n);
        }
        const int B = static_cast<int>(audio.size());
        auto batch = [&](talvo_session* s) {
            static_cast<ParakeetSession*>(s)->batch_results.clear();
            EXPECT_EQ(table->run_batch(s, ptrs.data(), counts.data(), B, nullptr), TALVO_STATUS_OK);
            return static_cast<ParakeetSession*>(s)->batch_results;
        };
        talvo_session* one = open_session(model, 1);
        talvo_session* three = open_session(model, 3);
        ASSERT_NE(one, nullptr);
        ASSERT_NE(three, nullptr);
        const std::vector<BatchResult> want = batch(one);
        const std::vector<BatchResult> got = batch(three);
        ASSERT_EQ(want.size(), audio.size());
        ASSERT_EQ(got.size(), audio.size());
        size_t emitted = 0;
        for (size_t k = 0; k < audio.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(got[k].status, TALVO_STATUS_OK);
            emitted += want[k].tokens.size();
            expect_same_tokens(want[k].tokens, got[k].tokens);
            EXPECT_EQ(want[k].text, got[k].text);
        }
        EXPECT_GE(emitted, 20u) << "the model should emit tokens";

        EXPECT_EQ(static_cast<ParakeetSession*>(one)->batch_decoder_graphs.size(), 1u);
        const auto& kept = static_cast<ParakeetSession*>(three)->batch_decoder_graphs;
        auto graphs_of = [&]() {
            std::vector<const PredictorGraph*> out;
            for (const LockstepGraphs& g : kept) {
                for (const DecoderGraphs& w : g.by_width) out.push_back(w.pg.get());
            }
            return out;
        };
        ASSERT_EQ(kept.size(), 2u);
        const std::vector<const PredictorGraph*> first = graphs_of();
        EXPECT_NE(first[kMinStepWidth], nullptr);
        batch(three);
        EXPECT_EQ(graphs_of(), first);
        talvo_session_free(one);
        talvo_session_free(three);
        talvo_model_free(model);
    }
}

}  // namespace
}  // namespace talvo::parakeet
