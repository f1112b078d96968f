// canary_qwen graphs: the relative-position table, the encoder against the
// composed plain-loop reference (pre-encode and conformer layers), its
// alternative paths, naming and geometry, the prefill splice, prefill
// against prefill-plus-step, and the builder refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "arch/canary_qwen/canary_qwen.h"
#include "graph/causal_lm_run.h"
#include "graph/compute.h"
#include "graph/ops.h"
#include "parallel.h"
#include "support/env_guard.h"
#include "support/graph_harness.h"
#include "support/log_capture.h"
#include "support/parakeet_reference.h"
#include "support/temp_dir.h"
#include "support/tiny_canary_qwen.h"
#include "weights.h"

namespace talvo::canary_qwen {
namespace {

using test::LogCapture;
using test::TempDir;
using test::TinyCanaryQwen;
using test::Tol;

// Checks the canary_qwen graph builders on a tiny loaded model. `rel_pos_table` is compared with
// its sine and cosine formula. The encoder graph is compared with a reference built from the
// pre-encode stage, the conformer layers and the output projection, and its flash and convolution
// paths are checked against each other. The prefill graph must put the audio rows in place of the
// locator tokens and give the same logits as a shorter prefill followed by one step. Each graph
// follows the same order through `Bench`: build in a fresh context, reset and allocate, upload the
// inputs, compute, then read back. The builders must return a null graph, with a logged reason,
// for every argument they refuse.
TEST(CanaryQwenPositions, TableFromItsDefinition) {
    std::vector<float> table, inv;
    // Width 8 and length 3 give 2·3−1 = 5 rows of 8 values and 8/2 = 4 inverse frequencies.
    rel_pos_table(table, inv, 8, 3);
    ASSERT_EQ(table.size(), 5u * 8u);
    ASSERT_EQ(inv.size(), 4u);
    for (int i = 0; i < 5; ++i) {
        // Rows run from the largest relative position down: row 0 holds +2, row 2 holds 0 and row
        // 4 holds −2.
        const double p = 2 - i;
        for (int k = 0; k < 4; ++k) {
            // The frequency of pair k is 10000^(−2k/8); for k = 1 that is 10000^(−0.25) = 0.1.
            // Even columns hold the sine and odd columns the cosine.
            const double w = std::exp(-std::log(10000.0) * 2 * k / 8);
            EXPECT_NEAR(table[i * 8 + 2 * k], std::sin(p * w), 1e-6) << i << " " << k;
            EXPECT_NEAR(table[i * 8 + 2 * k + 1], std::cos(p * w), 1e-6) << i << " " << k;
        }
    }
    // With an odd width of 7, three full pairs fill columns 0 to 5. Column 6 is left at zero, and
    // length 2 gives 3 rows.
    rel_pos_table(table, inv, 7, 2);
    ASSERT_EQ(table.size(), 3u * 7u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(table[i * 7 + 6], 0.0f);
        EXPECT_NE(table[i * 7 + 5], 0.0f);  // cos of the last full pair
    }
    // A width of 1 has no full pair, so all 2·4−1 = 7 rows are zero and there are no inverse
    // frequencies.
    rel_pos_table(table, inv, 1, 4);
    EXPECT_EQ(table, std::vector<float>(7, 0.0f));
    EXPECT_TRUE(inv.empty());
}

// A loaded tiny model with a scheduler and a graph context of its own.
struct Bench {
    TempDir dir;
    test::CanaryModelPtr model;
    ggml_context* ctx = nullptr;
    ggml_backend_sched_t sched = nullptr;
    // The decoder KV cache that the prefill and step graphs write into. It holds 64 positions, and
    // the refusal messages in `BuilderRefusals` depend on that number.
    causal_lm::KvCache kv;

