// arrow_export_test.cpp: columns exported through the C stream interface and read back by this
// code's own reader, which checks every buffer against its layout (the sanitizer builds report a
// read past a buffer, a leak, or a structure freed twice).
#include "columnar/arrow_export.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "columnar/arrow_batches.hpp"
#include "columnar/arrow_view.hpp"
#include "columnar/repeated_bytes.hpp"

namespace {

using columnar::arrow::ArrowView;
using columnar::arrow::Batches;
using columnar::arrow::ExportColumn;
using columnar::arrow::ExportTable;

// Holds strings as one run of bytes plus offsets: string i is the bytes from offsets[i] up to
// offsets[i + 1]. The leading 0 makes one offset more than there are strings, and an empty string
// repeats the offset before it, so {"", "a"} gives 0, 0, 1.
struct Strings {
  std::vector<std::int64_t> offsets{0};
  std::string data;
  explicit Strings(const std::vector<std::string>& values) {
    for (const std::string& value : values) {
      data += value;
      offsets.push_back(static_cast<std::int64_t>(data.size()));
    }
  }
  // Passes pointers into this object and no owner for them. Several tests call it on a temporary
  // that is gone before the table is exported, so they rely on the returned column not needing
  // these buffers afterwards.
  ExportColumn column(const std::string& format, const std::uint8_t* missing = nullptr) const {
    return columnar::arrow::bytes_column(format, offsets.data(), offsets.size() - 1,
                                         reinterpret_cast<const std::uint8_t*>(data.data()),
                                         data.size(), missing);
  }
};

// The table exported as a stream and read back to its end (the stream released on return).
Batches round_trip(std::shared_ptr<const ExportTable> table) {
  ArrowArrayStream stream{};
  columnar::arrow::export_stream(std::move(table), &stream);
  // From here `owned` holds the stream, so it is released also if read_stream throws; the batches
  // returned must not depend on the stream any more.
  auto owned = columnar::arrow::OwnedStream::take(&stream);
  return columnar::arrow::read_stream(*owned.get());
}

// Copies the elements into strings of their own, so the result can be compared after the batch is
// gone. Missing elements become the text "<null>", which keeps them apart from empty strings.
std::vector<std::string> bytes_of(const ArrowView& view) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < view.length; ++i) {
    const std::string_view element = view.valid(i) ? view.bytes(i) : std::string_view("<null>");
    out.emplace_back(element);
  }
  return out;
}

// The third and fourth strings are 12 and 13 bytes long, on either side of the longest string that
// a view holds inline. The empty string comes first, so the first two offsets are equal.
const std::vector<std::string> kStrings{
    "", "a", "twelve bytes", "thirteen byte", "zz", "a string well beyond twelve bytes"};

// The parameter is the Arrow format string: u and z have 32-bit offsets, U and Z 64-bit ones, vu
// and vz 16-byte views, for text and binary respectively.
class ExportedStrings : public ::testing::TestWithParam<std::string> {};

TEST_P(ExportedStrings, ReadBackAsWritten) {
  // One byte per element, where 1 means missing. This is the opposite sense of Arrow's validity
  // bitmap, in which a set bit means present, so the export has to invert it as well as pack it.
  // Element 4 is "zz".
  const std::uint8_t missing[] = {0, 0, 0, 0, 1, 0};
  auto table = std::make_shared<ExportTable>();
  table->names = {"plain", "with_missing"};
  table->columns.push_back(Strings(kStrings).column(GetParam()));
  table->columns.push_back(Strings(kStrings).column(GetParam(), missing));
  table->rows = static_cast<std::int64_t>(kStrings.size());
  // Passes a copy of the pointer, not a move, because table->names is compared further down.
  Batches batches = round_trip(table);
  // Stops the test here if there is no batch: fields is indexed by field first and batch second,
  // and fields[0][0] below would not exist.
  ASSERT_EQ(batches.arrays.size(), 1u);
  const auto fields = columnar::arrow::field_views(batches);
  EXPECT_EQ(columnar::arrow::field_names(batches), table->names);
  EXPECT_EQ(fields[0][0].type.format, GetParam());
  EXPECT_EQ(bytes_of(fields[0][0]), kStrings);
  std::vector<std::string> expected = kStrings;
  expected[4] = "<null>";
  EXPECT_EQ(bytes_of(fields[1][0]), expected);
  EXPECT_EQ(columnar::arrow::count_missing(fields[1][0]), 1u);
}

