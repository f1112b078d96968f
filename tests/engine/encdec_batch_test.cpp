// Batch runs of cohere_asr and canary: the serial fallback, the batched path
// on the GPU-class seam against single runs, padding isolation, per-item
// statuses, stops, aborts, cache reuse, the canary prefix on both paths and
// the single run after a batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arch/canary/model.h"
#include "arch/cohere/model.h"
#include "backend.h"
#include "batch.h"
#include "graph/compute.h"
#include "graph/ops.h"
#include "parallel.h"
#include "support/encdec_batch_rig.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_encdec.h"

namespace talvo {
namespace {

using test::batch_noise;
using test::BatchItem;
using test::LoadedEncDec;
using test::LogCapture;
using test::open_encdec;
using test::random_canary;
using test::random_cohere;
using test::run_batch_items;
using test::run_single_item;
using test::TempDir;
using test::three_utterances;
using test::TinyCanary;
using test::TinyCohere;

// Greedy choices of a decoder replayed by whole-sequence passes over the
// encoder output of the session's last single run: the tokens up to the end
// piece or until their text is as long as `text`, and the smallest gap between
// the two largest logits of any choice.
struct Choices {
    // Greedy token ids in order. The end piece is never stored.
    std::vector<int32_t> tokens;
    // Starts at infinity so the first step's gap always replaces it.
    float min_gap = std::numeric_limits<float>::infinity();
};

// Uses its own scheduler and KV cache. It computes the cross-attention keys and values once from
// the stored encoder output, then runs the whole sequence from position 0 at every step and takes
// the last row's argmax. Because of that it needs no incremental cache state.
Choices replay(const encdec::ModelParts& parts, const encdec::DecoderSpec& spec,
               const encdec::Session& s, const Tokenizer& tok, std::vector<int32_t> seq,
               int32_t eos, const std::string& text) {
    Choices out;
    const int H = spec.hidden;
    // The encoder output is stored as T_enc rows of H floats. For example, 640 floats with H = 32
    // gives 20 frames.
    const int T_enc = static_cast<int>(s.encoder_host.size()) / H;
    const int n_prompt = static_cast<int>(seq.size());
    ggml_backend_sched_t sched = nullptr;
    ggml_context* ctx = nullptr;
    encdec::KvCache c;
    EXPECT_EQ(ensure_scheduler(sched, parts.backend.backends, 16384, nullptr), 0);
    set_backend_threads(sched, 1);
    const int max_new = 1024;
    // The capacity is the prompt plus max_new tokens plus one, so the longest sequence the loop
    // can build still fits.
    EXPECT_TRUE(encdec::kv_cache_init(c, parts.backend.primary, n_prompt + max_new + 1, T_enc, H,
                                      static_cast<int32_t>(spec.weights->layers.size()),
                                      GGML_TYPE_F32, "test"));
    // The scheduler is reset before each allocation because every step builds a new graph of a
    // different size.
    auto allocate = [&](ggml_cgraph* g) {
        ggml_backend_sched_reset(sched);
        EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, g));
    };
    EXPECT_EQ(replace_graph_context(ctx, 16384, nullptr), 0);
    const encdec::CrossKvGraph cg = encdec::build_cross_kv_graph(ctx, spec, c, T_enc);
    allocate(cg.graph);
    // Computing this graph fills the cache's cross-attention entries, which every decoder step
    // then reads.
    ggml_backend_tensor_set(cg.encoder_out, s.encoder_host.data(), 0,
                            s.encoder_host.size() * sizeof(float));
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, cg.graph), GGML_STATUS_SUCCESS);
    while (static_cast<int>(out.tokens.size()) < max_new) {
        const int n = static_cast<int>(seq.size());
        EXPECT_EQ(replace_graph_context(ctx, 16384, nullptr), 0);
        const encdec::DecoderGraph g =
            encdec::build_decoder_graph_kv(ctx, spec, c, n, 0, T_enc, false, true);
        allocate(g.graph);
        std::vector<int32_t> pos(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = i;
        ggml_backend_tensor_set(g.token_ids, seq.data(), 0, seq.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
        // The causal mask is filled only when the built graph has such an input.
        if (g.causal_mask != nullptr) {
            std::vector<float> mask;
            encdec::causal_mask(mask, 0, n);
            ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
        }
        EXPECT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
        const int64_t V = g.logits_raw->ne[0];
        std::vector<float> row(static_cast<size_t>(V));
        // Offsets to row n - 1, the logits for the last position, which predict the next token.
        ggml_backend_tensor_get(g.logits_raw, row.data(),
                                static_cast<size_t>(n - 1) * g.logits_raw->nb[1],
                                row.size() * sizeof(float));
        std::vector<float> sorted = row;
        // Only the top two values are put in order. Logits of 5.2 and 4.9 give a gap of 0.3, and
        // the smallest gap seen across all steps is kept.
        std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<>());
        out.min_gap = std::min(out.min_gap, sorted[0] - sorted[1]);
        const int32_t id = argmax_first(row.data(), V);
        // The end piece stops the replay before it is appended, matching a decode that ends there.
        if (id == eos) break;
        out.tokens.push_back(id);
        seq.push_back(id);
        // Stops once the decoded text is as long as the single run's text. This covers a single
        // run that ended at a limit rather than at the end piece.
        if (tok.decode(out.tokens.data(), static_cast<int32_t>(out.tokens.size())).size() >=
            text.size()) {
            break;
        }
    }
    encdec::kv_cache_free(c);
    if (ctx != nullptr) ggml_free(ctx);
    safe_sched_free(sched);
    return out;
}

