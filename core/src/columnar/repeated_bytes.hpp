// repeated_bytes.hpp: a column of strings or binaries made of blocks of one element repeated (the
// name of each value column of a wide result, say), written on the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "columnar/arrow_export.hpp"
#include "extractor/function_ref.hpp"
#include "extractor/thread_pool.hpp"

namespace columnar::arrow {

// Block j is counts[j] copies of element j, the bytes [offsets[j], offsets[j + 1]) of `data`
// (counts.size() + 1 offsets), the blocks one after another; format "u", "U", "z", "Z", "vu" or
// "vz", the large format ("U"/"Z") where the bytes do not fit the 32-bit offsets of "u"/"z" or of
// views. Offsets that fall, start below 0 or end past `data_size`, and counts below 0, throw
// ArrowError. Every element is written on the pool, which polls `interrupted`.
ExportColumn repeated_bytes_column(
    const std::string& format, std::span<const std::int64_t> offsets, const std::uint8_t* data,
    std::size_t data_size, std::span<const std::int64_t> counts,
    extractor::FunctionRef<bool()> interrupted = extractor::pool::kNeverInterrupted);

}  // namespace columnar::arrow
