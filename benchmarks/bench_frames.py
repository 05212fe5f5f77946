"""movra_frames.extract_frame on a long frame with shuffled rows, against its own parts.

The frame has IDS ids x POINTS points (default 10^4 x 500) in random row order. Printed, best of
several runs, interleaved: the one `movra.extract_features` call on the same series (already
grouped), one stable sort of the frame by id in the frame library, and `extract_frame` for pandas
and polars, with and without a time column to order by. The last column is extract_frame over
(2 x extract_features + one sort): at most about 1 is the target. Not a test: figures depend on
the machine and its load. Needs pandas and polars (a GIL venv):

    python benchmarks/bench_frames.py [--ids N] [--points N] [--repeats N]
"""

import argparse
import os
import time

import numpy as np
import pandas as pd
import polars as pl

import movra
import movra_frames


def seconds(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def make_frame(ids, points, seed=0):
    rng = np.random.default_rng(seed)
    rows = ids * points
    shuffle = rng.permutation(rows)
    return pd.DataFrame({
        "id": np.repeat(np.arange(ids, dtype=np.int64), points)[shuffle],
        "time": np.tile(np.arange(points, dtype=np.int64), ids)[shuffle],
        "value": rng.normal(size=rows),
    })


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ids", type=int, default=10_000)
    parser.add_argument("--points", type=int, default=500)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    frame = make_frame(args.ids, args.points)
    polars_frame = pl.from_pandas(frame)
    grouped = frame.sort_values(["id", "time"], kind="stable")
    values = grouped["value"].to_numpy()
    batch = [{"values": s} for s in np.split(values, np.arange(1, args.ids) * args.points)]
    movra.extract_features(batch)  # the first call starts the pool

    ids = frame["id"].to_numpy()
    timings = {
        "extract_features": lambda: movra.extract_features(batch),
        "numpy argsort(id, stable)": lambda: np.argsort(ids, kind="stable"),
        "pandas sort_values(id)": lambda: frame.sort_values("id", kind="stable"),
        "pandas sort_values(id, time)": lambda: frame.sort_values(["id", "time"], kind="stable"),
        "polars sort(id)": lambda: polars_frame.sort("id", maintain_order=True),
        "polars sort(id, time)": lambda: polars_frame.sort(["id", "time"], maintain_order=True),
    }
    # Each extract_frame run with the sort it stands against.
    frames = {
        "pandas extract_frame": (frame, None, "pandas sort_values(id)"),
        "pandas extract_frame, time": (frame, "time", "pandas sort_values(id, time)"),
        "polars extract_frame": (polars_frame, None, "polars sort(id)"),
        "polars extract_frame, time": (polars_frame, "time", "polars sort(id, time)"),
    }
    for name, (df, sort_column, _) in frames.items():
        timings[name] = lambda df=df, sort_column=sort_column: movra_frames.extract_frame(
            df, id_column="id", value_column="value", sort_column=sort_column)

    best = {name: float("inf") for name in timings}
    for _ in range(args.repeats):  # interleaved, so load changes hit every figure alike
        for name, fn in timings.items():
            best[name] = min(best[name], seconds(fn))

    threads = os.environ.get("MOVRA_NUM_THREADS", "default")
    print(f"{args.ids} ids x {args.points} points, shuffled rows; best of {args.repeats}; "
          f"pool size setting: {threads}; processors: {os.cpu_count()}")
    features = best["extract_features"]
    for name, time_taken in best.items():
        line = f"{name:<30}{time_taken * 1e3:>9.1f} ms"
        if name in frames:
            sort = frames[name][2]
            line += (f"   / (2 x extract_features + {sort}) = "
                     f"{time_taken / (2 * features + best[sort]):.2f}")
        print(line)

    # The same series in the same order: the numbers must agree bit for bit.
    expected = np.array([[r["values"][f] for f in movra_frames.FEATURES]
                         for r in movra.extract_features(batch)])
    for df in (frame, polars_frame):
        got = movra_frames.extract_frame(df, id_column="id", value_column="value",
                                         sort_column="time")
        table = got[list(movra_frames.FEATURES)].to_numpy()
        same = np.array_equal(table.view(np.uint64), expected.view(np.uint64))
        print(f"{type(df).__module__.split('.')[0]} extract_frame equals extract_features "
              f"bit for bit: {same}")


if __name__ == "__main__":
    main()
