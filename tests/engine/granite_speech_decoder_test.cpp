// granite_speech decoder graphs on a loaded tiny model: a prefill over T
// tokens equals a prefill over T - 1 and one step (flash on and off, F32 and
// F16 caches), the batched prefill and step equal the single-sequence ones
// per sequence, and the graph builders' refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "arch/granite/granite.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "graph/causal_lm_batch.h"
#include "graph/compute.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_granite_speech.h"

namespace talvo::granite {
namespace {

using test::LogCapture;
using test::TempDir;

// Test fixture for the decoder tests. It loads a tiny model with 2 decoder layers, 4 query heads
// and 2 KV heads, and owns a single-threaded CPU backend, one graph context that every builder
// call replaces, and the allocator of the last computed graph.
struct Fixture {
    TempDir dir;
    test::GraniteSpeechModelPtr model;
    ggml_backend_t backend = nullptr;
    ggml_context* ctx = nullptr;
    ggml_gallocr_t galloc = nullptr;  // holds the last graph's outputs

    Fixture() {
        test::TinyGraniteSpeech t;
        t.dec_layers = 2;
        t.dec_heads = 4;
        t.dec_kv_heads = 2;
        talvo_status st = TALVO_STATUS_OK;
        model = test::load_granite_speech(t.write(dir.file("g.gguf")), &st);
        EXPECT_EQ(st, TALVO_STATUS_OK);
        backend = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend, 1);
    }
    // Frees the allocator before the context and the backend last; any of the first two may still
    // be null if no graph was built.
    ~Fixture() {
        if (galloc != nullptr) ggml_gallocr_free(galloc);
        if (ctx != nullptr) ggml_free(ctx);
        ggml_backend_free(backend);
    }
    const GraniteModel& m() const { return *static_cast<const GraniteModel*>(model.get()); }
    // Each builder call gets a new context from replace_graph_context, sized by kPrefillGraphSize
    // even for step graphs. Tensors from the previous graph are not to be used after this call.
    ggml_context* fresh() {
        EXPECT_EQ(replace_graph_context(ctx, kPrefillGraphSize, nullptr), TALVO_STATUS_OK);
        return ctx;
    }
    // Allocates, lets fill upload, computes; false on failure. The outputs
    // stay readable until the next call.
    bool compute(ggml_cgraph* gf, const std::function<void()>& fill) {
        // A new allocator is made for every graph and the previous one is freed here. This is why
        // outputs of one compute stay readable only until the next compute.
        if (galloc != nullptr) ggml_gallocr_free(galloc);
        galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
        if (!ggml_gallocr_alloc_graph(galloc, gf)) return false;
        // fill must run after ggml_gallocr_alloc_graph, because input tensors have backend memory
        // only once the allocator has placed them.
        fill();
        return ggml_backend_graph_compute(backend, gf) == GGML_STATUS_SUCCESS;
    }
};

// Copies the whole tensor into floats. The byte count matches the vector only for F32 tensors such
// as logits.
std::vector<float> read(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

// Uploads the whole vector from offset 0. The vector must hold exactly as many elements of T as
// the tensor does.
template <typename T>
void set(ggml_tensor* t, const std::vector<T>& v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(T));
}

// T×T F16 mask for a fresh prompt, filled by causal_lm::prefill_mask with both sizes T and offset
// 0.
std::vector<ggml_fp16_t> causal(int32_t T) {
    std::vector<ggml_fp16_t> m(static_cast<size_t>(T) * T);
    causal_lm::prefill_mask(m.data(), T, T, 0);
    return m;
}

// Positions 0..n-1; for example, n = 3 gives {0, 1, 2}.
std::vector<int32_t> iota(int32_t n) {
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i;
    return v;
}

// A decoder prompt: text ids around a block of audio rows, with the three counts kept so builders
// can check them against ids.size().
struct Prompt {
    std::vector<int32_t> ids;
    std::vector<float> audio;
    int32_t prefix = 0, n_audio = 0, suffix = 0;
};

// Deterministic per seed. For example, (5, 7, 6) gives 18 ids: slots 5..11 are audio and hold id
// 0, and the others are random text ids in [0, vocab-1]. audio gets 7 × dec_hidden values in [-1,
// 1].
Prompt make_prompt(const GraniteModel& m, int32_t prefix, int32_t n_audio, int32_t suffix,
                   uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> tok(0, m.hparams.dec_vocab_size - 1);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    Prompt p;
    p.prefix = prefix;
    p.n_audio = n_audio;
    p.suffix = suffix;
    for (int32_t i = 0; i < prefix + n_audio + suffix; ++i) {
        p.ids.push_back(i >= prefix && i < prefix + n_audio ? 0 : tok(rng));
    }
    p.audio.resize(static_cast<size_t>(n_audio) * m.hparams.dec_hidden);
    for (float& x : p.audio) x = u(rng);
    return p;
}

// Logits of the last prompt position after a single-sequence prefill.
std::vector<float> prefill(Fixture& f, causal_lm::KvCache& kv, const Prompt& p, bool flash) {
    const int32_t T = static_cast<int32_t>(p.ids.size());
    // The three counts are passed beside T; the builder refuses them unless prefix + n_audio +
    // suffix equals T (see the refusal test).
    const PrefillGraph g = build_prefill_graph(f.fresh(), f.m().weights, f.m().hparams, kv, T,
                                               p.n_audio, p.prefix, p.suffix, flash);
    EXPECT_NE(g.graph, nullptr);
    // On a failed build this returns empty, so the caller's expect_close fails instead of
    // comparing garbage.
    if (g.graph == nullptr) return {};
    EXPECT_TRUE(f.compute(g.graph, [&] {
        set(g.ids_in, p.ids);
        set(g.audio_in, p.audio);
        set(g.pos_in, iota(T));
        set(g.mask_in, causal(T));
    }));
    return read(g.logits);
}

std::vector<float> step(Fixture& f, causal_lm::KvCache& kv, int32_t token, int32_t pos, bool flash,
                        int32_t* argmax = nullptr) {
    // The step graph spans the whole cache, so the mask below must cover every row.
    const int32_t n_kv = kv.n_ctx;
    const StepGraph g = build_step_graph(f.fresh(), f.m().weights, f.m().hparams, kv, n_kv, flash);
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr) return {};
    // Opens rows 0..pos inclusive and leaves the rest at -inf. At pos = 17 the new token sees the
    // 17 prompt rows plus its own.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
    for (int32_t j = 0; j <= pos; ++j) mask[static_cast<size_t>(j)] = ggml_fp32_to_fp16(0.0f);
    EXPECT_TRUE(f.compute(g.graph, [&] {
        set(g.id_in, std::vector<int32_t>{token});
        set(g.pos_in, std::vector<int32_t>{pos});
        set(g.row_in, std::vector<int64_t>{pos});
        set(g.mask_in, mask);
    }));
    // The argmax is read only when asked for; no test here asks.
    if (argmax != nullptr) ggml_backend_tensor_get(g.argmax, argmax, 0, sizeof(int32_t));
    return read(g.logits);
}

