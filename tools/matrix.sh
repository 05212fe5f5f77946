#!/usr/bin/env bash
# The interpreter matrix: movra built and installed the way a user does it, with pip and build
# isolation, into a fresh venv for each CPython and NumPy, and the Python suite run against the
# installed module.
#
#   tools/matrix.sh             every interpreter below that this machine has (make matrix)
#   tools/matrix.sh 3.12 3.13t  only those
#
# Interpreters: pyenv's CPython 3.11, 3.12 and 3.13 with the GIL, the project's free-threaded
# 3.13t, and 3.14, 3.14t, 3.15 and 3.15t (installed by tools/interpreters.sh, from Debian's
# builds); one the machine lacks is reported by name, with the reason tools/interpreters.sh
# recorded. NumPy 2 everywhere (2.5 on 3.14 and 3.15), and NumPy 1.26 where it has wheels (3.11,
# 3.12). Each venv gets the optional libraries that have wheels for its interpreter
# (optional_for), so the tests that need pandas, polars or Dask run wherever they can.
#
# Builds are shared: an interpreter's venvs install the repaired wheel that `make wheel` built for
# it from the sdist, except on 3.12 (MATRIX_SOURCE_BUILDS), whose wheel pip builds with build
# isolation (the build that `pip install .` runs) from the tree mounted read-only. The newest
# interpreters run the whole suite, the others its main paths (matrix_tests in
# tools/matrix_lib.sh). Every repaired wheel in dist/ is also tested where no oneTBB is visible
# (tools/matrix_no_tbb.sh). MATRIX_ALL=1 (make matrix-all): every interpreter builds its own wheel
# from the tree and runs the whole suite, and so does every wheel's run.
#
# Interpreters run side by side, MATRIX_JOBS at a time (default: a third of the processors, at
# least two: a run waits on pip and its children much of its time); their builds take turns. Each
# run's output streams as it goes, every line prefixed by the interpreter (and NumPy); a summary
# of one line per run ends the output. Everything lands in build/matrix/.
set -euo pipefail
shopt -s inherit_errexit
source "$(dirname "${BASH_SOURCE[0]}")/matrix_lib.sh"

NAMES=("$@")
[ ${#NAMES[@]} -gt 0 ] || NAMES=("${MATRIX_NAMES[@]}")
JOBS=${MATRIX_JOBS:-$(( $(nproc) / 3 > 2 ? $(nproc) / 3 : 2 ))}

# What an interpreter's venvs get beside the test extra: the extras (frames, dask) whose every
# library PyPI has wheels for there, else those of their libraries that have (pandas). polars
# ships abi3 wheels only, which no free-threaded interpreter loads. Dask's distributed needs
# msgpack and PyYAML, which have no wheels for free-threaded 3.13, and psutil, which has only abi3
# wheels for free-threaded 3.15.
optional_for() {
    case $1 in
        3.13t|3.15t) echo pandas ;;
        3.14t) echo pandas dask ;;
        *) echo frames dask ;;
    esac
}
# The NumPy versions an interpreter's suite runs with, each in a venv of its own.
numpys_for() {
    case $1 in
        3.11|3.12) echo "numpy>=2,<3" "numpy>=1.26,<2" ;;
        3.13|3.13t) echo "numpy>=2,<3" ;;
        *) echo "numpy>=2.5,<2.6" ;;
    esac
}
# Skips that mean an installed library went unused, for the test extra and the optional words $@
# (optional_for): pytest's own reason for a failed import, or the reason the tests of an optional
# library give.
required_for() {
    local libraries=(mypy hypothesis) word
    for word in "$@"; do
        case $word in
            frames) libraries+=(pandas polars pyarrow) ;;
            dask) libraries+=(dask distributed) ;;
            *) libraries+=("$word") ;;
        esac
    done
    local names; names=$(IFS='|'; echo "${libraries[*]}")
    printf "((could not import|no module named) '?(%s))|((%s)[^ ]* is not installed)" "$names" "$names"
}

# The build of interpreter $1's run into $2/wheel: no hints, nothing but what pyproject.toml asks
# for, from the source tree mounted read-only where that can be done, as from a user's read-only
# checkout. One at a time.
run_source_build() {
    local name=$1 dir=$2 source=$ROOT read_only=()
    if matrix_can_unshare; then
        source="$dir/source" read_only=("$ROOT/tools/matrix_read_only.sh" "$dir/source")
    else
        printf '%-30s built from the writable tree (a read-only mount needs root and unshare -m)\n' "$name"
    fi
    if ! flock "$MATRIX_OUT/.build.lock" "${read_only[@]}" "$dir/numpy2/bin/python" -m pip wheel \
            --no-deps --disable-pip-version-check -w "$dir/wheel" "$source" 2>&1 \
            | tee "$dir/build.log" | matrix_stream "$name build"; then
        printf '%-30s FAILED: pip could not build movra (see %s)\n' "$name" "$dir/build.log"
        return 1
    fi
    printf '%-30s built by pip from the source tree\n' "$name"
}

