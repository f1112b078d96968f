// parakeet encoder graph builders.
#include "arch/parakeet/encoder.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "dump.h"
#include "env.h"
#include "graph/ops.h"
#include "log.h"

namespace talvo::parakeet {
namespace {

// Node capacity passed to ggml_new_graph_custom. The full and streaming encoder graphs use the
// larger value and the VAD graph the smaller one.
constexpr int kGraphNodes = 8192;
constexpr int kVadGraphNodes = 1024;

// Creates a 4-D tensor that the caller fills before compute, and passes a null from the allocation
// through to the caller.
ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t n0, int64_t n1, int64_t n2,
                   int64_t n3, const char* name) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, type, n0, n1, n2, n3);
    if (t == nullptr) return nullptr;
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// A graph result that the caller reads back (cache write-back targets).
ggml_tensor* output(ggml_context* ctx, int64_t n0, int64_t n1, const char* name) {
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n0, n1);
    if (t == nullptr) return nullptr;
    ggml_set_name(t, name);
    ggml_set_output(t);
    return t;
}

// Bias tensors are optional, and a null bias leaves x unchanged.
ggml_tensor* add_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b) {
    return b != nullptr ? ggml_add(ctx, x, b) : x;
}

// Fills only the fields both encoder builders share. Each builder then sets the attention context,
// masks, caches and graph itself.
conformer::LayerContext base_layer_context(const Hparams& hp, int32_t flash_kv_type,
                                           const conformer::ConvFlags& flags) {
    conformer::LayerContext lc;
    lc.d_model = hp.d_model;
    lc.n_head = hp.n_heads;
    lc.kernel_size = hp.conv_kernel;
    lc.flash_kv_type = flash_kv_type;
    lc.flash = encoder_flash() ? 1 : 0;
    lc.conv = flags;
    lc.conv_left = hp.conv_context_left;
    lc.conv_right = hp.conv_context_right;
    lc.conv_norm = hp.conv_norm_type == CONV_NORM_LAYER ? 1 : 0;
    return lc;
}

// Prompt head over x [D, T, B]: relu(W0 [x; one_hot] + b0) -> W2 . + b2.
ggml_tensor* prompt_head(ggml_context* ctx, const Weights& w, ggml_tensor* x,
                         ggml_tensor* one_hot) {
    // Concatenating along dimension 0 widens each frame from D to D + num_prompts features before
    // the first projection.
    ggml_tensor* cat = ggml_concat(ctx, x, one_hot, 0);
    ggml_tensor* h = add_bias(ctx, ggml_mul_mat(ctx, w.prompt_w0, cat), w.prompt_b0);
    h = ggml_relu(ctx, h);
    return add_bias(ctx, ggml_mul_mat(ctx, w.prompt_w2, h), w.prompt_b2);
}

// A one-layer residual MLP branch: W3 relu(W0 x + b0) + b3.
ggml_tensor* kernel_branch(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w0, ggml_tensor* b0,
                           ggml_tensor* w3, ggml_tensor* b3) {
    ggml_tensor* h = ggml_relu(ctx, add_bias(ctx, ggml_mul_mat(ctx, w0, x), b0));
    return add_bias(ctx, ggml_mul_mat(ctx, w3, h), b3);
}

}  // namespace

// Picks the convolution variants for a device. Direct depthwise convolution is on by default for
// the layers, but for the subsampling stage it defaults to off when the device name contains
// Metal. Either default can be overridden by the same pair of environment switches. The extent
// flag turns on both the subsampling extent masks and the F32 im2col path.
conformer::ConvFlags conv_flags(const char* device, bool causal, bool extent) {
    conformer::ConvFlags f;
    f.pw_matmul = use_direct_pw_conv(device) ? 1 : 0;
    f.sub_conv0_direct = 1;
    f.dw_direct = env_switch("TALVO_CONV_DIRECT_DW", "TALVO_CONV_NO_DIRECT_DW", true) ? 1 : 0;
    const bool metal = device != nullptr && (std::strstr(device, "Metal") != nullptr ||
                                             std::strstr(device, "metal") != nullptr);
    f.sub_dw_direct = env_switch("TALVO_CONV_DIRECT_DW", "TALVO_CONV_NO_DIRECT_DW", !metal) ? 1 : 0;
    f.sub_causal = causal ? 1 : 0;
    f.sub_extent_masks = extent ? 1 : 0;
    f.sub_pw_f32_im2col = extent ? 1 : 0;
    return f;
}

