"""The names of the features, in the order of every result's columns."""

from typing import Literal, get_args

# A feature's name, as type checkers see the `features=` argument.
FeatureName = Literal[
    "absolute_maximum",
    "mean",
    "median",
    "variance",
    "standard_deviation",
    "length",
    "maximum",
    "minimum",
    "root_mean_square",
    "sum_values",
]

# The columns of every result, in this order.
FEATURES: tuple[FeatureName, ...] = get_args(FeatureName)
