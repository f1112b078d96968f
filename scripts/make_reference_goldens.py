#!/usr/bin/python3
"""Writes the goldens of the test kit's plain-loop references (GELU with erf,
group norm, mode-0 partial rotary embedding) under tests/data/reference/.

Run offline with Debian's python3; python3-torch is installed with apt when
missing (CI never runs this, it only reads the committed files):

    /usr/bin/python3 scripts/make_reference_goldens.py

Every file is raw little-endian float64, no header. Shapes are listed torch
order first, then ggml order (ne0 first) as the tests see them:

    gelu_in.f64, gelu_out.f64        [64]
    group_norm_in.f64                torch [2, 6, 3, 5]  = ggml [5, 3, 6, 2]
    group_norm_w.f64, _b.f64         [6] (one per channel)
    group_norm_g3_out.f64            3 groups, with weight and bias, eps 1e-5
    group_norm_g1_out.f64            1 group, no affine, eps 1e-5
    rope_in.f64                      torch [4, 3, 10]    = ggml [10, 3, 4]
    rope_out.f64                     mode 0, n_rot 6, base 10000,
                                     positions 0, 3, 7, 100
"""

import os
import subprocess
import sys


def need_torch():
    try:
        import torch  # noqa: F401
    except ImportError:
        sudo = [] if os.geteuid() == 0 else ["sudo"]
        subprocess.check_call(sudo + ["apt-get", "install", "-y", "python3-torch"])
        os.execv(sys.executable, [sys.executable] + sys.argv)


need_torch()

import numpy as np  # noqa: E402
import torch  # noqa: E402

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "reference")
ROPE_POSITIONS = [0, 3, 7, 100]
ROPE_N_ROT = 6
ROPE_BASE = 10000.0


def save(name, t):
    arr = t.detach().to(torch.float64).contiguous().numpy().astype("<f8")
    arr.tofile(os.path.join(OUT, name))


def gelu(rng):
    x = torch.from_numpy(rng.uniform(-6.0, 6.0, 64))
    x[0], x[1], x[2] = 0.0, -12.0, 12.0
    save("gelu_in.f64", x)
    save("gelu_out.f64", torch.nn.functional.gelu(x))  # the exact (erf) form


def group_norm(rng):
    x = torch.from_numpy(rng.normal(0.5, 2.0, (2, 6, 3, 5)))
    w = torch.from_numpy(rng.uniform(0.5, 1.5, 6))
    b = torch.from_numpy(rng.uniform(-0.5, 0.5, 6))
    save("group_norm_in.f64", x)
    save("group_norm_w.f64", w)
    save("group_norm_b.f64", b)
    save("group_norm_g3_out.f64", torch.nn.functional.group_norm(x, 3, w, b, 1e-5))
    save("group_norm_g1_out.f64", torch.nn.functional.group_norm(x, 1, None, None, 1e-5))


def rope(rng):
    x = torch.from_numpy(rng.normal(0.0, 1.0, (len(ROPE_POSITIONS), 3, 10)))
    # Adjacent pairs as complex numbers, turned by position times frequency.
    pairs = torch.view_as_complex(x[..., :ROPE_N_ROT].reshape(len(ROPE_POSITIONS), 3, -1, 2)
                                  .contiguous())
    freqs = ROPE_BASE ** (-torch.arange(0, ROPE_N_ROT, 2, dtype=torch.float64) / ROPE_N_ROT)
    angles = torch.tensor(ROPE_POSITIONS, dtype=torch.float64)[:, None] * freqs[None, :]
    turned = pairs * torch.polar(torch.ones_like(angles), angles)[:, None, :]
    out = torch.cat([torch.view_as_real(turned).reshape(len(ROPE_POSITIONS), 3, ROPE_N_ROT),
                     x[..., ROPE_N_ROT:]], dim=-1)
    save("rope_in.f64", x)
    save("rope_out.f64", out)


def main():
    os.makedirs(OUT, exist_ok=True)
    rng = np.random.RandomState(20261214)
    gelu(rng)
    group_norm(rng)
    rope(rng)


if __name__ == "__main__":
    main()
