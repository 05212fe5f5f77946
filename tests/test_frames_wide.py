"""extract_frame with several value columns (a wide frame) against melting the frame first.

The oracle is the long form each library's users make (pandas' ``melt``, polars' ``unpivot``,
for a pyarrow Table the value columns' tables one after another with a column naming each),
grouped by id and that variable with `kind_column`; the wide result must equal it bit for bit,
keys and their dtypes included, with the value columns in the order given within each id.
"""

import re

import numpy as np
import pytest

import movra_frames

FEATURES = movra_frames.FEATURES
NO_MEDIAN = [name for name in FEATURES if name != "median"]
VALUES = ["a", "b", "c"]


def _library(name):
    return pytest.importorskip(
        name, reason=f"{name} is not installed for this interpreter; "
        "the GIL venvs of `make matrix` install it and run these tests")


def wide_data(layout, seed, sort):
    """A wide frame's columns as NumPy arrays: ids in `layout`, a sort column where `sort` (of
    ties and shuffled times, or in order for "ordered"), float64 values with signed zeros,
    infinities and NaNs, int32 values, and float32 values missing (NaN) in some rows and in
    every row of id 3 (ids are numbered 0 to 11 or named after their number, as "s3-3")."""
    rng = np.random.default_rng(seed)
    lengths = rng.integers(1, 9, size=12)
    ids = np.repeat(np.arange(12, dtype=np.int64), lengths)
    if layout == "interleaved":
        ids = np.tile(np.arange(12, dtype=np.int64), 5)
    elif layout in ("shuffled", "strings", "strings-missing"):
        ids = rng.permutation(ids)
    n = len(ids)
    c = rng.normal(size=n).astype(np.float32)
    c[rng.random(n) < 0.2] = np.nan
    c[ids == 3] = np.nan
    a = rng.normal(size=n)
    a[rng.integers(0, n, size=4)] = [-0.0, 0.0, np.inf, np.nan]
    if layout.startswith("strings"):  # "strings-missing": id 5 is missing (None)
        ids = np.array([None if layout == "strings-missing" and i == 5 else f"s{i % 7}-{i}"
                        for i in ids], dtype=object)
    columns = {"id": ids, "a": a, "b": rng.integers(-50, 50, size=n).astype(np.int32), "c": c}
    if sort:  # in time order within each id, or with ties and out of order
        columns["t"] = np.arange(n) if sort == "ordered" else rng.integers(0, n // 2 + 1, size=n)
    return columns


def frame_of(kind, columns):
    """The frame of a library; NaNs of float32 columns become nulls where the library has
    them (the float64 column keeps its NaN as a value, which skipna leaves out as well)."""
    if kind == "pandas":
        pd = _library("pandas")
        return pd.DataFrame(columns)
    if kind in ("polars", "polars-lazy"):
        pl = _library("polars")
        frame = pl.DataFrame([pl.Series(name, values, nan_to_null=values.dtype == np.float32)
                              for name, values in columns.items()])
        return frame.lazy() if kind == "polars-lazy" else frame
    pa = _library("pyarrow")
    return pa.table({name: pa.array(values, from_pandas=values.dtype == np.float32)
                     for name, values in columns.items()})


def melted(kind, frame, index, value_columns):
    """The long form of `frame`: one row per row and value column, the column's name in
    "variable", its value in "value"."""
    if kind == "pandas":
        return frame.melt(id_vars=index, value_vars=value_columns, var_name="variable")
    if kind in ("polars", "polars-lazy"):
        return frame.unpivot(index=index, on=value_columns, variable_name="variable")
    import pyarrow as pa

    parts = [pa.table({**{name: frame[name] for name in index},
                       "variable": pa.array([name] * len(frame), pa.string()),
                       "value": frame[name].cast(pa.float64())}) for name in value_columns]
    return pa.concat_tables(parts)


def result_table(frame, count=2):
    """(the `count` key columns as lists, the dtype of each column, the features as a float64
    array)."""
    if hasattr(frame, "column_names"):  # pyarrow
        names = frame.column_names
        keys = [frame[name].to_pylist() for name in names[:count]]
        dtypes = [str(frame.schema.field(name).type) for name in names]
        return keys, dtypes, np.column_stack([frame[n].to_numpy() for n in names[count:]])
    if hasattr(frame, "to_dicts"):  # polars
        names = frame.columns
        keys = [frame[name].to_list() for name in names[:count]]
        return keys, [str(t) for t in frame.dtypes], frame.select(names[count:]).to_numpy()
    flat = frame.reset_index()
    keys = [flat[name].tolist() for name in flat.columns[:count]]
    return keys, [str(t) for t in flat.dtypes], flat.iloc[:, count:].to_numpy(dtype=np.float64)


def assert_same_bits(got, want):
    assert got.shape == want.shape
    nan = np.isnan(want)
    assert np.array_equal(np.isnan(got), nan)
    assert np.array_equal(got.view(np.int64)[~nan], want.view(np.int64)[~nan])


def in_given_order(keys, table, value_columns):
    """The melted result's rows with the variables of each id in the order of `value_columns`
    (melting orders them by name)."""
    ids, variables = keys
    id_rank = np.cumsum([i == 0 or repr(ids[i]) != repr(ids[i - 1]) for i in range(len(ids))])
    position = [value_columns.index(v) for v in variables]
    order = np.lexsort((position, id_rank))
    return [[column[i] for i in order] for column in keys], table[order]


CASES = {
    "sorted": ("sorted", False, True, None),
    "shuffled": ("shuffled", False, True, None),
    "interleaved": ("interleaved", False, True, None),
    "string-ids": ("strings", False, True, None),
    "sorted-with-sort-column": ("sorted", True, True, None),
    "sorted-in-time-order": ("sorted", "ordered", True, None),
    "shuffled-with-sort-column": ("shuffled", True, True, None),
    "string-ids-with-sort-column": ("strings", True, True, None),
    "missing-string-ids": ("strings-missing", False, True, None),
    "missing-string-ids-with-sort-column": ("strings-missing", True, True, None),
    "keep-missing": ("shuffled", False, False, NO_MEDIAN),
    "keep-missing-with-sort-column": ("interleaved", True, False, NO_MEDIAN),
}


@pytest.mark.parametrize("kind", ["pandas", "polars", "polars-lazy", "pyarrow"])
@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("value_columns", [VALUES, ["c", "a", "b"]], ids=["abc", "cab"])
def test_wide_equals_melting_first(kind, case, value_columns):
    layout, sort, skipna, features = CASES[case]
    columns = wide_data(layout, seed=len(case), sort=sort)
    frame = frame_of(kind, columns)
    sort_column = "t" if sort else None
    index = ["id", "t"] if sort else ["id"]
    got = movra_frames.extract_frame(frame, id_column="id", value_column=value_columns,
                                     sort_column=sort_column, features=features, skipna=skipna)
    want = movra_frames.extract_frame(melted(kind, frame, index, value_columns),
                                      id_column="id", value_column="value",
                                      kind_column="variable", sort_column=sort_column,
                                      features=features, skipna=skipna)
    got_keys, got_dtypes, got_table = result_table(got)
    want_keys, want_dtypes, want_table = result_table(want)
    want_keys, want_table = in_given_order(want_keys, want_table, value_columns)
    assert got_dtypes == want_dtypes
    assert [list(map(repr, k)) for k in got_keys] == [list(map(repr, k)) for k in want_keys]
    assert_same_bits(got_table, want_table)
    # The id whose float32 values are all missing keeps its row of that column.
    three = "s3-3" if layout.startswith("strings") else 3
    ids, variables = got_keys
    (row,) = [r for r in range(len(ids)) if variables[r] == "c" and ids[r] == three]
    length = got_table[row, (features or list(FEATURES)).index("length")]
    assert length == (0.0 if skipna else np.sum(columns["id"] == three))


@pytest.mark.parametrize("kind", ["pandas", "polars", "pyarrow"])
def test_one_listed_value_column_equals_the_plain_form(kind):
    columns = wide_data("shuffled", seed=5, sort=True)
    frame = frame_of(kind, columns)
    got = movra_frames.extract_frame(frame, id_column="id", value_column=["c"], sort_column="t")
    plain = movra_frames.extract_frame(frame, id_column="id", value_column="c", sort_column="t")
    got_keys, got_dtypes, got_table = result_table(got)
    plain_keys, plain_dtypes, plain_table = result_table(plain, count=1)
    assert got_keys[0] == plain_keys[0]
    assert got_keys[1] == ["c"] * len(plain_keys[0])
    assert got_dtypes[:1] + got_dtypes[2:] == plain_dtypes
    assert_same_bits(got_table, plain_table)


@pytest.mark.parametrize("kind, form", [("polars", tuple), ("pyarrow", tuple),
                                        ("pandas", np.array), ("pandas", "index")])
def test_other_sequences_of_names_equal_the_list(kind, form):
    frame = frame_of(kind, wide_data("interleaved", seed=2, sort=False))
    if form == "index":
        form = _library("pandas").Index
    got = movra_frames.extract_frame(frame, id_column="id", value_column=form(["c", "a"]))
    want = movra_frames.extract_frame(frame, id_column="id", value_column=["c", "a"])
    assert result_table(got)[:2] == result_table(want)[:2]
    assert_same_bits(result_table(got)[2], result_table(want)[2])


@pytest.mark.parametrize("form", ["reader", "batch"])
def test_arrow_streams_and_batches_equal_the_table(form):
    pa = _library("pyarrow")
    table = frame_of("pyarrow", wide_data("shuffled", seed=4, sort=True))
    source = (pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=9))
              if form == "reader" else table.combine_chunks().to_batches()[0])
    options = {"id_column": "id", "value_column": ["b", "c"], "sort_column": "t"}
    got = result_table(movra_frames.extract_frame(source, **options))
    want = result_table(movra_frames.extract_frame(table, **options))
    assert got[:2] == want[:2]
    assert_same_bits(got[2], want[2])


