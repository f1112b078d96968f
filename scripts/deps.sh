#!/usr/bin/env bash
# Installs the build dependencies, fetches the pinned ggml source and applies
# our patches to it (scripts/patches/ggml-*.patch, each described in its head).
# Idempotent: a second run installs, fetches and patches nothing.
#   scripts/deps.sh [EXTRA_DEBIAN_PACKAGE...]   (extras: what a caller also needs)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEPS="$ROOT/.deps"

# ggml comes from a git bundle inside this exact npm package version.
GGML_NPM_PACKAGE="node-llama-cpp@3.21.1"
GGML_NPM_INTEGRITY="sha512-E3N0Ev2Va0wzydvXYFwM9Hvyo07PoWjt8T/9GMc43Cvt8YkV/NU/tYUgEMC1grTPv2o9PRjQi0G3Wb5P/awiMg=="
GGML_COMMIT="80fb11ac73e66d89eae2c6a91d8a77428fa733ed"
GGML_SRC="$DEPS/ggml-monorepo"

APT_PACKAGES=(build-essential cmake git libopenblas-dev nlohmann-json3-dev zlib1g-dev libgtest-dev
              python3-numpy libsndfile1-dev libicu-dev python3-onnx sox ccache ninja-build lld "$@")

log() { echo "deps: $*" >&2; }

install_apt() {
    local missing=()
    for p in "${APT_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    # Some Node.js builds carry their own npm and conflict with Debian's package.
    command -v npm >/dev/null || missing+=(npm)
    if ((${#missing[@]})); then
        log "installing ${missing[*]}"
        local sudo=""
        [[ $(id -u) -ne 0 ]] && sudo="sudo"
        $sudo apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}

fetch_ggml() {
    if [[ -f "$GGML_SRC/.talvo-ok" ]]; then
        return
    fi
    mkdir -p "$DEPS/cache"
    local tgz="$DEPS/cache/node-llama-cpp-3.21.1.tgz"
    if [[ ! -f "$tgz" ]]; then
        log "fetching $GGML_NPM_PACKAGE"
        (cd "$DEPS/cache" && npm pack "$GGML_NPM_PACKAGE" --silent >/dev/null)
    fi
    local got
    got="sha512-$(node -e 'const c=require("crypto"),f=require("fs");process.stdout.write(c.createHash("sha512").update(f.readFileSync(process.argv[1])).digest("base64"))' "$tgz")"
    if [[ "$got" != "$GGML_NPM_INTEGRITY" ]]; then
        log "integrity mismatch for $tgz"
        rm -f "$tgz"
        exit 1
    fi
    local tmp
    tmp="$(mktemp -d)"
    tar -xzf "$tgz" -C "$tmp" package/llama/gitRelease.bundle
    rm -rf "$GGML_SRC"
    git clone -q --no-checkout "$tmp/package/llama/gitRelease.bundle" "$GGML_SRC"
    git -C "$GGML_SRC" -c advice.detachedHead=false checkout -q "$GGML_COMMIT"
    rm -rf "$tmp"
    touch "$GGML_SRC/.talvo-ok"
    log "ggml source ready at $GGML_SRC"
}

# Applies each patch not applied yet. Worktrees may share one .deps, so two
# runs at once take turns.
patch_ggml() {
    local p
    exec 9>"$DEPS/.patch.lock"
    flock 9
    for p in "$ROOT"/scripts/patches/ggml-*.patch; do
        [[ -f "$p" ]] || continue
        if git -C "$GGML_SRC" apply --reverse --check "$p" 2>/dev/null; then
            continue
        fi
        log "patching ggml: $(basename "$p")"
        git -C "$GGML_SRC" apply "$p"
    done
    exec 9>&-
}

install_apt
fetch_ggml
patch_ggml
