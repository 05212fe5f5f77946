"""Summary statistics of float64 series, as a Python module implemented in native code."""

from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

__all__ = ["extract_features"]

def extract_features(
    data: Sequence[dict[str, npt.NDArray[np.float64]]],
) -> list[dict[str, dict[str, float]]]:
    """Compute the minimal feature set of every series of every dict in `data`.

    Returns one dict per input dict, in input order, mapping each series name to a dict from
    feature name ("absolute_maximum", "mean", "median", "variance", "standard_deviation",
    "length", "maximum", "minimum", "root_mean_square", "sum_values") to its value.
    """
