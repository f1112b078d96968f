// ecapa_tdnn loading: hyper-parameters and their checks, the label table, the
// front-end configuration, weight binding, the payload reader that widens Q8_0
// matrices to F16, and the im2col form of the first convolution's weight.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ecapa_tdnn.h"
#include "ggml-alloc.h"
#include "gguf.h"
#include "gguf_read.h"
#include "graph/ops.h"
#include "log.h"
#include "parallel.h"
#include "weights.h"

namespace talvo::ecapa_tdnn {
namespace {

// Passed to resolve_n_threads as the requested widening thread count; widen_q8_0 then caps the
// result by payload size.
constexpr int kDefaultWidenThreads = 8;
// Payloads under 128 blocks (4096 values) are widened on the calling thread.
constexpr int64_t kMinParallelBlocks = 128;
// Each worker needs at least 64 blocks. For example, 1000 blocks give at most 1000 / 64 = 15
// workers, then the resolved count caps that.
constexpr int64_t kBlocksPerThread = 64;
// Sizes the derived context's metadata for four tensor headers; build_im2col_weight creates one
// tensor in it.
constexpr size_t kDerivedTensors = 4;
constexpr int64_t kQ8Block = 32;  // values per Q8_0 block

// Bytes in one Q8_0 block as ggml defines it; used both to find a block's byte offset and to check
// a payload's total size.
size_t q8_block_bytes() { return ggml_type_size(GGML_TYPE_Q8_0); }

// Types accepted for 2-D weight matrices. Q8_0 entries among them are later retyped to F16 by
// retype_q8_0 and widened as they are read.
constexpr ggml_type kMatrixTypes[] = {
    GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0,
    GGML_TYPE_Q5_1, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K,
};
// Types accepted for 3-D convolution kernels. Both hold one value per element, which
// build_im2col_weight relies on when it copies conv0 element by element.
constexpr ggml_type kConvTypes[] = {GGML_TYPE_F32, GGML_TYPE_F16};
// Biases and folded batch-norm scale and shift must be F32.
constexpr ggml_type kF32Only[] = {GGML_TYPE_F32};

// Deleter that lets File close the stream on every return path of read_tensor_data.
struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

// Fetches tensors through check_tensors; the first failure sticks.
struct Binder {
    // Weight context holding the tensor metadata to look names up in.
    ggml_context* ctx;
    // Once false, later get calls return nullptr without a lookup, so only the first failing name
    // reaches check_tensors and callers test ok once after a run of gets.
    bool ok = true;

