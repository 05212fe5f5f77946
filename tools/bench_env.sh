#!/usr/bin/env bash
# Makes .venv-bench: a GIL build of CPython 3.12 (pyenv) with the batch benchmark's peers (numpy,
# pandas, polars, and pyarrow for the frames benchmark's Arrow shapes; matplotlib for charts of its
# figures; DuckDB and Dask for the Arrow and Dask shapes; nanoarrow, which imports the companion's
# Arrow results in the tests; pytest, Hypothesis, mypy and pandas-stubs to run the whole suite
# here) and movra built from this tree. polars has no wheel
# for the free-threaded interpreter, so the peers live in this second venv.
# Idempotent: a venv that has everything is left alone, except that movra is rebuilt when the
# tree's native or Python sources are newer than the installed module.
#
#   tools/bench_env.sh          create or update .venv-bench
set -euo pipefail
shopt -s inherit_errexit

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV="$ROOT/.venv-bench"
PYTHON="${PYENV_ROOT:-$HOME/.pyenv}/versions/3.12.1/bin/python3.12"
PACKAGES=(numpy pandas polars pyarrow matplotlib duckdb "dask[dataframe,distributed]" nanoarrow
          pytest hypothesis mypy pandas-stubs scikit-build-core cmake ninja)

export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}

log() { printf '[bench-env] %s\n' "$*" >&2; }

if [ ! -x "$PYTHON" ]; then
    log "CPython 3.12.1 is not installed at $PYTHON"
    exit 1
fi
if [ ! -x "$VENV/bin/python" ]; then
    log "creating $VENV"
    "$PYTHON" -m venv "$VENV"
fi
# pandas-stubs has no module to import: pip tells whether it is there.
MODULES="numpy, pandas, polars, pyarrow, matplotlib, duckdb, dask.dataframe, distributed"
MODULES+=", nanoarrow, pytest, hypothesis, mypy, scikit_build_core"
if ! "$VENV/bin/python" -c "import $MODULES" 2>/dev/null ||
   ! "$VENV/bin/python" -m pip show -q pandas-stubs >/dev/null 2>&1; then
    log "installing ${PACKAGES[*]}"
    "$VENV/bin/python" -m pip install -q --upgrade pip
    "$VENV/bin/python" -m pip install -q --only-binary=:all: "${PACKAGES[@]}"
fi

installed=$("$VENV/bin/python" -c 'import movra; print(movra.__file__)' 2>/dev/null || true)
newest_source=$(find "$ROOT/core" "$ROOT/python" "$ROOT/CMakeLists.txt" -newer "${installed:-/nonexistent}" \
                    -type f 2>/dev/null | head -n 1 || true)
if [ -z "$installed" ] || [ -n "$newest_source" ]; then
    log "building and installing movra from $ROOT"
    "$VENV/bin/python" -m pip install -q --no-build-isolation --no-deps \
        "$ROOT"
fi
