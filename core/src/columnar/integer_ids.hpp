// integer_ids.hpp: integer ids read as int64, from one column or from chunks one after another.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "columnar/column_chunks.hpp"
#include "columnar/typed_column.hpp"

namespace columnar {

// An integer column's element i as an int64 (uint64 ones beyond the int64 range wrap; callers
// that must tell them apart check the range first).
inline std::int64_t integer_at(const Column& column, std::size_t i) noexcept {
  return static_cast<std::int64_t>(code_at(column, i));
}

// The ids of a column of several chunks (the chunks of an Arrow column, read where they lie).
using IntegerChunks = ColumnChunks;

// Readers of row r's id. Each has a cursor: the reader that a task of rows uses, which for one
// column is the reader itself.

// One column of any integer type, at any stride.
struct AnyIntegers {
  Column ids;
  std::int64_t operator()(std::size_t r) const noexcept { return integer_at(ids, r); }
  AnyIntegers cursor(std::size_t /*first*/) const noexcept { return *this; }
};

// One contiguous int64 column, the common layout: a load the compiler can vectorise.
struct PlainInt64 {
  ContiguousInt64 ids;
  std::int64_t operator()(std::size_t r) const noexcept { return ids(r); }
  PlainInt64 cursor(std::size_t /*first*/) const noexcept { return *this; }
};

// One contiguous uint32 column (the physical numbers of polars Categoricals): a load the compiler
// can vectorise too.
struct PlainUInt32 {
  const unsigned char* data;
  std::int64_t operator()(std::size_t r) const noexcept {
    std::uint32_t id;
    std::memcpy(&id, data + r * sizeof id, sizeof id);
    return id;
  }
  PlainUInt32 cursor(std::size_t /*first*/) const noexcept { return *this; }
};

// Chunks, all contiguous of element type T (kAny: any types and strides, switched on per row).
// A cursor keeps the chunk that holds the row it read last and looks for another only when a
// row lies outside it: one compare a row, wherever the rows go (a pass reads mostly forward,
// now and then the row before a task's first).
struct AnyType {};
template <class T>
struct ChunkedIntegers {
  IntegerChunks whole;

  class Cursor {
   public:
    Cursor(const IntegerChunks& whole, std::size_t first) noexcept : whole_(&whole) { seek(first); }
    std::int64_t operator()(std::size_t r) noexcept {
      // Unsigned: a row before the chunk's start wraps beyond its length.
      if (r - start_ >= length_) seek(r);
      const std::size_t i = r - start_;
      if constexpr (std::is_same_v<T, AnyType>) {
        return integer_at(column_, i);
      } else {
        T id;
        std::memcpy(&id, column_.data + i * sizeof(T), sizeof id);
        return static_cast<std::int64_t>(id);
      }
    }

   private:
    // The chunk that holds row r: the last one that starts at r or before it, which is never
    // an empty one. A cursor made at the end of the rows (a pass over no rows) reads none.
    void seek(std::size_t r) noexcept {
      const auto starts = whole_->starts;
      const auto after = std::upper_bound(starts.begin(), starts.end(), r);
      if (after == starts.begin() || after == starts.end()) return;
      const auto k = static_cast<std::size_t>(after - starts.begin() - 1);
      column_ = whole_->chunks[k];
      start_ = starts[k];
      length_ = starts[k + 1] - starts[k];
    }
    const IntegerChunks* whole_;
    Column column_;
    std::size_t start_ = 0;
    std::size_t length_ = 0;
  };
  Cursor cursor(std::size_t first) const noexcept { return Cursor(whole, first); }
};

// Calls `work(reader)` with the reader that fits the chunks: one whose chunks are all contiguous
// of one integer type reads that type directly.
template <class Work>
decltype(auto) with_integer_reader(const IntegerChunks& ids, Work&& work) {
  const auto all = [&](ElementType type, std::size_t size) {
    return std::all_of(ids.chunks.begin(), ids.chunks.end(), [&](const Column& chunk) {
      return chunk.type == type && chunk.stride == static_cast<std::ptrdiff_t>(size);
    });
  };
  if (all(ElementType::kInt64, 8)) return work(ChunkedIntegers<std::int64_t>{ids});
  if (all(ElementType::kInt32, 4)) return work(ChunkedIntegers<std::int32_t>{ids});
  if (all(ElementType::kUInt32, 4)) return work(ChunkedIntegers<std::uint32_t>{ids});
  if (all(ElementType::kUInt64, 8)) return work(ChunkedIntegers<std::uint64_t>{ids});
  return work(ChunkedIntegers<AnyType>{ids});
}

}  // namespace columnar
