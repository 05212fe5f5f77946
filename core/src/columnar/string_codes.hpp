// string_codes.hpp: byte-string and dictionary-encoded ids to codes 0..groups-1 in ascending order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "columnar/huge_pages.hpp"
#include "columnar/typed_column.hpp"
#include "extractor/function_ref.hpp"
#include "extractor/thread_pool.hpp"

namespace columnar {

// One chunk of a column of byte strings in an Arrow layout (string, large_string, string_view
// and their binary kin, fixed_size_binary), already validated by the caller: offsets
// non-decreasing and inside `data`, views' buffers present and their strings inside them. Nothing
// here is trusted to stay so: every offset and view is read once per pass and clamped to
// `data_size` (or to its buffer's size) before it addresses a byte, so that a buffer written by
// another thread meanwhile gives some grouping, never a read outside the buffers.
struct ByteStringChunk {
  enum class Layout : std::uint8_t { kOffsets32, kOffsets64, kViews, kFixedWidth };
  Layout layout = Layout::kOffsets32;
  std::size_t length = 0;                  // rows of this chunk
  std::size_t offset = 0;                  // Arrow's array offset, in rows (also into `validity`)
  const std::uint8_t* validity = nullptr;  // bitmap (LSB first) or null: all valid
  const void* offsets = nullptr;           // kOffsets*: int32/int64, offset + length + 1 of them
  const std::uint8_t* data = nullptr;      // kOffsets*, kFixedWidth: the bytes
  std::size_t data_size = 0;               // kOffsets*, kFixedWidth: bytes of `data`
  std::size_t width = 0;                   // kFixedWidth: bytes of each row, from row 0 on
  const std::uint8_t* views = nullptr;     // kViews: 16 bytes a row, offset + length of them
  const std::uint8_t* const* buffers = nullptr;  // kViews: the variadic data buffers
  const std::int64_t* buffer_sizes = nullptr;    // kViews: bytes of each (Arrow's last buffer)
  std::size_t buffer_count = 0;
};

// The groups of a column of ids and their keys. Code c is the c-th distinct key in ascending
// order; nulls, where there are any, are the last group (code groups - 1).
struct StringCodes {
  std::size_t groups = 0;  // distinct keys + (1 if any null)
  bool has_null = false;
  // Byte-string keys in code order, as one Arrow large_string/large_binary body: key c is
  // key_bytes[key_offsets[c] .. key_offsets[c + 1]). distinct + 1 offsets (a single 0 when there
  // are no keys).
  HugeVector<std::int64_t> key_offsets;
  HugeVector<std::uint8_t> key_bytes;
  // Integer keys in code order (dictionary_codes over integer dictionaries only): each the
  // dictionary's value as an int64, or the bits of a uint64 for kUInt64 dictionaries.
  HugeVector<std::int64_t> key_integers;
};

// Writes to codes[r] the code of row r of `chunks` (rows numbered through the chunks in order):
// keys in ascending byte-wise order (memcmp; of two strings equal over the shorter one's length,
// the shorter first). The rows' bytes are hashed once on the pool into a partitioned table (each
// partition built by one task, without locks), only the distinct keys are sorted, in parallel
// when there are many, and one parallel pass writes the codes; a column already in ascending
// order without nulls is numbered by its runs instead. `interrupted` is polled as by
// extractor::pool::run_indexed, and extractor::Interrupted ends the call the same way. The rows
// together must be fewer than 2^32 - 1 (std::length_error otherwise).
StringCodes string_codes(
    std::span<const ByteStringChunk> chunks, std::uint32_t* codes,
    extractor::FunctionRef<bool()> interrupted = extractor::pool::kNeverInterrupted);

namespace detail {
// string_codes as it runs after two distinct keys were found with one hash: its tables compare
// the bytes of every row with its key's, and nothing is checked afterwards. For tests.
StringCodes string_codes_by_bytes(
    std::span<const ByteStringChunk> chunks, std::uint32_t* codes,
    extractor::FunctionRef<bool()> interrupted = extractor::pool::kNeverInterrupted);
// The first attempt of string_codes' partitioned tables (which tell keys apart by a fast hash
// and watch their probes, every row's bytes checked against its key's afterwards) with each hash
// cut to `hash_bits`, so that keys share hashes or crowd into slots: the codes, or none where the
// check found a row unlike its key or a table gave up on its crowded hashes. Some rows, for tests.
std::optional<StringCodes> string_codes_by_hash_bits(std::span<const ByteStringChunk> chunks,
                                                     std::uint32_t* codes,
                                                     std::uint64_t hash_bits);
}  // namespace detail

// A dictionary of integers (any ElementType from kInt8 to kUInt64), with Arrow's offset and
// validity like a chunk.
struct IntegerDictionary {
  const void* values = nullptr;  // offset + length elements of `type`
  ElementType type = ElementType::kInt64;
  std::size_t length = 0;
  std::size_t offset = 0;
  const std::uint8_t* validity = nullptr;
};

// One chunk of a dictionary-encoded column: indices (any integer ElementType) into a dictionary
// of byte strings or of integers (exactly one of the two pointers is set). Chunks may have
// different dictionaries; every chunk's dictionary must be of the same kind (and, for integers,
// of one ElementType). Two chunks whose dictionaries are described alike (same buffers, offset
// and length) share it; others are unified by value.
struct DictionaryChunk {
  std::size_t length = 0;
  std::size_t offset = 0;
  const std::uint8_t* validity = nullptr;
  const void* indices = nullptr;  // offset + length elements of `index_type`
  ElementType index_type = ElementType::kInt32;
  const ByteStringChunk* strings = nullptr;
  const IntegerDictionary* integers = nullptr;
};

// What dictionary_codes gives: the codes' groups, or the first row (numbered through the chunks)
// whose index is outside its dictionary, in which case `codes` holds nothing of use.
struct DictionaryOutcome {
  std::optional<StringCodes> codes;
  std::optional<std::size_t> bad_index_row;
};

// Writes to codes[r] the code of row r of a dictionary-encoded column: codes in ascending order
// of the dictionary values (byte-wise as in string_codes, or numerically), equal values of one
// or several dictionaries merged into one group, dictionary entries no row uses left out; null
// indices and indices of null dictionary entries form one group, the last. Interruptible and
// limited to fewer than 2^32 - 1 rows like string_codes.
DictionaryOutcome dictionary_codes(
    std::span<const DictionaryChunk> chunks, std::uint32_t* codes,
    extractor::FunctionRef<bool()> interrupted = extractor::pool::kNeverInterrupted);

}  // namespace columnar
