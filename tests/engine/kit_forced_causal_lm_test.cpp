// The test kit's forced-output causal-LM writer: a written model file, run
// greedily through the engine's causal-LM blocks, emits the preset.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "gguf.h"
#include "graph/causal_lm.h"
#include "support/forced_causal_lm.h"
#include "support/gguf_builder.h"
#include "support/graph_harness.h"
#include "support/temp_dir.h"

namespace {

using talvo::test::CausalLmDims;
using talvo::test::CausalLmNames;
using talvo::test::ForcedOutput;
using talvo::test::GgufBuilder;
using talvo::test::GraphHarness;
using talvo::test::TempDir;
namespace lm = talvo::causal_lm;
using Ids = std::vector<int32_t>;

// The end-of-text id shared by the presets, the writer and the decode loop's stop test.
constexpr int32_t kEot = 2;
// The KV cache length and the width of each step mask, so the prompt and the emitted tokens
// together must fit in 64 positions.
constexpr int32_t kCtx = 64;

// A decoder loaded from a written file into the harness, decoded greedily:
// embedding rows, the blocks, output norm, logits, in-graph argmax.
class GreedyDecoder {
public:
    // Reads the file with no_alloc off, so tensor data lands in file_ctx_. Each load makes a
    // zeroed harness tensor and records a pending copy. The copies run only after h.commit(),
    // because backend storage exists only once commit has allocated it.
    GreedyDecoder(GraphHarness& h, const std::string& path, const CausalLmNames& names,
                  const CausalLmDims& d)
        : h_(h), d_(d) {
        gguf_init_params params = {false, &file_ctx_};
        gguf_ = gguf_init_from_file(path.c_str(), params);
        if (gguf_ == nullptr) throw std::runtime_error("cannot read " + path);
        embd_ = load(names.token_embd);
        out_norm_ = load(names.output_norm);
        // An empty output name means a tied head that reuses the embedding matrix.
        out_ = names.output.empty() ? embd_ : load(names.output);
        std::vector<ggml_tensor*> gates, ups;
        for (int64_t il = 0; il < d.n_layer; ++il) {
            lm::LayerWeights w;
            w.attn_norm = load(names.layer(il, names.attn_norm));
            w.ffn_norm = load(names.layer(il, names.ffn_norm));
            w.wq = load(names.layer(il, names.q));
            w.wk = load(names.layer(il, names.k));
            w.wv = load(names.layer(il, names.v));
            w.wo = load(names.layer(il, names.o));
            // The q/k norm weights are loaded only when the dims ask for them; otherwise those
            // fields keep their defaults.
            if (d.qk_norm) {
                w.q_norm = load(names.layer(il, names.q_norm));
                w.k_norm = load(names.layer(il, names.k_norm));
            }
            w.down = load(names.layer(il, names.down));
            // Gate and up are kept apart from the layer weights so that pack_gate_up can join them
            // into each layer's gate_up after commit.
            gates.push_back(load(names.layer(il, names.gate)));
            ups.push_back(load(names.layer(il, names.up)));
            layers_.push_back(w);
        }
        h.commit();
        for (const auto& [t, src] : copies_) {
            ggml_backend_tensor_set(t, src->data, 0, ggml_nbytes(src));
        }
        std::vector<lm::GateUpEntry> entries;
        for (size_t il = 0; il < layers_.size(); ++il) {
            entries.push_back({gates[il], ups[il], &layers_[il].gate_up});
        }
        // packed_ owns the packed storage, which the destructor releases before the gguf and file
        // contexts are freed.
        EXPECT_EQ(lm::pack_gate_up(h.backend(), int32_t(d.hidden), int32_t(d.ffn), entries, packed_,
                                   "test"),
                  TALVO_STATUS_OK);
        // Allocates kCtx cached positions per layer for the KV heads.
        EXPECT_TRUE(lm::kv_init(cache_, h.backend(), kCtx, int32_t(d.head_dim),
                                int32_t(d.n_head_kv), int32_t(d.n_layer), 0));
        p_.n_head = int32_t(d.n_head);
        p_.n_head_kv = int32_t(d.n_head_kv);
        p_.head_dim = int32_t(d.head_dim);
        // Only the head counts, head width and n_ctx_orig are set. The other fields keep their
        // defaults, including rms_eps, which the output norm in next also uses.
        p_.n_ctx_orig = 4096;
    }
    ~GreedyDecoder() {
        lm::kv_free(cache_);
        packed_.release();
        if (gguf_ != nullptr) gguf_free(gguf_);
        if (file_ctx_ != nullptr) ggml_free(file_ctx_);
    }

