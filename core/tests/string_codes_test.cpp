// string_codes_test.cpp: codes of byte-string and dictionary-encoded ids in every Arrow layout,
// against a naive reference (a std::map of the keys), on buffers of exactly the size the layout
// needs, so that AddressSanitizer catches a read past a buffer's last byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "columnar/byte_string_rows.hpp"
#include "columnar/string_codes.hpp"
#include "extractor/interrupted.hpp"

namespace {

using columnar::ByteStringChunk;
using columnar::DictionaryChunk;
using columnar::ElementType;
using columnar::IntegerDictionary;
using columnar::StringCodes;
using Layout = ByteStringChunk::Layout;
using Rows = std::vector<std::optional<std::string>>;

// A heap block of exactly `bytes` bytes (an empty one for 0), owned by the test's chunks.
class Blocks {
 public:
  std::uint8_t* make(std::size_t bytes) {
    blocks_.push_back(std::make_unique<std::uint8_t[]>(bytes));
    return blocks_.back().get();
  }
  template <class T>
  T* make_of(std::size_t count) {
    return reinterpret_cast<T*>(make(count * sizeof(T)));
  }

 private:
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
};

// What a chunk is made of: its rows, the layout, how many rows of filler precede them (Arrow's
// offset), and whether it has a validity bitmap (it must, when a row is null).
struct ChunkPlan {
  Layout layout;
  std::size_t offset;
  bool bitmap;
  Rows rows;
};

std::uint8_t* bitmap_of(Blocks& blocks, const std::vector<bool>& valid) {
  std::uint8_t* const bits = blocks.make((valid.size() + 7) / 8);
  for (std::size_t i = 0; i < valid.size(); ++i) {
    if (valid[i]) bits[i / 8] = static_cast<std::uint8_t>(bits[i / 8] | (1u << (i % 8)));
  }
  return bits;
}

// A fixed-width chunk of `plan`, whose rows (and filler rows) are all as wide as its first
// non-null row; a null row's bytes are zeros. The data block ends at the last row's last byte.
ByteStringChunk make_fixed_chunk(Blocks& blocks, const ChunkPlan& plan) {
  std::size_t width = 1;
  for (const auto& row : plan.rows) {
    if (row) {
      width = row->size();
      break;
    }
  }
  ByteStringChunk chunk;
  chunk.layout = Layout::kFixedWidth;
  chunk.length = plan.rows.size();
  chunk.offset = plan.offset;
  chunk.width = width;
  std::string bytes(plan.offset * width, 'f');
  std::vector<bool> valid(plan.offset, true);
  for (const auto& row : plan.rows) {
    bytes += row.value_or(std::string(width, '\0'));
    valid.push_back(row.has_value());
  }
  if (plan.bitmap) chunk.validity = bitmap_of(blocks, valid);
  std::uint8_t* const data = blocks.make(bytes.size());
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  chunk.data = data;
  chunk.data_size = bytes.size();
  return chunk;
}

// The chunk of `plan`: filler rows (non-null, so that a slice that ignored its offset would show
// them), then the rows; out-of-line views alternate between two variadic buffers.
ByteStringChunk make_chunk(Blocks& blocks, const ChunkPlan& plan) {
  if (plan.layout == Layout::kFixedWidth) return make_fixed_chunk(blocks, plan);
  Rows all(plan.offset, std::string("filler"));
  all.insert(all.end(), plan.rows.begin(), plan.rows.end());
  ByteStringChunk chunk;
  chunk.layout = plan.layout;
  chunk.length = plan.rows.size();
  chunk.offset = plan.offset;
  if (plan.bitmap) {
    std::vector<bool> valid;
    for (const auto& row : all) valid.push_back(row.has_value());
    chunk.validity = bitmap_of(blocks, valid);
  }
  if (plan.layout != Layout::kViews) {
    std::string bytes;
    for (const auto& row : all) bytes += row.value_or("");
    std::uint8_t* const data = blocks.make(bytes.size());
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    chunk.data = data;
    chunk.data_size = bytes.size();
    std::int64_t at = 0;
    const bool wide = plan.layout == Layout::kOffsets64;
    std::uint8_t* const offsets = blocks.make((all.size() + 1) * (wide ? 8 : 4));
    for (std::size_t i = 0; i <= all.size(); ++i) {
      const auto o32 = static_cast<std::int32_t>(at);
      std::memcpy(offsets + i * (wide ? 8 : 4), wide ? static_cast<const void*>(&at) : &o32,
                  wide ? 8 : 4);
      if (i < all.size()) at += static_cast<std::int64_t>(all[i].value_or("").size());
    }
    chunk.offsets = offsets;
    return chunk;
  }
  std::string out_of_line[2];
  std::vector<std::array<std::int32_t, 4>> views;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string row = all[i].value_or("");
    std::array<std::int32_t, 4> view{static_cast<std::int32_t>(row.size()), 0, 0, 0};
    if (row.size() <= 12) {
      std::memcpy(&view[1], row.data(), row.size());
    } else {
      const std::size_t b = i % 2;
      std::memcpy(&view[1], row.data(), 4);
      view[2] = static_cast<std::int32_t>(b);
      view[3] = static_cast<std::int32_t>(out_of_line[b].size());
      out_of_line[b] += row;
    }
    views.push_back(view);
  }
  std::uint8_t* const view_bytes = blocks.make(views.size() * 16);
  if (!views.empty()) std::memcpy(view_bytes, views.data(), views.size() * 16);
  chunk.views = view_bytes;
  auto** const buffers = blocks.make_of<const std::uint8_t*>(2);
  auto* const sizes = blocks.make_of<std::int64_t>(2);
  for (std::size_t b = 0; b < 2; ++b) {
    std::uint8_t* const buffer = blocks.make(out_of_line[b].size());
    if (!out_of_line[b].empty()) {
      std::memcpy(buffer, out_of_line[b].data(), out_of_line[b].size());
    }
    buffers[b] = buffer;
    sizes[b] = static_cast<std::int64_t>(out_of_line[b].size());
  }
  chunk.buffers = buffers;
  chunk.buffer_sizes = sizes;
  chunk.buffer_count = 2;
  return chunk;
}