bool encoder_flash() {
    bool flash = true;
    // Flash attention defaults to on, and use_flash_attn may overwrite the flag.
    use_flash_attn(&flash, nullptr);
    return flash;
}

// Maps each tensor field by field, with bn_w and bn_b used as the convolution-module layer norm.
conformer::LayerWeights layer_weights(const LayerTensors& l) {
    conformer::LayerWeights w;
    w.ff1_norm_w = l.norm_ff1_w;
    w.ff1_norm_b = l.norm_ff1_b;
    w.ff1_w1 = l.ff1_w1;
    w.ff1_b1 = l.ff1_b1;
    w.ff1_w2 = l.ff1_w2;
    w.ff1_b2 = l.ff1_b2;
    w.attn_norm_w = l.norm_attn_w;
    w.attn_norm_b = l.norm_attn_b;
    w.q_w = l.q_w;
    w.q_b = l.q_b;
    w.k_w = l.k_w;
    w.k_b = l.k_b;
    w.v_w = l.v_w;
    w.v_b = l.v_b;
    w.out_w = l.out_w;
    w.out_b = l.out_b;
    w.pos_w = l.pos_w;
    w.pos_bias_u = l.pos_bias_u;
    w.pos_bias_v = l.pos_bias_v;
    w.conv_norm_w = l.norm_conv_w;
    w.conv_norm_b = l.norm_conv_b;
    w.pw1_w = l.pw1_w;
    w.pw1_b = l.pw1_b;
    w.dw_w = l.dw_w;
    w.dw_b = l.dw_b;
    w.pw2_w = l.pw2_w;
    w.pw2_b = l.pw2_b;
    w.bn_scale = l.bn_scale;
    w.bn_shift = l.bn_shift;
    w.conv_ln_w = l.bn_w;
    w.conv_ln_b = l.bn_b;
    w.ff2_norm_w = l.norm_ff2_w;
    w.ff2_norm_b = l.norm_ff2_b;
    w.ff2_w1 = l.ff2_w1;
    w.ff2_b1 = l.ff2_b1;
    w.ff2_w2 = l.ff2_w2;
    w.ff2_b2 = l.ff2_b2;
    w.out_norm_w = l.norm_out_w;
    w.out_norm_b = l.norm_out_b;
    return w;
}

conformer::PreEncodeWeights pre_encode_weights(const Weights& w) {
    conformer::PreEncodeWeights p;
    p.conv0_w = w.pre_conv0_w;
    p.conv0_b = w.pre_conv0_b;
    p.conv2_w = w.pre_conv2_w;
    p.conv2_b = w.pre_conv2_b;
    p.conv3_w = w.pre_conv3_w;
    p.conv3_b = w.pre_conv3_b;
    p.conv5_w = w.pre_conv5_w;
    p.conv5_b = w.pre_conv5_b;
    p.conv6_w = w.pre_conv6_w;
    p.conv6_b = w.pre_conv6_b;
    p.out_w = w.pre_out_w;
    p.out_b = w.pre_out_b;
    return p;
}

