"""From the frame a caller passes to the checked columns the grouping works on.

Everything here runs before any computation: which library the frame belongs to, which
column (or, for pandas, index level) each argument names, whether those columns can be used
as they are, and the keywords. A check that fails raises the exception a pandas or polars user
expects, with a message that says what was given and what to do. pandas, polars and pyarrow
are looked up in `sys.modules` and never imported here: a frame of a library that was never
imported cannot come in.
"""

from __future__ import annotations

import sys
import weakref
from collections.abc import Hashable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from . import _arrow
from ._features import FEATURES

# What the value column may hold, said once for every refusal.
_ACCEPTED_VALUES = (
    "real numbers whose conversion to float64 is exact: float16, float32, float64, integers "
    "of up to 32 bits, and int64 or uint64 that float64 holds exactly, as NumPy, pandas "
    "nullable, pyarrow-backed or polars dtypes"
)


@dataclass(frozen=True)
class Columns:
    """The columns one call works on, all of one frame of `library` ("pandas" or "polars", as
    that library's Series with positions 0..n-1; "arrow", as `_arrow.ArrowColumn`s read
    natively); `kinds` and `sort` may be None."""

    library: str
    ids: Any
    kinds: Any
    values: Any
    sort: Any
    id_name: Hashable
    kind_name: Hashable | None
    value_name: Hashable
    sort_name: Hashable | None
    # The kind of frame the result takes: "pandas", "polars" (also for a LazyFrame), "pyarrow"
    # or "arrow" (an ArrowTable, for Arrow data where neither pyarrow nor polars is installed).
    returned_as: str
    # Several value columns (a wide frame): their names and columns in the order given, of which
    # `values` and `value_name` are the first; None for one value column.
    wide_names: tuple[Hashable, ...] | None = None
    wide_values: tuple[Any, ...] | None = None


# ---------------------------------------------------------------------------------------------
# Keywords


def feature_indices(features: Sequence[str] | None) -> tuple[int, ...]:
    """Positions in FEATURES of the names asked for, in the order asked for; all when None."""
    if features is None:
        return tuple(range(len(FEATURES)))
    if isinstance(features, str):
        raise TypeError(
            f"features must be a sequence of feature names, not the str {features!r}; "
            f"write features=[{features!r}] for that one feature")
    try:
        names = list(features)
    except TypeError:
        raise TypeError("features must be a sequence of feature names, not "
                        f"{type(features).__qualname__}") from None
    valid = ", ".join(map(repr, FEATURES))
    indices = []
    for name in names:
        if not isinstance(name, str) or name not in FEATURES:
            raise ValueError(f"unknown feature {name!r}; the features are {valid}")
        if FEATURES.index(name) in indices:
            raise ValueError(f"feature {name!r} is asked for twice")
        indices.append(FEATURES.index(name))
    if not indices:
        raise ValueError(f"features is empty; name one or more of {valid}")
    return tuple(indices)


def check_skipna(skipna: object) -> bool:
    # numpy.bool_ is taken as pandas takes it; 0 and 1 and other objects are not.
    if not isinstance(skipna, (bool, np.bool_)):
        raise TypeError(f"skipna must be True or False, not {skipna!r}")
    return bool(skipna)


# ---------------------------------------------------------------------------------------------
# Which library


def _type_in(module_name: str, names: Sequence[str], value: object) -> bool:
    module = sys.modules.get(module_name)
    return module is not None and any(
        isinstance(value, getattr(module, name, ())) for name in names)


def library_of(df: object) -> str:
    """"pandas", "polars", "polars-lazy", "pyarrow" (a Table or RecordBatch), "pyarrow-reader"
    or "arrow" (another object of the Arrow PyCapsule protocol) for a frame `extract_frame`
    takes."""
    if _type_in("pandas", ["DataFrame"], df):
        return "pandas"
    if _type_in("polars", ["DataFrame"], df):
        return "polars"
    if _type_in("polars", ["LazyFrame"], df):
        return "polars-lazy"
    if _type_in("pyarrow", ["Table", "RecordBatch"], df):
        return "pyarrow"
    if _type_in("pyarrow", ["RecordBatchReader"], df):
        return "pyarrow-reader"
    if _type_in("dask.dataframe", ["DataFrame"], df):
        raise TypeError("extract_frame takes a frame held in memory; for a Dask DataFrame "
                        "call movra_frames.extract_dask")
    if _type_in("pandas", ["Series"], df) or _type_in("polars", ["Series"], df):
        raise TypeError("expected a frame with the id and value columns, got a Series; "
                        "make one with series.to_frame() or pass the frame it came from")
    if _type_in("pyarrow", ["Array", "ChunkedArray"], df):
        raise TypeError("expected a frame with the id and value columns, got a pyarrow "
                        f"{type(df).__name__}; make a table of the columns with "
                        "pa.table({...}) or pass the table it came from")
    if hasattr(df, "__arrow_c_stream__") or hasattr(df, "__arrow_c_array__"):
        return "arrow"
    raise TypeError("expected a pandas DataFrame, a polars DataFrame or LazyFrame, or a "
                    "pyarrow Table, RecordBatch or RecordBatchReader (or another object "
                    "with __arrow_c_stream__ or __arrow_c_array__), got "
                    f"{type(df).__qualname__}")


