// keyed_hash_test.cpp: SipHash against known vectors, and per-map keys.
#include "runtime/keyed_hash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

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

}  // namespace
