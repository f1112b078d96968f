/*
 * Loads a Whisper model stored in the older whisper.cpp binary layout into a WhisperModel.
 * parse_whisper_bin reads the magic, eleven header integers, the mel filterbank, the vocabulary
 * and a table of tensor headers, and checks each declared size against the file before anything is
 * allocated; for each tensor it keeps only the offset and byte count, not the payload.
 * load_whisper_bin then turns the header into Hparams and tokenizer entries and binds each file
 * tensor by name to a canonical ggml tensor in a metadata-only context. It then allocates those
 * tensors on the selected backend and reopens the file to stream each payload into place. An
 * unmatched, duplicate or mis-sized tensor fails the load, and the caller receives the model only
 * when every step succeeds.
 */
#include "arch/whisper/legacy.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>

#include "arch.h"
#include "arch/whisper/model.h"
#include "backend.h"
#include "ggml-backend.h"
#include "log.h"
#include "model.h"

namespace talvo::whisper {
namespace {

constexpr const char* kBinLog = "whisper-bin";
// Width of each mel filter row. parse_whisper_bin rejects any other width, and the value equals
// fe_n_fft / 2 + 1 with fe_n_fft = 400, which the shape of the frontend filterbank tensor relies
// on.
constexpr int32_t kFilterFreqs = 201;
// Upper bound on one vocabulary piece, so a corrupt length cannot request a huge string.
constexpr uint32_t kMaxPieceBytes = 1024;
// Number of timestamp special tokens registered. With a 0.02 step their names span 0.00 to 30.00.
constexpr int kTimestampTokens = 1501;

// Suppression list for multilingual files; load_whisper_bin appends the special-token ids to it.
const int32_t kSuppressMultilingual[] = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,
    31,    58,    59,    60,    61,    62,    63,    90,    91,    92,    93,    359,
    503,   522,   542,   873,   893,   902,   918,   922,   931,   1350,  1853,  1982,
    2460,  2627,  3246,  3253,  3268,  3536,  3846,  3961,  4183,  4667,  6585,  6647,
    7273,  9061,  9383,  10428, 10929, 11938, 12033, 12331, 12562, 13793, 14157, 14635,
    15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675, 22520, 26130, 26161, 26435,
    28279, 29464, 31650, 32302, 32470, 36865, 42863, 47425, 49870, 50254};
// Suppression list for English-only files, extended the same way as the multilingual one.
const int32_t kSuppressEnglish[] = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,
    31,    58,    59,    60,    61,    62,    63,    90,    91,    92,    93,    357,
    366,   438,   532,   685,   705,   796,   930,   1058,  1220,  1267,  1279,  1303,
    1343,  1377,  1391,  1635,  1782,  1875,  2162,  2361,  2488,  3467,  4008,  4211,
    4600,  4808,  5299,  5855,  6329,  7203,  9609,  9959,  10563, 10786, 11420, 11709,
    11907, 13163, 13697, 13700, 14808, 15306, 16410, 16791, 17992, 19203, 19510, 20724,
    22305, 22935, 27007, 30109, 30420, 33409, 34949, 40283, 40493, 40549, 47282, 49146};
// Pins the table lengths so an edited table fails to compile instead of loading silently.
static_assert(sizeof kSuppressMultilingual / sizeof(int32_t) == 82);
static_assert(sizeof kSuppressEnglish / sizeof(int32_t) == 84);

// Whitelist of tensor type codes a tensor header may carry. parse_tensors rejects any other code
// before computing sizes, so legacy_tensor_nbytes only sees these codes from a file.
bool accepted_type(int32_t t) {
    switch (t) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 6:
        case 7:
        case 8:
        case 10:
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
        case 30:
            return true;
        default:
            return false;
    }
}

// Deleter so a File closes its handle on every return path of the parsers below.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Reads one int32 in native byte order; returns false on a short read or at end of file.
bool read_i32(std::FILE* f, int32_t& v) { return std::fread(&v, sizeof v, 1, f) == 1; }

// Special ids of a file's kind.
struct LegacyIds {
    // first_timestamp is the id of the first of kTimestampTokens consecutive timestamp tokens.
    int32_t eot, sot, translate, transcribe, after_transcribe, startofprev, nospeech, notimestamps,
        first_timestamp;
};

// English-only files use a fixed id set; multilingual files count back from n_vocab. For n_vocab
// 51865: translate 50358, transcribe 50359, startofprev 50361, nospeech 50362, notimestamps 50363,
// first_timestamp 50364. The 1501 timestamp ids then end at 51864, the last vocab slot.
LegacyIds legacy_ids(int32_t n_vocab, bool multilingual) {
    if (!multilingual) return {50256, 50257, 50357, 50358, 50359, 50360, 50361, 50362, 50363};
    return {50257,          50258,          n_vocab - 1507, n_vocab - 1506, n_vocab - 1505,
            n_vocab - 1504, n_vocab - 1503, n_vocab - 1502, n_vocab - 1501};
}

