// category_codes_test.cpp: key_ranks against a std::map of the strings, keys_ascend, and the
// categories and codes of physical numbers against a reference over the same rows.
#include "columnar/category_codes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "columnar/key_ranks.hpp"

namespace {

using columnar::ByteStringChunk;
using columnar::Column;
using columnar::ElementType;
using Layout = ByteStringChunk::Layout;
using Strings = std::vector<std::optional<std::string>>;

// A chunk over buffers it owns, of int32 offsets or of views (out-of-line ones in one buffer),
// after `offset` filler elements that a reader ignoring the offset would take.
struct OwnedChunk {
  std::string data;
  std::vector<std::int32_t> offsets;
  std::vector<std::array<std::int32_t, 4>> views;
  std::vector<std::uint8_t> validity;
  const std::uint8_t* buffer = nullptr;
  std::int64_t buffer_size = 0;
  ByteStringChunk chunk;
};

void fill(OwnedChunk& owned, Layout layout, std::size_t offset, const Strings& strings) {
  Strings all(offset, std::string("~filler~"));
  all.insert(all.end(), strings.begin(), strings.end());
  owned.validity.assign((all.size() + 7) / 8, 0);
  owned.offsets.push_back(0);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string text = all[i].value_or("");
    if (all[i])
      owned.validity[i / 8] = static_cast<std::uint8_t>(owned.validity[i / 8] | 1u << i % 8);
    std::array<std::int32_t, 4> view{static_cast<std::int32_t>(text.size()), 0, 0, 0};
    if (text.size() <= 12) {
      std::memcpy(&view[1], text.data(), text.size());
    } else {
      std::memcpy(&view[1], text.data(), 4);
      view[3] = static_cast<std::int32_t>(owned.data.size());
    }
    if (layout == Layout::kOffsets32 || text.size() > 12) owned.data += text;
    owned.offsets.push_back(static_cast<std::int32_t>(owned.data.size()));
    owned.views.push_back(view);
  }
  ByteStringChunk& chunk = owned.chunk;
  chunk.layout = layout;
  chunk.length = strings.size();
  chunk.offset = offset;
  chunk.validity = owned.validity.data();
  if (layout == Layout::kOffsets32) {
    chunk.offsets = owned.offsets.data();
    chunk.data = reinterpret_cast<const std::uint8_t*>(owned.data.data());
    chunk.data_size = owned.data.size();
  } else {
    chunk.views = reinterpret_cast<const std::uint8_t*>(owned.views.data());
    owned.buffer = reinterpret_cast<const std::uint8_t*>(owned.data.data());
    owned.buffer_size = static_cast<std::int64_t>(owned.data.size());
    chunk.buffers = &owned.buffer;
    chunk.buffer_sizes = &owned.buffer_size;
    chunk.buffer_count = 1;
  }
}

// Strings of 0 to 30 bytes over a few letters (and a zero byte), so that many share long
// prefixes, are prefixes of one another or repeat.
Strings random_strings(std::size_t count, std::uint32_t seed) {
  std::mt19937 random(seed);
  const char letters[] = {'a', 'b', '\0', static_cast<char>(0xE9)};
  Strings out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text(random() % 31, 'a');
    for (char& c : text) c = letters[random() % 4];
    if (random() % 3 == 0) text = std::string(20, 'a') + std::to_string(random() % 1000);
    out.emplace_back(text);
  }
  return out;
}

// How the strings are arranged: ranks are found without a sort for strings in order already, and
// without a copy for distinct ones in order.
enum class Arrangement { kRandom, kSorted, kDistinctSorted, kSortedButTheLastTwo };

struct RankCase {
  const char* name;
  Layout layout;
  std::size_t count;  // from 512 keys a range is radix sorted first; from 2^15 the sort is
                      // parallel; from 2^16 ranks span blocks
  Arrangement arrangement;
};

class KeyRanksTable : public ::testing::TestWithParam<RankCase> {};

