#!/usr/bin/python3
"""Writes the sortformer speaker-cache compression goldens under tests/data/sortformer/.

Run offline with Debian's python3 and python3-numpy (CI never runs this; it
only reads the file):

    /usr/bin/python3 scripts/make_sortformer_goldens.py

compress.f32 is raw little-endian float32, no header beyond the case count:
the first value is the number of cases; every case then holds

    11 settings  S, c, L, sil, D, theta, min_pos_rate, strong_rate, weak_rate,
                 boost_latest, max_index (integers stored exactly)
    c x S        cache predictions (speaker fastest)
    c x D        cache embeddings
    D            mean silence embedding
    L x S        compressed predictions
    L x D        compressed embeddings

Probabilities come from a small set of values, so equal scores (and the
tie-breaking by the lower row or flat index) are common. The arithmetic is
single precision in the order the compression is described, with every
logarithm rounded from double precision.
"""

import os

import numpy as np

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "sortformer")
F32 = np.float32
LN2 = F32(0.6931472)
CASES = 300
LEVELS = np.array([0.0, 0.1, 0.25, 0.3, 0.5, 0.55, 0.7, 0.9, 0.99, 1.0], dtype=np.float32)


def ln(x):
    return F32(np.log(np.float64(x)))


def boost_topk(score, rows, S, k, factor):
    """The min(k, rows) best rows of every speaker column get factor x ln 2."""
    if k <= 0 or rows <= 0:
        return
    add = F32(F32(factor) * LN2)
    for s in range(S):
        order = sorted(range(rows), key=lambda t: (-score[t][s], t))
        for t in order[: min(k, rows)]:
            score[t][s] = F32(score[t][s] + add)


def compress(p, emb, sil_mean, S, L, sil, theta, min_pos_rate, strong_rate, weak_rate,
             boost_latest, max_index):
    c = len(p)
    D = len(sil_mean)
    rows = c + sil
    per = F32(L // S - sil)
    min_pos = int(np.floor(F32(F32(min_pos_rate) * per)))
    strong = int(np.floor(F32(F32(strong_rate) * per)))
    weak = int(np.floor(F32(F32(weak_rate) * per)))
    score = [[F32(0)] * S for _ in range(c)]
    for t in range(c):
        base = F32(0)
        for s in range(S):
            base = F32(base + ln(max(F32(F32(1) - p[t][s]), theta)))
        for s in range(S):
            q = p[t][s]
            v = F32(base + ln(max(q, theta)))
            v = F32(v - ln(max(F32(F32(1) - q), theta)))
            v = F32(v + LN2)
            if not q > F32(0.5):
                v = F32(-np.inf)
            score[t][s] = v
    for s in range(S):
        positive = sum(1 for t in range(c) if score[t][s] > 0)
        if positive < min_pos:
            continue
        for t in range(c):
            if p[t][s] > F32(0.5) and not score[t][s] > 0:
                score[t][s] = F32(-np.inf)
    if boost_latest > 0 and L < c:
        for t in range(L, c):
            for s in range(S):
                score[t][s] = F32(score[t][s] + F32(boost_latest))
    boost_topk(score, c, S, strong, 2.0)
    boost_topk(score, c, S, weak, 1.0)
    score += [[F32(np.inf)] * S for _ in range(sil)]

    def flat(i):
        return score[i % rows][i // rows]

    total = S * rows
    n = min(total, L)
    order = sorted(range(total), key=lambda i: (-flat(i), i))
    slots = [max_index] * L
    for i in range(n):
        if flat(order[i]) != -np.inf:
            slots[i] = order[i]
    slots.sort()
    new_p = np.zeros((L, S), dtype=np.float32)
    new_e = np.zeros((L, D), dtype=np.float32)
    for i, v in enumerate(slots):
        frame = 0 if v == max_index else v % rows
        if v == max_index or frame >= c:
            new_e[i] = sil_mean
        else:
            new_e[i] = emb[frame]
            new_p[i] = p[frame]
    return new_p, new_e


def main():
    os.makedirs(OUT, exist_ok=True)
    rng = np.random.RandomState(20261214)
    values = [F32(CASES)]
    for case in range(CASES):
        S = int(rng.randint(1, 5))
        c = int(rng.randint(1, 41))
        L = int(rng.randint(1, 31))
        sil = int(rng.randint(0, 4))
        D = 3
        theta = F32(0.25) if case % 2 == 0 else F32(rng.choice([0.05, 0.25, 0.4, 0.6]))
        if case % 3 == 0:
            rates = (F32(0.5), F32(0.75), F32(1.5))
        else:
            rates = tuple(F32(rng.choice([0.0, 0.2, 0.5, 0.75, 1.0, 1.5, 2.0])) for _ in range(3))
        boost_latest = F32(rng.choice([0.0, 0.05, 0.5]))
        max_index = 99999
        # Mostly quiet or single-speaker frames, some overlap, some exact ties.
        p = LEVELS[rng.randint(0, len(LEVELS), size=(c, S))]
        emb = rng.uniform(-1, 1, size=(c, D)).astype(np.float32)
        sil_mean = rng.uniform(-1, 1, size=D).astype(np.float32)
        new_p, new_e = compress(p, emb, sil_mean, S, L, sil, theta, rates[0], rates[1], rates[2],
                                boost_latest, max_index)
        values += [F32(S), F32(c), F32(L), F32(sil), F32(D), theta, rates[0], rates[1], rates[2],
                   boost_latest, F32(max_index)]
        values += list(p.reshape(-1)) + list(emb.reshape(-1)) + list(sil_mean)
        values += list(new_p.reshape(-1)) + list(new_e.reshape(-1))
    np.array(values, dtype="<f4").tofile(os.path.join(OUT, "compress.f32"))


if __name__ == "__main__":
    main()