// The choices behind a single run without parameters on `l`'s session that
// gave `raw`.
Choices single_run_choices(const LoadedEncDec& l, const std::string& raw) {
    // The family is chosen by the model's dynamic type. Cohere is tried first. Anything else is
    // cast to canary by reference, and that cast throws if the type does not match.
    if (const auto* m = dynamic_cast<const cohere::CohereModel*>(l.model.get())) {
        std::vector<int32_t> prompt;
        std::string missing;
        EXPECT_TRUE(cohere::prompt_ids(*m, nullptr, prompt, missing));
        return replay(*m, cohere::decoder_spec(*m), l.s(), m->tok, prompt, m->hparams.eos_id, raw);
    }
    const auto& m = dynamic_cast<const canary::CanaryModel&>(*l.model);
    // Null parameters give the default languages. The prompt is built with no transcript prefix,
    // as a single run without parameters would build it.
    const canary::RunLanguages langs = canary::run_languages(nullptr);
    const std::vector<int32_t> prompt = canary::build_prompt_canary2(
        m, m.hparams, canary::lang_token_id(m.hparams, langs.source.c_str()),
        canary::lang_token_id(m.hparams, langs.target.c_str()), langs.pnc, {});
    return replay(m, canary::decoder_spec(m), l.s(), m.tok, prompt, m.hparams.eos_id, raw);
}

// Each family's model, loaded once plainly (CPU) and once under a device kind;
// a context of 40 positions keeps the decodes short. With `choices`, the
// single runs' choices are replayed: the audio steers them (the utterances'
// texts differ) and their smallest logit gap stays far above the F32
// differences between the batched and the serial decoder (~1e-5), so equal
// tokens are a real agreement.
template <class Tiny>
void expect_batch_equals_singles(const Tiny& m, int32_t kind, const char* what,
                                 bool choices = false) {
    SCOPED_TRACE(what);
    TempDir dir;
    // The same tiny model is written twice and loaded once for each device kind, so the two
    // sessions are independent.
    LoadedEncDec cpu = open_encdec(m, dir, "cpu.gguf", DEVICE_KIND_CPU, 40);
    LoadedEncDec dev = open_encdec(m, dir, "dev.gguf", kind, 40);
    const auto pcm = three_utterances();
    std::vector<BatchItem> want;
    for (const auto& p : pcm) {
        want.push_back(run_single_item(cpu, p, nullptr));
        if (!choices) continue;
        // replay reads the encoder output of the session's latest single run. It must therefore
        // run right after each run_single_item, before the next utterance replaces that output.
        const Choices c = single_run_choices(cpu, want.back().raw);
        EXPECT_EQ(
            cpu.model->tokenizer()->decode(c.tokens.data(), static_cast<int32_t>(c.tokens.size())),
            want.back().raw);
        EXPECT_FALSE(c.tokens.empty());
        // 1e-3 is about a hundred times the expected F32 drift between the two decoders, so a tie
        // cannot flip a token.
        EXPECT_GT(c.min_gap, 1e-3f);
    }
    if (choices) {
        // Requiring different outputs shows the audio, not the prompt alone, drives the decode.
        EXPECT_FALSE(want[0] == want[1] && want[1] == want[2]);
    }
    // The status starts at a failure value, so reading OK afterwards proves the call wrote it.
    talvo_status st = TALVO_STATUS_INVALID_ARGUMENT;
    EXPECT_EQ(run_batch_items(dev, pcm, nullptr, &st), want);
    EXPECT_EQ(st, TALVO_STATUS_OK);
    // The batched path leaves its cache of three sequences; single runs one.
    EXPECT_EQ(dev.s().kv.n_seq, is_cpu_class_device(kind) ? 1 : 3);
}