// The reference: the distinct keys in a std::map (std::string orders bytes as unsigned, as
// memcmp does), each row's code its key's place there, nulls after them.
template <class Key>
void expect_codes(const std::vector<std::optional<Key>>& rows, const StringCodes& got,
                  const std::vector<std::uint32_t>& codes) {
  std::map<Key, std::uint32_t> keys;
  bool any_null = false;
  for (const auto& row : rows) {
    if (row) keys.emplace(*row, 0);
    any_null |= !row.has_value();
  }
  std::uint32_t next = 0;
  for (auto& [key, code] : keys) code = next++;
  ASSERT_EQ(got.has_null, any_null);
  ASSERT_EQ(got.groups, keys.size() + (any_null ? 1 : 0));
  ASSERT_EQ(codes.size(), rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    ASSERT_EQ(codes[r], rows[r] ? keys.at(*rows[r]) : keys.size()) << "row " << r;
  }
  std::size_t c = 0;
  if constexpr (std::is_same_v<Key, std::string>) {
    ASSERT_EQ(got.key_offsets.size(), keys.size() + 1);
    EXPECT_EQ(static_cast<std::size_t>(got.key_offsets.back()), got.key_bytes.size());
    for (const auto& [key, code] : keys) {
      const auto from = static_cast<std::size_t>(got.key_offsets[c]);
      const auto to = static_cast<std::size_t>(got.key_offsets[c + 1]);
      ASSERT_LE(from, to);
      EXPECT_EQ(std::string(got.key_bytes.begin() + static_cast<std::ptrdiff_t>(from),
                            got.key_bytes.begin() + static_cast<std::ptrdiff_t>(to)),
                key)
          << "key " << c;
      ++c;
    }
  } else {
    ASSERT_EQ(got.key_integers.size(), keys.size());
    for (const auto& [key, code] : keys) {
      EXPECT_EQ(static_cast<Key>(got.key_integers[c]), key) << "key " << c;
      ++c;
    }
  }
}

// Rows of `distinct` keys of 6 to 24 bytes (some sharing their first 12 bytes, some with bytes
// above 0x7F), every `null_every`-th row null (0: none).
Rows drawn_rows(std::size_t count, std::size_t distinct, std::size_t null_every, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> keys;
  for (std::size_t k = 0; k < distinct; ++k) {
    std::string key = k % 3 == 0 ? "shared-head-" : "";
    const std::size_t size = 6 + rng() % 19;
    while (key.size() < size) {
      key.push_back(static_cast<char>(rng() % 4 == 0 ? 0xE9 : 'a' + rng() % 26));
    }
    keys.push_back(key);
  }
  Rows rows;
  for (std::size_t r = 0; r < count; ++r) {
    if (null_every != 0 && r % null_every == 0) {
      rows.emplace_back();
    } else {
      rows.emplace_back(keys[rng() % distinct]);
    }
  }
  return rows;
}

// `rows` with every other row one key, which therefore fills a partition of its own and more
// than one task builds that partition's table.
Rows with_hot_key(Rows rows) {
  for (std::size_t r = 0; r < rows.size(); r += 2) rows[r] = std::string("hot key");
  return rows;
}

// `count` rows of `distinct` keys in sorted order (runs of one key, as in a frame sorted by id,
// crossing the pieces the passes split rows into), every `null_every`-th row null (0: none).
Rows sorted_runs(std::size_t count, std::size_t distinct, std::size_t null_every, unsigned seed) {
  Rows rows = drawn_rows(count, distinct, 0, seed);
  std::sort(rows.begin(), rows.end());
  for (std::size_t r = 0; null_every != 0 && r < rows.size(); r += null_every) rows[r].reset();
  return rows;
}

