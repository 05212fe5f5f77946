// arrow_view.hpp: an ArrowSchema/ArrowArray pair checked once against the layout its format
// string names, then read through plain views of its buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/arrow_abi.hpp"
#include "columnar/typed_column.hpp"

namespace columnar::arrow {

// Data that does not follow the Arrow format (kMalformed), or a type this reader does not take
// (kUnsupported). `what()` says which and where.
class ArrowError : public std::runtime_error {
 public:
  enum class Kind : std::uint8_t { kMalformed, kUnsupported };
  ArrowError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// How the buffers of an array are laid out.
enum class Layout : std::uint8_t {
  kFixed,      // validity, values of `width` bytes each (numbers, or fixed_size_binary)
  kBoolean,    // validity, values one bit each
  kOffsets32,  // validity, int32 offsets, bytes (utf8, binary)
  kOffsets64,  // validity, int64 offsets, bytes (large_utf8, large_binary)
  kView,       // validity, 16-byte views, variadic byte buffers, their int64 sizes
  kStruct,     // validity; the fields are children
  kOther,      // a type this reader does not read: only its length and offset are checked
};

// What the values mean; for a dictionary-encoded array, what its indices are (kInteger).
enum class Logical : std::uint8_t {
  kInteger,
  kFloat,
  kBoolean,
  kDate,
  kTimestamp,
  kDuration,
  kTime,
  kString,
  kBinary,
  kStruct,
  kOther,
  kDecimal,  // kFixed: a two's-complement integer of `width` bytes, scaled by the format's scale
};

struct ArrowType {
  Layout layout = Layout::kFixed;
  Logical logical = Logical::kInteger;
  ElementType element = ElementType::kInt64;  // of kFixed arrays of numbers
  std::size_t width = 0;                      // bytes per element of kFixed arrays
  std::string format;                         // the format string as given
};

// The type of a format string (kOther for one this reader does not read).
ArrowType parse_format(std::string_view format);

// A checked array: every pointer below is inside the buffers its ArrowArray holds, and stays
// valid while that array is not released (the view does not own it). Element i of the view is
// element `offset + i` of its buffers.
struct ArrowView {
  ArrowType type;
  std::string name;  // the schema's field name
  std::size_t length = 0;
  std::size_t offset = 0;
  const std::uint8_t* validity = nullptr;       // null: every element valid
  const std::uint8_t* values = nullptr;         // elements, offsets or views
  const std::uint8_t* data = nullptr;           // the bytes of kOffsets32/kOffsets64
  std::vector<const std::uint8_t*> variadic;    // the byte buffers of kView
  std::vector<std::int64_t> variadic_sizes;     // and their sizes, as the array declared them
  std::vector<ArrowView> children;              // kStruct: one per field
  std::shared_ptr<const ArrowView> dictionary;  // dictionary-encoded: the values

  bool valid(std::size_t i) const noexcept {
    if (validity == nullptr) return true;
    const std::size_t bit = offset + i;
    return ((validity[bit >> 3] >> (bit & 7)) & 1u) != 0;
  }
  // The bytes of element i of a string or binary array (kOffsets32, kOffsets64, kView).
  std::string_view bytes(std::size_t i) const noexcept;
  // Element i of an integer array of any width (dictionary indices), widened.
  std::int64_t integer(std::size_t i) const noexcept;
};

// Checks `array` against `schema` (and, with them, their children and dictionaries) and returns
// its view: the format string, n_buffers and n_children, offset + length, the buffers that
// elements need present, offsets that never fall from 0 or more, views inside their buffers,
// children as long as their parent, a dictionary present where the schema has one and every
// valid index inside it. Throws ArrowError naming `where` (and the field in it); reads no byte
// outside what the array declares.
ArrowView validated_view(const ArrowSchema& schema, const ArrowArray& array,
                         const std::string& where = "the Arrow data");
// The same for a struct of which only the fields marked in `wanted` are checked (and read): the
// others' views hold only their type, name and length.
ArrowView validated_fields(const ArrowSchema& schema, const ArrowArray& array,
                           const std::vector<bool>& wanted,
                           const std::string& where = "the Arrow data");

// The number of elements marked missing by the validity bitmap.
std::size_t count_missing(const ArrowView& view) noexcept;
// One byte per element, 1 where it is missing.
void write_missing(const ArrowView& view, std::uint8_t* out) noexcept;
// The first byte of element 0 of a kFixed array.
inline const std::uint8_t* fixed_data(const ArrowView& view) noexcept {
  return view.length == 0 ? view.values : view.values + view.offset * view.type.width;
}

}  // namespace columnar::arrow