TEST(EncDecBatch, BatchedPathEqualsSingleRuns) {
    expect_batch_equals_singles(random_cohere(), DEVICE_KIND_CUDA, "cohere, batched", true);
    expect_batch_equals_singles(random_canary(), DEVICE_KIND_CUDA, "canary, batched", true);
}

// CPU-class kinds always run the batch serially, which leaves a one-sequence cache.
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
        LoadedEncDec cpu = open_encdec(tiny, dir, "cpu.gguf", DEVICE_KIND_CPU);
        LoadedEncDec dev = open_encdec(tiny, dir, "dev.gguf", DEVICE_KIND_CUDA);
        const auto pcm = three_utterances();
        // A batch of one utterance takes the serial path even on a GPU-class kind.
        const std::vector<BatchItem> one = run_batch_items(dev, {pcm[1]}, nullptr);
        EXPECT_EQ(one, std::vector<BatchItem>{run_single_item(cpu, pcm[1], nullptr)});
        // Turning off flash attention in the decoder also forces serial runs, so the results must
        // still equal the CPU single runs.
        dev.s().flash_decoder = false;
        std::vector<BatchItem> want;
        for (const auto& p : pcm) want.push_back(run_single_item(cpu, p, nullptr));
        EXPECT_EQ(run_batch_items(dev, pcm, nullptr), want);
        EXPECT_EQ(dev.s().kv.n_seq, 1);  // no batched cache
    }
}

// Kinds 0, 1 and 7 are CPU-class; a dump-free process decodes a batch of
// more than one together elsewhere while the decoder's flash switch is on.
TEST(EncDecBatch, WhichBatchesDecodeTogether) {
    // Checks kinds 0 to 9. Only a batch of more than one utterance with the flash switch on
    // decodes together, and never on kinds 0, 1 or 7.
    for (int32_t kind = 0; kind <= 9; ++kind) {
        const bool gpu_class = kind != 0 && kind != 1 && kind != 7;
        EXPECT_EQ(batch_decodes_together(3, kind, true), gpu_class) << kind;
        EXPECT_FALSE(batch_decodes_together(1, kind, true)) << kind;
        EXPECT_FALSE(batch_decodes_together(3, kind, false)) << kind;
    }
}

