// silero_vad model files: the legacy Silero .bin reader, the GGUF loader, and
// the weights derived at load time.
#include <sys/types.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "ggml-alloc.h"
#include "gguf.h"
#include "gguf_read.h"
#include "graph/ops.h"
#include "log.h"
#include "silero_vad.h"
#include "weights.h"

namespace talvo::silero_vad {
namespace {

// Builds a silero_vad Model from either of two files. load_silero_bin checks a legacy file's
// header, version and fixed geometry, finds the offset of each of the 15 named records in one
// pass, then creates F32 tensors and reads each record, F32 or F16, into them. load reads the
// hyper-parameters from GGUF keys, validates them in derive_sizes and loads the tensor data. Both
// then go through bind_weights (checking names and shapes), init_backend (allocating the weight
// buffer, which must precede any tensor data write) and build_derived_weights, which reads the
// loaded weights back to make the padded STFT basis, the dense encoder matrices and the host
// copies used by inference.
constexpr uint32_t kLegacyMagic = 0x67676D6C;
constexpr char kLegacyTag[] = "silero-16k";
// Tag length without the terminating NUL; the file stores the tag without one.
constexpr uint32_t kLegacyTagLen = sizeof(kLegacyTag) - 1;
// Longest record name accepted; also the size of the stack buffer names are read into.
constexpr uint32_t kMaxRecordName = 128;

talvo_status invalid_bin() {
    log_printf(TALVO_LOG_ERROR, "%s: invalid or unsupported Silero .bin", kLogName);
    // Legacy-file errors report the same status as GGUF load errors.
    return TALVO_STATUS_GGUF_LOAD_ERROR;
}

talvo_status invalid_hparams(const char* what) {
    log_printf(TALVO_LOG_ERROR, "%s: invalid hparams: %s", kLogName, what);
    return TALVO_STATUS_GGUF_LOAD_ERROR;
}

// Fixes the derived sizes from the base hyper-parameters; false (with the
// failed rule's text) when a rule is broken.
bool derive_sizes(Hparams& hp, const char** failure) {
    // Rules are checked before each size is derived from them, so every division and size below
    // uses validated inputs.
    if (hp.sample_rate != 16000) {
        *failure = "stt.frontend.sample_rate must be 16000";
        return false;
    }
    if (hp.n_fft < 1 || hp.n_fft > 4096 || hp.n_fft % 2 != 0 || hp.hop_length < 1 ||
        hp.hop_length > hp.n_fft) {
        *failure = "n_fft must be even and positive, 0 < hop_length <= n_fft";
        return false;
    }
    if (hp.frame_samples < 1 || hp.frame_samples > 16000 || hp.context_samples < 0 ||
        hp.context_samples > hp.frame_samples) {
        *failure = "0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples";
        return false;
    }
    // n_fft 256 gives n_freq 129 and n_freq_pad (129 + 7) / 8 * 8 = 136.
    hp.n_freq = hp.n_fft / 2 + 1;
    hp.n_freq_pad = (hp.n_freq + 7) / 8 * 8;
    hp.unpadded_len = hp.context_samples + hp.frame_samples;
    // frame_windows reads pf[unpadded_len - 2 - p] for p up to reflect_pad - 1, which needs
    // reflect_pad < unpadded_len.
    if (hp.reflect_pad < 0 || hp.reflect_pad >= hp.unpadded_len) {
        *failure = "reflect_pad must be in [0, context + frame)";
        return false;
    }
    hp.padded_len = hp.unpadded_len + hp.reflect_pad;
    // Guarantees at least one STFT frame, so time_steps[0] is at least 1.
    if (hp.padded_len < hp.n_fft) {
        *failure = "padded frame shorter than n_fft";
        return false;
    }
    // A multiple of 8 makes 4H a multiple of the 32-row gate tile used in decode_windows.
    if (hp.lstm_hidden < 1 || hp.lstm_hidden > 4096 || hp.lstm_hidden % 8 != 0) {
        *failure = "lstm_hidden must be a positive multiple of 8";
        return false;
    }
    // Stage 0 takes the STFT bins as its channels.
    if (hp.encoder_channels[0] != hp.n_freq) {
        *failure = "encoder_channels[0] must equal n_fft / 2 + 1";
        return false;
    }
    // Legacy: (640 - 256) / 128 + 1 = 4 frames.
    hp.time_steps[0] = (hp.padded_len - hp.n_fft) / hp.hop_length + 1;
    for (int i = 0; i < kStages; ++i) {
        if (hp.encoder_channels[i + 1] < 1 || hp.encoder_channels[i + 1] > 4096 ||
            hp.encoder_strides[i] < 1) {
            *failure = "encoder channels and strides must be positive";
            return false;
        }
        // Ceiling division: legacy strides 1, 2, 2, 1 take 4 frames to 4, 2, 1 and 1.
        hp.time_steps[i + 1] = (hp.time_steps[i] - 1) / hp.encoder_strides[i] + 1;
    }
    // gates_in treats the encoder output as one C[4] column per window, which holds only when one
    // time step is left.
    if (hp.time_steps[kStages] != 1) {
        *failure = "the encoder must end on a single time step";
        return false;
    }
    return true;
}

void set_legacy_hparams(Hparams& hp) {
    // Starts from the Hparams defaults, which are the legacy values; only channels and strides are
    // set here.
    hp = Hparams{};
    hp.encoder_channels = {129, 128, 64, 64, 128};
    hp.encoder_strides = {1, 2, 2, 1};
    const char* failure = nullptr;
    derive_sizes(hp, &failure);  // the legacy geometry satisfies every rule
}

int64_t now_us() { return ggml_time_us(); }

// Reads a whole F32 tensor back from its backend.
std::vector<float> tensor_values(const ggml_tensor* t) {
    // Weights are F32 and already on their backend buffer when this is called.
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// One parsed legacy record: where its data starts and how it is stored.
struct RecordInfo {
    bool seen = false;
    uint32_t type = 0;
    // File offset of the record's data, used later by read_at.
    int64_t position = 0;
};

}  // namespace

// ---- Model ---------------------------------------------------------------

Model::~Model() {
    // ggml_free releases tensor headers; the backend buffers holding the data are freed
    // separately.
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    safe_buffer_free(weight_buffer);
    if (derived_ctx != nullptr) ggml_free(derived_ctx);
    safe_buffer_free(derived_buffer);
    release_backends(backend);
}

// ---- BinReader -----------------------------------------------------------

BinReader::~BinReader() {
    if (file_ != nullptr) std::fclose(file_);
}

bool BinReader::open(const char* path) {
    file_ = std::fopen(path, "rb");
    if (file_ == nullptr) return false;
    // fseeko and ftello take off_t, so file sizes beyond 32-bit long work; a failure here leaves
    // file_ for the destructor to close.
    if (fseeko(file_, 0, SEEK_END) != 0) return false;
    const off_t size = ftello(file_);
    if (size < 0 || fseeko(file_, 0, SEEK_SET) != 0) return false;
    // remaining_ starts as the whole file size and bounds every later read and skip.
    remaining_ = static_cast<uint64_t>(size);
    return true;
}

bool BinReader::read_bytes(void* dst, uint64_t n) {
    // Reads past the size counted at open fail up front, before fread is tried.
    if (file_ == nullptr || n > remaining_) return false;
    if (n > 0 && std::fread(dst, 1, n, file_) != n) return false;
    if (std::ferror(file_) != 0) return false;
    remaining_ -= n;
    return true;
}

bool BinReader::read_u32(uint32_t& out) {
    unsigned char b[4];
    if (!read_bytes(b, 4)) return false;
    // Assembled little-endian whatever the host order: bytes 01 00 00 00 give 1.
    out = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return true;
}

bool BinReader::skip(uint64_t n) {
    if (file_ == nullptr || n > remaining_) return false;
    // Keeps the cast to off_t below from wrapping.
    if (n > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
    if (fseeko(file_, static_cast<off_t>(n), SEEK_CUR) != 0) return false;
    remaining_ -= n;
    return true;
}

int64_t BinReader::position() const {
    return file_ != nullptr ? static_cast<int64_t>(ftello(file_)) : -1;
}

bool BinReader::read_at(int64_t pos, void* dst, uint64_t n) {
    // Seeks absolutely and does not touch remaining_, so records can be read after the scan has
    // consumed the whole file.
    if (file_ == nullptr || pos < 0 || fseeko(file_, static_cast<off_t>(pos), SEEK_SET) != 0) {
        return false;
    }
    return std::fread(dst, 1, n, file_) == n && std::ferror(file_) == 0;
}

// ---- Hyper-parameters and weights ----------------------------------------

talvo_status read_i32_array(const gguf_context* gguf, const char* key, int32_t* dst, size_t n) {
    std::vector<int32_t> values;
    // The array must have exactly n elements; a longer or shorter one is an error, not truncated
    // or padded.
    if (gguf_get_i32_array(gguf, key, values) != 1 || values.size() != n) {
        log_printf(TALVO_LOG_ERROR, "%s: KV \"%s\" missing or not an int32 array of %zu", kLogName,
                   key, n);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    std::memcpy(dst, values.data(), n * sizeof(int32_t));
    return TALVO_STATUS_OK;
}

talvo_status read_hparams(const gguf_context* gguf, Hparams& hp) {
    struct U32Key {
        const char* key;
        int32_t* field;
    };
    // Each key is required; a missing one fails the load before derive_sizes runs.
    const U32Key keys[] = {
        {"stt.frontend.sample_rate", &hp.sample_rate},
        {"stt.frontend.n_fft", &hp.n_fft},
        {"stt.frontend.hop_length", &hp.hop_length},
        {"stt.vad.frame_samples", &hp.frame_samples},
        {"stt.silero_vad.context_samples", &hp.context_samples},
        {"stt.silero_vad.reflect_pad", &hp.reflect_pad},
        {"stt.silero_vad.lstm_hidden", &hp.lstm_hidden},
    };
    for (const U32Key& k : keys) {
        uint32_t v = 0;
        const talvo_status st = gguf_require_u32(gguf, k.key, kLogName, v);
        if (st != TALVO_STATUS_OK) return st;
        *k.field = static_cast<int32_t>(v);  // out-of-range values fail the rules below
    }
    // Five channel counts (stage 0 input, then each stage's output) and four strides.
    talvo_status st = read_i32_array(gguf, "stt.silero_vad.encoder_channels",
                                     hp.encoder_channels.data(), hp.encoder_channels.size());
    if (st != TALVO_STATUS_OK) return st;
    st = read_i32_array(gguf, "stt.silero_vad.encoder_strides", hp.encoder_strides.data(),
                        hp.encoder_strides.size());
    if (st != TALVO_STATUS_OK) return st;

    const char* failure = nullptr;
    if (!derive_sizes(hp, &failure)) return invalid_hparams(failure);
    return TALVO_STATUS_OK;
}

talvo_status bind_weights(ggml_context* weights, const Hparams& hp, Weights& w) {
    const ggml_type f32 = GGML_TYPE_F32;
    const int64_t H = hp.lstm_hidden;
    const auto& C = hp.encoder_channels;
    auto fetch = [&](const std::string& name, std::initializer_list<int64_t> ne) {
        // check_tensors is given the name, F32 as the only allowed type and the exact shape.
        return check_tensors(weights, name.c_str(), &f32, 1, ne.begin(), ne.size(), kLogName);
    };

    w = Weights{};
    // Shape [n_fft, 2 n_freq]: the legacy [256, 1, 258] record is created 2-D as [256, 258] to
    // match.
    if ((w.stft_basis = fetch("frontend.stft_basis", {hp.n_fft, 2 * int64_t(hp.n_freq)})) ==
        nullptr) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    for (int i = 0; i < kStages; ++i) {
        const std::string name = "enc." + std::to_string(i) + ".conv.weight";
        w.conv_weight[i] = fetch(name, {3, C[i], C[i + 1]});
        if (w.conv_weight[i] == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    for (int i = 0; i < kStages; ++i) {
        const std::string name = "enc." + std::to_string(i) + ".conv.bias";
        w.conv_bias[i] = fetch(name, {C[i + 1]});
        if (w.conv_bias[i] == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    if ((w.lstm_weight_ih = fetch("lstm.weight_ih", {C[kStages], 4 * H})) == nullptr ||
        (w.lstm_weight_hh = fetch("lstm.weight_hh", {H, 4 * H})) == nullptr ||
        (w.lstm_bias_ih = fetch("lstm.bias_ih", {4 * H})) == nullptr ||
        (w.lstm_bias_hh = fetch("lstm.bias_hh", {4 * H})) == nullptr ||
        (w.head_weight = fetch("head.weight", {H})) == nullptr ||
        (w.head_bias = fetch("head.bias", {1})) == nullptr) {
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    return TALVO_STATUS_OK;
}

talvo_status init_backend(Model* model, const talvo_model_load_params* params) {
    int32_t request = TALVO_BACKEND_AUTO;
    ggml_backend_dev_t device = nullptr;
    if (params != nullptr) {
        // Copies the backend field's bytes into the int32 request.
        std::memcpy(&request, &params->backend, sizeof request);
        device = params->device;
    }
    // The network is tiny: a GPU would only add transfer latency per window.
    if (request == TALVO_BACKEND_AUTO && device == nullptr) request = TALVO_BACKEND_CPU;

    const talvo_status st = select_backend(request, device, kLogName, model->backend);
    if (st != TALVO_STATUS_OK) return st;
    const char* name = ggml_backend_name(model->backend.primary);
    // A backend with no name is stored as an empty string.
    model->backend_name = name != nullptr ? name : "";

    // Allocates every tensor of weight_ctx on the primary backend; tensor data can be set only
    // after this.
    model->weight_buffer =
        ggml_backend_alloc_ctx_tensors(model->weight_ctx, model->backend.primary);
    if (model->weight_buffer == nullptr) {
        log_printf(TALVO_LOG_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", kLogName);
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(model->weight_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    return TALVO_STATUS_OK;
}

talvo_status build_derived_weights(Model* model) {
    const Hparams& hp = model->hparams;
    const Weights& w = model->weights;
    DerivedWeights& d = model->derived;
    const int64_t H = hp.lstm_hidden;
    const int64_t n_fft = hp.n_fft;
    const int64_t n_freq = hp.n_freq;
    const int64_t n_freq_pad = hp.n_freq_pad;
    const auto& C = hp.encoder_channels;
    const auto& T = hp.time_steps;

    // Room for 11 tensor headers; the derived set is 1 basis, 4 dense, 4 dense bias and 1 LSTM
    // bias, 10 in all.
    model->derived_ctx = new_tensor_context(ggml_tensor_overhead() * 11);
    if (model->derived_ctx == nullptr) return TALVO_STATUS_OUT_OF_MEMORY;
    ggml_context* ctx = model->derived_ctx;

    // Sizes in 64 bits: hostile geometries ask for huge matrices, which must
    // fail at allocation rather than overflow.
    d.stft_basis_pad = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_fft, 2 * n_freq_pad);
    for (int i = 0; i < kStages; ++i) {
        // Stage 0 input rows per frame are n_freq_pad wide because the magnitudes keep the padding
        // bins; legacy dense[0] is 544 x 512.
        const int64_t m = i == 0 ? n_freq_pad : C[i];
        d.dense[i] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, m * T[i], int64_t(C[i + 1]) * T[i + 1]);
        d.dense_bias[i] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, int64_t(C[i + 1]) * T[i + 1]);
    }
    d.lstm_bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4 * H);

    model->derived_buffer = ggml_backend_alloc_ctx_tensors(ctx, model->backend.primary);
    if (model->derived_buffer == nullptr) return TALVO_STATUS_OUT_OF_MEMORY;
    ggml_backend_buffer_set_usage(model->derived_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // The whole buffer starts at zero, so padding basis rows and dense entries with no tap stay
    // zero.
    ggml_backend_buffer_clear(model->derived_buffer, 0);

    // Padded STFT basis: real filters, zero rows, imaginary filters, zero rows.
    {
        const std::vector<float> basis = tensor_values(w.stft_basis);
        const size_t row_bytes = static_cast<size_t>(n_fft) * sizeof(float);
        // Real row r goes to row r and imaginary row r to row n_freq_pad + r; for n_fft 256 rows
        // 129 to 135 and 265 to 271 stay zero.
        for (int64_t r = 0; r < n_freq; ++r) {
            ggml_backend_tensor_set(d.stft_basis_pad, basis.data() + r * n_fft, r * row_bytes,
                                    row_bytes);
            ggml_backend_tensor_set(d.stft_basis_pad, basis.data() + (n_freq + r) * n_fft,
                                    (n_freq_pad + r) * row_bytes, row_bytes);
        }
    }

    // Dense stage matrices: row r = t_out C_out + o, column q = t_in m + c holds
    // the tap k = t_in - t_out s + 1 of a kernel-3 convolution with zero padding 1.
    for (int i = 0; i < kStages; ++i) {
        const int64_t m = i == 0 ? n_freq_pad : C[i];
        const int64_t c_in = C[i];
        const int64_t c_out = C[i + 1];
        const int64_t t_in_n = T[i];
        const int64_t t_out_n = T[i + 1];
        const int64_t stride = hp.encoder_strides[i];
        // In ggml order [3, c_in, c_out], tap k of input c for output o sits at k + 3 (c + c_in
        // o), the index used below.
        const std::vector<float> weight = tensor_values(w.conv_weight[i]);  // [3, c_in, c_out]
        const std::vector<float> bias = tensor_values(w.conv_bias[i]);
        // One dense row is m * T_in floats, the whole input of one window.
        const size_t row_bytes = d.dense[i]->nb[1];
        std::vector<float> taps(static_cast<size_t>(c_in));
        std::vector<float> expanded(static_cast<size_t>(c_out * t_out_n));
        for (int64_t t_out = 0; t_out < t_out_n; ++t_out) {
            for (int64_t o = 0; o < c_out; ++o) {
                const int64_t r = t_out * c_out + o;
                // The convolution bias is repeated at every output step.
                expanded[static_cast<size_t>(r)] = bias[static_cast<size_t>(o)];
                for (int64_t k = 0; k < 3; ++k) {
                    // With stride 2 and t_out 1 the taps read t_in 1, 2, 3; t_out 0 reads -1, 0, 1
                    // and skips -1 as zero padding.
                    const int64_t t_in = t_out * stride + k - 1;
                    if (t_in < 0 || t_in >= t_in_n) continue;
                    for (int64_t c = 0; c < c_in; ++c) {
                        taps[static_cast<size_t>(c)] =
                            weight[static_cast<size_t>(k + 3 * (c + c_in * o))];
                    }
                    // c_in taps go at column t_in * m; in stage 0 the last n_freq_pad - n_freq
                    // columns of each frame stay zero.
                    ggml_backend_tensor_set(d.dense[i], taps.data(),
                                            r * row_bytes + t_in * m * sizeof(float),
                                            taps.size() * sizeof(float));
                }
            }
        }
        ggml_backend_tensor_set(d.dense_bias[i], expanded.data(), 0,
                                expanded.size() * sizeof(float));
    }

    {
        std::vector<float> bias = tensor_values(w.lstm_bias_ih);
        const std::vector<float> bias_hh = tensor_values(w.lstm_bias_hh);
        // Both LSTM biases are summed once here and added inside the encoder graph.
        for (size_t g = 0; g < bias.size(); ++g) bias[g] += bias_hh[g];
        ggml_backend_tensor_set(d.lstm_bias, bias.data(), 0, bias.size() * sizeof(float));
    }

    // Host copies for the recurrence: W_hh transposed so hidden input t is one row.
    const std::vector<float> w_hh = tensor_values(w.lstm_weight_hh);  // [H, 4H]
    // Element (t, g) of W_hh at g H + t moves to t 4H + g, so one row holds the 4H weights of
    // hidden input t.
    model->weight_hh_t.assign(static_cast<size_t>(4 * H * H), 0.0f);
    for (int64_t g = 0; g < 4 * H; ++g) {
        for (int64_t t = 0; t < H; ++t) {
            model->weight_hh_t[static_cast<size_t>(t * 4 * H + g)] =
                w_hh[static_cast<size_t>(g * H + t)];
        }
    }
    model->head_weight = tensor_values(w.head_weight);
    // The head bias tensor holds a single value.
    model->head_bias = tensor_values(w.head_bias)[0];
    return TALVO_STATUS_OK;
}

// ---- Legacy .bin ---------------------------------------------------------

talvo_status load_silero_bin(const char* path, const talvo_model_load_params* params,
                             talvo_model** out) {
    const int64_t start = now_us();
    if (out == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    BinReader in;
    if (path == nullptr || !in.open(path)) return invalid_bin();

    uint32_t magic = 0, tag_len = 0;
    if (!in.read_u32(magic) || magic != kLegacyMagic) return invalid_bin();
    if (!in.read_u32(tag_len) || tag_len != kLegacyTagLen) return invalid_bin();
    char tag[kLegacyTagLen];
    if (!in.read_bytes(tag, kLegacyTagLen) || std::memcmp(tag, kLegacyTag, kLegacyTagLen) != 0) {
        return invalid_bin();
    }
    uint32_t major = 0, minor = 0, patch = 0;
    if (!in.read_u32(major) || !in.read_u32(minor) || !in.read_u32(patch)) return invalid_bin();
    // Only these two version triples are accepted; anything else fails.
    const bool v5 = major == 5 && minor == 1 && patch == 2;
    const bool v6 = major == 6 && minor == 2 && patch == 0;
    if (!v5 && !v6) return invalid_bin();
    // Every geometry word must match kLegacyGeometry, which is why the hyper-parameters come from
    // set_legacy_hparams rather than from the file.
    for (uint32_t expected : kLegacyGeometry) {
        uint32_t word = 0;
        if (!in.read_u32(word) || word != expected) return invalid_bin();
    }

    std::array<RecordInfo, kLegacyTensors.size()> records{};
    // Records follow until the file ends: n_dims, name length and type, then the dims, the name
    // and the data, which is skipped here and read later.
    while (in.remaining() > 0) {
        uint32_t n_dims = 0, name_len = 0, type = 0;
        if (!in.read_u32(n_dims) || !in.read_u32(name_len) || !in.read_u32(type)) {
            return invalid_bin();
        }
        // Type 0 is read as 4-byte F32 and type 1 as 2-byte F16; anything else fails.
        if (n_dims > 3 || name_len < 1 || name_len > kMaxRecordName || type > 1) {
            return invalid_bin();
        }
        std::array<uint32_t, 3> dims{};
        for (uint32_t i = 0; i < n_dims; ++i) {
            if (!in.read_u32(dims[i])) return invalid_bin();
        }
        char name[kMaxRecordName];
        if (!in.read_bytes(name, name_len)) return invalid_bin();
        size_t idx = kLegacyTensors.size();
        for (size_t i = 0; i < kLegacyTensors.size(); ++i) {
            const char* want = kLegacyTensors[i].record_name;
            // Names must match in full length, so a prefix of a known name does not match.
            if (std::strlen(want) == name_len && std::memcmp(want, name, name_len) == 0) idx = i;
        }
        // Unknown names and a second record with the same name both fail.
        if (idx == kLegacyTensors.size() || records[idx].seen) return invalid_bin();
        const LegacyTensor& spec = kLegacyTensors[idx];
        if (n_dims != spec.n_dims) return invalid_bin();
        uint64_t count = 1;
        for (uint32_t i = 0; i < n_dims; ++i) {
            if (dims[i] != spec.dims[i]) return invalid_bin();
            // Dimensions must equal the table exactly; the largest record is 256 x 1 x 258 = 66048
            // values.
            count *= dims[i];
        }
        const uint64_t bytes = count * (type == 0 ? 4 : 2);
        if (bytes > in.remaining()) return invalid_bin();
        // The data offset is taken before skipping past it.
        records[idx] = RecordInfo{true, type, in.position()};
        if (records[idx].position < 0 || !in.skip(bytes)) return invalid_bin();
    }
    // All 15 records must be present, in any order; records[i] lines up with kLegacyTensors[i] and
    // tensors[i].
    for (const RecordInfo& r : records) {
        if (!r.seen) return invalid_bin();
    }

    auto model = std::make_unique<Model>();
    model->descriptor = &kArchDescriptor;
    const char* version = v5 ? "5.1.2" : "6.2.0";
    model->variant = v5 ? "silero-vad-v5.1.2" : "silero-vad-v6.2.0";
    model->metadata["general.architecture"] = "silero_vad";
    model->metadata["general.version"] = version;
    model->metadata["stt.variant"] = model->variant;
    set_legacy_hparams(model->hparams);

    model->weight_ctx = new_tensor_context(ggml_tensor_overhead() * kLegacyTensors.size());
    if (model->weight_ctx == nullptr) return TALVO_STATUS_OUT_OF_MEMORY;
    std::array<ggml_tensor*, kLegacyTensors.size()> tensors{};
    for (size_t i = 0; i < kLegacyTensors.size(); ++i) {
        const LegacyTensor& spec = kLegacyTensors[i];
        int64_t ne[3] = {1, 1, 1};
        for (uint32_t d = 0; d < spec.n_dims; ++d) ne[d] = spec.dims[d];
        ggml_tensor* t = nullptr;
        // The basis record is flattened to 2-D so its shape matches the one bind_weights checks.
        if (std::strcmp(spec.name, "frontend.stft_basis") == 0) {
            t = ggml_new_tensor_2d(model->weight_ctx, GGML_TYPE_F32, ne[0], ne[1] * ne[2]);
        } else {
            // Fewer dims are filled with 1: a bias becomes [128, 1, 1], and the zero-dim head bias
            // [1, 1, 1].
            t = ggml_new_tensor_3d(model->weight_ctx, GGML_TYPE_F32, ne[0], ne[1], ne[2]);
        }
        ggml_set_name(t, spec.name);
        tensors[i] = t;
    }

    // bind_weights runs on the freshly created tensors before init_backend allocates their buffer;
    // data is written only after that.
    talvo_status st = bind_weights(model->weight_ctx, model->hparams, model->weights);
    if (st != TALVO_STATUS_OK) return st;
    st = init_backend(model.get(), params);
    if (st != TALVO_STATUS_OK) return st;

    std::vector<float> values;
    std::vector<ggml_fp16_t> halves;
    for (size_t i = 0; i < kLegacyTensors.size(); ++i) {
        const size_t count = static_cast<size_t>(ggml_nelements(tensors[i]));
        values.resize(count);
        if (records[i].type == 0) {
            if (!in.read_at(records[i].position, values.data(), count * sizeof(float))) {
                return invalid_bin();
            }
        } else {
            halves.resize(count);
            if (!in.read_at(records[i].position, halves.data(), count * sizeof(ggml_fp16_t))) {
                return invalid_bin();
            }
            // F16 records are widened to F32, since every weight tensor is F32.
            ggml_fp16_to_fp32_row(halves.data(), values.data(), static_cast<int64_t>(count));
        }
        for (float v : values) {
            // Any NaN or infinite weight rejects the file.
            if (!std::isfinite(v)) return invalid_bin();
        }
        ggml_backend_tensor_set(tensors[i], values.data(), 0, count * sizeof(float));
    }

    // Derived weights read back the values just written, so this must come after every record is
    // loaded.
    st = build_derived_weights(model.get());
    if (st != TALVO_STATUS_OK) return st;
    model->roles = TALVO_ROLE_VAD;
    model->load_us = now_us() - start;
    *out = model.release();
    return TALVO_STATUS_OK;
}

// ---- GGUF ----------------------------------------------------------------

talvo_status load(const LoadContext* ctx, const talvo_model_load_params* params,
                  talvo_model** out) {
    const int64_t start = now_us();
    if (ctx == nullptr || out == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    auto model = std::make_unique<Model>();
    model->descriptor = &kArchDescriptor;
    // An empty variant from the load context falls back to a fixed name.
    model->variant = ctx->variant.empty() ? "silero-vad-v6.2" : ctx->variant;

    // Hyper-parameters are read and validated before any tensor is looked at, so bind_weights can
    // check shapes against them.
    talvo_status st = read_hparams(ctx->gguf, model->hparams);
    if (st != TALVO_STATUS_OK) return st;

    // weight_ctx is filled from this second open of the file, which holds the tensor definitions.
    const GgufHandle tensors_gguf = reopen_for_tensor_data(ctx->path, kLogName, &model->weight_ctx);
    if (!tensors_gguf) return TALVO_STATUS_GGUF_LOAD_ERROR;

    st = bind_weights(model->weight_ctx, model->hparams, model->weights);
    if (st != TALVO_STATUS_OK) return st;
    st = init_backend(model.get(), params);
    if (st != TALVO_STATUS_OK) return st;
    // Tensor data is read only after init_backend has allocated the buffer it goes into.
    st = load_tensor_data(ctx, tensors_gguf.get(), model->weight_ctx, kLogName);
    if (st != TALVO_STATUS_OK) return st;

    st = build_derived_weights(model.get());
    if (st != TALVO_STATUS_OK) {
        log_printf(TALVO_LOG_ERROR, "%s: derived weight allocation failed", kLogName);
        return st;
    }
    model->roles = TALVO_ROLE_VAD;
    model->load_us = now_us() - start;
    *out = model.release();
    return TALVO_STATUS_OK;
}

}  // namespace talvo::silero_vad
