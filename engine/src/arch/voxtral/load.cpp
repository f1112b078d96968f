// voxtral model loading: keys and their checks, the audio limit, control
// tokens, tensor binding, the front end, weight upload with gate/up packing,
// sessions and the family's table.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "arch/voxtral/voxtral.h"
#include "audio_llm/session.h"
#include "env.h"
#include "gguf.h"
#include "gguf_read.h"
#include "graph/causal_lm_run.h"
#include "load_bounds.h"
#include "log.h"
#include "weights.h"

namespace talvo::voxtral {
namespace {

// Formats the message into a 1024-byte buffer, so longer text is cut short, and logs it as an
// error. It always returns TALVO_STATUS_GGUF_LOAD_ERROR, which lets each check write `return
// fail(...)`.
talvo_status fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
talvo_status fail(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    log_printf(TALVO_LOG_ERROR, "%s", buf);
    return TALVO_STATUS_GGUF_LOAD_ERROR;
}

// Runs after every key has been read. It rejects shapes that would make tensor binding or graph
// building divide unevenly or mismatch, and it accepts only the activations and front end that the
// graphs implement. It stops at the first failed rule.
talvo_status check_hparams(const Hparams& hp) {
    // The layer lists are sized by these counts before any tensor is bound.
    if (check_size_key(kLogName, "stt.voxtral.encoder.n_layers", hp.enc_n_layers, 1,
                       kMaxLayerCount) != TALVO_STATUS_OK ||
        check_size_key(kLogName, "stt.voxtral.decoder.n_layers", hp.dec_n_layers, 1,
                       kMaxLayerCount) != TALVO_STATUS_OK) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 ||
        hp.num_mel_bins < 1 || hp.max_source_positions < 1) {
        return fail("voxtral: encoder hparams must be positive");
    }
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return fail("voxtral: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                    hp.enc_n_heads);
    }
    if (hp.enc_head_dim != hp.enc_d_model / hp.enc_n_heads) {
        return fail("voxtral: encoder head_dim (%d) != d_model/n_heads (%d)", hp.enc_head_dim,
                    hp.enc_d_model / hp.enc_n_heads);
    }
    if (hp.downsample < 1 || hp.proj_input_dim < 1) {
        return fail("voxtral: projector hparams must be positive");
    }
    // Widened to 64 bits so the product cannot overflow int32. For example, d_model 1280 with
    // downsample 4 requires input_dim 5120.
    if (int64_t{hp.proj_input_dim} != int64_t{hp.enc_d_model} * hp.downsample) {
        return fail("voxtral: projector input_dim (%d) != enc_d_model*downsample (%lld)",
                    hp.proj_input_dim,
                    static_cast<long long>(int64_t{hp.enc_d_model} * hp.downsample));
    }
    // Every chunk must yield a whole number of audio tokens. tokens_per_chunk in run.cpp is this
    // quotient.
    if (hp.max_source_positions % hp.downsample != 0) {
        return fail("voxtral: max_source_positions (%d) not divisible by downsample (%d)",
                    hp.max_source_positions, hp.downsample);
    }
    if (hp.dec_n_layers < 1 || hp.dec_hidden < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
        hp.dec_head_dim < 1 || hp.dec_intermediate < 1) {
        return fail("voxtral: decoder hparams must be positive");
    }
    // Grouped-query attention needs each KV head to serve the same number of query heads.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
        return fail("voxtral: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                    hp.dec_n_kv_heads);
    }
    if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish") {
        return fail("voxtral: unsupported decoder hidden_act \"%s\" (only silu/swish)",
                    hp.dec_hidden_act.c_str());
    }
    if (hp.enc_activation != "gelu") {
        return fail("voxtral: unsupported encoder activation \"%s\" (only gelu)",
                    hp.enc_activation.c_str());
    }
    if (hp.proj_hidden_act != "gelu") {
        return fail("voxtral: unsupported projector hidden_act \"%s\" (only gelu)",
                    hp.proj_hidden_act.c_str());
    }
    if (hp.frontend.type != "mel") {
        return fail("voxtral: unsupported frontend type \"%s\"", hp.frontend.type.c_str());
    }
    return TALVO_STATUS_OK;
}

}  // namespace

// Frees the ggml weight context, then the backend weight buffer, then the packed storage, and
// finally the backends that the buffers lived on.
VoxtralModel::~VoxtralModel() {
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    safe_buffer_free(weight_buffer);
    packed.release();
    release_backends(backends);
}

