#!/usr/bin/env bash
# ThreadSanitizer pass, run by hand beside CI (scripts/test.sh does not run
# it): builds build-tsan/ (ggml instrumented too, so its thread pool's
# ordering is seen) and runs every test whose name says it uses threads.
# A report fails its test: the sanitizer's exit status is 66.
#   scripts/tsan.sh [--no-native]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
for arg in "$@"; do
    [[ "$arg" == --no-native ]] || { echo "unknown option: $arg" >&2; exit 2; }
done

"$ROOT/scripts/build.sh" --tsan "$@"
ctest --test-dir "$ROOT/build-tsan" -R 'Parallel|Batch|Live|Stream|Thread|Worker' \
    -j"$(nproc)" --output-on-failure --timeout 900