def test_empty_wide_frame_gives_empty_result_with_the_variable():
    pd = _library("pandas")
    frame = pd.DataFrame({"id": np.array([], np.int64), "a": [], "b": []})
    got = movra_frames.extract_frame(frame, id_column="id", value_column=["a", "b"],
                                     features=["mean"])
    assert got.index.names == ["id", "variable"] and got.shape == (0, 1)


def _bool_hint(kind):
    if kind == "pandas":
        return ("column 'flag' holds booleans (bool), not numbers; to take True as 1.0 and "
                "False as 0.0, convert it with df['flag'].astype(\"float64\")")
    return ("column 'flag' holds booleans (Boolean), not numbers; to take True as 1.0 and "
            "False as 0.0, convert it with pl.col('flag').cast(pl.Float64)")


REFUSALS = [
    ({"value_column": []}, ValueError,
     "value_column is an empty list; name the value column, or list several "
     "(value_column=['a', 'b']) for one series per id and column"),
    ({"value_column": ["a", "b", "a"]}, ValueError,
     "value_column names 'a' twice; list each value column once"),
    ({"value_column": ["a", "id"]}, ValueError,
     "value_column 'id' is also the id_column; list only the columns of values"),
    ({"value_column": ["a", "t"], "sort_column": "t"}, ValueError,
     "value_column 't' is also the sort_column; list only the columns of values"),
    ({"value_column": ["a", "b"], "kind_column": "t"}, ValueError,
     "kind_column cannot be given with several value columns: each value column is already a "
     "kind of series, named in the result's 'variable' column; to group by a kind column as "
     "well, melt the value columns into one first (df.melt / df.unpivot) and combine that "
     "variable with the kind"),
    ({"id_column": "variable", "value_column": ["a", "b"]}, ValueError,
     "id_column 'variable' would clash with the result's 'variable' column, which names the "
     "value column of each row; rename the id column first"),
    ({"value_column": ["a", "nope"]}, KeyError,
     "value_column 'nope' is not a column of the frame; its columns are 'id', 'variable', 'a', "
     "'b', 't', 'flag', 'big', 'gap'"),
    ({"value_column": ["a", "flag"]}, TypeError, _bool_hint),
    ({"value_column": ["a", "big"]}, TypeError,
     "column 'big' holds 9007199254740993, which float64 cannot hold exactly (convert the "
     "column to float64 yourself if rounding is acceptable)"),
    ({"value_column": ["a", "gap"], "skipna": False}, ValueError,
     "cannot take the median of id 2, value column 'gap': it holds a NaN among its 2 values "
     "(skipna=True leaves missing values out)"),
]