// Replacing the middle utterance with a longer one changes every row's padding. The outer items'
// text and status must stay exactly the same.
TEST(EncDecBatch, PaddingOfOneUtteranceLeavesTheOthersAlone) {
    TempDir dir;
    for (const bool canary : {false, true}) {
        TinyCanary c = random_canary();
        TinyCohere h = random_cohere();
        const TinyCohere& tiny = canary ? static_cast<const TinyCohere&>(c) : h;
        LoadedEncDec dev = open_encdec(tiny, dir, "dev.gguf", DEVICE_KIND_CUDA);
        auto pcm = three_utterances();
        const std::vector<BatchItem> a = run_batch_items(dev, pcm, nullptr);
        pcm[1] = batch_noise(13000, 99);  // a new longest utterance: every row is padded anew
        const std::vector<BatchItem> b = run_batch_items(dev, pcm, nullptr);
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
        // With a 6-position limit, 8000 samples exceed the limit at 7 encoder frames, while the
        // 4000- and 5000-sample utterances fit.
        c.pos_emb_max_len = h.pos_emb_max_len = 6;  // 0.5 s is 7 frames
        const TinyCohere& tiny = canary ? static_cast<const TinyCohere&>(c) : h;
        LoadedEncDec cpu = open_encdec(tiny, dir, "cpu.gguf", DEVICE_KIND_CPU);
        LoadedEncDec dev = open_encdec(tiny, dir, "dev.gguf", DEVICE_KIND_CUDA);
        const std::vector<float> short_a = batch_noise(4000, 1), short_b = batch_noise(5000, 2),
                                 long_c = batch_noise(8000, 3);
        // A missing utterance and a too-long one in the middle.
        LogCapture log;
        talvo_status st = TALVO_STATUS_INVALID_ARGUMENT;
        // An empty utterance gets INVALID_ARGUMENT and the too-long one AUDIO_TOO_LONG. The other
        // items still decode, and the call as a whole succeeds.
        const std::vector<BatchItem> got =
            run_batch_items(dev, {short_a, {}, long_c, short_b}, nullptr, &st);
        EXPECT_EQ(st, TALVO_STATUS_OK);
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[0], run_single_item(cpu, short_a, nullptr));
        EXPECT_EQ(got[1], (BatchItem{TALVO_STATUS_INVALID_ARGUMENT, "", ""}));
        EXPECT_EQ(got[2], (BatchItem{TALVO_STATUS_AUDIO_TOO_LONG, "", ""}));
        EXPECT_EQ(got[3], run_single_item(cpu, short_b, nullptr));
        // The log names the too-long utterance by its zero-based index, 2.
        EXPECT_TRUE(log.contains(std::string(canary ? "canary" : "cohere") +
                                     " run_batch: utterance 2 too long — 7 encoder frames exceed "
                                     "the 6 the model supports (~0 s max). See "
                                     "talvo_capabilities.max_audio_ms.",
                                 TALVO_LOG_ERROR))
            << log.dump();

        // Nothing decodable: every record with its status, the call succeeds.
        EXPECT_EQ(run_batch_items(dev, {long_c, long_c}, nullptr, &st),
                  (std::vector<BatchItem>{{TALVO_STATUS_AUDIO_TOO_LONG, "", ""},
                                          {TALVO_STATUS_AUDIO_TOO_LONG, "", ""}}));
        EXPECT_EQ(st, TALVO_STATUS_OK);
        // With the trailing argument {0, -3}, both items are refused with INVALID_ARGUMENT while
        // the call itself still succeeds.
        EXPECT_EQ(run_batch_items(dev, {short_a, short_b}, nullptr, &st, {0, -3}),
                  (std::vector<BatchItem>{{TALVO_STATUS_INVALID_ARGUMENT, "", ""},
                                          {TALVO_STATUS_INVALID_ARGUMENT, "", ""}}));
        EXPECT_EQ(st, TALVO_STATUS_OK);
    }
}

// The decoder is made to follow a fixed successor map. A single piece that maps to itself must end
// as OUTPUT_REPETITION. A 16-piece cycle under a 40-position capacity must end as
// OUTPUT_TRUNCATED. In both cases every item keeps its partial text.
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
        // A 48-piece vocabulary, with hidden and inner sizes matched to it.
        tiny.n_vocab = tiny.hidden = tiny.inner = 48;
        const std::vector<std::string> all = tiny.pieces();
        std::vector<int32_t> loop;
        for (int i = 0; i < (c.cycle ? 16 : 1); ++i) loop.push_back(tiny.id(all[32 + i]));
        std::map<int32_t, int32_t> next;
        next[tiny.id("<|nodiarize|>")] = loop.front();
        // Each loop piece maps to the next, wrapping at the end. For the self-loop, loop.size() is
        // 1, so the piece maps to itself.
        for (size_t i = 0; i < loop.size(); ++i) next[loop[i]] = loop[(i + 1) % loop.size()];
        tiny.counting(next);
        LoadedEncDec dev = open_encdec(tiny, dir, "dev.gguf", DEVICE_KIND_CUDA, c.cycle ? 40 : 0);
        talvo_status st = TALVO_STATUS_INVALID_ARGUMENT;
        const std::vector<BatchItem> got = run_batch_items(dev, three_utterances(), nullptr, &st);
        EXPECT_EQ(st, TALVO_STATUS_OK);
        ASSERT_EQ(got.size(), 3u);
        for (const BatchItem& i : got) {
            EXPECT_EQ(i.status, c.status);
            EXPECT_FALSE(i.raw.empty());
        }
        // hit_limit is set once for the batch whenever the items stop for these reasons.
        EXPECT_EQ(dev.session->hit_limit, 1);
    }
}

