// columnar_test.cpp: the columnar engine (features of a flat buffer, grouping of rows) against
// plain sequential computations, on the pool (ThreadSanitizer runs these too).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "columnar/dense_codes.hpp"
#include "columnar/extract_columns.hpp"
#include "columnar/gather_rows.hpp"
#include "columnar/group_rows.hpp"
#include "columnar/huge_pages.hpp"
#include "columnar/missing_scan.hpp"
#include "columnar/network_median.hpp"
#include "columnar/repeat_elements.hpp"
#include "columnar/runs.hpp"
#include "columnar/sliding_median.hpp"
#include "columnar/sort_aside.hpp"
#include "columnar/windows.hpp"
#include "features/minimal/functional/element_count.hpp"
#include "features/minimal/functional/extremes.hpp"
#include "features/minimal/functional/median.hpp"
#include "features/minimal/functional/moments.hpp"
#include "features/minimal/oop/minimal_feature_set.hpp"
#include "runtime/fallible_allocation.hpp"

namespace {

using columnar::Column;
using columnar::ElementType;
using columnar::FeatureSelection;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

template <class T>
Column column_of(const std::vector<T>& v, ElementType type) {
  return Column{reinterpret_cast<const unsigned char*>(v.data()), sizeof(T), type};
}

// A buffer of `count` series of random lengths (0 to 300) with signed zeros and infinities.
struct Buffer {
  std::vector<double> values;
  std::vector<std::size_t> offsets{0};
};

Buffer random_buffer(std::size_t count, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  Buffer b;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = 1 + rng() % 300;
    for (std::size_t k = 0; k < n; ++k) {
      const auto pick = rng() % 50;
      b.values.push_back(pick == 0 ? -0.0 : pick == 1 ? INFINITY : normal(rng));
    }
    b.offsets.push_back(b.values.size());
  }
  return b;
}

TEST(ExtractColumns, EveryRowEqualsTheFeatureSetBitForBit) {
  const Buffer b = random_buffer(3000, 1);
  const std::size_t count = b.offsets.size() - 1;
  const FeatureSelection all = FeatureSelection::all();
  std::vector<double> out(count * all.size());
  ASSERT_FALSE(columnar::extract_columns(b.values.data(), b.offsets, all, false, out.data()));
  for (std::size_t i = 0; i < count; ++i) {
    const features::common::SeriesView series(b.values.data() + b.offsets[i],
                                              b.offsets[i + 1] - b.offsets[i]);
    const auto records = features::minimal::oop::MinimalFeatureSet{}.apply(series);
    ASSERT_EQ(records.size(), all.size());
    for (std::size_t j = 0; j < all.size(); ++j) {
      EXPECT_EQ(bits(out[j * count + i]), bits(records[j].value)) << i << " " << j;
    }
  }
}

TEST(ExtractColumns, TheFirstSeriesWithoutMedianIsReportedOnlyWhenTheMedianIsSelected) {
  Buffer b = random_buffer(5000, 2);
  // A NaN in the first series of two values or more from 4321 on, and in one after it.
  const auto spoil_from = [&](std::size_t i) {
    while (b.offsets[i + 1] - b.offsets[i] < 2) ++i;
    b.values[b.offsets[i] + 1] = kNaN;
    return i;
  };
  const std::size_t first = spoil_from(4321);
  spoil_from(4700);
  const std::size_t count = b.offsets.size() - 1;
  std::vector<double> out(count * 10);
  const auto failure =
      columnar::extract_columns(b.values.data(), b.offsets, FeatureSelection::all(), false,
                                out.data());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->series, first);
  EXPECT_EQ(failure->problem, columnar::MedianProblem::kUnordered);
  FeatureSelection no_median;
  no_median.add(columnar::Feature::kMean);
  EXPECT_FALSE(
      columnar::extract_columns(b.values.data(), b.offsets, no_median, false, out.data()));
  EXPECT_TRUE(std::isnan(out[first]));
  EXPECT_FALSE(columnar::extract_columns(b.values.data(), b.offsets, FeatureSelection::all(),
                                         true, out.data()));
}

TEST(GroupRows, IsAStableCountingSortThatConvertsAndDropsMissingValues) {
  std::mt19937_64 rng(3);
  // With missing values left out, and with every row kept (first rows found in either pass).
  for (const bool skip : {true, false}) {
    for (const std::size_t groups : {1u, 7u, 5000u, 300000u}) {
      const std::size_t rows = 200000;
      std::vector<std::int64_t> codes(rows);
      std::vector<std::int32_t> values(rows);
      std::vector<std::uint8_t> missing(rows);
      for (std::size_t r = 0; r < rows; ++r) {
        codes[r] = static_cast<std::int64_t>(rng() % groups);
        values[r] = static_cast<std::int32_t>(r);  // the row itself: shows the order
        missing[r] = rng() % 10 == 0;
      }
      columnar::RowGroupingInput in;
      in.rows = rows;
      in.codes = column_of(codes, ElementType::kInt64);
      in.groups = groups;
      in.values = column_of(values, ElementType::kInt32);
      if (skip) in.missing = column_of(missing, ElementType::kUInt8);
      in.skip_missing = skip;
      const columnar::GroupingOutcome outcome = columnar::group_rows(in);
      ASSERT_TRUE(outcome.grouping);
      const columnar::RowGrouping& g = *outcome.grouping;
      std::vector<std::vector<double>> want(groups);
      columnar::HugeVector<std::int64_t> firsts(groups, -1);
      for (std::size_t r = 0; r < rows; ++r) {
        const auto c = static_cast<std::size_t>(codes[r]);
        if (firsts[c] < 0) firsts[c] = static_cast<std::int64_t>(r);
        if (!skip || !missing[r]) want[c].push_back(static_cast<double>(r));
      }
      EXPECT_EQ(g.firsts, firsts);
      for (std::size_t c = 0; c < groups; ++c) {
        const std::vector<double> got(g.values.get() + g.offsets[c],
                                      g.values.get() + g.offsets[c + 1]);
        ASSERT_EQ(got, want[c]) << skip << " " << groups << " " << c;
      }
    }
  }
}

TEST(GroupRows, OrdersEachGroupByItsKeyStablyWithMissingKeysLast) {
  std::mt19937_64 rng(4);
  const std::size_t rows = 50000, groups = 900;
  std::vector<std::int64_t> codes(rows), keys(rows);
  std::vector<double> values(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    codes[r] = static_cast<std::int64_t>(rng() % groups);
    keys[r] = rng() % 9 == 0 ? std::numeric_limits<std::int64_t>::min()
                             : static_cast<std::int64_t>(rng() % 6);
    values[r] = static_cast<double>(r);
  }
  columnar::RowGroupingInput in;
  in.rows = rows;
  in.codes = column_of(codes, ElementType::kInt64);
  in.groups = groups;
  in.values = column_of(values, ElementType::kFloat64);
  in.order = columnar::OrderKey{column_of(keys, ElementType::kInt64), true};
  const auto outcome = columnar::group_rows(in);
  ASSERT_TRUE(outcome.grouping);
  for (std::size_t c = 0; c < groups; ++c) {
    std::vector<std::size_t> want;
    for (std::size_t r = 0; r < rows; ++r) if (static_cast<std::size_t>(codes[r]) == c) want.push_back(r);
    const auto rank = [&](std::size_t r) {
      return keys[r] == std::numeric_limits<std::int64_t>::min() ? 99 : keys[r];
    };
    std::stable_sort(want.begin(), want.end(), [&](auto a, auto b) { return rank(a) < rank(b); });
    const auto& g = *outcome.grouping;
    ASSERT_EQ(static_cast<std::size_t>(g.offsets[c + 1] - g.offsets[c]), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
      ASSERT_EQ(g.values[static_cast<std::size_t>(g.offsets[c]) + k], static_cast<double>(want[k]));
    }
  }
}

// One group longer than a sort piece (2^16 rows), and a short one: sorted on the pool in pieces
// merged in rounds, stable, missing keys last, the keys kept beside their values.
TEST(GroupRows, OrdersALongGroupInPiecesAndKeepsTheKeys) {
  std::mt19937_64 rng(5);
  const std::size_t rows = 300000;
  std::vector<std::int64_t> codes(rows), keys(rows);
  std::vector<double> values(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    codes[r] = r % 50 == 0 ? 1 : 0;
    keys[r] = rng() % 100 == 0 ? std::numeric_limits<std::int64_t>::min()
                               : static_cast<std::int64_t>(rng() % 1000);
    values[r] = static_cast<double>(r);
  }
  columnar::RowGroupingInput in;
  in.rows = rows;
  in.codes = column_of(codes, ElementType::kInt64);
  in.groups = 2;
  in.values = column_of(values, ElementType::kFloat64);
  in.order = columnar::OrderKey{column_of(keys, ElementType::kInt64), true};
  in.keep_keys = true;
  const auto outcome = columnar::group_rows(in);
  ASSERT_TRUE(outcome.grouping);
  const auto& g = *outcome.grouping;
  std::vector<std::size_t> want(rows);
  for (std::size_t r = 0; r < rows; ++r) want[r] = r;
  const auto rank = [&](std::size_t r) {
    return keys[r] == std::numeric_limits<std::int64_t>::min() ? 1000 : keys[r];
  };
  std::stable_sort(want.begin(), want.end(), [&](auto a, auto b) {
    return codes[a] != codes[b] ? codes[a] < codes[b] : rank(a) < rank(b);
  });
  for (std::size_t k = 0; k < rows; ++k) {
    ASSERT_EQ(g.values[k], static_cast<double>(want[k])) << k;
    ASSERT_EQ(static_cast<std::int64_t>(g.keys[k]), keys[want[k]]) << k;
  }
}

// Groups whose keys fall sorted into a side buffer, the others left where they lie: the groups
// listed are exactly those out of order, each sorted stably (missing keys last), and the
// features over both buffers equal those over one buffer sorted throughout, bit for bit.
struct AsideLayout {
  const char* name;
  std::vector<std::size_t> lengths;
  std::vector<std::size_t> falling;  // the groups whose keys are shuffled (with ties and NaT)
  std::vector<std::size_t> newest_first = {};  // of those, the groups whose keys fall each step
};

class SortAside : public ::testing::TestWithParam<AsideLayout> {};