    // If the load fails, the constructor returns early with `sched` still null; the tests then
    // stop at their `ASSERT_NE(b.model, nullptr)`.
    explicit Bench(const TinyCanaryQwen& t) {
        talvo_status st = TALVO_STATUS_OK;
        model = test::load_canary_qwen(t.write(dir.file("c.gguf")), &st);
        EXPECT_EQ(st, TALVO_STATUS_OK);
        if (model == nullptr) return;
        // The scheduler is sized for `kPrefillGraphSize` nodes, the same size `fresh` uses for the
        // graph context, so every graph built here fits.
        EXPECT_EQ(ensure_scheduler(sched, m().backends.backends, kPrefillGraphSize, nullptr), 0);
        set_backend_threads(sched, 1);
        const Hparams& hp = m().hparams;
        EXPECT_TRUE(causal_lm::kv_init(kv, m().backends.primary, 64, hp.dec_head_dim,
                                       hp.dec_n_kv_heads, hp.dec_n_layers, 0));
    }
    // The destructor frees only the resources that were actually created, so it also works after a
    // failed load.
    ~Bench() {
        causal_lm::kv_free(kv);
        if (sched != nullptr) ggml_backend_sched_free(sched);
        if (ctx != nullptr) ggml_free(ctx);
    }
    const CanaryQwenModel& m() const { return *static_cast<const CanaryQwenModel*>(model.get()); }
    // Every builder call takes its context from here. The pointer stays in `ctx`, and the
    // destructor frees it.
    ggml_context* fresh() {
        EXPECT_EQ(replace_graph_context(ctx, kPrefillGraphSize, nullptr), 0);
        return ctx;
    }
    // The scheduler is reset before allocating so the previous graph's assignment is dropped.
    // Allocation must come before `upload_input`, because the input tensors get their backend
    // buffers only then.
    void run(ggml_cgraph* gf) {
        ggml_backend_sched_reset(sched);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, gf));
    }
    void compute(ggml_cgraph* gf) {
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, gf), GGML_STATUS_SUCCESS);
    }
    std::vector<float> host(ggml_tensor* t) const {
        std::vector<float> v;
        EXPECT_TRUE(read_tensor_f32(t, v));
        return v;
    }

    // The encoder over `mel` (band-major, 128 rows of `frames`).
    std::vector<float> encode(const std::vector<float>& mel, int32_t frames, bool flash) {
        const EncoderGraph g = build_encoder_graph(fresh(), m().weights, m().hparams, frames,
                                                   conformer::kFlashKvAuto, flash, "CPU");
        EXPECT_NE(g.graph, nullptr);
        if (g.graph == nullptr) return {};
        run(g.graph);
        upload_input(g.mel_in, mel.data(), mel.size() * sizeof(float));
        // A model with no encoder layers has no position input, so no table is uploaded.
        if (g.pos_in != nullptr) {
            std::vector<float> table, inv;
            // `pos_in` has 2L−1 rows, so L = (rows + 1)/2. For example, 249 rows give 125 frames.
            rel_pos_table(table, inv, m().hparams.enc_d_model,
                          static_cast<int32_t>((g.pos_in->ne[1] + 1) / 2));
            upload_input(g.pos_in, table.data(), table.size() * sizeof(float));
        }
        compute(g.graph);
        return host(g.out);
    }
};

// Returns 128 bands × `frames` values from a seeded generator, so calls with the same seed give
// identical input.
std::vector<float> random_mel(int32_t frames, uint32_t seed = 9) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::vector<float> mel(static_cast<size_t>(128) * frames);
    for (float& v : mel) v = n(rng);
    return mel;
}

