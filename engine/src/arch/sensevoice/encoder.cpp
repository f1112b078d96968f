// sensevoice encoder graph: four prefix frames in front of the features, the
// SANM layers, and the CTC head's log-probabilities.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "arch/sensevoice/sensevoice.h"
#include "dump.h"
#include "graph/compute.h"
#include "graph/ops.h"
#include "graph/sanm_encoder.h"
#include "log.h"

namespace talvo::sensevoice {
namespace {

// Builds a ggml graph from features to CTC log-probabilities. Four prefix rows, one per index
// input (language, the event/emotion pair, text normalisation), are looked up in the embedding
// table and put in front of the features. The sequence is scaled by sqrt(d_model), the positional
// input is added, and it runs through the first SANM layer, the encoder stack and its norm, the tp
// stack and its norm, then the CTC projection, softmax and log. After allocation, callers must
// fill the features, index, positional and, when batched, mask inputs. language_token and
// textnorm_token pick the index values, and graph_size sizes the node budget.
constexpr size_t kNodesPerLayer = 96;  // a SANM layer builds about 50

ggml_tensor* input(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

ggml_tensor* named_dump(ggml_tensor* t, const char* name) {
    if (t == nullptr) return nullptr;
    ggml_set_name(t, name);
    return mark_dump_output(t);
}

}  // namespace

// Allows 96 nodes per layer over n_blocks + tp_blocks, plus 256, and never less than
// kDefaultGraphSize. Example: 70 layers gives 70*96+256 = 6976.
size_t graph_size(const Hparams& hp) {
    const size_t layers = static_cast<size_t>(std::max(hp.n_blocks, 0)) +
                          static_cast<size_t>(std::max(hp.tp_blocks, 0));
    return std::max(kDefaultGraphSize, layers * kNodesPerLayer + 256);
}

int32_t language_token(const Hparams& hp, const char* language) {
    // Null and any code not in the table, including "auto", map to lang_auto. "nospeech" is
    // accepted alongside the five language codes.
    if (language == nullptr) return hp.lang_auto;
    struct Entry {
        const char* code;
        int32_t id;
    };
    const Entry table[] = {{"zh", hp.lang_zh}, {"en", hp.lang_en}, {"yue", hp.lang_yue},
                           {"ja", hp.lang_ja}, {"ko", hp.lang_ko}, {"nospeech", hp.lang_nospeech}};
    for (const Entry& e : table) {
        if (std::strcmp(language, e.code) == 0) return e.id;
    }
    return hp.lang_auto;
}

int32_t textnorm_token(const Hparams& hp, const talvo_run_params* params) {
    // itn equal to 1 selects woitn. Every other value, including null params, selects withitn.
    return params != nullptr && params->itn == 1 ? hp.woitn : hp.withitn;
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t T,
                                 int32_t B, bool masks) {
    EncoderGraph g;
    // Returns a graph with null members, which callers detect through g.graph or g.log_probs_out.
    if (ctx == nullptr || T < 1 || B < 1) {
        log_printf(TALVO_LOG_ERROR,
                   "sensevoice encoder: invalid arg (ctx=%p, n_lfr_frames=%d, n_batch=%d)",
                   static_cast<void*>(ctx), T, B);
        return g;
    }
    const int64_t D = hp.d_input;
    const int64_t Tp = static_cast<int64_t>(T) + kPrefixFrames;

    sanm::Options opt;
    opt.n_head = hp.n_heads;
    opt.n_att = hp.d_model;
    opt.fsmn_kernel = static_cast<uint32_t>(hp.kernel_size);
    // Flash attention is the default. A masked batch turns it off and passes the padding masks,
    // with shapes Tp x 1 x 1 x B for attention and 1 x Tp x B for the FSMN convolution.
    opt.flash = 1;
    if (B > 1 && masks) {
        g.attn_mask =
            input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, Tp, 1, 1, B), "batch.attn_pad_mask");
        g.conv_mask =
            input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, Tp, B), "batch.conv_pad_mask");
        opt.attn_mask = g.attn_mask;
        opt.fsmn_mask = g.conv_mask;
        opt.flash = 0;
    }

    g.features_in = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, T, B), "frontend.in");
    // Renamed so dumps of the features use the frontend stage's name instead of "frontend.in".
    ggml_set_name(g.features_in, "frontend.fbank.lfr.cmvn.out");
    g.features = mark_dump_output(g.features_in);
    g.lid_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "prefix.lid_idx");
    // Two ids here, so the prefix has 1 + 2 + 1 = kPrefixFrames rows: language, event/emotion,
    // then text normalisation.
    g.event_emo_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2), "prefix.event_emo_idx");
    g.textnorm_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "prefix.textnorm_idx");
    g.pe_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, Tp), "pe.in");

    g.lid_emb = named_dump(ggml_get_rows(ctx, w.embed, g.lid_idx), "enc.prefix.lid_emb");
    g.event_emo_emb =
        named_dump(ggml_get_rows(ctx, w.embed, g.event_emo_idx), "enc.prefix.event_emo_emb");
    g.textnorm_emb =
        named_dump(ggml_get_rows(ctx, w.embed, g.textnorm_idx), "enc.prefix.textnorm_emb");

    ggml_tensor* seq = nullptr;
    // Both branches give the order language, event/emotion, text normalisation, features. The
    // batched branch builds one [D, 4] prefix and repeats it over B.
    if (B == 1) {
        ggml_tensor* feats = ggml_reshape_2d(ctx, g.features_in, D, T);
        ggml_tensor* tail = ggml_concat(ctx, g.textnorm_emb, feats, 1);
        ggml_tensor* head = ggml_concat(ctx, g.lid_emb, g.event_emo_emb, 1);
        seq = ggml_reshape_3d(ctx, ggml_concat(ctx, head, tail, 1), D, Tp, 1);
    } else {
        ggml_tensor* prefix = ggml_concat(ctx, ggml_concat(ctx, g.lid_emb, g.event_emo_emb, 1),
                                          g.textnorm_emb, 1);  // [D, 4]
        prefix = ggml_repeat_4d(ctx, prefix, D, kPrefixFrames, B, 1);
        seq = ggml_concat(ctx, prefix, g.features_in, 1);
    }
    g.with_prefix = named_dump(seq, "enc.input.with_prefix");

    ggml_tensor* x = ggml_scale(ctx, g.with_prefix, std::sqrt(static_cast<float>(hp.d_model)));
    g.embed_out = named_dump(ggml_add(ctx, x, g.pe_in), "enc.embed.out");

    x = sanm::first_encoder_layer(ctx, g.embed_out, w.first, opt);
    if (x == nullptr) return g;
    g.encoders0_out = named_dump(x, "enc.encoders0.0.out");

    const size_t n_enc = w.encoders.size();
    // The middle tap is layer n/2, so with 49 layers it is layer 24.
    x = sanm::layer_stack(ctx, x, w.encoders, opt, "enc.encoders", n_enc > 0 ? (n_enc) / 2 : 0,
                          &g.encoders_first, &g.encoders_mid, &g.encoders_last);
    if (x == nullptr) return g;
    x = sanm::layer_norm(ctx, x, w.after_norm_w, w.after_norm_b);
    g.after_norm = named_dump(x, "enc.after_norm.out");

    x = sanm::layer_stack(ctx, x, w.tp_encoders, opt, "enc.tp_encoders", w.tp_encoders.size() / 2,
                          &g.tp_first, &g.tp_mid, &g.tp_last);
    if (x == nullptr) return g;
    x = sanm::layer_norm(ctx, x, w.tp_norm_w, w.tp_norm_b);
    g.tp_norm = named_dump(x, "enc.tp_norm.out");

    ggml_tensor* logits = f32_if_f16(ggml_mul_mat(ctx, w.ctc_w, x), w.ctc_w);
    g.logits = named_dump(ggml_add(ctx, logits, w.ctc_b), "ctc.logits.raw");
    // The softmax runs over the vocabulary dimension of each frame before the log. decode_ctc
    // takes its argmax per frame.
    g.log_probs = ggml_log(ctx, ggml_soft_max(ctx, g.logits));
    ggml_set_name(g.log_probs, "ctc.log_probs");
    ggml_set_output(g.log_probs);

    // The custom size comes from graph_size, and false means no gradient storage is allocated.
    g.graph = ggml_new_graph_custom(ctx, graph_size(hp), false);
    if (g.graph == nullptr) {
        log_printf(TALVO_LOG_ERROR, "sensevoice encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.log_probs);
    g.log_probs_out = g.log_probs;
    return g;
}

}  // namespace talvo::sensevoice