TEST_P(SortAside, SortsTheGroupsOutOfOrderAsideAndComputesOverBoth) {
  const AsideLayout& layout = GetParam();
  constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();
  std::mt19937_64 rng(7);
  std::vector<std::size_t> offsets{0};
  std::vector<std::int64_t> keys;
  std::vector<double> values;
  for (std::size_t g = 0; g < layout.lengths.size(); ++g) {
    const bool falls =
        std::find(layout.falling.begin(), layout.falling.end(), g) != layout.falling.end();
    for (std::size_t k = 0; k < layout.lengths[g]; ++k) {
      // In order: rising with ties, NaT last. Falling: few distinct keys in any order, NaT among
      // them, and the group's last key below its first, so that it does fall.
      std::int64_t key = static_cast<std::int64_t>(k / 3);
      if (falls) key = rng() % 11 == 0 ? kNaT : static_cast<std::int64_t>(rng() % 5) + 1;
      if (falls && k + 1 == layout.lengths[g]) key = 0;
      if (std::find(layout.newest_first.begin(), layout.newest_first.end(), g) !=
          layout.newest_first.end()) {
        key = static_cast<std::int64_t>(layout.lengths[g] - k);
      }
      if (!falls && k + 2 > layout.lengths[g] && layout.lengths[g] > 3) key = kNaT;
      keys.push_back(key);
      values.push_back(static_cast<double>(values.size()) * 0.5 - 3.0);
    }
    offsets.push_back(values.size());
  }
  const columnar::OneChunk value_column(column_of(values, ElementType::kFloat64), values.size());
  const columnar::OneChunk key_column(column_of(keys, ElementType::kInt64), keys.size());
  const auto aside =
      columnar::sort_aside(value_column.chunks(), key_column.chunks(), offsets, true);
  std::vector<double> sorted = values;  // the model: every group sorted stably by key
  std::vector<std::int64_t> sorted_keys = keys;
  for (std::size_t g = 0; g + 1 < offsets.size(); ++g) {
    std::vector<std::size_t> rows;
    for (std::size_t r = offsets[g]; r < offsets[g + 1]; ++r) rows.push_back(r);
    const auto rank = [&](std::size_t r) {
      return keys[r] == kNaT ? std::numeric_limits<std::int64_t>::max() : keys[r];
    };
    std::stable_sort(rows.begin(), rows.end(), [&](auto a, auto b) { return rank(a) < rank(b); });
    for (std::size_t k = 0; k < rows.size(); ++k) {
      sorted[offsets[g] + k] = values[rows[k]];
      sorted_keys[offsets[g] + k] = keys[rows[k]];
    }
  }
  if (layout.falling.empty()) {
    EXPECT_FALSE(aside);
    return;
  }
  ASSERT_TRUE(aside);
  ASSERT_EQ(std::vector<std::int64_t>(aside->groups.begin(), aside->groups.end()),
            std::vector<std::int64_t>(layout.falling.begin(), layout.falling.end()));
  std::vector<std::size_t> side_offsets(aside->offsets.begin(), aside->offsets.end());
  std::vector<std::size_t> moved(aside->groups.begin(), aside->groups.end());
  for (std::size_t k = 0; k < moved.size(); ++k) {
    const std::size_t g = moved[k];
    ASSERT_EQ(side_offsets[k + 1] - side_offsets[k], offsets[g + 1] - offsets[g]);
    for (std::size_t i = 0; i < offsets[g + 1] - offsets[g]; ++i) {
      ASSERT_EQ(bits(aside->values[side_offsets[k] + i]), bits(sorted[offsets[g] + i]))
          << "group " << g << " place " << i;
    }
  }
  const std::size_t count = offsets.size() - 1;
  const FeatureSelection all = FeatureSelection::all();
  std::vector<double> got(count * all.size()), want(count * all.size());
  ASSERT_FALSE(columnar::extract_columns(values.data(), offsets,
                                         {aside->values.get(), moved, side_offsets}, all, true,
                                         got.data()));
  ASSERT_FALSE(columnar::extract_columns(sorted.data(), offsets, all, true, want.data()));
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(bits(got[i]), bits(want[i])) << i;

  // Windows: time windows found over the keys where they lie, and their features and those of
  // count windows read there, are those over the buffer sorted throughout.
  const auto with_keys =
      columnar::sort_aside(value_column.chunks(), key_column.chunks(), offsets, true, true);
  ASSERT_TRUE(with_keys);
  std::vector<std::int64_t> side_keys(with_keys->value_count);
  std::memcpy(side_keys.data(), with_keys->keys.get(), side_keys.size() * sizeof(std::int64_t));
  for (std::size_t k = 0; k < moved.size(); ++k) {
    for (std::size_t i = 0; i < side_offsets[k + 1] - side_offsets[k]; ++i) {
      ASSERT_EQ(side_keys[side_offsets[k] + i], sorted_keys[offsets[moved[k]] + i]);
      ASSERT_EQ(bits(with_keys->values[side_offsets[k] + i]), bits(sorted[offsets[moved[k]] + i]));
    }
  }
  // The windows' checks on the short layouts: the long groups out of order hold few distinct
  // keys, so that a time window there holds thousands of rows.
  if (values.size() > 1000) return;
  const columnar::GroupsAside groups_aside{moved, side_offsets};
  for (const bool every : {false, true}) {
    columnar::TimeWindowOptions options;
    options.int_min_missing = true;
    options.every_given = every;
    options.int_period = 3;
    options.int_every = 2;
    options.keys = column_of(sorted_keys, ElementType::kInt64);
    const columnar::TimeWindowBounds whole = columnar::time_windows(offsets, options);
    options.keys = column_of(keys, ElementType::kInt64);
    options.aside = groups_aside;
    options.aside_keys = column_of(side_keys, ElementType::kInt64);
    const columnar::TimeWindowBounds split = columnar::time_windows(offsets, options);
    ASSERT_EQ(std::vector<std::int64_t>(split.offsets.begin(), split.offsets.end()),
              std::vector<std::int64_t>(whole.offsets.begin(), whole.offsets.end()));
    const std::size_t count_windows = whole.starts.size();
    std::vector<std::size_t> starts(count_windows), ends(count_windows);
    std::vector<std::size_t> whole_starts(count_windows), whole_ends(count_windows);
    for (std::size_t g = 0, k = 0; g + 1 < offsets.size(); ++g) {
      const bool lies_aside = k < moved.size() && moved[k] == g;
      for (auto w = static_cast<std::size_t>(whole.offsets[g]);
           w < static_cast<std::size_t>(whole.offsets[g + 1]); ++w) {
        // A window aside is the same positions of its group there.
        const std::size_t shift = lies_aside ? offsets[g] - side_offsets[k] : 0;
        ASSERT_EQ(static_cast<std::size_t>(split.starts[w]) + shift,
                  static_cast<std::size_t>(whole.starts[w]));
        ASSERT_EQ(static_cast<std::size_t>(split.ends[w]) + shift,
                  static_cast<std::size_t>(whole.ends[w]));
        ASSERT_EQ(split.labels[w], whole.labels[w]);
        starts[w] = static_cast<std::size_t>(split.starts[w]);
        ends[w] = static_cast<std::size_t>(split.ends[w]);
        whole_starts[w] = static_cast<std::size_t>(whole.starts[w]);
        whole_ends[w] = static_cast<std::size_t>(whole.ends[w]);
      }
      k += lies_aside ? 1 : 0;
    }
    const columnar::WindowBlocks blocks =
        columnar::aside_window_blocks(split.offsets, groups_aside);
    std::vector<double> got_windows(count_windows * all.size());
    std::vector<double> want_windows(count_windows * all.size());
    ASSERT_FALSE(columnar::extract_ranges(values.data(), starts, ends,
                                          {aside->values.get(), blocks.from, blocks.to}, all, true,
                                          got_windows.data(), count_windows));
    ASSERT_FALSE(columnar::extract_ranges(sorted.data(), whole_starts, whole_ends, all, true,
                                          want_windows.data()));
    for (std::size_t i = 0; i < got_windows.size(); ++i) {
      ASSERT_EQ(bits(got_windows[i]), bits(want_windows[i])) << "every " << every << ", " << i;
    }
  }
  const std::size_t size = 4;
  const std::size_t step = 3;
  const columnar::HugeVector<std::int64_t> window_offsets =
      columnar::count_window_offsets(offsets, step, 1);
  const auto count_windows = static_cast<std::size_t>(window_offsets.back());
  std::vector<double> got_counted(count_windows * all.size());
  std::vector<double> want_counted(count_windows * all.size());
  ASSERT_FALSE(columnar::extract_count_windows(values.data(), offsets, window_offsets, size, step,
                                               {aside->values.get(), moved, side_offsets}, all,
                                               true, got_counted.data()));
  ASSERT_FALSE(columnar::extract_count_windows(sorted.data(), offsets, window_offsets, size, step,
                                               all, true, want_counted.data()));
  for (std::size_t i = 0; i < got_counted.size(); ++i) {
    ASSERT_EQ(bits(got_counted[i]), bits(want_counted[i])) << "count window value " << i;
  }
  std::vector<std::int64_t> first(count_windows), last(count_windows);
  std::vector<std::int64_t> first_row(count_windows), last_row(count_windows);
  columnar::count_window_keys(offsets, window_offsets, size, step,
                              column_of(keys, ElementType::kInt64), groups_aside,
                              column_of(side_keys, ElementType::kInt64), first.data(), last.data());
  columnar::count_window_rows(offsets, window_offsets, size, step, false, first_row.data(),
                              last_row.data());
  for (std::size_t w = 0; w < count_windows; ++w) {
    ASSERT_EQ(first[w], sorted_keys[static_cast<std::size_t>(first_row[w])]) << w;
    ASSERT_EQ(last[w], sorted_keys[static_cast<std::size_t>(last_row[w])]) << w;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, SortAside,
    ::testing::Values(AsideLayout{"none", {4, 1, 7, 0, 9}, {}},
                      AsideLayout{"one", {4, 1, 7, 0, 9}, {2}},
                      AsideLayout{"all", {5, 2, 7, 3}, {0, 1, 2, 3}},
                      AsideLayout{"first_and_last", {6, 1, 0, 8, 5}, {0, 4}},
                      AsideLayout{"beside_one_row_and_empty", {1, 9, 0, 1, 9, 1}, {1, 4}},
                      AsideLayout{"newest_first", {5, 2, 7, 3}, {0, 1, 3}, {0, 1}},
                      // Longer than a piece of the sort.
                      AsideLayout{"long", {3, 70000, 12, 66000}, {1, 2}},
                      AsideLayout{"long_newest_first", {3, 70000, 12}, {1, 2}, {1}}),
    [](const auto& layout) { return std::string(layout.param.name); });

// A column of several chunks read where they lie: the groups set aside are exactly those that
// cross a bound between chunks (and, with keys, those out of order), and the features over the
// chunks and the side buffer equal those over the chunks joined (sorted aside the same way), bit
// for bit. Groups of 5 rows, 0 and 1 row among them (rows 20 to 25: 0, 1, 5).
struct SeriesChunking {
  const char* name;
  std::vector<std::size_t> sizes;    // of the 36 rows
  std::vector<std::int64_t> across;  // the groups that cross a bound
};

class ChunkedSeries : public testing::TestWithParam<SeriesChunking> {};

TEST_P(ChunkedSeries, AreReadInPlaceAndTheGroupsAcrossChunksAside) {
  const SeriesChunking& chunking = GetParam();
  const std::vector<std::size_t> offsets{0, 5, 10, 15, 20, 20, 21, 26, 31, 36};
  const std::size_t rows = offsets.back();
  std::vector<double> joined(rows);
  std::vector<std::int64_t> keys(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    joined[r] = r % 7 == 3 ? -0.0 : std::ldexp(static_cast<double>(r) - 17.5, int(r % 5) - 2);
    keys[r] = static_cast<std::int64_t>(r);
  }
  joined[12] = kNaN;            // a NaN in group 2, left out under skip_nan
  std::swap(keys[6], keys[8]);  // group 1 out of order
  std::vector<std::vector<double>> parts;
  std::vector<Column> chunks;
  std::vector<std::size_t> starts{0};
  for (const std::size_t size : chunking.sizes) {
    const auto at = static_cast<std::ptrdiff_t>(starts.back());
    parts.emplace_back(joined.begin() + at,
                       joined.begin() + at + static_cast<std::ptrdiff_t>(size));
    starts.push_back(starts.back() + size);
  }
  ASSERT_EQ(starts.back(), rows);
  for (const std::vector<double>& part : parts)
    chunks.push_back(column_of(part, ElementType::kFloat64));
  const columnar::ColumnChunks in_chunks{chunks, starts};
  const Column whole = column_of(joined, ElementType::kFloat64);
  const std::size_t whole_starts[] = {0, rows};
  const columnar::ColumnChunks in_one{{&whole, 1}, whole_starts};
  const Column key_column = column_of(keys, ElementType::kInt64);

  const std::size_t count = offsets.size() - 1;
  const FeatureSelection all = FeatureSelection::all();
  // The keys as one column, and as chunks of their own (cut inside group 1, which falls).
  const columnar::OneChunk one_key_column(key_column, rows);
  const std::vector<std::int64_t> late_keys(keys.begin() + 7, keys.end());
  const Column key_chunks[] = {key_column, column_of(late_keys, ElementType::kInt64)};
  const std::size_t key_starts[] = {0, 7, rows};
  for (const int sorted : {0, 1, 2}) {
    std::optional<columnar::ColumnChunks> by;
    if (sorted == 1) by = one_key_column.chunks();
    if (sorted == 2) by = columnar::ColumnChunks{key_chunks, key_starts};
    const auto got_aside = columnar::sort_aside(in_chunks, by, offsets, false);
    const auto want_aside = columnar::sort_aside(
        in_one, sorted != 0 ? std::optional(one_key_column.chunks()) : std::nullopt, offsets,
        false);
    std::vector<std::int64_t> listed = chunking.across;
    if (sorted != 0 && std::find(listed.begin(), listed.end(), 1) == listed.end()) {
      listed.insert(std::lower_bound(listed.begin(), listed.end(), 1), 1);
    }
    ASSERT_EQ(got_aside.has_value(), !listed.empty()) << sorted;
    std::vector<std::size_t> moved;
    std::vector<std::size_t> side_offsets;
    columnar::SeriesAside aside{};
    if (got_aside) {
      ASSERT_EQ(std::vector<std::int64_t>(got_aside->groups.begin(), got_aside->groups.end()),
                listed);
      moved.assign(got_aside->groups.begin(), got_aside->groups.end());
      side_offsets.assign(got_aside->offsets.begin(), got_aside->offsets.end());
      aside = {got_aside->values.get(), moved, side_offsets};
    }
    std::vector<std::size_t> want_moved;
    std::vector<std::size_t> want_offsets;
    columnar::SeriesAside want_side{};
    if (want_aside) {
      want_moved.assign(want_aside->groups.begin(), want_aside->groups.end());
      want_offsets.assign(want_aside->offsets.begin(), want_aside->offsets.end());
      want_side = {want_aside->values.get(), want_moved, want_offsets};
    }
    for (const bool skip_nan : {true, false}) {
      std::vector<double> got(count * all.size()), want(count * all.size());
      const auto got_failure =
          columnar::extract_columns(in_chunks, offsets, aside, all, skip_nan, got.data());
      const auto want_failure =
          columnar::extract_columns(joined.data(), offsets, want_side, all, skip_nan, want.data());
      ASSERT_EQ(got_failure.has_value(), want_failure.has_value());
      if (want_failure) {  // the NaN of group 2; then the empty group 4
        EXPECT_EQ(got_failure->series, want_failure->series);
        EXPECT_EQ(got_failure->problem, want_failure->problem);
        continue;
      }
      for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(bits(got[i]), bits(want[i])) << sorted << " " << skip_nan << " " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Chunkings, ChunkedSeries,
    testing::Values(SeriesChunking{"OneChunk", {36}, {}},
                    SeriesChunking{"BoundsAtGroupBounds", {5, 15, 1, 15}, {}},
                    SeriesChunking{"BoundsInsideGroups", {3, 9, 24}, {0, 2}},
                    SeriesChunking{"OneRowAfterAGroupsFirst", {6, 5, 25}, {1, 2}},
                    SeriesChunking{"OneRowBeforeAGroupsEnd", {4, 32}, {0}},
                    SeriesChunking{"EmptyChunks", {0, 7, 0, 0, 29, 0}, {1}},
                    SeriesChunking{"AGroupAcrossThreeChunks", {11, 1, 2, 22}, {2}},
                    SeriesChunking{"AroundTheEmptyAndOneRowGroups", {20, 2, 14}, {6}},
                    SeriesChunking{
                        "EveryRowAChunk", std::vector<std::size_t>(36, 1), {0, 1, 2, 3, 6, 7, 8}}),
    [](const testing::TestParamInfo<SeriesChunking>& chunking) {
      return std::string(chunking.param.name);
    });

// One missing value anywhere in a column of several blocks is found (the first place, the last,
// one in the middle of a block and one at a block's start); NaNs of either sign and any payload
// count, infinities and the int64 next to the smallest do not.
TEST(MissingScan, FindsOneMissingValueWhereverItLies) {
  constexpr std::size_t kLength = 3 * 65536 + 17;
  std::vector<double> values(kLength, 1.5);
  std::vector<std::int64_t> keys(kLength, std::numeric_limits<std::int64_t>::min() + 1);
  values[9] = std::numeric_limits<double>::infinity();
  values[10] = -std::numeric_limits<double>::infinity();
  EXPECT_FALSE(columnar::any_nan(values.data(), kLength));
  EXPECT_FALSE(columnar::any_int64_min(keys.data(), kLength));
  EXPECT_FALSE(columnar::any_nan(values.data(), 0));
  const double payload_nan = std::bit_cast<double>(std::uint64_t{0xFFF0000000000001});
  for (const std::size_t at :
       {std::size_t{0}, kLength - 1, std::size_t{65536 + 3000}, std::size_t{2 * 65536}}) {
    for (const double nan : {kNaN, -kNaN, payload_nan}) {
      std::vector<double> with = values;
      with[at] = nan;
      EXPECT_TRUE(columnar::any_nan(with.data(), kLength)) << at;
      EXPECT_FALSE(columnar::any_nan(with.data(), at)) << at;  // the part before it
    }
    std::vector<std::int64_t> with = keys;
    with[at] = std::numeric_limits<std::int64_t>::min();
    EXPECT_TRUE(columnar::any_int64_min(with.data(), kLength)) << at;
    EXPECT_FALSE(columnar::any_int64_min(with.data(), at)) << at;
  }
}

// Each element of every width repeated over blocks of the output: runs far longer than a block,
// runs of none (empty groups, the first and last among them) and runs of one, against a plain
// sequential repeat.
TEST(RepeatElements, EqualsASequentialRepeatForEveryWidth) {
  std::vector<std::size_t> counts{0, 3, 150000, 0, 1, 1, 70000, 0};
  for (std::size_t i = 0; i < 3000; ++i) counts.push_back(i % 5 == 0 ? 0 : i % 7 + 1);
  counts.push_back(0);
  std::vector<std::size_t> ends;
  std::size_t total = 0;
  for (const std::size_t c : counts) ends.push_back(total += c);
  std::vector<std::uint64_t> words(counts.size());
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = 0x9E3779B97F4A7C15ull * (i + 1);
  for (const std::size_t width : {1, 2, 4, 8}) {
    std::vector<unsigned char> values(counts.size() * width);
    for (std::size_t i = 0; i < counts.size(); ++i) {
      std::memcpy(values.data() + i * width, &words[i], width);  // the low bytes of each word
    }
    std::vector<unsigned char> want;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      for (std::size_t k = 0; k < counts[i]; ++k) {
        want.insert(want.end(), values.begin() + static_cast<std::ptrdiff_t>(i * width),
                    values.begin() + static_cast<std::ptrdiff_t>((i + 1) * width));
      }
    }
    std::vector<unsigned char> out(total * width, 0xAB);
    columnar::repeat_elements(values.data(), width, ends, out.data());
    EXPECT_EQ(out, want) << "width " << width;
  }
  columnar::repeat_elements(nullptr, 8, {}, nullptr);  // no element: nothing read or written
}

TEST(Windows, CountWindowsCoverEveryGroupInOrder) {
  std::vector<std::size_t> offsets{0};
  for (std::size_t g = 0; g < 20000; ++g) offsets.push_back(offsets.back() + g % 13);
  const columnar::Windows w = columnar::count_windows(offsets, 5, 2, 3, true);
  std::size_t at = 0;
  for (std::size_t g = 0; g + 1 < offsets.size(); ++g) {
    ASSERT_EQ(static_cast<std::size_t>(w.offsets[g]), at);
    for (std::size_t s = offsets[g]; s + 3 <= offsets[g + 1]; s += 2, ++at) {
      const std::size_t end = std::min(s + 5, offsets[g + 1]);
      ASSERT_EQ(static_cast<std::size_t>(w.starts[at]), s);
      ASSERT_EQ(static_cast<std::size_t>(w.ends[at]), end);
      ASSERT_EQ(static_cast<std::size_t>(w.first_positions[at]), s - offsets[g]);
      ASSERT_EQ(static_cast<std::size_t>(w.last_positions[at]), end - 1 - offsets[g]);
    }
  }
  EXPECT_EQ(w.starts.size(), at);
  EXPECT_EQ(w.last_positions.size(), at);
  EXPECT_TRUE(columnar::count_windows(offsets, 5, 2, 3, false).first_positions.empty());
}

// Every count window found by count_window_at from any hint: the right group, the one before,
// none (0) and one far past it; groups without windows (shorter than min_length) among them,
// runs of them included, and at both ends.
TEST(Windows, CountWindowAtFindsEachWindowsGroupFromAnyHint) {
  std::vector<std::size_t> groups{0};
  for (const std::size_t length : {1, 7, 0, 2, 2, 9, 1, 0, 0, 12, 6, 2}) {
    groups.push_back(groups.back() + length);
  }
  const columnar::HugeVector<std::int64_t> windows = columnar::count_window_offsets(groups, 2, 3);
  const columnar::CountCut cut = columnar::CountCut::over(groups, windows, 4, 2);
  const std::size_t last_group = groups.size() - 2;
  std::size_t w = 0;
  for (std::size_t g = 0; g <= last_group; ++g) {
    for (std::size_t s = groups[g]; s + 3 <= groups[g + 1]; s += 2, ++w) {
      for (const std::size_t hint : {g, g == 0 ? 0 : g - 1, std::size_t{0}, last_group}) {
        const columnar::CountWindow found = columnar::count_window_at(cut, w, hint);
        ASSERT_EQ(found.group, g) << "window " << w << " hint " << hint;
        ASSERT_EQ(found.k, (s - groups[g]) / 2) << w;
        ASSERT_EQ(found.start, s) << w;
        ASSERT_EQ(found.end, std::min(s + 4, groups[g + 1])) << w;
      }
    }
  }
  EXPECT_EQ(static_cast<std::size_t>(windows.back()), w);
}

// Several buffers over one cut: each buffer's rows those of its own call, at its own place of
// one table; the first window without a median named by its buffer and window.
TEST(CountWindowFeatures, SeveralBuffersShareOneCut) {
  const std::vector<std::size_t> groups{0, 6, 6, 15};
  std::vector<double> a(15), b(15);
  for (std::size_t i = 0; i < 15; ++i) {
    a[i] = std::ldexp(static_cast<double>((i * 37) % 11), -3) - 0.5;
    b[i] = i % 4 == 0 ? -0.0 : static_cast<double>(i * i) * 1e300;
  }
  const auto windows = columnar::count_window_offsets(groups, 1, 4);
  const auto count = static_cast<std::size_t>(windows.back());
  const FeatureSelection all = FeatureSelection::all();
  std::vector<double> alone_a(count * all.size()), alone_b(count * all.size());
  ASSERT_FALSE(
      columnar::extract_count_windows(a.data(), groups, windows, 4, 1, all, false, alone_a.data()));
  ASSERT_FALSE(
      columnar::extract_count_windows(b.data(), groups, windows, 4, 1, all, false, alone_b.data()));
  // A table of 2 * count + 1 rows, b's windows first and a's after a row left untouched.
  const std::size_t rows = 2 * count + 1;
  std::vector<double> table(rows * all.size(), 7.0);
  const void* const columns[] = {a.data(), b.data()};
  double* const outs[] = {table.data() + count + 1, table.data()};
  const columnar::CountCut cut = columnar::CountCut::over(groups, windows, 4, 1);
  ASSERT_FALSE(columnar::extract_count_windows(columns, cut, all, false, outs, rows));
  for (std::size_t j = 0; j < all.size(); ++j) {
    for (std::size_t w = 0; w < count; ++w) {
      ASSERT_EQ(bits(table[j * rows + count + 1 + w]), bits(alone_a[j * count + w])) << j << w;
      ASSERT_EQ(bits(table[j * rows + w]), bits(alone_b[j * count + w])) << j << w;
    }
    ASSERT_EQ(table[j * rows + count], 7.0);
  }
  b[8] = kNaN;  // in windows 3 to 5 of the last group (windows 3 to 8), of b alone
  FeatureSelection median;
  median.add(columnar::Feature::kMedian);
  const auto failure = columnar::extract_count_windows(columns, cut, median, false, outs, rows);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->series, count + 3);
  EXPECT_EQ(failure->problem, columnar::MedianProblem::kUnordered);
}

// Windows ending at each row against a plain scan of each group, for each way of closing them:
// keys with ties (k * k % 97 sorted), the smallest int64 as missing at the end of some groups
// (no window for them), empty groups; a closed-open window can hold nothing (no window then).
class TimeWindowsEndingAtEachRow : public testing::TestWithParam<columnar::Closed> {};

TEST_P(TimeWindowsEndingAtEachRow, HoldTheKeysOfTheirPeriod) {
  constexpr std::int64_t kMissing = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kPeriod = 10;
  const columnar::Closed closed = GetParam();
  std::vector<std::int64_t> keys;
  std::vector<std::size_t> offsets{0};
  for (std::size_t g = 0; g < 3000; ++g) {
    for (std::size_t k = 0; k < g % 40; ++k) keys.push_back(static_cast<std::int64_t>(k * k % 97));
    std::sort(keys.begin() + static_cast<std::ptrdiff_t>(offsets.back()), keys.end());
    if (g % 7 == 3) keys.insert(keys.end(), g % 3, kMissing);
    offsets.push_back(keys.size());
  }
  columnar::TimeWindowOptions options;
  options.keys = column_of(keys, ElementType::kInt64);
  options.int_min_missing = true;
  options.int_period = kPeriod;
  options.closed = closed;
  const columnar::TimeWindowBounds w = columnar::time_windows(offsets, options);
  const bool left = closed == columnar::Closed::kLeft || closed == columnar::Closed::kBoth;
  const bool right = closed == columnar::Closed::kRight || closed == columnar::Closed::kBoth;
  std::size_t at = 0;
  for (std::size_t g = 0; g + 1 < offsets.size(); ++g) {
    ASSERT_EQ(static_cast<std::size_t>(w.offsets[g]), at);
    for (std::size_t i = offsets[g]; i < offsets[g + 1]; ++i) {
      const std::int64_t t = keys[i];
      if (t == kMissing) continue;
      std::vector<std::size_t> inside;
      for (std::size_t j = offsets[g]; j < offsets[g + 1]; ++j) {
        const std::int64_t key = keys[j];
        if (key != kMissing && (left ? key >= t - kPeriod : key > t - kPeriod) &&
            (right ? key <= t : key < t)) {
          inside.push_back(j);
        }
      }
      if (inside.empty()) continue;
      ASSERT_LT(at, w.starts.size());
      ASSERT_EQ(static_cast<std::size_t>(w.starts[at]), inside.front()) << i;
      ASSERT_EQ(static_cast<std::size_t>(w.ends[at]), inside.back() + 1) << i;
      ASSERT_EQ(w.labels[at], t) << i;
      ++at;
    }
  }
  EXPECT_EQ(static_cast<std::size_t>(w.offsets.back()), at);
  EXPECT_EQ(w.starts.size(), at);
}

std::string closed_name(const testing::TestParamInfo<columnar::Closed>& c) {
  constexpr const char* kNames[] = {"left", "right", "both", "none"};
  return kNames[static_cast<int>(c.param)];
}

INSTANTIATE_TEST_SUITE_P(Closed, TimeWindowsEndingAtEachRow,
                         testing::Values(columnar::Closed::kLeft, columnar::Closed::kRight,
                                         columnar::Closed::kBoth, columnar::Closed::kNone),
                         closed_name);

TEST(GroupRows, ReportsTheFirstValueThatWouldRound) {
  std::vector<std::int64_t> codes{0, 1, 0, 1};
  std::vector<std::int64_t> values{1, (std::int64_t{1} << 53) + 1, 2, (std::int64_t{1} << 60) + 1};
  columnar::RowGroupingInput in;
  in.rows = 4;
  in.codes = column_of(codes, ElementType::kInt64);
  in.groups = 2;
  in.values = column_of(values, ElementType::kInt64);
  const auto outcome = columnar::group_rows(in);
  ASSERT_TRUE(outcome.problem);
  EXPECT_EQ(outcome.problem->kind, columnar::GroupingProblem::Kind::kInexactValue);
  EXPECT_EQ(outcome.problem->row, 1u);
}

// Values in chunks, each in a vector of exactly its size (AddressSanitizer sees any read past
// one), group as the same values in one column do, bit for bit: codes, first rows, sort keys,
// missing values and the first value that would round, for rows in one chunk, in 1-row chunks,
// among empty chunks and in chunks that the passes' own chunks of rows cross.
struct ValueChunking {
  const char* name;
  std::vector<std::size_t> sizes;  // of 3000 rows in all
};

class ChunkedGroupRows : public testing::TestWithParam<ValueChunking> {};

std::vector<std::size_t> every_row_a_chunk() { return std::vector<std::size_t>(3000, 1); }

TEST_P(ChunkedGroupRows, GroupAsOneColumnDoes) {
  const std::vector<std::size_t>& sizes = GetParam().sizes;
  const std::size_t rows = 3000;
  std::mt19937_64 rng(11);
  std::vector<std::uint32_t> codes(rows);
  std::vector<double> whole(rows);
  std::vector<std::int64_t> keys(rows);
  std::vector<std::uint8_t> missing(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    whole[r] = rng() % 9 == 0 ? kNaN : static_cast<double>(rng() % 1000) - 500.5;
    keys[r] = static_cast<std::int64_t>(rng() % 50);
    missing[r] = rng() % 7 == 0;
  }
  std::vector<std::vector<double>> parts;
  std::vector<std::vector<std::int64_t>> int_parts;
  std::vector<Column> chunks;
  std::vector<Column> int_chunks;
  std::vector<std::size_t> starts{0};
  for (const std::size_t size : sizes) {
    const std::size_t at = starts.back();
    parts.emplace_back(whole.begin() + static_cast<std::ptrdiff_t>(at),
                       whole.begin() + static_cast<std::ptrdiff_t>(at + size));
    int_parts.emplace_back();
    for (std::size_t k = 0; k < size; ++k) {
      int_parts.back().push_back(static_cast<std::int64_t>(at + k));
    }
    starts.push_back(at + size);
  }
  ASSERT_EQ(starts.back(), rows);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    chunks.push_back(column_of(parts[k], ElementType::kFloat64));
    int_chunks.push_back(column_of(int_parts[k], ElementType::kInt64));
  }
  std::vector<std::int64_t> int_whole(rows);
  for (std::size_t r = 0; r < rows; ++r) int_whole[r] = static_cast<std::int64_t>(r);

  // Few groups (rows straight to their places) and many (two levels).
  for (const std::size_t groups : {3u, 500u}) {
    for (std::size_t r = 0; r < rows; ++r) codes[r] = static_cast<std::uint32_t>(rng() % groups);
    for (const int shape : {0, 1, 2}) {  // plain float64; with a mask and keys; int64 values
      columnar::RowGroupingInput one;
      one.rows = rows;
      one.codes = column_of(codes, ElementType::kUInt32);
      one.groups = groups;
      one.values = shape == 2 ? column_of(int_whole, ElementType::kInt64)
                              : column_of(whole, ElementType::kFloat64);
      if (shape == 1) {
        one.missing = column_of(missing, ElementType::kUInt8);
        one.order = columnar::OrderKey{column_of(keys, ElementType::kInt64), false};
        one.keep_keys = true;
        one.skip_missing = true;
      }
      columnar::RowGroupingInput chunked = one;
      chunked.values = Column{};
      chunked.value_chunks = shape == 2 ? int_chunks : chunks;
      chunked.chunk_starts = starts;
      const auto want = columnar::group_rows(one);
      const auto got = columnar::group_rows(chunked);
      ASSERT_TRUE(want.grouping && got.grouping);
      const columnar::RowGrouping& w = *want.grouping;
      const columnar::RowGrouping& g = *got.grouping;
      ASSERT_EQ(g.offsets, w.offsets) << groups << " " << shape;
      EXPECT_EQ(g.firsts, w.firsts);
      ASSERT_EQ(g.value_count, w.value_count);
      for (std::size_t k = 0; k < w.value_count; ++k) {
        ASSERT_EQ(bits(g.values[k]), bits(w.values[k])) << groups << " " << shape << " " << k;
        if (shape == 1) {
          ASSERT_EQ(g.keys[k], w.keys[k]);
        }
      }
    }
  }
  // The first value that would round is named by its row in the whole column.
  std::vector<std::vector<std::int64_t>> rounding = int_parts;
  std::vector<Column> rounding_chunks;
  const std::size_t bad_row = rows - 2;
  for (std::size_t k = 0; k < rounding.size(); ++k) {
    if (starts[k] <= bad_row && bad_row < starts[k + 1]) {
      rounding[k][bad_row - starts[k]] = (std::int64_t{1} << 53) + 1;
    }
    rounding_chunks.push_back(column_of(rounding[k], ElementType::kInt64));
  }
  columnar::RowGroupingInput in;
  in.rows = rows;
  in.codes = column_of(codes, ElementType::kUInt32);
  in.groups = 500;
  in.value_chunks = rounding_chunks;
  in.chunk_starts = starts;
  const auto outcome = columnar::group_rows(in);
  ASSERT_TRUE(outcome.problem);
  EXPECT_EQ(outcome.problem->kind, columnar::GroupingProblem::Kind::kInexactValue);
  EXPECT_EQ(outcome.problem->row, bad_row);
}

