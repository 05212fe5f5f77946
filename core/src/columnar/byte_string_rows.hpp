// byte_string_rows.hpp: a row's bytes of an Arrow byte-string chunk, read once and kept in bounds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>
#include <vector>

#include "columnar/string_codes.hpp"
#include "runtime/fallible_allocation.hpp"

namespace columnar::byte_rows {

// The bytes of one row as read: always inside the row's buffer (or the inline part of its view).
struct Bytes {
  const std::uint8_t* data;
  std::size_t size;
};

// What an empty row points at, so that no byte range has a null pointer (memcmp and memcpy want
// a valid one even for zero bytes).
inline constexpr std::uint8_t kNoBytes[1] = {0};

inline bool is_valid(const std::uint8_t* validity, std::size_t bit) noexcept {
  return validity == nullptr || ((validity[bit >> 3] >> (bit & 7)) & 1) != 0;
}

// Whether the `size` bytes at `a` and at `b` are equal. Up to 24 bytes by at most three
// overlapping loads a side, which read nothing outside the two ranges: ids are mostly that
// short, and memcmp's call and its loops over sizes that vary from row to row cost more than
// the comparison.
inline bool equal_bytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t size) noexcept {
  const auto word = [](const std::uint8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  const auto half_word = [](const std::uint8_t* p) {
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  if (size >= 8) {
    if (size > 24) return std::memcmp(a, b, size) == 0;
    const std::size_t middle = (size - 8) / 2;  // words at 0, middle, size - 8: no gap
    return ((word(a) ^ word(b)) | (word(a + middle) ^ word(b + middle)) |
            (word(a + size - 8) ^ word(b + size - 8))) == 0;
  }
  if (size >= 4) {
    const std::uint32_t low = half_word(a) ^ half_word(b);
    const std::uint32_t high = half_word(a + size - 4) ^ half_word(b + size - 4);
    return (low | high) == 0;
  }
  return size == 0 || (a[0] == b[0] && a[size / 2] == b[size / 2] && a[size - 1] == b[size - 1]);
}

// Offset i of an offsets chunk, a negative one read as 0.
inline std::uint64_t offset_at(const ByteStringChunk& chunk, std::size_t i) noexcept {
  const auto* const base = static_cast<const unsigned char*>(chunk.offsets);
  if (chunk.layout == ByteStringChunk::Layout::kOffsets32) {
    std::int32_t offset;
    std::memcpy(&offset, base + i * sizeof offset, sizeof offset);
    return offset < 0 ? 0 : static_cast<std::uint64_t>(offset);
  }
  std::int64_t offset;
  std::memcpy(&offset, base + i * sizeof offset, sizeof offset);
  return offset < 0 ? 0 : static_cast<std::uint64_t>(offset);
}

// The bytes of element `at` (Arrow's offset included). Each offset or view is read once and the
// range it gives is clamped into its buffer, so that values changed by another thread since the
// caller validated them still address nothing outside the buffers.
inline Bytes bytes_at(const ByteStringChunk& chunk, std::size_t at) noexcept {
  if (chunk.layout == ByteStringChunk::Layout::kViews) {
    constexpr std::size_t kViewBytes = 16;
    constexpr std::int32_t kInlineBytes = 12;
    const std::uint8_t* const view = chunk.views + at * kViewBytes;
    std::int32_t fields[4];  // length, then the inline bytes or prefix, buffer, offset
    std::memcpy(fields, view, sizeof fields);
    const std::int32_t length = fields[0];
    if (length <= 0) return {kNoBytes, 0};
    if (length <= kInlineBytes) return {view + 4, static_cast<std::size_t>(length)};
    const std::int32_t buffer = fields[2];
    const std::int32_t offset = fields[3];
    if (buffer < 0 || static_cast<std::size_t>(buffer) >= chunk.buffer_count || offset < 0) {
      return {kNoBytes, 0};
    }
    const std::int64_t size = chunk.buffer_sizes[buffer];
    const auto bytes = size < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(size);
    const std::uint64_t start = std::min<std::uint64_t>(static_cast<std::uint64_t>(offset), bytes);
    const std::uint64_t count = std::min<std::uint64_t>(static_cast<std::uint64_t>(length),
                                                        bytes - start);
    if (count == 0) return {kNoBytes, 0};
    return {chunk.buffers[buffer] + start, static_cast<std::size_t>(count)};
  }
  const std::uint64_t size = chunk.data_size;
  if (chunk.layout == ByteStringChunk::Layout::kFixedWidth) {
    const std::uint64_t width = chunk.width;
    const std::uint64_t begin = std::min<std::uint64_t>(at * width, size);
    const std::uint64_t end = std::min<std::uint64_t>(begin + width, size);
    if (end == begin) return {kNoBytes, 0};
    return {chunk.data + begin, static_cast<std::size_t>(end - begin)};
  }
  const std::uint64_t begin = std::min(offset_at(chunk, at), size);
  const std::uint64_t end = std::clamp(offset_at(chunk, at + 1), begin, size);
  if (end == begin) return {kNoBytes, 0};
  return {chunk.data + begin, static_cast<std::size_t>(end - begin)};
}

// A piece of at most kPieceRows rows of one chunk: the unit of the passes over the rows.
inline constexpr std::size_t kPieceRows = std::size_t{1} << 16;
struct Piece {
  std::size_t chunk;
  std::size_t begin;  // rows of the chunk (Arrow's offset not included)
  std::size_t end;
  std::size_t first_row;  // the row number of `begin` through all the chunks
};

// The pieces of chunks of anything with a `length`, in row order.
template <class Chunk>
runtime::FallibleVector<Piece> pieces_of(std::span<const Chunk> chunks) {
  runtime::FallibleVector<Piece> pieces;
  std::size_t row = 0;
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    for (std::size_t begin = 0; begin < chunks[c].length; begin += kPieceRows) {
      const std::size_t end = std::min(chunks[c].length, begin + kPieceRows);
      pieces.push_back({c, begin, end, row});
      row += end - begin;
    }
  }
  return pieces;
}

// The rows of all the chunks, refused from 2^32 - 1 on (codes are 32-bit, and one more code may
// be needed for the nulls).
template <class Chunk>
std::size_t total_rows(std::span<const Chunk> chunks) {
  constexpr std::size_t kLimit = std::numeric_limits<std::uint32_t>::max();
  std::size_t rows = 0;
  for (const Chunk& chunk : chunks) {
    if (chunk.length >= kLimit - rows) {
      throw std::length_error("ids to group must be fewer than 2^32 - 1 rows");
    }
    rows += chunk.length;
  }
  return rows;
}

}  // namespace columnar::byte_rows
