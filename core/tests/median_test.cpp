// median_test.cpp: the median on a table of series, its failures, and a stable-sort model.
#include "features/minimal/functional/median.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "features/minimal/oop/median.hpp"
#include "runtime/internal_failure.hpp"

namespace {

using features::common::SeriesView;
using features::minimal::functional::median;

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

SeriesView view(const std::vector<double>& values) {
  return SeriesView{values.data(), values.size()};
}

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
      {{-1.0, 0.0, -0.0, 3.0}, 0.0},         // -1, 0, -0, 3: (0 + -0) / 2
      {{-0.0, -1.0, -0.0, 0.0, 3.0}, -0.0},  // sorted -1, -0, -0, 0, 3
      {{1.0e308, 1.5e308}, kInf},            // the sum overflows before the halving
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

// Long series are tallied in one pass that also finds the NaN: one that the sample meets, one
// that only the pass meets, and one in the last, odd element.
TEST(Median, NaNInALongSeriesFailsWithTheSameMessage) {
  const std::string message = failure_of({1.0, kNaN});
  for (const std::size_t n : {4096, 4097, 100001}) {
    for (const std::size_t position : {std::size_t{0}, n / 2, n - 1}) {
      std::vector<double> series = one_to(static_cast<int>(n));
      series[position] = kNaN;
      EXPECT_EQ(failure_of(series), message) << n << " " << position;
    }
    EXPECT_EQ(failure_of(std::vector<double>(n, kNaN)), message) << n;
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

// Every length up to past the short selection's limit, with distinct values, with a few values
// repeated (zeros of both signs among them), and sorted or reversed, where a selection's pivots
// are the worst.
TEST(Median, ShortSeriesOfEveryLengthEqualTheStableSort) {
  std::mt19937_64 rng(6021);
  std::normal_distribution<double> normal(0.0, 10.0);
  const double few[] = {-0.0, 0.0, 3.0, -3.0, 1e-310};
  for (std::size_t length = 1; length <= 300; ++length) {
    for (int shape = 0; shape < 4; ++shape) {
      std::vector<double> series(length);
      for (double& x : series) x = shape == 1 ? few[rng() % std::size(few)] : normal(rng);
      if (shape == 2) std::sort(series.begin(), series.end());
      if (shape == 3) std::sort(series.rbegin(), series.rend());
      ASSERT_EQ(bits(median(view(series))), bits(stable_sort_median(series)))
          << "shape " << shape << ", length " << length;
    }
  }
}

// Long series take the sampled path; their shapes include those that mislead a sample (sorted,
// reversed, constant, few values, a periodic pattern, zeros of both signs around the middle).
TEST(Median, LongSeriesEqualTheStableSort) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal;
  const auto check = [](const std::vector<double>& series, const char* shape) {
    const double expected = stable_sort_median(series);
    ASSERT_EQ(bits(median(view(series))), bits(expected)) << shape << ", length " << series.size();
  };
  for (const std::size_t n : {4095, 4096, 4097, 5000, 10001, 65536, 100003}) {
    std::vector<double> series(n);
    for (double& x : series) x = normal(rng);
    check(series, "normal");
    std::sort(series.begin(), series.end());
    check(series, "sorted");
    std::reverse(series.begin(), series.end());
    check(series, "reversed");
    for (std::size_t i = 0; i < n; ++i) series[i] = static_cast<double>(i % 7);
    check(series, "periodic");
    std::fill(series.begin(), series.end(), 2.5);
    check(series, "constant");
    for (std::size_t i = 0; i < n; ++i) series[i] = i % 2 == 0 ? -0.0 : 0.0;
    check(series, "alternating zeros");
    for (double& x : series) x = static_cast<double>(rng() % 3) - 1.0;
    series[rng() % n] = -0.0;
    check(series, "three values");
    for (std::size_t i = 0; i < n; ++i)
      series[i] = i < n / 2 ? -kInf : 1e300 * static_cast<double>(i);
    check(series, "infinities and a jump");
  }
}

// Shapes in which the middle lies among elements equal to a bound of the sample, or on the edge
// between such a group and the next: all equal, few distinct values, two values split exactly at
// the middle, and zeros of both signs as the lower bound, the upper bound or between the bounds.
// Odd and even lengths, from the first sampled length on.
TEST(Median, LongSeriesWithRepeatedValuesEqualTheStableSort) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const auto signed_zero = [&] { return rng() % 2 == 0 ? 0.0 : -0.0; };
  const auto check = [](const std::vector<double>& series, const char* shape) {
    const double expected = stable_sort_median(series);
    ASSERT_EQ(bits(median(view(series))), bits(expected)) << shape << ", length " << series.size();
  };
  for (const std::size_t n : {4096, 4097, 10000, 10001, 100000, 100001}) {
    std::vector<double> series(n);
    const std::size_t half = n / 2;

    std::fill(series.begin(), series.end(), -0.0);
    check(series, "all -0.0");
    std::fill(series.begin(), series.end(), 7.0);
    check(series, "all equal");
    for (double& x : series) x = static_cast<double>(rng() % 10);
    check(series, "integers 0 to 9");
    for (double& x : series) x = static_cast<double>(rng() % 2);
    check(series, "two values");
    for (std::size_t i = 0; i < n; ++i) series[i] = i < half ? 1.0 : 2.0;
    std::shuffle(series.begin(), series.end(), rng);
    check(series, "two values split at the middle");
    for (std::size_t i = 0; i < n; ++i) series[i] = i < half ? signed_zero() : 1.0;
    std::shuffle(series.begin(), series.end(), rng);
    check(series, "zeros below the middle, then ones");
    for (double& x : series) x = rng() % 2 == 0 ? signed_zero() : unit(rng) - 0.5;
    check(series, "zeros as the lower bound");
    // The first negative count ends one before the lower middle position: the two middle values
    // are the first zeros of the input, and the sample's upper bound is a zero.
    for (std::size_t i = 0; i < n; ++i) {
      series[i] = i + 1 < half ? -unit(rng) - 1.0 : (i < half + n / 4 ? signed_zero() : 1.0);
    }
    std::shuffle(series.begin(), series.end(), rng);
    check(series, "zeros as the upper bound");
    // Three zeros among distinct values, at the middle: they fall between the bounds.
    for (std::size_t i = 0; i < n; ++i) series[i] = i < half ? -unit(rng) - 1.0 : unit(rng) + 1.0;
    for (std::size_t i = half - 1; i <= half + 1; ++i) series[i] = signed_zero();
    std::shuffle(series.begin(), series.end(), rng);
    check(series, "zeros between the bounds");
    for (double& x : series) x = x == 0.0 ? -x : x;
    check(series, "zeros between the bounds, signs swapped");
  }
}

// The positions that the median samples in a series of n elements, from its fixed-seed
// generator. Only the next test uses them, to build series that the sample misleads.
std::vector<std::size_t> sampled_positions(std::size_t n) {
  const double cube_root = std::cbrt(static_cast<double>(n));
  std::vector<std::size_t> positions(
      std::min(n / 4, static_cast<std::size_t>(cube_root * cube_root)));
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (std::size_t& position : positions) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    position = (state >> 11) % n;
  }
  return positions;
}

