#!/usr/bin/env bash
# The newer CPythons of the matrix, built once per machine from the upstream source tarballs that
# Debian's source packages carry: the newest 3.14 and 3.15, each with and without the GIL.
#
#   tools/interpreters.sh          every interpreter below (make interpreters; make wheel and
#                                  make matrix run it first)
#   tools/interpreters.sh 3.15t    only those
#
# Each interpreter is installed under $PYENV_ROOT/versions/VERSION[t], where the matrix looks
# for it; one that is there already is left as it is. The tarball is fetched by apt with a private
# configuration (the machine's own sources and package lists stay untouched), kept in the cache
# beside the 3.13 one, and built only when its SHA-256 is the upstream one pinned below. An
# interpreter that cannot be had is reported by name with the reason, and the reason is kept in
# build/interpreters/NAME.missing for the matrix to repeat; the script still exits 0, so that the
# interpreters that exist are tested.
set -euo pipefail
shopt -s inherit_errexit

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CACHE="${MOVRA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/movra}"
export PYENV_ROOT="${PYENV_ROOT:-$HOME/.pyenv}"
STATUS="$ROOT/build/interpreters"

# name  version  Debian source package=version  upstream SHA-256 of Python-VERSION.tar.xz
#
# How an upstream SHA-256 is established: the source package carries the upstream OpenPGP
# signature of its orig tarball (python3.X_VERSION.orig.tar.xz.asc) and the upstream signing key
# (debian/upstream/signing-key.asc), and `gpgv --keyring KEY SIG TARBALL` says "Good signature".
# That is how the 3.13.5 figure in tools/setup.sh checks out (signed by Thomas Wouters, 3.13's
# release manager, key 7169605F62C751356D054A26A821E680E5FA6305).
#
# For 3.14 and 3.15 no figure could be established, so none is pinned and nothing is built:
# upstream signs these releases with Sigstore only, not OpenPGP, and Debian's source entries for
# python3.14 3.14.10-1 and python3.15 3.15.2-1 (sid) list no signature file of either kind (nor
# does the archive serve their files today: 404). The SHA-256 that Debian's signed source index
# gives for its orig tarball is Debian's figure, not upstream's, and is not taken for upstream's.
# Pin a figure here once it has been checked against upstream's own signature (a Sigstore bundle
# verified against the release manager's identity).
INTERPRETERS=(
    "3.14  3.14.10 python3.14=3.14.10-1 -"
    "3.14t 3.14.10 python3.14=3.14.10-1 -"
    "3.15  3.15.2  python3.15=3.15.2-1  -"
    "3.15t 3.15.2  python3.15=3.15.2-1  -"
)

log() { printf '[interpreters] %s\n' "$*" >&2; }
source "$ROOT/tools/debian_source.sh"

# Records why interpreter $1 is missing and prints it.
missing() {
    local name=$1; shift
    mkdir -p "$STATUS"
    printf '%s\n' "$*" >"$STATUS/$name.missing"
    printf '%-8s not built: %s\n' "$name" "$*"
}

# The orig tarball of source package $2 (package=version) for CPython $1, fetched into the cache;
# prints its path, or the reason it could not be had (and fails).
fetch_tarball() {
    local version=$1 source=$2 package=${2%%=*}
    local tarball="$CACHE/Python-$version.tar.xz"
    if [ ! -s "$tarball" ]; then
        local src; src=$(mktemp -d "$CACHE/python-$version.src.XXXXXX")
        log "fetching the CPython $version source tarball ($source)"
        local output status=0
        output=$(debian_source_download sid "$source" "$src" 2>&1) || status=$?
        local orig="$src/${package}_$version.orig.tar.xz"
        if [ $status -ne 0 ] || [ ! -s "$orig" ]; then
            rm -rf "$src"
            printf "Debian's archive did not deliver %s: %s\n" "${orig##*/}" \
                "$(printf '%s\n' "$output" | grep -m 1 -E '^(E|W):' || echo "apt exit status $status")"
            return 1
        fi
        mv "$orig" "$tarball"
        rm -rf "$src"
    fi
    printf '%s\n' "$tarball"
}

# Builds interpreter $1 (a matrix name) of CPython $2 from source package $3, if its tarball has
# SHA-256 $4. Prints one line saying what happened.
build_interpreter() {
    local name=$1 version=$2 source=$3 sha256=$4
    local minor=${name%t} flags=() suffix=
    [ "$name" != "$minor" ] && flags=(--disable-gil) suffix=t
    local prefix="$PYENV_ROOT/versions/$version$suffix"
    local python="$prefix/bin/python$name"
    if [ -x "$python" ]; then
        rm -f "$STATUS/$name.missing"
        printf '%-8s cached: %s\n' "$name" "$python"
        return 0
    fi
    local tarball
    tarball=$(fetch_tarball "$version" "$source") || { missing "$name" "$tarball"; return; }
    if [ "$sha256" = - ]; then
        missing "$name" "no upstream SHA-256 is pinned for Python-$version.tar.xz" \
            "(tools/interpreters.sh), so the tarball is not trusted"
        return
    fi
    if ! echo "$sha256  $tarball" | sha256sum -c --quiet - >/dev/null 2>&1; then
        rm -f "$tarball"
        missing "$name" "Python-$version.tar.xz does not have the upstream SHA-256; removed, not built"
        return
    fi
    log "building CPython $version$suffix into $prefix (a few minutes)"
    local work; work=$(mktemp -d "${TMPDIR:-/tmp}/movra-python.XXXXXX")
    # Installed into a staging root first and moved into place whole, so that a build that fails
    # or is stopped leaves no half interpreter for the matrix to find.
    if ! (tar -xJf "$tarball" -C "$work" && cd "$work/Python-$version" \
            && ./configure -q "${flags[@]}" --prefix="$prefix" \
            && make -s -j"$(nproc)" && make -s install DESTDIR="$work/stage") >"$work/build.log" 2>&1; then
        mkdir -p "$STATUS"; cp "$work/build.log" "$STATUS/$name.build.log"
        rm -rf "$work"
        missing "$name" "CPython $version$suffix failed to build (see $STATUS/$name.build.log)"
        return
    fi
    mkdir -p "$(dirname "$prefix")"
    mv "$work/stage$prefix" "$prefix"
    rm -rf "$work"
    rm -f "$STATUS/$name.missing"
    printf '%-8s built: %s\n' "$name" "$python"
}

main() {
    mkdir -p "$CACHE" "$STATUS"
    local entry name version source sha256 wanted
    for entry in "${INTERPRETERS[@]}"; do
        read -r name version source sha256 <<<"$entry"
        if [ $# -gt 0 ]; then
            wanted=
            for w in "$@"; do [ "$w" = "$name" ] && wanted=1; done
            [ -n "$wanted" ] || continue
        fi
        # One build of each version at a time on the machine; another run waits and then finds it.
        flock "$CACHE/python-$version.lock" "${BASH_SOURCE[0]}" --one "$name" "$version" "$source" "$sha256"
    done
}

if [ "${1:-}" = "--one" ]; then
    shift
    build_interpreter "$@"
else
    main "$@"
fi
