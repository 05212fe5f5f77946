"""Grouping the rows of a long frame into one float64 buffer and the offsets of its series.

Each library's grouping returns the grouped values (one contiguous float64 array), the offsets
of the series in it, and the keys of each series (id, then kind where given) as series of the
frame's library, and each library's result turns keys and feature table into a frame.
"""

import numpy as np

from ._features import FEATURES


def grouping_of(library):
    return _pandas_grouping if library == "pandas" else _polars_grouping


def result_of(library):
    return _pandas_result if library == "pandas" else _polars_result


# ---------------------------------------------------------------------------------------------
# pandas: integer codes of the keys (pandas' own factorisation), sorted stably by NumPy.


def _pandas_codes(series):
    """Codes 0..count-1 in ascending order of the values, missing values last, and count."""
    import pandas as pd

    try:
        codes, uniques = pd.factorize(series, sort=True, use_na_sentinel=False)
    except TypeError:  # values that do not compare: order of first appearance
        codes, uniques = pd.factorize(series, sort=False, use_na_sentinel=False)
    return _narrow(codes, len(uniques)), len(uniques)


def _narrow(codes, count):
    """Codes below `count` in the narrowest unsigned type: NumPy sorts 8- and 16-bit keys by
    radix, several times faster than wider ones."""
    for dtype in (np.uint8, np.uint16, np.uint32):
        if count <= np.iinfo(dtype).max + 1:
            return codes.astype(dtype, copy=False)
    return codes.astype(np.int64, copy=False)


def _pandas_values(series, name):
    import pandas as pd

    if not (series.dtype == np.float64 or series.dtype == pd.Float64Dtype()):
        raise TypeError(f"column {name!r} must hold float64 values, not {series.dtype}")
    return np.ascontiguousarray(series.to_numpy(dtype=np.float64, na_value=np.nan))


def _pandas_grouping(df, key_columns, value_column, sort_column):
    values = _pandas_values(df[value_column], value_column)
    group, total = _pandas_codes(df[key_columns[0]])
    if len(key_columns) == 2:
        kinds, kind_count = _pandas_codes(df[key_columns[1]])
        # Pairs present, numbered in the order of (id, kind); both counts are at most the rows.
        pairs = group.astype(np.int64) * kind_count + kinds
        group, total = _pandas_codes(pairs)

    if sort_column is None and bool(np.all(group[1:] >= group[:-1])):
        order = None  # grouped already: the buffer is the column itself
    elif sort_column is None:
        order = np.argsort(group, kind="stable")
    else:
        # Least significant key first; each pass is stable, so ties keep the earlier order.
        by_time = np.argsort(_pandas_codes(df[sort_column])[0], kind="stable")
        order = by_time[np.argsort(group[by_time], kind="stable")]

    starts = np.zeros(total + 1, dtype=np.intp)  # every code has rows: they are dense
    np.cumsum(np.bincount(group, minlength=total), out=starts[1:])
    # The first row of every group in the frame.
    firsts = starts[:-1] if order is None else order[starts[:-1]]
    keys = [df[name].iloc[firsts].reset_index(drop=True) for name in key_columns]
    return (values if order is None else values[order]), starts, keys


def _pandas_result(keys, table):
    import pandas as pd

    result = pd.DataFrame(table, columns=list(FEATURES))
    for position, column in enumerate(keys):
        result.insert(position, column.name, column)
    return result


# ---------------------------------------------------------------------------------------------
# polars: the library sorts the few columns needed (in parallel) and finds the runs of keys.


def _polars_grouping(df, key_columns, value_column, sort_column):
    import polars as pl

    if df.schema[value_column] != pl.Float64:
        raise TypeError(
            f"column {value_column!r} must hold float64 values, not {df.schema[value_column]}")
    by = key_columns if sort_column is None else key_columns + [sort_column]
    ordered = df.select(*dict.fromkeys(by + [value_column])).sort(
        by, maintain_order=True, nulls_last=True)
    runs = ordered.select(pl.struct(key_columns).rle_id()).to_series().to_numpy()
    starts = np.concatenate(([0], np.flatnonzero(runs[1:] != runs[:-1]) + 1, [len(runs)]))
    if len(runs) == 0:
        starts = starts[:1]
    firsts = starts[:-1]
    keys = [ordered.get_column(name).gather(firsts) for name in key_columns]
    values = np.ascontiguousarray(ordered.get_column(value_column).to_numpy())  # nulls: NaN
    return values, starts, keys


