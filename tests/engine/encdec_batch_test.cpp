// Batch runs of cohere_asr and canary: the serial fallback, the batched path
// on the GPU-class seam against single runs, padding isolation, per-item
// statuses, stops, aborts, cache reuse, the canary prefix on both paths and
// the single run after a batch.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arch/canary/model.h"
#include "arch/cohere/model.h"
#include "backend.h"
#include "support/device_kind_seam.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_encdec.h"

namespace talvo {
namespace {

using test::LogCapture;
using test::TempDir;
using test::TinyCanary;
using test::TinyCohere;

std::vector<float> noise(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.3f, 0.3f);
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) x = d(rng);
    return v;
}

struct Loaded {
    std::unique_ptr<talvo_model> model;
    std::unique_ptr<talvo_session> session;
    encdec::Session& s() const { return static_cast<encdec::Session&>(*session); }
};

Loaded open(const TinyCohere& m, const TempDir& dir, const std::string& file, int32_t kind,
            int32_t n_ctx = 0, int32_t kv_type = 1) {
    Loaded l;
    const auto* as_canary = dynamic_cast<const TinyCanary*>(&m);
    const bool canary = as_canary != nullptr;
    const std::string path = canary ? as_canary->write(dir.file(file)) : m.write(dir.file(file));
    talvo_model* raw = nullptr;
    {
        std::unique_ptr<test::ScopedDeviceKind> seam;
        if (kind != DEVICE_KIND_CPU) seam = std::make_unique<test::ScopedDeviceKind>(kind);
        EXPECT_EQ(canary ? test::load_canary(path, &raw) : test::load_cohere(path, &raw),
                  TALVO_STATUS_OK);
    }
    l.model.reset(raw);
    if (!l.model) return l;
    talvo_session_params p{};
    p.struct_size = sizeof p;
    p.n_threads = 1;
    p.n_ctx = n_ctx;
    p.kv_type = kv_type;
    talvo_session* s = nullptr;
    EXPECT_EQ(l.model->descriptor->init_context(l.model.get(), &p, &s), TALVO_STATUS_OK);
    l.session.reset(s);
    return l;
}