// A column in chunks gathered by row numbers (a permutation, and every row in place) gives what
// the same column in one piece gives, bit for bit: plain float64, with the whole column's mask,
// int64 converted; and the first value that would round is named by its row in the whole column.
TEST_P(ChunkedGroupRows, GatherAsOneColumnDoes) {
  const std::vector<std::size_t>& sizes = GetParam().sizes;
  const std::size_t rows = 3000;
  std::mt19937_64 rng(12);
  std::vector<double> whole(rows), order(rows);
  std::vector<std::int64_t> int_whole(rows);
  std::vector<std::uint8_t> missing(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    whole[r] = rng() % 9 == 0 ? kNaN : static_cast<double>(rng() % 1000) - 500.5;
    int_whole[r] = static_cast<std::int64_t>(rng() % 1000) - 500;
    missing[r] = rng() % 7 == 0;
    order[r] = static_cast<double>(r);
  }
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<std::int64_t> rounding = int_whole;
  rounding[rows - 2] = (std::int64_t{1} << 53) + 1;  // a double cannot hold it
  // Each chunk in a vector of exactly its size.
  std::vector<std::vector<double>> parts;
  std::vector<std::vector<std::int64_t>> int_parts, rounding_parts;
  std::vector<Column> chunks, int_chunks, rounding_chunks;
  std::vector<std::size_t> starts{0};
  for (const std::size_t size : sizes) {
    const auto at = static_cast<std::ptrdiff_t>(starts.back());
    const auto end = at + static_cast<std::ptrdiff_t>(size);
    parts.emplace_back(whole.begin() + at, whole.begin() + end);
    int_parts.emplace_back(int_whole.begin() + at, int_whole.begin() + end);
    rounding_parts.emplace_back(rounding.begin() + at, rounding.begin() + end);
    starts.push_back(starts.back() + size);
  }
  ASSERT_EQ(starts.back(), rows);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    chunks.push_back(column_of(parts[k], ElementType::kFloat64));
    int_chunks.push_back(column_of(int_parts[k], ElementType::kInt64));
    rounding_chunks.push_back(column_of(rounding_parts[k], ElementType::kInt64));
  }
  for (const bool ordered : {false, true}) {
    // Plain float64; with a mask; int64 values with a mask; int64 values, one of which rounds.
    for (const int shape : {0, 1, 2, 3}) {
      columnar::GatherInput one;
      one.values = shape == 3   ? column_of(rounding, ElementType::kInt64)
                   : shape == 2 ? column_of(int_whole, ElementType::kInt64)
                                : column_of(whole, ElementType::kFloat64);
      if (shape == 1 || shape == 2) one.missing = column_of(missing, ElementType::kUInt8);
      one.rows = one.slots = rows;
      if (ordered) one.order = column_of(order, ElementType::kFloat64);
      columnar::GatherInput chunked = one;
      chunked.values = Column{};
      chunked.value_chunks = shape == 3 ? rounding_chunks : shape == 2 ? int_chunks : chunks;
      chunked.chunk_starts = starts;
      std::vector<double> want(rows), got(rows);
      const auto want_problem = columnar::gather_rows(one, want.data());
      const auto got_problem = columnar::gather_rows(chunked, got.data());
      if (shape == 3) {  // the value that rounds stops both, named by its row
        ASSERT_TRUE(want_problem && got_problem);
        EXPECT_EQ(got_problem->kind, columnar::GatherProblem::Kind::kInexactValue);
        EXPECT_EQ(got_problem->at, rows - 2);
        EXPECT_EQ(want_problem->at, rows - 2);
        continue;
      }
      ASSERT_FALSE(want_problem || got_problem);
      for (std::size_t k = 0; k < rows; ++k) {
        ASSERT_EQ(bits(got[k]), bits(want[k])) << ordered << " " << shape << " " << k;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Chunkings, ChunkedGroupRows,
                         testing::Values(ValueChunking{"OneChunk", {3000}},
                                         ValueChunking{"EmptyChunksAround",
                                                       {0, 0, 1000, 0, 2000, 0}},
                                         ValueChunking{"EveryRowAChunk", every_row_a_chunk()},
                                         ValueChunking{"UnevenChunks", {1, 83, 84, 85, 1, 2746}}),
                         [](const testing::TestParamInfo<ValueChunking>& chunking) {
                           return std::string(chunking.param.name);
                         });

// The rows' numbers grouped once, then a column gathered by them: the same buffer as grouping
// that column itself, with and without a sort key, directly and in two levels.
TEST(GatherRows, ByGroupedRowNumbersEqualsGroupingTheColumn) {
  std::mt19937_64 rng(6);
  for (const bool ordered : {false, true}) {
    for (const std::size_t groups : {1u, 7u, 30000u}) {
      const std::size_t rows = 40000;
      std::vector<std::int64_t> codes(rows), keys(rows);
      std::vector<std::int32_t> values(rows);
      std::vector<std::uint8_t> missing(rows);
      for (std::size_t r = 0; r < rows; ++r) {
        codes[r] = static_cast<std::int64_t>(rng() % groups);
        keys[r] = static_cast<std::int64_t>(rng() % 5);
        values[r] = static_cast<std::int32_t>(rng() % 1000) - 500;
        missing[r] = rng() % 10 == 0;
      }
      columnar::RowGroupingInput in;
      in.rows = rows;
      in.codes = column_of(codes, ElementType::kInt64);
      in.groups = groups;
      in.values = column_of(values, ElementType::kInt32);
      in.missing = column_of(missing, ElementType::kUInt8);
      if (ordered) in.order = columnar::OrderKey{column_of(keys, ElementType::kInt64), false};
      const auto direct = columnar::group_rows(in);
      in.row_numbers = true;
      const auto numbers = columnar::group_rows(in);
      ASSERT_TRUE(direct.grouping && numbers.grouping);
      EXPECT_EQ(numbers.grouping->offsets, direct.grouping->offsets);
      columnar::GatherInput gather;
      gather.values = in.values;
      gather.missing = in.missing;
      gather.rows = rows;
      gather.order = Column{reinterpret_cast<const unsigned char*>(numbers.grouping->values.get()),
                            sizeof(double), ElementType::kFloat64};
      gather.slots = rows;
      std::vector<double> out(rows);
      ASSERT_FALSE(columnar::gather_rows(gather, out.data()));
      for (std::size_t k = 0; k < rows; ++k) {
        ASSERT_EQ(bits(out[k]), bits(direct.grouping->values[k])) << ordered << groups << k;
      }
    }
  }
}

TEST(GatherRows, RefusesARowOutsideTheColumnAndReportsTheFirstValueThatWouldRound) {
  const std::vector<std::int64_t> values{1, (std::int64_t{1} << 53) + 1, 2,
                                         (std::int64_t{1} << 60) + 1};
  struct Case {
    std::vector<double> order;
    columnar::GatherProblem::Kind kind;
    std::size_t at;
  };
  using Kind = columnar::GatherProblem::Kind;
  for (const Case& c : {Case{{3, 0, 1, 2}, Kind::kInexactValue, 1},
                        Case{{2, 0, 4}, Kind::kRowOutOfRange, 2},
                        Case{{kNaN, 0}, Kind::kRowOutOfRange, 0},
                        Case{{0, -1}, Kind::kRowOutOfRange, 1}}) {
    columnar::GatherInput in;
    in.values = column_of(values, ElementType::kInt64);
    in.rows = values.size();
    in.order = column_of(c.order, ElementType::kFloat64);
    in.slots = c.order.size();
    std::vector<double> out(c.order.size());
    const auto problem = columnar::gather_rows(in, out.data());
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->kind, c.kind);
    EXPECT_EQ(problem->at, c.at);
  }
}

// Blocks below and above the size from which they start at a huge page: each holds what is
// written to it, and goes back the way it came (AddressSanitizer checks the pairing).
TEST(HugePages, BlocksOnEitherSideOfTheAlignedSizeHoldTheirElements) {
  constexpr std::size_t kEdge = columnar::kAlignedFromBytes / sizeof(std::int64_t);
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, kEdge - 1, kEdge, kEdge + 1}) {
    columnar::HugeBlock<std::int64_t> block(count);
    for (std::size_t i = 0; i < count; ++i) block[i] = static_cast<std::int64_t>(i);
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(block[i], static_cast<std::int64_t>(i));
    if (count >= kEdge) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.get()) % columnar::kHugePageBytes, 0u);
    }
    columnar::HugeBlock<std::int64_t> moved = std::move(block);
    EXPECT_EQ(moved.size(), count);
    EXPECT_FALSE(block);
  }
  // A vector growing across the edge moves its elements from one kind of block to the other.
  columnar::HugeVector<std::int64_t> numbers;
  for (std::size_t i = 0; i < kEdge + 10; ++i) numbers.push_back(static_cast<std::int64_t>(i));
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    ASSERT_EQ(numbers[i], static_cast<std::int64_t>(i));
  }
}