TEST(CanaryQwenEncoder, MatchesTheComposedReference) {
    for (int layers : {1, 2}) {
        TinyCanaryQwen t;
        t.encoder.n_layers = layers;
        Bench b(t);
        ASSERT_NE(b.model, nullptr);
        const int32_t frames = 37;
        const std::vector<float> mel = random_mel(frames);
        const std::vector<float> got = b.encode(mel, frames, false);

        test::GraphHarness h;
        const test::pk::Reference ref(t.encoder, h);
        // The reference takes the mel as {frames, 128}. Its output is fed through the conformer
        // layers one at a time.
        test::ref::Array x = ref.pre_encode(test::ref::Array({frames, 128, 1, 1}, mel));
        // Each subsampling stage halves the length and rounds up: 37 → 19 → 10 → 5.
        ASSERT_EQ(x.ne[1], 5);  // 37 -> 19 -> 10 -> 5
        // Full visibility lets every frame attend to every other frame, with no chunk or window
        // limits.
        for (int il = 0; il < layers; ++il) x = ref.layer(il, x, test::pk::full_visibility());
        const std::vector<test::TinyTensor> list = t.tensors();
        const test::ref::Array w(
            {8, 8, 1, 1}, test::effective_values(test::find_tensor(list, "enc.proj.weight")));
        const test::ref::Array bias(
            {8, 1, 1, 1}, test::effective_values(test::find_tensor(list, "enc.proj.bias")));
        // The expected output is the encoder output after the projection, W·x + b, with W of size
        // 8×8.
        const test::ref::Array want = test::ref::add_bias(test::ref::matmul(w, x), bias);
        EXPECT_TRUE(test::all_close(got, want.v, Tol::F32)) << layers;
    }
}

TEST(CanaryQwenEncoder, FlashAndConvolutionPathsAgree) {
    TinyCanaryQwen t;
    Bench b(t);
    ASSERT_NE(b.model, nullptr);
    const int32_t frames = 45;
    const std::vector<float> mel = random_mel(frames, 4);
    const std::vector<float> plain = b.encode(mel, frames, false);
    // Flash attention is compared at F16 tolerance. The two convolution switches must match the
    // plain path at F32 tolerance.
    EXPECT_TRUE(test::all_close(b.encode(mel, frames, true), plain, Tol::F16));
    {
        // Each guard sets one switch only for its block, so the second comparison runs with the
        // first switch cleared again.
        test::EnvGuard env("TALVO_CONV_NO_DIRECT_PW", "1");
        EXPECT_TRUE(test::all_close(b.encode(mel, frames, false), plain, Tol::F32));
    }
    {
        test::EnvGuard env("TALVO_CONV_NO_DIRECT_DW", "1");
        EXPECT_TRUE(test::all_close(b.encode(mel, frames, false), plain, Tol::F32));
    }
}

