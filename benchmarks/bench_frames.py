"""movra_frames on long frames against the group-by of pandas and polars, at one thread count.

Six frames of 5 x 10^6 rows (`id` int64, `time` int64, `value` float64): 10^4 ids x 500 rows,
10^5 x 50 and 10^6 x 5, each with its rows sorted by id (then time) and shuffled. For each,
best of several interleaved runs of

  - `extract_frame(df, id_column="id", value_column="value")` on the polars and the pandas frame,
  - what a polars user writes instead: `df.group_by("id").agg(<the ten features>)`,
  - what a pandas user writes: `df.assign(...).groupby("id").agg(<the ten features>)`;

then the same shapes with string ids of 6 to 24 bytes (sorted by id, and shuffled), as polars
String and Categorical columns, pandas `str` and `category` columns and a pyarrow Table's
string column, each against the group-by of its own library (polars' for the Table); then
a wide frame (one row per id and time, three value columns `a`, `b`, `c`) of 10^4 and 10^5 ids,
integer and string ids, sorted and shuffled: `extract_frame(df, id_column="id",
value_column=["a", "b", "c"])` on polars and pandas against their group-by of the ten features
of each column, and against `extract_frame` on the melted frame (`unpivot`, `melt`; kind
column "variable"), with the melt timed and not; then
`extract_buffer` over the grouped buffer of 10^6 series x 5 points against polars'
`group_by` over the same sorted frame, and the peak extra memory of `extract_frame` on the
shuffled 10^6-id frame (in a fresh process, its peak resident size over what it held before)
against the value column + the result + 16 bytes a row, and that of the wide call on the shuffled
10^5-id wide frame against one of its columns alone; and the cost of a sort column (datetimes)
on frames in time order within each id (rows by id; the same with one id in a hundred in
reverse; ids interleaved, one row of each in turn; shuffled), `extract_frame` with `sort_column="time"` against the same call without it, beside the
polars form that orders each id's rows, `df.sort("id", "time").group_by("id",
maintain_order=True).agg(...)`; and integer ids of 50 chunks (10^5 x 50, sorted and shuffled;
a pyarrow Table of 50 record batches, a polars frame of 50 frames concatenated without rechunking,
and the pandas frame of that Table's pyarrow-backed columns), `extract_frame` on each against the
same call on the frame of one chunk and against its library's group-by (polars' for the Table).
Every pool (movra's, polars') gets the same number of threads. Not a test: figures depend on the machine and its load. Needs pandas and
polars (a GIL venv: tools/bench_env.sh makes .venv-bench):

    python benchmarks/bench_frames.py [--threads N] [--repeats N] [--json PATH]
                                      [--only integers|strings|wide|buffer|sort|chunked|memory
                                       ...]

and `benchmarks/plot_frames.py PATH -o chart.png` draws the chart of a --json run.
"""

import argparse
import json
import os
import subprocess
import sys
import time

ROWS = 5_000_000
SHAPES = [(10_000, 500), (100_000, 50), (1_000_000, 5)]


def parse():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=9)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--only", action="append",
                        choices=["integers", "strings", "wide", "buffer", "sort", "chunked",
                                 "memory"],
                        help="run only these parts (repeatable); all by default")
    return parser.parse_args()


ARGS = parse() if __name__ == "__main__" else None
if ARGS is not None:  # before polars and movra start their pools
    os.environ["MOVRA_NUM_THREADS"] = os.environ["POLARS_MAX_THREADS"] = str(ARGS.threads)

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import polars as pl  # noqa: E402

import pyarrow as pa  # noqa: E402

import movra_frames  # noqa: E402


def make_columns(ids, points, shuffled, seed=0):
    rng = np.random.default_rng(seed)
    columns = {
        "id": np.repeat(np.arange(ids, dtype=np.int64), points),
        "time": np.tile(np.arange(points, dtype=np.int64), ids),
        "value": rng.normal(size=ids * points),
    }
    if shuffled:
        order = rng.permutation(ids * points)
        columns = {name: column[order] for name, column in columns.items()}
    return columns