struct Item {
    talvo_status status;
    std::string text, raw;
    bool operator==(const Item&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Item& i) {
    return o << "{" << i.status << ", \"" << i.text << "\", \"" << i.raw << "\"}";
}

std::vector<Item> batch(Loaded& l, const std::vector<std::vector<float>>& pcm,
                        const talvo_run_params* params, talvo_status* status = nullptr,
                        const std::vector<int>& counts = {}) {
    std::vector<const float*> ptr;
    std::vector<int> n;
    for (size_t i = 0; i < pcm.size(); ++i) {
        ptr.push_back(pcm[i].empty() ? nullptr : pcm[i].data());
        n.push_back(counts.empty() ? static_cast<int>(pcm[i].size()) : counts[i]);
    }
    l.session->batch_results.clear();
    const talvo_status st = l.model->descriptor->run_batch(l.session.get(), ptr.data(), n.data(),
                                                           static_cast<int>(pcm.size()), params);
    end_run(l.session.get());
    if (status != nullptr) *status = st;
    std::vector<Item> out;
    for (const BatchResult& r : l.session->batch_results)
        out.push_back({r.status, r.text, r.raw_text});
    return out;
}

Item single(Loaded& l, const std::vector<float>& pcm, const talvo_run_params* params) {
    reset_result(l.session.get());
    const talvo_status st =
        l.model->descriptor->run(l.session.get(), pcm.data(), static_cast<int>(pcm.size()), params);
    end_run(l.session.get());
    return {st, l.session->text, l.session->raw_text};
}

std::vector<std::vector<float>> three() {
    return {noise(6000, 11), noise(11000, 12), noise(8000, 13)};
}

TinyCohere random_cohere() {
    TinyCohere m;
    m.dec_layers = 2;
    m.scale = 0.6f;
    return m;
}

TinyCanary random_canary() {
    TinyCanary m;
    m.dec_layers = 2;
    m.scale = 0.6f;
    return m;
}

// Each family's model, loaded once plainly (CPU) and once under a device kind.
template <class Tiny>
void expect_batch_equals_singles(const Tiny& m, int32_t kind, const char* what) {
    SCOPED_TRACE(what);
    TempDir dir;
    Loaded cpu = open(m, dir, "cpu.gguf", DEVICE_KIND_CPU);
    Loaded dev = open(m, dir, "dev.gguf", kind);
    const auto pcm = three();
    std::vector<Item> want;
    for (const auto& p : pcm) want.push_back(single(cpu, p, nullptr));
    talvo_status st = TALVO_STATUS_INVALID_ARGUMENT;
    EXPECT_EQ(batch(dev, pcm, nullptr, &st), want);
    EXPECT_EQ(st, TALVO_STATUS_OK);
    bool any_text = false;
    for (const Item& i : want) any_text = any_text || !i.raw.empty();
    EXPECT_TRUE(any_text);
}

TEST(EncDecBatch, BatchedPathEqualsSingleRuns) {
    expect_batch_equals_singles(random_cohere(), DEVICE_KIND_CUDA, "cohere, batched");
    expect_batch_equals_singles(random_canary(), DEVICE_KIND_CUDA, "canary, batched");
}

TEST(EncDecBatch, SerialFallbacks) {
    for (int32_t kind :
         {static_cast<int32_t>(DEVICE_KIND_CPU), static_cast<int32_t>(DEVICE_KIND_ACCEL)}) {
        expect_batch_equals_singles(random_cohere(), kind, "cohere, CPU-class");
        expect_batch_equals_singles(random_canary(), kind, "canary, CPU-class");
    }
    // One utterance, or the decoder's flash attention off.
    TempDir dir;
    for (const bool canary : {false, true}) {
        SCOPED_TRACE(canary ? "canary" : "cohere");
        TinyCanary c = random_canary();
        TinyCohere h = random_cohere();
        const TinyCohere& tiny = canary ? static_cast<const TinyCohere&>(c) : h;
        Loaded cpu = open(tiny, dir, "cpu.gguf", DEVICE_KIND_CPU);
        Loaded dev = open(tiny, dir, "dev.gguf", DEVICE_KIND_CUDA);
        const auto pcm = three();
        LogCapture log;
        const std::vector<Item> one = batch(dev, {pcm[1]}, nullptr);
        EXPECT_EQ(one, std::vector<Item>{single(cpu, pcm[1], nullptr)});
        dev.s().flash_decoder = false;
        std::vector<Item> want;
        for (const auto& p : pcm) want.push_back(single(cpu, p, nullptr));
        EXPECT_EQ(batch(dev, pcm, nullptr), want);
        EXPECT_EQ(log.count("kv_cache(batched)"), 0);
    }
}

TEST(EncDecBatch, PaddingOfOneUtteranceLeavesTheOthersAlone) {
    TempDir dir;
    for (const bool canary : {false, true}) {
        TinyCanary c = random_canary();
        TinyCohere h = random_cohere();
        const TinyCohere& tiny = canary ? static_cast<const TinyCohere&>(c) : h;
        Loaded dev = open(tiny, dir, "dev.gguf", DEVICE_KIND_CUDA);
        auto pcm = three();
        const std::vector<Item> a = batch(dev, pcm, nullptr);
        pcm[1] = noise(13000, 99);  // a new longest utterance: every row is padded anew
        const std::vector<Item> b = batch(dev, pcm, nullptr);
        ASSERT_EQ(a.size(), 3u);
        ASSERT_EQ(b.size(), 3u);
        EXPECT_EQ(a[0], b[0]);
        EXPECT_EQ(a[2], b[2]);
    }
}

TEST(EncDecBatch, PerItemStatuses) {
    TempDir dir;
    for (const bool canary : {false, true}) {
        SCOPED_TRACE(canary ? "canary" : "cohere");
        TinyCanary c = random_canary();
        TinyCohere h = random_cohere();
        c.pos_emb_max_len = h.pos_emb_max_len = 6;  // 0.5 s is 7 frames
        const TinyCohere& tiny = canary ? static_cast<const TinyCohere&>(c) : h;
        Loaded cpu = open(tiny, dir, "cpu.gguf", DEVICE_KIND_CPU);
        Loaded dev = open(tiny, dir, "dev.gguf", DEVICE_KIND_CUDA);
        const std::vector<float> short_a = noise(4000, 1), short_b = noise(5000, 2),
                                 long_c = noise(8000, 3);
        // A missing utterance and a too-long one in the middle.
        LogCapture log;
        talvo_status st = TALVO_STATUS_INVALID_ARGUMENT;
        const std::vector<Item> got = batch(dev, {short_a, {}, long_c, short_b}, nullptr, &st);
        EXPECT_EQ(st, TALVO_STATUS_OK);
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[0], single(cpu, short_a, nullptr));
        EXPECT_EQ(got[1], (Item{TALVO_STATUS_INVALID_ARGUMENT, "", ""}));
        EXPECT_EQ(got[2], (Item{TALVO_STATUS_AUDIO_TOO_LONG, "", ""}));
        EXPECT_EQ(got[3], single(cpu, short_b, nullptr));
        EXPECT_TRUE(log.contains(std::string(canary ? "canary" : "cohere") +
                                     " run_batch: utterance 2 too long — 7 encoder frames exceed "
                                     "the 6 the model supports (~0 s max). See "
                                     "talvo_capabilities.max_audio_ms.",
                                 TALVO_LOG_ERROR))
            << log.dump();

        // Nothing decodable: every record with its status, the call succeeds.
        EXPECT_EQ(batch(dev, {long_c, long_c}, nullptr, &st),
                  (std::vector<Item>{{TALVO_STATUS_AUDIO_TOO_LONG, "", ""},
                                     {TALVO_STATUS_AUDIO_TOO_LONG, "", ""}}));
        EXPECT_EQ(st, TALVO_STATUS_OK);
        EXPECT_EQ(batch(dev, {short_a, short_b}, nullptr, &st, {0, -3}),
                  (std::vector<Item>{{TALVO_STATUS_INVALID_ARGUMENT, "", ""},
                                     {TALVO_STATUS_INVALID_ARGUMENT, "", ""}}));
        EXPECT_EQ(st, TALVO_STATUS_OK);
    }
}

