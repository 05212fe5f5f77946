// median_test.cpp: the median on a table of series, its failures, and a stable-sort model.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "features/minimal/functional/median.hpp"
#include "features/minimal/oop/median.hpp"
#include "runtime/internal_failure.hpp"

namespace {

using features::common::SeriesView;
using features::minimal::functional::median;

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

SeriesView view(const std::vector<double>& values) { return SeriesView{values.data(), values.size()}; }

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

std::vector<std::uint64_t> all_bits(const std::vector<double>& values) {
  std::vector<std::uint64_t> out;
  for (const double x : values) out.push_back(bits(x));
  return out;
}

std::vector<double> one_to(int n) {
  std::vector<double> values;
  for (int i = 1; i <= n; ++i) values.push_back(i);
  return values;
}

struct Case {
  std::vector<double> series;
  double expected;
};

TEST(Median, Table) {
  std::vector<double> shuffled = one_to(25);
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
  std::vector<double> shuffled_even = one_to(26);
  std::shuffle(shuffled_even.begin(), shuffled_even.end(), std::mt19937(6));
  const Case cases[] = {
      {{3.0, 1.0, 2.0}, 2.0},
      {{4.0, 1.0, 3.0, 2.0}, 2.5},
      {{2.0, 2.0, 2.0, 2.0}, 2.0},
      {{7.5}, 7.5},
      {{kInf}, kInf},
      {{-0.0}, -0.0},
      {{0.0, -0.0, 5.0}, -0.0},  // the first zero of the input stays first
      {{-0.0, 0.0, 5.0}, 0.0},
      {{-0.0, 0.0}, 0.0},
      {{0.0, -0.0}, 0.0},
      {{-0.0, -0.0}, -0.0},
      {{-1.0, 0.0, -0.0, 3.0}, 0.0},   // -1, 0, -0, 3: (0 + -0) / 2
      {{-0.0, -1.0, -0.0, 0.0, 3.0}, -0.0},  // sorted -1, -0, -0, 0, 3
      {{1.0e308, 1.5e308}, kInf},      // the sum overflows before the halving
      {{-1.0e308, -1.5e308}, -kInf},
      {{-kInf, 1.0, kInf}, 1.0},
      {{kInf, kInf}, kInf},
      {{5e-324, -5e-324, 5e-324}, 5e-324},
      {shuffled, 13.0},
      {shuffled_even, 13.5},
  };
  for (const Case& c : cases) {
    const std::vector<double> before = c.series;
    EXPECT_EQ(bits(median(view(c.series))), bits(c.expected)) << ::testing::PrintToString(c.series);
    EXPECT_EQ(all_bits(c.series), all_bits(before));
  }
  EXPECT_TRUE(std::isnan(median(view({kNaN}))));
  EXPECT_TRUE(std::isnan(median(view({-kInf, kInf}))));
}

std::string failure_of(const std::vector<double>& series) {
  try {
    median(view(series));
  } catch (const runtime::InternalFailure& failure) {
    return failure.message();
  }
  return "no failure";
}

TEST(Median, NaNAmongTwoOrMoreValuesFailsWithOneMessage) {
  const std::string message = failure_of({1.0, kNaN});
  EXPECT_NE(message, "no failure");
  EXPECT_EQ(failure_of({kNaN, 1.0}), message);
  EXPECT_EQ(failure_of({kNaN, kNaN}), message);
  for (std::size_t position = 0; position < 25; ++position) {
    std::vector<double> series = one_to(25);
    series[position] = -kNaN;
    const std::vector<double> before = series;
    EXPECT_EQ(failure_of(series), message) << position;
    EXPECT_EQ(all_bits(series), all_bits(before));
  }
}

TEST(Median, EmptySeriesFailsWithTheIndexMessage) {
  const std::string message = failure_of({});
  EXPECT_NE(message.find(" 0 "), std::string::npos) << message;
  EXPECT_NE(message.find("18446744073709551615"), std::string::npos) << message;
  try {
    features::minimal::oop::Median{}.apply(SeriesView{});
    ADD_FAILURE() << "no failure";
  } catch (const runtime::InternalFailure& failure) {
    EXPECT_EQ(failure.message(), message);
  }
}

// The definition: a stable sort of a copy, then the pick.
double stable_sort_median(std::vector<double> values) {
  std::stable_sort(values.begin(), values.end());
  const std::size_t m = values.size() / 2;
  return values.size() % 2 == 1 ? values[m] : (values[m - 1] + values[m]) * 0.5;
}

TEST(Median, EqualsTheStableSortOnRandomSeries) {
  std::mt19937_64 rng(20261218);
  // Few distinct values, so zeros of both signs and duplicates often meet in the middle.
  const double pool[] = {-0.0, 0.0, -0.0, 0.0, 1.0, -1.0, 2.5, -kInf, kInf, 5e-324, -5e-324, 1e308};
  for (int round = 0; round < 20000; ++round) {
    std::vector<double> series(1 + rng() % 40);
    for (double& x : series) x = pool[rng() % std::size(pool)];
    const double expected = stable_sort_median(series);
    const double got = median(view(series));
    if (std::isnan(expected)) {
      ASSERT_TRUE(std::isnan(got)) << ::testing::PrintToString(series);
    } else {
      ASSERT_EQ(bits(got), bits(expected)) << ::testing::PrintToString(series);
    }
  }
}

}  // namespace