// Runs of equal keys broken by nulls, of empty keys, and one after another.
const Rows kRunRows = {std::string(""), std::string(""), std::nullopt, std::string(""),
                       std::string("a"), std::string("a"), std::nullopt, std::nullopt,
                       std::string("a"), std::string("b"), std::string("b"),
                       std::string("abcdefghijklm"), std::string("abcdefghijklm"),
                       std::string("abcdefghijklmn"), std::string("a")};

// A case's chunks are made by its function when its test runs: gtest builds the table of cases
// in every process of the suite (one per test under CTest), and drawn cases of hundreds of
// thousands of rows, made there, would cost each process seconds under the sanitizers.
struct StringCase {
  const char* name;
  std::vector<ChunkPlan> (*chunks)();
};

// Keys that memcmp orders only after the shorter-first rule, empty ones, a zero byte, bytes
// above 0x7F, and strings on either side of the 12 bytes a view holds inline.
const Rows kEdgeRows = {std::string("ab"), std::string("a"), std::string(""),
                        std::string("ab\0", 3), std::nullopt, std::string("\xff"),
                        std::string("abcdefghijkl"), std::string("abcdefghijklm"),
                        std::string("abcdefghijklm"), std::string(""), std::string("b"),
                        std::string("abcdefghijkl"), std::nullopt, std::string("\x80z"),
                        std::string("a")};

// `count` rows of 4 bytes each (zero bytes among them; about 6,400 distinct first halves, so
// that keys repeat and differ only late), a null now and then.
Rows fixed_rows(std::size_t count) {
  std::mt19937_64 rng(12);
  Rows rows;
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 53 == 7) {
      rows.push_back(std::nullopt);
      continue;
    }
    std::string row(4, '\0');
    row[0] = static_cast<char>(rng() % 80);
    row[1] = static_cast<char>(rng() % 80);
    row[2] = static_cast<char>(rng() % 3 == 0 ? 0 : rng() % 256);
    row[3] = static_cast<char>(rng() % 2);
    rows.push_back(row);
  }
  return rows;
}

// Keys on either side of the 24 bytes the last pass holds of a key in its own record: 24 and 25
// bytes sharing their first 24, longer ones that differ only after them, or in their size.
const std::string kHead24 = "abcdefghijklmnopqrstuvwx";
const Rows kLongRows = {kHead24 + "yz0123456789", kHead24, kHead24 + "y", kHead24 + "yz0123456788",
                        std::string("abc"), kHead24 + "y", kHead24 + "yz012345678",
                        kHead24 + "yz0123456789", kHead24, std::nullopt,
                        kHead24.substr(0, 23), kHead24 + "yz0123456788"};

Rows first_rows(std::size_t count) {
  return Rows(kEdgeRows.begin(), kEdgeRows.begin() + static_cast<std::ptrdiff_t>(count));
}

using Plans = std::vector<ChunkPlan>;

