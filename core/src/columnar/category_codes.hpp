// category_codes.hpp: a categorical column's physical numbers to codes in order of the values of
// the categories its rows use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "columnar/huge_pages.hpp"
#include "columnar/typed_column.hpp"
#include "extractor/function_ref.hpp"
#include "extractor/thread_pool.hpp"

namespace columnar {

// A place in `PresentCategories::places` that no row's number names.
inline constexpr std::uint32_t kAbsentCategory = std::numeric_limits<std::uint32_t>::max();

// The categories that rows use, found over their physical numbers.
struct PresentCategories {
  // One entry per number from 0 to the largest a row holds: its place among the numbers present
  // (ascending), or kAbsentCategory where no row holds it.
  HugeBlock<std::uint32_t> places;
  // For each number present, in ascending order, one row that holds it.
  HugeVector<std::int64_t> rows;
};

// The numbers present among `rows` physical numbers (an integer column; the rows whose byte in
// `missing` is nonzero are left out, `missing` may be null), marked in a table over them in
// parallel passes: no sort, no hash. nullopt where no row has a number, where the largest is
// 2 * rows + 1024 or more (the table would outweigh the rows: categories shared with much other
// data), or where there are 2^32 - 1 rows or more. `interrupted` as in extractor::pool.
std::optional<PresentCategories> present_categories(
    const Column& numbers, const std::uint8_t* missing, std::size_t rows,
    extractor::FunctionRef<bool()> interrupted = extractor::pool::kNeverInterrupted);

// What category_codes gives: the groups (the distinct ranks, and one more for the missing rows
// where there are any), or the first row whose number names no place below `present` (changed
// since the places were found), in which case the codes hold nothing of use.
struct CategoryCodes {
  std::size_t groups = 0;
  bool has_null = false;
  std::optional<std::size_t> changed_row;
};

// Writes to codes[r] the rank of row r's category: ranks[places[number]], with `places` over
// [0, span) as present_categories gives it and `ranks` one per present number (each below
// `distinct`); missing rows get `distinct`, after every category. Every number is read once and
// checked against the table, and every place against `present`, before either indexes anything.
CategoryCodes category_codes(
    const Column& numbers, const std::uint8_t* missing, std::size_t rows,
    const std::uint32_t* places, std::size_t span, const std::uint32_t* ranks, std::size_t present,
    std::size_t distinct, std::uint32_t* codes,
    extractor::FunctionRef<bool()> interrupted = extractor::pool::kNeverInterrupted);

}  // namespace columnar
