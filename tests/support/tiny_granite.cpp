/*
 * Builds tiny granite_speech5_ctc GGUF files for tests: a per-block tensor generator driven by a
 * name table, the model's tensor list and metadata keys, a writer that puts both into one
 * GgufBuilder, and helpers that load the file and open a session. tensors() emits the top-level
 * tensors, then each encoder block through add_granite_block, then the mel filterbank and window.
 * fill overrides values by name and edit_tensors runs last, so edits see the final list.
 * LoadedGranite5Ctc writes into its own TempDir, loads the file, and opens a session only when a
 * model came back.
 */
#include "support/tiny_granite.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>

#include "audio/mel_frontend.h"

namespace talvo::test {

// The initializers are positional, so their order must follow the fields of GraniteBlockNames
// exactly. add_granite_block replaces each "%d" with the block index.
const GraniteBlockNames kGranite5CtcBlockNames = {
    "enc.blocks.%d.norm_ff1.weight",         "enc.blocks.%d.norm_ff1.bias",
    "enc.blocks.%d.ff1.linear1.weight",      "enc.blocks.%d.ff1.linear1.bias",
    "enc.blocks.%d.ff1.linear2.weight",      "enc.blocks.%d.ff1.linear2.bias",
    "enc.blocks.%d.norm_attn.weight",        "enc.blocks.%d.norm_attn.bias",
    "enc.blocks.%d.attn.q.weight",           "enc.blocks.%d.attn.kv.weight",
    "enc.blocks.%d.attn.out.weight",         "enc.blocks.%d.attn.out.bias",
    "enc.blocks.%d.attn.rel_pos_emb.weight", "enc.blocks.%d.norm_conv.weight",
    "enc.blocks.%d.norm_conv.bias",          "enc.blocks.%d.conv.pointwise1.weight",
    "enc.blocks.%d.conv.pointwise1.bias",    "enc.blocks.%d.conv.depthwise.weight",
    "enc.blocks.%d.conv.bn.weight",          "enc.blocks.%d.conv.bn.bias",
    "enc.blocks.%d.conv.bn.running_mean",    "enc.blocks.%d.conv.bn.running_var",
    "enc.blocks.%d.conv.pointwise2.weight",  "enc.blocks.%d.conv.pointwise2.bias",
    "enc.blocks.%d.norm_ff2.weight",         "enc.blocks.%d.norm_ff2.bias",
    "enc.blocks.%d.ff2.linear1.weight",      "enc.blocks.%d.ff2.linear1.bias",
    "enc.blocks.%d.ff2.linear2.weight",      "enc.blocks.%d.ff2.linear2.bias",
    "enc.blocks.%d.norm_out.weight",         "enc.blocks.%d.norm_out.bias",
};

// There are 32 roles, one per GraniteBlockNames field and in the same order, so entry i names
// field i of any family's table.
const std::vector<const char*>& granite_block_roles() {
    static const std::vector<const char*> roles = {
        "ff1_norm_w",  "ff1_norm_b",  "ff1_w1",      "ff1_b1", "ff1_w2", "ff1_b2",
        "attn_norm_w", "attn_norm_b", "q_w",         "kv_w",   "out_w",  "out_b",
        "rel_pos",     "conv_norm_w", "conv_norm_b", "pw1_w",  "pw1_b",  "dw_w",
        "bn_w",        "bn_b",        "bn_mean",     "bn_var", "pw2_w",  "pw2_b",
        "ff2_norm_w",  "ff2_norm_b",  "ff2_w1",      "ff2_b1", "ff2_w2", "ff2_b2",
        "out_norm_w",  "out_norm_b",
    };
    return roles;
}

// Tensors come out in the order of the table below. Matrices follow matrix_type, and everything
// else is always F32.
void add_granite_block(std::vector<TinyTensor>& list, const GraniteBlockNames& names, int block,
                       const GraniteEncoderShape& s, ggml_type matrix_type, float scale,
                       uint32_t seed, bool with_values) {
    enum Kind { Matrix, Vector, Norm, Var };
    // With the default shape, inner = 2 * 4 = 8 and E = 8 * 2 = 16.
    const int64_t d = s.hidden, ff = s.intermediate, inner = s.n_heads * s.head_dim;
    const int64_t E = s.hidden * s.expansion;
    struct Entry {
        const char* name;
        Kind kind;
        std::vector<int64_t> shape;
    };
    // ne0 comes first, so ff1_w1 {d, ff} is {8, 16} by default. kv_w holds K and V side by side (2
    // * inner). pw1 yields 2 * E channels while the depthwise, batch-norm and pw2 tensors work on
    // E. rel_pos has 2 * max_pos + 1 = 9 columns by default.
    const Entry entries[] = {
        {names.ff1_norm_w, Norm, {d}},
        {names.ff1_norm_b, Vector, {d}},
        {names.ff1_w1, Matrix, {d, ff}},
        {names.ff1_b1, Vector, {ff}},
        {names.ff1_w2, Matrix, {ff, d}},
        {names.ff1_b2, Vector, {d}},
        {names.attn_norm_w, Norm, {d}},
        {names.attn_norm_b, Vector, {d}},
        {names.q_w, Matrix, {d, inner}},
        {names.kv_w, Matrix, {d, 2 * inner}},
        {names.out_w, Matrix, {inner, d}},
        {names.out_b, Vector, {d}},
        {names.rel_pos, Vector, {s.head_dim, 2 * s.max_pos + 1}},
        {names.conv_norm_w, Norm, {d}},
        {names.conv_norm_b, Vector, {d}},
        {names.pw1_w, Matrix, {d, 2 * E}},
        {names.pw1_b, Vector, {2 * E}},
        {names.dw_w, Vector, {s.kernel, 1, E}},
        {names.bn_w, Norm, {E}},
        {names.bn_b, Vector, {E}},
        {names.bn_mean, Vector, {E}},
        {names.bn_var, Var, {E}},
        {names.pw2_w, Matrix, {E, d}},
        {names.pw2_b, Vector, {d}},
        {names.ff2_norm_w, Norm, {d}},
        {names.ff2_norm_b, Vector, {d}},
        {names.ff2_w1, Matrix, {d, ff}},
        {names.ff2_b1, Vector, {ff}},
        {names.ff2_w2, Matrix, {ff, d}},
        {names.ff2_b2, Vector, {d}},
        {names.out_norm_w, Norm, {d}},
        {names.out_norm_b, Vector, {d}},
    };
    // Each block gets its own stream, for example seed 1 gives 7919 for block 0 and 7920 for block
    // 1. A block's values therefore never depend on how many blocks or top-level tensors came
    // before it. Unsigned arithmetic wraps rather than overflowing.
    std::mt19937 rng(seed * 7919u + static_cast<uint32_t>(block));
    std::uniform_real_distribution<float> dist(-scale, scale);
    for (const Entry& e : entries) {
        TinyTensor t;
        char name[128];
        // Names longer than 127 characters are truncated by snprintf.
        std::snprintf(name, sizeof name, e.name, block);
        t.name = name;
        t.shape = e.shape;
        t.type = GGML_TYPE_F32;
        // matrix_type applies only when ne0 is a multiple of its block size. Q8_0 has blocks of
        // 32, so ff1_w1 with ne0 = 8 stays F32. F16 has block size 1 and always applies.
        if (e.kind == Matrix && t.shape[0] % ggml_blck_size(matrix_type) == 0) t.type = matrix_type;
        // Without values the list holds only names, types and shapes.
        if (with_values) {
            int64_t n = 1;
            for (int64_t x : t.shape) n *= x;
            t.values.resize(static_cast<size_t>(n));
            for (float& v : t.values) {
                v = dist(rng);
                // Norm weights land in [1 - scale, 1 + scale]. Every kind still draws one value
                // per element, so the table order fixes which draw each tensor gets.
                if (e.kind == Norm) v += 1.0f;
                // v / scale lies in [-1, 1], so variances fall in [0.5, 1.5]. For example, v =
                // 0.15 with scale 0.3 gives 1.25.
                if (e.kind == Var) v = 1.0f + v / scale * 0.5f;
            }
        }
        list.push_back(std::move(t));
    }
}

// Periodic: the angle divides by n rather than n - 1. For n = 4 this gives 0, 0.5, 1, 0.5, with no
// trailing zero.
std::vector<float> periodic_hann(int n) {
    std::vector<float> w(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        w[static_cast<size_t>(i)] =
            static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / n));
    }
    return w;
}