TEST(CanaryQwenEncoder, GeometryNamingAndRefusals) {
    struct Case {
        int layers;
        std::vector<std::string> named, absent;
    };
    // A zero-layer encoder must name no block outputs and create no position input.
    const Case cases[] = {
        {1, {"enc.block.0.out"}, {"enc.block.1.out"}},
        {2, {"enc.block.0.out", "enc.block.1.out"}, {"enc.block.2.out"}},
        {4, {"enc.block.0.out", "enc.block.2.out", "enc.block.3.out"}, {"enc.block.1.out"}},
        {0, {}, {"enc.block.0.out", "pos_emb.in"}},
    };
    for (const Case& c : cases) {
        TinyCanaryQwen t;
        t.encoder.n_layers = c.layers;
        Bench b(t);
        ASSERT_NE(b.model, nullptr);
        // 1000 frames are used here, which is more than the 37 and 45 used in the numeric tests.
        const EncoderGraph g = build_encoder_graph(b.fresh(), b.m().weights, b.m().hparams, 1000,
                                                   conformer::kFlashKvAuto, false, "CPU");
        ASSERT_NE(g.graph, nullptr);
        for (const std::string& n : c.named) {
            EXPECT_NE(ggml_graph_get_tensor(g.graph, n.c_str()), nullptr) << c.layers << n;
        }
        for (const std::string& n : c.absent) {
            EXPECT_EQ(ggml_graph_get_tensor(g.graph, n.c_str()), nullptr) << c.layers << n;
        }
        // 1000 frames -> 500 -> 250 -> 125.
        EXPECT_EQ(g.pre_encode->ne[1], 125);
        // The projected output is 8 wide and 125 frames long. `final_out` has the 125 frames in
        // its first dimension.
        EXPECT_EQ(g.out->ne[0], 8);
        EXPECT_EQ(g.out->ne[1], 125);
        EXPECT_EQ(g.final_out->ne[0], 125);
        EXPECT_STREQ(ggml_get_name(g.final_out), "enc.final");
        EXPECT_STREQ(ggml_get_name(g.out), "perception.proj.out");
        if (c.layers > 0) {
            ASSERT_NE(g.pos_in, nullptr);
            // The position input has 2·125−1 = 249 rows.
            EXPECT_EQ(g.pos_in->ne[1], 249);
        }
    }
    TinyCanaryQwen t;
    Bench b(t);
    ASSERT_NE(b.model, nullptr);
    LogCapture log;
    Hparams hp = b.m().hparams;
    // Zero frames are refused before any graph is built.
    EXPECT_EQ(
        build_encoder_graph(b.fresh(), b.m().weights, hp, 0, conformer::kFlashKvAuto, false, "CPU")
            .graph,
        nullptr);
    EXPECT_TRUE(log.contains("canary_qwen encoder: invalid arg (ctx=", 3)) << log.dump();
    // A subsampling factor the builder does not support is refused even when the hyper-parameters
    // did not go through the loader.
    hp.subsampling_factor = 4;
    EXPECT_EQ(build_encoder_graph(b.fresh(), b.m().weights, hp, 100, conformer::kFlashKvAuto, false,
                                  "CPU")
                  .graph,
              nullptr);
    EXPECT_TRUE(log.contains(
        "canary_qwen encoder: unsupported geometry subsampling_factor=4 num_mels=128", 3));
}

// Builds a T×T causal mask with no earlier positions, using the same function the decoder uses.
std::vector<ggml_fp16_t> causal_mask(int32_t T) {
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T);
    causal_lm::prefill_mask(mask.data(), T, T, 0);
    return mask;
}

struct PrefillRun {
    std::vector<float> injected, logits;
};

// Runs one prefill over `ids`, with audio rows for the positions between `prefix` and `suffix`. It
// returns the embedding stream after the splice and the logits.
PrefillRun prefill(Bench& b, const std::vector<int32_t>& ids, const std::vector<float>& audio,
                   int32_t prefix, int32_t suffix, int32_t flags) {
    const int32_t T = static_cast<int32_t>(ids.size());
    // For example, 5 ids with prefix 1 and suffix 2 leave 2 audio rows.
    const int32_t Ta = T - prefix - suffix;
    const PrefillGraph g = build_prefill_graph(b.fresh(), b.m().weights, b.m().hparams, b.kv, T, Ta,
                                               prefix, suffix, flags);
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr) return {};
    // The builder creates an audio input exactly when there is at least one audio row.
    EXPECT_EQ(g.audio_in == nullptr, Ta == 0);
    // `injected` is an intermediate tensor. It is marked as an output before allocation so the
    // allocator keeps its data for reading back.
    ggml_set_output(g.injected);
    b.run(g.graph);
    upload_input(g.ids_in, ids.data(), ids.size() * sizeof(int32_t));
    if (g.audio_in != nullptr) upload_input(g.audio_in, audio.data(), audio.size() * sizeof(float));
    // Positions run 0 to T−1, matching a prompt that starts at cache slot 0.
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int32_t i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
    upload_input(g.pos_in, pos.data(), pos.size() * sizeof(int32_t));
    const std::vector<ggml_fp16_t> mask = causal_mask(T);
    upload_input(g.mask_in, mask.data(), mask.size() * sizeof(ggml_fp16_t));
    b.compute(g.graph);
    return {b.host(g.injected), b.host(g.logits)};
}

