// canary_qwen model loading: keys and their checks, the fixed prompt pieces,
// tensor binding, the load-time weight transforms (batch-norm fold, F16 and
// BF16 promotion, gate/up packing), sessions and the family's table.
#include "audio_llm/load.h"

#include <cstdarg>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "arch/canary_qwen/canary_qwen.h"
#include "audio_llm/session.h"
#include "env.h"
#include "gguf.h"
#include "gguf_read.h"
#include "graph/causal_lm_run.h"
#include "log.h"
#include "weights.h"

namespace talvo::canary_qwen {
namespace {

// Reads the canary_qwen hyperparameters from GGUF keys, checks every size the graphs divide or
// allocate by, builds the fixed chat prompt pieces from the tokenizer, binds named tensors into
// Weights and then rewrites some of those weights. load drives the whole sequence in a fixed
// order: capabilities, languages and tokenizer; hyperparameters; vocabulary and token-id checks;
// chat pieces before the template that uses them; the front end; tensor binding and placement;
// batch-norm fold; F16 then BF16 promotion; and gate/up packing. Every step returns a status, and
// load stops at the first failure, leaving the partly built model to its destructor. The model,
// the session type and the run functions are bound into kArchDescriptor, which run checks by
// pointer identity.
talvo_status fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats the message into a 1024-byte buffer, so longer text is cut off, and logs it at error
// level. It always returns TALVO_STATUS_GGUF_LOAD_ERROR, which lets each check end in a single
// return fail(...).
talvo_status fail(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    log_printf(TALVO_LOG_ERROR, "%s", buf);
    return TALVO_STATUS_GGUF_LOAD_ERROR;
}

// Pairs a GGUF key with the Hparams field it fills, so read_ints can walk a list of them.
struct IntKey {
    const char* key;
    int32_t* field;
};

// Reads the keys in list order and stops at the first one gguf_require_int rejects. Fields read
// before that keep their new values, and the caller gets TALVO_STATUS_GGUF_LOAD_ERROR.
talvo_status read_ints(const gguf_context* g, std::initializer_list<IntKey> keys) {
    for (const IntKey& k : keys) {
        if (gguf_require_int(g, k.key, kLogName, *k.field) != TALVO_STATUS_OK) {
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
    }
    return TALVO_STATUS_OK;
}

// The checks the graphs rely on: every size they divide or allocate by.
talvo_status check_sizes(const Hparams& hp) {
    // enc_n_layers alone may be zero. Every other encoder size must be at least 1, and n_heads is
    // used as a divisor just below.
    if (hp.enc_n_layers < 0 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_d_ff < 1 ||
        hp.conv_kernel < 1 || hp.subsampling_channels < 1) {
        return fail(
            "canary_qwen: encoder sizes must be positive (n_layers=%d d_model=%d n_heads=%d "
            "d_ff=%d conv_kernel=%d subsampling_channels=%d)",
            hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_d_ff, hp.conv_kernel,
            hp.subsampling_channels);
    }
    // Keeps the per-head width a whole number, e.g. 1024 / 8 = 128.
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return fail("canary_qwen: encoder d_model (%d) not divisible by n_heads (%d)",
                    hp.enc_d_model, hp.enc_n_heads);
    }
    if (hp.conv_kernel % 2 == 0) {
        return fail("canary_qwen: encoder conv_kernel (%d) must be odd", hp.conv_kernel);
    }
    // This runs after read_hparams' own checks, so a zero kv-head count that passed the
    // divisibility test there is rejected here.
    if (hp.dec_n_layers < 1 || hp.dec_hidden < 1 || hp.dec_intermediate < 1 || hp.dec_n_heads < 1 ||
        hp.dec_n_kv_heads < 1 || hp.dec_head_dim < 1 || hp.max_position_embeddings < 1 ||
        hp.vocab_size < 1) {
        return fail("canary_qwen: decoder sizes must be positive");
    }
    // The front end is sized by these before any tensor could bound them.
    if (hp.n_fft > audio_llm::kMaxWindow || hp.win_length > audio_llm::kMaxWindow) {
        return fail("canary_qwen: stt.frontend n_fft=%d / win_length=%d above the ceiling of %d",
                    hp.n_fft, hp.win_length, audio_llm::kMaxWindow);
    }
    return TALVO_STATUS_OK;
}

}  // namespace

// Each ggml context is null-checked, so a model abandoned part-way through load, with some
// transform contexts never created, can still be destroyed by the unique_ptr in load.
CanaryQwenModel::~CanaryQwenModel() {
    if (meta_ctx != nullptr) ggml_free(meta_ctx);
    safe_buffer_free(weights_buffer);
    safe_buffer_free(bn_buffer);
    if (bn_ctx != nullptr) ggml_free(bn_ctx);
    safe_buffer_free(conv_buffer);
    if (conv_ctx != nullptr) ggml_free(conv_ctx);
    safe_buffer_free(linear_buffer);
    if (linear_ctx != nullptr) ggml_free(linear_ctx);
    packed.release();
    release_backends(backends);
}

// Releases both KV caches the session may hold.
CanaryQwenSession::~CanaryQwenSession() {
    causal_lm::kv_free(kv);
    causal_lm::kv_free(kv_batched);
}

// Fills starting values that read_capabilities may then overwrite in load; timestamps, translation
// and extra features start off.
void set_capability_defaults(CanaryQwenModel& model) {
    talvo_capabilities& c = model.capabilities;
    c.sample_rate = 16000;
    c.timestamps = 0;
    c.translate = 0;
    c.features = 0;
}

// Reads keys in four groups (encoder, perception, decoder, front end) and only then runs the
// cross-field checks, so a missing key is reported before any inconsistency. audio_locator_id is
// required even though it is read with the optional reader.
talvo_status read_hparams(const gguf_context* g, Hparams& hp) {
    talvo_status st =
        read_ints(g, {{"stt.canary_qwen.encoder.n_layers", &hp.enc_n_layers},
                      {"stt.canary_qwen.encoder.d_model", &hp.enc_d_model},
                      {"stt.canary_qwen.encoder.n_heads", &hp.enc_n_heads},
                      {"stt.canary_qwen.encoder.d_ff", &hp.enc_d_ff},
                      {"stt.canary_qwen.encoder.conv_kernel", &hp.conv_kernel},
                      {"stt.canary_qwen.encoder.subsampling_factor", &hp.subsampling_factor},
                      {"stt.canary_qwen.encoder.subsampling_channels", &hp.subsampling_channels},
                      {"stt.canary_qwen.encoder.pos_emb_max_len", &hp.pos_emb_max_len}});
    if (st != TALVO_STATUS_OK) return st;
    // Optional: absent, of another type or 0 means the decoder width.
    uint32_t output_dim = 0;
    // Cleared first so no earlier value survives when the key is missing.
    hp.output_dim = 0;
    if (read_optional_u32(g, "stt.canary_qwen.perception.output_dim", output_dim) ==
        KvRead::found) {
        hp.output_dim = static_cast<int32_t>(output_dim);
    }
    int32_t locator = 0;
    if (read_optional_i32(g, "stt.canary_qwen.perception.audio_locator_id", locator) !=
        KvRead::found) {
        return fail("%s: missing or invalid stt.canary_qwen.perception.audio_locator_id", kLogName);
    }
    hp.audio_locator_id = locator;
    st = read_ints(
        g, {{"stt.canary_qwen.decoder.n_layers", &hp.dec_n_layers},
            {"stt.canary_qwen.decoder.hidden_size", &hp.dec_hidden},
            {"stt.canary_qwen.decoder.intermediate_size", &hp.dec_intermediate},
            {"stt.canary_qwen.decoder.n_heads", &hp.dec_n_heads},
            {"stt.canary_qwen.decoder.n_kv_heads", &hp.dec_n_kv_heads},
            {"stt.canary_qwen.decoder.head_dim", &hp.dec_head_dim},
            {"stt.canary_qwen.decoder.max_position_embeddings", &hp.max_position_embeddings},
            {"stt.canary_qwen.decoder.vocab_size", &hp.vocab_size}});
    if (st != TALVO_STATUS_OK) return st;
    // tie_word_embeddings is read with 1 passed as its fallback.
    if (gguf_require_f32(g, "stt.canary_qwen.decoder.rms_norm_eps", kLogName, hp.rms_norm_eps) !=
            TALVO_STATUS_OK ||
        gguf_require_f32(g, "stt.canary_qwen.decoder.rope_theta", kLogName, hp.rope_theta) !=
            TALVO_STATUS_OK ||
        gguf_optional_bool(g, "stt.canary_qwen.decoder.tie_word_embeddings", kLogName, 1,
                           hp.tie_word_embeddings) != TALVO_STATUS_OK) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // The optional width is resolved only after dec_hidden is known. The check below then requires
    // the two to be equal, so a nonzero output_dim that differs from dec_hidden fails the load.
    if (hp.output_dim == 0) hp.output_dim = hp.dec_hidden;
    st = read_ints(g, {{"stt.frontend.sample_rate", &hp.sample_rate},
                       {"stt.frontend.num_mels", &hp.num_mels},
                       {"stt.frontend.n_fft", &hp.n_fft},
                       {"stt.frontend.win_length", &hp.win_length},
                       {"stt.frontend.hop_length", &hp.hop_length}});
    if (st != TALVO_STATUS_OK) return st;
    if (gguf_require_f32(g, "stt.frontend.pre_emphasis", kLogName, hp.pre_emphasis) !=
            TALVO_STATUS_OK ||
        gguf_require_f32(g, "stt.frontend.f_min", kLogName, hp.f_min) != TALVO_STATUS_OK ||
        gguf_require_f32(g, "stt.frontend.f_max", kLogName, hp.f_max) != TALVO_STATUS_OK ||
        gguf_require_str(g, "stt.frontend.pad_mode", kLogName, hp.pad_mode) != TALVO_STATUS_OK ||
        gguf_require_str(g, "stt.frontend.normalize", kLogName, hp.normalize) != TALVO_STATUS_OK) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }

    // A zero kv-head count fails unless the head count is zero too.
    const bool divisible =
        hp.dec_n_kv_heads == 0 ? hp.dec_n_heads == 0 : hp.dec_n_heads % hp.dec_n_kv_heads == 0;
    if (!divisible) {
        return fail("%s: dec.n_heads (%d) must be divisible by dec.n_kv_heads (%d)", kLogName,
                    hp.dec_n_heads, hp.dec_n_kv_heads);
    }
    // Widened to 64 bits so a large product cannot wrap around to a value that happens to match
    // dec_hidden.
    if (int64_t{hp.dec_n_heads} * hp.dec_head_dim != hp.dec_hidden) {
        return fail("%s: dec.n_heads(%d) * dec.head_dim(%d) != dec.hidden(%d)", kLogName,
                    hp.dec_n_heads, hp.dec_head_dim, hp.dec_hidden);
    }
    if (hp.output_dim != hp.dec_hidden) {
        return fail(
            "%s: perception.output_dim(%d) must equal dec.hidden(%d) for direct concat into LM "
            "embedding stream",
            kLogName, hp.output_dim, hp.dec_hidden);
    }
    if (hp.audio_locator_id < 0) return fail("%s: audio_locator_id must be >= 0", kLogName);
    // These two values are fixed for this family. Any other pair fails before tensor binding,
    // which sizes the encoder by them.
    if (hp.subsampling_factor != 8 || hp.num_mels != 128) {
        return fail("%s: only subsampling_factor=8 num_mels=128 supported (got %d, %d)", kLogName,
                    hp.subsampling_factor, hp.num_mels);
    }
    return check_sizes(hp);
}

