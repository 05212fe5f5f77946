#!/usr/bin/env bash
# The newer CPythons of the matrix: Debian's own builds of 3.14 and 3.15, unpacked from the binary
# packages of Debian's development suite (sid) into a private prefix each, beside sid's C library.
#
#   tools/interpreters.sh          every interpreter below (make interpreters; make wheel and
#                                  make matrix run it first)
#   tools/interpreters.sh 3.15     only those
#
# Why Debian's builds: upstream's source tarballs of 3.14 and 3.15 cannot be had here with a
# signature that can be checked (Debian's archive does not serve their orig tarballs, and upstream
# signs these releases with Sigstore only), while Debian's binary packages come through apt's
# signature chain. So these two interpreters carry Debian's patches (its sysconfig layout, its
# ensurepip that installs pip from /usr/share/python-wheels, its dist-packages paths), unlike the
# matrix's others, which are upstream's sources built as they come.
#
# How: apt, with a private configuration (tools/debian_apt.sh; the machine's own sources, lists
# and preferences stay untouched), downloads each pinned package=version below and checks it
# against sid's signed index; the script then checks each .deb against the SHA-256 recorded here
# (so a changed archive cannot bring in another build under the same version) and keeps it in
# $CACHE/debs. `dpkg -x` unpacks the interpreter's eight packages, sid's libc6 (the interpreter
# needs glibc 2.42; the machine's may be older) and the libraries it needs newer than the
# machine's (expat, OpenSSL, zstd), and Debian's pip wheel for ensurepip, into one prefix; there
# the interpreter gets the prefix's own ELF interpreter and run path (patchelf), the headers their
# multiarch pyconfig.h in place of Debian's wrapper (whose include path exists only under a real
# /usr), the build data the prefix's include and wheel directories, and the standard library is
# byte-compiled once, as Debian's postinst would do. Every other library (libstdc++, oneTBB,
# sqlite, ...) still comes from the machine, found through its loader cache.
#
# Each interpreter is installed under $PYENV_ROOT/versions/VERSION (bin/pythonX.Y), where the
# matrix looks for it; one that is there and runs is left as it is. An interpreter that cannot
# be had is reported by name with the reason, kept in build/interpreters/NAME.missing for the
# matrix to repeat; the script still exits 0, so that the interpreters that exist are tested.
set -euo pipefail
shopt -s inherit_errexit

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CACHE="${MOVRA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/movra}"
export PYENV_ROOT="${PYENV_ROOT:-$HOME/.pyenv}"
STATUS="$ROOT/build/interpreters"
SUITE=sid

# name  Debian version of python3.X, or "-" and the reason none can be had.
# A free-threaded build joins the matrix by its pin here (and the packages of its build below).
INTERPRETERS=(
    "3.14  3.14.10-1"
    "3.14t - Debian builds no free-threaded CPython 3.14 and no verified source of one can be had"
    "3.15  3.15.2-1"
    "3.15t - Debian builds no free-threaded CPython 3.15 and no verified source of one can be had"
)
# The packages of CPython X.Y in Debian (X.Y stands for the minor version), all at its version.
PYTHON_PACKAGES=(pythonX.Y pythonX.Y-minimal pythonX.Y-dev pythonX.Y-venv libpythonX.Y
                 libpythonX.Y-minimal libpythonX.Y-stdlib libpythonX.Y-dev)
# Beside them in every prefix: the C library, the libraries whose machine versions are too old
# for these builds, and the pip wheel that Debian's ensurepip installs into a new venv.
COMMON_PACKAGES=(libc6 libexpat1 libssl3t64 libzstd1 python3-pip-whl)