// Fails on the largest of |a-b| / max(1, |b|): an absolute error where |b| ≤ 1 and a relative one
// above. For example, b = 50 and a = 50.01 give 2e-4.
void expect_close(const std::vector<float>& a, const std::vector<float>& b, double tol) {
    ASSERT_EQ(a.size(), b.size());
    // Empty logits, from a failed build, must fail rather than pass with a worst error of zero.
    ASSERT_FALSE(a.empty());
    double worst = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        worst = std::max(worst, std::abs(static_cast<double>(a[i]) - b[i]) /
                                    std::max(1.0, std::abs(static_cast<double>(b[i]))));
    }
    EXPECT_LE(worst, tol);
}

TEST(GraniteSpeechDecoder, PrefillEqualsShorterPrefillPlusStep) {
    Fixture f;
    ASSERT_NE(f.model, nullptr);
    const Hparams& hp = f.m().hparams;
    // 5 + 7 + 6 = 18 tokens. shorter drops the last suffix token, leaving 17, and lowers suffix so
    // its counts still sum to its length.
    const Prompt full = make_prompt(f.m(), 5, 7, 6, 1);
    Prompt shorter = full;
    shorter.ids.pop_back();
    shorter.suffix -= 1;
    const int32_t T = static_cast<int32_t>(full.ids.size());
    // type 0 and 1 are passed to kv_init as the cache type and traced as F32 and F16.
    for (const int32_t type : {0, 1}) {
        for (const bool flash : {false, true}) {
            SCOPED_TRACE(std::string(type == 0 ? "F32" : "F16") + (flash ? " flash" : ""));
            // Two separate caches, so b holds only the 17 rows of the shorter prefill when the
            // step runs.
            causal_lm::KvCache a, b;
            ASSERT_TRUE(causal_lm::kv_init(a, f.backend, 256, hp.dec_head_dim, hp.dec_n_kv_heads,
                                           hp.dec_n_layers, type));
            ASSERT_TRUE(causal_lm::kv_init(b, f.backend, 256, hp.dec_head_dim, hp.dec_n_kv_heads,
                                           hp.dec_n_layers, type));
            const std::vector<float> whole = prefill(f, a, full, flash);
            prefill(f, b, shorter, flash);
            // Feeding the dropped token at position 17 (T - 1) must reproduce the last-position
            // logits of the full 18-token prefill.
            const std::vector<float> stepped = step(f, b, full.ids.back(), T - 1, flash);
            expect_close(stepped, whole, type == 0 ? 1e-4 : 1e-3);
            causal_lm::kv_free(a);
            causal_lm::kv_free(b);
        }
    }
}