// Example with left 70 and right 13: chunk is 14, window rounds the left context up to whole
// chunks plus one, (70/14+1)*14 = 84. Windowed mode then needs more than 12*84 = 1008 frames and
// gives pos_len 84+13 = 97. Unlimited or chunked attention needs relative positions for every
// offset, 2T-1. A plain limited window needs left+right+1.
AttentionGeometry attention_geometry(const Hparams& hp, int64_t T, int B, bool length_masks,
                                     bool has_chunk_info) {
    AttentionGeometry g;
    const int32_t left = hp.att_context_left, right = hp.att_context_right;
    g.chunked = hp.att_context_style == ATT_CHUNKED_LIMITED ||
                (hp.att_context_style == ATT_CHUNKED_LIMITED_WITH_RC && has_chunk_info);
    g.chunk = right + 1;
    // A negative right context gives a chunk of at most 0, and the ternary skips the division in
    // that case.
    g.window = right < 0 ? g.chunk : (left / g.chunk + 1) * g.chunk;
    g.windowed = B == 1 && hp.att_context_style == ATT_CHUNKED_LIMITED && !length_masks &&
                 left >= 0 && right >= 0 && T > 12 * static_cast<int64_t>(g.window);
    if (g.windowed) {
        g.pos_len = static_cast<int64_t>(g.window) + right;
    } else if (left < 0 || right < 0 || g.chunked) {
        g.pos_len = 2 * T - 1;
    } else {
        g.pos_len = static_cast<int64_t>(left) + right + 1;
    }
    return g;
}

// Names and marks for dump every point block 0 reports. Only the five points listed here are
// stored, in the order of block0_taps.
void block0_tap(void* user_data, const char* point, ggml_tensor* t) {
    auto* g = static_cast<EncoderGraph*>(user_data);
    static const char* const kPoints[] = {"after_ff1", "after_attn", "after_conv", "after_ff2",
                                          "out"};
    if (t == nullptr || point == nullptr) return;
    ggml_format_name(t, "enc.block.0.%s", point);
    mark_dump_output(t);
    for (size_t i = 0; i < std::size(kPoints); ++i) {
        if (g != nullptr && std::strcmp(point, kPoints[i]) == 0) g->block0_taps[i] = t;
    }
}

// Only kernels for layer 0 are applied. Without a speaker mask each branch sees the whole input,
// and the background kernel adds a constant term. With a mask, the background branch runs only
// when a background mask is given, and it reads x after the speaker branch has already been added
// to it.
ggml_tensor* inject_speaker_kernels(ggml_context* ctx, ggml_tensor* x,
                                    const std::vector<SpeakerKernel>& kernels, ggml_tensor* spk,
                                    ggml_tensor* bg) {
    for (const SpeakerKernel& k : kernels) {
        if (k.layer != 0) continue;
        if (spk == nullptr) {
            x = ggml_add(ctx, x, kernel_branch(ctx, x, k.w0, k.b0, k.w3, k.b3));
            if (k.background) {
                // The background kernel on an all-zero input: W3 relu(b0) + b3.
                ggml_tensor* b0 = ggml_reshape_2d(ctx, k.bg_b0, k.bg_b0->ne[0], 1);
                ggml_tensor* h = ggml_relu(ctx, b0);
                x = ggml_add(ctx, x, add_bias(ctx, ggml_mul_mat(ctx, k.bg_w3, h), k.bg_b3));
            }
            continue;
        }
        x = ggml_add(ctx, x, kernel_branch(ctx, ggml_mul(ctx, x, spk), k.w0, k.b0, k.w3, k.b3));
        if (bg != nullptr && k.background) {
            x = ggml_add(
                ctx, x,
                kernel_branch(ctx, ggml_mul(ctx, x, bg), k.bg_w0, k.bg_b0, k.bg_w3, k.bg_b3));
        }
    }
    return x;
}

