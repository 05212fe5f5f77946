// dense_codes.hpp: integer ids to codes 0..groups-1 in ascending order of id, in linear passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "columnar/huge_pages.hpp"
#include "columnar/integer_ids.hpp"
#include "columnar/typed_column.hpp"
#include "extractor/function_ref.hpp"
#include "extractor/thread_pool.hpp"

namespace columnar {

// Writes to codes[r] the rank of row r's id among the distinct ids (an integer column), found by
// marking the ids present in a table over [min, max] and numbering the marks: no sort. Returns
// the number of distinct ids; nullopt when the span of the ids is wider than twice the rows (the
// table would outweigh the codes), or there are 2^32 rows or more: the caller then factorizes
// another way. With `uniques`, it is also given the distinct ids in ascending order (the id of
// each code). `interrupted` is polled as by extractor::pool::run_indexed, and
// extractor::Interrupted ends the call the same way.
std::optional<std::size_t> dense_codes(const Column& ids, std::size_t rows, std::uint32_t* codes,
                                       HugeVector<std::int64_t>* uniques = nullptr,
                                       extractor::FunctionRef<bool()> interrupted =
                                           extractor::pool::kNeverInterrupted);

// The same over ids of several chunks (ids.rows() of them), each read where it lies: the codes
// and distinct ids that the chunks joined into one column would give.
std::optional<std::size_t> dense_codes(const IntegerChunks& ids, std::uint32_t* codes,
                                       HugeVector<std::int64_t>* uniques = nullptr,
                                       extractor::FunctionRef<bool()> interrupted =
                                           extractor::pool::kNeverInterrupted);

}  // namespace columnar
