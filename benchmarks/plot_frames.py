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

import argparse
import json
import sys

# Bar order within a group; the movra_frames entries first.
PEERS = ["extract_frame (polars)", "extract_frame (pandas)", "extract_buffer", "polars group_by",
         "pandas groupby"]
OURS = ("extract_frame (polars)", "extract_frame (pandas)", "extract_buffer")


def bars(rows):
    """{workload: {peer: seconds}} in first-seen workload order."""
    table = {}
    for row in rows:
        if row["peer"] in PEERS:
            group = table.setdefault(row["workload"], {})
            group[row["peer"]] = min(group.get(row["peer"], float("inf")), float(row["seconds"]))
    return table


def baseline(group):
    """The fastest movra_frames time of a group, or None."""
    ours = [group[name] for name in OURS if name in group]
    return min(ours) if ours else None


def plot(results, output):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    table = bars(results["rows"])
    if not table:
        raise SystemExit("no rows to plot")
    labels = [peer for peer in PEERS if any(peer in group for group in table.values())]
    width = 0.8 / len(labels)
    colours = plt.get_cmap("tab10")
    figure, axes = plt.subplots(figsize=(max(6.0, 1.9 * len(table) + 2), 4.8), layout="constrained")
    for i, label in enumerate(labels):
        xs, heights, notes = [], [], []
        for x, group in enumerate(table.values()):
            if label in group:
                xs.append(x - 0.4 + width * (i + 0.5))
                heights.append(group[label])
                base = baseline(group)
                notes.append("" if base is None else f"{group[label] / base:.3g}x")
        drawn = axes.bar(xs, heights, width, label=label, color=colours(i % 10))
        axes.bar_label(drawn, notes, fontsize=7, padding=2, rotation=90)
    axes.set_yscale("log")
    axes.set_ylabel("seconds per call (log scale; labels: time / movra_frames')")
    axes.set_xticks(range(len(table)), [name.replace(", ", ",\n") for name in table], fontsize=8)
    machine = results.get("machine", {})
    axes.set_title("Long frames of 5 x 10^6 rows, ten features per id: movra_frames and the "
                   "group-by of polars and pandas\n"
                   f"{machine.get('cpus', '?')} processors, {machine.get('python', '?')}; "
                   f"{machine.get('threads', '?')} threads for movra and polars",
                   fontsize=10)
    axes.legend(fontsize=8, ncols=3, loc="upper left")
    axes.margins(y=0.3)
    figure.savefig(output, dpi=120)
    plt.close(figure)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("results", help="JSON written by bench_frames.py --json")
    parser.add_argument("-o", "--output", default="bench_frames.png", help="PNG to write")
    args = parser.parse_args(argv)
    with open(args.results, encoding="utf-8") as file:
        results = json.load(file)
    plot(results, args.output)
    print(f"wrote {args.output}")


if __name__ == "__main__":
    main(sys.argv[1:])