INSTANTIATE_TEST_SUITE_P(Formats, ExportedStrings,
                         ::testing::Values("u", "U", "z", "Z", "vu", "vz"));

// Nine rows, one more than a byte has bits, so that the validity bitmap and the packed booleans
// both go on into a second byte.
TEST(ArrowExport, FixedBooleanAndDictionaryColumns) {
  const std::vector<double> numbers{1.5, -0.0, 3.25, 7.0, -2.0, 0.5, 9.0, 11.0, 12.0};
  const std::vector<std::uint8_t> missing{0, 0, 1, 0, 0, 0, 0, 0, 1};  // the last in byte 2
  const std::vector<std::uint8_t> flags{1, 0, 1, 1, 0, 0, 1, 0, 1};
  auto table = std::make_shared<ExportTable>();
  table->names = {"x", "flag", "key"};
  table->columns.push_back(
      columnar::arrow::fixed_column("g", numbers.data(), numbers.size(), 8, missing.data()));
  table->columns.push_back(columnar::arrow::boolean_column(flags.data(), flags.size(), nullptr));
  const Strings keys({"a", "b", "c", "d", "e", "f", "g", "h"});
  // The index 99 is far outside the eight keys, yet the column must be accepted because a missing
  // element may hold any index. AnIndexOutsideTheDictionaryIsRefused covers the same fault in a
  // present element.
  const std::vector<std::int16_t> indices{7, 6, 5, 4, 3, 2, 1, 0, 99};  // the last is missing
  const std::vector<std::uint8_t> last_missing{0, 0, 0, 0, 0, 0, 0, 0, 1};
  table->columns.push_back(columnar::arrow::dictionary_column(
      columnar::arrow::fixed_column("s", indices.data(), 9, 2, last_missing.data()),
      keys.column("u"), false));
  table->rows = 9;
  Batches batches = round_trip(table);
  const auto fields = columnar::arrow::field_views(batches);
  const ArrowView& x = fields[0][0];
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    EXPECT_EQ(x.valid(i), missing[i] == 0) << i;
    double value;
    std::memcpy(&value, columnar::arrow::fixed_data(x) + i * 8, 8);
    // The bytes under a missing element are left uncompared, since the validity bit alone says
    // what it is.
    if (missing[i] != 0) continue;
    // -0.0 == 0.0 holds, so the comparison of values alone would let a lost sign through.
    EXPECT_EQ(std::signbit(value), std::signbit(numbers[i])) << i;
    EXPECT_EQ(value, numbers[i]) << i;
  }
  const ArrowView& flag = fields[1][0];
  ASSERT_EQ(flag.type.layout, columnar::arrow::Layout::kBoolean);
  // Booleans are packed from the lowest bit up: element 8 is bit 0 of byte 1. The bits are read
  // straight from `values` without adding the view's offset, which suits a column exported from
  // its first row.
  for (std::size_t i = 0; i < flags.size(); ++i)
    EXPECT_EQ((flag.values[i >> 3] >> (i & 7)) & 1u, flags[i]) << i;
  const ArrowView& key = fields[2][0];
  ASSERT_TRUE(key.dictionary);
  // Element i holds index 7 - i, so it must read as 'h' - i: element 0 holds 7, which is "h". The
  // loop stops before element 8, whose index 99 has no entry in the dictionary.
  for (std::size_t i = 0; i < 8; ++i)
    EXPECT_EQ(key.dictionary->bytes(static_cast<std::size_t>(key.integer(i))),
              std::string(1, static_cast<char>('h' - i)));
  EXPECT_FALSE(key.valid(8));
}