// Common tail of both encoder builders: names the final frames, adds the
// optional prompt head and expands the graph. Leaves g.graph NULL on failure.
static void finish_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 ggml_tensor* x, int T, int B, const char* log_prefix,
                                 EncoderGraph& g) {
    g.enc_final = mark_dump_output(name_tensor(x, "enc.final"));
    ggml_tensor* out = x;
    if (hp.has_prompt) {
        // With a prompt head the raw encoder output is also marked as an output and expanded into
        // the graph, so both the prompted and the unprompted frames can be read back.
        ggml_set_output(g.enc_final);
        g.prompt_one_hot_in =
            input(ctx, GGML_TYPE_F32, hp.num_prompts, T, B, 1, "prompt.one_hot.in");
        if (g.prompt_one_hot_in == nullptr) {
            log_printf(TALVO_LOG_ERROR, "%s: failed to allocate prompt.one_hot.in tensor",
                       log_prefix);
            g.graph = nullptr;
            return;
        }
        g.prompted = mark_dump_output(
            name_tensor(prompt_head(ctx, w, x, g.prompt_one_hot_in), "enc.prompted"));
        out = g.prompted;
    }
    ggml_set_output(out);
    g.out = out;
    ggml_build_forward_expand(g.graph, out);
    if (hp.has_prompt) ggml_build_forward_expand(g.graph, g.enc_final);
}

