// moonshine_streaming model loading: keys and their validation, the tensor
// catalogue, capabilities and the load sequence.
#include "arch/moonshine_streaming/model.h"

#include <climits>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>

#include "arch/moonshine_streaming/run.h"
#include "arch/moonshine_streaming/stream.h"
#include "env.h"
#include "gguf.h"
#include "gguf_read.h"
#include "log.h"
#include "token_ids.h"
#include "weights.h"

namespace talvo::moonshine_streaming {
namespace {

// Problems with the file's keys, values or tensors all report this one status, so only the logged
// message tells them apart.
constexpr talvo_status kBad = TALVO_STATUS_GGUF_LOAD_ERROR;

// Stops at the first value below 1, so {4, 0, 8} is rejected at the 0. An empty list passes.
bool all_positive(std::initializer_list<int32_t> values) {
    for (int32_t v : values) {
        if (v < 1) return false;
    }
    return true;
}

// Checks run in a fixed order and return at the first failure with one log line. Only a set that
// passes every check comes back as OK, and read_hparams returns this result unchanged.
talvo_status validate(const Hparams& hp) {
    if (!all_positive(
            {hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_head_dim, hp.enc_ffn_dim})) {
        return log_error_status(kBad, "moonshine_streaming: encoder hparams must be positive");
    }
    // Both sides are widened to 64 bits so that n_heads * head_dim cannot overflow int32. The
    // encoder only needs d_model to be at least that attention width A, since its q, k and v
    // weights are bound as [D, A].
    if (static_cast<int64_t>(hp.enc_d_model) <
        static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim) {
        return log_error_status(kBad,
                                "moonshine_streaming: encoder d_model (%d) < n_heads (%d) * "
                                "head_dim (%d)",
                                hp.enc_d_model, hp.enc_n_heads, hp.enc_head_dim);
    }
    if (!all_positive({hp.dec_n_layers, hp.dec_d_model, hp.dec_n_heads, hp.dec_head_dim,
                       hp.dec_ffn_dim, hp.max_position_embeddings, hp.vocab_size})) {
        return log_error_status(kBad, "moonshine_streaming: decoder hparams must be positive");
    }
    // The decoder needs exact equality because every decoder attention weight is bound square as
    // [Dd, Dd], so the heads must split dd exactly.
    if (static_cast<int64_t>(hp.dec_d_model) !=
        static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim) {
        return log_error_status(kBad,
                                "moonshine_streaming: decoder d_model (%d) != n_heads (%d) * "
                                "head_dim (%d)",
                                hp.dec_d_model, hp.dec_n_heads, hp.dec_head_dim);
    }
    if (hp.enc_activation != "gelu") {
        return log_error_status(
            kBad, "moonshine_streaming: only \"gelu\" encoder activation supported (got \"%s\")",
            hp.enc_activation.c_str());
    }
    if (hp.dec_activation != "silu") {
        return log_error_status(
            kBad, "moonshine_streaming: only \"silu\" decoder activation supported (got \"%s\")",
            hp.dec_activation.c_str());
    }
    if (hp.tie_word_embeddings) {
        return log_error_status(kBad,
                                "moonshine_streaming: tie_word_embeddings=true is not supported "
                                "(reference always carries a separate proj_out.weight)");
    }
    if (hp.attention_bias) {
        return log_error_status(kBad, "moonshine_streaming: attention_bias=true is not supported");
    }
    // The check is written as a negation so that a NaN factor also fails, since both comparisons
    // with NaN are false.
    if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f)) {
        return log_error_status(kBad,
                                "moonshine_streaming: invalid partial_rotary_factor=%g (expected "
                                "(0, 1])",
                                static_cast<double>(hp.partial_rotary_factor));
    }
    if (hp.fe_type != "raw") {
        return log_error_status(
            kBad, "moonshine_streaming: unsupported frontend type \"%s\" (only \"raw\")",
            hp.fe_type.c_str());
    }
    if (hp.fe_sample_rate != 16000) {
        return log_error_status(kBad,
                                "moonshine_streaming: unsupported sample_rate=%d (only 16000 Hz)",
                                hp.fe_sample_rate);
    }
    if (hp.frame_len < 1) {
        return log_error_status(kBad, "moonshine_streaming: invalid encoder frame_len=%d",
                                hp.frame_len);
    }
    // There is one (left, right) pair per encoder layer. n_layers is already known to be positive
    // here, so the size_t product cannot wrap.
    if (hp.sliding_windows.size() != 2 * static_cast<size_t>(hp.enc_n_layers)) {
        return log_error_status(kBad,
                                "moonshine_streaming: encoder.sliding_windows length %zu != 2 * "
                                "n_layers (%d)",
                                hp.sliding_windows.size(), hp.enc_n_layers);
    }
    // read_hparams defaults this key to enc_d_model, so only an explicit, differing key fails.
    if (hp.encoder_hidden_size != hp.enc_d_model) {
        return log_error_status(kBad,
                                "moonshine_streaming: encoder_hidden_size (%d) disagrees with "
                                "encoder.d_model (%d)",
                                hp.encoder_hidden_size, hp.enc_d_model);
    }
    // All four ids default to -1 in Hparams, and a stored u32 above INT32_MAX also reads as
    // negative, so either case ends here.
    if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 ||
        hp.decoder_start_token_id < 0) {
        return log_error_status(kBad, "moonshine_streaming: special token IDs must be set");
    }
    // A left value below 1 hides a frame from itself (an empty mask row when
    // no future frame is open either).
    for (size_t il = 0; il < hp.sliding_windows.size() / 2; ++il) {
        const int32_t left = hp.sliding_windows[2 * il];
        if (left < 1) {
            return log_error_status(kBad,
                                    "moonshine_streaming: encoder.sliding_windows left value %d of "
                                    "layer %zu must be at least 1",
                                    left, il);
        }
    }
    // The streams size their buffers by these sums.
    const WindowReach reach = window_reach(hp.sliding_windows);
    // Each layer adds up to INT32_MAX - 1 frames, so the 64-bit sums can pass INT_MAX with just
    // two wide layers. For example, windows {16, 4, 16, 4} give 30 frames back and 6 ahead.
    if (reach.left_context > INT_MAX || reach.lookahead > INT_MAX) {
        return log_error_status(kBad,
                                "moonshine_streaming: encoder.sliding_windows reach (%lld frames "
                                "back, %lld ahead) exceeds %d",
                                static_cast<long long>(reach.left_context),
                                static_cast<long long>(reach.lookahead), INT_MAX);
    }
    // The start token is looked up in the embedding before anything is decoded.
    if (first_id_out_of_range(&hp.decoder_start_token_id, 1, hp.vocab_size) >= 0) {
        return log_error_status(kBad,
                                "moonshine_streaming: decoder_start_token_id (%d) is outside the "
                                "vocabulary (%d)",
                                hp.decoder_start_token_id, hp.vocab_size);
    }
    return TALVO_STATUS_OK;
}

}  // namespace