// Sizes whose bytes do not fit in a size_t (or whose rounding to whole huge pages would not) are
// refused with the exception the companion raises MemoryError for, before any allocator is asked.
// Windows one position apart over values full of ties, signed zeros, infinities and squares that
// overflow, more of them than one pass of the side-by-side computation holds, with a NaN that
// breaks the run in two and windows of another length after it.
struct SlidingCase {
  const char* name;
  std::size_t size;
  bool skip_nan;
};

// A feature by its own function.
double feature_alone(columnar::Feature feature, features::common::SeriesView series) {
  namespace fn = features::minimal::functional;
  switch (feature) {
    case columnar::Feature::kAbsoluteMaximum: return fn::absolute_maximum(series);
    case columnar::Feature::kMean: return fn::mean(series);
    case columnar::Feature::kMedian: return fn::median(series);
    case columnar::Feature::kVariance: return fn::variance(series);
    case columnar::Feature::kStandardDeviation: return fn::standard_deviation(series);
    case columnar::Feature::kLength: return fn::element_count(series);
    case columnar::Feature::kMaximum: return fn::maximum(series);
    case columnar::Feature::kMinimum: return fn::minimum(series);
    case columnar::Feature::kRootMeanSquare: return fn::root_mean_square(series);
    case columnar::Feature::kSumValues: return fn::sum_values(series);
  }
  return kNaN;
}

