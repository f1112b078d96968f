// canary model loading, load-time weight preparation and sessions.
#include "arch/canary/model.h"

#include <cstdio>

#include "gguf.h"
#include "gguf_read.h"
#include "graph/ops.h"
#include "log.h"
#include "token_ids.h"
#include "weights.h"

namespace talvo::canary {
namespace {

// Every load-time failure in this file is reported with this one status, whatever the cause, so
// callers can't tell a missing key from a bad shape without the log.
constexpr talvo_status kBad = TALVO_STATUS_GGUF_LOAD_ERROR;

// Logs the text at error level and returns kBad, so a check can log and fail in one statement.
talvo_status fail(const char* text) {
    log_printf(TALVO_LOG_ERROR, "%s", text);
    return kBad;
}

// Checking v > 0 first rejects zero and negatives. v & (v - 1) clears the lowest set bit. For
// example, 512 & 511 is 0, so 512 is accepted, while 400 & 399 is 384, so 400 is rejected.
bool power_of_two(int32_t v) { return v > 0 && (v & (v - 1)) == 0; }

// Pairs a GGUF key with the Hparams field it fills. The key is a std::string because callers build
// it at run time from a prefix.
struct IntKey {
    std::string key;
    int32_t* field;
};

// Reads the keys in array order and stops at the first failing status, returning it. Fields before
// the failing key are already written and later ones are left untouched.
talvo_status read_ints(const gguf_context* g, const IntKey* keys, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const talvo_status st = gguf_require_int(g, keys[i].key.c_str(), kLogName, *keys[i].field);
        if (st != TALVO_STATUS_OK) return st;
    }
    return TALVO_STATUS_OK;
}

// Sub-vocabulary arrays: all three consistent, or none.
void read_sub_vocabularies(const gguf_context* g, Hparams& hp) {
    // All three arrays are cleared first, so an absent or rejected set never leaves earlier
    // contents behind.
    hp.lang_codes.clear();
    hp.lang_offsets.clear();
    hp.lang_sizes.clear();
    // Any result other than 1, whether the key is absent or of the wrong type, simply means there
    // are no sub-vocabularies; it is not a load error.
    if (gguf_get_str_array(g, "stt.canary.tokenizer.lang_codes", hp.lang_codes) != 1) {
        hp.lang_codes.clear();
        return;
    }
    const bool offsets =
        gguf_get_i32_array(g, "stt.canary.tokenizer.lang_offsets", hp.lang_offsets) == 1;
    const bool sizes = gguf_get_i32_array(g, "stt.canary.tokenizer.lang_sizes", hp.lang_sizes) == 1;
    // The arrays are parallel. For example, 3 codes with 3 offsets but only 2 sizes drops all
    // three arrays, and loading goes on without sub-vocabularies.
    if (!offsets || !sizes || hp.lang_offsets.size() != hp.lang_codes.size() ||
        hp.lang_sizes.size() != hp.lang_codes.size()) {
        hp.lang_codes.clear();
        hp.lang_offsets.clear();
        hp.lang_sizes.clear();
    }
}

// Reads the required special-token ids first, then the optional ones. An absent required id or a
// wrong-typed id of either kind stops loading at that key.
talvo_status read_special_ids(const gguf_context* g, Hparams& hp) {
    // Shared prefix; each key below is this prefix plus the id name.
    const std::string s = "stt.canary.special.";
    const IntKey required[] = {
        {s + "startoftranscript_id", &hp.startoftranscript_id},
        {s + "endoftext_id", &hp.endoftext_id},
        {s + "pad_id", &hp.pad_id},
    };
    for (const IntKey& k : required) {
        const talvo_status st = read_required_special_id(g, k.key.c_str(), *k.field);
        if (st != TALVO_STATUS_OK) return st;
    }
    // None of these keys is needed. read_optional_special_id fails only on a wrong type, so an
    // absent key is not an error here.
    const IntKey optional[] = {
        {s + "startofcontext_id", &hp.startofcontext_id},
        {s + "nospeech_id", &hp.nospeech_id},
        {s + "pnc_id", &hp.pnc_id},
        {s + "nopnc_id", &hp.nopnc_id},
        {s + "itn_id", &hp.itn_id},
        {s + "noitn_id", &hp.noitn_id},
        {s + "timestamp_id", &hp.timestamp_id},
        {s + "notimestamp_id", &hp.notimestamp_id},
        {s + "diarize_id", &hp.diarize_id},
        {s + "nodiarize_id", &hp.nodiarize_id},
        {s + "spkchange_id", &hp.spkchange_id},
        {s + "audioseparator_id", &hp.audioseparator_id},
        {s + "transcribe_id", &hp.transcribe_id},
        {s + "translate_id", &hp.translate_id},
    };
    for (const IntKey& k : optional) {
        const talvo_status st = read_optional_special_id(g, k.key.c_str(), *k.field);
        if (st != TALVO_STATUS_OK) return st;
    }
    return TALVO_STATUS_OK;
}

// Codes of both lists, each once in first-seen order, that name a prompt token.
talvo_status read_language_table(const gguf_context* g, Hparams& hp) {
    // Both outputs start empty, and the loop below keeps them the same length.
    hp.lang_names.clear();
    hp.lang_ids.clear();
    std::vector<std::string> candidates, list;
    // Codes from the tokenizer list come first, then general.languages. A key that is absent or of
    // the wrong type is skipped silently.
    for (const char* key : {"stt.canary.tokenizer.lang_codes", "general.languages"}) {
        if (gguf_get_str_array(g, key, list) == 1) {
            candidates.insert(candidates.end(), list.begin(), list.end());
        }
    }
    std::vector<std::string> seen;
    for (const std::string& code : candidates) {
        // Linear search over the codes already seen. For the candidates en, de, en, fr, only en,
        // de and fr are looked up.
        bool repeat = false;
        for (const std::string& s : seen) repeat = repeat || s == code;
        if (repeat) continue;
        // A code is marked seen before its id is looked up, so a code with no id is not tried
        // again from the second list.
        seen.push_back(code);
        // For example, the code "en" is looked up under "stt.canary.special.lang.en_id".
        const std::string key = "stt.canary.special.lang." + code + "_id";
        int32_t id = -1;
        const int found = gguf_get_int(g, key.c_str(), id);
        // A wrong-typed id aborts the whole load, whereas a code with no id at all is simply left
        // out of the table.
        if (found == 2) {
            log_printf(TALVO_LOG_ERROR, "%s: %s wrong type", kLogName, key.c_str());
            return kBad;
        }
        if (found == 1) {
            hp.lang_names.push_back(code);
            hp.lang_ids.push_back(id);
        }
    }
    return TALVO_STATUS_OK;
}

talvo_status read_frontend_keys(const gguf_context* g, Hparams& hp) {
    const std::string f = "stt.frontend.";
    // The frontend type is required. check_hparams later accepts only "mel".
    talvo_status st = gguf_require_str(g, (f + "type").c_str(), kLogName, hp.fe_type);
    if (st != TALVO_STATUS_OK) return st;
    const IntKey ints[] = {
        {f + "num_mels", &hp.num_mels},     {f + "sample_rate", &hp.sample_rate},
        {f + "n_fft", &hp.n_fft},           {f + "win_length", &hp.win_length},
        {f + "hop_length", &hp.hop_length},
    };
    // Assigning to st inside the condition lets one status variable serve every step. Here and
    // below, any non-zero status counts as failure.
    if ((st = read_ints(g, ints, std::size(ints))) != TALVO_STATUS_OK) return st;
    if ((st = gguf_require_str(g, (f + "window").c_str(), kLogName, hp.window)) != 0) return st;
    if ((st = gguf_require_str(g, (f + "normalize").c_str(), kLogName, hp.normalize)) != 0)
        return st;
    struct FloatKey {
        std::string key;
        float* field;
    };
    const FloatKey floats[] = {{f + "dither", &hp.dither},
                               {f + "pre_emphasis", &hp.pre_emphasis},
                               {f + "f_min", &hp.f_min},
                               {f + "f_max", &hp.f_max}};
    for (const FloatKey& k : floats) {
        if ((st = gguf_require_f32(g, k.key.c_str(), kLogName, *k.field)) != 0) return st;
    }
    // pad_mode is the only optional frontend key. When it is absent, it defaults to "reflect".
    return gguf_optional_str(g, (f + "pad_mode").c_str(), kLogName, "reflect", hp.pad_mode);
}

// Runs after all keys are read, because several checks compare values from different sections. The
// first failing check decides the result.
talvo_status check_hparams(const Hparams& hp) {
    if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_d_ff <= 0 ||
        hp.conv_kernel <= 0 || hp.subsampling_factor <= 0 || hp.subsampling_channels <= 0) {
        return fail("canary: encoder hparams must be positive");
    }
    // Each head gets d_model / n_heads channels. For example, 1024 with 8 heads gives 128 per
    // head, while 1000 with 16 heads is rejected.
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        log_printf(TALVO_LOG_ERROR, "canary: encoder d_model (%d) not divisible by n_heads (%d)",
                   hp.enc_d_model, hp.enc_n_heads);
        return kBad;
    }
    if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_d_ff <= 0 ||
        hp.max_position <= 0 || hp.vocab_size <= 0) {
        return fail("canary: decoder hparams must be positive");
    }
    if (hp.dec_d_model % hp.dec_n_heads != 0) {
        log_printf(TALVO_LOG_ERROR, "canary: decoder d_model (%d) not divisible by n_heads (%d)",
                   hp.dec_d_model, hp.dec_n_heads);
        return kBad;
    }
    // decoder_spec treats every activation other than "relu" as SiLU, so "silu" and "swish" run
    // the same path.
    if (hp.activation != "relu" && hp.activation != "silu" && hp.activation != "swish") {
        log_printf(TALVO_LOG_ERROR,
                   "canary: unsupported decoder activation \"%s\" (only relu, silu, swish are "
                   "implemented)",
                   hp.activation.c_str());
        return kBad;
    }
    if (hp.fe_type != "mel") {
        log_printf(TALVO_LOG_ERROR, "canary: unsupported frontend type \"%s\" (only \"mel\")",
                   hp.fe_type.c_str());
        return kBad;
    }
    if (hp.window != "hann") {
        log_printf(TALVO_LOG_ERROR, "canary: unsupported frontend window \"%s\" (only \"hann\")",
                   hp.window.c_str());
        return kBad;
    }
    if (hp.normalize != "per_feature") {
        log_printf(TALVO_LOG_ERROR, "canary: unsupported frontend normalize \"%s\"",
                   hp.normalize.c_str());
        return kBad;
    }
    // power_of_two rejects zero and negative sizes as well.
    if (!power_of_two(hp.n_fft)) {
        log_printf(TALVO_LOG_ERROR, "canary: frontend n_fft (%d) must be a power of 2", hp.n_fft);
        return kBad;
    }
    if (hp.pad_mode != "reflect" && hp.pad_mode != "constant") {
        log_printf(TALVO_LOG_ERROR, "canary: unsupported frontend pad_mode \"%s\"",
                   hp.pad_mode.c_str());
        return kBad;
    }
    if (hp.prompt_format != "canary" && hp.prompt_format != "canary2") {
        log_printf(TALVO_LOG_ERROR,
                   "canary: unsupported prompt_format \"%s\" (only \"canary\" and \"canary2\")",
                   hp.prompt_format.c_str());
        return kBad;
    }
    // The encoder output feeds cross-attention directly without the projection.
    if (!hp.encoder_decoder_proj && hp.enc_d_model != hp.dec_d_model) {
        log_printf(TALVO_LOG_ERROR,
                   "canary: encoder d_model (%d) != decoder d_model (%d) and "
                   "stt.canary.decoder.encoder_decoder_proj is false",
                   hp.enc_d_model, hp.dec_d_model);
        return kBad;
    }
    // Every id a prompt can hold indexes the token embedding.
    struct Named {
        std::string name;
        int32_t id;
        bool optional;
    };
    // Only these ids and the language ids are range-checked. An optional entry whose id is
    // negative counts as unset and is skipped.
    std::vector<Named> ids = {
        {"startoftranscript_id", hp.startoftranscript_id, false},
        {"startofcontext_id", hp.startofcontext_id, true},
        {"pnc_id", hp.pnc_id, true},
        {"nopnc_id", hp.nopnc_id, true},
        {"noitn_id", hp.noitn_id, true},
        {"notimestamp_id", hp.notimestamp_id, true},
        {"nodiarize_id", hp.nodiarize_id, true},
        {"transcribe_id", hp.transcribe_id, true},
        {"translate_id", hp.translate_id, true},
    };
    for (size_t i = 0; i < hp.lang_names.size(); ++i) {
        // The language ids come from read_language_table and are always non-negative lookups of
        // prompt tokens, so they are checked like the other optional ids.
        ids.push_back({"lang." + hp.lang_names[i] + "_id", hp.lang_ids[i], true});
    }
    for (const Named& n : ids) {
        if (n.optional && n.id < 0) continue;
        // The helper is given a one-element array, so a non-negative result means this id was
        // flagged against vocab_size. The extra n.id >= 0 test keeps negative ids out of this
        // branch.
        if (first_id_out_of_range(&n.id, 1, hp.vocab_size) >= 0 && n.id >= 0) {
            log_printf(TALVO_LOG_ERROR,
                       "canary: special token id %s=%d is outside the vocabulary (%d)",
                       n.name.c_str(), n.id, hp.vocab_size);
            return kBad;
        }
    }
    return TALVO_STATUS_OK;
}

}  // namespace

