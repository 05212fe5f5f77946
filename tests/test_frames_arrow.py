"""movra_frames.extract_frame on Arrow data: pyarrow Tables (chunked, sliced), RecordBatches,
RecordBatchReaders, objects that only have the Arrow PyCapsule methods, and DuckDB relations,
against movra.extract_features on the same series gathered in Python.

The same calls run again with pyarrow (and polars) unimportable inside them, on the same data
passed as an object of the capsule protocol alone: the results, the companion's own ArrowTable,
are bit for bit those of the pyarrow path.

pyarrow (and DuckDB) have no wheels for every interpreter the suite runs on; where one is
missing these tests are skipped with the reason.
"""

import gc
import math
import re
import sys
import threading

import numpy as np
import pytest

import feature_model
import movra
import movra_frames
from conftest import run_python, same_float

pa = pytest.importorskip("pyarrow", reason="pyarrow is not installed for this interpreter; the "
                         "GIL venvs of `make matrix` install it and run these tests")

FEATURES = movra_frames.FEATURES


class StreamOnly:
    """An object of the PyCapsule protocol alone, neither pyarrow's nor polars'."""

    def __init__(self, table):
        self._table = table

    def __arrow_c_stream__(self, requested_schema=None):
        return self._table.__arrow_c_stream__(requested_schema)


class ArrayOnly:
    def __init__(self, table):
        self._batch = table.combine_chunks().to_batches()[0]

    def __arrow_c_array__(self, requested_schema=None):
        return self._batch.__arrow_c_array__(requested_schema)


def _duckdb(table):
    duckdb = pytest.importorskip("duckdb", reason="duckdb is not installed for this interpreter")
    connection = duckdb.connect()
    connection.execute("SET threads = 1")  # rows in the table's order
    connection.register("frame", table)
    return connection.sql("SELECT * FROM frame")


def _sliced(table):
    """The table as a slice of a longer one: every buffer read from an offset that is not at a
    byte boundary of the bitmaps."""
    pad = table.slice(0, 3)
    return pa.concat_tables([pad, table, pad]).combine_chunks().slice(3, len(table))


def _chunked(table, size=7):
    return pa.Table.from_batches(table.to_batches(max_chunksize=size), schema=table.schema)


INPUTS = {
    "table": lambda t: t,
    "chunked, bounds inside groups": _chunked,
    "chunks of one row": lambda t: _chunked(t, 1),
    "sliced": _sliced,
    "record batch": lambda t: t.combine_chunks().to_batches()[0],
    "reader": lambda t: pa.RecordBatchReader.from_batches(t.schema, t.to_batches(max_chunksize=5)),
    "stream capsule only": lambda t: StreamOnly(_chunked(t, 4)),
    "array capsule only": ArrayOnly,
    "duckdb relation": _duckdb,
}


def _is_missing(value):
    return value is None or (isinstance(value, float) and math.isnan(value))


def reference(ids, values, kinds=None, times=None, skipna=True):
    """{key: features} from the rows gathered in Python: stable order of `times` (missing last),
    missing values left out with `skipna`, one movra call per series."""
    keys = list(zip(ids, kinds)) if kinds is not None else [(i,) for i in ids]
    rows = list(range(len(ids)))
    if times is not None:
        rows.sort(key=lambda r: (times[r] is None, 0 if times[r] is None else times[r]))
    series = {}
    for r in rows:
        value = values[r]
        if skipna and _is_missing(value):
            continue
        series.setdefault(keys[r], []).append(math.nan if value is None else float(value))
    for key in keys:
        series.setdefault(key, [])
    return {key: _features(v) for key, v in series.items()}


def _features(xs):
    """movra's features of a series; with NaNs among them, the pure-Python model's (the median,
    which such a series has none of, left out); None for an empty series."""
    if not xs:
        return None
    if not any(map(math.isnan, xs)):
        return movra.extract_features([{"s": np.array(xs, dtype=np.float64)}])[0]["s"]
    row = {name: function(xs) for name, function in feature_model.FEATURES.items()
           if name != "median"}
    row["length"] = float(len(xs))
    return row


def assert_matches(result, expected, key_names):
    assert isinstance(result, pa.Table), type(result)
    assert result.column_names == [*key_names, *FEATURES]
    rows = result.to_pylist()
    assert len(rows) == len(expected)
    for row in rows:
        key = tuple(row[name] for name in key_names)
        want = expected[key]
        if want is None:  # every value missing: length 0, NaN for the rest
            assert row["length"] == 0.0 and all(math.isnan(row[f]) for f in FEATURES
                                                  if f != "length")
            continue
        for feature in FEATURES:
            assert same_float(row[feature], want[feature]), (key, feature, row[feature])


def _data(seed, groups=9, rows=60):
    rng = np.random.default_rng(seed)
    ids = [int(i) * 3 - 7 for i in rng.integers(0, groups, size=rows)]
    values = [float(v) for v in rng.normal(size=rows) * 10.0 ** rng.integers(-2, 3, size=rows)]
    for r in rng.integers(0, rows, size=6):
        values[r] = None
    values[7] = values[8] = None  # at a byte edge of the validity bitmap
    values[0] = -0.0
    times = [int(t) for t in rng.integers(0, 6, size=rows)]
    kinds = [["x", "y", None][int(k)] for k in rng.integers(0, 3, size=rows)]
    return ids, values, times, kinds


# ---------------------------------------------------------------------------------------------


def _called(monkeypatch, inside, call):
    """call()'s result as a pyarrow Table, pyarrow (and polars) unimportable inside the call
    where `inside` says "without pyarrow"."""
    if inside == "pyarrow":
        return call()
    result = _without_pyarrow(monkeypatch, call)
    assert isinstance(result, movra_frames.ArrowTable), type(result)
    return pa.table(result)


INSIDE = ["pyarrow", "without pyarrow"]


@pytest.mark.parametrize("inside", INSIDE)
@pytest.mark.parametrize("make", INPUTS.values(), ids=INPUTS.keys())
@pytest.mark.parametrize("skipna", [True, False])
def test_every_arrow_input_equals_extract_features(make, skipna, inside, monkeypatch):
    if inside != "pyarrow" and make is _duckdb:
        pytest.skip("a DuckDB relation may use pyarrow to hand out its data")
    ids, values, times, _ = _data(0)
    table = pa.table({"id": pa.array(ids, pa.int64()), "time": times,
                      "value": pa.array(values, pa.float64())})
    features = [f for f in FEATURES if f != "median"] if not skipna else None
    source = make(table)
    result = _called(monkeypatch, inside, lambda: movra_frames.extract_frame(
        source, id_column="id", value_column="value", sort_column="time", skipna=skipna,
        features=features))
    expected = reference(ids, values, times=times, skipna=skipna)
    if not skipna:  # the median of a series with a NaN is undefined
        result = result.append_column("median", pa.array([0.0] * len(result)))
        for want in expected.values():
            want["median"] = 0.0
    assert_matches(result.select(["id", *FEATURES]), expected, ["id"])
    assert result["id"].to_pylist() == sorted(set(ids))
    assert result.schema.field("id").type == pa.int64()


ID_TYPES = {
    "int32": (pa.int32(), lambda i: i),
    "uint8": (pa.uint8(), lambda i: i + 10),
    "timestamp with zone": (pa.timestamp("us", tz="Europe/Paris"), lambda i: i * 10**6),
    "date32": (pa.date32(), lambda i: i + 19000),
    "duration": (pa.duration("ms"), lambda i: i),
    "string": (pa.string(), lambda i: f"s{i:+03d}"),
    "large_string": (pa.large_string(), lambda i: f"id {i}"),
    "string_view, inline and out of line": (pa.string_view(),
                                            lambda i: "x" * (10 + (i % 7)) + str(i)),
    "int64 with missing": (pa.int64(), lambda i: None if i == -4 else i),
}


@pytest.mark.parametrize("id_type", ID_TYPES, ids=ID_TYPES.keys())
@pytest.mark.parametrize("make", ["table", "chunked, bounds inside groups", "sliced",
                                  "stream capsule only"])
