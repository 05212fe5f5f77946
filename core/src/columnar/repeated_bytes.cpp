// repeated_bytes.cpp: blocks of one string repeated, written as views or as offsets and bytes.
#include "columnar/repeated_bytes.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "columnar/arrow_view.hpp"

namespace columnar::arrow {
namespace {

constexpr std::size_t kBlock = std::size_t{1} << 16;  // elements a task writes

[[noreturn]] void malformed(const std::string& what) {
  throw ArrowError(ArrowError::Kind::kMalformed, "repeated strings: " + what);
}

void store_int32(std::uint8_t* at, std::size_t value) noexcept {
  const auto narrow = static_cast<std::int32_t>(value);
  std::memcpy(at, &narrow, sizeof narrow);
}

// Calls write(j, from, to) for the elements [from, to) of block j, over the whole column in
// tasks of kBlock elements; `firsts` holds each block's first element and the total.
template <class Write>
void for_each_block(const std::vector<std::size_t>& firsts, Write&& write,
                    extractor::FunctionRef<bool()> interrupted) {
  const std::size_t n = firsts.back();
  extractor::pool::run_indexed(
      (n + kBlock - 1) / kBlock,
      [&](std::size_t t) {
        const std::size_t stop = std::min(n, (t + 1) * kBlock);
        // The last block that starts at or before this task's first element (empty blocks
        // share their start with the next one and are passed over).
        auto j = static_cast<std::size_t>(
            std::upper_bound(firsts.begin(), firsts.end() - 1, t * kBlock) - firsts.begin() - 1);
        for (std::size_t i = t * kBlock; i < stop; j++) {
          const std::size_t to = std::min(stop, firsts[j + 1]);
          if (i < to) write(j, i, to);
          i = std::max(i, to);
        }
      },
      n, interrupted);
}

}  // namespace

ExportColumn repeated_bytes_column(const std::string& format, std::span<const std::int64_t> offsets,
                                   const std::uint8_t* data, std::size_t data_size,
                                   std::span<const std::int64_t> counts,
                                   extractor::FunctionRef<bool()> interrupted) {
  if (offsets.size() != counts.size() + 1) malformed("one offset more than the counts");
  // Read once (another thread may write them meanwhile): what is checked is what is used.
  const std::vector<std::int64_t> bounds(offsets.begin(), offsets.end());
  const std::vector<std::int64_t> copies(counts.begin(), counts.end());
  std::vector<std::size_t> firsts{0};  // each block's first element, then the total
  std::size_t total_bytes = 0;         // of every element, one after another
  if (bounds[0] < 0) malformed("offsets start below 0");
  for (std::size_t j = 0; j < counts.size(); ++j) {
    const std::int64_t count = copies[j];
    if (bounds[j + 1] < bounds[j]) malformed("offsets fall at element " + std::to_string(j));
    if (count < 0) malformed("count " + std::to_string(j) + " is below 0");
    const auto size = static_cast<std::size_t>(bounds[j + 1] - bounds[j]);
    // Far below what the sizes below could overflow at (16 bytes an element).
    constexpr std::size_t kMost = std::size_t{1} << 56;
    if (static_cast<std::size_t>(count) > kMost - firsts.back() ||
        (size != 0 && static_cast<std::size_t>(count) > (kMost - total_bytes) / size)) {
      malformed("counts too large");
    }
    firsts.push_back(firsts.back() + static_cast<std::size_t>(count));
    total_bytes += size * static_cast<std::size_t>(count);
  }
  if (static_cast<std::uint64_t>(bounds.back()) > data_size)
    malformed("offsets end past the bytes");
  const std::vector<std::uint8_t> names(data, data + bounds.back());
  const std::size_t n = firsts.back();
  constexpr auto kNarrow = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  const bool binary = format == "z" || format == "Z" || format == "vz";
  const bool view = format == "vu" || format == "vz";
  const bool narrow = format == "u" || format == "z" || view;
  // A view names its bytes by a 32-bit offset into the elements' bytes, stored once.
  const std::size_t name_bytes = static_cast<std::size_t>(bounds.back() - bounds[0]);
  const bool fits = view ? name_bytes <= kNarrow : total_bytes <= kNarrow;
  ExportColumn column;
  column.format = narrow && !fits ? std::string(binary ? "Z" : "U") : format;
  column.length = static_cast<std::int64_t>(n);
  const auto size_of = [&](std::size_t j) {
    return static_cast<std::size_t>(bounds[j + 1] - bounds[j]);
  };
  const auto bytes_of = [&](std::size_t j) { return names.data() + bounds[j]; };

  if (view && fits) {
    // Each name's view, written once; the names' bytes are stored once.
    std::vector<std::array<std::uint8_t, 16>> shapes(counts.size());
    ExportBuffer stored(name_bytes);
    if (name_bytes > 0) std::memcpy(stored.data(), bytes_of(0), name_bytes);
    for (std::size_t j = 0; j < counts.size(); ++j) {
      write_string_view(shapes[j].data(), bytes_of(j), size_of(j),
                        static_cast<std::size_t>(bounds[j] - bounds[0]));
    }
    ExportBuffer views(n * 16);
    std::uint8_t* out = views.data();
    for_each_block(
        firsts,
        [&](std::size_t j, std::size_t from, std::size_t to) {
          for (std::size_t i = from; i < to; ++i) std::memcpy(out + i * 16, shapes[j].data(), 16);
        },
        interrupted);
    ExportBuffer sizes(8);
    const auto stored_size = static_cast<std::int64_t>(name_bytes);
    std::memcpy(sizes.data(), &stored_size, sizeof stored_size);
    column.buffers.push_back(std::move(views));
    column.buffers.push_back(std::move(stored));
    column.buffers.push_back(std::move(sizes));
    return column;
  }
  const bool large = column.format == "U" || column.format == "Z";
  const std::size_t width = large ? 8 : 4;
  ExportBuffer ends((n + 1) * width);
  ExportBuffer bytes(total_bytes);
  // Each block's first byte among the elements' bytes.
  std::vector<std::size_t> first_bytes{0};
  for (std::size_t j = 0; j < counts.size(); ++j) {
    first_bytes.push_back(first_bytes.back() + size_of(j) * static_cast<std::size_t>(copies[j]));
  }
  std::uint8_t* end_data = ends.data();
  std::uint8_t* byte_data = bytes.data();
  const auto store_end = [&](std::size_t i, std::size_t at) {
    if (large) {
      const auto wide = static_cast<std::int64_t>(at);
      std::memcpy(end_data + i * 8, &wide, sizeof wide);
    } else {
      store_int32(end_data + i * 4, at);
    }
  };
  store_end(0, 0);
  for_each_block(
      firsts,
      [&](std::size_t j, std::size_t from, std::size_t to) {
        const std::size_t size = size_of(j);
        for (std::size_t i = from; i < to; ++i) {
          const std::size_t at = first_bytes[j] + (i - firsts[j]) * size;
          if (size > 0) std::memcpy(byte_data + at, bytes_of(j), size);
          store_end(i + 1, at + size);
        }
      },
      interrupted);
  column.buffers.push_back(std::move(ends));
  column.buffers.push_back(std::move(bytes));
  return column;
}

}  // namespace columnar::arrow