def string_names(count, seed=0):
    """`count` distinct ids of 6 to 24 bytes (a number, padded with letters), in sorted order."""
    rng = np.random.default_rng(seed)
    lengths = rng.integers(6, 25, size=count)
    names = [f"{i:06d}{'abcdefghijklmnopqrstuvwx'[:n - 6]}" for i, n in enumerate(lengths)]
    return sorted(names)


def polars_group_by(df, **options):
    v = pl.col("value")
    return df.group_by("id", **options).agg(
        v.abs().max().alias("absolute_maximum"), v.mean().alias("mean"),
        v.median().alias("median"), v.var(ddof=0).alias("variance"),
        v.std(ddof=0).alias("standard_deviation"), v.len().alias("length"),
        v.max().alias("maximum"), v.min().alias("minimum"),
        (v * v).mean().sqrt().alias("root_mean_square"), v.sum().alias("sum_values"))


def pandas_groupby(df):
    grouped = df.assign(absolute=df["value"].abs(), square=df["value"] ** 2).groupby("id")
    result = grouped.agg(
        absolute_maximum=("absolute", "max"), mean=("value", "mean"),
        median=("value", "median"), variance=("value", "var"),
        standard_deviation=("value", "std"), length=("value", "size"),
        maximum=("value", "max"), minimum=("value", "min"),
        root_mean_square=("square", "mean"), sum_values=("value", "sum"))
    result["root_mean_square"] = np.sqrt(result["root_mean_square"])
    return result


def best_of(timings, repeats):
    best = {name: float("inf") for name in timings}
    for _ in range(repeats):  # interleaved, so load changes hit every figure alike
        for name, fn in timings.items():
            start = time.perf_counter()
            fn()
            best[name] = min(best[name], time.perf_counter() - start)
    return best


def frame_figures(repeats):
    rows = []
    for ids, points in SHAPES:
        for shuffled in (False, True):
            columns = make_columns(ids, points, shuffled)
            pandas_frame = pd.DataFrame(columns)
            polars_frame = pl.DataFrame(columns)
            extract = movra_frames.extract_frame
            timings = {
                "extract_frame (polars)": lambda: extract(
                    polars_frame, id_column="id", value_column="value"),
                "polars group_by": lambda: polars_group_by(polars_frame),
                "extract_frame (pandas)": lambda: extract(
                    pandas_frame, id_column="id", value_column="value"),
                "pandas groupby": lambda: pandas_groupby(pandas_frame),
            }
            best = best_of(timings, repeats)
            shape = f"10^{len(str(ids)) - 1} x {points}, {'shuffled' if shuffled else 'sorted'}"
            rows += [{"workload": shape, "peer": name, "seconds": s} for name, s in best.items()]
            print(f"{shape:<24}" + "".join(f"{name} {s:7.3f} s   " for name, s in best.items())
                  + f"| polars/movra {best['polars group_by'] / best['extract_frame (polars)']:5.1f}x"
                  + f"  pandas/movra {best['pandas groupby'] / best['extract_frame (pandas)']:5.1f}x"
                  + f"  polars/movra(pandas) "
                  f"{best['polars group_by'] / best['extract_frame (pandas)']:5.1f}x", flush=True)
    return rows