// Values full of ties, signed zeros, infinities and squares that overflow (one in
// `special_one_in` of them such a value), with a NaN at 900.
std::vector<double> tricky_values(std::size_t count, unsigned seed, unsigned special_one_in) {
  std::mt19937_64 rng(seed);
  const double picks[] = {-0.0, 0.0, 1.0, -1.0, 2.5, INFINITY, -INFINITY, 1e300, -3.0};
  std::vector<double> values(count);
  for (double& x : values) {
    x = rng() % special_one_in == 0 ? picks[rng() % 9] : std::ldexp(rng() % 1000, -7);
  }
  values[900] = kNaN;
  return values;
}

// Every range's row of extract_ranges equals each feature's own function on that range alone
// (without its NaNs with `skip_nan`; the median left out without it, since the ranges that hold
// the NaN have none).
void expect_ranges_equal_features(const std::vector<double>& values,
                                  const std::vector<std::size_t>& starts,
                                  const std::vector<std::size_t>& ends, bool skip_nan) {
  const std::size_t count = starts.size();
  FeatureSelection chosen;
  for (std::size_t j = 0; j < columnar::kFeatureCount; ++j) {
    const auto feature = static_cast<columnar::Feature>(j);
    if (skip_nan || feature != columnar::Feature::kMedian) chosen.add(feature);
  }
  std::vector<double> out(count * chosen.size());
  ASSERT_FALSE(columnar::extract_ranges(values.data(), starts, ends, chosen, skip_nan,
                                        out.data()));
  std::vector<double> kept;
  for (std::size_t i = 0; i < count; ++i) {
    kept.clear();
    for (std::size_t k = starts[i]; k < ends[i]; ++k) {
      if (!skip_nan || !std::isnan(values[k])) kept.push_back(values[k]);
    }
    const features::common::SeriesView window(kept.data(), kept.size());
    for (std::size_t j = 0; j < chosen.size(); ++j) {
      // NaN as NaN: which of two NaNs an addition gives (the buffer's and one of inf - inf) is
      // the compiler's choice.
      // A range left with nothing once its NaNs are out has length 0 and NaN for the rest.
      const double got = out[j * count + i];
      const double expected = !window.empty() ? feature_alone(chosen[j], window)
                              : chosen[j] == columnar::Feature::kLength ? 0.0
                                                                        : kNaN;
      if (std::isnan(got) && std::isnan(expected)) continue;
      ASSERT_EQ(bits(got), bits(expected)) << i << " " << j;
    }
  }
}