const StringCase kStringCases[] = {
    {"offsets32", [] { return Plans{{Layout::kOffsets32, 0, true, kEdgeRows}}; }},
    {"offsets64", [] { return Plans{{Layout::kOffsets64, 0, true, kEdgeRows}}; }},
    {"views", [] { return Plans{{Layout::kViews, 0, true, kEdgeRows}}; }},
    {"keys_on_either_side_of_24_bytes",
     [] {
       return Plans{{Layout::kViews, 1, true, kLongRows}, {Layout::kOffsets64, 0, true, kLongRows}};
     }},
    {"no_bitmap",
     [] { return Plans{{Layout::kViews, 0, false, {std::string("x"), std::string("")}}}; }},
    {"slice_at_byte_edges",
     [] {
       return Plans{{Layout::kOffsets32, 5, true, first_rows(11)},
                    {Layout::kOffsets64, 8, true, first_rows(8)},
                    {Layout::kViews, 7, true, first_rows(9)},
                    {Layout::kOffsets32, 1, true, first_rows(15)}};
     }},
    {"all_null", [] { return Plans{{Layout::kOffsets32, 3, true, Rows(9)}}; }},
    {"empty_chunks",
     [] {
       return Plans{{Layout::kOffsets32, 0, true, {}},
                    {Layout::kViews, 2, true, {std::string("only")}},
                    {Layout::kOffsets64, 0, false, {}}};
     }},
    {"no_rows", [] { return Plans{}; }},
    {"fixed_width_slices_and_runs",
     [] {
       using std::string;
       const Rows rows = {string("abc"),       std::nullopt,  string("ab\0", 3),
                          string("\0\0\0", 3), string("abc"), string("\xff\0\0", 3),
                          std::nullopt,        string("aac"), string("aac"),
                          string("aac")};
       return Plans{{Layout::kFixedWidth, 5, true, rows},
                    {Layout::kFixedWidth, 0, false, {string("abd")}},
                    {Layout::kFixedWidth, 3, true, {}},
                    {Layout::kFixedWidth, 1, true, rows}};
     }},
    {"fixed_width_drawn",
     [] { return Plans{{Layout::kFixedWidth, 2, true, fixed_rows(70000)}}; }},
    {"drawn_chunks_of_each_layout",
     [] {
       return Plans{{Layout::kViews, 3, true, drawn_rows(70000, 50000, 97, 1)},
                    {Layout::kOffsets32, 0, false, drawn_rows(90000, 50000, 0, 2)},
                    {Layout::kOffsets64, 6, true, drawn_rows(1000, 300, 5, 3)}};
     }},
    {"few_keys_many_rows",
     [] { return Plans{{Layout::kOffsets32, 0, false, drawn_rows(200000, 3, 0, 4)}}; }},
    {"runs_broken_by_nulls_of_empty_keys_and_across_pieces",
     [] {
       return Plans{{Layout::kOffsets32, 2, true, kRunRows},
                    {Layout::kViews, 0, true, kRunRows},
                    {Layout::kViews, 1, true, sorted_runs(70000, 500, 1001, 10)},
                    {Layout::kOffsets64, 0, false, sorted_runs(3000, 1000, 0, 11)}};
     }},
    {"sorted_without_nulls_across_pieces_and_chunks",
     [] {
       const Rows rows = sorted_runs(150000, 2000, 0, 13);
       const auto split = rows.begin() + 70000;  // inside a run of one key
       return Plans{{Layout::kViews, 2, false, Rows(rows.begin(), split)},
                    {Layout::kOffsets32, 0, false, Rows(split, rows.end())}};
     }},
    {"sorted_prefixes_and_empty_keys",
     [] {
       return Plans{{Layout::kOffsets64, 0, false,
                     {std::string(""), std::string(""), std::string("a"), std::string("a"),
                      std::string("ab"), std::string("ab\0", 3), std::string("abc"),
                      std::string("b"), kHead24, kHead24 + "y", kHead24 + "y"}}};
     }},
    {"sorted_but_the_last_row",
     [] {
       Rows rows = sorted_runs(80000, 300, 0, 14);
       rows.emplace_back(std::string("!"));
       return Plans{{Layout::kViews, 0, false, rows}};
     }},
    {"one_key_in_half_the_rows",
     [] {
       return Plans{{Layout::kViews, 0, true, with_hot_key(drawn_rows(300000, 20000, 1000, 8))},
                    {Layout::kOffsets64, 0, false, with_hot_key(drawn_rows(200000, 20000, 0, 9))}};
     }},
    {"one_key_in_half_the_rows_of_many_small_chunks",
     [] {
       // Chunks of fewer rows than a piece: the key's partition gathers its rows from the
       // regions of many pieces, more of them than one table takes.
       const Rows rows = with_hot_key(drawn_rows(270000, 700, 61, 16));
       constexpr std::size_t kChunkRows = 9000;
       const Layout layouts[] = {Layout::kOffsets32, Layout::kViews, Layout::kOffsets64};
       Plans plans;
       for (std::size_t begin = 0; begin < rows.size(); begin += kChunkRows) {
         const auto first = rows.begin() + static_cast<std::ptrdiff_t>(begin);
         plans.push_back({layouts[plans.size() % 3], plans.size() % 5, true,
                          Rows(first, first + static_cast<std::ptrdiff_t>(kChunkRows))});
       }
       return plans;
     }},
};

class StringCodesTable : public ::testing::TestWithParam<StringCase> {};

TEST_P(StringCodesTable, MatchTheReference) {
  Blocks blocks;
  std::vector<ByteStringChunk> chunks;
  Rows rows;
  for (const ChunkPlan& plan : GetParam().chunks()) {
    chunks.push_back(make_chunk(blocks, plan));
    rows.insert(rows.end(), plan.rows.begin(), plan.rows.end());
  }
  std::vector<std::uint32_t> codes(rows.size(), 0xDEADBEEF);
  expect_codes(rows, columnar::string_codes(chunks, codes.data()), codes);
  // The partitioned tables, which string_codes takes where pieces of rows hold many keys.
  std::fill(codes.begin(), codes.end(), 0xDEADBEEF);
  const auto partitioned =
      columnar::detail::string_codes_by_hash_bits(chunks, codes.data(), ~std::uint64_t{0});
  ASSERT_TRUE(partitioned.has_value());
  expect_codes(rows, *partitioned, codes);
  // The tables that compare bytes, taken when two keys share a hash.
  std::fill(codes.begin(), codes.end(), 0xDEADBEEF);
  expect_codes(rows, columnar::detail::string_codes_by_bytes(chunks, codes.data()), codes);
}

INSTANTIATE_TEST_SUITE_P(Layouts, StringCodesTable, ::testing::ValuesIn(kStringCases),
                         [](const auto& test) { return std::string(test.param.name); });

