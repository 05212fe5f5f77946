// word_hash.hpp: a randomly keyed hash of short byte strings in a few multiplies, for watched
// tables.
//
// A string of up to 32 bytes is read as at most four overlapping 64-bit words (every byte in at
// least one of them; which bytes each word holds depends on the length alone), each word is
// xored with a word of the key, the words are multiplied in pairs into 128-bit products folded to
// 64 bits, and the sum is folded once more with the length: a few multiplies where SipHash takes
// a dozen rounds on names and symbols. Longer strings take SipHash-1-3 under the key's own SipKey.
//
// Why a table may use it: the key is drawn at random for each table (next_map_key), and nothing
// of it leaves the process, so rows cannot be chosen to share hashes from the hashes' values. But
// unlike SipHash this mix comes with no proof against an adversary who learns about it from
// timings, so a table fed by it must (1) never let the hash decide a result, and (2) bound the
// probes it spends and, past the bound, give up and redo its work with SipHash. string_codes does
// both: its codes come from sorting the keys' bytes and every row's bytes are compared with its
// key's, and its tables count their probes (string_codes.cpp). Chosen rows can then cost at most
// one abandoned attempt, never a table that slows down with every row.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "runtime/keyed_hash.hpp"

namespace runtime {

struct WordKey {
  std::uint64_t words[5];
  SipKey sip;  // for strings of more than 32 bytes
};

// The key of a table from a SipKey drawn for it: its words are SipHash outputs under that key,
// as unpredictable as the key itself.
inline WordKey word_key(SipKey key) noexcept {
  WordKey out{{}, key};
  for (std::uint64_t i = 0; i < 5; ++i) {
    char bytes[sizeof i];
    std::memcpy(bytes, &i, sizeof i);
    out.words[i] = siphash<1, 3>(key, std::string_view(bytes, sizeof bytes));
  }
  return out;
}

namespace word_hash_detail {

__extension__ typedef unsigned __int128 Product;

// The 128-bit product of a and b, its halves xored.
inline std::uint64_t fold(std::uint64_t a, std::uint64_t b) noexcept {
  const Product product = static_cast<Product>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

inline std::uint64_t load64(const std::uint8_t* p) noexcept {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

inline std::uint64_t load32(const std::uint8_t* p) noexcept {
  std::uint32_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

}  // namespace word_hash_detail

// The hash of the `size` bytes at `data` (any pointer when `size` is 0) under `key`. The value
// depends on the machine's byte order, which a table built and read in one process never sees.
inline std::uint64_t word_hash(const WordKey& key, const std::uint8_t* data,
                               std::size_t size) noexcept {
  using word_hash_detail::fold;
  using word_hash_detail::load32;
  using word_hash_detail::load64;
  std::uint64_t a = 0, b = 0, c = 0, d = 0;
  if (size >= 8) {
    if (size > 32) {
      return siphash<1, 3>(key.sip, std::string_view(reinterpret_cast<const char*>(data), size));
    }
    // Words at 0, 8, 16 and size - 8, the middle two no further than size - 8: no gap.
    const std::size_t last = size - 8;
    a = load64(data);
    b = load64(data + std::min<std::size_t>(8, last));
    c = load64(data + std::min<std::size_t>(16, last));
    d = load64(data + last);
  } else if (size >= 4) {  // two overlapping words of four
    a = load32(data) | (load32(data + size - 4) << 32);
  } else if (size > 0) {  // the first, middle and last byte
    a = data[0] | (std::uint64_t{data[size / 2]} << 8) | (std::uint64_t{data[size - 1]} << 16);
  }
  const std::uint64_t mixed =
      fold(a ^ key.words[0], b ^ key.words[1]) + fold(c ^ key.words[2], d ^ key.words[3]);
  return fold(mixed ^ size, key.words[4]);
}

}  // namespace runtime
