// minimal_set_test.cpp: the minimal set's records against its ten members applied one by one.
//
// The set computes what its members share in common passes; each record must still be, bit for
// bit, the record that member's own `apply` returns, NaN payloads included, and a series on
// which the median fails must fail the set with the median's failure.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "features/minimal/functional/minimal_features.hpp"
#include "features/minimal/oop/absolute_maximum.hpp"
#include "features/minimal/oop/length.hpp"
#include "features/minimal/oop/maximum.hpp"
#include "features/minimal/oop/mean.hpp"
#include "features/minimal/oop/median.hpp"
#include "features/minimal/oop/minimal_feature_set.hpp"
#include "features/minimal/oop/minimum.hpp"
#include "features/minimal/oop/root_mean_square.hpp"
#include "features/minimal/oop/standard_deviation.hpp"
#include "features/minimal/oop/sum_values.hpp"
#include "features/minimal/oop/variance.hpp"
#include "runtime/internal_failure.hpp"

namespace {

namespace functional = features::minimal::functional;
namespace oop = features::minimal::oop;
using features::common::FeatureRecords;
using features::common::SeriesView;
using runtime::InternalFailure;

double from_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kMinNormal = std::numeric_limits<double>::min();
constexpr double kMinSubnormal = std::numeric_limits<double>::denorm_min();

std::string hex(double x) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g (0x%016llx)", x,
                static_cast<unsigned long long>(bits(x)));
  return text;
}

template <features::common::FeatureFunction Member>
FeatureRecords apply_member(SeriesView series) {
  return Member{}.apply(series);
}

// The members in the set's order.
constexpr FeatureRecords (*kMembers[])(SeriesView) = {
    apply_member<oop::AbsoluteMaximum>,
    apply_member<oop::Mean>,
    apply_member<oop::Median>,
    apply_member<oop::Variance>,
    apply_member<oop::StandardDeviation>,
    apply_member<oop::Length>,
    apply_member<oop::Maximum>,
    apply_member<oop::Minimum>,
    apply_member<oop::RootMeanSquare>,
    apply_member<oop::SumValues>,
};

// The members' records concatenated, or the failure the first failing member raised.
struct Outcome {
  FeatureRecords records;
  std::optional<InternalFailure> failure;
};

template <class Apply>
Outcome outcome_of(Apply apply) {
  Outcome outcome;
  testing::internal::CaptureStderr();  // the failure report; its text is not what is compared
  try {
    outcome.records = apply();
  } catch (const InternalFailure& failure) {
    outcome.failure = failure;
  }
  testing::internal::GetCapturedStderr();
  return outcome;
}

// Whether the NaN of a NaN result may carry either of two patterns: when the series holds a NaN
// and also a NaN of another pattern or an infinity (from which the arithmetic makes the default
// NaN, as in inf - inf). An addition, subtraction or multiplication of two NaNs gives one of them,
// and which one is the compiler's choice (it may swap the operands of a commutative operation,
// and does so differently in different builds), in the members as in the shared passes. The set
// returns no value for such a series: its median fails on a NaN among two or more values.
bool nan_pattern_is_open(SeriesView series) {
  std::optional<std::uint64_t> nan;
  bool other = false;
  for (const double x : series) {
    if (x == x) {
      other |= x == kInf || x == -kInf;
    } else if (!nan) {
      nan = bits(x);
    } else {
      other |= *nan != bits(x);
    }
  }
  return nan && other;
}

// The nine members other than the median never fail; minimal_features_but_median must give
// their values whatever the series holds, also where the median (and so the set) fails: bit for
// bit, except that where a NaN result's pattern is open a NaN stands for any NaN.
void expect_shared_passes_equal_members(SeriesView series) {
  double values[functional::kMinimalFeatureCount];
  functional::minimal_features_but_median(series, values);
  const bool any_nan_will_do = nan_pattern_is_open(series);
  for (std::size_t i = 0; i < functional::kMinimalFeatureCount; ++i) {
    if (i == functional::kMedianPosition) continue;
    const FeatureRecords records = kMembers[i](series);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, functional::kMinimalFeatureNames[i]);
    const double member = records[0].value;
    if (any_nan_will_do && member != member) {
      EXPECT_NE(values[i], values[i]) << records[0].name << ": shared " << hex(values[i]);
    } else {
      EXPECT_EQ(bits(values[i]), bits(member))
          << records[0].name << ": shared " << hex(values[i]) << ", member " << hex(member);
    }
  }
}

