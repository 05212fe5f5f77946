"""Prints how long each feature takes per element of one long series. Not a test.

Builds core/bench/feature_bench.cpp into build/bench and runs it on the series, which times every
feature type's apply against a plain summing loop; then times movra.extract_features on the same
series against the NumPy functions for the same features.

    .venv/bin/python benchmarks/bench_features.py [ELEMENTS]
"""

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
REPEATS = 7


def build_bench() -> Path:
    configure = [CMAKE, "-S", ROOT, "-B", BUILD, "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={NINJA}",
                 "-DCMAKE_BUILD_TYPE=Release", "-DMOVRA_BUILD_MODULE=OFF", "-DMOVRA_BUILD_BENCH=ON"]
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run([CMAKE, "--build", BUILD, "--target", "feature_bench"], check=True,
                   stdout=subprocess.DEVNULL)
    return BUILD / "feature_bench"


def best_ns_per_element(run, n: int) -> float:
    best = None
    for _ in range(REPEATS):
        start = time.perf_counter_ns()
        run()
        elapsed = time.perf_counter_ns() - start
        best = elapsed if best is None else min(best, elapsed)
    return best / n


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
    series = np.random.default_rng(20240601).standard_normal(n)
    bench = build_bench()
    series_file = BUILD / "series.f64"
    series.tofile(series_file)
    print("feature types in C++ (core/bench/feature_bench.cpp):", flush=True)
    native = subprocess.run([bench, series_file, str(REPEATS)], check=True, capture_output=True,
                            text=True).stdout
    print(native, end="")
    native_ns = {m[1]: float(m[2]) for m in re.finditer(r"^(\S.*?)\s+([\d.]+) ns/element", native, re.M)}

    print("\nmovra.extract_features against NumPy on the same series:")
    reductions = {"np.sum": np.sum, "np.mean": np.mean, "np.median": np.median, "np.var": np.var,
                  "np.std": np.std, "np.max": np.max, "np.min": np.min}
    numpy_total = 0.0
    for name, reduce in reductions.items():
        ns = best_ns_per_element(lambda: reduce(series), n)
        numpy_total += ns
        print(f"{name:<20} {ns:8.3f} ns/element")
    movra_ns = best_ns_per_element(lambda: movra.extract_features([{"s": series}]), n)
    print(f"{'NumPy, all seven':<20} {numpy_total:8.3f} ns/element")
    print(f"{'extract_features':<20} {movra_ns:8.3f} ns/element  "
          f"{movra_ns / numpy_total:6.2f} x the seven NumPy reductions")
    if "median" in native_ns:
        median_numpy = best_ns_per_element(lambda: np.median(series), n)
        print(f"{'median':<20} {native_ns['median']:8.3f} ns/element against np.median's "
              f"{median_numpy:.3f}: {median_numpy / native_ns['median']:.2f} x as fast")
    print("(NumPy sums pairwise, in vector lanes; movra adds in series order, one at a time.)")


if __name__ == "__main__":
    main()
