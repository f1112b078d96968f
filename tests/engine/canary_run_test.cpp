// canary single run on tiny models whose decoder is forced: end-of-stream,
// budget, capacity and repetition stops, control-token filtering, the
// transcript prefix, language and pair refusals, the length check, cache
// reuse (also of a batch-shaped cache), and the CPU-class per-step path
// against the GPU-class step graph.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arch/canary/model.h"
#include "backend.h"
#include "support/device_kind_seam.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_encdec.h"

namespace talvo::canary {
namespace {

using test::LogCapture;
using test::TempDir;
using test::TinyCanary;

// Drives the canary encoder-decoder through its internal run and end_run calls, and once through
// the public API. The models are tiny and their decoder follows a fixed token map; the tests check
// status, logs and session fields. open writes a TinyCanary into a temp dir, loads it and opens a
// session owned by Loaded. run_once pairs each run with end_run so the same session can run again.
// chain builds the token map that makes the decoder spell a chosen text, and params fills the run
// options each test varies. Device kinds are switched only while a model loads, through
// ScopedDeviceKind.
const char* const kA =
    "\xE2\x96\x81"
    "a";
const char* const kB =
    "\xE2\x96\x81"
    "b";

// Deterministic: equal seeds give equal samples, so two runs on the same input can be compared for
// equal text.
std::vector<float> noise(int n, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.3f, 0.3f);
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) x = d(rng);
    return v;
}

const std::vector<float>& half_second() {
    // Built once on first call and shared by reference, so run_once's default argument copies
    // nothing.
    static const std::vector<float> pcm = noise(8000);
    return pcm;
}

// session is declared after model, so it is destroyed first, before the model it was opened on.
struct Loaded {
    std::unique_ptr<CanaryModel> model;
    std::unique_ptr<CanarySession> session;
};

// file names the gguf inside dir, so several models can share one TempDir. A failed load returns
// with both pointers null.
Loaded open(const TinyCanary& m, const TempDir& dir, int32_t n_ctx = 0,
            const std::string& file = "m.gguf") {
    Loaded l;
    talvo_model* raw = nullptr;
    EXPECT_EQ(test::load_canary(m.write(dir.file(file)), &raw), TALVO_STATUS_OK);
    l.model.reset(static_cast<CanaryModel*>(raw));
    if (!l.model) return l;
    // Zero-initialized, then only the size, one thread and n_ctx are set; an n_ctx of 0 is passed
    // through as is.
    talvo_session_params p{};
    p.struct_size = sizeof p;
    p.n_threads = 1;
    p.n_ctx = n_ctx;
    talvo_session* s = nullptr;
    EXPECT_EQ(init_context(l.model.get(), &p, &s), TALVO_STATUS_OK);
    l.session.reset(static_cast<CanarySession*>(s));
    return l;
}

talvo_status run_once(Loaded& l, const talvo_run_params* params = nullptr,
                      const std::vector<float>& pcm = half_second()) {
    // end_run is called whatever run returned, and its own result is not checked.
    const talvo_status st = run(l.session.get(), pcm.data(), static_cast<int>(pcm.size()), params);
    end_run(l.session.get());
    return st;
}

// Starts from the talvo_run_params_init defaults and overrides only these four fields; a null
// language, target or prefix stays null.
talvo_run_params params(int task = 0, const char* language = nullptr, const char* target = nullptr,
                        const char* prefix = nullptr) {
    talvo_run_params p;
    talvo_run_params_init(&p);
    p.task = task;
    p.language = language;
    p.target_language = target;
    p.transcript_prefix = prefix;
    return p;
}

// The counting decoder over the chain of pieces, from `start` (the prompt's
// last piece); "EOS" names the end of text.
TinyCanary chain(const std::vector<std::string>& pieces, TinyCanary m = TinyCanary{},
                 const std::string& start = "<|nodiarize|>") {
    // Each piece's id maps to the next one. A later entry for the same id overwrites an earlier
    // one, which is how repeating the first piece at the end closes a loop.
    std::map<int32_t, int32_t> next;
    int32_t from = m.id(start);
    for (const std::string& p : pieces) {
        // EOS maps to m.eos(), so a chain ending in it stops the decoder.
        const int32_t to = p == "EOS" ? m.eos() : m.id(p);
        next[from] = to;
        from = to;
    }
    m.counting(next);
    return m;
}