void expect_set_equals_members(SeriesView series) {
  expect_shared_passes_equal_members(series);
  const Outcome members = outcome_of([&] {
    FeatureRecords all;
    for (const auto member : kMembers) {
      for (auto& record : member(series)) all.push_back(std::move(record));
    }
    return all;
  });
  const Outcome set = outcome_of([&] { return oop::MinimalFeatureSet{}.apply(series); });

  if (members.failure) {
    ASSERT_TRUE(set.failure) << "the set did not fail where a member did";
    EXPECT_EQ(set.failure->message(), members.failure->message());
    EXPECT_STREQ(set.failure->where().file_name(), members.failure->where().file_name());
    EXPECT_EQ(set.failure->where().line(), members.failure->where().line());
    EXPECT_TRUE(set.records.empty());
    return;
  }
  ASSERT_FALSE(set.failure) << set.failure->message();
  ASSERT_EQ(set.records.size(), members.records.size());
  double values[functional::kMinimalFeatureCount];
  functional::minimal_features(series, values);
  for (std::size_t i = 0; i < set.records.size(); ++i) {
    EXPECT_EQ(set.records[i].name, members.records[i].name);
    EXPECT_EQ(set.records[i].name, functional::kMinimalFeatureNames[i]);
    EXPECT_EQ(bits(set.records[i].value), bits(members.records[i].value))
        << members.records[i].name << ": set " << hex(set.records[i].value) << ", member "
        << hex(members.records[i].value);
    EXPECT_EQ(bits(values[i]), bits(set.records[i].value)) << members.records[i].name;
  }
}