    // Prefills the prompt, then steps until end of text or max_tokens.
    Ids decode(const Ids& prompt, size_t max_tokens, bool flash) {
        // The prefill places the prompt at positions 0 to T-1 under a T x T causal mask with no
        // past.
        const auto T = static_cast<int32_t>(prompt.size());
        std::vector<int64_t> tok(prompt.begin(), prompt.end()), pos;
        for (int32_t i = 0; i < T; ++i) pos.push_back(i);
        ggml_tensor* tokens = h_.ints(GGML_TYPE_I32, {T}, tok);
        ggml_tensor* positions = h_.ints(GGML_TYPE_I32, {T}, pos);
        ggml_tensor* mask = h_.tensor(GGML_TYPE_F16, {T, T}, causal(T, T, 0));
        Ids out = {next([&](ggml_context* ctx, ggml_cgraph* gf) {
            ggml_tensor* x = ggml_get_rows(ctx, embd_, tokens);
            for (int32_t il = 0; il < int32_t(layers_.size()); ++il) {
                const bool last = il + 1 == int32_t(layers_.size());
                // The last-row flag is set on the final layer only, so the head sees one column
                // and argmax yields the one next token.
                x = lm::block_prefill(
                    ctx, gf, x, layers_[il], p_, cache_, il, T, mask, positions,
                    (flash ? lm::kPrefillFlash : 0) | (last ? lm::kPrefillLastRow : 0));
            }
            return x;
        })};
        // Each step feeds back the last emitted token at position at, starting from T. The
        // prefill's token counts toward max_tokens, and the loop ends on kEot or at the cap.
        for (int32_t at = T; out.size() < max_tokens && out.back() != kEot; ++at) {
            ggml_tensor* t1 = h_.ints(GGML_TYPE_I32, {1}, {out.back()});
            ggml_tensor* p1 = h_.ints(GGML_TYPE_I32, {1}, {at});
            // The same position, given as an I64 value next to the I32 one.
            ggml_tensor* r1 = h_.ints(GGML_TYPE_I64, {1}, {at});
            // A 64 x 1 mask with at past positions, built by the same prefill_mask as the prompt
            // mask.
            ggml_tensor* m1 = h_.tensor(GGML_TYPE_F16, {kCtx, 1}, causal(kCtx, 1, at));
            out.push_back(next([&](ggml_context* ctx, ggml_cgraph* gf) {
                ggml_tensor* x = ggml_get_rows(ctx, embd_, t1);
                for (int32_t il = 0; il < int32_t(layers_.size()); ++il) {
                    x = lm::block_step(ctx, gf, x, layers_[il], p_, cache_, il, kCtx, m1, p1, r1,
                                       flash);
                }
                return x;
            }));
        }
        return out;
    }

private:
    // Throws on a missing name. ggml_n_dims drops trailing unit dimensions, so the harness tensor
    // keeps the source's type and its meaningful shape.
    ggml_tensor* load(const std::string& name) {
        ggml_tensor* src = ggml_get_tensor(file_ctx_, name.c_str());
        if (src == nullptr) throw std::runtime_error("no tensor " + name);
        std::vector<int64_t> ne(src->ne, src->ne + ggml_n_dims(src));
        ggml_tensor* t = h_.zeros(src->type, ne);
        copies_.push_back({t, src});
        return t;
    }

    // prefill_mask writes F16 values, which are widened to float because the harness takes float
    // data for the F16 mask tensor.
    static std::vector<float> causal(int32_t n_kv, int32_t T, int32_t n_past) {
        std::vector<ggml_fp16_t> m(size_t(n_kv) * T);
        lm::prefill_mask(m.data(), n_kv, T, n_past);
        std::vector<float> f(m.size());
        for (size_t i = 0; i < m.size(); ++i) f[i] = ggml_fp16_to_fp32(m[i]);
        return f;
    }

    // Runs the hidden state of the last position through the head.
    template <class F>
    int32_t next(F&& hidden) {
        // Final RMS norm, scale by the output norm weight, logits through out_, then argmax in the
        // graph. The index comes back as a float and is cast back.
        const std::vector<float> got = h_.run1([&](ggml_context* ctx, ggml_cgraph* gf) {
            ggml_tensor* x = hidden(ctx, gf);
            x = ggml_mul(ctx, ggml_rms_norm(ctx, x, p_.rms_eps), out_norm_);
            return ggml_argmax(ctx, ggml_mul_mat(ctx, out_, x));
        });
        EXPECT_EQ(got.size(), 1u);
        // -1 follows an already recorded failure when the graph returned nothing.
        return got.empty() ? -1 : static_cast<int32_t>(got[0]);
    }