class SlidingRanges : public testing::TestWithParam<SlidingCase> {};

TEST_P(SlidingRanges, EveryWindowEqualsTheFeatureSetBitForBit) {
  const std::size_t size = GetParam().size;
  const std::vector<double> values = tricky_values(1400, static_cast<unsigned>(size), 3);
  std::vector<std::size_t> starts, ends;
  for (std::size_t a = 0; a + size <= 1200; ++a) {
    starts.push_back(a);
    ends.push_back(a + size);
  }
  for (std::size_t a = 1200; a + size + 1 <= values.size(); a += 1) {
    starts.push_back(a);
    ends.push_back(a + size + 1);
  }
  expect_ranges_equal_features(values, starts, ends, GetParam().skip_nan);
}

INSTANTIATE_TEST_SUITE_P(
    OnePositionApart, SlidingRanges,
    testing::Values(SlidingCase{"two", 2, true}, SlidingCase{"seven", 7, true},
                    SlidingCase{"eight", 8, false}, SlidingCase{"sixteen", 16, true},
                    SlidingCase{"seventeen", 17, true}, SlidingCase{"sixty_four", 64, false}),
    [](const testing::TestParamInfo<SlidingCase>& c) { return std::string(c.param.name); });

// The middle values of windows of every length the network takes, over values full of ties,
// signed zeros and infinities, from odd and even first positions, an odd count of windows (the
// last one alone): each is the value a sort puts there, and the median made from the two is the
// median of the window alone, bit for bit.
TEST(NetworkMiddles, AreTheSortedMiddleValuesOfEveryWindow) {
  namespace fn = features::minimal::functional;
  const std::vector<double> values = tricky_values(1400, 5, 3);
  const auto* bytes = reinterpret_cast<const unsigned char*>(values.data());
  constexpr std::size_t kWindows = 301;
  for (std::size_t length = 2; length <= columnar::kNetworkUpTo; ++length) {
    const std::size_t first = length % 3;
    std::vector<double> lower(kWindows), upper(kWindows);
    columnar::network_middles(bytes, first, length, kWindows, lower.data(), upper.data());
    for (std::size_t k = 0; k < kWindows; ++k) {
      const features::common::SeriesView window(values.data() + first + k, length);
      std::vector<double> sorted(window.begin(), window.end());
      std::sort(sorted.begin(), sorted.end());
      ASSERT_EQ(lower[k], sorted[(length - 1) / 2]) << length << " " << k;
      ASSERT_EQ(upper[k], sorted[length / 2]) << length << " " << k;
      ASSERT_EQ(bits(fn::median_from_middle(window, lower[k], upper[k])), bits(fn::median(window)))
          << length << " " << k;
    }
  }
}

// Written into rows of a larger table (its stride above the count of ranges), every row equals
// the table of the ranges alone, and the rows around them are left as they were.
TEST(ExtractRanges, IntoRowsOfALargerTableEqualTheirOwnTable) {
  std::vector<double> values(300);
  for (std::size_t k = 0; k < values.size(); ++k) {
    values[k] = std::ldexp(static_cast<double>((k * 37) % 101), -3) - 4.0;
  }
  values[150] = kNaN;
  std::vector<std::size_t> starts, ends;
  for (std::size_t a = 0; a + 9 <= values.size(); ++a) {  // windows that slide
    starts.push_back(a);
    ends.push_back(a + 9);
  }
  starts.insert(starts.end(), {40, 3});  // an empty range and a long one
  ends.insert(ends.end(), {40, 200});
  const std::size_t count = starts.size();
  const FeatureSelection chosen = FeatureSelection::all();
  std::vector<double> alone(count * chosen.size());
  ASSERT_FALSE(columnar::extract_ranges(values.data(), starts, ends, chosen, true, alone.data()));
  constexpr std::size_t kBefore = 3;
  const std::size_t stride = kBefore + count + 4;
  constexpr double kUntouched = -123.5;
  std::vector<double> table(stride * chosen.size(), kUntouched);
  ASSERT_FALSE(columnar::extract_ranges(values.data(), starts, ends, chosen, true,
                                        table.data() + kBefore, stride));
  for (std::size_t j = 0; j < chosen.size(); ++j) {
    for (std::size_t r = 0; r < stride; ++r) {
      const double got = table[j * stride + r];
      const bool inside = r >= kBefore && r < kBefore + count;
      const double expected = inside ? alone[j * count + r - kBefore] : kUntouched;
      if (std::isnan(got) && std::isnan(expected)) continue;
      ASSERT_EQ(bits(got), bits(expected)) << r << " " << j;
    }
  }
}

// Windows that share their first value, each one value longer than the last (as time windows
// ending at each row are from a series' start on): from `shortest` values, `grown` of them from
// each of several first positions (one run holds the NaN), and after each run windows of its
// last length sliding one value at a time, as where the period is reached.
struct GrowingCase {
  const char* name;
  std::size_t shortest;
  std::size_t grown;
  bool skip_nan;
};

class GrowingRanges : public testing::TestWithParam<GrowingCase> {};

TEST_P(GrowingRanges, EveryWindowEqualsTheFeatureSetBitForBit) {
  const GrowingCase c = GetParam();
  const std::vector<double> values =
      tricky_values(1400, static_cast<unsigned>(c.grown), c.shortest < 10 ? 3 : 30);
  std::vector<std::size_t> starts, ends;
  for (const std::size_t a : {std::size_t{0}, std::size_t{1}, std::size_t{250}, std::size_t{860},
                              1300 - c.shortest - c.grown}) {
    for (std::size_t k = 0; k < c.grown; ++k) {
      starts.push_back(a);
      ends.push_back(a + c.shortest + k);
    }
    for (std::size_t k = 1; k <= 9; ++k) {
      starts.push_back(a + k);
      ends.push_back(a + k + c.shortest + c.grown - 1);
    }
  }
  expect_ranges_equal_features(values, starts, ends, c.skip_nan);
}

INSTANTIATE_TEST_SUITE_P(
    FromOneFirstValue, GrowingRanges,
    testing::Values(GrowingCase{"from_one", 1, 50, true}, GrowingCase{"from_two", 2, 4, true},
                    GrowingCase{"odd_lanes", 3, 13, false}, GrowingCase{"long", 17, 70, true},
                    GrowingCase{"long_with_nan", 9, 100, false}),
    [](const testing::TestParamInfo<GrowingCase>& c) { return std::string(c.param.name); });

// Windows of the keys in (t - period, t] ending at each row of keys with gaps of 0 to steps - 1
// between them (ties included), in series of 300 values: their starts and ends move by varying
// steps, each series' first windows grow, and some hold one value. With long gaps (one step in
// `long_gap_one_in` longer than the period), the windows start afresh after each: windows of one
// value, then growing ones, between windows that slide by uneven steps.
struct GapCase {
  const char* name;
  std::size_t period;
  std::size_t steps;
  std::size_t long_gap_one_in;  // 0: none
  bool skip_nan;
};

class WindowsOverKeysWithGaps : public testing::TestWithParam<GapCase> {};

