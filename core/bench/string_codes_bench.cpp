// string_codes_bench.cpp: milliseconds of columnar::string_codes over 5 * 10^6 rows of 6 to 24
// byte strings with 10^4, 10^5 and 10^6 distinct ids, sorted and shuffled, in the offsets and the
// views layout, at 1 and 9 threads (one child process per thread count, since the pool's size is
// fixed when it starts). Not a test. Build with -DMOVRA_BUILD_BENCH=ON, then
//
//   build/bench/string_codes_bench [REPEATS]
//
// Each figure is the best of REPEATS runs (5 by default). The codes of every run are checked
// against those of the first run of the same shape in the other layout.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <unistd.h>
#include <string>
#include <vector>

#include "columnar/string_codes.hpp"
#include "extractor/thread_pool.hpp"

namespace {

using columnar::ByteStringChunk;
constexpr std::size_t kRows = 5'000'000;

// Distinct ids of 6 to 24 bytes ("sensor-" and a number, padded with letters), each row one of
// them: every id in turn with equal counts, in id order (sorted) or shuffled.
std::vector<std::string> rows_of(std::size_t distinct, bool shuffled) {
  std::mt19937_64 rng(distinct);
  std::vector<std::string> ids;
  for (std::size_t k = 0; k < distinct; ++k) {
    std::string id = std::to_string(k * 7919 % 1'000'003);
    const std::size_t size = 6 + rng() % 19;
    while (id.size() < size) id.push_back(static_cast<char>('a' + rng() % 26));
    ids.push_back(id.substr(0, size));
  }
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> rows(kRows);
  for (std::size_t r = 0; r < kRows; ++r) rows[r] = ids[r * distinct / kRows];
  if (shuffled) std::shuffle(rows.begin(), rows.end(), rng);
  return rows;
}

struct Buffers {
  std::vector<std::int64_t> offsets;
  std::vector<std::uint8_t> data;
  std::vector<std::array<std::int32_t, 4>> views;
  const std::uint8_t* buffer = nullptr;
  std::int64_t buffer_size = 0;
};

void lay_out(const std::vector<std::string>& rows, Buffers& b) {
  b.offsets.push_back(0);
  for (const std::string& row : rows) {
    std::array<std::int32_t, 4> view{static_cast<std::int32_t>(row.size()), 0, 0, 0};
    if (row.size() <= 12) {
      std::memcpy(&view[1], row.data(), row.size());
    } else {
      std::memcpy(&view[1], row.data(), 4);
      view[3] = static_cast<std::int32_t>(b.data.size());
    }
    b.views.push_back(view);
    b.data.insert(b.data.end(), row.begin(), row.end());
    b.offsets.push_back(static_cast<std::int64_t>(b.data.size()));
  }
  b.buffer = b.data.data();
  b.buffer_size = static_cast<std::int64_t>(b.data.size());
}

double best_ms(const ByteStringChunk& chunk, std::vector<std::uint32_t>& codes, int repeats,
               std::size_t& groups) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const columnar::StringCodes got = columnar::string_codes({&chunk, 1}, codes.data());
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
    groups = got.groups;
  }
  return best;
}

int child(int repeats) {
  std::printf("threads %zu\n", extractor::pool::thread_count());
  for (const std::size_t distinct : {10'000, 100'000, 1'000'000}) {
    for (const bool shuffled : {false, true}) {
      Buffers b;
      lay_out(rows_of(distinct, shuffled), b);
      ByteStringChunk offsets;
      offsets.layout = ByteStringChunk::Layout::kOffsets64;
      offsets.length = kRows;
      offsets.offsets = b.offsets.data();
      offsets.data = b.data.data();
      offsets.data_size = b.data.size();
      ByteStringChunk views;
      views.layout = ByteStringChunk::Layout::kViews;
      views.length = kRows;
      views.views = reinterpret_cast<const std::uint8_t*>(b.views.data());
      views.buffers = &b.buffer;
      views.buffer_sizes = &b.buffer_size;
      views.buffer_count = 1;
      std::vector<std::uint32_t> by_offsets(kRows), by_views(kRows);
      std::size_t groups = 0;
      const double offsets_ms = best_ms(offsets, by_offsets, repeats, groups);
      const double views_ms = best_ms(views, by_views, repeats, groups);
      std::printf("  %8zu ids %-8s  large_string %7.1f ms   string_view %7.1f ms   %s\n", groups,
                  shuffled ? "shuffled" : "sorted", offsets_ms, views_ms,
                  by_offsets == by_views ? "same codes" : "CODES DIFFER");
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--child") == 0) return child(std::atoi(argv[2]));
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::printf("string_codes over %zu rows, best of %d\n", kRows, repeats);
  std::fflush(stdout);
  // This program's own path (in the shell that std::system starts, /proc/self/exe is the shell).
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
  for (const int threads : {1, 9}) {
    const std::string command = "MOVRA_NUM_THREADS=" + std::to_string(threads) + " '" + self +
                                "' --child " + std::to_string(repeats);
    if (std::system(command.c_str()) != 0) return 1;
  }
  return 0;
}
