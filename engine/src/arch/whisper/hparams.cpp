// whisper hyper-parameters: the keys, their optional readers and validation,
// and the binding of the tensor catalogue.
#include <cstdint>
#include <cstdio>
#include <string>

#include "arch/whisper/model.h"
#include "gguf.h"
#include "gguf_read.h"
#include "log.h"
#include "weights.h"

namespace talvo::whisper {
namespace {

// Every failure in this file returns this one status, so which key or tensor was at fault is known
// only from the logged message.
constexpr talvo_status kBad = TALVO_STATUS_GGUF_LOAD_ERROR;

// Passes the default and this family's log name through to the shared string reader, so the
// optional string keys below read with one short call.
talvo_status opt_str(const gguf_context* g, const char* key, const char* def, std::string& out) {
    return gguf_optional_str(g, key, kLogName, def, out);
}

// Zero counts as invalid as well as negatives, and the loop stops at the first value below 1; an
// empty list passes.
bool all_positive(std::initializer_list<int32_t> values) {
    for (int32_t v : values) {
        if (v < 1) return false;
    }
    return true;
}

// Checks run in a fixed order and the first failure returns at once, so only one problem is logged
// per load; a later field is never checked while an earlier one is bad.
talvo_status validate(const Hparams& hp) {
    if (!all_positive({hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_ffn_dim,
                       hp.enc_num_mel_bins, hp.enc_max_source_positions})) {
        return log_error_status(kBad, "whisper: encoder hparams must be positive");
    }
    // The positivity check above runs first, so n_heads is at least 1 here and the modulus cannot
    // divide by zero; for example 512 and 8 give 64 per head and pass, while 512 and 6 leave 2 and
    // are refused.
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return log_error_status(kBad, "whisper: encoder d_model (%d) not divisible by n_heads (%d)",
                                hp.enc_d_model, hp.enc_n_heads);
    }
    if (!all_positive({hp.dec_n_layers, hp.dec_d_model, hp.dec_n_heads, hp.dec_ffn_dim,
                       hp.dec_max_target_positions, hp.dec_vocab_size})) {
        return log_error_status(kBad, "whisper: decoder hparams must be positive");
    }
    if (hp.dec_d_model % hp.dec_n_heads != 0) {
        return log_error_status(kBad, "whisper: decoder d_model (%d) not divisible by n_heads (%d)",
                                hp.dec_d_model, hp.dec_n_heads);
    }
    // bind_weights gives the cross-attention key and value weights the decoder shape {Dd, Dd}, and
    // those weights are applied to the encoder output of width D, so the two widths must be equal.
    if (hp.enc_d_model != hp.dec_d_model) {
        return log_error_status(
            kBad,
            "whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would "
            "mismatch",
            hp.enc_d_model, hp.dec_d_model);
    }
    if (hp.enc_activation != "gelu" || hp.dec_activation != "gelu") {
        return log_error_status(
            kBad, "whisper: only \"gelu\" activation is supported (enc=\"%s\", dec=\"%s\")",
            hp.enc_activation.c_str(), hp.dec_activation.c_str());
    }
    // bind_weights binds no separate output head, only dec.token_embd.weight, so untied embeddings
    // cannot be served.
    if (!hp.tie_word_embeddings) {
        return log_error_status(
            kBad,
            "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no "
            "separate lm_head tensor in the catalog)");
    }
    if (hp.scale_embedding) {
        return log_error_status(
            kBad,
            "whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph "
            "does not apply the sqrt(d_model) embed scale)");
    }
    // Both keys are required by read_hparams, but a file may still store a negative value, which
    // is refused here.
    if (hp.decoder_start_token_id < 0 || hp.no_timestamps_token_id < 0) {
        return log_error_status(
            kBad, "whisper: decoder_start_token_id / no_timestamps_token_id must be set");
    }
    if (!all_positive(
            {hp.fe_num_mels, hp.fe_sample_rate, hp.fe_n_fft, hp.fe_win_length, hp.fe_hop_length})) {
        return log_error_status(kBad, "whisper: frontend dimensions must be positive");
    }
    // bind_weights expects the window tensor to have n_fft entries, so a shorter analysis window
    // would not match the catalogue shape.
    if (hp.fe_win_length != hp.fe_n_fft) {
        return log_error_status(
            kBad,
            "whisper: frontend win_length (%d) != n_fft (%d); only full-length window is "
            "supported",
            hp.fe_win_length, hp.fe_n_fft);
    }
    // The filterbank is bound with enc_num_mel_bins columns, so the frontend must produce exactly
    // that many mel rows for the encoder's first convolution.
    if (hp.fe_num_mels != hp.enc_num_mel_bins) {
        return log_error_status(kBad,
                                "whisper: frontend num_mels (%d) != encoder num_mel_bins (%d)",
                                hp.fe_num_mels, hp.enc_num_mel_bins);
    }
    if (hp.fe_type != "mel") {
        return log_error_status(kBad, "whisper: unsupported frontend type \"%s\" (only \"mel\")",
                                hp.fe_type.c_str());
    }
    // Both Hann variants pass; any other name is refused.
    if (hp.fe_window != "hann" && hp.fe_window != "hann_periodic") {
        return log_error_status(
            kBad,
            "whisper: unsupported frontend window \"%s\" (only \"hann\"/\"hann_periodic\" is "
            "supported)",
            hp.fe_window.c_str());
    }
    if (hp.fe_normalize != "whisper_logmel") {
        return log_error_status(
            kBad,
            "whisper: unsupported frontend normalize \"%s\" (only \"whisper_logmel\" is "
            "supported)",
            hp.fe_normalize.c_str());
    }
    if (hp.fe_mel_norm != "slaney") {
        return log_error_status(
            kBad, "whisper: unsupported frontend mel_norm \"%s\" (only \"slaney\" is supported)",
            hp.fe_mel_norm.c_str());
    }
    if (hp.fe_pad_mode != "reflect") {
        return log_error_status(
            kBad, "whisper: unsupported frontend pad_mode \"%s\" (only \"reflect\" is supported)",
            hp.fe_pad_mode.c_str());
    }
    if (!hp.fe_center) return log_error_status(kBad, "whisper: non-centered STFT is not supported");
    // The exact comparison refuses any nonzero value; read_hparams presets 0.0f, so an absent key
    // passes.
    if (hp.fe_dither != 0.0f) {
        return log_error_status(
            kBad,
            "whisper: stt.frontend.dither=%g is not supported (frontend is deterministic; "
            "expected 0.0)",
            static_cast<double>(hp.fe_dither));
    }
    return TALVO_STATUS_OK;
}

// Looks up one catalogue tensor; shapes are given innermost first.
struct Binder {
    // The weight context in which catalogue tensors are looked up.
    ggml_context* ctx;
    // Latches to false on the first failed lookup and never returns to true.
    bool ok = true;