// Derives the variant label from layer counts. 32 audio layers are split further by text-layer
// count and mel count, and unknown counts keep the bare "whisper". English-only files get ".en",
// so 6 audio layers without multilingual support give "whisper-base.en".
std::string variant_of(const LegacyFile& f) {
    std::string v = "whisper";
    switch (f.n_audio_layer) {
        case 4:
            v = "whisper-tiny";
            break;
        case 6:
            v = "whisper-base";
            break;
        case 12:
            v = "whisper-small";
            break;
        case 24:
            v = "whisper-medium";
            break;
        case 32:
            v = f.n_text_layer == 4 ? "whisper-large-v3-turbo"
                                    : (f.n_mels == 128 ? "whisper-large-v3" : "whisper-large");
            break;
        default:
            break;
    }
    if (!f.multilingual) v += ".en";
    return v;
}

// Reads tensor records until a clean end of file. Each record is n_dims, name_len, type, n_dims
// dimensions, the name bytes, then the payload. The payload is skipped by seeking; only its offset
// and size are kept.
talvo_status parse_tensors(std::FILE* f, uint64_t file_size, LegacyFile& out) {
    const char* L = kBinLog;
    while (true) {
        int32_t n_dims = 0;
        const size_t got = std::fread(&n_dims, 1, sizeof n_dims, f);
        // End of file is accepted only here, at a record boundary with zero bytes read; a partly
        // read header falls through to the truncation error.
        if (got == 0 && std::feof(f)) break;
        int32_t rest[2] = {0, 0};
        if (got != sizeof n_dims || std::fread(rest, sizeof(int32_t), 2, f) != 2) {
            log_printf(TALVO_LOG_ERROR, "%s: truncated tensor header (after %zu tensors)", L,
                       out.tensors.size());
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        const int32_t name_len = rest[0];
        const int32_t type = rest[1];
        if (n_dims < 1 || n_dims > 4) {
            log_printf(TALVO_LOG_ERROR, "%s: tensor n_dims=%d out of range", L, n_dims);
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        if (name_len < 1 || name_len > 256) {
            log_printf(TALVO_LOG_ERROR, "%s: tensor name_len=%d out of range", L, name_len);
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        if (!accepted_type(type)) {
            log_printf(TALVO_LOG_ERROR, "%s: unknown ttype %d", L, type);
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        LegacyTensorHeader h;
        h.type = type;
        h.n_dims = n_dims;
        for (int32_t i = 0; i < n_dims; ++i) {
            int32_t ne = 0;
            if (!read_i32(f, ne)) {
                log_printf(TALVO_LOG_ERROR, "%s: truncated tensor dims", L);
                return TALVO_STATUS_GGUF_LOAD_ERROR;
            }
            if (ne < 1) {
                log_printf(TALVO_LOG_ERROR, "%s: tensor dim ne[%d]=%d non-positive", L, i, ne);
                return TALVO_STATUS_GGUF_LOAD_ERROR;
            }
            h.ne[i] = ne;
        }
        // The name comes after the dims, matching the record order.
        h.name.resize(static_cast<size_t>(name_len));
        if (std::fread(h.name.data(), 1, h.name.size(), f) != h.name.size()) {
            log_printf(TALVO_LOG_ERROR, "%s: truncated tensor name", L);
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        // Zero means the type is unusable or the element count is not whole blocks. An overflowing
        // size comes back as UINT64_MAX and is rejected by the end-of-file check below.
        h.nbytes = legacy_tensor_nbytes(type, h.ne);
        if (h.nbytes == 0) {
            log_printf(TALVO_LOG_ERROR,
                       "%s: tensor \"%s\" has 0 nbytes (type=%s, ne=[%lld,%lld,%lld,%lld] not a "
                       "multiple of block size)",
                       L, h.name.c_str(), ggml_type_name(static_cast<ggml_type>(type)),
                       static_cast<long long>(h.ne[0]), static_cast<long long>(h.ne[1]),
                       static_cast<long long>(h.ne[2]), static_cast<long long>(h.ne[3]));
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        // The payload starts right after the name. A failing ftell returns -1, which past_end
        // catches.
        const long pos = std::ftell(f);
        h.offset = pos < 0 ? 0 : static_cast<uint64_t>(pos);
        // Checked against the file's size, so a short file never drives an
        // allocation of the sizes it declares.
        const bool past_end = pos < 0 || h.offset > file_size || h.nbytes > file_size - h.offset;
        // past_end compares nbytes with file_size - offset; checking offset against file_size
        // first keeps that subtraction from wrapping. The seek then moves to the next record.
        if (past_end || std::fseek(f, static_cast<long>(h.nbytes), SEEK_CUR) != 0) {
            log_printf(TALVO_LOG_ERROR,
                       "%s: tensor \"%s\" payload runs past end of file (offset=%llu nbytes=%llu) "
                       "— file is truncated",
                       L, h.name.c_str(), static_cast<unsigned long long>(h.offset),
                       static_cast<unsigned long long>(h.nbytes));
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        out.tensors.push_back(std::move(h));
    }
    // An empty tensor table is treated as an error, not as an empty model.
    if (out.tensors.empty()) {
        log_printf(TALVO_LOG_ERROR, "%s: file declares no tensors", L);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    return TALVO_STATUS_OK;
}

}  // namespace

// Gate on the eleven header integers in file order: n_vocab, audio ctx/state/head/layer, text
// ctx/state/head/layer, n_mels, ftype. Any value outside these ranges makes parse_whisper_bin
// return UNSUPPORTED_ARCHITECTURE instead of a load error.
bool legacy_geometry_ok(const int32_t h[11]) {
    const int32_t n_vocab = h[0], n_audio_ctx = h[1], n_audio_state = h[2], n_audio_head = h[3],
                  n_audio_layer = h[4], n_text_ctx = h[5], n_text_state = h[6], n_text_head = h[7],
                  n_text_layer = h[8], n_mels = h[9], ftype = h[10];
    // 4 x state is the feed-forward width: it must fit the 32-bit field.
    auto state_ok = [](int32_t state, int32_t head) {
        // The state must split evenly across heads: 512 with 8 heads passes, while 500 with 8
        // fails with remainder 4.
        return head >= 1 && state >= 1 && state % head == 0 &&
               state <= std::numeric_limits<int32_t>::max() / 4;
    };
    // Only ftype modulo 1000 is range-checked, so 1001 is read as 1 and passes, while 2031 is read
    // as 31 and fails.
    const int32_t q = ftype % 1000;
    return (n_vocab == 51864 || n_vocab == 51865 || n_vocab == 51866) && n_audio_ctx >= 1 &&
           n_audio_ctx <= 4096 && state_ok(n_audio_state, n_audio_head) && n_audio_layer >= 1 &&
           n_audio_layer <= 64 && n_text_ctx >= 1 && n_text_ctx <= 4096 &&
           state_ok(n_text_state, n_text_head) && n_text_layer >= 1 && n_text_layer <= 64 &&
           (n_mels == 80 || n_mels == 128) && q >= 0 && q <= 30;
}

// Computes a tensor's byte size as the element count divided by the type's block size, times bytes
// per block; dims below 2 count as 1. With block size 32 and 18 bytes per block, ne [64,2,1,1]
// gives 128 elements, 4 blocks and 72 bytes. ne [48,1,1,1] gives 48 elements, not a multiple of
// 32, so the result is 0.
uint64_t legacy_tensor_nbytes(int32_t type, const int64_t ne[4]) {
    // Out-of-range type codes return 0 before any ggml lookup.
    if (type < 0 || type >= GGML_TYPE_COUNT) return 0;
    const int64_t B = ggml_blck_size(static_cast<ggml_type>(type));
    if (B <= 0) return 0;
    uint64_t n = 1;
    for (int i = 0; i < 4; ++i) {
        const uint64_t d = ne[i] < 2 ? 1 : static_cast<uint64_t>(ne[i]);
        // Overflow saturates to UINT64_MAX, which callers then see as larger than any file.
        if (__builtin_mul_overflow(n, d, &n)) return std::numeric_limits<uint64_t>::max();
    }
    // Here only the total element count must be whole blocks; bind_legacy_tensor checks each row
    // later.
    if (n % static_cast<uint64_t>(B) != 0) return 0;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(n / static_cast<uint64_t>(B),
                               static_cast<uint64_t>(ggml_type_size(static_cast<ggml_type>(type))),
                               &bytes)) {
        return std::numeric_limits<uint64_t>::max();
    }
    return bytes;
}

// Fills out from the file at path. It resets out first, so a failed parse leaves no fields from an
// earlier call. Returns FILE_NOT_FOUND only when the path does not exist, UNSUPPORTED_ARCHITECTURE
// when the geometry is not recognised, and GGUF_LOAD_ERROR for every read or format failure.
talvo_status parse_whisper_bin(const char* path, LegacyFile& out) {
    out = LegacyFile{};
    if (path == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return TALVO_STATUS_FILE_NOT_FOUND;
    const char* L = kBinLog;
    out.path = path;
    File f(std::fopen(path, "rb"));
    // The size comes from the filesystem and bounds every payload check in parse_tensors.
    const uintmax_t size = std::filesystem::file_size(path, ec);
    if (!f || ec) {
        log_printf(TALVO_LOG_ERROR, "%s: failed to open %s", L, path);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    const uint64_t file_size = static_cast<uint64_t>(size);

    uint32_t magic = 0;
    if (std::fread(&magic, sizeof magic, 1, f.get()) != 1) {
        log_printf(TALVO_LOG_ERROR, "%s: short read on magic", L);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    if (magic != kLegacyMagic) {
        log_printf(TALVO_LOG_ERROR,
                   "%s: bad magic 0x%08x (expected 0x%08x for legacy whisper.cpp .bin)", L, magic,
                   kLegacyMagic);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    int32_t h[11];
    if (std::fread(h, sizeof(int32_t), 11, f.get()) != 11) {
        log_printf(TALVO_LOG_ERROR, "%s: short read on hparams", L);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    if (!legacy_geometry_ok(h)) {
        log_printf(TALVO_LOG_ERROR,
                   "%s: hparams do not match a known Whisper geometry (n_audio_layer=%d "
                   "n_text_layer=%d n_mels=%d n_vocab=%d) — refusing to load as Whisper",
                   L, h[4], h[8], h[9], h[0]);
        return TALVO_STATUS_UNSUPPORTED_ARCHITECTURE;
    }
    out.n_vocab = h[0];
    out.n_audio_ctx = h[1];
    out.n_audio_state = h[2];
    out.n_audio_head = h[3];
    out.n_audio_layer = h[4];
    out.n_text_ctx = h[5];
    out.n_text_state = h[6];
    out.n_text_head = h[7];
    out.n_text_layer = h[8];
    out.n_mels = h[9];
    out.ftype = h[10];
    // Only n_vocab separates the two kinds: 51864 is English-only, 51865 and 51866 are
    // multilingual. n_langs is 51864 - 51765 = 99 or 51865 - 51765 - 1 = 99, and 51866 gives 100.
    out.multilingual = out.n_vocab > 51864;
    out.n_langs = out.n_vocab - 51765 - (out.multilingual ? 1 : 0);

    int32_t dims[2];
    if (std::fread(dims, sizeof(int32_t), 2, f.get()) != 2) {
        log_printf(TALVO_LOG_ERROR, "%s: short read on mel filter dims", L);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // The filter row count must equal n_mels because the frontend tensor is later shaped (201,
    // n_mels) from the hparams.
    if (dims[0] != out.n_mels) {
        log_printf(TALVO_LOG_ERROR, "%s: mel filter n_mel=%d disagrees with hparams n_mels=%d", L,
                   dims[0], out.n_mels);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    if (dims[0] < 1 || dims[1] < 1) {
        log_printf(TALVO_LOG_ERROR, "%s: invalid mel filter dims n_mel=%d n_fft=%d", L, dims[0],
                   dims[1]);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    if (dims[1] != kFilterFreqs) {
        log_printf(TALVO_LOG_ERROR,
                   "%s: mel filter n_fft=%d is not 201 (whisper canonical n_fft=400 → "
                   "n_fft/2+1=201); refusing to load",
                   L, dims[1]);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // n_mels rows of 201 floats each, so 80 mels give 16080 floats, read in native float layout.
    out.filterbank.resize(static_cast<size_t>(dims[0]) * kFilterFreqs);
    if (std::fread(out.filterbank.data(), sizeof(float), out.filterbank.size(), f.get()) !=
        out.filterbank.size()) {
        log_printf(TALVO_LOG_ERROR, "%s: short read on mel filterbank (%zu floats)", L,
                   out.filterbank.size());
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }

    int32_t count = 0;
    if (!read_i32(f.get(), count)) {
        log_printf(TALVO_LOG_ERROR, "%s: short read on vocab count", L);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // The count must be between 1 and n_vocab + 64; for n_vocab 51865 that allows up to 51929
    // pieces.
    if (count < 1 || count > out.n_vocab + 64) {
        log_printf(TALVO_LOG_ERROR, "%s: implausible vocab count %d (hparams n_vocab=%d)", L, count,
                   out.n_vocab);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    out.vocabulary.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        uint32_t len = 0;
        if (std::fread(&len, sizeof len, 1, f.get()) != 1) {
            log_printf(TALVO_LOG_ERROR, "%s: short read on vocab token %d length", L, i);
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        if (len > kMaxPieceBytes) {
            log_printf(TALVO_LOG_ERROR, "%s: vocab token %d claims absurd length %u", L, i, len);
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        // A zero-length piece is stored as an empty string without reading, so each vocabulary
        // index still equals its token id.
        std::string piece(len, '\0');
        if (len > 0 && std::fread(piece.data(), 1, len, f.get()) != len) {
            log_printf(TALVO_LOG_ERROR, "%s: short read on vocab token %d body", L, i);
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        out.vocabulary.push_back(std::move(piece));
    }
    // Tensor records follow the vocabulary directly, and the handle is still positioned at their
    // start.
    return parse_tensors(f.get(), file_size, out);
}

// Looks up a file tensor by its file name and creates a ggml tensor of the same type under the
// canonical name. It then queues a slot recording where the tensor's bytes live. It also marks the
// name consumed, so load_whisper_bin can reject files that contain extra tensors.
talvo_status bind_legacy_tensor(LegacyBinding& b, const char* legacy, const char* canonical,
                                bool flatten) {
    const auto it = b.headers.find(legacy);
    if (it == b.headers.end()) {
        log_printf(TALVO_LOG_ERROR,
                   "%s: missing tensor \"%s\" (canonical \"%s\") — .bin is incomplete or not a "
                   "whisper model",
                   kBinLog, legacy, canonical);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    const LegacyTensorHeader& h = *it->second;
    const auto type = static_cast<ggml_type>(h.type);
    int64_t ne[4] = {h.ne[0], h.ne[1], h.ne[2], h.ne[3]};
    int n_dims = h.n_dims;
    // Flattening merges all dims into one row, so [1,384,1,1] becomes [384,1,1,1]. The byte count
    // is unchanged, which stream_tensor_data later verifies.
    if (flatten) {
        ne[0] = ne[0] * ne[1] * ne[2] * ne[3];
        ne[1] = ne[2] = ne[3] = 1;
        n_dims = 1;
    }
    // ggml aborts on a row that is not whole blocks.
    ggml_tensor* t = nullptr;
    // A row that is not whole blocks leaves t null and takes the same error path as a failed
    // creation.
    if (ne[0] % ggml_blck_size(type) == 0) t = ggml_new_tensor(b.ctx, type, n_dims, ne);
    if (t == nullptr) {
        log_printf(TALVO_LOG_ERROR, "%s: ggml_new_tensor failed for \"%s\"", kBinLog, legacy);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_set_name(t, canonical);
    // Offset and size are copied from the header; the data is read only later, after backend
    // allocation, by stream_tensor_data.
    b.slots.push_back({t, h.offset, h.nbytes});
    b.consumed.insert(legacy);
    return TALVO_STATUS_OK;
}

// Formats the layer index into both names, then binds without flattening. Names longer than 159
// bytes are cut by snprintf and then match no header.
talvo_status bind_legacy_layer_tensor(LegacyBinding& b, const char* legacy_format,
                                      const char* canonical_format, int layer) {
    char legacy[160], canonical[160];
    std::snprintf(legacy, sizeof legacy, legacy_format, layer);
    std::snprintf(canonical, sizeof canonical, canonical_format, layer);
    return bind_legacy_tensor(b, legacy, canonical, false);
}

// Periodic Hann window, dividing by n rather than n - 1: n = 4 gives 0, 0.5, 1, 0.5. A
// non-positive n gives an empty vector.
std::vector<float> hann_periodic(int n) {
    std::vector<float> w(static_cast<size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i) {
        w[static_cast<size_t>(i)] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * i / n)));
    }
    return w;
}

// Reopens path and copies each slot's bytes into its tensor, seeking to the recorded offset. The
// tensors must already sit in a backend buffer, since ggml_backend_tensor_set writes into it.
// Stops at the first failing slot; slots written before it stay written.
talvo_status stream_tensor_data(const char* path, const std::vector<StreamSlot>& slots,
                                const char* log_name) {
    File f(std::fopen(path, "rb"));
    if (!f) {
        log_printf(TALVO_LOG_ERROR, "%s: failed to reopen %s for tensor data", log_name, path);
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    // One staging buffer serves every slot, grown to the largest payload seen so far.
    std::vector<unsigned char> buf;
    for (const StreamSlot& s : slots) {
        if (s.tensor == nullptr) {
            log_printf(TALVO_LOG_ERROR, "%s: stream slot has null dst tensor", log_name);
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        const char* name = ggml_get_name(s.tensor);
        // Catches a file size that disagrees with the shape ggml built, for example after
        // flattening, before any bytes are read.
        if (s.nbytes != ggml_nbytes(s.tensor)) {
            log_printf(TALVO_LOG_ERROR,
                       "%s: tensor \"%s\" byte-size mismatch (.bin says %llu, ggml expects %zu)",
                       log_name, name, static_cast<unsigned long long>(s.nbytes),
                       ggml_nbytes(s.tensor));
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        if (std::fseek(f.get(), static_cast<long>(s.offset), SEEK_SET) != 0) {
            log_printf(TALVO_LOG_ERROR, "%s: seek failed for tensor \"%s\"", log_name, name);
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        if (buf.size() < s.nbytes) buf.resize(s.nbytes);
        if (std::fread(buf.data(), 1, s.nbytes, f.get()) != s.nbytes) {
            log_printf(TALVO_LOG_ERROR, "%s: short read for tensor \"%s\"", log_name, name);
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
        ggml_backend_tensor_set(s.tensor, buf.data(), 0, s.nbytes);
    }
    return TALVO_STATUS_OK;
}

// Builds a WhisperModel from a legacy file. On success *out takes ownership of the model. On any
// failure *out stays null and the unique_ptr destroys the partly built model.
talvo_status load_whisper_bin(const char* path, const talvo_model_load_params* params,
                              talvo_model** out) {
    if (path == nullptr || params == nullptr || out == nullptr) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    *out = nullptr;
    const int64_t t0 = ggml_time_us();
    LegacyFile file;
    // Parsing comes first, so nothing is allocated for the model until the header, vocabulary and
    // tensor table all pass their checks.
    talvo_status st = parse_whisper_bin(path, file);
    if (st != TALVO_STATUS_OK) return st;

    auto model = std::make_unique<WhisperModel>();
    model->descriptor = &kArchDescriptor;
    model->variant = variant_of(file);
    model->backend_name.clear();
    const bool multi = file.multilingual;
    const LegacyIds id = legacy_ids(file.n_vocab, multi);

    Hparams& hp = model->hparams;
    hp = Hparams{};
    hp.enc_n_layers = file.n_audio_layer;
    hp.enc_d_model = file.n_audio_state;
    hp.enc_n_heads = file.n_audio_head;
    // The feed-forward width is four times the state; legacy_geometry_ok bounds the state so this
    // product fits in int32.
    hp.enc_ffn_dim = 4 * file.n_audio_state;
    hp.enc_num_mel_bins = file.n_mels;
    hp.enc_max_source_positions = file.n_audio_ctx;
    hp.enc_activation = "gelu";
    hp.dec_n_layers = file.n_text_layer;
    hp.dec_d_model = file.n_text_state;
    hp.dec_n_heads = file.n_text_head;
    hp.dec_ffn_dim = 4 * file.n_text_state;
    hp.dec_max_target_positions = file.n_text_ctx;
    hp.dec_vocab_size = file.n_vocab;
    hp.dec_activation = "gelu";
    hp.tie_word_embeddings = true;
    hp.scale_embedding = false;
    hp.decoder_start_token_id = id.sot;
    hp.sot_token_id = id.sot;
    hp.no_timestamps_token_id = id.notimestamps;
    // English-only files have no task tokens, so these ids are -1.
    hp.transcribe_token_id = multi ? id.transcribe : -1;
    hp.translate_token_id = multi ? id.translate : -1;
    hp.prev_sot_token_id = id.startofprev;
    if (multi) {
        hp.suppress_tokens.assign(std::begin(kSuppressMultilingual),
                                  std::end(kSuppressMultilingual));
    } else {
        hp.suppress_tokens.assign(std::begin(kSuppressEnglish), std::end(kSuppressEnglish));
    }
    // Adds the special ids to the suppression list. translate + 2 equals after_transcribe's id in
    // both id sets, for example 50357 + 2 = 50359 for English-only files.
    hp.suppress_tokens.insert(
        hp.suppress_tokens.end(),
        {id.sot, id.translate, id.transcribe, id.translate + 2, id.startofprev, id.nospeech});
    hp.begin_suppress_tokens = {220, id.eot};
    hp.fe_type = "mel";
    hp.fe_num_mels = file.n_mels;
    hp.fe_sample_rate = 16000;
    // These frontend values are fixed here, not read from the file. fe_n_fft = 400 gives the
    // 201-bin width the parser required, and 480000 samples at 16000 Hz are 30 s, or 3000 frames
    // at a hop of 160.
    hp.fe_n_fft = 400;
    hp.fe_win_length = 400;
    hp.fe_hop_length = 160;
    hp.fe_window = "hann_periodic";
    hp.fe_normalize = "whisper_logmel";
    hp.fe_dither = 0.0f;
    hp.fe_pre_emphasis = 0.0f;
    hp.fe_f_min = 0.0f;
    hp.fe_f_max = 8000.0f;
    hp.fe_pad_mode = "reflect";
    hp.fe_center = true;
    hp.fe_mel_norm = "slaney";
    hp.fe_chunk_length = 30;
    hp.fe_n_samples = 480000;
    hp.fe_nb_max_frames = 3000;
    hp.cap_lang_detect = multi;
    hp.cap_translate = multi;
    hp.cap_timestamps = true;

    Tokenizer& tok = model->tok;
    st = tok.load_raw_vocab(file.vocabulary, -1, id.eot, id.eot, -1);
    if (st != TALVO_STATUS_OK) return st;
    tok.add_special_token("<|endoftext|>", id.eot);
    tok.add_special_token("<|startoftranscript|>", id.sot);
    tok.add_special_token("<|startofprev|>", id.startofprev);
    tok.add_special_token("<|nospeech|>", id.nospeech);
    tok.add_special_token("<|notimestamps|>", id.notimestamps);
    // Language tokens follow sot, with code k at id sot + 1 + k. Their count is capped by both the
    // file's n_langs and the compiled code list.
    const int n_codes = multi ? std::min(file.n_langs, kNumLanguageCodes) : 0;
    if (multi) {
        tok.add_special_token("<|translate|>", id.translate);
        tok.add_special_token("<|transcribe|>", id.transcribe);
        for (int k = 0; k < n_codes; ++k) {
            tok.add_special_token(std::string("<|") + kLanguageCodes[k] + "|>", id.sot + 1 + k);
        }
    }
    // Timestamp i is named with i x 0.02 to two decimals: i = 0 gives <|0.00|> and i = 1500 gives
    // <|30.00|>.
    for (int i = 0; i < kTimestampTokens; ++i) {
        char piece[16];
        std::snprintf(piece, sizeof piece, "<|%.2f|>", i * 0.02);
        tok.add_special_token(piece, id.first_timestamp + i);
    }

    set_capability_defaults(*model);
    // Applied after set_capability_defaults, so the English-only restriction is the value left
    // set.
    if (!multi) {
        model->capabilities.lang_detect = 0;
        model->capabilities.translate = 0;
    }
    model->language_codes.clear();
    model->language_token_ids.clear();
    if (multi) {
        for (int k = 0; k < n_codes; ++k) {
            model->language_codes.emplace_back(kLanguageCodes[k]);
            // 50259 is sot + 1 for multilingual files, so these ids match the tokenizer entries
            // added above.
            model->language_token_ids.push_back(50259 + k);
        }
    } else {
        model->language_codes = {"en"};
    }
    set_model_languages(model.get(), model->language_codes);

    // Metadata slot count: 24 and 15 match the entries in the decoder and encoder tables per
    // layer, and the constant covers the global tensors plus the two frontend tensors.
    const size_t n_tensors =
        24 * static_cast<size_t>(hp.dec_n_layers) + 15 * static_cast<size_t>(hp.enc_n_layers) + 111;
    // no_alloc is true, so the context holds tensor metadata only; the data goes into the backend
    // buffer allocated later.
    ggml_init_params ip = {n_tensors * ggml_tensor_overhead(), nullptr, true};
    model->weight_ctx = ggml_init(ip);
    if (model->weight_ctx == nullptr) return TALVO_STATUS_OUT_OF_MEMORY;

    LegacyBinding b;
    b.ctx = model->weight_ctx;
    for (const LegacyTensorHeader& h : file.tensors) {
        // Duplicate names are rejected so each name maps to exactly one header, which the
        // consumed-count check below depends on. The map stores pointers into file.tensors, so
        // that vector must not change while binding runs.
        if (!b.headers.emplace(h.name, &h).second) {
            log_printf(TALVO_LOG_ERROR, "%s: duplicate tensor \"%s\" in .bin", kBinLog,
                       h.name.c_str());
            return TALVO_STATUS_GGUF_LOAD_ERROR;
        }
    }
    // The frontend tensors live in the same context, so they get backend memory together with the
    // weights; their data is set after streaming.
    ggml_tensor* fb = ggml_new_tensor_2d(b.ctx, GGML_TYPE_F32, hp.fe_n_fft / 2 + 1, hp.fe_num_mels);
    ggml_tensor* win = ggml_new_tensor_1d(b.ctx, GGML_TYPE_F32, hp.fe_n_fft);
    if (fb == nullptr || win == nullptr) return TALVO_STATUS_GGUF_LOAD_ERROR;
    ggml_set_name(fb, "frontend.mel_filterbank");
    ggml_set_name(win, "frontend.window");

    static const struct {
        const char* legacy;
        const char* canonical;
        bool flatten;
    } kGlobal[] = {
        {"encoder.positional_embedding", "enc.pos_emb.weight", false},
        {"encoder.conv1.weight", "enc.conv.0.weight", false},
        {"encoder.conv1.bias", "enc.conv.0.bias", true},
        {"encoder.conv2.weight", "enc.conv.1.weight", false},
        {"encoder.conv2.bias", "enc.conv.1.bias", true},
        {"encoder.ln_post.weight", "enc.final_norm.weight", false},
        {"encoder.ln_post.bias", "enc.final_norm.bias", false},
        {"decoder.positional_embedding", "dec.pos_emb.weight", false},
        {"decoder.token_embedding.weight", "dec.token_embd.weight", false},
        {"decoder.ln.weight", "dec.final_norm.weight", false},
        {"decoder.ln.bias", "dec.final_norm.bias", false},
    };
    static const char* const kEncoder[][2] = {
        {"encoder.blocks.%d.attn_ln.weight", "enc.blocks.%d.norm_attn.weight"},
        {"encoder.blocks.%d.attn_ln.bias", "enc.blocks.%d.norm_attn.bias"},
        {"encoder.blocks.%d.attn.query.weight", "enc.blocks.%d.attn.q.weight"},
        {"encoder.blocks.%d.attn.query.bias", "enc.blocks.%d.attn.q.bias"},
        {"encoder.blocks.%d.attn.key.weight", "enc.blocks.%d.attn.k.weight"},
        {"encoder.blocks.%d.attn.value.weight", "enc.blocks.%d.attn.v.weight"},
        {"encoder.blocks.%d.attn.value.bias", "enc.blocks.%d.attn.v.bias"},
        {"encoder.blocks.%d.attn.out.weight", "enc.blocks.%d.attn.out.weight"},
        {"encoder.blocks.%d.attn.out.bias", "enc.blocks.%d.attn.out.bias"},
        {"encoder.blocks.%d.mlp_ln.weight", "enc.blocks.%d.norm_ffn.weight"},
        {"encoder.blocks.%d.mlp_ln.bias", "enc.blocks.%d.norm_ffn.bias"},
        {"encoder.blocks.%d.mlp.0.weight", "enc.blocks.%d.ffn.fc1.weight"},
        {"encoder.blocks.%d.mlp.0.bias", "enc.blocks.%d.ffn.fc1.bias"},
        {"encoder.blocks.%d.mlp.2.weight", "enc.blocks.%d.ffn.fc2.weight"},
        {"encoder.blocks.%d.mlp.2.bias", "enc.blocks.%d.ffn.fc2.bias"},
    };
    static const char* const kDecoder[][2] = {
        {"decoder.blocks.%d.attn_ln.weight", "dec.blocks.%d.norm_self.weight"},
        {"decoder.blocks.%d.attn_ln.bias", "dec.blocks.%d.norm_self.bias"},
        {"decoder.blocks.%d.attn.query.weight", "dec.blocks.%d.self_attn.q.weight"},
        {"decoder.blocks.%d.attn.query.bias", "dec.blocks.%d.self_attn.q.bias"},
        {"decoder.blocks.%d.attn.key.weight", "dec.blocks.%d.self_attn.k.weight"},
        {"decoder.blocks.%d.attn.value.weight", "dec.blocks.%d.self_attn.v.weight"},
        {"decoder.blocks.%d.attn.value.bias", "dec.blocks.%d.self_attn.v.bias"},
        {"decoder.blocks.%d.attn.out.weight", "dec.blocks.%d.self_attn.out.weight"},
        {"decoder.blocks.%d.attn.out.bias", "dec.blocks.%d.self_attn.out.bias"},
        {"decoder.blocks.%d.cross_attn_ln.weight", "dec.blocks.%d.norm_cross.weight"},
        {"decoder.blocks.%d.cross_attn_ln.bias", "dec.blocks.%d.norm_cross.bias"},
        {"decoder.blocks.%d.cross_attn.query.weight", "dec.blocks.%d.cross_attn.q.weight"},
        {"decoder.blocks.%d.cross_attn.query.bias", "dec.blocks.%d.cross_attn.q.bias"},
        {"decoder.blocks.%d.cross_attn.key.weight", "dec.blocks.%d.cross_attn.k.weight"},
        {"decoder.blocks.%d.cross_attn.value.weight", "dec.blocks.%d.cross_attn.v.weight"},
        {"decoder.blocks.%d.cross_attn.value.bias", "dec.blocks.%d.cross_attn.v.bias"},
        {"decoder.blocks.%d.cross_attn.out.weight", "dec.blocks.%d.cross_attn.out.weight"},
        {"decoder.blocks.%d.cross_attn.out.bias", "dec.blocks.%d.cross_attn.out.bias"},
        {"decoder.blocks.%d.mlp_ln.weight", "dec.blocks.%d.norm_ffn.weight"},
        {"decoder.blocks.%d.mlp_ln.bias", "dec.blocks.%d.norm_ffn.bias"},
        {"decoder.blocks.%d.mlp.0.weight", "dec.blocks.%d.ffn.fc1.weight"},
        {"decoder.blocks.%d.mlp.0.bias", "dec.blocks.%d.ffn.fc1.bias"},
        {"decoder.blocks.%d.mlp.2.weight", "dec.blocks.%d.ffn.fc2.weight"},
        {"decoder.blocks.%d.mlp.2.bias", "dec.blocks.%d.ffn.fc2.bias"},
    };
    // Binding runs global tensors first, then encoder layers, then decoder layers, and the slots
    // are streamed later in this same order.
    for (const auto& g : kGlobal) {
        st = bind_legacy_tensor(b, g.legacy, g.canonical, g.flatten);
        if (st != TALVO_STATUS_OK) return st;
    }
    for (int il = 0; il < hp.enc_n_layers; ++il) {
        for (const auto& e : kEncoder) {
            st = bind_legacy_layer_tensor(b, e[0], e[1], il);
            if (st != TALVO_STATUS_OK) return st;
        }
    }
    for (int il = 0; il < hp.dec_n_layers; ++il) {
        for (const auto& e : kDecoder) {
            st = bind_legacy_layer_tensor(b, e[0], e[1], il);
            if (st != TALVO_STATUS_OK) return st;
        }
    }
    // Any file tensor left unbound fails the load, and each such name is logged first. Because
    // names are unique, a consumed set smaller than the table means at least one tensor was not
    // mapped.
    if (b.consumed.size() < file.tensors.size()) {
        for (const LegacyTensorHeader& h : file.tensors) {
            if (b.consumed.count(h.name) == 0) {
                log_printf(TALVO_LOG_INFO,
                           "%s: unconsumed .bin tensor \"%s\" — this loader does not yet support "
                           "it",
                           kBinLog, h.name.c_str());
            }
        }
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }

    // Runs only once every canonical tensor exists in weight_ctx.
    st = bind_weights(model->weight_ctx, hp, model->weights);
    if (st != TALVO_STATUS_OK) return st;
    int32_t request = TALVO_BACKEND_AUTO;
    std::memcpy(&request, &params->backend, sizeof request);
    st = select_backend(request, params->device, kLogName, model->backend);
    if (st != TALVO_STATUS_OK) return st;
    const char* backend_name = ggml_backend_name(model->backend.primary);
    model->backend_name = backend_name != nullptr ? backend_name : "";
    // Allocation must follow backend selection and come before streaming, which writes into this
    // buffer.
    model->weight_buffer =
        ggml_backend_alloc_ctx_tensors(model->weight_ctx, model->backend.primary);
    if (model->weight_buffer == nullptr) {
        log_printf(TALVO_LOG_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", kBinLog);
        return TALVO_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(model->weight_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    st = stream_tensor_data(path, b.slots, kLogName);
    if (st != TALVO_STATUS_OK) return st;

    // The filterbank bytes must match the (201, n_mels) tensor: n_mels x 201 floats on both sides.
    const size_t fb_bytes = file.filterbank.size() * sizeof(float);
    if (fb_bytes != ggml_nbytes(fb)) {
        log_printf(TALVO_LOG_ERROR,
                   "%s: mel filterbank size mismatch (have %zu bytes, expected %zu)", kBinLog,
                   fb_bytes, ggml_nbytes(fb));
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_tensor_set(fb, file.filterbank.data(), 0, fb_bytes);
    std::vector<float> window = hann_periodic(hp.fe_n_fft);
    const size_t win_bytes = window.size() * sizeof(float);
    if (win_bytes != ggml_nbytes(win)) {
        log_printf(TALVO_LOG_ERROR, "%s: hann window size mismatch (have %zu bytes, expected %zu)",
                   kBinLog, win_bytes, ggml_nbytes(win));
        return TALVO_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_tensor_set(win, window.data(), 0, win_bytes);

    // The filterbank and window are moved out only after their bytes were copied to the backend
    // tensors above.
    st = build_frontend(hp, std::move(file.filterbank), std::move(window), model->frontend);
    if (st != TALVO_STATUS_OK) return st;
    // Load time covers everything from parsing through frontend setup.
    model->load_us = ggml_time_us() - t0;
    *out = model.release();
    return TALVO_STATUS_OK;
}

}  // namespace talvo::whisper
