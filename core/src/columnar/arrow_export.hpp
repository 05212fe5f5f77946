// arrow_export.hpp: columns made by this code, handed out through the Arrow C data and stream
// interfaces. Every exported structure shares the table's buffers, which live until the last
// structure that uses them is released (from any thread).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "columnar/arrow_abi.hpp"
#include "columnar/huge_pages.hpp"

namespace columnar::arrow {

// One buffer of an exported array, 8-byte aligned and never null, also when empty: its own
// (uninitialised, `zeroed` clears it; a large one in huge pages, since every byte of it is
// written once), or shared with the block another owner keeps alive.
class ExportBuffer {
 public:
  explicit ExportBuffer(std::size_t bytes) : size_(bytes) {
    auto block =
        std::make_shared<HugeBlock<std::uint64_t>>(std::max<std::size_t>(bytes, 1) / 8 + 1);
    data_ = reinterpret_cast<std::uint8_t*>(block->data());
    owner_ = std::move(block);
  }
  static ExportBuffer zeroed(std::size_t bytes) {
    ExportBuffer buffer(bytes);
    std::memset(buffer.data_, 0, bytes);
    return buffer;
  }
  // The `bytes` at `data`, which `owner` keeps alive: not copied, never written through.
  ExportBuffer(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t bytes)
      : owner_(std::move(owner)), data_(const_cast<std::uint8_t*>(data)), size_(bytes) {}

  // Writable only for a buffer of its own.
  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

 private:
  std::shared_ptr<const void> owner_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_;
};

// An array of one column: its format string, its validity bitmap (none where nothing is
// missing), its other buffers in the format's order, and a dictionary's values.
struct ExportColumn {
  std::string format;
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  std::optional<ExportBuffer> validity;
  std::vector<ExportBuffer> buffers;
  std::unique_ptr<ExportColumn> dictionary;
  bool ordered = false;  // a dictionary whose order means something
};

// `missing` (one byte per element, nonzero where missing) may be null: nothing is missing.

// A fixed-width column (`width` bytes per element) copied from `data`.
ExportColumn fixed_column(std::string format, const void* data, std::size_t length,
                          std::size_t width, const std::uint8_t* missing);
// The same over `data` itself, which `owner` keeps alive (8-byte aligned): no copy.
ExportColumn shared_fixed_column(std::string format, std::shared_ptr<const void> owner,
                                 const void* data, std::size_t length, std::size_t width,
                                 const std::uint8_t* missing);
// A boolean column ("b") from one byte per element (nonzero: true).
ExportColumn boolean_column(const std::uint8_t* values, std::size_t length,
                            const std::uint8_t* missing);
// A column of strings or binaries of format "u", "U", "z", "Z", "vu" or "vz" from `count`
// elements given as int64 offsets (count + 1 of them, read once each) into `data`. Offsets that
// fall, start below 0 or end past `data_size` throw ArrowError. Where the bytes do not fit the
// 32-bit offsets of "u"/"z" or views, the column takes the large format ("U"/"Z") instead.
// With `data_owner` (which keeps `data` alive) the bytes are shared, not copied, where the
// offsets start at 0.
ExportColumn bytes_column(const std::string& format, const std::int64_t* offsets, std::size_t count,
                          const std::uint8_t* data, std::size_t data_size,
                          const std::uint8_t* missing,
                          std::shared_ptr<const void> data_owner = nullptr);
// Writes the 16 bytes of a string view of an element of `size` bytes at `element`, whose bytes
// lie at `offset` of the column's one data buffer: its size, then up to 12 bytes inline (padded
// with zeros), else a 4-byte prefix, the buffer's index (0) and the offset. Sizes and offsets
// fit 32 bits (the caller chose the view format for that).
void write_string_view(std::uint8_t* view, const std::uint8_t* element, std::size_t size,
                       std::size_t offset) noexcept;
// A dictionary-encoded column: `indices` (a fixed column of an integer format) into `values`.
// An index of a present element outside the values throws ArrowError.
ExportColumn dictionary_column(ExportColumn indices, ExportColumn values, bool ordered);

// Named columns of one length, handed out as one struct batch.
struct ExportTable {
  std::vector<std::string> names;
  std::vector<ExportColumn> columns;
  std::int64_t rows = 0;
};

// Fills `out` (which the caller owns) with a stream of the table's one batch; the stream and
// every array it gives keep `table` alive.
void export_stream(std::shared_ptr<const ExportTable> table, ArrowArrayStream* out);
// Fills `out` with the table's schema: a struct of its columns.
void export_schema(const ExportTable& table, ArrowSchema* out);

}  // namespace columnar::arrow