// Hash-only tables with hashes cut so that every key shares one: the check of every row's bytes
// against its key's must refuse the grouping wherever two keys met (so that string_codes groups
// again comparing bytes), and keep it where every row is its key.
struct SharedHashCase {
  const char* name;
  Rows rows;
  bool keys_met;
};

const SharedHashCase kSharedHashCases[] = {
    {"inline_keys_of_one_size", {std::string("abcd"), std::string("abce"), std::string("abcd")},
     true},
    {"inline_keys_of_two_sizes", {std::string("abc"), std::string("abcd")}, true},
    {"long_keys_apart_after_24_bytes",
     {kHead24 + "yz0123456789", kHead24 + "yz0123456788", kHead24 + "yz0123456789"}, true},
    {"long_keys_of_two_sizes", {kHead24 + "yz", kHead24 + "yz0"}, true},
    {"keys_of_24_and_25_bytes", {kHead24, kHead24 + "y"}, true},
    {"one_long_key", {kHead24 + "yz0", std::nullopt, kHead24 + "yz0", kHead24 + "yz0"}, false},
    {"one_inline_key", {std::string("abc"), std::nullopt, std::string("abc")}, false},
};

class SharedHash : public ::testing::TestWithParam<std::tuple<SharedHashCase, Layout>> {};

TEST_P(SharedHash, TheCheckRefusesKeysThatMetAndKeepsTheRest) {
  const auto& [shared, layout] = GetParam();
  // Rows apart (not repeats of the row before), so that each goes through the table.
  Rows rows;
  for (const auto& row : shared.rows) {
    rows.push_back(row);
    rows.emplace_back(std::nullopt);
  }
  Blocks blocks;
  const ByteStringChunk chunk = make_chunk(blocks, {layout, 0, true, rows});
  std::vector<std::uint32_t> codes(rows.size(), 0xDEADBEEF);
  const auto got = columnar::detail::string_codes_by_hash_bits({&chunk, 1}, codes.data(), 0);
  ASSERT_EQ(got.has_value(), !shared.keys_met);
  if (got) expect_codes(rows, *got, codes);
  // With whole hashes the same rows keep their grouping.
  std::fill(codes.begin(), codes.end(), 0xDEADBEEF);
  const auto whole =
      columnar::detail::string_codes_by_hash_bits({&chunk, 1}, codes.data(), ~std::uint64_t{0});
  ASSERT_TRUE(whole.has_value());
  expect_codes(rows, *whole, codes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SharedHash,
    ::testing::Combine(::testing::ValuesIn(kSharedHashCases),
                       ::testing::Values(Layout::kViews, Layout::kOffsets32)),
    [](const auto& test) {
      return std::string(std::get<0>(test.param).name) +
             (std::get<1>(test.param) == Layout::kViews ? "_views" : "_offsets");
    });

// Hashes kept only in bits 28 to 55: every key in partition 0 and starting at slot 0 of its
// table, yet no two sharing a hash. A few such keys are still grouped; with many, the watched
// table stops at its bound of probes (rather than probing every key before it, for each key) and
// the attempt is given up, which string_codes then redoes with SipHash.
TEST(StringCodes, TablesOfCrowdedHashesGiveUpPastTheirBound) {
  constexpr std::uint64_t kCrowding = 0x00FFFFFFF0000000ULL;
  for (const std::size_t distinct : {std::size_t{40}, std::size_t{3000}}) {
    Rows rows;
    for (std::size_t k = 0; k < distinct; ++k) rows.emplace_back("key-" + std::to_string(k));
    Blocks blocks;
    const ByteStringChunk chunk = make_chunk(blocks, {Layout::kOffsets32, 0, false, rows});
    std::vector<std::uint32_t> codes(rows.size(), 0xDEADBEEF);
    const auto got =
        columnar::detail::string_codes_by_hash_bits({&chunk, 1}, codes.data(), kCrowding);
    ASSERT_EQ(got.has_value(), distinct == 40) << distinct;
    if (got) expect_codes(rows, *got, codes);
  }
}

// The word-wise comparison of byte ranges: a byte changed anywhere in ranges of 0 to 40 bytes
// (through the sizes where the loads overlap differently, and past 24 where memcmp takes over),
// at an address of any alignment, is seen; equal ranges are equal.
TEST(EqualBytes, SeesAChangeAtEveryPlaceOfEverySize) {
  std::vector<std::uint8_t> a(48), b(48);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i * 37 + 1);
  for (std::size_t size = 0; size <= 40; ++size) {
    const std::size_t shift = size % 7;
    std::copy(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(size),
              b.begin() + static_cast<std::ptrdiff_t>(shift));
    EXPECT_TRUE(columnar::byte_rows::equal_bytes(a.data(), b.data() + shift, size)) << size;
    for (std::size_t at = 0; at < size; ++at) {
      b[shift + at] ^= 0x10;
      EXPECT_FALSE(columnar::byte_rows::equal_bytes(a.data(), b.data() + shift, size))
          << size << " " << at;
      b[shift + at] ^= 0x10;
    }
  }
}

