// cohere_asr single run on tiny models whose decoder is forced: end-of-stream,
// budget, capacity and repetition stops, the prompt language, length and
// argument refusals, aborts, cache reuse, and the CPU-class per-step path
// against the GPU-class step graph.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arch/cohere/model.h"
#include "backend.h"
#include "support/device_kind_seam.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_encdec.h"

namespace talvo::cohere {
namespace {

using test::LogCapture;
using test::TempDir;
using test::TinyCohere;

// Deterministic noise, uniform in [-0.3, 0.3). The same seed gives the same samples, so runs can
// be compared exactly.
std::vector<float> noise(int n, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.3f, 0.3f);
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) x = d(rng);
    return v;
}

// 8000 samples, half a second at 16 kHz. The static vector is built once and shared by every test.
const std::vector<float>& half_second() {
    static const std::vector<float> pcm = noise(8000);
    return pcm;
}

// session is declared after model, so it is destroyed first.
struct Loaded {
    std::unique_ptr<CohereModel> model;
    std::unique_ptr<CohereSession> session;
};

Loaded open(const TinyCohere& m, const TempDir& dir, int32_t n_ctx = 0,
            const std::string& file = "m.gguf") {
    Loaded l;
    talvo_model* raw = nullptr;
    EXPECT_EQ(test::load_cohere(m.write(dir.file(file)), &raw), TALVO_STATUS_OK);
    l.model.reset(static_cast<CohereModel*>(raw));
    if (!l.model) return l;
    talvo_session_params p{};
    // The full struct size, so n_ctx is honoured; 0 leaves the session's default context.
    p.struct_size = sizeof p;
    p.n_threads = 1;
    p.n_ctx = n_ctx;
    talvo_session* s = nullptr;
    EXPECT_EQ(init_context(l.model.get(), &p, &s), TALVO_STATUS_OK);
    l.session.reset(static_cast<CohereSession*>(s));
    return l;
}

talvo_status run_once(Loaded& l, const talvo_run_params* params = nullptr,
                      const std::vector<float>& pcm = half_second()) {
    // Every run is paired with end_run before the status is returned, so the session can be run
    // again.
    const talvo_status st = run(l.session.get(), pcm.data(), static_cast<int>(pcm.size()), params);
    end_run(l.session.get());
    return st;
}

// The counting decoder over the chain of piece names, from the prompt's last piece.
TinyCohere chain(const std::vector<std::string>& pieces) {
    TinyCohere m;
    std::map<int32_t, int32_t> next;
    // The chain starts from the prompt's last piece, so the first mapping decides the first output
    // token.
    int32_t from = m.id("<|nodiarize|>");
    for (const std::string& p : pieces) {
        // The placeholder "EOS" maps to the tokenizer's end-of-stream id rather than to a piece.
        const int32_t to = p == "EOS" ? m.eos() : m.id(p);
        next[from] = to;
        from = to;
    }
    m.counting(next);
    return m;
}

TEST(CohereRun, EndOfStreamFirstLeavesTheResultEmpty) {
    TempDir dir;
    Loaded l = open(chain({"EOS"}), dir);
    ASSERT_EQ(run_once(l), TALVO_STATUS_OK);
    // End-of-stream as the first token yields no result, and the stop is not counted as a limit.
    EXPECT_EQ(l.session->has_result, 0);
    EXPECT_TRUE(l.session->text.empty());
    EXPECT_TRUE(l.session->segments.empty());
    EXPECT_EQ(l.session->hit_limit, 0);
}

TEST(CohereRun, ChainGivesItsText) {
    TempDir dir;
    Loaded l = open(chain({"\xE2\x96\x81"
                           "a",
                           "\xE2\x96\x81"
                           "b",
                           "c", "EOS"}),
                    dir);
    LogCapture log;
    ASSERT_EQ(run_once(l), TALVO_STATUS_OK) << log.dump();
    // raw_text keeps a leading space, and text drops it.
    EXPECT_EQ(l.session->raw_text, " a bc");
    EXPECT_EQ(l.session->text, "a bc");
    ASSERT_EQ(l.session->segments.size(), 1u);
    EXPECT_EQ(l.session->segments[0].text, "a bc");
    EXPECT_EQ(l.session->segments[0].t0_ms, 0);
    // A run without timestamps gives one segment with zero times.
    EXPECT_EQ(l.session->segments[0].t1_ms, 0);
    EXPECT_TRUE(l.session->tokens.empty());
    EXPECT_TRUE(l.session->words.empty());
    EXPECT_EQ(l.session->has_result, 1);
    EXPECT_EQ(l.session->hit_limit, 0);
    EXPECT_EQ(l.session->repetition, 0);
    EXPECT_GT(l.session->mel_us + l.session->encode_us + l.session->decode_us, 0);
    EXPECT_FALSE(log.contains("output truncated"));
}

