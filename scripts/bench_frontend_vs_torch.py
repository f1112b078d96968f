#!/usr/bin/python3
"""Runs bench/talvo_frontend_bench and the same workloads through torch on
this machine, and prints both real-time factors with their ratio.

    /usr/bin/python3 scripts/bench_frontend_vs_torch.py build/bench/talvo_frontend_bench [--quick]

Needs python3-torch and python3-torchaudio (Debian); when they are missing
the script installs them with apt-get (as root, or through sudo). If that
fails, only the engine's numbers are printed.
"""

import importlib.util
import math
import os
import re
import subprocess
import sys
import time

import numpy as np

SR = 16000


def synthetic_audio(seconds):
    rng = np.random.default_rng(42)
    n = int(seconds * SR)
    t = np.arange(n) / SR
    return (0.1 * np.sin(2 * np.pi * 220.0 * t) + rng.normal(0.0, 0.05, n)).astype(np.float32)


def best_ms(repeats, work):
    best = math.inf
    for _ in range(repeats):
        t0 = time.perf_counter()
        work()
        best = min(best, (time.perf_counter() - t0) * 1000.0)
    return best


def torch_workloads():
    import torch
    import torchaudio

    fb_fft = torchaudio.functional.melscale_fbanks(257, 0.0, 8000.0, 128, SR, norm="slaney",
                                                   mel_scale="slaney").T.contiguous()
    fb_gen = torchaudio.functional.melscale_fbanks(201, 0.0, 8000.0, 80, SR, norm="slaney",
                                                   mel_scale="slaney").T.contiguous()
    win_sym = torch.hann_window(400, periodic=False)
    win_per = torch.hann_window(400)

    def mel_fft(x):
        y = torch.cat([x[:1], x[1:] - 0.97 * x[:-1]])
        spec = torch.stft(y, 512, 160, 400, window=win_sym, center=True, pad_mode="constant",
                          return_complex=True)
        mel = torch.log(fb_fft @ spec.abs().pow(2) + 2.0 ** -24)
        v = mel.shape[1] - 1
        mu = mel[:, :v].mean(dim=1, keepdim=True)
        sd = mel[:, :v].std(dim=1, keepdim=True)
        out = (mel - mu) / (sd + 1e-5)
        out[:, v] = 0.0
        return out

    def mel_generic(x):
        spec = torch.stft(x, 400, 160, window=win_per, center=True, pad_mode="reflect",
                          return_complex=True)
        mel = torch.log10(torch.clamp(fb_gen @ spec.abs().pow(2), min=1e-10))[:, :-1]
        return (torch.maximum(mel, mel.max() - 8.0) + 4.0) / 4.0

    def kaldi_fbank(x):
        return torchaudio.compliance.kaldi.fbank((x * 32768.0)[None], num_mel_bins=80,
                                                 frame_length=25, frame_shift=10, dither=0.0,
                                                 window_type="hamming", sample_frequency=SR,
                                                 energy_floor=0.0)

    return torch, {"mel_fft": mel_fft, "mel_generic": mel_generic, "kaldi_fbank": kaldi_fbank}


def install_torch():
    """Installs the Debian torch packages when missing; False when that fails."""
    if all(importlib.util.find_spec(m) is not None for m in ("torch", "torchaudio")):
        return True
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    print("installing python3-torch and python3-torchaudio", file=sys.stderr)
    try:
        subprocess.run(sudo + ["apt-get", "update", "-qq"], check=True, env=env)
        subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "python3-torch",
                               "python3-torchaudio"], check=True, env=env,
                       stdout=subprocess.DEVNULL)
    except (OSError, subprocess.CalledProcessError) as e:
        print(f"could not install torch: {e}", file=sys.stderr)
        return False
    importlib.invalidate_caches()
    return True


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    install_torch()
    quick = "--quick" in sys.argv[2:]
    cmd = [sys.argv[1]] + (["--quick"] if quick else [])
    text = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    line = re.compile(r"^(\S+) (\S+) s, (\d+) threads? wall \[quiet\]: (\S+) ms$", re.M)
    rows = [(m[1], float(m[2]), int(m[3]), float(m[4])) for m in line.finditer(text)]

    try:
        torch, work = torch_workloads()
    except ImportError:
        print(text, end="")
        print("torch/torchaudio not installed: no side-by-side numbers")
        return 0

    print(f"{'workload':<12} {'audio_s':>7} {'thr':>3} {'talvo_rtf':>10} {'torch_rtf':>10}"
          f" {'torch/talvo':>11}")
    audio = {}
    for name, seconds, threads, ms in rows:
        if seconds not in audio:
            audio[seconds] = torch.from_numpy(synthetic_audio(seconds))
        torch.set_num_threads(threads)
        repeats = 3 if seconds > 60 else 5
        with torch.inference_mode():
            tms = best_ms(repeats, lambda: work[name](audio[seconds]))
        print(f"{name:<12} {seconds:>7.0f} {threads:>3} {ms / 1000 / seconds:>10.6f}"
              f" {tms / 1000 / seconds:>10.6f} {tms / ms:>11.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