// Offsets and views that another thread could have written after validation (falling, past the
// data, negative, naming a missing buffer): no read leaves the buffers (AddressSanitizer), and
// every code names a group.
TEST(StringCodes, ChangedOffsetsAndViewsStayInsideTheBuffers) {
  Blocks blocks;
  ByteStringChunk offsets32 =
      make_chunk(blocks, {Layout::kOffsets32, 0, false, drawn_rows(64, 10, 0, 5)});
  auto* const o = static_cast<std::int32_t*>(const_cast<void*>(offsets32.offsets));
  o[3] = -5;
  o[10] = o[9] - 3;
  o[20] = 1 << 30;
  o[64] = static_cast<std::int32_t>(offsets32.data_size) + 1;
  ByteStringChunk views = make_chunk(blocks, {Layout::kViews, 0, false, drawn_rows(64, 10, 0, 6)});
  auto* const v = reinterpret_cast<std::int32_t*>(const_cast<std::uint8_t*>(views.views));
  v[4 * 1 + 0] = 40;      // out of line, but its offset past the buffer's end
  v[4 * 1 + 3] = 1 << 30;
  v[4 * 2 + 0] = 1 << 30;  // longer than its buffer
  v[4 * 2 + 2] = 0;
  v[4 * 3 + 0] = 20;       // a buffer that is not there
  v[4 * 3 + 2] = 7;
  v[4 * 4 + 0] = -1;       // a negative length
  v[4 * 5 + 0] = 20;
  v[4 * 5 + 3] = -9;       // a negative offset
  const std::vector<ByteStringChunk> chunks{offsets32, views};
  std::vector<std::uint32_t> codes(128, 0xDEADBEEF);
  const StringCodes got = columnar::string_codes(chunks, codes.data());
  EXPECT_FALSE(got.has_null);
  for (const std::uint32_t code : codes) EXPECT_LT(code, got.groups);
  ASSERT_EQ(got.key_offsets.size(), got.groups + 1);
  EXPECT_EQ(static_cast<std::size_t>(got.key_offsets.back()), got.key_bytes.size());
}

TEST(StringCodes, TooManyRowsAreRefusedBeforeAnyRead) {
  ByteStringChunk huge;
  huge.length = std::size_t{1} << 31;
  const std::vector<ByteStringChunk> chunks{huge, huge};
  EXPECT_THROW(columnar::string_codes(chunks, nullptr), std::length_error);
}

// Long enough (8 * 2^20 rows of one key, whose rows one task adds to its table) that the
// caller, which asks every ~20 ms, is asked before the work is done.
TEST(StringCodes, AnInterruptedCallThrowsInterruptedAndTheNextOneWorks) {
  // Distinct keys of 8 bytes in descending order: out of order at once, so that the call takes
  // the hashed passes and the sort of its keys, which last long enough for the pool to ask
  // whether to stop (a sorted column, or one of a few keys, is numbered sooner than the first
  // question). Key i holds kRows - 1 - i big-endian, so its code is kRows - 1 - i.
  constexpr std::size_t kRows = std::size_t{2} << 20;
  std::vector<std::uint8_t> data(8 * kRows);
  std::vector<std::int32_t> offsets(kRows + 1);
  for (std::size_t i = 0; i < kRows; ++i) {
    const std::uint64_t key = kRows - 1 - i;
    for (std::size_t b = 0; b < 8; ++b) {
      data[8 * i + b] = static_cast<std::uint8_t>(key >> (8 * (7 - b)));
    }
    offsets[i + 1] = static_cast<std::int32_t>(8 * (i + 1));
  }
  ByteStringChunk chunk;
  chunk.length = kRows;
  chunk.offsets = offsets.data();
  chunk.data = data.data();
  chunk.data_size = data.size();
  const std::vector<ByteStringChunk> chunks{chunk};
  std::vector<std::uint32_t> codes(kRows, 7);
  EXPECT_THROW(columnar::string_codes(chunks, codes.data(), [] { return true; }),
               extractor::Interrupted);
  const StringCodes got = columnar::string_codes(chunks, codes.data());
  EXPECT_EQ(got.groups, kRows);
  for (std::size_t i = 0; i < kRows; ++i) ASSERT_EQ(codes[i], kRows - 1 - i) << i;
}

// ---------------------------------------------------------------------------------------------
// Dictionary-encoded ids.

using Indices = std::vector<std::optional<std::int64_t>>;

struct IndexPlan {
  std::size_t dictionary;  // which of the case's dictionaries
  ElementType type;
  std::size_t offset;
  Indices indices;
};

std::size_t bytes_of(ElementType type) {
  switch (type) {
    case ElementType::kInt8: case ElementType::kUInt8: return 1;
    case ElementType::kInt16: case ElementType::kUInt16: return 2;
    case ElementType::kInt32: case ElementType::kUInt32: return 4;
    default: return 8;
  }
}

