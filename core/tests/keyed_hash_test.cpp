// keyed_hash_test.cpp: SipHash against known vectors, per-map keys, and the word hash's reach.
#include "runtime/keyed_hash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "runtime/word_hash.hpp"

namespace {

using runtime::SipKey;

std::string first_bytes(std::size_t n) {
  std::string message;
  for (std::size_t i = 0; i < n; ++i) message.push_back(static_cast<char>(i));
  return message;
}

struct Vector {
  std::size_t length;  // the message is the bytes 0, 1, ..., length-1
  std::uint64_t expected;
};

// The reference test vectors of SipHash-2-4: key 00 01 ... 0f.
TEST(SipHash, TwoFourMatchesReferenceVectors) {
  const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  for (const Vector v : {Vector{0, 0x726fdb47dd0e0e31ULL}, Vector{1, 0x74f839c593dc67fdULL},
                         Vector{15, 0xa129ca6149be45e5ULL}}) {
    EXPECT_EQ((runtime::siphash<2, 4>(key, first_bytes(v.length))), v.expected) << v.length;
  }
}

// SipHash-1-3 with the all-zero key, as CPython computes it for bytes objects when hash
// randomisation is off (PYTHONHASHSEED=0 makes its key zero): hash(bytes(range(n))).
TEST(SipHash, OneThreeMatchesCPythonWithZeroKey) {
  const SipKey zero{0, 0};
  for (const Vector v : {Vector{1, 0x68a914128e01e473ULL}, Vector{7, 0x2f098ab0c751325aULL},
                         Vector{8, 0xead411e67ebe2eeaULL}, Vector{9, 0x75927f9d95124362ULL},
                         Vector{15, 0xf30eb725bb91c9eaULL}, Vector{16, 0x8972188433a5c5b7ULL},
                         Vector{63, 0x385d3e39e5f37359ULL}}) {
    EXPECT_EQ((runtime::siphash<1, 3>(zero, first_bytes(v.length))), v.expected) << v.length;
  }
}

TEST(KeyedHash, EveryMapAndEveryThreadHasItsOwnKey) {
  const std::string probe = "root_mean_square";
  const runtime::KeyedHash a, b;
  EXPECT_NE(a(probe), b(probe));
  std::size_t other_thread = 0;
  std::thread([&] { other_thread = runtime::KeyedHash{}(probe); }).join();
  EXPECT_NE(other_thread, a(probe));
  EXPECT_NE(other_thread, b(probe));
}

// Every byte of a string of 0 to 48 bytes reaches word_hash (through each way sizes are read:
// bytes, half words, overlapping words, SipHash past 32), and so does the size: a string and
// the same string with a zero byte more hash apart.
TEST(WordHash, EveryByteAndTheSizeChangeTheHash) {
  const runtime::WordKey key = runtime::word_key(runtime::next_map_key());
  std::vector<std::uint8_t> bytes(49);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 11);
  for (std::size_t size = 0; size <= 48; ++size) {
    const std::uint64_t hash = runtime::word_hash(key, bytes.data(), size);
    for (std::size_t at = 0; at < size; ++at) {
      bytes[at] ^= 0x01;
      EXPECT_NE(runtime::word_hash(key, bytes.data(), size), hash) << size << " " << at;
      bytes[at] ^= 0x01;
    }
    const std::uint8_t next = bytes[size];
    bytes[size] = 0;
    EXPECT_NE(runtime::word_hash(key, bytes.data(), size + 1), hash) << size;
    bytes[size] = next;
    EXPECT_EQ(runtime::word_hash(key, bytes.data(), size), hash) << size;
  }
}

// Two tables' keys give the same string different hashes.
TEST(WordHash, EveryKeyHashesApart) {
  const std::string probe = "sensor-0042";
  const auto* data = reinterpret_cast<const std::uint8_t*>(probe.data());
  const runtime::WordKey a = runtime::word_key(runtime::next_map_key());
  const runtime::WordKey b = runtime::word_key(runtime::next_map_key());
  EXPECT_NE(runtime::word_hash(a, data, probe.size()), runtime::word_hash(b, data, probe.size()));
}

}  // namespace