// weight_ctx is checked because load can fail before reopen_for_tensor_data sets it. The
// unique_ptr in load then destroys this partly built model. Each pointer is reset after it is
// freed.
MoonshineStreamingModel::~MoonshineStreamingModel() {
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    weight_ctx = nullptr;
    safe_buffer_free(weight_buffer);
    weight_buffer = nullptr;
    release_backends(backend);
}

// Walks the pairs; a trailing odd element is skipped by the i + 1 bound. A left value counts the
// frame itself, so the pair (3, 2) lets frame i see i-2 through i+1. That adds 2 to left_context
// and 1 to lookahead. Values of 1 or below add nothing.
WindowReach window_reach(const std::vector<int32_t>& windows) {
    WindowReach r;
    for (size_t i = 0; i + 1 < windows.size(); i += 2) {
        r.left_context += windows[i] > 1 ? windows[i] - 1 : 0;
        r.lookahead += windows[i + 1] > 1 ? windows[i + 1] - 1 : 0;
    }
    return r;
}

// Only supplies the log name. The argument order differs from read_optional_f32: here the default
// comes before the output.
talvo_status read_optional_u32(const gguf_context* g, const char* key, int32_t def, int32_t& out) {
    return read_optional_u32_kv(g, key, kLogName, def, out);
}