def test_id_types_keep_their_type_and_order(id_type, make):
    arrow_type, convert = ID_TYPES[id_type]
    raw, values, times, kinds = _data(1)
    table = pa.table({"id": pa.array([convert(i) for i in raw], arrow_type), "kind": kinds,
                      "time": times, "value": values})
    result = movra_frames.extract_frame(INPUTS[make](table), id_column="id", kind_column="kind",
                                        value_column="value", sort_column="time")
    ids = table["id"].to_pylist()
    assert_matches(result, reference(ids, values, kinds, times), ["id", "kind"])
    assert result.schema.field("id").type == arrow_type
    present = sorted({i for i in ids if i is not None})
    assert list(dict.fromkeys(result["id"].to_pylist())) == present + [None] * (None in ids)


def test_dictionary_ids_with_unused_and_null_entries():
    dictionary = pa.array(["b", "unused", None, "a"])
    indices = pa.array([0, 3, 0, 2, 3, None, 0], pa.int8())
    values = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0]
    table = pa.table({"id": pa.DictionaryArray.from_arrays(indices, dictionary),
                      "value": values})
    result = movra_frames.extract_frame(_chunked(table, 3), id_column="id", value_column="value")
    ids = table["id"].to_pylist()  # the null entry and the null index are both missing
    assert_matches(result, reference(ids, values), ["id"])
    assert result["id"].to_pylist() == ["a", "b", None]
    assert pa.types.is_dictionary(result.schema.field("id").type)


VALUE_TYPES = {
    "float32": (pa.float32(), [0.1, -1e30, None, 1e-40, -0.0, 7.5]),
    "float16": (pa.float16(), [np.float16(v) if v is not None else None
                               for v in [0.1, -3.5, None, 6e-8, -0.0, 65504.0]]),
    "int16": (pa.int16(), [3, -32768, None, 0, 32767, -1]),
    "uint64 within 2**53": (pa.uint64(), [2**53, 0, None, 1, 5, 2**40]),
}


@pytest.mark.parametrize("inside", INSIDE)
@pytest.mark.parametrize("value_type", VALUE_TYPES, ids=VALUE_TYPES.keys())
@pytest.mark.parametrize("make", ["table", "chunks of one row", "sliced"])
def test_value_types_are_converted_exactly(value_type, make, inside, monkeypatch):
    arrow_type, values = VALUE_TYPES[value_type]
    ids = [1, 2, 1, 2, 1, 1]
    table = pa.table({"id": ids, "value": pa.array(values, arrow_type)})
    source = INPUTS[make](table)
    result = _called(monkeypatch, inside, lambda: movra_frames.extract_frame(
        source, id_column="id", value_column="value"))
    exact = [None if v is None else float(v) for v in table["value"].to_pylist()]
    assert_matches(result, reference(ids, exact), ["id"])


@pytest.mark.parametrize("inside", INSIDE)
@pytest.mark.parametrize("make", ["table", "reader", "stream capsule only"])
def test_sort_columns_of_arrow_types(make, inside, monkeypatch):
    ids, values, times, _ = _data(2)
    stamps = pa.array([None if t == 3 else t * 1000 for t in times], pa.timestamp("ms"))
    floats = pa.array([None if t == 2 else t / 2 for t in times], pa.float32())
    strings = pa.array([f"t{t}" for t in times], pa.string())
    flags = pa.array([None if t == 1 else t % 2 == 0 for t in times], pa.bool_())
    big = pa.array([None if t == 4 else 2**63 + t for t in times], pa.uint64())
    for name, column in [("stamp", stamps), ("float", floats), ("string", strings),
                         ("flag", flags), ("uint64", big)]:
        table = pa.table({"id": ids, "value": values, name: column})
        source = INPUTS[make](table)
        result = _called(monkeypatch, inside, lambda: movra_frames.extract_frame(
            source, id_column="id", value_column="value", sort_column=name))
        assert_matches(result, reference(ids, values, times=column.to_pylist()), ["id"])


# ---------------------------------------------------------------------------------------------
# Errors


def test_a_reader_is_read_once():
    table = pa.table({"id": [1, 2], "value": [1.0, 2.0]})
    reader = table.to_reader()
    movra_frames.extract_frame(reader, id_column="id", value_column="value")
    with pytest.raises(ValueError, match=r"this RecordBatchReader was read to its end by an "
                                         r"earlier call \(a reader is read once\)"):
        movra_frames.extract_frame(reader, id_column="id", value_column="value")


class WrongCapsule:
    def __arrow_c_stream__(self, requested_schema=None):
        return pa.table({"id": [1]}).schema.__arrow_c_schema__()


def test_a_capsule_of_the_wrong_name_is_a_type_error():
    from movra_frames import _native

    with pytest.raises(TypeError, match="__arrow_c_stream__\\(\\) returned a capsule named "
                                        "'arrow_schema', not a capsule named "
                                        "'arrow_array_stream'"):
        _native.read_arrow(WrongCapsule(), ["id"], [])


@pytest.mark.parametrize("column, dtype", [
    (pa.array([True, False]), "booleans"), (pa.array(["1.5", "-2"]), "string"),
    (pa.array([1, 2], pa.timestamp("s")), "timestamp[s]"),
    (pa.array([1, 2], pa.decimal128(5, 2)), "decimal128(5, 2)")])
def test_refused_value_types_name_the_type_and_a_pyarrow_conversion(column, dtype):
    pc = pytest.importorskip("pyarrow.compute")
    table = pa.table({"id": [1, 1], "value": column})
    with pytest.raises(TypeError, match=f"column 'value' holds.*{re.escape(dtype)}") as caught:
        movra_frames.extract_frame(table, id_column="id", value_column="value")
    hint = re.search(r"onvert it(?: to [a-z0-9 ]+)? with (.+?)(?: where that is meant)?$",
                     caught.value.args[0]).group(1)
    converted = eval(hint, {"pa": pa, "pc": pc, "table": table})  # the hint works as written
    assert converted.type == pa.float64()


def test_arrow_data_without_pyarrow_goes_through_polars():
    pytest.importorskip("polars", reason="polars is not installed for this interpreter")
    code = """
        import sys
        import pyarrow as pa
        table = pa.table({"id": [2, 1, 2], "value": [1.5, None, -2.0]})
        capsules = table.__arrow_c_stream__()
        class Source:
            def __arrow_c_stream__(self, requested_schema=None):
                return capsules
        sys.modules["pyarrow"] = None  # no pyarrow from here on
        import polars as pl, movra_frames
        result = movra_frames.extract_frame(Source(), id_column="id", value_column="value",
                                            features=["length", "sum_values"])
        assert isinstance(result, pl.DataFrame), type(result)
        print(result.rows())
    """
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[(1, 0.0, nan), (2, 2.0, -0.5)]"


def test_categoricals_give_the_same_rows_from_pandas_polars_and_arrow():
    pd = pytest.importorskip("pandas", reason="pandas is not installed for this interpreter")
    pl = pytest.importorskip("polars", reason="polars is not installed for this interpreter")
    ids = ["b", "c", "a", "b", None, "c"]
    values = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    # The dictionary's entries in an order of their own, with one no row uses.
    dictionary = pa.array(["c", "zz", "b", "a"])
    indices = pa.array([{"c": 0, "b": 2, "a": 3}.get(i) for i in ids], pa.int32())
    frames = [
        pa.table({"id": pa.DictionaryArray.from_arrays(indices, dictionary), "value": values}),
        pl.DataFrame({"id": pl.Series(["zz", *ids]).cast(pl.Categorical)[1:],
                      "value": values}),
        pd.DataFrame({"id": pd.Categorical(ids), "value": values}),
    ]
    orders = []
    for frame in frames:
        result = movra_frames.extract_frame(frame, id_column="id", value_column="value",
                                            features=["sum_values"])
        rows = result.to_pylist() if isinstance(result, pa.Table) else (
            result.to_dicts() if isinstance(result, pl.DataFrame)
            else result.reset_index().to_dict("records"))
        orders.append([(None if row["id"] is None or row["id"] != row["id"] else row["id"],
                        row["sum_values"]) for row in rows])
    assert orders[0] == orders[1] == orders[2] == [("a", 3.0), ("b", 5.0), ("c", 8.0),
                                                   (None, 5.0)]


