// sortformer graphs: the per-chunk pre-encode and inference graphs, the
// transformer blocks and head they share, and the offline forward.
#include <cmath>

#include "arch/sortformer/sortformer.h"
#include "dump.h"
#include "graph/positional.h"

namespace talvo::sortformer {
namespace {

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    // Output width is w's ne[1]; the bias is added only when given.
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
    // Normalises each column over ne[0] with epsilon 1e-5, then scales by w and shifts by b
    // elementwise.
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, 1e-5f), w), b);
}

// The chunk graphs' convolution switches: parakeet's, with the first
// subsampling convolution through im2col.
conformer::ConvFlags chunk_conv_flags(const char* device) {
    // Parakeet's flags for this device with both options off, then sub_conv0_direct cleared.
    conformer::ConvFlags f = parakeet::conv_flags(device, false, false);
    f.sub_conv0_direct = 0;
    return f;
}

ggml_tensor* head_forward(ggml_context* ctx, const SortformerCore& core, ggml_tensor* enc,
                          int64_t K, ggml_tensor** proj_out, ggml_tensor** tf_out) {
    const SortformerHparams& hp = core.hparams;
    ggml_tensor* x = linear(ctx, core.head.encoder_proj_w, core.head.encoder_proj_b, enc);
    if (proj_out != nullptr) *proj_out = x;
    for (const TransformerBlockWeights& b : core.head.blocks) {
        x = transformer_block(ctx, b, x, hp.tf_d_model, hp.tf_n_heads, K);
    }
    if (tf_out != nullptr) *tf_out = x;
    return speaker_head(ctx, core.head, x);
}

}  // namespace

void rel_pos_table(std::vector<float>& table, std::vector<float>& inv, int64_t L, int D) {
    // Degenerate sizes get zero-filled tables of the expected sizes instead of a positional_table
    // call: L = 5, D = 1 gives five zeros and an empty inv.
    if (D < 2 || L < 1) {
        table.assign(static_cast<size_t>(L > 0 ? L : 0) * static_cast<size_t>(D > 0 ? D : 0), 0.0f);
        inv.assign(static_cast<size_t>(D > 0 ? D / 2 : 0), 0.0f);
        return;
    }
    // Centre (L - 1) / 2: for L = 2K - 1 this is row K - 1, the zero offset.
    positional_table(table, inv, D, L, (L - 1) / 2);
}

ggml_tensor* transformer_block(ggml_context* ctx, const TransformerBlockWeights& w, ggml_tensor* x,
                               int64_t T, int64_t H, int64_t K) {
    const int64_t hd = T / H;
    // Both q and k are scaled by hd^-1/4, so their product carries 1/sqrt(hd): hd = 64 gives s ≈
    // 0.354 and a score factor of 1/8.
    const float s = 1.0f / std::sqrt(std::sqrt(static_cast<float>(hd)));
    // Splits T into H heads of width hd and moves heads outermost so mul_mat batches over them;
    // ggml_cont is needed because permute only returns a view.
    const auto heads = [&](ggml_tensor* t) {
        t = ggml_reshape_3d(ctx, t, hd, H, K);
        return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));  // [hd, K, H]
    };
    ggml_tensor* q = ggml_scale(ctx, heads(linear(ctx, w.q_w, w.q_b, x)), s);
    ggml_tensor* k = ggml_scale(ctx, heads(linear(ctx, w.k_w, w.k_b, x)), s);
    ggml_tensor* v = heads(linear(ctx, w.v_w, w.v_b, x));
    // Softmax runs over ne[0], the keys, for each query; there is no mask, so every frame attends
    // to all K frames.
    ggml_tensor* scores = ggml_soft_max(ctx, ggml_mul_mat(ctx, k, q));   // [K keys, K queries, H]
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [K, hd, H]
    ggml_tensor* c = ggml_mul_mat(ctx, vt, scores);                      // [hd, K, H]
    // Heads are moved back next to hd so the reshape concatenates the per-head outputs of each
    // frame into T values.
    c = ggml_cont(ctx, ggml_permute(ctx, c, 0, 2, 1, 3));                // [hd, H, K]
    c = ggml_reshape_2d(ctx, c, T, K);
    ggml_tensor* a = linear(ctx, w.out_w, w.out_b, c);
    // Post-norm layout: the residual is added, then normalised, after attention and again after
    // the feed-forward.
    ggml_tensor* x1 = layer_norm(ctx, ggml_add(ctx, a, x), w.norm_1_w, w.norm_1_b);
    ggml_tensor* f = ggml_relu(ctx, linear(ctx, w.ff_in_w, w.ff_in_b, x1));
    f = linear(ctx, w.ff_out_w, w.ff_out_b, f);
    return layer_norm(ctx, ggml_add(ctx, f, x1), w.norm_2_w, w.norm_2_b);
}

ggml_tensor* speaker_head(ggml_context* ctx, const HeadWeights& h, ggml_tensor* x) {
    // ReLU on the transformer output, a ReLU-activated fc1, then a sigmoid gives each speaker an
    // independent probability in (0, 1).
    x = ggml_relu(ctx, x);
    x = ggml_relu(ctx, linear(ctx, h.fc1_w, h.fc1_b, x));
    return ggml_sigmoid(ctx, linear(ctx, h.single_spk_head_w, h.single_spk_head_b, x));
}

