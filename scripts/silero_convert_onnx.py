#!/usr/bin/python3
"""Converts a published silero_vad v5/v6 ONNX file into our model files.

The ONNX graph is If(sr == 16000); the 16 kHz network's weights are Constant
nodes of the then-branch, in PyTorch shapes (the LSTM constants in i, f, g, o
order before the exporter reorders them). This copies them into a GGUF file
(keys and tensor names of the silero_vad family) and/or a legacy Silero .bin.

  silero_convert_onnx.py model.onnx [--gguf out.gguf] [--bin out.bin]
                         [--variant NAME] [--legacy-version 5.1.2|6.2.0]

Needs Debian's python3-onnx and python3-numpy (run it with /usr/bin/python3).
"""
import argparse
import struct
import sys

import numpy as np
import onnx
from onnx import numpy_helper

SAMPLE_RATE = 16000
N_FFT = 256
HOP = 128
FRAME = 512
CONTEXT = 64
REFLECT = 64
HIDDEN = 128
CHANNELS = [129, 128, 64, 64, 128]
STRIDES = [1, 2, 2, 1]
LEGACY_GEOMETRY = [512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1]

# GGUF value types
GGUF_U32, GGUF_I32, GGUF_STRING, GGUF_ARRAY = 4, 5, 8, 9
GGUF_ALIGN = 32


def branch_constants(path):
    """The then-branch (sr == 16000) constants by their PyTorch names."""
    model = onnx.load(path)
    consts = {n.output[0]: numpy_helper.to_array(n.attribute[0].t)
              for n in model.graph.node if n.op_type == "Constant"}
    top_if = next(n for n in model.graph.node if n.op_type == "If")
    cond = next(n for n in model.graph.node if n.output[0] == top_if.input[0])
    if cond.op_type != "Equal" or not any(
            k in consts and int(consts[k]) == SAMPLE_RATE for k in cond.input):
        sys.exit("unexpected graph: the If is not on sr == 16000")
    branch = next(a.g for a in top_if.attribute if a.name == "then_branch")
    out = {}
    for n in branch.node:
        if n.op_type != "Constant":
            continue
        name = n.output[0].split("Inline_0__")[-1]
        out[name] = numpy_helper.to_array(n.attribute[0].t).astype("<f4")
    return out


def canonical(w):
    """(canonical name, numpy array as the GGUF stores it, legacy record name, legacy array)."""
    def get(name, shape):
        a = w[name]
        if tuple(a.shape) != shape:
            sys.exit(f"{name}: shape {a.shape}, expected {shape}")
        return a

    rows = []
    basis = get("stft.forward_basis_buffer", (2 * (N_FFT // 2 + 1), 1, N_FFT))
    rows.append(("frontend.stft_basis", basis.reshape(basis.shape[0], N_FFT),
                 "_model.stft.forward_basis_buffer", basis))
    for i in range(4):
        cw = get(f"encoder.{i}.reparam_conv.weight", (CHANNELS[i + 1], CHANNELS[i], 3))
        cb = get(f"encoder.{i}.reparam_conv.bias", (CHANNELS[i + 1],))
        rows.append((f"enc.{i}.conv.weight", cw, f"_model.encoder.{i}.reparam_conv.weight", cw))
        rows.append((f"enc.{i}.conv.bias", cb, f"_model.encoder.{i}.reparam_conv.bias", cb))
    for part in ("weight_ih", "weight_hh"):
        a = get(f"decoder.rnn.{part}", (4 * HIDDEN, HIDDEN))
        rows.append((f"lstm.{part}", a, f"_model.decoder.rnn.{part}", a))
    for part in ("bias_ih", "bias_hh"):
        a = get(f"decoder.rnn.{part}", (4 * HIDDEN,))
        rows.append((f"lstm.{part}", a, f"_model.decoder.rnn.{part}", a))
    hw = get("decoder.decoder.2.weight", (1, HIDDEN, 1)).reshape(HIDDEN)
    rows.append(("head.weight", hw, "_model.decoder.decoder.2.weight", hw))
    hb = get("decoder.decoder.2.bias", (1,))
    # np.ascontiguousarray would turn a 0-d array into shape (1,).
    rows.append(("head.bias", hb, "_model.decoder.decoder.2.bias",
                 np.array(hb.reshape(()), order="C")))
    return rows


def gguf_string(s):
    b = s.encode("utf-8")
    return struct.pack("<Q", len(b)) + b


def write_gguf(path, rows, variant):
    kvs = [
        ("general.architecture", GGUF_STRING, gguf_string("silero_vad")),
        ("stt.variant", GGUF_STRING, gguf_string(variant)),
    ]
    for key, value in (("stt.frontend.sample_rate", SAMPLE_RATE), ("stt.frontend.n_fft", N_FFT),
                       ("stt.frontend.hop_length", HOP), ("stt.vad.frame_samples", FRAME),
                       ("stt.silero_vad.context_samples", CONTEXT),
                       ("stt.silero_vad.reflect_pad", REFLECT),
                       ("stt.silero_vad.lstm_hidden", HIDDEN)):
        kvs.append((key, GGUF_U32, struct.pack("<I", value)))
    for key, values in (("stt.silero_vad.encoder_channels", CHANNELS),
                        ("stt.silero_vad.encoder_strides", STRIDES)):
        kvs.append((key, GGUF_ARRAY,
                    struct.pack("<IQ", GGUF_I32, len(values)) +
                    struct.pack(f"<{len(values)}i", *values)))

    head = bytearray(b"GGUF" + struct.pack("<IQQ", 3, len(rows), len(kvs)))
    for key, vtype, payload in kvs:
        head += gguf_string(key) + struct.pack("<I", vtype) + payload
    data = bytearray()
    for name, array, _, _ in rows:
        a = np.ascontiguousarray(array, dtype="<f4")
        ne = list(reversed(a.shape))  # ggml order, innermost first
        head += gguf_string(name) + struct.pack("<I", len(ne))
        head += struct.pack(f"<{len(ne)}Q", *ne) + struct.pack("<IQ", 0, len(data))
        data += a.tobytes()
        data += b"\0" * (-len(data) % GGUF_ALIGN)
    head += b"\0" * (-len(head) % GGUF_ALIGN)
    with open(path, "wb") as f:
        f.write(head)
        f.write(data)


def write_bin(path, rows, version):
    major, minor, patch = (int(v) for v in version.split("."))
    out = bytearray(struct.pack("<II", 0x67676D6C, 10) + b"silero-16k")
    out += struct.pack("<III", major, minor, patch)
    out += struct.pack(f"<{len(LEGACY_GEOMETRY)}I", *LEGACY_GEOMETRY)
    for _, _, record, array in rows:
        a = np.array(array, dtype="<f4", order="C")
        name = record.encode("ascii")
        dims = list(reversed(a.shape))
        out += struct.pack("<III", len(dims), len(name), 0)
        out += struct.pack(f"<{len(dims)}I", *dims) + name + a.tobytes()
    with open(path, "wb") as f:
        f.write(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("onnx")
    ap.add_argument("--gguf")
    ap.add_argument("--bin")
    ap.add_argument("--variant", default="silero-vad-v5-onnx")
    ap.add_argument("--legacy-version", default="5.1.2", choices=["5.1.2", "6.2.0"])
    args = ap.parse_args()
    rows = canonical(branch_constants(args.onnx))
    if args.gguf:
        write_gguf(args.gguf, rows, args.variant)
    if args.bin:
        write_bin(args.bin, rows, args.legacy_version)


if __name__ == "__main__":
    main()