std::vector<TinyTensor> TinyGranite5Ctc::tensors() const {
    std::vector<TinyTensor> list;
    // One stream serves the top-level tensors in add order. Blocks use their own streams, so
    // changing n_layers does not shift these values.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    auto add = [&](const std::string& name, bool matrix, std::vector<int64_t> shape) {
        TinyTensor t;
        t.name = name;
        t.shape = std::move(shape);
        if (matrix && t.shape[0] % ggml_blck_size(matrix_type) == 0) t.type = matrix_type;
        if (with_values) {
            int64_t n = 1;
            for (int64_t x : t.shape) n *= x;
            t.values.resize(static_cast<size_t>(n));
            for (float& v : t.values) v = dist(rng);
        }
        list.push_back(std::move(t));
    };
    const int64_t d = enc.hidden, V = output_dim;
    // input_dim() is num_mels * (deltas ? 2 : 1) * 2, which is 4 * 2 * 2 = 16 by default. The last
    // factor matches the stack_factor key written below.
    add("enc.input_linear.weight", true, {input_dim(), d});
    add("enc.input_linear.bias", false, {d});
    add("enc.ctc_proj.weight", true, {d, V});
    add("enc.ctc_proj.bias", false, {V});
    // The bypass maps the V CTC outputs back to d, the reverse shape of ctc_proj.
    add("enc.ctc_bypass.weight", true, {V, d});
    add("enc.ctc_bypass.bias", false, {d});
    for (int b = 0; b < n_layers; ++b) {
        add_granite_block(list, kGranite5CtcBlockNames, b, enc, matrix_type, scale, seed,
                          with_values);
    }
    // n_fft / 2 + 1 rows, so 257 for 512, by num_mels columns. The HTK bank spans 0 Hz to half the
    // sample rate (8000 Hz at 16 kHz).
    TinyTensor bank{"frontend.mel_filterbank", GGML_TYPE_F32, {n_fft / 2 + 1, num_mels}, {}};
    TinyTensor window{"frontend.window", GGML_TYPE_F32, {win_length}, {}};
    if (with_values) {
        htk_mel_filterbank(sample_rate, n_fft, num_mels, 0.0, sample_rate * 0.5, bank.values);
        window.values = periodic_hann(win_length);
    }
    list.push_back(std::move(bank));
    list.push_back(std::move(window));
    // fill runs after every default value is set, including the bank and window, and receives each
    // tensor by name.
    if (with_values && fill) {
        for (TinyTensor& t : list) fill(t.name, t.values);
    }
    // Last step, so it can add, drop, reshape or retype any tensor, values included.
    if (edit_tensors) edit_tensors(list);
    return list;
}