// Gives the longest audio whose prompt still fits the decoder positions. It holds back 288
// positions, and each remaining position is one audio frame of subsampling_factor * hop_length
// samples. E.g. 1312 positions, factor 8, hop 160 at 16000 Hz: (1312 - 288) * 8 * 160 * 1000 /
// 16000 = 81920 ms. It returns 0 for fewer than 289 positions or a nonpositive divisor.
int64_t max_audio_ms(const Hparams& hp) {
    if (hp.max_position_embeddings < 289 || hp.subsampling_factor < 1 || hp.hop_length < 1 ||
        hp.sample_rate < 1) {
        return 0;
    }
    // Unsigned 64-bit arithmetic keeps the four-way product from overflowing before the division.
    const uint64_t ms = uint64_t(hp.max_position_embeddings - 288) *
                        uint64_t(hp.subsampling_factor) * uint64_t(hp.hop_length) * 1000u /
                        uint64_t(hp.sample_rate);
    return static_cast<int64_t>(ms);
}

// Resolves the four chat-template pieces to single token ids in kPieces order; ids is written only
// when all four are found.
talvo_status lookup_chat_pieces(const Tokenizer& tok, ChatIds& ids) {
    static const char* const kPieces[] = {"<|im_start|>", "<|im_end|>", "user", "assistant"};
    int32_t found[4];
    const talvo_status st = audio_llm::lookup_pieces(tok, kPieces, 4, found, kLogName);
    if (st != TALVO_STATUS_OK) return st;
    ids = {found[0], found[1], found[2], found[3]};
    return TALVO_STATUS_OK;
}