// The series as given, and as a view with signalling NaNs on both sides of it, which would
// change the sums and extremes of a pass that read past either end.
void expect_set_equals_members_in_place_and_padded(const std::vector<double>& values) {
  SCOPED_TRACE(testing::Message() << values.size() << " elements");
  expect_set_equals_members(SeriesView{values.data(), values.size()});
  constexpr std::size_t kPad = 9;
  std::vector<double> padded(values.size() + 2 * kPad, from_bits(0x7FF4'0000'0000'0001));
  std::copy(values.begin(), values.end(), padded.begin() + kPad);
  expect_set_equals_members(SeriesView{padded.data() + kPad, values.size()});
}

// ---------------------------------------------------------------------------------------------
// The series of the features' edge-case tables, and the NaN kinds among them.

const double kQuietNaN = from_bits(0x7FF8'0000'0000'0000);
const double kPayloadNaN = from_bits(0x7FF8'0000'0000'BEEF);
const double kNegNaN = from_bits(0xFFF8'0000'0000'0001);
const double kSNaN = from_bits(0x7FF4'0000'0000'0000);
const double kNegSNaN = from_bits(0xFFF0'0000'0000'0001);

const std::vector<double> kTableSeries[] = {
    {},
    {1.0, 2.0, 3.0, 4.0},
    {5.0},
    {-0.0},
    {0.0},
    {-0.0, 0.0},
    {0.0, -0.0},
    {-0.0, -0.0},
    {-3.0, 2.0},
    {0.1, 0.2, 0.3},
    {kQuietNaN},
    {kNegNaN},
    {kSNaN},
    {kNegSNaN},
    {kPayloadNaN},
    {kQuietNaN, 1.0},
    {1.0, kPayloadNaN},
    {kNegNaN, kPayloadNaN},
    {kInf, -kInf},
    {kInf, 1.0},
    {-kInf, 1.0, kInf},
    {kInf, kInf},
    {1e308, 1e308},
    {1.0e308, 1.5e308},
    {-1.0e308, -1.5e308},
    {1e16, 1.0, -1e16},
    {1e16, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0},
    {5.6, 0.4},
    {3.5, 5.2},
    {1.0, 2.0, kQuietNaN, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0},
    {-5.0, -0.0, 0.0, -7.0, 3.0},
    {kMinSubnormal, -kMinSubnormal},
    {3.0, kSNaN, 2.0},
    {3.0, kSNaN},
    {1.0, kNegSNaN, -2.0, kNegNaN},
    {3.0, 1.0, 2.0},
    {4.0, 1.0, 3.0, 2.0},
    {2.0, 2.0, 2.0, 2.0},
    {7.5},
    {0.0, -0.0, 5.0},
    {-0.0, 0.0, 5.0},
    {kMax, kMax, -kMax, kMinNormal},
};

TEST(MinimalFeatureSetShared, EqualsItsMembersOnTheTableSeries) {
  for (const std::vector<double>& series : kTableSeries)
    expect_set_equals_members_in_place_and_padded(series);
}

// ---------------------------------------------------------------------------------------------
// Drawn series of every length up to 2,000 (and a few beyond, where the median samples), of
// ordinary values, with the special values among them, and of special values only.

class Draw {
 public:
  explicit Draw(std::uint64_t seed) : engine_(seed) {}

  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine_);
  }
  double ordinary() { return std::normal_distribution<double>(0.0, 1e3)(engine_); }
  // A NaN of either sign, quiet or signalling, with a drawn payload.
  double nan() {
    const bool signalling = below(2) == 0;
    std::uint64_t payload = engine_() & ((std::uint64_t{1} << 51) - 1);
    if (signalling && payload == 0) payload = 1;
    const std::uint64_t sign = below(2) == 0 ? 0 : std::uint64_t{1} << 63;
    const std::uint64_t quiet = signalling ? 0 : std::uint64_t{1} << 51;
    return from_bits(sign | 0x7FF0'0000'0000'0000 | quiet | payload);
  }
  double special() {
    static constexpr double kValues[] = {0.0,        -0.0,  kInf,          -kInf,
                                         kMax,       -kMax, kMinSubnormal, -kMinSubnormal,
                                         kMinNormal, 1e300, -1e300,        1e-310};
    if (below(4) == 0) return nan();
    return kValues[below(std::size(kValues))];
  }

  // One series of `length` values of the given kind.
  std::vector<double> series(std::size_t length, int kind) {
    std::vector<double> values(length);
    for (double& x : values) {
      switch (kind) {
        case 0:
          x = ordinary();
          break;
        case 1:
          x = below(64) == 0 ? special() : ordinary();
          break;
        case 2:
          x = special();
          break;
        case 3:
          x = below(2) == 0 ? 0.0 : (below(2) == 0 ? -0.0 : static_cast<double>(below(5)) - 2.0);
          break;
        default:
          x = below(50) == 0 ? nan() : (below(3) == 0 ? kInf : ordinary());
          break;
      }
    }
    return values;
  }

 private:
  std::mt19937_64 engine_;
};

TEST(MinimalFeatureSetShared, EqualsItsMembersOnDrawnSeries) {
  Draw draw(20260601);
  constexpr int kKinds = 5;
  for (std::size_t length = 0; length <= 2000; ++length) {
    // Every length up to 80 in every kind (every tail length after the blocks of the passes);
    // beyond that, each length in one kind.
    if (length <= 80) {
      for (int kind = 0; kind < kKinds; ++kind) {
        SCOPED_TRACE(testing::Message() << "kind " << kind);
        expect_set_equals_members_in_place_and_padded(draw.series(length, kind));
      }
    } else {
      const int kind = static_cast<int>(length % kKinds);
      SCOPED_TRACE(testing::Message() << "kind " << kind);
      expect_set_equals_members_in_place_and_padded(draw.series(length, kind));
    }
  }
  for (const std::size_t length : {4096u, 5000u, 20011u}) {
    for (int kind = 0; kind < kKinds; ++kind) {
      SCOPED_TRACE(testing::Message() << "kind " << kind);
      expect_set_equals_members_in_place_and_padded(draw.series(length, kind));
    }
  }
}

// Series of up to 16 values are computed with their length as a constant and their median from a
// sorting network, whose compare-exchanges may give two equal zeros the same sign: every
// arrangement of zeros of both signs and of values either side of them, for every length up to
// 6, and drawn arrangements with infinities, subnormals and repeats up to 20.
TEST(MinimalFeatureSetShared, EqualsItsMembersOnShortSeriesOfZerosOfBothSigns) {
  const double kAlphabet[] = {-0.0, 0.0, -1.0, 1.0};
  for (std::size_t length = 2; length <= 6; ++length) {
    std::vector<double> series(length);
    std::size_t arrangements = 1;
    for (std::size_t i = 0; i < length; ++i) arrangements *= std::size(kAlphabet);
    for (std::size_t code = 0; code < arrangements; ++code) {
      std::size_t rest = code;
      for (double& x : series) {
        x = kAlphabet[rest % std::size(kAlphabet)];
        rest /= std::size(kAlphabet);
      }
      expect_set_equals_members_in_place_and_padded(series);
    }
  }
  std::mt19937_64 engine(1612);
  const double kDrawn[] = {-0.0, 0.0, -0.0, 0.0, -2.5, 2.5, kInf, -kInf, kMinSubnormal, -kMax};
  for (std::size_t length = 2; length <= 20; ++length) {
    for (int round = 0; round < 150; ++round) {
      std::vector<double> series(length);
      for (double& x : series) x = kDrawn[engine() % std::size(kDrawn)];
      expect_set_equals_members_in_place_and_padded(series);
    }
  }
}

// A single NaN, of each kind, at every position of an ordinary series: the passes switch from
// blocks to single elements there.
TEST(MinimalFeatureSetShared, EqualsItsMembersWithANaNAtEveryPosition) {
  Draw draw(7);
  const std::vector<double> base = draw.series(41, 0);
  for (const double nan : {kQuietNaN, kPayloadNaN, kNegNaN, kSNaN, kNegSNaN}) {
    for (std::size_t position = 0; position <= base.size(); ++position) {
      std::vector<double> series = base;
      series.insert(series.begin() + static_cast<std::ptrdiff_t>(position), nan);
      // With two or more elements the median, and so the set, fails; the shared passes still
      // give the other nine values. A single NaN is its own median.
      SCOPED_TRACE(testing::Message() << hex(nan) << " at " << position);
      expect_set_equals_members_in_place_and_padded(series);
      expect_set_equals_members_in_place_and_padded({series[position]});
      // Two NaNs, the second of another kind, where the order of the fold decides.
      series.insert(series.begin() + static_cast<std::ptrdiff_t>(base.size() - position / 2),
                    nan == kSNaN ? kPayloadNaN : kSNaN);
      expect_set_equals_members_in_place_and_padded(series);
    }
  }
}

}  // namespace