// When the sample's bounds miss the middle, the median selects on a full copy. Series whose
// sampled elements are all larger than the middle (and, in the last one, all equal, in a group
// of equal elements that ends below the middle) make the bounds miss; the result must still be
// the stable sort's. Should the sampler change, these stay valid series, only less pointed.
TEST(Median, BoundsThatMissTheMiddleStillGiveTheStableSort) {
  std::mt19937_64 rng(13);
  const auto check = [](const std::vector<double>& series, const char* shape) {
    const double expected = stable_sort_median(series);
    ASSERT_EQ(bits(median(view(series))), bits(expected)) << shape << ", length " << series.size();
  };
  for (const std::size_t n : {4096, 4097, 65536}) {
    const std::vector<std::size_t> sampled = sampled_positions(n);
    std::vector<double> series(n);
    for (std::size_t i = 0; i < n; ++i) series[i] = static_cast<double>(i % 97);
    for (const std::size_t i : sampled) series[i] = 1e9 + static_cast<double>(i);
    check(series, "sampled elements above the middle");

    for (std::size_t i = 0; i < n; ++i) {
      series[i] = i < n / 3 ? -1.0 : (rng() % 2 == 0 ? 0.0 : -0.0);
    }
    for (const std::size_t i : sampled) series[i] = 1e9;
    check(series, "sampled elements above middle zeros");

    // Three eighths of the series equal the sampled value 5.0, the rest are 9.0: both bounds are
    // 5.0, and the middle lies among the 9.0s, above the group of bound values.
    std::fill(series.begin(), series.end(), 9.0);
    for (const std::size_t i : sampled) series[i] = 5.0;
    std::size_t fives = static_cast<std::size_t>(std::count(series.begin(), series.end(), 5.0));
    for (std::size_t i = 0; fives < 3 * n / 8; ++i) {
      if (series[i] != 5.0) {
        series[i] = 5.0;
        ++fives;
      }
    }
    check(series, "equal bounds below the middle");
  }
}

