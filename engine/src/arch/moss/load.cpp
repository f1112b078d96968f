// moss model loading: keys and token lists with their checks, the vocabulary
// feature test, tensor binding, the front end, weight upload with gate/up
// packing, sessions and the family's table.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <string>

#include "arch/moss/moss.h"
#include "audio_llm/session.h"
#include "env.h"
#include "gguf.h"
#include "gguf_read.h"
#include "graph/causal_lm_run.h"
#include "load_bounds.h"
#include "log.h"
#include "token_ids.h"
#include "weights.h"

namespace talvo::moss {
namespace {

// Formats the message into a 1024-byte stack buffer, so longer text is cut short by vsnprintf. It
// logs the result at error level and always returns TALVO_STATUS_GGUF_LOAD_ERROR, so callers can
// write `return fail(...)`. The format attribute lets the compiler check the arguments against the
// format string.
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

// Runs after every key, including the front-end block, has been read. Each test returns at its
// first failure, so at most one message is logged per load.
talvo_status check_hparams(const Hparams& hp) {
    // The layer lists are sized by these counts before any tensor is bound.
    if (check_size_key(kLogName, "stt.moss.encoder.n_layers", hp.enc_n_layers, 1, kMaxLayerCount) !=
            TALVO_STATUS_OK ||
        check_size_key(kLogName, "stt.moss.decoder.n_layers", hp.dec_n_layers, 1, kMaxLayerCount) !=
            TALVO_STATUS_OK) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // Every count must be at least 1 before it is used as a divisor, so the modulo on the next
    // check never divides by zero.
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 ||
        hp.num_mel_bins < 1) {
        return fail("moss: encoder hparams must be positive");
    }
    // Each head gets d_model / n_heads values, for example 1280 / 20 = 64. A remainder would leave
    // part of the width with no head.
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return fail("moss: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                    hp.enc_n_heads);
    }
    if (hp.enc_activation != "gelu") {
        return fail("moss: unsupported encoder activation \"%s\" (only gelu)",
                    hp.enc_activation.c_str());
    }
    // Both sides are widened to int64_t so the product cannot overflow int32. For example,
    // dec_hidden 2048 with merge 4 requires adaptor_input_dim 8192. With the check at 84, this
    // also forces enc_d_model to equal dec_hidden.
    if (hp.merge < 1 || int64_t{hp.adaptor_input_dim} != int64_t{hp.dec_hidden} * hp.merge) {
        return fail("moss: adaptor_input_dim (%d) != dec_hidden (%d) * merge (%d)",
                    hp.adaptor_input_dim, hp.dec_hidden, hp.merge);
    }
    // n_kv_heads is checked positive here so the grouped-attention modulo below cannot divide by
    // zero.
    if (hp.dec_hidden < 1 || hp.dec_n_layers < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
        hp.dec_head_dim < 1 || hp.dec_intermediate < 1) {
        return fail("moss: decoder hparams must be positive");
    }
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
        return fail("moss: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                    hp.dec_n_kv_heads);
    }
    // silu and swish are accepted as the same activation.
    if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish") {
        return fail("moss: unsupported decoder hidden_act \"%s\" (only silu/swish)",
                    hp.dec_hidden_act.c_str());
    }
    if (hp.frontend.type != "mel") {
        return fail("moss: unsupported frontend type \"%s\"", hp.frontend.type.c_str());
    }
    // The key is optional and defaults to 1 in read_hparams, so only an explicit false reaches
    // this branch.
    if (!hp.tie_word_embeddings) {
        return fail(
            "moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied "
            "lm_head)");
    }
    // The adaptor's first product takes merge frames of d_model values.
    if (int64_t{hp.merge} * hp.enc_d_model != hp.adaptor_input_dim) {
        return fail("moss: merge (%d) * encoder d_model (%d) != adaptor_input_dim (%d)", hp.merge,
                    hp.enc_d_model, hp.adaptor_input_dim);
    }
    // "enc.mel.in" is shaped by the encoder and filled from the front end.
    if (hp.frontend.num_mels != hp.num_mel_bins) {
        return fail("moss: stt.frontend.num_mels (%d) != encoder num_mel_bins (%d)",
                    hp.frontend.num_mels, hp.num_mel_bins);
    }
    // The time-marker arithmetic works in 32-bit token counts.
    const double tps = hp.audio_tokens_per_second;
    // A zero or negative marker interval is tested as 1 second. For example, tps 12.5 with markers
    // every 30 s gives 375, which must stay at or below INT32_MAX. NaN and infinity are rejected
    // first, because comparisons with NaN are always false.
    if (!std::isfinite(tps) || tps <= 0.0 || tps > kMaxTokensPerSecond ||
        tps * std::max(hp.time_marker_every_seconds, 1) >
            static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return fail("moss: stt.moss.audio_tokens_per_second=%g out of range (0, %g]", tps,
                    kMaxTokensPerSecond);
    }
    return TALVO_STATUS_OK;
}

