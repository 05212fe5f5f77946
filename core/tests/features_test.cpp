// features_test.cpp: the feature functions on tables of series, compared bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "features/minimal/functional/extremes.hpp"
#include "features/minimal/functional/ieee_bits.hpp"
#include "features/minimal/oop/absolute_maximum.hpp"
#include "features/minimal/oop/length.hpp"
#include "features/minimal/oop/maximum.hpp"
#include "features/minimal/oop/mean.hpp"
#include "features/minimal/oop/minimal_feature_set.hpp"
#include "features/minimal/oop/minimum.hpp"
#include "features/minimal/oop/root_mean_square.hpp"
#include "features/minimal/oop/standard_deviation.hpp"
#include "features/minimal/oop/sum_values.hpp"
#include "features/minimal/oop/variance.hpp"

namespace {

namespace functional = features::minimal::functional;
namespace oop = features::minimal::oop;
using features::common::FeatureRecords;
using features::common::SeriesView;

// Both conversions copy the pattern without arithmetic, so the sign, payload and quiet bit of a
// NaN survive, and the constants below can be built at compile time.
constexpr double bits_to_double(std::uint64_t bits) { return std::bit_cast<double>(bits); }
constexpr std::uint64_t double_to_bits(double x) { return std::bit_cast<std::uint64_t>(x); }

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = bits_to_double(0x7FF8'0000'0000'0000);
constexpr double kNegNaN = bits_to_double(0xFFF8'0000'0000'0001);
// The exponent is all ones and the quiet bit, the top bit of the fraction, is clear. Some other
// fraction bit has to be set, or the pattern would be an infinity; here it is the next one down.
constexpr double kSNaN = bits_to_double(0x7FF4'0000'0000'0000);
// The lowest fraction bit is all that separates this pattern from negative infinity.
constexpr double kNegSNaN = bits_to_double(0xFFF0'0000'0000'0001);
// The smallest positive double, 2^-1074. Code that flushes subnormals to zero would lose it.
constexpr double kMinSubnormal = bits_to_double(1);

// ---------------------------------------------------------------------------------------------
// The one comparison of every test here: equal bit patterns, except that an expected NaN stands
// for any quiet NaN (exponent all ones, quiet bit set), so a signalling NaN never passes for it.

std::string describe(double x) {
  char text[64];
  // Seventeen significant digits identify a finite double, and the hex pattern tells NaNs apart.
  // The longest text is 24 characters for the number and 21 for the rest, which fits the buffer.
  std::snprintf(text, sizeof text, "%.17g (0x%016llx)", x,
                static_cast<unsigned long long>(double_to_bits(x)));
  return text;
}

::testing::AssertionResult same_double(double actual, double expected) {
  constexpr std::uint64_t kQuietNaNBits = 0x7FF8'0000'0000'0000;
  // Only a NaN is unequal to itself, so this test relies on a build that keeps IEEE comparisons.
  const bool expected_nan = expected != expected;
  // The mask covers the exponent and the quiet bit and ignores sign and payload:
  // 0xFFF8000000000001 passes, but 0x7FF4000000000000 leaves 0x7FF0000000000000 and fails. For
  // other values the comparison of patterns also separates -0.0 from 0.0, which == would treat as
  // equal.
  const bool matches = expected_nan ? (double_to_bits(actual) & kQuietNaNBits) == kQuietNaNBits
                                    : double_to_bits(actual) == double_to_bits(expected);
  if (matches) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << describe(actual) << ", expected "
                                       << (expected_nan ? "a quiet NaN" : describe(expected));
}

// A copy of `values` with signalling NaNs on both sides, so that a read past either end of the
// view changes the result of every extreme and every sum.
class Padded {
 public:
  // The whole buffer starts as signalling NaNs and the values then overwrite the middle. Four
  // values give 36 slots, with the values in slots 16 to 19.
  explicit Padded(const std::vector<double>& values) : storage_(values.size() + 2 * kPad, kSNaN) {
    std::copy(values.begin(), values.end(), storage_.begin() + kPad);
  }
  // The view points into storage_, so it is valid only while this object lives. For an empty
  // series it has size zero but still points inside a real buffer.
  SeriesView view() const { return SeriesView{storage_.data() + kPad, storage_.size() - 2 * kPad}; }

 private:
  static constexpr std::size_t kPad = 16;
  std::vector<double> storage_;
};

// ---------------------------------------------------------------------------------------------
// The feature types by name.

using Apply = FeatureRecords (*)(SeriesView);

// Each feature type has its own apply method; this wrapper gives them all one plain function
// signature, so that they fit in a single table. A new feature object is made on every call, so no
// state passes from one series to the next.
template <features::common::FeatureFunction Feature>
FeatureRecords apply_feature(SeriesView series) {
  return Feature{}.apply(series);
}

// An unknown name is recorded as a test failure and gives a null pointer, which the caller must
// check before calling it.
Apply feature_named(std::string_view name) {
  static constexpr std::pair<std::string_view, Apply> kFeatures[] = {
      {"absolute_maximum", apply_feature<oop::AbsoluteMaximum>},
      {"mean", apply_feature<oop::Mean>},
      {"variance", apply_feature<oop::Variance>},
      {"standard_deviation", apply_feature<oop::StandardDeviation>},
      {"length", apply_feature<oop::Length>},
      {"maximum", apply_feature<oop::Maximum>},
      {"minimum", apply_feature<oop::Minimum>},
      {"root_mean_square", apply_feature<oop::RootMeanSquare>},
      {"sum_values", apply_feature<oop::SumValues>},
  };
  for (const auto& [known, apply] : kFeatures) {
    if (known == name) return apply;
  }
  ADD_FAILURE() << "no feature named " << name;
  return nullptr;
}

void expect_feature(std::string_view name, SeriesView series, double expected) {
  const Apply apply = feature_named(name);
  if (apply == nullptr) return;
  const FeatureRecords records = apply(series);
  // This has to stop the helper, because the next lines read records[0]. A feature applied by
  // itself gives exactly one record, under its own name.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, name);
  EXPECT_TRUE(same_double(records[0].value, expected)) << name;
}

// ---------------------------------------------------------------------------------------------
// Each feature type applied by itself to a table of series.

struct FeatureCase {
  // A row lists only the features it has something to say about, so a feature left out of expected
  // is not checked for that series.
  std::vector<double> series;
  std::vector<std::pair<std::string_view, double>> expected;
};

// `count` copies of `fill`, with `value` at position `at`.
std::vector<double> filled_with(std::size_t count, double fill, std::size_t at, double value) {
  // The position must be below count, since the write is not range checked.
  std::vector<double> values(count, fill);
  values[at] = value;
  return values;
}

// Variance divides by the element count: for 1, 2, 3, 4 the squared deviations from 2.5 add up to
// 5, and 5 / 4 is 1.25. The root mean square there is the root of 30 / 4. The empty series shows
// the starting values: the sum starts at -0.0, the one zero that leaves every addend unchanged,
// including -0.0, and the extremes start at the infinity that any number replaces. Statistics that
// divide by the count give NaN instead.
const FeatureCase kFeatureCases[] = {
    {{1.0, 2.0, 3.0, 4.0},
     {{"sum_values", 10.0},
      {"mean", 2.5},
      {"variance", 1.25},
      {"standard_deviation", 1.118033988749895},
      {"root_mean_square", 2.7386127875258306},
      {"maximum", 4.0},
      {"minimum", 1.0},
      {"absolute_maximum", 4.0},
      {"length", 4.0}}},
    {{},
     {{"sum_values", -0.0},
      {"mean", kNaN},
      {"variance", kNaN},
      {"standard_deviation", kNaN},
      {"root_mean_square", kNaN},
      {"maximum", -kInf},
      {"minimum", kInf},
      {"absolute_maximum", -kInf},
      {"length", 0.0}}},
    {{5.0},
     {{"sum_values", 5.0},
      {"mean", 5.0},
      {"variance", 0.0},
      {"standard_deviation", 0.0},
      {"root_mean_square", 5.0},
      {"maximum", 5.0},
      {"minimum", 5.0},
      {"absolute_maximum", 5.0}}},
    {{-0.0},
     {{"sum_values", -0.0},
      {"mean", -0.0},
      {"variance", 0.0},
      {"standard_deviation", 0.0},
      {"root_mean_square", 0.0},
      {"maximum", -0.0},
      {"minimum", -0.0},
      {"absolute_maximum", 0.0}}},
    {{-0.0, 0.0},
     {{"sum_values", 0.0},
      {"mean", 0.0},
      {"variance", 0.0},
      {"standard_deviation", 0.0},
      {"root_mean_square", 0.0},
      {"maximum", 0.0},
      {"minimum", -0.0},
      {"absolute_maximum", 0.0}}},
    {{0.0, -0.0},
     {{"sum_values", 0.0}, {"maximum", 0.0}, {"minimum", -0.0}, {"absolute_maximum", 0.0}}},
    {{-3.0, 2.0},
     {{"sum_values", -1.0},
      {"mean", -0.5},
      {"variance", 6.25},
      {"standard_deviation", 2.5},
      {"root_mean_square", 2.5495097567963922},
      {"maximum", 2.0},
      {"minimum", -3.0},
      {"absolute_maximum", 3.0}}},
    {{0.1, 0.2, 0.3},
     {{"sum_values", 0.6000000000000001},
      {"mean", 0.20000000000000004},
      {"variance", 0.006666666666666665},
      {"standard_deviation", 0.0816496580927726},
      {"root_mean_square", 0.21602468994692867}}},
    {{kNaN},
     {{"sum_values", kNaN},
      {"variance", kNaN},
      {"maximum", -kInf},
      {"minimum", kInf},
      {"absolute_maximum", -kInf}}},
    {{kNaN, kNegNaN}, {{"maximum", -kInf}, {"minimum", kInf}, {"absolute_maximum", -kInf}}},
    {{kNaN, 1.0},
     {{"sum_values", kNaN},
      {"mean", kNaN},
      {"variance", kNaN},
      {"standard_deviation", kNaN},
      {"root_mean_square", kNaN},
      {"maximum", 1.0},
      {"minimum", 1.0},
      {"absolute_maximum", 1.0}}},
    {{kInf, -kInf},
     {{"sum_values", kNaN},
      {"mean", kNaN},
      {"variance", kNaN},
      {"standard_deviation", kNaN},
      {"root_mean_square", kInf},
      {"maximum", kInf},
      {"minimum", -kInf},
      {"absolute_maximum", kInf}}},
    {{kInf, 1.0},
     {{"sum_values", kInf},
      {"mean", kInf},
      {"variance", kNaN},
      {"standard_deviation", kNaN},
      {"root_mean_square", kInf}}},
    {{1e308, 1e308},
     {{"sum_values", kInf},
      {"mean", kInf},
      {"variance", kInf},
      {"standard_deviation", kInf},
      {"root_mean_square", kInf}}},
    // The order of the additions: an exact or compensated sum gives 1.0 here.
    {{1e16, 1.0, -1e16}, {{"sum_values", 0.0}, {"mean", 0.0}}},
    // Each 1.0 is lost in turn; partial sums per lane would keep some of them.
    {filled_with(8, 1.0, 0, 1e16), {{"sum_values", 1e16}}},
    {filled_with(100, 1.0, 0, 1e16), {{"sum_values", 1e16}}},
    // A fused multiply-add in the second pass gives a variance of 6.759999999999999, and one in
    // the sum of squares a root mean square of 4.432268042436061.
    {{5.6, 0.4}, {{"variance", 6.76}, {"standard_deviation", 2.6}}},
    {{3.5, 5.2}, {{"root_mean_square", 4.432268042436062}}},
    {{1.0, 2.0, kNaN, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0},
     {{"maximum", 9.0}, {"minimum", 1.0}, {"absolute_maximum", 9.0}}},
    {{-5.0, -0.0, 0.0, -7.0, 3.0},
     {{"maximum", 3.0}, {"minimum", -7.0}, {"absolute_maximum", 7.0}}},
    // Long enough to be folded in blocks: the zero that wins may sit in any lane.
    {std::vector<double>(16, -0.0),
     {{"maximum", -0.0},
      {"minimum", -0.0},
      {"absolute_maximum", 0.0},
      {"sum_values", -0.0},
      {"mean", -0.0},
      {"variance", 0.0}}},
    {filled_with(16, -0.0, 9, 0.0),
     {{"maximum", 0.0}, {"minimum", -0.0}, {"absolute_maximum", 0.0}, {"sum_values", 0.0}}},
    {filled_with(19, 0.0, 12, -0.0), {{"maximum", 0.0}, {"minimum", -0.0}}},
    {filled_with(17, -kMinSubnormal, 3, kMinSubnormal),
     {{"maximum", kMinSubnormal},
      {"minimum", -kMinSubnormal},
      {"absolute_maximum", kMinSubnormal}}},
    {{kMinSubnormal, -kMinSubnormal},
     {{"maximum", kMinSubnormal},
      {"minimum", -kMinSubnormal},
      {"absolute_maximum", kMinSubnormal}}},
    // A signalling NaN resets the running extreme to a quiet NaN, which the next element replaces.
    {{3.0, kSNaN, 2.0}, {{"maximum", 2.0}, {"minimum", 2.0}, {"absolute_maximum", 2.0}}},
    {{3.0, kSNaN},
     {{"maximum", kNaN},
      {"minimum", kNaN},
      {"absolute_maximum", kNaN},
      {"sum_values", kNaN},
      {"mean", kNaN},
      {"variance", kNaN},
      {"root_mean_square", kNaN}}},
    {{kSNaN}, {{"maximum", kNaN}, {"minimum", kNaN}, {"absolute_maximum", kNaN}}},
    {{1.0, kNegSNaN, -2.0, kNaN},
     {{"maximum", -2.0}, {"minimum", -2.0}, {"absolute_maximum", 2.0}}},
    {{kNaN, kInf}, {{"length", 2.0}}},
};

TEST(FeatureTypes, MatchTheTableOnPlainAndPaddedSeries) {
  for (std::size_t row = 0; row < std::size(kFeatureCases); ++row) {
    const FeatureCase& c = kFeatureCases[row];
    // Each row runs twice, on its own buffer and on a padded copy. If only the padded run fails,
    // suspect a read outside the view or a dependence on where the data lies.
    const Padded padded(c.series);
    const SeriesView plain{c.series.data(), c.series.size()};
    for (const auto& [name, expected] : c.expected) {
      SCOPED_TRACE(::testing::Message()
                   << name << " in row " << row << " (" << c.series.size() << " elements)");
      expect_feature(name, plain, expected);
      expect_feature(name, padded.view(), expected);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// A NaN at every position of a longer series, against what the fold must give by its definition:
// a quiet NaN is passed over, and after a signalling NaN only the later elements count.

struct ExtremeOracle {
  // The oracle sees only the elements that should count, already free of NaNs, so it can use
  // ordinary comparisons. The lambdas capture nothing and therefore convert to plain function
  // pointers.
  std::string_view name;
  double (*of)(const std::vector<double>& values);  // of non-NaN values; none gives the start
};

const ExtremeOracle kExtremeOracles[] = {
    {"maximum",
     [](const std::vector<double>& v) { return v.empty() ? -kInf : std::ranges::max(v); }},
    {"minimum",
     [](const std::vector<double>& v) { return v.empty() ? kInf : std::ranges::min(v); }},
    {"absolute_maximum",
     [](const std::vector<double>& v) {
       // Starting at negative infinity makes an empty input give the same result as the feature's
       // own start.
       double largest = -kInf;
       for (const double x : v) largest = std::max(largest, x < 0 ? -x : x);
       return largest;
     }},
};

TEST(ExtremeFeatures, NaNAtEveryPositionOfALongSeries) {
  // Distinct values of both signs in a scrambled order, no zeros, so the oracle is unambiguous.
  std::vector<double> base(37);
  // Because 17 and 37 have no common factor, i * 17 % 37 takes each value from 0 to 36 once.
  // Subtracting 18.5 gives -18.5 to 17.5 in steps of one, which skips zero. The minimum is at
  // index 0 and the maximum at index 13, so a signalling NaN placed later removes both from the
  // count.
  for (std::size_t i = 0; i < base.size(); ++i) {
    base[i] = static_cast<double>((i * 17) % base.size()) - 18.5;
  }
  const struct {
    double nan;
    bool signalling;
  } kNaNs[] = {{kNaN, false}, {kNegNaN, false}, {kSNaN, true}, {kNegSNaN, true}};
  for (const auto& [nan, signalling] : kNaNs) {
    // The bound is inclusive so that the NaN is also placed after the last element, which makes 38
    // positions.
    for (std::size_t position = 0; position <= base.size(); ++position) {
      std::vector<double> series = base;
      series.insert(series.begin() + static_cast<std::ptrdiff_t>(position), nan);
      // The range is taken from base, which has no NaN in it: the elements that follow the NaN in
      // series are those of base from the same position on. With a signalling NaN at position 20
      // the elements 20 to 36 count; with a quiet one all 37 do.
      const auto first_counted =
          signalling ? base.begin() + static_cast<std::ptrdiff_t>(position) : base.begin();
      const std::vector<double> counted(first_counted, base.end());
      for (const ExtremeOracle& oracle : kExtremeOracles) {
        SCOPED_TRACE(::testing::Message()
                     << oracle.name << ", " << describe(nan) << " at " << position);
        // When the signalling NaN comes last, nothing replaces the quiet NaN it left behind, so
        // the result is NaN and not the infinity the oracle gives for no elements.
        const double expected = signalling && counted.empty() ? kNaN : oracle.of(counted);
        // The temporary Padded lives until the end of this statement, so its view is valid
        // throughout the call.
        expect_feature(oracle.name, Padded(series).view(), expected);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// maxNum and minNum on pairs, each NaN rule from both sides.

struct PairCase {
  double a;
  double b;
  double max;
  double min;
};

// A signalling NaN on either side gives a quiet NaN, even against a number. A single quiet NaN
// yields the other operand, even an infinity, and two quiet NaNs give NaN. Zeros are ordered by
// sign, so the maximum of -0.0 and 0.0 is 0.0 and the minimum is -0.0 in both argument orders; a
// plain comparison would find them equal and let the order decide.
const PairCase kPairCases[] = {
    {kSNaN, 1.0, kNaN, kNaN},       {1.0, kSNaN, kNaN, kNaN},
    {kNegSNaN, kNaN, kNaN, kNaN},   {kNaN, kSNaN, kNaN, kNaN},
    {kSNaN, kSNaN, kNaN, kNaN},     {kNaN, 1.0, 1.0, 1.0},
    {-kInf, kNegNaN, -kInf, -kInf}, {kNaN, kNegNaN, kNaN, kNaN},
    {-0.0, 0.0, 0.0, -0.0},         {0.0, -0.0, 0.0, -0.0},
    {-0.0, -0.0, -0.0, -0.0},       {-3.0, 2.0, 2.0, -3.0},
    {2.0, -3.0, 2.0, -3.0},         {kMinSubnormal, -kMinSubnormal, kMinSubnormal, -kMinSubnormal},
    {kInf, -kInf, kInf, -kInf},
};

TEST(MaxNumMinNum, FollowTheNaNAndZeroRules) {
  for (const PairCase& c : kPairCases) {
    SCOPED_TRACE(::testing::Message() << describe(c.a) << " and " << describe(c.b));
    EXPECT_TRUE(same_double(functional::max_num(c.a, c.b), c.max));
    EXPECT_TRUE(same_double(functional::min_num(c.a, c.b), c.min));
  }
}

// ---------------------------------------------------------------------------------------------
// Classification and magnitude from the bit pattern alone.

struct BitsCase {
  std::uint64_t bits;
  bool nan;
  bool signalling;
  std::uint64_t abs_bits;
};

// The rows sit on the borders between classes. 0x7FF7FFFFFFFFFFFF is the last signalling pattern
// and 0x7FF8000000000000 the first quiet one, while the infinities have an empty fraction and so
// are no NaNs. The magnitude clears the top bit and nothing else: 0xC008000000000000, which is
// -3.0, becomes 0x4008000000000000, which is 3.0.
const BitsCase kBitsCases[] = {
    {0x7FF4'0000'0000'0000, true, true, 0x7FF4'0000'0000'0000},
    {0xFFF0'0000'0000'0001, true, true, 0x7FF0'0000'0000'0001},
    {0x7FF7'FFFF'FFFF'FFFF, true, true, 0x7FF7'FFFF'FFFF'FFFF},
    {0x7FF8'0000'0000'0000, true, false, 0x7FF8'0000'0000'0000},
    {0xFFFF'FFFF'FFFF'FFFF, true, false, 0x7FFF'FFFF'FFFF'FFFF},
    {0x7FF0'0000'0000'0000, false, false, 0x7FF0'0000'0000'0000},
    {0xFFF0'0000'0000'0000, false, false, 0x7FF0'0000'0000'0000},
    {0x8000'0000'0000'0000, false, false, 0x0000'0000'0000'0000},
    {0x800F'FFFF'FFFF'FFFF, false, false, 0x000F'FFFF'FFFF'FFFF},
    {0xC008'0000'0000'0000, false, false, 0x4008'0000'0000'0000},
};

TEST(IeeeBits, ClassifyAndClearTheSignWithoutArithmetic) {
  for (const BitsCase& c : kBitsCases) {
    const double x = bits_to_double(c.bits);
    SCOPED_TRACE(describe(x));
    EXPECT_EQ(functional::is_nan(x), c.nan);
    EXPECT_EQ(functional::is_signalling_nan(x), c.signalling);
    // Patterns are compared directly here because same_double accepts only a quiet NaN where a NaN
    // is expected, whereas the magnitude of a signalling NaN must stay signalling and keep its
    // payload.
    EXPECT_EQ(double_to_bits(functional::ieee_abs(x)), c.abs_bits);
  }
}

// ---------------------------------------------------------------------------------------------

TEST(MinimalFeatureSet, ReturnsTheMembersRecordsInOrder) {
  const std::vector<double> series{1.0, 2.0, 3.0, 4.0};
  // The order of this list is part of what is checked. With an even count the median is the mean
  // of the two middle values, (2 + 3) / 2 = 2.5.
  const std::pair<std::string_view, double> expected[] = {
      {"absolute_maximum", 4.0},
      {"mean", 2.5},
      {"median", 2.5},
      {"variance", 1.25},
      {"standard_deviation", 1.118033988749895},
      {"length", 4.0},
      {"maximum", 4.0},
      {"minimum", 1.0},
      {"root_mean_square", 2.7386127875258306},
      {"sum_values", 10.0},
  };
  const FeatureRecords records =
      oop::MinimalFeatureSet{}.apply(SeriesView{series.data(), series.size()});
  // A differing count stops the test here, before the loop could index past the end of expected.
  ASSERT_EQ(records.size(), std::size(expected));
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].name, expected[i].first) << "at position " << i;
    EXPECT_TRUE(same_double(records[i].value, expected[i].second)) << expected[i].first;
  }
}

}  // namespace
