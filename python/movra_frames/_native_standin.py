"""Interim pure-Python stand-in for the compiled _native.extract (goes when it lands)."""

import numpy as np

import movra

from ._features import FEATURES


def extract(values, offsets, *, features=None, skipna=False, describe=None):
    chosen = list(range(len(FEATURES))) if features is None else list(features)
    bounds = np.asarray(offsets)
    if bounds.ndim != 1 or len(bounds) == 0:
        raise ValueError("offsets must be a non-empty one-dimensional sequence")
    if bounds[0] < 0 or bounds[-1] > len(values) or bool(np.any(bounds[1:] < bounds[:-1])):
        raise ValueError(f"offsets must rise from 0 or more to at most {len(values)}")
    rows = []
    for i, (a, b) in enumerate(zip(bounds[:-1].tolist(), bounds[1:].tolist())):
        series = values[a:b]
        if skipna:
            series = series[~np.isnan(series)]
            if len(series) == 0:
                rows.append([0.0 if name == "length" else np.nan for name in FEATURES])
                continue
        fails = len(series) == 0 or (len(series) > 1 and np.isnan(series).any())
        if fails and FEATURES.index("median") in chosen:
            what = describe(i) if describe is not None else f"series {i} (values[{a}:{b}])"
            raise ValueError(f"the median of {what} cannot be taken: "
                             + ("it is empty" if len(series) == 0 else
                                "two of its values have no ordering (one is NaN)"))
        if fails:  # movra would fail for the median, which is not asked for
            rows.append([np.nan] * len(FEATURES))
            continue
        result = movra.extract_features([{"s": np.ascontiguousarray(series)}])[0]["s"]
        rows.append([result[name] for name in FEATURES])
    table = np.array(rows, dtype=np.float64).reshape(len(rows), len(FEATURES))
    return np.ascontiguousarray(table[:, chosen])
