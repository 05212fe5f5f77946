// string_map_test.cpp: the flat string map, names held in place and the small record vector.
#include "runtime/string_map.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "runtime/name.hpp"
#include "runtime/small_vector.hpp"

namespace {

using runtime::Name;
using runtime::StringMap;

// Exercises the string map, the name type and the small vector through their public calls,
// comparing them with standard containers. Keys come from one generator: the number keeps them
// distinct, and the padding of 0 to 39 letters varies their length, so key 7 is "key-7" plus seven
// x's. Each map value is the number its key was made from, which lets a walk over the map check
// every pair without a second table.
std::string key(int i) { return "key-" + std::to_string(i) + std::string(i % 40, 'x'); }

// Works only while each value still generates its own key; an overwritten value fails the check
// here.
std::set<std::string> keys_of(const StringMap<int>& map) {
  std::set<std::string> keys;
  for (const auto& [name, value] : map) {
    EXPECT_TRUE(keys.insert(std::string(name.view())).second) << name << " visited twice";
    EXPECT_EQ(key(value), name.view());
  }
  return keys;
}

TEST(StringMap, FindsEveryKeyThroughGrowthAndErasure) {
  StringMap<int> map;
  std::set<std::string> expected;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(map.try_emplace(key(i), i).second);
    expected.insert(key(i));
  }
  EXPECT_FALSE(map.try_emplace(key(7), -1).second);
  EXPECT_EQ(map.find(key(7))->second, 7);
  // Removes 0, 3, ... 1998, which is 667 keys, so 1333 must remain.
  for (int i = 0; i < 2000; i += 3) {
    EXPECT_EQ(map.erase(key(i)), 1u);
    expected.erase(key(i));
  }
  EXPECT_EQ(map.erase(key(0)), 0u);
  EXPECT_EQ(map.size(), expected.size());
  EXPECT_EQ(keys_of(map), expected);
  for (int i = 0; i < 2000; ++i) {
    const auto found = map.find(key(i));
    EXPECT_EQ(found != map.end(), i % 3 != 0) << i;
  }
  StringMap<int> copy = map;
  EXPECT_EQ(copy, map);
  // Key 1 survived the erasure, so only its value changes, and equality must compare values as
  // well as keys.
  copy.insert_or_assign(key(1), 100);
  EXPECT_NE(copy, map);
}

TEST(StringMap, EachMapHasAnOrderOfItsOwn) {
  const std::vector<std::string> names = {"absolute_maximum",   "mean",      "median",  "variance",
                                          "standard_deviation", "length",    "maximum", "minimum",
                                          "root_mean_square",   "sum_values"};
  std::set<std::vector<std::string>> orders;
  // Capacity and insertion order are the same each round, so a differing order must come from the
  // map itself. Two distinct orders among twenty suffice.
  for (int m = 0; m < 20; ++m) {
    StringMap<double> map;
    map.reserve(names.size());
    for (const std::string& name : names) map.try_emplace(name, 1.0);
    std::vector<std::string> order;
    for (const auto& [name, value] : map) order.emplace_back(name.view());
    orders.insert(order);
  }
  EXPECT_GT(orders.size(), 1u);
}

TEST(Name, ShortAndLongTextsCopyAndMove) {
  // The lengths straddle the inline capacity, from empty to far beyond it.
  for (const std::string& text :
       {std::string(), std::string("standard_deviation"), std::string(Name::kInlineCapacity, 'a'),
        std::string(Name::kInlineCapacity + 1, 'b'), std::string(300, 'c')}) {
    Name name(text);
    EXPECT_EQ(name, text);
    Name copy = name;
    EXPECT_EQ(copy, text);
    EXPECT_NE(copy.data(), name.data());
    Name moved = std::move(name);
    EXPECT_EQ(moved, text);
    EXPECT_TRUE(name.empty());  // NOLINT(bugprone-use-after-move): moving leaves it empty
    copy = moved;
    EXPECT_EQ(copy, text);
  }
}

TEST(SmallVector, GrowsBeyondItsPlaceAndMovesEitherWay) {
  // Four elements fit in place; 5 and 100 do not.
  for (const std::size_t n : {0, 3, 4, 5, 100}) {
    runtime::SmallVector<Name, 4> names;
    for (std::size_t i = 0; i < n; ++i) names.emplace_back(key(static_cast<int>(i)));
    runtime::SmallVector<Name, 4> moved = std::move(names);
    EXPECT_TRUE(names.empty());  // NOLINT(bugprone-use-after-move)
    ASSERT_EQ(moved.size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(moved[i], key(static_cast<int>(i)));
  }
}

}  // namespace
