// moss graphs against plain-loop references (encoder, adaptor), the decoder
// input splice, chunked prefill against the single shot, a step against a
// prefill row, and the builder refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/moss/moss.h"
#include "graph/causal_lm_run.h"
#include "graph/compute.h"
#include "graph/ops.h"
#include "parallel.h"
#include "support/env_guard.h"
#include "support/graph_harness.h"
#include "support/graph_reference.h"
#include "support/log_capture.h"
#include "support/prenorm_reference.h"
#include "support/temp_dir.h"
#include "support/tiny_moss.h"
#include "weights.h"

namespace talvo::moss {
namespace {

using test::LogCapture;
using test::TempDir;
using test::TinyMoss;
using test::Tol;
namespace ref = test::ref;

// A loaded tiny model and a session with its scheduler.
struct Bench {
    // Members are destroyed in reverse order, so the session goes before the model it was made
    // from, and the directory holding the written file goes last.
    TempDir dir;
    test::MossModelPtr model;
    test::MossSessionPtr session;

    // Failures are recorded with EXPECT. A failed load returns early and leaves the session null,
    // so every test checks b.model before it touches m() or s().
    explicit Bench(const TinyMoss& t) {
        talvo_status st = TALVO_STATUS_OK;
        model = test::load_moss(t.write(dir.file("m.gguf")), &st);
        EXPECT_EQ(st, TALVO_STATUS_OK);
        if (model == nullptr) return;
        session = test::moss_session(model.get());
        EXPECT_EQ(ensure_scheduler(s(), m()), TALVO_STATUS_OK);
        // This must come after ensure_scheduler, because s().sched is only used once that call has
        // returned OK.
        set_backend_threads(s().sched, 1);
    }
    // Both accessors cast the opaque handles to the moss types. s() is const but hands out a
    // mutable session, because the session lives behind the pointer.
    const MossModel& m() const { return *static_cast<const MossModel*>(model.get()); }
    MossSession& s() const { return *static_cast<MossSession*>(session.get()); }
    // Each graph build gets a new graph context of prefill size, and this returns the context that
    // new_graph_context just put in s().graph_ctx.
    ggml_context* fresh() {
        EXPECT_EQ(new_graph_context(s(), kPrefillGraphSize), 0);
        return s().graph_ctx;
    }
    // This allocates without computing. Tests upload inputs between run and compute, because input
    // tensors only have storage once the scheduler has allocated the graph.
    void run(ggml_cgraph* gf) {
        ggml_backend_sched_reset(s().sched);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(s().sched, gf));
    }
    void compute(ggml_cgraph* gf) {
        ASSERT_EQ(ggml_backend_sched_graph_compute(s().sched, gf), GGML_STATUS_SUCCESS);
    }
    // Wraps the tensor's values with its four extents, so the reference helpers can index them as
    // (d, t).
    ref::Array host(const ggml_tensor* t) const {
        std::vector<float> v;
        EXPECT_TRUE(read_tensor_f32(t, v));
        return ref::Array({t->ne[0], t->ne[1], t->ne[2], t->ne[3]}, v);
    }
    std::vector<float> values(const ggml_tensor* t) const {
        std::vector<float> v;
        EXPECT_TRUE(read_tensor_f32(t, v));
        return v;
    }
};

// The encoder over band-major mel [frames, M]: both convolutions, the first
// T_enc position rows, the layers and the final norm.
ref::Array encoder_reference(const Bench& b, const std::vector<float>& mel, int64_t M,
                             int64_t frames) {
    const Weights& w = b.m().weights;
    // Frames are the outer extent and the M mel bands the inner one. The front convolutions halve
    // the time axis: 40 frames give 20 rows.
    ref::Array x = ref::conv_front(ref::Array({frames, M, 1, 1}, mel), w.conv0_w, w.conv0_b,
                                   w.conv1_w, w.conv1_b);
    const ref::Array pos = b.host(w.pos_emb);
    // Only the first x.ne[1] rows of the position table are added. The table is longer than T_enc,
    // for example 50 rows against 20.
    for (int64_t t = 0; t < x.ne[1]; ++t)
        for (int64_t d = 0; d < x.ne[0]; ++d) x.at(d, t) += pos.at(d, t);
    for (const EncoderLayer& l : w.enc_layers)
        x = ref::prenorm_layer(l, x, b.m().hparams.enc_n_heads);
    const ref::Array nw = b.host(w.final_norm_w), nb = b.host(w.final_norm_b);
    // The encoder's final norm is checked with LayerNorm's 1e-5, unlike the adaptor, which uses
    // the decoder eps.
    return ref::layer_norm(x, &nw, &nb, 1e-5);
}

TEST(MossEncoder, MatchesThePlainLoopReference) {
    TinyMoss t;
    t.enc_layers = 2;
    Bench b(t);
    ASSERT_NE(b.model, nullptr);
    // 16 bands and 40 frames; the output checked below is 16 wide and 20 rows long.
    const int64_t M = 16, frames = 40;  // T_enc 20 of 50 positions
    std::vector<float> mel(static_cast<size_t>(M * frames));
    for (size_t i = 0; i < mel.size(); ++i)
        mel[i] = static_cast<float>(std::sin(0.37 * i + 0.01 * i * i));
    const ref::Array want = encoder_reference(b, mel, M, frames);
    // The flash path is held to F16 tolerance and the plain path to F32.
    for (const bool flash : {false, true}) {
        const EncoderGraph g =
            build_encoder_graph(b.fresh(), b.m().weights, b.m().hparams, frames, flash);
        ASSERT_NE(g.graph, nullptr);
        b.run(g.graph);
        ASSERT_TRUE(upload_input(g.mel_in, mel.data(), mel.size() * sizeof(float)));
        b.compute(g.graph);
        EXPECT_EQ(g.out->ne[0], 16);
        EXPECT_EQ(g.out->ne[1], 20);
        EXPECT_TRUE(test::all_close(b.values(g.out), want.v, flash ? Tol::F16 : Tol::F32)) << flash;
        // With two layers the last block is index 1.
        EXPECT_STREQ(ggml_get_name(g.block_last), "enc.block.1.out");
    }
}

TEST(MossEncoder, AdaptorMergesConsecutiveFramesWithTheDecoderEps) {
    TinyMoss t;
    // A large eps tells the decoder's eps from LayerNorm's usual 1e-5.
    t.edit_keys = [](test::GgufBuilder& g) {
        g.remove("stt.moss.decoder.rms_norm_eps").f32("stt.moss.decoder.rms_norm_eps", 0.5f);
    };
    Bench b(t);
    ASSERT_NE(b.model, nullptr);
    const Weights& w = b.m().weights;
    // Six frames of width 16 merge in pairs into T_out = 3 columns of width 32.
    const int64_t D = 16, T = 6;
    std::vector<float> frames(static_cast<size_t>(D * T));
    for (size_t i = 0; i < frames.size(); ++i)
        frames[i] = static_cast<float>(std::cos(0.3 * i)) * 0.2f;
    const AdaptorGraph g =
        build_adaptor_graph(b.fresh(), w, b.m().hparams, static_cast<int32_t>(T));
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.T_out, 3);
    b.run(g.graph);
    upload_input(g.input, frames.data(), frames.size() * sizeof(float));
    b.compute(g.graph);
    // Column j holds frames 2j and 2j + 1 one after the other.
    ref::Array merged({2 * D, 3, 1, 1}, frames);
    ref::Array h = ref::silu(
        ref::add_bias(ref::matmul(b.host(w.adaptor_fc1_w), merged), b.host(w.adaptor_fc1_b)));
    h = ref::add_bias(ref::matmul(b.host(w.adaptor_fc2_w), h), b.host(w.adaptor_fc2_b));
    const ref::Array nw = b.host(w.adaptor_norm_w), nb = b.host(w.adaptor_norm_b);
    const ref::Array want = ref::layer_norm(h, &nw, &nb, 0.5);
    EXPECT_TRUE(test::all_close(b.values(g.output), want.v, Tol::F32));
    // The same reference with 1e-5 must not match, which proves the graph used 0.5.
    const ref::Array usual = ref::layer_norm(h, &nw, &nb, 1e-5);
    EXPECT_FALSE(test::all_close(b.values(g.output), usual.v, Tol::F32));
}

