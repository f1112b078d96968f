#!/usr/bin/python3
"""Runs an encoder-decoder bench (bench/talvo_cohere_bench or
bench/talvo_moonshine_bench) and the same decoder step written directly in
torch with random F32 weights on one thread, and prints the engine's ms per
token beside torch's with their ratio.
  cohere: pre-norm, learned positions, ReLU feed-forward, a self cache of the
    same mean length, cross-attention over 375 encoder frames;
  moonshine: pre-norm without biases, partial adjacent-pair rotary on queries
    and keys (56 of 64 values), gated SiLU feed-forward, tied head, a self
    cache of the same mean length, cross-attention over 208 frames (5 s).

    /usr/bin/python3 scripts/bench_decoder_vs_torch.py build/bench/talvo_cohere_bench [--quick]
    /usr/bin/python3 scripts/bench_decoder_vs_torch.py build/bench/talvo_moonshine_bench [--quick]

Needs python3-torch (Debian); without it only the engine's numbers are printed.
"""

import math
import re
import subprocess
import sys

from bench_frontend_vs_torch import best_ms

H, HEADS, INNER, FRAMES, TOKENS, PROMPT = 1024, 8, 4096, 375, 256, 10


def torch_step(layers, vocab):
    import torch
    import torch.nn.functional as F

    g = torch.Generator().manual_seed(1)

    def w(*shape):
        return (torch.rand(*shape, generator=g) * 2 - 1) * 0.03

    emb, pos = w(vocab, H), w(1024, H)
    blocks = []
    for _ in range(layers):
        blocks.append({n: (w(H, H), w(H)) for n in ("sq", "sk", "sv", "so", "cq", "co")}
                      | {"ln": [(1 + w(H), w(H)) for _ in range(3)],
                         "in": (w(INNER, H), w(INNER)), "out": (w(H, INNER), w(H)),
                         "ck": w(HEADS, FRAMES, H // HEADS), "cv": w(HEADS, FRAMES, H // HEADS)})
    final = (1 + w(H), w(H))
    head_b = w(vocab)
    hd = H // HEADS
    past = PROMPT + TOKENS // 2  # the mean self-cache length over the decode
    caches = [(w(HEADS, past, hd), w(HEADS, past, hd)) for _ in range(layers)]

    def attend(q, k, v):
        return torch.softmax(q @ k.transpose(1, 2) / math.sqrt(hd), dim=-1) @ v

    def run():
        with torch.no_grad():
            x = F.layer_norm(emb[3] + pos[past], (H,))
            for b, (kc, vc) in zip(blocks, caches):
                h = F.layer_norm(x, (H,), *b["ln"][0])
                q = F.linear(h, *b["sq"]).view(HEADS, 1, hd)
                k = torch.cat([kc, F.linear(h, *b["sk"]).view(HEADS, 1, hd)], 1)
                v = torch.cat([vc, F.linear(h, *b["sv"]).view(HEADS, 1, hd)], 1)
                x = x + F.linear(attend(q, k, v).reshape(H), *b["so"])
                h = F.layer_norm(x, (H,), *b["ln"][1])
                q = F.linear(h, *b["cq"]).view(HEADS, 1, hd)
                x = x + F.linear(attend(q, b["ck"], b["cv"]).reshape(H), *b["co"])
                h = F.layer_norm(x, (H,), *b["ln"][2])
                x = x + F.linear(F.relu(F.linear(h, *b["in"])), *b["out"])
            x = F.layer_norm(x, (H,), *final)
            int(torch.argmax(F.linear(x, emb, head_b)))

    return run


MS_D, MS_HEADS, MS_FFN, MS_FRAMES, MS_TOKENS, MS_ROT = 384, 6, 1536, 208, 380, 56


def moonshine_step(layers, vocab):
    import torch
    import torch.nn.functional as F

    g = torch.Generator().manual_seed(1)
    D, hd = MS_D, MS_D // MS_HEADS

    def w(*shape):
        return (torch.rand(*shape, generator=g) * 2 - 1) * 0.03

    emb = w(vocab, D)
    past = MS_TOKENS // 2  # the mean self-cache length over the decode
    blocks = []
    for _ in range(layers):
        blocks.append({n: w(D, D) for n in ("sq", "sk", "sv", "so", "cq", "co")}
                      | {"ln": [1 + w(D) for _ in range(3)],
                         "fc1": (w(2 * MS_FFN, D), w(2 * MS_FFN)), "fc2": (w(D, MS_FFN), w(D)),
                         "ck": w(MS_HEADS, MS_FRAMES, hd), "cv": w(MS_HEADS, MS_FRAMES, hd),
                         "kc": w(MS_HEADS, past, hd), "vc": w(MS_HEADS, past, hd)})
    final = 1 + w(D)
    inv = 10000.0 ** (-torch.arange(0, MS_ROT, 2, dtype=torch.float32) / MS_ROT)
    ang = past * inv
    cos, sin = torch.cos(ang), torch.sin(ang)

    def rotate(x):  # [heads, 1, hd]: adjacent pairs of the first MS_ROT values
        r = x[..., :MS_ROT].reshape(MS_HEADS, 1, MS_ROT // 2, 2)
        a, b = r[..., 0], r[..., 1]
        out = torch.stack([a * cos - b * sin, a * sin + b * cos], -1).reshape(MS_HEADS, 1, MS_ROT)
        return torch.cat([out, x[..., MS_ROT:]], -1)

    def attend(q, k, v):
        return torch.softmax(q @ k.transpose(1, 2) / math.sqrt(hd), dim=-1) @ v

    def run():
        with torch.no_grad():
            x = emb[3]
            for b in blocks:
                h = F.layer_norm(x, (D,), b["ln"][0])
                q = rotate(F.linear(h, b["sq"]).view(MS_HEADS, 1, hd))
                k = torch.cat([b["kc"], rotate(F.linear(h, b["sk"]).view(MS_HEADS, 1, hd))], 1)
                v = torch.cat([b["vc"], F.linear(h, b["sv"]).view(MS_HEADS, 1, hd)], 1)
                x = x + F.linear(attend(q, k, v).reshape(D), b["so"])
                h = F.layer_norm(x, (D,), b["ln"][1])
                q = F.linear(h, b["cq"]).view(MS_HEADS, 1, hd)
                x = x + F.linear(attend(q, b["ck"], b["cv"]).reshape(D), b["co"])
                h = F.linear(F.layer_norm(x, (D,), b["ln"][2]), *b["fc1"])
                x = x + F.linear(F.silu(h[MS_FFN:]) * h[:MS_FFN], *b["fc2"])
            x = F.layer_norm(x, (D,), final)
            int(torch.argmax(F.linear(x, emb)))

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
    torch.set_num_threads(1)
    if "moonshine" in sys.argv[1]:
        run = moonshine_step(2 if quick else 8, 4096 if quick else 32768)
        pattern = r"decoder (.+?), 380 tokens \[quiet\]: ([\d.]+) tokens/s"
        to_ms = lambda rate: 1000.0 / float(rate)
    else:
        run = torch_step(2 if quick else 8, 4096 if quick else 16384)
        pattern = r"decode (.+?), 256 tokens \[quiet\]: ([\d.]+) ms/token"
        to_ms = float
    run()  # warm-up
    torch_ms = best_ms(20, run)
    for kind, value in re.findall(pattern, text):
        ms = to_ms(value)
        print(f"decoder step, 1 thread, {kind.strip()}: talvo {ms:.2f} ms, "
              f"torch {torch_ms:.2f} ms, ratio talvo/torch {ms / torch_ms:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