// Takes n consecutive pieces from index 14 of the fixture's piece list; n must fit the list.
std::vector<std::string> cycle(int n) {
    const TinyCohere m;
    const std::vector<std::string> all = m.pieces();
    std::vector<std::string> c(all.begin() + 14, all.begin() + 14 + n);  // one letter each
    return c;
}

// tokens_after_trim is checked against the length of raw_text, which equals the token count
// because each piece is one letter.
struct StopCase {
    const char* what;
    std::vector<std::string> chain;  // then loops back to the chain's first piece
    int32_t n_ctx;
    talvo_status status;
    size_t tokens_after_trim;
    bool warning;
};

TEST(CohereRun, StopsAtBudgetCapacityAndRepetition) {
    // With n_ctx 40 and the 10-token prompt, 30 tokens remain, so the 16-cycle stops truncated at
    // 30. With n_ctx 50 the self-loop stops on the budget and is trimmed to 1. With n_ctx 11 one
    // position remains after the prompt.
    const std::vector<StopCase> cases = {
        {"self-loop: the guard fires", {"c"}, 0, TALVO_STATUS_OUTPUT_REPETITION, 1, false},
        {"16-cycle at 30 tokens", cycle(16), 40, TALVO_STATUS_OUTPUT_TRUNCATED, 30, true},
        {"self-loop within the budget: trimmed", {"c"}, 50, TALVO_STATUS_OUTPUT_TRUNCATED, 1, true},
        {"one position after the prompt", {"c"}, 11, TALVO_STATUS_OUTPUT_TRUNCATED, 1, true},
    };
    TempDir dir;
    int i = 0;
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.what);
        const TinyCohere m;
        std::map<int32_t, int32_t> next;
        int32_t from = m.id("<|nodiarize|>");
        for (const std::string& p : c.chain) {
            next[from] = m.id(p);
            from = m.id(p);
        }
        // Closes the loop back to the first piece, so the decoder never emits end-of-stream.
        next[from] = m.id(c.chain.front());
        // m only supplies token ids; loop is the fixture that carries the mapping.
        TinyCohere loop;
        loop.counting(next);
        Loaded l = open(loop, dir, c.n_ctx, std::to_string(i++) + ".gguf");
        LogCapture log;
        EXPECT_EQ(run_once(l), c.status) << log.dump();
        EXPECT_EQ(l.session->has_result, 1);
        EXPECT_EQ(l.session->hit_limit, 1);
        // The repetition flag is set only when the repetition guard ended the run.
        EXPECT_EQ(l.session->repetition, c.status == TALVO_STATUS_OUTPUT_REPETITION ? 1 : 0);
        // The text of the kept tokens: pieces of one letter each.
        EXPECT_EQ(l.session->raw_text.size(), c.tokens_after_trim) << l.session->raw_text;
        EXPECT_EQ(log.contains("output truncated at", TALVO_LOG_WARN), c.warning) << log.dump();
        if (c.n_ctx == 40) {
            EXPECT_TRUE(
                log.contains("cohere run: output truncated at 30 tokens — decode reached "
                             "the context/budget before end-of-stream; transcript may be "
                             "incomplete."))
                << log.dump();
        }
    }
}

