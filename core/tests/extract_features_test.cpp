// extract_features_test.cpp: the batch driver against a plain sequential computation.
#include "extractor/extract_features.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "features/minimal/oop/minimal_feature_set.hpp"
#include "runtime/internal_failure.hpp"

namespace {

using extractor::FeatureMap;
using extractor::ItemFeatures;
using extractor::SeriesMap;
using extractor::SeriesView;

// What the driver must produce for one series, computed on this thread.
FeatureMap expected_features(SeriesView series) {
  FeatureMap map;
  for (auto& record : features::minimal::oop::MinimalFeatureSet{}.apply(series)) {
    // The map is filled one name at a time through operator[], yet it must compare equal to
    // whatever form the driver returns, because equality of feature maps goes by their entries and
    // not by how they were built.
    map[record.name] = record.value;
  }
  return map;
}

// Equal sizes plus finding each input name rule out both missing and extra series. The ASSERT
// checks leave only this helper, so a caller's loop goes on to its next item.
void expect_same_item(const ItemFeatures& got, const SeriesMap& input) {
  ASSERT_EQ(got.size(), input.size());
  for (const auto& [name, series] : input) {
    const auto found = got.find(name);
    ASSERT_NE(found, got.end()) << name;
    EXPECT_EQ(found->second, expected_features(series)) << name;
  }
}

// The numbers belong to storage, and items holds only views into them, so a Batch has to outlive
// both the extraction and the comparison that recomputes the expected values.
struct Batch {
  std::vector<std::vector<double>> storage;
  std::vector<SeriesMap> items;

  SeriesView add_series(std::size_t length) {
    std::vector<double>& values = storage.emplace_back();
    for (std::size_t i = 0; i < length; ++i)
      values.push_back(static_cast<double>(i % 97) * 0.5 + 1.0);
    // The view is taken after the loop because push_back may move the numbers while the vector
    // grows.
    return SeriesView{values.data(), values.size()};
  }
};

TEST(ExtractFeatures, EmptyBatchAndEmptyItems) {
  EXPECT_TRUE(extractor::extract_features({}).empty());
  // Three items without series must still give three results, each an empty map.
  const std::vector<SeriesMap> items(3);
  const std::vector<ItemFeatures> result = extractor::extract_features(items);
  ASSERT_EQ(result.size(), 3u);
  for (const auto& item : result) EXPECT_TRUE(item.empty());
}

TEST(ExtractFeatures, MixedSizesComeBackInOrderWithExactlyTheirNames) {
  Batch batch;
  batch.storage.reserve(10000);  // views must stay valid while the batch grows
  batch.items.resize(401);
  // Item 0 gets 3000 short series of 1 to 13 elements, while items 1 to 400 get one series of i
  // elements and each seventh a second one: 3000 + 400 + 57 = 3457 series, within the reserved
  // 10000.
  for (int s = 0; s < 3000; ++s) {
    batch.items[0].emplace("wide" + std::to_string(s),
                           batch.add_series(static_cast<std::size_t>(s % 13 + 1)));
  }
  for (std::size_t i = 1; i < batch.items.size(); ++i) {
    // The item's index is part of the name, so a result that lands in another item's place fails
    // the lookup.
    batch.items[i].emplace("only" + std::to_string(i), batch.add_series(i));
    if (i % 7 == 0) batch.items[i].emplace("second", batch.add_series(3));
  }
  const std::vector<ItemFeatures> result = extractor::extract_features(batch.items);
  ASSERT_EQ(result.size(), batch.items.size());
  for (std::size_t i = 0; i < result.size(); ++i) expect_same_item(result[i], batch.items[i]);
}

TEST(ExtractFeatures, IdenticalItemsGiveEqualMaps) {
  Batch batch;
  batch.storage.reserve(8);
  SeriesMap item;
  item.emplace("a", batch.add_series(5));
  item.emplace("b", batch.add_series(9));
  batch.items = {item, item};
  const std::vector<ItemFeatures> result = extractor::extract_features(batch.items);
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0], result[1]);
}

