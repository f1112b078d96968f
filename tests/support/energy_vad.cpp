/*
 * Describes silero_vad models as plain data. SileroSpec derives each tensor's ggml shape from its
 * geometry, values() zero-fills a tensor the first time it is used, and add_silero_model writes
 * the family's keys and all 15 tensors, with zeros for unset ones. energy_vad_spec sets a handful
 * of weights so that one STFT bin's magnitude flows through the four convolutions and LSTM unit 0
 * into the head. energy_vad_reference recomputes that same path in double precision.
 */
#include "support/energy_vad.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace talvo::test {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kBin = 32;       // 2 kHz at 16 kHz with a 256-point frame
constexpr int kFirstTap = 64;  // taps over the context stay zero
// Gate and head constants: sigmoid(20) ≈ 1 holds a gate open and sigmoid(-20) ≈ 2e-9 shuts it.
constexpr double kGateGain = 0.5;
constexpr double kGateBias = -2.0;
constexpr double kOpenBias = 20.0;
constexpr double kHeadWeight = 20.0;
constexpr double kHeadBias = -10.0;

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

}  // namespace

std::vector<std::string> SileroSpec::tensor_names() {
    return {"frontend.stft_basis", "enc.0.conv.weight", "enc.1.conv.weight", "enc.2.conv.weight",
            "enc.3.conv.weight",   "enc.0.conv.bias",   "enc.1.conv.bias",   "enc.2.conv.bias",
            "enc.3.conv.bias",     "lstm.weight_ih",    "lstm.weight_hh",    "lstm.bias_ih",
            "lstm.bias_hh",        "head.weight",       "head.bias"};
}

std::vector<int64_t> SileroSpec::shape(const std::string& name) const {
    const int64_t H = lstm_hidden;
    // With n_fft 256 this is {256, 258}: rows 0–128 hold the real parts and rows 129–257 the
    // imaginary parts, with samples innermost.
    if (name == "frontend.stft_basis") return {n_fft, 2 * (n_fft / 2 + 1)};
    for (int i = 0; i < 4; ++i) {
        const std::string stage = "enc." + std::to_string(i) + ".conv.";
        // {taps, C_in, C_out}, for example {3, 129, 128} for enc.0.
        if (name == stage + "weight") return {3, channels.at(i), channels.at(i + 1)};
        if (name == stage + "bias") return {channels.at(i + 1)};
    }
    // The four gates sit in blocks of H along the outer axis; energy_vad_spec uses them in the
    // order input, forget, cell input, output.
    if (name == "lstm.weight_ih") return {channels.at(4), 4 * H};
    if (name == "lstm.weight_hh") return {H, 4 * H};
    if (name == "lstm.bias_ih" || name == "lstm.bias_hh") return {4 * H};
    if (name == "head.weight") return {H};
    if (name == "head.bias") return {1};
    // Any other name throws invalid_argument, and so do values() and values_or_zeros() when given
    // it.
    throw std::invalid_argument("not a silero_vad tensor: " + name);
}

int64_t SileroSpec::count(const std::vector<int64_t>& shape) {
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    return n;
}

std::vector<float>& SileroSpec::values(const std::string& name) {
    std::vector<float>& v = tensors[name];
    const size_t n = static_cast<size_t>(count(shape(name)));
    // A tensor of the wrong size is replaced with zeros and loses its values; a tensor of the
    // right size keeps them.
    if (v.size() != n) v.assign(n, 0.0f);
    return v;
}

std::vector<float> SileroSpec::values_or_zeros(const std::string& name) const {
    const auto it = tensors.find(name);
    const size_t n = static_cast<size_t>(count(shape(name)));
    // The const form never inserts an entry, so a missing or wrongly sized tensor is written as
    // zeros.
    if (it == tensors.end() || it->second.size() != n) return std::vector<float>(n, 0.0f);
    return it->second;
}

void add_silero_model(GgufBuilder& b, const SileroSpec& spec) {
    b.str("general.architecture", "silero_vad")
        .u32("stt.frontend.sample_rate", spec.sample_rate)
        .u32("stt.frontend.n_fft", spec.n_fft)
        .u32("stt.frontend.hop_length", spec.hop_length)
        .u32("stt.vad.frame_samples", spec.frame_samples)
        .u32("stt.silero_vad.context_samples", spec.context_samples)
        .u32("stt.silero_vad.reflect_pad", spec.reflect_pad)
        .u32("stt.silero_vad.lstm_hidden", spec.lstm_hidden)
        .i32_array("stt.silero_vad.encoder_channels", spec.channels)
        .i32_array("stt.silero_vad.encoder_strides", spec.strides);
    for (const std::string& name : SileroSpec::tensor_names()) {
        b.tensor(name, GGML_TYPE_F32, spec.shape(name), spec.values_or_zeros(name));
    }
}

std::string write_silero_gguf(const std::string& path, const SileroSpec& spec,
                              const std::string& variant) {
    GgufBuilder b;
    add_silero_model(b, spec);
    // The stt.variant key is written only when a variant is given.
    if (!variant.empty()) b.str("stt.variant", variant);
    return b.write(path);
}

