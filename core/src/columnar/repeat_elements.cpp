// repeat_elements.cpp: each element of a short array repeated over a long one, by blocks of the
// output, each block finding its first element by a binary search of the ends.
#include "columnar/repeat_elements.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace columnar {
namespace {

constexpr std::size_t kBlock = std::size_t{1} << 16;

template <class Word>
void repeat_words(const void* values, std::span<const std::size_t> ends, void* out,
                  extractor::FunctionRef<bool()> interrupted) {
  const std::size_t total = ends.empty() ? 0 : ends.back();
  const auto* in = static_cast<const unsigned char*>(values);
  auto* to = static_cast<Word*>(out);
  extractor::pool::run_indexed(
      (total + kBlock - 1) / kBlock,
      [&](std::size_t b) {
        std::size_t at = b * kBlock;
        const std::size_t stop = std::min(total, at + kBlock);
        // The first element whose copies reach past `at`.
        auto i =
            static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), at) - ends.begin());
        while (at < stop) {
          Word word;
          std::memcpy(&word, in + i * sizeof(Word), sizeof(Word));  // values may be unaligned
          const std::size_t end = std::min(ends[i], stop);
          std::fill(to + at, to + end, word);
          at = end;
          ++i;
        }
      },
      total + ends.size(), interrupted);
}

}  // namespace

void repeat_elements(const void* values, std::size_t width, std::span<const std::size_t> ends,
                     void* out, extractor::FunctionRef<bool()> interrupted) {
  switch (width) {
    case 1:
      return repeat_words<std::uint8_t>(values, ends, out, interrupted);
    case 2:
      return repeat_words<std::uint16_t>(values, ends, out, interrupted);
    case 4:
      return repeat_words<std::uint32_t>(values, ends, out, interrupted);
    default:
      return repeat_words<std::uint64_t>(values, ends, out, interrupted);
  }
}

}  // namespace columnar
