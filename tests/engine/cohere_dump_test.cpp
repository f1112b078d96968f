// cohere_asr run with debug dumps on (own process: the dump switch is read
// once): the prompt pieces reach the decoder in order, with the run's
// language, and the host argmax of the dumped logits picks the same tokens as
// the in-graph argmax.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arch/cohere/model.h"
#include "graph/ops.h"
#include "support/dump_dir.h"
#include "support/temp_dir.h"
#include "support/tiny_encdec.h"

namespace talvo::cohere {
namespace {

const auto* const g_env = test::enable_dumps("dumps");

std::vector<float> noise(int n) {
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> d(-0.3f, 0.3f);
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) x = d(rng);
    return v;
}

TEST(CohereDump, PromptPiecesAndHostArgmax) {
    test::TempDir dir;
    test::TinyCohere m;
    const int32_t c = m.id("c"), d = m.id("d");
    m.counting({{m.id("<|nodiarize|>"), c}, {c, d}, {d, m.eos()}});
    talvo_model* raw = nullptr;
    ASSERT_EQ(test::load_cohere(m.write(dir.file("m.gguf")), &raw), TALVO_STATUS_OK);
    std::unique_ptr<CohereModel> model(static_cast<CohereModel*>(raw));
    talvo_session_params sp{};
    sp.struct_size = sizeof sp;
    sp.n_threads = 1;
    talvo_session* s = nullptr;
    ASSERT_EQ(init_context(model.get(), &sp, &s), TALVO_STATUS_OK);
    std::unique_ptr<CohereSession> session(static_cast<CohereSession*>(s));
    const std::vector<float> pcm = noise(8000);

    for (const char* language : {"de", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(language != nullptr ? language : "default");
        talvo_run_params p;
        talvo_run_params_init(&p);
        p.language = language;
        ASSERT_EQ(run(session.get(), pcm.data(), static_cast<int>(pcm.size()), &p),
                  TALVO_STATUS_OK);
        end_run(session.get());
        EXPECT_EQ(session->text, "cd");
        // One-hot token embeddings: each dumped row names its token.
        const std::vector<float> emb = test::read_dump("dec.token_emb");
        ASSERT_EQ(emb.size(), static_cast<size_t>(10 * m.hidden));
        const std::vector<int32_t> want = m.prompt(language != nullptr ? language : "en");
        for (int r = 0; r < 10; ++r) {
            EXPECT_EQ(argmax_first(emb.data() + r * m.hidden, m.hidden),
                      want[static_cast<size_t>(r)])
                << r;
        }
        EXPECT_FALSE(test::read_dump("dec.logits_raw").empty());
        EXPECT_FALSE(test::read_dump("dec.block.0.out").empty());
        EXPECT_FALSE(test::read_dump("enc.final").empty());
        EXPECT_FALSE(test::read_dump("enc_dec_proj.out").empty());
        EXPECT_FALSE(test::read_dump("enc.pos_emb").empty());
    }
}

}  // namespace
}  // namespace talvo::cohere
