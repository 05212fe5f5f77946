#!/usr/bin/env bash
# Builds movra with phase timers (build/phase-timers, against .venv's interpreter) and prints the
# calling thread's time per phase for the short-series workloads (benchmarks/phase_times.py).
#
#   tools/phase_times.sh [SOURCE_DIR]    SOURCE_DIR defaults to this tree
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SOURCE=$(cd "${1:-$ROOT}" && pwd)
BUILD="$ROOT/build/phase-timers/$(echo "$SOURCE" | md5sum | cut -c1-8)"
mkdir -p "$(dirname "$BUILD")"
PY="$ROOT/.venv/bin/python"
"$ROOT/.venv/bin/cmake" -S "$SOURCE" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DMOVRA_PHASE_TIMERS=ON -DPython_EXECUTABLE="$PY" >"$BUILD.configure.log" 2>&1 \
    || { cat "$BUILD.configure.log"; exit 1; }
"$ROOT/.venv/bin/cmake" --build "$BUILD" -j 4 >/dev/null
PYTHONPATH="$BUILD" "$PY" "$ROOT/benchmarks/phase_times.py"
