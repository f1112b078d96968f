#!/usr/bin/python3
"""Writes the Shaw-attention block goldens under tests/data/granite/.

Run offline with Debian's python3 and python3-numpy (CI never runs this; it
only reads the committed files):

    /usr/bin/python3 scripts/make_granite_goldens.py

The block, written from its formula: h = LN(x) * g + b (eps 1e-5); per block of
ctx frames (zero frames after the last real one), head a, query i, key j:
s = (q_i . k_j + q_i . E[M + clamp(i - j, -ctx, ctx)]) / sqrt(head_dim) + mask,
o_i = sum_j softmax(s)_j v_j, out = W_out o + b_out for the real frames.

d_model 6, two heads of 4. Each file shaw_<name>.f32 is raw little-endian
float32, no header, the arrays one after the other in ggml order (innermost
first):
    x        [6, T, B]
    norm_w   [6]
    norm_b   [6]        zeros when the case has no biases
    q_w      [6, 8]
    kv_w     [6, 16]    K rows, then V rows
    table    [4, 2M+1]  rounded through float16 for the F16 case
    out_w    [8, 6]
    out_b    [6]        zeros when the case has no biases
    out      [6, T, B]
Masks: -inf at keys past T in the last block, or with pad masks -1e30 at keys
past each utterance's length (lengths T and T - 3).
"""

import os

import numpy as np

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "granite")
D, H, HD = 6, 2, 4
INNER = H * HD

# name, ctx, T, B, M, biases, f16 table, pad masks
CASES = [
    ("whole", 4, 4, 1, 6, True, False, False),
    ("short", 4, 3, 1, 6, True, False, False),
    ("partial", 4, 9, 1, 3, True, False, False),
    ("one_frame", 4, 5, 1, 3, False, False, False),
    ("batch", 4, 9, 2, 5, True, False, True),
    ("ctx1", 1, 3, 1, 2, False, False, False),
    ("no_bias", 4, 9, 1, 4, False, False, False),
    ("f16_table", 4, 9, 1, 4, True, True, False),
]


def block(x, p, ctx, M, lengths, pad_masks):
    B, T = x.shape[0], x.shape[1]
    mu = x.mean(axis=-1, keepdims=True)
    var = ((x - mu) ** 2).mean(axis=-1, keepdims=True)
    h = (x - mu) / np.sqrt(var + 1e-5) * p["norm_w"] + p["norm_b"]
    nb = -(-T // ctx)
    hp = np.zeros((B, nb * ctx, D))
    hp[:, :T] = h
    q = hp @ p["q_w"].T
    kv = hp @ p["kv_w"].T
    k, v = kv[..., :INNER], kv[..., INNER:]
    E = p["table"]
    out = np.zeros((B, T, INNER))
    for b in range(B):
        for n in range(nb):
            for a in range(H):
                sl = slice(a * HD, (a + 1) * HD)
                for i in range(ctx):
                    ti = n * ctx + i
                    if ti >= T:
                        continue
                    s = np.zeros(ctx)
                    for j in range(ctx):
                        tj = n * ctx + j
                        d = min(max(i - j, -ctx), ctx)
                        s[j] = (q[b, ti, sl] @ k[b, tj, sl] + q[b, ti, sl] @ E[M + d]) / np.sqrt(HD)
                        if pad_masks:
                            s[j] += -1e30 if tj >= lengths[b] else 0.0
                        elif tj >= T:
                            s[j] = -np.inf
                    w = np.exp(s - s.max())
                    w /= w.sum()
                    out[b, ti, sl] = w @ v[b, n * ctx:(n + 1) * ctx, sl]
    return out @ p["out_w"].T + p["out_b"]


def main():
    os.makedirs(OUT, exist_ok=True)
    rng = np.random.RandomState(20261214)
    for name, ctx, T, B, M, biases, f16, pad_masks in CASES:
        def u(*shape, scale=0.5):
            return rng.uniform(-scale, scale, size=shape).astype(np.float32).astype(np.float64)
        x = u(B, T, D, scale=1.0)
        p = {
            "norm_w": 1.0 + u(D, scale=0.2),
            "norm_b": u(D) if biases else np.zeros(D),
            "q_w": u(INNER, D),
            "kv_w": u(2 * INNER, D),
            "table": u(2 * M + 1, HD),
            "out_w": u(D, INNER),
            "out_b": u(D) if biases else np.zeros(D),
        }
        if f16:
            p["table"] = p["table"].astype(np.float16).astype(np.float64)
        y = block(x, p, ctx, M, [T, T - 3], pad_masks)
        parts = [x, p["norm_w"], p["norm_b"], p["q_w"], p["kv_w"], p["table"], p["out_w"],
                 p["out_b"], y]
        data = np.concatenate([a.reshape(-1) for a in parts]).astype("<f4")
        data.tofile(os.path.join(OUT, "shaw_%s.f32" % name))


if __name__ == "__main__":
    main()