// Checks that the batched prefill and step equal single-sequence ones, per sequence.
TEST(GraniteSpeechDecoder, BatchedPrefillAndStepEqualSingleSequences) {
    Fixture f;
    ASSERT_NE(f.model, nullptr);
    const Hparams& hp = f.m().hparams;
    // The prompts are 15 (4+6+5) and 12 (4+3+5) tokens long, with different audio counts, so the
    // shorter one is padded in the pack.
    const Prompt prompts[] = {make_prompt(f.m(), 4, 6, 5, 2), make_prompt(f.m(), 4, 3, 5, 3)};
    const int32_t n = 2, N = 64;
    int32_t T = 0;
    std::vector<causal_lm::PrefillSequence> seqs;
    for (const Prompt& p : prompts) {
        // T ends as the longer prompt, 15; pack_prefill lays both sequences out at that length.
        T = std::max(T, static_cast<int32_t>(p.ids.size()));
        causal_lm::PrefillSequence s;
        s.active = true;
        s.ids = p.ids;
        s.audio = p.audio.data();
        s.n_audio = p.n_audio;
        // audio_at equals prefix, so the audio rows take the slots after the text prefix.
        s.audio_at = p.prefix;
        seqs.push_back(s);
    }
    causal_lm::PrefillPack pack;
    ASSERT_TRUE(causal_lm::pack_prefill(seqs, T, hp.dec_hidden, pack));
    causal_lm::KvCache kv;
    ASSERT_TRUE(causal_lm::kv_init_batched(kv, f.backend, N, hp.dec_head_dim, hp.dec_n_kv_heads,
                                           hp.dec_n_layers, n, 0));
    const causal_lm::BatchedPrefillGraph g =
        build_prefill_batched_graph(f.fresh(), f.m().weights, hp, kv, T, 6, n, true);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_TRUE(f.compute(g.graph, [&] { causal_lm::upload_prefill_pack(g, pack); }));
    // Holds n × V logits, with sequence l in elements l*V..(l+1)*V-1, as sliced below.
    const std::vector<float> batched = read(g.logits);
    const int64_t V = hp.dec_vocab_size;

    // One batched step: token 7 at each sequence's next position.
    const causal_lm::BatchedStepBody sg =
        build_step_batched_graph(f.fresh(), f.m().weights, hp, kv, N, n, true);
    ASSERT_NE(sg.step.graph, nullptr);
    // One N-row mask per sequence. Each next position equals its prompt length (15 and 12), so
    // rows 0..15 and 0..12 are opened.
    std::vector<ggml_fp16_t> smask(static_cast<size_t>(N) * n, ggml_fp32_to_fp16(-INFINITY));
    std::vector<int32_t> pos;
    for (int32_t l = 0; l < n; ++l) {
        pos.push_back(static_cast<int32_t>(prompts[l].ids.size()));
        for (int32_t j = 0; j <= pos.back(); ++j) {
            smask[static_cast<size_t>(l) * N + j] = ggml_fp32_to_fp16(0.0f);
        }
    }
    ASSERT_TRUE(f.compute(sg.step.graph, [&] {
        set(sg.step.tokens, std::vector<int32_t>{7, 7});
        set(sg.step.positions, pos);
        set(sg.step.rows, std::vector<int64_t>{pos[0], pos[1]});
        set(sg.step.mask, smask);
    }));
    const std::vector<float> bstep = read(sg.logits);

    // For each sequence, a fresh single cache of the same N rows replays its prefill and the same
    // token-7 step for comparison.
    for (int32_t l = 0; l < n; ++l) {
        SCOPED_TRACE(l);
        causal_lm::KvCache single;
        ASSERT_TRUE(causal_lm::kv_init(single, f.backend, N, hp.dec_head_dim, hp.dec_n_kv_heads,
                                       hp.dec_n_layers, 0));
        const std::vector<float> want = prefill(f, single, prompts[l], true);
        expect_close(std::vector<float>(batched.begin() + l * V, batched.begin() + (l + 1) * V),
                     want, 1e-3);
        const std::vector<float> want_step = step(f, single, 7, pos[l], true);
        expect_close(std::vector<float>(bstep.begin() + l * V, bstep.begin() + (l + 1) * V),
                     want_step, 1e-3);
        causal_lm::kv_free(single);
    }
    causal_lm::kv_free(kv);
}

