"""A fleet of machines with a few sensors each: extract the features of every series at once."""

import time

import numpy as np

import movra

SENSORS = ("temperature", "vibration", "current", "pressure", "fan_speed")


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


def main() -> None:
    fleet = make_fleet(400)
    series = sum(len(machine) for machine in fleet)
    values = sum(a.size for machine in fleet for a in machine.values())

    start = time.perf_counter()
    features = movra.extract_features(fleet)
    elapsed = time.perf_counter() - start

    print(f"{len(fleet)} machines, {series} series, {values:,} readings: {elapsed * 1e3:.1f} ms")
    shown = ["length", "mean", "median", "standard_deviation", "minimum", "maximum"]
    header = f"{'machine':>7}  {'sensor':<12}" + "".join(f"{name[:12]:>13}" for name in shown)
    print(header)
    print("-" * len(header))
    for m in (0, 1, 2, 3, 199, 399):
        for sensor in SENSORS:
            if sensor in features[m]:
                row = features[m][sensor]
                cells = "".join(f"{row[name]:>13.4f}" if name in row else f"{'-':>13}" for name in shown)
                print(f"{m:>7}  {sensor:<12}{cells}")


if __name__ == "__main__":
    main()