# One interpreter: its wheel (make wheel's, or its own build), then a venv per NumPy with the
# suite run in each. Prints its report lines; the exit status says whether every run passed.
run_interpreter() {
    local name=$1 python=$2 dir="$MATRIX_OUT/$1"
    rm -rf "$dir"; mkdir -p "$dir"
    local numpys optional extras=test libraries=() word required
    read -r -a numpys <<<"$(numpys_for "$name")"
    read -r -a optional <<<"$(optional_for "$name")"
    # Dask's tests are not among the main paths: a venv that runs only those goes without it.
    if [ "$(matrix_tests "$name" | head -n 1)" = lean ]; then
        local kept=()
        for word in "${optional[@]}"; do [ "$word" = dask ] || kept+=("$word"); done
        optional=("${kept[@]}")
    fi
    for word in "${optional[@]}"; do
        case $word in frames|dask) extras+=",$word" ;; *) libraries+=("$word") ;; esac
    done
    required=$(required_for "${optional[@]}")
    # pyarrow declares no NumPy requirement, and from 26 on it refuses NumPy 1 at import.
    local -A pins=(["numpy>=1.26,<2"]="pyarrow<26")

    matrix_venv "$python" "$dir/numpy2"
    local wheel abi=cp${name//./}
    abi="${abi%t}-$abi"
    wheel=$(ls "$ROOT"/dist/movra-*-"$abi"-*.whl 2>/dev/null | head -n 1 || true)
    if [ -n "$wheel" ] && ! matrix_builds_source "$name"; then
        # The wheel that `make wheel` built for this interpreter from the sdist, shared: the
        # same build again here would test nothing new.
        printf '%-30s installs %s (make wheel built it from the sdist)\n' "$name" "dist/${wheel##*/}"
    else
        run_source_build "$name" "$dir" || return 1
        wheel=$(ls "$dir"/wheel/movra-*.whl)
    fi
    local status=0 numpy venv label
    for numpy in "${numpys[@]}"; do
        case $numpy in numpy\>=2.5*) venv="$dir/numpy2" label="$name numpy 2.5" ;;
                       numpy\>=2*) venv="$dir/numpy2" label="$name numpy 2" ;;
                       *) venv="$dir/numpy1" label="$name numpy 1.26"; matrix_venv "$python" "$venv" ;; esac
        if ! "$venv/bin/python" -m pip install "${PIP_WHEELS_ONLY[@]}" "$wheel[$extras]" \
                "${libraries[@]}" "$numpy" ${pins[$numpy]:+"${pins[$numpy]}"} \
                >"$venv.log" 2>&1; then
            printf '%-30s FAILED: pip could not install the wheel with [%s] %s and %s (see %s)\n' \
                "$label" "$extras" "${libraries[*]}" "$numpy" "$venv.log"
            status=1; continue
        fi
        matrix_run_suite "$label" "$venv" "$venv.log" "$required" "$name" || status=1
    done
    case $name in 3.11|3.12) ;; *) printf '%-30s not run: NumPy 1.26 has no wheels for CPython %s\n' "$name numpy 1.26" "$name" ;; esac
    return $status
}

main() {
    mkdir -p "$MATRIX_OUT"
    local started=$SECONDS name python
    local -a present=() reports=()
    for name in "${NAMES[@]}"; do
        python=$(matrix_python "$name")
        if [ -z "$python" ]; then
            printf '%-30s not on this machine (no CPython %s found under %s/versions)\n' \
                "$name" "$name" "$PYENV_ROOT"
            matrix_why_missing "$name"
            continue
        fi
        matrix_log "CPython $name: $python"
        present+=("$name:$python")
    done

    # Every repaired wheel, named by its ABI tag (wheel-cp313t for movra-V-cp313-cp313t-P.whl).
    local wheel wheels=0
    for wheel in "$ROOT"/dist/movra-*.whl; do
        [ -e "$wheel" ] || continue
        present+=("wheel-$(basename "$wheel" | cut -d- -f4):$wheel")
        wheels=$((wheels + 1))
    done

    # Side by side, the longest first (the wheel's run needs no build, the free-threaded runs take
    # longest). Their output streams to descriptor 3 as it comes; their reports, one line per run,
    # are printed in matrix order once all are done.
    exec 3>&1
    local entry status=0 running=0 report i
    for report in "${present[@]}"; do reports+=("$MATRIX_OUT/${report%%:*}.report"); done
    for ((i = ${#present[@]} - 1; i >= 0; i--)); do
        entry=${present[$i]}
        name=${entry%%:*}
        report="$MATRIX_OUT/$name.report"
        rm -f "$report.failed"
        if [ "$name" != "${name#wheel-}" ]; then
            { "$ROOT/tools/matrix_no_tbb.sh" "${entry#*:}" || touch "$report.failed"; } >"$report" 2>&1 &
        else
            { run_interpreter "$name" "${entry#*:}" || touch "$report.failed"; } >"$report" 2>&1 &
        fi
        running=$((running + 1))
        if [ $running -ge "$JOBS" ]; then wait -n; running=$((running - 1)); fi
    done
    wait
    matrix_log "summary"
    for report in "${reports[@]}"; do
        cat "$report"
        [ ! -e "$report.failed" ] || status=1
    done
    [ $wheels -gt 0 ] || printf '%-30s not run: no wheel in dist/ (make wheel makes one)\n' "repaired wheel"
    printf '[matrix] %s in %ds\n' "$([ $status -eq 0 ] && echo passed || echo FAILED)" \
        $((SECONDS - started))
    return $status
}
main
