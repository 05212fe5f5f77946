"""Bar chart of the windows benchmark: movra_frames.extract_windows against the window forms of
polars and pandas.

Reads the JSON that `benchmarks/bench_windows.py --json PATH` writes,

    {"machine": {"cpus": int, "python": str, "threads": int},
     "rows": [{"workload": str, "peer": str, "seconds": float}, ...], "memory": {...}}

and writes a PNG drawn as benchmarks/plot_batch.py draws the batch chart: one group of bars per
frame shape and form of window, one bar per entry, the time on a logarithmic axis, each bar
labelled with its time over extract_windows'. Needs matplotlib, which only the benchmark
environment has (.venv-bench, tools/bench_env.sh):

    .venv-bench/bin/python benchmarks/plot_windows.py build/bench_windows.json -o bench_windows.png
"""

import sys

from plot_batch import command, draw
from plot_frames import bars

# Bar order within a group, extract_windows first.
PEERS = ["movra", "polars rolling", "polars group_by_dynamic", "polars kernels",
         "pandas rolling"]


def plot(results, output):
    table = bars(results["rows"], PEERS)
    machine = results.get("machine", {})
    draw(table, PEERS, lambda group: group.get("movra"), output,
         "Windows over long frames of 5 x 10^6 rows, ten features per window: "
         "movra_frames.extract_windows (movra) and the window forms of polars and pandas\n"
         f"{machine.get('cpus', '?')} processors, {machine.get('python', '?')}; "
         f"{machine.get('threads', '?')} threads for movra and polars",
         "seconds per call (log scale; labels: time / extract_windows')",
         ticks=[name.replace(", ", ",\n").replace(" ending at", "\nending at")
                for name in table], group_width=1.0)


def main(argv=None):
    command(argv, __doc__.splitlines()[0], plot, "bench_windows.py", "bench_windows.png")


if __name__ == "__main__":
    main(sys.argv[1:])