def test_a_stream_consumed_already_is_a_value_error():
    import ctypes

    class Stream(ctypes.Structure):  # an ArrowArrayStream whose release is null: consumed
        _fields_ = [(name, ctypes.c_void_p) for name in
                    ("get_schema", "get_next", "get_last_error", "release", "private_data")]

    stream = Stream()
    name = b"arrow_array_stream"
    new_capsule = ctypes.pythonapi.PyCapsule_New
    new_capsule.restype = ctypes.py_object
    new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]

    class Consumed:
        def __arrow_c_stream__(self, requested_schema=None):
            return new_capsule(ctypes.addressof(stream), name, None)

    from movra_frames import _native

    with pytest.raises(ValueError, match=r"the Arrow stream of this object is consumed already"):
        _native.read_arrow(Consumed(), ["id"], [])


def test_a_column_of_one_chunk_is_read_in_place_and_kept_alive_by_its_array():
    from movra_frames import _native

    values = pa.array([1.5, None, -0.0, 4.0] * 4, pa.float64()).slice(3)
    table = pa.table({"value": values})
    expected = values.to_pylist()
    data_address = values.buffers()[1].address + 3 * 8
    _, found = _native.read_arrow(table, ["value"], [])
    numbers, missing = found["value"][2], found["value"][3]
    assert numbers.__array_interface__["data"][0] == data_address  # the Arrow buffer itself
    assert not numbers.flags.writeable
    del table, values, found
    import gc

    gc.collect()  # the array alone keeps the batches, and so the buffer, alive
    assert list(missing) == [v is None for v in expected]
    present = [float(x) for x, gone in zip(numbers, missing) if not gone]
    assert all(map(same_float, present, [v for v in expected if v is not None]))
    assert len(present) == 10


def test_malformed_arrow_data_is_a_value_error_naming_the_field():
    """A hand-made struct of one utf8 field whose offsets fall, given as a capsule pair: refused
    before any string is read (ASan would report a read outside the data buffer)."""
    import ctypes

    release = ctypes.CFUNCTYPE(None, ctypes.c_void_p)

    class Schema(ctypes.Structure):
        pass

    Schema._fields_ = [("format", ctypes.c_char_p), ("name", ctypes.c_char_p),
                       ("metadata", ctypes.c_char_p), ("flags", ctypes.c_int64),
                       ("n_children", ctypes.c_int64),
                       ("children", ctypes.POINTER(ctypes.POINTER(Schema))),
                       ("dictionary", ctypes.c_void_p), ("release", release),
                       ("private_data", ctypes.c_void_p)]

    class Array(ctypes.Structure):
        pass

    Array._fields_ = [("length", ctypes.c_int64), ("null_count", ctypes.c_int64),
                      ("offset", ctypes.c_int64), ("n_buffers", ctypes.c_int64),
                      ("n_children", ctypes.c_int64), ("buffers", ctypes.POINTER(ctypes.c_void_p)),
                      ("children", ctypes.POINTER(ctypes.POINTER(Array))),
                      ("dictionary", ctypes.c_void_p), ("release", release),
                      ("private_data", ctypes.c_void_p)]

    released = []  # the kind of each structure released (the reader moves them out first)
    schema_released = release(lambda address: released.append("schema"))
    array_released = release(lambda address: released.append("array"))
    child_released = release(lambda address: None)  # a producer's parent releases its children

    offsets = (ctypes.c_int32 * 3)(0, 4, 2)  # they fall
    data = ctypes.create_string_buffer(b"abcd", 4)
    buffers = (ctypes.c_void_p * 3)(None, ctypes.addressof(offsets), ctypes.addressof(data))
    field_schema = Schema(b"u", b"id", None, 0, 0, None, None, child_released, None)
    field_array = Array(2, 0, 0, 3, 0, buffers, None, None, child_released, None)
    schema_children = (ctypes.POINTER(Schema) * 1)(ctypes.pointer(field_schema))
    array_children = (ctypes.POINTER(Array) * 1)(ctypes.pointer(field_array))
    top_buffers = (ctypes.c_void_p * 1)(None)
    schema = Schema(b"+s", b"", None, 0, 1, schema_children, None, schema_released, None)
    array = Array(2, 0, 0, 1, 1, top_buffers, array_children, None, array_released, None)
    new_capsule = ctypes.pythonapi.PyCapsule_New
    new_capsule.restype = ctypes.py_object
    new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]

    class Malformed:
        def __arrow_c_array__(self, requested_schema=None):
            return (new_capsule(ctypes.addressof(schema), b"arrow_schema", None),
                    new_capsule(ctypes.addressof(array), b"arrow_array", None))

    from movra_frames import _native

    with pytest.raises(ValueError, match=r"malformed Arrow data in the Arrow data, field 'id': "
                                         r"offsets fall at element 1 \(from 4 to 2\)"):
        _native.read_arrow(Malformed(), ["id"], ["id"])
    # The reader took both structures over (the capsules' copies are marked released) and
    # released each once.
    assert sorted(released) == ["array", "schema"]
    assert not schema.release and not array.release


# ---------------------------------------------------------------------------------------------
# Without pyarrow inside the call


def _unimportable(patch, names):
    for name in names:
        patch.setitem(sys.modules, name, None)  # `import name` raises ImportError


def _without_pyarrow(monkeypatch, call):
    """call()'s result with pyarrow and polars unimportable inside it (its input made before)."""
    with monkeypatch.context() as patch:
        _unimportable(patch, ["pyarrow", "pyarrow.compute", "polars"])
        return call()


def assert_same_table(result, expected):
    """`result`, imported by pyarrow, is `expected`: its schema, nulls and every float's bits."""
    got = pa.table(result)
    assert got.schema == expected.schema
    for name in expected.column_names:
        have, want = got[name].to_pylist(), expected[name].to_pylist()
        assert len(have) == len(want)
        for a, b in zip(have, want):
            if isinstance(b, float):
                assert isinstance(a, float) and same_float(a, b), (name, a, b)
            else:
                assert a == b and type(a) is type(b), (name, a, b)


def _keyed_table(id_type):
    arrow_type, convert = ID_TYPES[id_type]
    raw, values, times, kinds = _data(1)
    return pa.table({"id": pa.array([convert(i) for i in raw], arrow_type), "kind": kinds,
                     "time": times, "value": values})


def _dictionary_table():
    dictionary = pa.array(["b", "unused", None, "a"])
    indices = pa.array([0, 3, 0, 2, 3, None, 0, 1, 3], pa.int16())
    return pa.table({"id": pa.DictionaryArray.from_arrays(indices, dictionary),
                     "value": [1.0, 2.0, 3.0, 4.0, 5.0, -0.0, 7.0, None, 9.0]})


WITHOUT_PYARROW = {
    **{f"{id_type} ids, kinds and a sort column": (
        lambda id_type=id_type: _keyed_table(id_type),
        dict(id_column="id", kind_column="kind", value_column="value", sort_column="time"))
       for id_type in ID_TYPES},
    "dictionary ids with unused and null entries": (
        _dictionary_table, dict(id_column="id", value_column="value")),
    "string ids, string sort column": (
        lambda: pa.table({"id": ["b", "a", "b", "c", "a"], "t": ["z", "y", "x", "w", "v"],
                          "value": [1.0, 2.0, 3.0, 4.0, 5.0]}),
        dict(id_column="id", value_column="value", sort_column="t")),
}


@pytest.mark.parametrize("make", ["stream capsule only", "reader", "array capsule only"])
@pytest.mark.parametrize("case", WITHOUT_PYARROW, ids=WITHOUT_PYARROW.keys())
def test_without_pyarrow_the_results_are_those_of_the_pyarrow_path(case, make, monkeypatch):
    table_of, options = WITHOUT_PYARROW[case]
    expected = movra_frames.extract_frame(table_of(), **options)
    source = INPUTS[make](table_of())
    result = _without_pyarrow(monkeypatch,
                              lambda: movra_frames.extract_frame(source, **options))
    assert isinstance(result, movra_frames.ArrowTable), type(result)
    assert result.column_names == expected.column_names
    assert result.num_rows == expected.num_rows
    assert_same_table(result, expected)


