// typed_column.hpp: a column of numbers of one element type, read at a stride, as doubles.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace columnar {

enum class ElementType : std::uint8_t {
  kInt8, kInt16, kInt32, kInt64, kUInt8, kUInt16, kUInt32, kUInt64,
  kFloat16, kFloat32, kFloat64,
};

// Element i of a column is at data + i * stride (in bytes; any alignment, any sign of stride).
struct Column {
  const unsigned char* data = nullptr;
  std::ptrdiff_t stride = 0;
  ElementType type = ElementType::kFloat64;

  template <class T>
  T load(std::size_t i) const noexcept {
    T value;
    std::memcpy(&value, data + static_cast<std::ptrdiff_t>(i) * stride, sizeof value);
    return value;
  }
};

// Row r's number of a contiguous int64 column: a load the compiler can vectorise, where
// Column::load multiplies by a stride it does not know.
struct ContiguousInt64 {
  const unsigned char* data;
  std::int64_t operator()(std::size_t r) const noexcept {
    std::int64_t number;
    std::memcpy(&number, data + r * sizeof number, sizeof number);
    return number;
  }
};

// An IEEE binary16 value, widened exactly (every half is a double).
inline double half_to_double(std::uint16_t h) noexcept {
  const bool negative = (h & 0x8000u) != 0;
  const unsigned exponent = (h >> 10) & 0x1Fu;
  const unsigned fraction = h & 0x3FFu;
  double magnitude;
  if (exponent == 0) {
    magnitude = std::ldexp(static_cast<double>(fraction), -24);  // zero or subnormal
  } else if (exponent == 0x1F) {
    // Infinity, or a NaN keeping its payload's top bits (quiet stays quiet).
    const std::uint64_t bits = 0x7FF0'0000'0000'0000u | (std::uint64_t{fraction} << 42);
    magnitude = std::bit_cast<double>(bits);
  } else {
    magnitude = std::ldexp(static_cast<double>(fraction | 0x400u), static_cast<int>(exponent) - 25);
  }
  return negative ? std::bit_cast<double>(std::bit_cast<std::uint64_t>(magnitude) |
                                          0x8000'0000'0000'0000u)
                  : magnitude;
}

// Element i as a double, and whether that double is exactly the element (only 64-bit integers
// beyond 2^53 in magnitude can round).
struct Converted {
  double value;
  bool exact;
};

inline Converted convert(const Column& column, std::size_t i) noexcept {
  switch (column.type) {
    case ElementType::kInt8: return {double(column.load<std::int8_t>(i)), true};
    case ElementType::kInt16: return {double(column.load<std::int16_t>(i)), true};
    case ElementType::kInt32: return {double(column.load<std::int32_t>(i)), true};
    case ElementType::kUInt8: return {double(column.load<std::uint8_t>(i)), true};
    case ElementType::kUInt16: return {double(column.load<std::uint16_t>(i)), true};
    case ElementType::kUInt32: return {double(column.load<std::uint32_t>(i)), true};
    case ElementType::kInt64: {
      const auto v = column.load<std::int64_t>(i);
      const auto d = static_cast<double>(v);
      // 2^63 itself is not an int64: it rounded from above.
      return {d, d != 9223372036854775808.0 && static_cast<std::int64_t>(d) == v};
    }
    case ElementType::kUInt64: {
      const auto v = column.load<std::uint64_t>(i);
      const auto d = static_cast<double>(v);
      return {d, d != 18446744073709551616.0 && static_cast<std::uint64_t>(d) == v};
    }
    case ElementType::kFloat16: return {half_to_double(column.load<std::uint16_t>(i)), true};
    case ElementType::kFloat32: return {double(column.load<float>(i)), true};
    case ElementType::kFloat64: return {column.load<double>(i), true};
  }
  return {0.0, false};
}

// A signed code as an unsigned position: a negative one becomes huge.
inline std::uint64_t widened(std::int64_t code) noexcept { return static_cast<std::uint64_t>(code); }

// A code column's element i as an unsigned position (negative codes become huge, out of range).
inline std::uint64_t code_at(const Column& column, std::size_t i) noexcept {
  switch (column.type) {
    case ElementType::kInt8: return widened(column.load<std::int8_t>(i));
    case ElementType::kInt16: return widened(column.load<std::int16_t>(i));
    case ElementType::kInt32: return widened(column.load<std::int32_t>(i));
    case ElementType::kInt64: return static_cast<std::uint64_t>(column.load<std::int64_t>(i));
    case ElementType::kUInt8: return column.load<std::uint8_t>(i);
    case ElementType::kUInt16: return column.load<std::uint16_t>(i);
    case ElementType::kUInt32: return column.load<std::uint32_t>(i);
    case ElementType::kUInt64: return column.load<std::uint64_t>(i);
    default: return ~std::uint64_t{0};
  }
}

}  // namespace columnar
