#!/usr/bin/python3
"""Writes the gigaam front-end goldens under tests/data/gigaam/.

Run offline with Debian's python3 and python3-numpy / python3-torch /
python3-torchaudio installed (CI never runs this; it only reads the files):

    /usr/bin/python3 scripts/make_gigaam_goldens.py

Input: tests/data/frontend/input.f32 (8000 samples at 16 kHz). Every output is
raw little-endian float32, no header:

    window_400.f32      400 values: periodic Hann window
    fb_<n>.f32          64 x (n/2 + 1) mel-major: Slaney-scale, Slaney-normalised
                        filterbank (0 .. 8000 Hz) for n_fft n = 400 and 512
    logmel_<n>.f32      64 x 48 mel-major: natural log of the clamped mel power

Frames are cut by hand (frame f = samples[f*160, f*160 + 400) times the window,
zero-padded at the end to n_fft) and transformed by numpy's rfft in double
precision: torch.stft would centre the window inside n_fft.
"""

import os

import numpy as np
import torch
import torchaudio

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
IN = os.path.join(ROOT, "tests", "data", "frontend", "input.f32")
OUT = os.path.join(ROOT, "tests", "data", "gigaam")
N_MELS = 64
WIN = 400
HOP = 160
SR = 16000


def main():
    os.makedirs(OUT, exist_ok=True)
    x = np.fromfile(IN, dtype="<f4").astype(np.float64)
    window = torch.hann_window(WIN, periodic=True, dtype=torch.float64).numpy().astype(np.float32)
    window.astype("<f4").tofile(os.path.join(OUT, "window_400.f32"))
    n_frames = (len(x) - WIN) // HOP + 1
    for n_fft in (400, 512):
        n_bins = n_fft // 2 + 1
        fb = torchaudio.functional.melscale_fbanks(
            n_freqs=n_bins, f_min=0.0, f_max=8000.0, n_mels=N_MELS, sample_rate=SR,
            norm="slaney", mel_scale="slaney")
        fb = fb.to(torch.float64).numpy().T.astype(np.float32)  # n_mels x n_bins
        fb.astype("<f4").tofile(os.path.join(OUT, "fb_%d.f32" % n_fft))
        power = np.zeros((n_frames, n_bins))
        for f in range(n_frames):
            buf = np.zeros(n_fft)
            buf[:WIN] = x[f * HOP:f * HOP + WIN] * window.astype(np.float64)
            spec = np.fft.rfft(buf)
            power[f] = spec.real ** 2 + spec.imag ** 2
        mel = fb.astype(np.float64) @ power.T  # n_mels x frames
        mel = np.log(np.clip(mel, 1e-9, 1e9))
        mel.astype("<f4").tofile(os.path.join(OUT, "logmel_%d.f32" % n_fft))
        print("n_fft %d: %d frames, log-mel range %.3f .. %.3f" % (n_fft, n_frames, mel.min(), mel.max()))


if __name__ == "__main__":
    main()
