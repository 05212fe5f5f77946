"""Bar chart of the batch benchmark: movra against its peers, per workload.

Reads the JSON that `benchmarks/bench_batch.py --json PATH` writes,

    {"machine": {"cpus": int, "python": str},
     "rows": [{"workload": str, "threads": str, "peer": str, "seconds": float}, ...]}

and writes a PNG: one group of bars per workload, one bar per peer that computes the features
(movra, the NumPy loop, pandas, polars; the comprehension only builds the result's shape and is
left out), each at its fastest thread setting, the time on a logarithmic axis, each bar labelled
with its time over movra's in that workload. Needs matplotlib,
which only the benchmark environment has (.venv-bench, tools/bench_env.sh):

    .venv-bench/bin/python benchmarks/plot_batch.py build/bench_batch.json -o bench_batch.png
"""

import argparse
import json
import sys

PEERS = ["movra", "numpy", "pandas", "polars"]  # bar order within a group


def bars(rows):
    """{workload: {peer: seconds}} in first-seen workload order, each peer's fastest row."""
    table = {}
    for row in rows:
        if row["peer"] not in PEERS:
            continue
        group = table.setdefault(row["workload"], {})
        group[row["peer"]] = min(group.get(row["peer"], float("inf")), float(row["seconds"]))
    return table


def baseline(group):
    """movra's time in a workload, or None."""
    return group.get("movra")


def ratio_label(ratio):
    """A bar's ratio as the tables print it: three digits, whole numbers from 1000 on (never
    1.54e+03x)."""
    return f"{ratio:.0f}x" if ratio >= 1000 else f"{ratio:.3g}x"


def draw(table, peers, baseline, output, title, ylabel, ticks=None, group_width=1.9):
    """Writes the PNG: one group of bars per key of `table` ({group: {peer: seconds}}), one bar
    per peer in the order of `peers`, labelled with its time over `baseline(group)`; each group
    `group_width` inches wide."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    if not table:
        raise SystemExit("no rows to plot")
    labels = [peer for peer in peers if any(peer in group for group in table.values())]
    width = 0.8 / len(labels)
    colours = plt.get_cmap("tab10")
    figure, axes = plt.subplots(figsize=(max(6.0, group_width * len(table) + 2), 4.8),
                                layout="constrained")
    for i, label in enumerate(labels):
        xs, heights, notes = [], [], []
        for x, group in enumerate(table.values()):
            if label in group:
                xs.append(x - 0.4 + width * (i + 0.5))
                heights.append(group[label])
                base = baseline(group)
                notes.append("" if base is None else ratio_label(group[label] / base))
        drawn = axes.bar(xs, heights, width, label=label, color=colours(i % 10))
        axes.bar_label(drawn, notes, fontsize=7, padding=2, rotation=90)
    axes.set_yscale("log")
    axes.set_ylabel(ylabel)
    axes.set_xticks(range(len(table)), ticks or list(table), fontsize=8)
    axes.set_title(title, fontsize=10)
    axes.legend(fontsize=8, ncols=min(len(labels), 4), loc="upper left")
    axes.margins(y=0.25)
    figure.savefig(output, dpi=120)
    plt.close(figure)


def plot(results, output):
    machine = results.get("machine", {})
    draw(bars(results["rows"]), PEERS, baseline, output,
         f"One batch, ten features per series: movra and its peers\n"
         f"{machine.get('cpus', '?')} processors, {machine.get('python', '?')}; "
         "each at its fastest thread setting",
         "seconds per batch (log scale; labels: time / movra's)")


def command(argv, description, plot_results, writer, default_output):
    """Reads the JSON named on the command line and writes the chart that `plot_results` draws."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("results", help=f"JSON written by {writer} --json")
    parser.add_argument("-o", "--output", default=default_output, help="PNG to write")
    args = parser.parse_args(argv)
    with open(args.results, encoding="utf-8") as file:
        results = json.load(file)
    plot_results(results, args.output)
    print(f"wrote {args.output}")


def main(argv=None):
    command(argv, __doc__.splitlines()[0], plot, "bench_batch.py", "bench_batch.png")


if __name__ == "__main__":
    main(sys.argv[1:])
