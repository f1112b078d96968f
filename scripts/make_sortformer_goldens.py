#!/usr/bin/python3
"""Writes the sortformer goldens under tests/data/sortformer/: the speaker-cache
compression and the diarizer's log-mel front end.

Run offline with Debian's python3 and python3-numpy (CI never runs this; it
only reads the files):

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

The front-end files (raw little-endian float32, no header) hold the diarizer's
features: 16 kHz, n_fft 512, a 400-sample symmetric Hann window, hop 160,
pre-emphasis 0.97, zero padding of 256 on both sides, a Slaney bank of 128
bands over 0-8000 Hz, ln(x + 2^-24) and per-band normalisation over all frames
but the last (which is zeroed), with the frame count rounded up, ceil(n / 160):

    frontend_input.f32      8111 samples (noise, tones and a quiet stretch)
    frontend_8000.f32       128 x 50 band-major: the first 8000 samples (a
                            whole number of hops: 50 frames, not 51)
    frontend_8111.f32       128 x 51 band-major: all 8111 samples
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


SR = 16000
N_FFT = 512
WIN = 400
HOP = 160
MELS = 128


def slaney_mel(f):
    m0 = 1000.0 / (200.0 / 3.0)
    s = np.log(6.4) / 27.0
    return f / (200.0 / 3.0) if f < 1000.0 else m0 + np.log(f / 1000.0) / s


def slaney_hz(m):
    m0 = 1000.0 / (200.0 / 3.0)
    s = np.log(6.4) / 27.0
    return m * (200.0 / 3.0) if m < m0 else 1000.0 * np.exp((m - m0) * s)


def slaney_bank(n_mels, f_min, f_max):
    # Triangles on Slaney mel edges, each scaled to unit area (2 / width in Hz).
    lo, hi = slaney_mel(f_min), slaney_mel(f_max)
    edges = [slaney_hz(lo + (hi - lo) * i / (n_mels + 1)) for i in range(n_mels + 2)]
    bins = np.arange(N_FFT // 2 + 1) * SR / N_FFT
    bank = np.zeros((n_mels, len(bins)))
    for m in range(n_mels):
        a, b, c = edges[m], edges[m + 1], edges[m + 2]
        rise = (bins - a) / (b - a)
        fall = (c - bins) / (c - b)
        bank[m] = np.maximum(0.0, np.minimum(rise, fall)) * 2.0 / (c - a)
    return bank.astype(np.float32)


def diarizer_features(x):
    n = len(x)
    frames = -(-n // HOP)
    x64 = x.astype(np.float64)
    y = x64.copy()
    y[1:] = x64[1:] - np.float64(F32(0.97)) * x64[:-1]
    half = N_FFT // 2
    padded = np.concatenate([np.zeros(half), y, np.zeros(half)])
    window = np.zeros(N_FFT)
    i = np.arange(WIN)
    window[(N_FFT - WIN) // 2:(N_FFT - WIN) // 2 + WIN] = 0.5 - 0.5 * np.cos(2 * np.pi * i / (WIN - 1))
    power = np.zeros((frames, N_FFT // 2 + 1), dtype=np.float32)
    for t in range(frames):
        spec = np.fft.rfft(padded[t * HOP:t * HOP + N_FFT] * window)
        power[t] = (spec.real ** 2 + spec.imag ** 2).astype(np.float32)
    mel = (slaney_bank(MELS, 0.0, 8000.0).astype(np.float64) @ power.T.astype(np.float64))
    logmel = np.log(mel.astype(np.float32) + F32(2.0 ** -24)).astype(np.float64)
    valid = frames - 1
    mu = logmel[:, :valid].mean(axis=1, keepdims=True)
    sigma = np.sqrt(((logmel[:, :valid] - mu) ** 2).sum(axis=1, keepdims=True) / (valid - 1))
    out = (logmel - mu) / (sigma + np.float64(F32(1e-5)))
    out[:, valid] = 0.0
    return out.astype(np.float32)


def frontend_input():
    rng = np.random.RandomState(20261214)
    n = 8111
    t = np.arange(n) / SR
    x = 0.03 * rng.standard_normal(n)
    x += (0.5 + 0.5 * np.sin(2 * np.pi * 2.5 * t)) * (0.2 * np.sin(2 * np.pi * 310.0 * t) +
                                                        0.08 * np.sin(2 * np.pi * 2450.0 * t))
    x[3000:3800] *= 0.01
    return x.astype(np.float32)


def write_frontend():
    x = frontend_input()
    x.astype("<f4").tofile(os.path.join(OUT, "frontend_input.f32"))
    for n, frames in ((8000, 50), (8111, 51)):
        out = diarizer_features(x[:n])
        assert out.shape == (MELS, frames), out.shape
        out.astype("<f4").tofile(os.path.join(OUT, "frontend_%d.f32" % n))


def main():
    os.makedirs(OUT, exist_ok=True)
    write_frontend()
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
