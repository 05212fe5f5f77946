// value_readers.hpp: readers of a row's value as it goes into a buffer of doubles (NaN where
// marked missing), for the grouping and for the gathering of further columns by its order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>

#include "columnar/typed_column.hpp"

namespace columnar {

// Whether converting values of this column to double may round them.
inline bool rounds(const Column& values) noexcept {
  return values.type == ElementType::kInt64 || values.type == ElementType::kUInt64;
}

// Every reader has a cursor: the reader of rows in ascending order from a first row on, which for
// a reader of one contiguous column is the reader itself.

// Any element type, at any stride, with or without a mask: switches on the type at every row.
struct AnyValues {
  Column values;
  std::optional<Column> missing;
  Converted operator()(std::size_t r) const noexcept {
    // A slot marked missing is never read: what it holds under the mask is no value.
    if (missing && missing->load<std::uint8_t>(r) != 0) {
      return {std::numeric_limits<double>::quiet_NaN(), true};
    }
    return convert(values, r);
  }
  bool may_round() const noexcept { return rounds(values); }
  AnyValues cursor(std::size_t /*first*/) const noexcept { return *this; }
};

// Whether values are contiguous float64, the layout PlainFloat64 reads (where none is masked).
inline bool plain_float64(const Column& values) noexcept {
  return values.type == ElementType::kFloat64 && values.stride == sizeof(double);
}

// Whether every chunk of a column given as chunks is.
inline bool plain_float64(std::span<const Column> chunks) noexcept {
  return std::all_of(chunks.begin(), chunks.end(),
                     [](const Column& c) { return plain_float64(c); });
}

// Contiguous float64 without a mask, the common layout, read directly: every value exact.
struct PlainFloat64 {
  const unsigned char* data;
  Converted operator()(std::size_t r) const noexcept {
    double value;
    std::memcpy(&value, data + r * sizeof(double), sizeof value);
    return {value, true};
  }
  static constexpr bool may_round() noexcept { return false; }
  PlainFloat64 cursor(std::size_t /*first*/) const noexcept { return *this; }
};

}  // namespace columnar
