"""Bar chart of the frames benchmark: movra_frames against the group-by of polars and pandas.

Reads the JSON that `benchmarks/bench_frames.py --json PATH` writes,

    {"machine": {"cpus": int, "python": str, "threads": int},
     "rows": [{"workload": str, "peer": str, "seconds": float}, ...], "memory": {...}}

and writes a PNG drawn as benchmarks/plot_batch.py draws the batch chart: one group of bars per
frame shape (and one for the grouped buffer), one bar per entry, the time on a logarithmic axis,
each bar labelled with its time over the fastest movra_frames entry of its group. Needs
matplotlib, which only the benchmark environment has (.venv-bench, tools/bench_env.sh):

    .venv-bench/bin/python benchmarks/plot_frames.py build/bench_frames.json -o bench_frames.png
"""

import sys

from plot_batch import command, draw

# Bar order within a group; the movra_frames entries first.
PEERS = ["extract_frame (polars)", "extract_frame (pandas)", "extract_buffer", "polars group_by",
         "pandas groupby"]
OURS = ("extract_frame (polars)", "extract_frame (pandas)", "extract_buffer")


def bars(rows, peers=PEERS):
    """{workload: {peer: seconds}} in first-seen workload order, for the peers given."""
    table = {}
    for row in rows:
        if row["peer"] in peers:
            group = table.setdefault(row["workload"], {})
            group[row["peer"]] = min(group.get(row["peer"], float("inf")), float(row["seconds"]))
    return table


def baseline(group):
    """The fastest movra_frames time of a group, or None."""
    ours = [group[name] for name in OURS if name in group]
    return min(ours) if ours else None


def plot(results, output):
    table = bars(results["rows"])
    machine = results.get("machine", {})
    draw(table, PEERS, baseline, output,
         "Long frames of 5 x 10^6 rows, ten features per id: movra_frames and the group-by of "
         "polars and pandas\n"
         f"{machine.get('cpus', '?')} processors, {machine.get('python', '?')}; "
         f"{machine.get('threads', '?')} threads for movra and polars",
         "seconds per call (log scale; labels: time / movra_frames')",
         ticks=[name.replace(", ", ",\n") for name in table])


def main(argv=None):
    command(argv, __doc__.splitlines()[0], plot, "bench_frames.py", "bench_frames.png")


if __name__ == "__main__":
    main(sys.argv[1:])