// Both the single-run KV cache and the batched KV cache belong to the session and are freed
// together.
VoxtralSession::~VoxtralSession() {
    causal_lm::kv_free(kv);
    causal_lm::kv_free(kv_batched);
}

// Sets the defaults before any GGUF key is read. read_capabilities in load() can then overwrite
// them from the file. The language list starts empty.
void set_capability_defaults(VoxtralModel& model) {
    model.capabilities.sample_rate = 16000;
    model.capabilities.timestamps = 0;
    model.capabilities.translate = 1;
    model.capabilities.features |= TALVO_FEATURE_INSTRUCT;
    set_model_languages(&model, {});
}

talvo_status read_optional_u32(const gguf_context* g, const char* key, int32_t& out) {
    return audio_llm::read_optional_u32(g, key, kLogName, out);
}

// Each group of keys is chained with ||, so the first missing or mistyped key stops the read.
// Fields read before that key keep their values. tie_word_embeddings is the only optional key here
// and defaults to 0. The front end keys are read next, then the whole set is checked.
talvo_status read_hparams(const gguf_context* g, Hparams& hp) {
    if (g == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    constexpr talvo_status kOk = TALVO_STATUS_OK;
    struct IntKey {
        const char* key;
        int32_t* field;
    };
    auto ints = [&](std::initializer_list<IntKey> keys) {
        for (const IntKey& k : keys) {
            if (gguf_require_int(g, k.key, kLogName, *k.field) != kOk) return false;
        }
        return true;
    };
    if (!ints({{"stt.voxtral.encoder.n_layers", &hp.enc_n_layers},
               {"stt.voxtral.encoder.d_model", &hp.enc_d_model},
               {"stt.voxtral.encoder.n_heads", &hp.enc_n_heads},
               {"stt.voxtral.encoder.head_dim", &hp.enc_head_dim},
               {"stt.voxtral.encoder.ffn_dim", &hp.enc_ffn_dim},
               {"stt.voxtral.encoder.num_mel_bins", &hp.num_mel_bins},
               {"stt.voxtral.encoder.max_source_positions", &hp.max_source_positions}}) ||
        gguf_require_str(g, "stt.voxtral.encoder.activation", kLogName, hp.enc_activation) != kOk ||
        !ints({{"stt.voxtral.projector.downsample_factor", &hp.downsample},
               {"stt.voxtral.projector.input_dim", &hp.proj_input_dim}}) ||
        gguf_require_str(g, "stt.voxtral.projector.hidden_act", kLogName, hp.proj_hidden_act) !=
            kOk ||
        !ints({{"stt.voxtral.decoder.n_layers", &hp.dec_n_layers},
               {"stt.voxtral.decoder.hidden_size", &hp.dec_hidden},
               {"stt.voxtral.decoder.intermediate_size", &hp.dec_intermediate},
               {"stt.voxtral.decoder.n_heads", &hp.dec_n_heads},
               {"stt.voxtral.decoder.n_kv_heads", &hp.dec_n_kv_heads},
               {"stt.voxtral.decoder.head_dim", &hp.dec_head_dim}}) ||
        gguf_require_str(g, "stt.voxtral.decoder.hidden_act", kLogName, hp.dec_hidden_act) != kOk ||
        gguf_require_f32(g, "stt.voxtral.decoder.rms_norm_eps", kLogName, hp.rms_norm_eps) != kOk ||
        gguf_require_f32(g, "stt.voxtral.decoder.rope_theta", kLogName, hp.rope_theta) != kOk ||
        !ints({{"stt.voxtral.decoder.max_position_embeddings", &hp.max_positions}}) ||
        gguf_optional_bool(g, "stt.voxtral.decoder.tie_word_embeddings", kLogName, 0,
                           hp.tie_word_embeddings) != kOk ||
        !ints({{"stt.voxtral.decoder.vocab_size", &hp.vocab_size},
               {"stt.voxtral.audio_token_id", &hp.audio_token_id}})) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    const talvo_status st = audio_llm::read_frontend_keys(g, kLogName, hp.frontend);
    if (st != kOk) return st;
    return check_hparams(hp);
}

// Estimates the longest audio the decoder context can hold, in milliseconds. It returns 0 when any
// input is non-positive, or when max_positions is not above 464, because no audio can be admitted
// then.
int64_t max_audio_ms(const Hparams& hp) {
    const audio_llm::FrontendKeys& f = hp.frontend;
    if (hp.max_source_positions < 1 || hp.downsample < 1 ||
        hp.max_source_positions < hp.downsample || f.nb_max_frames < 1 || f.hop_length < 1 ||
        f.sample_rate < 1 || hp.max_positions <= 464) {
        return 0;
    }
    // Gives one chunk's duration. For example, 3000 frames × 160 hop × 1000 / 16000 Hz = 30000 ms.
    const uint64_t chunk_ms = uint64_t(uint32_t(f.nb_max_frames)) *
                              uint64_t(uint32_t(f.hop_length)) * 1000u /
                              uint64_t(uint32_t(f.sample_rate));
    const uint64_t tokens = uint64_t(uint32_t(hp.max_source_positions / hp.downsample));
    // Scales the chunk duration by the number of decoder positions left after 464, then divides by
    // the tokens per chunk. For example, 1500/4 = 375 tokens and max_positions 32768 give 30000 ×
    // 32304 / 375 = 2,584,320 ms. The checks above make the uint32 casts lossless.
    return static_cast<int64_t>(chunk_ms * uint64_t(hp.max_positions - 464) / tokens);
}

// Looks up the four prompt control pieces by their exact text and fails on the first one the
// tokenizer lacks. bos and eos come from the tokenizer's own ids and must both be set.
talvo_status read_control_ids(const Tokenizer& tok, ControlIds& ids) {
    const char* const pieces[] = {"[INST]", "[BEGIN_AUDIO]", "[/INST]", "[TRANSCRIBE]"};
    int32_t* slots[] = {&ids.inst, &ids.begin_audio, &ids.inst_end, &ids.transcribe};
    for (size_t i = 0; i < 4; ++i) {
        const int32_t id = tok.token_to_id(pieces[i]);
        if (id < 0) return fail("voxtral: control token \"%s\" not in tokenizer", pieces[i]);
        *slots[i] = id;
    }
    ids.bos = tok.bos_id;
    ids.eos = tok.eos_id;
    if (ids.bos < 0 || ids.eos < 0) return fail("voxtral: tokenizer missing bos/eos id");
    return TALVO_STATUS_OK;
}

// Declares each tensor with its expected type and shape. The binder records any mismatch in
// bind.ok instead of returning early, so every problem gets logged. The decoder-layer helper
// instead returns its status directly, including a gate/up dtype mismatch.
talvo_status build_weights(ggml_context* ctx, const Hparams& hp, Weights& w) {
    if (ctx == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    constexpr talvo_status kBad = TALVO_STATUS_GGUF_LOAD_ERROR;
    const int64_t D = hp.enc_d_model, M = hp.num_mel_bins, P = hp.max_source_positions;
    const int64_t J = hp.proj_input_dim, H = hp.dec_hidden;
    const int64_t I = hp.dec_intermediate, h = hp.dec_head_dim, nh = hp.dec_n_heads;
    const int64_t nkv = hp.dec_n_kv_heads, V = hp.vocab_size;
    TensorBinder bind{ctx, kLogName};
    const TensorTypes f32 = TensorTypes::f32, any = TensorTypes::any_matrix;

    audio_llm::bind_audio_encoder(bind, hp.enc_n_layers, M, D, P, hp.enc_ffn_dim, "enc.ln_post",
                                  w.ln_post_w, w.ln_post_b, w);
    // Shapes are listed input dimension first. The projector maps the stacked encoder frames (J)
    // to the decoder width, then applies an H×H layer.
    bind(w.proj1_w, "proj.linear_1.weight", any, {J, H});
    bind(w.proj2_w, "proj.linear_2.weight", any, {H, H});
    bind(w.token_embd, "dec.token_embd.weight", any, {H, V});
    bind(w.output, "dec.output.weight", any, {H, V});
    const talvo_status st = audio_llm::bind_decoder_layers(
        bind, hp.dec_n_layers, H, I, h, nh, nkv, w.dec_layers,
        "voxtral: ffn gate/up dtype mismatch at layer %d (%d vs %d)");
    if (st != TALVO_STATUS_OK) return st;
    bind(w.output_norm, "dec.output_norm.weight", f32, {H});
    return bind.ok ? TALVO_STATUS_OK : kBad;
}

// Loads in dependency order: capabilities, languages, tokenizer, hyperparameters, token-id checks,
// the mel front end, then weights. The model is held in a unique_ptr until the end, so any early
// return frees everything built so far.
talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params,
                  talvo_model** out) {
    if (ctx == nullptr || out == nullptr || ctx->gguf == nullptr) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const int64_t t0 = ggml_time_us();
    auto model = std::make_unique<VoxtralModel>();
    model->descriptor = &kArchDescriptor;
    model->variant = ctx->variant.empty() ? kDefaultVariant : ctx->variant;
    model->backend_name.clear();
    set_capability_defaults(*model);
    const gguf_context* g = ctx->gguf;

    talvo_status st = read_capabilities(g, model->capabilities);
    if (st == TALVO_STATUS_OK) st = read_languages(g, *model);
    if (st == TALVO_STATUS_OK) st = model->tok.load_gguf(g);
    if (st != TALVO_STATUS_OK) return st;

    Hparams& hp = model->hparams;
    st = read_hparams(g, hp);
    if (st != TALVO_STATUS_OK) return st;
    // A value of 0 here means the audio limit could not be derived.
    model->capabilities.max_audio_ms = max_audio_ms(hp);
    const audio_llm::FrontendKeys& fk = hp.frontend;
    // Repeats max_audio_ms's guards, without the 464 threshold, so the division below never
    // divides by zero. The value passed in is milliseconds per audio token. For example, 30000 ms
    // / 375 tokens = 80.
    if (hp.max_source_positions >= 1 && hp.downsample >= 1 &&
        hp.max_source_positions >= hp.downsample && hp.max_positions >= 1 &&
        fk.nb_max_frames >= 1 && fk.hop_length >= 1 && fk.sample_rate >= 1) {
        const int32_t tokens = hp.max_source_positions / hp.downsample;
        audio_llm::set_decoder_sizing(*model, hp.max_positions, kPromptReserve, kOutputReserve,
                                      static_cast<double>(fk.nb_max_frames) * fk.hop_length *
                                          1000.0 / fk.sample_rate / tokens,
                                      hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
    }

    // Copies the tokenizer's bos, eos and piece count into hparams. run() reads eos_id from here
    // to stop decoding.
    hp.bos_id = model->tok.bos_id;
    hp.eos_id = model->tok.eos_id;
    hp.n_tokenizer_pieces = static_cast<int32_t>(model->tok.pieces.size());
    st = audio_llm::check_vocabulary(model->tok, hp.vocab_size, kLogName);
    if (st == TALVO_STATUS_OK) st = read_control_ids(model->tok, model->control);
    if (st != TALVO_STATUS_OK) return st;
    // Ids the prompt hands to get_rows must index the embedding.
    static const char* const kIdNames[] = {"audio_token_id", "tokenizer bos id"};
    const int32_t ids[] = {hp.audio_token_id, model->control.bos};
    // Both ids are fed to the embedding lookup, so each must be below vocab_size.
    st = audio_llm::check_token_ids(kIdNames, ids, 2, hp.vocab_size, kLogName);
    if (st != TALVO_STATUS_OK) return st;

    // The front end is built only after the keys are validated, because it uses the frame, hop and
    // rate values.
    st = audio_llm::build_log_mel_frontend(g, ctx, kLogName, fk, model->frontend);
    if (st != TALVO_STATUS_OK) return st;

    // build_weights is passed in as the binding callback. load_weights owns the buffer upload and
    // the packing step.
    st = audio_llm::load_weights(ctx, params, kLogName, *model, &build_weights);
    if (st != TALVO_STATUS_OK) return st;
    // The load time covers everything from the first key read to the weight upload.
    model->load_us = ggml_time_us() - t0;
    *out = model.release();
    return TALVO_STATUS_OK;
}

// Session creation is shared with the other audio LLM families. Only the descriptor, the initial
// KV size and the out-of-memory message are specific to this family.
talvo_status init_context(talvo_model* model, const talvo_session_params* params,
                          talvo_session** out) {
    return audio_llm::init_session<VoxtralModel, VoxtralSession>(
        model, params, out, &kArchDescriptor, kInitialKv, true,
        "voxtral init_context: KV cache allocation failed (n_ctx=4096, %d kv-heads x "
        "%d head-dim x %d layers) — out of memory.");
}

// Registers this family's load, session and run entry points under the name "voxtral".
const ArchDescriptor kArchDescriptor =
    recognition_descriptor("voxtral", &load, &init_context, &run, &run_batch);

}  // namespace talvo::voxtral
