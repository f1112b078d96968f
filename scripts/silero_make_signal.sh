#!/usr/bin/env bash
# Makes the silero_vad test signal: silence, espeak-ng speech, silence, white
# noise, silence, a 440 Hz tone, silence; 16 kHz mono, raw 16-bit little-endian.
# Needs Debian's espeak-ng and sox. The result is committed; CI never runs this.
#   scripts/silero_make_signal.sh [out.s16]   (default tests/data/silero/signal.s16)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="${1:-$ROOT/tests/data/silero/signal.s16}"
TEXT="Voice activity detection finds speech. \
The quick brown fox jumps over the lazy dog."

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
fmt=(-r 16000 -c 1 -b 16 -e signed-integer)

espeak-ng -v en-us -s 170 -w "$tmp/speech_raw.wav" "$TEXT"
sox -D "$tmp/speech_raw.wav" "${fmt[@]}" "$tmp/speech.wav" rate -v 16000 norm -3
sox -n "${fmt[@]}" "$tmp/sil1.wav" trim 0 1.0
sox -n "${fmt[@]}" "$tmp/sil_short.wav" trim 0 0.7
sox -R -D -n "${fmt[@]}" "$tmp/noise.wav" synth 0.5 whitenoise vol 0.05
sox -D -n "${fmt[@]}" "$tmp/tone.wav" synth 1.0 sine 440 vol 0.3
sox -D "$tmp/sil1.wav" "$tmp/speech.wav" "$tmp/sil1.wav" "$tmp/noise.wav" "$tmp/sil_short.wav" \
    "$tmp/tone.wav" "$tmp/sil_short.wav" -t raw "${fmt[@]}" "$OUT"
echo "wrote $OUT: $(($(stat -c %s "$OUT") / 2)) samples" >&2
