// allocation_count_test.cpp: how many allocations the engine makes for a batch of short series,
// and the columnar entry for long ones.
//
// Not a timing: it counts every allocation made while a call runs, on every thread,
// through operator new (the vectors) and through oneTBB's scalable allocator (names, records and
// maps), and fails when the count grows past what the design needs. Its own executable, since it
// replaces the global allocation functions and wraps scalable_malloc.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <oneapi/tbb/scalable_allocator.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "columnar/extract_columns.hpp"
#include "extractor/extract_features.hpp"

namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};

void note_allocation() noexcept {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}

using Malloc = void* (*)(std::size_t);
Malloc real_scalable_malloc() {
  static const auto real = reinterpret_cast<Malloc>(dlsym(RTLD_NEXT, "scalable_malloc"));
  return real;
}

}  // namespace

// The module's code calls this one; the library's own is reached through RTLD_NEXT.
extern "C" void* scalable_malloc(std::size_t bytes) {
  note_allocation();
  return real_scalable_malloc()(bytes);
}

void* operator new(std::size_t bytes) {
  note_allocation();
  if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using extractor::SeriesMap;
using extractor::SeriesView;

std::size_t allocations_for(const std::vector<SeriesMap>& batch) {
  allocations = 0;
  counting = true;
  const std::vector<extractor::ItemFeatures> result = extractor::extract_features(batch);
  counting = false;
  EXPECT_EQ(result.size(), batch.size());
  return allocations.load();
}

TEST(AllocationCount, ShortSeriesNeedNoBlockAndItemsThreeEach) {
  constexpr std::size_t kItems = 200;
  constexpr std::size_t kSeriesPerItem = 5;
  std::vector<double> values(64);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i % 7) - 3.0;

  std::vector<SeriesMap> batch(kItems);
  for (SeriesMap& item : batch) {
    for (std::size_t s = 0; s < kSeriesPerItem; ++s) {
      // Lengths 1, 16, 31, 46, 61: every path of the median below its stack buffer's size.
      item.emplace("series" + std::to_string(s), SeriesView(values.data(), 1 + 15 * s));
    }
  }
  extractor::extract_features(batch);  // the pool starts outside the count

  // What the design needs: the result vector, once per batch; per item its SeriesRef vector, its
  // SeriesFeatures vector and the block of its ItemFeatures map; per series nothing: names up to
  // 24 bytes (all ten feature names, these series names) are held in place, the ten records fit
  // in place in the record vectors, the FeatureMap of the minimal set's ten values holds them in
  // place, and the median's working copy of a short series is on the stack.
  constexpr std::size_t kNeeded = 1 + 3 * kItems;
  const std::size_t counted = allocations_for(batch);
  EXPECT_LE(counted, kNeeded);
  // Every item allocates its vectors through operator new, so a count below the item count means
  // the allocation functions above were not the ones called and nothing was measured.
  EXPECT_GE(counted, kItems);
}

// The columnar entry over long series: with the median, its working copy of each series is
// allocated; without it, nothing is allocated per series, whatever their length.
TEST(AllocationCount, LongSeriesWithoutTheMedianNeedNoBlockEach) {
  constexpr std::size_t kSeries = 64;
  constexpr std::size_t kLength = 10000;
  std::vector<double> values(kSeries * kLength);
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = static_cast<double>((i * 7919) % 1009) - 504.0;
  }
  std::vector<std::size_t> offsets;
  for (std::size_t s = 0; s <= kSeries; ++s) offsets.push_back(s * kLength);
  columnar::FeatureSelection all_but_median;
  for (std::size_t f = 0; f < columnar::kFeatureCount; ++f) {
    const auto feature = static_cast<columnar::Feature>(f);
    if (feature != columnar::Feature::kMedian) all_but_median.add(feature);
  }
  std::vector<double> out(kSeries * columnar::kFeatureCount);
  const auto allocations_of = [&](const columnar::FeatureSelection& selection) {
    columnar::extract_columns(values.data(), offsets, selection, false, out.data());
    allocations = 0;
    counting = true;
    EXPECT_FALSE(columnar::extract_columns(values.data(), offsets, selection, false, out.data()));
    counting = false;
    return allocations.load();
  };
  EXPECT_LT(allocations_of(all_but_median), kSeries / 4);
  // The median's copies are counted: the count above measured something.
  EXPECT_GE(allocations_of(columnar::FeatureSelection::all()), kSeries);
}

}  // namespace
