// silero_vad model files for tests, written at test time.
//
// SileroSpec holds a model as plain data (geometry and the 15 tensors by name);
// write_silero_gguf turns it into a GGUF file with the family's keys.
//
// The "energy VAD" is a designed-weight silero_vad model with the legacy
// geometry whose speech probability depends only on the window's own audio:
// the energy of the 2 kHz bin (bin 32 of the 256-point STFT) of the window's
// new samples. Silence gives about 4.5e-5; a 2 kHz tone gives about 0.009 at
// amplitude 0.01, 0.75 at 0.012, 0.986 at 0.015 and 0.995 from 0.1 up.
//
//   TempDir dir;
//   const std::string path = write_energy_vad(dir.file("vad.gguf"));
//   std::vector<float> speech = energy_vad_tone(0.5f, 512 * 10);
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/gguf_builder.h"

namespace talvo::test {

struct SileroSpec {
    uint32_t sample_rate = 16000;
    uint32_t n_fft = 256;
    uint32_t hop_length = 128;
    uint32_t frame_samples = 512;
    uint32_t context_samples = 64;
    uint32_t reflect_pad = 64;
    uint32_t lstm_hidden = 128;
    std::vector<int32_t> channels = {129, 128, 64, 64, 128};
    std::vector<int32_t> strides = {1, 2, 2, 1};
    // Tensor values by canonical name, ggml order; a tensor not set is zeros.
    std::map<std::string, std::vector<float>> tensors;

    // The 15 canonical tensor names, in table order.
    static std::vector<std::string> tensor_names();
    // ggml shape (innermost first) of a tensor for this geometry.
    std::vector<int64_t> shape(const std::string& name) const;
    static int64_t count(const std::vector<int64_t>& shape);
    // The tensor's values, created as zeros of the right size when missing.
    std::vector<float>& values(const std::string& name);
    std::vector<float> values_or_zeros(const std::string& name) const;
};

// Adds the family's keys (with their GGUF types) and the 15 F32 tensors, so a
// test can change keys before writing.
void add_silero_model(GgufBuilder& builder, const SileroSpec& spec);
std::string write_silero_gguf(const std::string& path, const SileroSpec& spec,
                              const std::string& variant = "");

SileroSpec energy_vad_spec();
std::string write_energy_vad(const std::string& path);

// Frequency the energy VAD listens to, and a sine at it.
inline constexpr double kEnergyVadHz = 2000.0;
std::vector<float> energy_vad_tone(float amplitude, size_t n_samples);

// The energy VAD's probability for one window of 512 samples, computed
// directly in double precision. It ignores the carried LSTM cell, whose weight
// (the forget gate, sigmoid(-20)) is about 2e-9.
double energy_vad_reference(const float* window);

}  // namespace talvo::test
