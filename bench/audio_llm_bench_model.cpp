/*
 * Writes benchmark model files for six audio-LLM speech model layouts: GGUF files whose tensors
 * have the requested shapes but random values. Each write_bench_model overload sets the sizes on
 * the matching tiny test fixture and copies that fixture's keys into a RandomGguf. It may also
 * switch the front end to a 512-point FFT. It then lists every tensor through Specs and writes the
 * file. Shared helpers add the common pieces: the gated-FFN decoder, pre-norm encoder layers and a
 * two-convolution front. Three free functions estimate per-token decoder cost from the same sizes:
 * weight bytes, FLOPs and KV-cache bytes.
 */
#include "audio_llm_bench_model.h"

#include <functional>
#include <string>
#include <vector>

#include "common/bench_kit.h"
#include "support/gguf_builder.h"
#include "support/temp_dir.h"
#include "support/tiny_canary_qwen.h"
#include "support/tiny_funasr_nano.h"
#include "support/tiny_moss.h"
#include "support/tiny_qwen3_asr.h"
#include "support/tiny_voxtral.h"
#include "support/tiny_voxtral_realtime.h"

namespace talvo::bench {

namespace {

// Tensor specs of one model file: values uniform in offset +- scale.
struct Specs {
    // Every add appends to g.tensors, so the tensor list keeps the call order.
    RandomGguf& g;
    ggml_type mt;  // the matrices' type
    void add(const std::string& name, ggml_type type, std::vector<int64_t> shape,
             float offset = 0.0f, float scale = 0.03f) {
        // The spec stores scale before offset, the reverse of this method's parameter order.
        g.tensors.push_back({name, type, std::move(shape), scale, offset});
    }
    // Shapes are {in, out}, input width first, and use the matrix type mt rather than F32.
    void matrix(const std::string& name, int64_t in, int64_t out) { add(name, mt, {in, out}); }
    void vec(const std::string& name, int64_t n) { add(name, GGML_TYPE_F32, {n}); }
    // Offset 1 puts norm gains in 1 ± 0.03 rather than around zero.
    void unit(const std::string& name, int64_t n) { add(name, GGML_TYPE_F32, {n}, 1.0f); }
    // "<p>.weight" and "<p>.bias" of a LayerNorm.
    void layer_norm(const std::string& p, int64_t n) {
        unit(p + ".weight", n);
        vec(p + ".bias", n);
    }
    // "<p>.weight" [in, out] and "<p>.bias" [out].
    void linear(const std::string& p, int64_t in, int64_t out) {
        matrix(p + ".weight", in, out);
        vec(p + ".bias", out);
    }
    // Convolution kernels: F32 with F32 matrices, else F16.
    ggml_type conv() const { return mt == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16; }
};

// The fixture's decoder sizes; every audio-LLM fixture names them alike.
template <typename Tiny>
void set_decoder(Tiny& t, const DecoderBenchDims& d) {
    t.hidden = d.hidden;
    t.dec_layers = d.dec_layers;
    t.dec_heads = d.heads;
    t.dec_kv_heads = d.kv_heads;
    t.head_dim = d.head_dim;
    t.intermediate = d.intermediate;
}

// The encoder sizes the Whisper-style fixtures (qwen3_asr, moss, voxtral)
// name alike.
template <typename Tiny>
void set_encoder(Tiny& t, int32_t layers, int32_t heads, int32_t ffn, int32_t mels) {
    t.enc_layers = layers;
    t.enc_heads = heads;
    t.enc_ffn = ffn;
    t.num_mels = mels;
}

// What the fixture's front-end keys become: its own, the real FFT (512) and
// window length (400), or those with the symmetric Hann window too.
enum class FrontEnd { Fixture, RealFft, RealFftHann };

// The fixture's keys, edited, into the model file's keys.
template <typename Tiny>
bool copy_fixture_keys(const Tiny& t, RandomGguf& g, FrontEnd fe, std::string* error,
                       const std::function<void(test::GgufBuilder&)>& edit = nullptr) {
    // The edit runs before the front-end overrides, so n_fft, win_length and window always end as
    // fe sets them, whatever the edit did.
    test::GgufBuilder keys;
    t.write_keys(keys);
    if (edit) edit(keys);
    if (fe != FrontEnd::Fixture) {
        keys.u32("stt.frontend.n_fft", 512).u32("stt.frontend.win_length", 400);
    }
    if (fe == FrontEnd::RealFftHann) keys.str("stt.frontend.window", "hann_symmetric");
    // The temporary directory lives until the function returns, so the keys file still exists
    // while copy_keys reads it; its result is what callers stop on.
    test::TempDir dir;
    return g.copy_keys(keys.write(dir.file("keys.gguf")), error);
}

// Callers set fields with designated initializers, and any field they omit keeps the default shown
// here.
struct DecoderLayout {
    std::string layers = "dec.blocks.";
    bool qk_norm = true;
    bool untied_head = false;
    int32_t ada_hidden = 0;  // > 0: each layer's ada linears
};

void add_decoder(Specs& s, const DecoderBenchDims& d, const DecoderLayout& l) {
    const int64_t H = d.hidden, I = d.intermediate, hd = d.head_dim;
    // The embedding is [H, vocab]; unless untied_head is set, no separate output matrix is added.
    s.matrix("dec.token_embd.weight", H, d.vocab);
    if (l.untied_head) s.matrix("dec.output.weight", H, d.vocab);
    s.unit("dec.output_norm.weight", H);
    for (int32_t il = 0; il < d.dec_layers; ++il) {
        const std::string p = l.layers + std::to_string(il) + ".";
        s.unit(p + "norm_attn.weight", H);
        s.unit(p + "norm_ffn.weight", H);
        // Query and output widths use heads * head_dim, while key and value use kv_heads *
        // head_dim. With H 1024, 16 heads, 8 KV heads and head_dim 64, q is [1024, 1024] and k is
        // [1024, 512].
        s.matrix(p + "attn.q.weight", H, d.heads * hd);
        s.matrix(p + "attn.k.weight", H, d.kv_heads * hd);
        s.matrix(p + "attn.v.weight", H, d.kv_heads * hd);
        s.matrix(p + "attn.o.weight", d.heads * hd, H);
        if (l.qk_norm) {
            s.unit(p + "attn.q_norm.weight", hd);
            s.unit(p + "attn.k_norm.weight", hd);
        }
        s.matrix(p + "ffn.gate.weight", H, I);
        s.matrix(p + "ffn.up.weight", H, I);
        s.matrix(p + "ffn.down.weight", I, H);
        if (l.ada_hidden > 0) {
            s.matrix(p + "ada.linear_1.weight", H, l.ada_hidden);
            s.matrix(p + "ada.linear_2.weight", l.ada_hidden, H);
        }
    }
}

// Pre-norm encoder layers "enc.blocks.<i>." (LayerNorms, attention with
// biases, a GELU feed-forward); `k_bias` false leaves the K projection
// without one.
void add_prenorm_layers(Specs& s, int32_t layers, int64_t D, int64_t E, bool k_bias) {
    for (int32_t il = 0; il < layers; ++il) {
        const std::string p = "enc.blocks." + std::to_string(il) + ".";
        s.layer_norm(p + "norm_attn", D);
        for (const char* m : {"q", "k", "v", "out"}) {
            s.matrix(p + "attn." + m + ".weight", D, D);
            // m is converted to std::string so the test compares text; comparing the raw const
            // char* would compare pointers.
            if (k_bias || std::string(m) != "k") s.vec(p + "attn." + m + ".bias", D);
        }
        s.layer_norm(p + "norm_ffn", D);
        s.linear(p + "ffn.fc1", D, E);
        s.linear(p + "ffn.fc2", E, D);
    }
}

// The two-convolution audio front over M mel bins into D channels.
void add_conv_front(Specs& s, int64_t M, int64_t D) {
    // Width-3 kernels: the first maps M mel bins to D channels, the second keeps D, both in the
    // type conv() picks from mt.
    s.add("enc.conv.0.weight", s.conv(), {3, M, D});
    s.vec("enc.conv.0.bias", D);
    s.add("enc.conv.1.weight", s.conv(), {3, D, D});
    s.vec("enc.conv.1.bias", D);
}

}  // namespace

int64_t decoder_step_weight_bytes(const DecoderBenchDims& d, ggml_type mt) {
    const int64_t H = d.hidden, hd = d.head_dim;
    // Counts only the seven per-layer matrices: q and o, k and v, gate, up and down. Norm vectors
    // are left out.
    const int64_t per_layer =
        H * d.heads * hd * 2 + H * d.kv_heads * hd * 2 + H * d.intermediate * 3;
    // H * vocab is added once, for one vocabulary matrix, not per layer.
    const int64_t elems = per_layer * d.dec_layers + H * d.vocab;
    // Multiplying before dividing keeps block types exact: a type storing 32 elements in 34 bytes
    // turns 3,200 elements into 3,400 bytes.
    return elems * static_cast<int64_t>(ggml_type_size(mt)) / ggml_blck_size(mt);
}

// Two FLOPs per multiply-add over the same per-layer matrices, with no vocabulary projection. With
// H 1024, 16 heads, 8 KV heads, head_dim 64 and intermediate 3072, a layer has 12,582,912 weights,
// so 25,165,824 FLOPs.
double decoder_token_flops(const DecoderBenchDims& d) {
    const double H = d.hidden, hd = d.head_dim;
    const double per_layer =
        H * d.heads * hd * 2 + H * d.kv_heads * hd * 2 + H * d.intermediate * 3;
    return 2.0 * per_layer * d.dec_layers;
}

double decoder_kv_row_bytes(const DecoderBenchDims& d) {
    // K and V, per layer and KV head, at two bytes per element: 28 layers, 8 KV heads and head_dim
    // 128 give 114,688 bytes per token.
    return 2.0 * d.dec_layers * d.kv_heads * d.head_dim * 2;
}

bool write_bench_model(const std::string& path, const QwenAsrBenchDims& d, ggml_type mt,
                       std::string* error) {
    test::TinyQwen3Asr t(d.decoder.vocab);
    set_decoder(t, d.decoder);
    t.d_model = d.d_model;
    set_encoder(t, d.enc_layers, d.enc_heads, d.enc_ffn, d.mels);
    t.n_window = d.n_window;
    t.conv_channels = d.conv_channels;
    // The position limit and hop are fixed here, whatever the dims request.
    t.max_positions = 65536;
    t.hop_length = 160;
    RandomGguf g;
    if (!copy_fixture_keys(t, g, FrontEnd::RealFftHann, error)) return false;
    Specs s{g, mt};
    const int64_t C = d.conv_channels, D = d.d_model, H = d.decoder.hidden;
    // Halves the mel count three times, rounding up, once per convolution: 128 gives 64, 32, then
    // 16, and 80 gives 10.
    const int64_t F = (((d.mels + 1) / 2 + 1) / 2 + 1) / 2;
    // 2-D kernels: the first reads one input channel, the next two map C to C.
    s.add("enc.conv.0.weight", s.conv(), {3, 3, 1, C});
    s.vec("enc.conv.0.bias", C);
    for (const char* c : {"enc.conv.1", "enc.conv.2"}) {
        s.add(std::string(c) + ".weight", s.conv(), {3, 3, C, C});
        s.vec(std::string(c) + ".bias", C);
    }
    // Flattens C channels by F frequency bins into the encoder width D.
    s.matrix("enc.conv_out.weight", C * F, D);
    add_prenorm_layers(s, d.enc_layers, D, d.enc_ffn, true);
    s.layer_norm("enc.ln_post", D);
    s.linear("enc.proj1", D, D);
    s.linear("enc.proj2", D, H);
    // Default layout: "dec.blocks." prefix, q/k norms and a tied output head.
    add_decoder(s, d.decoder, {});
    return g.write(path, 1, error);
}

bool write_bench_model(const std::string& path, const CanaryQwenBenchDims& d, ggml_type mt,
                       std::string* error) {
    test::TinyCanaryQwen t(d.decoder.vocab);
    set_decoder(t, d.decoder);
    t.encoder.n_layers = d.enc_layers;
    t.encoder.d_model = d.d_model;
    t.encoder.n_heads = d.enc_heads;
    t.encoder.d_ff = d.enc_ffn;
    t.encoder.conv_kernel = d.kernel;
    t.encoder.sub_channels = d.sub_channels;
    t.max_positions = 65536;
    t.hop_length = 160;
    RandomGguf g;
    if (!copy_fixture_keys(t, g, FrontEnd::RealFft, error)) return false;
    Specs s{g, mt};
    const int64_t C = d.sub_channels, D = d.d_model, F = d.enc_ffn, K = d.kernel;
    // Every convolution here is F16, whatever mt is, unlike the fronts that use Specs::conv().
    const ggml_type conv = GGML_TYPE_F16;
    for (int i : {0, 2, 3, 5, 6}) {
        const std::string p = "enc.pre_encode.conv." + std::to_string(i);
        // Indices 3 and 6 are 1x1 kernels from C to C; 0, 2 and 5 are 3x3 kernels with one input
        // channel.
        const bool pointwise = i == 3 || i == 6;
        s.add(p + ".weight", conv,
              pointwise ? std::vector<int64_t>{1, 1, C, C} : std::vector<int64_t>{3, 3, 1, C});
        s.vec(p + ".bias", C);
    }
    // Integer division: 128 mels give 16 bins and 80 give 10, times C channels.
    s.linear("enc.pre_encode.out", C * (d.mels / 8), D);
    for (int32_t il = 0; il < d.enc_layers; ++il) {
        const std::string p = "enc.blocks." + std::to_string(il) + ".";
        auto ffn = [&](const std::string& n) {
            s.linear(p + n + ".linear1", D, F);
            s.linear(p + n + ".linear2", F, D);
        };
        s.layer_norm(p + "norm_ff1", D);
        ffn("ff1");
        s.layer_norm(p + "norm_attn", D);
        for (const char* m : {"q", "k", "v", "out"}) s.linear(p + "attn.linear_" + m, D, D);
        s.matrix(p + "attn.linear_pos.weight", D, D);
        // One bias per head of width D / enc_heads, integer division, so D should be a multiple of
        // enc_heads.
        s.add(p + "attn.pos_bias_u", GGML_TYPE_F32, {D / d.enc_heads, d.enc_heads});
        s.add(p + "attn.pos_bias_v", GGML_TYPE_F32, {D / d.enc_heads, d.enc_heads});
        s.layer_norm(p + "norm_conv", D);
        s.add(p + "conv.pointwise1.weight", conv, {1, D, 2 * D});
        s.vec(p + "conv.pointwise1.bias", 2 * D);
        s.add(p + "conv.depthwise.weight", conv, {K, 1, D});
        s.vec(p + "conv.depthwise.bias", D);
        s.add(p + "conv.pointwise2.weight", conv, {1, D, D});
        s.vec(p + "conv.pointwise2.bias", D);
        s.layer_norm(p + "conv.bn", D);
        s.vec(p + "conv.bn.running_mean", D);
        // Offset 1 and scale 0.1 keep every running variance within 0.9 to 1.1, never zero or
        // negative.
        s.add(p + "conv.bn.running_var", GGML_TYPE_F32, {D}, 1.0f, 0.1f);
        s.layer_norm(p + "norm_ff2", D);
        ffn("ff2");
        s.layer_norm(p + "norm_out", D);
    }
    s.linear("enc.proj", D, d.decoder.hidden);
    add_decoder(s, d.decoder, {});
    return g.write(path, 1, error);
}

bool write_bench_model(const std::string& path, const FunAsrNanoBenchDims& d, ggml_type mt,
                       std::string* error) {
    test::TinyFunAsrNano t(d.decoder.vocab);
    set_decoder(t, d.decoder);
    t.encoder.n_blocks = d.n_blocks;
    t.encoder.tp_blocks = d.tp_blocks;
    t.encoder.d_model = d.d_model;
    t.encoder.n_heads = d.heads;
    t.encoder.d_ff = d.d_ff;
    t.encoder.kernel = d.kernel;
    t.encoder.num_mels = d.mels;
    t.encoder.lfr_m = d.lfr_m;
    t.encoder.lfr_n = d.lfr_n;
    t.encoder.hop_length = 160;
    t.ad_blocks = d.ad_blocks;
    t.ad_pre_ffn = d.ad_pre_ffn;
    t.ad_block_ffn = d.ad_block_ffn;
    t.ad_heads = d.ad_heads;
    t.max_positions = 65536;
    RandomGguf g;
    if (!copy_fixture_keys(t, g, FrontEnd::Fixture, error)) return false;
    Specs s{g, mt};
    // Di is the first block's input width, mels times lfr_m; 80 mels and lfr_m 7 give 560.
    const int64_t D = d.d_model, Di = int64_t{d.mels} * d.lfr_m, K = d.kernel;
    const int64_t H = d.decoder.hidden;
    // Only norm_attn and the fused qkv projection read `in`; everything after them works at D.
    auto sanm = [&](const std::string& p, int64_t in) {
        s.layer_norm(p + ".norm_attn", in);
        s.linear(p + ".attn.qkv", in, 3 * D);
        s.linear(p + ".attn.out", D, D);
        s.add(p + ".attn.fsmn.weight", GGML_TYPE_F32, {K, 1, D});
        s.layer_norm(p + ".norm_ffn", D);
        s.linear(p + ".ffn.fc1", D, d.d_ff);
        s.linear(p + ".ffn.fc2", d.d_ff, D);
    };
    // The first block always exists under its own name; the loop adds only n_blocks - 1 more, none
    // when n_blocks is 0 or 1.
    sanm("enc.encoders0.0", Di);
    for (int32_t i = 0; i + 1 < d.n_blocks; ++i) sanm("enc.encoders." + std::to_string(i), D);
    s.layer_norm("enc.after_norm", D);
    for (int32_t i = 0; i < d.tp_blocks; ++i) sanm("enc.tp_encoders." + std::to_string(i), D);
    s.layer_norm("enc.tp_norm", D);
    s.linear("adaptor.linear1", D, d.ad_pre_ffn);
    s.linear("adaptor.linear2", d.ad_pre_ffn, H);
    for (int32_t i = 0; i < d.ad_blocks; ++i) {
        const std::string p = "adaptor.blocks." + std::to_string(i) + ".";
        s.layer_norm(p + "norm_attn", H);
        for (const char* m : {"q", "k", "v", "out"}) s.linear(p + "attn." + m, H, H);
        s.layer_norm(p + "norm_ffn", H);
        s.linear(p + "ffn.fc1", H, d.ad_block_ffn);
        s.linear(p + "ffn.fc2", d.ad_block_ffn, H);
    }
    // Same decoder, but with layers under "dec.layers.".
    add_decoder(s, d.decoder, {.layers = "dec.layers."});
    return g.write(path, 1, error);
}

bool write_bench_model(const std::string& path, const MossBenchDims& d, ggml_type mt,
                       std::string* error) {
    test::TinyMoss t(d.decoder.vocab);
    set_decoder(t, d.decoder);
    set_encoder(t, d.enc_layers, d.enc_heads, d.enc_ffn, d.mels);
    t.max_source_positions = d.positions;
    t.merge = d.merge;
    t.max_positions = 65536;
    t.hop_length = 160;
    // At 12.5 tokens per second, one audio token covers 80 ms.
    t.tokens_per_second = 12.5f;  // 80 ms per audio token
    RandomGguf g;
    // 30-s chunks.
    if (!copy_fixture_keys(t, g, FrontEnd::RealFftHann, error,
                           [](test::GgufBuilder& k) { k.remove("stt.frontend.n_samples"); }))
        return false;
    Specs s{g, mt};
    const int64_t H = d.decoder.hidden;
    // The encoder works at the decoder width H; no separate d_model is used.
    add_conv_front(s, d.mels, H);
    s.add("enc.pos_emb.weight", GGML_TYPE_F32, {H, d.positions});
    s.layer_norm("enc.final_norm", H);
    // Encoder layers without a K bias.
    add_prenorm_layers(s, d.enc_layers, H, d.enc_ffn, false);
    // The adaptor's input is merge encoder frames side by side, H * merge wide.
    s.linear("adaptor.fc1", H * d.merge, H);
    s.linear("adaptor.fc2", H, H);
    s.layer_norm("adaptor.norm_out", H);
    add_decoder(s, d.decoder, {});
    return g.write(path, 1, error);
}

bool write_bench_model(const std::string& path, const VoxtralBenchDims& d, ggml_type mt,
                       std::string* error) {
    test::TinyVoxtral t(d.decoder.vocab);
    set_decoder(t, d.decoder);
    t.d_model = d.d_model;
    set_encoder(t, d.enc_layers, d.enc_heads, d.enc_ffn, d.mels);
    t.max_source_positions = d.positions;
    t.downsample = d.downsample;
    t.max_positions = 32768;
    t.hop_length = 160;
    t.n_samples = 480000;
    // The frame limit is twice the encoder positions.
    t.nb_max_frames = 2 * d.positions;
    RandomGguf g;
    if (!copy_fixture_keys(t, g, FrontEnd::RealFftHann, error)) return false;
    Specs s{g, mt};
    const int64_t D = d.d_model, H = d.decoder.hidden;
    add_conv_front(s, d.mels, D);
    s.add("enc.pos_emb.weight", GGML_TYPE_F32, {D, d.positions});
    s.layer_norm("enc.ln_post", D);
    add_prenorm_layers(s, d.enc_layers, D, d.enc_ffn, false);
    // The projection reads downsample frames side by side and has no biases.
    s.matrix("proj.linear_1.weight", D * d.downsample, H);
    s.matrix("proj.linear_2.weight", H, H);
    // No q/k norms, and a separate output matrix.
    add_decoder(s, d.decoder, {.qk_norm = false, .untied_head = true});
    return g.write(path, 1, error);
}

bool write_bench_model(const std::string& path, const VoxtralRealtimeBenchDims& d, ggml_type mt,
                       std::string* error) {
    test::TinyVoxtralRealtime t(d.decoder.vocab);
    set_decoder(t, d.decoder);
    t.enc_layers = d.enc_layers;
    t.d_model = d.d_model;
    t.enc_heads = d.enc_heads;
    t.enc_head_dim = d.enc_head_dim;
    t.enc_ffn = d.enc_ffn;
    t.num_mels = d.mels;
    t.enc_window = d.enc_window;
    t.downsample = d.downsample;
    t.dec_window = d.dec_window;
    t.dec_max_positions = d.dec_positions;
    t.ada_hidden = d.ada_hidden;
    t.hop_length = 160;
    RandomGguf g;
    if (!copy_fixture_keys(t, g, FrontEnd::RealFftHann, error)) return false;
    Specs s{g, mt};
    // Attention width A is heads times head_dim and may differ from D.
    const int64_t D = d.d_model, A = int64_t{d.enc_heads} * d.enc_head_dim, E = d.enc_ffn;
    const int64_t H = d.decoder.hidden;
    add_conv_front(s, d.mels, D);
    s.unit("enc.final_norm.weight", D);
    for (int32_t il = 0; il < d.enc_layers; ++il) {
        const std::string p = "enc.blocks." + std::to_string(il) + ".";
        // Norms here are gains only, with no bias.
        s.unit(p + "norm_attn.weight", D);
        s.linear(p + "attn.q", D, A);
        // K alone has no bias.
        s.matrix(p + "attn.k.weight", D, A);
        s.linear(p + "attn.v", D, A);
        s.linear(p + "attn.out", A, D);
        s.unit(p + "norm_ffn.weight", D);
        s.matrix(p + "ffn.gate.weight", D, E);
        s.matrix(p + "ffn.up.weight", D, E);
        s.linear(p + "ffn.down", E, D);
    }
    s.matrix("proj.linear_1.weight", D * d.downsample, H);
    s.matrix("proj.linear_2.weight", H, H);
    // q/k norms off, plus each layer's ada linears of width ada_hidden.
    add_decoder(s, d.decoder, {.qk_norm = false, .ada_hidden = d.ada_hidden});
    // One value per pair of hidden channels, H / 2, drawn from 0.5 ± 0.03.
    s.add("dec.time_embed.inv_freq", GGML_TYPE_F32, {H / 2}, 0.5f);
    return g.write(path, 1, error);
}

}  // namespace talvo::bench