// The indices of `plan` after `offset` filler indices (0, which would name the first entry), in
// an exact-size block of their type (little-endian truncation of the int64 is that type's value).
DictionaryChunk make_indices(Blocks& blocks, const IndexPlan& plan) {
  Indices all(plan.offset, std::int64_t{0});
  all.insert(all.end(), plan.indices.begin(), plan.indices.end());
  const std::size_t width = bytes_of(plan.type);
  std::uint8_t* const data = blocks.make(all.size() * width);
  std::vector<bool> valid;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::int64_t index = all[i].value_or(0);
    std::memcpy(data + i * width, &index, width);
    valid.push_back(all[i].has_value());
  }
  DictionaryChunk chunk;
  chunk.length = plan.indices.size();
  chunk.offset = plan.offset;
  chunk.validity = bitmap_of(blocks, valid);
  chunk.indices = data;
  chunk.index_type = plan.type;
  return chunk;
}

struct DictionaryCase {
  const char* name;
  std::vector<ChunkPlan> dictionaries;
  std::vector<IndexPlan> chunks;
};

// Dictionaries with duplicates, null entries and entries no row uses; chunks sharing one
// dictionary (one description) or with dictionaries of their own that hold some values alike.
std::vector<DictionaryCase> dictionary_cases() {
  const Rows first = {std::string("pear"), std::nullopt, std::string("apple"),
                      std::string("fig"), std::string("apple"), std::string("unused"),
                      std::string("banana, out of line")};
  const Rows second = {std::string("fig"), std::string("kiwi"), std::string("banana, out of line"),
                       std::nullopt};
  return {
      {"one_dictionary_two_chunks",
       {{Layout::kOffsets32, 2, true, first}},
       {{0, ElementType::kInt32, 0, {0, 2, std::nullopt, 4, 3, 2}},
        {0, ElementType::kInt8, 9, {6, 0, 4, std::nullopt, 0, 0, 0, 2, 3}}}},
      {"null_entry_and_null_index_one_group",
       {{Layout::kViews, 0, true, first}},
       {{0, ElementType::kUInt16, 3, {1, std::nullopt, 6, 1, 0}}}},
      {"dictionaries_unified_by_value",
       {{Layout::kOffsets64, 0, true, first}, {Layout::kViews, 1, true, second}},
       {{0, ElementType::kInt64, 0, {3, 6, 2, 4}},
        {1, ElementType::kUInt8, 2, {0, 2, 1, 3, 0}},
        {0, ElementType::kUInt32, 7, {0, 0, 0, 0, 0, 0, 0, 0, 1}}}},
      {"no_rows", {{Layout::kViews, 0, true, first}}, {{0, ElementType::kInt32, 4, {}}}},
      {"no_null",
       {{Layout::kOffsets32, 0, false, second}},
       {{0, ElementType::kInt16, 0, {2, 1, 0, 0}}}},
  };
}

class DictionaryCodesTable : public ::testing::TestWithParam<DictionaryCase> {};

TEST_P(DictionaryCodesTable, MatchTheReferenceOfTheDecodedRows) {
  Blocks blocks;
  const DictionaryCase& c = GetParam();
  std::vector<ByteStringChunk> dictionaries;
  for (const ChunkPlan& plan : c.dictionaries) dictionaries.push_back(make_chunk(blocks, plan));
  std::vector<DictionaryChunk> chunks;
  Rows rows;
  for (const IndexPlan& plan : c.chunks) {
    DictionaryChunk chunk = make_indices(blocks, plan);
    chunk.strings = &dictionaries[plan.dictionary];
    chunks.push_back(chunk);
    for (const auto& index : plan.indices) {
      rows.push_back(index ? c.dictionaries[plan.dictionary].rows[static_cast<std::size_t>(*index)]
                           : std::nullopt);
    }
  }
  std::vector<std::uint32_t> codes(rows.size(), 0xDEADBEEF);
  const columnar::DictionaryOutcome got = columnar::dictionary_codes(chunks, codes.data());
  ASSERT_FALSE(got.bad_index_row.has_value());
  ASSERT_TRUE(got.codes.has_value());
  expect_codes(rows, *got.codes, codes);
}

INSTANTIATE_TEST_SUITE_P(Dictionaries, DictionaryCodesTable,
                         ::testing::ValuesIn(dictionary_cases()),
                         [](const auto& test) { return std::string(test.param.name); });

