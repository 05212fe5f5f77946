"""A fleet of machines with a few sensors each: the ten features of every series in one call,
and the same features through a plain NumPy loop over the same batch, timed side by side."""

import os
import time

import numpy as np

import movra
from movra_frames import FEATURES  # the ten feature names, in a fixed order

SENSORS = ("temperature", "vibration", "current", "pressure", "fan_speed")
REPEATS = 5


def make_fleet(machines: int, seed: int = 7) -> list[dict[str, np.ndarray]]:
    """One dict per machine; each sensor recorded for its own length of time."""
    rng = np.random.default_rng(seed)
    fleet = []
    for m in range(machines):
        readings = {}
        for k, sensor in enumerate(SENSORS[: 2 + m % 4]):
            hours = int(rng.integers(24, 24 * 30))
            t = np.arange(hours * 6) / 6.0  # one reading every ten minutes
            daily = np.sin(2 * np.pi * t / 24.0) * (1.0 + k)
            readings[sensor] = 40.0 + 5.0 * k + daily + rng.normal(scale=0.5 + 0.1 * k, size=t.size)
        fleet.append(readings)
    return fleet


def numpy_features(a: np.ndarray) -> dict[str, float]:
    """The ten features as a NumPy user would write them (NumPy sums pairwise, so the last bits
    may differ from movra's, which sums strictly in series order)."""
    return {
        "absolute_maximum": float(np.max(np.abs(a))),
        "mean": float(np.mean(a)),
        "median": float(np.median(a)),
        "variance": float(np.var(a)),
        "standard_deviation": float(np.std(a)),
        "length": float(a.size),
        "maximum": float(np.max(a)),
        "minimum": float(np.min(a)),
        "root_mean_square": float(np.sqrt(np.mean(a * a))),
        "sum_values": float(np.sum(a)),
    }


def numpy_loop(fleet: list[dict[str, np.ndarray]]) -> list[dict[str, dict[str, float]]]:
    return [{name: numpy_features(a) for name, a in machine.items()} for machine in fleet]


def best_time(function, argument) -> tuple[float, object]:
    """The shortest of REPEATS runs, in seconds, and the last result."""
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        result = function(argument)
        best = min(best, time.perf_counter() - start)
    return best, result


def pool_threads(first_call) -> int:
    """The worker threads that the module's first call starts: the process's threads after it,
    less those before."""
    before = len(os.listdir("/proc/self/task"))
    first_call()
    return len(os.listdir("/proc/self/task")) - before


def print_table(features, shown: list[tuple[int, str]]) -> None:
    width = max(len(sensor) for _, sensor in shown) + 3
    label = max(map(len, FEATURES))
    print(f"{'':<{label}}" + "".join(f"{f'machine {m}':>{width}}" for m, _ in shown))
    print(f"{'feature':<{label}}" + "".join(f"{sensor:>{width}}" for _, sensor in shown))
    print("-" * (label + width * len(shown)))
    for name in FEATURES:
        if name == "length":  # a count, returned as a float like every feature
            cells = [f"{int(features[m][s][name]):>{width}}" for m, s in shown]
        else:
            cells = [f"{features[m][s][name]:>{width}.4f}" for m, s in shown]
        print(f"{name:<{label}}" + "".join(cells))


def main() -> None:
    fleet = make_fleet(400)
    series = sum(len(machine) for machine in fleet)
    values = sum(a.size for machine in fleet for a in machine.values())

    print(">>> features = movra.extract_features(fleet)")
    print(f"fleet: a list of {len(fleet)} dicts, one per machine, each mapping 2 to 5 sensor names")
    print(f"to float64 arrays: {series:,} series, {values:,} readings in all\n")

    threads = pool_threads(lambda: movra.extract_features(fleet[:1]))
    movra_time, features = best_time(movra.extract_features, fleet)

    shown = [(0, "temperature"), (0, "vibration"), (3, "fan_speed"), (399, "pressure")]
    print('features[0]["temperature"] and three more series:\n')
    print_table(features, shown)

    numpy_time, reference = best_time(numpy_loop, fleet)
    differences = [
        abs(features[m][s][f] - reference[m][s][f]) / abs(reference[m][s][f])
        for m, machine in enumerate(fleet) for s in machine for f in FEATURES
    ]

    print(f"\nthe same batch, best of {REPEATS} runs each:")
    rows = [
        (f"movra.extract_features, {threads} worker threads", f"{movra_time * 1e3:.1f} ms"),
        ("a plain NumPy loop (np.mean, np.median, ...)", f"{numpy_time * 1e3:.1f} ms"),
        ("speed-up", f"{numpy_time / movra_time:.1f} times"),
    ]
    for label, figure in rows:
        print(f"  {label:<46}{figure:>12}")
    if os.environ.get("MOVRA_NUM_THREADS"):
        print(f"{threads} threads, as MOVRA_NUM_THREADS asks.")
    else:
        print(f"{threads} threads: the default, one per processor "
              "(MOVRA_NUM_THREADS=N sets the count).")
    print(f"The results differ by {max(differences):.1e} at most, relative: NumPy sums pairwise,")
    print("movra strictly in series order.")

if __name__ == "__main__":
    main()
