// arrow_view_test.cpp: the Arrow reader's checks and reads, over buffers of exactly the size
// their arrays declare (the sanitizer builds report any read past a buffer's last byte), and the
// release of every structure exactly once.
#include "columnar/arrow_view.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "columnar/arrow_batches.hpp"

namespace {

using columnar::arrow::ArrowError;
using columnar::arrow::ArrowView;
using columnar::arrow::Layout;

// Shared by all tests of the program's run, so a test that checks these counts sets them to zero
// first.
int released_schemas = 0;
int released_arrays = 0;

// Setting `release` to null is how the C data interface marks a structure as released. Nothing is
// freed here, since the Node still owns the memory; a second call through the same structure would
// meet a null pointer.
void release_schema(ArrowSchema* schema) {
  ++released_schemas;
  schema->release = nullptr;
}
void release_array(ArrowArray* array) {
  ++released_arrays;
  array->release = nullptr;
}

// A buffer of exactly the bytes given.
using Bytes = std::vector<std::uint8_t>;

template <class T>
Bytes bytes_of(const std::vector<T>& values) {
  Bytes out(values.size() * sizeof(T));
  // An empty vector may give a null data pointer, which memcpy must not be passed even for zero
  // bytes.
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// One array and its schema, owning their buffers (each a heap block of its exact size) and
// children; the structures released by counting callbacks.
struct Node {
  // `schema` and `array` hold pointers into these members, such as format.c_str() and
  // buffers.data(), and a parent holds pointers to both. A Node must therefore stay at the address
  // where it was built, which is why the helpers hand it around in a unique_ptr.
  std::string format;
  std::string name;
  std::vector<std::unique_ptr<Bytes>> owned;
  std::vector<const void*> buffers;
  std::vector<std::unique_ptr<Node>> children;
  std::vector<ArrowSchema*> schema_children;
  std::vector<ArrowArray*> array_children;
  std::unique_ptr<Node> dictionary;
  ArrowSchema schema{};
  ArrowArray array{};

  // `length` counts the elements after `offset`, so the buffers in `data` must cover offset +
  // length elements. A `null_count` of -1 means that it has not been computed.
  Node(std::string f, std::int64_t length, std::vector<Bytes> data, std::int64_t offset = 0,
       std::int64_t null_count = 0)
      : format(std::move(f)), name("x") {
    for (Bytes& b : data) {
      // An empty buffer is absent (null), as producers give it.
      owned.push_back(b.empty() ? nullptr : std::make_unique<Bytes>(std::move(b)));
      // Kept in step with `owned`: tests damage a buffer's bytes through owned[k], or take the
      // buffer away by setting buffers[k] to null.
      buffers.push_back(owned.back() ? owned.back()->data() : nullptr);
    }
    // Filled after the loop, because push_back may move the storage that buffers.data() points to.
    // The two zeros and nulls for children and dictionary are replaced by add_child and
    // set_dictionary.
    array = ArrowArray{length,
                       null_count,
                       offset,
                       static_cast<std::int64_t>(buffers.size()),
                       0,
                       buffers.data(),
                       nullptr,
                       nullptr,
                       release_array,
                       nullptr};
    schema = ArrowSchema{format.c_str(), name.c_str(), nullptr,        0,      0,
                         nullptr,        nullptr,      release_schema, nullptr};
  }
  // Adds the child to the schema and the array together, so that their counts agree. The pointers
  // to both lists are set anew on every call since push_back may move the lists; the child itself
  // stays put when its unique_ptr is moved.
  Node& add_child(std::unique_ptr<Node> child) {
    schema_children.push_back(&child->schema);
    array_children.push_back(&child->array);
    children.push_back(std::move(child));
    schema.n_children = array.n_children = static_cast<std::int64_t>(children.size());
    schema.children = schema_children.data();
    array.children = array_children.data();
    return *this;
  }
  Node& set_dictionary(std::unique_ptr<Node> values) {
    dictionary = std::move(values);
    schema.dictionary = &dictionary->schema;
    array.dictionary = &dictionary->array;
    return *this;
  }
  // Validates the structures as they stand at the call, so a test can damage the node first and
  // then ask for its view.
  ArrowView view() const { return columnar::arrow::validated_view(schema, array); }
};

// Packs one bit per element from the lowest bit up, with 1 for present: {1, 1, 0, 1, 1} becomes
// the single byte 27 (1 + 2 + 8 + 16).
Bytes bitmap(const std::vector<bool>& valid) {
  Bytes out((valid.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < valid.size(); ++i)
    if (valid[i]) out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | (1u << (i % 8)));
  return out;
}

// All the strings are written to the buffers, and `offset` only makes the array start later: six
// strings with offset 1 give a length of 5 over seven offsets.
std::unique_ptr<Node> utf8(const std::vector<std::string>& strings, std::int64_t offset = 0) {
  std::vector<std::int32_t> offsets{0};
  std::string data;
  for (const std::string& s : strings) {
    data += s;
    offsets.push_back(static_cast<std::int32_t>(data.size()));
  }
  return std::make_unique<Node>(
      "u", static_cast<std::int64_t>(strings.size()) - offset,
      std::vector<Bytes>{{}, bytes_of(offsets), Bytes(data.begin(), data.end())}, offset);
}

// A utf8_view array: strings of up to 12 bytes inline, longer ones in one variadic buffer.
std::unique_ptr<Node> utf8_view(const std::vector<std::string>& strings) {
  // Each view takes 16 bytes and begins with the size. A short string follows in the 12 bytes
  // left, with the zeros from here as padding; a long one has its first 4 bytes, the buffer's
  // index and the start in that buffer.
  Bytes views(strings.size() * 16, 0);
  std::string data;
  for (std::size_t i = 0; i < strings.size(); ++i) {
    const auto size = static_cast<std::int32_t>(strings[i].size());
    std::memcpy(&views[i * 16], &size, 4);
    if (size <= 12) {
      std::memcpy(&views[i * 16 + 4], strings[i].data(), strings[i].size());
    } else {
      const std::int32_t buffer = 0;
      const auto start = static_cast<std::int32_t>(data.size());
      std::memcpy(&views[i * 16 + 4], strings[i].data(), 4);
      std::memcpy(&views[i * 16 + 8], &buffer, 4);
      std::memcpy(&views[i * 16 + 12], &start, 4);
      data += strings[i];
    }
  }
  // The last buffer of a view array lists the size of each variadic buffer. With no long string
  // the data buffer is absent, but it is still counted and listed with size 0.
  const std::vector<std::int64_t> sizes{static_cast<std::int64_t>(data.size())};
  return std::make_unique<Node>(
      "vu", static_cast<std::int64_t>(strings.size()),
      std::vector<Bytes>{{}, views, Bytes(data.begin(), data.end()), bytes_of(sizes)});
}

// ---------------------------------------------------------------------------------------------
// Reads

TEST(ArrowView, FixedWidthNumbersAndBitmapsAtByteEdges) {
  // 20 elements of which the view takes 17 from offset 3: the bitmap is 3 bytes, and the last
  // element's bit is the last byte's bit 3.
  std::vector<std::int32_t> numbers(20);
  std::vector<bool> valid(20);
  for (std::size_t i = 0; i < 20; ++i) {
    numbers[i] = static_cast<std::int32_t>(i * 7) - 30;
    valid[i] = i % 3 != 1;
  }
  // The null count of -1 leaves the number of missing elements unknown, so count_missing has to
  // find it from the bits.
  Node node("i", 17, {bitmap(valid), bytes_of(numbers)}, 3, -1);
  const ArrowView view = node.view();
  ASSERT_EQ(view.type.layout, Layout::kFixed);
  EXPECT_EQ(view.type.width, 4u);
  // Exactly one byte for each element of the view, so that a write for any of the three elements
  // before the offset or past the end would overrun it.
  std::vector<std::uint8_t> missing(17);
  columnar::arrow::write_missing(view, missing.data());
  std::size_t expected_missing = 0;
  for (std::size_t i = 0; i < 17; ++i) {
    EXPECT_EQ(missing[i], valid[i + 3] ? 0 : 1) << i;
    EXPECT_EQ(view.integer(i), numbers[i + 3]) << i;
    expected_missing += valid[i + 3] ? 0 : 1;
  }
  EXPECT_EQ(columnar::arrow::count_missing(view), expected_missing);
  std::int32_t last;
  // fixed_data already starts at the view's offset, so 16 elements further on is element 3 + 16 =
  // 19 of the buffer, its last four bytes.
  std::memcpy(&last, columnar::arrow::fixed_data(view) + 16 * 4, 4);
  EXPECT_EQ(last, numbers[19]);
}

TEST(ArrowView, StringsWithOffsetAndViewsInlineAndOutOfLine) {
  const std::vector<std::string> strings{
      "", "a", "twelve bytes", "thirteen byte", "zz", "a string well beyond twelve bytes"};
  const auto offsets = utf8(strings, 1);
  const ArrowView from_offsets = offsets->view();
  ASSERT_EQ(from_offsets.length, strings.size() - 1);
  for (std::size_t i = 0; i + 1 < strings.size(); ++i)
    EXPECT_EQ(from_offsets.bytes(i), strings[i + 1]);
  const auto views = utf8_view(strings);
  const ArrowView from_views = views->view();
  for (std::size_t i = 0; i < strings.size(); ++i) EXPECT_EQ(from_views.bytes(i), strings[i]);
}

TEST(ArrowView, DictionaryWithUnusedAndMissingEntries) {
  const std::vector<std::int8_t> indices{2, 0, 2, 1, 0};
  auto node = std::make_unique<Node>(
      "c", 5, std::vector<Bytes>{bitmap({1, 1, 0, 1, 1}), bytes_of(indices)}, 0, 1);
  // Index 2 is used only by a missing element, which may hold any index; "unused" is never
  // referred to.
  node->set_dictionary(utf8({"b", "a", "unused"}));
  const ArrowView view = node->view();
  ASSERT_TRUE(view.dictionary);
  // Element 3 holds index 1, and entry 1 of the dictionary is "a".
  EXPECT_EQ(view.dictionary->bytes(static_cast<std::size_t>(view.integer(3))), "a");
  EXPECT_EQ(columnar::arrow::count_missing(view), 1u);
}

TEST(ArrowView, OtherTypesAreNotReadAndStructFieldsAreSliced) {
  Node interval("tiM", 4, {});
  interval.array.n_buffers = 0;  // whatever it holds is never looked at
  EXPECT_EQ(interval.view().type.layout, Layout::kOther);

  Node table("+s", 2, {Bytes{}}, 1);
  table.add_child(std::make_unique<Node>(
      "g", 3, std::vector<Bytes>{{}, bytes_of(std::vector<double>{1.0, 2.0, 3.0})}));
  const ArrowView view = table.view();
  ASSERT_EQ(view.children.size(), 1u);
  // The struct's offset applies to its fields as well: the child's own offset 0 plus 1, with the
  // struct's length 2. Together they use up exactly the child's three elements.
  EXPECT_EQ(view.children[0].offset, 1u);
  EXPECT_EQ(view.children[0].length, 2u);
}

// fixed_size_binary ("w:" and a positive int32 width) is read as `width` bytes an element, and
// decimals as their bits; other widths are a type not read.
TEST(ArrowView, FixedSizeBinaryAndDecimalsAreReadByTheirWidthAndBadOnesAreOtherTypes) {
  // Nine bytes are three elements of width 3, the least that offset 1 and length 2 need.
  const Bytes data{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'};
  Node node("w:3", 2, {bitmap({true, false, true}), data}, 1);
  const ArrowView view = node.view();
  EXPECT_EQ(view.type.layout, Layout::kFixed);
  EXPECT_EQ(view.type.logical, columnar::arrow::Logical::kBinary);
  EXPECT_EQ(view.type.width, 3u);
  EXPECT_FALSE(view.valid(0));
  // The offset is counted in elements, so one element of width 3 moves the start by three bytes.
  EXPECT_EQ(columnar::arrow::fixed_data(view), node.owned[1]->data() + 3);
  // The largest int32 is still a valid width. The format is parsed alone here, as no buffer could
  // reasonably back it.
  EXPECT_EQ(columnar::arrow::parse_format("w:2147483647").width, 2147483647u);
  // Decimals likewise, by their bits (128 where the format does not say).
  const std::vector<std::pair<const char*, std::size_t>> decimals = {
      {"d:10,2", 16}, {"d:5,-3,32", 4}, {"d:18,0,64", 8}, {"d:40,2,128", 16}, {"d:76,10,256", 32}};
  for (const auto& [format, width] : decimals) {
    const columnar::arrow::ArrowType type = columnar::arrow::parse_format(format);
    EXPECT_EQ(type.layout, Layout::kFixed) << format;
    EXPECT_EQ(type.logical, columnar::arrow::Logical::kDecimal) << format;
    EXPECT_EQ(type.width, width) << format;
  }
  // Refused for, in turn: nothing after the colon, no scale, a width of 512 bits, a fourth part, a
  // precision that is no number, and a minus sign without digits.
  for (const char* format : {"d:", "d:10", "d:10,2,512", "d:10,2,128,1", "d:x,2", "d:10,-"}) {
    EXPECT_EQ(columnar::arrow::parse_format(format).layout, Layout::kOther) << format;
  }
  // 2147483648 is one more than an int32 can hold, and the number after it does not fit in 64 bits
  // either, so the parser must notice overflow and not wrap around to a plausible width.
  for (const char* format :
       {"w:", "w:0", "w:2147483648", "w:99999999999999999999", "w:3x", "w:-3"}) {
    EXPECT_EQ(columnar::arrow::parse_format(format).layout, Layout::kOther) << format;
  }
}

TEST(ArrowView, OnlyTheFieldsAskedForAreCheckedAndRead) {
  Node table("+s", 2, {Bytes{}});
  auto falling = utf8({"ab", "c"});
  // The strings give offsets 0, 2, 3; changing the last two makes the second string end before it
  // starts, while all offsets stay within the three bytes of data.
  reinterpret_cast<std::int32_t*>(falling->owned[1]->data())[1] = 3;  // offsets 0, 3, 1
  reinterpret_cast<std::int32_t*>(falling->owned[1]->data())[2] = 1;
  table.add_child(std::move(falling));
  table.add_child(std::make_unique<Node>(
      "g", 2, std::vector<Bytes>{{}, bytes_of(std::vector<double>{1.5, -2.0})}));
  EXPECT_THROW(table.view(), ArrowError);
  // One flag per field, in the order of the schema. The first field is passed over, so its bad
  // offsets do not matter.
  const ArrowView view =
      columnar::arrow::validated_fields(table.schema, table.array, {false, true});
  // A field not asked for keeps its place as an empty entry, so the others are still found under
  // their index in the schema.
  ASSERT_EQ(view.children.size(), 2u);
  EXPECT_EQ(view.children[0].values, nullptr);  // not read
  double second;
  std::memcpy(&second, columnar::arrow::fixed_data(view.children[1]) + 8, 8);
  EXPECT_EQ(second, -2.0);
  EXPECT_THROW(columnar::arrow::validated_fields(table.schema, table.array, {true, true}),
               ArrowError);
}

// ---------------------------------------------------------------------------------------------
// Malformed arrays: each is refused with a message, before any read outside a buffer.

struct MalformedCase {
  // Becomes the end of the test's name, so it must be unique in the table and made of letters,
  // digits and underscores.
  const char* name;
  // A function and not a finished node, so that each test builds its own when it runs.
  std::function<std::unique_ptr<Node>()> build;
  // A part of the expected error text; the test searches for it and does not compare the whole
  // message.
  const char* message;
};

// The length declared and the number of zeros in the buffer are given apart, so that a case can
// make them disagree.
std::unique_ptr<Node> doubles(std::int64_t length, std::size_t elements) {
  return std::make_unique<Node>("g", length,
                                std::vector<Bytes>{{}, bytes_of(std::vector<double>(elements))});
}

// 2^17 + 8 strings (every 1000th out of line) whose element `bad` has a start past its buffer
// or a negative size, and two later views in the last piece of 2^16 with one fault each.
std::unique_ptr<Node> utf8_view_with_bad(std::size_t bad, bool negative) {
  // 131,080 strings, so the pieces are elements 0 to 65,535, 65,536 to 131,071, and a last one of
  // eight elements.
  std::vector<std::string> strings((std::size_t{1} << 17) + 8, "short");
  for (std::size_t i = 0; i < strings.size(); i += 1000) strings[i] = "a string beyond twelve";
  auto n = utf8_view(strings);
  std::uint8_t* const views = n->owned[1]->data();
  // Overwrites one int32 inside view i: byte 0 is the size, byte 8 the buffer's index and byte 12
  // the start.
  const auto put = [&](std::size_t i, std::size_t at, std::int32_t value) {
    std::memcpy(views + i * 16 + at, &value, 4);
  };
  const auto past_the_buffer = [&](std::size_t i) {  // 22 bytes of which the last is past it
    put(i, 0, 22);
    put(i, 8, 0);
    // The 132 long strings of 22 bytes fill 2904 bytes, so the start is 2883 and the end 2905, one
    // byte past the buffer.
    put(i, 12, static_cast<std::int32_t>(n->owned[2]->size()) - 21);
  };
  if (negative) {
    put(bad, 0, -3);
  } else {
    past_the_buffer(bad);
  }
  // Elements 131,078 and 131,077 are bad as well. A check that reported whichever piece came to
  // its end first could name one of them in place of `bad`, which lies in the piece before.
  past_the_buffer(strings.size() - 2);
  put(strings.size() - 3, 0, -1);
  return n;
}

const MalformedCase kMalformed[] = {
    {"offsets_fall",
     [] {
       auto n = utf8({"ab", "c"});
       reinterpret_cast<std::int32_t*>(n->owned[1]->data())[1] = 3;  // 0, 3, 3 -> 0, 3, ...
       reinterpret_cast<std::int32_t*>(n->owned[1]->data())[2] = 1;
       return n;
     },
     "offsets fall at element 1 (from 3 to 1)"},
    {"negative_first_offset",
     [] {
       auto n = utf8({"ab"});
       reinterpret_cast<std::int32_t*>(n->owned[1]->data())[0] = -1;
       return n;
     },
     "offset -1 is negative"},
    {"view_beyond_its_buffer",
     [] {
       auto n = utf8_view({"a string well beyond twelve bytes"});
       std::int32_t start = 1;  // one byte further: the string would end past the buffer
       std::memcpy(n->owned[1]->data() + 12, &start, 4);
       return n;
     },
     "element 0 lies outside its data buffer"},
    {"view_of_a_buffer_not_there",
     [] {
       auto n = utf8_view({"a string well beyond twelve bytes"});
       std::int32_t index = 1;
       // There is a single variadic buffer, so 1 is the first index that names none. The size and
       // start are left as they were, which makes the index the only fault.
       std::memcpy(n->owned[1]->data() + 8, &index, 4);
       return n;
     },
     "element 0 lies outside its data buffer"},
    // Views are checked in pieces of 2^16 side by side: the first bad one of all is named.
    {"first_bad_view_of_several_pieces", [] { return utf8_view_with_bad(65539, false); },
     "element 65539 lies outside its data buffer"},
    {"first_negative_view_of_several_pieces", [] { return utf8_view_with_bad(70000, true); },
     "element 70000 has a negative size"},
    {"dictionary_missing",
     [] {
       auto n = std::make_unique<Node>("c", 1, std::vector<Bytes>{{}, Bytes{0}});
       n->set_dictionary(utf8({"a"}));
       // The schema still has its dictionary, so the two structures no longer agree on the
       // column's type.
       n->array.dictionary = nullptr;
       return n;
     },
     "the dictionary is missing"},
    {"index_beyond_the_dictionary",
     [] {
       auto n = std::make_unique<Node>("c", 2, std::vector<Bytes>{{}, Bytes{0, 2}});
       n->set_dictionary(utf8({"a", "b"}));
       return n;
     },
     "index 2 of element 1 is outside the dictionary of 2"},
    {"wrong_buffer_count",
     [] {
       auto n = doubles(1, 1);
       // The list holds two pointers only, so the count has to be refused before a third one is
       // read.
       n->array.n_buffers = 3;
       return n;
     },
     "n_buffers is 3, not 2"},
    {"children_on_a_number_column",
     [] {
       auto n = doubles(1, 1);
       n->add_child(doubles(1, 1));
       return n;
     },
     "n_children is 1 (schema 1), not 0"},
    {"field_shorter_than_its_struct",
     [] {
       auto n = std::make_unique<Node>("+s", 3, std::vector<Bytes>{Bytes{}});
       // The struct declares three rows from offset 0 while its field has two elements.
       n->add_child(doubles(2, 2));
       return n;
     },
     "fewer than the struct's offset + length 3"},
    {"negative_length", [] { return doubles(-1, 1); },
     "negative length, offset or null_count (-1, 0, 0)"},
    {"fixed_size_binary_too_long_to_count_its_bytes",
     [] {
       // The length fits in an int64, but nearly 2^58 elements of nearly 2^31 bytes come to about
       // 2^89 bytes. The refusal must come from a check made before multiplying, as a wrapped
       // product could look small enough.
       auto n = std::make_unique<Node>("w:2147483647", (std::int64_t{1} << 58) - 1,
                                       std::vector<Bytes>{{}, Bytes{1}});
       return n;
     },
     "offset + length is too large for elements of 2147483647 bytes"},
    {"values_absent",
     [] {
       auto n = doubles(1, 1);
       // Seen by the array at once, because its `buffers` pointer refers to this vector's storage.
       n->buffers[1] = nullptr;
       return n;
     },
     "the values buffer is null"},
    {"nulls_without_a_bitmap",
     [] {
       auto n = doubles(1, 1);
       n->array.null_count = 1;
       return n;
     },
     "null_count is positive but the validity bitmap is null"},
    {"released_already",
     [] {
       auto n = doubles(1, 1);
       n->array.release = nullptr;
       return n;
     },
     "the array is released already"},
    {"a_struct_that_contains_itself",
     [] {
       auto n = std::make_unique<Node>("+s", 1, std::vector<Bytes>{Bytes{}});
       // Linked by hand, since add_child would make the node own itself. Following the children
       // would go on without end, so the limit on depth is what stops it.
       n->schema_children.push_back(&n->schema);
       n->array_children.push_back(&n->array);
       n->schema.n_children = n->array.n_children = 1;
       n->schema.children = n->schema_children.data();
       n->array.children = n->array_children.data();
       return n;
     },
     "nested more than 64 levels deep"},
};

class Malformed : public testing::TestWithParam<MalformedCase> {};

TEST_P(Malformed, IsRefusedWithAMessage) {
  const auto node = GetParam().build();
  // Caught by hand and not with EXPECT_THROW, so that the error's kind and text can be checked
  // too.
  try {
    (void)node->view();
    FAIL() << "accepted";
  } catch (const ArrowError& error) {
    EXPECT_EQ(error.kind(), ArrowError::Kind::kMalformed);
    EXPECT_NE(std::string(error.what()).find(GetParam().message), std::string::npos)
        << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Arrays, Malformed, testing::ValuesIn(kMalformed),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------------
// Ownership

// A stream of `batches` one-element struct batches, failing at batch `fail_at` (-1: never).
struct FakeStream {
  std::vector<std::unique_ptr<Node>> batches;
  int next = 0;
  int fail_at = -1;
  std::unique_ptr<Node> schema_source;

  // The C callbacks receive just the stream, so the fake is found again through private_data,
  // which the test sets to its address.
  static FakeStream* self(ArrowArrayStream* s) { return static_cast<FakeStream*>(s->private_data); }
  static int get_schema(ArrowArrayStream* s, ArrowSchema* out) {
    *out = self(s)->schema_source->schema;
    return 0;
  }
  // Hands out a plain copy of the batch's ArrowArray, with its release callback. The buffers stay
  // with the Node in `batches`, so the fake must outlive whatever was read from it.
  static int get_next(ArrowArrayStream* s, ArrowArray* out) {
    FakeStream& f = *self(s);
    // Tested before the end of the stream. The nonzero code reports the failure, and `out` is left
    // untouched, so the reader must not take it for an array to release.
    if (f.next == f.fail_at) return 5;
    if (f.next == static_cast<int>(f.batches.size())) {
      // A return of 0 with a released array is how the C stream interface says that there are no
      // more batches.
      out->release = nullptr;
      return 0;
    }
    *out = f.batches[static_cast<std::size_t>(f.next++)]->array;
    return 0;
  }
  static const char* last_error(ArrowArrayStream*) { return "the source went away"; }
  static void release(ArrowArrayStream* s) { s->release = nullptr; }
};

std::unique_ptr<Node> one_row_batch() {
  auto batch = std::make_unique<Node>("+s", 1, std::vector<Bytes>{Bytes{}});
  batch->add_child(doubles(1, 1));
  return batch;
}

TEST(ArrowBatches, EveryStructureIsReleasedOnceAlsoWhenTheStreamFails) {
  // Three batches in both runs: -1 lets all of them through, while 2 fails after batches 0 and 1
  // were handed over.
  for (const int fail_at : {-1, 2}) {
    released_schemas = released_arrays = 0;
    FakeStream fake;
    fake.fail_at = fail_at;
    fake.schema_source = one_row_batch();
    for (int b = 0; b < 3; ++b) fake.batches.push_back(one_row_batch());
    ArrowArrayStream stream{FakeStream::get_schema, FakeStream::get_next, FakeStream::last_error,
                            FakeStream::release, &fake};
    if (fail_at < 0) {
      columnar::arrow::Batches batches = columnar::arrow::read_stream(stream);
      EXPECT_EQ(batches.arrays.size(), 3u);
      EXPECT_EQ(columnar::arrow::field_views(batches).size(), 1u);
      // Moving must neither release the arrays nor leave them with two owners. The releases come
      // when both objects go out of scope at the end of this block, before the counts below are
      // checked.
      columnar::arrow::Batches moved = std::move(batches);
      EXPECT_EQ(released_arrays, 0);
    } else {
      // The message must carry both the code returned by get_next and the text given by
      // last_error.
      try {
        (void)columnar::arrow::read_stream(stream);
        FAIL() << "accepted";
      } catch (const ArrowError& error) {
        EXPECT_STREQ(error.what(),
                     "the Arrow stream failed to give its next batch (error 5: the source went "
                     "away)");
      }
    }
    // The fake's callbacks release the top-level structures only (not their children).
    EXPECT_EQ(released_schemas, 1) << fail_at;
    // On failure only the batches already received are there to release: failing at batch 2 gives
    // two releases, and a full read gives three.
    EXPECT_EQ(released_arrays, fail_at < 0 ? 3 : fail_at) << fail_at;
  }
}

}  // namespace
