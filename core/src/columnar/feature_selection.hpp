// feature_selection.hpp: which of the ten features a columnar call computes, in which order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace columnar {

// The ten features, numbered in the order of every full result row.
enum class Feature : std::uint8_t {
  kAbsoluteMaximum,
  kMean,
  kMedian,
  kVariance,
  kStandardDeviation,
  kLength,
  kMaximum,
  kMinimum,
  kRootMeanSquare,
  kSumValues,
};

inline constexpr std::size_t kFeatureCount = 10;

// The features of one call, each at most once, in the order of the result's columns.
class FeatureSelection {
 public:
  // All ten, in their own order.
  static FeatureSelection all() noexcept {
    FeatureSelection selection;
    for (std::size_t i = 0; i < kFeatureCount; ++i) selection.add(static_cast<Feature>(i));
    return selection;
  }

  // False (and nothing added) for a feature already selected.
  bool add(Feature feature) noexcept {
    const auto bit = std::uint16_t(1u << static_cast<unsigned>(feature));
    if ((present_ & bit) != 0) return false;
    present_ = static_cast<std::uint16_t>(present_ | bit);
    in_order_ = in_order_ && static_cast<std::size_t>(feature) == count_;
    order_[count_++] = feature;
    return true;
  }

  std::size_t size() const noexcept { return count_; }
  Feature operator[](std::size_t column) const noexcept { return order_[column]; }
  bool has(Feature feature) const noexcept {
    return (present_ & (1u << static_cast<unsigned>(feature))) != 0;
  }
  // True when all ten are selected, each in the column of its own number.
  bool all_in_order() const noexcept { return count_ == kFeatureCount && in_order_; }
  // True when every feature other than `feature` is selected (`feature` itself may be or not).
  bool has_all_but(Feature feature) const noexcept {
    const unsigned others = ((1u << kFeatureCount) - 1) & ~(1u << static_cast<unsigned>(feature));
    return (present_ & others) == others;
  }

 private:
  std::array<Feature, kFeatureCount> order_{};
  std::size_t count_ = 0;
  std::uint16_t present_ = 0;
  bool in_order_ = true;  // so far each feature is in the column of its own number
};

}  // namespace columnar