# ---------------------------------------------------------------------------------------------
# Column arguments


def _check_argument(keyword: str, name: object, library: str) -> None:
    """A column argument is one label: a str, or for pandas any hashable label."""
    if library == "pandas":
        try:
            hash(name)
        except TypeError:
            raise TypeError(
                f"{keyword} must name one column or index level (a str or another hashable "
                f"label), not the {type(name).__qualname__} {name!r}") from None
    elif not isinstance(name, str):
        kind = "polars" if library.startswith("polars") else "Arrow"
        raise TypeError(f"{keyword} must name one column of the {kind} frame by its str name, "
                        f"not the {type(name).__qualname__} {name!r}")


# The column (pandas: index level) of a result of several value columns that says which value
# column each row's series comes from, named as melt and unpivot name theirs.
VARIABLE = "variable"


def several_values(value_column: object, library: str) -> tuple[Any, ...] | None:
    """The names of several value columns (a wide frame) where `value_column` is a list of
    them (also a tuple, a NumPy array or a pandas Index; for pandas a tuple is one label, as in
    ``df[...]``), else None."""
    if isinstance(value_column, list) or (isinstance(value_column, tuple)
                                          and library != "pandas"):
        return tuple(value_column)
    if isinstance(value_column, np.ndarray) and value_column.ndim == 1:
        return tuple(value_column.tolist())
    if _type_in("pandas", ["Index"], value_column):
        index: Any = value_column
        return tuple(index.tolist())
    return None


def check_wide_names(id_column: object, value_names: tuple[Any, ...], sort_column: object,
                     kind_column: object, library: str) -> None:
    """Several value columns: each one label, named once, none of them the id or sort column,
    and no kind column beside them."""
    if not value_names:
        raise ValueError("value_column is an empty list; name the value column, or list "
                         "several (value_column=['a', 'b']) for one series per id and column")
    for name in value_names:
        _check_argument("value_column", name, library)
    seen: list[object] = []
    for name in value_names:
        if name in seen:
            raise ValueError(f"value_column names {name!r} twice; list each value column once")
        seen.append(name)
    if kind_column is not None:
        raise ValueError(
            "kind_column cannot be given with several value columns: each value column is "
            f"already a kind of series, named in the result's {VARIABLE!r} column; to group by "
            "a kind column as well, melt the value columns into one first "
            "(df.melt / df.unpivot) and combine that variable with the kind")
    for keyword, name in (("id_column", id_column), ("sort_column", sort_column)):
        if name is not None and name in value_names:
            raise ValueError(f"value_column {name!r} is also the {keyword}; list only the "
                             "columns of values")
    if id_column == VARIABLE:
        raise ValueError(f"id_column {VARIABLE!r} would clash with the result's {VARIABLE!r} "
                         "column, which names the value column of each row; rename the id "
                         "column first")


def check_names(id_column: object, value_column: object, sort_column: object,
                kind_column: object, library: str, features: tuple[int, ...]) -> None:
    arguments = {"id_column": id_column, "value_column": value_column,
                 "sort_column": sort_column, "kind_column": kind_column}
    for keyword, name in arguments.items():
        if name is not None or keyword in ("id_column", "value_column"):
            _check_argument(keyword, name, library)
    for keyword in ("id_column", "kind_column"):
        name = arguments[keyword]
        if isinstance(name, str) and name in (FEATURES[i] for i in features):
            raise ValueError(f"{keyword} {name!r} would clash with the feature column of "
                             "that name; rename the column first")
    # None is a pandas label like any other for the id and value columns, but for the sort
    # and kind columns it means that there is none.
    keys = [id_column] if kind_column is None else [id_column, kind_column]
    if kind_column is not None and id_column == kind_column:
        raise ValueError(f"id_column and kind_column are both {id_column!r}")
    if value_column in keys:
        raise ValueError(f"value_column {value_column!r} is also the id or kind column")