PreEncodeGraph build_pre_encode_graph(ggml_context* ctx, const SortformerCore& core, int frames,
                                      const char* device) {
    PreEncodeGraph g;
    // Every early return leaves null fields, which is how failure is signalled.
    if (ctx == nullptr || frames < 1) return g;
    // Frames vary fastest and mel bands second.
    ggml_tensor* mel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, frames, core.encoder.num_mels, 1, 1);
    ggml_set_name(mel, "chunk.mel.in");
    ggml_set_input(mel);
    ggml_tensor* out =
        conformer::pre_encode(ctx, parakeet::pre_encode_weights(core.weights), mel,
                              chunk_conv_flags(device), "chunk.pre_encode", kLogName, nullptr);
    if (out == nullptr) return g;
    // Keeps the first two dimensions of the pre-encode output and makes them contiguous.
    out = ggml_cont(ctx, ggml_reshape_2d(ctx, out, out->ne[0], out->ne[1]));
    ggml_set_output(out);
    g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    if (g.graph == nullptr) return g;
    ggml_build_forward_expand(g.graph, out);
    // Inputs and outputs are recorded only after the graph exists, so a partial build exposes none
    // of them.
    g.mel_in = mel;
    g.out = out;
    return g;
}

InferGraph build_infer_graph(ggml_context* ctx, const SortformerCore& core, int64_t K,
                             const char* device) {
    InferGraph g;
    if (ctx == nullptr || K < 1) return g;
    const parakeet::Hparams& hp = core.encoder;
    const int64_t D = hp.d_model;
    ggml_tensor* in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, K);
    ggml_set_name(in, "stream.concat.in");
    ggml_set_input(in);
    // Relative offsets span -(K-1)..K-1, hence 2K - 1 rows: K = 188 gives 375, matching
    // rel_pos_table's centre.
    ggml_tensor* pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, 2 * K - 1);
    ggml_set_name(pos, "stream.pos_emb.in");
    ggml_set_input(pos);

    conformer::LayerContext lc;
    lc.d_model = hp.d_model;
    lc.n_head = hp.n_heads;
    lc.kernel_size = hp.conv_kernel;
    lc.flash_kv_type = 0;
    lc.flash = parakeet::encoder_flash() ? 1 : 0;
    lc.conv = chunk_conv_flags(device);
    // These -1 context values are the ones fill_encoder_geometry gives the offline encoder.
    lc.att_left = -1;
    lc.att_right = -1;
    lc.conv_left = -1;
    lc.conv_right = -1;
    lc.conv_norm = 0;
    // The input is scaled by sqrt(D) before the layers: D = 512 gives about 22.6.
    ggml_tensor* x = ggml_scale(ctx, in, std::sqrt(static_cast<float>(D)));
    for (const parakeet::LayerTensors& l : core.weights.layers) {
        x = conformer::build_layer(ctx, x, pos, parakeet::layer_weights(l), lc);
        // A failed layer returns the graph with all fields null.
        if (x == nullptr) return g;
    }
    x = ggml_reshape_2d(ctx, x, D, K);
    ggml_tensor* probs = head_forward(ctx, core, x, K, nullptr, nullptr);
    ggml_set_name(probs, "stream.probs");
    ggml_set_output(probs);
    g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    if (g.graph == nullptr) return g;
    ggml_build_forward_expand(g.graph, probs);
    g.concat_in = in;
    g.pos_in = pos;
    g.probs = probs;
    return g;
}

OfflineGraph build_offline_graph(ggml_context* ctx, const SortformerCore& core, int mel_frames,
                                 const char* device) {
    OfflineGraph g;
    if (ctx == nullptr) return g;
    // The head is appended to the parakeet encoder graph, so one compute yields the encoder output
    // and the probabilities.
    g.encoder = parakeet::build_encoder_graph(ctx, core.weights, core.encoder, mel_frames, 0,
                                              device, nullptr, 1, 0);
    if (g.encoder.graph == nullptr || g.encoder.out == nullptr) return g;
    ggml_tensor* enc = g.encoder.out;
    // E, the encoder's output frame count, is the K for the transformer blocks.
    const int64_t E = enc->ne[1];
    enc = ggml_reshape_2d(ctx, enc, enc->ne[0], E);
    g.probs = head_forward(ctx, core, enc, E, &g.proj, &g.transformer);
    ggml_set_name(g.proj, "enc.encoder_proj.out");
    ggml_set_name(g.transformer, "enc.transformer.out");
    ggml_set_name(g.probs, "diar.preds_offline");
    // Named and marked so offline_forward can dump these intermediates after compute.
    mark_dump_output(g.proj);
    mark_dump_output(g.transformer);
    mark_dump_output(g.probs);
    ggml_set_output(g.probs);
    ggml_build_forward_expand(g.encoder.graph, g.probs);
    return g;
}

}  // namespace talvo::sortformer