@pytest.mark.parametrize("kind", ["pandas", "polars"])
@pytest.mark.parametrize("arguments, error, message", REFUSALS,
                         ids=["empty", "repeated", "id", "sort", "kind", "variable-id",
                              "missing", "booleans", "rounds", "median"])
def test_refusals_say_what_to_pass(kind, arguments, error, message):
    frame = frame_of(kind, {"id": np.array([2, 1, 2]), "variable": np.array([1, 2, 3]),
                            "a": np.array([1.0, 2.0, 3.0]), "b": np.array([4.0, 5.0, 6.0]),
                            "t": np.array([3, 2, 1]), "flag": np.array([True, False, True]),
                            "big": np.array([1, 2**53 + 1, 3]),
                            "gap": np.array([np.nan, 2.0, 3.0])})
    text = message(kind) if callable(message) else message
    with pytest.raises(error, match="^" + re.escape(repr(text) if error is KeyError else text)
                       + "$"):
        movra_frames.extract_frame(frame, **{"id_column": "id", **arguments})


def test_pandas_tuple_is_one_label_and_a_list_of_tuples_several():
    pd = _library("pandas")
    frame = pd.DataFrame({("v", "x"): [1.0, 2.0], ("v", "y"): [3.0, 5.0], ("id", ""): [1, 1]})
    one = movra_frames.extract_frame(frame, id_column=("id", ""), value_column=("v", "y"),
                                     features=["mean"])
    several = movra_frames.extract_frame(frame, id_column=("id", ""),
                                         value_column=[("v", "x"), ("v", "y")],
                                         features=["mean"])
    assert one["mean"].tolist() == [4.0]
    assert several["mean"].tolist() == [1.5, 4.0]
    assert several.index.get_level_values("variable").tolist() == [("v", "x"), ("v", "y")]