// dense holds one row of dec_hidden floats per prompt row, and keep holds one float per row. Audio
// rows sit at the indices in audio_pos.
struct Prompt {
    std::vector<int32_t> ids;
    std::vector<int32_t> audio_pos;
    std::vector<float> dense, keep;
};

Prompt make_prompt(const Bench& b, int32_t T_enc) {
    Prompt p;
    build_prompt(b.m().hparams, T_enc, p.ids, p.audio_pos, nullptr);
    std::vector<float> embd(static_cast<size_t>(T_enc) * b.m().hparams.dec_hidden);
    // The synthetic audio embeddings are T_enc rows of dec_hidden values, spread over [-0.5, 0.5].
    for (size_t i = 0; i < embd.size(); ++i) embd[i] = static_cast<float>(std::sin(0.7 * i)) * 0.5f;
    injection_inputs(b.m().hparams.dec_hidden, static_cast<int32_t>(p.ids.size()), embd,
                     p.audio_pos, p.dense, p.keep);
    return p;
}

std::vector<float> prefill(Bench& b, const Prompt& p, int32_t T, bool last_only) {
    MossSession& s = b.s();
    // The cache is re-prepared before every prefill, as the chunked run below does, so cache()
    // snapshots taken after different runs start from the same state.
    EXPECT_TRUE(causal_lm::prepare_kv(s.kv, b.m().backends.primary, 1024,
                                      b.m().hparams.dec_head_dim, b.m().hparams.dec_n_kv_heads,
                                      b.m().hparams.dec_n_layers, 1));
    const PrefillGraph g =
        build_prefill_graph(b.fresh(), b.m().weights, b.m().hparams, s.kv, T, true, last_only);
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr) return {};
    b.run(g.graph);
    // Positions run 0..T-1 with a causal T by T mask at offset 0.
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int32_t i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T);
    causal_lm::prefill_mask(mask.data(), T, T, 0);
    const size_t H = static_cast<size_t>(b.m().hparams.dec_hidden);
    // Only the first T rows of each input are uploaded, so prefill(b, p, T - 1, ...) runs on the
    // prompt without its last id.
    upload_input(g.input_ids, p.ids.data(), T * sizeof(int32_t));
    upload_input(g.audio_dense, p.dense.data(), T * H * sizeof(float));
    upload_input(g.keep_mask, p.keep.data(), T * sizeof(float));
    upload_input(g.positions, pos.data(), pos.size() * sizeof(int32_t));
    upload_input(g.attn_mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
    b.compute(g.graph);
    // With last_only these are the last row's logits alone.
    return b.values(g.logits);
}