WINDOW_FORMS = [{"size": 3, "step": 2}, {"period": 4, "every": 2}]


@pytest.mark.parametrize("form", WINDOW_FORMS, ids=["count windows", "time windows"])
@pytest.mark.parametrize("time_type", [pa.int32(), pa.timestamp("ms", tz="UTC")])
def test_windows_without_pyarrow_are_those_of_the_pyarrow_path(form, time_type, monkeypatch):
    def table_of():
        table = _keyed_table("string")
        return table.set_column(2, "time", table["time"].cast(time_type))

    if pa.types.is_timestamp(time_type):
        form = {k: f"{v}ms" if k in ("period", "every") else v for k, v in form.items()}
    options = dict(id_column="id", kind_column="kind", value_column="value",
                   sort_column="time", **form)
    expected = movra_frames.extract_windows(table_of(), **options)
    source = StreamOnly(_chunked(table_of(), 5))
    result = _without_pyarrow(monkeypatch,
                              lambda: movra_frames.extract_windows(source, **options))
    assert expected.num_rows > 0
    assert_same_table(result, expected)


NATIVE_ID_TYPES = {
    "float64 with NaN, -0.0 and null": (pa.float64(), [1.5, math.nan, -0.0, None, 0.0, -2.0,
                                                       math.nan, 1.5, None, 0.0]),
    "float32": (pa.float32(), [0.5, -1.0, 0.5, None, 2.0, -1.0, 0.5, 3.0, 2.0, None]),
    "bool with null": (pa.bool_(), [True, False, None, True, True, False, None, False, True,
                                    False]),
    "uint64 beyond int64": (pa.uint64(), [2**64 - 1, 3, 2**63, 3, None, 2**64 - 1, 0, 2**63,
                                          0, 3]),
}


def _ascending(ids):
    """The distinct ids as polars orders them: numbers (-0.0 and 0.0 one, the first seen), NaN
    after them, null last."""
    present = [i for i in ids if i is not None and not (isinstance(i, float) and math.isnan(i))]
    firsts = {}
    for i in present:
        firsts.setdefault(i, i)
    order = sorted(firsts.values())
    if len(present) + ids.count(None) < len(ids):
        order.append(math.nan)
    return order + [None] * (None in ids)


@pytest.mark.parametrize("hidden", [[], ["pyarrow", "pyarrow.compute", "polars"]],
                         ids=["pyarrow", "without pyarrow"])
@pytest.mark.parametrize("id_type", NATIVE_ID_TYPES, ids=NATIVE_ID_TYPES.keys())
def test_float_boolean_and_uint64_ids_are_grouped_natively(id_type, hidden, monkeypatch):
    arrow_type, ids = NATIVE_ID_TYPES[id_type]
    values = [float(v) for v in range(len(ids))]
    table = pa.table({"id": pa.array(ids, arrow_type), "value": values})
    ids = table["id"].to_pylist()  # as the type holds them (float32 rounded)
    with monkeypatch.context() as patch:
        _unimportable(patch, hidden)
        result = movra_frames.extract_frame(StreamOnly(_chunked(table, 3)), id_column="id",
                                            value_column="value")
    result = pa.table(result)
    assert result.schema.field("id").type == arrow_type
    keys = result["id"].to_pylist()
    want = _ascending(ids)
    assert len(keys) == len(want)
    assert all(same_float(a, b) if isinstance(b, float) else a == b for a, b in zip(keys, want))
    # The rows of each group: ids equal as the grouping takes them (NaN to NaN).
    def same_key(a, b):
        return a is b is None or (a is not None and b is not None and
                                  (a == b or (a != a and b != b)))

    for row in result.to_pylist():
        series = [v for i, v in zip(ids, values) if same_key(i, row["id"])]
        assert same_float(row["sum_values"], math.fsum(series))
        assert row["length"] == len(series)


# pyarrow-backed pandas float ids (read_parquet(..., dtype_backend="pyarrow")): -0.0 and 0.0
# one id, NaN and null apart, as from the Arrow table; with kinds, -0.0 and 0.0 lead groups of
# two kinds of one id, the level of which pandas cannot build from their hashes.
PANDAS_FLOAT_ID_TYPES = {
    "float64": NATIVE_ID_TYPES["float64 with NaN, -0.0 and null"],
    "float32": (pa.float32(), [0.5, -0.0, 0.5, None, 2.0, 0.0, 0.5, 3.0, -0.0, None]),
    "float16": (pa.float16(), NATIVE_ID_TYPES["float64 with NaN, -0.0 and null"][1]),
}


@pytest.mark.parametrize("kinds", [False, True], ids=["ids", "ids and kinds"])
@pytest.mark.parametrize("id_type", PANDAS_FLOAT_ID_TYPES, ids=PANDAS_FLOAT_ID_TYPES.keys())
def test_pyarrow_backed_pandas_float_ids_group_as_their_arrow_table(id_type, kinds):
    pd = pytest.importorskip("pandas")
    arrow_type, ids = PANDAS_FLOAT_ID_TYPES[id_type]
    table = pa.table({"id": pa.array(ids, pa.float64()).cast(arrow_type),
                      "kind": ["a", "a", "a", "b", "a", "b", "b", "a", "b", "b"],
                      "value": [float(v) for v in range(len(ids))]})
    options = dict(id_column="id", value_column="value", kind_column="kind" if kinds else None)
    want = movra_frames.extract_frame(table, **options)
    got = movra_frames.extract_frame(table.to_pandas(types_mapper=pd.ArrowDtype), **options)
    got = pa.Table.from_pandas(got.reset_index(), preserve_index=False)
    assert got.schema.field("id").type == arrow_type
    assert got.column_names == want.column_names and got.num_rows == want.num_rows
    # A MultiIndex level holds one key an id, so the id's groups of two kinds show one zero.
    same_id = (lambda a, b: a is b is None or a == b or a != a and b != b) if kinds else \
        (lambda a, b: a is b is None or same_float(a, b))
    assert all(map(same_id, got["id"].to_pylist(), want["id"].to_pylist()))
    if kinds:
        assert got["kind"].to_pylist() == want["kind"].to_pylist()
    for name in movra_frames.FEATURES:
        assert all(map(same_float, got[name].to_pylist(), want[name].to_pylist()))


def test_a_pyarrow_backed_pandas_float16_sort_column_orders_as_its_arrow_table():
    pd = pytest.importorskip("pandas")
    table = pa.table({"id": [1, 2, 1, 1, 2, 1],
                      "time": pa.array([3.0, 1.0, None, -0.5, 2.0, 1.0]).cast(pa.float16()),
                      "value": [1.0, 2.0, 1e16, -1e16, 16.0, 1.0]})  # a sum of id 1 by order
    options = dict(id_column="id", value_column="value", sort_column="time",
                   features=["median", "sum_values"])
    want = movra_frames.extract_frame(table, **options)
    got = movra_frames.extract_frame(table.to_pandas(types_mapper=pd.ArrowDtype), **options)
    got = pa.Table.from_pandas(got.reset_index(), preserve_index=False)
    assert got.column_names == want.column_names and got["id"].equals(want["id"])
    assert want["sum_values"].to_pylist()[0] == 0.0  # in time order, not 1.0 in the frame's
    for name in options["features"]:
        assert all(map(same_float, got[name].to_pylist(), want[name].to_pylist()))


EMPTY_ID_TYPES = [pa.string(), pa.large_string(), pa.binary(), pa.string_view(), pa.binary(3),
                  pa.decimal128(5, 2), pa.dictionary(pa.int32(), pa.string())]
EMPTY_CALLS = {
    "frame with kinds": (movra_frames.extract_frame, dict(kind_column="kind")),
    "count windows": (movra_frames.extract_windows, dict(size=2)),
    "time windows": (movra_frames.extract_windows, dict(sort_column="time", period=5.0)),
}


