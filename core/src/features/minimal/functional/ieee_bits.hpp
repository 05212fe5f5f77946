// ieee_bits.hpp: classifying and changing doubles through their bit patterns, with no arithmetic.
#pragma once

#include <bit>
#include <cstdint>

namespace features::minimal::functional {

inline constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
inline constexpr std::uint64_t kExponentBits = 0x7FF0'0000'0000'0000;
inline constexpr std::uint64_t kQuietBit = std::uint64_t{1} << 51;

// The quiet NaN that results made of no NaN operand carry (0x7FF8000000000000).
inline constexpr double kQuietNaN = std::bit_cast<double>(kExponentBits | kQuietBit);

// True for every NaN, quiet or signalling, of either sign; false for infinities.
constexpr bool is_nan(double x) noexcept {
  return (std::bit_cast<std::uint64_t>(x) & ~kSignBit) > kExponentBits;
}

// True for a NaN whose quiet bit (bit 51) is clear, of either sign; false for quiet NaNs.
constexpr bool is_signalling_nan(double x) noexcept {
  return is_nan(x) && (std::bit_cast<std::uint64_t>(x) & kQuietBit) == 0;
}

// x with its sign bit cleared: |-0.0| is +0.0, and a NaN keeps its payload and stays quiet or
// signalling, since no arithmetic touches it.
constexpr double ieee_abs(double x) noexcept {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) & ~kSignBit);
}

}  // namespace features::minimal::functional