def string_figures(repeats):
    rows = []
    extract = movra_frames.extract_frame
    for ids, points in SHAPES:
        names = np.array(string_names(ids), dtype=object)
        for shuffled in (False, True):
            columns = make_columns(ids, points, shuffled)
            columns["id"] = names[columns["id"]]
            polars_frame = pl.DataFrame(columns)
            polars_categorical = polars_frame.with_columns(pl.col("id").cast(pl.Categorical))
            pandas_frame = pd.DataFrame(columns).astype({"id": "str"})
            pandas_categorical = pandas_frame.astype({"id": "category"})
            table = polars_frame.to_arrow()
            timings = {
                "extract_frame (polars str)": lambda: extract(
                    polars_frame, id_column="id", value_column="value"),
                "polars group_by (str)": lambda: polars_group_by(polars_frame),
                "extract_frame (polars cat)": lambda: extract(
                    polars_categorical, id_column="id", value_column="value"),
                "polars group_by (cat)": lambda: polars_group_by(polars_categorical),
                "extract_frame (pandas str)": lambda: extract(
                    pandas_frame, id_column="id", value_column="value"),
                "pandas groupby (str)": lambda: pandas_groupby(pandas_frame),
                "extract_frame (pandas cat)": lambda: extract(
                    pandas_categorical, id_column="id", value_column="value"),
                "pandas groupby (cat)": lambda: pandas_groupby(pandas_categorical),
                "extract_frame (pyarrow str)": lambda: extract(
                    table, id_column="id", value_column="value"),
            }
            best = best_of(timings, repeats)
            shape = (f"str 10^{len(str(ids)) - 1} x {points}, "
                     f"{'shuffled' if shuffled else 'sorted'}")
            rows += [{"workload": shape, "peer": name, "seconds": s} for name, s in best.items()]
            ratio = {
                "polars str": best["polars group_by (str)"] / best["extract_frame (polars str)"],
                "polars cat": best["polars group_by (cat)"] / best["extract_frame (polars cat)"],
                "pandas str": best["pandas groupby (str)"] / best["extract_frame (pandas str)"],
                "pandas cat": best["pandas groupby (cat)"] / best["extract_frame (pandas cat)"],
                "pyarrow vs polars": best["polars group_by (str)"]
                / best["extract_frame (pyarrow str)"],
            }
            print(f"{shape:<28}" + "".join(f"{name} {s:6.3f} s  " for name, s in best.items())
                  + "| peer/movra " + "  ".join(f"{k} {v:5.1f}x" for k, v in ratio.items()),
                  flush=True)
    return rows


WIDE_VALUES = ["a", "b", "c"]


def wide_columns(ids, points, shuffled, strings):
    """A wide frame of ROWS rows: the long frame's id and time, and three value columns."""
    columns = make_columns(ids, points, shuffled)
    rng = np.random.default_rng(1)
    columns = {"id": columns["id"], "time": columns["time"], "a": columns["value"],
               "b": rng.normal(size=ROWS), "c": rng.normal(size=ROWS)}
    if strings:
        columns["id"] = np.array(string_names(ids), dtype=object)[columns["id"]]
    return columns


def polars_group_by_wide(df):
    aggregations = []
    for name in WIDE_VALUES:
        v = pl.col(name)
        aggregations += [
            v.abs().max().alias(f"{name}_absolute_maximum"), v.mean().alias(f"{name}_mean"),
            v.median().alias(f"{name}_median"), v.var(ddof=0).alias(f"{name}_variance"),
            v.std(ddof=0).alias(f"{name}_standard_deviation"), v.len().alias(f"{name}_length"),
            v.max().alias(f"{name}_maximum"), v.min().alias(f"{name}_minimum"),
            (v * v).mean().sqrt().alias(f"{name}_root_mean_square"),
            v.sum().alias(f"{name}_sum_values")]
    return df.group_by("id").agg(aggregations)


def pandas_groupby_wide(df):
    helpers = {}
    for name in WIDE_VALUES:
        helpers[f"{name}_abs"] = df[name].abs()
        helpers[f"{name}_sq"] = df[name] ** 2
    grouped = df.assign(**helpers).groupby("id")
    named = {}
    for name in WIDE_VALUES:
        named.update({
            f"{name}_absolute_maximum": (f"{name}_abs", "max"), f"{name}_mean": (name, "mean"),
            f"{name}_median": (name, "median"), f"{name}_variance": (name, "var"),
            f"{name}_standard_deviation": (name, "std"), f"{name}_length": (name, "size"),
            f"{name}_maximum": (name, "max"), f"{name}_minimum": (name, "min"),
            f"{name}_root_mean_square": (f"{name}_sq", "mean"),
            f"{name}_sum_values": (name, "sum")})
    result = grouped.agg(**named)
    for name in WIDE_VALUES:
        result[f"{name}_root_mean_square"] = np.sqrt(result[f"{name}_root_mean_square"])
    return result


