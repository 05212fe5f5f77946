"""The features of a very large batch on a Dask cluster of worker processes.

movra_frames.extract_buffer spreads one call over the threads of one process, with the
interpreter free and no Python object per series, but the batch must fit in that process. This
recipe spreads a batch over several processes instead (here a LocalCluster; a cluster of several
machines works the same way):

- the series travel as one flat float64 buffer per partition plus the offsets of its series, so
  a partition is two NumPy arrays (sent as raw buffers, no pickling of Python floats);
- each worker sets MOVRA_NUM_THREADS before its first call, so workers x threads fit the machine;
- each task returns a float64 array (series, 10), the features in the order of
  movra_frames.FEATURES (movra_frames.extract_buffer), and the client stacks them;
- a series without a median (an empty one, or a NaN among several values) raises ValueError
  naming the series (its index and bounds in its partition); it pickles, so the failing
  partition's future fails with it and the client sees it.

    python examples/dask_cluster.py [--series N] [--mean-length N] [--workers N]

prints the time of one in-process call against the cluster on the same batch and checks that
both give the same numbers bit for bit. Needs dask[distributed].
"""

import argparse
import os
import time

import numpy as np

from movra_frames import FEATURES, extract_buffer


def worker_layout(workers=None, cpus=None):
    """(workers, threads per worker) so that workers x threads is at most the processors."""
    cpus = cpus or len(os.sched_getaffinity(0))
    # Several processes of a few threads each: every partition's buffer is sent to one of them,
    # and their pools together should not outnumber the processors.
    workers = max(1, min(workers or cpus // 2, cpus))
    return workers, max(1, cpus // workers)


def start_cluster(workers, threads):
    """A LocalCluster of `workers` processes, each one Dask thread and `threads` movra threads."""
    from distributed import LocalCluster

    return LocalCluster(
        n_workers=workers,
        threads_per_worker=1,  # one movra call at a time per process; movra has its own threads
        processes=True,
        env={"MOVRA_NUM_THREADS": str(threads)},  # set before the worker process starts
        dashboard_address=":0",  # any free port: other clusters may run on this machine
    )


def features_of_partition(values, offsets):
    """Features of the series values[offsets[i]:offsets[i + 1]], as a (series, 10) array."""
    # A NaN among a series' values fails its partition, as it would fail one call.
    return extract_buffer(values, offsets, skipna=False)


def partitions(offsets, count):
    """[(first, stop)] ranges of series, at most `count`, of about equally many values each."""
    series = len(offsets) - 1
    cuts = np.searchsorted(offsets, np.linspace(0, offsets[-1], count + 1)).clip(0, series)
    cuts[0], cuts[-1] = 0, series
    return [(int(a), int(b)) for a, b in zip(cuts[:-1], cuts[1:]) if b > a]


def scatter_partitions(client, values, offsets, count):
    """Sends each partition to the cluster once; returns [(first series, futures of buffers)]."""
    parts = []
    for a, b in partitions(offsets, count):
        buffer = values[offsets[a]:offsets[b]]
        local = offsets[a:b + 1] - offsets[a]
        parts.append((a, client.scatter([buffer, local])))
    return parts


def extract_on_cluster(client, parts):
    """The (series, 10) features of scattered partitions; a failing partition raises its error."""
    futures = [client.submit(features_of_partition, *data, pure=False) for _, data in parts]
    return np.concatenate(client.gather(futures)) if futures else np.empty((0, len(FEATURES)))


def make_batch(series, mean_length, seed=0):
    """A flat buffer of `series` random series of lengths 1 .. 2 x mean_length, and offsets."""
    rng = np.random.default_rng(seed)
    lengths = rng.integers(1, 2 * mean_length, size=series)
    offsets = np.zeros(series + 1, dtype=np.int64)
    np.cumsum(lengths, out=offsets[1:])
    return rng.normal(size=int(offsets[-1])), offsets


def main():
    from distributed import Client

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--series", type=int, default=1_000_000)
    parser.add_argument("--mean-length", type=int, default=50)
    parser.add_argument("--workers", type=int, default=None)
    parser.add_argument("--partitions-per-worker", type=int, default=4)
    args = parser.parse_args()

    values, offsets = make_batch(args.series, args.mean_length)
    workers, threads = worker_layout(args.workers)
    print(f"{args.series} series, {values.size} values ({values.nbytes / 2**20:.0f} MiB); "
          f"{len(os.sched_getaffinity(0))} processors")

    start = time.perf_counter()
    alone = features_of_partition(values, offsets)
    one_process = time.perf_counter() - start
    setting = os.environ.get("MOVRA_NUM_THREADS", "default")
    print(f"one process, one call (pool size setting: {setting}): {one_process:8.2f} s")

    with start_cluster(workers, threads) as cluster, Client(cluster) as client:
        count = workers * args.partitions_per_worker
        extract_on_cluster(client, scatter_partitions(client, *make_batch(count, 10), count))
        start = time.perf_counter()
        parts = scatter_partitions(client, values, offsets, count)
        sent = time.perf_counter() - start
        table = extract_on_cluster(client, parts)
        total = time.perf_counter() - start
    print(f"cluster, {workers} workers x {threads} movra threads, {count} partitions: "
          f"{total:8.2f} s (sending the data {sent:.2f} s, features and results "
          f"{total - sent:.2f} s)")
    print(f"one process / cluster: {one_process / total:.2f} "
          f"(with the data already on the workers: {one_process / (total - sent):.2f})")
    same = np.array_equal(alone.view(np.uint64), table.view(np.uint64))
    print("results equal bit for bit:", same)
    if not same:
        raise SystemExit(1)


if __name__ == "__main__":
    main()
