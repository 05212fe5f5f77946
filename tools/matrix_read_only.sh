#!/usr/bin/env bash
# Runs a command with the source tree mounted read-only at a given directory, in a private mount
# namespace (unshare -m, as root), so that the command meets the tree as a user's read-only
# checkout. The mount ends with the command; the directory is left empty.
#
#   tools/matrix_read_only.sh DIR COMMAND...
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [ "${1:-}" = "--inside" ]; then
    dir=$2; shift 2
    mount --make-rprivate /
    mount --bind -o ro "$ROOT" "$dir"
    if (: >"$dir/.write-probe") 2>/dev/null; then
        rm -f "$dir/.write-probe"
        echo "matrix_read_only.sh: $dir is writable after a read-only bind mount" >&2
        exit 1
    fi
    exec "$@"
fi
dir=$1; shift
mkdir -p "$dir"
exec unshare -m "${BASH_SOURCE[0]}" --inside "$dir" "$@"
