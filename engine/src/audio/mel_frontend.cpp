/*
 * Computes log mel spectrograms for a configurable front end: padding, pre-emphasis, window, power
 * spectrum, mel projection, a log and a normalisation. build, called by the constructor, validates
 * the configuration and precomputes the analysis window, the filterbank (given or Slaney), each
 * band's non-zero bin range and, for non-power-of-two n_fft, DFT tables. compute pads the signal
 * once and splits frames across workers by stride. Power-of-two sizes use a real FFT per frame and
 * one matrix product for all mel sums; other sizes use recursive_dft and sum each band inline.
 * Output is mel-major, n_mels rows of frames.
 */
#include "audio/mel_frontend.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>

#include "parallel.h"
#include "platform/blas.h"
#include "platform/fft.h"

namespace talvo {
namespace {

enum class PadMode { kNone, kConstant, kReflect };
enum class Norm { kNone, kPerFeature, kPerUtterance, kGlobal, kSentenceMean };
// compute picks the log form from the normalisation: dB for sentence_mean, log10 for per_utterance
// and global, the natural log otherwise.
enum LogMode { kLogNatural = 0, kLog10 = 1, kLogDb = 2 };

// Worker count passed to resolve_n_threads when the caller gives no positive n_threads.
constexpr int kDefaultWorkers = 8;
constexpr float kLogGuard = 0x1p-24f;  // added before the natural log
// Added to each band's standard deviation, so a flat band divides by 1e-5 instead of 0.
constexpr float kSigmaEps = 1e-5f;

// Any string other than none or constant selects reflect padding.
PadMode pad_mode_of(const std::string& s) {
    if (s == "none") return PadMode::kNone;
    if (s == "constant") return PadMode::kConstant;
    return PadMode::kReflect;
}

// Unlisted strings fall through to per-feature normalisation.
Norm norm_of(const std::string& s) {
    if (s == "none") return Norm::kNone;
    if (s == "per_utterance") return Norm::kPerUtterance;
    if (s == "global") return Norm::kGlobal;
    if (s == "sentence_mean") return Norm::kSentenceMean;
    return Norm::kPerFeature;
}

// Tested on the unsigned value; zero and negative n never count as powers of two.
bool is_pow2(int32_t n) { return n > 0 && std::has_single_bit(static_cast<uint32_t>(n)); }

// Slaney mel scale: linear below 1 kHz, logarithmic above.
constexpr double kSlaneyFsp = 200.0 / 3.0;
constexpr double kSlaneyMinLogHz = 1000.0;
const double kSlaneyMinLogMel = kSlaneyMinLogHz / kSlaneyFsp;
// With these constants 1000 Hz is mel 15, and each further mel multiplies frequency by 6.4^(1/27),
// so 6400 Hz is mel 42.
const double kSlaneyLogStep = std::log(6.4) / 27.0;

// Example: 500 Hz is mel 7.5, and 2000 Hz is 15 + 27·ln 2 / ln 6.4, about 25.1.
double hz_to_slaney(double f) {
    if (f < kSlaneyMinLogHz) return f / kSlaneyFsp;
    return kSlaneyMinLogMel + std::log(f / kSlaneyMinLogHz) / kSlaneyLogStep;
}

// Exact inverse of hz_to_slaney on both sides of mel 15.
double slaney_to_hz(double m) {
    if (m < kSlaneyMinLogMel) return m * kSlaneyFsp;
    return kSlaneyMinLogHz * std::exp((m - kSlaneyMinLogMel) * kSlaneyLogStep);
}

void require(bool ok, const char* what) {
    if (!ok) throw std::invalid_argument(std::string("MelFrontend: ") + what);
}

// Mirrors P samples at each end of the signal that starts at buf[P], without
// repeating the edge sample (needs n >= P + 1).
template <class T>
void reflect_edges(T* buf, uint64_t n, int64_t p) {
    // Example p 2 with s0..s4 at buf[2..6]: the loop writes s2 s1 on the left and s3 s2 on the
    // right, giving s2 s1 s0 s1 s2 s3 s4 s3 s2. buf must hold n + 2p values.
    for (int64_t j = 1; j <= p; ++j) {
        buf[p - j] = buf[p + j];
        buf[p + static_cast<int64_t>(n) - 1 + j] = buf[p + static_cast<int64_t>(n) - 1 - j];
    }
}

// dB and log10 floor their input at guard and 1e-10. The natural log floors at clamp_min when it
// is positive and otherwise adds kLogGuard, so zero power stays finite in every mode.
float log_value(float x, int mode, double guard, float clamp_min) {
    switch (mode) {
        case kLogDb:
            return static_cast<float>(10.0 * std::log10(std::max(static_cast<double>(x), guard)));
        case kLog10:
            return static_cast<float>(std::log10(std::max(static_cast<double>(x), 1e-10)));
        default:
            if (clamp_min > 0.0f) return std::log(std::max(x, clamp_min));
            return std::log(x + kLogGuard);
    }
}

}  // namespace

// Invalid configurations throw std::invalid_argument from build.
MelFrontend::MelFrontend(const SpectrogramConfig& cfg) : config(cfg) { build(); }

void MelFrontend::build() {
    const SpectrogramConfig& c = config;
    require(c.sample_rate > 0, "sample_rate must be positive");
    require(c.n_mels > 0, "n_mels must be positive");
    require(c.n_fft > 0, "n_fft must be positive");
    require(c.win_length > 0 && c.win_length <= c.n_fft, "win_length must be in 1..n_fft");
    require(c.hop_length > 0, "hop_length must be positive");

    // One-sided spectrum size: n_fft 400 gives 201 bins and 512 gives 257.
    n_freqs = c.n_fft / 2 + 1;
    const size_t nf = static_cast<size_t>(n_freqs);
    const size_t bank_size = static_cast<size_t>(c.n_mels) * nf;
    require(c.mel_filterbank.empty() || c.mel_filterbank.size() == bank_size,
            "mel_filterbank must hold n_mels x (n_fft/2+1) values");
    require(
        c.window_weights.empty() || c.window_weights.size() == static_cast<size_t>(c.win_length),
        "window_weights must hold win_length values");

    // Window, placed inside a zeroed frame of n_fft samples.
    analysis_window.assign(static_cast<size_t>(c.n_fft), 0.0);
    // For n_fft 512 and win_length 400 the window fills samples 56..455 of the frame, with zeros
    // on both sides.
    const int32_t centred_offset = (c.n_fft - c.win_length) / 2;
    if (c.window_weights.empty()) {
        const int32_t w = c.win_length;
        double* dst = analysis_window.data() + centred_offset;
        for (int32_t i = 0; i < w; ++i) {
            const double two_pi_i = 2.0 * std::numbers::pi * i;
            // The periodic forms divide by w; any other window name gets the symmetric Hann, which
            // divides by w - 1.
            if (c.window == "hamming_periodic") {
                dst[i] = 0.54 - 0.46 * std::cos(two_pi_i / w);
            } else if (c.window == "hann_periodic") {
                dst[i] = 0.5 - 0.5 * std::cos(two_pi_i / w);
            } else {
                // A symmetric window of one sample is 1 (the formula would be 0/0).
                dst[i] = w == 1 ? 1.0 : 0.5 - 0.5 * std::cos(two_pi_i / (w - 1));
            }
        }
    } else {
        // Given weights start at sample 0 when pad_mode is none and are centred otherwise; their
        // size equals win_length, which is at most n_fft, so they fit.
        const int32_t offset = c.pad_mode == "none" ? 0 : centred_offset;
        for (size_t i = 0; i < c.window_weights.size(); ++i) {
            analysis_window[static_cast<size_t>(offset) + i] = c.window_weights[i];
        }
    }

    if (!c.mel_filterbank.empty()) {
        filterbank = c.mel_filterbank;
    } else {
        // Only a generated Slaney bank needs a frequency range; a given bank skips this check.
        require(std::isfinite(c.f_min) && std::isfinite(c.f_max) && c.f_min < c.f_max,
                "f_min and f_max must be finite with f_min < f_max");
        const int32_t m_count = c.n_mels;
        const double mel_lo = hz_to_slaney(c.f_min);
        const double mel_hi = hz_to_slaney(c.f_max);
        // n_mels + 2 edges equally spaced on the Slaney scale; band m rises from edge m to edge
        // m+1 and falls to edge m+2.
        std::vector<double> edges(static_cast<size_t>(m_count) + 2);
        for (size_t i = 0; i < edges.size(); ++i) {
            edges[i] =
                slaney_to_hz(mel_lo + (mel_hi - mel_lo) * static_cast<double>(i) / (m_count + 1));
        }
        filterbank.assign(bank_size, 0.0f);
        for (int32_t m = 0; m < m_count; ++m) {
            const double e0 = edges[static_cast<size_t>(m)];
            const double e1 = edges[static_cast<size_t>(m) + 1];
            const double e2 = edges[static_cast<size_t>(m) + 2];
            // Scaling by 2 / (e2 - e0) gives each triangle unit area in Hz.
            const double norm = 2.0 / (e2 - e0);
            float* row = filterbank.data() + static_cast<size_t>(m) * nf;
            for (int32_t k = 0; k < n_freqs; ++k) {
                const double f = static_cast<double>(k) * c.sample_rate / c.n_fft;
                const double rise = (f - e0) / (e1 - e0);
                const double fall = (e2 - f) / (e2 - e1);
                // Bin k sits at k·sample_rate/n_fft Hz, and weights below zero on either slope
                // become 0.
                row[k] = static_cast<float>(std::max(0.0, std::min(rise, fall)) * norm);
            }
        }
    }

    // Non-zero bin range per band; the start is aligned down to 4 so the
    // band sums can run in groups of four.
    const size_t rows = filterbank.size() / nf;
    // An all-zero band keeps the range 0..0 and adds nothing in stft_worker_generic. Example:
    // non-zero bins 13..40 give begin 12 and end 41; bin 12 adds weight 0.
    band_begin.assign(rows, 0);
    band_end.assign(rows, 0);
    for (size_t m = 0; m < rows; ++m) {
        const float* row = filterbank.data() + m * nf;
        int32_t first = -1;
        int32_t last = -1;
        for (int32_t k = 0; k < n_freqs; ++k) {
            if (row[k] != 0.0f) {
                if (first < 0) first = k;
                last = k;
            }
        }
        if (first >= 0) {
            band_begin[m] = first - first % 4;
            band_end[m] = last + 1;
        }
    }

    dft_cos.clear();
    dft_sin.clear();
    // Tables exist only for non-power-of-two n_fft, the recursive DFT path, and hold cos and sin
    // of 2πi/n_fft.
    if (!is_pow2(c.n_fft)) {
        dft_cos.resize(static_cast<size_t>(c.n_fft));
        dft_sin.resize(static_cast<size_t>(c.n_fft));
        for (int32_t i = 0; i < c.n_fft; ++i) {
            const double a = 2.0 * std::numbers::pi * i / c.n_fft;
            dft_cos[static_cast<size_t>(i)] = static_cast<float>(std::cos(a));
            dft_sin[static_cast<size_t>(i)] = static_cast<float>(std::sin(a));
        }
    }
}

// Forward DFT of n samples at the given stride, halving while n is even and summing directly once
// it is odd. Each level uses every (table_len/n)-th table entry, which needs n to divide
// table_len, as it does when it starts at n = table_len. Example n_fft 400: 400, 200, 100, 50,
// then direct 25-point sums at stride 16.
void recursive_dft(const float* x, int n, int stride, const float* cos_table,
                   const float* sin_table, int table_len, float* re, float* im) {
    // A single sample is its own transform.
    if (n == 1) {
        re[0] = x[0];
        im[0] = 0.0f;
        return;
    }
    const int64_t step = table_len / n;
    if (n % 2 != 0) {
        for (int k = 0; k < n; ++k) {
            float sr = 0.0f;
            float si = 0.0f;
            // r = j·k·step mod table_len, advanced without a division per term.
            const int64_t inc = (static_cast<int64_t>(k) * step) % table_len;
            int64_t r = 0;
            for (int j = 0; j < n; ++j) {
                const float v = x[static_cast<int64_t>(j) * stride];
                sr += v * cos_table[r];
                // Subtracting the sine term gives the forward sign e^(-i·2π·jk/n).
                si -= v * sin_table[r];
                r += inc;
                if (r >= table_len) r -= table_len;
            }
            re[k] = sr;
            im[k] = si;
        }
        return;
    }
    const int half = n / 2;
    // Even-indexed samples transform into the first half of re/im and odd-indexed into the second;
    // the butterfly below combines them in place.
    recursive_dft(x, half, stride * 2, cos_table, sin_table, table_len, re, im);
    recursive_dft(x + stride, half, stride * 2, cos_table, sin_table, table_len, re + half,
                  im + half);
    for (int k = 0; k < half; ++k) {
        // k·step stays below table_len/2, so no wrap is needed.
        const size_t idx = static_cast<size_t>(k * step);
        const float c = cos_table[idx];
        const float s = sin_table[idx];
        const float o_re = re[k + half];
        const float o_im = im[k + half];
        // w·O with w = c - i·s
        const float t_re = c * o_re + s * o_im;
        const float t_im = c * o_im - s * o_re;
        const float e_re = re[k];
        const float e_im = im[k];
        re[k] = e_re + t_re;
        im[k] = e_im + t_im;
        re[k + half] = e_re - t_re;
        im[k + half] = e_im - t_im;
    }
}

// Worker w handles frames w, w + n_workers and so on, so no two workers write the same row. The
// output is frame-major power, n_freqs per row, for the matrix product in compute.
void stft_worker_pow2(const StftJob& job, int worker) {
    const MelFrontend& fe = *job.fe;
    const int32_t n_fft = fe.config.n_fft;
    const int64_t hop = fe.config.hop_length;
    const size_t nf = static_cast<size_t>(fe.n_freqs);
    const double* win = fe.analysis_window.data();
    // n_fft 1 has a single bin, the squared windowed sample, and needs no transform.
    if (n_fft == 1) {
        for (int64_t t = worker; t < job.n_frames; t += job.n_workers) {
            const double s = job.padded_d[t * hop] * win[0];
            job.out[static_cast<size_t>(t) * nf] = static_cast<float>(s * s);
        }
        return;
    }
    const int32_t p = n_fft / 2;
    std::vector<double> re(static_cast<size_t>(p));
    std::vector<double> im(static_cast<size_t>(p));
    for (int64_t t = worker; t < job.n_frames; t += job.n_workers) {
        const double* frame = job.padded_d + t * hop;
        // Even samples go into re and odd samples into im, a half-length complex input for the
        // real FFT.
        for (int32_t k = 0; k < p; ++k) {
            re[static_cast<size_t>(k)] = frame[2 * k] * win[2 * k];
            im[static_cast<size_t>(k)] = frame[2 * k + 1] * win[2 * k + 1];
        }
        job.fft->forward(re.data(), im.data());
        // The packed transform is scaled by 2; /4 gives the plain |X[k]|².
        float* row = job.out + static_cast<size_t>(t) * nf;
        // Bin 0 comes from re[0] alone and the Nyquist bin p from im[0] alone.
        row[0] = static_cast<float>(re[0] * re[0] / 4.0);
        row[p] = static_cast<float>(im[0] * im[0] / 4.0);
        for (int32_t k = 1; k < p; ++k) {
            const double r = re[static_cast<size_t>(k)];
            const double i = im[static_cast<size_t>(k)];
            row[k] = static_cast<float>((r * r + i * i) / 4.0);
        }
    }
}

void stft_worker_generic(const StftJob& job, int worker) {
    const MelFrontend& fe = *job.fe;
    const int32_t n_fft = fe.config.n_fft;
    const int64_t hop = fe.config.hop_length;
    const int32_t n_mels = fe.config.n_mels;
    const size_t nf = static_cast<size_t>(fe.n_freqs);
    std::vector<float> frame(static_cast<size_t>(n_fft));
    std::vector<float> re(static_cast<size_t>(n_fft));
    std::vector<float> im(static_cast<size_t>(n_fft));
    std::vector<float> power(nf);
    for (int64_t t = worker; t < job.n_frames; t += job.n_workers) {
        const float* src = job.padded_f + t * hop;
        for (int32_t j = 0; j < n_fft; ++j)
            frame[static_cast<size_t>(j)] = src[j] * job.window_f[j];
        recursive_dft(frame.data(), n_fft, 1, fe.dft_cos.data(), fe.dft_sin.data(), n_fft,
                      re.data(), im.data());
        for (size_t k = 0; k < nf; ++k) power[k] = re[k] * re[k] + im[k] * im[k];
        for (int32_t m = 0; m < n_mels; ++m) {
            const float* w = fe.filterbank.data() + static_cast<size_t>(m) * nf;
            double e = 0.0;
            for (int32_t k = fe.band_begin[static_cast<size_t>(m)];
                 k < fe.band_end[static_cast<size_t>(m)]; ++k) {
                e += static_cast<double>(w[k]) * static_cast<double>(power[static_cast<size_t>(k)]);
            }
            double v;
            if (job.log_mode == kLogDb) {
                v = 10.0 * std::log10(std::max(e, job.guard));
            } else if (job.log_mode == kLog10) {
                v = std::log10(std::max(e, 1e-10));
            } else {
                v = std::log(e + static_cast<double>(kLogGuard));
            }
            job.out[static_cast<size_t>(m) * static_cast<size_t>(job.n_frames) +
                    static_cast<size_t>(t)] = static_cast<float>(v);
        }
    }
}

// Returns the frame count, or -1 when the input is too short or the count times n_mels would pass
// the 32-bit limit.
int64_t MelFrontend::frame_count(uint64_t n) const {
    const SpectrogramConfig& c = config;
    const PadMode pad = pad_mode_of(c.pad_mode);
    const uint64_t hop = static_cast<uint64_t>(c.hop_length);
    const int64_t p = c.n_fft / 2;

    uint64_t frames;
    if (pad == PadMode::kNone) {
        if (n < static_cast<uint64_t>(c.win_length)) return -1;
        // Unpadded input counts whole windows only: 16000 samples, win_length 400 and hop 160 give
        // 98.
        frames = (n - static_cast<uint64_t>(c.win_length)) / hop + 1;
    } else {
        // Padded input at hop 160: 16000 samples give 101 frames, or 100 with ceil_frames; 16001
        // samples give 101 either way.
        frames = c.ceil_frames ? n / hop + (n % hop != 0 ? 1 : 0) : n / hop + 1;
        // Fewer than two frames is refused.
        if (frames < 2) return -1;
        // Reflection needs p + 1 samples so that every mirrored index lies inside the signal.
        if (pad == PadMode::kReflect && n < static_cast<uint64_t>(p) + 1) return -1;
    }
    // Counts are 32-bit downstream; refuse what would wrap.
    constexpr uint64_t kMaxCount = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    // Example n_mels 128: more than 16777215 frames is refused.
    if (frames < 1 || frames > kMaxCount / static_cast<uint64_t>(c.n_mels)) return -1;
    return static_cast<int64_t>(frames);
}

talvo_status MelFrontend::compute(const float* pcm, uint64_t n, std::vector<float>& out,
                                  int32_t& out_n_mels, int32_t& out_n_frames, int32_t n_threads,
                                  int32_t n_keep) const {
    if (pcm == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    const SpectrogramConfig& c = config;
    const PadMode pad = pad_mode_of(c.pad_mode);
    const Norm norm = norm_of(c.normalize);
    const uint64_t hop = static_cast<uint64_t>(c.hop_length);
    const int64_t p = c.n_fft / 2;

    const int64_t frames = frame_count(n);
    if (frames < 1) return TALVO_STATUS_INVALID_ARGUMENT;
    const int32_t n_frames = static_cast<int32_t>(frames);

    int32_t keep = n_frames;
    // These two normalisations keep only the first keep frames: n_keep when it is given, otherwise
    // all but the last (101 gives 100).
    if (norm == Norm::kPerUtterance || norm == Norm::kGlobal) {
        keep = n_keep >= 1 ? n_keep : n_frames - 1;
        if (keep < 1 || keep > n_frames) return TALVO_STATUS_INVALID_ARGUMENT;
    }

    int32_t workers = n_threads >= 1 ? n_threads : resolve_n_threads(kDefaultWorkers);
    // No more workers than frames, and at least one.
    if (workers > n_frames) workers = std::max(1, n_frames);

    int log_mode = kLogNatural;
    if (norm == Norm::kSentenceMean) {
        log_mode = kLogDb;
    } else if (norm == Norm::kPerUtterance || norm == Norm::kGlobal) {
        log_mode = kLog10;
    }
    // Floor for the dB form: log_clamp_min when positive, otherwise 1e-10.
    const double guard =
        c.log_clamp_min > 0.0f ? static_cast<double>(c.log_clamp_min) : static_cast<double>(1e-10f);

    const size_t n_mels = static_cast<size_t>(c.n_mels);
    const size_t nf = static_cast<size_t>(n_freqs);
    const size_t F = static_cast<size_t>(n_frames);
    // Every frame read stays inside the buffer: odd n_fft and n_fft = 1 would
    // otherwise reach one sample past the padded signal.
    const size_t frames_span = (F - 1) * static_cast<size_t>(hop) + static_cast<size_t>(c.n_fft);

    std::vector<float> mel(n_mels * F);
    StftJob job;
    job.fe = this;
    job.n_frames = n_frames;
    job.n_workers = workers;
    job.log_mode = log_mode;
    job.guard = guard;

    // Power-of-two path, computed in double precision.
    if (is_pow2(c.n_fft)) {
        size_t natural;
        size_t offset;
        // Unpadded input sits at 0 with n_fft - win_length trailing zeros; padded input gets p
        // zeros, or mirrored samples, on each side.
        if (pad == PadMode::kNone) {
            natural = n + static_cast<size_t>(c.n_fft - c.win_length);
            offset = 0;
        } else {
            natural = n + 2 * static_cast<size_t>(p);
            offset = static_cast<size_t>(p);
        }
        std::vector<double> padded(std::max(natural, frames_span), 0.0);
        double* y = padded.data() + offset;
        const double pe = c.pre_emphasis;
        // The first sample is kept, and each later one becomes pcm[i] - pe·pcm[i-1] from the raw
        // input; pe 0 copies. Reflection runs afterwards, so the mirrored samples are the
        // emphasised ones.
        if (n > 0) y[0] = pcm[0];
        for (uint64_t i = 1; i < n; ++i) {
            y[i] = pe != 0.0 ? static_cast<double>(pcm[i]) - pe * static_cast<double>(pcm[i - 1])
                             : static_cast<double>(pcm[i]);
        }
        if (pad == PadMode::kReflect) reflect_edges(padded.data(), n, p);

        // Every row is written by a worker, so no zero fill.
        const auto power = std::make_unique_for_overwrite<float[]>(F * nf);
        std::unique_ptr<platform::RealFftD> fft;
        if (c.n_fft >= 2) {
            // The transform size is given as log2 of n_fft.
            fft = std::make_unique<platform::RealFftD>(
                std::countr_zero(static_cast<uint32_t>(c.n_fft)));
        }
        job.padded_d = padded.data();
        job.out = power.get();
        job.fft = fft.get();
        run_workers(workers, [&job](int w) { stft_worker_pow2(job, w); });

        // mel = filterbank × powerᵀ, that is n_mels × n_freqs times n_freqs × F, giving n_mels
        // rows of F values; the log is then applied to each value.
        platform::sgemm(false, true, c.n_mels, n_frames, n_freqs, 1.0f, filterbank.data(), n_freqs,
                        power.get(), n_freqs, 0.0f, mel.data(), n_frames);
        for (float& v : mel) v = log_value(v, log_mode, guard, c.log_clamp_min);
    } else {
        // Generic path, in float: the signal always starts at p, with zero margins unless
        // reflected.
        std::vector<float> padded(std::max(n + 2 * static_cast<size_t>(p), frames_span), 0.0f);
        float* dst = padded.data() + p;
        const float pe = c.pre_emphasis;
        if (n > 0) dst[0] = pcm[0];
        for (uint64_t i = 1; i < n; ++i) dst[i] = pcm[i] - pe * pcm[i - 1];
        if (pad == PadMode::kReflect) reflect_edges(padded.data(), n, p);
        std::vector<float> window(analysis_window.begin(), analysis_window.end());
        job.padded_f = padded.data();
        job.window_f = window.data();
        job.out = mel.data();
        run_workers(workers, [&job](int w) { stft_worker_generic(job, w); });
    }

    int32_t out_frames = n_frames;
    switch (norm) {
        case Norm::kSentenceMean: {
            if (c.top_db > 0.0f) {
                // The top_db floor is measured from the single largest value over all bands and
                // frames; each band then has its mean over all frames removed.
                const float floor = *std::max_element(mel.begin(), mel.end()) - c.top_db;
                for (float& v : mel) v = std::max(v, floor);
            }
            for (size_t m = 0; m < n_mels; ++m) {
                float* row = mel.data() + m * F;
                double sum = 0.0;
                for (size_t t = 0; t < F; ++t) sum += row[t];
                const double mean = sum / static_cast<double>(F);
                for (size_t t = 0; t < F; ++t) row[t] = static_cast<float>(row[t] - mean);
            }
            break;
        }
        case Norm::kNone: {
            // With padding, frames from n / hop onward are zeroed: 16000 samples at hop 160 zero
            // frame 100 of 101.
            if (pad != PadMode::kNone) {
                const uint64_t first_zero = n / hop;
                for (size_t m = 0; m < n_mels; ++m) {
                    for (uint64_t t = first_zero; t < F; ++t) mel[m * F + t] = 0.0f;
                }
            }
            break;
        }
        case Norm::kPerUtterance:
        case Norm::kGlobal: {
            const size_t K = static_cast<size_t>(keep);
            // The peak is taken over the kept frames only.
            float mx = -std::numeric_limits<float>::infinity();
            for (size_t m = 0; m < n_mels; ++m) {
                for (size_t t = 0; t < K; ++t) mx = std::max(mx, mel[m * F + t]);
            }
            // Values are floored 8 below the peak, or below global_log_mel_max for global, then
            // mapped by (v + 4) / 4. A peak of 1.5 gives a floor of -6.5, so -6.5 becomes -0.625
            // and 1.5 becomes 1.375.
            const double floor = norm == Norm::kGlobal
                                     ? static_cast<double>(c.global_log_mel_max) - 8.0
                                     : static_cast<double>(mx) - 8.0;
            std::vector<float> kept(n_mels * K);
            for (size_t m = 0; m < n_mels; ++m) {
                for (size_t t = 0; t < K; ++t) {
                    const double v = std::max(static_cast<double>(mel[m * F + t]), floor);
                    kept[m * K + t] = static_cast<float>((v + 4.0) * 0.25);
                }
            }
            // The output shrinks to keep frames, so each row is now K values long.
            mel.swap(kept);
            out_frames = keep;
            break;
        }
        case Norm::kPerFeature: {
            // Constant padding leaves the last frame out of the mean and spread and sets it to 0
            // afterwards; the other modes use all F frames. Sigma uses the V - 1 divisor.
            const size_t V = pad == PadMode::kConstant ? F - 1 : F;
            for (size_t m = 0; m < n_mels; ++m) {
                float* row = mel.data() + m * F;
                double sum = 0.0;
                for (size_t t = 0; t < V; ++t) sum += row[t];
                const double mean = sum / static_cast<double>(V);
                double sq = 0.0;
                for (size_t t = 0; t < V; ++t) sq += (row[t] - mean) * (row[t] - mean);
                // One valid frame has no spread; sigma 0 keeps the output finite.
                const double sigma = V >= 2 ? std::sqrt(sq / static_cast<double>(V - 1)) : 0.0;
                const double denom = sigma + static_cast<double>(kSigmaEps);
                for (size_t t = 0; t < F; ++t) {
                    row[t] = static_cast<float>((row[t] - mean) / denom);
                }
                if (pad == PadMode::kConstant) row[V] = 0.0f;
            }
            break;
        }
    }

    // The swap moves the result into out; out's old contents go to the local vector and are freed.
    out.swap(mel);
    out_n_mels = c.n_mels;
    out_n_frames = out_frames;
    return TALVO_STATUS_OK;
}

// HTK filterbank: n_mels + 2 edges equally spaced on 1127·ln(1 + f/700), each band a triangle in
// Hz that peaks at 1 at its centre, with no area scaling. Returns false and leaves out untouched
// when a size is below 1, or f_min is negative or not below f_max (NaN included).
bool htk_mel_filterbank(int32_t sample_rate, int32_t n_fft, int32_t n_mels, double f_min,
                        double f_max, std::vector<float>& out) {
    if (sample_rate < 1 || n_fft < 1 || n_mels < 1) return false;
    if (!(f_min >= 0.0 && f_min < f_max)) return false;
    auto mel = [](double f) { return 1127.0 * std::log(1.0 + f / 700.0); };
    auto hz = [](double m) { return 700.0 * (std::exp(m / 1127.0) - 1.0); };
    const size_t n_bins = static_cast<size_t>(n_fft) / 2 + 1;
    const double lo = mel(f_min);
    const double step = (mel(f_max) - lo) / (n_mels + 1);
    out.assign(static_cast<size_t>(n_mels) * n_bins, 0.0f);
    // Example: mel(700) = 1127·ln 2, about 781.2, and hz maps it back to 700.
    for (int32_t m = 0; m < n_mels; ++m) {
        const double left = hz(lo + m * step);
        const double centre = hz(lo + (m + 1) * step);
        const double right = hz(lo + (m + 2) * step);
        float* row = out.data() + static_cast<size_t>(m) * n_bins;
        for (size_t k = 0; k < n_bins; ++k) {
            const double f = static_cast<double>(k) * sample_rate / n_fft;
            const double w = std::min((f - left) / (centre - left), (right - f) / (right - centre));
            row[k] = w > 0.0 ? static_cast<float>(w) : 0.0f;  // NaN of a collapsed band too
        }
    }
    return true;
}

}  // namespace talvo