    // N carries the length of the accepted-types array into check_tensors along with its pointer.
    template <size_t N>
    ggml_tensor* get(const std::string& name, const ggml_type (&types)[N],
                     std::initializer_list<int64_t> shape) {
        if (!ok) return nullptr;
        // Copies the braced shape into contiguous storage so it can be passed as pointer and
        // count.
        const std::vector<int64_t> ne(shape);
        ggml_tensor* t = check_tensors(ctx, name.c_str(), types, N, ne.data(), ne.size(), kLogName);
        if (t == nullptr) ok = false;
        return t;
    }
};

// Reads an unsigned 32-bit key and stores it as int32_t; out is left unchanged when the key is
// missing or has the wrong type.
talvo_status require_int(const gguf_context* gguf, const char* key, int32_t& out) {
    uint32_t v = 0;
    const talvo_status st = gguf_require_u32(gguf, key, kLogName, v);
    if (st == TALVO_STATUS_OK) out = static_cast<int32_t>(v);
    return st;
}

// Validates the structural hyper-parameters that bind_weights and the graph rely on. It indexes
// five entries of each stage array, which read_stage_array has already guaranteed.
talvo_status check_hparams(const Hparams& hp) {
    constexpr talvo_status kBad = TALVO_STATUS_GGUF_LOAD_ERROR;
    if (hp.sample_rate != 16000) {
        log_printf(TALVO_LOG_ERROR, "%s: stt.frontend.sample_rate is %d; only 16000 is supported",
                   kLogName, hp.sample_rate);
        return kBad;
    }
    // Zero or negative sizes are rejected here, before the filterbank size and the weight shapes
    // are derived from them.
    if (hp.n_fft <= 0 || hp.hop_length <= 0 || hp.win_length <= 0 || hp.num_mels <= 0) {
        log_printf(TALVO_LOG_ERROR,
                   "%s: frontend dimensions must be positive (n_fft=%d hop_length=%d win_length=%d "
                   "num_mels=%d)",
                   kLogName, hp.n_fft, hp.hop_length, hp.win_length, hp.num_mels);
        return kBad;
    }
    if (hp.win_length > hp.n_fft) {
        log_printf(TALVO_LOG_ERROR, "%s: frontend win_length (%d) > n_fft (%d)", kLogName,
                   hp.win_length, hp.n_fft);
        return kBad;
    }
    // Only this exact combination of window, padding and normalisation strings is accepted.
    if (hp.window != "hamming_periodic" || hp.pad_mode != "constant" ||
        hp.normalize != "sentence_mean") {
        log_printf(TALVO_LOG_ERROR,
                   "%s: unsupported front end (window=%s pad_mode=%s normalize=%s)", kLogName,
                   hp.window.c_str(), hp.pad_mode.c_str(), hp.normalize.c_str());
        return kBad;
    }
    // An odd kernel with positive dilation makes stage_pad exact: k=3, d=2 pads 2 * (3 - 1) / 2 =
    // 2 frames on each side.
    for (int s = 0; s < kStages; ++s) {
        const int32_t k = hp.kernel_sizes[s];
        const int32_t d = hp.dilations[s];
        if (k <= 0 || k % 2 == 0 || d <= 0) {
            log_printf(TALVO_LOG_ERROR,
                       "%s: stage %d needs an odd kernel and positive dilation (k=%d d=%d)",
                       kLogName, s, k, d);
            return kBad;
        }
    }
    // The aggregation stage must be pointwise, since its weights are bound as plain [C, C3]
    // matrices.
    if (hp.kernel_sizes[4] != 1 || hp.dilations[4] != 1) {
        log_printf(TALVO_LOG_ERROR, "%s: MFA stage must be k=1 d=1, got k=%d d=%d", kLogName,
                   hp.kernel_sizes[4], hp.dilations[4]);
        return kBad;
    }
    // All three blocks keep the first conv's channel count, because bind_weights binds their tdnn
    // units as C to C.
    const int32_t C = hp.channels[0];
    for (int i = 1; i <= kBlocks; ++i) {
        if (hp.channels[i] != C) {
            log_printf(TALVO_LOG_ERROR, "%s: channels[%d] = %d differs from channels[0] = %d",
                       kLogName, i, hp.channels[i], C);
            return kBad;
        }
    }
    // Aggregation takes the three block outputs, so its width must be 3C (C=512 gives 1536). The
    // product is formed in 64 bits so it cannot overflow int32.
    if (static_cast<int64_t>(hp.channels[4]) != 3 * static_cast<int64_t>(C)) {
        log_printf(TALVO_LOG_ERROR, "%s: MFA channels %d must equal %d x block channels %d",
                   kLogName, hp.channels[4], 3, C);
        return kBad;
    }
    // Res2 splits C into 8 chunks of C / 8 channels, for example C=512 gives 64. C must be
    // positive and divisible by 8.
    if (hp.res2net_scale != kRes2Scale || C <= 0 || C % kRes2Scale != 0) {
        log_printf(TALVO_LOG_ERROR,
                   "%s: res2net_scale must be %d and divide channels[0] (got %d, %d)", kLogName,
                   kRes2Scale, hp.res2net_scale, C);
        return kBad;
    }
    return TALVO_STATUS_OK;
}

// Codes and names are required, and a return value of 1 means each was found as a string array.
// Aliases are optional; a return value of 2 is reported as present but of the wrong type.
talvo_status read_labels(const gguf_context* gguf, Model& model) {
    std::vector<std::string> codes, names, aliases;
    if (gguf_get_str_array(gguf, "stt.langid.labels.codes", codes) != 1 ||
        gguf_get_str_array(gguf, "stt.langid.labels.names", names) != 1) {
        log_printf(TALVO_LOG_ERROR,
                   "%s: stt.langid.labels.codes / names missing or not string arrays", kLogName);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    if (gguf_get_str_array(gguf, "stt.langid.labels.aliases", aliases) == 2) {
        log_printf(TALVO_LOG_ERROR, "%s: stt.langid.labels.aliases is not a string array",
                   kLogName);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    const talvo_status st = build_label_table(codes, names, aliases, kLogName, model.labels);
    if (st != TALVO_STATUS_OK) return st;
    // n_labels comes from the built table, not from a key, and bind_weights uses it as the
    // classifier's output size, so this must run first.
    model.hparams.n_labels = static_cast<int32_t>(model.labels.codes.size());
    return TALVO_STATUS_OK;
}

talvo_status init_frontend(const LoadContext* ctx, Model& model) {
    const Hparams& hp = model.hparams;
    SpectrogramConfig cfg;
    cfg.sample_rate = hp.sample_rate;
    cfg.n_mels = hp.num_mels;
    cfg.n_fft = hp.n_fft;
    cfg.win_length = hp.win_length;
    cfg.hop_length = hp.hop_length;
    // These settings are fixed rather than read from the file. The 8000 Hz upper edge is the
    // Nyquist limit of the only accepted 16 kHz rate.
    cfg.pre_emphasis = 0.0f;
    cfg.f_min = 0.0f;
    cfg.f_max = 8000.0f;
    cfg.pad_mode = hp.pad_mode;
    cfg.window = hp.window;
    cfg.normalize = hp.normalize;
    cfg.global_log_mel_max = 1.5f;
    cfg.log_clamp_min = hp.log_clamp_min;
    cfg.top_db = hp.top_db;
    cfg.window_weights.clear();
    cfg.ceil_frames = false;
    // Expected filterbank size is num_mels * (n_fft / 2 + 1). For example, 80 mels and n_fft=400
    // give 80 * 201 = 16080 floats.
    const size_t expected =
        static_cast<size_t>(hp.num_mels) * (static_cast<size_t>(hp.n_fft) / 2 + 1);
    if (load_f32_side_tensor(ctx->gguf, ctx, "frontend.mel_filterbank", expected, kLogName,
                             cfg.mel_filterbank) != 0) {
        log_printf(TALVO_LOG_ERROR,
                   "%s: frontend.mel_filterbank missing or unreadable (expected %zu f32 values)",
                   kLogName, expected);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // The frontend is only built once the filterbank has loaded, so model.frontend is non-null
    // after a successful return.
    model.frontend = std::make_unique<MelFrontend>(cfg);
    return TALVO_STATUS_OK;
}

talvo_status init_backend(Model& model, const talvo_model_load_params* params) {
    int32_t request = TALVO_BACKEND_AUTO;
    ggml_backend_dev_t device = nullptr;
    if (params != nullptr) {
        // Copies the raw bytes of the backend field into the int32 request; when params is null
        // the request stays AUTO with no device.
        std::memcpy(&request, &params->backend, sizeof request);
        device = params->device;
    }
    const talvo_status st = select_backend(request, device, kLogName, model.backend);
    if (st != TALVO_STATUS_OK) return st;
    const char* name = ggml_backend_name(model.backend.primary);
    model.backend_name = name != nullptr ? name : "";
    // Allocates storage for every tensor in weight_ctx. This must follow retype_q8_0 so that
    // widened tensors get their F16 byte size.
    model.weight_buffer = ggml_backend_alloc_ctx_tensors(model.weight_ctx, model.backend.primary);
    if (model.weight_buffer == nullptr) {
        log_printf(TALVO_LOG_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", kLogName);
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(model.weight_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    return TALVO_STATUS_OK;
}

// Widens a Q8_0 payload on up to eight threads, by fixed block ranges.
void widen_q8_0(const std::vector<uint8_t>& src, int64_t n_elements,
                std::vector<ggml_fp16_t>& dst) {
    // Number of whole Q8_0 blocks. read_tensor_data has already checked that n_elements is a
    // multiple of 32.
    const int64_t nb = n_elements / kQ8Block;
    dst.resize(static_cast<size_t>(n_elements));
    int64_t workers = resolve_n_threads(kDefaultWidenThreads);
    // For example, 100 blocks use one worker. 1000 blocks use min(resolved, 15) workers.
    workers = std::min(workers, nb < kMinParallelBlocks ? int64_t{1} : nb / kBlocksPerThread);
    if (workers <= 1) {
        widen_slice(src.data(), dst.data(), 0, nb);
        return;
    }
    const int K = static_cast<int>(workers);
    // Task k converts blocks [nb*k/K, nb*(k+1)/K). For nb=1000 and K=3 that is 0–333, 333–666 and
    // 666–1000: disjoint ranges that cover every block, so workers write separate parts of dst.
    parallel_for(K, K, [&](int k) {
        widen_slice(src.data(), dst.data(), nb * k / K, nb * (k + 1) / K);
        return true;
    });
}

}  // namespace

// Frees both contexts and both buffers, then releases the backends the model selected.
Model::~Model() {
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    safe_buffer_free(weight_buffer);
    if (derived_ctx != nullptr) ggml_free(derived_ctx);
    safe_buffer_free(derived_buffer);
    release_backends(backend);
}

// Reads one per-stage int32 array that must have exactly kStages entries; out is assigned only on
// success.
talvo_status read_stage_array(const gguf_context* gguf, const char* key,
                              std::vector<int32_t>& out) {
    std::vector<int32_t> values;
    if (gguf_get_i32_array(gguf, key, values) != 1) {
        log_printf(TALVO_LOG_ERROR, "%s: required KV \"%s\" missing or not an int32 array",
                   kLogName, key);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    if (values.size() != static_cast<size_t>(kStages)) {
        log_printf(TALVO_LOG_ERROR, "%s: KV \"%s\" has %zu entries, expected %zu", kLogName, key,
                   values.size(), static_cast<size_t>(kStages));
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    out = std::move(values);
    return TALVO_STATUS_OK;
}

// Reads every key in order, then validates them as a whole; a null gguf yields INVALID_ARGUMENT.
talvo_status read_hparams(const gguf_context* gguf, Hparams& hp) {
    if (gguf == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    talvo_status st = TALVO_STATUS_OK;
    // Records the first non-OK status and reports whether everything is still OK, so the && chain
    // below stops at the first failing read.
    const auto step = [&st](talvo_status s) {
        if (st == TALVO_STATUS_OK) st = s;
        return st == TALVO_STATUS_OK;
    };
    // Reads stop at the first failure, in the keys' documented order.
    step(require_int(gguf, "stt.frontend.sample_rate", hp.sample_rate)) &&
        step(require_int(gguf, "stt.frontend.n_fft", hp.n_fft)) &&
        step(require_int(gguf, "stt.frontend.hop_length", hp.hop_length)) &&
        step(require_int(gguf, "stt.frontend.win_length", hp.win_length)) &&
        step(require_int(gguf, "stt.frontend.num_mels", hp.num_mels)) &&
        step(gguf_require_str(gguf, "stt.frontend.window", kLogName, hp.window)) &&
        step(gguf_require_str(gguf, "stt.frontend.pad_mode", kLogName, hp.pad_mode)) &&
        step(gguf_require_f32(gguf, "stt.frontend.log_clamp_min", kLogName, hp.log_clamp_min)) &&
        step(gguf_require_f32(gguf, "stt.frontend.top_db", kLogName, hp.top_db)) &&
        step(gguf_require_str(gguf, "stt.frontend.normalize", kLogName, hp.normalize)) &&
        step(read_stage_array(gguf, "stt.ecapa_tdnn.channels", hp.channels)) &&
        step(read_stage_array(gguf, "stt.ecapa_tdnn.kernel_sizes", hp.kernel_sizes)) &&
        step(read_stage_array(gguf, "stt.ecapa_tdnn.dilations", hp.dilations)) &&
        step(require_int(gguf, "stt.ecapa_tdnn.res2net_scale", hp.res2net_scale)) &&
        step(require_int(gguf, "stt.ecapa_tdnn.se_channels", hp.se_channels)) &&
        step(require_int(gguf, "stt.ecapa_tdnn.attention_channels", hp.attention_channels)) &&
        step(gguf_require_f32(gguf, "stt.ecapa_tdnn.asp_eps", kLogName, hp.asp_eps)) &&
        step(require_int(gguf, "stt.ecapa_tdnn.embedding_dim", hp.embedding_dim)) &&
        step(require_int(gguf, "stt.ecapa_tdnn.classifier_hidden", hp.classifier_hidden)) &&
        step(gguf_require_f32(gguf, "stt.ecapa_tdnn.classifier_leaky_slope", kLogName,
                              hp.classifier_leaky_slope));
    // check_hparams only runs once all keys have been read, because it compares fields against
    // each other.
    if (st != TALVO_STATUS_OK) return st;
    return check_hparams(hp);
}

// Binds one pointwise unit: an [in, out] weight matrix plus bias and folded batch norm of length
// out. A local Binder makes the result independent of the caller's Binder.
talvo_status bind_unit(ggml_context* weights, const std::string& prefix, int64_t in, int64_t out,
                       ConvUnit& unit) {
    Binder b{weights};
    unit.weight = b.get(prefix + ".weight", kMatrixTypes, {in, out});
    unit.bias = b.get(prefix + ".bias", kF32Only, {out});
    unit.bn_scale = b.get(prefix + ".bn.scale", kF32Only, {out});
    unit.bn_shift = b.get(prefix + ".bn.shift", kF32Only, {out});
    return b.ok ? TALVO_STATUS_OK : TALVO_STATUS_GGUF_LOAD_ERROR;
}

// Derives every expected shape from hparams, so read_hparams and read_labels must have filled
// them, n_labels included.
talvo_status bind_weights(ggml_context* weights, const Hparams& hp, Weights& w) {
    if (weights == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    const int64_t M = hp.num_mels;
    const int64_t F = hp.n_fft / 2 + 1;
    const int64_t C = hp.channels[0];
    const int64_t C3 = hp.channels[4];
    // Channel width of one Res2 chunk; check_hparams guarantees the division is exact.
    const int64_t width = C / hp.res2net_scale;
    const int64_t S = hp.se_channels;
    const int64_t A = hp.attention_channels;
    const int64_t E = hp.embedding_dim;
    const int64_t D = hp.classifier_hidden;
    const int64_t L = hp.n_labels;

    Binder b{weights};
    // The filterbank is also bound as an [F, M] weight tensor, in addition to the frontend's own
    // copy.
    w.mel_filterbank = b.get("frontend.mel_filterbank", kF32Only, {F, M});
    // The first convolution keeps its kernel axis: [M, C, k0], in F32 or F16 only.
    w.conv0_weight = b.get("blk.0.conv.weight", kConvTypes, {M, C, hp.kernel_sizes[0]});
    w.conv0_bias = b.get("blk.0.conv.bias", kF32Only, {C});
    w.conv0_bn_scale = b.get("blk.0.bn.scale", kF32Only, {C});
    w.conv0_bn_shift = b.get("blk.0.bn.shift", kF32Only, {C});
    if (!b.ok) return TALVO_STATUS_GGUF_LOAD_ERROR;

    // File blocks 1..3 map to blocks[0..2], and the stage index n selects each block's kernel
    // size.
    for (int n = 1; n <= kBlocks; ++n) {
        Block& blk = w.blocks[n - 1];
        const std::string p = "blk." + std::to_string(n);
        // The tdnn units use their own Binder, so they are checked through their status instead of
        // b.ok.
        if (bind_unit(weights, p + ".tdnn1", C, C, blk.tdnn1) != TALVO_STATUS_OK ||
            bind_unit(weights, p + ".tdnn2", C, C, blk.tdnn2) != TALVO_STATUS_OK) {
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        // Seven width-to-width dilated convolutions, one per Res2 chunk after the first.
        for (int i = 0; i < kRes2Units; ++i) {
            const std::string r = p + ".res2." + std::to_string(i);
            ConvUnit& u = blk.res2[i];
            u.weight = b.get(r + ".conv.weight", kConvTypes, {width, width, hp.kernel_sizes[n]});
            u.bias = b.get(r + ".conv.bias", kF32Only, {width});
            u.bn_scale = b.get(r + ".bn.scale", kF32Only, {width});
            u.bn_shift = b.get(r + ".bn.shift", kF32Only, {width});
        }
        // Squeeze-excitation bottleneck: C down to se_channels, then back to C.
        blk.se_c1_weight = b.get(p + ".se.c1.weight", kMatrixTypes, {C, S});
        blk.se_c1_bias = b.get(p + ".se.c1.bias", kF32Only, {S});
        blk.se_c2_weight = b.get(p + ".se.c2.weight", kMatrixTypes, {S, C});
        blk.se_c2_bias = b.get(p + ".se.c2.bias", kF32Only, {C});
        if (!b.ok) return TALVO_STATUS_GGUF_LOAD_ERROR;
    }

    // Aggregation is bound as three [C, C3] matrices (w1..w3), one per block output, instead of
    // one matrix over the concatenated input.
    for (int i = 0; i < 3; ++i) {
        w.mfa_weight[i] = b.get("mfa.w" + std::to_string(i + 1) + ".weight", kMatrixTypes, {C, C3});
    }
    w.mfa_bias = b.get("mfa.bias", kF32Only, {C3});
    w.mfa_bn_scale = b.get("mfa.bn.scale", kF32Only, {C3});
    w.mfa_bn_shift = b.get("mfa.bn.shift", kF32Only, {C3});
    // The pooling TDNN takes three [C3, A] matrices, one each for the frames, the mean and the
    // standard deviation.
    w.asp_x_weight = b.get("asp.tdnn.x.weight", kMatrixTypes, {C3, A});
    w.asp_mean_weight = b.get("asp.tdnn.mean.weight", kMatrixTypes, {C3, A});
    w.asp_std_weight = b.get("asp.tdnn.std.weight", kMatrixTypes, {C3, A});
    w.asp_bias = b.get("asp.tdnn.bias", kF32Only, {A});
    w.asp_bn_scale = b.get("asp.tdnn.bn.scale", kF32Only, {A});
    w.asp_bn_shift = b.get("asp.tdnn.bn.shift", kF32Only, {A});
    w.attn_weight = b.get("asp.attn.weight", kMatrixTypes, {A, C3});
    w.attn_bias = b.get("asp.attn.bias", kF32Only, {C3});
    // Attentive statistics pooling yields a weighted mean and standard deviation per channel, so
    // the embedding layer's input is 2 * C3 wide.
    w.fc_weight = b.get("fc.weight", kMatrixTypes, {2 * C3, E});
    w.fc_bias = b.get("fc.bias", kF32Only, {E});
    w.cls_l1_weight = b.get("cls.l1.weight", kMatrixTypes, {E, D});
    w.cls_l1_bias = b.get("cls.l1.bias", kF32Only, {D});
    w.cls_out_weight = b.get("cls.out.weight", kMatrixTypes, {D, L});
    w.cls_out_bias = b.get("cls.out.bias", kF32Only, {L});
    return b.ok ? TALVO_STATUS_OK : TALVO_STATUS_GGUF_LOAD_ERROR;
}

// Turns every Q8_0 tensor into an F16 tensor in place by changing only its type and strides, and
// returns how many changed. It must run before allocation so buffers are sized for F16.
int retype_q8_0(ggml_context* weights) {
    if (weights == nullptr) return 0;
    int changed = 0;
    for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr;
         t = ggml_get_next_tensor(weights, t)) {
        if (t->type != GGML_TYPE_Q8_0) continue;
        t->type = GGML_TYPE_F16;
        t->nb[0] = ggml_type_size(GGML_TYPE_F16);
        // Contiguous strides: for ne=[1024, 3072], nb0=2 and nb1=2048, and each later stride is
        // the previous one times the previous extent.
        for (int d = 1; d < GGML_MAX_DIMS; ++d) t->nb[d] = t->nb[d - 1] * t->ne[d - 1];
        ++changed;
    }
    return changed;
}

// Decodes the block range to floats with ggml's Q8_0 converter, then narrows them to F16. It uses
// a temporary float buffer the size of the range.
void widen_slice(const void* src, ggml_fp16_t* dst, int64_t block_begin, int64_t block_end) {
    if (block_end <= block_begin) return;
    const ggml_type_traits* traits = ggml_get_type_traits(GGML_TYPE_Q8_0);
    const int64_t n = (block_end - block_begin) * kQ8Block;
    std::vector<float> values(static_cast<size_t>(n));
    // Source is addressed in block bytes and destination in values: block b starts at b * block
    // bytes in src and at b * 32 in dst.
    const auto* bytes = static_cast<const uint8_t*>(src) + block_begin * q8_block_bytes();
    traits->to_float(bytes, values.data(), n);
    ggml_fp32_to_fp16_row(values.data(), dst + block_begin * kQ8Block, n);
}

// For each tensor in the weight context: find it in the file, check its type and size, read its
// bytes into staging, then upload them, widening Q8_0 payloads to F16 first.
talvo_status read_tensor_data(const LoadContext* ctx, const gguf_context* gguf,
                              ggml_context* weights) {
    const char* path = ctx != nullptr ? ctx->path.c_str() : "(null)";
    // The file is only opened when all three arguments are non-null; otherwise f stays empty and
    // the error below is logged.
    File f(ctx != nullptr && gguf != nullptr && weights != nullptr ? std::fopen(path, "rb")
                                                                   : nullptr);
    if (!f) {
        log_printf(TALVO_LOG_ERROR, "%s: failed to reopen %s for tensor data", kLogName, path);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // Tensor offsets in the file are relative to this data section start.
    const size_t data_offset = gguf_get_data_offset(gguf);

    std::vector<uint8_t> staging;
    std::vector<ggml_fp16_t> widened;
    for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr;
         t = ggml_get_next_tensor(weights, t)) {
        const int64_t id = gguf_find_tensor(gguf, t->name);
        if (id < 0) {
            log_printf(TALVO_LOG_ERROR, "%s: tensor \"%s\" not in gguf data", kLogName, t->name);
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        const ggml_type file_type = gguf_get_tensor_type(gguf, id);
        // The only type mismatch allowed is Q8_0 in the file bound as F16, which is exactly what
        // retype_q8_0 produces.
        const bool widen = file_type == GGML_TYPE_Q8_0 && t->type == GGML_TYPE_F16;
        if (!widen && file_type != t->type) {
            log_printf(TALVO_LOG_ERROR, "%s: tensor \"%s\" is %s in the file but bound as %s",
                       kLogName, t->name, ggml_type_name(file_type), ggml_type_name(t->type));
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        const size_t file_bytes = gguf_get_tensor_size(gguf, id);
        // The byte-size check is skipped when widening, because the F16 tensor is larger than its
        // Q8_0 payload; that case is checked further down.
        if (!widen && file_bytes != ggml_nbytes(t)) {
            log_printf(TALVO_LOG_ERROR, "%s: tensor \"%s\" size mismatch", kLogName, t->name);
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        const size_t rel = gguf_get_tensor_offset(gguf, id);
        // One staging buffer is reused and resized for every tensor.
        staging.resize(file_bytes);
        if (fseeko(f.get(), static_cast<off_t>(data_offset + rel), SEEK_SET) != 0 ||
            std::fread(staging.data(), 1, file_bytes, f.get()) != file_bytes) {
            log_printf(TALVO_LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", kLogName,
                       t->name, file_bytes);
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        // ggml aborts when writing a tensor without storage.
        if (t->buffer == nullptr) {
            log_printf(TALVO_LOG_ERROR, "%s: tensor \"%s\" has no backend buffer", kLogName,
                       t->name);
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        if (widen) {
            const int64_t n = ggml_nelements(t);
            // For example, n = 1024 * 3072 gives 98304 blocks, so the file must hold 98304 times
            // the block size in bytes.
            if (n % kQ8Block != 0 ||
                file_bytes != static_cast<size_t>(n / kQ8Block) * q8_block_bytes()) {
                log_printf(TALVO_LOG_ERROR, "%s: Q8_0 tensor \"%s\" size mismatch", kLogName,
                           t->name);
                return TALVO_STATUS_GGUF_LOAD_ERROR;
            }
            widen_q8_0(staging, n, widened);
            // Uploads the full F16 size of the tensor, not the file's byte count.
            ggml_backend_tensor_set(t, widened.data(), 0, ggml_nbytes(t));
        } else {
            ggml_backend_tensor_set(t, staging.data(), 0, file_bytes);
        }
    }
    return TALVO_STATUS_OK;
}

// Reorders conv0 from [M, C, k0] into one row per output channel holding its k0 taps of M values
// side by side, zero-padded to a multiple of 32. It needs the weights already uploaded and the
// backend chosen.
talvo_status build_im2col_weight(Model* model) {
    const Hparams& hp = model->hparams;
    ggml_tensor* src = model->weights.conv0_weight;
    const int64_t M = hp.num_mels;
    const int64_t C = hp.channels[0];
    const int64_t k0 = hp.kernel_sizes[0];
    // For example, k0=5 and M=60 give 300 values, rounded up to 320, leaving 20 zero columns per
    // row.
    const int64_t width = im2col_width(hp);

    model->derived_ctx = new_tensor_context(ggml_tensor_overhead() * kDerivedTensors);
    if (model->derived_ctx == nullptr) return TALVO_STATUS_OUT_OF_MEMORY;
    // The destination keeps the source type, and each of its C rows belongs to one output channel.
    ggml_tensor* dst = ggml_new_tensor_2d(model->derived_ctx, src->type, width, C);
    ggml_set_name(dst, "blk.0.conv.weight.im2col");
    model->derived_buffer =
        ggml_backend_alloc_ctx_tensors(model->derived_ctx, model->backend.primary);
    if (model->derived_buffer == nullptr) return TALVO_STATUS_OUT_OF_MEMORY;
    ggml_backend_buffer_set_usage(model->derived_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    // Element-size generic: F16 values are moved as raw 2-byte patterns.
    const size_t es = ggml_type_size(src->type);
    std::vector<uint8_t> in(ggml_nbytes(src));
    ggml_backend_tensor_get(src, in.data(), 0, in.size());
    // Zero-filled so the padding at the end of each row stays zero.
    std::vector<uint8_t> out(ggml_nbytes(dst), 0);
    for (int64_t o = 0; o < C; ++o) {
        for (int64_t k = 0; k < k0; ++k) {
            // Source element (m, o, k) sits at ((k*C + o)*M + m), so each tap's M mel weights are
            // contiguous. Tap k lands at column k*M of row o; with M=60, tap 2 fills columns
            // 120–179.
            const uint8_t* from = in.data() + (k * C + o) * M * es;
            uint8_t* to = out.data() + (o * width + k * M) * es;
            std::memcpy(to, from, static_cast<size_t>(M) * es);
        }
    }
    ggml_backend_tensor_set(dst, out.data(), 0, out.size());
    model->weights.conv0_weight_im2col = dst;
    return TALVO_STATUS_OK;
}

// Loads in dependency order: hparams, labels (which set n_labels), frontend, weight metadata,
// binding, Q8_0 retyping, backend allocation, payload reads and finally the derived weight. On any
// early return the unique_ptr destroys the partial model.
talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params,
                  talvo_model** out) {
    const int64_t start = ggml_time_us();
    if (ctx == nullptr || out == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    auto model = std::make_unique<Model>();
    model->descriptor = &kArchDescriptor;
    // An empty variant falls back to the default lang-id variant name.
    model->variant = ctx->variant.empty() ? kDefaultVariant : ctx->variant;

    talvo_status st = read_hparams(ctx->gguf, model->hparams);
    if (st != TALVO_STATUS_OK) return st;
    st = read_labels(ctx->gguf, *model);
    if (st != TALVO_STATUS_OK) return st;
    st = init_frontend(ctx, *model);
    if (st != TALVO_STATUS_OK) return st;

    // Creates weight_ctx and keeps the reopened gguf handle alive until read_tensor_data has used
    // its offsets.
    const GgufHandle tensors_gguf = reopen_for_tensor_data(ctx->path, kLogName, &model->weight_ctx);
    if (!tensors_gguf) return TALVO_STATUS_GGUF_LOAD_ERROR;

    st = bind_weights(model->weight_ctx, model->hparams, model->weights);
    if (st != TALVO_STATUS_OK) return st;
    const int widened = retype_q8_0(model->weight_ctx);
    if (widened > 0) {
        log_printf(TALVO_LOG_INFO, "%s: %d Q8_0 weights widened to F16 at load", kLogName, widened);
    }
    st = init_backend(*model, params);
    if (st != TALVO_STATUS_OK) return st;
    st = read_tensor_data(ctx, tensors_gguf.get(), model->weight_ctx);
    if (st != TALVO_STATUS_OK) return st;
    st = build_im2col_weight(model.get());
    if (st != TALVO_STATUS_OK) {
        log_printf(TALVO_LOG_ERROR, "%s: derived weight allocation failed", kLogName);
        return st;
    }

    // The model is marked for language identification only, and load time is measured from entry.
    model->roles = TALVO_ROLE_LANGID;
    model->load_us = ggml_time_us() - start;
    *out = model.release();
    return TALVO_STATUS_OK;
}

// Only load and the language-id operations are provided; every other architecture hook is left
// null.
const ArchDescriptor kArchDescriptor = {
    "ecapa_tdnn", &load,
    nullptr,  // init_context
    nullptr,  // run
    nullptr,  // run_batch
    nullptr,  // stream_check
    nullptr,  // stream_begin
    nullptr,  // stream_feed
    nullptr,  // stream_finish
    nullptr,  // stream_reset
    nullptr,  // accepts_ext_kind
    nullptr,  // validate_run_params
    nullptr,  // diarize_ops
    &kLangIdOps,
    nullptr,  // vad_ops
};

}  // namespace talvo::ecapa_tdnn
