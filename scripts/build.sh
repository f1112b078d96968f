#!/usr/bin/env bash
# Installs dependencies (first run only) and builds everything.
#   scripts/build.sh [--sanitize | --tsan] [--no-native]
# --sanitize: AddressSanitizer + UndefinedBehaviorSanitizer into build-asan/;
# --tsan: ThreadSanitizer (ggml included; OpenBLAS stays uninstrumented) into
# build-tsan/, for runs of the thread-using tests by hand (scripts/tsan.sh;
# scripts/test.sh does not run it).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="$ROOT/build"
CMAKE_ARGS=()
for arg in "$@"; do
    case "$arg" in
        --sanitize) BUILD_DIR="$ROOT/build-asan"; CMAKE_ARGS+=(-DTALVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
        --tsan) BUILD_DIR="$ROOT/build-tsan"; CMAKE_ARGS+=(-DTALVO_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
        --no-native) CMAKE_ARGS+=(-DTALVO_NATIVE=OFF) ;;
        *) echo "unknown option: $arg" >&2; exit 2 ;;
    esac
done
"$ROOT/scripts/deps.sh"
# Ninja for new build folders; one configured before keeps its generator.
[[ -f "$BUILD_DIR/CMakeCache.txt" ]] || CMAKE_ARGS+=(-G Ninja)
cmake -S "$ROOT" -B "$BUILD_DIR" "${CMAKE_ARGS[@]}" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
