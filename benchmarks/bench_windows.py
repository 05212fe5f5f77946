"""movra_frames.extract_windows against the window forms of polars and pandas, at one thread count.

Two frames of 5 x 10^6 rows in time order by id (`id` int64, `t` int64 position in the series,
`time` a datetime a second apart, `value` float64): 10^4 ids x 500 rows and 10^5 x 50. For each,
windows of 10, 50 and 200 values (those no longer than the series), one starting at every value
(step 1) and at every size/2 values, and time windows of 50 s (one ending at each row, and one
starting every 25 s). For each, best of several interleaved runs of

  - `extract_windows(df, ..., size=, step=)` (or `period=`, `every=`, `sort_column="time"`),
  - the one-frame forms a polars user writes: `df.rolling("t", period=f"{size}i",
    group_by="id").agg(<the ten>)` for step 1, `df.group_by_dynamic("t", every=f"{step}i",
    period=f"{size}i", group_by="id").agg(<the ten>)` for larger steps (and their "50s"/"25s"
    forms over `time`),
  - polars' sliding kernels, `pl.col("value").rolling_mean(size).over("id")` and the like for
    the nine features it has (step 1 only; their sums are updated as the window slides),
  - pandas' `df.groupby("id")["value"].rolling(size).agg([...])` with the eight aggregations it
    has (size 50, step 1, and the 50 s time windows, once: it takes seconds);

the same time windows over keys with gaps (`--only gaps`: the same two shapes, each id's times a
second apart on average but drawn at random: exponential steps, a few ties and a few long gaps),
against polars' `rolling` and `group_by_dynamic` over them;
a wide frame of three value columns `a`, `b`, `c` (the same 10^4 x 500 rows: windows of 50
values at step 1 and at step 25, and of 50 s ending at each row; and on the same frame with one
id in a hundred in reverse time, windows of 50 values at step 1 ordered by `time` and of 50 s
ending at each row), `extract_windows(df, ..., value_column=["a", "b", "c"])` against the same
call on the melted frame, `unpivot` included (`kind_column="variable"`), against three calls of
one value column each, and against polars' one-frame forms with the ten aggregations of each of
the three columns (for the frame with ids reversed, the 50 s windows only, after `sort`); the cost
of the sort column on frames in time order within each id (rows by id; the same with one id in a
hundred in reverse time; shuffled), windows of 50 values at step 1 ordered by `time` against the
same windows by position, 50 s every 25 s against windows of 50 values every 25 by position (the
same windows on these keys a second apart), and 50 s ending at each row against the windows of 50
values at step 1 by position, all on the same frame (and the last on a wide frame of three value
columns in the same row order, 10^4 x 500); and the peak extra memory of one call (10^4 x 500,
size 50, in a fresh process) against the value column + the result + 16 bytes a row, and of the
call with the sort column on the frame with one id in a hundred reversed against the same call
by position. The peers' windows are not exactly ours (polars and
pandas give a row for every row, partial windows at the start included; movra keeps whole windows
only, by default): the ratios compare the work a user waits for. Every pool (movra's, polars')
gets the same number of threads. Not a test: figures depend on the machine and its load. Needs
pandas and polars (a GIL venv: tools/bench_env.sh makes .venv-bench):

    python benchmarks/bench_windows.py [--threads N] [--repeats N] [--json PATH]
                                       [--only count|time|gaps|wide|sort|memory ...]
"""

import argparse
import json
import os
import subprocess
import sys

ROWS = 5_000_000
SHAPES = [(10_000, 500), (100_000, 50)]
SIZES = [10, 50, 200]


def parse():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=9)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--only", action="append",
                        choices=["count", "time", "gaps", "wide", "sort", "memory"],
                        help="run only these parts (repeatable); all by default")
    return parser.parse_args()


ARGS = parse() if __name__ == "__main__" else None
if ARGS is not None:  # before polars and movra start their pools
    os.environ["MOVRA_NUM_THREADS"] = os.environ["POLARS_MAX_THREADS"] = str(ARGS.threads)

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import polars as pl  # noqa: E402

