"""Summary statistics of float64 series, as a Python module implemented in native code."""

from collections.abc import Sequence
from typing import TypedDict, type_check_only

import numpy as np
import numpy.typing as npt

__all__ = ["extract_features"]

@type_check_only
class _SeriesFeatures(TypedDict):
    """The features of one series; at run time a plain dict, its keys in no particular order."""

    absolute_maximum: float
    mean: float
    median: float
    variance: float
    standard_deviation: float
    length: float
    maximum: float
    minimum: float
    root_mean_square: float
    sum_values: float

def extract_features(
    data: Sequence[dict[str, npt.NDArray[np.float64]]],
) -> list[dict[str, _SeriesFeatures]]:
    """Compute the minimal feature set of every series of every dict in `data`.

    Returns one dict per input dict, in input order, mapping each series name to a dict from
    feature name ("absolute_maximum", "mean", "median", "variance", "standard_deviation",
    "length", "maximum", "minimum", "root_mean_square", "sum_values") to its value.
    """
