"""Whole batches through movra.extract_features against peers that compute or build the same.

For each workload (items x series per item x points per series) it prints, in one run:
  movra          movra.extract_features(batch)
  comprehension  [{k: {n: 1.5 for n in NAMES} for k in item} for item in batch]: the shape of the
                 result with shared keys and one float, a lower bound for anything that returns
                 these Python objects
  numpy          a Python loop calling the NumPy function for each feature of each series; where the
                 whole loop would take minutes it is timed on the first items and scaled up (the
                 output says so)
  pandas         groupby(key).agg(...) of the ten features over a prebuilt long frame (one row per
                 point; |x| and x*x are prebuilt columns; var and std with pandas' default ddof,
                 which costs the same); when pandas is importable
  polars         group_by(key).agg(...) of the ten features over a prebuilt long frame; when polars
                 is importable
at the pool's default size and at 1 and 2 threads. The pool is sized once per process, so each
thread count runs in a child process (MOVRA_NUM_THREADS and, for polars, POLARS_MAX_THREADS set).

Then, for the short-series workloads, the peak extra memory of one call of movra and of the
comprehension at one thread: each in a fresh process that builds the batch, makes one warm-up
call with a tiny batch, resets the kernel's peak resident set (/proc/self/clear_refs), makes the
call and keeps its result, and reports the peak resident set (VmHWM) less the resident set just
before the call (VmRSS). The comprehension shares its key strs and its one float; movra returns a
new str for every key and a new float for every value, so a third figure, "copy", is the same
measurement for a Python copy of movra's result made of new strs and floats (movra's result is
built before the figure starts): the size of movra's result objects alone.
The cyclic garbage collector is off for every peer. Timings are the best of several runs,
interleaved peer by peer, so ratios are measured side by side. Not a test: the figures depend on
the machine.

    make bench-batch                                   (in .venv-bench, with pandas and polars)
    python benchmarks/bench_batch.py [--json PATH] [--quick] [--only LABEL ...]
"""

import argparse
import gc
import json
import os
import platform
import subprocess
import sys
import time

import numpy as np

NAMES = (
    "absolute_maximum", "mean", "median", "variance", "standard_deviation",
    "length", "maximum", "minimum", "root_mean_square", "sum_values",
)

# (label, items, series per item, points per series)
WORKLOADS = [
    ("50,000x5x1", 50_000, 5, 1),
    ("20,000x5x64", 20_000, 5, 64),
    ("2,000x10x1,000", 2_000, 10, 1_000),
    ("16x1x10^6", 16, 1, 1_000_000),
    ("1x1x10^8", 1, 1, 100_000_000),
]
# Frames of this many rows or more are not built for pandas (about 30 bytes a row); polars builds
# them.
PANDAS_MAX_ROWS = 25_000_000
THREAD_SETTINGS = ["default", "1", "2"]
# The workloads whose peak memory is measured, and the peers measured.
MEMORY_WORKLOADS = ["50,000x5x1", "20,000x5x64"]
MEMORY_PEERS = ["movra", "comprehension", "copy"]
# The NumPy loop is timed on a prefix of the batch when the whole would take longer than this.
NUMPY_BUDGET_SECONDS = 1.0


def make_batch(items, series_per_item, length, seed=0):
    rng = np.random.default_rng(seed)
    return [{f"s{s}": rng.normal(size=length) for s in range(series_per_item)} for _ in range(items)]


def comprehension(batch):
    return [{k: {n: 1.5 for n in NAMES} for k in item} for item in batch]


def numpy_features(x):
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


def numpy_loop(batch):
    return [{name: numpy_features(x) for name, x in item.items()} for item in batch]


def long_keys_and_values(batch):
    """One row per point: the series' running number as the group key, and the point."""
    values = np.concatenate([x for item in batch for x in item.values()])
    lengths = [len(x) for item in batch for x in item.values()]
    keys = np.repeat(np.arange(len(lengths), dtype=np.int64), lengths)
    return keys, values


def pandas_peer(batch):
    try:
        import pandas as pd
    except ImportError:
        return None, "not importable"
    keys, values = long_keys_and_values(batch)
    frame = pd.DataFrame({"key": keys, "x": values, "ax": np.abs(values), "x2": values * values})

    def run():
        out = frame.groupby("key", sort=False).agg(
            absolute_maximum=("ax", "max"), mean=("x", "mean"), median=("x", "median"),
            variance=("x", "var"), standard_deviation=("x", "std"), length=("x", "size"),
            maximum=("x", "max"), minimum=("x", "min"), mean_square=("x2", "mean"),
            sum_values=("x", "sum"))
        out["root_mean_square"] = np.sqrt(out["mean_square"])
        return out

    return run, None


