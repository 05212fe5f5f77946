// feature_map_test.cpp: a series' feature map built from records of every shape.
#include "extractor/feature_map.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "features/minimal/functional/minimal_features.hpp"

namespace {

using extractor::FeatureMap;
using features::common::FeatureFunctionReturn;
using features::common::FeatureRecords;
using features::minimal::functional::kMinimalFeatureNames;

using Pairs = std::vector<std::pair<std::string, double>>;

FeatureRecords records_of(const Pairs& pairs) {
  FeatureRecords records;
  for (const auto& [name, value] : pairs) {
    records.emplace_back(FeatureFunctionReturn{runtime::Name(name), value});
  }
  return records;
}

Pairs set_records() {
  Pairs pairs;
  for (std::size_t i = 0; i < std::size(kMinimalFeatureNames); ++i)
    pairs.emplace_back(std::string(kMinimalFeatureNames[i]), 0.5 * static_cast<double>(i) - 1.0);
  return pairs;
}

struct MapCase {
  std::string label;
  Pairs records;
  Pairs expected;  // one entry per distinct name, with the last value given for it
};

std::vector<MapCase> map_cases() {
  const Pairs set = set_records();
  Pairs reversed(set.rbegin(), set.rend());
  Pairs repeated = set;
  repeated.back() = {"mean", 99.0};  // ten records, but "mean" twice and no "sum_values"
  Pairs repeated_expected(set.begin(), set.end() - 1);
  repeated_expected[1].second = 99.0;
  Pairs eleven = set;
  eleven.emplace_back("extra", 7.0);
  return {
      {"the set's ten in its order", set, set},
      {"the ten in another order", reversed, reversed},
      {"a repeated name", repeated, repeated_expected},
      {"eleven records", eleven, eleven},
      {"no records", {}, {}},
      {"one record", {{"length", 3.0}}, {{"length", 3.0}}},
  };
}

TEST(FeatureMap, HoldsOneEntryPerNameWithTheLastValue) {
  for (const MapCase& c : map_cases()) {
    SCOPED_TRACE(c.label);
    FeatureRecords records = records_of(c.records);
    const FeatureMap map = FeatureMap::from_records(records);
    EXPECT_EQ(map.size(), c.expected.size());
    EXPECT_EQ(map.empty(), c.expected.empty());
    for (const auto& [name, value] : c.expected) {
      const auto found = map.find(name);
      ASSERT_NE(found, map.end()) << name;
      EXPECT_EQ(found->first, name);
      EXPECT_EQ(found->second, value) << name;
    }
    EXPECT_EQ(map.find("no such feature"), map.end());
    std::multiset<std::string> seen;
    for (const auto& [name, value] : map) seen.emplace(name);
    std::multiset<std::string> wanted;
    for (const auto& [name, value] : c.expected) wanted.emplace(name);
    EXPECT_EQ(seen, wanted);
  }
}

TEST(FeatureMap, EqualsTheSameEntriesHeldEitherWay) {
  FeatureRecords records = records_of(set_records());
  const FeatureMap compact = FeatureMap::from_records(records);
  FeatureMap keyed;
  for (const auto& [name, value] : set_records()) keyed[name] = value;
  EXPECT_EQ(compact, keyed);
  FeatureMap changed = compact;
  changed["mean"] = 1234.0;  // turns a compact map into a keyed one
  EXPECT_NE(changed, compact);
  EXPECT_EQ(changed.size(), compact.size());
  EXPECT_EQ(changed.find("mean")->second, 1234.0);
  EXPECT_EQ(changed.find("median")->second, compact.find("median")->second);
}

// Like every map of the module, the maps of identical records do not all list their names in the
// same order, so that nothing comes to depend on one.
TEST(FeatureMap, OrderDiffersBetweenMaps) {
  std::set<std::string> first_names;
  for (int i = 0; i < 64; ++i) {
    FeatureRecords records = records_of(set_records());
    const FeatureMap map = FeatureMap::from_records(records);
    first_names.emplace(map.begin()->first);
  }
  EXPECT_GT(first_names.size(), 1u);
}

}  // namespace