@pytest.mark.parametrize("make", [lambda t: t, StreamOnly], ids=["table", "stream capsule only"])
@pytest.mark.parametrize("call", EMPTY_CALLS, ids=EMPTY_CALLS.keys())
@pytest.mark.parametrize("id_type", EMPTY_ID_TYPES, ids=str)
def test_no_rows_of_string_or_fixed_width_ids_give_no_rows_of_their_type(id_type, call, make):
    table = pa.table({"id": pa.array([], id_type), "kind": pa.array([], id_type),
                      "time": pa.array([], pa.float64()), "value": pa.array([], pa.float64())})
    extract, options = EMPTY_CALLS[call]
    result = pa.table(extract(make(table), id_column="id", value_column="value", **options))
    assert result.num_rows == 0
    assert result.schema.field("id").type == id_type


FIXED_SIZE_FORMS = {
    "ids": dict(id_column="id", value_column="value"),
    "ids and kinds": dict(id_column="id", kind_column="kind", value_column="value"),
    "a sort column": dict(id_column="kind", value_column="value", sort_column="id"),
}


@pytest.mark.parametrize("make", ["table", "chunked, bounds inside groups", "sliced", "reader",
                                  "stream capsule only", "array capsule only"])
@pytest.mark.parametrize("form", FIXED_SIZE_FORMS, ids=FIXED_SIZE_FORMS.keys())
def test_fixed_size_binary_columns_group_as_binary_ones_and_keep_their_type(form, make,
                                                                            monkeypatch):
    rng = np.random.default_rng(3)
    words = [b"\x00\x00\x01", b"\x00\x01\x00", b"\xff\x00\x00", b"ab\x00", None]
    picks = rng.integers(0, len(words), size=30)
    ids = [words[int(k)] for k in picks]
    kinds = [bytes([int(k) % 3]) * 2 for k in rng.integers(0, 9, size=30)]
    values = list(rng.normal(size=30))
    values[4] = None

    def table(width):
        id_type, kind_type = (pa.binary(), pa.binary()) if width is None else (
            pa.binary(3), pa.binary(2))
        return pa.table({"id": pa.array(ids, id_type), "kind": pa.array(kinds, kind_type),
                         "value": values})

    options = FIXED_SIZE_FORMS[form]
    want = movra_frames.extract_frame(table(None), **options)
    source = INPUTS[make](table(3))
    got = _without_pyarrow(monkeypatch, lambda: movra_frames.extract_frame(source, **options))
    got = pa.table(got)
    keys = [name for name in ("id", "kind") if name in got.column_names]
    assert got.column_names == want.column_names
    for name in keys:
        assert got.schema.field(name).type == table(3).schema.field(name).type
        assert got[name].to_pylist() == want[name].to_pylist()
    assert_same_table(got.drop_columns(keys), want.drop_columns(keys))


DECIMAL_ROLES = {
    "ids": dict(id_column="d", value_column="value"),
    "kinds": dict(id_column="id", kind_column="d", value_column="value"),
    "a sort column": dict(id_column="id", value_column="value", sort_column="d"),
}


# Decimals of every width, as ids, kinds and sort columns, from every input: numeric order
# (negative ones, zero, magnitudes beyond int64 and a missing one among them), the keys of their
# own type; the Python model over the same values is the oracle.
DECIMAL_TYPES = {
    "decimal128": (pa.decimal128(38, 2), ["-1e30", "-2.50", "0", "0.01", "2.50", "1e30", None]),
    "decimal256": (pa.decimal256(60, 3), ["-1e50", "-0.001", "0", "7", "1e50", None]),
}
if hasattr(pa, "decimal32"):  # pyarrow 18 on
    DECIMAL_TYPES["decimal64"] = (pa.decimal64(15, 2), ["-9999999.99", "-1", "0", "3.5", None])
    DECIMAL_TYPES["decimal32"] = (pa.decimal32(7, 1), ["-99999.9", "-0.5", "0", "12.5", None])


@pytest.mark.parametrize("make", ["table", "chunked, bounds inside groups", "sliced", "reader",
                                  "stream capsule only"])
@pytest.mark.parametrize("role", DECIMAL_ROLES, ids=DECIMAL_ROLES.keys())
@pytest.mark.parametrize("decimal_type", DECIMAL_TYPES, ids=DECIMAL_TYPES.keys())
def test_decimal_columns_are_grouped_in_numeric_order(decimal_type, role, make, monkeypatch):
    from decimal import Decimal, localcontext

    arrow_type, texts = DECIMAL_TYPES[decimal_type]
    rng = np.random.default_rng(4)
    with localcontext() as context:
        context.prec = 100
        step = Decimal(1).scaleb(-arrow_type.scale)
        numbers = [None if t is None else Decimal(t).quantize(step) for t in texts]
    decimals = [numbers[int(k)] for k in rng.integers(0, len(numbers), size=24)]
    ids = [int(k) for k in rng.integers(0, 3, size=24)]
    values = [float(v) for v in rng.normal(size=24)]
    table = pa.table({"id": ids, "d": pa.array(decimals, arrow_type), "value": values})
    source = INPUTS[make](table)
    result = pa.table(_without_pyarrow(monkeypatch, lambda: movra_frames.extract_frame(
        source, **DECIMAL_ROLES[role])))
    keys = [name for name in ("id", "d") if name in result.column_names]
    assert result.schema.field("d" if role != "a sort column" else "id").type == (
        arrow_type if role != "a sort column" else pa.int64())
    if role == "a sort column":  # missing keys last, stable
        expected = reference(ids, values, times=decimals)
    elif role == "kinds":
        expected = reference(ids, values, kinds=decimals)
    else:
        expected = reference(decimals, values)
    order = sorted(expected, key=lambda key: [(k is None, k or 0) for k in key])
    assert [tuple(row[name] for name in keys) for row in result.to_pylist()] == order
    for row in result.to_pylist():
        key = tuple(row[name] for name in keys)
        for feature in FEATURES:
            assert same_float(row[feature], expected[key][feature]), (key, feature)


# Dictionaries of decimals are grouped through the library of the pyarrow Table they come in;
# from a reader or an object of the capsule protocol alone they are refused, with a hint that
# works as written.
@pytest.mark.parametrize("make", ["stream capsule only", "reader"])
@pytest.mark.parametrize("role", DECIMAL_ROLES, ids=DECIMAL_ROLES.keys())
def test_a_type_not_read_natively_is_a_type_error_naming_a_conversion_that_works(role, make,
                                                                                 monkeypatch):
    decimals = pa.array([1, 2, 1], pa.decimal128(5, 2)).dictionary_encode()
    table = pa.table({"id": [1, 1, 2], "d": decimals, "value": [1.0, 2.0, 3.0]})
    options = DECIMAL_ROLES[role]
    with pytest.raises(TypeError, match=r"column 'd' of Arrow type dictionary<values=decimal128"
                                        r"\(5, 2\), indices=int32, ordered=0> is grouped only "
                                        r"from a pyarrow Table") as caught:
        source = INPUTS[make](table)
        _without_pyarrow(monkeypatch, lambda: movra_frames.extract_frame(source, **options))
    hint = re.search(r"pass the data as one \((pa\.table\(data\))", caught.value.args[0]).group(1)
    data = eval(hint, {"pa": pa, "data": INPUTS[make](table)})  # the hint works as written
    result = movra_frames.extract_frame(data, **options)
    assert result["sum_values"].to_pylist() == {"ids": [4.0, 2.0], "kinds": [1.0, 2.0, 3.0],
                                                "a sort column": [3.0, 3.0]}[role]


def test_a_missing_column_is_named_with_those_present_without_pyarrow(monkeypatch):
    source = StreamOnly(pa.table({"id": [1], "value": [1.0], "other": ["x"]}))
    with pytest.raises(KeyError, match=r"value_column 'values' is not a column of the frame; "
                                       r"its columns are 'id', 'value', 'other'"):
        _without_pyarrow(monkeypatch, lambda: movra_frames.extract_frame(
            source, id_column="id", value_column="values"))


# ---------------------------------------------------------------------------------------------
# The result's own Arrow table


def _native_result(monkeypatch):
    table = _keyed_table("string_view, inline and out of line")
    expected = movra_frames.extract_frame(table, id_column="id", kind_column="kind",
                                          value_column="value")
    source = StreamOnly(table)
    return expected, _without_pyarrow(monkeypatch, lambda: movra_frames.extract_frame(
        source, id_column="id", kind_column="kind", value_column="value"))