def _polars_result(keys, table):
    import polars as pl

    columns = keys + [pl.Series(name, table[:, j]) for j, name in enumerate(FEATURES)]
    return pl.DataFrame(columns)


# ---------------------------------------------------------------------------------------------
# Interim seam for the face until the native grouping lands: resolved columns in, the grouped
# values, the offsets of the groups and the first row of every group out.

_EXACT = 2.0**53


def _as_float64(values, name):
    import pandas as pd

    if isinstance(values, pd.Series):
        floats = values.to_numpy(dtype=np.float64, na_value=np.nan)
        present = values.dropna()
        raw = present.to_numpy() if len(present) else np.empty(0)
    else:
        floats = values.cast(float).to_numpy() if values.dtype.is_integer() else \
            values.cast(float).to_numpy()
        raw = values.drop_nulls().to_numpy()
    if raw.dtype.kind in "iu" and raw.dtype.itemsize == 8:
        wide = (raw > 2**53) | (raw < -(2**53)) if raw.dtype.kind == "i" else raw > 2**53
        if wide.any():
            first = raw[np.argmax(wide)].item()
            raise TypeError(f"column {name!r} holds {first}, which float64 cannot hold "
                            "exactly; convert it with .astype(\"float64\") if rounding is "
                            "acceptable")
    return np.ascontiguousarray(floats, dtype=np.float64)


def group_frame(library, ids, values, *, kinds=None, sort_by=None, skipna=True,
                value_name="value"):
    sort = sort_by
    floats = _as_float64(values, value_name)
    if library == "pandas":
        group_codes, total = _pandas_codes(ids)
        if kinds is not None:
            kind_codes, kind_count = _pandas_codes(kinds)
            group_codes, total = _pandas_codes(group_codes.astype(np.int64) * kind_count +
                                               kind_codes)
        if sort is None:
            order = np.argsort(group_codes, kind="stable")
        else:
            by_time = np.argsort(_pandas_codes(sort)[0], kind="stable")
            order = by_time[np.argsort(group_codes[by_time], kind="stable")]
        starts = np.zeros(total + 1, dtype=np.intp)
        np.cumsum(np.bincount(group_codes, minlength=total), out=starts[1:])
    else:
        import polars as pl

        frame = pl.DataFrame([ids.alias("i")] + ([] if kinds is None else [kinds.alias("k")])
                             + ([] if sort is None else [sort.alias("s")])).with_row_index("r")
        by = ["i"] + ([] if kinds is None else ["k"])
        ordered = frame.sort(by + ([] if sort is None else ["s"]), maintain_order=True,
                             nulls_last=True)
        run = ordered.select(pl.struct(by).rle_id()).to_series().to_numpy()
        starts = np.concatenate(([0], np.flatnonzero(run[1:] != run[:-1]) + 1, [len(run)]))
        if len(run) == 0:
            starts = starts[:1]
        order = ordered.get_column("r").to_numpy().astype(np.intp)
    firsts = order[starts[:-1]]
    grouped = np.ascontiguousarray(floats[order])
    present = [ids] if kinds is None else [ids, kinds]
    if library == "pandas":
        keys = [series.iloc[firsts].reset_index(drop=True) for series in present]
    else:
        keys = [series.gather(firsts) for series in present]
    if skipna:  # the missing values left out here
        keep = ~np.isnan(grouped)
        grouped = np.ascontiguousarray(grouped[keep])
        starts = np.concatenate(([0], np.cumsum(keep)))[starts]
    return grouped, starts.astype(np.int64), keys
