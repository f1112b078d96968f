#!/usr/bin/python3
"""Writes the golden feature files under tests/data/frontend/.

Run offline with Debian's python3 and python3-torch / python3-torchaudio
installed (CI never runs this; it only reads the committed files):

    /usr/bin/python3 scripts/make_frontend_goldens.py

Every file is raw little-endian float32, no header; the shapes are fixed here
and in the tests that read them:

    input.f32               8000 samples, 16 kHz (0.5 s, noise plus tones)
    mel_fast_none.f32       128 x 51 band-major: natural-log mel, FFT path,
                            normalisation "none" (frame 50 zeroed)
    mel_fast_per_feature.f32 128 x 51 band-major: same, "per_feature"
    mel_generic_per_utterance.f32 80 x 50 band-major: n_fft 400 path,
                            "reflect", log10 and "per_utterance"
    fbank_kaldi.f32         48 x 80 frame-major: Kaldi log filterbank
    sensevoice_cmvn.f32     2 x 560: CMVN shift, then scale
    sensevoice_lfr_cmvn.f32 8 x 560 frame-major: the filterbank stacked 7 frames
                            every 6 (3 frames of left context, edges repeated),
                            then (x + shift) * scale
    htk_bank_80.f32         80 x 257 band-major: torchaudio's HTK bank (no area
                            normalisation), 16 kHz, n_fft 512, 0-8000 Hz
    htk_bank_128.f32        128 x 257 band-major: the same with 128 bands
    mel_htk_per_utterance.f32 80 x 50 band-major: n_fft 512, win 400, periodic
                            Hann, "reflect", HTK bank, log10 and "per_utterance"
"""

import math
import os

import numpy as np
import torch
import torchaudio
import torchaudio.compliance.kaldi as kaldi

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "frontend")
SR = 16000


def make_input():
    rng = np.random.RandomState(20240611)
    n = 8000
    t = np.arange(n) / SR
    env = 0.6 + 0.4 * np.sin(2 * np.pi * 3.0 * t)
    x = 0.05 * rng.standard_normal(n)
    x += env * (0.1 * np.sin(2 * np.pi * 440.0 * t) + 0.05 * np.sin(2 * np.pi * 1870.0 * t))
    return x.astype(np.float32)


def slaney_bank(n_freqs, n_mels):
    # Slaney-scale, Slaney-normalised bank, band-major (n_mels x n_freqs).
    # torchaudio builds it in the default dtype: float32 would lose up to 4e-4
    # relative on the small weights at the band edges.
    previous = torch.get_default_dtype()
    torch.set_default_dtype(torch.float64)
    try:
        fb = torchaudio.functional.melscale_fbanks(n_freqs, 0.0, 8000.0, n_mels, SR,
                                                   norm="slaney", mel_scale="slaney")
    finally:
        torch.set_default_dtype(previous)
    return fb.T


def htk_bank(n_mels):
    # torchaudio builds it in float32, as the golden states.
    fb = torchaudio.functional.melscale_fbanks(257, 0.0, 8000.0, n_mels, SR, norm=None,
                                               mel_scale="htk")
    return fb.T.numpy()


def mel_htk(x):
    x64 = torch.from_numpy(x.astype(np.float64))
    win = torch.hann_window(400, periodic=True, dtype=torch.float64)
    spec = torch.stft(x64, 512, hop_length=160, win_length=400, window=win, center=True,
                      pad_mode="reflect", return_complex=True)
    power = spec.abs() ** 2
    previous = torch.get_default_dtype()
    torch.set_default_dtype(torch.float64)
    try:
        fb = torchaudio.functional.melscale_fbanks(257, 0.0, 8000.0, 80, SR, norm=None,
                                                   mel_scale="htk")
    finally:
        torch.set_default_dtype(previous)
    mel = (fb.T @ power)[:, :-1]
    logmel = torch.log10(torch.clamp(mel, min=1e-10))
    logmel = torch.maximum(logmel, logmel.max() - 8.0)
    return ((logmel + 4.0) / 4.0).numpy()


def mel_fast(x):
    x64 = torch.from_numpy(x.astype(np.float64))
    y = x64.clone()
    y[1:] = x64[1:] - 0.97 * x64[:-1]
    win = torch.hann_window(400, periodic=False, dtype=torch.float64)
    spec = torch.stft(y, 512, hop_length=160, win_length=400, window=win, center=True,
                      pad_mode="constant", return_complex=True)
    power = spec.abs() ** 2
    mel = slaney_bank(257, 128) @ power
    return torch.log(mel + 2.0 ** -24).numpy()


