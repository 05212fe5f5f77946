"""The names of the features, in the order of every result's columns."""

# The columns of every result, in this order.
FEATURES = (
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
)