TEST(CohereRun, PromptThatCannotFitIsRefused) {
    TempDir dir;
    // A 5-token context cannot hold the 10-token prompt.
    Loaded l = open(chain({"c", "EOS"}), dir, 5);
    LogCapture log;
    EXPECT_EQ(run_once(l), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(
        log.contains("cohere run: a 10-token decoder prompt does not fit the 5-token "
                     "decoder context; raise talvo_session_params.n_ctx",
                     TALVO_LOG_ERROR))
        << log.dump();
    // The refusal comes before any KV cache is allocated.
    EXPECT_EQ(l.session->kv.buffer, nullptr);

    // A context exactly the prompt's length is accepted. The run stops truncated after "c", before
    // end-of-stream.
    Loaded ten = open(chain({"c", "EOS"}), dir, 10, "ten.gguf");
    EXPECT_EQ(run_once(ten), TALVO_STATUS_OUTPUT_TRUNCATED);
    EXPECT_EQ(ten.session->text, "c");
}

TEST(CohereRun, AbsentLanguagePieceIsRefused) {
    TempDir dir;
    Loaded l = open(chain({"c", "EOS"}), dir);
    talvo_run_params p;
    talvo_run_params_init(&p);
    p.language = "de";
    EXPECT_EQ(run_once(l, &p), TALVO_STATUS_OK);
    p.language = "fr";
    LogCapture log;
    // "<|fr|>" is not a piece of the tiny tokenizer, so the prompt cannot be built. "de" passes
    // because its piece exists.
    EXPECT_EQ(run_once(l, &p), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("cohere run: unknown prompt token '<|fr|>'", TALVO_LOG_ERROR))
        << log.dump();
}

TEST(CohereRun, BudgetFormula) {
    // Where the context is the binding limit, the expected budget is n_ctx minus the 10-token
    // prompt: 300 gives 290, 11 gives 1, and 2^30 gives 2^30 - 10. A zero ms_per_frame gives 1000,
    // the first argument.
    EXPECT_EQ(token_budget(125, 80.0, 1024), 512);
    EXPECT_EQ(token_budget(125, 80.0, 300), 290);
    EXPECT_EQ(token_budget(1000, 0.0, 2048), 1000);
    EXPECT_EQ(token_budget(1000, 80.0, 4096), 960);
    EXPECT_EQ(token_budget(10, 80.0, 11), 1);
    EXPECT_EQ(token_budget(1 << 30, 1e9, 1 << 30), (1 << 30) - 10);
}

TEST(CohereRun, LengthAndArgumentRefusals) {
    TempDir dir;
    TinyCohere m = chain({"c", "EOS"});
    // Six encoder positions allow 6 x 8 x 160 = 7680 samples, or 480 ms. The message rounds this
    // to ~0 s.
    m.pos_emb_max_len = 6;
    Loaded l = open(m, dir);
    {
        LogCapture log;
        EXPECT_EQ(run_once(l), TALVO_STATUS_AUDIO_TOO_LONG);
        EXPECT_TRUE(
            log.contains("cohere run: input too long — 7 encoder frames exceed the 6 the "
                         "model supports (~0 s max). See talvo_capabilities.max_audio_ms.",
                         TALVO_LOG_ERROR))
            << log.dump();
        // The length refusal also comes before any KV cache is allocated.
        EXPECT_EQ(l.session->kv.buffer, nullptr);
    }
    // With no cap, the same half second runs.
    m.pos_emb_max_len = 0;
    Loaded unlimited = open(m, dir, 0, "unlimited.gguf");
    EXPECT_EQ(run_once(unlimited), TALVO_STATUS_OK);

    {
        LogCapture log;
        // Only 100 samples, which the mel frontend refuses. The test checks only that the status
        // is not OK.
        const std::vector<float> tiny = noise(100);
        const talvo_status st = run_once(unlimited, nullptr, tiny);
        EXPECT_NE(st, TALVO_STATUS_OK);
        EXPECT_TRUE(log.contains("cohere run: MelFrontend::compute failed (")) << log.dump();
    }
    const float one = 0.0f;
    // A null pcm, a zero length and a null session are each refused.
    EXPECT_EQ(run(unlimited.session.get(), nullptr, 10, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(run(unlimited.session.get(), &one, 0, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(run(nullptr, &one, 1, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
}

// calls counts polls. allow is how many polls pass before the run is aborted.
struct AbortAfter {
    int calls = 0;
    int allow = 0;
};

bool abort_after(void* user) {
    auto* a = static_cast<AbortAfter*>(user);
    // Post-increment: with allow 0 the very first poll aborts. With allow 3, polls 0 to 2 pass and
    // the fourth aborts.
    return a->calls++ >= a->allow;
}

TEST(CohereRun, AbortBeforeAndDuringDecoding) {
    TempDir dir;
    Loaded l = open(chain({"c", "d", "e", "f", "g", "EOS"}), dir);
    AbortAfter a;
    l.session->abort_callback = &abort_after;
    l.session->abort_user_data = &a;
    // The default allow of 0 aborts at the start poll, before anything is decoded.
    EXPECT_EQ(run_once(l), TALVO_STATUS_ABORTED);
    EXPECT_EQ(l.session->has_result, 0);
    EXPECT_EQ(l.session->aborted, 1);
    // One poll at the start, then one before every token after the first.
    a = AbortAfter{0, 3};
    // Clears the flag left by the first abort before the session is reused.
    l.session->aborted = 0;
    EXPECT_EQ(run_once(l), TALVO_STATUS_ABORTED);
    // Three passing polls (the start, then before "d" and "e") let "c", "d" and "e" through; the
    // poll before "f" aborts.
    EXPECT_EQ(l.session->text, "cde");
}

TEST(CohereRun, CacheReuseAcrossRuns) {
    TempDir dir;
    TinyCohere m;
    m.dec_layers = 1;
    m.scale = 0.5f;
    Loaded l = open(m, dir);
    const std::vector<float> a = noise(8000, 4), b = noise(12000, 5);
    LogCapture log;
    // Any non-negative status counts, since a randomly weighted decoder may stop truncated.
    ASSERT_GE(run_once(l, nullptr, a), 0);
    const std::string first = l.session->raw_text;
    run_once(l, nullptr, a);
    // A second run on the same audio reuses the cache allocated by the first.
    EXPECT_EQ(log.count("cohere kv_cache: allocated"), 1) << log.dump();
    EXPECT_EQ(l.session->raw_text, first);
    // Audio of 12000 samples needs a larger cache, so the cache is allocated a second time.
    run_once(l, nullptr, b);
    EXPECT_EQ(log.count("cohere kv_cache: allocated"), 2);
    run_once(l, nullptr, a);
    // The grown cache still reproduces the first text.
    EXPECT_EQ(l.session->raw_text, first);
}

TEST(CohereRun, CpuAndGpuClassPathsAgree) {
    TempDir dir;
    TinyCohere m;
    m.dec_layers = 2;
    m.scale = 0.6f;
    // Word pieces only are likely: a head bias that favours them a little.
    Loaded cpu = open(m, dir, 0, "cpu.gguf");
    Loaded gpu;
    {
        // The loader reports a CUDA device while ggml still computes on the CPU, which selects the
        // GPU-class step graph.
        test::ScopedDeviceKind cuda(DEVICE_KIND_CUDA);
        gpu = open(m, dir, 0, "gpu.gguf");
    }
    ASSERT_TRUE(is_cpu_class_device(cpu.model->backend.kind));
    ASSERT_EQ(gpu.model->backend.kind, DEVICE_KIND_CUDA);
    // A non-Metal GPU-class device keeps flash attention in the encoder.
    EXPECT_TRUE(gpu.session->flash_encoder);
    const talvo_status a = run_once(cpu);
    const talvo_status b = run_once(gpu);
    EXPECT_EQ(a, b);
    EXPECT_FALSE(cpu.session->raw_text.empty());
    // Both paths must agree on the status and on the exact text, and the text must not be empty.
    EXPECT_EQ(cpu.session->raw_text, gpu.session->raw_text);
}

TEST(CohereRun, PublicApiRefusesWordTimestamps) {
    TempDir dir;
    const std::string path = chain({"c", "EOS"}).write(dir.file("api.gguf"));
    talvo_model* model = nullptr;
    ASSERT_EQ(talvo_model_load_file(path.c_str(), nullptr, &model), TALVO_STATUS_OK);
    talvo_session* session = nullptr;
    talvo_session_params sp{};
    sp.struct_size = sizeof sp;
    sp.n_threads = 1;
    ASSERT_EQ(talvo_session_init(model, &sp, &session), TALVO_STATUS_OK);
    talvo_run_params p;
    talvo_run_params_init(&p);
    p.timestamps = TALVO_TIMESTAMPS_WORD;
    const std::vector<float>& pcm = half_second();
    EXPECT_EQ(talvo_run(session, pcm.data(), static_cast<int>(pcm.size()), &p),
              TALVO_STATUS_UNSUPPORTED_TIMESTAMPS);
    EXPECT_EQ(talvo_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr),
              TALVO_STATUS_OK);
    EXPECT_STREQ(talvo_full_text(session), "c");
    // The session is freed before its model.
    talvo_session_free(session);
    talvo_model_free(model);
}

}  // namespace
}  // namespace talvo::cohere