// Integer dictionaries: signed ones with negative values, unsigned ones beyond 2^63, narrow
// ones; numeric order, duplicates merged, unused entries left out.
template <class T>
void expect_integer_dictionary(ElementType type, const std::vector<std::optional<T>>& values,
                               const Indices& indices) {
  Blocks blocks;
  std::vector<bool> valid;
  T* const data = blocks.make_of<T>(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    data[i] = values[i].value_or(T{});
    valid.push_back(values[i].has_value());
  }
  const IntegerDictionary dictionary{data, type, values.size(), 0, bitmap_of(blocks, valid)};
  DictionaryChunk chunk = make_indices(blocks, {0, ElementType::kInt32, 1, indices});
  chunk.integers = &dictionary;
  using Key = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
  std::vector<std::optional<Key>> rows;
  for (const auto& index : indices) {
    const auto value = index ? values[static_cast<std::size_t>(*index)] : std::nullopt;
    rows.push_back(value ? std::optional<Key>(static_cast<Key>(*value)) : std::nullopt);
  }
  std::vector<std::uint32_t> codes(rows.size(), 0xDEADBEEF);
  const columnar::DictionaryOutcome got =
      columnar::dictionary_codes(std::vector<DictionaryChunk>{chunk}, codes.data());
  ASSERT_TRUE(got.codes.has_value());
  expect_codes(rows, *got.codes, codes);
}

TEST(DictionaryCodes, IntegerDictionariesInNumericOrder) {
  expect_integer_dictionary<std::int64_t>(
      ElementType::kInt64, {5, -3, std::nullopt, -3, INT64_MIN, 7, INT64_MAX},
      {0, 1, 2, 3, 4, std::nullopt, 6, 0});
  expect_integer_dictionary<std::uint64_t>(
      ElementType::kUInt64, {UINT64_MAX, 1, std::uint64_t{1} << 63, 2}, {0, 1, 2, 0});
  expect_integer_dictionary<std::int8_t>(ElementType::kInt8, {-1, 100, -128, 3},
                                         {1, 0, 2, std::nullopt});
}

// Two integer dictionaries with values alike are one set of keys; dictionaries of different
// kinds or integer types in one column are refused.
TEST(DictionaryCodes, IntegerDictionariesAreUnifiedAndKindsNotMixed) {
  Blocks blocks;
  const std::vector<std::int32_t> first{30, -7, 12};
  const std::vector<std::int32_t> second{12, 99, 30, -7};
  const IntegerDictionary a{first.data(), ElementType::kInt32, 3, 0, nullptr};
  const IntegerDictionary b{second.data(), ElementType::kInt32, 3, 1, nullptr};  // 99, 30, -7
  std::vector<DictionaryChunk> chunks{make_indices(blocks, {0, ElementType::kInt8, 0, {0, 2}}),
                                      make_indices(blocks, {0, ElementType::kInt8, 0, {2, 1, 0}})};
  chunks[0].integers = &a;
  chunks[1].integers = &b;
  std::vector<std::uint32_t> codes(5);
  const columnar::DictionaryOutcome got = columnar::dictionary_codes(chunks, codes.data());
  ASSERT_TRUE(got.codes.has_value());
  const std::vector<std::optional<std::int64_t>> rows{30, 12, -7, 30, 99};
  expect_codes(rows, *got.codes, codes);

  const IntegerDictionary wider{second.data(), ElementType::kInt64, 2, 0, nullptr};
  chunks[1].integers = &wider;
  EXPECT_THROW(columnar::dictionary_codes(chunks, codes.data()), std::invalid_argument);
  const ByteStringChunk strings =
      make_chunk(blocks, {Layout::kOffsets32, 0, false, {std::string("a"), std::string("b")}});
  chunks[1].integers = nullptr;
  chunks[1].strings = &strings;
  EXPECT_THROW(columnar::dictionary_codes(chunks, codes.data()), std::invalid_argument);
}

// The first row (through the chunks) whose index is outside its dictionary, negative or past its
// end, is named, whatever type the index has.
struct BadIndexCase {
  ElementType type;
  std::int64_t index;
};

class BadIndex : public ::testing::TestWithParam<BadIndexCase> {};

TEST_P(BadIndex, NamesTheFirstRowOutsideTheDictionary) {
  Blocks blocks;
  const ByteStringChunk dictionary =
      make_chunk(blocks, {Layout::kOffsets32, 0, false, {std::string("a"), std::string("b")}});
  std::vector<DictionaryChunk> chunks{
      make_indices(blocks, {0, ElementType::kInt32, 0, {0, 1, std::nullopt}}),
      make_indices(blocks, {0, GetParam().type, 2, {1, GetParam().index, 0, GetParam().index}})};
  for (DictionaryChunk& chunk : chunks) chunk.strings = &dictionary;
  std::vector<std::uint32_t> codes(7);
  const columnar::DictionaryOutcome got = columnar::dictionary_codes(chunks, codes.data());
  EXPECT_FALSE(got.codes.has_value());
  EXPECT_EQ(got.bad_index_row, std::optional<std::size_t>(4));
}

INSTANTIATE_TEST_SUITE_P(Types, BadIndex,
                         ::testing::Values(BadIndexCase{ElementType::kInt8, -1},
                                           BadIndexCase{ElementType::kUInt8, 2},
                                           BadIndexCase{ElementType::kInt64, INT64_MIN},
                                           BadIndexCase{ElementType::kUInt64, -1},
                                           BadIndexCase{ElementType::kInt16, 300}));

}  // namespace
