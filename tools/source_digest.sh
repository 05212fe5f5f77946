#!/usr/bin/env bash
# Prints one SHA-256 over the paths and contents of the files that a build of the module reads,
# and of any further files or directories named as arguments, so that a build whose inputs have
# not changed since the last one can be skipped (tools/setup.sh, tools/matrix_wheel.sh).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
find CMakeLists.txt pyproject.toml core python tools/build_backend "$@" \
    \( -path core/tests -o -path core/bench -o -name __pycache__ \) -prune -o -type f -print \
    | LC_ALL=C sort | xargs -d '\n' sha256sum | sha256sum | cut -d ' ' -f 1