SileroSpec energy_vad_spec() {
    SileroSpec s;
    const int64_t n_fft = s.n_fft;
    const int64_t n_freq = n_fft / 2 + 1;
    const int64_t H = s.lstm_hidden;

    // One STFT bin, blind to the context taps: frame 0 sees only new samples.
    std::vector<float>& basis = s.values("frontend.stft_basis");
    // Real row kBin starts at 32·256 and imaginary row 129 + 32 = 161 starts at 161·256. Taps 0–63
    // stay zero, so the 64 context samples add nothing to any frame's bin.
    for (int64_t n = kFirstTap; n < n_fft; ++n) {
        const double a = 2.0 * kPi * kBin * static_cast<double>(n) / static_cast<double>(n_fft);
        basis[kBin * n_fft + n] = static_cast<float>(std::cos(a));
        basis[(n_freq + kBin) * n_fft + n] = static_cast<float>(-std::sin(a));
    }
    // Weight (tap k, input c, output o) sits at k + 3 (c + C_in o).
    s.values("enc.0.conv.weight")[1 + 3 * kBin] = 1.0f;  // bin 32 -> channel 0, tap 1
    // Channel 0 to channel 0 with all three taps, so each stride-2 output sums neighbouring
    // frames; the reference's e1 shows frames 0–1 and 1–3.
    for (int k = 0; k < 3; ++k) s.values("enc.1.conv.weight")[k] = 1.0f;
    // Taps 1 and 2 of enc.2 add the two enc.1 outputs into one, e3 in the reference; enc.3's
    // single tap 1 passes it on.
    s.values("enc.2.conv.weight")[1] = 1.0f;
    s.values("enc.2.conv.weight")[2] = 1.0f;
    s.values("enc.3.conv.weight")[1] = 1.0f;
    // Unit 0's cell input follows the energy; its gates are held open (i, o)
    // and shut (f), so the cell forgets the previous window.
    s.values("lstm.weight_ih")[static_cast<size_t>(2 * H * s.channels[4])] =
        static_cast<float>(kGateGain);
    std::vector<float>& bias = s.values("lstm.bias_ih");
    // Unit 0 only: index 0 is the input gate, H the forget gate, 2H the cell input and 3H the
    // output gate.
    bias[0] = static_cast<float>(kOpenBias);
    bias[static_cast<size_t>(H)] = static_cast<float>(-kOpenBias);
    bias[static_cast<size_t>(2 * H)] = static_cast<float>(kGateBias);
    bias[static_cast<size_t>(3 * H)] = static_cast<float>(kOpenBias);
    s.values("head.weight")[0] = static_cast<float>(kHeadWeight);
    s.values("head.bias")[0] = static_cast<float>(kHeadBias);
    return s;
}

std::string write_energy_vad(const std::string& path) {
    return write_silero_gguf(path, energy_vad_spec(), "energy-vad-test");
}

// At 16 kHz, 2000 Hz is 8 samples per cycle and falls exactly on bin 32 (32·16000/256).
std::vector<float> energy_vad_tone(float amplitude, size_t n_samples) {
    std::vector<float> x(n_samples);
    for (size_t i = 0; i < n_samples; ++i) {
        x[i] = static_cast<float>(
            amplitude * std::sin(2.0 * kPi * kEnergyVadHz * static_cast<double>(i) / 16000.0));
    }
    return x;
}

double energy_vad_reference(const float* window) {
    const SileroSpec s = energy_vad_spec();
    const std::vector<float> basis = s.values_or_zeros("frontend.stft_basis");
    const int n_fft = static_cast<int>(s.n_fft);
    const int n_freq = n_fft / 2 + 1;
    const int context = static_cast<int>(s.context_samples);
    const int unpadded = context + static_cast<int>(s.frame_samples);
    // 64 + 512 + 64 = 640 samples, which give (640 − 256)/128 + 1 = 4 frames at hop 128.
    const int padded = unpadded + static_cast<int>(s.reflect_pad);

    // The context is multiplied by zero taps, so zeros stand in for it.
    std::vector<double> x(static_cast<size_t>(padded), 0.0);
    for (int i = 0; i < static_cast<int>(s.frame_samples); ++i) x[context + i] = window[i];
    // Mirrors without repeating the edge sample: x[576] = x[574], x[577] = x[573], and so on.
    for (int p = 0; p < static_cast<int>(s.reflect_pad); ++p) x[unpadded + p] = x[unpadded - 2 - p];

    double mag[4];
    for (int t = 0; t < 4; ++t) {
        double re = 0.0, im = 0.0;
        for (int n = 0; n < n_fft; ++n) {
            const double v = x[t * static_cast<int>(s.hop_length) + n];
            re += basis[kBin * n_fft + n] * v;
            im += basis[(n_freq + kBin) * n_fft + n] * v;
        }
        mag[t] = std::sqrt(re * re + im * im);
    }
    const auto relu = [](double v) { return std::max(v, 0.0); };
    const double e1[2] = {relu(mag[0] + mag[1]), relu(mag[1] + mag[2] + mag[3])};
    const double e3 = relu(e1[0] + e1[1]);
    // The forget gate's term is dropped. The cell input tanh(0.5·e3 − 2) turns positive once e3
    // exceeds 4.
    const double cell = sigmoid(kOpenBias) * std::tanh(kGateGain * e3 + kGateBias);
    const double h = sigmoid(kOpenBias) * std::tanh(cell);
    // For silence, e3 = 0, the cell is tanh(-2) ≈ -0.964 and h ≈ -0.75, which relu removes,
    // leaving sigmoid(-10) ≈ 4.5e-5.
    return sigmoid(kHeadBias + kHeadWeight * relu(h));
}

}  // namespace talvo::test