// Ids the prompt hands to get_rows must index the embedding.
talvo_status check_ids(const Hparams& hp) {
    // V is widened so the range tests and the printed count use 64-bit arithmetic.
    const int64_t V = hp.vocab_size;
    if (hp.audio_token_id < 0 || hp.audio_token_id >= V) {
        return fail("moss: audio_token_id (%d) outside the vocabulary (%lld pieces)",
                    hp.audio_token_id, static_cast<long long>(V));
    }
    const struct {
        const char* key;
        const std::vector<int32_t>* ids;
    } lists[] = {
        {"stt.moss.prompt_prefix_tokens", &hp.prompt_prefix_tokens},
        {"stt.moss.prompt_suffix_tokens", &hp.prompt_suffix_tokens},
        {"stt.moss.digit_tokens", &hp.digit_tokens},
        {"stt.moss.prompt_instruction_head_tokens", &hp.instruction_head_tokens},
        {"stt.moss.prompt_instruction_tail_tokens", &hp.instruction_tail_tokens},
    };
    // Each list is scanned in table order. A non-negative result is taken as the index of the
    // offending entry, and the message prints that index with its value. The instruction lists may
    // already have been emptied by read_hparams.
    for (const auto& l : lists) {
        const int64_t bad = first_id_out_of_range(*l.ids, V);
        if (bad >= 0) {
            return fail("moss: %s[%lld] (%d) outside the vocabulary (%lld pieces)", l.key,
                        static_cast<long long>(bad), (*l.ids)[static_cast<size_t>(bad)],
                        static_cast<long long>(V));
        }
    }
    return TALVO_STATUS_OK;
}

}  // namespace

// weight_ctx is freed only when it is set. The buffer, the packed weights and the backends go
// through their own helpers unconditionally, with the backends released last.
MossModel::~MossModel() {
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    safe_buffer_free(weight_buffer);
    packed.release();
    release_backends(backends);
}

// Both caches are freed: the one used by single runs and the one used by batched runs.
MossSession::~MossSession() {
    causal_lm::kv_free(kv);
    causal_lm::kv_free(kv_batched);
}

// These defaults are set before any key is read, and read_capabilities may overwrite them. The
// diarization bit is OR-ed in so other feature bits survive.
void set_capability_defaults(MossModel& model) {
    model.capabilities.sample_rate = 16000;
    model.capabilities.timestamps = TALVO_TIMESTAMPS_SEGMENT;
    model.capabilities.translate = 0;
    model.capabilities.features |= TALVO_FEATURE_DIARIZATION;
    set_model_languages(&model, {});
}