TEST(EncDecBatch, StopsPerItem) {
    TempDir dir;
    struct Case {
        bool canary;
        bool cycle;  // a 16-cycle at a small capacity, else a self-loop
        talvo_status status;
    };
    for (const Case& c : {Case{false, false, TALVO_STATUS_OUTPUT_REPETITION},
                          Case{true, false, TALVO_STATUS_OUTPUT_REPETITION},
                          Case{false, true, TALVO_STATUS_OUTPUT_TRUNCATED},
                          Case{true, true, TALVO_STATUS_OUTPUT_TRUNCATED}}) {
        SCOPED_TRACE(std::string(c.canary ? "canary" : "cohere") + (c.cycle ? " cycle" : " loop"));
        TinyCanary can;
        TinyCohere coh;
        TinyCohere& tiny = c.canary ? static_cast<TinyCohere&>(can) : coh;
        tiny.n_vocab = tiny.hidden = tiny.inner = 48;
        const std::vector<std::string> all = tiny.pieces();
        std::vector<int32_t> loop;
        for (int i = 0; i < (c.cycle ? 16 : 1); ++i) loop.push_back(tiny.id(all[32 + i]));
        std::map<int32_t, int32_t> next;
        next[tiny.id("<|nodiarize|>")] = loop.front();
        for (size_t i = 0; i < loop.size(); ++i) next[loop[i]] = loop[(i + 1) % loop.size()];
        tiny.counting(next);
        Loaded dev = open(tiny, dir, "dev.gguf", DEVICE_KIND_CUDA, c.cycle ? 40 : 0);
        talvo_status st = TALVO_STATUS_INVALID_ARGUMENT;
        const std::vector<Item> got = batch(dev, three(), nullptr, &st);
        EXPECT_EQ(st, TALVO_STATUS_OK);
        ASSERT_EQ(got.size(), 3u);
        for (const Item& i : got) {
            EXPECT_EQ(i.status, c.status);
            EXPECT_FALSE(i.raw.empty());
        }
        EXPECT_EQ(dev.session->hit_limit, 1);
    }
}