struct AbortAfter {
    int calls = 0;
    int allow = 0;
};

// Post-increments the count, so the first `allow` calls return false and every later call returns
// true. With allow = 1, call 0 passes and call 1 aborts.
bool abort_after(void* user) {
    auto* a = static_cast<AbortAfter*>(user);
    return a->calls++ >= a->allow;
}

// An abort during the encodes or inside the batched decode must return ABORTED with no items at
// all.
TEST(EncDecBatch, AbortsAppendNothing) {
    TempDir dir;
    for (const bool canary : {false, true}) {
        TinyCanary c = random_canary();
        TinyCohere h = random_cohere();
        const TinyCohere& tiny = canary ? static_cast<const TinyCohere&>(c) : h;
        LoadedEncDec dev = open_encdec(tiny, dir, "dev.gguf", DEVICE_KIND_CUDA);
        for (int allow : {1, 4}) {  // during the encodes; inside the batched decode
            SCOPED_TRACE(allow);
            AbortAfter a{0, allow};
            dev.session->abort_callback = &abort_after;
            dev.session->abort_user_data = &a;
            talvo_status st = TALVO_STATUS_OK;
            EXPECT_TRUE(run_batch_items(dev, three_utterances(), nullptr, &st).empty());
            EXPECT_EQ(st, TALVO_STATUS_ABORTED);
            // The callback is cleared so the next iteration starts without a stale pointer to the
            // local counter.
            dev.session->abort_callback = nullptr;
        }
    }
}

// Repeating the same three-utterance batch must keep the cache buffer and log no cache messages. A
// two-item batch rebuilds the cache for two sequences.
TEST(EncDecBatch, CacheKeptForTheSameShape) {
    TempDir dir;
    LoadedEncDec dev = open_encdec(random_cohere(), dir, "dev.gguf", DEVICE_KIND_CUDA);
    const auto pcm = three_utterances();
    const std::vector<BatchItem> first = run_batch_items(dev, pcm, nullptr);
    const ggml_backend_buffer_t kept = dev.s().kv.buffer;
    EXPECT_EQ(dev.s().kv.n_seq, 3);
    LogCapture log;
    EXPECT_EQ(run_batch_items(dev, pcm, nullptr), first);
    EXPECT_EQ(dev.s().kv.buffer, kept);
    EXPECT_EQ(log.count("kv_cache"), 0) << log.dump();
    run_batch_items(dev, {pcm[0], pcm[1]}, nullptr);
    EXPECT_EQ(dev.s().kv.n_seq, 2);

    // A single run of the same encoder length reuses the batch cache.
    LoadedEncDec fresh = open_encdec(random_cohere(), dir, "fresh.gguf", DEVICE_KIND_CUDA);
    const BatchItem want = run_single_item(fresh, pcm[1], nullptr);
    const ggml_backend_buffer_t batch_cache = dev.s().kv.buffer;
    // A single run whose encoder length fits the batch cache reuses that buffer and gives the same
    // result as a fresh session.
    EXPECT_EQ(run_single_item(dev, pcm[1], nullptr), want);
    EXPECT_EQ(dev.s().kv.buffer, batch_cache);
}

