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

// Random weights large enough that the heads emit tokens.
TinyParakeet emitting_model(const std::string& head) {
    TinyParakeet m;
    m.head = head;
    m.d_model = 16;
    m.d_ff = 32;
    m.pred_hidden = 8;
    m.joint_hidden = 8;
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

talvo_model* load_emitting(const char* head, const TempDir& dir) {
    talvo_model* model = nullptr;
    EXPECT_EQ(talvo_model_load_file(emitting_model(head).write(dir.file("m.gguf")).c_str(), nullptr,
                                    &model),
              TALVO_STATUS_OK);
    return model;
}

// Ids, times and confidences (bit for bit) of two token lists.
template <typename Token>
void expect_same_tokens(const std::vector<Token>& a, const std::vector<Token>& b) {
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

// A batch on several threads decodes its items side by side, each on one
// thread with step graphs of its own; every item's entries are those of the
// same batch decoded item by item on one thread. The extra graphs stay with
// the session for the next batch.
TEST(ParakeetDecoderThreads, BatchItemsDecodeSideBySideAsOneByOne) {
    const ArchDescriptor* table = find_arch_ops("parakeet");
    ASSERT_NE(table, nullptr);
    for (const char* head : {"tdt", "rnnt"}) {
        SCOPED_TRACE(head);
        TempDir dir;
        talvo_model* model = load_emitting(head, dir);
        ASSERT_NE(model, nullptr);
        // More items than threads, of different lengths.
        std::vector<std::vector<float>> audio;
        std::vector<const float*> ptrs;
        std::vector<int> counts;
        for (int n : {24000, 9600, 16000, 30400, 12800}) {
            audio.push_back(pcm_noise(n, static_cast<uint32_t>(n)));
            ptrs.push_back(audio.back().data());
            counts.push_back(n);
        }
        auto batch = [&](talvo_session* s) {
            EXPECT_EQ(table->run_batch(s, ptrs.data(), counts.data(), 5, nullptr), TALVO_STATUS_OK);
            return static_cast<ParakeetSession*>(s)->batch_results;
        };
        talvo_session* one = open_session(model, 1);
        talvo_session* three = open_session(model, 3);
        ASSERT_NE(one, nullptr);
        ASSERT_NE(three, nullptr);
        const std::vector<BatchResult> want = batch(one);
        const std::vector<BatchResult> got = batch(three);
        ASSERT_EQ(want.size(), 5u);
        ASSERT_EQ(got.size(), 5u);
        size_t emitted = 0;
        for (size_t k = 0; k < 5; ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(got[k].status, TALVO_STATUS_OK);
            emitted += want[k].tokens.size();
            expect_same_tokens(want[k].tokens, got[k].tokens);
            EXPECT_EQ(want[k].text, got[k].text);
        }
        EXPECT_GE(emitted, 10u) << "the model should emit tokens";

        auto& extra = static_cast<ParakeetSession*>(three)->batch_decoder_graphs;
        ASSERT_EQ(extra.size(), 2u);
        std::vector<const PredictorGraph*> kept;
        for (const DecoderGraphs& g : extra) {
            ASSERT_NE(g.pg, nullptr);
            kept.push_back(g.pg.get());
        }
        batch(three);
        for (size_t w = 0; w < extra.size(); ++w) EXPECT_EQ(extra[w].pg.get(), kept[w]) << w;
        EXPECT_TRUE(static_cast<ParakeetSession*>(one)->batch_decoder_graphs.empty());
        talvo_session_free(one);
        talvo_session_free(three);
        talvo_model_free(model);
    }
}

}  // namespace
}  // namespace talvo::parakeet
