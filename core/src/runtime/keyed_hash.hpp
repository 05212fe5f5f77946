// keyed_hash.hpp: randomly keyed string hashing for every hash map the module builds.
//
// Keys are SipHash-1-3 with a 128-bit key. Each thread draws a key from the operating system's
// random source the first time it builds a map; each further map on that thread takes the next
// key derived from it, so no two maps share a key and no map's iteration order means anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace runtime {

struct SipKey {
  std::uint64_t k0;
  std::uint64_t k1;
};

// SipHash with `c` compression and `d` finalisation rounds, over the bytes of `message`.
template <int c, int d>
std::uint64_t siphash(SipKey key, std::string_view message) noexcept;

extern template std::uint64_t siphash<1, 3>(SipKey, std::string_view) noexcept;
extern template std::uint64_t siphash<2, 4>(SipKey, std::string_view) noexcept;

// The key for the next map made on the calling thread.
SipKey next_map_key();

// Hash function object for string keys; each default-constructed instance has a key of its own.
class KeyedHash {
 public:
  using is_transparent = void;

  KeyedHash() : key_(next_map_key()) {}

  std::size_t operator()(std::string_view s) const noexcept { return siphash<1, 3>(key_, s); }

 private:
  SipKey key_;
};

}  // namespace runtime