// Writes the architecture, a char tokenizer over pieces, the encoder sizes, the blank id and the
// mel frontend settings.
void TinyGranite5Ctc::keys(GgufBuilder& b) const {
    b.str("general.architecture", "granite_speech5_ctc");
    b.str("tokenizer.ggml.model", "char");
    b.str_array("tokenizer.ggml.tokens", pieces);
    const std::string e = "stt.granite5_ctc.encoder.";
    b.u32(e + "n_layers", static_cast<uint32_t>(n_layers));
    b.u32(e + "hidden", static_cast<uint32_t>(enc.hidden));
    b.u32(e + "n_heads", static_cast<uint32_t>(enc.n_heads));
    b.u32(e + "head_dim", static_cast<uint32_t>(enc.head_dim));
    b.u32(e + "intermediate", static_cast<uint32_t>(enc.intermediate));
    b.u32(e + "input_dim", static_cast<uint32_t>(input_dim()));
    b.u32(e + "output_dim", static_cast<uint32_t>(output_dim));
    b.u32(e + "conv_kernel_size", static_cast<uint32_t>(enc.kernel));
    b.u32(e + "conv_expansion", static_cast<uint32_t>(enc.expansion));
    b.u32(e + "context_size", static_cast<uint32_t>(context_size));
    b.u32(e + "max_pos_emb", static_cast<uint32_t>(enc.max_pos));
    b.u32(e + "self_cond_layer", static_cast<uint32_t>(self_cond_layer));
    // An empty list omits the key rather than writing an empty array.
    if (!subsample_layers.empty()) b.i32_array(e + "subsample_layers", subsample_layers);
    b.u32("stt.granite5_ctc.blank_id", static_cast<uint32_t>(blank_id));
    b.str("stt.frontend.type", "mel");
    b.u32("stt.frontend.sample_rate", static_cast<uint32_t>(sample_rate));
    b.u32("stt.frontend.num_mels", static_cast<uint32_t>(num_mels));
    b.u32("stt.frontend.n_fft", static_cast<uint32_t>(n_fft));
    b.u32("stt.frontend.win_length", static_cast<uint32_t>(win_length));
    b.u32("stt.frontend.hop_length", static_cast<uint32_t>(hop_length));
    // The delta window and stack factor are fixed here. Stack factor 2 matches the final factor of
    // 2 in input_dim().
    b.u32("stt.frontend.delta_win_length", 3);
    b.u32("stt.frontend.stack_factor", 2);
    b.str("stt.frontend.window", "hann_periodic");
    b.str("stt.frontend.normalize", "per_utterance");
    b.f32("stt.frontend.dither", 0.0f);
    b.f32("stt.frontend.logmel_floor_db", -100.0f);
    b.boolean("stt.frontend.deltas", deltas);
    // Runs after every key is set, so it can remove or overwrite any of them.
    if (edit_keys) edit_keys(b);
}

std::string TinyGranite5Ctc::write(const std::string& path) const {
    GgufBuilder b;
    keys(b);
    // keys() and tensors() go into the same builder, so a key or tensor edit shows up in the
    // written file.
    for (const TinyTensor& t : tensors()) b.tensor(t.name, t.type, t.shape, t.values);
    return b.write(path);
}

// Returns null when session init fails. Otherwise the pointer owns the session and frees it with
// talvo_session_free.
GraniteSessionPtr granite_session(talvo_model* model, int n_threads) {
    talvo_session_params sp;
    talvo_session_params_init(&sp);
    sp.n_threads = n_threads;
    talvo_session* s = nullptr;
    if (talvo_session_init(model, &sp, &s) != TALVO_STATUS_OK) return nullptr;
    return GraniteSessionPtr(s);
}

LoadedGranite5Ctc::LoadedGranite5Ctc(const TinyGranite5Ctc& t, int n_threads) {
    talvo_status st = TALVO_STATUS_OK;
    model = load_model_file(t.write(dir.file("m.gguf")), &st);
    // The check is non-fatal. On a failed load, model stays null and no session is opened, so
    // session is null as well.
    EXPECT_EQ(st, TALVO_STATUS_OK);
    if (model) session = granite_session(model.get(), n_threads);
}

}  // namespace talvo::test