// The options word packs three settings: the low byte asks for padding masks, a second byte of 1
// selects speaker mode (honoured only for B == 1), and the top 32 bits give the number of frames
// to keep. For example, (5<<32)|(1<<8)|1 asks for masks and speaker mode and keeps 5 frames.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int T_mel,
                                 int32_t flash_kv_type, const char* device, const ChunkInfo* chunk,
                                 int B, uint64_t options) {
    EncoderGraph g;
    if (ctx == nullptr || T_mel < 1 || B < 1) {
        log_printf(TALVO_LOG_ERROR, "parakeet encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                   static_cast<void*>(ctx), T_mel);
        return g;
    }
    if (hp.subsampling_factor != 8) {
        log_printf(TALVO_LOG_ERROR,
                   "parakeet encoder: unsupported subsampling_factor=%d (only 8 implemented)",
                   hp.subsampling_factor);
        return g;
    }
    if (hp.num_mels < 1 || hp.num_mels % 8 != 0) {
        log_printf(TALVO_LOG_ERROR,
                   "parakeet encoder: n_mels=%d not divisible by subsampling_factor=%d",
                   hp.num_mels, hp.subsampling_factor);
        return g;
    }
    const bool want_masks = (options & 0xFFu) != 0;
    // Masks are built only for batches larger than one, or when kestrel_masking is set.
    const bool masking = want_masks && (B > 1 || hp.kestrel_masking);
    const bool speaker_mode = ((options >> 8) & 0xFFu) == 1 && B == 1;
    const int64_t kept = static_cast<int64_t>(options >> 32);

    g.mel_in = input(ctx, GGML_TYPE_F32, T_mel, hp.num_mels, 1, B, "mel.in");
    if (g.mel_in == nullptr) {
        log_printf(TALVO_LOG_ERROR, "parakeet encoder: failed to allocate mel_in tensor");
        return g;
    }
    mark_dump_output(g.mel_in);

    const conformer::ConvFlags flags =
        conv_flags(device, hp.att_context_style == ATT_CHUNKED_LIMITED, hp.kestrel_masking);
    ggml_tensor* x =
        conformer::pre_encode(ctx, pre_encode_weights(w), g.mel_in, flags, "enc.pre_encode",
                              "parakeet", masking ? &g.sub_masks : nullptr);
    if (x == nullptr) return g;
    g.pre_encode_out = mark_dump_output(x);
    if (hp.xscaling) {
        // Scales the frames by sqrt(d_model), for example by 32 when d_model is 1024.
        x = name_tensor(ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model))),
                        "enc.pre_encode.xscaled");
    }

    // Reshapes the frames to [D, T] and gathers the rows listed in mt_keep.in, so T becomes the
    // kept count.
    if (speaker_mode && kept >= 1) {
        g.keep_in = input(ctx, GGML_TYPE_I32, kept, 1, 1, 1, "mt_keep.in");
        ggml_tensor* x2 = ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]);
        x = name_tensor(ggml_get_rows(ctx, x2, g.keep_in), "enc.pre_encode.mt_gathered");
    }
    // T is read after any gathering, so every mask and position input below matches the kept frame
    // count.
    const int64_t T = x->ne[1];

    if (hp.has_spk_kernels && !w.spk_kernels.empty()) {
        if (speaker_mode) {
            g.spk_mask_in = input(ctx, GGML_TYPE_F32, 1, T, 1, 1, "spk_mask.in");
            // Without a background kernel the mask would not reach the graph.
            bool background = false;
            for (const SpeakerKernel& k : w.spk_kernels) background = background || k.background;
            if (background) g.bg_mask_in = input(ctx, GGML_TYPE_F32, 1, T, 1, 1, "bg_mask.in");
        }
        x = name_tensor(inject_speaker_kernels(ctx, x, w.spk_kernels, g.spk_mask_in, g.bg_mask_in),
                        "enc.pre_encode.spk_injected");
    }

    const AttentionGeometry geo = attention_geometry(hp, T, B, masking, chunk != nullptr);
    g.windowed = geo.windowed ? 1 : 0;
    g.pos_emb_in = input(ctx, GGML_TYPE_F32, hp.d_model, geo.pos_len, 1, 1, "pos_emb.in");
    if (geo.chunked) {
        if (geo.windowed) {
            // Rounds up, so 100 frames in chunks of 14 give 8 chunks, each with a mask of chunk
            // queries by window keys.
            const int64_t n_chunks = (T + geo.chunk - 1) / geo.chunk;
            g.chunk_mask_in = input(ctx, GGML_TYPE_F32, geo.window, geo.chunk, 1, n_chunks,
                                    "attn.chunked_mask.in");
        } else {
            g.chunk_mask_in = input(ctx, GGML_TYPE_F32, T, T, 1, 1, "attn.chunked_mask.in");
        }
    }
    if (masking) {
        g.attn_pad_mask_in = input(ctx, GGML_TYPE_F32, T, 1, 1, B, "attn.pad_mask.in");
        g.conv_pad_mask_in = input(ctx, GGML_TYPE_F32, T, 1, B, 1, "conv.pad_mask.batch.in");
    } else if (chunk != nullptr && chunk->valid >= 0 && chunk->valid < T) {
        g.conv_pad_mask_in = input(ctx, GGML_TYPE_F32, T, 1, 1, 1, "conv.pad_mask.in");
    }

    // Created after the inputs and before the layers, because build_layer receives the graph
    // through lc.graph.
    g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    if (g.graph == nullptr) {
        log_printf(TALVO_LOG_ERROR, "parakeet encoder: ggml_new_graph_custom failed");
        return g;
    }

    conformer::LayerContext lc = base_layer_context(hp, flash_kv_type, flags);
    lc.att_left = hp.att_context_left;
    lc.att_right = hp.att_context_right;
    lc.chunked_mask_mode = geo.chunked ? 1 : 0;
    lc.windowed = g.windowed;
    lc.chunk_mask = g.chunk_mask_in;
    lc.pad_mask = g.attn_pad_mask_in;
    lc.conv_time_mask = g.conv_pad_mask_in;
    lc.graph = g.graph;

    const int n = static_cast<int>(w.layers.size());
    const conformer::TapCallback tap{&block0_tap, &g};
    // Only layer 0 gets the tap callback, so only block 0's intermediate points are named and
    // stored.
    for (int il = 0; il < n; ++il) {
        x = conformer::build_layer(ctx, x, g.pos_emb_in, layer_weights(w.layers[il]), lc,
                                   il == 0 ? &tap : nullptr);
        if (x == nullptr) {
            g.graph = nullptr;
            return g;
        }
        g.layer_outs.push_back(x);
    }
    // With 17 layers, mid is 8 and last is 16. An index of 0 or less is not renamed, so with one
    // layer neither output is renamed.
    g.mid_index = n / 2;
    g.last_index = n - 1;
    if (g.mid_index >= 1) {
        g.mid_out = mark_dump_output(g.layer_outs[g.mid_index]);
        ggml_format_name(g.mid_out, "enc.block.%d.out", g.mid_index);
    }
    if (g.last_index >= 1) {
        g.last_out = mark_dump_output(g.layer_outs[g.last_index]);
        ggml_format_name(g.last_out, "enc.block.%d.out", g.last_index);
    }

    finish_encoder_graph(ctx, w, hp, x, T, B, "parakeet encoder", g);
    return g;
}

