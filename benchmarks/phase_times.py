"""The calling thread's time per phase of extract_features, for the two short-series workloads.

Needs a module built with the CMake option MOVRA_PHASE_TIMERS (tools/phase_times.sh builds one
and runs this), which writes each call's phase times to standard error. Each workload runs in its
own process with the collector off: one warm-up call, then five calls, of which the one with the
least total time is shown.
"""

import gc
import os
import re
import subprocess
import sys

import numpy as np

WORKLOADS = [("50,000x5x1", 50_000, 5, 1), ("20,000x5x64", 20_000, 5, 64)]
CALLS = 5


def child(items, per_item, length):
    import movra

    gc.disable()
    rng = np.random.default_rng(0)
    batch = [{f"s{s}": rng.normal(size=length) for s in range(per_item)} for _ in range(items)]
    for _ in range(CALLS + 1):
        movra.extract_features(batch)


def main():
    if len(sys.argv) == 4:
        child(*map(int, sys.argv[1:]))
        return
    for threads in ["default", "1"]:
        env = dict(os.environ)
        env.pop("MOVRA_NUM_THREADS", None)
        if threads != "default":
            env["MOVRA_NUM_THREADS"] = threads
        for label, items, per_item, length in WORKLOADS:
            done = subprocess.run(
                [sys.executable, "-W", "ignore::RuntimeWarning", __file__, str(items),
                 str(per_item), str(length)], env=env, capture_output=True, text=True, check=True)
            calls = re.findall(r"movra phases \(s\):(.*)", done.stderr)[1:]
            if not calls:
                raise SystemExit("the module was not built with MOVRA_PHASE_TIMERS")
            phases = min((re.findall(r" ([a-z ]+) ([0-9.]+);", c) for c in calls),
                         key=lambda p: sum(float(s) for _, s in p))
            cells = "  ".join(f"{name} {float(s) * 1e3:.1f}" for name, s in phases)
            total = sum(float(s) for _, s in phases) * 1e3
            print(f"{label:<13} threads={threads:<8} ms: {cells}  (sum {total:.1f})")

if __name__ == "__main__":
    main()