DROP_ORDERS = {
    "the table, then each import": ["result", "first", "second"],
    "the imports, then the table": ["first", "second", "result"],
    "an import, the table, an import": ["second", "result", "first"],
    "in another thread": ["result", "thread", "second"],
}


@pytest.mark.parametrize("order", DROP_ORDERS, ids=DROP_ORDERS.keys())
def test_the_result_table_shares_its_buffers_until_the_last_import_is_gone(order, monkeypatch):
    expected, result = _native_result(monkeypatch)
    held = {"result": result, "first": pa.table(result), "second": pa.table(result),
            "capsule": result.__arrow_c_stream__(), "schema": result.__arrow_c_schema__()}
    del result
    for step in DROP_ORDERS[order]:
        if step == "thread":  # the release callbacks may run on any thread
            first = [held.pop("first")]
            worker = threading.Thread(target=first.clear)
            worker.start()
            worker.join()
        else:
            held.pop(step)
        gc.collect()
        for name in ("first", "second"):  # what is left reads as it did
            if name in held:
                assert_same_table(held[name], expected)
    held.clear()  # an unread stream and schema released by their capsules


def test_the_result_table_is_imported_by_polars_with_the_same_values(monkeypatch):
    pl = pytest.importorskip("polars", reason="polars is not installed for this interpreter")
    expected, result = _native_result(monkeypatch)
    frame = pl.DataFrame(result)
    assert frame.columns == expected.column_names
    assert frame.height == expected.num_rows
    for name in expected.column_names:
        assert all(same_float(a, b) if isinstance(b, float) else a == b
                   for a, b in zip(frame[name].to_list(), expected[name].to_pylist())), name


# Results of every key type the exporter writes: timestamps with a zone (a missing one among
# them), dictionaries (a missing kind), string views inline and out of line; -0.0 and NaN among
# the features.
IMPORTED = {
    "timestamp ids with a zone, dictionary kinds": (
        lambda: pa.table({
            "id": pa.array([3, 1, 3, None, 1, 1], pa.timestamp("ms", tz="Europe/Paris")),
            "kind": pa.array(["x", "y", "x", "y", None, "y"]).dictionary_encode(),
            "value": [1.0, -0.0, 3.0, 4.0, float("nan"), -2.5]}),
        ["TIMESTAMP WITH TIME ZONE", "VARCHAR"], ["tsm:Europe/Paris", "i"]),
    "string_view ids, string kinds": (
        lambda: _keyed_table("string_view, inline and out of line"),
        ["VARCHAR", "VARCHAR"], ["vu", "u"]),
    "large_string ids, string kinds": (
        lambda: _keyed_table("large_string"), ["VARCHAR", "VARCHAR"], ["U", "u"]),
}


def _imported_result(case, monkeypatch):
    """(the ArrowTable made without pyarrow, the pyarrow Table of the same call, the DuckDB
    and Arrow types of its two key columns)."""
    table_of, duckdb_types, formats = IMPORTED[case]
    options = dict(id_column="id", kind_column="kind", value_column="value")
    expected = movra_frames.extract_frame(table_of(), **options)
    source = StreamOnly(table_of())
    result = _without_pyarrow(monkeypatch, lambda: movra_frames.extract_frame(source, **options))
    assert isinstance(result, movra_frames.ArrowTable), type(result)
    return result, expected, duckdb_types, formats


def _same_rows(got, want):
    assert len(got) == len(want)
    for have, row in zip(got, want):
        assert len(have) == len(row)
        for a, b in zip(have, row):
            assert same_float(a, b) if isinstance(b, float) else a == b, (have, row)


@pytest.mark.parametrize("how", ["sql over a variable", "duckdb.arrow"])
@pytest.mark.parametrize("case", IMPORTED, ids=IMPORTED.keys())
def test_the_result_table_is_imported_by_duckdb_with_its_values_and_types(case, how,
                                                                          monkeypatch):
    duckdb = pytest.importorskip("duckdb", reason="duckdb is not installed for this interpreter")
    result, expected, key_types, _ = _imported_result(case, monkeypatch)
    connection = duckdb.connect()

    def relation(frame):  # a DuckDB relation over `frame`, found by its variable's name
        if how == "duckdb.arrow":
            return duckdb.arrow(frame, connection=connection)
        return connection.sql("select * from frame")

    got = relation(result)
    assert got.columns == expected.column_names
    assert [str(t) for t in got.types] == key_types + ["DOUBLE"] * len(FEATURES)
    want = relation(expected)
    _same_rows(got.order("all").fetchall(), want.order("all").fetchall())
    assert len(got.fetchall()) == expected.num_rows


# nanoarrow 0.9 ends the process reading any string_view array to Python (pyarrow's too): that
# case is left to DuckDB and pyarrow.
@pytest.mark.parametrize("case", [case for case in IMPORTED if "string_view" not in case])
def test_the_result_table_is_imported_by_nanoarrow_with_its_values_and_types(case, monkeypatch):
    na = pytest.importorskip("nanoarrow",
                             reason="nanoarrow is not installed for this interpreter")
    result, expected, _, formats = _imported_result(case, monkeypatch)
    schema = na.c_schema(result)
    assert [schema.child(k).name for k in range(schema.n_children)] == expected.column_names
    assert ([schema.child(k).format for k in range(schema.n_children)]
            == formats + ["g"] * len(FEATURES))
    array = na.Array(result)
    assert len(array) == expected.num_rows
    got = [tuple(row.values()) for row in array.to_pylist()]
    want = [tuple(row.values()) for row in expected.to_pylist()]
    _same_rows(got, want)


def test_the_result_table_says_what_it_holds(monkeypatch):
    _, result = _native_result(monkeypatch)
    text = repr(result)
    assert text.splitlines()[0] == f"movra_frames.ArrowTable: {result.num_rows} rows"
    assert "  id: string_view" in text and "  mean: double" in text
    mine, theirs = result.to_pydict(), pa.table(result).to_pydict()
    assert list(mine) == result.column_names == list(theirs)
    for name in mine:
        assert len(mine[name]) == len(theirs[name]) == result.num_rows
        assert all(same_float(a, b) if isinstance(b, float) else a == b
                   for a, b in zip(mine[name], theirs[name])), name


# ---------------------------------------------------------------------------------------------
# Columns of several chunks, grouped from the chunks where they lie


def _rechunked(table, sizes):
    """The table cut into chunks of `sizes` rows (slices: each chunk read from an offset)."""
    starts = np.cumsum([0, *sizes])
    assert starts[-1] == len(table)
    columns = {name: pa.chunked_array([table[name].combine_chunks().slice(a, b - a)
                                       for a, b in zip(starts[:-1], starts[1:])],
                                      table.schema.field(name).type)
               for name in table.column_names}
    return pa.table(columns)


def _as_library(table, library):
    if library == "pyarrow":
        return table
    if library == "polars":
        pl = pytest.importorskip("polars", reason="polars is not installed for this interpreter")
        parts = [pl.from_arrow(pa.Table.from_batches([b], schema=table.schema))
                 for b in table.to_batches()]
        return pl.concat(parts, rechunk=False)
    pd = pytest.importorskip("pandas", reason="pandas is not installed for this interpreter")
    return table.to_pandas(types_mapper=pd.ArrowDtype)


def _same_frames(got, want):
    """Bit for bit, NaN as NaN, keys in the same order: two results of one library."""
    if isinstance(got, pa.Table):
        got, want = got.to_pydict(), want.to_pydict()
    elif hasattr(got, "to_dict") and hasattr(got, "schema"):  # polars
        got, want = got.to_dict(as_series=False), want.to_dict(as_series=False)
    else:
        got, want = ({name: list(frame[name]) for name in frame.columns} for frame in (got, want))
    assert list(got) == list(want)
    for name in got:
        if name in FEATURES:
            assert all(map(same_float, got[name], want[name])), name
        else:
            assert got[name] == want[name], name


