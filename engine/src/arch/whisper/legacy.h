// Legacy single-file ggml whisper models (magic 0x67676d6c): the parser, the
// legacy-to-canonical tensor names and the reader that turns such a file into
// the same WhisperModel the GGUF loader makes.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ggml.h"
#include "talvo.h"

namespace talvo::whisper {

inline constexpr uint32_t kLegacyMagic = 0x67676d6c;

struct LegacyTensorHeader {
    std::string name;
    int32_t type = 0;
    int32_t n_dims = 0;
    int64_t ne[4] = {1, 1, 1, 1};
    uint64_t offset = 0;  // payload position in the file
    uint64_t nbytes = 0;
};

struct LegacyFile {
    std::string path;
    int32_t n_vocab = 0;
    int32_t n_audio_ctx = 0;
    int32_t n_audio_state = 0;
    int32_t n_audio_head = 0;
    int32_t n_audio_layer = 0;
    int32_t n_text_ctx = 0;
    int32_t n_text_state = 0;
    int32_t n_text_head = 0;
    int32_t n_text_layer = 0;
    int32_t n_mels = 0;
    int32_t ftype = 0;
    bool multilingual = false;
    int32_t n_langs = 0;
    std::vector<float> filterbank;        // n_mels x 201
    std::vector<std::string> vocabulary;  // raw byte pieces in file order
    std::vector<LegacyTensorHeader> tensors;
};

struct StreamSlot {
    ggml_tensor* tensor = nullptr;
    uint64_t offset = 0;
    uint64_t nbytes = 0;
};

// What binding the legacy names needs.
struct LegacyBinding {
    std::map<std::string, const LegacyTensorHeader*> headers;
    ggml_context* ctx = nullptr;
    std::vector<StreamSlot> slots;
    std::set<std::string> consumed;
};

// 0, or 1 (NULL path), 3 (no such file), 4 (format), 5 (not a whisper geometry).
talvo_status parse_whisper_bin(const char* path, LegacyFile& out);

// The eleven header integers in file order.
bool legacy_geometry_ok(const int32_t header[11]);

// Payload bytes of a tensor; 0 when the element count is not whole blocks,
// UINT64_MAX when the product overflows (no file can hold it).
uint64_t legacy_tensor_nbytes(int32_t type, const int64_t ne[4]);

talvo_status stream_tensor_data(const char* path, const std::vector<StreamSlot>& slots,
                                const char* log_name);

talvo_status bind_legacy_tensor(LegacyBinding& b, const char* legacy, const char* canonical,
                                bool flatten);
talvo_status bind_legacy_layer_tensor(LegacyBinding& b, const char* legacy_format,
                                      const char* canonical_format, int layer);

// 0.5 (1 - cos(2 pi i / n)) in double, as floats.
std::vector<float> hann_periodic(int n);

talvo_status load_whisper_bin(const char* path, const talvo_model_load_params* params,
                              talvo_model** out);

}  // namespace talvo::whisper
