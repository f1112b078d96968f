#!/usr/bin/python3
"""Runs the front-end mode of bench/talvo_gigaam_bench and the same work through
torch on this machine, and prints both real-time factors with their ratio.

    /usr/bin/python3 scripts/bench_gigaam_frontend_vs_torch.py build/bench/talvo_gigaam_bench [--quick]

The torch side: torch.stft (n_fft = window = 400, hop 160, center=False, the
same periodic Hann window), power, a 64-band Slaney filterbank product, clamp
to [1e-9, 1e9] and the natural log. Needs python3-numpy, python3-torch and
python3-torchaudio (Debian); without torch only the engine's numbers are
printed.
"""

import re
import subprocess
import sys

from bench_frontend_vs_torch import SR, best_ms, synthetic_audio


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    quick = "--quick" in sys.argv[2:]
    cmd = [sys.argv[1], "--frontend"] + (["--quick"] if quick else [])
    text = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    line = re.compile(r"(\S+)\s+audio_s=(\S+)\s+threads=(\d+)\s+wall_ms=(\S+)\s+rtf=(\S+)")
    rows = [(m[1], float(m[2]), int(m[3]), float(m[4])) for m in line.finditer(text)]
    try:
        import torch
        import torchaudio
    except ImportError:
        print(text, end="")
        print("torch/torchaudio not installed: no side-by-side numbers")
        return 0

    fb = torchaudio.functional.melscale_fbanks(201, 0.0, 8000.0, 64, SR, norm="slaney",
                                               mel_scale="slaney").T.contiguous()
    window = torch.hann_window(400)

    def log_mel(x):
        spec = torch.stft(x, 400, 160, 400, window=window, center=False, return_complex=True)
        power = spec.real.pow(2) + spec.imag.pow(2)
        return torch.log(torch.clamp(fb @ power, 1e-9, 1e9))

    print(f"{'workload':<12} {'audio_s':>7} {'thr':>3} {'talvo_rtf':>10} {'torch_rtf':>10}"
          f" {'torch/talvo':>11}")
    audio = {}
    for name, seconds, threads, ms in rows:
        if seconds not in audio:
            audio[seconds] = torch.from_numpy(synthetic_audio(seconds))
        torch.set_num_threads(threads)
        with torch.inference_mode():
            tms = best_ms(5, lambda: log_mel(audio[seconds]))
        print(f"{name:<12} {seconds:>7.0f} {threads:>3} {ms / 1000 / seconds:>10.6f}"
              f" {tms / 1000 / seconds:>10.6f} {tms / ms:>11.2f}")
        print(f"ratio {name} {seconds:.0f}s {threads} threads torch/talvo: {tms / ms:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
