#!/usr/bin/python3
"""Runs bench/talvo_whisper_encoder_bench and the same whisper-base encoder
window (3000 mel frames, 6 pre-norm layers of width 512, 8 heads, ffn 2048,
plus the cross-attention key/value projections of 6 decoder layers) written
directly in torch with random F32 weights, at the same thread counts, and
prints both times with their ratio.

    /usr/bin/python3 scripts/bench_whisper_encoder_vs_torch.py build/bench/talvo_whisper_encoder_bench [--quick]

Needs python3-torch (Debian); without it only the engine's numbers are printed.
"""

import math
import re
import subprocess
import sys

from bench_frontend_vs_torch import best_ms

D, HEADS, FFN, MELS, FRAMES, LAYERS = 512, 8, 2048, 80, 3000, 6


def torch_encoder(layers):
    import torch
    import torch.nn.functional as F

    g = torch.Generator().manual_seed(1)

    def w(*shape):
        return (torch.rand(*shape, generator=g) * 2 - 1) * 0.03

    conv0_w, conv0_b = w(D, MELS, 3), w(D)
    conv1_w, conv1_b = w(D, D, 3), w(D)
    pos = w(FRAMES // 2, D)
    blocks = []
    for _ in range(layers):
        blocks.append({
            "ln1": (1 + w(D), w(D)), "q": (w(D, D), w(D)), "k": w(D, D), "v": (w(D, D), w(D)),
            "o": (w(D, D), w(D)), "ln2": (1 + w(D), w(D)), "fc1": (w(FFN, D), w(FFN)),
            "fc2": (w(D, FFN), w(D)),
        })
    final = (1 + w(D), w(D))
    cross = [(w(D, D), w(D, D), w(D)) for _ in range(layers)]
    mel = torch.randn(1, MELS, FRAMES, generator=g) * 0.5
    hd = D // HEADS

    def run():
        with torch.no_grad():
            x = F.gelu(F.conv1d(mel, conv0_w, conv0_b, padding=1))
            x = F.gelu(F.conv1d(x, conv1_w, conv1_b, stride=2, padding=1))
            x = x[0].t() + pos
            T = x.shape[0]
            for b in blocks:
                h = F.layer_norm(x, (D,), *b["ln1"])
                q = F.linear(h, *b["q"]).view(T, HEADS, hd).transpose(0, 1)
                k = F.linear(h, b["k"]).view(T, HEADS, hd).transpose(0, 1)
                v = F.linear(h, *b["v"]).view(T, HEADS, hd).transpose(0, 1)
                a = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(hd), dim=-1) @ v
                x = x + F.linear(a.transpose(0, 1).reshape(T, D), *b["o"])
                h = F.layer_norm(x, (D,), *b["ln2"])
                x = x + F.linear(F.gelu(F.linear(h, *b["fc1"])), *b["fc2"])
            x = F.layer_norm(x, (D,), *final)
            for wk, wv, bv in cross:
                F.linear(x, wk)
                F.linear(x, wv, bv)

    return run


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    quick = "--quick" in sys.argv[2:]
    cmd = [sys.argv[1]] + (["--quick"] if quick else [])
    text = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    print(text, end="")
    try:
        import torch
    except ImportError:
        print("torch not installed: no side-by-side numbers")
        return 0
    layers = 2 if quick else LAYERS
    run = torch_encoder(layers)
    found = re.findall(r"^encoder\+cross f32, (\d+) threads?, flash on \[quiet\]: ([\d.]+) ms$",
                       text, re.M)
    print(f"{'threads':>7} {'talvo_ms':>9} {'torch_ms':>9}")
    for threads, ms in found:
        torch.set_num_threads(int(threads))
        run()  # warm-up
        torch_ms = best_ms(3, run)
        print(f"{threads:>7} {float(ms):>9.1f} {torch_ms:>9.1f}")
        print(f"ratio talvo/torch encoder f32 threads={threads}: {float(ms) / torch_ms:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
