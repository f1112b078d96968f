#!/usr/bin/env bash
# Builds and runs the whole test suite: a release build, then the same tests
# under AddressSanitizer + UndefinedBehaviorSanitizer.
#   scripts/test.sh [--quick]   (--quick skips the sanitizer pass)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="$(nproc)"

run_suite() {
    local build_dir="$1"
    shift
    "$ROOT/scripts/build.sh" "$@"
    ctest --test-dir "$build_dir" -j"$JOBS" --output-on-failure --timeout 900
}

run_suite "$ROOT/build"
if [[ "${1:-}" != "--quick" ]]; then
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    run_suite "$ROOT/build-asan" --sanitize
fi
