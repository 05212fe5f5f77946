// key_ranks.hpp: the ranks of byte strings that are (mostly) distinct already, such as the
// values of the categories a column uses, in ascending byte-wise order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "columnar/string_codes.hpp"
#include "extractor/function_ref.hpp"
#include "extractor/thread_pool.hpp"

namespace columnar {

// Writes to ranks[k] the rank of element k (numbered through the chunks in order) among the
// distinct values of all of them, in the order of string_codes (memcmp; of two strings equal over
// the shorter one's length, the shorter first); equal values get one rank. Returns the number of
// distinct values, or nullopt where an element is null. No hash: distinct values in ascending
// order already (keys_ascend) are ranked where they lie; others are copied once (each element
// read once per pass and kept inside its buffer, as string_codes reads them), sorted by
// sorted_keys on the pool unless one pass finds them in ascending order already, and equal
// neighbours merged. Fewer than 2^32 - 1 elements
// (std::length_error otherwise). `interrupted` as in extractor::pool.
std::optional<std::size_t> key_ranks(
    std::span<const ByteStringChunk> chunks, std::uint32_t* ranks,
    extractor::FunctionRef<bool()> interrupted = extractor::pool::kNeverInterrupted);

// Whether the elements are distinct and in ascending order already (each one's rank of key_ranks
// its own number), as the values of the categories of sorted rows registered in order are; false
// where one is null. One pass on the pool comparing neighbours where they lie: no copy, no sort.
bool keys_ascend(std::span<const ByteStringChunk> chunks,
                 extractor::FunctionRef<bool()> interrupted = extractor::pool::kNeverInterrupted);

}  // namespace columnar
