#!/usr/bin/python3
"""Runs bench/talvo_cohere_bench and the same decoder step written directly in
torch with random F32 weights (pre-norm, learned positions, ReLU feed-forward,
a self cache of the same mean length, cross-attention over 375 encoder
frames) on one thread, and prints the engine's ms per token beside torch's
with their ratio.

    /usr/bin/python3 scripts/bench_decoder_vs_torch.py build/bench/talvo_cohere_bench [--quick]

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
    run = torch_step(2 if quick else 8, 4096 if quick else 16384)
    run()  # warm-up
    torch_ms = best_ms(20, run)
    for kind, ms in re.findall(r"decode (.+?), 256 tokens \[quiet\]: ([\d.]+) ms/token", text):
        print(f"decoder step, 1 thread, {kind.strip()}: talvo {float(ms):.2f} ms, "
              f"torch {torch_ms:.2f} ms, ratio talvo/torch {float(ms) / torch_ms:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