# 8 groups of 5 rows (in the sorted frame) over 40 rows; the chunk sizes place bounds inside
# groups, at a group's first row and before its last, leave chunks empty, cut every row apart,
# or give one chunk nothing but missing values (rows 10 to 14, and two more elsewhere).
CHUNKINGS = {
    "bounds inside groups": ([3, 7, 11, 19], False),
    "bounds at a group's first row": ([5, 10, 25], False),
    "bounds before a group's last row": ([4, 5, 5, 26], False),
    "empty chunks": ([0, 13, 0, 0, 27, 0], False),
    "a chunk of missing values only": ([10, 5, 25], True),
    "chunks of one row": ([1] * 40, False),
    "a group across three chunks": ([6, 2, 32], False),
}


@pytest.mark.parametrize("library", ["pyarrow", "polars", "pandas"])
@pytest.mark.parametrize("order", ["sorted", "shuffled"])
@pytest.mark.parametrize("id_type", [pa.int64(), pa.uint8(), pa.int32(), pa.date32(),
                                     pa.string(), pa.dictionary(pa.int32(), pa.string())],
                         ids=["int64 ids", "uint8 ids", "int32 ids spread wide", "date32 ids",
                              "string ids", "dictionary ids"])
@pytest.mark.parametrize("chunking", CHUNKINGS.values(), ids=CHUNKINGS.keys())
def test_chunked_columns_give_what_one_chunk_gives(library, order, id_type, chunking):
    sizes, with_missing = chunking
    rng = np.random.default_rng(5)
    ids = np.repeat(np.arange(8), 5)
    rows = np.arange(40) if order == "sorted" else rng.permutation(40)
    values = rng.normal(size=40) * 10.0 ** rng.integers(-3, 4, size=40)
    values[[0, 17]] = -0.0, np.inf
    missing = np.zeros(40, bool)
    if with_missing:
        missing[10:15] = True
        missing[[3, 21]] = True
    # Wide-spread ids have no dense table over their span: the other way of coding them.
    id_of = {pa.int64(): lambda i: i - 3, pa.uint8(): lambda i: 250 - i * 3 % 8,
             pa.int32(): lambda i: (i * 5 % 8) * 10**8 - 3,
             pa.date32(): lambda i: 19000 + 40 * (i % 3) - i,
             pa.string(): lambda i: f"key {i * 7 % 8}"}.get(id_type, lambda i: f"c{i * 3 % 8}")
    id_values = [id_of(int(i)) for i in ids]
    table = pa.table({"id": pa.array([id_values[r] for r in rows], id_type),
                      "value": pa.array(values[rows], mask=missing[rows])})
    whole = _as_library(table, library)
    chunked = _as_library(_rechunked(table, sizes), library)
    for skipna in (True, False):
        # Without skipna a series with a missing value has no median, and that refuses the call.
        features = None if skipna else [f for f in FEATURES if f != "median"]
        want, got = (movra_frames.extract_frame(frame, id_column="id", value_column="value",
                                                skipna=skipna, features=features)
                     for frame in (whole, chunked))
        _same_frames(got, want)
    assert len(want) == 8


# Integer ids in runs over a float64 column of several chunks: each id whose rows lie in one chunk
# is read there in place, only those across a bound (and, with a sort column, those whose times
# fall) lie aside. 6 ids of 5, 5, 1, 6, 5 and 5 rows (row 10 an id alone), 27 rows in all; the
# ids (by place) across a bound for each chunking. Missing values (at the chunks' first and last
# rows) take the grouping's other path, which must agree all the same.
IN_PLACE_CHUNKINGS = {
    "bounds at ids' bounds": ([5, 5, 1, 16], []),
    "bounds inside ids": ([3, 9, 15], [0, 3]),
    "one row after an id's first": ([6, 6, 15], [1, 3]),
    "one row before an id's end": ([4, 22, 1], [0, 5]),
    "empty chunks": ([0, 8, 0, 0, 19, 0], [1]),
    "an id across three chunks": ([12, 3, 12], [3]),
    "chunks of one row": ([1] * 27, [0, 1, 3, 4, 5]),
}


@pytest.mark.parametrize("chunking", IN_PLACE_CHUNKINGS.values(), ids=IN_PLACE_CHUNKINGS.keys())
@pytest.mark.parametrize("form", ["no sort", "sort, the fourth id out of order",
                                  "float sort, the fourth id out of order", "missing values",
                                  "string ids"])
def test_ids_in_runs_over_chunks_read_each_id_where_it_lies(chunking, form):
    from movra_frames import _grouping, _pipeline

    sizes, across = chunking
    ids = np.repeat([-3, 0, 2, 7, 8, 40], [5, 5, 1, 6, 5, 5])
    rng = np.random.default_rng(len(sizes))
    values = rng.normal(size=27) * 10.0 ** rng.integers(-3, 4, size=27)
    values[[2, 9, 20]] = -0.0, np.inf, np.nan
    times = np.arange(27) * 3
    times[[11, 13]] = times[[13, 11]]  # id 7 (the fourth group) falls
    missing = None
    if form == "missing values":
        missing = np.zeros(27, bool)
        missing[np.cumsum([0, *sizes])[:-1][np.array(sizes) > 0]] = True  # each chunk's first
        missing[np.cumsum(sizes)[np.array(sizes) > 0] - 1] = True  # and its last row
    time = (pa.array(times * 0.5 - 4.0) if form.startswith("float")
            else pa.array(times, pa.timestamp("ms")))
    # String ids in ascending order take codes that never fall: their rows stay in place too.
    id_column = pa.array([f"k{i + 10:03d}" for i in ids]) if form == "string ids" else ids
    table = pa.table({"id": id_column, "value": pa.array(values, mask=missing), "time": time})
    chunked = _rechunked(table, sizes)
    sort = "time" if "sort" in form else None
    for skipna in (True, False):
        features = None if skipna else [f for f in FEATURES if f != "median"]
        want, got = (movra_frames.extract_frame(frame, id_column="id", value_column="value",
                                                sort_column=sort, skipna=skipna,
                                                features=features)
                     for frame in (table, chunked))
        _same_frames(got, want)
    if form == "missing values":
        return
    call = _pipeline.checked(chunked, id_column="id", value_column="value", sort_column=sort,
                             kind_column=None, features=None, skipna=True)
    series = _pipeline.grouped(call)
    parts = series.values if isinstance(series.values, list) else [series.values]
    buffers = [chunk.buffers()[1].address + 8 * chunk.offset
               for chunk in chunked["value"].chunks if len(chunk)]
    assert [part.__array_interface__["data"][0] for part in parts] == buffers
    listed = sorted(set(across) | ({3} if sort else set()))
    assert (series.aside[2].tolist() if series.aside is not None else []) == listed
    if sort is not None:  # the sort keys read where they lie too, no joined copy
        keys, _ = _grouping._order("arrow", call.columns.sort, chunks=True)
        keys = keys if isinstance(keys, list) else [keys]
        assert [part.__array_interface__["data"][0] for part in keys] == [
            chunk.buffers()[1].address + 8 * chunk.offset
            for chunk in chunked["time"].chunks if len(chunk)]


@pytest.mark.parametrize("chunking", IN_PLACE_CHUNKINGS.values(), ids=IN_PLACE_CHUNKINGS.keys())
@pytest.mark.parametrize("time_type", ["datetime", "float"])
@pytest.mark.parametrize("library", ["polars", "pandas"])
def test_sort_keys_of_several_chunks_are_read_where_they_lie(chunking, time_type, library):
    """Polars and pyarrow-backed pandas frames of several chunks with a sort column: the same
    result as the frame in one chunk, the keys read from the chunks as they lie."""
    from movra_frames import _grouping

    sizes, _ = chunking
    rng = np.random.default_rng(len(sizes))
    times = np.arange(27) * 3
    times[[11, 13]] = times[[13, 11]]  # the fourth id falls
    time = (pa.array(times * 0.5 - 4.0) if time_type == "float"
            else pa.array(times, pa.timestamp("ms")))
    table = pa.table({"id": np.repeat([-3, 0, 2, 7, 8, 40], [5, 5, 1, 6, 5, 5]),
                      "value": rng.normal(size=27), "time": time})
    whole, chunked = _as_library(table, library), _as_library(_rechunked(table, sizes), library)
    want, got = (movra_frames.extract_frame(frame, id_column="id", value_column="value",
                                            sort_column="time") for frame in (whole, chunked))
    _same_frames(got, want)
    keys, _ = _grouping._order(library, chunked["time"], chunks=True)
    keys = keys if isinstance(keys, list) else [keys]
    if library == "polars":
        present = [chunk.to_numpy()
                   for chunk in chunked["time"].to_physical().get_chunks() if len(chunk)]
    else:
        present = [np.frombuffer(chunk.buffers()[1], np.uint8)[8 * chunk.offset:]
                   for chunk in chunked["time"].array.__arrow_array__().chunks if len(chunk)]
    assert len(keys) == len(present)
    assert all(np.shares_memory(part, chunk) for part, chunk in zip(keys, present))