def wide_figures(repeats):
    """Three value columns: extract_frame on the wide frame, against the peers' group-by of
    the ten features of each column and against extract_frame on the melted frame."""
    rows = []
    extract = movra_frames.extract_frame
    for ids, points in SHAPES[:2]:
        for strings in (False, True):
            for shuffled in (False, True):
                columns = wide_columns(ids, points, shuffled, strings)
                polars_frame = pl.DataFrame(columns)
                pandas_frame = pd.DataFrame(columns)
                if strings:
                    pandas_frame = pandas_frame.astype({"id": "str"})
                polars_long = polars_frame.unpivot(index=["id", "time"], on=WIDE_VALUES)
                pandas_long = pandas_frame.melt(id_vars=["id", "time"], value_vars=WIDE_VALUES)
                long = {"id_column": "id", "value_column": "value", "kind_column": "variable"}
                timings = {
                    "wide (polars)": lambda: extract(polars_frame, id_column="id",
                                                     value_column=WIDE_VALUES),
                    "polars group_by": lambda: polars_group_by_wide(polars_frame),
                    "melted (polars)": lambda: extract(polars_long, **long),
                    "unpivot + melted (polars)": lambda: extract(
                        polars_frame.unpivot(index=["id", "time"], on=WIDE_VALUES), **long),
                    "wide (pandas)": lambda: extract(pandas_frame, id_column="id",
                                                     value_column=WIDE_VALUES),
                    "pandas groupby": lambda: pandas_groupby_wide(pandas_frame),
                    "melted (pandas)": lambda: extract(pandas_long, **long),
                    "melt + melted (pandas)": lambda: extract(
                        pandas_frame.melt(id_vars=["id", "time"], value_vars=WIDE_VALUES),
                        **long),
                }
                best = best_of(timings, repeats)
                shape = (f"wide 3, {'str' if strings else 'int'} 10^{len(str(ids)) - 1} x "
                         f"{points}, {'shuffled' if shuffled else 'sorted'}")
                rows += [{"workload": shape, "peer": name, "seconds": s}
                         for name, s in best.items()]
                ratios = {
                    "polars/movra": best["polars group_by"] / best["wide (polars)"],
                    "pandas/movra": best["pandas groupby"] / best["wide (pandas)"],
                    "melted/wide (polars)": best["melted (polars)"] / best["wide (polars)"],
                    "unpivot+melted/wide (polars)":
                        best["unpivot + melted (polars)"] / best["wide (polars)"],
                    "melted/wide (pandas)": best["melted (pandas)"] / best["wide (pandas)"],
                    "melt+melted/wide (pandas)":
                        best["melt + melted (pandas)"] / best["wide (pandas)"],
                }
                print(f"{shape:<34} " + "".join(f"{name} {s:6.3f} s  "
                                                for name, s in best.items())
                      + "| " + "  ".join(f"{k} {v:5.1f}x" for k, v in ratios.items()),
                      flush=True)
    return rows


def buffer_figures(repeats):
    ids, points = SHAPES[-1]
    columns = make_columns(ids, points, shuffled=False)
    polars_frame = pl.DataFrame(columns)
    values = columns["value"]
    offsets = np.arange(0, ids * points + 1, points)
    best = best_of({
        "extract_buffer": lambda: movra_frames.extract_buffer(values, offsets),
        "polars group_by": lambda: polars_group_by(polars_frame),
    }, repeats)
    print(f"grouped buffer, 10^6 x 5: extract_buffer {best['extract_buffer']:.3f} s, polars "
          f"group_by (sorted frame) {best['polars group_by']:.3f} s: "
          f"{best['polars group_by'] / best['extract_buffer']:.1f}x", flush=True)
    return [{"workload": "buffer 10^6 x 5", "peer": name, "seconds": s}
            for name, s in best.items()]