TEST(CanaryRun, EndOfStreamFirstLeavesTheResultEmpty) {
    TempDir dir;
    Loaded l = open(chain({"EOS"}), dir);
    ASSERT_EQ(run_once(l), TALVO_STATUS_OK);
    // End of stream as the first token leaves no result at all, rather than a result with empty
    // text.
    EXPECT_EQ(l.session->has_result, 0);
    EXPECT_TRUE(l.session->text.empty());
    EXPECT_TRUE(l.session->segments.empty());
    EXPECT_EQ(l.session->hit_limit, 0);
}

TEST(CanaryRun, ChainGivesItsText) {
    TempDir dir;
    Loaded l = open(chain({kA, kB, "c", "EOS"}), dir);
    LogCapture log;
    ASSERT_EQ(run_once(l), TALVO_STATUS_OK) << log.dump();
    // The raw text keeps the leading space, while text and the one segment drop it.
    EXPECT_EQ(l.session->raw_text, " a bc");
    EXPECT_EQ(l.session->text, "a bc");
    ASSERT_EQ(l.session->segments.size(), 1u);
    EXPECT_EQ(l.session->segments[0].text, "a bc");
    // t1_ms is 0, and no tokens or timestamps are returned for a plain transcript.
    EXPECT_EQ(l.session->segments[0].t1_ms, 0);
    EXPECT_TRUE(l.session->tokens.empty());
    EXPECT_EQ(l.session->returned_timestamps, 0);
    EXPECT_EQ(l.session->has_result, 1);
    EXPECT_EQ(l.session->hit_limit, 0);
    EXPECT_FALSE(log.contains("output truncated"));
}

TEST(CanaryRun, StopsAtBudgetCapacityAndRepetition) {
    // Sixteen pieces of three letters each ("p32" .. "p47").
    TinyCanary wide;
    // 48 pieces make the last sixteen three letters long.
    wide.n_vocab = wide.hidden = wide.inner = 48;
    const std::vector<std::string> all = wide.pieces();
    const std::vector<std::string> sixteen(all.begin() + 32, all.end());
    struct Case {
        const char* what;
        std::vector<std::string> loop;  // then back to its first piece
        int32_t n_ctx;
        talvo_status status;
        size_t raw_size;
        bool warning;
    };
    // With n_ctx 40 and the 9-id prompt, the 16-cycle stops at 40 - 9 = 31 tokens of 3 letters,
    // which is 93 raw bytes. Both self-loops leave a single c: one is stopped by the guard, the
    // other is trimmed at n_ctx 50 with a warning.
    const std::vector<Case> cases = {
        {"self-loop: the guard fires", {"c"}, 0, TALVO_STATUS_OUTPUT_REPETITION, 1, false},
        {"16-cycle: 31 tokens after 9", sixteen, 40, TALVO_STATUS_OUTPUT_TRUNCATED, 31 * 3, true},
        {"self-loop at the capacity: trimmed", {"c"}, 50, TALVO_STATUS_OUTPUT_TRUNCATED, 1, true},
    };
    TempDir dir;
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> pieces = c.loop;
        // The last piece maps back to the first, closing the loop; for example, {c, c} makes c
        // follow c.
        pieces.push_back(c.loop.front());
        // Each case writes its own file, so the models do not overwrite one another.
        Loaded l = open(chain(pieces, wide), dir, c.n_ctx, std::to_string(i++) + ".gguf");
        LogCapture log;
        EXPECT_EQ(run_once(l), c.status) << log.dump();
        EXPECT_EQ(l.session->has_result, 1);
        EXPECT_EQ(l.session->hit_limit, 1);
        // Every case hits a limit, but only the guard's stop also sets repetition.
        EXPECT_EQ(l.session->repetition, c.status == TALVO_STATUS_OUTPUT_REPETITION ? 1 : 0);
        EXPECT_EQ(l.session->raw_text.size(), c.raw_size) << l.session->raw_text;
        EXPECT_EQ(log.contains("output truncated at", TALVO_LOG_WARN), c.warning) << log.dump();
        if (c.n_ctx == 40) {
            EXPECT_TRUE(log.contains(
                "canary run: output truncated at 31 tokens — decode reached the generation "
                "budget / decoder context (40) before end-of-stream; the transcript may be "
                "incomplete.",
                TALVO_LOG_WARN))
                << log.dump();
        }
    }
}