    GraphHarness& h_;
    CausalLmDims d_;
    ggml_context* file_ctx_ = nullptr;
    gguf_context* gguf_ = nullptr;
    // Each harness tensor paired with the file tensor its data comes from.
    std::vector<std::pair<ggml_tensor*, ggml_tensor*>> copies_;
    ggml_tensor* embd_ = nullptr;
    ggml_tensor* out_norm_ = nullptr;
    ggml_tensor* out_ = nullptr;
    std::vector<lm::LayerWeights> layers_;
    lm::PackedWeights packed_;
    lm::KvCache cache_;
    lm::AttnParams p_;
};

// Four query heads share two KV heads, and the hidden width of 16 equals 4 heads x 4.
CausalLmDims small_dims() {
    CausalLmDims d;
    d.n_vocab = 320;
    d.hidden = 16;
    d.n_layer = 1;
    d.n_head = 4;
    d.n_head_kv = 2;
    d.head_dim = 4;
    d.ffn = 16;
    return d;
}

TEST(KitForcedCausalLm, GreedyDecodingEmitsThePreset) {
    CausalLmNames renamed;
    renamed.block = "llm.layers.%d.";
    renamed.token_embd = "llm.embed.weight";
    renamed.output = "llm.head.weight";
    CausalLmDims two = small_dims();
    two.n_layer = 2;
    two.qk_norm = true;
    CausalLmDims wide = small_dims();
    wide.hidden = 32;
    wide.n_head = 4;
    wide.head_dim = 8;
    wide.ffn = 32;
    wide.n_layer = 2;
    const struct {
        const char* what;
        ForcedOutput forced;
        CausalLmDims dims;
        CausalLmNames names;
        ggml_type type;
        bool flash;
        Ids prompt;
        size_t max_tokens;
    } cases[] = {
        {"sequence, tied",
         ForcedOutput::sequence({5, 9, 300, 42}, kEot),
         small_dims(),
         {},
         GGML_TYPE_F32,
         false,
         {1, 17, 250, 33},
         20},
        {"sequence, untied F16, 2 layers, q/k norms",
         ForcedOutput::sequence({5, 9, 300, 42}, kEot),
         two,
         renamed,
         GGML_TYPE_F16,
         true,
         {1, 17, 250, 33, 8},
         20},
        {"prompt ending inside the sequence",
         ForcedOutput::sequence({5, 9, 300, 42}, kEot),
         small_dims(),
         {},
         GGML_TYPE_F32,
         false,
         {1, 17, 9},
         20},
        {"end of text",
         ForcedOutput::end_of_text(kEot),
         two,
         renamed,
         GGML_TYPE_F32,
         false,
         {3, 4},
         20},
        {"one-token loop",
         ForcedOutput::loop({7}),
         small_dims(),
         {},
         GGML_TYPE_F16,
         false,
         {3},
         24},
        {"three-token loop, Q8_0",
         ForcedOutput::loop({7, 8, 9}),
         wide,
         renamed,
         GGML_TYPE_Q8_0,
         true,
         {1, 2, 3, 4, 5, 6},
         24},
        {"never stop",
         ForcedOutput::never_stop(100, 12),
         small_dims(),
         {},
         GGML_TYPE_F32,
         false,
         {7},
         30},
    };
    // Each case writes its own file in a fresh directory and decodes with a fresh harness.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        GgufBuilder g;
        write_causal_lm(g, c.names, talvo::test::forced_causal_lm(c.dims, c.forced), c.type);
        const std::string path = g.write(dir.file("lm.gguf"));
        GraphHarness h(20240611u, 1);  // one thread: many tiny step graphs
        GreedyDecoder dec(h, path, c.names, c.dims);
        // The expected tokens come from the preset itself, starting after the prompt's last token
        // and capped at max_tokens.
        const Ids want = c.forced.emitted(c.prompt.back(), kEot, c.max_tokens);
        EXPECT_EQ(dec.decode(c.prompt, c.max_tokens, c.flash), want);
    }
    // What the presets mean, spelled out.
    EXPECT_EQ(ForcedOutput::sequence({5, 9}, kEot).emitted(1, kEot, 10), (Ids{5, 9, kEot}));
    EXPECT_EQ(ForcedOutput::end_of_text(kEot).emitted(1, kEot, 10), Ids{kEot});
    EXPECT_EQ(ForcedOutput::loop({7, 8}).emitted(1, kEot, 5), (Ids{7, 8, 7, 8, 7}));
    // never_stop(100, 3) cycles through 100, 101 and 102 and never emits kEot, so only the cap of
    // 4 ends it.
    EXPECT_EQ(ForcedOutput::never_stop(100, 3).emitted(1, kEot, 4), (Ids{100, 101, 102, 100}));
}

TEST(KitForcedCausalLm, RefusesPresetsTheWeightsCannotHold) {
    // A repeated token and a sequence that contains the end-of-text id are refused, as are an
    // empty loop and a never-stop cycle of zero codes.
    EXPECT_THROW(ForcedOutput::sequence({5, 9, 5}, kEot), std::invalid_argument);
    EXPECT_THROW(ForcedOutput::sequence({5, kEot}, kEot), std::invalid_argument);
    EXPECT_THROW(ForcedOutput::loop({}), std::invalid_argument);
    EXPECT_THROW(ForcedOutput::never_stop(3, 0), std::invalid_argument);
    const CausalLmDims d = small_dims();  // 16 wide: 14 codes at most
    // The boundary: 14 codes are written and 15 are refused.
    EXPECT_NO_THROW(talvo::test::forced_causal_lm(d, ForcedOutput::never_stop(10, 14)));
    EXPECT_THROW(talvo::test::forced_causal_lm(d, ForcedOutput::never_stop(10, 15)),
                 std::invalid_argument);
    // Token 400 is not below n_vocab 320.
    EXPECT_THROW(talvo::test::forced_causal_lm(d, ForcedOutput::sequence({400}, kEot)),
                 std::invalid_argument);  // outside the vocabulary
}

}  // namespace