TEST(ArrowExport, TheBuffersOutliveTheTableAndAreFreedWithTheLastArray) {
  auto table = std::make_shared<ExportTable>();
  table->names = {"s"};
  table->columns.push_back(Strings(kStrings).column("vu"));
  table->rows = static_cast<std::int64_t>(kStrings.size());
  // Watches the table without owning it, so expired() turns true when its last owner lets go. It
  // is taken before the move below empties `table`.
  const std::weak_ptr<const ExportTable> watch = table;
  ArrowArrayStream stream{};
  columnar::arrow::export_stream(std::move(table), &stream);
  auto owned = columnar::arrow::OwnedStream::take(&stream);
  Batches batches = columnar::arrow::read_stream(*owned.get());
  owned = columnar::arrow::OwnedStream();  // the stream released: the batch still holds on
  EXPECT_FALSE(watch.expired());
  // A consumer may move a child out of its parent and release the two apart, in either order.
  ArrowArray* parent = batches.arrays[0].get();
  // Under the C data interface a structure moved elsewhere is marked released in its old place, so
  // the parent's release must pass over this child and leave it to its new owner.
  auto child = columnar::arrow::OwnedArray::take(parent->children[0]);
  // Only the arrays go; the schema stays in `batches`, as the child is still to be validated
  // against it.
  batches.arrays.clear();
  EXPECT_FALSE(watch.expired());
  const ArrowView view = columnar::arrow::validated_view(*batches.schema->children[0], *child);
  EXPECT_EQ(bytes_of(view), kStrings);
  child = columnar::arrow::OwnedArray();
  EXPECT_TRUE(watch.expired());
}

TEST(ArrowExport, SharedBuffersAreNotCopiedAndLiveWithTheLastArray) {
  // The vector holds three numbers but the column is given a length of 2, so a shared buffer may
  // be longer than the column that uses it.
  auto numbers = std::make_shared<std::vector<double>>(std::vector<double>{0.5, -0.0, 2.0});
  const Strings keys({"x", "a string well beyond twelve bytes"});
  auto bytes = std::make_shared<std::string>(keys.data);
  const std::weak_ptr<std::vector<double>> watch_numbers = numbers;
  const std::weak_ptr<std::string> watch_bytes = bytes;
  auto table = std::make_shared<ExportTable>();
  table->names = {"x", "s"};
  table->columns.push_back(
      columnar::arrow::shared_fixed_column("g", numbers, numbers->data(), 2, 8, nullptr));
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
  // The last argument hands over a share in the string, so that the views can point into it. "x"
  // fits inline, while the long string starts at byte 1 of the shared bytes.
  table->columns.push_back(columnar::arrow::bytes_column("vu", keys.offsets.data(), 2, data,
                                                         bytes->size(), nullptr, bytes));
  table->rows = 2;
  const double* shared_numbers = numbers->data();
  // With the test's own references dropped, what was handed to the columns is all that keeps the
  // buffers alive. Without this the watches could not expire at the end.
  numbers.reset();
  bytes.reset();
  Batches batches = round_trip(std::move(table));
  const auto fields = columnar::arrow::field_views(batches);
  // Equal addresses show that the numbers read back are the original buffer and not a copy with
  // the same values; the string bytes are checked the same way below.
  EXPECT_EQ(reinterpret_cast<const double*>(columnar::arrow::fixed_data(fields[0][0])),
            shared_numbers);
  EXPECT_EQ(fields[1][0].variadic[0], data);
  EXPECT_EQ(bytes_of(fields[1][0]),
            (std::vector<std::string>{"x", "a string well beyond twelve bytes"}));
  EXPECT_FALSE(watch_numbers.expired() || watch_bytes.expired());
  batches = Batches();
  EXPECT_TRUE(watch_numbers.expired() && watch_bytes.expired());
}