@pytest.mark.parametrize("rows, error, message", [
    (np.array([0.0, 3.0]), ValueError, "rows[1] is not the number of a row of the column"),
    (np.array([np.nan]), ValueError, "rows[0] is not the number of a row of the column"),
    (np.array([-1.0]), ValueError, "rows[0] is not the number of a row of the column"),
    (np.array([0, 1]), TypeError, "rows must hold float64 row numbers, not int64"),
])
def test_gather_refuses_row_numbers_outside_the_column(rows, error, message):
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        movra_frames._native.gather(np.array([1.0, 2.0, 3.0]), rows)


def test_gather_converts_in_place_and_by_rows_with_nan_where_masked():
    values = np.array([5, -7, 9, 11], dtype=np.int32)
    missing = np.array([False, True, False, False])
    gather = movra_frames._native.gather
    assert gather(values, None, missing=missing).tolist()[::2] == [5.0, 9.0]
    assert np.isnan(gather(values, None, missing=missing)[1])
    got = gather(values, np.array([3.0, 1.0, 0.0]), missing=missing)
    assert got[0] == 11.0 and np.isnan(got[1]) and got[2] == 5.0
    assert gather(np.array([], dtype=np.float32), None).shape == (0,)


# Chunked value columns of a wide frame, read where they lie (rows in place: series inside a
# chunk read there, those across a bound copied aside) or gathered from the chunks (rows that
# move), against the same frame in one chunk. Each layout: the chunk sizes (the last takes the
# rest; bounds inside ids, empty chunks), whether each chunk is a slice of a longer array (an
# offset into its buffers), and whether the float64 column misses the first and last value of
# every chunk (a validity bitmap cut at the chunk's edges).
CHUNK_LAYOUTS = {
    "bounds-inside-ids": ([5, 9, 3, 7], False, False),
    "empty-chunks": ([0, 4, 0, 0, 11, 0], False, False),
    "one-row-chunks": ([1] * 12, False, False),
    "sliced-chunks": ([6, 8, 5], True, False),
    "missing-at-chunk-edges": ([7, 6, 9], True, True),
}


def chunked_table(columns, sizes, sliced, edges):
    """A pyarrow Table of `columns` whose every column is cut into chunks of `sizes` (the last
    taking the rest), each a slice of a longer array where `sliced`, with the float64 column
    "a" missing at every chunk's first and last row where `edges`."""
    pa = _library("pyarrow")
    n = len(columns["id"])
    bounds = np.minimum(np.cumsum([0, *sizes]), n).tolist() + [n]
    missing = np.zeros(n, dtype=bool)
    if edges:
        for start, end in zip(bounds[:-1], bounds[1:]):
            if end > start:
                missing[[start, end - 1]] = True

    def chunks(name, values):
        whole = pa.array(values, mask=missing if name == "a" else None,
                         from_pandas=values.dtype == np.float32)
        if sliced:  # each chunk a slice, two rows in, of an array with rows around it
            padded = pa.concat_arrays([whole.slice(0, 2), whole, whole.slice(0, 3)])
            return pa.chunked_array([padded.slice(2 + a, b - a)
                                     for a, b in zip(bounds[:-1], bounds[1:])], whole.type)
        return pa.chunked_array([whole.slice(a, b - a) for a, b in zip(bounds[:-1], bounds[1:])],
                                whole.type)

    return pa.table({name: chunks(name, values) for name, values in columns.items()})


