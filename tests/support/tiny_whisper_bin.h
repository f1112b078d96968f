// Writes legacy single-file ggml whisper models at test time: the magic, the
// eleven header integers, the mel filter, a raw-bytes vocabulary and tensors
// under the legacy names, with hooks for broken files (edit the header,
// vocabulary or tensor list, truncate the bytes).
//
//   TinyWhisper m;  m.n_mels = 80; m.n_audio = 1500;   // the canonical model
//   TinyWhisperBin bin = TinyWhisperBin::from(m);     // the same weights, legacy names
//   bin.tensors.pop_back();                           // a missing tensor
//   std::string path = bin.write(dir.file("m.bin"));
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/tiny_whisper.h"

namespace talvo::test {

struct LegacyTensor {
    std::string name;
    int32_t type = 0;         // ggml numbering
    std::vector<int64_t> ne;  // innermost first
    std::vector<uint8_t> payload;
};

struct TinyWhisperBin {
    // n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer,
    // n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype.
    int32_t header[11] = {51865, 1500, 8, 2, 1, 32, 8, 2, 1, 80, 1};
    int32_t filter_n_mel = 80;
    int32_t filter_n_fft = 201;
    std::vector<float> filterbank;        // filter_n_mel x filter_n_fft
    std::vector<std::string> vocabulary;  // raw byte pieces
    std::vector<LegacyTensor> tensors;

    // The canonical model's weights under the legacy names (conv biases
    // stored {1, D}), its filterbank (transposed to n_mel x 201) and a raw-bytes
    // vocabulary matching its byte-level pieces up to end-of-text.
    static TinyWhisperBin from(const TinyWhisper& m);

    std::vector<uint8_t> bytes() const;
    std::string write(const std::string& path) const;
};

// One tensor's payload in a ggml type (F32 or F16 from floats).
std::vector<uint8_t> legacy_payload(int32_t type, const std::vector<float>& values);

}  // namespace talvo::test