// After a successful return, out holds at least one id. Absent, mistyped and empty arrays each log
// their own message and give TALVO_STATUS_GGUF_LOAD_ERROR.
talvo_status read_token_list(const gguf_context* g, const char* key, std::vector<int32_t>& out) {
    const int r = gguf_get_i32_array(g, key, out);  // 0 absent, 1 found, 2 wrong type
    if (r == 0) {
        log_printf(TALVO_LOG_ERROR, "moss: missing required KV %s", key);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    if (r != 1) {
        log_printf(TALVO_LOG_ERROR, "moss: KV %s has wrong type (want i32 array)", key);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    if (out.empty()) {
        log_printf(TALVO_LOG_ERROR, "moss: KV %s is an empty array", key);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    return TALVO_STATUS_OK;
}

// Forwards to the shared reader with this family's log name.
talvo_status read_optional_u32(const gguf_context* g, const char* key, int32_t& out) {
    return audio_llm::read_optional_u32(g, key, kLogName, out);
}

// The chain short-circuits on the first missing or mistyped key, so later fields keep their
// defaults. The failing helper has already logged the reason.
talvo_status read_hparams(const gguf_context* g, Hparams& hp) {
    if (g == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    constexpr talvo_status kOk = TALVO_STATUS_OK;
    struct IntKey {
        const char* key;
        int32_t* field;
    };
    // Reads each required integer in order and stops at the first failure.
    auto ints = [&](std::initializer_list<IntKey> keys) {
        for (const IntKey& k : keys) {
            if (gguf_require_int(g, k.key, kLogName, *k.field) != kOk) return false;
        }
        return true;
    };
    const std::string e = "stt.moss.encoder.", d = "stt.moss.decoder.";
    if (!ints({{"stt.moss.encoder.n_layers", &hp.enc_n_layers},
               {"stt.moss.encoder.d_model", &hp.enc_d_model},
               {"stt.moss.encoder.n_heads", &hp.enc_n_heads},
               {"stt.moss.encoder.ffn_dim", &hp.enc_ffn_dim},
               {"stt.moss.encoder.num_mel_bins", &hp.num_mel_bins},
               {"stt.moss.encoder.max_source_positions", &hp.max_source_positions}}) ||
        gguf_require_str(g, "stt.moss.encoder.activation", kLogName, hp.enc_activation) != kOk ||
        !ints({{"stt.moss.adaptor.input_dim", &hp.adaptor_input_dim},
               {"stt.moss.audio_merge_size", &hp.merge},
               {"stt.moss.decoder.n_layers", &hp.dec_n_layers},
               {"stt.moss.decoder.hidden_size", &hp.dec_hidden},
               {"stt.moss.decoder.intermediate_size", &hp.dec_intermediate},
               {"stt.moss.decoder.n_heads", &hp.dec_n_heads},
               {"stt.moss.decoder.n_kv_heads", &hp.dec_n_kv_heads},
               {"stt.moss.decoder.head_dim", &hp.dec_head_dim}}) ||
        gguf_require_str(g, "stt.moss.decoder.hidden_act", kLogName, hp.dec_hidden_act) != kOk ||
        gguf_require_f32(g, "stt.moss.decoder.rms_norm_eps", kLogName, hp.rms_norm_eps) != kOk ||
        gguf_require_f32(g, "stt.moss.decoder.rope_theta", kLogName, hp.rope_theta) != kOk ||
        !ints({{"stt.moss.decoder.max_position_embeddings", &hp.max_positions}}) ||
        gguf_optional_bool(g, "stt.moss.decoder.tie_word_embeddings", kLogName, 1,
                           hp.tie_word_embeddings) != kOk ||
        !ints({{"stt.moss.decoder.vocab_size", &hp.vocab_size},
               {"stt.moss.audio_token_id", &hp.audio_token_id}}) ||
        gguf_require_f32(g, "stt.moss.audio_tokens_per_second", kLogName,
                         hp.audio_tokens_per_second) != kOk ||
        !ints({{"stt.moss.time_marker_every_seconds", &hp.time_marker_every_seconds}}) ||
        gguf_optional_bool(g, "stt.moss.enable_time_marker", kLogName, 1, hp.enable_time_marker) !=
            kOk) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // The three required lists are read in order, then the optional instruction text, which
    // defaults to empty. Any failure skips the remaining reads.
    talvo_status st = read_token_list(g, "stt.moss.prompt_prefix_tokens", hp.prompt_prefix_tokens);
    if (st == kOk) {
        st = read_token_list(g, "stt.moss.prompt_suffix_tokens", hp.prompt_suffix_tokens);
    }
    if (st == kOk) st = read_token_list(g, "stt.moss.digit_tokens", hp.digit_tokens);
    if (st == kOk) {
        st = gguf_optional_str(g, "stt.moss.prompt_instruction", kLogName, "",
                               hp.prompt_instruction);
    }
    if (st != kOk) return st;
    // The tail list is looked up only when the head list was found as an i32 array. If either is
    // absent or mistyped, the instruction text and both lists are cleared.
    // instruction_matches_suffix then returns false, so the vocabulary feature stays off.
    const bool head = gguf_get_i32_array(g, "stt.moss.prompt_instruction_head_tokens",
                                         hp.instruction_head_tokens) == 1;
    const bool tail = head && gguf_get_i32_array(g, "stt.moss.prompt_instruction_tail_tokens",
                                                 hp.instruction_tail_tokens) == 1;
    if (!head || !tail) {
        hp.prompt_instruction.clear();
        hp.instruction_head_tokens.clear();
        hp.instruction_tail_tokens.clear();
    }
    // Exactly ten entries are required; this is checked before the front-end keys are read.
    if (hp.digit_tokens.size() != 10) {
        return fail("moss: stt.moss.digit_tokens must have 10 entries, got %zu",
                    hp.digit_tokens.size());
    }
    st = audio_llm::read_frontend_keys(g, kLogName, hp.frontend);
    if (st != kOk) return st;
    // check_hparams must run after read_frontend_keys because it compares frontend.type and
    // frontend.num_mels.
    return check_hparams(hp);
}

// Returns false without instruction text or a tokenizer that can encode. For example, head [a,b],
// encoded instruction [c] and tail [d] give [a,b,c,d], which must equal prompt_suffix_tokens
// element for element.
bool instruction_matches_suffix(const MossModel& m) {
    const Hparams& hp = m.hparams;
    if (hp.prompt_instruction.empty() || !m.tok.can_encode()) return false;
    std::vector<int32_t> ids;
    if (m.tok.encode(hp.prompt_instruction, ids) != TALVO_STATUS_OK) return false;
    std::vector<int32_t> joined = hp.instruction_head_tokens;
    joined.insert(joined.end(), ids.begin(), ids.end());
    joined.insert(joined.end(), hp.instruction_tail_tokens.begin(),
                  hp.instruction_tail_tokens.end());
    return joined == hp.prompt_suffix_tokens;
}

// Binding failures accumulate in bind.ok. That flag is checked before the embedding and again at
// the end, so every missing adaptor tensor is reported before returning.
talvo_status build_weights(ggml_context* ctx, const Hparams& hp, Weights& w) {
    if (ctx == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    constexpr talvo_status kBad = TALVO_STATUS_GGUF_LOAD_ERROR;
    const int64_t D = hp.enc_d_model, M = hp.num_mel_bins, P = hp.max_source_positions;
    const int64_t A = hp.adaptor_input_dim, H = hp.dec_hidden;
    const int64_t I = hp.dec_intermediate, h = hp.dec_head_dim, nh = hp.dec_n_heads;
    const int64_t nkv = hp.dec_n_kv_heads, V = hp.vocab_size;
    TensorBinder bind{ctx, kLogName};
    const TensorTypes f32 = TensorTypes::f32, any = TensorTypes::any_matrix;

    audio_llm::bind_audio_encoder(bind, hp.enc_n_layers, M, D, P, hp.enc_ffn_dim, "enc.final_norm",
                                  w.final_norm_w, w.final_norm_b, w);
    // ggml order is [input, output]: fc1 maps A = merge × d_model inputs to H decoder-width
    // outputs.
    bind(w.adaptor_fc1_w, "adaptor.fc1.weight", any, {A, H});
    bind(w.adaptor_fc1_b, "adaptor.fc1.bias", f32, {H});
    bind(w.adaptor_fc2_w, "adaptor.fc2.weight", any, {H, H});
    bind(w.adaptor_fc2_b, "adaptor.fc2.bias", f32, {H});
    bind(w.adaptor_norm_w, "adaptor.norm_out.weight", f32, {H});
    bind(w.adaptor_norm_b, "adaptor.norm_out.bias", f32, {H});
    if (!bind.ok) return kBad;
    // The embedding is fetched by hand so its shape error names the tensor. There is no separate
    // output head, because check_hparams requires tied embeddings.
    w.token_embd = ggml_get_tensor(ctx, "dec.token_embd.weight");
    if (w.token_embd == nullptr) return fail("moss: missing tensor \"dec.token_embd.weight\"");
    if (check_matrix_type(w.token_embd, kLogName) != TALVO_STATUS_OK) return kBad;
    // Expected shape is [H, V]: a row of H values per vocabulary entry. Extra dimensions other
    // than 1 are rejected.
    if (w.token_embd->ne[0] != H || w.token_embd->ne[1] != V || w.token_embd->ne[2] != 1 ||
        w.token_embd->ne[3] != 1) {
        return fail("moss: dec.token_embd.weight shape [%lld,%lld], expected [%lld,%lld]",
                    static_cast<long long>(w.token_embd->ne[0]),
                    static_cast<long long>(w.token_embd->ne[1]), static_cast<long long>(H),
                    static_cast<long long>(V));
    }
    // gate and up must share a dtype; on a mismatch, the message is printed with the layer index.
    const talvo_status st =
        audio_llm::bind_decoder_layers(bind, hp.dec_n_layers, H, I, h, nh, nkv, w.dec_layers,
                                       "moss: ffn gate/up dtype mismatch at layer %d");
    if (st != TALVO_STATUS_OK) return st;
    bind(w.output_norm, "dec.output_norm.weight", f32, {H});
    return bind.ok ? TALVO_STATUS_OK : kBad;
}

// Steps run in order: capabilities, languages, tokenizer, hparams, id checks, decoder sizing,
// front end, weights. The unique_ptr frees the partial model on every early return, and ownership
// passes to *out only at the end.
talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params,
                  talvo_model** out) {
    if (ctx == nullptr || out == nullptr || ctx->gguf == nullptr) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const int64_t t0 = ggml_time_us();
    auto model = std::make_unique<MossModel>();
    model->descriptor = &kArchDescriptor;
    model->variant = ctx->variant.empty() ? kDefaultVariant : ctx->variant;
    set_capability_defaults(*model);
    const gguf_context* g = ctx->gguf;

    talvo_status st = read_capabilities(g, model->capabilities);
    if (st == TALVO_STATUS_OK) st = read_languages(g, *model);
    if (st == TALVO_STATUS_OK) st = model->tok.load_gguf(g);
    if (st != TALVO_STATUS_OK) return st;
    (void)gguf_optional_str(g, "tokenizer.chat_template", kLogName, "", model->chat_template);

    Hparams& hp = model->hparams;
    st = read_hparams(g, hp);
    if (st != TALVO_STATUS_OK) return st;
    // The bit is cleared as well as set, because read_capabilities may have turned it on from the
    // file.
    if (instruction_matches_suffix(*model)) {
        model->capabilities.features |= TALVO_FEATURE_VOCABULARY;
    } else {
        model->capabilities.features &= ~TALVO_FEATURE_VOCABULARY;
    }

    // The tokenizer's bos and eos ids and its piece count are copied into hparams.
    hp.bos_id = model->tok.bos_id;
    hp.eos_id = model->tok.eos_id;
    hp.n_tokenizer_pieces = static_cast<int32_t>(model->tok.pieces.size());
    // The tokenizer is checked against vocab_size before check_ids tests the prompt ids against
    // that same size.
    st = audio_llm::check_vocabulary(model->tok, hp.vocab_size, kLogName);
    if (st == TALVO_STATUS_OK) st = check_ids(hp);
    if (st != TALVO_STATUS_OK) return st;

    const audio_llm::FrontendKeys& fk = hp.frontend;
    // Sizing is skipped unless all three inputs are positive. The fifth argument is milliseconds
    // per audio token: with hop 160, merge 4 and 16000 Hz, 2 × 160 × 4 × 1000 / 16000 = 80 ms.
    // Prefix plus suffix length is the fixed prompt overhead.
    if (hp.max_positions >= 1 && fk.hop_length >= 1 && fk.sample_rate >= 1) {
        audio_llm::set_decoder_sizing(
            *model, hp.max_positions,
            static_cast<int32_t>(hp.prompt_prefix_tokens.size() + hp.prompt_suffix_tokens.size()),
            kOutputReserve, 2.0 * fk.hop_length * hp.merge * 1000.0 / fk.sample_rate,
            hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
    }

    st = audio_llm::build_log_mel_frontend(g, ctx, kLogName, fk, model->frontend);
    if (st != TALVO_STATUS_OK) return st;

    // build_weights is passed as the callback that binds tensors to the context created for the
    // upload.
    st = audio_llm::load_weights(ctx, params, kLogName, *model, &build_weights);
    if (st != TALVO_STATUS_OK) return st;

    model->load_us = ggml_time_us() - t0;
    *out = model.release();
    return TALVO_STATUS_OK;
}

// Sessions start with kInitialKv cache entries; the given message is logged if that allocation
// fails.
talvo_status init_context(talvo_model* model, const talvo_session_params* params,
                          talvo_session** out) {
    return audio_llm::init_session<MossModel, MossSession>(
        model, params, out, &kArchDescriptor, kInitialKv, true,
        "moss init_context: KV cache allocation failed");
}

// load assigns this descriptor to each model it creates, tying the family name to its load,
// session, run and batch entry points.
const ArchDescriptor kArchDescriptor =
    recognition_descriptor("moss", &load, &init_context, &run, &run_batch);

}  // namespace talvo::moss