// The output comes before the default here, the reverse of read_optional_u32.
talvo_status read_optional_f32(const gguf_context* g, const char* key, float& out, float def) {
    return read_optional_f32_kv(g, key, kLogName, def, out);
}

talvo_status read_sliding_windows(const gguf_context* g, std::vector<int32_t>& out) {
    return read_required_int_array(g, "stt.moonshine_streaming.encoder.sliding_windows", kLogName,
                                   out);
}

// A null context is rejected before any key is read, and no field of hp is changed.
talvo_status read_hparams(const gguf_context* g, Hparams& hp) {
    if (g == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    const std::string e = "stt.moonshine_streaming.encoder.",
                      d = "stt.moonshine_streaming.decoder.", m = "stt.moonshine_streaming.";
    // Joins a prefix and a key tail, so k(e, "n_layers") names the encoder's layer count.
    auto k = [](const std::string& a, const char* b) { return a + b; };
    // The || chain stops at the first read that returns a nonzero status, and the fields after it
    // keep their earlier values. Because || evaluates left to right, the defaults hp.enc_n_heads,
    // hp.dec_n_heads and hp.enc_d_model are already read by the time the n_kv_heads and
    // encoder_hidden_size calls use them.
    if (gguf_require_int(g, k(e, "n_layers").c_str(), kLogName, hp.enc_n_layers) ||
        gguf_require_int(g, k(e, "d_model").c_str(), kLogName, hp.enc_d_model) ||
        gguf_require_int(g, k(e, "n_heads").c_str(), kLogName, hp.enc_n_heads) ||
        read_optional_u32(g, k(e, "n_kv_heads").c_str(), hp.enc_n_heads, hp.enc_n_kv_heads) ||
        gguf_require_int(g, k(e, "head_dim").c_str(), kLogName, hp.enc_head_dim) ||
        gguf_require_int(g, k(e, "ffn_dim").c_str(), kLogName, hp.enc_ffn_dim) ||
        gguf_require_str(g, k(e, "activation").c_str(), kLogName, hp.enc_activation) ||
        gguf_require_f32(g, k(e, "frame_ms").c_str(), kLogName, hp.frame_ms) ||
        gguf_require_int(g, k(e, "frame_len").c_str(), kLogName, hp.frame_len) ||
        read_sliding_windows(g, hp.sliding_windows) ||
        gguf_require_int(g, k(d, "n_layers").c_str(), kLogName, hp.dec_n_layers) ||
        gguf_require_int(g, k(d, "d_model").c_str(), kLogName, hp.dec_d_model) ||
        gguf_require_int(g, k(d, "n_heads").c_str(), kLogName, hp.dec_n_heads) ||
        read_optional_u32(g, k(d, "n_kv_heads").c_str(), hp.dec_n_heads, hp.dec_n_kv_heads) ||
        gguf_require_int(g, k(d, "head_dim").c_str(), kLogName, hp.dec_head_dim) ||
        gguf_require_int(g, k(d, "ffn_dim").c_str(), kLogName, hp.dec_ffn_dim) ||
        gguf_require_str(g, k(d, "activation").c_str(), kLogName, hp.dec_activation) ||
        gguf_require_int(g, k(d, "vocab_size").c_str(), kLogName, hp.vocab_size) ||
        gguf_require_int(g, k(d, "max_position_embeddings").c_str(), kLogName,
                         hp.max_position_embeddings) ||
        gguf_optional_flag(g, k(d, "tie_word_embeddings").c_str(), kLogName, false,
                           hp.tie_word_embeddings) ||
        gguf_require_int(g, k(m, "bos_token_id").c_str(), kLogName, hp.bos_token_id) ||
        gguf_require_int(g, k(m, "eos_token_id").c_str(), kLogName, hp.eos_token_id) ||
        gguf_require_int(g, k(m, "pad_token_id").c_str(), kLogName, hp.pad_token_id) ||
        gguf_require_int(g, k(m, "decoder_start_token_id").c_str(), kLogName,
                         hp.decoder_start_token_id) ||
        read_optional_f32(g, k(m, "partial_rotary_factor").c_str(), hp.partial_rotary_factor,
                          0.8f) ||
        read_optional_f32(g, k(m, "rope_theta").c_str(), hp.rope_theta, 10000.0f) ||
        gguf_optional_flag(g, k(m, "attention_bias").c_str(), kLogName, false, hp.attention_bias) ||
        read_optional_u32(g, k(m, "pad_head_dim_to_multiple_of").c_str(), 0,
                          hp.pad_head_dim_to_multiple_of) ||
        read_optional_f32(g, k(m, "cmvn_eps").c_str(), hp.cmvn_eps, 1e-6f) ||
        read_optional_u32(g, k(m, "encoder_hidden_size").c_str(), hp.enc_d_model,
                          hp.encoder_hidden_size) ||
        gguf_optional_flag(g, k(m, "adapter_has_proj").c_str(), kLogName, false,
                           hp.adapter_has_proj) ||
        gguf_require_str(g, "stt.frontend.type", kLogName, hp.fe_type) ||
        gguf_require_int(g, "stt.frontend.sample_rate", kLogName, hp.fe_sample_rate) ||
        gguf_optional_flag(g, "stt.capability.lang_detect", kLogName, false, hp.cap_lang_detect) ||
        gguf_optional_flag(g, "stt.capability.translate", kLogName, false, hp.cap_translate) ||
        gguf_optional_flag(g, "stt.capability.timestamps", kLogName, false, hp.cap_timestamps) ||
        gguf_optional_flag(g, "stt.capability.streaming", kLogName, true, hp.cap_streaming)) {
        // Whatever status the failing reader gave is replaced by kBad.
        return kBad;
    }
    // Validation runs only after every key has been read, because checks such as
    // encoder_hidden_size compare fields read far apart.
    return validate(hp);
}

// Shapes are in ggml order, innermost first, and A is the encoder attention width n_heads *
// head_dim. b records any failure in b.ok, which is tested after each group, so a missing or
// misshapen tensor ends the load at the end of its group.
talvo_status bind_weights(ggml_context* weight_ctx, const Hparams& hp, Weights& w) {
    if (weight_ctx == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    const int64_t D = hp.enc_d_model, Dd = hp.dec_d_model, F = hp.enc_ffn_dim, Fd = hp.dec_ffn_dim,
                  V = hp.vocab_size, P = hp.max_position_embeddings, L = hp.frame_len,
                  A = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim;
    constexpr TensorTypes S = TensorTypes::f32, C = TensorTypes::f32_f16,
                          M = TensorTypes::any_matrix;
    TensorBinder b{weight_ctx, kLogName};
    b(w.comp_log_k, "enc.embedder.comp.log_k", S, {1});
    b(w.linear_w, "enc.embedder.linear.weight", M, {L, D});
    // The first convolution has kernel width 5 and maps D channels to 2D. The second maps 2D back
    // to D.
    b(w.conv1_w, "enc.embedder.conv1.weight", C, {5, D, 2 * D});
    b(w.conv1_b, "enc.embedder.conv1.bias", S, {2 * D});
    b(w.conv2_w, "enc.embedder.conv2.weight", C, {5, 2 * D, D});
    b(w.conv2_b, "enc.embedder.conv2.bias", S, {D});
    b(w.enc_final_norm, "enc.final_norm.weight", S, {D});
    if (!b.ok) return kBad;

    // Layers are appended as they bind, so a file cannot make the list large
    // without holding the tensors for it.
    w.enc_layers.clear();
    // The lambda returns the same buffer on every call, so each name must be used by b before nm
    // is called again. Names longer than 127 characters are cut by snprintf.
    char name[128];
    auto nm = [&name](const char* prefix, int il, const char* tail) -> const char* {
        std::snprintf(name, sizeof name, "%s.%d.%s", prefix, il, tail);
        return name;
    };
    // A layer is appended only after all ten of its tensors have bound.
    for (int il = 0; il < hp.enc_n_layers; ++il) {
        EncoderLayerWeights l;
        b(l.norm_attn, nm("enc.blocks", il, "norm_attn.weight"), S, {D});
        b(l.q, nm("enc.blocks", il, "attn.q.weight"), M, {D, A});
        b(l.k, nm("enc.blocks", il, "attn.k.weight"), M, {D, A});
        b(l.v, nm("enc.blocks", il, "attn.v.weight"), M, {D, A});
        b(l.out, nm("enc.blocks", il, "attn.out.weight"), M, {A, D});
        b(l.norm_ffn, nm("enc.blocks", il, "norm_ffn.weight"), S, {D});
        b(l.fc1_w, nm("enc.blocks", il, "ffn.fc1.weight"), M, {D, F});
        b(l.fc1_b, nm("enc.blocks", il, "ffn.fc1.bias"), S, {F});
        b(l.fc2_w, nm("enc.blocks", il, "ffn.fc2.weight"), M, {F, D});
        b(l.fc2_b, nm("enc.blocks", il, "ffn.fc2.bias"), S, {D});
        if (!b.ok) return kBad;
        w.enc_layers.push_back(l);
    }

    b(w.adapter_pos_emb, "adapter.pos_emb.weight", M, {D, P});
    // The pointer is cleared first so that a reused Weights keeps no projection when the flag is
    // off.
    w.adapter_proj = nullptr;
    if (hp.adapter_has_proj) b(w.adapter_proj, "adapter.proj.weight", M, {D, Dd});
    b(w.token_embd, "dec.token_embd.weight", M, {Dd, V});
    b(w.dec_final_norm, "dec.final_norm.weight", S, {Dd});
    // The head is bound as its own tensor, because validate rejects tied embeddings.
    b(w.lm_head, "dec.lm_head.weight", M, {Dd, V});
    if (!b.ok) return kBad;

    w.dec_layers.clear();
    for (int il = 0; il < hp.dec_n_layers; ++il) {
        DecoderLayerWeights l;
        b(l.norm_self, nm("dec.blocks", il, "norm_self.weight"), S, {Dd});
        b(l.self_q, nm("dec.blocks", il, "self_attn.q.weight"), M, {Dd, Dd});
        b(l.self_k, nm("dec.blocks", il, "self_attn.k.weight"), M, {Dd, Dd});
        b(l.self_v, nm("dec.blocks", il, "self_attn.v.weight"), M, {Dd, Dd});
        b(l.self_out, nm("dec.blocks", il, "self_attn.out.weight"), M, {Dd, Dd});
        b(l.norm_cross, nm("dec.blocks", il, "norm_cross.weight"), S, {Dd});
        b(l.cross_q, nm("dec.blocks", il, "cross_attn.q.weight"), M, {Dd, Dd});
        b(l.cross_k, nm("dec.blocks", il, "cross_attn.k.weight"), M, {Dd, Dd});
        b(l.cross_v, nm("dec.blocks", il, "cross_attn.v.weight"), M, {Dd, Dd});
        b(l.cross_out, nm("dec.blocks", il, "cross_attn.out.weight"), M, {Dd, Dd});
        b(l.norm_ffn, nm("dec.blocks", il, "norm_ffn.weight"), S, {Dd});
        // fc1 yields 2 * Fd values per position while fc2 reads Fd, so the decoder feed-forward
        // halves the width between them.
        b(l.fc1_w, nm("dec.blocks", il, "ffn.fc1.weight"), M, {Dd, 2 * Fd});
        b(l.fc1_b, nm("dec.blocks", il, "ffn.fc1.bias"), S, {2 * Fd});
        b(l.fc2_w, nm("dec.blocks", il, "ffn.fc2.weight"), M, {Fd, Dd});
        b(l.fc2_b, nm("dec.blocks", il, "ffn.fc2.bias"), S, {Dd});
        if (!b.ok) return kBad;
        w.dec_layers.push_back(l);
    }
    return TALVO_STATUS_OK;
}

// Called by load before the file's metadata or hparams are read.
void set_capability_defaults(MoonshineStreamingModel& model) {
    model.capabilities.sample_rate = 16000;
    model.capabilities.translate = 0;
    model.capabilities.streaming = 1;
    model.capabilities.timestamps = 0;
    model.capabilities.features |= 0x08;
}

talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params,
                  talvo_model** out) {
    // The out pointer is written only on success, as the last step.
    if (ctx == nullptr || out == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    const int64_t t0 = ggml_time_us();
    // Every early return below destroys this partly built model through the unique_ptr.
    auto model = std::make_unique<MoonshineStreamingModel>();
    model->descriptor = &kArchDescriptor;
    model->variant = ctx->variant.empty() ? "moonshine-streaming" : ctx->variant;
    model->backend_name.clear();
    const gguf_context* g = ctx->gguf;
    if (g == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;

    set_capability_defaults(*model);
    set_model_languages(model.get(), {});
    talvo_status st = read_model_metadata(g, kLogName, *model);
    if (st != TALVO_STATUS_OK) return st;
    st = model->tok.load_gguf(g);
    if (st != TALVO_STATUS_OK) return st;
    st = read_hparams(g, model->hparams);
    if (st != TALVO_STATUS_OK) return st;
    const Hparams& hp = model->hparams;
    // Each position embedding counts as 250 ms of audio, so 4096 positions give 1,024,000 ms.
    model->capabilities.max_audio_ms = hp.max_position_embeddings >= 1
                                           ? static_cast<int64_t>(hp.max_position_embeddings) * 250
                                           : 0;

    // A second handle onto the same path supplies the tensor data. It fills weight_ctx with the
    // tensor metadata that bind_weights looks up, and must come before binding.
    const GgufHandle second = reopen_for_tensor_data(ctx->path, kLogName, &model->weight_ctx);
    if (!second) return kBad;
    st = bind_weights(model->weight_ctx, hp, model->weights);
    if (st != TALVO_STATUS_OK) return st;
    // Placement comes after binding, so the tensors are only moved onto a backend once the full
    // catalogue has matched.
    st = place_weights(ctx, second.get(), params, kLogName, model->weight_ctx, model->backend,
                       model->weight_buffer, model->backend_name);
    if (st != TALVO_STATUS_OK) return st;

    // The load time covers the whole sequence, from before reading metadata to after placing the
    // weights.
    model->load_us = ggml_time_us() - t0;
    *out = model.release();
    return TALVO_STATUS_OK;
}

talvo_status init_context(talvo_model* model, const talvo_session_params* params,
                          talvo_session** out) {
    // The template argument makes the generic initialiser create a MoonshineStreamingSession,
    // which makes the cast below valid.
    const talvo_status st =
        init_recognition_session<MoonshineStreamingSession>(&kArchDescriptor, model, params, out);
    if (st != TALVO_STATUS_OK) return st;
    auto& s = static_cast<MoonshineStreamingSession&>(**out);
    // Both flash flags start true before use_flash_attn, which gets both by pointer, is given its
    // chance to change them.
    s.kv.n_seq = 1;
    s.flash_enc = true;
    s.flash_dec = true;
    use_flash_attn(&s.flash_enc, &s.flash_dec);
    return TALVO_STATUS_OK;
}

// Releases the cache that the session's graphs write into.
MoonshineStreamingSession::~MoonshineStreamingSession() { encdec::kv_cache_free(kv); }

bool accepts_ext_kind(const talvo_model* model, int slot, uint32_t kind) {
    // Rejects models of other families, even when the slot and kind match.
    if (model == nullptr || model->descriptor != &kArchDescriptor) return false;
    return slot == TALVO_EXT_SLOT_STREAM && kind == TALVO_EXT_MOONSHINE_STREAMING_STREAM;
}

// The entries are, in order: the name, load, session setup, run, batch run, the five stream entry
// points, the extension check, and four empty slots.
const ArchDescriptor kArchDescriptor = {
    "moonshine_streaming", &load,         &init_context, &run,           &run_batch,
    &stream_check,         &stream_begin, &stream_feed,  &stream_finish, &stream_reset,
    &accepts_ext_kind,     nullptr,       nullptr,       nullptr,        nullptr,
};

}  // namespace talvo::moonshine_streaming
