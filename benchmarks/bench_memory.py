"""Peak extra memory of movra_frames.extract_frame on long frames, against its budget.

Frames of 5 x 10^6 rows (`id`, `value` float64) with 10^5 distinct ids (50 rows each), integer
(int64) or string (6 to 24 bytes) ids, rows sorted by id or shuffled, as one chunk or as 50
chunks, from pandas, polars and pyarrow; and the same frames of integer ids with a sort column
(`time`, datetimes in order within each id, or with one id in a hundred in reverse time), called
with `sort_column="time"` (`--only sort`; the "sorted" and "shuffled" orders of the table stand
for those two); and wide frames of integer ids with three value columns (`--only wide`: `v0`,
`v1`, `v2`, float64, each of 50 chunks where the frame is), called with
`value_column=["v0", "v1", "v2"]`, whose budget counts one value column (the columns are grouped
one after another):

  - pyarrow: a Table (50 chunks: the Table's record batches of 10^5 rows);
  - polars: a DataFrame (50 chunks: 50 frames concatenated without rechunking);
  - pandas: NumPy columns, string ids as the pyarrow-backed `str` dtype (50 chunks: the
    pyarrow-backed columns of the 50-chunk Table, `to_pandas(types_mapper=pd.ArrowDtype)`).

Each shape runs in a fresh process: the frame is built, one small call warms up, the kernel's
peak resident counter is reset (/proc/self/clear_refs), and the peak resident size (VmHWM) during
one call, less the resident size before it, is printed beside the budget: the value column + the
result (as its library measures it) + 24 bytes a row, and the call's time (one call, cold: a
rough figure; bench_frames.py times calls properly). Not a test; needs pandas, polars and
pyarrow (the GIL venv: tools/bench_env.sh makes .venv-bench):

    python benchmarks/bench_memory.py [--threads N] [--only int|string|sort|wide ...] [--json PATH]
"""

import argparse
import itertools
import json
import os
import subprocess
import sys

ROWS = 5_000_000
IDS = 100_000
CHUNKS = (1, 50)
BUDGET_PER_ROW = 24

CHILD = r"""
import os, sys
sys.path.insert(0, {here!r})
import bench_memory
extra, result_bytes, seconds = bench_memory.measure({kind!r}, {library!r}, {chunks}, {shuffled})
print(extra, result_bytes, seconds)
"""