TEST_P(WindowsOverKeysWithGaps, EveryWindowEqualsTheFeatureSetBitForBit) {
  const GapCase c = GetParam();
  const std::vector<double> values = tricky_values(1400, static_cast<unsigned>(c.period), 30);
  std::mt19937_64 rng(c.period);
  std::vector<std::size_t> keys(values.size());
  std::vector<std::size_t> starts, ends;
  for (std::size_t a = 0; a < values.size(); a += 300) {
    const std::size_t m = std::min(values.size(), a + 300);
    for (std::size_t i = a; i < m; ++i) {
      const bool long_gap = c.long_gap_one_in != 0 && rng() % c.long_gap_one_in == 0;
      keys[i] = i == a ? 0 : keys[i - 1] + (long_gap ? c.period + 1 : rng() % c.steps);
    }
    std::size_t lo = a;
    for (std::size_t i = a; i < m; ++i) {
      while (keys[lo] + c.period <= keys[i]) ++lo;
      std::size_t hi = i + 1;
      while (hi < m && keys[hi] == keys[i]) ++hi;
      starts.push_back(lo);
      ends.push_back(hi);
    }
  }
  expect_ranges_equal_features(values, starts, ends, c.skip_nan);
}

INSTANTIATE_TEST_SUITE_P(
    EndingAtEachRow, WindowsOverKeysWithGaps,
    testing::Values(GapCase{"short", 4, 4, 0, true}, GapCase{"middle", 25, 4, 0, false},
                    GapCase{"long", 90, 4, 0, true},
                    GapCase{"longer_than_a_series", 2000, 4, 0, false},
                    // Half the keys tied: windows take in and drop several values a step.
                    GapCase{"bursts_and_long_gaps", 40, 2, 30, true},
                    GapCase{"about_sixty_values", 64, 3, 50, false},
                    GapCase{"long_with_long_gaps", 240, 3, 120, true}),
    [](const testing::TestParamInfo<GapCase>& c) { return std::string(c.param.name); });

// Windows whose starts and ends leap by several positions at once, computed eight side by side:
// windows of `length` values (one more every other window) whose start moves by `start_leap`
// every `start_every` windows and whose end moves by `end_leap` every `end_every` (where both
// move less often than every window, at different windows, so that the length sways), over
// values full of signed zeros and infinities. Short windows leaping by their length's quarter share no position across the
// eight lanes; long ones leaping by eight give the lanes' extremes pieces of eight and more
// between their starts and between their ends.
struct LeapCase {
  const char* name;
  std::size_t length;
  std::size_t start_leap, start_every;
  std::size_t end_leap, end_every;
  bool skip_nan;
};

class WindowsThatLeap : public testing::TestWithParam<LeapCase> {};

TEST_P(WindowsThatLeap, EveryWindowEqualsTheFeatureSetBitForBit) {
  const LeapCase c = GetParam();
  const std::vector<double> values = tricky_values(1400, static_cast<unsigned>(c.length), 4);
  std::vector<std::size_t> starts, ends;
  std::size_t start = 0;
  std::size_t end = c.length;
  for (std::size_t k = 0; end + c.end_leap + 1 <= values.size(); ++k) {
    starts.push_back(start);
    ends.push_back(end + k % 2);
    if (k % c.start_every == 0) start += c.start_leap;
    if ((k + 1) % c.end_every == 0) end += c.end_leap;
  }
  expect_ranges_equal_features(values, starts, ends, c.skip_nan);
}

INSTANTIATE_TEST_SUITE_P(
    UnevenSteps, WindowsThatLeap,
    testing::Values(LeapCase{"lanes_apart", 12, 3, 1, 3, 1, true},
                    LeapCase{"lanes_apart_with_nan", 14, 4, 1, 4, 1, false},
                    LeapCase{"long_pieces", 130, 8, 2, 8, 2, true},
                    LeapCase{"long_pieces_with_nan", 170, 8, 3, 8, 3, false}),
    [](const testing::TestParamInfo<LeapCase>& c) { return std::string(c.param.name); });

// The sorted window slid by uneven steps (as many values leaving as coming, more leaving, more
// coming, none leaving) equals the median of each range alone, bit for bit: values full of ties
// and zeros of both signs, ranges of lengths on both sides of where counting gives way to
// halving, and a range read afresh where a value read again differs from the one sorted.
struct SlideCase {
  const char* name;
  std::size_t least;  // the ranges' lengths stay within [least, most]
  std::size_t most;
  std::size_t most_leaving;  // values leaving and coming a step: 0 to these
  std::size_t most_coming;
};

class SlidingMedian : public testing::TestWithParam<SlideCase> {};

TEST_P(SlidingMedian, EqualsTheMedianOfEachRangeAlone) {
  const SlideCase c = GetParam();
  std::mt19937_64 rng(c.most);
  const double picks[] = {-0.0, 0.0, 1.5, -1.5, 2.0, INFINITY, -INFINITY};
  std::vector<double> values(4000);
  for (double& x : values) x = rng() % 3 == 0 ? picks[rng() % 7] : std::ldexp(rng() % 64, -4);
  const auto* bytes = reinterpret_cast<const unsigned char*>(values.data());
  const auto range = [&](std::size_t b, std::size_t e) {
    return features::common::SeriesView(values.data() + b, e - b);
  };
  columnar::SlidingWindow window;
  std::size_t b = 0;
  std::size_t e = c.least;
  ASSERT_EQ(bits(window.median_afresh(range(b, e), b, e)),
            bits(features::minimal::functional::median(range(b, e))));
  std::size_t steps = 0;
  bool written = false;
  while (e + c.most_coming < values.size()) {
    const std::size_t coming = rng() % (c.most_coming + 1);
    // As many leaving as keep the length within its bounds, and none past the old end.
    const std::size_t length = e + coming - b;
    const std::size_t lowest = length > c.most ? length - c.most : 0;
    const std::size_t highest = std::min(length - c.least, e - b);
    const std::size_t leaving =
        std::clamp<std::size_t>(rng() % (c.most_leaving + 1), lowest, highest);
    // Once, a value that leaves written after it was sorted (to one the window holds nowhere).
    if (steps++ >= 100 && leaving > 0 && !written) {
      values[b] = 1e300;
      written = true;
    }
    b += leaving;
    e += coming;
    ASSERT_EQ(bits(window.median_after_slide(range(b, e), bytes, b, e)),
              bits(features::minimal::functional::median(range(b, e))))
        << "range " << b << " to " << e;
  }
  EXPECT_TRUE(written);
}

INSTANTIATE_TEST_SUITE_P(
    UnevenSteps, SlidingMedian,
    testing::Values(SlideCase{"short", 2, 9, 3, 3}, SlideCase{"more_leaving", 20, 70, 4, 2},
                    SlideCase{"more_coming", 30, 80, 1, 3},
                    SlideCase{"across_the_count", 50, 80, 5, 5}, SlideCase{"growing", 2, 200, 0, 2},
                    SlideCase{"long", 150, 300, 6, 6}),
    [](const testing::TestParamInfo<SlideCase>& c) { return std::string(c.param.name); });

// Count windows computed from the group offsets alone, never stored: groups of every length
// around the window's (empty, shorter, equal, longer, more than one pass of the side-by-side
// computation), over values full of ties, signed zeros, infinities and overflowing squares,
// with a NaN in one group; windows cut at their group's end where min_length allows.
struct CountCase {
  const char* name;
  std::size_t size;
  std::size_t step;
  std::size_t min_length;
  bool skip_nan;
};

class CountWindowFeatures : public testing::TestWithParam<CountCase> {};

TEST_P(CountWindowFeatures, EveryWindowEqualsTheFeatureSetOnItsOwnValues) {
  const CountCase c = GetParam();
  std::mt19937_64 rng(c.size * 31 + c.step);
  const double picks[] = {-0.0, 0.0, 1.0, -1.0, 2.5, INFINITY, -INFINITY, 1e300, -3.0};
  std::vector<double> values;
  std::vector<std::size_t> groups{0};
  for (const std::size_t length : {0, 1, 9, 10, 11, 2, 700, 0, 37, 64, 3}) {
    for (std::size_t k = 0; k < length; ++k) {
      values.push_back(rng() % 3 == 0 ? picks[rng() % 9] : std::ldexp(rng() % 1000, -7));
    }
    groups.push_back(values.size());
  }
  values[groups[6] + 300] = kNaN;  // in the long group
  const columnar::HugeVector<std::int64_t> windows =
      columnar::count_window_offsets(groups, c.step, c.min_length);
  const auto count = static_cast<std::size_t>(windows.back());
  // The median too where it is taken over the values present; the columns in reverse where
  // windows are cut short.
  FeatureSelection chosen;
  for (std::size_t i = 0; i < columnar::kFeatureCount; ++i) {
    const std::size_t j = c.min_length < c.size ? columnar::kFeatureCount - 1 - i : i;
    const auto feature = static_cast<columnar::Feature>(j);
    if (c.skip_nan || feature != columnar::Feature::kMedian) chosen.add(feature);
  }
  std::vector<double> out(count * chosen.size());
  ASSERT_FALSE(columnar::extract_count_windows(values.data(), groups, windows, c.size, c.step,
                                               chosen, c.skip_nan, out.data()));
  std::vector<std::int64_t> first(count), last(count), first_row(count), last_row(count);
  columnar::count_window_rows(groups, windows, c.size, c.step, true, first.data(), last.data());
  columnar::count_window_rows(groups, windows, c.size, c.step, false, first_row.data(),
                              last_row.data());
  std::vector<double> kept;
  std::size_t w = 0;
  for (std::size_t g = 0; g + 1 < groups.size(); ++g) {
    ASSERT_EQ(static_cast<std::size_t>(windows[g]), w) << g;
    for (std::size_t s = groups[g]; s + c.min_length <= groups[g + 1]; s += c.step, ++w) {
      const std::size_t e = std::min(s + c.size, groups[g + 1]);
      ASSERT_EQ(first[w], static_cast<std::int64_t>(s - groups[g])) << w;
      ASSERT_EQ(last[w], static_cast<std::int64_t>(e - 1 - groups[g])) << w;
      ASSERT_EQ(first_row[w], static_cast<std::int64_t>(s)) << w;
      ASSERT_EQ(last_row[w], static_cast<std::int64_t>(e - 1)) << w;
      kept.clear();
      for (std::size_t k = s; k < e; ++k) {
        if (!c.skip_nan || !std::isnan(values[k])) kept.push_back(values[k]);
      }
      const features::common::SeriesView window(kept.data(), kept.size());
      for (std::size_t j = 0; j < chosen.size(); ++j) {
        const double got = out[j * count + w];
        const double expected = feature_alone(chosen[j], window);
        if (std::isnan(got) && std::isnan(expected)) continue;
        ASSERT_EQ(bits(got), bits(expected)) << "window " << w << " feature " << j;
      }
    }
  }
  EXPECT_EQ(w, count);
}

INSTANTIATE_TEST_SUITE_P(FromOffsets, CountWindowFeatures,
                         testing::Values(CountCase{"ten_by_one", 10, 1, 10, true},
                                         CountCase{"ten_by_one_cut_short", 10, 1, 2, false},
                                         CountCase{"two_by_one", 2, 1, 1, true},
                                         CountCase{"seventeen_by_three", 17, 3, 5, true},
                                         CountCase{"longer_than_most_groups", 80, 1, 80, false}),
                         [](const testing::TestParamInfo<CountCase>& c) {
                           return std::string(c.param.name);
                         });