def _listing(names: Sequence[object]) -> str:
    shown = ", ".join(map(repr, names[:20]))
    return shown + (f" and {len(names) - 20} more" if len(names) > 20 else "")


def _missing(keyword: Any, name: object, columns: Sequence[object],
             levels: Sequence[object] = ()) -> KeyError:
    text = (f"{_keyword(keyword)} {name!r} is not a column of the frame; its columns are "
            f"{_listing(columns)}")
    named_levels = [level for level in levels if level is not None]
    if named_levels:
        text += f", its index levels {_listing(named_levels)}"
    return KeyError(text)


def _duplicated(keyword: Any, name: object) -> ValueError:
    return ValueError(f"{_keyword(keyword)} {name!r} names more than one column of the frame; "
                      "give the columns distinct names first")


# ---------------------------------------------------------------------------------------------
# The columns of each library


def _keyword(key: Any) -> str:
    """The keyword of a column argument's key: itself, or for one of several value columns
    (the key ("value_column", i)) "value_column"."""
    return key if isinstance(key, str) else key[0]


def _named(keyword_names: dict[str, object]) -> dict[str, object]:
    """The column arguments given: all but a sort or kind column of None."""
    return {keyword: name for keyword, name in keyword_names.items()
            if name is not None or keyword in ("id_column", "value_column")}


def _pandas_column(df: Any, keyword: str, name: object) -> Any:
    """The column or index level `name` as a Series with positions for labels."""
    import pandas as pd

    keyword = _keyword(keyword)

    # An unnamed index level has the name None, which names no level.
    columns = df.columns
    levels = [level for level in df.index.names if level is not None]
    in_columns = name in columns
    if in_columns and name in levels:
        raise ValueError(f"{keyword} {name!r} is both an index level and a column of the "
                         "frame, which is ambiguous; rename one of them")
    if in_columns:
        if not isinstance(columns.get_loc(name), int):
            raise _duplicated(keyword, name)
        # Positions for labels, no copy; the dtype is given so that pandas does not infer
        # another one (str for an object column of strings).
        column = df[name]
        return pd.Series(column.array, name=name, copy=False, dtype=column.dtype)
    if name in levels:
        if levels.count(name) > 1:
            raise ValueError(f"{keyword} {name!r} names more than one index level; "
                             "give the levels distinct names first")
        level = df.index.get_level_values(name)
        return pd.Series(level.array, name=name, copy=False, dtype=level.dtype)
    raise _missing(keyword, name, list(columns), levels)


def _from_pandas(df: Any, names: dict[str, object]) -> dict[str, Any]:
    return {keyword: _pandas_column(df, keyword, name) for keyword, name in names.items()}


def _from_polars(df: Any, names: dict[str, object]) -> dict[str, Any]:
    present = df.columns
    for keyword, name in names.items():
        if name not in present:
            raise _missing(keyword, name, present)
    return {keyword: df.get_column(name) for keyword, name in names.items()}


def _collect_lazy(lf: Any, names: dict[str, object]) -> Any:
    present = lf.collect_schema().names()
    for keyword, name in names.items():
        if name not in present:
            raise _missing(keyword, name, present)
    # Only the columns used are read (a scan reads no others) and kept.
    return lf.select(list(dict.fromkeys(names.values()))).collect()


def _from_arrow(source: Any, names: dict[str, object], table: Any) -> dict[str, Any]:
    """The columns of any Arrow object, read once natively (`table`: the pyarrow Table or
    RecordBatch `source` is, if it is one)."""
    present, found = _arrow.read_columns(source, names, table)
    for keyword, name in names.items():
        if name not in present:
            raise _missing(keyword, name, present)
        if present.count(name) > 1:
            raise _duplicated(keyword, name)
    return found


# The RecordBatchReaders calls have read: pyarrow reads a reader consumed already as one of no
# batches, which would give an empty result without a word.
_READ_READERS: weakref.WeakSet[Any] = weakref.WeakSet()


def _read_once(reader: Any) -> None:
    if reader in _READ_READERS:
        raise ValueError("this RecordBatchReader was read to its end by an earlier call (a "
                         "reader is read once); pass a new reader, or a Table of the data "
                         "(reader.read_all()) to use it more than once")
    _READ_READERS.add(reader)


def _installed(module: str) -> bool:
    try:
        __import__(module)
    except ImportError:
        return False
    return True


