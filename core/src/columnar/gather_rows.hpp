// gather_rows.hpp: a further value column put into the order of a grouping found once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "columnar/typed_column.hpp"
#include "extractor/function_ref.hpp"
#include "extractor/thread_pool.hpp"

namespace columnar {

struct GatherInput {
  Column values;  // any ElementType, `rows` elements
  // Or, where not empty, the values as chunks one after another (an Arrow column's, read where
  // they lie; `missing` is the whole column's): chunk k holds rows chunk_starts[k] ..
  // chunk_starts[k + 1] - 1, and chunk_starts runs from 0 to `rows`.
  std::span<const Column> value_chunks;
  std::span<const std::size_t> chunk_starts;  // value_chunks.size() + 1 of them
  std::optional<Column> missing;              // one byte a row, nonzero for a missing value
  std::size_t rows = 0;
  // The row each slot takes, as float64 row numbers (the grouped values of a grouping of
  // row_numbers), `slots` of them; none: slot i takes row i (`slots` == `rows`).
  std::optional<Column> order;
  std::size_t slots = 0;
};

// What stops a gathering: a row number that is no row (the first such slot; another thread
// wrote the order meanwhile), or a 64-bit integer value a double cannot hold (the first row).
struct GatherProblem {
  enum class Kind : std::uint8_t { kRowOutOfRange, kInexactValue } kind;
  std::size_t at;
};

// Writes the value of each slot's row into out[0, slots) as a double, NaN where it is marked
// missing (missing values stay in: the features leave NaNs out under skipna), in parallel over
// chunks of slots. Every row number is read once and checked before it indexes the column.
// Returns the problem instead where there is one (out is then partly written). `interrupted`
// is polled as by extractor::pool::run_indexed, which ends the call with extractor::Interrupted.
std::optional<GatherProblem> gather_rows(
    const GatherInput& input, double* out,
    extractor::FunctionRef<bool()> interrupted = extractor::pool::kNeverInterrupted);

}  // namespace columnar
