// key_sort.hpp: distinct byte-string keys put in ascending byte-wise order on the pool.
#pragma once

#include <cstddef>
#include <cstdint>

#include "columnar/huge_pages.hpp"
#include "extractor/function_ref.hpp"

namespace columnar {

// The numbers 0..count-1 of the keys, key k being bytes[at[k] .. at[k + 1]), in ascending
// byte-wise order (memcmp; of two keys equal over the shorter one's length, the shorter first).
// The keys are distinct, or, where `fresh` is asked for, may repeat; the bytes must not change
// meanwhile (the caller's own copy).
// Many keys are sorted in parallel: a sample picks bounds between buckets, each key goes to its
// bucket, and the buckets are sorted one task each. `interrupted` as in extractor::pool.
// Where `fresh` is not null (`count` bytes), fresh[s] is set to 1 where the s-th key in order
// differs from the one before it (and for the first), else 0: equal keys, which key_ranks allows,
// sort next to one another in an unspecified order among themselves.
HugeBlock<std::uint32_t> sorted_keys(const std::uint8_t* bytes, const std::uint64_t* at,
                                     std::size_t count, extractor::FunctionRef<bool()> interrupted,
                                     std::uint8_t* fresh = nullptr);

}  // namespace columnar
