// dictionary_codes.cpp: dictionary-encoded ids: the dictionaries' values numbered, then the rows.
//
// The distinct dictionaries (chunks often share one) are numbered as one column by value
// (string_codes for byte strings, a sort for integers), which merges equal values of different
// dictionaries. A pass over the rows marks the entries that rows use; the used ones are numbered
// again, in the same order, and a second pass writes each row's code. Each index is read once
// per pass and checked against its dictionary's length in both.
#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "columnar/byte_string_rows.hpp"
#include "columnar/huge_pages.hpp"
#include "columnar/string_codes.hpp"
#include "extractor/thread_pool.hpp"
#include "runtime/fallible_allocation.hpp"

namespace columnar {
namespace {

namespace pool = extractor::pool;
using byte_rows::Piece;
using Interruption = extractor::FunctionRef<bool()>;

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
constexpr std::uint32_t kUnused = std::numeric_limits<std::uint32_t>::max();

std::ptrdiff_t element_bytes(ElementType type) {
  switch (type) {
    case ElementType::kInt8: case ElementType::kUInt8: return 1;
    case ElementType::kInt16: case ElementType::kUInt16: case ElementType::kFloat16: return 2;
    case ElementType::kInt32: case ElementType::kUInt32: case ElementType::kFloat32: return 4;
    case ElementType::kInt64: case ElementType::kUInt64: case ElementType::kFloat64: return 8;
  }
  return 8;
}

bool is_unsigned(ElementType type) {
  return type == ElementType::kUInt8 || type == ElementType::kUInt16 ||
         type == ElementType::kUInt32 || type == ElementType::kUInt64;
}

// An integer element as 64 bits: sign-extended for signed types (a float type reads as out of
// range, ~0).
std::uint64_t integer_at(const void* data, ElementType type, std::size_t at) noexcept {
  return code_at(Column{static_cast<const unsigned char*>(data), element_bytes(type), type}, at);
}

void lower_to(std::atomic<std::size_t>& slot, std::size_t value) {
  std::size_t seen = slot.load(std::memory_order_relaxed);
  while (value < seen && !slot.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// Sets a mark that many rows may set at once; read first, so that a mark already set stays in
// every core's cache unwritten.
void mark(std::uint8_t& flag) {
  std::atomic_ref<std::uint8_t> set(flag);
  if (set.load(std::memory_order_relaxed) == 0) set.store(1, std::memory_order_relaxed);
}

// The codes of the entries of integer dictionaries, numbered together as string_codes numbers
// rows: ascending values, equal ones merged, null entries after them all.
StringCodes integer_entry_codes(std::span<const IntegerDictionary> dictionaries,
                                std::uint32_t* entry_codes) {
  const ElementType type = dictionaries.front().type;
  const bool unsigned_values = is_unsigned(type);
  // Ordered as unsigned integers: signed values with their sign bit flipped.
  const std::uint64_t flip = unsigned_values ? 0 : std::uint64_t{1} << 63;
  runtime::FallibleVector<std::pair<std::uint64_t, std::uint32_t>> present;  // (order, entry)
  runtime::FallibleVector<std::uint32_t> null_entries;
  std::uint32_t entry = 0;
  for (const IntegerDictionary& dictionary : dictionaries) {
    if (dictionary.type != type) {
      throw std::invalid_argument("the dictionaries of a column must hold one integer type");
    }
    for (std::size_t i = 0; i < dictionary.length; ++i, ++entry) {
      const std::size_t at = dictionary.offset + i;
      if (byte_rows::is_valid(dictionary.validity, at)) {
        present.emplace_back(integer_at(dictionary.values, type, at) ^ flip, entry);
      } else {
        null_entries.push_back(entry);
      }
    }
  }
  std::sort(present.begin(), present.end());
  StringCodes out;
  out.key_offsets.assign(1, 0);
  for (std::size_t k = 0; k < present.size(); ++k) {
    if (k == 0 || present[k].first != present[k - 1].first) {
      out.key_integers.push_back(static_cast<std::int64_t>(present[k].first ^ flip));
    }
    entry_codes[present[k].second] = static_cast<std::uint32_t>(out.key_integers.size() - 1);
  }
  const auto null_code = static_cast<std::uint32_t>(out.key_integers.size());
  for (const std::uint32_t e : null_entries) entry_codes[e] = null_code;
  out.has_null = !null_entries.empty();
  out.groups = out.key_integers.size() + (out.has_null ? 1 : 0);
  return out;
}

// The distinct dictionaries of the chunks (alike descriptions are one), and each chunk's.
struct Dictionaries {
  runtime::FallibleVector<ByteStringChunk> strings;
  runtime::FallibleVector<IntegerDictionary> integers;
  runtime::FallibleVector<std::size_t> of_chunk;
  runtime::FallibleVector<std::size_t> first_entry;  // of each distinct dictionary, and the total after
};

Dictionaries dictionaries_of(std::span<const DictionaryChunk> chunks) {
  Dictionaries out;
  const bool strings = chunks.front().strings != nullptr;
  using StringId = std::tuple<int, std::size_t, std::size_t, const void*, const void*, const void*,
                              std::size_t, const void*, const void*, const void*, std::size_t>;
  using IntegerId = std::tuple<const void*, int, std::size_t, std::size_t, const void*>;
  std::map<StringId, std::size_t> string_ids;
  std::map<IntegerId, std::size_t> integer_ids;
  out.first_entry.push_back(0);
  for (const DictionaryChunk& chunk : chunks) {
    if ((chunk.strings != nullptr) != strings || (chunk.integers != nullptr) == strings) {
      throw std::invalid_argument(
          "every chunk needs one dictionary, all of byte strings or all of integers");
    }
    std::size_t id = 0;
    if (strings) {
      const ByteStringChunk& d = *chunk.strings;
      const auto [it, added] = string_ids.try_emplace(
          StringId{static_cast<int>(d.layout), d.length, d.offset, d.validity, d.offsets, d.data,
                   d.data_size, d.views, d.buffers, d.buffer_sizes, d.buffer_count},
          out.strings.size());
      if (added) {
        out.strings.push_back(d);
        out.first_entry.push_back(out.first_entry.back() + d.length);
      }
      id = it->second;
    } else {
      const IntegerDictionary& d = *chunk.integers;
      const auto [it, added] = integer_ids.try_emplace(
          IntegerId{d.values, static_cast<int>(d.type), d.length, d.offset, d.validity},
          out.integers.size());
      if (added) {
        out.integers.push_back(d);
        out.first_entry.push_back(out.first_entry.back() + d.length);
      }
      id = it->second;
    }
    out.of_chunk.push_back(id);
  }
  return out;
}

// Calls visit(row, entry) for each row of `piece`, in order, with the code of the dictionary
// entry its index names (`null_entry` for a null row), each index read once and checked against
// its dictionary's length; at the first row whose index is outside it, or for which visit
// returns false, `bad` is lowered to that row and the piece ends.
template <class Visit>
void visit_rows(const Piece& piece, std::span<const DictionaryChunk> chunks,
                const Dictionaries& dictionaries, const std::uint32_t* entry_codes,
                std::uint32_t null_entry, std::atomic<std::size_t>& bad, Visit visit) {
  const DictionaryChunk& chunk = chunks[piece.chunk];
  const std::size_t d = dictionaries.of_chunk[piece.chunk];
  const std::uint32_t* const entry_code = entry_codes + dictionaries.first_entry[d];
  const std::size_t length = dictionaries.first_entry[d + 1] - dictionaries.first_entry[d];
  for (std::size_t i = piece.begin; i < piece.end; ++i) {
    const std::size_t at = chunk.offset + i;
    const std::size_t row = piece.first_row + (i - piece.begin);
    std::uint32_t entry = null_entry;
    if (byte_rows::is_valid(chunk.validity, at)) {
      const std::uint64_t index = integer_at(chunk.indices, chunk.index_type, at);
      if (index >= length) {
        lower_to(bad, row);
        return;
      }
      entry = entry_code[index];
    }
    if (!visit(row, entry)) {
      lower_to(bad, row);
      return;
    }
  }
}

}  // namespace

DictionaryOutcome dictionary_codes(std::span<const DictionaryChunk> chunks, std::uint32_t* codes,
                                   Interruption interrupted) {
  const std::size_t rows = byte_rows::total_rows(chunks);
  if (chunks.empty()) {
    StringCodes none;
    none.key_offsets.assign(1, 0);
    return {std::move(none), std::nullopt};
  }
  const Dictionaries dictionaries = dictionaries_of(chunks);
  const std::size_t entries = dictionaries.first_entry.back();
  if (entries >= std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("dictionaries must hold fewer than 2^32 - 1 entries together");
  }
  HugeBlock<std::uint32_t> entry_codes(entries);
  const StringCodes numbered =
      dictionaries.strings.empty()
          ? integer_entry_codes(dictionaries.integers, entry_codes.get())
          : string_codes(dictionaries.strings, entry_codes.get(), interrupted);
  const std::size_t distinct = numbered.groups - (numbered.has_null ? 1 : 0);
  // Pass 1: the entries' codes that rows use (code `distinct`: null rows and null entries).
  const runtime::FallibleVector<Piece> pieces = byte_rows::pieces_of(chunks);
  const auto null_entry = static_cast<std::uint32_t>(distinct);
  HugeVector<std::uint8_t> used(distinct + 1, 0);
  std::atomic<std::size_t> bad{kNone};
  pool::run_indexed(pieces.size(), [&](std::size_t p) {
    visit_rows(pieces[p], chunks, dictionaries, entry_codes.get(), null_entry, bad,
               [&](std::size_t /*row*/, std::uint32_t entry) {
                 mark(used[entry]);
                 return true;
               });
  }, rows, interrupted);
  if (bad.load() != kNone) return {std::nullopt, bad.load()};

  // The used entries' codes numbered again, in order.
  runtime::FallibleVector<std::uint32_t> renumbered(distinct + 1, kUnused);
  std::uint32_t next = 0;
  for (std::size_t e = 0; e < distinct; ++e) {
    if (used[e] != 0) renumbered[e] = next++;
  }
  const std::size_t used_distinct = next;
  const bool has_null = used[distinct] != 0;
  if (has_null) renumbered[distinct] = next;

  // Pass 2: the rows' codes. The indices are read again, so checked again; one that now names an
  // entry that no row used in pass 1 was changed meanwhile, and is refused like one out of range.
  pool::run_indexed(pieces.size(), [&](std::size_t p) {
    visit_rows(pieces[p], chunks, dictionaries, entry_codes.get(), null_entry, bad,
               [&](std::size_t row, std::uint32_t entry) {
                 const std::uint32_t code = renumbered[entry];
                 codes[row] = code;
                 return code != kUnused;
               });
  }, rows, interrupted);
  if (bad.load() != kNone) return {std::nullopt, bad.load()};

  // The used keys, in code order.
  StringCodes out;
  out.has_null = has_null;
  out.groups = used_distinct + (has_null ? 1 : 0);
  out.key_offsets.assign(1, 0);
  for (std::size_t e = 0; e < distinct; ++e) {
    if (used[e] == 0) continue;
    if (dictionaries.strings.empty()) {
      out.key_integers.push_back(numbered.key_integers[e]);
      continue;
    }
    const auto from = static_cast<std::size_t>(numbered.key_offsets[e]);
    const auto to = static_cast<std::size_t>(numbered.key_offsets[e + 1]);
    const auto first = numbered.key_bytes.begin();
    out.key_bytes.insert(out.key_bytes.end(), first + static_cast<std::ptrdiff_t>(from),
                         first + static_cast<std::ptrdiff_t>(to));
    out.key_offsets.push_back(static_cast<std::int64_t>(out.key_bytes.size()));
  }
  return {std::move(out), std::nullopt};
}

}  // namespace columnar
