"""movra_frames.extract_dask on a two-worker LocalCluster, against one in-process extract_frame
of the same rows.

Needs dask[distributed] and pandas, which the GIL venvs of `make matrix` install; skipped
elsewhere.
"""

import numpy as np
import pytest

import movra_frames
from conftest import same_float

pd = pytest.importorskip("pandas", reason="pandas is not installed for this interpreter; "
                         "the GIL venvs of `make matrix` install it and run these tests")
dd = pytest.importorskip("dask.dataframe", reason="dask is not installed for this interpreter; "
                         "the GIL venvs of `make matrix` install it and run these tests")
distributed = pytest.importorskip(
    "distributed", reason="dask[distributed] is not installed for this interpreter; "
    "the GIL venvs of `make matrix` install it and run these tests")

HANG_GUARD = 60  # seconds


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0",
                                  env={"MOVRA_NUM_THREADS": "2"}) as cluster:
        with distributed.Client(cluster) as client:
            client.wait_for_workers(2, timeout=HANG_GUARD)
            yield client


def long_frame(seed, ids=200, missing=True):
    """Rows of `ids` series in random order, with ties in the time column and missing values,
    so that every id has rows in several partitions."""
    rng = np.random.default_rng(seed)
    lengths = rng.integers(1, 12, size=ids)
    rows = int(lengths.sum())
    values = rng.normal(size=rows) * 10.0 ** rng.integers(-3, 4, size=rows)
    if missing:
        values[rng.random(rows) < 0.1] = np.nan
    order = rng.permutation(rows)
    return pd.DataFrame({
        "id": np.repeat(np.arange(ids) * 3 - 100, lengths)[order],
        "kind": rng.choice(["flow", "temp"], size=rows),
        "time": rng.integers(0, 4, size=rows),  # many ties: the frame's order decides them
        "value": values[order],
        "other": rng.normal(size=rows),  # a second value column, for the wide form
    })


def assert_same_frames(got, want):
    assert list(got.columns) == list(want.columns)
    assert list(got.index) == list(want.index)
    assert got.index.names == want.index.names
    for name in want.columns:
        assert all(same_float(a, b) for a, b in zip(got[name], want[name])), name


def has_shuffle(collection):
    return any("shuffle" in str(key) for key in dict(collection.__dask_graph__()))


CASES = [
    {},
    {"sort_column": "time"},
    {"sort_column": "time", "kind_column": "kind"},
    {"kind_column": "kind", "features": ["sum_values", "length"]},
    {"sort_column": "time", "skipna": True, "features": ["median", "mean"]},
    # Windows (whose starts differ within an id, so that sorting the result orders them).
    {"size": 3, "step": 2, "min_length": 1},
    {"kind_column": "kind", "size": 2, "features": ["sum_values"]},
    {"sort_column": "time", "period": 2, "every": 1},
    # Several value columns: each id's rows give one series per column, in the order listed.
    {"value_column": ["value", "other"]},
    {"value_column": ["other", "value"], "sort_column": "time", "skipna": False,
     "features": ["sum_values", "length"]},
    # Windows of several value columns, the one with missing values cut on its own.
    {"value_column": ["value", "other"], "size": 3, "step": 2, "min_length": 1},
    {"value_column": ["other", "value"], "sort_column": "time", "period": 2, "every": 1},
]
WINDOW_OPTIONS = ("size", "period")


@pytest.mark.parametrize("options", CASES, ids=lambda o: "-".join(map(str, o.values())) or
                         "plain")
@pytest.mark.parametrize("partitions", [1, 5])
def test_equals_one_in_process_call_with_ids_spanning_partitions(client, options, partitions):
    pdf = long_frame(len(options) + partitions)
    ddf = dd.from_pandas(pdf, npartitions=partitions, sort=False)
    spans = ddf.map_partitions(lambda part: part["id"].drop_duplicates()).compute()
    assert partitions == 1 or spans.duplicated().any()  # ids do span partitions
    options = {"value_column": "value"} | options
    lazy = movra_frames.extract_dask(ddf, id_column="id", **options)
    assert isinstance(lazy, dd.DataFrame)
    got = client.compute(lazy).result(timeout=HANG_GUARD)
    wide = isinstance(options["value_column"], list)
    windows = any(option in options for option in WINDOW_OPTIONS)
    # The value columns of an id keep the order listed: only the ids are put in order (for
    # windows, whose rows come value column by value column, the ids within each column).
    ids = got.index.get_level_values("id")
    if wide and windows:
        listed = got.index.get_level_values("variable").map(options["value_column"].index)
        got = got.iloc[np.lexsort((ids, listed))]
    else:
        got = got.iloc[np.argsort(ids, kind="stable")] if wide else got.sort_index()
    entry = movra_frames.extract_windows if windows else movra_frames.extract_frame
    want = entry(pdf, id_column="id", **options)
    assert_same_frames(got, want)
    keys = ["id"] + (["kind"] if "kind_column" in options else [])
    if not windows:  # one row per series
        assert len(got) == len(pdf.groupby(keys).size()) * (2 if wide else 1)