// A 5-token capacity cannot hold Cohere's 10-token prompt. The whole batch is refused before any
// mel work, and no cache is allocated.
TEST(EncDecBatch, CohereRefusesACapacityBelowThePrompt) {
    TempDir dir;
    LoadedEncDec dev = open_encdec(random_cohere(), dir, "dev.gguf", DEVICE_KIND_CUDA, 5);
    LogCapture log;
    talvo_status st = TALVO_STATUS_OK;
    EXPECT_TRUE(run_batch_items(dev, three_utterances(), nullptr, &st).empty());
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
    LoadedEncDec dev = open_encdec(m, dir, "dev.gguf", DEVICE_KIND_CUDA);
    LoadedEncDec cpu = open_encdec(m, dir, "cpu.gguf", DEVICE_KIND_CPU);
    talvo_run_params p;
    talvo_run_params_init(&p);
    p.language = "en";
    p.transcript_prefix = "ac";
    const auto pcm = three_utterances();
    // With the prefix "ac", the batched path is expected to give "d" as both text and raw output.
    // The serial CPU path continues after the prefix's last piece and gives "b", with raw output "
    // ac b".
    for (const BatchItem& i : run_batch_items(dev, pcm, &p))
        EXPECT_EQ(i, (BatchItem{TALVO_STATUS_OK, "d", "d"}));
    for (const BatchItem& i : run_batch_items(cpu, pcm, &p))
        EXPECT_EQ(i, (BatchItem{TALVO_STATUS_OK, "b", " ac b"}));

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
        EXPECT_TRUE(run_batch_items(dev, pcm, &q, &st).empty());
        EXPECT_EQ(st, TALVO_STATUS_UNSUPPORTED_LANGUAGE);
        EXPECT_FALSE(log.contains("canary", TALVO_LOG_ERROR)) << log.dump();
    }

    // A prompt longer than the capacity: the serial path refuses each run.
    LoadedEncDec tight = open_encdec(m, dir, "tight.gguf", DEVICE_KIND_CUDA, 8);
    talvo_status st = TALVO_STATUS_INVALID_ARGUMENT;
    // Under an 8-position capacity, canary fails each item separately while the call succeeds.
    // This differs from Cohere, which refuses the whole batch.
    const std::vector<BatchItem> got = run_batch_items(tight, pcm, nullptr, &st);
    EXPECT_EQ(st, TALVO_STATUS_OK);
    ASSERT_EQ(got.size(), 3u);
    for (const BatchItem& i : got) EXPECT_EQ(i.status, TALVO_STATUS_INVALID_ARGUMENT);
}

TEST(EncDecBatch, PerfDebugLine) {
    TempDir dir;
    LoadedEncDec dev = open_encdec(random_canary(), dir, "dev.gguf", DEVICE_KIND_CUDA);
    // TALVO_PERF_DEBUG=1 logs one summary line per batch, showing the prompt length, the mel time
    // and the serial decode count. With 0, no summary line appears.
    for (const char* value : {"1", "0"}) {
        test::EnvGuard env("TALVO_PERF_DEBUG", value);
        LogCapture log;
        run_batch_items(dev, three_utterances(), nullptr);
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
    // 260 copies of "ac" joined by spaces, which give 520 ids.
    for (int i = 0; i < 260; ++i) prefix += i > 0 ? " ac" : "ac";  // 520 ids
    talvo_run_params p;
    talvo_run_params_init(&p);
    p.language = "en";
    p.transcript_prefix = prefix.c_str();
    LoadedEncDec dev = open_encdec(m, dir, "dev.gguf", DEVICE_KIND_CUDA);
    LoadedEncDec fresh = open_encdec(m, dir, "fresh.gguf", DEVICE_KIND_CUDA);
    const auto pcm = three_utterances();
    run_batch_items(dev, {pcm[2], pcm[2]}, nullptr);
    EXPECT_EQ(dev.s().kv.n_seq, 2);
    // The two-utterance batch leaves a cache of 1024 positions.
    EXPECT_EQ(dev.s().kv.n_ctx, 1024);
    const BatchItem want = run_single_item(fresh, pcm[2], &p);
    EXPECT_EQ(want, (BatchItem{TALVO_STATUS_OK, "b", " " + prefix + " b"}));
    EXPECT_EQ(run_single_item(dev, pcm[2], &p), want);
    // The long prefix needs more positions than that, so the single run replaces the cache with a
    // 2048-position one and still matches a fresh session's result.
    EXPECT_EQ(dev.s().kv.n_ctx, 2048);
}

}  // namespace
}  // namespace talvo
