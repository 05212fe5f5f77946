#!/usr/bin/env bash
# Runs the fuzz test of extract_features' argument (tests/test_fuzz_argument.py) with many drawn
# calls, spread over several processes that draw from different seeds, and prints how many calls
# ran and how long they took.
#
#   tools/fuzz.sh            100000 calls over 4 processes
#   FUZZ_EXAMPLES=N FUZZ_JOBS=J tools/fuzz.sh
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TOTAL=${FUZZ_EXAMPLES:-100000}
JOBS=${FUZZ_JOBS:-4}
PER_JOB=$(( (TOTAL + JOBS - 1) / JOBS ))
LOGS=$(mktemp -d "${TMPDIR:-/tmp}/movra-fuzz.XXXXXX")

start=$(date +%s)
pids=()
for job in $(seq 1 "$JOBS"); do
    # -s: the test prints its count; the failure reports of drawn calls that fail go to the log.
    MOVRA_FUZZ_EXAMPLES=$PER_JOB "$ROOT/.venv/bin/python" -m pytest -q -s -p no:cacheprovider \
        -W "ignore::RuntimeWarning" --hypothesis-seed="$job" \
        "$ROOT/tests/test_fuzz_argument.py" >"$LOGS/$job.log" 2>&1 &
    pids+=("$!")
done

status=0
for job in $(seq 1 "$JOBS"); do
    if ! wait "${pids[$((job - 1))]}"; then
        status=1
        echo "fuzz process $job failed; the end of its log ($LOGS/$job.log):"
        grep -v -e "^thread '<unnamed>'" -e '^index out of bounds' -e '^required value absent' \
            -e '^note: set the environment' -e '^$' "$LOGS/$job.log" | tail -n 80
    fi
done
calls=$(grep -ho 'fuzz: [0-9]* calls' "$LOGS"/*.log | awk '{ total += $2 } END { print total + 0 }')
echo "fuzz: $calls calls in $(( $(date +%s) - start )) s over $JOBS processes (logs: $LOGS)"
exit "$status"
