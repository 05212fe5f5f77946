# Shared by tools/matrix.sh, tools/matrix_wheel.sh and tools/matrix_no_tbb.sh (sourced, not run).
# Finding the interpreters, making fresh venvs, and running the Python suite against an
# installed movra with a one-line account of the run.

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
MATRIX_OUT="$ROOT/build/matrix"
export PYENV_ROOT="${PYENV_ROOT:-$HOME/.pyenv}"
# Builds stay within four compile jobs, fewer on a smaller machine.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}"
# Every dependency comes as a wheel; only movra itself is built from source.
# No byte-compiling at install: only what the tests import gets compiled, when they import it.
PIP_WHEELS_ONLY=(--only-binary=:all: --no-compile --disable-pip-version-check --no-input -q)

# The matrix's interpreters, in its order (tools/interpreters.sh installs the last four where
# they can be had).
MATRIX_NAMES=(3.11 3.12 3.13 3.13t 3.14 3.14t 3.15 3.15t)

# What the suite covers on each run of the matrix. The newest interpreters, which most users run,
# get the whole suite; the others, and the repaired wheels, the main paths: every module imported,
# the model tables of the features, the binding's checks, whole calls with their shapes and
# references, the flat-buffer entry and the frames (on each frame library the venv has). The
# whole suite also runs in `make test` on the project's 3.13t, plainly and under the sanitizers.
# MATRIX_ALL=1 (make matrix-all) runs the whole suite everywhere. A new test file runs on the
# whole-suite rows until it is listed here, so the other rows do not grow with the suite.
MATRIX_FULL_NAMES=(3.14 3.14t 3.15 3.15t)
MATRIX_LEAN_TESTS=(test_module.py test_features.py test_median.py test_extract.py
                   test_validation.py test_frames.py test_frames_native.py)

# Whether the run of interpreter $1 builds movra from the source tree itself, as a user does,
# rather than install the wheel of `make wheel`, and checks that a build where oneTBB is hidden
# stops with its message: one interpreter does (MATRIX_SOURCE_BUILDS), every one with
# MATRIX_ALL=1. (The matrix builds also where dist/ has no wheel for an interpreter.)
MATRIX_SOURCE_BUILDS=(${MATRIX_SOURCE_BUILDS:-3.12})
matrix_builds_source() {
    local name
    [ "${MATRIX_ALL:-}" != 1 ] || return 0
    for name in "${MATRIX_SOURCE_BUILDS[@]}"; do [ "$1" != "$name" ] || return 0; done
    return 1
}

# The tests that run $1 (a matrix name, or "wheel" for a repaired wheel's run), as arguments of
# pytest, and the word "full" or "lean" first.
matrix_tests() {
    local name
    for name in "${MATRIX_FULL_NAMES[@]}"; do
        if [ "${MATRIX_ALL:-}" = 1 ] || [ "$1" = "$name" ]; then
            printf '%s\n' full "$ROOT/tests"
            return
        fi
    done
    printf '%s\n' lean "${MATRIX_LEAN_TESTS[@]/#/$ROOT/tests/}"
}

matrix_log() { printf '[matrix] %s\n' "$*" >&2; }

# Why interpreter $1 is missing, as tools/interpreters.sh recorded it (nothing if it did not).
matrix_why_missing() {
    local why="$ROOT/build/interpreters/$1.missing"
    [ ! -s "$why" ] || printf '    not installed: %s\n' "$(cat "$why")"
}

# Copies its input to the live output of the matrix as it arrives, each line prefixed by
# "[$1] ": to file descriptor 3 where tools/matrix.sh opened it, to standard error otherwise.
matrix_stream() {
    local prefix="[$1] "
    if { true >&3; } 2>/dev/null; then
        sed -u "s|^|${prefix//|/\\|}|" >&3
    else
        sed -u "s|^|${prefix//|/\\|}|" >&2
    fi
}