def _returned_as(library: str) -> str:
    """The kind of frame the result of Arrow data takes: pyarrow's for pyarrow's data, else a
    pyarrow Table where pyarrow is installed, a polars DataFrame where polars is, and else
    the companion's own ArrowTable."""
    if library.startswith("pyarrow"):
        return "pyarrow"
    for module in ("pyarrow", "polars"):
        if _installed(module):
            return module
    return "arrow"


def columns_of(df: Any, library: str, *, id_column: Hashable, value_column: Hashable,
               sort_column: Hashable | None, kind_column: Hashable | None,
               wide_names: tuple[Any, ...] | None = None) -> Columns:
    """The columns named, checked; `wide_names` are several value columns in place of
    `value_column`."""
    names: dict[Any, object] = _named({"id_column": id_column, "kind_column": kind_column,
                                       "value_column": value_column,
                                       "sort_column": sort_column})
    value_keys: list[Any] = ["value_column"]
    if wide_names is not None:
        del names["value_column"]
        value_keys = [("value_column", i) for i in range(len(wide_names))]
        names.update(zip(value_keys, wide_names))
    returned_as = "polars" if library == "polars-lazy" else library
    if library == "pandas":
        used, found = "pandas", _from_pandas(df, names)
    elif library == "polars":
        used, found = "polars", _from_polars(df, names)
    elif library == "polars-lazy":
        used, found = "polars", _from_polars(_collect_lazy(df, names), names)
    else:
        if library == "pyarrow-reader":
            _read_once(df)
        returned_as = _returned_as(library)
        used, found = "arrow", _from_arrow(df, names, df if library == "pyarrow" else None)
    for key in value_keys:
        check_values(found[key], names[key], used)
    if "sort_column" in found:
        check_orderable(found["sort_column"], sort_column, used)
    wide_values = None if wide_names is None else tuple(found[key] for key in value_keys)
    return Columns(
        library=used, ids=found["id_column"], kinds=found.get("kind_column"),
        values=found[value_keys[0]], sort=found.get("sort_column"), id_name=id_column,
        kind_name=kind_column, value_name=names[value_keys[0]], sort_name=sort_column,
        returned_as=returned_as, wide_names=wide_names, wide_values=wide_values)


# ---------------------------------------------------------------------------------------------
# Value dtypes


def _exact_numpy(dtype: np.dtype) -> bool:
    return (dtype.kind == "f" and dtype.itemsize <= 8) or dtype.kind in "iu"


def _pandas_value_dtype_taken(dtype: Any) -> bool:
    import pandas as pd

    if isinstance(dtype, np.dtype):
        return _exact_numpy(dtype)
    if isinstance(dtype, (pd.Float32Dtype, pd.Float64Dtype)):
        return True
    if isinstance(dtype, pd.api.extensions.ExtensionDtype) and type(dtype).__name__ in {
            f"{sign}Int{bits}Dtype" for sign in ("", "U") for bits in (8, 16, 32, 64)}:
        return True
    if isinstance(dtype, pd.ArrowDtype):
        import pyarrow as pa

        arrow = dtype.pyarrow_dtype
        return pa.types.is_floating(arrow) or pa.types.is_integer(arrow)
    return False


def _is_boolean(dtype: Any, library: str) -> bool:
    if library == "polars":
        import polars as pl

        return dtype == pl.Boolean
    import pandas as pd

    return bool(pd.api.types.is_bool_dtype(dtype))


def _pandas_conversion(dtype: Any, name: Hashable) -> tuple[str, str]:
    """(what the column becomes, the pandas expression that converts it to float64)."""
    column = f"df[{name!r}]"
    kind = getattr(dtype, "kind", "O")
    if kind == "m":
        return " to seconds", f"{column}.dt.total_seconds()"
    if kind == "M":  # datetimes and dates, NumPy or pyarrow-backed, naive or with a zone
        arrow = getattr(dtype, "pyarrow_dtype", None)
        zoned = getattr(dtype, "tz", None) or getattr(arrow, "tz", None)
        epoch = 'pd.Timestamp(0, tz="UTC")' if zoned else "pd.Timestamp(0)"
        return " to seconds since 1970", f'({column} - {epoch}) / pd.Timedelta(1, "s")'
    return "", f'{column}.astype("float64")'


def _polars_conversion(dtype: Any, name: Hashable) -> tuple[str, str]:
    import polars as pl

    column = f"pl.col({name!r})"
    if dtype == pl.Duration:
        return " to seconds", f"{column}.dt.total_nanoseconds() / 1e9"
    if dtype in (pl.Datetime, pl.Date):
        return " to seconds since 1970", f"{column}.dt.epoch('ns') / 1e9"
    return "", f"{column}.cast(pl.Float64)"