def test_partitions_that_hold_whole_ids_are_not_shuffled(client):
    pdf = long_frame(9).set_index("id").sort_index(kind="stable")
    ddf = dd.from_pandas(pdf, npartitions=4, sort=True)
    assert ddf.known_divisions
    lazy = movra_frames.extract_dask(ddf, id_column="id", value_column="value",
                                     sort_column="time")
    assert not has_shuffle(lazy)
    got = client.compute(lazy).result(timeout=HANG_GUARD).sort_index()
    want = movra_frames.extract_frame(pdf, id_column="id", value_column="value",
                                      sort_column="time")
    assert_same_frames(got, want)
    # Windows too: each partition's ids cut into windows where they lie.
    windows = movra_frames.extract_dask(ddf, id_column="id", value_column="value", size=2)
    assert not has_shuffle(windows)
    assert_same_frames(client.compute(windows).result(timeout=HANG_GUARD).sort_index(),
                       movra_frames.extract_windows(pdf, id_column="id", value_column="value",
                                                    size=2))
    # ids in a column are shuffled: nothing says where their rows are.
    spread = movra_frames.extract_dask(dd.from_pandas(pdf.reset_index(), npartitions=4),
                                       id_column="id", value_column="value")
    assert has_shuffle(spread)


def test_a_failing_series_raises_the_companions_error_on_the_client(client):
    pdf = pd.DataFrame({"id": [1, 2, 1, 2, 3], "value": [1.0, 2.0, np.nan, 3.0, 4.0]})
    ddf = dd.from_pandas(pdf, npartitions=3, sort=False)
    lazy = movra_frames.extract_dask(ddf, id_column="id", value_column="value", skipna=False)
    with pytest.raises(ValueError, match="id 1") as caught:
        client.compute(lazy).result(timeout=HANG_GUARD)
    assert "NaN" in str(caught.value)
    # The cluster stays usable.
    assert len(client.compute(movra_frames.extract_dask(
        ddf, id_column="id", value_column="value")).result(timeout=HANG_GUARD)) == 3


@pytest.mark.parametrize(
    "arguments, error, text",
    [({"id_column": "idd"}, KeyError, "id_column 'idd' is not a column of the frame"),
     ({"value_column": "flag"}, TypeError, "holds booleans"),
     ({"features": ["meen"]}, ValueError, "unknown feature 'meen'")],
    ids=["misspelt", "boolean-values", "unknown-feature"])
def test_bad_arguments_are_refused_before_anything_runs(arguments, error, text):
    pdf = pd.DataFrame({"id": [1, 2], "value": [1.0, 2.0], "flag": [True, False]})
    ddf = dd.from_pandas(pdf, npartitions=1)
    with pytest.raises(error, match=text):
        movra_frames.extract_dask(ddf, **({"id_column": "id", "value_column": "value"}
                                          | arguments))


def test_not_a_dask_frame():
    with pytest.raises(TypeError, match="expected a Dask DataFrame, got DataFrame; for a frame "
                                        "held in memory call movra_frames.extract_frame"):
        movra_frames.extract_dask(pd.DataFrame({"id": [1]}), id_column="id",
                                  value_column="value")
    ddf = dd.from_pandas(pd.DataFrame({"id": [1], "value": [1.0]}), npartitions=1)
    with pytest.raises(TypeError, match="call movra_frames.extract_dask"):
        movra_frames.extract_frame(ddf, id_column="id", value_column="value")


def test_docstring_example_runs(client):
    import doctest

    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    for test in doctest.DocTestFinder().find(movra_frames.extract_dask, "extract_dask",
                                             globs={}):
        runner.run(test)
    assert runner.failures == 0 and runner.tries > 0