// Each layer reads its attention and convolution caches from io.*_in and writes new cache tensors
// to io.*_out, which the caller reads back after compute. drop removes leading frames from the
// subsampled chunk, so with 9 frames and drop 2 the layers see 7.
EncoderGraph build_stream_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                        int T_mel, int drop, StreamCacheIO& io,
                                        int32_t flash_kv_type, const char* device,
                                        bool speaker_masks) {
    EncoderGraph g;
    const size_t n = w.layers.size();
    if (ctx == nullptr || T_mel < 1) {
        log_printf(TALVO_LOG_ERROR,
                   "parakeet streaming encoder: invalid arg (ctx=%p, n_mel_chunk_frames=%d)",
                   static_cast<void*>(ctx), T_mel);
        return g;
    }
    if (hp.subsampling_factor != 8) {
        log_printf(TALVO_LOG_ERROR,
                   "parakeet streaming encoder: unsupported subsampling_factor=%d (only 8 "
                   "implemented)",
                   hp.subsampling_factor);
        return g;
    }
    if (hp.att_context_style != ATT_CHUNKED_LIMITED) {
        log_printf(TALVO_LOG_ERROR,
                   "parakeet streaming encoder: requires att_context_style=ChunkedLimited");
        return g;
    }
    // Every layer needs both an attention cache and a convolution cache, and each of them must be
    // non-null.
    if (io.attn_in.size() != n || io.conv_in.size() != n) {
        log_printf(TALVO_LOG_ERROR,
                   "parakeet streaming encoder: cache_io.in vectors must be sized to "
                   "n_layers=%d (got channel=%zu, time=%zu)",
                   static_cast<int>(n), io.attn_in.size(), io.conv_in.size());
        return g;
    }
    for (size_t i = 0; i < n; ++i) {
        if (io.attn_in[i] == nullptr || io.conv_in[i] == nullptr) {
            log_printf(TALVO_LOG_ERROR,
                       "parakeet streaming encoder: cache_io.in vectors must be sized to "
                       "n_layers=%d (got channel=%zu, time=%zu)",
                       static_cast<int>(n), io.attn_in.size(), io.conv_in.size());
            return g;
        }
    }

    g.mel_in = input(ctx, GGML_TYPE_F32, T_mel, hp.num_mels, 1, 1, "stream.mel.in");
    if (g.mel_in == nullptr) return g;
    mark_dump_output(g.mel_in);
    // Streaming always uses causal subsampling with no extent masks.
    const conformer::ConvFlags flags = conv_flags(device, true, false);
    ggml_tensor* x = conformer::pre_encode(ctx, pre_encode_weights(w), g.mel_in, flags,
                                           "stream.enc.pre_encode", "parakeet stream", nullptr);
    if (x == nullptr) return g;
    g.pre_encode_out = mark_dump_output(x);
    if (hp.xscaling) {
        x = name_tensor(ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model))),
                        "enc.pre_encode.xscaled");
    }
    if (drop > 0) {
        if (drop >= x->ne[1]) {
            log_printf(TALVO_LOG_ERROR,
                       "parakeet streaming encoder: drop_extra=%d >= T_pre_enc=%lld", drop,
                       static_cast<long long>(x->ne[1]));
            return g;
        }
        // The view starts drop rows in, and ggml_cont copies it so the layers get a contiguous
        // tensor.
        x = ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], x->ne[1] - drop, x->nb[1],
                                        static_cast<size_t>(drop) * x->nb[1]));
    }
    const int64_t T = x->ne[1];

    if (hp.has_spk_kernels && !w.spk_kernels.empty()) {
        if (speaker_masks) {
            g.spk_mask_in = input(ctx, GGML_TYPE_F32, 1, T, 1, 1, "stream.spk_mask.in");
            bool background = false;
            for (const SpeakerKernel& k : w.spk_kernels) background = background || k.background;
            if (background) {
                g.bg_mask_in = input(ctx, GGML_TYPE_F32, 1, T, 1, 1, "stream.bg_mask.in");
            }
        }
        x = name_tensor(inject_speaker_kernels(ctx, x, w.spk_kernels, g.spk_mask_in, g.bg_mask_in),
                        "enc.pre_encode.spk_injected");
    }

    // Separate K and V caches are used only when dumping is off and every layer has both.
    // Otherwise the combined attention cache is read and written.
    const bool kv_mode = !dump_enabled() && io.k_in.size() == n && io.v_in.size() == n && n > 0;
    // Cache lengths come from the first layer: the attention cache length from ne[1] and the
    // convolution cache length from ne[0].
    const int64_t L = n > 0 ? io.attn_in[0]->ne[1] : 0;
    const int64_t Lc = n > 0 ? io.conv_in[0]->ne[0] : 0;
    // Positions cover the cached frames plus every relative offset in the chunk, so a 70-frame
    // cache with 14 new frames gives 97. If that matches io.pos_len and projections are given for
    // every layer, no position input is created and each layer uses its precomputed projection.
    const int64_t P = L + 2 * T - 1;
    const bool reuse_pos = P == io.pos_len && io.pos_proj.size() == n && n > 0;
    if (!reuse_pos) {
        g.pos_emb_in = input(ctx, GGML_TYPE_F32, hp.d_model, P, 1, 1, "stream.pos_emb.in");
    }
    // Each of the T queries gets a mask over T + L keys, the cached frames together with the new
    // ones.
    g.chunk_mask_in = input(ctx, GGML_TYPE_F32, T + L, T, 1, 1, "stream.attn.chunked_mask.in");
    g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    if (g.graph == nullptr) {
        log_printf(TALVO_LOG_ERROR, "parakeet encoder: ggml_new_graph_custom failed");
        return g;
    }

    // Cleared on every build, so the outputs unused in the current mode stay null.
    io.attn_out.assign(n, nullptr);
    io.conv_out.assign(n, nullptr);
    io.k_out.assign(n, nullptr);
    io.v_out.assign(n, nullptr);
    const conformer::LayerContext base = base_layer_context(hp, flash_kv_type, flags);
    const conformer::TapCallback tap{&block0_tap, &g};
    for (size_t il = 0; il < n; ++il) {
        char name[64];
        std::snprintf(name, sizeof name, "stream.cache_tm_out.%zu", il);
        io.conv_out[il] = output(ctx, Lc, hp.d_model, name);
        if (kv_mode) {
            std::snprintf(name, sizeof name, "stream.cache_k_out.%zu", il);
            io.k_out[il] = output(ctx, hp.d_model, L, name);
            std::snprintf(name, sizeof name, "stream.cache_v_out.%zu", il);
            io.v_out[il] = output(ctx, hp.d_model, L, name);
        } else {
            std::snprintf(name, sizeof name, "stream.cache_ch_out.%zu", il);
            io.attn_out[il] = output(ctx, hp.d_model, L, name);
        }

        conformer::LayerContext lc = base;
        // The window comes entirely from the chunk mask here, so the context limits are set to -1.
        lc.att_left = -1;
        lc.att_right = -1;
        lc.chunked_mask_mode = 1;
        lc.chunk_mask = g.chunk_mask_in;
        lc.attn_cache = io.attn_in[il];
        lc.attn_cache_out = kv_mode ? nullptr : io.attn_out[il];
        lc.conv_cache = io.conv_in[il];
        lc.conv_cache_out = io.conv_out[il];
        if (kv_mode) {
            lc.k_cache = io.k_in[il];
            lc.v_cache = io.v_in[il];
            lc.k_cache_out = io.k_out[il];
            lc.v_cache_out = io.v_out[il];
        }
        lc.pos_proj = reuse_pos ? io.pos_proj[il] : nullptr;
        lc.graph = g.graph;
        x = conformer::build_layer(ctx, x, g.pos_emb_in, layer_weights(w.layers[il]), lc,
                                   il == 0 ? &tap : nullptr);
        if (x == nullptr) {
            g.graph = nullptr;
            return g;
        }
        g.layer_outs.push_back(x);
    }
    // Unlike the full encoder, the streaming builder records the indices but does not rename or
    // mark the middle and last layer outputs.
    g.mid_index = static_cast<int32_t>(n / 2);
    g.last_index = static_cast<int32_t>(n) - 1;

    finish_encoder_graph(ctx, w, hp, x, T, 1, "parakeet streaming encoder", g);
    return g;
}