_ARROW_UNITS = {"s": "1.0", "m": "1e3", "u": "1e6", "n": "1e9"}


def _arrow_conversion(column: Any, name: Hashable) -> tuple[str, str]:
    """(what the column becomes, the pyarrow expression that converts it to float64), from its
    Arrow format string."""
    column_text = f"table[{name!r}]"
    format_ = column.format if column.dictionary is None else ""
    if format_[:2] in ("ts", "tD") and format_[2:3] in _ARROW_UNITS:
        into = " to seconds" if format_.startswith("tD") else " to seconds since 1970"
        return into, (f"pc.divide({column_text}.cast(pa.int64()), "
                      f"{_ARROW_UNITS[format_[2]]})")
    if format_ in ("tdD", "tdm"):
        return " to seconds since 1970", (f"{column_text}.cast(pa.timestamp('s'))"
                                          ".cast(pa.int64()).cast(pa.float64())")
    return "", f"{column_text}.cast(pa.float64())"


def check_values(values: Any, name: Hashable, library: str) -> None:
    """Refuses a value column whose dtype does not convert to float64 exactly, with a
    conversion that works on it in the terms of the caller's library (pyarrow for Arrow
    data)."""
    dtype = values.dtype
    if library == "arrow":
        taken = values.integer or values.floating
    elif library == "polars":
        # 128-bit integers are integers too, but not ones float64 can follow.
        taken = (dtype.is_float() or dtype.is_integer()) and str(dtype) not in ("Int128",
                                                                               "UInt128")
    else:
        taken = _pandas_value_dtype_taken(dtype)
    if taken:
        return
    if library == "arrow":
        into, convert = _arrow_conversion(values, name)
    elif library == "polars":
        into, convert = _polars_conversion(dtype, name)
    else:
        into, convert = _pandas_conversion(dtype, name)
    boolean = values.format == "b" if library == "arrow" else _is_boolean(dtype, library)
    if boolean:
        raise TypeError(f"column {name!r} holds booleans ({dtype}), not numbers; to take True "
                        f"as 1.0 and False as 0.0, convert it with {convert}")
    shown = f"Arrow {dtype}" if library == "arrow" else dtype
    raise TypeError(f"column {name!r} holds {shown} values; the value column must hold "
                    f"{_ACCEPTED_VALUES}. Convert it{into} with {convert} where that is meant")


# ---------------------------------------------------------------------------------------------
# Key and sort columns


def unhashable(keyword: str, column: Any) -> TypeError | None:
    """The TypeError for a pandas column holding values that cannot be hashed (lists, dicts),
    or None where every value hashes."""
    kinds = sorted({type(value).__qualname__ for value in column if _cannot_hash(value)})
    if not kinds:
        return None
    name = column.name
    return TypeError(
        f"{keyword} {name!r} holds {', '.join(kinds)} values, which cannot be hashed and so "
        f"cannot be grouped or ordered; convert them to hashable ones first, e.g. with "
        f"df[{name!r}].map(tuple) for lists or df[{name!r}].astype(str)")


def _cannot_hash(value: object) -> bool:
    try:
        hash(value)
    except TypeError:
        return True
    return False



def check_orderable(sort: Any, name: Hashable, library: str) -> None:
    """Refuses a sort column whose values do not order among themselves (a pandas object
    column of str and int, say), which would otherwise be taken in some arbitrary order."""
    if library == "arrow":  # Arrow types order among themselves (those polars reads, there)
        return
    if library == "polars":
        import polars as pl

        if sort.dtype == pl.Object:
            raise TypeError(f"sort_column {name!r} holds Python objects, which polars "
                            "cannot order; cast it to a sortable dtype first")
        return
    import pandas as pd

    if sort.dtype != object:
        return
    try:
        uniques = pd.unique(sort.dropna().to_numpy())
    except TypeError:
        error = unhashable("sort_column", sort)
        if error is None:
            raise
        raise error from None
    try:
        np.sort(uniques)
    except TypeError:
        kinds = sorted({type(value).__qualname__ for value in uniques})
        raise TypeError(f"sort_column {name!r} holds values that do not order among "
                        f"themselves ({', '.join(kinds)}); convert them to one type first, "
                        f'e.g. with pd.to_numeric(df[{name!r}]) or df[{name!r}].astype(str)'
                        ) from None