    // Once ok is false every later call returns null without a lookup, so only the first missing
    // or mis-shaped tensor is logged and callers test ok once after a group of calls.
    ggml_tensor* get(const char* name, const ggml_type* types, size_t n_types,
                     std::initializer_list<int64_t> shape) {
        if (!ok) return nullptr;
        // Copies the shape into a vector so it can be passed as a pointer and a count.
        const std::vector<int64_t> ne(shape);
        ggml_tensor* t = check_tensors(ctx, name, types, n_types, ne.data(), ne.size(), kLogName);
        if (t == nullptr) ok = false;
        return t;
    }
};

// Types allowed per tensor role: kS holds F32 only, used for biases, norms, embeddings and the
// frontend tables.
constexpr ggml_type kS[] = {GGML_TYPE_F32};
// kC adds F16 and is used for the two convolution kernels.
constexpr ggml_type kC[] = {GGML_TYPE_F32, GGML_TYPE_F16};
// kM also admits BF16 and quantised block types, and is used for the projection, feed-forward and
// token-embedding matrices.
constexpr ggml_type kM[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                            GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                            GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
// Expands to the array and its element count, filling both the type pointer and n_types arguments
// of Binder::get.
#define WHISPER_SET(set) set, sizeof(set) / sizeof(set[0])

}  // namespace

// An absent key leaves out untouched, so callers preset their default first; a wrong type fails
// the load, while an above_int32 value fails nothing and becomes -1, the same value callers preset
// for absent ids.
talvo_status read_optional_u32(const gguf_context* g, const char* key, int32_t& out) {
    uint32_t v = 0;
    switch (talvo::read_optional_u32(g, key, v)) {
        case KvRead::found:
            out = static_cast<int32_t>(v);
            break;
        case KvRead::above_int32:
            out = -1;  // read as signed: absent
            break;
        case KvRead::wrong_type:
            return log_error_status(kBad, "%s: KV %s has wrong type", kLogName, key);
        case KvRead::absent:
            break;
    }
    return TALVO_STATUS_OK;
}

// Only a wrong type is an error; an absent key leaves out holding the caller's preset default.
talvo_status read_optional_f32(const gguf_context* g, const char* key, float& out) {
    if (talvo::read_optional_f32(g, key, out) == KvRead::wrong_type) {
        return log_error_status(kBad, "%s: KV %s has wrong type", kLogName, key);
    }
    return TALVO_STATUS_OK;
}

talvo_status read_optional_i32_array(const gguf_context* g, const char* key,
                                     std::vector<int32_t>& out) {
    // An absent key returns OK with out unchanged, which is why read_hparams clears both suppress
    // lists before reading.
    const int64_t id = gguf_find_key(g, key);
    if (id < 0) return TALVO_STATUS_OK;
    // The core's array reader also takes u32 arrays; this family takes int32 only.
    if (gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(g, id) != GGUF_TYPE_INT32 ||
        gguf_get_i32_array(g, key, out) != 1) {
        return log_error_status(kBad, "%s: KV %s has wrong type (expected int32 array)", kLogName,
                                key);
    }
    return TALVO_STATUS_OK;
}

// Reads in this order: encoder ints, decoder ints, flags and required ids, optional ids, suppress
// lists, required frontend keys, optional frontend keys, then validate. Any failure returns kBad
// at once and leaves hp partly written; a null context returns invalid argument before anything is
// touched.
talvo_status read_hparams(const gguf_context* g, Hparams& hp) {
    if (g == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    // A key-to-field table lets one loop read each required encoder int; adding a key needs only a
    // row.
    const struct {
        const char* key;
        int32_t* field;
    } enc[] = {
        {"stt.whisper.encoder.n_layers", &hp.enc_n_layers},
        {"stt.whisper.encoder.d_model", &hp.enc_d_model},
        {"stt.whisper.encoder.n_heads", &hp.enc_n_heads},
        {"stt.whisper.encoder.ffn_dim", &hp.enc_ffn_dim},
        {"stt.whisper.encoder.num_mel_bins", &hp.enc_num_mel_bins},
        {"stt.whisper.encoder.max_source_positions", &hp.enc_max_source_positions},
    };
    for (const auto& k : enc) {
        // Whatever status the reader gives, the caller sees kBad.
        if (gguf_require_int(g, k.key, kLogName, *k.field) != TALVO_STATUS_OK) return kBad;
    }
    if (gguf_require_str(g, "stt.whisper.encoder.activation", kLogName, hp.enc_activation) !=
        TALVO_STATUS_OK) {
        return kBad;
    }
    const struct {
        const char* key;
        int32_t* field;
    } dec[] = {
        {"stt.whisper.decoder.n_layers", &hp.dec_n_layers},
        {"stt.whisper.decoder.d_model", &hp.dec_d_model},
        {"stt.whisper.decoder.n_heads", &hp.dec_n_heads},
        {"stt.whisper.decoder.ffn_dim", &hp.dec_ffn_dim},
        {"stt.whisper.decoder.max_target_positions", &hp.dec_max_target_positions},
        {"stt.whisper.decoder.vocab_size", &hp.dec_vocab_size},
    };
    for (const auto& k : dec) {
        if (gguf_require_int(g, k.key, kLogName, *k.field) != TALVO_STATUS_OK) return kBad;
    }
    if (gguf_require_str(g, "stt.whisper.decoder.activation", kLogName, hp.dec_activation) !=
            TALVO_STATUS_OK ||
        gguf_optional_flag(g, "stt.whisper.decoder.tie_word_embeddings", kLogName, true,
                           hp.tie_word_embeddings) != TALVO_STATUS_OK ||
        gguf_optional_flag(g, "stt.whisper.decoder.scale_embedding", kLogName, false,
                           hp.scale_embedding) != TALVO_STATUS_OK ||
        gguf_require_int(g, "stt.whisper.decoder_start_token_id", kLogName,
                         hp.decoder_start_token_id) != TALVO_STATUS_OK ||
        gguf_require_int(g, "stt.whisper.no_timestamps_token_id", kLogName,
                         hp.no_timestamps_token_id) != TALVO_STATUS_OK) {
        return kBad;
    }
    // Preset to -1 because read_optional_u32 leaves absent keys untouched, so -1 marks an id the
    // file does not give.
    hp.sot_token_id = hp.transcribe_token_id = hp.translate_token_id = hp.prev_sot_token_id = -1;
    if (read_optional_u32(g, "stt.whisper.sot_token_id", hp.sot_token_id) != TALVO_STATUS_OK ||
        read_optional_u32(g, "stt.whisper.transcribe_token_id", hp.transcribe_token_id) !=
            TALVO_STATUS_OK ||
        read_optional_u32(g, "stt.whisper.translate_token_id", hp.translate_token_id) !=
            TALVO_STATUS_OK ||
        read_optional_u32(g, "stt.whisper.prev_sot_token_id", hp.prev_sot_token_id) !=
            TALVO_STATUS_OK) {
        return kBad;
    }
    // Only the start-of-transcript id falls back: with no sot key it becomes
    // decoder_start_token_id, while transcribe, translate and previous-sot stay -1.
    if (hp.sot_token_id < 0) hp.sot_token_id = hp.decoder_start_token_id;
    // The array reader leaves out unchanged on an absent key, so clearing here makes an absent
    // list mean empty.
    hp.suppress_tokens.clear();
    hp.begin_suppress_tokens.clear();
    if (read_optional_i32_array(g, "stt.whisper.suppress_tokens", hp.suppress_tokens) !=
            TALVO_STATUS_OK ||
        read_optional_i32_array(g, "stt.whisper.begin_suppress_tokens", hp.begin_suppress_tokens) !=
            TALVO_STATUS_OK) {
        return kBad;
    }

    if (gguf_require_str(g, "stt.frontend.type", kLogName, hp.fe_type) != TALVO_STATUS_OK ||
        gguf_require_int(g, "stt.frontend.num_mels", kLogName, hp.fe_num_mels) != TALVO_STATUS_OK ||
        gguf_require_int(g, "stt.frontend.sample_rate", kLogName, hp.fe_sample_rate) !=
            TALVO_STATUS_OK ||
        gguf_require_int(g, "stt.frontend.n_fft", kLogName, hp.fe_n_fft) != TALVO_STATUS_OK ||
        gguf_require_int(g, "stt.frontend.win_length", kLogName, hp.fe_win_length) !=
            TALVO_STATUS_OK ||
        gguf_require_int(g, "stt.frontend.hop_length", kLogName, hp.fe_hop_length) !=
            TALVO_STATUS_OK ||
        gguf_require_str(g, "stt.frontend.window", kLogName, hp.fe_window) != TALVO_STATUS_OK ||
        gguf_require_str(g, "stt.frontend.normalize", kLogName, hp.fe_normalize) !=
            TALVO_STATUS_OK) {
        return kBad;
    }
    // Defaults are set before the optional reads, because those readers overwrite only keys
    // present in the file; f_max starts at 8000.
    hp.fe_dither = 0.0f;
    hp.fe_pre_emphasis = 0.0f;
    hp.fe_f_min = 0.0f;
    hp.fe_f_max = 8000.0f;
    // Zero stands for not given for these three counts; validate does not check them.
    hp.fe_chunk_length = hp.fe_n_samples = hp.fe_nb_max_frames = 0;
    if (read_optional_f32(g, "stt.frontend.dither", hp.fe_dither) != TALVO_STATUS_OK ||
        read_optional_f32(g, "stt.frontend.pre_emphasis", hp.fe_pre_emphasis) != TALVO_STATUS_OK ||
        read_optional_f32(g, "stt.frontend.f_min", hp.fe_f_min) != TALVO_STATUS_OK ||
        read_optional_f32(g, "stt.frontend.f_max", hp.fe_f_max) != TALVO_STATUS_OK ||
        opt_str(g, "stt.frontend.pad_mode", "reflect", hp.fe_pad_mode) != TALVO_STATUS_OK ||
        gguf_optional_flag(g, "stt.frontend.center", kLogName, true, hp.fe_center) !=
            TALVO_STATUS_OK ||
        opt_str(g, "stt.frontend.mel_norm", "slaney", hp.fe_mel_norm) != TALVO_STATUS_OK ||
        read_optional_u32(g, "stt.frontend.chunk_length", hp.fe_chunk_length) != TALVO_STATUS_OK ||
        read_optional_u32(g, "stt.frontend.n_samples", hp.fe_n_samples) != TALVO_STATUS_OK ||
        read_optional_u32(g, "stt.frontend.nb_max_frames", hp.fe_nb_max_frames) !=
            TALVO_STATUS_OK ||
        gguf_optional_flag(g, "stt.capability.lang_detect", kLogName, false, hp.cap_lang_detect) !=
            TALVO_STATUS_OK ||
        gguf_optional_flag(g, "stt.capability.translate", kLogName, false, hp.cap_translate) !=
            TALVO_STATUS_OK ||
        gguf_optional_flag(g, "stt.capability.timestamps", kLogName, false, hp.cap_timestamps) !=
            TALVO_STATUS_OK) {
        return kBad;
    }
    // Validation runs last, on the fully populated record including every default set above.
    return validate(hp);
}

// Binds in four groups: frontend and encoder globals, encoder layers, decoder globals, decoder
// layers. It stops at the first failure, so w may be partly filled when kBad returns. Shapes are
// given innermost first.
talvo_status bind_weights(ggml_context* weight_ctx, const Hparams& hp, Weights& w) {
    if (weight_ctx == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    // Dimensions are widened to int64_t to match ggml's element counts in the expected shapes.
    const int64_t D = hp.enc_d_model, Dd = hp.dec_d_model, F = hp.enc_ffn_dim, Fd = hp.dec_ffn_dim,
                  M = hp.enc_num_mel_bins, Ta = hp.enc_max_source_positions,
                  Tt = hp.dec_max_target_positions, V = hp.dec_vocab_size, N = hp.fe_n_fft;
    Binder b{weight_ctx};
    // The filterbank has one row per FFT bin up to Nyquist; for example n_fft 400 gives 201 rows,
    // by M mel columns.
    w.mel_filterbank = b.get("frontend.mel_filterbank", WHISPER_SET(kS), {N / 2 + 1, M});
    w.window = b.get("frontend.window", WHISPER_SET(kS), {N});
    // Kernel width 3 is innermost, then M input channels, then D output channels; the second
    // convolution maps D to D.
    w.conv0_w = b.get("enc.conv.0.weight", WHISPER_SET(kC), {3, M, D});
    w.conv0_b = b.get("enc.conv.0.bias", WHISPER_SET(kS), {D});
    w.conv1_w = b.get("enc.conv.1.weight", WHISPER_SET(kC), {3, D, D});
    w.conv1_b = b.get("enc.conv.1.bias", WHISPER_SET(kS), {D});
    // One positional row of width D for each of the enc_max_source_positions source positions.
    w.enc_pos_emb = b.get("enc.pos_emb.weight", WHISPER_SET(kS), {D, Ta});
    w.enc_final_norm_w = b.get("enc.final_norm.weight", WHISPER_SET(kS), {D});
    w.enc_final_norm_b = b.get("enc.final_norm.bias", WHISPER_SET(kS), {D});
    if (!b.ok) return kBad;

    // Layers are appended as they bind, so a file cannot make the list large
    // without holding the tensors for it.
    w.enc_layers.clear();
    // nm writes into this one buffer and returns it, so each name is valid only until the next nm
    // call; every statement below passes it to b.get before formatting another.
    char name[128];
    auto nm = [&name](const char* fmt, int il) -> const char* {
        std::snprintf(name, sizeof name, fmt, il);
        return name;
    };
    // validate has already made the layer count positive before this loop runs.
    for (int il = 0; il < hp.enc_n_layers; ++il) {
        EncoderLayerWeights l;
        l.norm_attn_w = b.get(nm("enc.blocks.%d.norm_attn.weight", il), WHISPER_SET(kS), {D});
        l.norm_attn_b = b.get(nm("enc.blocks.%d.norm_attn.bias", il), WHISPER_SET(kS), {D});
        l.attn_q_w = b.get(nm("enc.blocks.%d.attn.q.weight", il), WHISPER_SET(kM), {D, D});
        l.attn_q_b = b.get(nm("enc.blocks.%d.attn.q.bias", il), WHISPER_SET(kS), {D});
        // The key projection has no bias tensor, matching attention(), which takes wq, bq, wk, wv
        // and bv but no key bias.
        l.attn_k_w = b.get(nm("enc.blocks.%d.attn.k.weight", il), WHISPER_SET(kM), {D, D});
        l.attn_v_w = b.get(nm("enc.blocks.%d.attn.v.weight", il), WHISPER_SET(kM), {D, D});
        l.attn_v_b = b.get(nm("enc.blocks.%d.attn.v.bias", il), WHISPER_SET(kS), {D});
        l.attn_out_w = b.get(nm("enc.blocks.%d.attn.out.weight", il), WHISPER_SET(kM), {D, D});
        l.attn_out_b = b.get(nm("enc.blocks.%d.attn.out.bias", il), WHISPER_SET(kS), {D});
        l.norm_ffn_w = b.get(nm("enc.blocks.%d.norm_ffn.weight", il), WHISPER_SET(kS), {D});
        l.norm_ffn_b = b.get(nm("enc.blocks.%d.norm_ffn.bias", il), WHISPER_SET(kS), {D});
        l.fc1_w = b.get(nm("enc.blocks.%d.ffn.fc1.weight", il), WHISPER_SET(kM), {D, F});
        l.fc1_b = b.get(nm("enc.blocks.%d.ffn.fc1.bias", il), WHISPER_SET(kS), {F});
        l.fc2_w = b.get(nm("enc.blocks.%d.ffn.fc2.weight", il), WHISPER_SET(kM), {F, D});
        l.fc2_b = b.get(nm("enc.blocks.%d.ffn.fc2.bias", il), WHISPER_SET(kS), {D});
        // Checked before push_back, so the vector holds only layers whose tensors all bound.
        if (!b.ok) return kBad;
        w.enc_layers.push_back(l);
    }

    // The token embedding admits quantised types because it is also the tied output head, as
    // validate requires.
    w.token_embd = b.get("dec.token_embd.weight", WHISPER_SET(kM), {Dd, V});
    // One positional row of width Dd for each of the dec_max_target_positions target positions.
    w.dec_pos_emb = b.get("dec.pos_emb.weight", WHISPER_SET(kS), {Dd, Tt});
    w.dec_final_norm_w = b.get("dec.final_norm.weight", WHISPER_SET(kS), {Dd});
    w.dec_final_norm_b = b.get("dec.final_norm.bias", WHISPER_SET(kS), {Dd});
    if (!b.ok) return kBad;

    w.dec_layers.clear();
    // Same pattern as the encoder loop, with separate self- and cross-attention sets per layer,
    // each lacking a key bias.
    for (int il = 0; il < hp.dec_n_layers; ++il) {
        DecoderLayerWeights l;
        l.norm_self_w = b.get(nm("dec.blocks.%d.norm_self.weight", il), WHISPER_SET(kS), {Dd});
        l.norm_self_b = b.get(nm("dec.blocks.%d.norm_self.bias", il), WHISPER_SET(kS), {Dd});
        l.self_q_w = b.get(nm("dec.blocks.%d.self_attn.q.weight", il), WHISPER_SET(kM), {Dd, Dd});
        l.self_q_b = b.get(nm("dec.blocks.%d.self_attn.q.bias", il), WHISPER_SET(kS), {Dd});
        l.self_k_w = b.get(nm("dec.blocks.%d.self_attn.k.weight", il), WHISPER_SET(kM), {Dd, Dd});
        l.self_v_w = b.get(nm("dec.blocks.%d.self_attn.v.weight", il), WHISPER_SET(kM), {Dd, Dd});
        l.self_v_b = b.get(nm("dec.blocks.%d.self_attn.v.bias", il), WHISPER_SET(kS), {Dd});
        l.self_out_w =
            b.get(nm("dec.blocks.%d.self_attn.out.weight", il), WHISPER_SET(kM), {Dd, Dd});
        l.self_out_b = b.get(nm("dec.blocks.%d.self_attn.out.bias", il), WHISPER_SET(kS), {Dd});
        l.norm_cross_w = b.get(nm("dec.blocks.%d.norm_cross.weight", il), WHISPER_SET(kS), {Dd});
        l.norm_cross_b = b.get(nm("dec.blocks.%d.norm_cross.bias", il), WHISPER_SET(kS), {Dd});
        // Cross-attention weights are bound at decoder width even though their keys and values
        // come from the encoder output, which is why validate requires equal widths.
        l.cross_q_w = b.get(nm("dec.blocks.%d.cross_attn.q.weight", il), WHISPER_SET(kM), {Dd, Dd});
        l.cross_q_b = b.get(nm("dec.blocks.%d.cross_attn.q.bias", il), WHISPER_SET(kS), {Dd});
        l.cross_k_w = b.get(nm("dec.blocks.%d.cross_attn.k.weight", il), WHISPER_SET(kM), {Dd, Dd});
        l.cross_v_w = b.get(nm("dec.blocks.%d.cross_attn.v.weight", il), WHISPER_SET(kM), {Dd, Dd});
        l.cross_v_b = b.get(nm("dec.blocks.%d.cross_attn.v.bias", il), WHISPER_SET(kS), {Dd});
        l.cross_out_w =
            b.get(nm("dec.blocks.%d.cross_attn.out.weight", il), WHISPER_SET(kM), {Dd, Dd});
        l.cross_out_b = b.get(nm("dec.blocks.%d.cross_attn.out.bias", il), WHISPER_SET(kS), {Dd});
        l.norm_ffn_w = b.get(nm("dec.blocks.%d.norm_ffn.weight", il), WHISPER_SET(kS), {Dd});
        l.norm_ffn_b = b.get(nm("dec.blocks.%d.norm_ffn.bias", il), WHISPER_SET(kS), {Dd});
        l.fc1_w = b.get(nm("dec.blocks.%d.ffn.fc1.weight", il), WHISPER_SET(kM), {Dd, Fd});
        l.fc1_b = b.get(nm("dec.blocks.%d.ffn.fc1.bias", il), WHISPER_SET(kS), {Fd});
        l.fc2_w = b.get(nm("dec.blocks.%d.ffn.fc2.weight", il), WHISPER_SET(kM), {Fd, Dd});
        l.fc2_b = b.get(nm("dec.blocks.%d.ffn.fc2.bias", il), WHISPER_SET(kS), {Dd});
        // A failure in any decoder layer returns with earlier layers already stored in
        // w.dec_layers.
        if (!b.ok) return kBad;
        w.dec_layers.push_back(l);
    }
    // Reached only after every group bound, so every listed pointer in w is non-null.
    return TALVO_STATUS_OK;
}

#undef WHISPER_SET

}  // namespace talvo::whisper
