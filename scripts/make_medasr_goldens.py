#!/usr/bin/python3
"""Writes the medasr front-end goldens under tests/data/medasr/.

Run offline with Debian's python3 and python3-numpy (CI never runs this; it
only reads the files):

    /usr/bin/python3 scripts/make_medasr_goldens.py

Input: tests/data/frontend/input.f32 (8000 samples at 16 kHz). Every output is
raw little-endian float32, no header:

    window.f32      400 values: a symmetric Hann window
    filterbank.f32  257 x 16, stored as the model file holds it: n_fft/2 + 1
                    rows of num_mels values; uneven positive values, so a
                    missing or doubled transposition shows
    features.f32    48 x 16 frame-major: ln(max(mel power, 1e-5))

Framing without padding: frame t = samples[t*160, t*160 + 512) with the window
at offset 0 and zeros after it, power spectrum by numpy's rfft in double
precision, then the filterbank product.
"""

import os

import numpy as np

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
IN = os.path.join(ROOT, "tests", "data", "frontend", "input.f32")
OUT = os.path.join(ROOT, "tests", "data", "medasr")
N_MELS = 16
N_FFT = 512
WIN = 400
HOP = 160
LOG_CLAMP_MIN = np.float32(1e-5)


def main():
    os.makedirs(OUT, exist_ok=True)
    x = np.fromfile(IN, dtype="<f4").astype(np.float64)
    n = np.arange(WIN)
    window = (0.5 - 0.5 * np.cos(2.0 * np.pi * n / (WIN - 1))).astype(np.float32)
    window.astype("<f4").tofile(os.path.join(OUT, "window.f32"))

    n_bins = N_FFT // 2 + 1
    rng = np.random.default_rng(20261214)
    # Bins x mels; each band leans on a different part of the spectrum.
    stored = rng.uniform(0.0, 0.02, size=(n_bins, N_MELS))
    for m in range(N_MELS):
        centre = (m + 1) * n_bins / (N_MELS + 1)
        stored[:, m] *= np.exp(-((np.arange(n_bins) - centre) / 20.0) ** 2) + 0.05
    stored = stored.astype(np.float32)
    stored.astype("<f4").tofile(os.path.join(OUT, "filterbank.f32"))

    n_frames = (len(x) - WIN) // HOP + 1
    features = np.zeros((n_frames, N_MELS))
    bank = stored.astype(np.float64).T  # mels x bins
    for t in range(n_frames):
        buf = np.zeros(N_FFT)
        seg = x[t * HOP:t * HOP + N_FFT]
        buf[:len(seg)] = seg
        buf[:WIN] *= window.astype(np.float64)
        buf[WIN:] = 0.0
        spec = np.fft.rfft(buf)
        power = spec.real ** 2 + spec.imag ** 2
        features[t] = np.log(np.maximum(bank @ power, float(LOG_CLAMP_MIN)))
    features.astype("<f4").tofile(os.path.join(OUT, "features.f32"))
    print("%d frames, features %.3f .. %.3f" % (n_frames, features.min(), features.max()))


if __name__ == "__main__":
    main()
