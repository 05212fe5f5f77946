"""Whole batches through movra.extract_features against the same ten features with NumPy.

Prints the time of each and the ratio, for a batch of many short series and one of few long ones.
Not a test: the figures depend on the machine. Run with `make bench` or directly.
"""

import os
import time

import numpy as np

import movra


def numpy_features(x: np.ndarray) -> dict[str, float]:
    return {
        "absolute_maximum": float(np.max(np.abs(x))),
        "mean": float(x.mean()),
        "median": float(np.median(x)),
        "variance": float(x.var()),
        "standard_deviation": float(x.std()),
        "length": float(len(x)),
        "maximum": float(x.max()),
        "minimum": float(x.min()),
        "root_mean_square": float(np.sqrt(np.mean(x * x))),
        "sum_values": float(x.sum()),
    }


def numpy_peer(batch):
    return [{name: numpy_features(x) for name, x in item.items()} for item in batch]


def best_of(repeats, fn, *args):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn(*args)
        best = min(best, time.perf_counter() - start)
    return best


def make_batch(items, series_per_item, length, seed=0):
    rng = np.random.default_rng(seed)
    return [{f"s{s}": rng.normal(size=length) for s in range(series_per_item)} for _ in range(items)]


def main():
    threads = os.environ.get("MOVRA_NUM_THREADS", "default")
    print(f"pool size setting: {threads}; processors: {os.cpu_count()}")
    print(f"{'batch':<36}{'movra':>10}{'numpy':>10}{'numpy/movra':>13}")
    for label, shape in [
        ("2000 items x 5 series x 100", (2000, 5, 100)),
        ("500 items x 10 series x 1000", (500, 10, 1000)),
        ("1 item x 64 series x 100000", (1, 64, 100_000)),
        ("16 items x 1 series x 1000000", (16, 1, 1_000_000)),
    ]:
        batch = make_batch(*shape)
        movra.extract_features(batch)  # the first call starts the pool
        ours = best_of(5, movra.extract_features, batch)
        theirs = best_of(2, numpy_peer, batch)
        print(f"{label:<36}{ours * 1e3:>8.1f}ms{theirs * 1e3:>8.1f}ms{theirs / ours:>12.1f}x")


if __name__ == "__main__":
    main()