def sort_figures(repeats):
    """extract_frame with a datetime sort column over frames in time order within each id."""
    rows = []
    for ids, points in SHAPES[:2]:
        base = make_columns(ids, points, shuffled=False)
        base["time"] = (np.datetime64("2024-01-01", "ns") +
                        base["time"].astype("timedelta64[s]"))
        reversed_ids = np.arange(ROWS).reshape(ids, points)
        reversed_ids[::100] = reversed_ids[::100, ::-1]  # one id in a hundred in reverse time
        orders = {"by id": np.arange(ROWS), "by id, 1% reversed": reversed_ids.ravel(),
                  "interleaved": np.arange(ROWS).reshape(ids, points).T.ravel(),
                  "shuffled": np.random.default_rng(1).permutation(ROWS)}
        for layout, order in orders.items():
            frame = pl.DataFrame({name: column[order] for name, column in base.items()})
            extract = movra_frames.extract_frame
            best = best_of({
                "without": lambda: extract(frame, id_column="id", value_column="value"),
                "with": lambda: extract(frame, id_column="id", value_column="value",
                                        sort_column="time"),
                "polars": lambda: polars_group_by(frame.sort("id", "time"), maintain_order=True),
            }, repeats)
            shape = f"10^{len(str(ids)) - 1} x {points}, {layout}"
            print(f"sort column, {shape:<32} extract_frame {best['without']:.3f} s, with "
                  f"sort_column {best['with']:.3f} s: {best['with'] / best['without']:.2f}x; "
                  f"polars sort + group_by {best['polars']:.3f} s: "
                  f"{best['polars'] / best['with']:.1f}x movra's", flush=True)
            rows += [{"workload": f"sort column, {shape}", "peer": name, "seconds": seconds}
                     for name, seconds in best.items()]
    return rows