import movra_frames  # noqa: E402
from bench_frames import best_of  # noqa: E402  (interleaved runs, the best of each)


def make_frame(ids, points, seed=0):
    rng = np.random.default_rng(seed)
    t = np.tile(np.arange(points, dtype=np.int64), ids)
    return pl.DataFrame({
        "id": np.repeat(np.arange(ids, dtype=np.int64), points), "t": t,
        "time": np.datetime64("2024-01-01", "ns") + t.astype("timedelta64[s]"),
        "value": rng.normal(size=ids * points)})


def make_gap_frame(ids, points, seed=0):
    """Each id's times from 2024-01-01 on by random steps: exponential ones of a second on
    average, 2% of them ties (a step of 0) and 0.5% a gap of about 200 s more (a recording that
    stopped), in nanoseconds."""
    rng = np.random.default_rng(seed)
    steps = rng.exponential(1e9, size=(ids, points)).astype(np.int64)
    steps[rng.random((ids, points)) < 0.02] = 0
    gaps = rng.random((ids, points)) < 0.005
    steps[gaps] += rng.exponential(200e9, size=int(gaps.sum())).astype(np.int64)
    steps[:, 0] = 0
    time = np.datetime64("2024-01-01", "ns") + np.cumsum(steps, axis=1).ravel().astype(
        "timedelta64[ns]")
    return pl.DataFrame({"id": np.repeat(np.arange(ids, dtype=np.int64), points), "time": time,
                         "value": rng.normal(size=ids * points)})


def the_ten(name="value", prefix=""):
    v = pl.col(name)
    return [v.abs().max().alias(f"{prefix}absolute_maximum"), v.mean().alias(f"{prefix}mean"),
            v.median().alias(f"{prefix}median"), v.var(ddof=0).alias(f"{prefix}variance"),
            v.std(ddof=0).alias(f"{prefix}standard_deviation"),
            v.len().alias(f"{prefix}length"), v.max().alias(f"{prefix}maximum"),
            v.min().alias(f"{prefix}minimum"),
            (v * v).mean().sqrt().alias(f"{prefix}root_mean_square"),
            v.sum().alias(f"{prefix}sum_values")]


def sliding_kernels(df, size):
    v = pl.col("value")
    return df.select(
        v.abs().rolling_max(size).over("id").alias("absolute_maximum"),
        v.rolling_mean(size).over("id").alias("mean"),
        v.rolling_median(size).over("id").alias("median"),
        v.rolling_var(size, ddof=0).over("id").alias("variance"),
        v.rolling_std(size, ddof=0).over("id").alias("standard_deviation"),
        v.rolling_max(size).over("id").alias("maximum"),
        v.rolling_min(size).over("id").alias("minimum"),
        (v * v).rolling_mean(size).sqrt().over("id").alias("root_mean_square"),
        v.rolling_sum(size).over("id").alias("sum_values"))


PANDAS_AGGREGATIONS = ["mean", "median", "var", "std", "max", "min", "sum", "count"]


def report(workload, best):
    mine = best["movra"]
    ratios = "  ".join(f"{name}/movra {seconds / mine:6.1f}x" for name, seconds in best.items()
                       if name != "movra")
    print(f"{workload:<34} movra {mine:7.3f} s  " + "  ".join(
        f"{name} {seconds:7.3f} s" for name, seconds in best.items() if name != "movra")
        + f"  | {ratios}", flush=True)
    return [{"workload": workload, "peer": name, "seconds": seconds}
            for name, seconds in best.items()]