def of_library(kind, table):
    """The pyarrow Table as a frame of `kind` with its chunks kept (pandas: pyarrow dtypes)."""
    if kind == "polars":
        pl = _library("polars")
        parts = [pl.from_arrow(table.slice(a, b - a))
                 for a, b in _chunk_bounds(table.column("a"))]
        return pl.concat(parts, rechunk=False)
    if kind == "pandas":
        pd = _library("pandas")
        return table.to_pandas(types_mapper=pd.ArrowDtype)
    return table


def _chunk_bounds(chunked):
    starts = np.cumsum([0, *(len(chunk) for chunk in chunked.chunks)]).tolist()
    return list(zip(starts[:-1], starts[1:]))


@pytest.mark.parametrize("kind", ["pandas", "polars", "pyarrow"])
@pytest.mark.parametrize("case", ["sorted", "shuffled", "string-ids", "sorted-in-time-order",
                                  "shuffled-with-sort-column", "keep-missing"])
@pytest.mark.parametrize("layout", list(CHUNK_LAYOUTS))
def test_chunked_value_columns_equal_one_chunk(kind, case, layout):
    ids_layout, sort, skipna, features = CASES[case]
    columns = wide_data(ids_layout, 7, sort)
    table = chunked_table(columns, *CHUNK_LAYOUTS[layout])
    keywords = dict(id_column="id", value_column=VALUES, sort_column="t" if sort else None,
                    skipna=skipna, features=features)
    got = movra_frames.extract_frame(of_library(kind, table), **keywords)
    want = movra_frames.extract_frame(of_library(kind, table.combine_chunks()), **keywords)
    got_keys, got_dtypes, got_table = result_table(got)
    want_keys, want_dtypes, want_table = result_table(want)
    assert (got_keys, got_dtypes) == (want_keys, want_dtypes)
    assert_same_bits(got_table, want_table)


def test_chunked_value_column_is_read_where_it_lies():
    """Sorted ids over a float64 column of chunks: the extract reads the chunks themselves, with
    only the ids across a bound copied aside."""
    from movra_frames import _grouping

    pa = _library("pyarrow")
    ids = np.repeat(np.arange(4), 3)
    values = np.arange(12.0)
    chunked = pa.chunked_array([values[:4], values[4:9], values[9:]])
    table = pa.table({"id": ids, "a": chunked})
    _, found = movra_frames._arrow.read_columns(table, {"id_column": "id", "value_column": "a"})
    grouping = _grouping.SharedGrouping("arrow", found["id_column"], None)
    data, aside = grouping.extractable(found["value_column"], "a")
    assert [part.tolist() for part in data] == [values[:4].tolist(), values[4:9].tolist(),
                                                values[9:].tolist()]
    assert np.shares_memory(data[1], chunked.chunk(1).to_numpy())
    # Id 1 (rows 3 to 5) crosses the bound at row 4; the bound at row 9 lies between ids.
    assert aside[2].tolist() == [1] and aside[0].tolist() == [3.0, 4.0, 5.0]


@pytest.mark.parametrize("sizes", [[4], [0, 2, 0, 1, 1, 0], [1, 1, 1, 1]],
                         ids=["one chunk", "empty chunks", "a row a chunk"])
@pytest.mark.parametrize("rows", [None, np.array([3.0, 1.0, 0.0, 2.0, 3.0])],
                         ids=["in place", "by rows"])
def test_gather_reads_chunks_as_the_column_joined(sizes, rows):
    gather = movra_frames._native.gather
    missing = np.array([False, True, False, False])
    starts = np.cumsum([0, *sizes])
    for values in (np.array([5, -7, 9, 11], dtype=np.int32), np.array([0.5, -0.0, np.nan, 3.0])):
        chunks = [values[a:b] for a, b in zip(starts[:-1], starts[1:])]
        for mask in (None, missing):
            assert_same_bits(gather(chunks, rows, missing=mask), gather(values, rows, missing=mask))
    rounding = np.array([1, 2, 3, 2**53 + 1], dtype=np.int64)
    chunks = [rounding[a:b] for a, b in zip(starts[:-1], starts[1:])]
    with pytest.raises(TypeError, match=re.escape(f"column 'value' holds {2**53 + 1}, which")):
        gather(chunks, rows)
    with pytest.raises(ValueError, match=re.escape("rows[0] is not the number of a row")):
        gather(chunks[:1], np.array([float(sizes[0])]))