TEST(ArrowExport, AnIndexOutsideTheDictionaryIsRefused) {
  // The dictionary has two entries, so 2 is the smallest index outside it. The refusal comes when
  // the column is built, before any export.
  const std::vector<std::int8_t> indices{0, 2};
  EXPECT_THROW(columnar::arrow::dictionary_column(
                   columnar::arrow::fixed_column("c", indices.data(), 2, 1, nullptr),
                   Strings({"a", "b"}).column("u"), false),
               columnar::arrow::ArrowError);
}

TEST(ArrowExport, FallingOrOutOfRangeOffsetsAreRefused) {
  const std::string data = "abcdef";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  // In turn: the second string would end before it starts, the first offset is negative, and the
  // last offset lies one past the six bytes of data.
  const std::vector<std::vector<std::int64_t>> bad{{0, 3, 2}, {-1, 2}, {0, 7}};
  for (const auto& offsets : bad) {
    EXPECT_THROW(columnar::arrow::bytes_column("u", offsets.data(), offsets.size() - 1, bytes,
                                               data.size(), nullptr),
                 columnar::arrow::ArrowError);
  }
}

// Blocks of one string repeated, read back through the stream: each block's count of copies of
// its string, in order. The counts put blocks across the pool's tasks of 2**16 elements, and
// leave some empty (also the first and the last).
class RepeatedStrings : public ::testing::TestWithParam<std::string> {};

TEST_P(RepeatedStrings, ReadBackAsEachStringRepeated) {
  // The 70,000 copies of "a" are elements 3 to 70,002 and cross the task edge at 65,536; the
  // 65,535 copies of "zz" are elements 70,004 to 135,538 and cross the one at 131,072. Between
  // them stands a single "thirteen byte".
  const std::vector<std::int64_t> counts{0, 3, 70'000, 0, 1, 65'535, 0};
  const std::vector<std::string> all{
      "x", "", "a", "twelve bytes", "thirteen byte", "zz", "a string well beyond twelve bytes"};
  const Strings named(all);
  std::vector<std::string> expected;
  for (std::size_t j = 0; j < counts.size(); ++j) {
    expected.insert(expected.end(), static_cast<std::size_t>(counts[j]), all[j]);
  }
  auto table = std::make_shared<ExportTable>();
  table->names = {"repeated"};
  table->columns.push_back(columnar::arrow::repeated_bytes_column(
      GetParam(), named.offsets, reinterpret_cast<const std::uint8_t*>(named.data.data()),
      named.data.size(), counts));
  table->rows = static_cast<std::int64_t>(expected.size());
  Batches batches = round_trip(table);
  const auto fields = columnar::arrow::field_views(batches);
  EXPECT_EQ(fields[0][0].type.format, GetParam());
  EXPECT_EQ(columnar::arrow::count_missing(fields[0][0]), 0u);
  EXPECT_EQ(bytes_of(fields[0][0]), expected);
}

INSTANTIATE_TEST_SUITE_P(Formats, RepeatedStrings,
                         ::testing::Values("u", "U", "z", "Z", "vu", "vz"));

TEST(ArrowExport, RepeatedStringsRefuseBadOffsetsAndCounts) {
  const std::string data = "abcdef";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  struct Case {
    std::vector<std::int64_t> offsets;
    std::vector<std::int64_t> counts;
  };
  // The first three have the same faults in their offsets as the test above. The others have a
  // negative count, two counts for one string, and 2^60 copies of two bytes, which 32-bit offsets
  // cannot reach; that one must end in an ArrowError, not in a failed allocation.
  const std::vector<Case> bad{{{0, 3, 2}, {1, 1}}, {{-1, 2}, {1}},   {{0, 7}, {1}},
                              {{0, 2}, {-1}},      {{0, 2}, {1, 1}}, {{0, 2}, {1LL << 60}}};
  for (const Case& c : bad) {
    EXPECT_THROW(
        columnar::arrow::repeated_bytes_column("u", c.offsets, bytes, data.size(), c.counts),
        columnar::arrow::ArrowError);
  }
}

}  // namespace