# package  version  SHA-256 of package_version_ARCH.deb (as sid's signed index lists it)
DEBS=(
    "python3.14             3.14.10-1      96f4d045aeb704d72ed40c0c37099d5035b57d2095f3c9e42ab103344cad05f8"
    "python3.14-minimal     3.14.10-1      a23204aa66be03a9ad427367e75ee2142c60685c8c229bcde0bdde8b421cefb8"
    "python3.14-dev         3.14.10-1      55b0595cc75b2b8863e052b4dad55f323c4a220e0f0af0a9e77440555dc33a09"
    "python3.14-venv        3.14.10-1      3d06bb96c8464127eea4e5f40386691d41df7cfa3f2123e2989f4a94ce2b5e4f"
    "libpython3.14          3.14.10-1      fcca5b71a6b96127bcbd6134d9c05cb9e894581c60590005c51e2b768ec9662f"
    "libpython3.14-minimal  3.14.10-1      a59bb22e16dde6f441b892cdfd058dd93d8149cf437a31d8985dcca3cf407367"
    "libpython3.14-stdlib   3.14.10-1      0af595928d7a49c12fe33d5667da95dc2fa9868e1a9a00625428074d3b3d458a"
    "libpython3.14-dev      3.14.10-1      ce226a5a09bd3739123b95c5a41688ee3110651e6b4f9b22973a27c7be2f64fa"
    "python3.15             3.15.2-1       33b28c97e08ff0fa9249390b44cab662985177decdc70c06fc5a8c1c4f01ffd4"
    "python3.15-minimal     3.15.2-1       b3065172be908a9962bc5512090837e1cff0a5b79da0b7e58ed6fabd436e6f11"
    "python3.15-dev         3.15.2-1       390ac7e48c3f9aa39f5063a5dba07bbac2df7fc9d2b49543155a1874ca3a5024"
    "python3.15-venv        3.15.2-1       809ea7eccb04494cc34d7f48b7246d541429f39586e38d59f4f69dc0b465cf7c"
    "libpython3.15          3.15.2-1       592a1272ff97320c9031ed7c8a89cd0a2f2001714846dbaf3bd6ca14f7f3477e"
    "libpython3.15-minimal  3.15.2-1       1cd6e6860993a912b4ec41c2262f9001c8911ed9e8740a2c79d1f94bc9088047"
    "libpython3.15-stdlib   3.15.2-1       fabb8a62a20704a57bfe80c009a8c846821c6632acf8f433fbf3442cae893e42"
    "libpython3.15-dev      3.15.2-1       e544de7077e9c7017c8d5c811a793439e19522a45ba283c93361e0ea311b93c9"
    "libc6                  2.43-7         5c71715c51103beb4fbba9fe9f8dff604af6610dfa71c70bff342f54a7860803"
    "libexpat1              2.9.0-1        190d7f5e45f070c42a12f708fe417d6636cb45fae71175203168bb5c3695081b"
    "libssl3t64             3.6.5-1        0a0ec84fe860c5c93c74d53cbb071aea0793327a3761b483080e9d7b73c21b37"
    "libzstd1               1.5.7+dfsg-4   93e7930e4c25b918f1dd980cc1c6d4487654a248f5fa71eacb976ed7bbe954bd"
    "python3-pip-whl        26.2.2+dfsg-1  5df0bb84a02838cc65483a4fa6fa876e956efc79ae265c784bb2fc2e98091644"
)

log() { printf '[interpreters] %s\n' "$*" >&2; }
source "$ROOT/tools/debian_apt.sh"

# Records why interpreter $1 is missing and prints it.
missing() {
    local name=$1; shift
    mkdir -p "$STATUS"
    printf '%s\n' "$*" >"$STATUS/$name.missing"
    printf '%-8s not installed: %s\n' "$name" "$*"
}

# The pinned "version sha256" of package $1, or nothing.
pin_of() {
    local entry package version sha256
    for entry in "${DEBS[@]}"; do
        read -r package version sha256 <<<"$entry"
        [ "$package" != "$1" ] || { printf '%s %s\n' "$version" "$sha256"; return; }
    done
}

# Whether file $1 has SHA-256 $2.
has_sha256() { echo "$2  $1" | sha256sum -c --quiet - >/dev/null 2>&1; }