def per_feature_constant(logmel):
    f = logmel.shape[1]
    v = f - 1
    mu = logmel[:, :v].mean(axis=1, keepdims=True)
    sigma = np.sqrt(((logmel[:, :v] - mu) ** 2).sum(axis=1, keepdims=True) / (v - 1))
    out = (logmel - mu) / (sigma + np.float64(np.float32(1e-5)))
    out[:, v] = 0.0
    return out


def mel_generic(x):
    x64 = torch.from_numpy(x.astype(np.float64))
    win = torch.hann_window(400, periodic=True, dtype=torch.float64)
    spec = torch.stft(x64, 400, hop_length=160, win_length=400, window=win, center=True,
                      pad_mode="reflect", return_complex=True)
    power = spec.abs() ** 2
    mel = (slaney_bank(201, 80) @ power)[:, :-1]
    logmel = torch.log10(torch.clamp(mel, min=1e-10))
    logmel = torch.maximum(logmel, logmel.max() - 8.0)
    return ((logmel + 4.0) / 4.0).numpy()


def linear_hz_bank(num_bins, padded, sample_freq):
    # Triangles on HTK mel edges drawn in linear Hz, 20 Hz lower edge.
    def mel(f):
        return 1127.0 * math.log(1.0 + f / 700.0)

    def hz(m):
        return 700.0 * (math.exp(m / 1127.0) - 1.0)

    lo = mel(20.0)
    hi = mel(float(np.float32(sample_freq) * np.float32(0.5)))
    step = (hi - lo) / (num_bins + 1)
    bank = np.zeros((num_bins, padded // 2), dtype=np.float64)
    for j in range(num_bins):
        l, c, r = hz(lo + j * step), hz(lo + (j + 1) * step), hz(lo + (j + 2) * step)
        for k in range(padded // 2):
            u = k * sample_freq / padded
            if l < u <= c:
                bank[j, k] = (u - l) / (c - l)
            elif c < u < r:
                bank[j, k] = (r - u) / (r - c)
    return np.maximum(bank, 0.0).astype(np.float32)


def fbank(x):
    def patched(num_bins, window_length_padded, sample_freq, *rest):
        return torch.from_numpy(linear_hz_bank(num_bins, window_length_padded, sample_freq)), None

    original = kaldi.get_mel_banks
    kaldi.get_mel_banks = patched
    try:
        wave = torch.from_numpy(x * np.float32(32768.0))[None]
        feats = kaldi.fbank(wave, num_mel_bins=80, frame_length=25, frame_shift=10, dither=0.0,
                            window_type="hamming", sample_frequency=SR, snip_edges=True,
                            energy_floor=0.0)
    finally:
        kaldi.get_mel_banks = original
    return feats.numpy()


def lfr_stack(feats, m, n):
    # Row r stacks frames r*n - (m-1)//2 ... + m-1, clamped to the signal.
    frames, mels = feats.shape
    rows = -(-frames // n)
    out = np.zeros((rows, m * mels), dtype=np.float32)
    for r in range(rows):
        for j in range(m):
            src = min(max(r * n - (m - 1) // 2 + j, 0), frames - 1)
            out[r, j * mels:(j + 1) * mels] = feats[src]
    return out


def sensevoice_cmvn(dim):
    d = np.arange(dim)
    shift = (-13.0 + 0.5 * np.sin(0.37 * d)).astype(np.float32)
    scale = (0.3 + 0.1 * np.cos(0.11 * d)).astype(np.float32)
    return shift, scale


def save(name, array, shape):
    assert array.shape == shape, (name, array.shape)
    array.astype("<f4").tofile(os.path.join(OUT, name))


def main():
    os.makedirs(OUT, exist_ok=True)
    x = make_input()
    save("input.f32", x, (8000,))
    logmel = mel_fast(x)
    none = logmel.copy()
    none[:, 8000 // 160:] = 0.0
    save("mel_fast_none.f32", none, (128, 51))
    save("mel_fast_per_feature.f32", per_feature_constant(logmel), (128, 51))
    save("mel_generic_per_utterance.f32", mel_generic(x), (80, 50))
    feats = fbank(x)
    save("fbank_kaldi.f32", feats, (48, 80))
    shift, scale = sensevoice_cmvn(560)
    save("sensevoice_cmvn.f32", np.stack([shift, scale]), (2, 560))
    stacked = lfr_stack(feats, 7, 6)
    save("sensevoice_lfr_cmvn.f32", (stacked + shift) * scale, (8, 560))
    save("htk_bank_80.f32", htk_bank(80), (80, 257))
    save("htk_bank_128.f32", htk_bank(128), (128, 257))
    save("mel_htk_per_utterance.f32", mel_htk(x), (80, 50))


if __name__ == "__main__":
    main()
