"""Prints how long each feature and the whole set take per element of long series. Not a test.

Builds core/bench/feature_bench.cpp into build/bench and, for each length (10^6 and 10^7 points
unless given):

1. runs it on one normal series, which times every feature type's apply and the whole set on one
   thread against one strictly sequential summing pass over the same data (the floor of every
   member that adds the series up in order);
2. times movra.extract_features on 16 such series in one dict (one series is computed by one
   thread, so several are needed to occupy the pool) at the default thread count, and in a child
   process at MOVRA_NUM_THREADS=1, against the same summing pass;
3. times NumPy's reductions for the same features on the one series.

    .venv/bin/python benchmarks/bench_features.py [ELEMENTS ...]
"""

import os
import re
import subprocess
import sys
import time
import warnings
from pathlib import Path

import numpy as np

# Importing movra turns the GIL on in a free-threaded interpreter, as it should.
warnings.filterwarnings("ignore", "The global interpreter lock", RuntimeWarning)
import movra  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"
CMAKE = ROOT / ".venv" / "bin" / "cmake"
NINJA = ROOT / ".venv" / "bin" / "ninja"
REPEATS = 5
BATCH_SERIES = 16
SEED = 20240601


def build_bench() -> Path:
    configure = [CMAKE, "-S", ROOT, "-B", BUILD, "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={NINJA}",
                 "-DCMAKE_BUILD_TYPE=Release", "-DMOVRA_BUILD_MODULE=OFF", "-DMOVRA_BUILD_BENCH=ON"]
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run([CMAKE, "--build", BUILD, "--target", "feature_bench"], check=True,
                   stdout=subprocess.DEVNULL)
    return BUILD / "feature_bench"


def best_ns_per_element(run, n: int, repeats: int = REPEATS) -> float:
    best = None
    for _ in range(repeats):
        start = time.perf_counter_ns()
        run()
        elapsed = time.perf_counter_ns() - start
        best = elapsed if best is None else min(best, elapsed)
    return best / n


def batch(n: int) -> dict[str, np.ndarray]:
    rng = np.random.default_rng(SEED + 1)
    return {f"s{i}": rng.standard_normal(n) for i in range(BATCH_SERIES)}


def time_batch(n: int) -> float:
    """extract_features on one dict of BATCH_SERIES series of n points, ns per point."""
    item = batch(n)
    return best_ns_per_element(lambda: movra.extract_features([item]), BATCH_SERIES * n, 3)


def one_thread_batch(n: int) -> float:
    """time_batch in a child process whose pool has one thread."""
    env = dict(os.environ, MOVRA_NUM_THREADS="1")
    env.pop("OMP_NUM_THREADS", None)
    out = subprocess.run([sys.executable, __file__, "--batch-child", str(n)], env=env, check=True,
                         capture_output=True, text=True).stdout
    return float(out)


def run_length(bench: Path, n: int) -> None:
    series = np.random.default_rng(SEED).standard_normal(n)
    series_file = BUILD / "series.f64"
    series.tofile(series_file)
    print(f"\n=== {n} points ===")
    print("feature types in C++ (core/bench/feature_bench.cpp):", flush=True)
    native = subprocess.run([bench, series_file, str(REPEATS)], check=True, capture_output=True,
                            text=True).stdout
    print(native, end="")
    native_ns = {m[1]: float(m[2])
                 for m in re.finditer(r"^(\S.*?)\s+([\d.]+) ns/element", native, re.M)}
    summing = native_ns["summing pass"]

    print(f"\nmovra.extract_features, one dict of {BATCH_SERIES} series of {n} points "
          f"(ns per point of the batch):", flush=True)
    single = one_thread_batch(n)
    default = time_batch(n)
    threads = movra_threads()
    print(f"{'1 thread':<20} {single:8.3f} ns/element  {single / summing:6.2f} x summing pass")
    print(f"{'default (' + threads + ')':<20} {default:8.3f} ns/element  "
          f"{default / summing:6.2f} x summing pass  "
          f"{single / default:5.2f} x faster than 1 thread")

    print("\nNumPy on the one series:")
    reductions = {"np.sum": np.sum, "np.mean": np.mean, "np.median": np.median, "np.var": np.var,
                  "np.std": np.std, "np.max": np.max, "np.min": np.min}
    numpy_total = 0.0
    for name, reduce in reductions.items():
        ns = best_ns_per_element(lambda: reduce(series), n)
        numpy_total += ns
        print(f"{name:<20} {ns:8.3f} ns/element")
    print(f"{'NumPy, all seven':<20} {numpy_total:8.3f} ns/element  (whole set in C++: "
          f"{native_ns['whole set'] / numpy_total:.2f} x)")
    print("(NumPy sums pairwise, in vector lanes; movra adds in series order, one at a time.)")


def movra_threads() -> str:
    for name in ("MOVRA_NUM_THREADS", "OMP_NUM_THREADS"):
        if os.environ.get(name):
            return f"{name}={os.environ[name]}"
    return f"{os.cpu_count()} cpus"


def main() -> None:
    if len(sys.argv) == 3 and sys.argv[1] == "--batch-child":
        print(time_batch(int(sys.argv[2])))
        return
    lengths = [int(arg) for arg in sys.argv[1:]] or [1_000_000, 10_000_000]
    bench = build_bench()
    for n in lengths:
        run_length(bench, n)


if __name__ == "__main__":
    main()