@pytest.mark.parametrize("ids", [[4, 4, 9, 9, 9, 12], [9, 4, 12, 4, 9, 9]],
                         ids=["in runs", "shuffled"])
def test_integer_ids_of_several_chunks_get_the_codes_and_runs_of_the_joined_ones(ids):
    from movra_frames import _native

    whole = np.array(ids, dtype=np.int64)
    chunks = [whole[:1].astype(np.int16), whole[1:1], whole[1:4].astype(np.uint32), whole[4:]]
    want_codes, want_groups, want_uniques = _native.dense_codes(whole)
    codes, groups, uniques = _native.dense_codes(chunks)
    assert (list(codes), groups, list(uniques)) == (list(want_codes), want_groups,
                                                    list(want_uniques))
    want_runs, runs = _native.id_runs(whole), _native.id_runs(chunks)
    assert (runs is None) == (want_runs is None) == (ids != sorted(ids))
    if runs is not None:
        assert [list(a) for a in runs] == [list(a) for a in want_runs]
    with pytest.raises(TypeError, match="ids must hold integers"):
        _native.dense_codes([whole, whole.astype(np.float64)])


def test_the_chunks_of_a_column_are_read_in_place_without_the_empty_ones():
    from movra_frames import _native

    values = pa.array(np.arange(12, dtype=np.float64) - 0.5)
    chunked = pa.chunked_array([values.slice(0, 5), values.slice(5, 0), values.slice(5, 7)])
    _, found = _native.read_arrow(pa.table({"value": chunked}), ["value"], [])
    parts = found["value"][2]
    assert isinstance(parts, list) and len(parts) == 2
    base = values.buffers()[1].address
    assert [part.__array_interface__["data"][0] for part in parts] == [base, base + 5 * 8]
    assert not any(part.flags.writeable for part in parts)
    assert [list(part) for part in parts] == [list(values.to_numpy()[:5]),
                                              list(values.to_numpy()[5:])]


@pytest.mark.parametrize("arrow_type, ids", [
    (pa.int8(), [3, -1, 3, 7, -1, 7]),
    (pa.uint64(), [2**63 + 5, 1, 2**63 + 5, 0, 1, 0]),  # beyond int64
    (pa.int64(), [4, None, 4, 2, None, 2]),  # a missing id
], ids=["int8", "uint64 beyond int64", "int64 with a missing id"])
def test_pyarrow_backed_pandas_integer_ids_keep_their_type_and_order(arrow_type, ids):
    pd = pytest.importorskip("pandas", reason="pandas is not installed for this interpreter")
    values = [1.5, -0.0, 2.0, 8.0, 3.25, -7.0]
    chunked = pa.chunked_array([pa.array(ids[:3], arrow_type), pa.array(ids[3:], arrow_type)])
    frame = pd.DataFrame({"id": pd.arrays.ArrowExtensionArray(chunked), "value": values})
    result = movra_frames.extract_frame(frame, id_column="id", value_column="value")
    assert result.index.name == "id" and result.index.dtype == pd.ArrowDtype(arrow_type)
    present = sorted({i for i in ids if i is not None})
    keys = [None if pd.isna(k) else int(k) for k in result.index]
    assert keys == present + ([None] if None in ids else [])
    expected = reference(ids, values)
    for row, key in enumerate(keys):
        for feature in FEATURES:
            assert same_float(result[feature].iloc[row], expected[(key,)][feature]), (key, feature)


@pytest.mark.parametrize("row", [0, 4, 6], ids=["first chunk", "after an empty chunk", "last row"])
def test_a_value_of_a_later_chunk_that_would_round_is_named(row):
    numbers = [1, 2, 3, 4, 5, 6, 7]
    numbers[row] = 2**53 + 1
    values = pa.chunked_array([numbers[:3], numbers[3:4], [], numbers[4:]], pa.int64())
    table = pa.table({"id": pa.array([0, 1, 0, 1, 0, 1, 0]), "value": values})
    with pytest.raises(TypeError, match=r"^column 'value' holds 9007199254740993, which float64 "
                                        r"cannot hold exactly"):
        movra_frames.extract_frame(table, id_column="id", value_column="value")


@pytest.mark.parametrize("arrow_type, make", [
    (pa.string(), lambda i: f"s{i}" * (i % 4)),
    (pa.int32(), lambda i: i * 3 - 20),
    (pa.large_binary(), lambda i: bytes([i % 256]) * (i % 5)),
], ids=["string", "int32", "large_binary"])
def test_rows_taken_from_a_chunked_column_are_those_pyarrow_takes(arrow_type, make):
    from movra_frames import _arrow

    items = [None if i % 11 == 0 else make(i) for i in range(30)]
    whole = pa.array(items, arrow_type)
    chunked = pa.chunked_array([whole.slice(0, 4), whole.slice(4, 0), whole.slice(4, 1),
                                whole.slice(5, 25)])
    rows = np.array([29, 0, 4, 4, 17, 3, 5, 28, 0])
    taken = _arrow.take_array(chunked, rows)
    assert taken.type == arrow_type
    assert taken.to_pylist() == [items[r] for r in rows]


# --- a column of names repeated, block after block (the variable column of a wide result) ----

REPEATED_NAMES = ["", "a", "twelve bytes", "thirteen byte", "température ° très longue"]


@pytest.mark.parametrize("format_, arrow_type", [("u", pa.string()), ("U", pa.large_string()),
                                                 ("vu", pa.string_view()),
                                                 ("z", pa.binary())])
def test_a_repeated_column_is_each_name_its_count_of_times(format_, arrow_type):
    from movra_frames._arrow_table import ArrowTable, Column

    encoded = [name.encode() for name in REPEATED_NAMES]
    offsets = np.concatenate([[0], np.cumsum([len(e) for e in encoded])]).astype(np.int64)
    counts = np.array([2, 0, 70_000, 1, 3], dtype=np.int64)  # across the pool's tasks
    column = Column("repeated", format_, offsets=offsets,
                    data=np.frombuffer(b"".join(encoded), dtype=np.uint8), numbers=counts)
    got = pa.table(ArrowTable(["v"], [column]))["v"].combine_chunks()
    want = [e if format_ == "z" else n for n, e, c in zip(REPEATED_NAMES, encoded, counts)
            for _ in range(c)]
    assert got.type == arrow_type and got.to_pylist() == want
    assert column.to_pylist() == want and len(column) == len(want)
    assert column.take([0, 2, len(want) - 1]).to_pylist() == [want[0], want[2], want[-1]]


@pytest.mark.parametrize("description, message", [
    (("repeated", "l", np.array([0, 1]), np.zeros(1, np.uint8), np.array([1])),
     "arrow_table(): repeated strings take format 'u', 'U', 'z', 'Z', 'vu' or 'vz', not 'l'"),
    (("repeated", "u", np.array([0, 1]), np.zeros(1, np.uint8), np.array([1, 1])),
     "arrow_table(): offsets and counts must be int64, one more offset than counts"),
    (("repeated", "u", np.array([0, 1]), np.zeros(1, np.uint8), np.array([-1])),
     "repeated strings: count 0 is below 0"),
    (("repeated", "u", np.array([0, 2]), np.zeros(1, np.uint8), np.array([1])),
     "repeated strings: offsets end past the bytes"),
])
def test_a_bad_repeated_column_is_refused_with_its_message(description, message):
    with pytest.raises(ValueError) as caught:
        movra_frames._native.arrow_table(["v"], [description], 1)
    assert str(caught.value) == message