TEST_P(KeyRanksTable, MatchTheOrderOfAMap) {
  const RankCase& c = GetParam();
  // Two chunks, the second with an offset, so that elements are numbered through both.
  Strings strings = random_strings(c.count, 7);
  if (c.arrangement != Arrangement::kRandom) std::sort(strings.begin(), strings.end());
  if (c.arrangement == Arrangement::kSortedButTheLastTwo) {
    strings.back() = std::string("aa");  // below its neighbour, which is among the largest
  }
  if (c.arrangement == Arrangement::kDistinctSorted) {
    for (std::size_t k = 0; k < c.count; ++k) strings[k] = std::to_string(100000 + k) + *strings[k];
  }
  const std::size_t half = c.count / 2;
  std::vector<OwnedChunk> owned(2);
  fill(owned[0], c.layout, 0, Strings(strings.begin(), strings.begin() + half));
  fill(owned[1], c.layout, 3, Strings(strings.begin() + half, strings.end()));
  const std::vector<ByteStringChunk> chunks{owned[0].chunk, owned[1].chunk};
  std::vector<std::uint32_t> ranks(c.count, 0xDEAD);
  const std::optional<std::size_t> distinct = columnar::key_ranks(chunks, ranks.data());

  std::map<std::string, std::uint32_t> reference;  // std::string orders bytes as memcmp does
  for (const auto& s : strings) reference.emplace(*s, 0);
  std::uint32_t next = 0;
  for (auto& [key, rank] : reference) rank = next++;
  ASSERT_EQ(distinct, reference.size());
  for (std::size_t k = 0; k < c.count; ++k) {
    ASSERT_EQ(ranks[k], reference.at(*strings[k])) << "element " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, KeyRanksTable,
    ::testing::Values(RankCase{"offsets_few", Layout::kOffsets32, 40, Arrangement::kRandom},
                      RankCase{"views_few", Layout::kViews, 40, Arrangement::kRandom},
                      RankCase{"views_one_task", Layout::kViews, 3000, Arrangement::kRandom},
                      RankCase{"offsets_many", Layout::kOffsets32, 70000, Arrangement::kRandom},
                      RankCase{"views_many", Layout::kViews, 70000, Arrangement::kRandom},
                      RankCase{"views_sorted", Layout::kViews, 70000, Arrangement::kSorted},
                      RankCase{"offsets_distinct_sorted", Layout::kOffsets32, 70000,
                               Arrangement::kDistinctSorted},
                      RankCase{"offsets_sorted_but_last", Layout::kOffsets32, 70000,
                               Arrangement::kSortedButTheLastTwo}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(KeyRanks, ANullElementGivesNothing) {
  OwnedChunk owned;
  fill(owned, Layout::kViews, 1, Strings{"b", std::nullopt, "a"});
  std::vector<std::uint32_t> ranks(3);
  EXPECT_EQ(columnar::key_ranks(std::vector<ByteStringChunk>{owned.chunk}, ranks.data()),
            std::nullopt);
}

// Distinct strings in ascending order over two chunks (the second with an offset), enough that
// the check of their ranks spans several blocks on the pool; each change below breaks the order.
TEST(KeysAscend, OnlyDistinctStringsInAscendingOrder) {
  constexpr std::size_t kCount = 70000;
  Strings ascending;
  for (std::size_t k = 0; k < kCount; ++k) {
    std::string key(1, 'k');
    key += std::to_string(100000 + k);
    key.append(k % 7, 'x');
    ascending.emplace_back(key);
  }
  const auto ascend = [](const Strings& strings, Layout layout) {
    const std::size_t half = strings.size() / 2;
    std::vector<OwnedChunk> owned(2);
    fill(owned[0], layout, 0, Strings(strings.begin(), strings.begin() + half));
    fill(owned[1], layout, 3, Strings(strings.begin() + half, strings.end()));
    return columnar::keys_ascend(std::vector<ByteStringChunk>{owned[0].chunk, owned[1].chunk});
  };
  EXPECT_TRUE(ascend(ascending, Layout::kOffsets32));
  EXPECT_TRUE(ascend(ascending, Layout::kViews));
  EXPECT_TRUE(ascend(Strings{"a", "ab", "b"}, Layout::kViews));  // a prefix before its longer
  EXPECT_TRUE(ascend(Strings{}, Layout::kViews));
  Strings swapped = ascending;
  std::swap(swapped[kCount - 2], swapped[kCount - 1]);
  EXPECT_FALSE(ascend(swapped, Layout::kOffsets32));
  Strings repeated = ascending;
  repeated[40000] = repeated[39999];  // in order, but not distinct
  EXPECT_FALSE(ascend(repeated, Layout::kViews));
  Strings with_null = ascending;
  with_null[kCount - 1] = std::nullopt;
  EXPECT_FALSE(ascend(with_null, Layout::kOffsets32));
  EXPECT_FALSE(ascend(Strings{"ab", "a"}, Layout::kViews));
}

// ---------------------------------------------------------------------------------------------
// Physical numbers of categoricals.

template <class T>
Column column_of(const std::vector<T>& numbers, ElementType type) {
  return Column{reinterpret_cast<const unsigned char*>(numbers.data()),
                static_cast<std::ptrdiff_t>(sizeof(T)), type};
}

// The numbers present (ascending) of the rows not missing.
std::vector<std::uint64_t> present_numbers(const std::vector<std::uint64_t>& numbers,
                                           const std::vector<std::uint8_t>& missing) {
  std::set<std::uint64_t> present;
  for (std::size_t r = 0; r < numbers.size(); ++r) {
    if (missing.empty() || missing[r] == 0) present.insert(numbers[r]);
  }
  return {present.begin(), present.end()};
}

struct NumbersCase {
  const char* name;
  ElementType type;
  std::size_t rows;
  std::uint64_t span;  // numbers drawn from [0, span)
  bool with_missing;
  bool sorted;
};

class CategoryCodesTable : public ::testing::TestWithParam<NumbersCase> {};

// The places and rows of present_categories, then the codes of category_codes with ranks that
// reverse the numbers' order (as values unlike the physical order would), against the reference.
template <class T>
void check_case(const NumbersCase& c) {
  std::mt19937 random(11);
  std::vector<std::uint64_t> wide(c.rows);
  for (auto& n : wide) n = random() % c.span;
  if (c.sorted) std::sort(wide.begin(), wide.end());
  std::vector<std::uint8_t> missing;
  if (c.with_missing) {
    for (std::size_t r = 0; r < c.rows; ++r) missing.push_back(random() % 5 == 0 ? 1 : 0);
  }
  const std::vector<T> numbers(wide.begin(), wide.end());
  const Column column = column_of(numbers, c.type);
  const std::uint8_t* const mask = missing.empty() ? nullptr : missing.data();
  const auto found = columnar::present_categories(column, mask, c.rows);
  ASSERT_TRUE(found.has_value());

  const std::vector<std::uint64_t> present = present_numbers(wide, missing);
  ASSERT_EQ(found->places.size(), present.back() + 1);
  ASSERT_EQ(found->rows.size(), present.size());
  for (std::uint64_t n = 0; n < found->places.size(); ++n) {
    const auto at = std::lower_bound(present.begin(), present.end(), n);
    const bool there = at != present.end() && *at == n;
    ASSERT_EQ(found->places[n],
              there ? static_cast<std::uint32_t>(at - present.begin()) : columnar::kAbsentCategory);
  }
  for (std::size_t p = 0; p < present.size(); ++p) {
    const auto row = static_cast<std::size_t>(found->rows[p]);
    ASSERT_LT(row, c.rows);
    ASSERT_EQ(wide[row], present[p]);
    ASSERT_TRUE(missing.empty() || missing[row] == 0);
  }

  std::vector<std::uint32_t> ranks(present.size());
  for (std::size_t p = 0; p < present.size(); ++p) {
    ranks[p] = static_cast<std::uint32_t>(present.size() - 1 - p);
  }
  std::vector<std::uint32_t> codes(c.rows, 0xDEAD);
  const columnar::CategoryCodes got =
      columnar::category_codes(column, mask, c.rows, found->places.get(), found->places.size(),
                               ranks.data(), present.size(), present.size(), codes.data());
  ASSERT_EQ(got.changed_row, std::nullopt);
  const bool any_missing = std::count(missing.begin(), missing.end(), 1) > 0;
  EXPECT_EQ(got.has_null, any_missing);
  EXPECT_EQ(got.groups, present.size() + (any_missing ? 1 : 0));
  for (std::size_t r = 0; r < c.rows; ++r) {
    if (!missing.empty() && missing[r] != 0) {
      ASSERT_EQ(codes[r], present.size()) << "row " << r;
      continue;
    }
    const auto p = std::lower_bound(present.begin(), present.end(), wide[r]) - present.begin();
    ASSERT_EQ(codes[r], ranks[static_cast<std::size_t>(p)]) << "row " << r;
  }
}

TEST_P(CategoryCodesTable, MatchTheReference) {
  const NumbersCase& c = GetParam();
  switch (c.type) {
    case ElementType::kUInt8:
      return check_case<std::uint8_t>(c);
    case ElementType::kUInt16:
      return check_case<std::uint16_t>(c);
    case ElementType::kUInt32:
      return check_case<std::uint32_t>(c);
    default:
      return check_case<std::int64_t>(c);  // read through code_at
  }
}

// Rows over several chunks of 2^16, so that the passes run on the pool.
INSTANTIATE_TEST_SUITE_P(
    Types, CategoryCodesTable,
    ::testing::Values(NumbersCase{"uint8_few", ElementType::kUInt8, 50, 200, false, false},
                      NumbersCase{"uint16_missing", ElementType::kUInt16, 3000, 5000, true, false},
                      NumbersCase{"uint32_many", ElementType::kUInt32, 200000, 150000, true, false},
                      NumbersCase{"uint32_sorted", ElementType::kUInt32, 200000, 1000, false, true},
                      NumbersCase{"int64_generic", ElementType::kInt64, 140000, 9000, true, false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(PresentCategories, NothingWhereNoRowHasANumberOrTheNumbersSpanTooFar) {
  const std::vector<std::uint32_t> numbers{3, 1, 2, 1};
  const Column column = column_of(numbers, ElementType::kUInt32);
  const std::vector<std::uint8_t> all_missing(4, 1);
  EXPECT_FALSE(columnar::present_categories(column, all_missing.data(), 4).has_value());
  EXPECT_FALSE(columnar::present_categories(column, nullptr, 0).has_value());
  // The largest number 2 * rows + 1024 or more: too wide; one below: a table.
  const std::vector<std::uint32_t> far{0, 2 * 2 + 1024};
  EXPECT_FALSE(columnar::present_categories(column_of(far, ElementType::kUInt32), nullptr, 2));
  const std::vector<std::uint32_t> near{0, 2 * 2 + 1023};
  EXPECT_TRUE(columnar::present_categories(column_of(near, ElementType::kUInt32), nullptr, 2));
  // A missing row's number counts for nothing, however large.
  const std::vector<std::uint8_t> second_missing{0, 1};
  EXPECT_TRUE(
      columnar::present_categories(column_of(far, ElementType::kUInt32), second_missing.data(), 2));
  // Negative numbers are beyond any table.
  const std::vector<std::int64_t> negative{1, -1};
  EXPECT_FALSE(columnar::present_categories(column_of(negative, ElementType::kInt64), nullptr, 2));
}

// Numbers that are not those the places were found for: the first row naming no place present
// is reported, whether its number lies beyond the table or names an absent place there.
TEST(CategoryCodes, NumbersThatNameNoPlaceAreReportedNotRead) {
  const std::vector<std::uint32_t> numbers{4, 0, 4, 0};
  const auto found =
      columnar::present_categories(column_of(numbers, ElementType::kUInt32), nullptr, 4);
  ASSERT_TRUE(found.has_value());
  const std::vector<std::uint32_t> ranks{1, 0};
  std::vector<std::uint32_t> codes(5);
  const auto code = [&](const std::vector<std::uint32_t>& rows) {
    return columnar::category_codes(column_of(rows, ElementType::kUInt32), nullptr, rows.size(),
                                    found->places.get(), found->places.size(), ranks.data(), 2, 2,
                                    codes.data());
  };
  const columnar::CategoryCodes fine = code({0, 4, 4});
  EXPECT_EQ(fine.changed_row, std::nullopt);
  EXPECT_EQ(std::vector<std::uint32_t>(codes.begin(), codes.begin() + 3),
            (std::vector<std::uint32_t>{1, 0, 0}));
  EXPECT_EQ(code({0, 4, 2, 0, 3}).changed_row, 2u);  // 2: absent inside the table
  EXPECT_EQ(code({4, 5, 0}).changed_row, 1u);        // 5: beyond it
  // A place at or past `present` (places that are not these rows') is refused too.
  std::vector<std::uint32_t> places(found->places.get(), found->places.get() + 5);
  places[4] = 2;
  EXPECT_EQ(columnar::category_codes(column_of(numbers, ElementType::kUInt32), nullptr, 4,
                                     places.data(), places.size(), ranks.data(), 2, 2, codes.data())
                .changed_row,
            0u);
}

}  // namespace
