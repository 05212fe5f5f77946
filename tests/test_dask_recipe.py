"""The Dask recipe in examples/dask_cluster.py on a two-worker LocalCluster.

Needs dask[distributed], which the GIL venvs of `make matrix` install; skipped elsewhere.
"""

import os
import pathlib
import sys

import numpy as np
import pytest

import movra

distributed = pytest.importorskip(
    "distributed", reason="dask[distributed] is not installed for this interpreter; "
    "the GIL venvs of `make matrix` install it and run these tests")

# The worker processes are spawned with this interpreter's sys.path, so they import the recipe
# from the same place to run its tasks.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import dask_cluster  # noqa: E402

WORKERS, THREADS = 2, 2
HANG_GUARD = 30  # seconds; a failing partition resolves long before, a hung one never does


@pytest.fixture(scope="module")
def client():
    with dask_cluster.start_cluster(WORKERS, THREADS) as cluster:
        with distributed.Client(cluster) as client:
            client.wait_for_workers(WORKERS, timeout=HANG_GUARD)
            yield client


def batch(seed=0, series=3000):
    values, offsets = dask_cluster.make_batch(series, 20, seed)
    rng = np.random.default_rng(seed)
    values[rng.integers(0, values.size, size=20)] = -0.0
    values[rng.integers(0, values.size, size=3)] = -np.inf
    values *= 10.0 ** rng.integers(-5, 6, size=values.size)
    return values, offsets


def test_workers_get_their_thread_count(client):
    settings = client.run(lambda: os.environ.get("MOVRA_NUM_THREADS"))
    assert sorted(settings.values()) == [str(THREADS)] * WORKERS


@pytest.mark.parametrize("count", [1, 7])
def test_cluster_equals_one_in_process_call(client, count):
    values, offsets = batch()
    alone = dask_cluster.features_of_partition(values, offsets)
    parts = dask_cluster.scatter_partitions(client, values, offsets, count)
    table = dask_cluster.extract_on_cluster(client, parts)
    assert table.shape == (len(offsets) - 1, 10) and table.dtype == np.float64
    assert np.array_equal(alone.view(np.uint64), table.view(np.uint64))
    # In the documented order: the columns are the features of the first series by name.
    first = movra.extract_features([{"s": values[offsets[0]:offsets[1]]}])[0]["s"]
    expected = np.array([first[name] for name in dask_cluster.FEATURES])
    assert np.array_equal(table[0].view(np.uint64), expected.view(np.uint64))


@pytest.mark.parametrize(
    "spoil, problem",
    [(lambda values, offsets: values.__setitem__(offsets[1234] + 1, np.nan),
      "it holds a NaN among its {n} values (skipna=True leaves missing values out)"),
     (lambda values, offsets: offsets.__setitem__(1235, offsets[1234]), "it is empty")],
    ids=["nan", "empty-series"],
)
def test_failing_partition_fails_its_future_with_the_message(client, spoil, problem):
    values, offsets = batch(1)
    spoil(values, offsets)
    parts = dask_cluster.scatter_partitions(client, values, offsets, 5)
    futures = [client.submit(dask_cluster.features_of_partition, *data, pure=False)
               for _, data in parts]
    distributed.wait(futures, timeout=HANG_GUARD)
    failing = [i for i, (first, _) in enumerate(parts) if first <= 1234][-1]
    assert [f.status for f in futures] == ["error" if i == failing else "finished"
                                            for i in range(len(futures))]
    # Named by its index and bounds in its partition.
    first = parts[failing][0]
    local = 1234 - first
    a, b = offsets[1234] - offsets[first], offsets[1235] - offsets[first]
    message = (f"cannot take the median of series {local} (values[{a}:{b}]): "
               + problem.format(n=b - a))
    error = futures[failing].exception()
    assert type(error) is ValueError and str(error) == message
    with pytest.raises(ValueError) as caught:
        dask_cluster.extract_on_cluster(client, parts)
    assert str(caught.value) == message
    # The cluster stays usable.
    good = batch(2, series=50)
    parts = dask_cluster.scatter_partitions(client, *good, 2)
    table = dask_cluster.extract_on_cluster(client, parts)
    assert np.array_equal(table.view(np.uint64),
                          dask_cluster.features_of_partition(*good).view(np.uint64))