// Both caches whole: a cleared cache keeps zeros beyond the rows written.
std::vector<float> cache(const Bench& b) {
    std::vector<float> out, part;
    for (ggml_tensor* t : {b.s().kv.k, b.s().kv.v}) {
        EXPECT_TRUE(read_tensor_f32(t, part));
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

TEST(MossDecoder, AudioRowsReplaceTheEmbeddingsExactly) {
    Bench b(TinyMoss{});
    ASSERT_NE(b.model, nullptr);
    Prompt p = make_prompt(b, 6);
    const int32_t T = static_cast<int32_t>(p.ids.size());
    // Audio rows that are the embeddings of chosen ids give the logits of a
    // plain text prompt with those ids.
    std::vector<float> embd_table;
    ASSERT_TRUE(read_tensor_f32(b.m().weights.token_embd, embd_table));
    const size_t H = static_cast<size_t>(b.m().hparams.dec_hidden);
    Prompt text = p;
    for (size_t i = 0; i < p.audio_pos.size(); ++i) {
        // Ids 40, 41, ... stand in for the audio rows. Their embedding rows are copied into dense
        // at each audio position.
        const int32_t id = 40 + static_cast<int32_t>(i);
        const size_t row = static_cast<size_t>(p.audio_pos[i]);
        std::copy_n(embd_table.begin() + id * H, H, p.dense.begin() + row * H);
        // The text prompt takes the id itself with keep 1 and a zero dense row, so both prompts
        // feed the same vector to that row and the logits must match exactly.
        text.ids[row] = id;
        text.keep[row] = 1.0f;
        std::fill_n(text.dense.begin() + row * H, H, 0.0f);
    }
    const std::vector<float> a = prefill(b, p, T, true);
    const std::vector<float> c = prefill(b, text, T, true);
    EXPECT_TRUE(test::all_close(a, c, Tol::Exact));
    // Without last-row-only the head reads the last row's view: same logits.
    EXPECT_TRUE(test::all_close(prefill(b, p, T, false), a, Tol::F32));
}

TEST(MossDecoder, ChunkedPrefillEqualsTheSingleShotAndAStepEqualsAPrefillRow) {
    Bench b(TinyMoss{});
    ASSERT_NE(b.model, nullptr);
    // 25 audio rows make a prompt long enough to need several chunks of 7.
    const Prompt p = make_prompt(b, 25);
    const int32_t T = static_cast<int32_t>(p.ids.size());
    const std::vector<float> single = prefill(b, p, T, true);
    const std::vector<float> single_cache = cache(b);

    MossSession& s = b.s();
    ASSERT_TRUE(causal_lm::prepare_kv(s.kv, b.m().backends.primary, 1024,
                                      b.m().hparams.dec_head_dim, b.m().hparams.dec_n_kv_heads,
                                      b.m().hparams.dec_n_layers, 1));
    std::vector<float> chunked;
    LogCapture log;
    ASSERT_EQ(chunked_prefill(s, b.m(), p.ids, p.dense, p.keep, 7, chunked), TALVO_STATUS_OK);
    // The chunk count is ceil(T / 7); for example, T = 40 would give (40 + 6) / 7 = 6 chunks.
    EXPECT_TRUE(log.contains("moss prefill: " + std::to_string(T) + " tokens in " +
                                 std::to_string((T + 6) / 7) + " chunks of 7",
                             4))
        << log.dump();
    EXPECT_TRUE(test::all_close(chunked, single, Tol::F16));
    // The whole caches are compared, rows past T included, not only the logits.
    EXPECT_TRUE(test::all_close(cache(b), single_cache, Tol::F16));

    // Prefill over T - 1, then one step with the last id: the step's logits
    // are the full prefill's.
    prefill(b, p, T - 1, true);
    // The mask and the step graph both span the 1024 positions the cache was prepared with.
    const int32_t n_kv = 1024;
    ASSERT_EQ(new_graph_context(s, kStepGraphSize), 0);
    const StepGraph g =
        build_step_graph(s.graph_ctx, b.m().weights, b.m().hparams, s.kv, n_kv, true);
    ASSERT_NE(g.graph, nullptr);
    b.run(g.graph);
    const int32_t id = p.ids.back(), pos = T - 1;
    const int64_t row = pos;
    // Every entry starts closed, and open_step_mask then opens the entries for this step at pos.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
    causal_lm::open_step_mask(mask, pos, pos);
    upload_input(g.input_id, &id, sizeof id);
    upload_input(g.position, &pos, sizeof pos);
    // The step writes its key and value into cache row T - 1, right after the prefill rows.
    upload_input(g.kv_row, &row, sizeof row);
    upload_input(g.mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
    b.compute(g.graph);
    EXPECT_TRUE(test::all_close(b.values(g.logits), single, Tol::F16));
    int32_t next = -1;
    ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
    // The graph's argmax tensor is read back directly and must agree with argmax_first over the
    // single-shot logits.
    EXPECT_EQ(next, argmax_first(single.data(), static_cast<int64_t>(single.size())));
}

TEST(MossGraphs, Refusals) {
    Bench b(TinyMoss{});
    ASSERT_NE(b.model, nullptr);
    Hparams hp = b.m().hparams;
    const Weights& w = b.m().weights;
    LogCapture log;
    // The encoder halves frames into T_enc, so 3000 frames give the 1500 in the message below.
    EXPECT_EQ(build_encoder_graph(b.fresh(), w, hp, 2999, false).graph, nullptr);
    EXPECT_TRUE(log.contains("moss encoder: invalid n_mel_frames=2999", 3));
    EXPECT_EQ(build_encoder_graph(b.fresh(), w, hp, 0, false).graph, nullptr);
    // The limit is set one below the 1500 that 3000 frames need.
    hp.max_source_positions = 1499;
    EXPECT_EQ(build_encoder_graph(b.fresh(), w, hp, 3000, false).graph, nullptr);
    EXPECT_TRUE(log.contains("moss encoder: T_enc=1500 exceeds max_source_positions=1499", 3));
    hp.merge = 4;
    // 1502 leaves a remainder of 2 when divided by merge 4.
    EXPECT_EQ(build_adaptor_graph(b.fresh(), w, hp, 1502).graph, nullptr);
    EXPECT_TRUE(log.contains("moss adaptor: invalid T_trim=1502 (merge=4)", 3));
    EXPECT_EQ(build_adaptor_graph(b.fresh(), w, hp, 0).graph, nullptr);
    // hp is reset so the decoder checks below see the loaded values.
    hp = b.m().hparams;
    // A default-built cache counts as not initialized.
    causal_lm::KvCache none;
    EXPECT_EQ(build_prefill_graph(b.fresh(), w, hp, none, 4, true, true).graph, nullptr);
    EXPECT_TRUE(log.contains("moss decoder: kv_cache not initialized", 3));
    MossSession& s = b.s();
    EXPECT_EQ(build_prefill_graph(b.fresh(), w, hp, s.kv, 0, true, true).graph, nullptr);
    EXPECT_TRUE(log.contains("moss decoder: invalid T_prompt=0", 3));
    // One past the session cache's 2048 rows, that is 2049.
    EXPECT_EQ(build_prefill_graph(b.fresh(), w, hp, s.kv, s.kv.n_ctx + 1, true, true).graph,
              nullptr);
    EXPECT_TRUE(log.contains("moss decoder: T_prompt=2049 exceeds n_ctx=2048", 3));
    // A chunk of 8 cannot fit within 7 keys.
    EXPECT_EQ(build_chunk_graph(b.fresh(), w, hp, s.kv, 8, 7, true, true).graph, nullptr);
    EXPECT_TRUE(log.contains("moss decoder: invalid chunk (T_chunk=8 max_n_kv=7)", 3));
    EXPECT_EQ(build_chunk_graph(b.fresh(), w, hp, s.kv, 8, 4096, true, true).graph, nullptr);
    EXPECT_TRUE(log.contains("moss decoder: max_n_kv=4096 exceeds n_ctx=2048", 3));
    EXPECT_EQ(build_step_graph(b.fresh(), w, hp, s.kv, 4096, true).graph, nullptr);
    EXPECT_TRUE(log.contains("moss step: invalid arg (max_n_kv=4096)", 3));
}

}  // namespace
}  // namespace talvo::moss