def columns(kind, shuffled, seed=0):
    """The frame's columns as NumPy arrays (string ids as an object array of str)."""
    import numpy as np

    rng = np.random.default_rng(seed)
    codes = np.repeat(np.arange(IDS, dtype=np.int64), ROWS // IDS)
    values = rng.normal(size=ROWS)
    if shuffled:
        order = rng.permutation(ROWS)
        codes, values = codes[order], values[order]
    if kind == "int":
        return codes, values
    lengths = rng.integers(6, 25, size=IDS)
    names = np.array(sorted(f"{i:06d}{'abcdefghijklmnopqrstuvwx'[:n - 6]}"
                            for i, n in enumerate(lengths)), dtype=object)
    return names[codes], values


def sort_times(reversed_ids):
    """Datetimes in order within each id of `columns("int", False)`, or with one id in a hundred
    in reverse time."""
    import numpy as np

    times = np.tile(np.arange(ROWS // IDS), IDS).reshape(IDS, -1)
    if reversed_ids:
        times[::100] = times[::100, ::-1]
    return np.datetime64("2024-01-01", "ns") + times.ravel().astype("timedelta64[s]")


def frame(kind, library, chunks, shuffled):
    import pyarrow as pa

    ids, values = columns("string" if kind == "string" else "int",
                          shuffled and kind != "sort")
    id_type = pa.string() if kind == "string" else pa.int64()
    table = pa.table({"id": pa.array(ids, id_type), "value": pa.array(values)})
    if kind == "sort":
        table = table.append_column("time", pa.array(sort_times(shuffled)))
    if kind == "wide":
        table = table.rename_columns(["id", "v0"])
        for j in (1, 2):
            table = table.append_column(f"v{j}", pa.array(values * (j + 1)))
    del ids, values
    if chunks > 1:
        table = pa.Table.from_batches(table.to_batches(max_chunksize=ROWS // chunks))
        assert table.column(1).num_chunks == chunks
    if library == "pyarrow":
        return table
    if library == "polars":
        import polars as pl

        if chunks == 1:
            return pl.from_arrow(table)
        parts = [pl.from_arrow(pa.Table.from_batches([batch])) for batch in table.to_batches()]
        df = pl.concat(parts, rechunk=False)
        assert df.n_chunks() == chunks
        return df
    import pandas as pd

    if chunks == 1:
        df = table.to_pandas()
        if kind == "string":
            df["id"] = df["id"].astype(pd.StringDtype("pyarrow"))
        return df
    return table.to_pandas(types_mapper=pd.ArrowDtype)


def result_size(result, library):
    if library == "polars":
        return int(result.estimated_size())
    if library == "pandas":
        return int(result.memory_usage(deep=True).sum())
    return int(result.nbytes)


def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key))


def measure(kind, library, chunks, shuffled):
    """(peak extra bytes of one extract_frame call, the bytes of its result, its time in
    seconds) in this process."""
    import gc
    import time

    import movra_frames

    df = frame(kind, library, chunks, shuffled)
    small = df.slice(0, 1000) if library != "pandas" else df.head(1000)
    sort = {"sort_column": "time"} if kind == "sort" else {}
    value_column = ["v0", "v1", "v2"] if kind == "wide" else "value"
    movra_frames.extract_frame(small, id_column="id", value_column=value_column,
                               **sort)  # warm up
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the peak resident size to the current one
    before = status("VmRSS:")
    start = time.perf_counter()
    result = movra_frames.extract_frame(df, id_column="id", value_column=value_column, **sort)
    seconds = time.perf_counter() - start
    extra = status("VmHWM:") - before
    assert len(result) == IDS * (3 if kind == "wide" else 1)
    return extra, result_size(result, library), seconds


def parse():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=9)
    parser.add_argument("--only", action="append", choices=["int", "string", "sort", "wide"],
                        help="only these id kinds (repeatable; sort: integer ids with a sort "
                        "column); all by default")
    parser.add_argument("--json", help="also write the figures to this file")
    return parser.parse_args()


def main():
    args = parse()
    env = dict(os.environ, MOVRA_NUM_THREADS=str(args.threads),
               POLARS_MAX_THREADS=str(args.threads))
    here = os.path.dirname(os.path.abspath(__file__))
    print(f"{ROWS} rows, {IDS} ids; {args.threads} threads; processors: {os.cpu_count()}; "
          f"load average: {' '.join(f'{x:.1f}' for x in os.getloadavg())}", flush=True)
    print(f"{'ids':7} {'input':8} {'chunks':>6} {'order':9} {'extra MiB':>9} {'budget MiB':>10} "
          f"{'ratio':>6} {'B/row over value+result':>24} {'call s':>7}", flush=True)
    figures = []
    kinds = args.only or ["int", "string", "sort", "wide"]
    for kind, library, chunks, shuffled in itertools.product(
            kinds, ["pandas", "polars", "pyarrow"], CHUNKS, [False, True]):
        code = CHILD.format(here=here, kind=kind, library=library, chunks=chunks,
                            shuffled=shuffled)
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              env=env)
        if done.returncode != 0:
            print(f"{kind:7} {library:8} {chunks:6} failed: {done.stderr.strip()[-300:]}")
            continue
        extra, result_bytes, seconds = done.stdout.split()
        extra, result_bytes, seconds = int(extra), int(result_bytes), float(seconds)
        budget = ROWS * 8 + result_bytes + BUDGET_PER_ROW * ROWS
        over = (extra - ROWS * 8 - result_bytes) / ROWS
        order = "shuffled" if shuffled else "sorted"
        if kind == "sort":
            order = "1% rev." if shuffled else "in order"
        print(f"{kind:7} {library:8} {chunks:6} {order:9} {extra / 2**20:9.0f} "
              f"{budget / 2**20:10.0f} {extra / budget:6.2f} {over:24.1f} {seconds:7.3f}",
              flush=True)
        figures.append({"ids": kind, "input": library, "chunks": chunks, "order": order,
                        "extra_bytes": extra, "budget_bytes": budget, "seconds": seconds})
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=1)


if __name__ == "__main__":
    main()