TEST(CountWindowFeatures, NameTheFirstWindowWithoutAMedian) {
  // Windows of 4 every 2 over groups of 6 and 9 (two windows and three); a NaN at position 5 of
  // the second is in its windows from positions 2 and 4, the first of which is window 3.
  std::vector<double> values(6 + 9, 1.0);
  values[6 + 5] = kNaN;
  const std::vector<std::size_t> groups{0, 6, 15};
  const auto windows = columnar::count_window_offsets(groups, 2, 4);
  ASSERT_EQ(windows.back(), 5);
  std::vector<double> out(5);
  FeatureSelection median;
  median.add(columnar::Feature::kMedian);
  const auto failure = columnar::extract_count_windows(values.data(), groups, windows, 4, 2, median,
                                                       false, out.data());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->series, 3u);
  EXPECT_EQ(failure->problem, columnar::MedianProblem::kUnordered);
}

struct UnfitSize {
  const char* name;
  std::size_t count;
};

class HugeSizes : public testing::TestWithParam<UnfitSize> {};

TEST_P(HugeSizes, AreRefusedWithoutAnAllocation) {
  const std::size_t count = GetParam().count;
  EXPECT_THROW(columnar::HugeBlock<std::int64_t>{count}, runtime::AllocationRefused);
  columnar::HugePageAllocator<std::int64_t> allocator;
  EXPECT_THROW((void)allocator.allocate(count), runtime::AllocationRefused);
}

constexpr std::size_t kMaxSize = std::numeric_limits<std::size_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Overflowing, HugeSizes,
    testing::Values(UnfitSize{"bytes_one_past_size_t", kMaxSize / sizeof(std::int64_t) + 1},
                    UnfitSize{"bytes_wrapping_to_a_small_size", (kMaxSize >> 3) + 2},
                    UnfitSize{"the_largest_count", kMaxSize},
                    UnfitSize{"whole_huge_pages_past_size_t", kMaxSize / sizeof(std::int64_t)}),
    [](const testing::TestParamInfo<UnfitSize>& size) { return std::string(size.param.name); });

TEST(FallibleVector, RefusesWhatItsAllocatorCannotSize) {
  runtime::FallibleAllocator<std::int64_t> allocator;
  EXPECT_THROW((void)allocator.allocate(kMaxSize / 4), runtime::AllocationRefused);
  EXPECT_THROW(runtime::checked_bytes(kMaxSize / 2 + 1, 2), runtime::AllocationRefused);
  EXPECT_EQ(runtime::checked_bytes(kMaxSize / 2, 2), kMaxSize - 1);
}

TEST(DenseCodes, RankTheIdsAmongTheDistinctOnes) {
  std::mt19937_64 rng(5);
  const std::size_t rows = 300000;
  std::vector<std::int64_t> ids(rows);
  for (auto& id : ids) id = static_cast<std::int64_t>(rng() % 200000) * 5 - 1000;
  std::vector<std::uint32_t> codes(rows);
  const auto groups = columnar::dense_codes(column_of(ids, ElementType::kInt64), rows, codes.data());
  ASSERT_FALSE(groups);  // a span of about 10^6, wider than twice the rows
  for (auto& id : ids) id = (id + 1000) / 5;
  const auto dense = columnar::dense_codes(column_of(ids, ElementType::kInt64), rows, codes.data());
  ASSERT_TRUE(dense);
  std::vector<std::int64_t> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_EQ(*dense, sorted.size());
  for (std::size_t r = 0; r < rows; ++r) {
    ASSERT_EQ(sorted[codes[r]], ids[r]);
  }
}

// Runs of 1 to 4 rows alternate with runs of up to 200, so that blocks of rows hold no start of
// a run, one, or several.
TEST(IdRuns, FindsTheRunsOfSortedIdsAndRefusesFallingOnes) {
  std::vector<std::int64_t> ids;
  columnar::HugeVector<std::int64_t> want{0};
  columnar::HugeVector<std::int64_t> want_ids;
  for (std::int64_t id = -5; id < 30000; id += 3) {
    const std::int64_t step = (id + 5) / 3;
    const std::int64_t length = step % 2 == 0 ? step % 4 + 1 : 1 + step * 37 % 200;
    for (std::int64_t k = 0; k < length; ++k) ids.push_back(id);
    want.push_back(static_cast<std::int64_t>(ids.size()));
    want_ids.push_back(id);
  }
  const auto runs = columnar::id_runs(column_of(ids, ElementType::kInt64), ids.size());
  ASSERT_TRUE(runs);
  EXPECT_EQ(runs->offsets, want);
  EXPECT_EQ(runs->ids, want_ids);
  // The same ids as uint32 (the physical numbers of categoricals, read directly): the same runs.
  std::vector<std::uint32_t> numbers;
  for (const std::int64_t id : ids) numbers.push_back(static_cast<std::uint32_t>(id + 5));
  const auto number_runs =
      columnar::id_runs(column_of(numbers, ElementType::kUInt32), numbers.size());
  ASSERT_TRUE(number_runs);
  EXPECT_EQ(number_runs->offsets, want);
  for (std::size_t g = 0; g < want_ids.size(); ++g) {
    ASSERT_EQ(number_runs->ids[g], want_ids[g] + 5) << "run " << g;
  }
  ids[70000] = ids.back() + 1;  // then falls
  EXPECT_FALSE(columnar::id_runs(column_of(ids, ElementType::kInt64), ids.size()));
  numbers[70000] = 0;
  EXPECT_FALSE(columnar::id_runs(column_of(numbers, ElementType::kUInt32), numbers.size()));
}


// Integer ids in chunks, each in a vector of exactly its size (AddressSanitizer sees any read
// past one), get the codes, distinct ids and runs that the same ids in one int64 column get:
// chunks of one type (read directly) and of alternating types, chunk bounds inside runs, at the
// passes' own task bounds (2^16 rows) and one row off them, among empty and 1-row chunks; and a
// fall exactly at a chunk bound refuses the runs.
struct IdChunking {
  const char* name;
  std::vector<std::size_t> sizes;  // of kIdRows rows in all
  bool mixed_types;                // int64 and int16 chunks in turn, else all int32
};

constexpr std::size_t kIdRows = 140000;

class ChunkedIds : public testing::TestWithParam<IdChunking> {};

TEST_P(ChunkedIds, GetTheCodesAndRunsOfOneColumn) {
  const IdChunking& chunking = GetParam();
  std::mt19937_64 rng(21);
  std::vector<std::int64_t> sorted;
  for (std::int64_t id = -700; sorted.size() < kIdRows;
       id += 1 + static_cast<std::int64_t>(rng() % 3)) {
    const std::size_t length = 1 + rng() % 200;
    for (std::size_t k = 0; k < length && sorted.size() < kIdRows; ++k) sorted.push_back(id);
  }
  std::vector<std::int64_t> shuffled = sorted;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);

  // The chunks of `whole`, as vectors of their own type, and the columns over them.
  std::vector<std::vector<std::int64_t>> wide_parts;
  std::vector<std::vector<std::int32_t>> narrow_parts;
  std::vector<std::vector<std::int16_t>> short_parts;
  const auto chunks_of = [&](const std::vector<std::int64_t>& whole) {
    wide_parts.clear();
    narrow_parts.clear();
    short_parts.clear();
    wide_parts.reserve(chunking.sizes.size());
    narrow_parts.reserve(chunking.sizes.size());
    short_parts.reserve(chunking.sizes.size());
    std::vector<Column> columns;
    std::size_t at = 0;
    for (std::size_t k = 0; k < chunking.sizes.size(); ++k) {
      const auto begin = whole.begin() + static_cast<std::ptrdiff_t>(at);
      const auto end = begin + static_cast<std::ptrdiff_t>(chunking.sizes[k]);
      if (!chunking.mixed_types) {
        narrow_parts.emplace_back(begin, end);
        columns.push_back(column_of(narrow_parts.back(), ElementType::kInt32));
      } else if (k % 2 == 0) {
        wide_parts.emplace_back(begin, end);
        columns.push_back(column_of(wide_parts.back(), ElementType::kInt64));
      } else {
        short_parts.emplace_back(begin, end);
        columns.push_back(column_of(short_parts.back(), ElementType::kInt16));
      }
      at += chunking.sizes[k];
    }
    return columns;
  };
  std::vector<std::size_t> starts{0};
  for (const std::size_t size : chunking.sizes) starts.push_back(starts.back() + size);
  ASSERT_EQ(starts.back(), kIdRows);

  for (const auto* whole : {&sorted, &shuffled}) {
    const std::vector<Column> columns = chunks_of(*whole);
    const columnar::IntegerChunks chunks{columns, starts};
    std::vector<std::uint32_t> want_codes(kIdRows), codes(kIdRows);
    columnar::HugeVector<std::int64_t> want_uniques, uniques;
    const auto want = columnar::dense_codes(column_of(*whole, ElementType::kInt64), kIdRows,
                                            want_codes.data(), &want_uniques);
    const auto got = columnar::dense_codes(chunks, codes.data(), &uniques);
    ASSERT_TRUE(want && got);
    EXPECT_EQ(*got, *want);
    EXPECT_EQ(codes, want_codes);
    EXPECT_EQ(uniques, want_uniques);
    const auto want_runs = columnar::id_runs(column_of(*whole, ElementType::kInt64), kIdRows);
    const auto runs = columnar::id_runs(chunks);
    ASSERT_EQ(runs.has_value(), want_runs.has_value());
    ASSERT_EQ(runs.has_value(), whole == &sorted);
    if (runs) {
      EXPECT_EQ(runs->offsets, want_runs->offsets);
      EXPECT_EQ(runs->ids, want_runs->ids);
    }
  }
  // A fall at the first row of each non-empty chunk after the first: no runs.
  for (std::size_t k = 1; k < chunking.sizes.size(); ++k) {
    if (chunking.sizes[k] == 0 || starts[k] == 0) continue;
    std::vector<std::int64_t> falling = sorted;
    falling[starts[k]] = falling[starts[k] - 1] - 1;
    const std::vector<Column> columns = chunks_of(falling);
    EXPECT_FALSE(columnar::id_runs(columnar::IntegerChunks{columns, starts})) << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Chunkings, ChunkedIds,
    testing::Values(IdChunking{"OneChunk", {kIdRows}, false},
                    IdChunking{"AtTaskBounds", {65536, 65536, kIdRows - 131072}, false},
                    IdChunking{"OneRowOffTaskBounds", {65535, 2, kIdRows - 65537}, false},
                    IdChunking{"EmptyAndOneRowChunks", {0, 1, 0, 70000, 1, 0, 69998}, false},
                    IdChunking{"MixedTypes", {1, 83, 65500, 64, 1, kIdRows - 65649}, true}),
    [](const testing::TestParamInfo<IdChunking>& chunking) {
      return std::string(chunking.param.name);
    });

}  // namespace