TEST(CanaryQwenPrefill, AudioRowsReplaceThePlaceholders) {
    TinyCanaryQwen t;
    Bench b(t);
    ASSERT_NE(b.model, nullptr);
    const auto& tok = t.tokenizer();
    const int32_t loc = t.locator();
    std::vector<float> embd;
    ASSERT_TRUE(read_tensor_f32(b.m().weights.token_embd, embd));
    // Returns the 8-wide embedding row of a token, which is what a non-audio position must receive
    // unchanged.
    auto row = [&](int32_t id) {
        return std::vector<float>(embd.begin() + id * 8, embd.begin() + (id + 1) * 8);
    };
    struct Case {
        int32_t prefix, audio, suffix;
    };
    // The cases cover audio in the middle, audio at the very start, audio at the very end, and no
    // audio at all.
    for (const Case c : {Case{2, 3, 2}, Case{0, 3, 2}, Case{2, 3, 0}, Case{3, 0, 2}}) {
        std::vector<int32_t> ids;
        for (int i = 0; i < c.prefix; ++i) ids.push_back(tok.id(i % 2 ? "Hello" : "user"));
        for (int i = 0; i < c.audio; ++i) ids.push_back(loc);
        for (int i = 0; i < c.suffix; ++i) ids.push_back(tok.id(i % 2 ? "." : "assistant"));
        std::vector<float> audio(static_cast<size_t>(8 * c.audio));
        // Every audio value is different, so a row placed at the wrong position or in the wrong
        // order would not match.
        for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.01f * static_cast<float>(i) - 0.1f;
        const PrefillRun r = prefill(b, ids, audio, c.prefix, c.suffix, kFlagFlash | kFlagLastOnly);
        ASSERT_EQ(r.injected.size(), ids.size() * 8);
        for (size_t p = 0; p < ids.size(); ++p) {
            const bool is_audio =
                static_cast<int32_t>(p) >= c.prefix && static_cast<int32_t>(p) < c.prefix + c.audio;
            const std::vector<float> want =
                is_audio ? std::vector<float>(audio.begin() + (p - c.prefix) * 8,
                                              audio.begin() + (p - c.prefix + 1) * 8)
                         : row(ids[p]);
            const std::vector<float> got(r.injected.begin() + p * 8,
                                         r.injected.begin() + (p + 1) * 8);
            EXPECT_EQ(got, want) << c.prefix << c.audio << c.suffix << " at " << p;
        }
        // With `kFlagLastOnly`, the logits are a single row the size of the vocabulary.
        EXPECT_EQ(r.logits.size(), static_cast<size_t>(t.vocab()));
    }
}