// gguf_get_int returns 0 when the key is absent and 2 when its type is wrong. Both are load errors
// for a required id.
talvo_status read_required_special_id(const gguf_context* g, const char* key, int32_t& out) {
    const int found = gguf_get_int(g, key, out);
    if (found == 0) {
        log_printf(TALVO_LOG_ERROR, "%s: required special-token KV missing: %s", kLogName, key);
        return kBad;
    }
    if (found == 2) {
        log_printf(TALVO_LOG_ERROR, "%s: special-token KV %s has wrong type", kLogName, key);
        return kBad;
    }
    return TALVO_STATUS_OK;
}

// Only a wrong type (result 2) is an error. An absent key leaves the result to whatever
// gguf_get_int does with out.
talvo_status read_optional_special_id(const gguf_context* g, const char* key, int32_t& out) {
    if (gguf_get_int(g, key, out) == 2) {
        log_printf(TALVO_LOG_ERROR, "%s: optional special-token KV %s has wrong type", kLogName,
                   key);
        return kBad;
    }
    return TALVO_STATUS_OK;
}

// Reads keys in a fixed order: encoder, decoder, tokenizer, special ids, languages, translation
// pairs, then frontend, followed by check_hparams. On failure, the fields already read stay
// filled.
talvo_status read_hparams(const gguf_context* g, Hparams& hp) {
    if (g == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    const std::string e = "stt.canary.encoder.", d = "stt.canary.decoder.",
                      t = "stt.canary.tokenizer.";
    const IntKey enc_keys[] = {
        {e + "n_layers", &hp.enc_n_layers},
        {e + "d_model", &hp.enc_d_model},
        {e + "n_heads", &hp.enc_n_heads},
        {e + "d_ff", &hp.enc_d_ff},
        {e + "conv_kernel", &hp.conv_kernel},
        {e + "subsampling_factor", &hp.subsampling_factor},
        {e + "subsampling_channels", &hp.subsampling_channels},
        {e + "pos_emb_max_len", &hp.pos_emb_max_len},
    };
    talvo_status st = read_ints(g, enc_keys, std::size(enc_keys));
    if (st != TALVO_STATUS_OK) return st;
    // The field's current value is passed as the default, so an absent flag keeps whatever hp
    // already held.
    if ((st = gguf_optional_flag(g, (e + "use_bias").c_str(), kLogName, hp.use_bias,
                                 hp.use_bias)) != 0)
        return st;
    const IntKey dec_keys[] = {
        {d + "n_layers", &hp.dec_n_layers},     {d + "d_model", &hp.dec_d_model},
        {d + "n_heads", &hp.dec_n_heads},       {d + "d_ff", &hp.dec_d_ff},
        {d + "max_position", &hp.max_position}, {d + "vocab_size", &hp.vocab_size},
    };
    if ((st = read_ints(g, dec_keys, std::size(dec_keys))) != TALVO_STATUS_OK) return st;
    if ((st = gguf_require_str(g, (d + "activation").c_str(), kLogName, hp.activation)) != 0)
        return st;
    struct FlagKey {
        std::string key;
        bool* field;
    };
    const FlagKey flags[] = {
        {d + "pre_ln", &hp.pre_ln},
        {d + "learn_positional_encodings", &hp.learn_positional_encodings},
        {d + "encoder_decoder_proj", &hp.encoder_decoder_proj},
    };
    for (const FlagKey& k : flags) {
        if ((st = gguf_optional_flag(g, k.key.c_str(), kLogName, *k.field, *k.field)) != 0)
            return st;
    }
    if ((st = gguf_require_str(g, (t + "prompt_format").c_str(), kLogName, hp.prompt_format)) != 0)
        return st;
    if ((st = gguf_optional_flag(g, (t + "single_sp").c_str(), kLogName, hp.single_sp,
                                 hp.single_sp)) != 0)
        return st;
    // Sub-vocabulary arrays are read only when the tokenizer is not a single SentencePiece model.
    // With single_sp set, they keep their prior contents.
    if (!hp.single_sp) read_sub_vocabularies(g, hp);
    if ((st = read_special_ids(g, hp)) != TALVO_STATUS_OK) return st;
    // The language table reads the tokenizer's lang_codes directly from the GGUF, so it runs even
    // when single_sp skipped the sub-vocabularies.
    if ((st = read_language_table(g, hp)) != TALVO_STATUS_OK) return st;
    // The translation pairs are optional. Only a wrong-typed value (result 2) fails.
    if (gguf_get_str_array(g, "stt.translation.pairs", hp.translation_pairs) == 2) {
        log_printf(TALVO_LOG_ERROR, "%s: stt.translation.pairs wrong type", kLogName);
        return kBad;
    }
    if ((st = read_frontend_keys(g, hp)) != TALVO_STATUS_OK) return st;
    // The final validation depends on the frontend values read just above, such as n_fft and
    // pad_mode, so it must come last.
    return check_hparams(hp);
}

// num_mels belongs to the frontend section, so this is meaningful only after read_hparams has read
// the frontend keys.
encdec::EncoderDims encoder_dims(const Hparams& hp) {
    encdec::EncoderDims d;
    d.d_model = hp.enc_d_model;
    d.n_heads = hp.enc_n_heads;
    d.d_ff = hp.enc_d_ff;
    d.conv_kernel = hp.conv_kernel;
    d.sub_channels = hp.subsampling_channels;
    d.num_mels = hp.num_mels;
    d.subsampling = hp.subsampling_factor;
    d.n_layers = hp.enc_n_layers;
    return d;
}

// Resets w, then binds the encoder through the shared helper, then the optional projection, then
// the decoder. Shapes are in ggml order with ne[0] first, so {D, H} maps width D to width H.
talvo_status bind_weights(ggml_context* weights, const Hparams& hp, Weights& w) {
    if (weights == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    w = Weights{};
    encdec::Binder bind(weights, kLogName);
    talvo_status st = encdec::bind_encoder(bind, encoder_dims(hp), w.pre, w.layers);
    if (st != TALVO_STATUS_OK) return st;
    const int64_t D = hp.enc_d_model, H = hp.dec_d_model, I = hp.dec_d_ff, L = hp.max_position,
                  V = hp.vocab_size;
    const encdec::Binder::Kind M = encdec::Binder::Linear, F = encdec::Binder::Vector;
    // The projection exists only when the flag is set, which check_hparams requires whenever the
    // encoder and decoder widths differ.
    if (hp.encoder_decoder_proj) {
        bind(w.enc_proj_w, "enc.proj.weight", M, {D, H});
        bind(w.enc_proj_b, "enc.proj.bias", F, {H});
        // bind.failed() is checked after each group, so a missing tensor stops binding before the
        // next group starts.
        if (bind.failed()) return kBad;
    }

    encdec::DecoderWeights& dw = w.decoder;
    // The token embedding is found and checked by hand. It must have an accepted matrix type and
    // exactly the shape [H, V, 1, 1].
    ggml_tensor* tok = ggml_get_tensor(weights, "dec.embed.token.weight");
    if (tok == nullptr) return fail("canary: missing tensor \"dec.embed.token.weight\"");
    if (check_matrix_type(tok, "canary") != TALVO_STATUS_OK) return kBad;
    if (tok->ne[0] != H || tok->ne[1] != V || tok->ne[2] != 1 || tok->ne[3] != 1) {
        log_printf(TALVO_LOG_ERROR,
                   "canary: dec.embed.token.weight shape [%lld,%lld] expected [%lld,%lld]",
                   static_cast<long long>(tok->ne[0]), static_cast<long long>(tok->ne[1]),
                   static_cast<long long>(H), static_cast<long long>(V));
        return kBad;
    }
    dw.token_embd = tok;
    // One H-wide row per decoder position, max_position rows in all.
    bind(dw.pos_table, "dec.embed.pos_enc", F, {H, L});
    bind(dw.embed_norm_w, "dec.embed.norm.weight", F, {H});
    bind(dw.embed_norm_b, "dec.embed.norm.bias", F, {H});
    if (bind.failed()) return kBad;
    // Reused for each layer's tensor names, such as "dec.layer.3.self_attn.q.weight". snprintf
    // truncates anything past 127 characters.
    char name[128];
    for (int il = 0; il < hp.dec_n_layers; ++il) {
        // The layer is appended before binding, so after a failure dw.layers holds every layer up
        // to and including the failed one.
        dw.layers.emplace_back();
        encdec::DecoderLayerWeights& l = dw.layers.back();
        auto b = [&](ggml_tensor*& slot, const char* suffix, encdec::Binder::Kind kind,
                     std::initializer_list<int64_t> ne) {
            // The lambda captures name, il and bind by reference. It formats the full name, then
            // binds it into the given slot.
            std::snprintf(name, sizeof name, "dec.layer.%d.%s", il, suffix);
            bind(slot, name, kind, ne);
        };
        b(l.self_norm_w, "norm1.weight", F, {H});
        b(l.self_norm_b, "norm1.bias", F, {H});
        b(l.self_q_w, "self_attn.q.weight", M, {H, H});
        b(l.self_q_b, "self_attn.q.bias", F, {H});
        b(l.self_k_w, "self_attn.k.weight", M, {H, H});
        b(l.self_k_b, "self_attn.k.bias", F, {H});
        b(l.self_v_w, "self_attn.v.weight", M, {H, H});
        b(l.self_v_b, "self_attn.v.bias", F, {H});
        b(l.self_o_w, "self_attn.o.weight", M, {H, H});
        b(l.self_o_b, "self_attn.o.bias", F, {H});
        b(l.cross_norm_w, "norm2.weight", F, {H});
        b(l.cross_norm_b, "norm2.bias", F, {H});
        b(l.cross_q_w, "cross_attn.q.weight", M, {H, H});
        b(l.cross_q_b, "cross_attn.q.bias", F, {H});
        b(l.cross_k_w, "cross_attn.k.weight", M, {H, H});
        b(l.cross_k_b, "cross_attn.k.bias", F, {H});
        b(l.cross_v_w, "cross_attn.v.weight", M, {H, H});
        b(l.cross_v_b, "cross_attn.v.bias", F, {H});
        b(l.cross_o_w, "cross_attn.o.weight", M, {H, H});
        b(l.cross_o_b, "cross_attn.o.bias", F, {H});
        b(l.ff_norm_w, "norm3.weight", F, {H});
        b(l.ff_norm_b, "norm3.bias", F, {H});
        b(l.ff_in_w, "ffn.up.weight", M, {H, I});
        b(l.ff_in_b, "ffn.up.bias", F, {I});
        b(l.ff_out_w, "ffn.down.weight", M, {I, H});
        b(l.ff_out_b, "ffn.down.bias", F, {H});
        // Checked once per layer, so the first layer with a missing or misshapen tensor ends the
        // loop.
        if (bind.failed()) return kBad;
    }
    bind(dw.final_norm_w, "dec.norm.weight", F, {H});
    bind(dw.final_norm_b, "dec.norm.bias", F, {H});
    bind(dw.head_w, "dec.head.weight", M, {H, V});
    bind(dw.head_b, "dec.head.bias", F, {V});
    return bind.failed() ? kBad : TALVO_STATUS_OK;
}

// The fused results live in bn_ctx and bn_buffer, which the model owns. load calls this only after
// the weights are placed on the backend.
talvo_status fuse_batch_norm(CanaryModel& model) {
    return encdec::fuse_batch_norm(model.weights.layers, model.hparams.enc_d_model, model.backend,
                                   kLogName, &model.bn_ctx, &model.bn_buffer);
}

// Like the fusion above, this works on the encoder layers and keeps its tensors in pw_ctx and
// pw_buffer, owned by the model.
talvo_status promote_pointwise_weights(CanaryModel& model) {
    return encdec::promote_pointwise_weights(model.weights.layers, model.backend, kLogName,
                                             &model.pw_ctx, &model.pw_buffer);
}

// Derived by the shared helper from the encoder's positional-embedding length, the subsampling
// factor, the hop length and the sample rate.
uint64_t compute_max_audio_ms(const Hparams& hp) {
    return encdec::max_audio_ms(hp.pos_emb_max_len, hp.subsampling_factor, hp.hop_length,
                                hp.sample_rate);
}

// Runs before read_model_metadata in load. The features bits are ORed in, so any bits already set
// are kept.
void set_capability_defaults(CanaryModel& model) {
    model.capabilities.sample_rate = 16000;
    model.capabilities.translate = 1;
    model.capabilities.timestamps = 0;
    model.capabilities.features |= 0x18;
}

SpectrogramConfig frontend_config(const Hparams& hp) { return encdec::frontend_config(hp); }

encdec::DecoderSpec decoder_spec(const CanaryModel& model) {
    encdec::DecoderSpec s;
    s.tag = kLogName;
    // Points into the model, so the spec is valid only while the model lives.
    s.weights = &model.weights.decoder;
    s.hidden = model.hparams.dec_d_model;
    s.n_heads = model.hparams.dec_n_heads;
    // check_hparams admits only relu, silu and swish, so this is true exactly for silu and swish.
    s.silu = model.hparams.activation != "relu";
    s.log_softmax = true;
    return s;
}

talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params,
                  talvo_model** out) {
    // The GGUF context is read but not taken, so the LoadContext still owns it.
    if (ctx == nullptr || out == nullptr || ctx->gguf == nullptr) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const int64_t t0 = ggml_time_us();
    // Held in a unique_ptr until the final release, so every early return frees the partly loaded
    // model.
    auto model = std::make_unique<CanaryModel>();
    model->descriptor = &kArchDescriptor;
    model->variant = ctx->variant.empty() ? kDefaultVariant : ctx->variant;
    model->backend_name.clear();
    const gguf_context* g = ctx->gguf;

    set_capability_defaults(*model);
    talvo_status st = read_model_metadata(g, kLogName, *model);
    if (st != TALVO_STATUS_OK) return st;
    if ((st = model->tok.load_gguf(g)) != TALVO_STATUS_OK) return st;
    Hparams& hp = model->hparams;
    if ((st = read_hparams(g, hp)) != TALVO_STATUS_OK) return st;

    talvo_capabilities& caps = model->capabilities;
    // The transcript-prefix feature is advertised only for the canary2 prompt format, and only
    // when there is a single SentencePiece tokenizer or sub-vocabularies were read. Otherwise the
    // bit is cleared.
    if (hp.prompt_format == "canary2" && (hp.single_sp || !hp.lang_codes.empty())) {
        caps.features |= TALVO_FEATURE_TRANSCRIPT_PREFIX;
    } else {
        caps.features &= ~TALVO_FEATURE_TRANSCRIPT_PREFIX;
    }
    caps.max_audio_ms = static_cast<int64_t>(compute_max_audio_ms(hp));
    DecoderSizing& sizing = caps.sizing;
    sizing.valid = 1;
    sizing.flag2 = 1;
    sizing.positions = hp.max_position;
    sizing.prompt_tokens = 0;
    sizing.output_tokens = 512;
    // Milliseconds per encoder frame. For example, subsampling 8, hop 160 and 16000 Hz give 8 ×
    // 160 × 1000 / 16000 = 80 ms.
    sizing.ms_per_frame =
        hp.hop_length > 0 && hp.sample_rate > 0
            ? static_cast<double>(hp.subsampling_factor) * hp.hop_length * 1000.0 / hp.sample_rate
            : 0.0;
    // The factor 2 counts keys and values. For example, width 1024 with 4 layers gives 8192
    // elements per position.
    sizing.kv_per_position = 2 * static_cast<int64_t>(hp.dec_d_model) * hp.dec_n_layers;

    const size_t n_pieces = model->tok.pieces.size();
    // Skipped when the tokenizer has no pieces. Otherwise the piece count must equal vocab_size.
    if (n_pieces >= 1 && n_pieces != static_cast<size_t>(hp.vocab_size)) {
        log_printf(TALVO_LOG_ERROR,
                   "canary: tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)",
                   static_cast<int>(n_pieces), hp.vocab_size);
        return kBad;
    }
    // The tokenizer's eos id takes precedence. endoftext_id is used only when the tokenizer has
    // none.
    hp.eos_id = model->tok.eos_id >= 0 ? model->tok.eos_id : hp.endoftext_id;
    if (hp.eos_id < 0) {
        return fail(
            "canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id — "
            "regenerate GGUF");
    }

    // The frontend is loaded from the metadata-only context before the file is reopened for
    // weights.
    if ((st = encdec::load_frontend(g, ctx, frontend_config(hp), kLogName, model->frontend)) !=
        TALVO_STATUS_OK) {
        return st;
    }

    // A second handle opened with tensor data fills weight_ctx. It must stay open until
    // place_weights has copied the data.
    GgufHandle second = reopen_for_tensor_data(ctx->path, kLogName, &model->weight_ctx);
    if (!second) return kBad;
    if ((st = bind_weights(model->weight_ctx, hp, model->weights)) != TALVO_STATUS_OK) return st;
    if ((st = place_weights(ctx, second.get(), params, kLogName, model->weight_ctx, model->backend,
                            model->weight_buffer, model->backend_name)) != TALVO_STATUS_OK) {
        return st;
    }
    // Closes the second handle as soon as placement is done, not at function exit.
    second.reset();

    // Fusion and promotion both need the weights already on the backend, and they run in this
    // order.
    if ((st = fuse_batch_norm(*model)) != TALVO_STATUS_OK) return st;
    if ((st = promote_pointwise_weights(*model)) != TALVO_STATUS_OK) return st;

    // Covers the whole load, in microseconds.
    model->load_us = ggml_time_us() - t0;
    *out = model.release();
    return TALVO_STATUS_OK;
}

talvo_status init_context(talvo_model* model, const talvo_session_params* params,
                          talvo_session** out) {
    // Delegates to the shared encdec session builder, using this family's model and session types.
    return encdec::init_session<CanaryModel, CanarySession>(&kArchDescriptor, model, params, out);
}

// Spelled out field by field instead of using recognition_descriptor, because that helper nulls
// validate_run_params, which this family provides.
const ArchDescriptor kArchDescriptor = {
    .name = "canary",
    .load = &load,
    .init_context = &init_context,
    .run = &run,
    .run_batch = &run_batch,
    .stream_check = nullptr,
    .stream_begin = nullptr,
    .stream_feed = nullptr,
    .stream_finish = nullptr,
    .stream_reset = nullptr,
    .accepts_ext_kind = nullptr,
    .validate_run_params = &validate_run_params,
    .diarize_ops = nullptr,
    .langid_ops = nullptr,
    .vad_ops = nullptr,
};

}  // namespace talvo::canary
