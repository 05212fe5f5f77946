#!/usr/bin/env bash
# Runs a command (a CMake configure or build, a pip build of movra) with ccache over the
# repository, so that the builds of the native core that compile it alike share its objects: the
# module's build of tools/setup.sh (build/cp3*) and the plain C++ tests' tree (build/cpp-tests)
# use the same flags and lie at the same depth below the repository, so ccache, with the
# repository as its base directory, sees the same relative paths in both and compiles the core
# once. The source paths it hands the compiler are relative (../../core/...): CMakeLists.txt maps
# them back to the repository's paths in the messages. One name for the compiler
# (g++), which ccache would otherwise take for two compilers where one build finds c++. Without
# ccache the command runs as it is. Only a tree's first configure takes the launcher and compiler.
#
#   tools/core_ccache.sh COMMAND [ARGUMENTS...]
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if command -v ccache >/dev/null; then
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_DIR="$ROOT/build/ccache" \
        CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1 CXX="${CXX:-g++}"
fi
exec "$@"
