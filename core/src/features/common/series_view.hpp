// series_view.hpp: a read-only view of one series of 64-bit floats, borrowed for one call.
#pragma once

#include <compare>
#include <cstddef>
#include <cstring>
#include <iterator>

namespace features::common {

// Start and count of a contiguous run of doubles owned by someone else (in the module, a NumPy
// array's own buffer). Never owns or frees the memory.
//
// The start need not be aligned for a double: a NumPy array can view a byte buffer at any
// offset. So elements are never read through a `const double*`; each read is an 8-byte copy,
// which compilers turn into one plain (unaligned-capable) load.
class SeriesView {
 public:
  // Iterates the elements by value.
  class Iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = double;
    using difference_type = std::ptrdiff_t;
    using reference = double;
    using pointer = void;

    Iterator() = default;
    explicit Iterator(const unsigned char* at) noexcept : at_(at) {}

    double operator*() const noexcept { return load(at_); }
    double operator[](difference_type k) const noexcept { return *(*this + k); }
    Iterator& operator++() noexcept {
      at_ += sizeof(double);
      return *this;
    }
    Iterator operator++(int) noexcept {
      Iterator old = *this;
      ++*this;
      return old;
    }
    Iterator& operator--() noexcept {
      at_ -= sizeof(double);
      return *this;
    }
    Iterator operator--(int) noexcept {
      Iterator old = *this;
      --*this;
      return old;
    }
    Iterator& operator+=(difference_type k) noexcept {
      at_ += k * static_cast<difference_type>(sizeof(double));
      return *this;
    }
    Iterator& operator-=(difference_type k) noexcept { return *this += -k; }
    friend Iterator operator+(Iterator it, difference_type k) noexcept { return it += k; }
    friend Iterator operator+(difference_type k, Iterator it) noexcept { return it += k; }
    friend Iterator operator-(Iterator it, difference_type k) noexcept { return it -= k; }
    friend difference_type operator-(Iterator a, Iterator b) noexcept {
      return (a.at_ - b.at_) / static_cast<difference_type>(sizeof(double));
    }
    friend bool operator==(Iterator a, Iterator b) noexcept = default;
    friend auto operator<=>(Iterator a, Iterator b) noexcept = default;

   private:
    const unsigned char* at_ = nullptr;
  };

  SeriesView() = default;
  SeriesView(const void* start, std::size_t count) noexcept
      : start_(static_cast<const unsigned char*>(start)), count_(count) {}

  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  double operator[](std::size_t i) const noexcept { return load(start_ + i * sizeof(double)); }
  Iterator begin() const noexcept { return Iterator(start_); }
  Iterator end() const noexcept { return Iterator(start_ + count_ * sizeof(double)); }
  // Copies elements [first, first + count) to `out`, which is aligned.
  void copy_to(double* out, std::size_t first, std::size_t count) const noexcept {
    if (count != 0) std::memcpy(out, start_ + first * sizeof(double), count * sizeof(double));
  }

 private:
  static double load(const unsigned char* at) noexcept {
    double x;
    std::memcpy(&x, at, sizeof x);
    return x;
  }

  const unsigned char* start_ = nullptr;
  std::size_t count_ = 0;
};

}  // namespace features::common
