// arrow_view.cpp: the format strings taken, the checks of an array against its layout, and the
// plain reads over checked views.
#include "columnar/arrow_view.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "extractor/thread_pool.hpp"

namespace columnar::arrow {
namespace {

using Kind = ArrowError::Kind;

// Deeper nesting is refused: a schema or array whose children lead back to itself would
// otherwise recurse without end.
constexpr int kMaxDepth = 64;
// The widest fixed_size_binary element read (Arrow's limit: the int32 range).
constexpr std::size_t kMaxFixedWidth = std::numeric_limits<std::int32_t>::max();

// Every failed check ends here, and since it throws and never returns, the code after a call may
// rely on the condition just tested. The path in `where` grows as the checks descend into fields
// and dictionaries.
[[noreturn]] void malformed(const std::string& where, const std::string& what) {
  throw ArrowError(Kind::kMalformed, "malformed Arrow data in " + where + ": " + what);
}

// The width counts bytes and is what turns an element index into an address. Types with no number
// type of their own here, decimals and fixed_size_binary, pass kUInt8 as their element.
ArrowType fixed(Logical logical, ElementType element, std::size_t width, std::string_view format) {
  return ArrowType{Layout::kFixed, logical, element, width, std::string(format)};
}

// For layouts without a byte width: the width stays 0, which also makes run() skip its width
// overflow test, and the kInt64 element is only a filler.
ArrowType of_layout(Layout layout, Logical logical, std::string_view format) {
  return ArrowType{layout, logical, ElementType::kInt64, 0, std::string(format)};
}

// Copied with memcpy because nothing here checks that the buffers are aligned, and a cast pointer
// would need that.
std::int64_t load_int64(const std::uint8_t* p) noexcept {
  std::int64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::int32_t load_int32(const std::uint8_t* p) noexcept {
  std::int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Element i of an offsets buffer of either width.
std::int64_t offset_at(const ArrowView& view, std::size_t i) noexcept {
  // Here i counts from the start of the buffer, so callers add view.offset themselves. Any layout
  // but kOffsets32 is read as 8-byte offsets, so only the two offset layouts may come here.
  return view.type.layout == Layout::kOffsets32 ? load_int32(view.values + i * 4)
                                                : load_int64(view.values + i * 8);
}

// A decimal: "d:" + precision + "," + scale, then "," + 32, 64, 128 or 256 bits (128 where
// absent); the precision positive, the scale possibly negative. Anything else is not read.
ArrowType decimal_format(std::string_view f) {
  // One to nine decimal digits, with no sign or space. An empty part fails, which is how "d:,2" is
  // turned down.
  const auto digits = [](std::string_view part) {
    return !part.empty() && part.size() <= 9 &&
           part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  std::string_view rest = f.substr(2);
  std::string_view parts[3];
  std::size_t count = 0;
  // Splits at the commas: "d:10,2" gives "10" and "2" and leaves at the missing comma with count
  // 2, while "d:10,2,256" leaves with count 3. A comma after the third part, even a trailing one,
  // makes the format kOther.
  while (count < 3) {
    const std::size_t comma = rest.find(',');
    parts[count++] = rest.substr(0, comma);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
    if (count == 3) return of_layout(Layout::kOther, Logical::kOther, f);  // a fourth part
  }
  // Takes off a single minus sign, so "-2" is tested as "2". A lone "-" becomes empty and "--2"
  // keeps a sign, and digits() refuses both. The test for empty comes first because parts[1] has
  // no first character when the format has no comma.
  const std::string_view scale =
      !parts[1].empty() && parts[1][0] == '-' ? parts[1].substr(1) : parts[1];
  if (count < 2 || !digits(parts[0]) || !digits(scale))
    return of_layout(Layout::kOther, Logical::kOther, f);
  const std::string_view bits = count == 3 ? parts[2] : std::string_view("128");
  for (const std::size_t width : {4u, 8u, 16u, 32u}) {
    // Compared as text, so only the exact spellings match: "128" gives a width of 16 bytes,
    // whereas "0128" or "100" match nothing and end as kOther.
    if (bits == std::to_string(width * 8))
      return fixed(Logical::kDecimal, ElementType::kUInt8, width, f);
  }
  return of_layout(Layout::kOther, Logical::kOther, f);
}

}  // namespace

// An unknown format is not an error here: it comes back as kOther, and the caller decides what to
// do with such a column. The result keeps its own copy of the string, so it does not depend on the
// schema's lifetime.
ArrowType parse_format(std::string_view f) {
  using E = ElementType;
  // A single character that is not listed falls through to the tests below, which all need at
  // least two characters, and so ends as kOther.
  if (f.size() == 1) {
    switch (f[0]) {
      case 'b':
        return of_layout(Layout::kBoolean, Logical::kBoolean, f);
      case 'c':
        return fixed(Logical::kInteger, E::kInt8, 1, f);
      case 'C':
        return fixed(Logical::kInteger, E::kUInt8, 1, f);
      case 's':
        return fixed(Logical::kInteger, E::kInt16, 2, f);
      case 'S':
        return fixed(Logical::kInteger, E::kUInt16, 2, f);
      case 'i':
        return fixed(Logical::kInteger, E::kInt32, 4, f);
      case 'I':
        return fixed(Logical::kInteger, E::kUInt32, 4, f);
      case 'l':
        return fixed(Logical::kInteger, E::kInt64, 8, f);
      case 'L':
        return fixed(Logical::kInteger, E::kUInt64, 8, f);
      case 'e':
        return fixed(Logical::kFloat, E::kFloat16, 2, f);
      case 'f':
        return fixed(Logical::kFloat, E::kFloat32, 4, f);
      case 'g':
        return fixed(Logical::kFloat, E::kFloat64, 8, f);
      case 'u':
        return of_layout(Layout::kOffsets32, Logical::kString, f);
      case 'U':
        return of_layout(Layout::kOffsets64, Logical::kString, f);
      case 'z':
        return of_layout(Layout::kOffsets32, Logical::kBinary, f);
      case 'Z':
        return of_layout(Layout::kOffsets64, Logical::kBinary, f);
      default:
        break;
    }
  }
  // fixed_size_binary: "w:" + the width in bytes, a positive int32.
  if (f.size() > 2 && f.substr(0, 2) == "w:") {
    std::size_t width = 0;
    for (const char digit : f.substr(2)) {
      // The width is tested before it is multiplied, so the sum cannot wrap: the limit divided by
      // 10 is 214748364, and one more digit gives at most 2147483649. That can still be just over
      // the int32 range, which the test after the loop catches.
      if (digit < '0' || digit > '9' || width > kMaxFixedWidth / 10)
        return of_layout(Layout::kOther, Logical::kOther, f);
      width = width * 10 + static_cast<std::size_t>(digit - '0');
    }
    if (width == 0 || width > kMaxFixedWidth) return of_layout(Layout::kOther, Logical::kOther, f);
    return fixed(Logical::kBinary, E::kUInt8, width, f);
  }
  if (f.size() > 2 && f.substr(0, 2) == "d:") return decimal_format(f);
  if (f == "vu") return of_layout(Layout::kView, Logical::kString, f);
  if (f == "vz") return of_layout(Layout::kView, Logical::kBinary, f);
  if (f == "+s") return of_layout(Layout::kStruct, Logical::kStruct, f);
  if (f == "tdD") return fixed(Logical::kDate, E::kInt32, 4, f);
  if (f == "tdm") return fixed(Logical::kDate, E::kInt64, 8, f);
  // Times in seconds or milliseconds are stored in 32 bits, those in microseconds or nanoseconds
  // in 64, so the unit decides the width as well.
  if (f == "tts" || f == "ttm") return fixed(Logical::kTime, E::kInt32, 4, f);
  if (f == "ttu" || f == "ttn") return fixed(Logical::kTime, E::kInt64, 8, f);
  // The length is tested before the character is read, so a short format gives false instead of a
  // read past its end.
  const auto unit = [&](std::size_t at) {
    return f.size() > at && std::string_view("smun").find(f[at]) != std::string_view::npos;
  };
  if (f.size() == 3 && f.substr(0, 2) == "tD" && unit(2))
    return fixed(Logical::kDuration, E::kInt64, 8, f);
  // A timestamp: "ts" + unit + ":" + the time zone (empty for none).
  if (f.size() >= 4 && f.substr(0, 2) == "ts" && unit(2) && f[3] == ':')
    return fixed(Logical::kTimestamp, E::kInt64, 8, f);
  return of_layout(Layout::kOther, Logical::kOther, f);
}

// Does no checks of its own: it relies on check_offsets or check_views having accepted the array.
// Those skip the views of missing elements, so in a kView array call this only where valid(i) is
// true.
std::string_view ArrowView::bytes(std::size_t i) const noexcept {
  const std::size_t at = offset + i;
  if (type.layout == Layout::kView) {
    const std::uint8_t* view = values + at * 16;
    const auto size = static_cast<std::size_t>(load_int32(view));
    // Up to 12 bytes are stored in the view itself, right after the 4-byte size, so the result
    // points into the views buffer and not into a variadic one.
    if (size <= 12) return {reinterpret_cast<const char*>(view + 4), size};
    // A longer string has a 4-byte prefix at byte 4, then the buffer index at byte 8 and the start
    // within that buffer at byte 12. The prefix is skipped.
    const auto buffer = static_cast<std::size_t>(load_int32(view + 8));
    const auto start = static_cast<std::size_t>(load_int32(view + 12));
    return {reinterpret_cast<const char*>(variadic[buffer] + start), size};
  }
  const std::int64_t start = offset_at(*this, at);
  const std::int64_t end = offset_at(*this, at + 1);
  // An empty element must not touch `data`, which may be null when all the elements are empty:
  // check_offsets allows that.
  if (end == start) return {};
  return {reinterpret_cast<const char*>(data + start), static_cast<std::size_t>(end - start)};
}

std::int64_t ArrowView::integer(std::size_t i) const noexcept {
  // fixed_data has already moved the pointer by view.offset, so i is passed on unshifted; adding
  // the offset again would read the wrong elements.
  const Column column{fixed_data(*this), static_cast<std::ptrdiff_t>(type.width), type.element};
  switch (type.element) {
    case ElementType::kInt8:
      return column.load<std::int8_t>(i);
    case ElementType::kInt16:
      return column.load<std::int16_t>(i);
    case ElementType::kInt32:
      return column.load<std::int32_t>(i);
    case ElementType::kUInt8:
      return column.load<std::uint8_t>(i);
    case ElementType::kUInt16:
      return column.load<std::uint16_t>(i);
    case ElementType::kUInt32:
      return column.load<std::uint32_t>(i);
    // An index beyond the int64 range is negative here, and so outside any dictionary.
    default:
      return column.load<std::int64_t>(i);
  }
}

// ---------------------------------------------------------------------------------------------
// Checks

namespace {

// Checks one level of the tree. It holds references only, so it lives no longer than the call to
// check() that makes it. Children and dictionaries go back through check(), which gives each its
// own Checker with a longer path and a greater depth.
struct Checker {
  const ArrowSchema& schema;
  const ArrowArray& array;
  std::string where;
  int depth;
  const std::vector<bool>* wanted = nullptr;  // of a struct's fields; null: all

  ArrowView run();

 private:
  // The index is not tested: check_counts must have accepted n_buffers and a non-null `buffers`
  // first.
  const std::uint8_t* buffer(std::size_t i) const {
    return static_cast<const std::uint8_t*>(array.buffers[i]);
  }
  void check_counts(const ArrowType& type) const;
  void check_offsets(const ArrowView& view) const;
  void check_views(ArrowView& view) const;
  void check_children(ArrowView& view) const;
  void check_dictionary(ArrowView& view) const;
};

// The way into each level, from the public functions at depth 0 and from the recursion at depth +
// 1. Depth 64 is still read and 65 is refused, before anything of that level is looked at. The
// recursive calls leave `wanted` null, so a chosen field is checked whole.
ArrowView check(const ArrowSchema& schema, const ArrowArray& array, std::string where, int depth,
                const std::vector<bool>* wanted = nullptr) {
  if (depth > kMaxDepth) malformed(where, "nested more than 64 levels deep");
  return Checker{schema, array, std::move(where), depth, wanted}.run();
}

// Must run before any buffer or child is fetched, since the counts accepted here are what keep
// those subscripts in range.
void Checker::check_counts(const ArrowType& type) const {
  const std::int64_t buffers = array.n_buffers;
  switch (type.layout) {
    case Layout::kFixed:
    case Layout::kBoolean:
      if (buffers != 2) malformed(where, "n_buffers is " + std::to_string(buffers) + ", not 2");
      break;
    case Layout::kOffsets32:
    case Layout::kOffsets64:
      if (buffers != 3) malformed(where, "n_buffers is " + std::to_string(buffers) + ", not 3");
      break;
    case Layout::kView:
      // The least is validity, views and the sizes; with exactly 3 there are no variadic buffers,
      // and every string has to be inline.
      if (buffers < 3)
        malformed(where, "n_buffers is " + std::to_string(buffers) + ", not 3 or more");
      break;
    case Layout::kStruct:
      if (buffers != 1) malformed(where, "n_buffers is " + std::to_string(buffers) + ", not 1");
      break;
    case Layout::kOther:
      return;  // neither its buffers nor its children are read
  }
  if (array.buffers == nullptr) malformed(where, "buffers is null");
  // Only a struct may have children, and its schema sets the number; for the other layouts both
  // counts must be 0.
  const std::int64_t children = type.layout == Layout::kStruct ? schema.n_children : 0;
  if (schema.n_children != children || array.n_children != children) {
    malformed(where, "n_children is " + std::to_string(array.n_children) + " (schema " +
                         std::to_string(schema.n_children) + "), not " + std::to_string(children));
  }
  if (children > 0 && (schema.children == nullptr || array.children == nullptr))
    malformed(where, "children is null");
}

void Checker::check_offsets(const ArrowView& view) const {
  // An empty array may come without an offsets buffer, so this has to return before the first
  // offset is read.
  if (view.length == 0) return;
  if (view.values == nullptr) malformed(where, "the offsets buffer is null");
  // Only the first offset is tested for being negative: as none of the later ones may fall below
  // the one before, they cannot be negative either.
  std::int64_t previous = offset_at(view, view.offset);
  if (previous < 0) malformed(where, "offset " + std::to_string(previous) + " is negative");
  // An array of n elements has n + 1 offsets, hence `<=`. With offset 2 and length 3, entries 2 to
  // 5 are read. Element i - 1 lies between offsets i - 1 and i, which is why the message names it.
  for (std::size_t i = 1; i <= view.length; ++i) {
    const std::int64_t next = offset_at(view, view.offset + i);
    if (next < previous) {
      malformed(where, "offsets fall at element " + std::to_string(i - 1) + " (from " +
                           std::to_string(previous) + " to " + std::to_string(next) + ")");
    }
    previous = next;
  }
  // `previous` is now the last offset. If it equals the first, as in 5, 5, 5, no element has any
  // bytes and a null data buffer is accepted.
  if (previous > offset_at(view, view.offset) && view.data == nullptr)
    malformed(where, "the data buffer is null");
}

void Checker::check_views(ArrowView& view) const {
  // The variadic buffers lie between the views and the sizes: with n_buffers 5 there are two, at 2
  // and 3, and the sizes are at 4.
  const auto variadic = static_cast<std::size_t>(array.n_buffers - 3);
  const std::uint8_t* sizes = buffer(static_cast<std::size_t>(array.n_buffers - 1));
  if (variadic > 0 && sizes == nullptr) malformed(where, "the buffer sizes are null");
  std::vector<std::int64_t>& size_of = view.variadic_sizes;
  size_of.resize(variadic);
  for (std::size_t b = 0; b < variadic; ++b) {
    size_of[b] = load_int64(sizes + b * 8);
    view.variadic.push_back(buffer(2 + b));
    // A buffer of size 0 may be null, because no view longer than 12 bytes can fit in it.
    if (size_of[b] < 0 || (size_of[b] > 0 && view.variadic[b] == nullptr))
      malformed(where, "variadic buffer " + std::to_string(b) + " is null or of negative size");
  }
  if (view.length == 0) return;
  if (view.values == nullptr) malformed(where, "the views buffer is null");
  // Whether view i is bad (a negative size, or bytes outside its buffer).
  const auto bad = [&](std::size_t i) {
    if (!view.valid(i)) return false;  // the view of a missing element is never read
    const std::uint8_t* v = view.values + (view.offset + i) * 16;
    const std::int32_t size = load_int32(v);
    if (size < 0) return true;
    if (size <= 12) return false;
    const std::int32_t index = load_int32(v + 8);
    const std::int32_t start = load_int32(v + 12);
    // The order matters: the index is proved to be in range before it is used on size_of. The sum
    // is made in 64 bits, since a start near 2147483647 plus the size would overflow an int32.
    return index < 0 || static_cast<std::size_t>(index) >= variadic || start < 0 ||
           std::int64_t{start} + size > size_of[static_cast<std::size_t>(index)];
  };
  // Every view is checked, in pieces on the pool (a column of millions of rows takes
  // milliseconds alone); each piece notes its first bad view, and the first of all is refused.
  constexpr std::size_t kPiece = std::size_t{1} << 16;
  // Rounded up, so that a last partial piece counts: 65537 rows make two pieces, the second of one
  // row.
  const std::size_t pieces = (view.length + kPiece - 1) / kPiece;
  // view.length, which is no element's index, stands for "nothing bad found" in a piece.
  std::vector<std::size_t> first_bad(pieces, view.length);
  // Each piece writes only its own slot of first_bad, so no lock is needed. Bad views are noted
  // instead of thrown, and the refusal comes from the calling thread once the pieces are done.
  extractor::pool::run_indexed(pieces, [&](std::size_t p) {
    const std::size_t end = std::min(view.length, (p + 1) * kPiece);
    for (std::size_t i = p * kPiece; i < end; ++i) {
      if (bad(i)) {
        first_bad[p] = i;
        return;
      }
    }
  }, view.length);
  // The length is above 0 here, so there is at least one piece to take the minimum of. The lowest
  // index wins whatever order the pieces ran in, which keeps the message the same from run to run.
  const std::size_t i = *std::min_element(first_bad.begin(), first_bad.end());
  if (i == view.length) return;
  // Read once more for the message: only which of the two it is depends on it.
  if (load_int32(view.values + (view.offset + i) * 16) < 0)
    malformed(where, "element " + std::to_string(i) + " has a negative size");
  malformed(where, "element " + std::to_string(i) + " lies outside its data buffer");
}

void Checker::check_children(ArrowView& view) const {
  for (std::int64_t c = 0; c < array.n_children; ++c) {
    const ArrowSchema* child_schema = schema.children[c];
    const ArrowArray* child_array = array.children[c];
    if (child_schema == nullptr || child_array == nullptr)
      malformed(where, "child " + std::to_string(c) + " is null");
    // The subscript is in range because validated_fields matched the size of `wanted` to the
    // schema's n_children, and check_counts matched the array's to that. A skipped field still
    // gets an entry, so the children keep the schema's numbering.
    if (wanted != nullptr && !(*wanted)[static_cast<std::size_t>(c)]) {
      // A field not asked for: neither its format nor its buffers are looked at.
      ArrowView skipped;
      skipped.type = parse_format("");
      skipped.name = child_schema->name == nullptr ? "" : child_schema->name;
      skipped.length = view.length;
      view.children.push_back(std::move(skipped));
      continue;
    }
    // The label in error paths: the quoted name where there is one, else the position, as in "the
    // Arrow data, field 'id'" or "the Arrow data, field 3".
    std::string field = std::to_string(c);
    if (child_schema->name != nullptr && *child_schema->name != '\0') {
      field.assign(1, '\'').append(child_schema->name).append(1, '\'');
    }
    // The child is checked over its own full length, before it is narrowed to the struct's range
    // below.
    ArrowView child = check(*child_schema, *child_array, where + ", field " + field, depth + 1);
    // A field's element i is element `offset + i` of the struct's own range of the child.
    if (child.length < view.offset + view.length) {
      malformed(where, "field " + std::to_string(c) + " has " + std::to_string(child.length) +
                           " elements, fewer than the struct's offset + length " +
                           std::to_string(view.offset + view.length));
    }
    // With a struct of offset 2 and length 3 over a child of offset 1 and length 5, the child
    // passes (2 + 3 is not above 5), and its view then has offset 3 and length 3.
    child.offset += view.offset;
    child.length = view.length;
    view.children.push_back(std::move(child));
  }
}

// Runs last in run(), because reading the indices needs the values buffer and the validity bitmap
// already set and checked.
void Checker::check_dictionary(ArrowView& view) const {
  if (schema.dictionary == nullptr) {
    if (array.dictionary != nullptr) malformed(where, "a dictionary without one in the schema");
    return;
  }
  if (array.dictionary == nullptr) malformed(where, "the dictionary is missing");
  if (view.type.logical != Logical::kInteger)
    malformed(where, "dictionary indices of format '" + view.type.format + "'");
  auto values = std::make_shared<ArrowView>(
      check(*schema.dictionary, *array.dictionary, where + ".dictionary", depth + 1));
  const auto size = static_cast<std::int64_t>(values->length);
  for (std::size_t i = 0; i < view.length; ++i) {
    // The index stored under a missing element may be anything, so it is not held to the range.
    if (!view.valid(i)) continue;
    const std::int64_t index = view.integer(i);
    // An empty dictionary is accepted only if every element is missing, as no index is below a
    // size of 0.
    if (index < 0 || index >= size) {
      malformed(where, "index " + std::to_string(index) + " of element " + std::to_string(i) +
                           " is outside the dictionary of " + std::to_string(size));
    }
  }
  view.dictionary = std::move(values);
}

// The order of the steps carries the check: the release marks before any other field, the signs
// and the size of offset + length before the casts to size_t, the counts before the buffers, and
// the buffers before what they contain.
ArrowView Checker::run() {
  if (array.release == nullptr) malformed(where, "the array is released already");
  if (schema.release == nullptr) malformed(where, "the schema is released already");
  if (schema.format == nullptr) malformed(where, "the format is null");
  ArrowView view;
  view.type = parse_format(schema.format);
  view.name = schema.name == nullptr ? "" : schema.name;
  // A null_count of -1 is allowed: it is Arrow's way of saying that the nulls have not been
  // counted.
  if (array.length < 0 || array.offset < 0 || array.null_count < -1) {
    malformed(where, "negative length, offset or null_count (" + std::to_string(array.length) +
                         ", " + std::to_string(array.offset) + ", " +
                         std::to_string(array.null_count) + ")");
  }
  // Byte positions of element offset + length + 1 must not overflow, for 16-byte views too.
  if (array.length > (std::numeric_limits<std::int64_t>::max() >> 5) - array.offset)
    malformed(where, "offset + length is too large");
  check_counts(view.type);
  view.length = static_cast<std::size_t>(array.length);
  view.offset = static_cast<std::size_t>(array.offset);
  // Leaves before any buffer or dictionary is touched, so the view has null pointers and only its
  // type, name, length and offset are set.
  if (view.type.layout == Layout::kOther) return view;
  view.validity = buffer(0);
  // With a null_count of 0 or -1 a missing bitmap is accepted, and valid() then takes every
  // element as present.
  if (view.validity == nullptr && array.null_count > 0)
    malformed(where, "null_count is positive but the validity bitmap is null");
  // A struct has just the validity buffer, so buffer(1) would read past the end of its `buffers`.
  if (view.type.layout != Layout::kStruct) view.values = buffer(1);
  switch (view.type.layout) {
    case Layout::kFixed:
    case Layout::kBoolean:
      if (view.length > 0 && view.values == nullptr) malformed(where, "the values buffer is null");
      // Bytes up to the last element must be countable (wide fixed_size_binary elements).
      if (view.type.width > 0 &&
          view.offset + view.length > std::numeric_limits<std::size_t>::max() / view.type.width)
        malformed(where, "offset + length is too large for elements of " +
                             std::to_string(view.type.width) + " bytes");
      break;
    case Layout::kOffsets32:
    case Layout::kOffsets64:
      view.data = buffer(2);
      check_offsets(view);
      break;
    case Layout::kView:
      check_views(view);
      break;
    case Layout::kStruct:
      check_children(view);
      break;
    case Layout::kOther:
      break;
  }
  check_dictionary(view);
  return view;
}

}  // namespace

ArrowView validated_view(const ArrowSchema& schema, const ArrowArray& array,
                         const std::string& where) {
  return check(schema, array, where, 0);
}

// The size of `wanted` is compared here, before the check starts, because check_children uses it
// as a plain subscript. The choice covers the top level's fields only.
ArrowView validated_fields(const ArrowSchema& schema, const ArrowArray& array,
                           const std::vector<bool>& wanted, const std::string& where) {
  if (schema.n_children >= 0 && wanted.size() != static_cast<std::size_t>(schema.n_children))
    malformed(where, "the fields asked for do not match the schema's");
  return check(schema, array, where, 0, &wanted);
}

// ---------------------------------------------------------------------------------------------
// Bitmaps

std::size_t count_missing(const ArrowView& view) noexcept {
  if (view.validity == nullptr) return 0;
  // Counts the set bits and subtracts at the end. The bitmap is the source, not the array's
  // null_count, which may be -1.
  std::size_t present = 0;
  std::size_t i = 0;
  // Bit by bit up to a byte boundary of the bitmap, then whole bytes, then the last bits.
  for (; i < view.length && ((view.offset + i) & 7) != 0; ++i) present += view.valid(i) ? 1 : 0;
  // With offset 3 and length 20, the loop above takes elements 0 to 4 (bits 3 to 7), this one
  // takes elements 5 to 12 as byte 1, and the last 7 go bit by bit. A byte is counted whole only
  // if all its 8 bits belong to the view.
  for (; i + 8 <= view.length; i += 8)
    present += static_cast<std::size_t>(std::popcount(view.validity[(view.offset + i) >> 3]));
  for (; i < view.length; ++i) present += view.valid(i) ? 1 : 0;
  return view.length - present;
}

// `out` must have room for view.length bytes. The bytes are indexed from the view's first element,
// so the offset does not show in them.
void write_missing(const ArrowView& view, std::uint8_t* out) noexcept {
  if (view.validity == nullptr) {
    std::memset(out, 0, view.length);
    return;
  }
  for (std::size_t i = 0; i < view.length; ++i) out[i] = view.valid(i) ? 0 : 1;
}

}  // namespace columnar::arrow
