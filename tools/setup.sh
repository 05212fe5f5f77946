#!/usr/bin/env bash
# Brings a machine to the point where movra builds, tests and runs: system packages, a
# free-threaded CPython 3.13 built offline, the .venv with the Python tools, and movra itself.
# Every step checks first and does nothing when its result is already there.
#
#   tools/setup.sh            everything (packages, interpreter, venv, build and install)
#   tools/setup.sh --no-build everything but building movra
set -euo pipefail
shopt -s inherit_errexit

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PY_VERSION=3.13.5
PY_NAME=${PY_VERSION}t
# SHA-256 of the upstream Python-3.13.5.tar.xz; the tarball is used only when it matches. Checked
# with the upstream OpenPGP signature that Debian's source package carries beside the tarball
# (python3.13_3.13.5.orig.tar.xz.asc): gpgv with the upstream key it ships in
# debian/upstream/signing-key.asc (7169605F62C751356D054A26A821E680E5FA6305, Thomas Wouters)
# says "Good signature".
PY_SHA256=93e583f243454e6e9e4588ca2c2662206ad961659863277afcdb96801647d640
VENV="$ROOT/.venv"
CACHE="${MOVRA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/movra}"
export PYENV_ROOT="${PYENV_ROOT:-$HOME/.pyenv}"

log() { printf '[setup] %s\n' "$*" >&2; }
source "$ROOT/tools/debian_apt.sh"

# --- system packages --------------------------------------------------------------------------
APT_PACKAGES=(g++ make pkg-config libtbb-dev libgtest-dev
              libssl-dev zlib1g-dev libffi-dev libbz2-dev libreadline-dev libsqlite3-dev
              liblzma-dev libncurses-dev xz-utils ca-certificates patchelf ccache)
APT_UPDATED=
apt_update_once() {
    if [ -z "$APT_UPDATED" ]; then apt-get update -qq; APT_UPDATED=1; fi
}
install_system_packages() {
    local missing=()
    for p in "${APT_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' \
            || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return
    log "installing system packages: ${missing[*]}"
    local sudo=; [ "$(id -u)" -eq 0 ] || sudo=sudo
    [ -n "$sudo" ] && APT_UPDATED= 
    $sudo apt-get update -qq
    APT_UPDATED=1
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# --- the free-threaded interpreter ------------------------------------------------------------
# No free-threaded CPython is packaged for this platform, so it is built from the upstream source
# tarball that Debian's python3.13 source package carries (tools/debian_apt.sh).
fetch_python_tarball() {
    local tarball="$CACHE/Python-$PY_VERSION.tar.xz"
    if [ ! -s "$tarball" ]; then
        local src="$CACHE/apt-trixie/src"
        rm -rf "$src"
        log "fetching the CPython $PY_VERSION source tarball"
        debian_source_download trixie python3.13 "$src" >&2
        local orig
        orig="$src/python3.13_$PY_VERSION.orig.tar.xz"
        cp "$orig" "$tarball.part" && mv "$tarball.part" "$tarball"
    fi
    if ! echo "$PY_SHA256  $tarball" | sha256sum -c --quiet - >&2; then
        rm -f "$tarball"
        log "the CPython source tarball does not have the expected SHA-256; refusing to build it"
        exit 1
    fi
    printf '%s\n' "$tarball"
}
install_python() {
    local prefix="$PYENV_ROOT/versions/$PY_NAME"
    if [ -x "$prefix/bin/python3.13t" ]; then printf '%s\n' "$prefix/bin/python3.13t"; return; fi
    local tarball; tarball=$(fetch_python_tarball)
    if [ -x "$PYENV_ROOT/bin/pyenv" ]; then
        mkdir -p "$PYENV_ROOT/cache"
        cp "$tarball" "$PYENV_ROOT/cache/Python-$PY_VERSION.tar.xz"
        log "building CPython $PY_NAME with pyenv (a few minutes)"
        MAKE_OPTS="-j$(nproc)" "$PYENV_ROOT/bin/pyenv" install -s "$PY_NAME" >&2
    else
        prefix="$CACHE/python-$PY_NAME"
        if [ ! -x "$prefix/bin/python3.13t" ]; then
            log "building CPython $PY_NAME into $prefix (a few minutes)"
            local work; work=$(mktemp -d)
            tar -xJf "$tarball" -C "$work"
            (cd "$work/Python-$PY_VERSION" && ./configure -q --disable-gil --prefix="$prefix" \
                && make -s -j"$(nproc)" && make -s install) >&2
            rm -rf "$work"
        fi
    fi
    printf '%s\n' "$prefix/bin/python3.13t"
}

# --- the virtual environment ------------------------------------------------------------------
# The build tools live in the venv so that the build runs without isolation (no download per
# build) and CMake reuses its build tree between runs. pyarrow (wheels for the free-threaded
# interpreter, unlike polars) lets the tests of the Arrow reader run here, and so under the
# sanitizers of `make test`.
VENV_PACKAGES=("numpy>=2,<3" pytest hypothesis pyarrow scikit-build-core cmake ninja)
make_venv() {
    local python=$1
    if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; assert not sys._is_gil_enabled() or True; assert sys.version_info[:2] == (3, 13) and "t" in sys.abiflags' 2>/dev/null; then
        rm -rf "$VENV"
        log "creating $VENV"
        "$python" -m venv "$VENV"
    fi
    if ! "$VENV/bin/python" - "${VENV_PACKAGES[@]}" <<'PY' 2>/dev/null
import sys
from importlib.metadata import version, PackageNotFoundError
import re
for requirement in sys.argv[1:]:
    name = re.split(r"[<>=]", requirement)[0]
    try:
        version(name)
    except PackageNotFoundError:
        sys.exit(1)
import numpy
assert numpy.__version__.startswith("2.")
PY
    then
        log "installing ${VENV_PACKAGES[*]} into the venv"
        "$VENV/bin/python" -m pip install -q --upgrade pip
        "$VENV/bin/python" -m pip install -q --only-binary=:all: "${VENV_PACKAGES[@]}"
    fi
}

# --- movra itself -----------------------------------------------------------------------------
# An incremental build in the work tree's build/, skipped altogether when the installed module was
# built from the same sources with the same options (the digest is kept in the venv).
build_movra() {
    local options=(--no-build-isolation --no-deps -C cmake.define.MOVRA_WERROR=ON
                   -C "build-dir=$ROOT/build/{wheel_tag}")
    local stamp="$VENV/movra-sources.sha256" digest
    digest="$("$ROOT/tools/source_digest.sh") ${options[*]}"
    if [ "$(cat "$stamp" 2>/dev/null)" = "$digest" ] && "$VENV/bin/python" -c \
            'import importlib.util, sys; sys.exit(importlib.util.find_spec("movra") is None)'; then
        log "movra is installed and its sources have not changed"
        return
    fi
    rm -f "$stamp"
    log "building and installing movra"
    "$ROOT/tools/core_ccache.sh" "$VENV/bin/python" -m pip install -q "${options[@]}" "$ROOT"
    printf '%s\n' "$digest" >"$stamp"
}

main() {
    install_system_packages
    local python; python=$(install_python)
    make_venv "$python"
    [ "${1:-}" = "--no-build" ] || build_movra
}
main "$@"