// Subsamples the mel frames, projects each frame to vad_hidden with SiLU, runs a same-length 1-D
// convolution over time (a kernel of 5 gets padding 2), adds the per-channel bias and applies
// SiLU, then projects to one value per frame and applies a sigmoid. The result, vad.prob [1, T],
// is the only graph output.
VadGraph build_vad_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int T_mel,
                         const char* device) {
    VadGraph g;
    if (ctx == nullptr || T_mel < 1 || !hp.has_vad_head || w.vad_proj_w == nullptr) {
        log_printf(TALVO_LOG_ERROR, "parakeet vad: invalid arg (no vad head or empty mel)");
        return g;
    }
    g.mel_in = input(ctx, GGML_TYPE_F32, T_mel, hp.num_mels, 1, 1, "vad.mel.in");
    const conformer::ConvFlags flags = conv_flags(device, false, hp.kestrel_masking);
    ggml_tensor* x =
        conformer::pre_encode(ctx, pre_encode_weights(w), g.mel_in, flags, "vad.pre_encode",
                              "parakeet vad", hp.kestrel_masking ? &g.sub_masks : nullptr);
    if (x == nullptr) return g;
    g.pre_encode_out = mark_dump_output(x);
    const int64_t D = hp.d_model, h = hp.vad_hidden, k = hp.vad_context_kernel;
    // Drops the unit batch dimension so the matrix products work on [D, T].
    x = ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]);  // [D, T]

    ggml_tensor* wp = ggml_reshape_2d(ctx, w.vad_proj_w, D, h);
    ggml_tensor* proj = ggml_silu(ctx, add_bias(ctx, ggml_mul_mat(ctx, wp, x), w.vad_proj_b));
    g.proj = mark_dump_output(name_tensor(proj, "vad.proj"));  // [h, T]

    // The convolution runs along time, so channels and time are swapped to [T, h] first.
    ggml_tensor* xt = ggml_cont(ctx, ggml_transpose(ctx, proj));                   // [T, h]
    ggml_tensor* c = conv1d(ctx, w.vad_ctx_w, xt, 1, static_cast<int>(k / 2), 1);  // [T, h, 1]
    // The bias is reshaped to [1, h] so that it broadcasts across every time step of each channel.
    c = ggml_add(ctx, c, ggml_reshape_2d(ctx, w.vad_ctx_b, 1, h));
    c = ggml_silu(ctx, c);
    g.ctx = mark_dump_output(name_tensor(c, "vad.ctx"));

    // Transposes back to [h, T] so that the output projection reduces over channels.
    ggml_tensor* ch = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, c, c->ne[0], h)));
    ggml_tensor* wo = ggml_reshape_2d(ctx, w.vad_out_w, h, 1);
    ggml_tensor* prob = ggml_sigmoid(ctx, add_bias(ctx, ggml_mul_mat(ctx, wo, ch), w.vad_out_b));
    g.prob = name_tensor(prob, "vad.prob");  // [1, T]
    ggml_set_output(g.prob);

    // The VAD graph uses the smaller node capacity and is expanded from the probability output
    // only.
    g.graph = ggml_new_graph_custom(ctx, kVadGraphNodes, false);
    if (g.graph == nullptr) {
        log_printf(TALVO_LOG_ERROR, "parakeet vad: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.prob);
    return g;
}

}  // namespace talvo::parakeet