struct AbortAfter {
    int calls = 0;
    int allow = 0;
};

bool abort_after(void* user) {
    auto* a = static_cast<AbortAfter*>(user);
    return a->calls++ >= a->allow;
}

TEST(EncDecBatch, AbortsAppendNothing) {
    TempDir dir;
    for (const bool canary : {false, true}) {
        TinyCanary c = random_canary();
        TinyCohere h = random_cohere();
        const TinyCohere& tiny = canary ? static_cast<const TinyCohere&>(c) : h;
        Loaded dev = open(tiny, dir, "dev.gguf", DEVICE_KIND_CUDA);
        for (int allow : {1, 4}) {  // during the encodes; inside the batched decode
            SCOPED_TRACE(allow);
            AbortAfter a{0, allow};
            dev.session->abort_callback = &abort_after;
            dev.session->abort_user_data = &a;
            talvo_status st = TALVO_STATUS_OK;
            EXPECT_TRUE(batch(dev, three(), nullptr, &st).empty());
            EXPECT_EQ(st, TALVO_STATUS_ABORTED);
            dev.session->abort_callback = nullptr;
        }
    }
}

TEST(EncDecBatch, CacheKeptForTheSameShape) {
    TempDir dir;
    Loaded dev = open(random_cohere(), dir, "dev.gguf", DEVICE_KIND_CUDA);
    const auto pcm = three();
    const std::vector<Item> first = batch(dev, pcm, nullptr);
    const ggml_backend_buffer_t kept = dev.s().kv.buffer;
    EXPECT_EQ(dev.s().kv.n_seq, 3);
    LogCapture log;
    EXPECT_EQ(batch(dev, pcm, nullptr), first);
    EXPECT_EQ(dev.s().kv.buffer, kept);
    EXPECT_EQ(log.count("kv_cache"), 0) << log.dump();
    batch(dev, {pcm[0], pcm[1]}, nullptr);
    EXPECT_EQ(dev.s().kv.n_seq, 2);

    // A single run of the same encoder length reuses the batch cache.
    Loaded fresh = open(random_cohere(), dir, "fresh.gguf", DEVICE_KIND_CUDA);
    const Item want = single(fresh, pcm[1], nullptr);
    const ggml_backend_buffer_t batch_cache = dev.s().kv.buffer;
    EXPECT_EQ(single(dev, pcm[1], nullptr), want);
    EXPECT_EQ(dev.s().kv.buffer, batch_cache);
}