TEST(CanaryRun, ControlTokensStayOutOfTheTextUnlessKept) {
    TempDir dir;
    Loaded l = open(chain({kA, "<|pnc|>", kB, "<|nopnc|>", "EOS"}), dir);
    struct Row {
        uint8_t keep;
        const char* text;
    };
    // In these rows, odd keep values leave the control pieces in text and even values drop them;
    // raw_text always has them.
    const Row rows[] = {
        {0, "a b"}, {1, "a<|pnc|> b<|nopnc|>"}, {2, "a b"}, {3, "a<|pnc|> b<|nopnc|>"}};
    // The same session serves all four runs.
    for (const Row& r : rows) {
        talvo_run_params p = params();
        p.keep_special_tokens = r.keep;
        ASSERT_EQ(run_once(l, &p), TALVO_STATUS_OK);
        EXPECT_EQ(l.session->text, r.text) << int{r.keep};
        EXPECT_EQ(l.session->raw_text, " a<|pnc|> b<|nopnc|>");
    }
}

TEST(CanaryRun, TranscriptPrefixStartsTheRawTextOnly) {
    TempDir dir;
    // "ac" in the English range is ▁a c: the decoder continues after "c".
    Loaded l = open(chain({kB, "EOS"}, TinyCanary{}, "c"), dir);
    // Task 0 in English with prefix ac: the map starts at c, the prefix's last piece, so the
    // decoder adds only kB.
    const talvo_run_params p = params(0, "en", nullptr, "ac");
    ASSERT_EQ(run_once(l, &p), TALVO_STATUS_OK);
    EXPECT_EQ(l.session->raw_text, " ac b");
    // The prefix reaches raw_text only; text holds just what was decoded.
    EXPECT_EQ(l.session->text, "b");

    // Too long for the context when the run is called without validation.
    Loaded small = open(chain({kB, "EOS"}, TinyCanary{}, "c"), dir, 10, "small.gguf");
    LogCapture log;
    // n_ctx 10 cannot hold the 9-id prompt plus the 2 prefix ids. run refuses on its own, before
    // any cache exists.
    EXPECT_EQ(run_once(small, &p), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(
        log.contains("canary run: a 11-token decoder prompt does not fit the 10-token "
                     "decoder context; shorten the transcript prefix or raise "
                     "talvo_session_params.n_ctx",
                     TALVO_LOG_ERROR))
        << log.dump();
    EXPECT_EQ(small.session->kv.buffer, nullptr);
    // validate_run_params gives the same refusal up front.
    EXPECT_EQ(validate_run_params(small.session.get(), &p), TALVO_STATUS_INVALID_ARGUMENT);
}

TEST(CanaryRun, CanaryFormatCarriesThePunctuationChoice) {
    TempDir dir;
    TinyCanary m;
    m.prompt_format = "canary";
    // The "canary" prompt ends with pnc or nopnc.
    m.counting({{m.special("pnc"), m.id("c")},
                {m.special("nopnc"), m.id("d")},
                {m.id("c"), m.eos()},
                {m.id("d"), m.eos()}});
    Loaded l = open(m, dir);
    // Values 0 and 2 select the pnc piece, which decodes to c, and 1 selects nopnc, which decodes
    // to d.
    for (const auto& [pnc, text] : {std::pair{0, "c"}, {1, "d"}, {2, "c"}}) {
        // Task 1 from en to de, a pair that LanguageAndPairRefusals shows is accepted.
        talvo_run_params p = params(1, "en", "de");
        p.pnc = pnc;
        ASSERT_EQ(run_once(l, &p), TALVO_STATUS_OK);
        EXPECT_EQ(l.session->text, text) << pnc;
    }
}

TEST(CanaryRun, LanguageAndPairRefusals) {
    TempDir dir;
    Loaded l = open(chain({"c", "EOS"}), dir);
    struct Row {
        talvo_run_params p;
        talvo_status status;
        const char* message;
    };
    // With only en and de in the model, fr fails as either source or target. Task 1 with no target
    // reads as en>en, and de>en is not advertised. A stray target under task 0 is ignored.
    const Row rows[] = {
        {params(0, "fr"), TALVO_STATUS_UNSUPPORTED_LANGUAGE,
         "canary run: source language 'fr' has no token id (model supports 2 langs)"},
        {params(1, "en", "fr"), TALVO_STATUS_UNSUPPORTED_LANGUAGE,
         "canary run: target language 'fr' has no token id (model supports 2 langs)"},
        {params(1, "en"), TALVO_STATUS_UNSUPPORTED_LANGUAGE,
         "canary run: translation pair 'en>en' is not advertised"},
        {params(1, "de", "en"), TALVO_STATUS_UNSUPPORTED_LANGUAGE,
         "canary run: translation pair 'de>en' is not advertised"},
        {params(1, "en", "de"), TALVO_STATUS_OK, nullptr},
        {params(0, "de", "fr"), TALVO_STATUS_OK, nullptr},
    };
    for (const Row& r : rows) {
        LogCapture log;
        EXPECT_EQ(run_once(l, &r.p), r.status) << log.dump();
        if (r.message != nullptr) {
            EXPECT_TRUE(log.contains(r.message, TALVO_LOG_ERROR)) << log.dump();
        } else {
            // Accepted runs decode the chain to c.
            EXPECT_EQ(l.session->text, "c");
        }
    }
}

TEST(CanaryRun, LengthCheckBeforeAnyGraph) {
    TempDir dir;
    TinyCanary m = chain({"c", "EOS"});
    // Half a second makes 7 encoder frames, one over this limit.
    m.pos_emb_max_len = 6;
    Loaded l = open(m, dir);
    {
        LogCapture log;
        EXPECT_EQ(run_once(l), TALVO_STATUS_AUDIO_TOO_LONG);
        EXPECT_TRUE(
            log.contains("canary run: input too long — 7 encoder frames exceed the 6 the "
                         "model supports (~0 s max). See talvo_capabilities.max_audio_ms.",
                         TALVO_LOG_ERROR))
            << log.dump();
        // Refused before any cache is allocated.
        EXPECT_EQ(l.session->kv.buffer, nullptr);
    }
    // 0 lifts the limit; m is written again under a new name, so the first model's file stays as
    // it was.
    m.pos_emb_max_len = 0;
    Loaded unlimited = open(m, dir, 0, "unlimited.gguf");
    EXPECT_EQ(run_once(unlimited), TALVO_STATUS_OK);
    EXPECT_EQ(unlimited.session->text, "c");

    const float one = 0.0f;
    // Null samples, zero samples and a null session are each refused as invalid arguments.
    EXPECT_EQ(run(unlimited.session.get(), nullptr, 10, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(run(unlimited.session.get(), &one, 0, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(run(nullptr, &one, 1, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
}

TEST(CanaryRun, CacheAllocatedOnceForEqualLengths) {
    TempDir dir;
    TinyCanary m;
    // With no token map, the text comes from the model itself and only needs to repeat for equal
    // input.
    m.scale = 0.5f;
    Loaded l = open(m, dir);
    const std::vector<float> a = noise(8000, 4), b = noise(12000, 5);
    LogCapture log;
    // Any non-negative status passes, and the first text becomes the reference for later runs.
    ASSERT_GE(run_once(l, nullptr, a), 0);
    const std::string first = l.session->raw_text;
    run_once(l, nullptr, a);
    // The second run of equal length reuses the cache, so only one allocation is logged.
    EXPECT_EQ(log.count("canary kv_cache: allocated"), 1) << log.dump();
    EXPECT_EQ(l.session->raw_text, first);
    run_once(l, nullptr, b);
    // A different length allocates again.
    EXPECT_EQ(log.count("canary kv_cache: allocated"), 2);
    run_once(l, nullptr, a);
    // Switching back to the first length reproduces the first text.
    EXPECT_EQ(l.session->raw_text, first);
}

TEST(CanaryRun, CpuAndGpuClassPathsAgree) {
    TempDir dir;
    int i = 0;
    for (const bool projection : {true, false}) {
        SCOPED_TRACE(projection ? "projection" : "direct");
        TinyCanary m;
        m.dec_layers = 2;
        m.scale = 0.6f;
        m.projection = projection;
        // Without the projection, d_model is 32, the output width that
        // EncoderOutputsNamedNativeAndFinal checks.
        if (!projection) m.d_model = 32;
        Loaded cpu = open(m, dir, 0, std::to_string(i++) + ".gguf");
        Loaded gpu;
        {
            // The CUDA kind applies only while the second model loads; the runs happen after the
            // scope ends.
            test::ScopedDeviceKind cuda(DEVICE_KIND_CUDA);
            gpu = open(m, dir, 0, std::to_string(i++) + ".gguf");
        }
        // The two models must take different paths: the per-step CPU-class path and the GPU-class
        // step graph.
        ASSERT_TRUE(is_cpu_class_device(cpu.model->backend.kind));
        ASSERT_EQ(gpu.model->backend.kind, DEVICE_KIND_CUDA);
        const talvo_status a = run_once(cpu);
        const talvo_status b = run_once(gpu);
        EXPECT_EQ(a, b);
        // Non-empty text keeps the comparison from passing on two empty results.
        EXPECT_FALSE(cpu.session->raw_text.empty());
        EXPECT_EQ(cpu.session->raw_text, gpu.session->raw_text);
    }
}

TEST(CanaryRun, EncoderOutputsNamedNativeAndFinal) {
    TempDir dir;
    for (const bool projection : {true, false}) {
        TinyCanary m;
        m.projection = projection;
        if (!projection) m.d_model = 32;
        Loaded l = open(m, dir, 0, projection ? "p.gguf" : "d.gguf");
        // 64 MiB with no_alloc set: only tensor metadata is made, which is enough to inspect names
        // and shapes.
        ggml_init_params ip{64 * 1024 * 1024, nullptr, true};
        ggml_context* ctx = ggml_init(ip);
        const EncoderGraph g =
            build_encoder_graph(ctx, l.model->weights, l.model->hparams, 51, -1, true, "CPU");
        ASSERT_NE(g.graph, nullptr);
        // final_out carries the name enc.native in both layouts.
        EXPECT_STREQ(ggml_get_name(g.final_out), "enc.native");
        EXPECT_EQ(g.out->ne[0], 32);
        if (projection) {
            // With the projection, out is the projected tensor named enc.final and 32 wide, while
            // final_out is 8 wide.
            EXPECT_EQ(g.out, g.proj_out);
            EXPECT_STREQ(ggml_get_name(g.out), "enc.final");
            EXPECT_EQ(g.final_out->ne[0], 8);
        } else {
            // Without the projection, the output is the encoder's own and no projection tensor
            // exists.
            EXPECT_EQ(g.out, g.final_out);
            EXPECT_EQ(g.proj_out, nullptr);
        }
        ggml_free(ctx);
    }
}

// A cache left in the batch shape (one window of 1024 positions for two
// sequences, the run's frames) is not reused by a run that needs more
// positions: the run reallocates and transcribes as a fresh session does.
TEST(CanaryRun, BatchShapedCacheOfAnotherCapacityIsReplaced) {
    TempDir dir;
    TinyCanary m = chain({kB, "EOS"}, TinyCanary{}, "c");
    m.max_seq_len = 2048;
    std::string prefix;
    for (int i = 0; i < 260; ++i) prefix += i > 0 ? " ac" : "ac";  // 520 ids
    const talvo_run_params p = params(0, "en", nullptr, prefix.c_str());

    Loaded fresh, reused;
    {
        // Both sessions load with the Metal device kind.
        test::ScopedDeviceKind metal(DEVICE_KIND_METAL);
        fresh = open(m, dir, 0, "fresh.gguf");
        reused = open(m, dir, 0, "reused.gguf");
    }
    ASSERT_EQ(validate_run_params(fresh.session.get(), &p), TALVO_STATUS_OK);
    ASSERT_EQ(run_once(fresh, &p), TALVO_STATUS_OK);
    EXPECT_EQ(fresh.session->text, "b");
    // The fresh run's encoder length is reused so that the batch-shaped cache matches this input.
    const int32_t t_enc = fresh.session->kv.t_enc;
    ASSERT_GT(t_enc, 0);

    // Replace the empty cache with one of 1024 positions for two sequences.
    ASSERT_TRUE(encdec::kv_cache_init_batched(reused.session->kv, reused.model->backend.primary,
                                              1024, t_enc, 32, 1, 2, GGML_TYPE_F16, "canary"));
    LogCapture log;
    EXPECT_EQ(run_once(reused, &p), TALVO_STATUS_OK) << log.dump();
    EXPECT_EQ(reused.session->raw_text, fresh.session->raw_text);
    EXPECT_EQ(reused.session->text, "b");
    // The cache was rebuilt as a single sequence of 2048 positions.
    EXPECT_EQ(reused.session->kv.n_ctx, 2048);
    EXPECT_EQ(reused.session->kv.n_seq, 1);

    // A batch-shaped cache of the run's own capacity is reused.
    encdec::kv_cache_free(reused.session->kv);
    ASSERT_TRUE(encdec::kv_cache_init_batched(reused.session->kv, reused.model->backend.primary,
                                              2048, t_enc, 32, 1, 2, GGML_TYPE_F16, "canary"));
    const ggml_backend_buffer_t kept = reused.session->kv.buffer;
    EXPECT_EQ(run_once(reused, &p), TALVO_STATUS_OK);
    // The same buffer handle means the 2048-position batch-shaped cache was kept.
    EXPECT_EQ(reused.session->kv.buffer, kept);
    EXPECT_EQ(reused.session->raw_text, fresh.session->raw_text);
}

TEST(CanaryRun, PublicApiRunsAndValidates) {
    TempDir dir;
    const std::string path = chain({"c", "EOS"}).write(dir.file("api.gguf"));
    talvo_model* model = nullptr;
    ASSERT_EQ(talvo_model_load_file(path.c_str(), nullptr, &model), TALVO_STATUS_OK);
    talvo_session* session = nullptr;
    talvo_session_params sp{};
    sp.struct_size = sizeof sp;
    sp.n_threads = 1;
    // 12 positions hold the 9-id prompt plus up to 3 more.
    sp.n_ctx = 12;
    ASSERT_EQ(talvo_session_init(model, &sp, &session), TALVO_STATUS_OK);
    const std::vector<float>& pcm = half_second();
    EXPECT_EQ(talvo_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr),
              TALVO_STATUS_OK);
    EXPECT_STREQ(talvo_full_text(session), "c");
    // 9 + 4 ids do not fit 12 positions: refused before the run.
    talvo_run_params p = params(0, "en", nullptr, "ac bd");
    EXPECT_EQ(talvo_run(session, pcm.data(), static_cast<int>(pcm.size()), &p),
              TALVO_STATUS_INVALID_ARGUMENT);
    // 9 + 2 fit; the decoder ends at once after "c".
    p.transcript_prefix = "ac";
    EXPECT_EQ(talvo_run(session, pcm.data(), static_cast<int>(pcm.size()), &p), TALVO_STATUS_OK);
    // The session is freed before its model.
    talvo_session_free(session);
    talvo_model_free(model);
}

}  // namespace
}  // namespace talvo::canary