// Needs chat_ids already filled by lookup_chat_pieces. It builds prefix = im_start +
// BPE("user\nTranscribe the following: ") and suffix = im_end + BPE("\n") + im_start +
// BPE("assistant\n"). run places one locator token per audio frame between the two.
talvo_status encode_chat_template(CanaryQwenModel& model) {
    const Tokenizer& tok = model.tok;
    if (!tok.can_encode()) {
        return fail(
            "canary_qwen: tokenizer has no BPE encoder — cannot tokenize chat template at load "
            "time");
    }
    std::vector<int32_t> ids;
    talvo_status st = tok.encode("user\nTranscribe the following: ", ids);
    if (st != TALVO_STATUS_OK) {
        log_printf(TALVO_LOG_ERROR, "canary_qwen: prefix BPE encode failed");
        return st;
    }
    // assign resets both vectors, so calling this again rebuilds them rather than appending.
    model.prefix_ids.assign(1, model.chat_ids.im_start);
    model.prefix_ids.insert(model.prefix_ids.end(), ids.begin(), ids.end());
    model.suffix_ids.assign(1, model.chat_ids.im_end);
    st = tok.encode("\n", ids);
    if (st != TALVO_STATUS_OK) return st;
    model.suffix_ids.insert(model.suffix_ids.end(), ids.begin(), ids.end());
    model.suffix_ids.push_back(model.chat_ids.im_start);
    st = tok.encode("assistant\n", ids);
    if (st != TALVO_STATUS_OK) return st;
    model.suffix_ids.insert(model.suffix_ids.end(), ids.begin(), ids.end());
    return TALVO_STATUS_OK;
}

