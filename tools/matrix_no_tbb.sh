#!/usr/bin/env bash
# The repaired wheel where the system's oneTBB cannot be seen.
#
#   tools/matrix_no_tbb.sh dist/movra-*.whl
#
# Installs the wheel into a fresh venv, then, in a private mount namespace (unshare -m, as root),
# hides every oneTBB library of the system (a copy of each library directory made of links to
# everything but libtbb*, mounted over it) and oneTBB's headers and CMake files (empty mounts over
# them), checks that they are gone and that the module finds its own copies, and runs the Python
# suite there. There too, for the wheel of the interpreter that builds from source in the matrix
# (matrix_builds_source: 3.12, or every one with MATRIX_ALL=1), pip builds the source tree
# (mounted read-only), which must stop with the message that names the package providing oneTBB.
# tools/matrix.sh calls it when dist/ holds a wheel.
set -euo pipefail
shopt -s inherit_errexit
source "$(dirname "${BASH_SOURCE[0]}")/matrix_lib.sh"

OUT=${MATRIX_NO_TBB_OUT:-$MATRIX_OUT/no-tbb}
LABEL=${MATRIX_NO_TBB_LABEL:-wheel, no system oneTBB}

# The system's oneTBB: the directories of its libraries (as the loader's cache knows them, and the
# usual places), its header directories and its CMake package directories.
tbb_library_dirs() {
    {
        ldconfig -p | awk '$1 ~ /^libtbb/ {print $NF}' | xargs -r -n 1 dirname
        find /usr/lib /usr/lib64 /usr/local/lib -maxdepth 2 -name 'libtbb*' -printf '%h\n' 2>/dev/null
    } | xargs -r -n 1 realpath | sort -u
}
tbb_other_dirs() {
    find /usr/include /usr/local/include -maxdepth 1 \( -name tbb -o -name oneapi \) -type d 2>/dev/null
    find /usr/lib /usr/lib64 /usr/local/lib -maxdepth 3 -path '*/cmake/*' -iname 'tbb*' -type d 2>/dev/null
}

