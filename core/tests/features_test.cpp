// features_test.cpp: the feature functions on tables of series, compared bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "features/minimal/oop/length.hpp"
#include "features/minimal/oop/minimal_feature_set.hpp"

namespace {

using features::common::FeatureRecords;
using features::common::SeriesView;

SeriesView view(const std::vector<double>& values) { return SeriesView{values.data(), values.size()}; }

TEST(Length, CountsEveryElementWithoutReadingIt) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> nan_and_inf{std::nan(""), inf};
  const struct {
    std::vector<double> series;
    double expected;
  } cases[] = {{{}, 0.0}, {nan_and_inf, 2.0}, {{1.0, 2.0, 3.0, 4.0}, 4.0}};
  for (const auto& c : cases) {
    const FeatureRecords records = features::minimal::oop::Length{}.apply(view(c.series));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, "length");
    EXPECT_EQ(std::bit_cast<std::uint64_t>(records[0].value), std::bit_cast<std::uint64_t>(c.expected));
  }
}

}  // namespace