// A series on which the quickselect below the sampled lengths drops only a few elements a round:
// built by playing its rounds on the elements' places, with every element undecided until it is
// one of a round's three pivot candidates (at a quarter, a half and three quarters of the range),
// when it gets the next smallest value; undecided elements compare above every decided one. Each
// round then keeps all but about two elements, with the range laid out as the selection lays it
// out (the larger elements from the back), until the selection gives up on pivots and selects
// what is left another way. Should the pivot rule change, these stay valid series, only less
// pointed.
std::vector<double> against_median_of_three(std::size_t n) {
  std::vector<std::size_t> range(n);
  std::iota(range.begin(), range.end(), std::size_t{0});
  std::vector<double> value(n, kNaN);  // NaN: not decided yet
  double next = 0.0;
  for (int round = 0; round < 16 && range.size() >= 3; ++round) {
    const std::size_t r = range.size();
    for (const std::size_t at : {r / 4, r / 2, r - 1 - r / 4}) {
      if (std::isnan(value[range[at]])) value[range[at]] = next++;
    }
    const double a = value[range[r / 4]];
    const double b = value[range[r / 2]];
    const double c = value[range[r - 1 - r / 4]];
    const double pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));
    std::vector<std::size_t> larger;
    for (const std::size_t place : range) {
      if (std::isnan(value[place]) || value[place] > pivot) larger.push_back(place);
    }
    range.assign(larger.rbegin(), larger.rend());
  }
  for (double& x : value) {
    if (std::isnan(x)) x = next++;
  }
  return value;
}

// Every length from 17 to 128, so that the selection gives up on pivots with the sought position
// at every small place of what is left (second at 54 values, where the lower middle value is the
// range's one smaller element), and a few longer lengths.
TEST(Median, SeriesAgainstThePivotRuleEqualTheStableSort) {
  std::vector<std::size_t> lengths(112);
  std::iota(lengths.begin(), lengths.end(), std::size_t{17});
  lengths.insert(lengths.end(), {129, 500, 501, 4095});
  for (const std::size_t n : lengths) {
    std::vector<double> series = against_median_of_three(n);
    ASSERT_EQ(bits(median(view(series))), bits(stable_sort_median(series))) << n;
    // The same shifted so that the lower middle value is -0.0.
    std::vector<double> sorted = series;
    std::sort(sorted.begin(), sorted.end());
    const double lower_middle = sorted[(n - 1) / 2];
    for (double& x : series) x = x == lower_middle ? -0.0 : x - lower_middle;
    ASSERT_EQ(bits(median(view(series))), bits(stable_sort_median(series))) << n << " shifted";
  }
}

}  // namespace
