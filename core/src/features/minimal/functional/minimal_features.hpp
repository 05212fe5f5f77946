// minimal_features.hpp: the ten values of the minimal feature set from passes they share.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "features/common/series_view.hpp"

namespace features::minimal::functional {

inline constexpr std::size_t kMinimalFeatureCount = 10;

// The features' names, in the order of the minimal set's records and of `minimal_features`'
// output.
inline constexpr std::string_view kMinimalFeatureNames[kMinimalFeatureCount] = {
    "absolute_maximum", "mean",    "median",  "variance",         "standard_deviation",
    "length",           "maximum", "minimum", "root_mean_square", "sum_values",
};

// The position of the median in that order.
inline constexpr std::size_t kMedianPosition = 2;

// Writes the ten values of the minimal feature set to `out`, in the order of
// kMinimalFeatureNames, each bit for bit the value its own feature function computes alone, on
// every series (empty, NaNs of any kind and payload, signed zeros, infinities, subnormals).
// Fails exactly where `median` fails, with its InternalFailure, and then leaves `out` untouched.
// Reads the series in two passes, the second of them the median's own scan; never writes it.
void minimal_features(common::SeriesView series, std::span<double, kMinimalFeatureCount> out);

// The same without the median: writes the nine other values to their positions in `out` and
// leaves out[kMedianPosition] alone. Never fails, whatever the series holds. Where an operation
// meets two NaNs of different patterns (elements, or a NaN made of infinities), which of them it
// gives is up to the compiler, here as in the features computed alone (a series with a NaN among
// two or more values has no median, so `minimal_features` fails on it).
void minimal_features_but_median(common::SeriesView series,
                                 std::span<double, kMinimalFeatureCount> out) noexcept;

}  // namespace features::minimal::functional