# Whether this process may make a private mount namespace (root, unshare -m).
matrix_can_unshare() { [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; }

# The interpreter for a matrix name: "3.11", "3.12", "3.13" are the newest pyenv builds of that
# minor version with the GIL; "3.13t" is the project's free-threaded interpreter (the one the
# development venv was made from), else the newest free-threaded pyenv build. Prints nothing when
# the machine has none.
matrix_python() {
    local name=$1 minor=${1%t} candidate
    if [ "$name" != "$minor" ] && [ -x "$ROOT/.venv/bin/python" ]; then
        candidate=$("$ROOT/.venv/bin/python" -c 'import sys; print(sys._base_executable)' 2>/dev/null || true)
        if [ -n "$candidate" ] && matrix_is "$candidate" "$name"; then
            printf '%s\n' "$candidate"; return
        fi
    fi
    local pattern="^${minor//./\\.}\\.[0-9]+$"
    [ "$name" != "$minor" ] && pattern="^${minor//./\\.}\\.[0-9]+t$"
    local dir
    for dir in $(ls -1 "$PYENV_ROOT/versions" 2>/dev/null | grep -E "$pattern" | sort -V -r); do
        for candidate in "$PYENV_ROOT/versions/$dir/bin/python$name" "$PYENV_ROOT/versions/$dir/bin/python$minor"; do
            if [ -x "$candidate" ] && matrix_is "$candidate" "$name"; then
                printf '%s\n' "$candidate"; return
            fi
        done
    done
}

# Whether the interpreter is the matrix name's version, with the GIL or free-threaded as named.
matrix_is() {
    "$1" - "$2" <<'PY' 2>/dev/null
import sys, sysconfig
name = sys.argv[1]
version = "%d.%d" % sys.version_info[:2]
free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
sys.exit(0 if name == version + ("t" if free_threaded else "") else 1)
PY
}

# A fresh venv at $2 made by interpreter $1.
matrix_venv() {
    rm -rf "$2"
    "$1" -m venv "$2"
}

# Runs the Python suite in venv $2 against its installed movra and prints one line for the run,
# labelled $1, followed by the reasons of the tests it skipped. The full output goes to $3.
# Fails when the suite fails, when movra is not the venv's installed module, or when a test
# skipped for want of a library that this venv was given ($4: a regular expression of library
# names, matched against skip reasons). $5 is the run's name for matrix_tests (the interpreter's,
# or "wheel").
matrix_run_suite() {
    local label=$1 venv=$2 log=$3 required=${4:-} tests scratch status=0
    mapfile -t tests < <(matrix_tests "${5:-wheel}")
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/movra-matrix.XXXXXX")
    local where
    # Outside the source tree, so that nothing but the venv can provide the module.
    if ! where=$(cd "$scratch" && "$venv/bin/python" - "$venv" <<'PY' 2>>"$log"
import os, platform, sys, sysconfig
import numpy, movra
site = os.path.realpath(sysconfig.get_path("platlib"))
origin = os.path.realpath(movra.__file__)
if os.path.dirname(origin) != site:
    sys.exit(f"movra comes from {origin}, not from the venv's {site}")
build = "free-threaded" if sysconfig.get_config_var("Py_GIL_DISABLED") else "GIL"
print(f"CPython {platform.python_version()} ({build}), numpy {numpy.__version__}")
PY
    ); then
        printf '%-30s FAILED: movra is not installed in %s (see %s)\n' "$label" "$venv" "$log"
        rm -rf "$scratch"; return 1
    fi
    (cd "$scratch" && timeout 1200 "$venv/bin/python" -m pytest -q -rs -p no:cacheprovider \
        --rootdir "$ROOT" -c "$ROOT/pyproject.toml" "${tests[@]:1}") 2>&1 \
        | tee -a "$log" | matrix_stream "$label" || status=$?
    rm -rf "$scratch"
    local result
    result=$({ grep -E '^=* *[0-9]+ (passed|failed|errors?|skipped)' "$log" || true; } | tail -n 1 \
        | sed -E 's/^=+ //; s/ =+$//')
    [ -n "$result" ] || result="no result line (exit status $status)"
    printf '%-30s %-46s %-5s %s\n' "$label" "$where" "${tests[0]}" "$result"
    local skipped
    skipped=$(grep -E '^SKIPPED' "$log" || true)
    # Test paths relative to the repository rather than to the scratch directory.
    [ -z "$skipped" ] || printf '%s\n' "$skipped" | sed -E 's#^#    #; s#[^ ]*/tests/#tests/#'
    if [ $status -ne 0 ]; then
        printf '    the suite failed: %s\n' "$log"
        return 1
    fi
    if [ -n "$required" ] && printf '%s\n' "$skipped" | grep -qiE "$required"; then
        printf '    a test skipped for want of a library this venv has (%s)\n' "$required"
        return 1
    fi
    return 0
}
