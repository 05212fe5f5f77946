// feature_bench.cpp: nanoseconds per element of each feature type on one long series, against a
// plain summing loop. Not a test; benchmarks/bench_features.py builds and runs it.
//
//   feature_bench SERIES_FILE [REPEATS]   SERIES_FILE holds raw native-endian float64 values
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "features/minimal/oop/absolute_maximum.hpp"
#include "features/minimal/oop/maximum.hpp"
#include "features/minimal/oop/mean.hpp"
#include "features/minimal/oop/median.hpp"
#include "features/minimal/oop/minimal_feature_set.hpp"
#include "features/minimal/oop/minimum.hpp"
#include "features/minimal/oop/root_mean_square.hpp"
#include "features/minimal/oop/standard_deviation.hpp"
#include "features/minimal/oop/sum_values.hpp"
#include "features/minimal/oop/variance.hpp"

namespace {

namespace oop = features::minimal::oop;
using features::common::SeriesView;

volatile double sink;  // every result lands here, so no computation is optimised away

// The best of `repeats` runs of `run`, in nanoseconds per element.
template <class Run>
double best_ns_per_element(SeriesView series, int repeats, Run run) {
  double best = 0.0;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double, std::nano> elapsed =
        std::chrono::steady_clock::now() - start;
    const double per_element = elapsed.count() / static_cast<double>(series.size());
    best = i == 0 ? per_element : std::min(best, per_element);
  }
  return best;
}

template <class Feature>
void report(const char* name, SeriesView series, int repeats, double plain_sum) {
  const double ns = best_ns_per_element(series, repeats, [&] {
    for (const auto& record : Feature{}.apply(series)) sink = record.value;
  });
  std::printf("%-20s %8.3f ns/element  %6.2f x plain sum\n", name, ns, ns / plain_sum);
}

std::vector<double> read_series(const char* path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(2);
  }
  std::vector<double> values(static_cast<std::size_t>(file.tellg()) / sizeof(double));
  file.seekg(0);
  file.read(reinterpret_cast<char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(double)));
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SERIES_FILE [REPEATS]\n", argv[0]);
    return 2;
  }
  const std::vector<double> values = read_series(argv[1]);
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 7;
  const SeriesView series{values.data(), values.size()};
  if (series.empty() || repeats < 1) {
    std::fprintf(stderr, "need a non-empty series and at least one repeat\n");
    return 2;
  }

  const double plain_sum = best_ns_per_element(series, repeats, [&] {
    double acc = 0.0;
    for (const double x : series) acc += x;
    sink = acc;
  });
  std::printf("%zu elements, best of %d runs\n", series.size(), repeats);
  std::printf("%-20s %8.3f ns/element  %6.2f x plain sum\n", "plain += loop", plain_sum, 1.0);
  report<oop::SumValues>("sum_values", series, repeats, plain_sum);
  report<oop::Mean>("mean", series, repeats, plain_sum);
  report<oop::Median>("median", series, repeats, plain_sum);
  report<oop::Variance>("variance", series, repeats, plain_sum);
  report<oop::StandardDeviation>("standard_deviation", series, repeats, plain_sum);
  report<oop::RootMeanSquare>("root_mean_square", series, repeats, plain_sum);
  report<oop::Maximum>("maximum", series, repeats, plain_sum);
  report<oop::Minimum>("minimum", series, repeats, plain_sum);
  report<oop::AbsoluteMaximum>("absolute_maximum", series, repeats, plain_sum);
  report<oop::MinimalFeatureSet>("whole set", series, repeats, plain_sum);
  return 0;
}