def polars_peer(batch):
    try:
        import polars as pl
    except ImportError:
        return None, "not importable"
    keys, values = long_keys_and_values(batch)
    frame = pl.DataFrame({"key": keys, "x": values})
    x = pl.col("x")

    def run():
        return frame.group_by("key").agg(
            x.abs().max().alias("absolute_maximum"), x.mean().alias("mean"),
            x.median().alias("median"), x.var(ddof=0).alias("variance"),
            x.std(ddof=0).alias("standard_deviation"), x.len().alias("length"),
            x.max().alias("maximum"), x.min().alias("minimum"),
            (x * x).mean().sqrt().alias("root_mean_square"), x.sum().alias("sum_values"))

    return run, None


def timed(fn):
    start = time.perf_counter()
    result = fn()
    seconds = time.perf_counter() - start
    del result  # releasing the result is not part of the time
    return seconds


def numpy_peer(batch):
    """The loop over the whole batch, or over a prefix scaled to the whole, and a note."""
    take = 1
    while True:
        prefix = batch[:take]
        seconds = timed(lambda: numpy_loop(prefix))
        if take == len(batch):
            return seconds, None
        if seconds * len(batch) / take <= NUMPY_BUDGET_SECONDS:
            return timed(lambda: numpy_loop(batch)), None
        if seconds >= 0.2:
            return (seconds * len(batch) / take,
                    f"numpy timed on {take:,} of {len(batch):,} items and scaled")
        take = min(len(batch), take * 4)


def wanted(label, only):
    return not only or label in only


def status_kib(field):
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise SystemExit(f"/proc/self/status has no {field}")


def new_str(text):
    """A new str with the text of `text` (not the same object; one-character strs are shared)."""
    return text.encode().decode()


def copy_of(result):
    """movra's result rebuilt from new strs and new floats, the objects movra itself makes."""
    return [{new_str(k): {new_str(n): v * 1.0 for n, v in f.items()} for k, f in item.items()}
            for item in result]


def memory_child(peer, label):
    """Peak extra resident memory of one call of `peer` on workload `label`, in bytes."""
    import movra

    gc.disable()
    _, items, per_item, length = next(w for w in WORKLOADS if w[0] == label)
    batch = make_batch(items, per_item, length)
    movra.extract_features([{"warm-up": np.zeros(2)}, {}])  # starts the pool outside the figure
    comprehension([{"warm-up": None}])
    original = movra.extract_features(batch) if peer == "copy" else None
    run = {"movra": lambda: movra.extract_features(batch),
           "comprehension": lambda: comprehension(batch),
           "copy": lambda: copy_of(original)}[peer]
    with open("/proc/self/clear_refs", "w", encoding="ascii") as clear:
        clear.write("5")  # the peak resident set starts again from the current one
    before = status_kib("VmRSS")
    result = run()
    peak = status_kib("VmHWM")
    del result
    return (peak - before) * 1024


def memory_figures(only):
    """{(label, peer): bytes}, each measured in a fresh one-thread process."""
    env = dict(os.environ, MOVRA_NUM_THREADS="1")
    figures = {}
    for label in MEMORY_WORKLOADS:
        if not wanted(label, only):
            continue
        for peer in MEMORY_PEERS:
            argv = [sys.executable, "-W", "ignore::RuntimeWarning", os.path.abspath(__file__),
                    "--memory-child", peer, label]
            done = subprocess.run(argv, env=env, capture_output=True, text=True, check=False)
            if done.returncode != 0:
                sys.stderr.write(done.stderr)
                raise SystemExit(f"the memory child for {peer} on {label} failed")
            figures[(label, peer)] = int(done.stdout)
    return figures


def print_memory(figures):
    if not figures:
        return
    print("peak extra resident memory of one call, threads=1, each in a fresh process:")
    for label in MEMORY_WORKLOADS:
        if (label, "movra") not in figures:
            continue
        ours, theirs = figures[(label, "movra")], figures[(label, "comprehension")]
        copy = figures[(label, "copy")]
        print(f"{label:<16} movra {ours / 1e6:8.1f} MB  comprehension {theirs / 1e6:8.1f} MB"
              f"  copy {copy / 1e6:8.1f} MB  movra/compr {ours / theirs:5.2f}x"
              f"  movra/copy {ours / copy:5.2f}x")