TEST(CanaryQwenPrefill, LastRowOnlyAndPrefillPlusStepAgree) {
    TinyCanaryQwen t;
    Bench b(t);
    ASSERT_NE(b.model, nullptr);
    const auto& tok = t.tokenizer();
    const std::vector<int32_t> ids = {tok.id("user"), t.locator(), t.locator(), tok.id("Hello"),
                                      tok.id(" world")};
    const std::vector<float> audio(16, 0.25f);
    // This builds the prompt user, two locators, "Hello", " world": prefix 1, audio 2, suffix 2.
    const PrefillRun full = prefill(b, ids, audio, 1, 2, kFlagFlash | kFlagLastOnly);
    const PrefillRun all_rows = prefill(b, ids, audio, 1, 2, kFlagFlash);
    EXPECT_TRUE(test::all_close(all_rows.logits, full.logits, Tol::F32));

    // The prompt without its last token, then that token as one step.
    const std::vector<int32_t> head(ids.begin(), ids.end() - 1);
    prefill(b, head, audio, 1, 1, kFlagFlash | kFlagLastOnly);
    // The step graph covers 8 cache slots. Slots the mask does not open stay at minus infinity.
    const int32_t n_kv = 8;
    const StepGraph g = build_step_graph(b.fresh(), b.m().weights, b.m().hparams, b.kv, n_kv, true);
    ASSERT_NE(g.graph, nullptr);
    b.run(g.graph);
    // Position, token and cache row all point at the fifth prompt position, so the step continues
    // where the shorter prefill ended.
    const int32_t token = ids.back(), pos = 4;
    const int64_t row = 4;
    std::vector<ggml_fp16_t> mask(n_kv, ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
    causal_lm::open_step_mask(mask, pos, pos);
    upload_input(g.id_in, &token, sizeof token);
    upload_input(g.pos_in, &pos, sizeof pos);
    upload_input(g.row_in, &row, sizeof row);
    upload_input(g.mask_in, mask.data(), mask.size() * sizeof(ggml_fp16_t));
    b.compute(g.graph);
    const std::vector<float> step = b.host(g.logits);
    // The step has to match the last-row logits of the full prefill, within F16 tolerance.
    EXPECT_TRUE(test::all_close(step, full.logits, Tol::F16));
    int32_t next = -1;
    // The graph's own argmax must pick the same token as `argmax_first` over the host logits.
    ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
    EXPECT_EQ(next, argmax_first(full.logits.data(), static_cast<int64_t>(full.logits.size())));
}

TEST(CanaryQwenPrefill, BuilderRefusals) {
    TinyCanaryQwen t;
    Bench b(t);
    ASSERT_NE(b.model, nullptr);
    const Weights& w = b.m().weights;
    const Hparams& hp = b.m().hparams;
    // A default `KvCache` that was never initialized triggers the "not initialized" refusals.
    causal_lm::KvCache empty;
    LogCapture log;
    struct Case {
        std::function<bool()> refused;
        const char* message;
    };
    const Case cases[] = {
        {[&] {
             return build_prefill_graph(b.fresh(), w, hp, b.kv, 0, 0, 0, 0, 1).graph == nullptr;
         },
         "canary_qwen decoder: invalid arg (T_prompt=0, T_audio=0)"},
        {[&] {
             // 2 + 2 + 2 = 6 does not equal the prompt length of 5.
             return build_prefill_graph(b.fresh(), w, hp, b.kv, 5, 2, 2, 2, 1).graph == nullptr;
         },
         "canary_qwen decoder: prefix_len(2) + T_audio(2) + suffix_len(2) != T_prompt(5)"},
        {[&] {
             return build_prefill_graph(b.fresh(), w, hp, empty, 5, 1, 2, 2, 1).graph == nullptr;
         },
         "canary_qwen decoder: kv_cache not initialized"},
        {[&] {
             // 65 tokens is one more than the 64 slots that `Bench` allocates.
             return build_prefill_graph(b.fresh(), w, hp, b.kv, 65, 1, 32, 32, 1).graph == nullptr;
         },
         "canary_qwen decoder: T_prompt=65 exceeds kv_cache.n_ctx=64"},
        {[&] { return build_step_graph(b.fresh(), w, hp, b.kv, 0, true).graph == nullptr; },
         "canary_qwen step: invalid arg (max_n_kv=0)"},
        {[&] { return build_step_graph(b.fresh(), w, hp, empty, 8, true).graph == nullptr; },
         "canary_qwen step: kv_cache not initialized"},
        {[&] { return build_step_graph(b.fresh(), w, hp, b.kv, 65, true).graph == nullptr; },
         "canary_qwen step: max_n_kv=65 exceeds kv_cache.n_ctx=64"},
    };
    for (const Case& c : cases) {
        // The log is cleared for each case, so every message is matched against that case's own
        // build only.
        log.clear();
        EXPECT_TRUE(c.refused()) << c.message;
        EXPECT_TRUE(log.contains(c.message, 3)) << c.message << "\n" << log.dump();
    }
}

}  // namespace
}  // namespace talvo::canary_qwen
