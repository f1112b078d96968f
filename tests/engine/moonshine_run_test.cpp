// moonshine single run on tiny models whose decoder is forced (counting
// decoder, constant token): end-of-stream, position-cap and repetition stops,
// the leading space, short audio, aborts, cache reuse, the session's flags,
// and the per-token path against the reused step graph.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arch/moonshine/model.h"
#include "backend.h"
#include "session.h"
#include "support/device_kind_seam.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_moonshine.h"

namespace talvo::moonshine {
namespace {

using test::LogCapture;
using test::TempDir;
using test::TinyMoonshine;

// Deterministic uniform samples in [-0.5, 0.5). The same n and seed always give the same audio,
// which lets two sessions be compared.
std::vector<float> noise(int n, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) x = d(rng);
    return v;
}

// The session is declared after the model, so it is destroyed first and never outlives the model
// it uses.
struct Loaded {
    std::unique_ptr<MoonshineModel> model;
    std::unique_ptr<MoonshineSession> session;
};

// Loads the fixture and opens a one-thread session with the given KV type. If the load fails, it
// returns with a null session and the test's EXPECT records the failure.
Loaded open(const TinyMoonshine& m, const TempDir& dir, const std::string& file = "m.gguf",
            int32_t kv_type = 0) {
    Loaded l;
    talvo_model* raw = nullptr;
    EXPECT_EQ(test::load_moonshine(m.write(dir.file(file)), &raw), TALVO_STATUS_OK);
    // Takes ownership at once so the model is freed even if session init fails.
    l.model.reset(static_cast<MoonshineModel*>(raw));
    if (!l.model) return l;
    talvo_session_params p{};
    p.struct_size = sizeof p;
    p.n_threads = 1;
    p.kv_type = kv_type;
    talvo_session* s = nullptr;
    EXPECT_EQ(init_context(l.model.get(), &p, &s), TALVO_STATUS_OK);
    l.session.reset(static_cast<MoonshineSession*>(s));
    return l;
}

// A GPU-class model (the seam): the reused step graph decodes.
Loaded open_gpu(const TinyMoonshine& m, const TempDir& dir, const std::string& file) {
    // The forced device kind lasts for both the load and the session init inside open, so both see
    // a CUDA device.
    test::ScopedDeviceKind cuda(DEVICE_KIND_CUDA);
    return open(m, dir, file);
}

// end_run follows every run whatever its status, so the session is ready for the next call. The
// run's status is returned unchanged.
talvo_status run_once(Loaded& l, const std::vector<float>& pcm = noise(1000)) {
    const talvo_status st = run(l.session.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
    end_run(l.session.get());
    return st;
}

// The counting decoder along a chain of pieces from the start token; "EOS" ends it.
TinyMoonshine chain(const std::vector<std::string>& pieces, TinyMoonshine m = {}) {
    std::map<int32_t, int32_t> next;
    int32_t from = m.start;
    for (const std::string& p : pieces) {
        const int32_t to = p == "EOS" ? m.eos : m.id(p);
        EXPECT_GE(to, 0) << p;
        next[from] = to;
        from = to;
    }
    m.counting(next);
    return m;
}

const std::string kSp = "\xE2\x96\x81";

// Both the per-token CPU path and the GPU-class step graph must produce the same text, segments
// and encoder sizes from the same chain.
TEST(MoonshineRun, ChainGivesItsTextOnBothPaths) {
    TempDir dir;
    const TinyMoonshine m = chain({kSp + "hello", kSp + "world", "s", "EOS"});
    Loaded cpu = open(m, dir, "cpu.gguf");
    Loaded gpu = open_gpu(m, dir, "gpu.gguf");
    for (Loaded* l : {&cpu, &gpu}) {
        LogCapture log;
        ASSERT_EQ(run_once(*l), TALVO_STATUS_OK) << log.dump();
        const MoonshineSession& s = *l->session;
        // raw_text keeps the leading space from the first word-start piece, while text and the
        // segment drop it.
        EXPECT_EQ(s.raw_text, " hello worlds");
        EXPECT_EQ(s.text, "hello worlds");
        ASSERT_EQ(s.segments.size(), 1u);
        EXPECT_EQ(s.segments[0].text, "hello worlds");
        EXPECT_EQ(s.segments[0].t0_ms, 0);
        EXPECT_EQ(s.segments[0].t1_ms, 0);
        EXPECT_TRUE(s.tokens.empty());
        EXPECT_EQ(s.returned_timestamps, 0);
        EXPECT_EQ(s.has_result, 1);
        EXPECT_EQ(s.hit_limit, 0);
        // With the default stem (kernels 4, 3, 3 and strides 4, 2, 2), 1000 samples go to 250,
        // then 124, then 61 frames. The encoder output is 61 frames of d_model 16.
        EXPECT_EQ(s.T_enc, 61);
        EXPECT_EQ(s.encoder_out.size(), 61u * 16u);
        EXPECT_GT(s.encode_us, 0);
        EXPECT_FALSE(log.contains("output truncated"));
    }
}

TEST(MoonshineRun, LeadingSpaces) {
    TinyMoonshine base;
    // Replaces the last vocabulary piece with the bare word-start marker so a chain can emit it
    // alone.
    base.pieces.back() = kSp;  // a bare word start
    struct Case {
        std::vector<std::string> chain;
        const char* raw;
        const char* text;
    };
    // Only one leading space is stripped: two word starts give "  hello", and text keeps " hello".
    // A chain that starts with a plain piece has nothing to strip.
    const Case cases[] = {
        {{kSp + "hello", "EOS"}, " hello", "hello"},
        {{kSp, kSp + "hello", "EOS"}, "  hello", " hello"},
        {{"b", kSp + "a", "EOS"}, "b a", "b a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        TempDir dir;
        Loaded l = open(chain(c.chain, base), dir);
        ASSERT_EQ(run_once(l), TALVO_STATUS_OK);
        EXPECT_EQ(l.session->raw_text, c.raw);
        EXPECT_EQ(l.session->text, c.text);
        ASSERT_EQ(l.session->segments.size(), 1u);
        EXPECT_EQ(l.session->segments[0].text, c.text);
    }
}

// Runs a model that emits one fixed token, token 0 by tie. Which stop applies depends on eos and
// on the position cap.
TEST(MoonshineRun, ConstantTokenStops) {
    struct Case {
        const char* what;
        int32_t eos, positions;
        talvo_status status;
        const char* message;
    };
    const Case cases[] = {
        {"token 0 is end-of-stream", 0, 40, TALVO_STATUS_OK, nullptr},
        {"position cap", 2, 40, TALVO_STATUS_OUTPUT_TRUNCATED,
         "moonshine run: output truncated at 40 tokens — decode reached the position cap (40) "
         "before end-of-stream; the transcript may be incomplete. This model is intended for "
         "short utterances. See talvo_capabilities.max_audio_ms."},
        {"repetition guard", 2, 80, TALVO_STATUS_OUTPUT_REPETITION,
         "moonshine run: output began repeating a 1-token block; decode stopped with the repeats "
         "dropped (1 tokens kept)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        TinyMoonshine m;
        m.eos = c.eos;
        m.max_positions = c.positions;
        m.constant_token();
        // A tie on every logit picks token 0 on both paths.
        Loaded cpu = open(m, dir, "cpu.gguf");
        Loaded gpu = open_gpu(m, dir, "gpu.gguf");
        for (Loaded* l : {&cpu, &gpu}) {
            LogCapture log;
            EXPECT_EQ(run_once(*l), c.status);
            const MoonshineSession& s = *l->session;
            if (c.message == nullptr) {
                EXPECT_EQ(s.has_result, 0);
                EXPECT_TRUE(s.text.empty());
                EXPECT_TRUE(s.segments.empty());
                EXPECT_EQ(s.hit_limit, 0);
                continue;
            }
            EXPECT_TRUE(log.contains(c.message, TALVO_LOG_WARN)) << log.dump();
            EXPECT_EQ(s.has_result, 1);
            // Each stop keeps a single copy of token 0, so raw_text is exactly its decoded piece.
            EXPECT_EQ(s.raw_text, l->model->tok.decode(std::vector<int32_t>{0}.data(), 1));
            EXPECT_EQ(s.hit_limit, 1);
            EXPECT_EQ(s.repetition, c.status == TALVO_STATUS_OUTPUT_REPETITION ? 1 : 0);
            if (c.status == TALVO_STATUS_OUTPUT_TRUNCATED) {
                EXPECT_TRUE(
                    log.contains("moonshine run: dropped 39 tokens of a repeating 1-token "
                                 "block at the budget stop",
                                 TALVO_LOG_WARN));
            }
        }
    }
}

// A two-token cycle b, c, b, c… must trip the guard. Only one block, "bc", is kept.
TEST(MoonshineRun, TwoCycleTripsTheGuard) {
    TempDir dir;
    const TinyMoonshine m0;
    const int32_t a = m0.id("b"), b = m0.id("c");
    TinyMoonshine m;
    m.max_positions = 80;
    m.counting({{m.start, a}, {a, b}, {b, a}});
    Loaded l = open(m, dir);
    LogCapture log;
    EXPECT_EQ(run_once(l), TALVO_STATUS_OUTPUT_REPETITION);
    EXPECT_EQ(l.session->raw_text, "bc");
    EXPECT_TRUE(log.contains("output began repeating a 2-token block", TALVO_LOG_WARN));
}

// With the default stem, 27 samples give 6, then 2, then a negative length, so the run is refused.
// 28 samples give 7, then 3, then 1 frame, which is enough to decode "b".
TEST(MoonshineRun, ShortAudioAndBadArguments) {
    TempDir dir;
    Loaded l = open(chain({"b", "EOS"}), dir);
    LogCapture log;
    EXPECT_EQ(run_once(l, noise(27)), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("moonshine encoder: input too short (n_samples=27 produces T_enc<=0)",
                             TALVO_LOG_ERROR));
    EXPECT_EQ(l.session->has_result, 0);
    EXPECT_EQ(run_once(l, noise(28)), TALVO_STATUS_OK);
    EXPECT_EQ(l.session->text, "b");
    // A null buffer, a zero count and a null session are each refused before any work starts.
    EXPECT_EQ(run(l.session.get(), nullptr, 10, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    const std::vector<float> pcm = noise(100);
    EXPECT_EQ(run(l.session.get(), pcm.data(), 0, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(run(nullptr, pcm.data(), 100, nullptr), TALVO_STATUS_INVALID_ARGUMENT);
}

// Abort callback that answers true on its answer_true_at-th call and counts every call, so a test
// can check when the run stopped asking.
struct AbortAfter {
    int calls = 0;
    int answer_true_at = 0;
    static bool ask(void* self) {
        auto* a = static_cast<AbortAfter*>(self);
        return ++a->calls >= a->answer_true_at;
    }
};

// Eos 2 with a constant token 0 never ends, so only the abort can stop the run. Call 1 aborts
// before decoding starts, and call 4 aborts during decoding.
TEST(MoonshineRun, AbortBeforeAndDuringDecoding) {
    TempDir dir;
    TinyMoonshine m;
    m.eos = 2;
    m.constant_token();
    Loaded cpu = open(m, dir, "cpu.gguf");
    Loaded gpu = open_gpu(m, dir, "gpu.gguf");
    for (Loaded* l : {&cpu, &gpu}) {
        for (int at : {1, 4}) {
            SCOPED_TRACE(at);
            AbortAfter abort;
            abort.answer_true_at = at;
            l->session->abort_callback = &AbortAfter::ask;
            l->session->abort_user_data = &abort;
            // aborted stays set after an aborted run, so it is cleared before each try.
            l->session->aborted = 0;
            EXPECT_EQ(run_once(*l), TALVO_STATUS_ABORTED);
            EXPECT_EQ(l->session->aborted, 1);
            // The count equals the threshold, so the run stops querying right after the first true
            // answer.
            EXPECT_EQ(abort.calls, at);
            EXPECT_EQ(l->session->has_result, 0);
        }
    }
}

// The KV cache is kept while the encoder length stays the same and rebuilt when it changes. Going
// back to an earlier length must reproduce the earlier text exactly, and a fresh session must
// match the rebuilt one.
TEST(MoonshineRun, CacheFollowsTheEncoderLength) {
    TempDir dir;
    TinyMoonshine m;
    m.scale = 0.5f;
    Loaded l = open(m, dir, "a.gguf");
    const std::vector<float> a = noise(1000, 3), b = noise(1600, 4);
    run_once(l, a);
    const std::string first = l.session->raw_text;
    const ggml_backend_buffer_t buffer = l.session->kv.buffer;
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(l.session->kv.t_enc, 61);
    EXPECT_EQ(l.session->kv.n_ctx, 40);
    // 1003 samples also give 250, 124 and 61 frames, so the same buffer must be reused.
    run_once(l, noise(1003, 5));  // also 61 frames
    EXPECT_EQ(l.session->kv.buffer, buffer);
    // 1600 samples give 400, 199 and 99 frames, so t_enc moves to 99.
    run_once(l, b);
    EXPECT_EQ(l.session->kv.t_enc, 99);
    const std::string second = l.session->raw_text;
    run_once(l, a);
    EXPECT_EQ(l.session->raw_text, first);
    Loaded fresh = open(m, dir, "b.gguf");
    run_once(fresh, b);
    EXPECT_EQ(fresh.session->raw_text, second);
}

// For F32 and F16 caches (kv_type 1 and 2), the CPU per-token path and the GPU-class step graph
// must give equal status and text on three inputs.
TEST(MoonshineRun, PerTokenPathEqualsTheStepGraph) {
    TempDir dir;
    for (int32_t kv_type : {1, 2}) {
        SCOPED_TRACE(kv_type);
        TinyMoonshine m;
        m.scale = 0.6f;
        m.seed = 11;
        Loaded cpu = open(m, dir, "cpu.gguf", kv_type);
        Loaded gpu;
        {
            test::ScopedDeviceKind cuda(DEVICE_KIND_CUDA);
            gpu = open(m, dir, "gpu.gguf", kv_type);
        }
        ASSERT_TRUE(is_cpu_class_device(cpu.model->backend.kind));
        // The CPU session allocates its self-attention cache lazily; it is still null before the
        // first run.
        EXPECT_EQ(cpu.session->kv.k_self, nullptr);
        for (uint32_t seed : {2u, 3u, 5u}) {
            const std::vector<float> pcm = noise(1200, seed);
            const talvo_status a = run_once(cpu, pcm);
            const talvo_status b = run_once(gpu, pcm);
            EXPECT_EQ(a, b);
            EXPECT_EQ(cpu.session->raw_text, gpu.session->raw_text);
            EXPECT_FALSE(cpu.session->raw_text.empty());
        }
        // After the runs, the cache type follows kv_type: 2 gives F16, and 1 gives F32.
        EXPECT_EQ(cpu.session->kv.k_self->type, kv_type == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32);
    }
}

// The CPU session enables flash attention in both encoder and decoder. Metal keeps it off in the
// decoder unless TALVO_FORCE_FLASH=1. A plain load, init, run and free through the public C API
// must succeed.
TEST(MoonshineRun, SessionFlagsAndThePublicApi) {
    TempDir dir;
    TinyMoonshine m;
    m.eos = 0;
    m.constant_token();
    Loaded cpu = open(m, dir, "cpu.gguf");
    EXPECT_TRUE(cpu.session->flash_encoder);
    EXPECT_TRUE(cpu.session->flash_decoder);
    EXPECT_EQ(cpu.session->kv.n_seq, 1);
    {
        test::ScopedDeviceKind metal(DEVICE_KIND_METAL);
        Loaded mtl = open(m, dir, "metal.gguf");
        EXPECT_TRUE(mtl.session->flash_encoder);
        EXPECT_FALSE(mtl.session->flash_decoder);
    }
    {
        test::EnvGuard env("TALVO_FORCE_FLASH", "1");
        test::ScopedDeviceKind metal(DEVICE_KIND_METAL);
        Loaded mtl = open(m, dir, "metal2.gguf");
        EXPECT_TRUE(mtl.session->flash_decoder);
    }
    talvo_model* model = nullptr;
    const std::string path = dir.file("api.gguf");
    m.write(path);
    ASSERT_EQ(talvo_model_load_file(path.c_str(), nullptr, &model), TALVO_STATUS_OK);
    talvo_session* s = nullptr;
    talvo_session_params sp{};
    sp.struct_size = sizeof sp;
    sp.n_threads = 1;
    ASSERT_EQ(talvo_session_init(model, &sp, &s), TALVO_STATUS_OK);
    const std::vector<float> pcm = noise(1000);
    EXPECT_EQ(talvo_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr), TALVO_STATUS_OK);
    // The session is freed before the model it was made from.
    talvo_session_free(s);
    talvo_model_free(model);
}

}  // namespace
}  // namespace talvo::moonshine