def run_child(threads, quick, only):
    """Times every workload in this process (whose pool has the size asked for)."""
    import movra

    gc.disable()
    movra.extract_features([{"warm-up": np.zeros(2)}, {}])  # the first call starts the pool
    rows = []
    notes = []
    for label, items, per_item, length in WORKLOADS:
        if quick and items * per_item * length > 20_000_000:
            continue
        if not wanted(label, only):
            continue
        batch = make_batch(items, per_item, length)
        huge = items * per_item * length >= 50_000_000
        repeats = 1 if huge else (3 if quick else 5)

        peers = {"movra": lambda: movra.extract_features(batch),
                 "comprehension": lambda: comprehension(batch)}
        frames = {"pandas": pandas_peer, "polars": polars_peer}
        for name, make in frames.items():
            if name == "pandas" and items * per_item * length >= PANDAS_MAX_ROWS:
                notes.append(f"{label}: pandas skipped (a frame of {items * per_item * length:,}"
                             " rows is not built)")
                continue
            if huge and threads != "default":
                continue
            run, why = make(batch)
            if run is None:
                if label == WORKLOADS[0][0]:
                    notes.append(f"{name} skipped: {why}")
                continue
            peers[name] = run

        best = {name: float("inf") for name in peers}
        for _ in range(repeats):
            for name, fn in peers.items():
                best[name] = min(best[name], timed(fn))
        if threads == "default" or not huge:
            seconds, note = numpy_peer(batch)
            best["numpy"] = seconds
            if note:
                notes.append(f"{label}: {note}")
        for name, seconds in best.items():
            rows.append({"workload": label, "threads": threads, "peer": name, "seconds": seconds})
        del peers, frames, batch
    return {"rows": rows, "notes": notes, "module": movra.__file__}


def spawn(threads, quick, only):
    env = dict(os.environ)
    env.pop("MOVRA_NUM_THREADS", None)
    env.pop("POLARS_MAX_THREADS", None)
    if threads != "default":
        env["MOVRA_NUM_THREADS"] = threads
        env["POLARS_MAX_THREADS"] = threads
    argv = [sys.executable, "-W", "ignore::RuntimeWarning", os.path.abspath(__file__),
            "--child", threads] + (["--quick"] if quick else [])
    for label in only:
        argv += ["--only", label]
    done = subprocess.run(argv, env=env, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        raise SystemExit(f"the child for threads={threads} failed ({done.returncode})")
    return json.loads(done.stdout)


def print_table(rows, notes):
    peers = ["movra", "comprehension", "numpy", "pandas", "polars"]
    seconds = {(r["workload"], r["threads"], r["peer"]): r["seconds"] for r in rows}
    header = (f"{'workload':<16}{'threads':>8}" + "".join(f"{p:>14}" for p in peers)
              + f"{'movra/compr':>13}{'us/series':>11}")
    print(header)
    for label, items, per_item, _ in WORKLOADS:
        for threads in THREAD_SETTINGS:
            if (label, threads, "movra") not in seconds:
                continue
            cells = []
            for p in peers:
                s = seconds.get((label, threads, p))
                cells.append(f"{s:>13.4f}s" if s is not None else f"{'-':>14}")
            ours = seconds[(label, threads, "movra")]
            ratio = ours / seconds[(label, threads, "comprehension")]
            per_series = ours / (items * per_item) * 1e6
            print(f"{label:<16}{threads:>8}" + "".join(cells) + f"{ratio:>12.4g}x"
                  + f"{per_series:>11.4g}")
    for note in notes:
        print(f"note: {note}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", metavar="PATH", help="also write the figures as JSON to PATH")
    parser.add_argument("--quick", action="store_true",
                        help="fewer repeats, and no workload above 2*10^7 points")
    parser.add_argument("--only", metavar="LABEL", action="append", default=[],
                        help="run only this workload (repeatable), e.g. --only 20,000x5x64")
    parser.add_argument("--threads", metavar="SETTING", action="append", default=[],
                        help="run only this thread setting (repeatable): default, 1 or 2")
    parser.add_argument("--child", metavar="THREADS", help=argparse.SUPPRESS)
    parser.add_argument("--memory-child", nargs=2, metavar=("PEER", "LABEL"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        json.dump(run_child(args.child, args.quick, args.only), sys.stdout)
        return
    if args.memory_child:
        print(memory_child(*args.memory_child))
        return

    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    python = f"{platform.python_implementation()} {platform.python_version()}"
    if not getattr(sys, "_is_gil_enabled", lambda: True)():
        python += " (free-threaded)"
    print(f"processors: {cpus}; {python}; collector off; best of several, interleaved")
    rows, notes = [], []
    for threads in args.threads or THREAD_SETTINGS:
        child = spawn(threads, args.quick, args.only)
        rows += child["rows"]
        notes += [n for n in child["notes"] if n not in notes]
    print(f"movra from {child['module']}")
    print_table(rows, notes)
    memory = memory_figures(args.only)
    print_memory(memory)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as out:
            json.dump({"machine": {"cpus": cpus, "python": python}, "rows": rows,
                       "memory": [{"workload": w, "peer": p, "bytes": b}
                                  for (w, p), b in memory.items()]}, out, indent=1)


if __name__ == "__main__":
    main()