# The cached .deb of each package $@ (pinned above), downloaded where missing or not the pinned
# file; prints their paths, or the reason one could not be had (and fails). A download without
# its pinned SHA-256 is removed.
fetch_debs() {
    local package pin version sha256 deb wanted=() paths=()
    mkdir -p "$CACHE/debs"
    for package in "$@"; do
        pin=$(pin_of "$package")
        [ -n "$pin" ] || { echo "no pin for the package $package (tools/interpreters.sh)"; return 1; }
        read -r version sha256 <<<"$pin"
        # dpkg's file name drops the epoch; the architecture is amd64 or all.
        deb=$(ls "$CACHE/debs/${package}_${version#*:}_"*.deb 2>/dev/null | head -n 1 || true)
        if [ -z "$deb" ] || ! has_sha256 "$deb" "$sha256"; then
            rm -f "$CACHE/debs/${package}_${version#*:}_"*.deb
            wanted+=("$package=$version")
        fi
    done
    if [ ${#wanted[@]} -gt 0 ]; then
        local download; download=$(mktemp -d "$CACHE/debs/download.XXXXXX")
        log "downloading ${wanted[*]}"
        local output status=0
        output=$(debian_binary_download "$SUITE" "$download" "${wanted[@]}" 2>&1) || status=$?
        if [ $status -ne 0 ]; then
            rm -rf "$download"
            printf "apt could not download them from Debian %s: %s\n" "$SUITE" \
                "$(printf '%s\n' "$output" | grep -m 1 -E '^(E|W):' || echo "apt exit status $status")"
            return 1
        fi
        mv "$download"/*.deb "$CACHE/debs/"
        rm -rf "$download"
    fi
    for package in "$@"; do
        read -r version sha256 <<<"$(pin_of "$package")"
        deb=$(ls "$CACHE/debs/${package}_${version#*:}_"*.deb)
        if ! has_sha256 "$deb" "$sha256"; then
            rm -f "$deb"
            echo "${deb##*/} does not have the SHA-256 pinned in tools/interpreters.sh; removed"
            return 1
        fi
        paths+=("$deb")
    done
    printf '%s\n' "${paths[@]}"
}

# Makes the unpacked tree $1 run from where it is, for CPython $2 (X.Y).
fix_prefix() {
    local prefix=$1 minor=$2 usr="$1/usr"
    patchelf --set-interpreter "$usr/lib64/ld-linux-x86-64.so.2" \
        --force-rpath --set-rpath "$usr/lib/x86_64-linux-gnu" "$usr/bin/python$minor"
    cp "$usr/include/x86_64-linux-gnu/python$minor/pyconfig.h" "$usr/include/python$minor/pyconfig.h"
    local data
    for data in "$usr/lib/python$minor"/_sysconfigdata_*.py; do
        sed -i -e "s#'/usr/include/python$minor'#'$usr/include/python$minor'#" \
            -e "s#'WHEEL_PKG_DIR': '/usr/share/python-wheels/'#'WHEEL_PKG_DIR': '$usr/share/python-wheels/'#" \
            "$data"
    done
    # bin/ holds a link, not the directory: the interpreter finds its standard library from its
    # own real path, and a link to the file is followed where a link to the directory is not.
    mkdir -p "$prefix/bin"
    ln -s "../usr/bin/python$minor" "$prefix/bin/python$minor"
    "$usr/bin/python$minor" -m compileall -q -j 0 "$usr/lib/python$minor" >/dev/null || true
}

# Installs interpreter $1 (a matrix name) from Debian version $2 of its packages, or reports why
# not ($2 is "-" and the rest is the reason). Prints one line saying what happened.
install_interpreter() {
    local name=$1 debian=$2; shift 2
    if [ "$debian" = - ]; then missing "$name" "$*"; return; fi
    local minor=${name%t} version=${debian%-*}
    local prefix="$PYENV_ROOT/versions/$version" python="$PYENV_ROOT/versions/$version/bin/python$minor"
    if [ -x "$python" ] && "$python" -c 'import ssl, sqlite3, venv' 2>/dev/null; then
        rm -f "$STATUS/$name.missing"
        printf '%-8s cached: %s\n' "$name" "$python"
        return 0
    fi
    # A prefix is replaced only when this script made it (its mark), never another interpreter.
    if [ -e "$prefix" ] && [ ! -e "$prefix/.debian-packages" ]; then
        missing "$name" "$prefix holds another CPython that does not run as the matrix needs;" \
            "left alone (remove it to have Debian's installed there)"
        return
    fi
    local packages=("${PYTHON_PACKAGES[@]//X.Y/$minor}" "${COMMON_PACKAGES[@]}") debs
    debs=$(fetch_debs "${packages[@]}") || { missing "$name" "$debs"; return; }
    log "unpacking Debian's CPython $debian into $prefix"
    # Unpacked beside its place and moved in whole once it runs, so that a failure leaves no half
    # interpreter for the matrix to find; the paths written into it are the final ones.
    rm -rf "$prefix" "$prefix.partial"
    mkdir -p "$prefix.partial"
    printf '%s\n' "$debs" | sed 's#.*/##' >"$prefix.partial/.debian-packages"
    local deb output
    if ! output=$( { while read -r deb; do dpkg -x "$deb" "$prefix.partial"; done <<<"$debs"
                    mv "$prefix.partial" "$prefix" && fix_prefix "$prefix" "$minor"
                    "$python" -c 'import ssl, sqlite3, venv, ensurepip, zlib, lzma, ctypes'; } 2>&1); then
        rm -rf "$prefix" "$prefix.partial"
        missing "$name" "Debian's CPython $debian did not run from $prefix: $(printf '%s' "$output" | tail -n 3)"
        return
    fi
    rm -f "$STATUS/$name.missing"
    printf '%-8s installed: %s (Debian %s)\n' "$name" "$python" "$debian"
}

main() {
    mkdir -p "$CACHE" "$STATUS"
    command -v patchelf >/dev/null || {
        log "patchelf is missing (tools/setup.sh installs it)"; exit 1; }
    local entry name debian reason wanted w
    for entry in "${INTERPRETERS[@]}"; do
        read -r name debian reason <<<"$entry"
        if [ $# -gt 0 ]; then
            wanted=
            for w in "$@"; do [ "$w" = "$name" ] && wanted=1; done
            [ -n "$wanted" ] || continue
        fi
        # One install of each interpreter at a time on the machine; another run waits and then
        # finds it.
        flock "$CACHE/interpreter-$name.lock" "${BASH_SOURCE[0]}" --one "$name" "$debian" $reason
    done
}

if [ "${1:-}" = "--one" ]; then
    shift
    install_interpreter "$@"
else
    main "$@"
fi
