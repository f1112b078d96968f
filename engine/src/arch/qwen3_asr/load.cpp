// qwen3_asr model loading: keys and their checks, tensor binding, the front
// end, weight upload with gate/up packing, sessions and the family's table.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "audio_llm/session.h"
#include "env.h"
#include "gguf.h"
#include "gguf_read.h"
#include "graph/causal_lm_run.h"
#include "load_bounds.h"
#include "log.h"
#include "weights.h"

namespace talvo::qwen3_asr {
namespace {

// Turns a GGUF file into a ready qwen3_asr model. load reads capabilities, languages and the
// tokenizer, and resolves six ChatML pieces. read_hparams then fills Hparams from fixed keys, and
// check_hparams rejects shapes the graphs cannot serve. Next come decoder sizing and the audio
// length limit from the front-end hop, then range checks on the vocabulary and audio token ids,
// then the log-mel front end. Last, audio_llm::load_weights uploads tensors through build_weights,
// which binds each one by name, type and shape. Every step returns its first failure, and only
// full success hands the model to *out.
talvo_status fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 1024-byte stack buffer, so vsnprintf cuts longer messages. It logs at error level
// and always returns TALVO_STATUS_GGUF_LOAD_ERROR, which lets callers write "return fail(...)".
talvo_status fail(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    log_printf(TALVO_LOG_ERROR, "%s", buf);
    return TALVO_STATUS_GGUF_LOAD_ERROR;
}

// Runs only after every key has been read. The checks go in a fixed order, and the first one that
// fails is the one returned.
talvo_status check_hparams(const Hparams& hp) {
    // The layer lists are sized by these counts before any tensor is bound.
    if (check_size_key(kLogName, "stt.qwen3_asr.encoder.n_layers", hp.enc_n_layers, 1,
                       kMaxLayerCount) != TALVO_STATUS_OK ||
        check_size_key(kLogName, "stt.qwen3_asr.decoder.n_layers", hp.dec_n_layers, 1,
                       kMaxLayerCount) != TALVO_STATUS_OK) {
        // check_size_key logs its own message, so this returns the status directly instead of
        // going through fail().
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 ||
        hp.downsample_hidden < 1 || hp.output_dim < 1 || hp.num_mel_bins < 1) {
        return fail("qwen3_asr: encoder hparams must be positive");
    }
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return fail("qwen3_asr: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                    hp.enc_n_heads);
    }
    if (hp.dec_n_layers < 1 || hp.dec_hidden < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
        hp.dec_head_dim < 1 || hp.dec_intermediate < 1) {
        return fail("qwen3_asr: decoder hparams must be positive");
    }
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
        return fail("qwen3_asr: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                    hp.dec_n_kv_heads);
    }
    if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish") {
        return fail("qwen3_asr: unsupported decoder hidden_act \"%s\" (only silu/swish)",
                    hp.dec_hidden_act.c_str());
    }
    if (hp.enc_activation != "gelu") {
        return fail("qwen3_asr: unsupported encoder activation \"%s\" (only gelu)",
                    hp.enc_activation.c_str());
    }
    if (hp.frontend.type != "mel") {
        return fail("qwen3_asr: unsupported frontend type \"%s\"", hp.frontend.type.c_str());
    }
    if (!hp.tie_word_embeddings) {
        return fail(
            "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph "
            "assumes tied lm_head)");
    }
    // Summed in int64 so that three large int32 sections cannot overflow. For example, a head_dim
    // of 128 needs t+h+w = 64, such as 24+20+20.
    const int64_t sections = int64_t{hp.mrope_section_t} + hp.mrope_section_h + hp.mrope_section_w;
    // head_dim / 2 truncates, so an odd head_dim of 129 is compared against 64.
    if (sections != hp.dec_head_dim / 2) {
        return fail(
            "qwen3_asr: mrope_section t+h+w (%lld) != head_dim/2 (%d); single-modality RoPE "
            "reduction no longer valid",
            static_cast<long long>(sections), hp.dec_head_dim / 2);
    }
    if (!hp.mrope_interleaved) {
        return fail(
            "qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph "
            "assumes the interleaved MRoPE layout");
    }
    if (hp.output_dim != hp.dec_hidden) {
        return fail(
            "qwen3_asr: enc_output_dim (%d) != dec_hidden (%d); audio injection requires "
            "matching dims",
            hp.output_dim, hp.dec_hidden);
    }
    // The position table divides by d_model / 2 - 1.
    if (hp.enc_d_model < 4) {
        // With d_model 4 the divisor is 4/2-1 = 1; with d_model 2 it would be 0.
        return fail("qwen3_asr: encoder d_model (%d) below 4 leaves no position table",
                    hp.enc_d_model);
    }
    // Chunks of 2 x n_window frames are laid out on the host before any
    // tensor could bound them.
    if (hp.n_window > kMaxWindow) {
        // An n_window of 65536, the ceiling, gives chunks of 131072 frames.
        return fail("qwen3_asr: encoder n_window=%d above the ceiling of %d", hp.n_window,
                    kMaxWindow);
    }
    // "enc.mel_in" is shaped by the encoder and filled from the front end.
    if (hp.frontend.num_mels != hp.num_mel_bins) {
        // mel_in takes num_mel_bins rows, but the front end produces num_mels rows per frame, so
        // the two must agree.
        return fail("qwen3_asr: stt.frontend.num_mels (%d) != encoder num_mel_bins (%d)",
                    hp.frontend.num_mels, hp.num_mel_bins);
    }
    return TALVO_STATUS_OK;
}

}  // namespace