def chunked_frames(columns, chunks):
    """{library: (the frame of one chunk, the frame of `chunks` chunks)} of the same columns."""
    table = pa.table(columns)
    batches = table.to_batches(max_chunksize=-(-table.num_rows // chunks))
    chunked = pa.Table.from_batches(batches)
    assert chunked.column("id").num_chunks == chunks
    polars_chunked = pl.concat([pl.from_arrow(pa.Table.from_batches([b])) for b in batches],
                               rechunk=False)
    assert polars_chunked.n_chunks() == chunks
    return {"pyarrow": (table, chunked), "polars": (pl.from_arrow(table), polars_chunked),
            "pandas": (table.to_pandas(types_mapper=pd.ArrowDtype),
                       chunked.to_pandas(types_mapper=pd.ArrowDtype))}


def chunked_figures(repeats, chunks=50):
    """extract_frame on integer ids of several chunks against one chunk and the peer."""
    rows = []
    ids, points = SHAPES[1]
    extract = movra_frames.extract_frame
    for shuffled in (False, True):
        columns = make_columns(ids, points, shuffled)
        del columns["time"]
        for library, (whole, chunked) in chunked_frames(columns, chunks).items():
            if library == "pandas":
                peer = lambda: pandas_groupby(chunked)  # noqa: E731
            else:
                polars_frame = pl.from_arrow(chunked) if library == "pyarrow" else chunked
                peer = lambda: polars_group_by(polars_frame)  # noqa: E731
            best = best_of({
                "one chunk": lambda: extract(whole, id_column="id", value_column="value"),
                "chunked": lambda: extract(chunked, id_column="id", value_column="value"),
                "peer": peer,
            }, repeats)
            shape = f"10^5 x 50, {'shuffled' if shuffled else 'sorted'}, {library}"
            print(f"{chunks} chunks, {shape:<28} extract_frame {best['chunked']:.3f} s, one chunk "
                  f"{best['one chunk']:.3f} s: {best['chunked'] / best['one chunk']:.2f}x; "
                  f"its group-by {best['peer']:.3f} s: {best['peer'] / best['chunked']:.1f}x "
                  "movra's", flush=True)
            rows += [{"workload": f"{chunks} chunks, {shape}", "peer": name, "seconds": seconds}
                     for name, seconds in best.items()]
    return rows


# Run in a fresh process: its peak resident size is reset once the frame is built.
MEMORY = """
import os, sys
import numpy as np
import pandas as pd
import movra_frames
sys.path.insert(0, {here!r})
from bench_frames import make_columns
frame = pd.DataFrame(make_columns(1_000_000, 5, shuffled=True))
movra_frames.extract_frame(frame.head(1000), id_column="id", value_column="value")  # warm up
def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key))
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # resets the peak resident size to the current one
before = status("VmRSS:")
result = movra_frames.extract_frame(frame, id_column="id", value_column="value")
print(status("VmHWM:") - before, len(result))
"""


# The same for the wide frame of three value columns, and for one of its columns alone.
MEMORY_WIDE = MEMORY.replace(
    "from bench_frames import make_columns", "from bench_frames import wide_columns").replace(
    "make_columns(1_000_000, 5, shuffled=True)",
    "wide_columns(100_000, 50, shuffled=True, strings=False)").replace(
    'value_column="value"', "value_column={value_column!r}")


def memory_figures():
    here = os.path.dirname(os.path.abspath(__file__))

    def peak(code):
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              check=True)
        return tuple(map(int, done.stdout.split()))

    extra, groups = peak(MEMORY.format(here=here))
    budget = ROWS * 8 + groups * 10 * 8 + 16 * ROWS
    print(f"peak extra memory of extract_frame, pandas, 10^6 x 5 shuffled: {extra / 2**20:.0f} "
          f"MiB; value column + result + 16 B a row: {budget / 2**20:.0f} MiB "
          f"({extra / budget:.2f} of it)", flush=True)
    one, _ = peak(MEMORY_WIDE.format(here=here, value_column="a"))
    wide, wide_rows = peak(MEMORY_WIDE.format(here=here, value_column=WIDE_VALUES))
    print(f"peak extra memory of extract_frame, pandas, wide 10^5 x 50 shuffled: three value "
          f"columns {wide / 2**20:.0f} MiB ({wide_rows} rows), one of them alone "
          f"{one / 2**20:.0f} MiB ({wide / one:.2f}x); three melted columns would be "
          f"{3 * ROWS * 8 / 2**20:.0f} MiB of values alone", flush=True)
    return {"extra_bytes": extra, "budget_bytes": budget, "wide_extra_bytes": wide,
            "wide_one_column_extra_bytes": one}


def main():
    print(f"{ROWS} rows; best of {ARGS.repeats}; {ARGS.threads} threads for movra and polars; "
          f"processors: {os.cpu_count()}; load average: "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}", flush=True)
    parts = set(ARGS.only or ["integers", "strings", "wide", "buffer", "sort", "chunked",
                               "memory"])
    rows = []
    if "integers" in parts:
        rows += frame_figures(ARGS.repeats)
    if "strings" in parts:
        rows += string_figures(ARGS.repeats)
    if "wide" in parts:
        rows += wide_figures(ARGS.repeats)
    if "buffer" in parts:
        rows += buffer_figures(ARGS.repeats)
    if "sort" in parts:
        rows += sort_figures(ARGS.repeats)
    if "chunked" in parts:
        rows += chunked_figures(ARGS.repeats)
    memory = memory_figures() if "memory" in parts else None
    if ARGS.json:
        with open(ARGS.json, "w") as f:
            json.dump({"machine": {"cpus": os.cpu_count(), "python": sys.version.split()[0],
                                   "threads": ARGS.threads},
                       "rows": rows, "memory": memory}, f, indent=1)


if __name__ == "__main__":
    main()
