// keyed_hash.cpp: SipHash and the per-thread key source.
#include "runtime/keyed_hash.hpp"

#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "runtime/internal_failure.hpp"

namespace runtime {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

std::uint64_t load_le64(const char* p) noexcept {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

SipKey random_key() {
  SipKey key;
  auto* out = reinterpret_cast<unsigned char*>(&key);
  std::size_t filled = 0;
  while (filled < sizeof key) {
    const ssize_t got = getrandom(out + filled, sizeof key - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      raise_failure(std::string("failed to read the random source for hash keys: ") +
                    std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return key;
}

}  // namespace

template <int c, int d>
std::uint64_t siphash(SipKey key, std::string_view message) noexcept {
  SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
             key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
  const std::size_t length = message.size();
  const char* p = message.data();
  const char* const end_of_words = p + (length & ~std::size_t{7});
  for (; p != end_of_words; p += 8) {
    const std::uint64_t m = load_le64(p);
    s.v3 ^= m;
    for (int i = 0; i < c; ++i) s.round();
    s.v0 ^= m;
  }
  // The last word holds the remaining bytes and, in its top byte, the length modulo 256.
  // Read with at most three loads rather than byte by byte: a loop whose count varies with every
  // message costs a mispredicted branch or more per message. Four to seven bytes are two
  // overlapping words of four; one to three bytes the first, middle and last byte.
  const std::size_t tail = length & 7;
  std::uint64_t rest = 0;
  if constexpr (std::endian::native == std::endian::little) {
    const auto byte = [&](std::size_t i) {
      return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    };
    if (tail >= 4) {
      std::uint32_t low, high;
      std::memcpy(&low, p, sizeof low);
      std::memcpy(&high, p + tail - 4, sizeof high);
      rest = low | (static_cast<std::uint64_t>(high) << (8 * (tail - 4)));
    } else if (tail > 0) {
      rest = byte(0) | byte(tail / 2) | byte(tail - 1);
    }
  } else {
    for (std::size_t i = 0; i < tail; ++i) {
      rest |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    }
  }
  const std::uint64_t last = (static_cast<std::uint64_t>(length) << 56) | rest;
  s.v3 ^= last;
  for (int i = 0; i < c; ++i) s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  for (int i = 0; i < d; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

template std::uint64_t siphash<1, 3>(SipKey, std::string_view) noexcept;
template std::uint64_t siphash<2, 4>(SipKey, std::string_view) noexcept;

SipKey next_map_key() {
  thread_local SipKey state = random_key();
  SipKey key = state;
  ++state.k0;  // the next map of this thread gets a neighbouring, still unpredictable key
  return key;
}

}  // namespace runtime
