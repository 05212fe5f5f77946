"""Prints the median's time per point against np.median's on several shapes of data. Not a test.

Builds core/bench/feature_bench.cpp into build/bench (as bench_features.py does) and times the
feature type Median on one series of each shape and length, interleaved with np.median on the
same array; each figure is the best over all rounds. The ratio is np.median's time over the
median's: 1.0 or more means the median is at least as fast.

    .venv/bin/python benchmarks/bench_median.py [ELEMENTS ...]
"""

import subprocess
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_features import BUILD, build_bench  # noqa: E402

ROUNDS = 3
REPEATS = 3  # per round


def shapes(n: int) -> dict[str, np.ndarray]:
    rng = np.random.default_rng(20261218)
    normal = rng.standard_normal(n)
    zeros = np.where(rng.random(n) < 0.5, 0.0, -0.0)
    return {
        "normal": normal,
        "sorted": np.sort(normal),
        "reversed": np.sort(normal)[::-1].copy(),
        "all equal": np.full(n, 2.5),
        "few distinct (0-9)": rng.integers(0, 10, n).astype(np.float64),
        # Half the points are zeros of random sign, so the middle lies among them.
        "zeros of both signs": np.where(rng.random(n) < 0.5, zeros, normal),
    }


def numpy_ns(series: np.ndarray) -> float:
    best = None
    for _ in range(REPEATS):
        start = time.perf_counter_ns()
        np.median(series)
        elapsed = time.perf_counter_ns() - start
        best = elapsed if best is None else min(best, elapsed)
    return best / series.size


def movra_ns(bench: Path, path: Path) -> float:
    out = subprocess.run([bench, "--median", path, str(REPEATS)], check=True,
                         capture_output=True, text=True).stdout
    return float(out.split()[1])


def main() -> None:
    lengths = [int(arg) for arg in sys.argv[1:]] or [1_000_000, 10_000_000]
    bench = build_bench()
    path = BUILD / "median_series.f64"
    print(f"{'shape':<22} {'points':>9} {'median':>9} {'np.median':>10} {'np/median':>10}")
    for n in lengths:
        for shape, series in shapes(n).items():
            series.tofile(path)
            ours, theirs = float("inf"), float("inf")
            for _ in range(ROUNDS):
                ours = min(ours, movra_ns(bench, path))
                theirs = min(theirs, numpy_ns(series))
            print(f"{shape:<22} {n:>9} {ours:9.3f} {theirs:10.3f} {theirs / ours:10.2f}",
                  flush=True)
    print("(ns per point, best of each; np/median >= 1 means the median is at least as fast)")


if __name__ == "__main__":
    main()