// Each case must return a null graph and log its exact error message at error level.
TEST(GraniteSpeechDecoder, BuildersRefuseBadArguments) {
    Fixture f;
    ASSERT_NE(f.model, nullptr);
    const Hparams& hp = f.m().hparams;
    const Weights& w = f.m().weights;
    // none is never initialized, for the not-initialized case. kv has 32 rows, and batched has 2
    // sequences of 32 rows.
    causal_lm::KvCache none, kv, batched;
    ASSERT_TRUE(causal_lm::kv_init(kv, f.backend, 32, hp.dec_head_dim, hp.dec_n_kv_heads,
                                   hp.dec_n_layers, 0));
    ASSERT_TRUE(causal_lm::kv_init_batched(batched, f.backend, 32, hp.dec_head_dim,
                                           hp.dec_n_kv_heads, hp.dec_n_layers, 2, 0));
    struct Case {
        std::function<bool()> builds;
        const char* message;
    };
    const Case cases[] = {
        {[&] { return build_prefill_graph(f.fresh(), w, hp, kv, 0, 1, 0, 0, true).graph; },
         "granite decoder: invalid arg (T_prompt=0, n_audio=1)"},
        {[&] { return build_prefill_graph(f.fresh(), w, hp, kv, 9, 3, 2, 3, true).graph; },
         "granite decoder: prefix(2)+n_audio(3)+suffix(3) != T_prompt(9)"},
        {[&] { return build_prefill_graph(f.fresh(), w, hp, none, 8, 3, 2, 3, true).graph; },
         "granite decoder: kv_cache not initialized"},
        {[&] { return build_prefill_graph(f.fresh(), w, hp, kv, 40, 30, 5, 5, true).graph; },
         "granite decoder: T_prompt=40 exceeds kv_cache.n_ctx=32"},
        {[&] { return build_step_graph(f.fresh(), w, hp, kv, 33, true).graph; },
         "granite step: max_n_kv=33 exceeds kv_cache.n_ctx=32"},
        {[&] { return build_step_graph(f.fresh(), w, hp, kv, 0, true).graph; },
         "granite step: invalid arg (max_n_kv=0)"},
        {[&] {
             // Same as a working batched prefill except for the last flag, which is false.
             return build_prefill_batched_graph(f.fresh(), w, hp, batched, 8, 2, 2, false).graph;
         },
         "granite prefill(batched): invalid arg"},
        {[&] {
             // Asks for 3 sequences from a cache made for 2.
             return build_prefill_batched_graph(f.fresh(), w, hp, batched, 8, 2, 3, true).graph;
         },
         "granite prefill(batched): invalid arg"},
        {[&] {
             // Batched step with its last flag false.
             return build_step_batched_graph(f.fresh(), w, hp, batched, 8, 2, false).step.graph;
         },
         "granite step(batched): invalid arg"},
        {[&] { return build_step_batched_graph(f.fresh(), w, hp, kv, 8, 2, true).step.graph; },
         "granite step(batched): invalid arg"},
    };
    // The log is captured per case so one case's message cannot satisfy another's check.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        LogCapture log;
        EXPECT_FALSE(c.builds());
        EXPECT_TRUE(log.contains(c.message, TALVO_LOG_ERROR)) << log.dump();
    }
    // Freed by hand because KvCache has no destructor here; an ASSERT failure above would return
    // before these lines.
    causal_lm::kv_free(kv);
    causal_lm::kv_free(batched);
}

}  // namespace
}  // namespace talvo::granite