TEST(EncDecBatch, CohereRefusesACapacityBelowThePrompt) {
    TempDir dir;
    Loaded dev = open(random_cohere(), dir, "dev.gguf", DEVICE_KIND_CUDA, 5);
    LogCapture log;
    talvo_status st = TALVO_STATUS_OK;
    EXPECT_TRUE(batch(dev, three(), nullptr, &st).empty());
    EXPECT_EQ(st, TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(
        log.contains("cohere run_batch: a 10-token decoder prompt does not fit the 5-token "
                     "decoder context; raise talvo_session_params.n_ctx",
                     TALVO_LOG_ERROR))
        << log.dump();
    EXPECT_EQ(dev.session->mel_us, 0);
    EXPECT_EQ(dev.s().kv.buffer, nullptr);
}

TEST(EncDecBatch, CanaryPrefixLanguagesAndLongPrompts) {
    TempDir dir;
    // After "c" (the prefix's last piece) the decoder says "▁b"; after the
    // prompt without prefix it says "d".
    TinyCanary m;
    m.counting({{m.special("nodiarize"), m.id("d")},
                {m.id("d"), m.eos()},
                {m.id("c"), m.id("\xE2\x96\x81"
                                 "b")},
                {m.id("\xE2\x96\x81"
                      "b"),
                 m.eos()}});
    Loaded dev = open(m, dir, "dev.gguf", DEVICE_KIND_CUDA);
    Loaded cpu = open(m, dir, "cpu.gguf", DEVICE_KIND_CPU);
    talvo_run_params p;
    talvo_run_params_init(&p);
    p.language = "en";
    p.transcript_prefix = "ac";
    const auto pcm = three();
    for (const Item& i : batch(dev, pcm, &p)) EXPECT_EQ(i, (Item{TALVO_STATUS_OK, "d", "d"}));
    for (const Item& i : batch(cpu, pcm, &p)) EXPECT_EQ(i, (Item{TALVO_STATUS_OK, "b", " ac b"}));

    // Language failures: 10 without a message, nothing appended.
    for (const auto& [task, language, target] :
         {std::tuple{0, "fr", static_cast<const char*>(nullptr)},
          {1, "en", "fr"},
          {1, "de", "en"}}) {
        talvo_run_params q;
        talvo_run_params_init(&q);
        q.task = task;
        q.language = language;
        q.target_language = target;
        LogCapture log;
        talvo_status st = TALVO_STATUS_OK;
        EXPECT_TRUE(batch(dev, pcm, &q, &st).empty());
        EXPECT_EQ(st, TALVO_STATUS_UNSUPPORTED_LANGUAGE);
        EXPECT_FALSE(log.contains("canary", TALVO_LOG_ERROR)) << log.dump();
    }

    // A prompt longer than the capacity: the serial path refuses each run.
    Loaded tight = open(m, dir, "tight.gguf", DEVICE_KIND_CUDA, 8);
    talvo_status st = TALVO_STATUS_INVALID_ARGUMENT;
    const std::vector<Item> got = batch(tight, pcm, nullptr, &st);
    EXPECT_EQ(st, TALVO_STATUS_OK);
    ASSERT_EQ(got.size(), 3u);
    for (const Item& i : got) EXPECT_EQ(i.status, TALVO_STATUS_INVALID_ARGUMENT);
}

TEST(EncDecBatch, PerfDebugLine) {
    TempDir dir;
    Loaded dev = open(random_canary(), dir, "dev.gguf", DEVICE_KIND_CUDA);
    for (const char* value : {"1", "0"}) {
        test::EnvGuard env("TALVO_PERF_DEBUG", value);
        LogCapture log;
        batch(dev, three(), nullptr);
        EXPECT_EQ(log.count("canary run_batch: n=3 T_enc_max="), value[0] == '1' ? 1 : 0)
            << log.dump();
        if (value[0] == '1') {
            EXPECT_TRUE(log.contains("prompt=9\n  mel=", TALVO_LOG_DEBUG)) << log.dump();
            EXPECT_TRUE(log.contains("(serial x3)  decode=")) << log.dump();
        }
    }
}

// The batch leaves a cache of its own window; a canary single run with a
// long prefix on the same encoder length needs more positions and replaces it.
TEST(EncDecBatch, CanarySingleRunAfterABatch) {
    TempDir dir;
    TinyCanary m;
    m.max_seq_len = 2048;
    m.counting({{m.id("c"), m.id("\xE2\x96\x81"
                                 "b")},
                {m.id("\xE2\x96\x81"
                      "b"),
                 m.eos()}});
    std::string prefix;
    for (int i = 0; i < 260; ++i) prefix += i > 0 ? " ac" : "ac";  // 520 ids
    talvo_run_params p;
    talvo_run_params_init(&p);
    p.language = "en";
    p.transcript_prefix = prefix.c_str();
    Loaded dev = open(m, dir, "dev.gguf", DEVICE_KIND_CUDA);
    Loaded fresh = open(m, dir, "fresh.gguf", DEVICE_KIND_CUDA);
    const auto pcm = three();
    batch(dev, {pcm[2], pcm[2]}, nullptr);
    EXPECT_EQ(dev.s().kv.n_seq, 2);
    EXPECT_EQ(dev.s().kv.n_ctx, 1024);
    const Item want = single(fresh, pcm[2], &p);
    EXPECT_EQ(want, (Item{TALVO_STATUS_OK, "b", " " + prefix + " b"}));
    EXPECT_EQ(single(dev, pcm[2], &p), want);
    EXPECT_EQ(dev.s().kv.n_ctx, 2048);
}

}  // namespace
}  // namespace talvo