TEST(ExtractFeatures, OneItemWithOneSeriesRunsOnTheCallingThread) {
  Batch batch;
  batch.storage.reserve(1);
  batch.items.resize(1);
  batch.items[0].emplace("solo", batch.add_series(1000));
  const std::vector<ItemFeatures> result = extractor::extract_features(batch.items);
  ASSERT_EQ(result.size(), 1u);
  expect_same_item(result[0], batch.items[0]);
}

}  // namespace

namespace {

// Only an InternalFailure is turned into text; another exception leaves this function and fails
// the test. A call that returns normally gives "no failure".
std::string failure_of(std::span<const SeriesMap> batch) {
  try {
    extractor::extract_features(batch);
  } catch (const runtime::InternalFailure& failure) {
    return failure.message();
  }
  return "no failure";
}

TEST(ExtractFeatures, TheFirstFailingItemDecidesAndThePoolStaysUsable) {
  Batch batch;
  batch.storage.reserve(64);
  const std::vector<double> with_nan{1.0, std::nan(""), 3.0};
  const SeriesView nan_series{with_nan.data(), with_nan.size()};
  const SeriesView empty_series{};
  const std::string nan_message = failure_of(std::vector<SeriesMap>{SeriesMap{{"x", nan_series}}});
  const std::string empty_message =
      failure_of(std::vector<SeriesMap>{SeriesMap{{"x", empty_series}}});
  // The later checks tell failing items apart by message alone, so the two must differ. This also
  // stops the test if neither series fails, since both would then read "no failure".
  ASSERT_NE(nan_message, empty_message);

  std::vector<SeriesMap> items(40);
  for (std::size_t i = 0; i < items.size(); ++i) items[i].emplace("ok", batch.add_series(10 + i));
  // The bad series sit in items 7, 12 and 30. Item 7 is the only one with the empty series, so its
  // message shows that the lowest index won, whatever order the items were worked on.
  items[30].emplace("bad", nan_series);
  items[7].emplace("bad", empty_series);
  items[12].emplace("bad", nan_series);
  EXPECT_EQ(failure_of(items), empty_message);
  items[7].erase("bad");
  EXPECT_EQ(failure_of(items), nan_message);

  // With the last bad series gone, the same items must succeed after two failed calls.
  items[12].erase("bad");
  items[30].erase("bad");
  const std::vector<ItemFeatures> result = extractor::extract_features(items);
  ASSERT_EQ(result.size(), items.size());
  for (std::size_t i = 0; i < result.size(); ++i) expect_same_item(result[i], items[i]);
}

}  // namespace

namespace {

TEST(ExtractFeatures, AnInterruptedCallThrowsInterruptedAndThePoolStaysUsable) {
  // Long enough that the waiting caller is asked (every ~20 ms) before the work is done.
  const std::vector<double> values(400000, 1.5);
  const SeriesView long_series{values.data(), values.size()};
  // All 4000 views share one vector, which makes 1.6 billion elements of work from 400000 stored
  // numbers.
  std::vector<SeriesMap> items(2000, SeriesMap{{"a", long_series}, {"b", long_series}});
  int asked = 0;
  bool interrupted = false;
  try {
    // The first answer is false and must let the work go on; the second is true and must end it. A
    // final count of 2 shows that nothing asks again after that.
    extractor::extract_features(items, [&] { return ++asked == 2; });
  } catch (const extractor::Interrupted&) {
    interrupted = true;
  }
  EXPECT_TRUE(interrupted);
  EXPECT_EQ(asked, 2);

  items.resize(3);
  const std::vector<ItemFeatures> result = extractor::extract_features(items);
  ASSERT_EQ(result.size(), 3u);
  for (std::size_t i = 0; i < result.size(); ++i) expect_same_item(result[i], items[i]);
}

}  // namespace