// Binds the encoder through conformer::bind_encoder, then the projection, embeddings and every
// decoder block by name, checking shapes given as {input, output} for the Linear kind. The binder
// records failures instead of stopping, so failed() is checked after each group, and the first bad
// group ends the load.
talvo_status build_weights(ggml_context* ctx, const Hparams& hp, Weights& w) {
    if (ctx == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    conformer::Binder bind(ctx, kLogName);
    conformer::EncoderDims dims;
    dims.d_model = hp.enc_d_model;
    dims.n_heads = hp.enc_n_heads;
    dims.d_ff = hp.enc_d_ff;
    dims.conv_kernel = hp.conv_kernel;
    dims.sub_channels = hp.subsampling_channels;
    dims.num_mels = hp.num_mels;
    dims.subsampling = hp.subsampling_factor;
    dims.n_layers = hp.enc_n_layers;
    talvo_status st = conformer::bind_encoder(bind, dims, w.pre, w.enc_layers);
    if (st != TALVO_STATUS_OK) return st;

    const int64_t H = hp.dec_hidden, I = hp.dec_intermediate, hd = hp.dec_head_dim;
    // Grouped-query width: k and v project to n_kv_heads * head_dim, e.g. 8 * 128 = 1024, which is
    // smaller than H whenever n_kv_heads < n_heads.
    const int64_t kv = int64_t{hp.dec_n_kv_heads} * hd;
    const conformer::Binder::Kind M = conformer::Binder::Linear, V = conformer::Binder::Vector;
    bind(w.proj_w, "enc.proj.weight", M, {hp.enc_d_model, hp.output_dim});
    bind(w.proj_b, "enc.proj.bias", V, {hp.output_dim});
    bind(w.token_embd, "dec.token_embd.weight", M, {H, hp.vocab_size});
    bind(w.output_norm, "dec.output_norm.weight", V, {H});
    if (bind.failed()) return TALVO_STATUS_GGUF_LOAD_ERROR;
    // Cleared so binding into the same Weights again does not keep old layers.
    w.dec_layers.clear();
    char name[128];
    for (int32_t il = 0; il < hp.dec_n_layers; ++il) {
        DecoderLayer& l = w.dec_layers.emplace_back();
        // Captures il and the shared name buffer by reference and formats names such as
        // dec.blocks.3.attn.q.weight before each bind.
        auto b = [&](ggml_tensor*& slot, const char* suffix, conformer::Binder::Kind kind,
                     std::initializer_list<int64_t> ne) {
            std::snprintf(name, sizeof name, "dec.blocks.%d.%s", il, suffix);
            return bind(slot, name, kind, ne);
        };
        b(l.norm_attn, "norm_attn.weight", V, {H});
        b(l.norm_ffn, "norm_ffn.weight", V, {H});
        b(l.q, "attn.q.weight", M, {H, H});
        b(l.k, "attn.k.weight", M, {H, kv});
        b(l.v, "attn.v.weight", M, {H, kv});
        b(l.o, "attn.o.weight", M, {H, H});
        b(l.q_norm, "attn.q_norm.weight", V, {hd});
        b(l.k_norm, "attn.k_norm.weight", V, {hd});
        b(l.gate, "ffn.gate.weight", M, {H, I});
        b(l.up, "ffn.up.weight", M, {H, I});
        b(l.down, "ffn.down.weight", M, {I, H});
        if (bind.failed()) return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    return TALVO_STATUS_OK;
}

// Delegates to the conformer helper. The folded tensors live in bn_ctx and bn_buffer, which the
// model owns and its destructor frees.
talvo_status fold_batch_norm(CanaryQwenModel& model) {
    return conformer::fuse_batch_norm(model.weights.enc_layers, model.hparams.enc_d_model,
                                      model.backends, kLogName, &model.bn_ctx, &model.bn_buffer);
}

// Collects the F16 pointwise and depthwise conv weights of every encoder layer and promotes them
// to F32 on any backend, passing each slot's address and keeping the copies in conv_ctx and
// conv_buffer. load runs this after fold_batch_norm, so the slots it reads are the ones the fold
// left. Nothing happens without a primary backend or when no slot is F16.
talvo_status promote_conv_weights(CanaryQwenModel& model) {
    if (model.backends.primary == nullptr) return TALVO_STATUS_OK;
    std::vector<WeightPromotion> list;
    for (EncoderLayer& l : model.weights.enc_layers) {
        for (ggml_tensor** slot : {&l.pw1_w, &l.dw_w, &l.pw2_w}) {
            if (*slot != nullptr && (*slot)->type == GGML_TYPE_F16) list.emplace_back(slot, *slot);
        }
    }
    if (list.empty()) return TALVO_STATUS_OK;
    const PromotionMessages messages{"canary_qwen: conv F16->F32 promotion buffer alloc failed",
                                     "canary_qwen: no f16 to_float trait — skipping conv promotion",
                                     "canary_qwen: promoted %zu F16 conv weights to F32"};
    const talvo_status st =
        promote_to_f32(model.backends, list, GGML_TYPE_F16, PromoteOn::any_backend, messages,
                       &model.conv_ctx, &model.conv_buffer);
    // Every failure from the promotion is reported as TALVO_STATUS_OUT_OF_MEMORY.
    return st == TALVO_STATUS_OK ? st : TALVO_STATUS_OUT_OF_MEMORY;
}

// Gathers BF16 matrices and promotes them only for the CPU backend: the pre-encode output weight,
// the encoder attention and feed-forward weights, the projection, the token embedding and the
// decoder matrices. Norm vectors and conv weights are not in the list.
talvo_status promote_linear_weights(CanaryQwenModel& model) {
    if (model.backends.primary == nullptr) return TALVO_STATUS_OK;
    Weights& w = model.weights;
    std::vector<WeightPromotion> list;
    auto add = [&](ggml_tensor*& slot) {
        if (slot != nullptr && slot->type == GGML_TYPE_BF16) list.emplace_back(&slot, slot);
    };
    add(w.pre.out_w);
    for (EncoderLayer& l : w.enc_layers) {
        for (ggml_tensor** s : {&l.ff1_w1, &l.ff1_w2, &l.q_w, &l.k_w, &l.v_w, &l.out_w, &l.pos_w,
                                &l.ff2_w1, &l.ff2_w2}) {
            add(*s);
        }
    }
    add(w.proj_w);
    add(w.token_embd);
    for (DecoderLayer& l : w.dec_layers) {
        for (ggml_tensor** s : {&l.q, &l.k, &l.v, &l.o, &l.gate, &l.up, &l.down}) add(*s);
    }
    if (list.empty()) return TALVO_STATUS_OK;
    const PromotionMessages messages{
        "canary_qwen: BF16→F32 linear promotion buffer alloc failed",
        "canary_qwen: no bf16 to_float trait — skipping linear promotion",
        "canary_qwen: promoted %zu BF16 linear weights to F32 for CPU backend"};
    const talvo_status st =
        promote_to_f32(model.backends, list, GGML_TYPE_BF16, PromoteOn::cpu_backend, messages,
                       &model.linear_ctx, &model.linear_buffer);
    return st == TALVO_STATUS_OK ? st : TALVO_STATUS_OUT_OF_MEMORY;
}

// Builds the model in a unique_ptr so that every early return frees whatever was made so far. *out
// is written only on full success, and the caller then owns the model; load_us covers the whole
// sequence.
talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params,
                  talvo_model** out) {
    if (ctx == nullptr || out == nullptr || ctx->gguf == nullptr) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    const int64_t t0 = ggml_time_us();
    auto model = std::make_unique<CanaryQwenModel>();
    model->descriptor = &kArchDescriptor;
    // An empty variant falls back to kDefaultVariant.
    model->variant = ctx->variant.empty() ? kDefaultVariant : ctx->variant;
    set_capability_defaults(*model);
    const gguf_context* g = ctx->gguf;

    talvo_status st = read_capabilities(g, model->capabilities);
    if (st == TALVO_STATUS_OK) st = read_languages(g, *model);
    if (st == TALVO_STATUS_OK) st = model->tok.load_gguf(g);
    if (st != TALVO_STATUS_OK) return st;

    Hparams& hp = model->hparams;
    st = read_hparams(g, hp);
    if (st != TALVO_STATUS_OK) return st;
    model->capabilities.max_audio_ms = max_audio_ms(hp);
    // ms_per_frame is subsampling_factor * hop_length * 1000 / sample_rate, e.g. 8 * 160 * 1000 /
    // 16000 = 80 ms per audio token. The guard keeps this division and the sizing away from
    // nonpositive values.
    if (hp.max_position_embeddings > 0 && hp.subsampling_factor > 0 && hp.hop_length > 0 &&
        hp.sample_rate > 0) {
        audio_llm::set_decoder_sizing(
            *model, hp.max_position_embeddings, kPromptReserve, causal_lm::kOutputReserve,
            static_cast<double>(hp.subsampling_factor) * hp.hop_length * 1000.0 / hp.sample_rate,
            hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
    }

    // Tokenizer facts are copied into hp for the graphs and decoding; eos_id is the token run
    // stops on.
    hp.n_vocab_tokenizer = static_cast<int32_t>(model->tok.pieces.size());
    hp.bos_id = model->tok.bos_id;
    hp.eos_id = model->tok.eos_id;
    st = audio_llm::check_vocabulary(model->tok, hp.vocab_size, kLogName);
    if (st != TALVO_STATUS_OK) return st;
    // The locator is a row index of the embedding in every prompt.
    static const char* const kIdNames[] = {"audio_locator_id"};
    // Checked against vocab_size from the hyperparameters, not against the tokenizer's piece
    // count.
    st = audio_llm::check_token_ids(kIdNames, &hp.audio_locator_id, 1, hp.vocab_size, kLogName);
    if (st == TALVO_STATUS_OK) st = lookup_chat_pieces(model->tok, model->chat_ids);
    // Must follow lookup_chat_pieces, whose chat_ids the template uses.
    if (st == TALVO_STATUS_OK) st = encode_chat_template(*model);
    if (st != TALVO_STATUS_OK) return st;

    // Front-end settings come from the file keys. Window shape, clamps, top_db and frame rounding
    // are fixed for this family, and read_frontend_tables may add tables before the front end is
    // built.
    SpectrogramConfig cfg;
    cfg.sample_rate = hp.sample_rate;
    cfg.n_mels = hp.num_mels;
    cfg.n_fft = hp.n_fft;
    cfg.win_length = hp.win_length;
    cfg.hop_length = hp.hop_length;
    cfg.pre_emphasis = hp.pre_emphasis;
    cfg.f_min = hp.f_min;
    cfg.f_max = hp.f_max;
    cfg.pad_mode = hp.pad_mode;
    cfg.normalize = hp.normalize;
    cfg.window = "hann_symmetric";
    cfg.global_log_mel_max = 1.5f;
    cfg.log_clamp_min = 0.0f;
    cfg.top_db = 0.0f;
    cfg.ceil_frames = false;
    st = audio_llm::read_frontend_tables(g, ctx, kLogName, cfg);
    if (st == TALVO_STATUS_OK) st = audio_llm::build_frontend(cfg, kLogName, model->frontend);
    if (st != TALVO_STATUS_OK) return st;

    // Tensor data is read through a second handle on the file. meta_ctx, owned by the model, holds
    // the tensor metadata that build_weights binds against.
    const GgufHandle file = reopen_for_tensor_data(ctx->path, kLogName, &model->meta_ctx);
    if (file == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    st = build_weights(model->meta_ctx, hp, model->weights);
    if (st != TALVO_STATUS_OK) return st;
    st = place_weights(ctx, file.get(), params, kLogName, model->meta_ctx, model->backends,
                       model->weights_buffer, model->backend_name);
    if (st != TALVO_STATUS_OK) return st;
    // The transform order is fixed: fold, then F16 conv promotion, then BF16 linear promotion,
    // then gate/up packing, each seeing the tensors left by the one before.
    st = fold_batch_norm(*model);
    if (st == TALVO_STATUS_OK) st = promote_conv_weights(*model);
    if (st == TALVO_STATUS_OK) st = promote_linear_weights(*model);
    if (st != TALVO_STATUS_OK) return st;

    st = audio_llm::pack_decoder_gate_up(*model, kLogName);
    if (st != TALVO_STATUS_OK) return st;
    model->load_us = ggml_time_us() - t0;
    *out = model.release();
    return TALVO_STATUS_OK;
}

talvo_status init_context(talvo_model* model, const talvo_session_params* params,
                          talvo_session** out) {
    // Session setup is shared with the audio_llm helper. kInitialKv sizes the first KV cache, and
    // the message is printed with the head and layer counts if allocation fails.
    return audio_llm::init_session<CanaryQwenModel, CanaryQwenSession>(
        model, params, out, &kArchDescriptor, kInitialKv, false,
        "canary_qwen init_context: KV cache allocation failed (n_ctx=2048, %d kv-heads "
        "x %d head-dim x %d layers) — out of memory.");
}

// The family's table entry; run compares session->model->descriptor against this address to reject
// models of other families.
const ArchDescriptor kArchDescriptor =
    recognition_descriptor("canary_qwen", &load, &init_context, &run, &run_batch);

}  // namespace talvo::canary_qwen