def count_figures(repeats):
    rows = []
    for ids, points in SHAPES:
        df = make_frame(ids, points)
        pdf = df.to_pandas()
        for size in [s for s in SIZES if s <= points]:
            for step in (1, size // 2):
                timings = {"movra": lambda: movra_frames.extract_windows(
                    df, id_column="id", value_column="value", size=size, step=step)}
                if step == 1:
                    timings["polars rolling"] = lambda: df.rolling(
                        "t", period=f"{size}i", group_by="id").agg(the_ten())
                    timings["polars kernels"] = lambda: sliding_kernels(df, size)
                else:
                    timings["polars group_by_dynamic"] = lambda: df.group_by_dynamic(
                        "t", every=f"{step}i", period=f"{size}i", group_by="id").agg(the_ten())
                best = best_of(timings, repeats)
                if step == 1 and size == 50:
                    best |= best_of({"pandas rolling": lambda: pdf.groupby("id")["value"]
                                     .rolling(size).agg(PANDAS_AGGREGATIONS)}, 1)
                workload = f"10^{len(str(ids)) - 1} x {points}, size {size}, step {step}"
                rows += report(workload, best)
    return rows


def time_figures(repeats, gaps=False):
    rows = []
    for ids, points in SHAPES:
        df = (make_gap_frame if gaps else make_frame)(ids, points)
        pdf = df.to_pandas()
        options = dict(id_column="id", value_column="value", sort_column="time")
        rolling = best_of({
            "movra": lambda: movra_frames.extract_windows(df, **options, period="50s"),
            "polars rolling": lambda: df.rolling("time", period="50s", group_by="id")
            .agg(the_ten()),
        }, repeats)
        rolling |= best_of({"pandas rolling": lambda: pdf.groupby("id").rolling(
            "50s", on="time")["value"].agg(PANDAS_AGGREGATIONS)}, 1)
        shape = f"10^{len(str(ids)) - 1} x {points}{', gaps' if gaps else ''}"
        rows += report(f"{shape}, 50 s ending at each row", rolling)
        every = best_of({
            "movra": lambda: movra_frames.extract_windows(df, **options, period="50s",
                                                          every="25s"),
            "polars group_by_dynamic": lambda: df.group_by_dynamic(
                "time", every="25s", period="50s", group_by="id").agg(the_ten()),
        }, repeats)
        rows += report(f"{shape}, 50 s every 25 s", every)
    return rows


WIDE_VALUES = ["a", "b", "c"]


def wide_figures(repeats):
    """Three value columns of one frame: the wide call, against the melted frame's (its
    unpivot included) and against polars' one-frame forms over the three columns."""
    ids, points = SHAPES[0]
    rng = np.random.default_rng(1)
    df = make_frame(ids, points).rename({"value": "a"}).with_columns(
        b=rng.normal(size=ROWS), c=rng.normal(size=ROWS))
    the_thirty = [e for name in WIDE_VALUES for e in the_ten(name, f"{name}_")]
    shape = f"wide 3, 10^{len(str(ids)) - 1} x {points}"
    forms = [
        (f"{shape}, size 50, step 1", {"size": 50}, lambda: df.rolling(
            "t", period="50i", group_by="id").agg(the_thirty), "polars rolling"),
        (f"{shape}, size 50, step 25", {"size": 50, "step": 25}, lambda: df.group_by_dynamic(
            "t", every="25i", period="50i", group_by="id").agg(the_thirty),
         "polars group_by_dynamic"),
        (f"{shape}, 50 s ending at each row", {"sort_column": "time", "period": "50s"},
         lambda: df.rolling("time", period="50s", group_by="id").agg(the_thirty),
         "polars rolling"),
    ]
    # The same frame with one id in a hundred in reverse time: those ids sorted aside.
    reversed_df = wide_of(sort_layouts(ids, points)["1% of ids reversed"])
    forms = [(workload, options, peer, peer_name, df)
             for workload, options, peer, peer_name in forms] + [
        (f"{shape}, 1% reversed, size 50, step 1 by time",
         {"sort_column": "time", "size": 50}, None, None, reversed_df),
        (f"{shape}, 1% reversed, 50 s ending at each row",
         {"sort_column": "time", "period": "50s"}, lambda: reversed_df.sort("id", "time").rolling(
             "time", period="50s", group_by="id").agg(the_thirty), "polars sort + rolling",
         reversed_df)]
    rows = []
    for workload, options, peer, peer_name, frame in forms:
        index = ["id", "t", "time"]
        timings = {
            "movra": lambda: movra_frames.extract_windows(
                frame, id_column="id", value_column=WIDE_VALUES, **options),
            "unpivot + melted (movra)": lambda: movra_frames.extract_windows(
                frame.unpivot(index=index, on=WIDE_VALUES), id_column="id",
                value_column="value", kind_column="variable", **options),
            "3 x one column (movra)": lambda: [movra_frames.extract_windows(
                frame, id_column="id", value_column=name, **options) for name in WIDE_VALUES],
        }
        if peer is not None:
            timings[peer_name] = peer
        rows += report(workload, best_of(timings, repeats))
    return rows


def wide_of(df):
    """A wide frame of three value columns `a`, `b`, `c` in the row order of `df`."""
    rng = np.random.default_rng(1)
    return df.rename({"value": "a"}).with_columns(b=rng.normal(size=len(df)),
                                                  c=rng.normal(size=len(df)))


def sort_layouts(ids, points):
    """{layout: the frame of make_frame(ids, points) with its rows in that order}."""
    df = make_frame(ids, points)
    rows = ids * points
    reversed_ids = np.arange(rows).reshape(ids, points)
    reversed_ids[::100] = reversed_ids[::100, ::-1]  # one id in a hundred in reverse time
    orders = {"by id": None, "1% of ids reversed": reversed_ids.ravel(),
              "shuffled": np.random.default_rng(1).permutation(rows)}
    return {layout: df if order is None else df[order] for layout, order in orders.items()}


def sort_figures(repeats):
    """Windows ordered by the sort column against the same count of windows by position."""
    rows = []
    for ids, points in SHAPES:
        shape = f"10^{len(str(ids)) - 1} x {points}"
        for layout, df in sort_layouts(ids, points).items():
            options = dict(id_column="id", value_column="value")
            best = best_of({
                "by position": lambda: movra_frames.extract_windows(df, **options, size=50),
                "sort_column": lambda: movra_frames.extract_windows(
                    df, **options, sort_column="time", size=50),
                "step 25 by position": lambda: movra_frames.extract_windows(
                    df, **options, size=50, step=25, min_length=1),
                "50 s every 25 s": lambda: movra_frames.extract_windows(
                    df, **options, sort_column="time", period="50s", every="25s"),
                "50 s": lambda: movra_frames.extract_windows(
                    df, **options, sort_column="time", period="50s"),
            }, repeats)
            by_position, step_25 = best["by position"], best["step 25 by position"]
            print(f"sort column, {shape}, {layout:<18} size 50, step 1: by position "
                  f"{by_position:.3f} s, sort_column {best['sort_column']:.3f} s "
                  f"({best['sort_column'] / by_position:.2f}x); 50 s every 25 s "
                  f"{best['50 s every 25 s']:.3f} s against size 50, step 25 by position "
                  f"{step_25:.3f} s ({best['50 s every 25 s'] / step_25:.2f}x); 50 s ending at "
                  f"each row {best['50 s']:.3f} s ({best['50 s'] / by_position:.2f}x size 50, "
                  "step 1 by position)", flush=True)
            rows += [{"workload": f"sort column, {shape}, {layout}", "peer": name,
                      "seconds": seconds} for name, seconds in best.items()]
            if ids != SHAPES[0][0]:
                continue
            wide = wide_of(df)
            options = dict(id_column="id", value_column=WIDE_VALUES)
            best = best_of({
                "by position": lambda: movra_frames.extract_windows(wide, **options, size=50),
                "50 s": lambda: movra_frames.extract_windows(
                    wide, **options, sort_column="time", period="50s"),
            }, repeats)
            print(f"sort column, wide 3, {shape}, {layout:<18} 50 s ending at each row "
                  f"{best['50 s']:.3f} s ({best['50 s'] / best['by position']:.2f}x size 50, "
                  f"step 1 by position, {best['by position']:.3f} s)", flush=True)
            rows += [{"workload": f"sort column, wide 3, {shape}, {layout}", "peer": name,
                      "seconds": seconds} for name, seconds in best.items()]
    return rows


# Run in a fresh process: its peak resident size is reset once the frame is built.
MEMORY = """
import sys
sys.path.insert(0, {here!r})
import movra_frames
from bench_windows import make_frame, sort_layouts, wide_of
options = {options!r}
values = options.pop("value_column", "value")
frame = ({frame})
frame = (wide_of(frame) if values != "value" else frame).select(
    "id", *([values] if values == "value" else values),
    *(["time"] if "sort_column" in options else []))
options.setdefault("size", 50)
movra_frames.extract_windows(frame.head(1000), id_column="id", value_column=values, **options)
def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key))
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # resets the peak resident size to the current one
before = status("VmRSS:")
result = movra_frames.extract_windows(frame, id_column="id", value_column=values, **options)
print(status("VmHWM:") - before, result.estimated_size(), len(result))
"""


def peak_extra(frame="make_frame(10_000, 500)", **options):
    """(peak extra bytes, result bytes, windows) of one call in a fresh process."""
    code = MEMORY.format(here=os.path.dirname(os.path.abspath(__file__)), frame=frame,
                         options=options)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          check=True)
    extra, result_bytes, windows = map(int, done.stdout.split())
    return extra, result_bytes, windows