# Runs inside the mount namespace.
inside() {
    local venv=$1 scratch="$OUT/mounts"
    mount --make-rprivate /
    mount -t tmpfs movra-no-tbb "$scratch"
    # Both lists first: the library directories' subdirectories are links once they are shadowed.
    local library_dirs other_dirs
    library_dirs=$(tbb_library_dirs)
    other_dirs=$(tbb_other_dirs)
    local dir i=0 entry hidden=()
    for dir in $library_dirs; do
        i=$((i + 1))
        mkdir "$scratch/original$i" "$scratch/shadow$i"
        mount --bind "$dir" "$scratch/original$i"
        for entry in "$scratch/original$i"/* "$scratch/original$i"/.[!.]*; do
            [ -e "$entry" ] || [ -L "$entry" ] || continue
            case ${entry##*/} in libtbb*) hidden+=("$dir/${entry##*/}"); continue ;; esac
            ln -s "$entry" "$scratch/shadow$i/${entry##*/}"
        done
        mount --bind "$scratch/shadow$i" "$dir"
    done
    for dir in $other_dirs; do
        mount -t tmpfs movra-no-tbb "$dir"
        hidden+=("$dir/")
    done

    # The proof that nothing of the system's oneTBB is left, and that the module has its own.
    local left
    left=$( { find /usr /opt \( -name 'libtbb*.so*' -o -path '*/include/tbb/tbb.h' \
        -o -path '*/include/oneapi/tbb.h' \) 2>/dev/null || true; } | head -n 5)
    if [ -n "$left" ] || [ ${#hidden[@]} -eq 0 ]; then
        printf '%-30s FAILED: oneTBB still visible (%s) or nothing hidden\n' "$LABEL" "$left"
        return 1
    fi
    local so; so=$("$venv/bin/python" -c 'import importlib.util as u; print(u.find_spec("movra").origin)')
    # By library name: the paths (this script's own directory among them) may say tbb too.
    local links; links=$(ldd "$so" | awk '$1 ~ /tbb/ {print $1 " => " $3}')
    # Every oneTBB library the module links (if any) must come from the wheel's own copies.
    if printf '%s\n' "$links" | grep -v '^$' | grep -qv 'movra\.libs/'; then
        printf '%-30s FAILED: the module does not load its own oneTBB:\n%s\n' "$LABEL" "$links"
        return 1
    fi
    if "$venv/bin/python" - $(printf '%s\n' "${hidden[@]}" | sed -n 's#.*/\(libtbb[^/]*\.so\.[0-9]*\)$#\1#p' | sort -u) <<'PY'
import ctypes, sys
def loads(name):
    try:
        ctypes.CDLL(name)
        return True
    except OSError:
        return False
sys.exit(0 if any(map(loads, sys.argv[1:])) else 1)
PY
    then
        printf '%-30s FAILED: the system libtbb still loads by name\n' "$LABEL"
        return 1
    fi
    matrix_log "hidden: ${hidden[*]}"
    matrix_log "the module's oneTBB: $(printf '%s\n' "$links" | paste -s -d ';')"
    local required="(could not import|no module named) '?(mypy|hypothesis)" status=0
    matrix_run_suite "$LABEL" "$venv" "$OUT/venv.log" "$required" wheel || status=1
    if matrix_builds_source "$MATRIX_NO_TBB_NAME"; then build_without_tbb "$venv" || status=1; fi
    return $status
}

# pip's build of the source tree, read-only as a user's checkout may be, with oneTBB hidden: it
# must fail, and say which package to install.
build_without_tbb() {
    local venv=$1 label="${LABEL%% *} source, no oneTBB" log="$OUT/build-without-tbb.log"
    mkdir -p "$OUT/source"
    mount --bind -o ro "$ROOT" "$OUT/source"
    if "$venv/bin/python" -m pip wheel --no-deps --disable-pip-version-check -w "$OUT/none" \
            "$OUT/source" >"$log" 2>&1; then
        printf '%-30s FAILED: pip built movra where oneTBB is hidden (see %s)\n' "$label" "$log"
        return 1
    fi
    if ! grep -q 'libtbb-dev' "$log" || ! grep -q 'tbb-devel' "$log"; then
        printf '%-30s FAILED: the build failed without naming libtbb-dev and tbb-devel (see %s)\n' \
            "$label" "$log"
        return 1
    fi
    # CMake wraps the message; it is shown on one line.
    printf '%-30s the build stops with: %s\n' "$label" \
        "$(sed -n '/movra needs the development files/,/prefix\./p' "$log" | tr -s ' \n' ' ' | sed 's/^ //')"
}

main() {
    local wheel=$1
    if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
        printf '%-30s not run: needs root and unshare -m to hide the system oneTBB\n' "$LABEL"
        return 0
    fi
    # The interpreter the wheel is for, from its tag (cp313-cp313t -> 3.13t).
    local abi name python
    abi=$(basename "$wheel" | cut -d- -f4)
    name="${abi:2:1}.${abi:3}"
    python=$(matrix_python "$name")
    if [ -z "$python" ]; then
        printf '%-30s not run: %s is for CPython %s, which this machine lacks\n' "$LABEL" "${wheel##*/}" "$name"
        return 1
    fi
    LABEL="$name $LABEL"
    # A directory per wheel: the matrix tests the wheels of several interpreters side by side.
    OUT="$MATRIX_OUT/no-tbb-$abi"
    rm -rf "$OUT"; mkdir -p "$OUT/mounts"
    matrix_venv "$python" "$OUT/venv"
    if ! "$OUT/venv/bin/python" -m pip install "${PIP_WHEELS_ONLY[@]}" "$wheel[test]" >"$OUT/venv.log" 2>&1; then
        printf '%-30s FAILED: pip could not install %s (see %s)\n' "$LABEL" "${wheel##*/}" "$OUT/venv.log"
        return 1
    fi
    matrix_log "installed ${wheel##*/} ($(stat -c %s "$wheel") bytes)"
    MATRIX_NO_TBB_LABEL="$LABEL" MATRIX_NO_TBB_OUT="$OUT" MATRIX_NO_TBB_NAME="$name" unshare -m "${BASH_SOURCE[0]}" --inside "$OUT/venv"
}

if [ "${1:-}" = "--inside" ]; then
    inside "$2"
else
    main "$@"
fi
