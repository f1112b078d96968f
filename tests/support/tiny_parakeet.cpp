/*
 * Builds tiny parakeet test models: Adder creates each tensor with its storage type and seeded
 * initial values. tensors() walks the encoder, head and optional prompt, speaker-kernel and VAD
 * catalogue, choosing tensors by head kind and feature flags. write() emits the matching keys,
 * then the tensors. Several keys are written only when they differ from a default, and the same
 * flags gate both keys and tensors. The file also provides the helpers tests use against this
 * catalogue: effective_values, load_parakeet and find_tensor.
 */
#include "support/tiny_parakeet.h"

#include <random>
#include <stdexcept>

#include "arch.h"
#include "arch/parakeet/model.h"
#include "support/graph_harness.h"
#include "support/tiny_sortformer.h"

namespace talvo::test {
namespace {

enum class Kind { Conv, Matrix, F32 };

// Holds references to the model settings, the output list and one generator. Each call therefore
// continues the same random sequence, and tensor order decides every value.
struct Adder {
    const TinyParakeet& m;
    std::vector<TinyTensor>& out;
    std::mt19937& rng;

    void operator()(const std::string& name, Kind kind, std::vector<int64_t> shape) {
        TinyTensor t;
        t.name = name;
        t.shape = std::move(shape);
        // Conv and Matrix take the model's chosen types. F32-kind tensors keep TinyTensor's
        // default type. A matrix whose ne0 is not a whole number of blocks falls back to F32.
        if (kind == Kind::Conv) {
            t.type = m.conv_type;
        } else if (kind == Kind::Matrix) {
            t.type = m.matrix_type;
            const int64_t block = ggml_blck_size(t.type);
            if (t.shape[0] % block != 0) t.type = GGML_TYPE_F32;
        }
        int64_t n = 1;
        for (int64_t d : t.shape) n *= d;
        t.values.assign(static_cast<size_t>(n), 0.0f);
        std::uniform_real_distribution<float> dist(-m.scale, m.scale);
        // Running variances are always drawn from [0.5, 1.5], even with Init::Zeros, so they stay
        // strictly positive. They still consume values from the shared generator.
        if (name.find("running_var") != std::string::npos) {
            std::uniform_real_distribution<float> var(0.5f, 1.5f);
            for (float& v : t.values) v = var(rng);
        } else if (m.init == TinyParakeet::Init::Random) {
            for (float& v : t.values) v = dist(rng);
        }
        if (m.fill) m.fill(t.name, t.shape, t.values);
        out.push_back(std::move(t));
    }
};

}  // namespace

// Applies three stride-2 reductions to n_mels. For 80 mels the regular rule gives 40, 20 and then
// 10, while chunked_limited's x / 2 + 1 gives 41, 21 and then 11.
int32_t TinyParakeet::freq_out() const {
    int32_t x = n_mels;
    for (int i = 0; i < 3; ++i) x = style == "chunked_limited" ? x / 2 + 1 : (x - 1) / 2 + 1;
    return x;
}

std::vector<TinyTensor> TinyParakeet::tensors() const {
    std::vector<TinyTensor> list;
    std::mt19937 rng(seed);
    Adder add{*this, list, rng};
    const int64_t D = d_model, F = d_ff, K = conv_kernel, C = sub_channels;
    // Clamped to at least 1 so the D / H head width used below never divides by zero.
    const int64_t H = n_heads > 0 ? n_heads : 1;
    const Kind M = Kind::Matrix, Cv = Kind::Conv, V = Kind::F32;

    // Convs 3 and 6 are 1x1 over C to C channels. Convs 0, 2 and 5 are 3x3 with one input channel
    // per group.
    for (int i : {0, 2, 3, 5, 6}) {
        const std::string p = "enc.pre_encode.conv." + std::to_string(i);
        if (i == 3 || i == 6) {
            add(p + ".weight", Cv, {1, 1, C, C});
        } else {
            add(p + ".weight", Cv, {3, 3, 1, C});
        }
        add(p + ".bias", V, {C});
    }
    // The flattened input is C channels times the reduced mel count, so its ne0 follows style
    // through freq_out().
    add("enc.pre_encode.out.weight", M, {C * freq_out(), D});
    add("enc.pre_encode.out.bias", V, {D});

    for (int il = 0; il < n_layers; ++il) {
        const std::string p = "enc.blocks." + std::to_string(il) + ".";
        add(p + "norm_ff1.weight", V, {D});
        add(p + "norm_ff1.bias", V, {D});
        add(p + "ff1.linear1.weight", M, {D, F});
        add(p + "ff1.linear2.weight", M, {F, D});
        add(p + "norm_attn.weight", V, {D});
        add(p + "norm_attn.bias", V, {D});
        for (const char* n : {"q", "k", "v", "out", "pos"}) {
            add(p + "attn.linear_" + n + ".weight", M, {D, D});
        }
        add(p + "attn.pos_bias_u", V, {D / H, H});
        add(p + "attn.pos_bias_v", V, {D / H, H});
        add(p + "norm_conv.weight", V, {D});
        add(p + "norm_conv.bias", V, {D});
        add(p + "conv.pointwise1.weight", Cv, {1, D, 2 * D});
        add(p + "conv.depthwise.weight", Cv, {K, 1, D});
        add(p + "conv.pointwise2.weight", Cv, {1, D, D});
        add(p + "conv.bn.weight", V, {D});
        add(p + "conv.bn.bias", V, {D});
        // Running statistics exist only for batch_norm, matching the conv_norm_type key that
        // write() omits in that case.
        if (conv_norm == "batch_norm") {
            add(p + "conv.bn.running_mean", V, {D});
            add(p + "conv.bn.running_var", V, {D});
        }
        add(p + "norm_ff2.weight", V, {D});
        add(p + "norm_ff2.bias", V, {D});
        add(p + "ff2.linear1.weight", M, {D, F});
        add(p + "ff2.linear2.weight", M, {F, D});
        add(p + "norm_out.weight", V, {D});
        add(p + "norm_out.bias", V, {D});
        // Biases come after norm_out in each layer. Toggling use_bias therefore leaves the earlier
        // tensors of the first layer unchanged but shifts the values of every later layer.
        if (use_bias) {
            add(p + "ff1.linear1.bias", V, {F});
            add(p + "ff1.linear2.bias", V, {D});
            for (const char* n : {"q", "k", "v", "out"}) {
                add(p + "attn.linear_" + n + ".bias", V, {D});
            }
            add(p + "conv.pointwise1.bias", V, {2 * D});
            add(p + "conv.depthwise.bias", V, {D});
            add(p + "conv.pointwise2.bias", V, {D});
            add(p + "ff2.linear1.bias", V, {F});
            add(p + "ff2.linear2.bias", V, {D});
        }
    }

    // Any head other than "ctc" gets the predictor and joint. Only "tdt" adds duration outputs.
    if (head == "ctc") {
        add("head.ctc.weight", M, {1, D, vocab()});
        add("head.ctc.bias", V, {vocab()});
    } else {
        const int64_t P = pred_hidden, Vp = vocab(), J = joint_hidden;
        // Each duration adds one joint output. With a vocabulary of 16 and 5 durations, joint.out
        // has 21 outputs.
        const int64_t E = head == "tdt" ? static_cast<int64_t>(durations.size()) : 0;
        add("pred.embed.weight", M, {P, Vp});
        for (int il = 0; il < pred_layers; ++il) {
            const std::string p = "pred.lstm." + std::to_string(il) + ".";
            // Wx and Wh produce four gate blocks of width P each, hence 4 * P.
            add(p + "Wx", M, {P, 4 * P});
            add(p + "Wh", M, {P, 4 * P});
            add(p + "bias", V, {4 * P});
        }
        add("joint.enc.weight", M, {D, J});
        add("joint.enc.bias", V, {J});
        add("joint.pred.weight", M, {P, J});
        add("joint.pred.bias", V, {J});
        add("joint.out.weight", M, {J, Vp + E});
        add("joint.out.bias", V, {Vp + E});
    }

    if (num_prompts > 0) {
        // The MLP input is the encoder width plus one slot per prompt.
        add("prompt.mlp.0.weight", M, {D + num_prompts, prompt_hidden});
        add("prompt.mlp.0.bias", V, {prompt_hidden});
        add("prompt.mlp.2.weight", M, {prompt_hidden, D});
        add("prompt.mlp.2.bias", V, {D});
    }

    bool spk_written = false;
    // Only the first entry of spk_layers names tensors. The loop stops before any later entry, so
    // those entries add no tensors.
    for (int32_t layer : spk_layers) {
        if (spk_written) break;  // repeated entries share the same tensors
        spk_written = true;
        const std::string n = std::to_string(layer);
        for (const char* k : {"enc.spk_kernel.", "enc.bg_spk_kernel."}) {
            // Background kernels are written only when bg_spk is set, matching the
            // add_bg_spk_kernel key.
            if (std::string(k) == "enc.bg_spk_kernel." && !bg_spk) continue;
            add(k + n + ".0.weight", M, {D, D});
            add(k + n + ".0.bias", V, {D});
            add(k + n + ".3.weight", M, {D, D});
            add(k + n + ".3.bias", V, {D});
        }
    }

    if (vad_head) {
        const int64_t Hv = vad_hidden, Kv = vad_kernel;
        add("vad.proj.weight", Cv, {1, D, Hv});
        add("vad.proj.bias", V, {Hv});
        add("vad.ctx.weight", Cv, {Kv, Hv, Hv});
        add("vad.ctx.bias", V, {Hv});
        add("vad.out.weight", Cv, {1, Hv, 1});
        add("vad.out.bias", V, {1});
    }
    // edit_tensors sees the complete list, so it can drop, rename or reshape any tensor.
    if (edit_tensors) edit_tensors(list);
    return list;
}

std::string TinyParakeet::write(const std::string& path) const {
    GgufBuilder b;
    b.str("general.architecture", "parakeet");
    b.str("tokenizer.ggml.model", "unigram");
    b.str_array("tokenizer.ggml.tokens", tokens);
    const std::string e = "stt.parakeet.encoder.";
    b.u32(e + "n_layers", static_cast<uint32_t>(n_layers));
    b.u32(e + "d_model", static_cast<uint32_t>(d_model));
    b.u32(e + "n_heads", static_cast<uint32_t>(n_heads));
    b.u32(e + "d_ff", static_cast<uint32_t>(d_ff));
    b.u32(e + "conv_kernel", static_cast<uint32_t>(conv_kernel));
    // Fixed at 8, the three halvings that freq_out() models.
    b.u32(e + "subsampling_factor", 8);
    b.u32(e + "subsampling_channels", static_cast<uint32_t>(sub_channels));
    b.u32(e + "pos_emb_max_len", 5000);
    if (use_bias) b.boolean(e + "use_bias", true);
    if (xscaling) b.boolean(e + "xscaling", true);
    if (att_left) b.i32(e + "att_context_left", *att_left);
    if (att_right) b.i32(e + "att_context_right", *att_right);
    if (!att_choices.empty()) b.i32_array(e + "att_context_size_choices", att_choices);
    if (!chunk_left.empty()) b.i32_array(e + "att_chunk_left_choices", chunk_left);
    if (!chunk_chunk.empty()) b.i32_array(e + "att_chunk_chunk_choices", chunk_chunk);
    if (!chunk_right.empty()) b.i32_array(e + "att_chunk_right_choices", chunk_right);
    // Keys for style, conv_norm and head are left out at their defaults ("regular", "batch_norm"
    // and "tdt"), so tests can check a loader's fallbacks.
    if (style != "regular") b.str(e + "att_context_style", style);
    if (conv_left) b.i32(e + "conv_context_left", *conv_left);
    if (conv_right) b.i32(e + "conv_context_right", *conv_right);
    if (conv_norm != "batch_norm") b.str(e + "conv_norm_type", conv_norm);
    if (!length_masking.empty()) b.str(e + "length_masking", length_masking);

    if (head != "tdt") b.str("stt.parakeet.head_kind", head);
    if (head != "ctc") {
        b.u32("stt.parakeet.predictor.hidden", static_cast<uint32_t>(pred_hidden));
        b.u32("stt.parakeet.predictor.n_layers", static_cast<uint32_t>(pred_layers));
        b.u32("stt.parakeet.predictor.vocab", static_cast<uint32_t>(vocab()));
        b.u32("stt.parakeet.joint.hidden", static_cast<uint32_t>(joint_hidden));
        // Uses the same rule as the joint.out shape in tensors(), so the key matches the tensor.
        const uint32_t extra = head == "tdt" ? static_cast<uint32_t>(durations.size()) : 0u;
        b.u32("stt.parakeet.joint.num_extra_outputs", extra);
        b.str("stt.parakeet.joint.activation", joint_activation);
        if (head == "tdt") b.i32_array("stt.parakeet.tdt.durations", durations);
    }

    b.str("stt.frontend.type", "mel");
    b.u32("stt.frontend.num_mels", static_cast<uint32_t>(n_mels));
    b.u32("stt.frontend.sample_rate", 16000);
    b.u32("stt.frontend.n_fft", 512);
    b.u32("stt.frontend.win_length", 400);
    b.u32("stt.frontend.hop_length", 160);
    b.str("stt.frontend.window", "hann");
    b.str("stt.frontend.normalize", normalize);
    b.f32("stt.frontend.dither", 0.0f);
    b.f32("stt.frontend.pre_emphasis", pre_emphasis);
    b.f32("stt.frontend.f_min", 0.0f);
    b.f32("stt.frontend.f_max", 8000.0f);

    if (num_prompts > 0) {
        b.u32("stt.parakeet.prompt.num_prompts", static_cast<uint32_t>(num_prompts));
        b.u32("stt.parakeet.prompt.hidden", static_cast<uint32_t>(prompt_hidden));
        b.str("stt.parakeet.prompt.field", "target_lang");
        b.str("stt.parakeet.prompt.activation", "relu");
        b.str_array("stt.parakeet.prompt.dictionary.locales", prompt_locales);
        b.i32_array("stt.parakeet.prompt.dictionary.indices", prompt_indices);
    }
    if (vad_head) {
        b.u32("stt.parakeet.vad.hidden", static_cast<uint32_t>(vad_hidden));
        b.u32("stt.parakeet.vad.context_kernel", static_cast<uint32_t>(vad_kernel));
        b.str("stt.parakeet.vad.activation", "silu");
        b.f32("stt.parakeet.vad.speech_threshold", 0.5f);
        b.f32("stt.parakeet.vad.min_speech_seconds", 0.1f);
        b.f32("stt.parakeet.vad.min_gap_seconds", 0.1f);
        b.f32("stt.parakeet.segmenter.max_segment_seconds", 2.0f);
        b.f32("stt.parakeet.segmenter.min_segment_seconds", 0.5f);
        b.f32("stt.parakeet.segmenter.min_pause_seconds", 0.2f);
        b.f32("stt.parakeet.segmenter.scan_block_seconds", 4.0f);
    }
    if (!spk_layers.empty()) {
        b.i32_array(e + "spk_kernel_layers", spk_layers);
        b.str(e + "spk_kernel_type", "ff");
        if (bg_spk) b.boolean(e + "add_bg_spk_kernel", true);
    }
    if (diarizer) {
        b.boolean("stt.parakeet.diarizer.embedded", true);
        if (diarizer_prefix) b.str("stt.parakeet.diarizer.tensor_prefix", *diarizer_prefix);
        // Without a prefix key, the diarizer tensors go under "sortformer.".
        diarizer->add_to(b, diarizer_prefix.value_or("sortformer."), false);
    }
    // Runs after all standard keys and before any tensor is added.
    if (edit_keys) edit_keys(b);

    for (const TinyTensor& t : tensors()) b.tensor(t.name, t.type, t.shape, t.values);
    return b.write(path);
}

// F32 values are returned unchanged. Any other type goes through round_trip for that type, giving
// the values a comparison should expect after storage.
std::vector<float> effective_values(const TinyTensor& t) {
    if (t.type == GGML_TYPE_F32) return t.values;
    return round_trip(t.type, t.values);
}

// *out is cleared first, so a failed open returns its status with *out null. The opened context
// goes straight to parakeet::load.
talvo_status load_parakeet(const std::string& path, talvo_model** out,
                           const talvo_model_load_params* params) {
    *out = nullptr;
    LoadContext ctx;
    const talvo_status st = open_model_gguf(&ctx, path.c_str());
    if (st != TALVO_STATUS_OK) return st;
    return parakeet::load(&ctx, params, out);
}

// Linear search that returns the first tensor with that name and throws std::out_of_range naming
// it when none matches.
const TinyTensor& find_tensor(const std::vector<TinyTensor>& list, const std::string& name) {
    for (const TinyTensor& t : list) {
        if (t.name == name) return t;
    }
    throw std::out_of_range("no tiny tensor named " + name);
}

}  // namespace talvo::test