def memory_figures():
    extra, result_bytes, windows = peak_extra()
    budget = ROWS * 8 + result_bytes + 16 * ROWS
    print(f"peak extra memory of extract_windows, polars, 10^4 x 500, size 50 ({windows} "
          f"windows): {extra / 2**20:.0f} MiB; value column + result ({result_bytes / 2**20:.0f}"
          f" MiB) + 16 B a row: {budget / 2**20:.0f} MiB ({extra / budget:.2f} of it)",
          flush=True)
    reversed_frame = 'sort_layouts(10_000, 500)["1% of ids reversed"]'
    by_position, _, _ = peak_extra(reversed_frame)
    ordered, _, _ = peak_extra(reversed_frame, sort_column="time")
    print(f"peak extra memory, 10^4 x 500 with 1% of ids reversed, size 50: ordered by "
          f"sort_column {ordered / 2**20:.0f} MiB, by position {by_position / 2**20:.0f} MiB "
          f"({(ordered - by_position) / 2**20:+.0f} MiB)", flush=True)
    wide, _, _ = peak_extra(reversed_frame, value_column=WIDE_VALUES, sort_column="time",
                            size=None, period="50s")
    print(f"peak extra memory, wide 3, 10^4 x 500 with 1% of ids reversed, 50 s ending at each "
          f"row: {wide / 2**20:.0f} MiB", flush=True)
    return {"extra_bytes": extra, "budget_bytes": budget,
            "sort_column_extra_bytes": ordered, "by_position_extra_bytes": by_position,
            "wide_sort_column_extra_bytes": wide}


def main():
    print(f"{ROWS} rows; best of {ARGS.repeats} (pandas: one run); {ARGS.threads} threads for "
          f"movra and polars; processors: {os.cpu_count()}; load average: "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}", flush=True)
    parts = ARGS.only or ["count", "time", "gaps", "wide", "sort", "memory"]
    rows = []
    for name, figures in (("count", count_figures), ("time", time_figures),
                          ("gaps", lambda repeats: time_figures(repeats, gaps=True)),
                          ("wide", wide_figures), ("sort", sort_figures)):
        if name in parts:
            rows += figures(ARGS.repeats)
    memory = memory_figures() if "memory" in parts else None
    if ARGS.json:
        with open(ARGS.json, "w") as f:
            json.dump({"machine": {"cpus": os.cpu_count(), "python": sys.version.split()[0],
                                   "threads": ARGS.threads},
                       "rows": rows, "memory": memory}, f, indent=1)


if __name__ == "__main__":
    main()
