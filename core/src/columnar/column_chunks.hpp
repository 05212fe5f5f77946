// column_chunks.hpp: a column given as chunks one after another (an Arrow column's chunks, read
// where they lie), and where its rows and its series lie among them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <span>

#include "columnar/typed_column.hpp"

namespace columnar {

// Chunk k holds rows starts[k] .. starts[k + 1] - 1; starts runs from 0 to the row count.
struct ColumnChunks {
  std::span<const Column> chunks;
  std::span<const std::size_t> starts;  // chunks.size() + 1 of them

  std::size_t rows() const noexcept { return starts.empty() ? 0 : starts.back(); }
};

// One column as the one chunk of a ColumnChunks (its rows: as many as the caller reads).
struct OneChunk {
  Column column;
  std::size_t starts[2];
  explicit OneChunk(const Column& whole,
                    std::size_t rows = std::numeric_limits<std::size_t>::max()) noexcept
      : column(whole), starts{0, rows} {}
  ColumnChunks chunks() const noexcept { return {{&column, 1}, starts}; }
};

// The chunk that holds row r of `starts` (chunks.size() + 1 positions): the last one that starts
// at r or before it, which is never an empty one unless r is the row count (then the last chunk).
// `starts` holds two positions at least.
inline std::size_t chunk_of(std::span<const std::size_t> starts, std::size_t r) noexcept {
  const auto after = std::upper_bound(starts.begin(), starts.end() - 1, r);
  return static_cast<std::size_t>(after - starts.begin()) - 1;
}

// Calls found(g) for each series g of `offsets` (never falling, within the rows) that does not
// lie within one chunk, in ascending order: at most one for each bound between two chunks.
template <class Found>
void series_across_chunks(std::span<const std::size_t> starts, std::span<const std::size_t> offsets,
                          const Found& found) {
  if (offsets.size() < 2 || starts.size() < 3) return;
  // Each inner bound lies inside at most one series: the one it cuts, found by a binary search.
  std::size_t last = offsets.size();  // the series found last, so that none is found twice
  for (std::size_t k = 1; k + 1 < starts.size(); ++k) {
    const std::size_t bound = starts[k];
    const auto after = std::upper_bound(offsets.begin(), offsets.end(), bound);
    if (after == offsets.begin() || after == offsets.end()) continue;
    const auto g = static_cast<std::size_t>(after - offsets.begin()) - 1;
    if (offsets[g] < bound && bound < offsets[g + 1] && g != last) {
      found(g);
      last = g;
    }
  }
}

}  // namespace columnar