// Each step halves while rounding up: 128 bins give 64, 32, then 16, and 80 bins give 40, 20, then
// 10. Any m of 1 or more stays at least 1.
int32_t conv_freq_bins(int32_t m) { return (((m + 1) / 2 + 1) / 2 + 1) / 2; }

// Also runs when load returns early and its unique_ptr drops a partly built model. Only weight_ctx
// is tested for null here.
QwenAsrModel::~QwenAsrModel() {
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    safe_buffer_free(weight_buffer);
    packed.release();
    release_backends(backends);
}

// Both the single-stream cache and the batched cache are owned by the session and freed with it.
QwenAsrSession::~QwenAsrSession() {
    causal_lm::kv_free(kv);
    causal_lm::kv_free(kv_batched);
}

// load calls this before read_capabilities, which writes into the same struct. The feature flags
// are OR'd in, so flags already set are kept.
void set_capability_defaults(QwenAsrModel& model) {
    model.capabilities.sample_rate = 16000;
    model.capabilities.timestamps = 0;
    model.capabilities.translate = 0;
    model.capabilities.features |= TALVO_FEATURE_VOCABULARY | TALVO_FEATURE_CONTEXT_PROMPT;
    set_model_languages(&model, {});
}

// Every key in both tables is required. Only the two MRoPE and tie booleans are optional, and they
// default to 1.
talvo_status read_hparams(const gguf_context* g, Hparams& hp) {
    if (g == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    struct IntKey {
        const char* key;
        int32_t* field;
    };
    // Each entry pairs a key with the Hparams field it fills, so one loop reads the whole block.
    // The first missing or mistyped key stops the loop.
    const IntKey encoder[] = {
        {"stt.qwen3_asr.encoder.n_layers", &hp.enc_n_layers},
        {"stt.qwen3_asr.encoder.d_model", &hp.enc_d_model},
        {"stt.qwen3_asr.encoder.n_heads", &hp.enc_n_heads},
        {"stt.qwen3_asr.encoder.ffn_dim", &hp.enc_ffn_dim},
        {"stt.qwen3_asr.encoder.num_mel_bins", &hp.num_mel_bins},
        {"stt.qwen3_asr.encoder.downsample_hidden", &hp.downsample_hidden},
        {"stt.qwen3_asr.encoder.output_dim", &hp.output_dim},
        {"stt.qwen3_asr.encoder.max_source_positions", &hp.max_source_positions},
        {"stt.qwen3_asr.encoder.n_window", &hp.n_window},
        {"stt.qwen3_asr.encoder.n_window_infer", &hp.n_window_infer},
        {"stt.qwen3_asr.encoder.conv_chunksize", &hp.conv_chunksize},
    };
    for (const IntKey& k : encoder) {
        if (gguf_require_int(g, k.key, kLogName, *k.field) != TALVO_STATUS_OK)
            return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    if (gguf_require_str(g, "stt.qwen3_asr.encoder.activation", kLogName, hp.enc_activation) !=
        TALVO_STATUS_OK) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    const IntKey decoder[] = {
        {"stt.qwen3_asr.decoder.n_layers", &hp.dec_n_layers},
        {"stt.qwen3_asr.decoder.hidden_size", &hp.dec_hidden},
        {"stt.qwen3_asr.decoder.intermediate_size", &hp.dec_intermediate},
        {"stt.qwen3_asr.decoder.n_heads", &hp.dec_n_heads},
        {"stt.qwen3_asr.decoder.n_kv_heads", &hp.dec_n_kv_heads},
        {"stt.qwen3_asr.decoder.head_dim", &hp.dec_head_dim},
    };
    for (const IntKey& k : decoder) {
        if (gguf_require_int(g, k.key, kLogName, *k.field) != TALVO_STATUS_OK)
            return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    if (gguf_require_str(g, "stt.qwen3_asr.decoder.hidden_act", kLogName, hp.dec_hidden_act) !=
            TALVO_STATUS_OK ||
        gguf_require_f32(g, "stt.qwen3_asr.decoder.rms_norm_eps", kLogName, hp.rms_norm_eps) !=
            TALVO_STATUS_OK ||
        gguf_require_f32(g, "stt.qwen3_asr.decoder.rope_theta", kLogName, hp.rope_theta) !=
            TALVO_STATUS_OK ||
        gguf_require_int(g, "stt.qwen3_asr.decoder.rope_mrope_section_t", kLogName,
                         hp.mrope_section_t) != TALVO_STATUS_OK ||
        gguf_require_int(g, "stt.qwen3_asr.decoder.rope_mrope_section_h", kLogName,
                         hp.mrope_section_h) != TALVO_STATUS_OK ||
        gguf_require_int(g, "stt.qwen3_asr.decoder.rope_mrope_section_w", kLogName,
                         hp.mrope_section_w) != TALVO_STATUS_OK ||
        gguf_optional_bool(g, "stt.qwen3_asr.decoder.rope_mrope_interleaved", kLogName, 1,
                           hp.mrope_interleaved) != TALVO_STATUS_OK ||
        gguf_require_int(g, "stt.qwen3_asr.decoder.max_position_embeddings", kLogName,
                         hp.max_positions) != TALVO_STATUS_OK ||
        gguf_optional_bool(g, "stt.qwen3_asr.decoder.tie_word_embeddings", kLogName, 1,
                           hp.tie_word_embeddings) != TALVO_STATUS_OK ||
        gguf_require_int(g, "stt.qwen3_asr.decoder.vocab_size", kLogName, hp.vocab_size) !=
            TALVO_STATUS_OK ||
        gguf_require_int(g, "stt.qwen3_asr.audio_token_id", kLogName, hp.audio_token_id) !=
            TALVO_STATUS_OK ||
        gguf_require_int(g, "stt.qwen3_asr.audio_start_token_id", kLogName,
                         hp.audio_start_token_id) != TALVO_STATUS_OK ||
        gguf_require_int(g, "stt.qwen3_asr.audio_end_token_id", kLogName, hp.audio_end_token_id) !=
            TALVO_STATUS_OK) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // Read before check_hparams, because the checks compare frontend.type and frontend.num_mels.
    const talvo_status st = audio_llm::read_frontend_keys(g, kLogName, hp.frontend);
    if (st != TALVO_STATUS_OK) return st;
    return check_hparams(hp);
}

// Every binding goes through TensorBinder. After a failure, bind.ok stays false, so later calls
// can run and a single test can follow a group of them.
talvo_status build_weights(ggml_context* ctx, const Hparams& hp, Weights& w) {
    if (ctx == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    constexpr talvo_status kBad = TALVO_STATUS_GGUF_LOAD_ERROR;
    // F is the width in frequency bins after the convolutions. With 128 mel bins F is 16, so with
    // C = 480 conv_out_w is bound as {7680, D}.
    const int64_t D = hp.enc_d_model, C = hp.downsample_hidden, F = conv_freq_bins(hp.num_mel_bins);
    const int64_t O = hp.output_dim, H = hp.dec_hidden;
    const int64_t I = hp.dec_intermediate, h = hp.dec_head_dim, nh = hp.dec_n_heads;
    const int64_t nkv = hp.dec_n_kv_heads, V = hp.vocab_size;
    TensorBinder bind{ctx, kLogName};
    const TensorTypes f32 = TensorTypes::f32, conv = TensorTypes::f32_f16;
    const TensorTypes any = TensorTypes::any_matrix;

    // The first convolution has one input channel, the spectrogram itself. The next two map C
    // channels to C.
    bind(w.conv0_w, "enc.conv.0.weight", conv, {3, 3, 1, C});
    bind(w.conv0_b, "enc.conv.0.bias", f32, {C});
    bind(w.conv1_w, "enc.conv.1.weight", conv, {3, 3, C, C});
    bind(w.conv1_b, "enc.conv.1.bias", f32, {C});
    bind(w.conv2_w, "enc.conv.2.weight", conv, {3, 3, C, C});
    bind(w.conv2_b, "enc.conv.2.bias", f32, {C});
    bind(w.conv_out_w, "enc.conv_out.weight", any, {C * F, D});
    // The vector is sized before any layer is bound. The std::max guard keeps a negative count
    // from reaching the size_t cast.
    w.enc_layers.assign(static_cast<size_t>(std::max(hp.enc_n_layers, 0)), EncoderLayer{});
    // The loop stops at the first layer that fails to bind.
    for (int32_t il = 0; il < hp.enc_n_layers && bind.ok; ++il) {
        audio_llm::bind_encoder_layer(bind, il, D, hp.enc_ffn_dim,
                                      w.enc_layers[static_cast<size_t>(il)], true);
    }
    bind(w.ln_post_w, "enc.ln_post.weight", f32, {D});
    bind(w.ln_post_b, "enc.ln_post.bias", f32, {D});
    bind(w.proj1_w, "enc.proj1.weight", any, {D, D});
    bind(w.proj1_b, "enc.proj1.bias", f32, {D});
    bind(w.proj2_w, "enc.proj2.weight", any, {D, O});
    bind(w.proj2_b, "enc.proj2.bias", f32, {O});
    // Returns here so that a failed encoder bind never reaches the decoder checks.
    if (!bind.ok) return kBad;
    // Fetched directly rather than through bind so each dimension gets its own message. The shape
    // must be [H, V]. check_hparams requires tied embeddings, so this matrix is the only
    // vocabulary projection bound here.
    w.token_embd = ggml_get_tensor(ctx, "dec.token_embd.weight");
    if (w.token_embd == nullptr) return fail("qwen3_asr: missing tensor \"dec.token_embd.weight\"");
    if (check_matrix_type(w.token_embd, kLogName) != TALVO_STATUS_OK) return kBad;
    if (w.token_embd->ne[0] != H) {
        return fail("qwen3_asr: dec.token_embd.weight ne[0]=%lld, expected %lld",
                    static_cast<long long>(w.token_embd->ne[0]), static_cast<long long>(H));
    }
    if (w.token_embd->ne[1] != V) {
        return fail("qwen3_asr: dec.token_embd.weight ne[1]=%lld, expected %lld",
                    static_cast<long long>(w.token_embd->ne[1]), static_cast<long long>(V));
    }
    // The format string is the message used when a layer's gate and up tensors differ in type.
    const talvo_status st = audio_llm::bind_decoder_layers(
        bind, hp.dec_n_layers, H, I, h, nh, nkv, w.dec_layers,
        "qwen3_asr: ffn gate/up dtype mismatch at layer %d (%d vs %d)");
    if (st != TALVO_STATUS_OK) return st;
    bind(w.output_norm, "dec.output_norm.weight", f32, {H});
    return bind.ok ? TALVO_STATUS_OK : kBad;
}

// Each step needs the one before it: the tokenizer before the piece lookup, hparams before sizing
// and the id checks, and the front end before the weights.
talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params,
                  talvo_model** out) {
    if (ctx == nullptr || out == nullptr || ctx->gguf == nullptr) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const int64_t t0 = ggml_time_us();
    auto model = std::make_unique<QwenAsrModel>();
    model->descriptor = &kArchDescriptor;
    // An empty variant from the load context falls back to "qwen3-asr".
    model->variant = ctx->variant.empty() ? kDefaultVariant : ctx->variant;
    set_capability_defaults(*model);
    const gguf_context* g = ctx->gguf;

    // Chained so that the first failing reader's status is the one returned.
    talvo_status st = read_capabilities(g, model->capabilities);
    if (st == TALVO_STATUS_OK) st = read_languages(g, *model);
    if (st == TALVO_STATUS_OK) st = model->tok.load_gguf(g);
    if (st != TALVO_STATUS_OK) return st;
    (void)gguf_optional_str(g, "tokenizer.chat_template", kLogName, "", model->chat_template);

    // The order must match the ChatIds fields, because ids[0..5] are copied into them by position.
    static const char* const kPieces[] = {"<|im_start|>", "<|im_end|>", "\xC4\x8A",
                                          "system",       "user",       "assistant"};
    int32_t ids[6];
    st = audio_llm::lookup_pieces(model->tok, kPieces, 6, ids, kLogName);
    if (st != TALVO_STATUS_OK) return st;
    model->chat = {ids[0], ids[1], ids[2], ids[3], ids[4], ids[5]};

    Hparams& hp = model->hparams;
    st = read_hparams(g, hp);
    if (st != TALVO_STATUS_OK) return st;

    const audio_llm::FrontendKeys& fk = hp.frontend;
    // For example, with hop 160 at 16000 Hz and max_positions 65536, max_audio_ms = 160 × 65232 ×
    // 8000 / 16000 = 5,218,560. Below 305 positions, or with an unusable hop or rate, it stays 0.
    if (hp.max_positions >= 1) {
        uint64_t ms = 0;
        if (hp.max_positions >= 305 && fk.hop_length >= 1 && fk.sample_rate >= 1) {
            ms = uint64_t(uint32_t(fk.hop_length)) * uint64_t(hp.max_positions - 304) * 8000u /
                 uint64_t(uint32_t(fk.sample_rate));
        }
        model->capabilities.max_audio_ms = static_cast<int64_t>(ms);
        // The per-position length passed here is hop × 8 × 1000 / rate, which is 80 ms for hop 160
        // at 16000 Hz. Sizing is skipped when either value is below 1.
        if (fk.hop_length >= 1 && fk.sample_rate >= 1) {
            audio_llm::set_decoder_sizing(
                *model, hp.max_positions, kPromptReserve, causal_lm::kOutputReserve,
                static_cast<double>(fk.hop_length) * 8.0 * 1000.0 / fk.sample_rate,
                hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
        }
    } else {
        model->capabilities.max_audio_ms = 0;
    }

    // These come from the tokenizer rather than from stt.* keys, so they are filled only after tok
    // has loaded.
    hp.bos_id = model->tok.bos_id;
    hp.eos_id = model->tok.eos_id;
    hp.n_tokenizer_pieces = static_cast<int32_t>(model->tok.pieces.size());
    // Checks the tokenizer's pieces against the vocab_size read from the decoder keys.
    st = audio_llm::check_vocabulary(model->tok, hp.vocab_size, kLogName);
    if (st != TALVO_STATUS_OK) return st;
    static const char* const kIdNames[] = {"audio_token_id", "audio_start_token_id",
                                           "audio_end_token_id"};
    const int32_t audio_ids[] = {hp.audio_token_id, hp.audio_start_token_id, hp.audio_end_token_id};
    // The three audio ids are checked against vocab_size under the key names in kIdNames.
    st = audio_llm::check_token_ids(kIdNames, audio_ids, 3, hp.vocab_size, kLogName);
    if (st != TALVO_STATUS_OK) return st;

    st = audio_llm::build_log_mel_frontend(g, ctx, kLogName, fk, model->frontend);
    if (st != TALVO_STATUS_OK) return st;

    // build_weights is passed as the callback that binds tensors into the weight context.
    st = audio_llm::load_weights(ctx, params, kLogName, *model, &build_weights);
    if (st != TALVO_STATUS_OK) return st;

    // Ownership passes to the caller only here; every earlier return frees the model.
    model->load_us = ggml_time_us() - t0;
    *out = model.release();
    return TALVO_STATUS_OK;
}

// Sessions start with a KV cache of kInitialKv positions. The message's "n_ctx=2048" mirrors that
// constant, and its three %d fields take kv heads, head dim and layers.
talvo_status init_context(talvo_model* model, const talvo_session_params* params,
                          talvo_session** out) {
    return audio_llm::init_session<QwenAsrModel, QwenAsrSession>(
        model, params, out, &kArchDescriptor, kInitialKv, false,
        "qwen3_asr init_context: KV cache allocation failed (n_ctx=2048, %d kv-heads x "
        "%d head-dim x %d layers) — out of memory.");
}

// load stores this descriptor's address in each model it builds.
const ArchDescriptor kArchDescriptor =
    recognition_descriptor("qwen3_asr", &load, &init_context, &run, &run_batch);

}  // namespace talvo::qwen3_asr
